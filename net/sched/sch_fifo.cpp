/*
 * The fifo disciplines ("pfifo" by packets, "bfifo" by bytes,
 * "pfifo_head_drop" dropping the oldest) and "blackhole", which drops
 * everything and reports success.
 */
#include "../core/dev_internal.h"
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/slab.h>

namespace {

void drop_to(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	sch->qstats.drops++;
	skb->next = *to_free;
	*to_free = skb;
}

int append(struct sk_buff *skb, struct Qdisc *sch)
{
	__qdisc_skb_head_append(&sch->q, skb);
	sch->qstats.backlog += qdisc_pkt_len(skb);
	return NET_XMIT_SUCCESS;
}

int pfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	if (sch->q.qlen < sch->limit)
		return append(skb, sch);
	drop_to(skb, sch, to_free);
	return NET_XMIT_DROP;
}

int bfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	if (sch->qstats.backlog + qdisc_pkt_len(skb) <= sch->limit)
		return append(skb, sch);
	drop_to(skb, sch, to_free);
	return NET_XMIT_DROP;
}

int pfifo_tail_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	if (sch->q.qlen < sch->limit)
		return append(skb, sch);
	/*
	 * Full: the oldest packet makes room. The parents counted the old
	 * packet and will not count the new one (the result is not a plain
	 * success), so they lose the difference of the two lengths.
	 */
	unsigned int prev_backlog = sch->qstats.backlog;
	struct sk_buff *old = __qdisc_skb_head_take(&sch->q);
	if (old) {
		sch->qstats.backlog -= qdisc_pkt_len(old);
		old->next = *to_free;
		*to_free = old;
	}
	sch->qstats.drops++;
	append(skb, sch);
	qdisc_tree_reduce_backlog(sch, 0, prev_backlog - sch->qstats.backlog);
	return NET_XMIT_CN;
}

bool is_bfifo(const struct Qdisc *sch)
{
	return sch->ops == &bfifo_qdisc_ops;
}

int fifo_init(struct Qdisc *sch, struct nlattr *opt)
{
	struct net_device *dev = sch->dev_queue->dev;

	if (!opt) {
		/*
		 * The queue length is as wide as a long and a byte limit is
		 * its product with the frame size: a limit beyond 32 bits is
		 * the largest one, not the low bits (a length of 2^32 made a
		 * "pfifo" of limit 0 that dropped every packet).
		 */
		unsigned long limit = dev->tx_queue_len;

		if (is_bfifo(sch) &&
		    __builtin_mul_overflow(limit, (unsigned long)(dev->mtu + dev->hard_header_len), &limit))
			limit = ULONG_MAX;
		sch->limit = limit > U32_MAX ? U32_MAX : (u32)limit;
	} else {
		if (nla_len(opt) < (int)sizeof(struct tc_fifo_qopt))
			return -EINVAL;
		sch->limit = ((const struct tc_fifo_qopt *)nla_data(opt))->limit;
	}
	bool bypass = is_bfifo(sch) ? sch->limit >= dev->mtu + dev->hard_header_len : sch->limit >= 1;
	if (bypass)
		sch->flags |= TCQ_F_CAN_BYPASS;
	else
		sch->flags &= ~TCQ_F_CAN_BYPASS;
	return 0;
}

int blackhole_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	drop_to(skb, sch, to_free);
	return NET_XMIT_SUCCESS;
}

struct sk_buff *blackhole_dequeue(struct Qdisc *)
{
	return nullptr;
}

} // namespace

extern "C" {

struct sk_buff *qdisc_dequeue_head(struct Qdisc *sch)
{
	struct sk_buff *skb = __qdisc_skb_head_take(&sch->q);

	if (skb) {
		sch->qstats.backlog -= qdisc_pkt_len(skb);
		qdisc_bstats_update(sch, skb);
	}
	return skb;
}
EXPORT_SYMBOL(qdisc_dequeue_head);

void qdisc_reset_queue(struct Qdisc *sch)
{
	/* The packets are already chained head to tail. */
	struct sk_buff *head = sch->q.head, *tail = sch->q.tail;

	qdisc_skb_head_init(&sch->q);
	if (head && rtnl_is_locked())
		rtnl_kfree_skbs(head, tail); /* freed once the lock is released */
	else
		kfree_skb_list(head);
	sch->qstats.backlog = 0;
}
EXPORT_SYMBOL(qdisc_reset_queue);

struct sk_buff *qdisc_peek_head(struct Qdisc *sch)
{
	return sch->q.head;
}
EXPORT_SYMBOL(qdisc_peek_head);

int fifo_dump(struct Qdisc *sch, struct sk_buff *skb)
{
	struct tc_fifo_qopt opt = { sch->limit };

	if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
		return -1;
	return skb->len;
}

#define FIFO_OPS(name, enq)                                                                      \
	{                                                                                        \
		.id = name, .enqueue = enq, .dequeue = qdisc_dequeue_head, .peek = qdisc_peek_head, \
		.init = fifo_init, .reset = qdisc_reset_queue, .change = fifo_init, .dump = fifo_dump, \
	}

constinit struct Qdisc_ops pfifo_qdisc_ops = FIFO_OPS("pfifo", pfifo_enqueue);
EXPORT_SYMBOL(pfifo_qdisc_ops);
constinit struct Qdisc_ops bfifo_qdisc_ops = FIFO_OPS("bfifo", bfifo_enqueue);
EXPORT_SYMBOL(bfifo_qdisc_ops);
constinit struct Qdisc_ops pfifo_head_drop_qdisc_ops = FIFO_OPS("pfifo_head_drop", pfifo_tail_enqueue);
EXPORT_SYMBOL(pfifo_head_drop_qdisc_ops);

constinit struct Qdisc_ops blackhole_qdisc_ops = {
	.id = "blackhole",
	.enqueue = blackhole_enqueue,
	.dequeue = blackhole_dequeue,
	.peek = blackhole_dequeue,
};

int fifo_set_limit(struct Qdisc *q, unsigned int limit)
{
	/* Only the fifos: "pfifo", "bfifo", "pfifo_head_drop". */
	if (strncmp(q->ops->id + 1, "fifo", 4) != 0)
		return 0;
	struct {
		struct nlattr nla;
		struct tc_fifo_qopt opt;
	} attr = { { 8, RTM_NEWQDISC }, { limit } };
	return q->ops->change(q, &attr.nla);
}
EXPORT_SYMBOL(fifo_set_limit);

struct Qdisc *fifo_create_dflt(struct Qdisc *sch, const struct Qdisc_ops *ops, unsigned int limit, int *errp)
{
	struct Qdisc *q = qdisc_create_dflt(sch->dev_queue, ops, TC_H_MAKE(sch->handle, 1));

	if (!q) {
		*errp = -ENOMEM;
		return nullptr;
	}
	int err = fifo_set_limit(q, limit);
	if (err < 0) {
		qdisc_destroy(q);
		*errp = err;
		return nullptr;
	}
	return q;
}
EXPORT_SYMBOL(fifo_create_dflt);

} // extern "C"

static int __init blackhole_init(void)
{
	return register_qdisc(&blackhole_qdisc_ops);
}
device_initcall(blackhole_init);
