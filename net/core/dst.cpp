/*
 * Route entries: allocation, reference dropping, the collector of entries
 * their families let go while still held, and the socket's cached route.
 * The last reference frees only a no-cache entry; a cached one stays with
 * its cache, which hands it to dst_free when it lets go of it. Either way
 * the memory goes after an RCU grace period, which is what the borrowed
 * (unreferenced) users in RCU read sections need.
 */
#include <net/dst.h>
#include <net/lwtunnel.h>
#include <net/dst_metadata.h>
#include <net/dst_cache.h>
#include <net/xfrm.h>
#include <varno/netdevice.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/net_utils.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/string.h>
#include <varno/net_namespace.h>
#include <varno/mutex.h>
#include <varno/workqueue.h>
#include <varno/timer.h>
#include <varno/percpu.h>
#include <varno/notifier.h>

/* The metrics of every route that has none of its own: all zero, never freed. */
constinit const struct dst_metrics dst_default_metrics = { {}, ATOMIC_INIT(1) };
EXPORT_SYMBOL(dst_default_metrics);

/*
 * Drops a reference on a counted record. A reader may have loaded the
 * record from an entry just before it was replaced: it goes after the
 * readers of the moment.
 */
void dst_metrics_put(struct dst_metrics *m)
{
	if (atomic_dec_and_test(&m->refcnt))
		kfree_rcu(m, rcu);
}
EXPORT_SYMBOL(dst_metrics_put);

void dst_release_metrics(struct dst_entry *dst)
{
	unsigned long p = dst->_metrics;

	dst->_metrics = 0;
	if (!(p & DST_METRICS_REFCOUNTED))
		return;
	dst_metrics_put(reinterpret_cast<struct dst_metrics *>(p & ~DST_METRICS_FLAGS));
}
EXPORT_SYMBOL(dst_release_metrics);

u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old)
{
	auto *p = static_cast<struct dst_metrics *>(kmalloc(sizeof(struct dst_metrics), GFP_ATOMIC));

	if (!p)
		return nullptr;
	auto *old_p = reinterpret_cast<struct dst_metrics *>(old & ~DST_METRICS_FLAGS);
	unsigned long prev = old;
	unsigned long newv = (unsigned long)p | DST_METRICS_REFCOUNTED;

	atomic_set(&p->refcnt, 1);
	memcpy(p->metrics, old_p ? old_p->metrics : dst_default_metrics.metrics, sizeof(p->metrics));
	if (!__atomic_compare_exchange_n(&dst->_metrics, &prev, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
		kfree(p);
		if (prev & DST_METRICS_READ_ONLY)
			return nullptr;
		return reinterpret_cast<struct dst_metrics *>(prev & ~DST_METRICS_FLAGS)->metrics;
	}
	if ((old & DST_METRICS_REFCOUNTED) && old_p)
		dst_metrics_put(old_p);
	return p->metrics;
}
EXPORT_SYMBOL(dst_cow_metrics_generic);

void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old)
{
	unsigned long prev = old;
	unsigned long newv = (unsigned long)&dst_default_metrics | DST_METRICS_READ_ONLY;

	if (__atomic_compare_exchange_n(&dst->_metrics, &prev, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		kfree_rcu(reinterpret_cast<struct dst_metrics *>(old & ~DST_METRICS_FLAGS), rcu);
}
EXPORT_SYMBOL(__dst_destroy_metrics_generic);

void dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
	if (dst->ops->ifdown)
		dst->ops->ifdown(dst, dev, unregister);
	if (dev != dst->dev)
		return;
	if (!unregister) {
		dst->input = dst_discard;
		dst->output = dst_discard_out;
		return;
	}
	struct net_device *lo = dev_net(dev)->loopback_dev;

	if (lo && lo != dev) {
		dev_hold(lo);
		dst->dev = lo;
		dev_put(dev);
	}
}
EXPORT_SYMBOL(dst_ifdown);

int dst_discard(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(dst_discard);

int dst_discard_out(struct net *, struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(dst_discard_out);

void dst_init(struct dst_entry *dst, struct dst_ops *ops, struct net_device *dev, int initial_ref,
	      int initial_obsolete, unsigned short flags)
{
	dst->child = nullptr;
	dst->dev = dev;
	if (dev)
		dev_hold(dev);
	dst->ops = ops;
	dst->_metrics = (unsigned long)&dst_default_metrics | DST_METRICS_READ_ONLY;
	dst->expires = 0;
	dst->input = dst_discard;
	dst->output = dst_discard_out;
	dst->error = 0;
	dst->obsolete = (short)initial_obsolete;
	dst->tclassid = 0;
	dst->lwtstate = nullptr;
	atomic_set(&dst->__refcnt, initial_ref);
	dst->__use = 0;
	dst->lastuse = jiffies;
	dst->flags = flags;
	dst->pending_confirm = 0;
	dst->next = nullptr;
	if (!(flags & DST_NOCOUNT))
		dst_entries_add(ops, 1);
}
EXPORT_SYMBOL(dst_init);

void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
		unsigned short flags)
{
	struct dst_entry *dst;

	if (ops->gc && (u32)dst_entries_get_fast(ops) > (u32)ops->gc_thresh && ops->gc(ops))
		return nullptr;
	dst = static_cast<struct dst_entry *>(kmem_cache_zalloc(ops->kmem_cachep, GFP_ATOMIC));
	if (!dst)
		return nullptr;
	dst_init(dst, ops, dev, initial_ref, initial_obsolete, flags);
	return dst;
}
EXPORT_SYMBOL(dst_alloc);

struct dst_entry *dst_destroy(struct dst_entry *dst)
{
	struct dst_entry *child;

	smp_rmb();
	for (;;) {
		child = dst->child;
		if (!(dst->flags & DST_NOCOUNT))
			dst_entries_add(dst->ops, -1);
		if (dst->ops->destroy)
			dst->ops->destroy(dst);
		if (dst->dev)
			dev_put(dst->dev);
		lwtstate_put(dst->lwtstate);
		if (dst->flags & DST_METADATA) {
			metadata_dst_free(reinterpret_cast<struct metadata_dst *>(dst));
		} else {
			dst_release_metrics(dst);
			kmem_cache_free(dst->ops->kmem_cachep, dst);
		}
		if (!child)
			return nullptr;
		if (!(child->flags & DST_NOHASH)) {
			/*
			 * Its family's entry: a cached one stays with its cache,
			 * but one kept nowhere goes with this last reference as
			 * with any other, or nothing would ever free it.
			 */
			dst_release(child);
			return nullptr;
		}
		if (atomic_dec_and_test(&child->__refcnt)) {
			dst = child;
			continue;
		}
		/* Still held: the parent owned it, so the collector frees it. */
		return child;
	}
}
EXPORT_SYMBOL(dst_destroy);

void dst_destroy_rcu(struct callback_head *head)
{
	struct dst_entry *dst = container_of(head, struct dst_entry, callback_head);

	dst = dst_destroy(dst);
	/* A child still held outside: the collector frees it (unless it has it already). */
	if (dst && !(READ_ONCE(dst->flags) & DST_COLLECTED))
		__dst_free(dst);
}

/*
 * The collector: entries handed over while still referenced wait on the
 * garbage list, then on the busy list, until their count is 0. It runs 25
 * ticks after new garbage arrives and backs off while little can be freed.
 */
namespace {

constexpr unsigned long DST_GC_MIN = HZ / 10;
constexpr unsigned long DST_GC_INC = HZ / 2;
constexpr unsigned long DST_GC_MAX = 120 * HZ;

void dst_gc_task(struct work_struct *work);

} // namespace

struct dst_garbage_state dst_garbage = {
	.lock = __SPIN_LOCK_UNLOCKED(dst_garbage.lock),
	.list = nullptr,
	.timer_inc = DST_GC_MAX,
	.timer_expires = 0,
};
struct dst_entry *dst_busy_list;
DEFINE_MUTEX(dst_gc_mutex);
DECLARE_DELAYED_WORK(dst_gc_work, dst_gc_task);

/* Packets must not leave through an entry whose device is gone or down. */
static void dst_kill(struct dst_entry *dst)
{
	if (!dst->dev || !(dst->dev->flags & IFF_UP)) {
		dst->input = dst_discard;
		dst->output = dst_discard_out;
	}
	dst->obsolete = DST_OBSOLETE_DEAD;
}

/* New garbage: a collector that had backed off runs soon again. Caller holds dst_garbage.lock. */
static void dst_gc_hurry(void)
{
	if (dst_garbage.timer_inc > DST_GC_INC) {
		dst_garbage.timer_inc = DST_GC_INC;
		dst_garbage.timer_expires = DST_GC_MIN;
		mod_delayed_work(system_wq, &dst_gc_work, dst_garbage.timer_expires);
	}
}

void __dst_free(struct dst_entry *dst)
{
	spin_lock_bh(&dst_garbage.lock);
	dst_kill(dst);
	/* From here on only the collector frees it: releases leave it alone. */
	WRITE_ONCE(dst->flags, (unsigned short)(dst->flags | DST_COLLECTED));
	dst->next = dst_garbage.list;
	dst_garbage.list = dst;
	dst_gc_hurry();
	spin_unlock_bh(&dst_garbage.lock);
}
EXPORT_SYMBOL(__dst_free);

void dst_free(struct dst_entry *dst)
{
	if (READ_ONCE(dst->flags) & DST_COLLECTED)
		return;
	if (!atomic_read(&dst->__refcnt)) {
		/*
		 * Nobody holds it, but a lock-free reader may still look at it:
		 * freed after a grace period, dead and the collector's meanwhile
		 * so that neither a second hand-over nor a release frees it.
		 */
		dst_kill(dst);
		/*
		 * No longer one of its family's entries either: uncounted now,
		 * so that a family refusing new entries while it has too many
		 * sees the ones its own collection just let go already gone.
		 */
		unsigned short flags = (unsigned short)(dst->flags | DST_COLLECTED);

		if (!(flags & DST_NOCOUNT)) {
			dst_entries_add(dst->ops, -1);
			flags |= DST_NOCOUNT;
		}
		WRITE_ONCE(dst->flags, flags);
		call_rcu(&dst->callback_head, dst_destroy_rcu);
		return;
	}
	__dst_free(dst);
}
EXPORT_SYMBOL(dst_free);

void dst_gc_backoff(struct dst_garbage_state *g, int work_performed, int delayed)
{
	if (work_performed <= delayed / 10) {
		g->timer_expires += g->timer_inc;
		if (g->timer_expires > DST_GC_MAX)
			g->timer_expires = DST_GC_MAX;
		g->timer_inc += DST_GC_INC;
	} else {
		g->timer_inc = DST_GC_INC;
		g->timer_expires = DST_GC_MIN;
	}
}

namespace {

/*
 * Frees the unreferenced entries of the chain at head, each after a grace
 * period (a lock-free reader that found it before its last holder let go
 * may still look at it; a child that outlives it comes back as garbage);
 * the others are pushed on *kept.
 */
void dst_gc_walk(struct dst_entry *head, struct dst_entry **kept, int *work_performed, int *delayed)
{
	struct dst_entry *dst = head;

	while (dst) {
		struct dst_entry *next = dst->next;

		if (atomic_read(&dst->__refcnt)) {
			dst->next = *kept;
			*kept = dst;
			++*delayed;
		} else {
			++*work_performed;
			dst->next = nullptr;
			call_rcu(&dst->callback_head, dst_destroy_rcu);
		}
		dst = next;
	}
}

void dst_gc_task(struct work_struct *)
{
	int delayed = 0, work_performed = 0;
	struct dst_entry *kept = nullptr;

	mutex_lock(&dst_gc_mutex);
	dst_gc_walk(dst_busy_list, &kept, &work_performed, &delayed);
	spin_lock_bh(&dst_garbage.lock);
	while (dst_garbage.list) {
		struct dst_entry *list = dst_garbage.list;

		dst_garbage.list = nullptr;
		spin_unlock_bh(&dst_garbage.lock);
		dst_gc_walk(list, &kept, &work_performed, &delayed);
		spin_lock_bh(&dst_garbage.lock);
	}
	dst_busy_list = kept;
	if (!kept) {
		dst_garbage.timer_inc = DST_GC_MAX;
	} else {
		dst_gc_backoff(&dst_garbage, work_performed, delayed);
		unsigned long expires = dst_garbage.timer_expires;

		/* Long waits need no precision: let them end on a whole second. */
		if (expires > 4 * HZ)
			expires = round_jiffies_relative(expires);
		schedule_delayed_work(&dst_gc_work, expires);
	}
	spin_unlock_bh(&dst_garbage.lock);
	mutex_unlock(&dst_gc_mutex);
}

} // namespace

int dst_dev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER_FINAL)
		return NOTIFIER_RESULT_DONE;
	int unregister = event != NETDEV_DOWN;

	mutex_lock(&dst_gc_mutex);
	for (struct dst_entry *dst = dst_busy_list; dst; dst = dst->next)
		dst_ifdown(dst, dev, unregister);
	spin_lock_bh(&dst_garbage.lock);
	struct dst_entry *list = dst_garbage.list;

	dst_garbage.list = nullptr;
	/* A route still held on a going device must not hold up its unregistration for long. */
	dst_gc_hurry();
	spin_unlock_bh(&dst_garbage.lock);
	if (list) {
		struct dst_entry *last = list;

		for (struct dst_entry *dst = list; dst; dst = dst->next) {
			dst_ifdown(dst, dev, unregister);
			last = dst;
		}
		last->next = dst_busy_list;
		dst_busy_list = list;
	}
	mutex_unlock(&dst_gc_mutex);
	return NOTIFIER_RESULT_DONE;
}

namespace {

struct notifier_block dst_dev_notifier = {
	.notifier_call = dst_dev_event,
	.priority = -10,
};

} // namespace

void dst_subsys_init(void)
{
	register_netdevice_notifier(&dst_dev_notifier);
}

namespace {

/* Metadata entries carry tunnel parameters to a device; no packet should ever run through them. */
int dst_md_discard(struct sk_buff *skb)
{
	WARN_ONCE(1, "Attempting to call input on metadata dst\n");
	kfree_skb(skb);
	return 0;
}

int dst_md_discard_out(struct net *, struct sock *, struct sk_buff *skb)
{
	WARN_ONCE(1, "Attempting to call output on metadata dst\n");
	kfree_skb(skb);
	return 0;
}

constinit struct dst_ops md_dst_ops = {
	.family = AF_UNSPEC,
};

void metadata_dst_init(struct metadata_dst *md, u8 optslen)
{
	struct dst_entry *dst = &md->dst;

	dst_init(dst, &md_dst_ops, nullptr, 1, DST_OBSOLETE_NONE, DST_METADATA | DST_NOCACHE | DST_NOCOUNT);
	dst->input = dst_md_discard;
	dst->output = dst_md_discard_out;
	memset(dst + 1, 0, sizeof(*md) + optslen - sizeof(*dst));
}

} // namespace

struct metadata_dst *metadata_dst_alloc(u8 optslen, gfp_t flags)
{
	auto *md = static_cast<struct metadata_dst *>(kzalloc(sizeof(struct metadata_dst) + optslen, flags));

	if (!md)
		return nullptr;
	metadata_dst_init(md, optslen);
	return md;
}
EXPORT_SYMBOL_GPL(metadata_dst_alloc);

struct metadata_dst *metadata_dst_alloc_percpu(u8 optslen, gfp_t flags)
{
	auto *md_dst = static_cast<struct metadata_dst *>(
		__alloc_percpu_gfp(sizeof(struct metadata_dst) + optslen, 8, flags));
	int cpu;

	if (!md_dst)
		return nullptr;
	for_each_possible_cpu(cpu)
		metadata_dst_init(per_cpu_ptr(md_dst, cpu), optslen);
	return md_dst;
}
EXPORT_SYMBOL_GPL(metadata_dst_alloc_percpu);

void metadata_dst_free(struct metadata_dst *md)
{
	dst_cache_destroy(&md->u.tun_info.dst_cache);
	kfree(md);
}
EXPORT_SYMBOL_GPL(metadata_dst_free);

/* Out of line, so that the release itself stays one short body. */
noinline __cold void dst_release_underflow(struct dst_entry *dst, int newrefcnt)
{
	if (net_ratelimit())
		pr_warn("%s: dst:%p refcnt:%d\n", "dst_release", dst, newrefcnt);
}

void dst_release(struct dst_entry *dst)
{
	if (!dst)
		return;
	__dst_release(dst);
}
EXPORT_SYMBOL(dst_release);

/*
 * The socket's cached route is swapped under its callback lock; readers take
 * their own reference under it, so a route is never released under them.
 */
struct dst_entry *sk_dst_get(struct sock *sk)
{
	struct dst_entry *dst;

	local_bh_disable();
	write_lock(&sk->sk_callback_lock);
	dst = sk->sk_dst_cache;
	if (dst)
		dst_hold(dst);
	write_unlock(&sk->sk_callback_lock);
	local_bh_enable();
	return dst;
}

namespace {

/* Installs dst as the socket's route; the one it replaces comes back with its reference. */
struct dst_entry *sk_dst_exchange(struct sock *sk, struct dst_entry *dst)
{
	struct dst_entry *old;

	local_bh_disable();
	write_lock(&sk->sk_callback_lock);
	old = sk->sk_dst_cache;
	sk->sk_dst_cache = dst;
	write_unlock(&sk->sk_callback_lock);
	local_bh_enable();
	return old;
}

} // namespace

void sk_dst_set(struct sock *sk, struct dst_entry *dst)
{
	dst_release(sk_dst_exchange(sk, dst));
}

/* The bytes a route puts in front of what the socket sends (an IPsec bundle's headers), 0 for a plain route. */
static u32 dst_header_len(struct dst_entry *dst)
{
	return dst_xfrm(dst) ? xfrm_dst_of(dst)->header_len : 0;
}

/*
 * Install dst as the socket's route and learn what its device does for the
 * socket: a device with generic segmentation takes large buffers, cut in
 * software below the protocol, so those features count as the device's.
 * A route that adds headers of its own takes no large buffers: the socket
 * cuts its segments itself, each with room for those headers.
 */
void sk_setup_caps(struct sock *sk, struct dst_entry *dst)
{
	sk->sk_tx_queue_mapping = -1;
	sk_dst_set(sk, dst);
	netdev_features_t caps = dst && dst->dev ? dst->dev->features : 0;

	if (caps & NETIF_F_GSO)
		caps |= NETIF_F_TSO | NETIF_F_UFO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID | NETIF_F_TSO6 |
			NETIF_F_GSO_SCTP;
	caps &= ~sk->sk_route_nocaps;
	sk->sk_route_caps = caps;
	u16 max_segs = 1;

	if (dst && dst->dev && sk->sk_gso_type &&
	    ((netdev_features_t)(unsigned int)sk->sk_gso_type << NETIF_F_GSO_SHIFT & ~caps) == 0) {
		if (dst_header_len(dst)) {
			sk->sk_route_caps &= ~NETIF_F_GSO_MASK;
		} else {
			sk->sk_route_caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
			sk->sk_gso_max_size = dst->dev->gso_max_size;
			max_segs = dst->dev->gso_max_segs ? dst->dev->gso_max_segs : 1;
		}
	}
	sk->sk_gso_max_segs = max_segs;
}
EXPORT_SYMBOL(sk_setup_caps);

void sk_dst_reset(struct sock *sk)
{
	sk_dst_set(sk, nullptr);
}

void dst_negative_advice(struct sock *sk)
{
	struct dst_entry *dst = sk->sk_dst_cache;

	if (sk->sk_txhash)
		sk->sk_txhash = net_tx_rndhash();
	if (!dst || !dst->ops->negative_advice)
		return;
	/*
	 * The operation releases the old route when it lets it go: the route
	 * leaves the cache first, so that a reader taking its reference under
	 * the callback lock meanwhile finds none rather than one whose last
	 * reference is gone.
	 */
	dst = sk_dst_exchange(sk, nullptr);
	if (!dst)
		return;
	struct dst_entry *ndst = dst->ops->negative_advice ? dst->ops->negative_advice(dst) : dst;

	if (ndst != dst)
		sk->sk_tx_queue_mapping = -1;
	/* A route a sender installed meanwhile is the newer one: it stays. */
	local_bh_disable();
	write_lock(&sk->sk_callback_lock);
	if (!sk->sk_dst_cache) {
		sk->sk_dst_cache = ndst;
		ndst = nullptr;
	}
	write_unlock(&sk->sk_callback_lock);
	local_bh_enable();
	dst_release(ndst);
}
EXPORT_SYMBOL(dst_negative_advice);

struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie)
{
	struct dst_entry *dst = sk_dst_get(sk);

	if (dst && dst->obsolete && (!dst->ops->check || !dst->ops->check(dst, cookie))) {
		/* Another route may leave through another queue. */
		sk->sk_tx_queue_mapping = -1;
		sk_dst_reset(sk);
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

/* As sk_dst_check for the socket's owner: the route is returned without a reference of its own. */
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie)
{
	struct dst_entry *dst = sk->sk_dst_cache;

	if (dst && dst->obsolete && (!dst->ops->check || !dst->ops->check(dst, cookie))) {
		sk->sk_tx_queue_mapping = -1;
		sk_dst_reset(sk);
		return nullptr;
	}
	return dst;
}
