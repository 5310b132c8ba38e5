/*
 * The operations a family gives its route entries, apart from the entries
 * themselves so that a namespace record can embed a family's copy.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/percpu_counter.h>
#include <varno/bottom_half.h>

struct net;
struct sock;
struct sk_buff;
struct net_device;
struct dst_entry;
struct kmem_cache;
struct neighbour;

/* A family's operations on its route entries. */
struct dst_ops {
	unsigned short family;
	/* The entry when still valid for cookie, else NULL. */
	struct dst_entry *(*check)(struct dst_entry *dst, u32 cookie);
	/* The MSS to advertise on the route when it has no metric for it (NULL: the family has none). */
	unsigned int (*default_advmss)(const struct dst_entry *dst);
	unsigned int (*mtu)(const struct dst_entry *dst);
	void (*destroy)(struct dst_entry *dst);
	/* The next hop of skb's route could not be reached (may be NULL). */
	void (*link_failure)(struct sk_buff *skb);
	struct kmem_cache *kmem_cachep;
	/* Live entries without DST_NOCOUNT: changed on every processor, read approximately. */
	struct percpu_counter pcpuc_entries;
	/* Entries beyond which a collector would start (no family collects yet). */
	int gc_thresh;
	/* What the network told about the path: a smaller MTU, a better gateway (NULL: ignored). */
	void (*update_pmtu)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu);
	void (*redirect)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
	/* Writable metrics for dst, whose metrics pointer read old (NULL: none, or read-only after a race). */
	u32 *(*cow_metrics)(struct dst_entry *dst, unsigned long old);
	/* dev is going down, or away (unregister): let go of what the entry holds of it. */
	void (*ifdown)(struct dst_entry *dst, struct net_device *dev, int unregister);
	/* A user of dst had trouble with it: the entry to keep using, or NULL to look up again. */
	struct dst_entry *(*negative_advice)(struct dst_entry *dst);
	/* The neighbour entry (a reference) packets of dst to daddr (or skb's destination) go to. */
	struct neighbour *(*neigh_lookup)(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
	/*
	 * Called before an entry is allocated while more than gc_thresh
	 * exist: nonzero refuses the allocation (NULL: never refused).
	 */
	int (*gc)(struct dst_ops *ops);
	/* The family's local-output step (its local-output hooks); 1 lets the caller send the packet on. */
	int (*local_out)(struct net *net, struct sock *sk, struct sk_buff *skb);
};

/*
 * The entry counter. A family whose counter has no per-processor slots
 * counts nothing: one never set up (a family of its own kept by a caller),
 * or one already torn down while the collector still held entries of an
 * exiting namespace.
 */
static inline int dst_entries_get_fast(struct dst_ops *dst)
{
	return (int)percpu_counter_read_positive(&dst->pcpuc_entries);
}

static inline int dst_entries_get_slow(struct dst_ops *dst)
{
	if (!percpu_counter_initialized(&dst->pcpuc_entries))
		return 0;
	local_bh_disable();
	const int res = (int)percpu_counter_sum_positive(&dst->pcpuc_entries);
	local_bh_enable();
	return res;
}

/* Entries come and go in softirqs too: bottom halves off keep the slot's update whole. */
static inline void dst_entries_add(struct dst_ops *dst, int val)
{
	if (!percpu_counter_initialized(&dst->pcpuc_entries))
		return;
	local_bh_disable();
	percpu_counter_add(&dst->pcpuc_entries, val);
	local_bh_enable();
}

static inline int dst_entries_init(struct dst_ops *dst)
{
	return percpu_counter_init(&dst->pcpuc_entries, 0, GFP_KERNEL);
}

static inline void dst_entries_destroy(struct dst_ops *dst)
{
	percpu_counter_destroy(&dst->pcpuc_entries);
}
