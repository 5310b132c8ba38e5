/*
 * The fifo disciplines ("pfifo" by packets, "bfifo" by bytes,
 * "pfifo_head_drop" dropping the oldest) and "blackhole", which drops
 * everything and reports success.
 */
#include "../core/dev_internal.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/slab.h>

namespace {

void drop_to(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	sch->drops++;
	skb->next = *to_free;
	*to_free = skb;
}

int append(struct sk_buff *skb, struct Qdisc *sch)
{
	__skb_queue_tail(&sch->q, skb);
	sch->qlen++;
	sch->backlog += skb->len;
	return NET_XMIT_SUCCESS;
}

int pfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	if (sch->qlen < sch->limit)
		return append(skb, sch);
	drop_to(skb, sch, to_free);
	return NET_XMIT_DROP;
}

int bfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	if (sch->backlog + skb->len <= sch->limit)
		return append(skb, sch);
	drop_to(skb, sch, to_free);
	return NET_XMIT_DROP;
}

int pfifo_tail_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	if (sch->qlen < sch->limit)
		return append(skb, sch);
	/* Full: the oldest packet makes room. */
	struct sk_buff *old = __skb_dequeue(&sch->q);
	if (old) {
		sch->qlen--;
		sch->backlog -= old->len;
		old->next = *to_free;
		*to_free = old;
	}
	sch->drops++;
	append(skb, sch);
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
		u32 limit = (u32)dev->tx_queue_len;

		if (is_bfifo(sch))
			limit *= dev->mtu + dev->hard_header_len;
		sch->limit = limit;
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
	struct sk_buff *skb = __skb_dequeue(&sch->q);

	if (skb) {
		sch->qlen--;
		sch->backlog -= skb->len;
		sch->bytes += skb->len;
		sch->packets++;
	}
	return skb;
}
EXPORT_SYMBOL(qdisc_dequeue_head);

void qdisc_reset_queue(struct Qdisc *sch)
{
	struct sk_buff *head = nullptr, *tail = nullptr;

	while (struct sk_buff *skb = __skb_dequeue(&sch->q)) {
		skb->next = nullptr;
		if (tail)
			tail->next = skb;
		else
			head = skb;
		tail = skb;
	}
	if (head && rtnl_is_locked())
		rtnl_kfree_skbs(head, tail); /* freed once the lock is released */
	else
		kfree_skb_list(head);
	sch->qlen = 0;
	sch->backlog = 0;
}
EXPORT_SYMBOL(qdisc_reset_queue);

constinit const struct Qdisc_ops pfifo_qdisc_ops = {
	"pfifo", 0, pfifo_enqueue, qdisc_dequeue_head, fifo_init, fifo_init, qdisc_reset_queue, nullptr,
};
EXPORT_SYMBOL(pfifo_qdisc_ops);

constinit const struct Qdisc_ops bfifo_qdisc_ops = {
	"bfifo", 0, bfifo_enqueue, qdisc_dequeue_head, fifo_init, fifo_init, qdisc_reset_queue, nullptr,
};
EXPORT_SYMBOL(bfifo_qdisc_ops);

constinit const struct Qdisc_ops pfifo_head_drop_qdisc_ops = {
	"pfifo_head_drop", 0, pfifo_tail_enqueue, qdisc_dequeue_head, fifo_init, fifo_init,
	qdisc_reset_queue, nullptr,
};

constinit const struct Qdisc_ops blackhole_qdisc_ops = {
	"blackhole", 0, blackhole_enqueue, blackhole_dequeue, nullptr, nullptr, nullptr, nullptr,
};

int fifo_set_limit(struct Qdisc *q, unsigned int limit)
{
	/* Only the fifos: "pfifo", "bfifo", "pfifo_head_drop". */
	if (strncmp(q->ops->id + 1, "fifo", 4) != 0 || !q->ops->change)
		return 0;
	struct {
		struct nlattr nla;
		struct tc_fifo_qopt opt;
	} attr = { { 8, TCA_OPTIONS }, { limit } };
	return q->ops->change(q, &attr.nla);
}
EXPORT_SYMBOL(fifo_set_limit);

} // extern "C"
