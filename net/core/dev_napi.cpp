/*
 * Polled receive contexts: registration with a device, the identifier
 * table busy polling looks contexts up in, scheduling on this processor's
 * poll list, completion, the disable that waits for a running poll, and the
 * timer that flushes packets held for merging.
 */
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/hrtimer.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/delay.h>
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/lock_guard.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/preempt.h>
#include <varno/sock.h>
#include <varno/bottom_half.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/trace_events_net.h>
#include <net/busy_poll.h>
#include <net/snmp.h>
#include <varno/net_namespace.h>
#include <varno/rcupdate.h>
#include "dev_internal.h"

namespace {

constexpr unsigned int napi_hash_buckets = 256;

/* Writers of the identifier table hold napi_hash_lock; readers use RCU. */
constinit struct hlist_head napi_hash[napi_hash_buckets];
DEFINE_MUTEX(napi_hash_lock);
constinit unsigned int napi_gen_id = MIN_NAPI_ID - 1;

struct napi_struct *napi_by_id_rcu(unsigned int napi_id)
{
	struct napi_struct *napi;

	hlist_for_each_entry_rcu(napi, &napi_hash[napi_id % napi_hash_buckets], napi_hash_node)
		if (napi->napi_id == napi_id)
			return napi;
	return nullptr;
}

enum hrtimer_restart napi_watchdog(struct hrtimer *timer)
{
	struct napi_struct *napi = container_of(timer, struct napi_struct, timer);

	if (napi->gro_list && napi_schedule_prep(napi))
		__napi_schedule(napi);
	return HRTIMER_NORESTART;
}

void napi_free_held(struct napi_struct *napi)
{
	struct sk_buff *skb = napi->gro_list;

	while (skb) {
		struct sk_buff *next = skb->next;

		skb->next = nullptr;
		kfree_skb(skb);
		skb = next;
	}
	napi->gro_list = nullptr;
	napi->gro_count = 0;
}

} // namespace

extern "C" {

struct napi_struct *napi_by_id(unsigned int napi_id)
{
	return napi_by_id_rcu(napi_id);
}

void napi_hash_add(struct napi_struct *napi)
{
	if (test_bit(NAPI_STATE_NO_BUSY_POLL, &napi->state) ||
	    test_and_set_bit(NAPI_STATE_HASHED, &napi->state))
		return;

	MutexGuard guard(napi_hash_lock);
	do {
		if (unlikely(++napi_gen_id < MIN_NAPI_ID))
			napi_gen_id = MIN_NAPI_ID;
	} while (napi_by_id_rcu(napi_gen_id));
	napi->napi_id = napi_gen_id;
	hlist_add_head_rcu(&napi->napi_hash_node, &napi_hash[napi->napi_id % napi_hash_buckets]);
}
EXPORT_SYMBOL_GPL(napi_hash_add);

bool napi_hash_del(struct napi_struct *napi)
{
	MutexGuard guard(napi_hash_lock);
	if (!test_and_clear_bit(NAPI_STATE_HASHED, &napi->state))
		return false;
	hlist_del_rcu(&napi->napi_hash_node);
	return true;
}
EXPORT_SYMBOL_GPL(napi_hash_del);

void netif_napi_add(struct net_device *dev, struct napi_struct *napi,
		    int (*poll)(struct napi_struct *, int), int weight)
{
	static bool weight_warned;

	INIT_LIST_HEAD(&napi->poll_list);
	hrtimer_init(&napi->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
	napi->timer.function = napi_watchdog;
	napi->gro_count = 0;
	napi->gro_list = nullptr;
	napi->skb = nullptr;
	napi->poll = poll;
	if (weight > NAPI_POLL_WEIGHT && !weight_warned) {
		weight_warned = true;
		pr_err("netif_napi_add() called with weight %d on device %s\n", weight, dev->name);
	}
	napi->weight = weight;
	list_add(&napi->dev_list, &dev->napi_list);
	napi->dev = dev;
	spin_lock_init(&napi->poll_lock);
	napi->poll_owner = -1;
	set_bit(NAPI_STATE_SCHED, &napi->state);
	napi_hash_add(napi);
}
EXPORT_SYMBOL(netif_napi_add);

void netif_napi_del(struct napi_struct *napi)
{
	if (napi_hash_del(napi))
		synchronize_net();
	list_del_init(&napi->dev_list);
	if (napi->skb) {
		kfree_skb(napi->skb);
		napi->skb = nullptr;
	}
	napi_free_held(napi);
}
EXPORT_SYMBOL(netif_napi_del);

bool napi_schedule_prep(struct napi_struct *n)
{
	return !napi_disable_pending(n) && !test_and_set_bit(NAPI_STATE_SCHED, &n->state);
}
EXPORT_SYMBOL(napi_schedule_prep);

void __napi_schedule(struct napi_struct *n)
{
	{
		IrqSaveGuard irqs_off;
		napi_add_to_poll_list(n);
	}
	preempt_check_resched();
}
EXPORT_SYMBOL(__napi_schedule);

void __napi_complete(struct napi_struct *n)
{
	BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
	list_del_init(&n->poll_list);
	clear_bit(NAPI_STATE_SCHED, &n->state);
}
EXPORT_SYMBOL(__napi_complete);

void napi_complete_done(struct napi_struct *n, int work_done)
{
	if (unlikely(test_bit(NAPI_STATE_NPSVC, &n->state)))
		return;

	if (n->gro_list) {
		unsigned long timeout = n->dev ? n->dev->gro_flush_timeout : 0;

		if (work_done && timeout)
			hrtimer_start(&n->timer, (ktime_t)timeout, HRTIMER_MODE_REL_PINNED);
		else
			napi_gro_flush(n, false);
	}
	if (likely(list_empty(&n->poll_list))) {
		WARN_ON_ONCE(!test_and_clear_bit(NAPI_STATE_SCHED, &n->state));
	} else {
		IrqSaveGuard irqs_off;
		__napi_complete(n);
	}
}
EXPORT_SYMBOL(napi_complete_done);

void napi_disable(struct napi_struct *n)
{
	set_bit(NAPI_STATE_DISABLE, &n->state);
	while (test_and_set_bit(NAPI_STATE_SCHED, &n->state))
		msleep(1);
	while (test_and_set_bit(NAPI_STATE_NPSVC, &n->state))
		msleep(1);
	hrtimer_cancel(&n->timer);
	clear_bit(NAPI_STATE_DISABLE, &n->state);
}
EXPORT_SYMBOL(napi_disable);

void napi_enable(struct napi_struct *n)
{
	BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
	/* The driver's set-up is visible before anyone can schedule the context. */
	smp_mb();
	clear_bit(NAPI_STATE_NPSVC, &n->state);
	clear_bit(NAPI_STATE_SCHED, &n->state);
}
EXPORT_SYMBOL(napi_enable);

bool sk_busy_loop(struct sock *sk, int nonblock)
{
	constexpr int BUSY_POLL_BUDGET = 8;
	/* local_clock() >> 10: a cheap clock of about a microsecond. */
	const unsigned long end_time = nonblock ? 0 : (unsigned long)(local_clock() >> 10) + READ_ONCE(sk->sk_ll_usec);

	rcu_read_lock();
	struct napi_struct *napi = napi_by_id_rcu(READ_ONCE(sk->sk_napi_id));
	if (!napi) {
		rcu_read_unlock();
		return false;
	}
	const struct net_device_ops *ops = napi->dev ? napi->dev->netdev_ops : nullptr;
	int (*busy_poll)(struct napi_struct *) = ops ? ops->ndo_busy_poll : nullptr;

	for (;;) {
		int rc = 0;

		local_bh_disable();
		if (busy_poll) {
			rc = busy_poll(napi);
		} else if (napi_schedule_prep(napi)) {
			/* Netpoll may be polling the same context: its lock, as the softirq takes it. */
			const bool locked = napi->dev && rcu_access_pointer(napi->dev->npinfo);

			if (locked) {
				spin_lock(&napi->poll_lock);
				WRITE_ONCE(napi->poll_owner, smp_processor_id());
			}
			if (test_bit(NAPI_STATE_SCHED, &napi->state)) {
				rc = napi->poll(napi, BUSY_POLL_BUDGET);
				trace_napi_poll(napi, rc, BUSY_POLL_BUDGET);
				/* A full budget leaves the context to the softirq, which goes on from here. */
				if (rc == BUSY_POLL_BUDGET) {
					napi_complete_done(napi, rc);
					if (napi_schedule_prep(napi))
						__napi_schedule(napi);
				}
			}
			if (locked) {
				WRITE_ONCE(napi->poll_owner, -1);
				spin_unlock(&napi->poll_lock);
			}
		}
		if (rc > 0)
			__NET_ADD_STATS(sock_net(sk), VARNO_MIB_BUSYPOLLRXPACKETS, rc);
		local_bh_enable();
		if (rc == -1)
			break;
		cpu_relax();
		/* A signal ends the wait as it would end a sleep. */
		if (nonblock || !skb_queue_empty(&sk->sk_receive_queue) || need_resched() || signal_pending(current) ||
		    (long)((unsigned long)(local_clock() >> 10) - end_time) > 0)
			break;
	}
	rcu_read_unlock();
	return !skb_queue_empty(&sk->sk_receive_queue);
}
EXPORT_SYMBOL(sk_busy_loop);


} // extern "C"
