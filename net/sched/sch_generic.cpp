/*
 * The generic part of the queueing disciplines: the built-in "noop" and
 * "noqueue" disciplines, and the set-up, activation, deactivation and
 * tear-down of a device's disciplines at registration, open, close and
 * unregistration.
 */
#include "../core/dev_internal.h"
#include <varno/sch_generic.h>

namespace {

int noop_enqueue(struct sk_buff *skb, struct Qdisc *, struct sk_buff **to_free)
{
	skb->next = *to_free;
	*to_free = skb;
	return NET_XMIT_CN;
}

constinit const struct Qdisc_ops noop_qdisc_ops = { "noop", noop_enqueue };
constinit const struct Qdisc_ops noqueue_qdisc_ops = { "noqueue", noop_enqueue };

constinit struct netdev_queue noop_netdev_queue = {};

void set_all_queues(struct net_device *dev, struct Qdisc *active, struct Qdisc *sleeping)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

		rcu_assign_pointer(txq->qdisc, active);
		if (sleeping)
			txq->qdisc_sleeping = sleeping;
	}
}

} // namespace

extern "C" {

constinit struct Qdisc noop_qdisc = { noop_enqueue, TCQ_F_BUILTIN, &noop_qdisc_ops, &noop_netdev_queue };

/*
 * STAND-IN: "noqueue" should be one instance per queue, made when a device
 * opens, and other devices should get "pfifo_fast"; neither discipline
 * objects nor pfifo_fast are built, so every device shares this built-in
 * "noqueue" and transmits straight to its driver.
 */
constinit struct Qdisc noqueue_qdisc = { nullptr, TCQ_F_BUILTIN, &noqueue_qdisc_ops, &noop_netdev_queue };

void dev_init_scheduler(struct net_device *dev)
{
	dev->qdisc = &noop_qdisc;
	set_all_queues(dev, &noop_qdisc, &noop_qdisc);
}

void dev_activate(struct net_device *dev)
{
	if (dev->qdisc == &noop_qdisc) {
		for (unsigned int i = 0; i < dev->num_tx_queues; i++)
			netdev_get_tx_queue(dev, i)->qdisc_sleeping = &noqueue_qdisc;
		dev->qdisc = &noqueue_qdisc;
	}
	if (!netif_carrier_ok(dev))
		return;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

		rcu_assign_pointer(txq->qdisc, txq->qdisc_sleeping);
	}
}

void dev_deactivate_many(struct list_head *head)
{
	struct net_device *dev;

	list_for_each_entry(dev, head, close_list)
		set_all_queues(dev, &noop_qdisc, nullptr);
	synchronize_net();
}

void dev_shutdown(struct net_device *dev)
{
	set_all_queues(dev, &noop_qdisc, &noop_qdisc);
	dev->qdisc = &noop_qdisc;
}

} // extern "C"
