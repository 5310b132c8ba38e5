/*
 * Queueing disciplines: the object every transmit queue holds, and the two
 * built-in ones, "noop" (drops everything: the slot of a queue that is not
 * active) and "noqueue" (no queue at all: the transmit path hands packets
 * straight to the driver).
 */
#pragma once
#include <varno/netdevice.h>

#define TCQ_F_BUILTIN 0x1

struct Qdisc_ops {
	const char *id;
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free);
};

struct Qdisc {
	/* Null for a discipline without a queue. */
	int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free);
	unsigned int flags;
	const struct Qdisc_ops *ops;
	struct netdev_queue *dev_queue;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct Qdisc noop_qdisc;
extern struct Qdisc noqueue_qdisc;
#ifdef __cplusplus
}
#endif
