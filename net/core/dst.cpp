/*
 * Route entries: allocation, reference dropping and the socket's cached
 * route. Entries are never shared through a garbage list here: the last
 * reference frees an entry after an RCU grace period, which is what the
 * borrowed (unreferenced) users in RCU read sections need.
 */
#include <net/dst.h>
#include <varno/netdevice.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/net_utils.h>
#include <varno/printk.h>
#include <varno/export.h>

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
	struct dst_entry *dst = static_cast<struct dst_entry *>(kmem_cache_zalloc(ops->kmem_cachep, GFP_ATOMIC));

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
	if (dst->dev)
		dev_put(dst->dev);
	if (!(dst->flags & DST_NOCOUNT))
		atomic_dec(&dst->ops->entries);
	kmem_cache_free(dst->ops->kmem_cachep, dst);
}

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

void sk_dst_reset(struct sock *sk)
{
	sk_dst_set(sk, nullptr);
}

struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie)
{
	struct dst_entry *dst = sk_dst_get(sk);

	if (dst && dst->obsolete && (!dst->ops->check || !dst->ops->check(dst, cookie))) {
		sk_dst_reset(sk);
		dst_release(dst);
		return nullptr;
	}
	return dst;
}
