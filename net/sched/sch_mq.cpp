/*
 * "mq": the root discipline of a device with several transmit queues. It
 * queues nothing itself; each transmit queue keeps a child discipline of
 * its own, and each queue shows as a class (class n is queue n - 1).
 */
#include "../core/dev_internal.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/slab.h>

namespace {

struct mq_sched {
	struct Qdisc **qdiscs; /* the children, between init and attach */
};

mq_sched *mq_priv(struct Qdisc *sch)
{
	return (mq_sched *)qdisc_priv(sch);
}

void mq_destroy(struct Qdisc *sch)
{
	struct net_device *dev = qdisc_dev(sch);
	mq_sched *priv = mq_priv(sch);

	if (!priv->qdiscs)
		return;
	for (unsigned int ntx = 0; ntx < dev->num_tx_queues && priv->qdiscs[ntx]; ntx++)
		qdisc_destroy(priv->qdiscs[ntx]);
	kfree(priv->qdiscs);
	priv->qdiscs = nullptr;
}

int mq_init(struct Qdisc *sch, struct nlattr *)
{
	struct net_device *dev = qdisc_dev(sch);
	mq_sched *priv = mq_priv(sch);

	if (sch->parent != TC_H_ROOT || dev->num_tx_queues <= 1)
		return -EOPNOTSUPP;
	priv->qdiscs = (struct Qdisc **)kcalloc(dev->num_tx_queues, sizeof(struct Qdisc *), GFP_KERNEL);
	if (!priv->qdiscs)
		return -ENOMEM;
	for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
		const struct Qdisc_ops *ops = ntx < dev->real_num_tx_queues ? default_qdisc_ops : &pfifo_fast_ops;
		struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, ntx), ops,
						    TC_H_MAKE(TC_H_MAJ(sch->handle), TC_H_MIN(ntx + 1)));
		if (!q)
			return -ENOMEM;
		priv->qdiscs[ntx] = q;
		q->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
	}
	sch->flags |= TCQ_F_MQROOT;
	return 0;
}

void mq_attach(struct Qdisc *sch)
{
	struct net_device *dev = qdisc_dev(sch);
	mq_sched *priv = mq_priv(sch);

	for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
		struct Qdisc *qdisc = priv->qdiscs[ntx];
		struct Qdisc *old = dev_graft_qdisc(qdisc->dev_queue, qdisc);

		if (old)
			qdisc_destroy(old);
		if (ntx < dev->real_num_tx_queues)
			qdisc_hash_add(qdisc);
	}
	kfree(priv->qdiscs);
	priv->qdiscs = nullptr;
}

int mq_dump(struct Qdisc *sch, struct sk_buff *skb)
{
	struct net_device *dev = qdisc_dev(sch);

	sch->q.qlen = 0;
	sch->bstats.bytes = sch->bstats.packets = 0;
	sch->qstats.backlog = sch->qstats.drops = sch->qstats.requeues = sch->qstats.overlimits = 0;
	for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
		struct Qdisc *q = netdev_get_tx_queue(dev, ntx)->qdisc_sleeping;

		spin_lock_bh(&q->q.lock);
		sch->q.qlen += q->q.qlen;
		sch->bstats.bytes += q->bstats.bytes;
		sch->bstats.packets += q->bstats.packets;
		sch->qstats.backlog += q->qstats.backlog;
		sch->qstats.drops += q->qstats.drops;
		sch->qstats.requeues += q->qstats.requeues;
		sch->qstats.overlimits += q->qstats.overlimits;
		spin_unlock_bh(&q->q.lock);
	}
	return skb->len;
}

struct netdev_queue *mq_queue_get(struct Qdisc *sch, unsigned long cl)
{
	struct net_device *dev = qdisc_dev(sch);
	unsigned long ntx = cl - 1;

	if (ntx >= dev->num_tx_queues)
		return nullptr;
	return netdev_get_tx_queue(dev, (unsigned int)ntx);
}

struct netdev_queue *mq_select_queue(struct Qdisc *sch, struct tcmsg *tcm)
{
	struct netdev_queue *q = mq_queue_get(sch, TC_H_MIN(tcm->tcm_parent));

	return q ? q : netdev_get_tx_queue(qdisc_dev(sch), 0);
}

int mq_graft(struct Qdisc *sch, unsigned long cl, struct Qdisc *new_q, struct Qdisc **old)
{
	struct netdev_queue *dev_queue = mq_queue_get(sch, cl);
	struct net_device *dev = qdisc_dev(sch);

	if (dev->flags & IFF_UP)
		dev_deactivate(dev);
	*old = dev_graft_qdisc(dev_queue, new_q);
	if (new_q)
		new_q->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
	if (dev->flags & IFF_UP)
		dev_activate(dev);
	return 0;
}

struct Qdisc *mq_leaf(struct Qdisc *sch, unsigned long cl)
{
	return mq_queue_get(sch, cl)->qdisc_sleeping;
}

unsigned long mq_get(struct Qdisc *sch, u32 classid)
{
	unsigned int ntx = TC_H_MIN(classid);

	if (!mq_queue_get(sch, ntx))
		return 0;
	return ntx;
}

void mq_put(struct Qdisc *, unsigned long) {}

int mq_dump_class(struct Qdisc *sch, unsigned long cl, struct sk_buff *, struct tcmsg *tcm)
{
	struct netdev_queue *dev_queue = mq_queue_get(sch, cl);

	tcm->tcm_parent = TC_H_ROOT;
	tcm->tcm_handle |= TC_H_MIN(cl);
	tcm->tcm_info = dev_queue->qdisc_sleeping->handle;
	return 0;
}

int mq_dump_class_stats(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d)
{
	struct Qdisc *q = mq_queue_get(sch, cl)->qdisc_sleeping;

	if (gnet_stats_copy_basic(nullptr, d, nullptr, &q->bstats) < 0 ||
	    gnet_stats_copy_queue(d, nullptr, &q->qstats, q->q.qlen) < 0)
		return -1;
	return 0;
}

void mq_walk(struct Qdisc *sch, struct qdisc_walker *arg)
{
	struct net_device *dev = qdisc_dev(sch);

	if (arg->stop)
		return;
	arg->count = arg->skip;
	for (unsigned int ntx = (unsigned int)arg->skip; ntx < dev->num_tx_queues; ntx++) {
		if (arg->fn(sch, ntx + 1, arg) < 0) {
			arg->stop = 1;
			break;
		}
		arg->count++;
	}
}

constinit const struct Qdisc_class_ops mq_class_ops = {
	.select_queue = mq_select_queue,
	.graft = mq_graft,
	.leaf = mq_leaf,
	.get = mq_get,
	.put = mq_put,
	.walk = mq_walk,
	.dump = mq_dump_class,
	.dump_stats = mq_dump_class_stats,
};

} // namespace

extern "C" {

constinit struct Qdisc_ops mq_qdisc_ops = {
	.cl_ops = &mq_class_ops,
	.id = "mq",
	.priv_size = (int)sizeof(struct mq_sched),
	.init = mq_init,
	.destroy = mq_destroy,
	.attach = mq_attach,
	.dump = mq_dump,
};
EXPORT_SYMBOL(mq_qdisc_ops);

} // extern "C"
