/*
 * Queueing disciplines: the object every transmit queue holds. The
 * built-in "noop" drops everything (the slot of a queue that is not
 * active); "noqueue" has no queue at all (the transmit path hands packets
 * straight to the driver); "pfifo_fast", the default of devices with a
 * queue, keeps three priority bands.
 */
#pragma once
#include <varno/netdevice.h>
#include <varno/skbuff.h>

#define TCQ_F_BUILTIN    0x1
#define TCQ_F_INGRESS    0x2
#define TCQ_F_CAN_BYPASS 0x4
#define TCQ_F_ONETXQUEUE 0x10
#define TCQ_F_NOPARENT   0x40

/* Bits of Qdisc::state. */
enum {
	__QDISC_STATE_SCHED,       /* waiting for the transmit softirq */
	__QDISC_STATE_DEACTIVATED, /* taken out of service: transmits drop */
	__QDISC_STATE_RUNNING,     /* one task drains it */
};

struct Qdisc;
struct nlattr;

struct Qdisc_ops {
	const char *id;
	int priv_size;
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free);
	struct sk_buff *(*dequeue)(struct Qdisc *sch);
	int (*init)(struct Qdisc *sch, struct nlattr *opt);
	int (*change)(struct Qdisc *sch, struct nlattr *opt);
	void (*reset)(struct Qdisc *sch);
	void (*destroy)(struct Qdisc *sch);
};

/* The options of the fifo disciplines. */
struct tc_fifo_qopt {
	u32 limit;
};
#define TCA_OPTIONS 2

struct Qdisc {
	/* Null for a discipline without a queue. */
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free);
	struct sk_buff *(*dequeue)(struct Qdisc *sch);
	unsigned int flags;
	const struct Qdisc_ops *ops;
	struct netdev_queue *dev_queue;
	unsigned long state;
	struct Qdisc *next_sched;
	struct sk_buff *gso_skb; /* a list the driver refused, sent first next time */
	spinlock_t lock;         /* the root lock */
	atomic_t refcnt;
	struct sk_buff_head q; /* the fifos' own packets */
	u32 limit;
	unsigned int qlen;
	unsigned int backlog;
	unsigned int drops;
	unsigned int requeues;
	u64 bytes;
	u64 packets;
	unsigned short padded;
};

static inline void *qdisc_priv(struct Qdisc *q)
{
	return (char *)q + ((sizeof(struct Qdisc) + 63) & ~(size_t)63);
}

#ifdef __cplusplus
extern "C" {
#endif
extern struct Qdisc noop_qdisc;
extern struct Qdisc noqueue_qdisc;
extern const struct Qdisc_ops pfifo_fast_ops;
extern const struct Qdisc_ops pfifo_qdisc_ops;
extern const struct Qdisc_ops bfifo_qdisc_ops;
extern const struct Qdisc_ops pfifo_head_drop_qdisc_ops;
extern const struct Qdisc_ops blackhole_qdisc_ops;

/* Installs qdisc as the sleeping discipline of a queue; the old one passes to the caller. */
struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc);
/* Replaces the root discipline of a device (parent null: the root; other parents are not built). */
int qdisc_graft(struct net_device *dev, struct Qdisc *parent, struct Qdisc *new_q);
int fifo_set_limit(struct Qdisc *q, unsigned int limit);
struct sk_buff *qdisc_dequeue_head(struct Qdisc *sch);
void qdisc_reset_queue(struct Qdisc *sch);

unsigned int qdisc_dev_txqlen(const struct Qdisc *qdisc);
void __qdisc_run(struct Qdisc *q);
/* Sends through a discipline with a queue; the transmit's result. */
int __dev_xmit_skb(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev, struct netdev_queue *txq);
struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops);
void qdisc_reset(struct Qdisc *qdisc);
void qdisc_destroy(struct Qdisc *qdisc);
/* Drains the discipline into the driver unless another task does. */
void qdisc_run(struct Qdisc *q);
/* Asks the transmit softirq to drain the discipline later. */
void __netif_schedule(struct Qdisc *q);
void netif_tx_wake_queue(struct netdev_queue *txq);
void dev_deactivate(struct net_device *dev);
#ifdef __cplusplus
}
#endif

static inline void netif_tx_stop_queue(struct netdev_queue *txq)
{
	set_bit(__QUEUE_STATE_DRV_XOFF, &txq->state);
}

static inline bool netif_xmit_frozen_or_stopped(const struct netdev_queue *txq)
{
	return test_bit(__QUEUE_STATE_DRV_XOFF, &txq->state) ||
	       test_bit(__QUEUE_STATE_STACK_XOFF, &txq->state) ||
	       test_bit(__QUEUE_STATE_FROZEN, &txq->state);
}
