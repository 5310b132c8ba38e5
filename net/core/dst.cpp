/*
 * Route entries: allocation, reference dropping and the socket's cached
 * route. Entries are never shared through a garbage list here: the last
 * reference frees an entry after an RCU grace period, which is what the
 * borrowed (unreferenced) users in RCU read sections need.
 */
#include <net/dst.h>
#include <net/lwtunnel.h>
#include <net/dst_metadata.h>
#include <net/dst_cache.h>
#include <varno/netdevice.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/net_utils.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/string.h>
#include <varno/net_namespace.h>

/* The metrics of every route that has none of its own: all zero, never freed. */
constinit const struct dst_metrics dst_default_metrics = { {}, ATOMIC_INIT(1) };
EXPORT_SYMBOL(dst_default_metrics);

void dst_release_metrics(struct dst_entry *dst)
{
	unsigned long p = dst->_metrics;

	dst->_metrics = 0;
	if (!(p & DST_METRICS_REFCOUNTED))
		return;
	auto *m = reinterpret_cast<struct dst_metrics *>(p & ~DST_METRICS_FLAGS);

	if (atomic_dec_and_test(&m->refcnt))
		kfree(m);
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
	if ((old & DST_METRICS_REFCOUNTED) && old_p && atomic_dec_and_test(&old_p->refcnt))
		kfree(old_p);
	return p->metrics;
}
EXPORT_SYMBOL(dst_cow_metrics_generic);

void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old)
{
	unsigned long prev = old;
	unsigned long newv = (unsigned long)&dst_default_metrics | DST_METRICS_READ_ONLY;

	if (__atomic_compare_exchange_n(&dst->_metrics, &prev, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		kfree(reinterpret_cast<void *>(old & ~DST_METRICS_FLAGS));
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

void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
		unsigned short flags)
{
	struct dst_entry *dst;

	if (ops->gc && (u32)atomic_read(&ops->entries) > (u32)ops->gc_thresh && ops->gc(ops))
		return nullptr;
	dst = static_cast<struct dst_entry *>(kmem_cache_zalloc(ops->kmem_cachep, GFP_ATOMIC));
	if (!dst)
		return nullptr;
	dst->ops = ops;
	dst->dev = dev;
	if (dev)
		dev_hold(dev);
	dst->input = dst_discard;
	dst->output = dst_discard_out;
	dst->obsolete = (short)initial_obsolete;
	dst->flags = flags;
	atomic_set(&dst->__refcnt, initial_ref);
	dst->lastuse = jiffies;
	if (!(flags & DST_NOCOUNT))
		atomic_inc(&ops->entries);
	return dst;
}
EXPORT_SYMBOL(dst_alloc);

static void dst_destroy_rcu(struct callback_head *head)
{
	struct dst_entry *dst = container_of(head, struct dst_entry, callback_head);

	if (dst->ops->destroy)
		dst->ops->destroy(dst);
	dst_release_metrics(dst);
	lwtstate_put(dst->lwtstate);
	if (dst->dev)
		dev_put(dst->dev);
	if (!(dst->flags & DST_NOCOUNT))
		atomic_dec(&dst->ops->entries);
	if (dst->flags & DST_METADATA)
		metadata_dst_free(reinterpret_cast<struct metadata_dst *>(dst));
	else
		kmem_cache_free(dst->ops->kmem_cachep, dst);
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

} // namespace

struct metadata_dst *metadata_dst_alloc(u8 optslen, gfp_t flags)
{
	auto *md = static_cast<struct metadata_dst *>(kzalloc(sizeof(struct metadata_dst) + optslen, flags));

	if (!md)
		return nullptr;
	struct dst_entry *dst = &md->dst;

	dst->ops = &md_dst_ops;
	dst->input = dst_md_discard;
	dst->output = dst_md_discard_out;
	dst->flags = DST_METADATA | DST_NOCACHE | DST_NOCOUNT;
	atomic_set(&dst->__refcnt, 1);
	dst->lastuse = jiffies;
	return md;
}
EXPORT_SYMBOL_GPL(metadata_dst_alloc);

void metadata_dst_free(struct metadata_dst *md)
{
	dst_cache_destroy(&md->u.tun_info.dst_cache);
	kfree(md);
}
EXPORT_SYMBOL_GPL(metadata_dst_free);

void dst_release(struct dst_entry *dst)
{
	if (!dst)
		return;
	int newrefcnt = atomic_dec_return(&dst->__refcnt);

	if (unlikely(newrefcnt < 0)) {
		if (net_ratelimit())
			pr_warn("dst_release underflow\n");
		return;
	}
	if (newrefcnt == 0)
		call_rcu(&dst->callback_head, dst_destroy_rcu);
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

void sk_dst_set(struct sock *sk, struct dst_entry *dst)
{
	struct dst_entry *old;

	local_bh_disable();
	write_lock(&sk->sk_callback_lock);
	old = sk->sk_dst_cache;
	sk->sk_dst_cache = dst;
	write_unlock(&sk->sk_callback_lock);
	local_bh_enable();
	dst_release(old);
}

/*
 * Install dst as the socket's route and learn what its device does for the
 * socket: a device with generic segmentation takes large buffers, cut in
 * software below the protocol, so those features count as the device's.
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
		sk->sk_route_caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
		sk->sk_gso_max_size = dst->dev->gso_max_size;
		max_segs = dst->dev->gso_max_segs ? dst->dev->gso_max_segs : 1;
	}
	sk->sk_gso_max_segs = max_segs;
}
EXPORT_SYMBOL(sk_setup_caps);

void sk_dst_reset(struct sock *sk)
{
	sk_dst_set(sk, nullptr);
}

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
