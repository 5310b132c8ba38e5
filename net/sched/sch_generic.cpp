/*
 * The generic part of the queueing disciplines: allocation and release,
 * the built-in "noop" and "noqueue" disciplines, "pfifo_fast", draining a
 * discipline into the driver, and the set-up, activation, deactivation and
 * tear-down of a device's disciplines.
 */
#include "../core/dev_internal.h"
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/net_utils.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/module.h>
#include <varno/netlink.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/if_vlan.h>


namespace {

// The packet is not freed here but chained on to_free; __dev_xmit_skb frees that chain after it
// has let go of the root lock.
int noop_enqueue(struct sk_buff *skb, struct Qdisc *, struct sk_buff **to_free)
{
	skb->next = *to_free;
	*to_free = skb;
	return NET_XMIT_CN;
}

struct sk_buff *noop_dequeue(struct Qdisc *)
{
	return nullptr;
}

// qdisc_alloc copies noop_enqueue out of noqueue_qdisc_ops before init runs, so the null has to be
// set on the instance here. With the copy left in place, packets would be queued for dropping.
int noqueue_init(struct Qdisc *qdisc, struct nlattr *)
{
	/* No enqueue: the transmit path sends directly. */
	qdisc->enqueue = nullptr;
	return 0;
}

constinit const struct Qdisc_ops noop_qdisc_ops = {
	.id = "noop",
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.peek = noop_dequeue,
};

// Gives noop_qdisc a dev_queue that is not null, but the dev inside it is null. Code that goes on
// to the device has to stop at built-in disciplines first, as qdisc_destroy does before its
// dev_put.
constinit struct netdev_queue noop_netdev_queue = {};

/* ---- pfifo_fast: three bands, the lowest non-empty one first ---- */

constexpr int PFIFO_FAST_BANDS = 3;
// Indexed by the low four bits of skb->priority: priority 6 gives band 0, the first to be sent,
// and priority 22 does too, as 22 & 15 is 6.
constexpr u8 prio2band[16] = { 1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1 };
// Gives the lowest set bit of the band bitmap without a loop: 6 (bands 1 and 2 hold packets) gives
// 1, 4 gives 2, and 0 gives -1 for an empty discipline. A fourth band would need a table of 16
// entries.
constexpr int bitmap2band[8] = { -1, 0, 1, 0, 2, 0, 1, 0 };

// Bit n of bitmap is set exactly while q[n] holds packets. Enqueue, dequeue and reset must keep
// the two in step, since peek and dequeue choose a band from the bitmap alone.
struct pfifo_fast_priv {
	u32 bitmap;
	struct qdisc_skb_head q[PFIFO_FAST_BANDS];
};

int pfifo_fast_enqueue(struct sk_buff *skb, struct Qdisc *qdisc, struct sk_buff **to_free)
{
	// The limit is on the sum of the three bands, so a flood in band 2 can also keep band 0
	// packets out. It is read anew for each packet, so a changed device queue length counts at
	// once.
	if (qdisc->q.qlen < qdisc_dev_txqlen(qdisc)) {
		int band = prio2band[skb->priority & 15];
		auto *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);

		__qdisc_skb_head_append(&priv->q[band], skb);
		priv->bitmap |= 1u << band;
		// The bands have their own lists and counts; qdisc->q serves only for its total qlen,
		// which the bypass test in __dev_xmit_skb reads.
		qdisc->q.qlen++;
		qdisc->qstats.backlog += qdisc_pkt_len(skb);
		return NET_XMIT_SUCCESS;
	}
	qdisc->qstats.drops++;
	skb->next = *to_free;
	*to_free = skb;
	return NET_XMIT_DROP;
}

struct sk_buff *pfifo_fast_peek(struct Qdisc *qdisc)
{
	auto *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);
	int band = bitmap2band[priv->bitmap];

	return band < 0 ? nullptr : priv->q[band].head;
}

int pfifo_fast_dump(struct Qdisc *, struct sk_buff *skb)
{
	struct tc_prio_qopt opt = { PFIFO_FAST_BANDS, {} };

	memcpy(opt.priomap, prio2band, sizeof(opt.priomap));
	if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
		return -1;
	return skb->len;
}

struct sk_buff *pfifo_fast_dequeue(struct Qdisc *qdisc)
{
	auto *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);
	int band = bitmap2band[priv->bitmap];

	if (band < 0)
		return nullptr;
	// A set bit promises a packet in the band, so the result is used without a null check.
	struct sk_buff *skb = __qdisc_skb_head_take(&priv->q[band]);
	qdisc->qstats.backlog -= qdisc_pkt_len(skb);
	qdisc_bstats_update(qdisc, skb);
	qdisc->q.qlen--;
	// The bit goes with the band's last packet; if it stayed, the next dequeue would take from an
	// empty band and use a null packet.
	if (!priv->q[band].qlen)
		priv->bitmap &= ~(1u << band);
	return skb;
}

void pfifo_fast_reset(struct Qdisc *qdisc)
{
	auto *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);

	for (auto &q : priv->q) {
		/* The band's packets are already chained head to tail. */
		struct sk_buff *head = q.head, *tail = q.tail;

		// The head is cleared after its ends were saved and before the packets are given away, so
		// the band never points at packets being freed.
		qdisc_skb_head_init(&q);
		if (head && rtnl_is_locked())
			rtnl_kfree_skbs(head, tail); /* freed once the lock is released */
		else
			kfree_skb_list(head);
	}
	priv->bitmap = 0;
	qdisc->qstats.backlog = 0;
	qdisc->q.qlen = 0;
}

int pfifo_fast_init(struct Qdisc *qdisc, struct nlattr *)
{
	auto *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);

	for (auto &q : priv->q)
		qdisc_skb_head_init(&q);
	qdisc->flags |= TCQ_F_CAN_BYPASS;
	return 0;
}

/* ---- draining ---- */

/*
 * More packets behind skb while they fit: the queue's byte budget for a
 * discipline of one transmit queue, else up to 8 more for skb's queue (a
 * packet for another queue waits in skb_bad_txq).
 */
void try_bulk_dequeue_skb(struct Qdisc *q, struct sk_buff *skb, int *packets)
{
	struct sk_buff *tail = skb;

	// With a byte budget of 3000 and a first packet of 1500, 1500 bytes remain; a second packet of
	// 1000 leaves 500, so a third is taken whatever its size. The last packet may thus overrun the
	// budget, since the test comes before the dequeue.
	if (q->flags & TCQ_F_ONETXQUEUE) {
		int bytelimit = dql_avail(&q->dev_queue->dql) - (int)skb->len;

		while (bytelimit > 0) {
			struct sk_buff *nskb = q->dequeue(q);
			if (!nskb)
				break;
			bytelimit -= (int)nskb->len;
			tail->next = nskb;
			tail = nskb;
			(*packets)++;
		}
	} else {
		int mapping = skb->queue_mapping;

		for (int cnt = 0; cnt < 8; cnt++) {
			struct sk_buff *nskb = q->dequeue(q);
			if (!nskb)
				break;
			// A list goes to the driver under one queue's lock, so it may hold packets for that
			// queue only. The odd one has already left the discipline and is added back to qlen
			// and backlog while it waits.
			if (nskb->queue_mapping != mapping) {
				q->skb_bad_txq = nskb;
				q->q.qlen++;
				q->qstats.backlog += qdisc_pkt_len(nskb);
				break;
			}
			tail->next = nskb;
			tail = nskb;
			(*packets)++;
		}
	}
	// Ends the list; a stale next pointer on the last packet would be followed as though it were
	// one more packet to send.
	tail->next = nullptr;
}

/*
 * Takes the next packets: the list the driver refused last time first (as
 * it is), then a packet a bulk dequeue kept back, then the discipline's.
 */
struct sk_buff *dequeue_skb(struct Qdisc *q, int *packets)
{
	struct sk_buff *skb = q->gso_skb;

	*packets = 1;
	if (skb) {
		struct netdev_queue *txq = netdev_get_tx_queue(q->dev_queue->dev, skb->queue_mapping);

		// While the target queue is stopped the refused list stays put and nothing else is taken,
		// so later packets cannot overtake it.
		if (netif_xmit_frozen_or_stopped(txq))
			return nullptr;
		q->gso_skb = nullptr;
		// Undoes what sch_direct_xmit added when it parked the list: one in qlen and the length of
		// the first packet, even if the list holds several.
		q->q.qlen--;
		q->qstats.backlog -= qdisc_pkt_len(skb);
		return skb;
	}
	skb = q->skb_bad_txq;
	if (skb) {
		struct netdev_queue *txq = netdev_get_tx_queue(q->dev_queue->dev, skb->queue_mapping);

		if (netif_xmit_frozen_or_stopped(txq))
			return nullptr;
		q->skb_bad_txq = nullptr;
		q->q.qlen--;
		q->qstats.backlog -= qdisc_pkt_len(skb);
	} else {
		// Only a discipline with a single transmit queue can be tested before the dequeue. With
		// several, the target is known only from the packet, and sch_direct_xmit parks it if that
		// queue turns out to be stopped.
		if ((q->flags & TCQ_F_ONETXQUEUE) && netif_xmit_frozen_or_stopped(q->dev_queue))
			return nullptr;
		skb = q->dequeue(q);
		if (!skb)
			return nullptr;
	}
	try_bulk_dequeue_skb(q, skb, packets);
	return skb;
}

/*
 * Hands one packet to the driver with the root lock released; false when
 * the discipline must stop (the driver is busy or the queue stopped).
 */
bool sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev,
		     struct netdev_queue *txq)
{
	int ret = NETDEV_TX_BUSY;

	// The caller holds the root lock and the running bit. While the lock is open here, others may
	// enqueue, but the running bit keeps a second runner from dequeuing and sending out of order.
	// The lock is held again on every return.
	spin_unlock(&q->q.lock);
	/* Segmented or finished for this device now, outside the discipline's lock. */
	skb = validate_xmit_skb_list(skb, dev);
	if (!skb) {
		spin_lock(&q->q.lock);
		return q->q.qlen != 0;
	}
	bool lltx = dev->features & NETIF_F_LLTX;
	if (!lltx) {
		__netif_tx_lock(txq, smp_processor_id());
	}
	// If the queue is stopped or frozen, ret keeps its initial NETDEV_TX_BUSY and the packet takes
	// the requeue path below.
	if (!netif_xmit_frozen_or_stopped(txq))
		skb = dev_hard_start_xmit(skb, dev, txq, &ret);
	if (!lltx) {
		__netif_tx_unlock(txq);
	}
	spin_lock(&q->q.lock);

	if (ret < NET_XMIT_MASK) {
		/* Sent; a queue the driver stopped meanwhile takes nothing more until woken. */
		return q->q.qlen != 0 && !netif_xmit_frozen_or_stopped(txq);
	}
	if (ret != NETDEV_TX_BUSY && net_ratelimit())
		pr_warn("BUG %s code %d qlen %d\n", dev->name, ret, q->q.qlen);
	/* Requeue: the refused packet goes first next time. */
	q->gso_skb = skb;
	q->qstats.requeues++;
	// The parked packets count in qlen again, so __dev_xmit_skb sees a discipline that is not
	// empty and does not let a new packet bypass them.
	q->q.qlen++;
	q->qstats.backlog += qdisc_pkt_len(skb);
	__netif_schedule(q);
	return false;
}

/* Creates the default disciplines of a device that has none. */
void attach_default_qdiscs(struct net_device *dev)
{
	bool no_queue = dev->priv_flags & IFF_NO_QUEUE;

	if (dev->num_tx_queues == 1 || no_queue) {
		for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
			struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
			const struct Qdisc_ops *ops = no_queue ? &noqueue_qdisc_ops : default_qdisc_ops;
			struct Qdisc *q = qdisc_create_dflt(txq, ops, TC_H_ROOT);

			// On failure qdisc_sleeping keeps its old value. If that is noop_qdisc, dev->qdisc
			// becomes it too, and the next dev_activate tries again.
			if (!q) {
				pr_info("%s: activation failed\n", dev->name);
				continue;
			}
			if (dev->num_tx_queues == 1)
				q->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
			txq->qdisc_sleeping = q;
		}
		dev->qdisc = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
		// Queue 0 and dev->qdisc now both point at this discipline, so it needs two references:
		// shutdown_queue drops one and dev_shutdown the other.
		if (!(dev->qdisc->flags & TCQ_F_BUILTIN))
			atomic_inc(&dev->qdisc->refcnt);
		return;
	}
	struct Qdisc *mq = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, TC_H_ROOT);
	if (mq) {
		dev->qdisc = mq;
		mq->ops->attach(mq);
	}
}

void activate_queue(struct netdev_queue *txq, bool trans)
{
	struct Qdisc *q = txq->qdisc_sleeping;

	// Cleared before the pointer is published; a sender that found the discipline with the bit
	// still set would drop its packet. Built-in disciplines are shared between queues and carry no
	// such state.
	if (!(q->flags & TCQ_F_BUILTIN))
		clear_bit(__QDISC_STATE_DEACTIVATED, &q->state);
	rcu_assign_pointer(txq->qdisc, q);
	if (trans)
		txq->trans_start = 0;
}

void deactivate_queue(struct netdev_queue *txq)
{
	struct Qdisc *q = rcu_dereference_protected(txq->qdisc, rtnl_is_locked());

	if (!q)
		return;
	// Marking, swapping and emptying happen under one hold of the root lock. A sender that fetched
	// the old pointer earlier takes the lock afterwards, sees the bit and drops its packet,
	// instead of queueing it where nobody will drain it. qdisc_sleeping is kept, so dev_activate
	// can bring the discipline back.
	spin_lock_bh(&q->q.lock);
	if (!(q->flags & TCQ_F_BUILTIN))
		set_bit(__QDISC_STATE_DEACTIVATED, &q->state);
	rcu_assign_pointer(txq->qdisc, &noop_qdisc);
	qdisc_reset(q);
	spin_unlock_bh(&q->q.lock);
}

void shutdown_queue(struct netdev_queue *txq)
{
	struct Qdisc *q = txq->qdisc_sleeping;

	if (!q)
		return;
	rcu_assign_pointer(txq->qdisc, &noop_qdisc);
	txq->qdisc_sleeping = &noop_qdisc;
	qdisc_destroy(q);
}

void qdisc_free_rcu(struct rcu_head *head)
{
	struct Qdisc *q = container_of(head, struct Qdisc, callback_head);

	if (qdisc_is_percpu_stats(q)) {
		free_percpu(q->cpu_bstats);
		free_percpu(q->cpu_qstats);
	}
	// The structure may start some bytes into its allocation; padded leads back to the address
	// kzalloc returned.
	kfree((char *)q - q->padded);
}

/* Freezes every transmit queue under the global transmit lock: no transmit enters the driver. */
void netif_tx_lock(struct net_device *dev)
{
	spin_lock(&dev->tx_global_lock);
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

		// Taking each queue's lock waits for a transmit that holds it to finish; the frozen bit
		// then turns later ones away, so the lock itself need not be kept.
		__netif_tx_lock(txq, smp_processor_id());
		set_bit(__QUEUE_STATE_FROZEN, &txq->state);
		__netif_tx_unlock(txq);
	}
}

void netif_tx_unlock(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

		clear_bit(__QUEUE_STATE_FROZEN, &txq->state);
		// A runner that met the frozen bit in dequeue_skb gave up without rescheduling itself, so
		// each queue gets a new run once the bit is cleared.
		netif_schedule_queue(txq);
	}
	spin_unlock(&dev->tx_global_lock);
}

void dev_watchdog(unsigned long arg)
{
	struct net_device *dev = (struct net_device *)arg;

	netif_tx_lock(dev);
	// After deactivation the queues point at noop_qdisc, and the timer is then not armed again.
	// dev_deactivate_many relies on this to stop a handler that is already running.
	if (!qdisc_tx_is_noop(dev)) {
		if (netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
			bool some_queue_timedout = false;
			unsigned int i;
			unsigned long trans_start = 0;

			for (i = 0; i < dev->num_tx_queues; i++) {
				struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

				trans_start = READ_ONCE(txq->trans_start);
				// A queue counts as hung only if it is stopped and its last transmit is older than
				// watchdog_timeo: with 500 jiffies and a transmit at 1000, it is reported from
				// 1501 on. An idle queue that is not stopped never is.
				if ((test_bit(__QUEUE_STATE_DRV_XOFF, &txq->state) ||
				     test_bit(__QUEUE_STATE_STACK_XOFF, &txq->state)) &&
				    time_after(jiffies, trans_start + (unsigned long)dev->watchdog_timeo)) {
					some_queue_timedout = true;
					txq->trans_timeout++;
					// Leaves i at the queue that timed out, which the warning below prints.
					break;
				}
			}
			if (some_queue_timedout) {
				WARN_ONCE(1, KERN_INFO "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n",
					  dev->name, netdev_drivername(dev), i);
				dev->netdev_ops->ndo_tx_timeout(dev);
			}
			// A pending timer owns one device reference. mod_timer returns 0 if the timer was not
			// pending, and then a new one is taken; the dev_put at the end drops the one of the
			// timer that just fired.
			if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + (unsigned long)dev->watchdog_timeo)))
				dev_hold(dev);
		}
	}
	netif_tx_unlock(dev);
	dev_put(dev);
}

/* Stops the watchdog with every queue frozen; the reference a pending timer held goes. */
void dev_watchdog_down(struct net_device *dev)
{
	local_bh_disable();
	netif_tx_lock(dev);
	if (del_timer(&dev->watchdog_timer))
		dev_put(dev);
	netif_tx_unlock(dev);
	local_bh_enable();
}

bool some_qdisc_is_busy(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		// Looks at qdisc_sleeping, because deactivate_queue has already replaced txq->qdisc by
		// noop_qdisc while the real discipline may still be running.
		struct Qdisc *q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;

		/*
		 * Under the root lock: the transmit softirq clears the scheduled
		 * bit and begins running with the lock held, and a look between
		 * the two would see the discipline idle while it is about to run.
		 */
		spin_lock_bh(&q->q.lock);
		bool busy = qdisc_is_running(q) || test_bit(__QDISC_STATE_SCHED, &q->state);
		spin_unlock_bh(&q->q.lock);
		if (busy)
			return true;
	}
	return false;
}

} // namespace

extern "C" {

/*
 * The queue limit of a device's disciplines. The device's queue length is
 * as wide as a long: one beyond 32 bits is the largest limit, not its low
 * bits (a length of 2^32 would be 0 and drop every packet).
 */
unsigned int qdisc_dev_txqlen(const struct Qdisc *qdisc)
{
	const unsigned long len = READ_ONCE(qdisc->dev_queue->dev->tx_queue_len);

	return len > UINT_MAX ? UINT_MAX : (unsigned int)len;
}

constinit struct Qdisc noop_qdisc = {
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.flags = TCQ_F_BUILTIN,
	.ops = &noop_qdisc_ops,
	.dev_queue = &noop_netdev_queue,
	.busylock = __SPIN_LOCK_UNLOCKED(noop_qdisc.busylock),
	.refcnt = ATOMIC_INIT(1),
	.q = { nullptr, nullptr, 0, __SPIN_LOCK_UNLOCKED(noop_qdisc.q.lock) },
};
EXPORT_SYMBOL(noop_qdisc);

constinit struct Qdisc_ops noqueue_qdisc_ops = {
	.id = "noqueue",
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.peek = noop_dequeue,
	.init = noqueue_init,
};

constinit struct Qdisc_ops pfifo_fast_ops = {
	.id = "pfifo_fast",
	.priv_size = (int)sizeof(struct pfifo_fast_priv),
	.enqueue = pfifo_fast_enqueue,
	.dequeue = pfifo_fast_dequeue,
	.peek = pfifo_fast_peek,
	.init = pfifo_fast_init,
	.reset = pfifo_fast_reset,
	.dump = pfifo_fast_dump,
};
EXPORT_SYMBOL(pfifo_fast_ops);

constinit const struct Qdisc_ops *default_qdisc_ops = &pfifo_fast_ops;

struct Qdisc *qdisc_alloc(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops, int *errp)
{
	// The structure's size is rounded up to a multiple of 64, so 300 bytes would take 320 and the
	// private area behind it begins on a 64-byte boundary as well.
	size_t size = ((sizeof(struct Qdisc) + 63) & ~(size_t)63) + ops->priv_size;
	char *p = (char *)kzalloc(size, GFP_KERNEL);

	if (p && ((unsigned long)p & 63)) {
		kfree(p);
		p = (char *)kzalloc(size + 63, GFP_KERNEL);
	}
	if (!p) {
		*errp = -ENOBUFS;
		return nullptr;
	}
	// An address ending in 0x10 moves up to the one ending in 0x40, and padded becomes 48; an
	// aligned address stays as it is with padded 0. The extra 63 bytes of the second allocation
	// leave room for the shift.
	auto *sch = (struct Qdisc *)(((unsigned long)p + 63) & ~63ul);
	sch->padded = (unsigned short)((char *)sch - p);
	INIT_HLIST_NODE(&sch->hash);
	spin_lock_init(&sch->q.lock);
	spin_lock_init(&sch->busylock);
	qdisc_skb_head_init(&sch->q);
	sch->ops = ops;
	sch->enqueue = ops->enqueue;
	sch->dequeue = ops->dequeue;
	sch->dev_queue = dev_queue;
	dev_hold(dev_queue->dev);
	atomic_set(&sch->refcnt, 1);
	return sch;
}

struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops, u32 parentid)
{
	int err;

	if (!try_module_get(ops->owner))
		return nullptr;
	struct Qdisc *sch = qdisc_alloc(dev_queue, ops, &err);
	if (!sch) {
		module_put(ops->owner);
		return nullptr;
	}
	sch->parent = parentid;
	// qdisc_destroy gives back the module and device references as well, so there is no module_put
	// here. It also calls ops->destroy, which must therefore cope with an init that failed half
	// way.
	if (ops->init && ops->init(sch, nullptr)) {
		qdisc_destroy(sch);
		return nullptr;
	}
	return sch;
}
EXPORT_SYMBOL(qdisc_create_dflt);

void qdisc_reset(struct Qdisc *qdisc)
{
	if (qdisc->ops->reset)
		qdisc->ops->reset(qdisc);
	// gso_skb can be a whole list from a bulk dequeue, while skb_bad_txq is a single packet; hence
	// the two ways of freeing. The discipline's own reset knows of neither.
	if (qdisc->gso_skb) {
		kfree_skb_list(qdisc->gso_skb);
		qdisc->gso_skb = nullptr;
	}
	if (qdisc->skb_bad_txq) {
		kfree_skb(qdisc->skb_bad_txq);
		qdisc->skb_bad_txq = nullptr;
	}
	qdisc->q.qlen = 0;
	qdisc->qstats.backlog = 0;
}
EXPORT_SYMBOL(qdisc_reset);

void qdisc_destroy(struct Qdisc *qdisc)
{
	// Drops one reference, and only the last holder goes on. The built-in test comes first, so the
	// count of a static discipline is never touched.
	if ((qdisc->flags & TCQ_F_BUILTIN) || !atomic_dec_and_test(&qdisc->refcnt))
		return;
	if (rtnl_is_locked())
		qdisc_hash_del(qdisc);
	qdisc_put_stab(rcu_dereference_protected(qdisc->stab, 1));
	gen_kill_estimator(&qdisc->bstats, &qdisc->rate_est);
	qdisc_reset(qdisc);
	if (qdisc->ops->destroy)
		qdisc->ops->destroy(qdisc);
	module_put(qdisc->ops->owner);
	dev_put(qdisc->dev_queue->dev);
	/* The transmit path may still be looking at it. */
	call_rcu(&qdisc->callback_head, qdisc_free_rcu);
}
EXPORT_SYMBOL(qdisc_destroy);

// Entered with the root lock and the running bit held; it clears the bit before returning, with
// the lock still held. A quota of 10 and bulks of 4 packets goes to 6, 2 and -2, so the run ends
// after three rounds and the rest is left to the scheduled one.
void __qdisc_run(struct Qdisc *q)
{
	int quota = weight_p;

	for (;;) {
		int packets;
		struct sk_buff *skb = dequeue_skb(q, &packets);
		if (!skb)
			break;
		struct net_device *dev = q->dev_queue->dev;
		if (!sch_direct_xmit(skb, q, dev, netdev_get_tx_queue(dev, skb->queue_mapping)))
			break;
		quota -= packets;
		if (quota <= 0 || need_resched()) {
			__netif_schedule(q);
			break;
		}
	}
	qdisc_run_end(q);
}

void qdisc_run(struct Qdisc *q)
{
	if (qdisc_run_begin(q))
		__qdisc_run(q);
}
EXPORT_SYMBOL(qdisc_run);

int __dev_xmit_skb(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev,
		   struct netdev_queue *txq)
{
	struct sk_buff *to_free = nullptr;
	int rc;

	if (struct qdisc_size_table *stab = rcu_dereference_bh(q->stab))
		__qdisc_calculate_pkt_len(skb, stab);
	/*
	 * Senders wait on the busy lock before the root lock; it is let go
	 * before any driver call, so those senders queue their packets for the
	 * runner meanwhile, and a driver sending back into this discipline
	 * does not wait on a lock its own task holds.
	 */
	spin_lock(&q->busylock);
	// The deactivated bit is tested under the same lock deactivate_queue sets it under. The bypass
	// also needs qlen to be 0, which covers packets parked in gso_skb and skb_bad_txq, so a new
	// packet cannot overtake those.
	spin_lock(&q->q.lock);
	if (unlikely(test_bit(__QDISC_STATE_DEACTIVATED, &q->state))) {
		spin_unlock(&q->busylock);
		skb->next = to_free;
		to_free = skb;
		rc = NET_XMIT_DROP;
	} else if ((q->flags & TCQ_F_CAN_BYPASS) && !q->q.qlen &&
		   qdisc_run_begin(q)) {
		spin_unlock(&q->busylock);
		/* An empty discipline nobody drains: straight to the driver. */
		qdisc_bstats_update(q, skb);
		if (sch_direct_xmit(skb, q, dev, txq))
			__qdisc_run(q);
		else
			qdisc_run_end(q);
		// Success even if the driver refused the packet: it is then parked in the discipline and
		// will be tried again.
		rc = NET_XMIT_SUCCESS;
	} else {
		rc = q->enqueue(skb, q, &to_free) & NET_XMIT_MASK;
		spin_unlock(&q->busylock);
		qdisc_run(q);
	}
	spin_unlock(&q->q.lock);
	// Dropped packets are freed only now, which keeps that work out of the time the root lock is
	// held.
	kfree_skb_list(to_free);
	return rc;
}

void netif_tx_wake_queue(struct netdev_queue *txq)
{
	// Only the caller that really clears the bit schedules a run, so waking a queue that was not
	// stopped costs nothing more.
	if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state)) {
		rcu_read_lock();
		struct Qdisc *q = rcu_dereference(txq->qdisc);
		__netif_schedule(q);
		rcu_read_unlock();
	}
}
EXPORT_SYMBOL(netif_tx_wake_queue);

void netif_wake_subqueue(struct net_device *dev, u16 queue_index)
{
	netif_tx_wake_queue(netdev_get_tx_queue(dev, queue_index));
}
EXPORT_SYMBOL(netif_wake_subqueue);

struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc)
{
	struct Qdisc *oqdisc = dev_queue->qdisc_sleeping;

	if (!qdisc)
		qdisc = &noop_qdisc;
	spin_lock_bh(&oqdisc->q.lock);
	// With more than one reference somebody else still uses the old discipline, so its packets are
	// left alone. The old one is returned with its reference, for the caller to release.
	if (atomic_read(&oqdisc->refcnt) <= 1)
		qdisc_reset(oqdisc);
	dev_queue->qdisc_sleeping = qdisc;
	// The new discipline is only put in qdisc_sleeping; packets reach it once dev_activate
	// publishes it.
	rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
	spin_unlock_bh(&oqdisc->q.lock);
	return oqdisc;
}
EXPORT_SYMBOL(dev_graft_qdisc);


void dev_init_scheduler(struct net_device *dev)
{
	dev->qdisc = &noop_qdisc;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

		rcu_assign_pointer(txq->qdisc, &noop_qdisc);
		txq->qdisc_sleeping = &noop_qdisc;
	}
	if (struct netdev_queue *ing = rcu_dereference_protected(dev->ingress_queue, 1)) {
		rcu_assign_pointer(ing->qdisc, &noop_qdisc);
		ing->qdisc_sleeping = &noop_qdisc;
	}
	setup_timer(&dev->watchdog_timer, dev_watchdog, (unsigned long)dev);
}

void dev_activate(struct net_device *dev)
{
	if (dev->qdisc == &noop_qdisc)
		attach_default_qdiscs(dev);
	// Without a carrier the disciplines are attached but the queues stay as they were; a later
	// call, with the carrier up, skips the attaching and activates them.
	if (!netif_carrier_ok(dev))
		return;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		activate_queue(netdev_get_tx_queue(dev, i), true);
	if (struct netdev_queue *ing = rcu_dereference_protected(dev->ingress_queue, 1))
		activate_queue(ing, false);
	if (dev->num_tx_queues) {
		// Has to follow the loop, where activate_queue set every trans_start to 0.
		netdev_get_tx_queue(dev, 0)->trans_start = jiffies;
		__netdev_watchdog_up(dev);
	}
}

void __netdev_watchdog_up(struct net_device *dev)
{
	if (!dev->netdev_ops->ndo_tx_timeout)
		return;
	if (dev->watchdog_timeo <= 0)
		dev->watchdog_timeo = 5 * HZ;
	if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + (unsigned long)dev->watchdog_timeo)))
		dev_hold(dev);
}
EXPORT_SYMBOL_GPL(__netdev_watchdog_up);

unsigned long dev_trans_start(struct net_device *dev)
{
	unsigned long val, res;

	if (is_vlan_dev(dev))
		dev = vlan_dev_real_dev(dev);
	res = netdev_get_tx_queue(dev, 0)->trans_start;
	for (unsigned int i = 1; i < dev->num_tx_queues; i++) {
		val = netdev_get_tx_queue(dev, i)->trans_start;
		// A zero means no transmit since activation and is skipped. time_after also holds when
		// jiffies wraps: 10 counts as later than ULONG_MAX - 5.
		if (val && time_after(val, res))
			res = val;
	}
	return res;
}
EXPORT_SYMBOL(dev_trans_start);

void netif_schedule_queue(struct netdev_queue *txq)
{
	rcu_read_lock();
	// A stopped queue is skipped, since a run could send nothing; netif_tx_wake_queue schedules
	// one when the driver wakes it.
	if (!(txq->state & ((1UL << __QUEUE_STATE_DRV_XOFF) | (1UL << __QUEUE_STATE_STACK_XOFF)))) {
		struct Qdisc *q = rcu_dereference(txq->qdisc);

		__netif_schedule(q);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(netif_schedule_queue);

void netif_tx_stop_all_queues(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}
EXPORT_SYMBOL(netif_tx_stop_all_queues);

void netif_tx_wake_all_queues(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}
EXPORT_SYMBOL(netif_tx_wake_all_queues);

void netif_device_detach(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
		netif_tx_stop_all_queues(dev);
}
EXPORT_SYMBOL(netif_device_detach);

void netif_device_attach(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
		netif_tx_wake_all_queues(dev);
		// The watchdog does not arm itself again while the device is marked absent, so it has to
		// be started anew here.
		__netdev_watchdog_up(dev);
	}
}
EXPORT_SYMBOL(netif_device_attach);
EXPORT_SYMBOL(dev_activate);

void dev_deactivate_many(struct list_head *head)
{
	struct net_device *dev;
	bool sync_needed = false;

	list_for_each_entry(dev, head, close_list) {
		for (unsigned int i = 0; i < dev->num_tx_queues; i++)
			deactivate_queue(netdev_get_tx_queue(dev, i));
		if (struct netdev_queue *ing = rcu_dereference_protected(dev->ingress_queue, 1))
			deactivate_queue(ing);
		// Comes after the queues were switched to noop_qdisc: del_timer does not wait for a
		// running handler, but one that gets the transmit lock later finds noop_qdisc and does not
		// arm the timer again.
		dev_watchdog_down(dev);
		if (!dev->dismantle)
			sync_needed = true;
	}
	if (sync_needed)
		synchronize_net();
	// Runs that began before the switch may still be inside the driver. This waits for them by
	// sleeping, so callers must be in a context that may sleep.
	list_for_each_entry(dev, head, close_list)
		while (some_qdisc_is_busy(dev))
			msleep(1);
}

void dev_deactivate(struct net_device *dev)
{
	LIST_HEAD(single);

	list_add(&dev->close_list, &single);
	dev_deactivate_many(&single);
	// Unlinking the head leaves close_list linked to itself, with no pointer into this stack
	// frame.
	list_del(&single);
}
EXPORT_SYMBOL(dev_deactivate);

void dev_shutdown(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		shutdown_queue(netdev_get_tx_queue(dev, i));
	if (struct netdev_queue *ing = rcu_dereference_protected(dev->ingress_queue, 1))
		shutdown_queue(ing);
	struct Qdisc *root = dev->qdisc;
	// Replaced before the release, so dev->qdisc never points at a discipline that is being torn
	// down.
	dev->qdisc = &noop_qdisc;
	qdisc_destroy(root);
	WARN_ON(timer_pending(&dev->watchdog_timer));
}

} // extern "C"
