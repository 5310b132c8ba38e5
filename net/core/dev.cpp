/*
 * Network devices: the any-context free of socket buffers.
 *
 * Freeing a buffer may run its destructor and take sleeping locks, which a
 * hard interrupt or a section with interrupts off must not; such callers
 * hand the buffer to this processor's completion queue and the transmit
 * softirq frees it.
 */
#include <varno/rtnetlink.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>

/* Per-processor state of the device layer. */
struct softnet_data {
	struct sk_buff *completion_queue; /* buffers the transmit softirq frees */
};

DEFINE_PER_CPU(struct softnet_data, softnet_data);

/* The free reason rides in the control block while the buffer waits. */
struct dev_kfree_skb_cb {
	enum skb_free_reason reason;
};

static inline struct dev_kfree_skb_cb *get_kfree_skb_cb(const struct sk_buff *skb)
{
	return (struct dev_kfree_skb_cb *)skb->cb;
}

void __dev_kfree_skb_irq(struct sk_buff *skb, enum skb_free_reason reason)
{
	if (unlikely(!skb))
		return;
	if (likely(atomic_read(&skb->users) == 1)) {
		smp_rmb();
		atomic_set(&skb->users, 0);
	} else if (likely(!atomic_dec_and_test(&skb->users))) {
		return;
	}
	get_kfree_skb_cb(skb)->reason = reason;
	/* Interrupts off: a hard interrupt may park on the same queue. */
	IrqSaveGuard irqs_off;
	skb->next = this_cpu_read(softnet_data.completion_queue);
	this_cpu_write(softnet_data.completion_queue, skb);
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
}
EXPORT_SYMBOL(__dev_kfree_skb_irq);

void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason)
{
	if (in_irq() || irqs_disabled())
		__dev_kfree_skb_irq(skb, reason);
	else if (reason == SKB_REASON_DROPPED)
		kfree_skb(skb);
	else
		consume_skb(skb);
}
EXPORT_SYMBOL(__dev_kfree_skb_any);

static void net_tx_action(struct softirq_action *h)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	struct sk_buff *clist;

	if (!sd->completion_queue)
		return;
	{
		IrqSaveGuard irqs_off;

		clist = sd->completion_queue;
		sd->completion_queue = nullptr;
	}

	while (clist) {
		struct sk_buff *skb = clist;

		clist = clist->next;
		WARN_ON(atomic_read(&skb->users));
		/* A pair goes back to its own cache; single headers are returned in bulk. */
		if (skb->fclone != SKB_FCLONE_UNAVAILABLE)
			__kfree_skb(skb);
		else
			__kfree_skb_defer(skb);
	}
	__kfree_skb_flush();
}

static int __init net_dev_init(void)
{
	open_softirq(NET_TX_SOFTIRQ, net_tx_action);
	return 0;
}
subsys_initcall(net_dev_init);

/* A grace period of the network's RCU readers: an expedited one under the routing-netlink lock. */
extern "C" void synchronize_net(void)
{
	if (rtnl_is_locked())
		synchronize_rcu_expedited();
	else
		synchronize_rcu();
}
EXPORT_SYMBOL(synchronize_net);
