/*
 * Route entries: the family-independent head of a cached route that packets
 * carry (skb->_skb_refdst) and sockets keep (sk_dst_cache). An entry is
 * reference counted, but a count of zero frees only an entry marked
 * DST_NOCACHE (one its family keeps in no cache), after an RCU grace
 * period, so readers inside an RCU read section may use an entry they hold
 * without a reference (bit 0 of _skb_refdst). Every other entry belongs to
 * the cache that keeps it: at zero it stays alive there, ready to be handed
 * out again, until its family lets it go (dst_free); then the collector
 * frees it once nobody holds it, and likewise only after a grace period.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/jiffies.h>
#include <uapi/varno/rtnetlink.h>
#include <net/dst_ops.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/workqueue.h>

struct net;
struct sock;
struct net_device;
struct dst_entry;
struct kmem_cache;
struct lwtunnel_state;
struct neighbour;
struct notifier_block;

/*
 * A route's metrics (RTAX_* numbering less one), shared read-only between
 * the routes made from one route record and counted by them. Readers load
 * an entry's record without a reference of their own, so a record that
 * loses its last holder is freed only after a grace period (rcu).
 */
struct dst_metrics {
	u32 metrics[RTAX_MAX];
	atomic_t refcnt;
	struct callback_head rcu;
};
extern "C" const struct dst_metrics dst_default_metrics;


/* dst_entry flags. */
#define DST_HOST	0x0001
#define DST_NOXFRM	0x0002
#define DST_NOPOLICY	0x0004
#define DST_NOHASH	0x0008
#define DST_NOCACHE	0x0010
#define DST_NOCOUNT	0x0020
#define DST_METADATA	0x0200
/* Handed to the collector (dst_free, __dst_free): freed by it alone, whatever the flags. */
#define DST_COLLECTED	0x0400

/* obsolete values: none, or check with the family before every use. */
#define DST_OBSOLETE_NONE	0
#define DST_OBSOLETE_FORCE_CHK	-1
#define DST_OBSOLETE_KILL	-2
#define DST_OBSOLETE_DEAD	2

/*
 * A per-CPU list of route entries that live outside every routing table,
 * kept so that a departing device can be taken out of them.
 */
struct uncached_list {
	spinlock_t lock;
	struct list_head head;
};

struct rtable;

struct dst_entry {
	struct callback_head callback_head;
	/* The entry below this one of a stack, with a reference (NULL for a plain route). */
	struct dst_entry *child;
	struct net_device *dev;
	struct dst_ops *ops;
	/* The metrics with DST_METRICS_* flags in the low bits; 0 means the default metrics. */
	unsigned long _metrics;
	/* Encapsulation parameters the route carries (a reference), or none. */
	struct lwtunnel_state *lwtstate;
	unsigned long expires;
	int (*input)(struct sk_buff *skb);
	int (*output)(struct net *net, struct sock *sk, struct sk_buff *skb);
	unsigned short flags;
	/* Set when a sender confirmed the next hop's reachability since the neighbour was last told. */
	unsigned short pending_confirm;
	short error;
	short obsolete;
	atomic_t __refcnt;
	int __use;
	unsigned long lastuse;
	/* The route's realms (classifier class ids), for the programs and classifiers that ask. */
	u32 tclassid;
	/* The link of the collector's lists (and of the families' chains). */
	union {
		struct dst_entry *next;
		struct rtable *rt_next;
	};
};

#ifdef __cplusplus
extern "C" {
#endif
/* A new entry with initial_ref references and a device reference; NULL without memory. */
void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
		unsigned short flags);
/* Sets up caller memory as dst_alloc does a new entry. */
void dst_init(struct dst_entry *dst, struct dst_ops *ops, struct net_device *dev, int initial_ref,
	      int initial_obsolete, unsigned short flags);
/*
 * Drops a reference (NULL allowed). The last one frees a no-cache entry
 * after a grace period; any other entry is its family's to free.
 */
void dst_release(struct dst_entry *dst);
/* The cold ends of a release: the underflow warning, and the grace-period free of a no-cache entry. */
void dst_release_underflow(struct dst_entry *dst, int newrefcnt);
void dst_destroy_rcu(struct callback_head *head);
/*
 * Frees dst now (its count must be 0) and drops its reference on its child:
 * returns the child when that is still referenced and not hashed by its
 * family (to hand to the collector), else NULL.
 */
struct dst_entry *dst_destroy(struct dst_entry *dst);
/* Marks dst dead and hands it to the collector, which frees it once unreferenced. */
void __dst_free(struct dst_entry *dst);
/* A family drops dst: freed after a grace period when nobody holds it, else handed to the collector. */
void dst_free(struct dst_entry *dst);
/* Registers the collector's device handler; run once at the device layer's start-up. */
void dst_subsys_init(void);
/* The collector's device handler: entries held on a device going down or away let go of it. */
int dst_dev_event(struct notifier_block *nb, unsigned long event, void *ptr);
/*
 * Give dst a metrics record of its own, copied from the one old points at,
 * unless another writer swapped one in first (then that one, or NULL when it
 * is read-only).
 */
u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old);
void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old);
/* dev goes down (packets are discarded) or away (the entry moves to the loopback device). */
void dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister);
/* Handlers of an entry that carries packets nowhere. */
int dst_discard(struct sk_buff *skb);
int dst_discard_out(struct net *net, struct sock *sk, struct sk_buff *skb);
#ifdef __cplusplus
}
#endif

/*
 * The collector's state. Entries handed over wait on list (under lock,
 * taken with softirqs off), then on dst_busy_list while still held;
 * dst_gc_mutex serialises the collector and the device handler. timer_inc
 * and timer_expires (ticks) set when the collector, dst_gc_work on the
 * system queue, runs next.
 */
struct dst_garbage_state {
	spinlock_t lock;
	struct dst_entry *list;
	unsigned long timer_inc;
	unsigned long timer_expires;
};
extern struct dst_garbage_state dst_garbage;
extern struct dst_entry *dst_busy_list;
extern struct mutex dst_gc_mutex;
extern struct delayed_work dst_gc_work;
/*
 * One run's verdict on g's delays: freeing at most a tenth of the entries
 * still held backs off (by 125 more ticks each time, up to 120 s), else the
 * collector comes back after 25 ticks.
 */
void dst_gc_backoff(struct dst_garbage_state *g, int work_performed, int delayed);

/* Set in RTAX_FEATURES when the route's congestion control wants ECN. */
#define DST_FEATURE_ECN_CA	0x80000000U

#define DST_METRICS_READ_ONLY	0x1UL
#define DST_METRICS_REFCOUNTED	0x2UL
#define DST_METRICS_FLAGS	0x3UL

static inline const u32 *dst_metrics_ptr(const struct dst_entry *dst)
{
	unsigned long p = dst->_metrics & ~DST_METRICS_FLAGS;

	return p ? ((const struct dst_metrics *)p)->metrics : dst_default_metrics.metrics;
}

/* Share src (a route record's metrics) read-only; counted ones hold a reference the entry drops. */
static inline void dst_init_metrics(struct dst_entry *dst, const struct dst_metrics *src)
{
	unsigned long p = (unsigned long)src | DST_METRICS_READ_ONLY;

	if (src != &dst_default_metrics) {
		atomic_inc(&const_cast<struct dst_metrics *>(src)->refcnt);
		p |= DST_METRICS_REFCOUNTED;
	}
	dst->_metrics = p;
}

/* Drops a reference on a counted record; the last goes after the readers of the moment. */
extern "C" void dst_metrics_put(struct dst_metrics *m);

/* Drops the entry's reference on counted metrics, freeing them with the last. */
extern "C" void dst_release_metrics(struct dst_entry *dst);

static inline u32 dst_metric_raw(const struct dst_entry *dst, int metric)
{
	return dst_metrics_ptr(dst)[metric - 1];
}

static inline u32 dst_metric(const struct dst_entry *dst, int metric)
{
	return dst_metric_raw(dst, metric);
}

/* Whether the route locks metric against what the network tells (RTAX_LOCK bit per metric). */
static inline bool dst_metric_locked(const struct dst_entry *dst, int metric)
{
	return dst_metric(dst, RTAX_LOCK) & (1U << metric);
}

/* The route's advertised-MSS metric, else the family's default; 0 when neither exists. */
static inline unsigned int dst_metric_advmss(const struct dst_entry *dst)
{
	unsigned int advmss = dst_metric_raw(dst, RTAX_ADVMSS);

	if (!advmss && dst->ops->default_advmss)
		advmss = dst->ops->default_advmss(dst);
	return advmss;
}

static inline void dst_hold(struct dst_entry *dst)
{
	atomic_inc(&dst->__refcnt);
}

static inline void dst_use_noref(struct dst_entry *dst, unsigned long time)
{
	dst->__use++;
	dst->lastuse = time;
}

/* The entry when still valid for cookie, else NULL. */
static inline struct dst_entry *dst_check(struct dst_entry *dst, u32 cookie)
{
	if (dst->obsolete)
		dst = dst->ops->check ? dst->ops->check(dst, cookie) : nullptr;
	return dst;
}

static inline unsigned int dst_mtu(const struct dst_entry *dst)
{
	return dst->ops->mtu(dst);
}

static inline struct dst_entry *skb_dst(const struct sk_buff *skb)
{
	return (struct dst_entry *)(skb->_skb_refdst & SKB_DST_PTRMASK);
}

/* Attach a route whose reference the packet now owns. */
static inline void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst)
{
	skb->_skb_refdst = (unsigned long)dst;
}

/* Attach a route without a reference: valid only inside the caller's RCU read section. */
static inline void skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst)
{
	skb->_skb_refdst = (unsigned long)dst | SKB_DST_NOREF;
}

static inline bool skb_dst_is_noref(const struct sk_buff *skb)
{
	return (skb->_skb_refdst & SKB_DST_NOREF) && skb_dst(skb);
}

/*
 * dst_release's body (dst not NULL), in line where packets drop their route;
 * dst_release() is this same body for every other caller.
 */
static __always_inline void __dst_release(struct dst_entry *dst)
{
	/*
	 * Read before the drop: once the count is 0 the entry's cache or the
	 * collector may free it. One handed to the collector is the
	 * collector's even when it is marked no-cache.
	 */
	const unsigned short flags = READ_ONCE(dst->flags);
	int newrefcnt = atomic_dec_return(&dst->__refcnt);

	if (unlikely(newrefcnt < 0)) {
		dst_release_underflow(dst, newrefcnt);
		return;
	}
	if (newrefcnt == 0 && (flags & (DST_NOCACHE | DST_COLLECTED)) == DST_NOCACHE)
		call_rcu(&dst->callback_head, dst_destroy_rcu);
}

static inline void skb_dst_drop(struct sk_buff *skb)
{
	if (skb->_skb_refdst) {
		if (!(skb->_skb_refdst & SKB_DST_NOREF))
			__dst_release(skb_dst(skb));
		skb->_skb_refdst = 0UL;
	}
}

/* Make a borrowed route counted, so the packet may leave the RCU read section. */
static inline void skb_dst_force(struct sk_buff *skb)
{
	if (skb_dst_is_noref(skb)) {
		struct dst_entry *dst = skb_dst(skb);

		dst_hold(dst);
		skb->_skb_refdst = (unsigned long)dst;
	}
}

/*
 * A reference unless the entry is already on its way out: the last release
 * of a no-cache entry frees it, and the collector frees an entry handed to
 * it once unreferenced, so a count of zero there cannot be revived. A
 * cached entry at zero is still its cache's, alive until the cache lets go.
 */
static inline bool dst_hold_safe(struct dst_entry *dst)
{
	if (READ_ONCE(dst->flags) & (DST_NOCACHE | DST_COLLECTED))
		return atomic_inc_not_zero(&dst->__refcnt);
	dst_hold(dst);
	return true;
}

/* As skb_dst_force, for a borrowed route that may be dying: the packet then loses it. */
static inline void skb_dst_force_safe(struct sk_buff *skb)
{
	if (skb_dst_is_noref(skb)) {
		struct dst_entry *dst = skb_dst(skb);

		if (!dst_hold_safe(dst))
			dst = nullptr;
		skb->_skb_refdst = (unsigned long)dst;
	}
}

/* Copy the route of one packet to another, with its own reference when counted. */
static inline void skb_dst_copy(struct sk_buff *nskb, const struct sk_buff *oskb)
{
	nskb->_skb_refdst = oskb->_skb_refdst;
	if (!(nskb->_skb_refdst & SKB_DST_NOREF) && skb_dst(nskb))
		dst_hold(skb_dst(nskb));
}

/*
 * A sender heard from the other end through this route: its next hop is
 * reachable. The output path hands the mark on to the neighbour entry.
 */
static inline void dst_confirm(struct dst_entry *dst)
{
	if (dst && !READ_ONCE(dst->pending_confirm))
		WRITE_ONCE(dst->pending_confirm, 1);
}

static inline int dst_input(struct sk_buff *skb)
{
	return skb_dst(skb)->input(skb);
}

/* Tell skb's route that its next hop did not answer. */
static inline void dst_link_failure(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (dst && dst->ops && dst->ops->link_failure)
		dst->ops->link_failure(skb);
}

static inline int dst_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	return skb_dst(skb)->output(net, sk, skb);
}

/* The socket's cached route (a new reference), or NULL. */
struct dst_entry *sk_dst_get(struct sock *sk);
/* The cached route when still valid for cookie (with a reference), else the cache is reset. */
struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie);
/* The same for the socket's owner (socket lock held): no reference is taken. */
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie);
/* Install dst (the caller's reference passes to the socket); the previous one is released. */
void sk_dst_set(struct sock *sk, struct dst_entry *dst);
/* Install dst and take the offloads its device gives the socket. */
extern "C" void sk_setup_caps(struct sock *sk, struct dst_entry *dst);
void sk_dst_reset(struct sock *sk);
/*
 * The path may be at fault: a new transmit hash when the socket has one,
 * and the cached route asked whether it should go (socket lock held).
 */
extern "C" void dst_negative_advice(struct sock *sk);
/*
 * The socket owner's reset (socket lock held), as the timers do it: the
 * cache is still swapped under the callback lock, readers of the route
 * outside the owner taking their references under it.
 */
static inline void __sk_dst_reset(struct sock *sk)
{
	sk_dst_reset(sk);
}
