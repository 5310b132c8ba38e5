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

#include <varno/hrtimer.h>
#include <varno/rtnetlink.h>
#include <varno/rcupdate.h>
#include <uapi/varno/pkt_sched.h>
#include <net/gen_stats.h>

#ifndef rtnl_dereference
#define rtnl_dereference(p) rcu_dereference_protected(p, rtnl_is_locked())
#endif

#define TCQ_F_BUILTIN    0x1
#define TCQ_F_INGRESS    0x2
#define TCQ_F_CAN_BYPASS 0x4
#define TCQ_F_MQROOT     0x8
#define TCQ_F_ONETXQUEUE 0x10
#define TCQ_F_CPUSTATS   0x20
#define TCQ_F_NOPARENT   0x40
#define TCQ_F_WARN_NONWC 0x10000

/* Bits of Qdisc::state. */
enum {
	__QDISC_STATE_SCHED,       /* waiting for the transmit softirq */
	__QDISC_STATE_DEACTIVATED, /* taken out of service: transmits drop */
	__QDISC_STATE_RUNNING,     /* one task drains it */
};

struct Qdisc;
struct nlattr;
struct nlmsghdr;
struct module;
struct tcmsg;
struct qdisc_walker;
struct tcf_proto;
struct gnet_dump;

/* The class operations of a classful discipline; a class is a cookie, 0 = none. */
struct Qdisc_class_ops {
	struct netdev_queue *(*select_queue)(struct Qdisc *sch, struct tcmsg *tcm);
	int (*graft)(struct Qdisc *sch, unsigned long cl, struct Qdisc *new_q, struct Qdisc **old);
	struct Qdisc *(*leaf)(struct Qdisc *sch, unsigned long cl);
	void (*qlen_notify)(struct Qdisc *sch, unsigned long cl);
	unsigned long (*get)(struct Qdisc *sch, u32 classid);
	void (*put)(struct Qdisc *sch, unsigned long cl);
	int (*change)(struct Qdisc *sch, u32 classid, u32 parentid, struct nlattr **tca, unsigned long *cl);
	int (*delete_class)(struct Qdisc *sch, unsigned long cl);
	void (*walk)(struct Qdisc *sch, struct qdisc_walker *w);
	struct tcf_proto __rcu **(*tcf_chain)(struct Qdisc *sch, unsigned long cl);
	bool (*tcf_cl_offload)(u32 classid);
	unsigned long (*bind_tcf)(struct Qdisc *sch, unsigned long parent, u32 classid);
	void (*unbind_tcf)(struct Qdisc *sch, unsigned long cl);
	int (*dump)(struct Qdisc *sch, unsigned long cl, struct sk_buff *skb, struct tcmsg *tcm);
	int (*dump_stats)(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d);
};

struct Qdisc_ops {
	struct Qdisc_ops *next; /* the registry */
	const struct Qdisc_class_ops *cl_ops;
	char id[16];
	int priv_size;
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free);
	struct sk_buff *(*dequeue)(struct Qdisc *sch);
	struct sk_buff *(*peek)(struct Qdisc *sch);
	int (*init)(struct Qdisc *sch, struct nlattr *opt);
	void (*reset)(struct Qdisc *sch);
	void (*destroy)(struct Qdisc *sch);
	int (*change)(struct Qdisc *sch, struct nlattr *opt);
	void (*attach)(struct Qdisc *sch);
	int (*dump)(struct Qdisc *sch, struct sk_buff *skb);
	int (*dump_stats)(struct Qdisc *sch, struct gnet_dump *d);
	struct module *owner;
};

/* A table of packet lengths by size cell, shared by content. */
struct qdisc_size_table {
	struct rcu_head rcu;
	struct list_head list;
	struct tc_sizespec szopts;
	int refcnt;
	u16 data[];
};

/* A table of transmission times by size cell, shared by content. */
struct qdisc_rate_table {
	struct tc_ratespec rate;
	u32 data[256];
	struct qdisc_rate_table *next;
	int refcnt;
};

/*
 * A discipline's own packet list, chained through the packets' next field,
 * with its length, and the discipline's root lock.
 */
struct qdisc_skb_head {
	struct sk_buff *head;
	struct sk_buff *tail;
	u32 qlen;
	spinlock_t lock;
};

static inline void qdisc_skb_head_init(struct qdisc_skb_head *qh)
{
	qh->head = nullptr;
	qh->tail = nullptr;
	qh->qlen = 0;
}

static inline void __qdisc_skb_head_append(struct qdisc_skb_head *qh, struct sk_buff *skb)
{
	skb->next = nullptr;
	if (qh->tail)
		qh->tail->next = skb;
	else
		qh->head = skb;
	qh->tail = skb;
	qh->qlen++;
}

static inline struct sk_buff *__qdisc_skb_head_take(struct qdisc_skb_head *qh)
{
	struct sk_buff *skb = qh->head;

	if (skb) {
		qh->head = skb->next;
		qh->qlen--;
		if (!qh->head)
			qh->tail = nullptr;
		skb->next = nullptr;
	}
	return skb;
}

struct Qdisc {
	/* Null for a discipline without a queue. */
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free);
	struct sk_buff *(*dequeue)(struct Qdisc *sch);
	unsigned int flags;
	u32 limit;
	const struct Qdisc_ops *ops;
	struct qdisc_size_table __rcu *stab;
	struct hlist_node hash; /* the device's index by handle */
	u32 handle;             /* major:0 */
	u32 parent;             /* the parent class, TC_H_ROOT or TC_H_INGRESS */
	/* A classifier's own per-discipline storage; no classifier here keeps any yet. */
	void *u32_node;
	struct netdev_queue *dev_queue;
	unsigned long state;
	struct Qdisc *next_sched;
	struct sk_buff *gso_skb; /* a list the driver refused, sent first next time */
	struct sk_buff *skb_bad_txq; /* a bulk dequeue's packet for another queue, sent first next time */
	/* Taken by senders before the root lock: they queue here, not on the lock the drainer needs. */
	spinlock_t busylock;
	atomic_t refcnt;
	/* The fifos' own packets; its qlen counts every discipline's, its lock is the root lock. */
	struct qdisc_skb_head q;
	struct gnet_stats_basic_packed bstats; /* what left the queue */
	struct gnet_stats_queue qstats;       /* its qlen is unused: q.qlen counts */
	struct gnet_stats_rate_est64 rate_est;
	/* With TCQ_F_CPUSTATS the counters are these, one set per processor, instead. */
	struct gnet_stats_basic_cpu *cpu_bstats;
	struct gnet_stats_queue *cpu_qstats;
	struct rcu_head callback_head;
	unsigned short padded;
};

/* One task at a time drains a discipline: it begins, and others see it running until it ends. */
static inline bool qdisc_is_running(const struct Qdisc *q)
{
	return test_bit(__QDISC_STATE_RUNNING, &q->state);
}
static inline bool qdisc_run_begin(struct Qdisc *q)
{
	return !test_and_set_bit(__QDISC_STATE_RUNNING, &q->state);
}
static inline void qdisc_run_end(struct Qdisc *q)
{
	clear_bit(__QDISC_STATE_RUNNING, &q->state);
}

static inline bool qdisc_is_percpu_stats(const struct Qdisc *q)
{
	return q->flags & TCQ_F_CPUSTATS;
}

/* Walks the classes of a classful discipline. */
struct qdisc_walker {
	int stop;
	int skip;
	int count;
	int (*fn)(struct Qdisc *sch, unsigned long cl, struct qdisc_walker *w);
};

/* Embedded first in the class records of a classful discipline. */
struct Qdisc_class_common {
	u32 classid;
	struct hlist_node hnode;
};

struct Qdisc_class_hash {
	struct hlist_head *hash;
	unsigned int hashsize;
	unsigned int hashmask;
	unsigned int hashelems;
};

/* Wakes a discipline at an absolute time. */
struct qdisc_watchdog {
	u64 last_expires;
	struct hrtimer timer;
	struct Qdisc *qdisc;
};


struct psched_ratecfg {
	u64 rate_bytes_ps;
	u32 mult;
	u16 overhead;
	u8 linklayer;
	u8 shift;
};

static inline void *qdisc_priv(struct Qdisc *q)
{
	return (char *)q + ((sizeof(struct Qdisc) + 63) & ~(size_t)63);
}

#ifdef __cplusplus
extern "C" {
#endif
extern struct Qdisc noop_qdisc;
extern struct Qdisc_ops pfifo_fast_ops;
extern struct Qdisc_ops pfifo_qdisc_ops;
extern struct Qdisc_ops bfifo_qdisc_ops;
extern struct Qdisc_ops pfifo_head_drop_qdisc_ops;
extern struct Qdisc_ops blackhole_qdisc_ops;

/* Installs qdisc as the sleeping discipline of a queue; the old one passes to the caller. */
struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc);
/*
 * Grafts new_q under class classid of parent, or as the device's root or
 * ingress discipline when parent is null; skb and n are the request
 * (both may be null) to notify about the change.
 */
int qdisc_graft(struct net_device *dev, struct Qdisc *parent, struct sk_buff *skb, struct nlmsghdr *n,
		u32 classid, struct Qdisc *new_q, struct Qdisc *old);
int fifo_set_limit(struct Qdisc *q, unsigned int limit);
struct sk_buff *qdisc_dequeue_head(struct Qdisc *sch);
void qdisc_reset_queue(struct Qdisc *sch);

unsigned int qdisc_dev_txqlen(const struct Qdisc *qdisc);
void __qdisc_run(struct Qdisc *q);
/* Sends through a discipline with a queue; the transmit's result. */
int __dev_xmit_skb(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev, struct netdev_queue *txq);
struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops, u32 parentid);
void qdisc_reset(struct Qdisc *qdisc);
void qdisc_destroy(struct Qdisc *qdisc);
/* Drains the discipline into the driver unless another task does. */
void qdisc_run(struct Qdisc *q);
/* Asks the transmit softirq to drain the discipline later. */
void __netif_schedule(struct Qdisc *q);
void netif_tx_wake_queue(struct netdev_queue *txq);
/* The same for the device's transmit queue of that index. */
void netif_wake_subqueue(struct net_device *dev, u16 queue_index);
void dev_deactivate(struct net_device *dev);
void dev_activate(struct net_device *dev);
struct sk_buff *qdisc_peek_head(struct Qdisc *sch);
int fifo_dump(struct Qdisc *sch, struct sk_buff *skb);
struct Qdisc *fifo_create_dflt(struct Qdisc *sch, const struct Qdisc_ops *ops, unsigned int limit, int *errp);
extern struct Qdisc_ops mq_qdisc_ops;
extern struct Qdisc_ops noqueue_qdisc_ops;
extern const struct Qdisc_ops *default_qdisc_ops;

/* The qdisc API: the registry, the device's index and the shared tables. */
int register_qdisc(struct Qdisc_ops *ops);
int unregister_qdisc(struct Qdisc_ops *ops);
const struct Qdisc_ops *qdisc_lookup_ops(const struct nlattr *kind);
void qdisc_get_default(char *name, size_t len);
int qdisc_set_default(const char *name);
void qdisc_hash_add(struct Qdisc *q);
void qdisc_hash_del(struct Qdisc *q);
struct Qdisc *qdisc_lookup(struct net_device *dev, u32 handle);
struct Qdisc *qdisc_leaf(struct Qdisc *p, u32 classid);
struct Qdisc *qdisc_alloc(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops, int *errp);
u32 qdisc_alloc_handle(struct net_device *dev);
int check_loop(struct Qdisc *q, struct Qdisc *p, int depth);
struct qdisc_rate_table *qdisc_get_rtab(struct tc_ratespec *r, struct nlattr *tab);
void qdisc_put_rtab(struct qdisc_rate_table *tab);
struct qdisc_size_table *qdisc_get_stab(struct nlattr *opt, int *errp);
void qdisc_put_stab(struct qdisc_size_table *tab);
void __qdisc_calculate_pkt_len(struct sk_buff *skb, const struct qdisc_size_table *stab);
void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc);
void qdisc_watchdog_schedule_ns(struct qdisc_watchdog *wd, u64 expires);
void qdisc_watchdog_cancel(struct qdisc_watchdog *wd);
int qdisc_class_hash_init(struct Qdisc_class_hash *h);
void qdisc_class_hash_insert(struct Qdisc_class_hash *h, struct Qdisc_class_common *cl);
void qdisc_class_hash_remove(struct Qdisc_class_hash *h, struct Qdisc_class_common *cl);
void qdisc_class_hash_grow(struct Qdisc *sch, struct Qdisc_class_hash *h);
void qdisc_class_hash_destroy(struct Qdisc_class_hash *h);
struct Qdisc_class_common *qdisc_class_find(const struct Qdisc_class_hash *h, u32 id);
void qdisc_tree_reduce_backlog(struct Qdisc *sch, int n, unsigned int len);
void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc);
void psched_ratecfg_precompute(struct psched_ratecfg *r, const struct tc_ratespec *conf, u64 rate64);
/* Copies a discipline's counters into the statistics attributes. */
#ifdef __cplusplus
}
#endif

static inline void netif_tx_stop_queue(struct netdev_queue *txq)
{
	set_bit(__QUEUE_STATE_DRV_XOFF, &txq->state);
}

/* Stopped by its driver or by the byte limits of the queue. */
static inline bool netif_xmit_stopped(const struct netdev_queue *txq)
{
	return test_bit(__QUEUE_STATE_DRV_XOFF, &txq->state) || test_bit(__QUEUE_STATE_STACK_XOFF, &txq->state);
}

static inline bool netif_xmit_frozen_or_stopped(const struct netdev_queue *txq)
{
	return test_bit(__QUEUE_STATE_DRV_XOFF, &txq->state) ||
	       test_bit(__QUEUE_STATE_STACK_XOFF, &txq->state) ||
	       test_bit(__QUEUE_STATE_FROZEN, &txq->state);
}

static inline struct net_device *qdisc_dev(const struct Qdisc *q)
{
	return q->dev_queue->dev;
}

/* The root discipline of q's queue, whose lock guards the tree. */
static inline struct Qdisc *qdisc_root_sleeping(const struct Qdisc *q)
{
	return q->dev_queue->qdisc_sleeping;
}

/* The lock of q's tree: that of its queue's root discipline. */
static inline spinlock_t *qdisc_root_sleeping_lock(const struct Qdisc *q)
{
	return &qdisc_root_sleeping(q)->q.lock;
}

static inline bool qdisc_is_builtin(const struct Qdisc *q)
{
	return q->flags & TCQ_F_BUILTIN;
}

/* Whether a transmit queue's active discipline is not yet (or no longer) its configured one. */
static inline bool qdisc_tx_changing(const struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		const struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

		if (rcu_access_pointer(txq->qdisc) != txq->qdisc_sleeping)
			return true;
	}
	return false;
}

/* Whether every transmit queue still has the no-op discipline: the device cannot send yet. */
static inline bool qdisc_tx_is_noop(const struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		const struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

		if (rcu_access_pointer(txq->qdisc) != &noop_qdisc)
			return false;
	}
	return true;
}

/* What the disciplines keep in a packet's control block. */
struct qdisc_skb_cb {
	unsigned int pkt_len; /* the length a size table gives */
	u16 slave_dev_queue_mapping;
	u16 tc_classid;
	unsigned char data[20]; /* a classifier program's control words */
};

static inline struct qdisc_skb_cb *qdisc_skb_cb(struct sk_buff *skb)
{
	return (struct qdisc_skb_cb *)skb->cb;
}

/* The length the disciplines count and limit by: set on the transmit path, changed by size tables. */
static inline unsigned int qdisc_pkt_len(struct sk_buff *skb)
{
	return qdisc_skb_cb(skb)->pkt_len;
}

/* A packet handed out: its segments (one unless offloaded) and its traffic-control length. */
static inline void bstats_update(struct gnet_stats_basic_packed *bstats, struct sk_buff *skb)
{
	bstats->bytes += qdisc_pkt_len(skb);
	bstats->packets += skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_segs : 1;
}

static inline void qdisc_bstats_update(struct Qdisc *sch, struct sk_buff *skb)
{
	bstats_update(&sch->bstats, skb);
}

/* The counters of a discipline that keeps them per processor (the caller stays on its processor). */
static inline void qdisc_bstats_cpu_update(struct Qdisc *sch, struct sk_buff *skb)
{
	bstats_update(&this_cpu_ptr(sch->cpu_bstats)->bstats, skb);
}

static inline void qdisc_qstats_cpu_drop(struct Qdisc *sch)
{
	this_cpu_ptr(sch->cpu_qstats)->drops++;
}
