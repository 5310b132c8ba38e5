/*
 * Neighbour tables: entries and their reachability state machine, the
 * pending-packet queue, forced and periodic collection, device flushes,
 * output through an entry, cached link-layer headers and proxy entries.
 * The settings directories of the parameter records (net/<family>/neigh)
 * are at the end; the netlink messages and the statistics file live in
 * neighbour_nl.cpp.
 */
#include <varno/neighbour.h>
#include <varno/etherdevice.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/random.h>
#include <varno/net_utils.h>
#include <varno/net_namespace.h>
#include <varno/bottom_half.h>
#include <varno/lock_guard.h>
#include <varno/string.h>
#include <varno/rtnetlink.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/proc_fs.h>
#include <varno/sysctl.h>
#include <varno/sprintf.h>
#include <varno/socket.h>
#include <varno/inetdevice.h>
#include <varno/user_namespace.h>
#include <net/addrconf.h>
#include <net/dst.h>
#include "neighbour_internal.h"

#define NEIGH_CACHE_STAT_INC(tbl, field) this_cpu_inc((tbl)->stats->field)

/* Table lock held for writing with bottom halves off. */
struct TblWriteBhOps {
	using State = LockGuardNoState;
	static void lock(rwlock_t &l, State &)
	{
		local_bh_disable();
		write_lock(&l);
	}
	static void unlock(rwlock_t &l, State &)
	{
		write_unlock(&l);
		local_bh_enable();
	}
};
using WriteLockBhGuard = LockGuard<rwlock_t, TblWriteBhOps>;

extern "C" {

struct neigh_table *neigh_tables[NEIGH_NR_TABLES];
EXPORT_SYMBOL(neigh_tables);

static ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);

int register_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}
EXPORT_SYMBOL_GPL(register_netevent_notifier);

int unregister_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}
EXPORT_SYMBOL_GPL(unregister_netevent_notifier);

int call_netevent_notifiers(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&netevent_notif_chain, val, v);
}
EXPORT_SYMBOL_GPL(call_netevent_notifiers);

} // extern "C"

namespace {

void neigh_update_notify(struct neighbour *neigh)
{
	call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, neigh);
	__neigh_notify(neigh, RTM_NEWNEIGH, 0);
}

int neigh_blackhole(struct neighbour *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return -ENETDOWN;
}

void neigh_cleanup_and_release(struct neighbour *neigh)
{
	if (neigh->parms->neigh_cleanup)
		neigh->parms->neigh_cleanup(neigh);
	__neigh_notify(neigh, RTM_DELNEIGH, 0);
	neigh_release(neigh);
}

void neigh_parms_put(struct neigh_parms *parms)
{
	if (atomic_dec_and_test(&parms->refcnt))
		kfree(parms);
}

void neigh_add_timer(struct neighbour *n, unsigned long when)
{
	neigh_hold(n);
	if (unlikely(mod_timer(&n->timer, when))) {
		printk("NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
		dump_stack();
	}
}

int neigh_del_timer(struct neighbour *n)
{
	if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
		neigh_release(n);
		return 1;
	}
	return 0;
}

/* Any timer found pending is stopped and its reference dropped, whatever the state. */
void neigh_stop_timer(struct neighbour *n)
{
	if (del_timer(&n->timer))
		neigh_release(n);
}

void neigh_purge_queue_locked(struct neighbour *n)
{
	__skb_queue_purge(&n->arp_queue);
	n->arp_queue_len_bytes = 0;
}

/*
 * Whether only the table holds the entry (entry lock held). With timed, a
 * pending timer is no user either: it is stopped and its reference dropped,
 * and put back for the instant it was due should someone have taken a
 * reference meanwhile (restarted at once it would probe early, or leave
 * DELAY before a confirmation had its time).
 */
bool neigh_only_table_holds(struct neighbour *n, bool timed)
{
	if (atomic_read(&n->refcnt) == 1)
		return true;
	if (!timed || atomic_read(&n->refcnt) != 2 || !(n->nud_state & NUD_IN_TIMER) || !del_timer(&n->timer))
		return false;
	neigh_release(n);
	if (atomic_read(&n->refcnt) == 1)
		return true;
	neigh_add_timer(n, n->timer.expires);
	return false;
}

/*
 * Unlink every entry only the table holds, but permanent ones. A full table
 * (full) takes also those only their own timer holds, entries in use by
 * nobody but busy confirming or resolving: else a table of reachable
 * entries would refuse every new one until their timers let go.
 */
bool neigh_forced_gc(struct neigh_table *tbl, bool full)
{
	bool shrunk = false;

	NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
	WriteLockBhGuard g(tbl->lock);
	struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, 1);
	for (unsigned int i = 0; i < (1U << nht->hash_shift); i++) {
		struct neighbour __rcu **np = &nht->hash_buckets[i];
		struct neighbour *n;

		while ((n = rcu_dereference_protected(*np, 1)) != nullptr) {
			write_lock(&n->lock);
			if (!(n->nud_state & NUD_PERMANENT) && neigh_only_table_holds(n, full)) {
				rcu_assign_pointer(*np, rcu_dereference_protected(n->next, 1));
				n->dead = 1;
				shrunk = true;
				write_unlock(&n->lock);
				neigh_cleanup_and_release(n);
				continue;
			}
			write_unlock(&n->lock);
			np = &n->next;
		}
	}
	tbl->last_flush = jiffies;
	return shrunk;
}

void neigh_timer_handler(unsigned long arg);

struct neighbour *neigh_alloc(struct neigh_table *tbl, struct net_device *dev)
{
	unsigned long now = jiffies;
	int entries = atomic_inc_return(&tbl->entries) - 1;

	if (entries >= tbl->gc_thresh3 ||
	    (entries >= tbl->gc_thresh2 && time_after(now, tbl->last_flush + 5 * HZ))) {
		if (!neigh_forced_gc(tbl, entries >= tbl->gc_thresh3) && entries >= tbl->gc_thresh3) {
			if (net_ratelimit())
				pr_info("neighbour: %s: neighbor table overflow!\n", tbl->id);
			NEIGH_CACHE_STAT_INC(tbl, table_fulls);
			atomic_dec(&tbl->entries);
			return nullptr;
		}
	}

	auto *n = (struct neighbour *)kzalloc((size_t)tbl->entry_size + dev->neigh_priv_len, GFP_ATOMIC);
	if (!n) {
		atomic_dec(&tbl->entries);
		return nullptr;
	}
	__skb_queue_head_init(&n->arp_queue);
	rwlock_init(&n->lock);
	seqlock_init(&n->ha_lock);
	n->updated = n->used = now;
	n->nud_state = NUD_NONE;
	n->output = neigh_blackhole;
	seqlock_init(&n->hh.hh_lock);
	n->parms = &tbl->parms;
	atomic_inc(&n->parms->refcnt);
	setup_timer(&n->timer, neigh_timer_handler, (unsigned long)n);
	NEIGH_CACHE_STAT_INC(tbl, allocs);
	n->tbl = tbl;
	atomic_set(&n->refcnt, 1);
	n->dead = 1;
	return n;
}

unsigned int pages_order(size_t size)
{
	unsigned int order = 0;

	while (((size_t)PAGE_SIZE << order) < size)
		order++;
	return order;
}

void neigh_get_hash_rnd(u32 *x)
{
	*x = get_random_u32() | 1;
}

void neigh_hash_free_rcu(struct callback_head *head)
{
	auto *nht = container_of(head, struct neigh_hash_table, rcu);
	size_t size = ((size_t)1 << nht->hash_shift) * sizeof(struct neighbour *);

	if (size <= PAGE_SIZE)
		kfree(nht->hash_buckets);
	else
		free_pages((unsigned long)nht->hash_buckets, pages_order(size));
	kfree(nht);
}

} // namespace

/* Test hook: while set, hash growth fails as if memory had run out. */
constinit bool neigh_fail_hash_alloc = false;

struct neigh_hash_table *neigh_hash_alloc(unsigned int shift)
{
	size_t size = ((size_t)1 << shift) * sizeof(struct neighbour *);

	if (neigh_fail_hash_alloc)
		return nullptr;
	auto *ret = (struct neigh_hash_table *)kmalloc(sizeof(struct neigh_hash_table), GFP_ATOMIC);
	if (!ret)
		return nullptr;
	struct neighbour __rcu **buckets;
	if (size <= PAGE_SIZE)
		buckets = (struct neighbour **)kzalloc(size, GFP_ATOMIC);
	else
		buckets = (struct neighbour **)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, pages_order(size));
	if (!buckets) {
		kfree(ret);
		return nullptr;
	}
	ret->hash_buckets = buckets;
	ret->hash_shift = shift;
	for (int i = 0; i < 4; i++)
		neigh_get_hash_rnd(&ret->hash_rnd[i]);
	return ret;
}

void neigh_hash_free(struct neigh_hash_table *nht)
{
	call_rcu(&nht->rcu, neigh_hash_free_rcu);
}

namespace {

struct neigh_hash_table *neigh_hash_grow(struct neigh_table *tbl, unsigned long new_shift)
{
	struct neigh_hash_table *old_nht = rcu_dereference_protected(tbl->nht, 1);

	NEIGH_CACHE_STAT_INC(tbl, hash_grows);
	struct neigh_hash_table *new_nht = neigh_hash_alloc((unsigned int)new_shift);
	if (!new_nht)
		return old_nht;

	for (unsigned int i = 0; i < (1U << old_nht->hash_shift); i++) {
		struct neighbour *n, *next;

		for (n = rcu_dereference_protected(old_nht->hash_buckets[i], 1); n; n = next) {
			u32 hash = tbl->hash(n->primary_key, n->dev, new_nht->hash_rnd);

			hash >>= (32 - new_nht->hash_shift);
			next = rcu_dereference_protected(n->next, 1);
			rcu_assign_pointer(n->next, rcu_dereference_protected(new_nht->hash_buckets[hash], 1));
			rcu_assign_pointer(new_nht->hash_buckets[hash], n);
		}
	}
	rcu_assign_pointer(tbl->nht, new_nht);
	neigh_hash_free(old_nht);
	return new_nht;
}

/* Reference taken only when the count is not already 0. */
bool neigh_get_unless_zero(struct neighbour *n)
{
	return atomic_inc_not_zero(&n->refcnt);
}

/* Walk one chain for key and device inside an RCU read section (bh off). */
struct neighbour *neigh_lookup_rcu(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	struct neigh_hash_table *nht = rcu_dereference_bh(tbl->nht);
	u32 hash_val = tbl->hash(pkey, dev, nht->hash_rnd) >> (32 - nht->hash_shift);

	for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[hash_val]); n;
	     n = rcu_dereference_bh(n->next)) {
		if (n->dev == dev && tbl->key_eq(n, pkey))
			return n;
	}
	return nullptr;
}

} // namespace

extern "C" {

struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	NEIGH_CACHE_STAT_INC(tbl, lookups);
	rcu_read_lock_bh();
	struct neighbour *n = neigh_lookup_rcu(tbl, pkey, dev);
	if (n) {
		if (!neigh_get_unless_zero(n))
			n = nullptr;
		NEIGH_CACHE_STAT_INC(tbl, hits);
	}
	rcu_read_unlock_bh();
	return n;
}
EXPORT_SYMBOL(neigh_lookup);

struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net *net, const void *pkey)
{
	int key_len = tbl->key_len;

	NEIGH_CACHE_STAT_INC(tbl, lookups);
	rcu_read_lock_bh();
	struct neigh_hash_table *nht = rcu_dereference_bh(tbl->nht);
	struct neighbour *found = nullptr;

	/* The hash covers the device too, so any chain may hold the key: walk them all. */
	for (unsigned int b = 0; b < (1U << nht->hash_shift) && !found; b++) {
		for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[b]); n;
		     n = rcu_dereference_bh(n->next)) {
			if (!memcmp(n->primary_key, pkey, (size_t)key_len) && net_eq(dev_net(n->dev), net)) {
				if (!neigh_get_unless_zero(n))
					n = nullptr;
				NEIGH_CACHE_STAT_INC(tbl, hits);
				found = n;
				break;
			}
		}
	}
	rcu_read_unlock_bh();
	return found;
}
EXPORT_SYMBOL(neigh_lookup_nodev);

struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev,
				 bool want_ref)
{
	int key_len = tbl->key_len;
	struct neighbour *n1, *rc, *n = neigh_alloc(tbl, dev);
	int error;

	if (!n)
		return (struct neighbour *)ERR_PTR(-ENOBUFS);

	memcpy(n->primary_key, pkey, (size_t)key_len);
	n->dev = dev;
	dev_hold(dev);

	if (tbl->constructor && (error = tbl->constructor(n)) < 0) {
		rc = (struct neighbour *)ERR_PTR(error);
		goto out_neigh_release;
	}
	if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_construct) {
		error = dev->netdev_ops->ndo_neigh_construct(dev, n);
		if (error < 0) {
			rc = (struct neighbour *)ERR_PTR(error);
			goto out_neigh_release;
		}
	}
	if (n->parms->neigh_setup && (error = n->parms->neigh_setup(n)) < 0) {
		rc = (struct neighbour *)ERR_PTR(error);
		goto out_neigh_release;
	}

	n->confirmed = jiffies - ((unsigned long)NEIGH_VAR(n->parms, BASE_REACHABLE_TIME) << 1);

	{
		local_bh_disable();
		write_lock(&tbl->lock);
		struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, 1);

		if ((unsigned int)atomic_read(&tbl->entries) > (1U << nht->hash_shift))
			nht = neigh_hash_grow(tbl, nht->hash_shift + 1);

		/* The key the entry keeps: the constructor may have rewritten it (ARP on loopback). */
		u32 hash_val = tbl->hash(n->primary_key, dev, nht->hash_rnd) >> (32 - nht->hash_shift);

		if (n->parms->dead) {
			rc = (struct neighbour *)ERR_PTR(-EINVAL);
			goto out_tbl_unlock;
		}
		for (n1 = rcu_dereference_protected(nht->hash_buckets[hash_val], 1); n1;
		     n1 = rcu_dereference_protected(n1->next, 1)) {
			if (dev == n1->dev && !memcmp(n1->primary_key, n->primary_key, (size_t)key_len)) {
				if (want_ref)
					neigh_hold(n1);
				rc = n1;
				goto out_tbl_unlock;
			}
		}
		n->dead = 0;
		if (want_ref)
			neigh_hold(n);
		rcu_assign_pointer(n->next, rcu_dereference_protected(nht->hash_buckets[hash_val], 1));
		rcu_assign_pointer(nht->hash_buckets[hash_val], n);
		write_unlock(&tbl->lock);
		local_bh_enable();
		return n;
	}
out_tbl_unlock:
	write_unlock(&tbl->lock);
	local_bh_enable();
out_neigh_release:
	neigh_release(n);
	return rc;
}
EXPORT_SYMBOL(__neigh_create);

void neigh_destroy(struct neighbour *neigh)
{
	struct net_device *dev = neigh->dev;

	NEIGH_CACHE_STAT_INC(neigh->tbl, destroys);
	if (!neigh->dead) {
		pr_warn("neighbour: Destroying alive neighbour %p\n", neigh);
		dump_stack();
		return;
	}
	if (del_timer(&neigh->timer))
		pr_warn("neighbour: Impossible event\n");

	local_bh_disable();
	write_lock(&neigh->lock);
	neigh_purge_queue_locked(neigh);
	write_unlock(&neigh->lock);
	local_bh_enable();

	if (dev) {
		if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_destroy)
			dev->netdev_ops->ndo_neigh_destroy(dev, neigh);
		dev_put(dev);
	}
	neigh_parms_put(neigh->parms);
	atomic_dec(&neigh->tbl->entries);
	kfree_rcu(neigh, rcu);
}
EXPORT_SYMBOL(neigh_destroy);

unsigned long neigh_rand_reach_time(unsigned long base)
{
	return base ? (get_random_u32() % base) + (base >> 1) : 0;
}
EXPORT_SYMBOL(neigh_rand_reach_time);

} // extern "C"

namespace {

/* Switch to the slow output: the address must be verified again. */
void neigh_suspect(struct neighbour *neigh)
{
	neigh->output = neigh->ops->output;
}

void neigh_connect(struct neighbour *neigh)
{
	neigh->output = neigh->ops->connected_output;
}

int neigh_max_probes(struct neighbour *n)
{
	struct neigh_parms *p = n->parms;

	return NEIGH_VAR(p, UCAST_PROBES) + NEIGH_VAR(p, APP_PROBES) +
	       (n->nud_state & NUD_PROBE ? NEIGH_VAR(p, MCAST_REPROBES) : NEIGH_VAR(p, MCAST_PROBES));
}

/* Entered with the entry's write lock held (bh off); returns with it released. */
void neigh_probe(struct neighbour *neigh)
{
	struct sk_buff *skb = skb_peek_tail(&neigh->arp_queue);

	if (skb)
		skb = skb_clone(skb, GFP_ATOMIC);
	write_unlock(&neigh->lock);
	if (neigh->ops->solicit)
		neigh->ops->solicit(neigh, skb);
	atomic_inc(&neigh->probes);
	kfree_skb(skb);
}

/* Resolution gave up: report every queued packet. Entry lock held. */
void neigh_invalidate(struct neighbour *neigh)
{
	struct sk_buff *skb;

	NEIGH_CACHE_STAT_INC(neigh->tbl, res_failed);
	neigh->updated = jiffies;
	while (neigh->nud_state == NUD_FAILED && (skb = __skb_dequeue(&neigh->arp_queue)) != nullptr) {
		write_unlock(&neigh->lock);
		if (neigh->ops->error_report)
			neigh->ops->error_report(neigh, skb);
		else
			kfree_skb(skb);
		write_lock(&neigh->lock);
	}
	neigh_purge_queue_locked(neigh);
}

void neigh_timer_handler(unsigned long arg)
{
	unsigned long now, next;
	auto *neigh = (struct neighbour *)arg;
	bool notify = false;

	local_bh_disable();
	write_lock(&neigh->lock);
	unsigned state = neigh->nud_state;
	now = jiffies;
	next = now + HZ;

	if (!(state & NUD_IN_TIMER))
		goto out;

	if (state & NUD_REACHABLE) {
		if (time_before_eq(now, neigh->confirmed + (unsigned long)neigh->parms->reachable_time)) {
			next = neigh->confirmed + (unsigned long)neigh->parms->reachable_time;
		} else if (time_before_eq(now, neigh->used + (unsigned long)NEIGH_VAR(neigh->parms, DELAY_PROBE_TIME))) {
			neigh->nud_state = NUD_DELAY;
			neigh->updated = jiffies;
			neigh_suspect(neigh);
			next = now + (unsigned long)NEIGH_VAR(neigh->parms, DELAY_PROBE_TIME);
		} else {
			neigh->nud_state = NUD_STALE;
			neigh->updated = jiffies;
			neigh_suspect(neigh);
			notify = true;
		}
	} else if (state & NUD_DELAY) {
		if (time_before_eq(now, neigh->confirmed + (unsigned long)NEIGH_VAR(neigh->parms, DELAY_PROBE_TIME))) {
			neigh->nud_state = NUD_REACHABLE;
			neigh->updated = jiffies;
			neigh_connect(neigh);
			notify = true;
			next = neigh->confirmed + (unsigned long)neigh->parms->reachable_time;
		} else {
			neigh->nud_state = NUD_PROBE;
			neigh->updated = jiffies;
			atomic_set(&neigh->probes, 0);
			notify = true;
			next = now + (unsigned long)NEIGH_VAR(neigh->parms, RETRANS_TIME);
		}
	} else {
		/* INCOMPLETE or PROBE */
		next = now + (unsigned long)NEIGH_VAR(neigh->parms, RETRANS_TIME);
	}

	if ((neigh->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) &&
	    atomic_read(&neigh->probes) >= neigh_max_probes(neigh)) {
		neigh->nud_state = NUD_FAILED;
		notify = true;
		neigh_invalidate(neigh);
		goto out;
	}

	if (neigh->nud_state & NUD_IN_TIMER) {
		if (time_before(next, jiffies + HZ / 2))
			next = jiffies + HZ / 2;
		if (!mod_timer(&neigh->timer, next))
			neigh_hold(neigh);
	}
	if (neigh->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) {
		neigh_probe(neigh);
	} else {
out:
		write_unlock(&neigh->lock);
	}
	local_bh_enable();

	if (notify)
		neigh_update_notify(neigh);
	neigh_release(neigh);
}

} // namespace

extern "C" {

int __neigh_event_send(struct neighbour *neigh, struct sk_buff *skb)
{
	int rc;
	bool immediate_probe = false;

	local_bh_disable();
	write_lock(&neigh->lock);

	rc = 0;
	if (neigh->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
		goto out_unlock_bh;
	if (neigh->dead)
		goto out_dead;

	if (!(neigh->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
		if (NEIGH_VAR(neigh->parms, MCAST_PROBES) + NEIGH_VAR(neigh->parms, APP_PROBES)) {
			unsigned long next, now = jiffies;

			atomic_set(&neigh->probes, NEIGH_VAR(neigh->parms, UCAST_PROBES));
			neigh->nud_state = NUD_INCOMPLETE;
			neigh->updated = now;
			next = now + max((unsigned long)NEIGH_VAR(neigh->parms, RETRANS_TIME), (unsigned long)HZ / 2);
			neigh_add_timer(neigh, next);
			immediate_probe = true;
		} else {
			neigh->nud_state = NUD_FAILED;
			neigh->updated = jiffies;
			write_unlock(&neigh->lock);
			local_bh_enable();
			kfree_skb(skb);
			return 1;
		}
	} else if (neigh->nud_state & NUD_STALE) {
		neigh->nud_state = NUD_DELAY;
		neigh->updated = jiffies;
		neigh_add_timer(neigh, jiffies + (unsigned long)NEIGH_VAR(neigh->parms, DELAY_PROBE_TIME));
	}

	if (neigh->nud_state == NUD_INCOMPLETE) {
		if (skb) {
			while (neigh->arp_queue_len_bytes + skb->truesize >
			       (unsigned int)NEIGH_VAR(neigh->parms, QUEUE_LEN_BYTES)) {
				struct sk_buff *buff = __skb_dequeue(&neigh->arp_queue);
				if (!buff)
					break;
				neigh->arp_queue_len_bytes -= buff->truesize;
				kfree_skb(buff);
				NEIGH_CACHE_STAT_INC(neigh->tbl, unres_discards);
			}
			/*
			 * The packet outlives the sender's read section: its route must be
			 * counted, unless the lender let go of it meanwhile and it is dying.
			 */
			skb_dst_force_safe(skb);
			__skb_queue_tail(&neigh->arp_queue, skb);
			neigh->arp_queue_len_bytes += skb->truesize;
		}
		rc = 1;
	}
out_unlock_bh:
	if (immediate_probe)
		neigh_probe(neigh);
	else
		write_unlock(&neigh->lock);
	local_bh_enable();
	return rc;

out_dead:
	if (neigh->nud_state & NUD_STALE)
		goto out_unlock_bh;
	write_unlock(&neigh->lock);
	local_bh_enable();
	kfree_skb(skb);
	return 1;
}
EXPORT_SYMBOL(__neigh_event_send);

} // extern "C"

namespace {

void neigh_update_hhs(struct neighbour *neigh)
{
	const struct header_ops *ops = neigh->dev->header_ops;

	if (!ops || !ops->cache_update)
		return;
	struct hh_cache *hh = &neigh->hh;
	if (READ_ONCE(hh->hh_len)) {
		write_seqlock_bh(&hh->hh_lock);
		ops->cache_update(hh, neigh->dev, neigh->ha);
		write_sequnlock_bh(&hh->hh_lock);
	}
}

} // namespace

extern "C" {

int neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags)
{
	u8 old;
	int err;
	bool notify = false;
	struct net_device *dev;
	bool update_isrouter = false;

	local_bh_disable();
	write_lock(&neigh->lock);

	dev = neigh->dev;
	old = neigh->nud_state;
	err = -EPERM;

	if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
		goto out;
	if (neigh->dead)
		goto out;

	if (!(new_state & NUD_VALID)) {
		if (old & NUD_IN_TIMER)
			neigh_del_timer(neigh);
		if (old & NUD_CONNECTED)
			neigh_suspect(neigh);
		neigh->nud_state = new_state;
		err = 0;
		notify = old & NUD_VALID;
		if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
			neigh_invalidate(neigh);
			notify = true;
		}
		goto out;
	}

	if (!dev->addr_len) {
		lladdr = neigh->ha;
	} else if (lladdr) {
		if ((old & NUD_VALID) && !memcmp(lladdr, neigh->ha, dev->addr_len))
			lladdr = neigh->ha;
	} else {
		err = -EINVAL;
		if (!(old & NUD_VALID))
			goto out;
		lladdr = neigh->ha;
	}

	if (new_state & NUD_CONNECTED)
		neigh->confirmed = jiffies;
	neigh->updated = jiffies;

	err = 0;
	update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
	if (old & NUD_VALID) {
		if (lladdr != neigh->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
			update_isrouter = false;
			if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
				lladdr = neigh->ha;
				new_state = NUD_STALE;
			} else {
				goto out;
			}
		} else {
			if (lladdr == neigh->ha && new_state == NUD_STALE && !(flags & NEIGH_UPDATE_F_ADMIN))
				new_state = old;
		}
	}

	if (new_state != old) {
		if (old & NUD_IN_TIMER)
			neigh_del_timer(neigh);
		if (new_state & NUD_PROBE)
			atomic_set(&neigh->probes, 0);
		if (new_state & NUD_IN_TIMER)
			neigh_add_timer(neigh, (new_state & NUD_REACHABLE) ?
						       jiffies + (unsigned long)neigh->parms->reachable_time :
						       jiffies);
		neigh->nud_state = new_state;
		notify = true;
	}

	if (lladdr != neigh->ha) {
		write_seqlock(&neigh->ha_lock);
		memcpy(&neigh->ha, lladdr, dev->addr_len);
		write_sequnlock(&neigh->ha_lock);
		neigh_update_hhs(neigh);
		if (!(new_state & NUD_CONNECTED))
			neigh->confirmed = jiffies - ((unsigned long)NEIGH_VAR(neigh->parms, BASE_REACHABLE_TIME) << 1);
		notify = true;
	}
	if (new_state == old)
		goto out;
	if (new_state & NUD_CONNECTED)
		neigh_connect(neigh);
	else
		neigh_suspect(neigh);
	if (!(old & NUD_VALID)) {
		struct sk_buff *skb;

		/* Resolution has just completed: send what waited for it. */
		while ((neigh->nud_state & NUD_VALID) && (skb = __skb_dequeue(&neigh->arp_queue)) != nullptr) {
			neigh->arp_queue_len_bytes -= skb->truesize;
			write_unlock(&neigh->lock);
			local_bh_enable();
			rcu_read_lock();
			/* Packets carry no route here, so the route names no other entry: use this one. */
			neigh->output(neigh, skb);
			rcu_read_unlock();
			local_bh_disable();
			write_lock(&neigh->lock);
		}
		neigh_purge_queue_locked(neigh);
	}
out:
	if (update_isrouter) {
		neigh->flags = (flags & NEIGH_UPDATE_F_ISROUTER) ? (u8)(neigh->flags | NTF_ROUTER) :
								   (u8)(neigh->flags & ~NTF_ROUTER);
	}
	write_unlock(&neigh->lock);
	local_bh_enable();

	if (notify)
		neigh_update_notify(neigh);
	return err;
}
EXPORT_SYMBOL(neigh_update);

void __neigh_set_probe_once(struct neighbour *neigh)
{
	local_bh_disable();
	write_lock(&neigh->lock);
	if (!neigh->dead) {
		neigh->updated = jiffies;
		if (neigh->nud_state & NUD_FAILED) {
			neigh->nud_state = NUD_INCOMPLETE;
			atomic_set(&neigh->probes, neigh_max_probes(neigh));
			neigh_add_timer(neigh, jiffies + (unsigned long)NEIGH_VAR(neigh->parms, RETRANS_TIME));
		}
	}
	write_unlock(&neigh->lock);
	local_bh_enable();
}
EXPORT_SYMBOL(__neigh_set_probe_once);

struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr,
				 struct net_device *dev)
{
	struct neighbour *neigh = neigh_lookup(tbl, saddr, dev);

	if (!neigh && (lladdr || !dev->addr_len)) {
		neigh = neigh_create(tbl, saddr, dev);
		if (IS_ERR(neigh))
			neigh = nullptr;
	}

	if (neigh)
		neigh_update(neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
	return neigh;
}
EXPORT_SYMBOL(neigh_event_ns);

/* ---- parameter records ---- */

struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	auto *p = (struct neigh_parms *)kmemdup(&tbl->parms, sizeof(struct neigh_parms), GFP_KERNEL);

	if (!p)
		return nullptr;
	p->tbl = tbl;
	atomic_set(&p->refcnt, 1);
	p->reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, BASE_REACHABLE_TIME));
	dev_hold(dev);
	p->dev = dev;
	p->net = dev_net(dev);
	p->sysctl_table = nullptr;
	p->dead = 0;

	if (ops && ops->ndo_neigh_setup && ops->ndo_neigh_setup(dev, p)) {
		dev_put(dev);
		kfree(p);
		return nullptr;
	}
	{
		WriteLockBhGuard g(tbl->lock);
		list_add(&p->list, &tbl->parms.list);
	}
	bitmap_zero(p->data_state, NEIGH_VAR_DATA_MAX);
	return p;
}
EXPORT_SYMBOL(neigh_parms_alloc);

} // extern "C"

namespace {

void neigh_rcu_free_parms(struct callback_head *head)
{
	neigh_parms_put(container_of(head, struct neigh_parms, callback_head));
}

} // namespace

extern "C" {

void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms)
{
	if (!parms || parms == &tbl->parms)
		return;
	{
		WriteLockBhGuard g(tbl->lock);
		list_del(&parms->list);
		parms->dead = 1;
	}
	if (parms->dev)
		dev_put(parms->dev);
	call_rcu(&parms->callback_head, neigh_rcu_free_parms);
}
EXPORT_SYMBOL(neigh_parms_release);

/* ---- table set-up, collection, flushes ---- */

} // extern "C"

namespace {

void neigh_periodic_work(struct work_struct *work)
{
	struct neigh_table *tbl = container_of(work, struct neigh_table, gc_work.work);

	NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
	local_bh_disable();
	write_lock(&tbl->lock);
	struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, 1);

	if (time_after(jiffies, tbl->last_rand + 300 * HZ)) {
		struct neigh_parms *p;

		tbl->last_rand = jiffies;
		list_for_each_entry(p, &tbl->parms_list, list)
			p->reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, BASE_REACHABLE_TIME));
	}

	if (atomic_read(&tbl->entries) >= tbl->gc_thresh1) {
		for (unsigned int i = 0; i < (1U << nht->hash_shift); i++) {
			struct neighbour __rcu **np = &nht->hash_buckets[i];
			struct neighbour *n;

			while ((n = rcu_dereference_protected(*np, 1)) != nullptr) {
				write_lock(&n->lock);
				unsigned state = n->nud_state;
				if ((state & (NUD_PERMANENT | NUD_IN_TIMER))) {
					write_unlock(&n->lock);
					goto next_elt;
				}
				if (time_before(n->used, n->confirmed))
					n->used = n->confirmed;
				if (atomic_read(&n->refcnt) == 1 &&
				    (state == NUD_FAILED ||
				     time_after(jiffies, n->used + (unsigned long)NEIGH_VAR(n->parms, GC_STALETIME)))) {
					*np = n->next;
					n->dead = 1;
					write_unlock(&n->lock);
					neigh_cleanup_and_release(n);
					continue;
				}
				write_unlock(&n->lock);
next_elt:
				np = &n->next;
			}
			/* Let creation and lookups in between buckets; the hash may grow meanwhile. */
			write_unlock(&tbl->lock);
			local_bh_enable();
			local_bh_disable();
			write_lock(&tbl->lock);
			nht = rcu_dereference_protected(tbl->nht, 1);
		}
	}
	queue_delayed_work(system_power_efficient_wq, &tbl->gc_work,
			   (unsigned long)(NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME) >> 1));
	write_unlock(&tbl->lock);
	local_bh_enable();
}

void neigh_flush_dev(struct neigh_table *tbl, struct net_device *dev)
{
	struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, 1);

	for (unsigned int i = 0; i < (1U << nht->hash_shift); i++) {
		struct neighbour __rcu **np = &nht->hash_buckets[i];
		struct neighbour *n;

		while ((n = rcu_dereference_protected(*np, 1)) != nullptr) {
			if (dev && n->dev != dev) {
				np = &n->next;
				continue;
			}
			rcu_assign_pointer(*np, rcu_dereference_protected(n->next, 1));
			write_lock(&n->lock);
			neigh_stop_timer(n);
			n->dead = 1;
			if (atomic_read(&n->refcnt) != 1) {
				/* Still in use elsewhere: make it harmless until its users let go. */
				neigh_purge_queue_locked(n);
				n->output = neigh_blackhole;
				if (n->nud_state & NUD_VALID)
					n->nud_state = NUD_NOARP;
				else
					n->nud_state = NUD_NONE;
			}
			write_unlock(&n->lock);
			neigh_cleanup_and_release(n);
		}
	}
}

int pneigh_ifdown_locked(struct neigh_table *tbl, struct net_device *dev)
{
	for (u32 h = 0; h <= PNEIGH_HASHMASK; h++) {
		struct pneigh_entry *n, **np = &tbl->phash_buckets[h];

		while ((n = *np) != nullptr) {
			if (!dev || n->dev == dev) {
				*np = n->next;
				if (tbl->pdestructor)
					tbl->pdestructor(n);
				if (n->dev)
					dev_put(n->dev);
				kfree(n);
				continue;
			}
			np = &n->next;
		}
	}
	return -ENOENT;
}

} // namespace

extern "C" {

void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev)
{
	WriteLockBhGuard g(tbl->lock);
	neigh_flush_dev(tbl, dev);
}
EXPORT_SYMBOL(neigh_changeaddr);

int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev)
{
	{
		WriteLockBhGuard g(tbl->lock);
		neigh_flush_dev(tbl, dev);
		pneigh_ifdown_locked(tbl, dev);
	}
	del_timer_sync(&tbl->proxy_timer);
	pneigh_queue_purge(&tbl->proxy_queue);
	return 0;
}
EXPORT_SYMBOL(neigh_ifdown);

void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie)
{
	rcu_read_lock_bh();
	struct neigh_hash_table *nht = rcu_dereference_bh(tbl->nht);

	read_lock(&tbl->lock);
	for (unsigned int chain = 0; chain < (1U << nht->hash_shift); chain++) {
		for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[chain]); n;
		     n = rcu_dereference_bh(n->next))
			cb(n, cookie);
	}
	read_unlock(&tbl->lock);
	rcu_read_unlock_bh();
}
EXPORT_SYMBOL(neigh_for_each);

void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *))
{
	struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, 1);

	for (unsigned int chain = 0; chain < (1U << nht->hash_shift); chain++) {
		struct neighbour __rcu **np = &nht->hash_buckets[chain];
		struct neighbour *n;

		while ((n = rcu_dereference_protected(*np, 1)) != nullptr) {
			write_lock(&n->lock);
			int release = cb(n);
			if (release) {
				rcu_assign_pointer(*np, rcu_dereference_protected(n->next, 1));
				n->dead = 1;
			} else {
				np = &n->next;
			}
			write_unlock(&n->lock);
			if (release)
				neigh_cleanup_and_release(n);
		}
	}
}
EXPORT_SYMBOL(__neigh_for_each_release);

void neigh_proxy_process(unsigned long arg);

void neigh_table_init(int index, struct neigh_table *tbl)
{
	unsigned long now = jiffies;

	INIT_LIST_HEAD(&tbl->parms_list);
	list_add(&tbl->parms.list, &tbl->parms_list);
	tbl->parms.net = &init_net;
	atomic_set(&tbl->parms.refcnt, 1);
	tbl->parms.reachable_time =
		(int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME));

	tbl->stats = alloc_percpu(struct neigh_statistics);
	if (!tbl->stats)
		panic("cannot create neighbour cache statistics");
	if (!neigh_stat_proc_create(tbl))
		panic("cannot create neighbour proc dir entry");

	RCU_INIT_POINTER(tbl->nht, neigh_hash_alloc(3));
	tbl->phash_buckets = (struct pneigh_entry **)kzalloc(sizeof(struct pneigh_entry *) * (PNEIGH_HASHMASK + 1),
							    GFP_KERNEL);
	if (!tbl->nht || !tbl->phash_buckets)
		panic("cannot allocate neighbour cache hashes");

	if (!tbl->entry_size)
		tbl->entry_size = (int)ALIGN(offsetof(struct neighbour, primary_key) + (size_t)tbl->key_len, 8);
	else
		WARN_ON(tbl->entry_size % 8);

	rwlock_init(&tbl->lock);
	INIT_DEFERRABLE_WORK(&tbl->gc_work, neigh_periodic_work);
	queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, (unsigned long)tbl->parms.reachable_time);
	setup_timer(&tbl->proxy_timer, neigh_proxy_process, (unsigned long)tbl);
	skb_queue_head_init(&tbl->proxy_queue);

	tbl->last_flush = now;
	tbl->last_rand = now + (unsigned long)tbl->parms.reachable_time * 20;
	neigh_tables[index] = tbl;
}
EXPORT_SYMBOL(neigh_table_init);

int neigh_table_clear(int index, struct neigh_table *tbl)
{
	neigh_tables[index] = nullptr;
	cancel_delayed_work_sync(&tbl->gc_work);
	del_timer_sync(&tbl->proxy_timer);
	pneigh_queue_purge(&tbl->proxy_queue);
	neigh_ifdown(tbl, nullptr);
	if (atomic_read(&tbl->entries))
		pr_crit("neighbour: neighbour leakage\n");

	neigh_hash_free(rcu_dereference_protected(tbl->nht, 1));
	tbl->nht = nullptr;
	kfree(tbl->phash_buckets);
	tbl->phash_buckets = nullptr;
	neigh_stat_proc_remove(tbl);
	free_percpu(tbl->stats);
	tbl->stats = nullptr;
	return 0;
}
EXPORT_SYMBOL(neigh_table_clear);

/* ---- output ---- */

} // extern "C"

namespace {

int neigh_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
		      const void *daddr, const void *saddr, unsigned int len)
{
	if (!dev->header_ops || !dev->header_ops->create)
		return 0;
	return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}

/* Move the data pointer back (or on) to the network header. */
void skb_to_network_header(struct sk_buff *skb)
{
	long off = skb_network_header(skb) - skb->data;

	if (off > 0)
		skb_pull(skb, (unsigned int)off);
	else if (off < 0)
		skb_push(skb, (unsigned int)-off);
}

unsigned short skb_proto_host(const struct sk_buff *skb)
{
	return (unsigned short)__builtin_bswap16((u16)skb->protocol);
}

/* Build the header from ha (read under its sequence count) and send. */
int neigh_build_and_xmit(struct neighbour *neigh, struct sk_buff *skb)
{
	struct net_device *dev = neigh->dev;
	unsigned int seq;
	int err;

	do {
		skb_to_network_header(skb);
		seq = read_seqbegin(&neigh->ha_lock);
		err = neigh_hard_header(skb, dev, skb_proto_host(skb), neigh->ha, nullptr, skb->len);
	} while (read_seqretry(&neigh->ha_lock, seq));

	if (err < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return dev_queue_xmit(skb);
}

} // namespace

extern "C" {

int neigh_resolve_output(struct neighbour *neigh, struct sk_buff *skb)
{
	if (neigh_event_send(neigh, skb))
		return 0;

	struct net_device *dev = neigh->dev;
	if (dev->header_ops && dev->header_ops->cache && !READ_ONCE(neigh->hh.hh_len)) {
		local_bh_disable();
		write_lock(&neigh->lock);
		if (!neigh->hh.hh_len)
			dev->header_ops->cache(neigh, &neigh->hh, neigh->tbl->protocol);
		write_unlock(&neigh->lock);
		local_bh_enable();
	}
	return neigh_build_and_xmit(neigh, skb);
}
EXPORT_SYMBOL(neigh_resolve_output);

int neigh_connected_output(struct neighbour *neigh, struct sk_buff *skb)
{
	return neigh_build_and_xmit(neigh, skb);
}
EXPORT_SYMBOL(neigh_connected_output);

int neigh_direct_output(struct neighbour *, struct sk_buff *skb)
{
	return dev_queue_xmit(skb);
}
EXPORT_SYMBOL(neigh_direct_output);

int neigh_xmit(int index, struct net_device *dev, const void *addr, struct sk_buff *skb)
{
	int err = -EAFNOSUPPORT;

	if (likely(index < NEIGH_NR_TABLES)) {
		struct neigh_table *tbl = neigh_tables[index];
		if (!tbl)
			return err;
		rcu_read_lock_bh();
		struct neighbour *neigh = neigh_lookup_rcu(tbl, addr, dev);
		if (!neigh)
			neigh = __neigh_create(tbl, addr, dev, false);
		if (IS_ERR(neigh)) {
			rcu_read_unlock_bh();
			err = (int)PTR_ERR(neigh);
			kfree_skb(skb);
			return err;
		}
		err = neigh->output(neigh, skb);
		rcu_read_unlock_bh();
		return err;
	}
	if (index == NEIGH_LINK_TABLE) {
		err = neigh_hard_header(skb, dev, skb_proto_host(skb), addr, nullptr, skb->len);
		if (err < 0) {
			kfree_skb(skb);
			return err;
		}
		return dev_queue_xmit(skb);
	}
	return err;
}
EXPORT_SYMBOL(neigh_xmit);

/* ---- proxy entries ---- */

} // extern "C"

namespace {

u32 pneigh_hash(const void *pkey, int key_len)
{
	u32 hash_val;

	memcpy(&hash_val, (const u8 *)pkey + key_len - 4, 4);
	hash_val ^= (hash_val >> 16);
	hash_val ^= hash_val >> 8;
	hash_val ^= hash_val >> 4;
	hash_val &= PNEIGH_HASHMASK;
	return hash_val;
}

struct pneigh_entry *__pneigh_lookup_1(struct pneigh_entry *n, struct net *net, const void *pkey,
				       int key_len, struct net_device *dev)
{
	while (n) {
		if (!memcmp(n->key, pkey, (size_t)key_len) && net_eq(n->net, net) && (n->dev == dev || !n->dev))
			return n;
		n = n->next;
	}
	return nullptr;
}

} // namespace

extern "C" {

struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *pkey,
				     struct net_device *dev)
{
	int key_len = tbl->key_len;
	u32 hash_val = pneigh_hash(pkey, key_len);

	return __pneigh_lookup_1(tbl->phash_buckets[hash_val], net, pkey, key_len, dev);
}
EXPORT_SYMBOL_GPL(__pneigh_lookup);

struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *pkey,
				   struct net_device *dev, int creat)
{
	int key_len = tbl->key_len;
	u32 hash_val = pneigh_hash(pkey, key_len);
	struct pneigh_entry *n;

	local_bh_disable();
	read_lock(&tbl->lock);
	n = __pneigh_lookup_1(tbl->phash_buckets[hash_val], net, pkey, key_len, dev);
	read_unlock(&tbl->lock);
	local_bh_enable();

	if (n || !creat)
		return n;

	ASSERT_RTNL();
	n = (struct pneigh_entry *)kmalloc(sizeof(*n) + (size_t)key_len, GFP_KERNEL);
	if (!n)
		return nullptr;
	n->net = net;
	memcpy(n->key, pkey, (size_t)key_len);
	n->dev = dev;
	n->flags = 0;
	if (dev)
		dev_hold(dev);
	if (tbl->pconstructor && tbl->pconstructor(n)) {
		if (dev)
			dev_put(dev);
		kfree(n);
		return nullptr;
	}
	WriteLockBhGuard g(tbl->lock);
	n->next = tbl->phash_buckets[hash_val];
	tbl->phash_buckets[hash_val] = n;
	return n;
}
EXPORT_SYMBOL(pneigh_lookup);

int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *pkey, struct net_device *dev)
{
	int key_len = tbl->key_len;
	u32 hash_val = pneigh_hash(pkey, key_len);
	struct pneigh_entry *n = nullptr;

	{
		WriteLockBhGuard g(tbl->lock);
		for (struct pneigh_entry **np = &tbl->phash_buckets[hash_val]; (n = *np) != nullptr; np = &n->next) {
			if (!memcmp(n->key, pkey, (size_t)key_len) && n->dev == dev && net_eq(n->net, net)) {
				*np = n->next;
				break;
			}
		}
	}
	if (!n)
		return -ENOENT;
	if (tbl->pdestructor)
		tbl->pdestructor(n);
	if (n->dev)
		dev_put(n->dev);
	kfree(n);
	return 0;
}
EXPORT_SYMBOL(pneigh_delete);

void pneigh_queue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb;

	while ((skb = skb_dequeue(list)) != nullptr) {
		if (skb->dev)
			dev_put(skb->dev);
		kfree_skb(skb);
	}
}
EXPORT_SYMBOL(pneigh_queue_purge);

void neigh_proxy_process(unsigned long arg)
{
	auto *tbl = (struct neigh_table *)arg;
	long sched_next = 0;
	unsigned long now = jiffies;
	struct sk_buff *skb, *n;

	spin_lock(&tbl->proxy_queue.lock);
	skb_queue_walk_safe(&tbl->proxy_queue, skb, n) {
		long tdif = (long)(NEIGH_CB(skb)->sched_next - now);

		if (tdif <= 0) {
			struct net_device *dev = skb->dev;

			__skb_unlink(skb, &tbl->proxy_queue);
			if (tbl->proxy_redo && netif_running(dev)) {
				rcu_read_lock();
				tbl->proxy_redo(skb);
				rcu_read_unlock();
			} else {
				kfree_skb(skb);
			}
			dev_put(dev);
		} else if (!sched_next || tdif < sched_next) {
			sched_next = tdif;
		}
	}
	del_timer(&tbl->proxy_timer);
	if (sched_next)
		mod_timer(&tbl->proxy_timer, jiffies + (unsigned long)sched_next);
	spin_unlock(&tbl->proxy_queue.lock);
}

void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb)
{
	unsigned long now = jiffies;
	/*
	 * Read once: the caller saw a non-zero delay, but the setting may have
	 * been cleared since, and a zero must not divide (it means: no wait).
	 */
	u32 delay = (u32)READ_ONCE(NEIGH_VAR(p, PROXY_DELAY));
	unsigned long sched_next = now + (delay ? get_random_u32() % delay : 0);

	if (tbl->proxy_queue.qlen > (u32)NEIGH_VAR(p, PROXY_QLEN)) {
		kfree_skb(skb);
		return;
	}
	NEIGH_CB(skb)->sched_next = sched_next;
	NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;

	spin_lock(&tbl->proxy_queue.lock);
	if (del_timer(&tbl->proxy_timer)) {
		if (time_before(tbl->proxy_timer.expires, sched_next))
			sched_next = tbl->proxy_timer.expires;
	}
	/* The route may be gone when the packet is handed back; re-processing routes it again. */
	skb_dst_drop(skb);
	dev_hold(skb->dev);
	__skb_queue_tail(&tbl->proxy_queue, skb);
	mod_timer(&tbl->proxy_timer, sched_next);
	spin_unlock(&tbl->proxy_queue.lock);
}
EXPORT_SYMBOL(pneigh_enqueue);

} // extern "C"

/* ---- settings directories of the parameter records ---- */

namespace {

constinit int neigh_zero = 0;
constinit int neigh_int_max = 2147483647;
/* The most packets unres_qlen can name: whole Ethernet frames that fit a non-negative int of bytes. */
constinit int unres_qlen_max = 2147483647 / SKB_TRUESIZE_ETH_FRAME;

struct neigh_sysctl_table {
	struct ctl_table_header *sysctl_header;
	struct ctl_table neigh_vars[NEIGH_VAR_MAX + 1];
};

/* The record a row belongs to, and the slot of its data vector the row shows. */
struct neigh_parms *neigh_row_parms(const struct ctl_table *ctl)
{
	return static_cast<struct neigh_parms *>(ctl->extra2);
}

int neigh_row_index(const struct ctl_table *ctl)
{
	return (int)(static_cast<int *>(ctl->data) - neigh_row_parms(ctl)->data);
}

struct neigh_parms *neigh_get_dev_parms_rcu(struct net_device *dev, int family)
{
	switch (family) {
	case AF_INET: {
		struct in_device *in_dev = __in_dev_get_rcu(dev);

		return in_dev ? in_dev->arp_parms : nullptr;
	}
	case AF_INET6: {
		struct inet6_dev *idev = __in6_dev_get(dev);

		return idev ? idev->nd_parms : nullptr;
	}
	}
	return nullptr;
}

/* A default value reaches every device record of the family that never had the slot set itself. */
void neigh_copy_dflt_parms(struct net *net, struct neigh_parms *p, int index)
{
	struct net_device *dev;
	int family = p->tbl->family;

	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct neigh_parms *dst_p = neigh_get_dev_parms_rcu(dev, family);

		if (dst_p && !test_bit(index, dst_p->data_state))
			dst_p->data[index] = p->data[index];
	}
	rcu_read_unlock();
}

void neigh_proc_update(struct ctl_table *ctl, int write)
{
	struct net_device *dev = static_cast<struct net_device *>(ctl->extra1);
	struct neigh_parms *p = neigh_row_parms(ctl);
	int index = neigh_row_index(ctl);

	if (!write)
		return;
	set_bit(index, p->data_state);
	if (index == NEIGH_VAR_DELAY_PROBE_TIME)
		call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
	if (!dev)
		neigh_copy_dflt_parms(p->net, p, index);
}

int neigh_proc_dointvec_zero_intmax(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				    loff_t *ppos)
{
	struct ctl_table tmp = *ctl;

	tmp.extra1 = &neigh_zero;
	tmp.extra2 = &neigh_int_max;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);

	if (!ret)
		neigh_proc_update(ctl, write);
	return ret;
}

int neigh_proc_dointvec_userhz_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				       loff_t *ppos)
{
	int ret = proc_dointvec_userhz_jiffies(ctl, write, buffer, lenp, ppos);

	if (!ret)
		neigh_proc_update(ctl, write);
	return ret;
}

/* Packets shown, bytes kept: a written count is stored as that many full frames' worth. */
int neigh_proc_dointvec_unres_qlen(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				   loff_t *ppos)
{
	struct ctl_table tmp = *ctl;
	int size = *static_cast<int *>(ctl->data) / SKB_TRUESIZE_ETH_FRAME;

	tmp.data = &size;
	tmp.extra1 = &neigh_zero;
	tmp.extra2 = &unres_qlen_max;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);

	if (write && !ret)
		*static_cast<int *>(ctl->data) = size * SKB_TRUESIZE_ETH_FRAME;
	if (!ret)
		neigh_proc_update(ctl, write);
	return ret;
}

/* A new base takes effect at once: the record draws its reachable time again. */
int neigh_proc_base_reachable_time(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				   loff_t *ppos)
{
	struct neigh_parms *p = neigh_row_parms(ctl);
	int ret;

	if (!strcmp(ctl->procname, "base_reachable_time"))
		ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
	else if (!strcmp(ctl->procname, "base_reachable_time_ms"))
		ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
	else
		ret = -1;
	if (write && !ret)
		p->reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, BASE_REACHABLE_TIME));
	return ret;
}

#define NEIGH_ROW(name, handler) { .procname = name, .maxlen = sizeof(int), .mode = 0644, .proc_handler = handler }

/* In the order of the row names (NEIGH_VAR_*); the last four only in the default directory. */
constinit const struct ctl_table neigh_sysctl_template[NEIGH_VAR_MAX + 1] = {
	NEIGH_ROW("mcast_solicit", neigh_proc_dointvec_zero_intmax),
	NEIGH_ROW("ucast_solicit", neigh_proc_dointvec_zero_intmax),
	NEIGH_ROW("app_solicit", neigh_proc_dointvec_zero_intmax),
	NEIGH_ROW("mcast_resolicit", neigh_proc_dointvec_zero_intmax),
	NEIGH_ROW("retrans_time", neigh_proc_dointvec_userhz_jiffies),
	NEIGH_ROW("base_reachable_time", neigh_proc_dointvec_jiffies),
	NEIGH_ROW("delay_first_probe_time", neigh_proc_dointvec_jiffies),
	NEIGH_ROW("gc_stale_time", neigh_proc_dointvec_jiffies),
	NEIGH_ROW("unres_qlen_bytes", neigh_proc_dointvec_zero_intmax),
	NEIGH_ROW("proxy_qlen", neigh_proc_dointvec_zero_intmax),
	NEIGH_ROW("anycast_delay", neigh_proc_dointvec_userhz_jiffies),
	NEIGH_ROW("proxy_delay", neigh_proc_dointvec_userhz_jiffies),
	NEIGH_ROW("locktime", neigh_proc_dointvec_userhz_jiffies),
	NEIGH_ROW("unres_qlen", neigh_proc_dointvec_unres_qlen),
	NEIGH_ROW("retrans_time_ms", neigh_proc_dointvec_ms_jiffies),
	NEIGH_ROW("base_reachable_time_ms", neigh_proc_dointvec_ms_jiffies),
	NEIGH_ROW("gc_interval", proc_dointvec_jiffies),
	NEIGH_ROW("gc_thresh1", proc_dointvec_minmax),
	NEIGH_ROW("gc_thresh2", proc_dointvec_minmax),
	NEIGH_ROW("gc_thresh3", proc_dointvec_minmax),
	{},
};
#undef NEIGH_ROW

/* The data slot each row shows: its own, except the three second views of a slot. */
int neigh_row_slot(int row)
{
	switch (row) {
	case NEIGH_VAR_QUEUE_LEN:
		return NEIGH_VAR_QUEUE_LEN_BYTES;
	case NEIGH_VAR_RETRANS_TIME_MS:
		return NEIGH_VAR_RETRANS_TIME;
	case NEIGH_VAR_BASE_REACHABLE_TIME_MS:
		return NEIGH_VAR_BASE_REACHABLE_TIME;
	default:
		return row;
	}
}

} // namespace

extern "C" {

int neigh_proc_dointvec(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);

	if (!ret)
		neigh_proc_update(ctl, write);
	return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec);

int neigh_proc_dointvec_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				loff_t *ppos)
{
	int ret = proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);

	if (!ret)
		neigh_proc_update(ctl, write);
	return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec_jiffies);

int neigh_proc_dointvec_ms_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
				   loff_t *ppos)
{
	int ret = proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);

	if (!ret)
		neigh_proc_update(ctl, write);
	return ret;
}
EXPORT_SYMBOL(neigh_proc_dointvec_ms_jiffies);

/*
 * The record's directory under net/ipv4/neigh or net/ipv6/neigh. A device
 * record shows its sixteen values; the default record also the table's
 * collection interval and thresholds. A protocol's own handler serves the
 * four timing rows when given.
 */
int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p,
			  int (*handler)(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
					 loff_t *ppos))
{
	auto *t = static_cast<struct neigh_sysctl_table *>(kzalloc(sizeof(struct neigh_sysctl_table), GFP_KERNEL));
	const char *p_name = nullptr;
	char neigh_path[44];

	if (!t)
		return -ENOBUFS;
	memcpy(t->neigh_vars, neigh_sysctl_template, sizeof(neigh_sysctl_template));
	for (int i = 0; i < NEIGH_VAR_GC_INTERVAL; i++) {
		t->neigh_vars[i].data = &p->data[neigh_row_slot(i)];
		t->neigh_vars[i].extra1 = dev;
		t->neigh_vars[i].extra2 = p;
	}
	if (dev) {
		/* The table-wide rows belong to the default directory only. */
		memset(&t->neigh_vars[NEIGH_VAR_GC_INTERVAL], 0, sizeof(t->neigh_vars[NEIGH_VAR_GC_INTERVAL]));
	} else {
		struct neigh_table *tbl = p->tbl;

		t->neigh_vars[NEIGH_VAR_GC_INTERVAL].data = &tbl->gc_interval;
		t->neigh_vars[NEIGH_VAR_GC_THRESH1].data = &tbl->gc_thresh1;
		t->neigh_vars[NEIGH_VAR_GC_THRESH2].data = &tbl->gc_thresh2;
		t->neigh_vars[NEIGH_VAR_GC_THRESH3].data = &tbl->gc_thresh3;
		for (int i = NEIGH_VAR_GC_THRESH1; i <= NEIGH_VAR_GC_THRESH3; i++) {
			t->neigh_vars[i].extra1 = &neigh_zero;
			t->neigh_vars[i].extra2 = &neigh_int_max;
		}
	}
	if (handler) {
		t->neigh_vars[NEIGH_VAR_RETRANS_TIME].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_RETRANS_TIME_MS].proc_handler = handler;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler = handler;
	} else {
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = neigh_proc_base_reachable_time;
		t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler = neigh_proc_base_reachable_time;
	}
	/* A namespace of another user namespace gets the directory without its rows. */
	if (p->net->user_ns != &init_user_ns)
		t->neigh_vars[0].procname = nullptr;

	switch (p->tbl->family) {
	case AF_INET:
		p_name = "ipv4";
		break;
	case AF_INET6:
		p_name = "ipv6";
		break;
	default:
		BUG();
	}
	snprintf(neigh_path, sizeof(neigh_path), "net/%s/neigh/%s", p_name, dev ? dev->name : "default");
	t->sysctl_header = register_net_sysctl(p->net, neigh_path, t->neigh_vars);
	if (!t->sysctl_header) {
		kfree(t);
		return -ENOBUFS;
	}
	p->sysctl_table = t;
	return 0;
}
EXPORT_SYMBOL(neigh_sysctl_register);

void neigh_sysctl_unregister(struct neigh_parms *p)
{
	auto *t = static_cast<struct neigh_sysctl_table *>(p->sysctl_table);

	if (!t)
		return;
	p->sysctl_table = nullptr;
	unregister_net_sysctl_table(t->sysctl_header);
	kfree(t);
}
EXPORT_SYMBOL(neigh_sysctl_unregister);

} // extern "C"
