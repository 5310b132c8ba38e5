/*
 * IPv6 routing: the route entries (their operations, the namespace's null,
 * prohibit and blackhole routes), the lookups for received and locally sent
 * packets through the policy rules and router selection within a tree node,
 * route requests (rtnetlink and the kernel's own), the routes router
 * discovery and address configuration install, and the upkeep of routes:
 * cached /128 clones for a path MTU or a redirect, devices going away.
 */
#include <net/xfrm.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include "route_internal.h"
#include <net/addrconf.h>
#include <net/transp_v6.h>
#include <net/ndisc.h>
#include <net/inetpeer.h>
#include <net/fib_rules.h>
#include <net/ip6mr.h>
#include <varno/ipv6.h>
#include <varno/sock.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/neighbour.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/err.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/flow_dissector.h>
#include <varno/tcp.h>
#include <varno/notifier.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/neighbour.h>
#include <uapi/varno/ipv6_route.h>
#include <uapi/varno/sockios.h>
#include <varno/uaccess.h>
#include <varno/capability.h>
#include <varno/sysctl.h>
#include <varno/workqueue.h>
#include <varno/user_namespace.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/fs.h>
#include <varno/trace_events_fib6.h>

DEFINE_TRACE(fib6_table_lookup);
EXPORT_SYMBOL(__tracepoint_fib6_table_lookup);

void inet6_rt_notify(int event, struct rt6_info *rt, struct nl_info *info, unsigned int nlm_flags);

namespace {

enum rt6_nud_state {
	RT6_NUD_FAIL_HARD = -3,
	RT6_NUD_FAIL_PROBE = -2,
	RT6_NUD_SUCCEED = 1,
};

unsigned int ip6_default_advmss(const struct dst_entry *dst);
void ip6_dst_destroy(struct dst_entry *dst);
void ip6_link_failure(struct sk_buff *skb);
void ip6_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu);
void rt6_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);

/*
 * An entry still referenced when its device goes: it stops holding the
 * device's IPv6 record and holds the loopback device's instead.
 */
void ip6_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int)
{
	struct rt6_info *rt = dst_rt6_info(dst);
	struct inet6_dev *idev = rt->rt6i_idev;
	struct net_device *loopback_dev = dev_net(dev)->loopback_dev;

	if (dev == loopback_dev || !idev || idev->dev != dev)
		return;
	struct inet6_dev *loopback_idev = in6_dev_get(loopback_dev);

	if (loopback_idev) {
		rt->rt6i_idev = loopback_idev;
		in6_dev_put(idev);
	}
}

u32 *ipv6_cow_metrics(struct dst_entry *dst, unsigned long old);
struct dst_entry *ip6_negative_advice(struct dst_entry *dst);
int ip6_dst_gc(struct dst_ops *ops);

/* Copied into every namespace, which counts its own entries. */
constinit struct dst_ops ip6_dst_ops_template = {
	.family = AF_INET6,
	.check = ip6_dst_check,
	.default_advmss = ip6_default_advmss,
	.mtu = ip6_mtu,
	.destroy = ip6_dst_destroy,
	.link_failure = ip6_link_failure,
	.gc_thresh = 1024,
	.update_pmtu = ip6_rt_update_pmtu,
	.redirect = rt6_do_redirect,
	.cow_metrics = ipv6_cow_metrics,
	.ifdown = ip6_dst_ifdown,
	.negative_advice = ip6_negative_advice,
	.neigh_lookup = ip6_neigh_lookup,
	.gc = ip6_dst_gc,
	.local_out = __ip6_local_out,
};

/* A blackhole copy keeps its MTU (its metric, else the device's) and learns nothing from the network. */
unsigned int ip6_blackhole_mtu(const struct dst_entry *dst)
{
	unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);

	return mtu ? mtu : READ_ONCE(dst->dev->mtu);
}

void ip6_rt_blackhole_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *, u32) {}

void ip6_rt_blackhole_redirect(struct dst_entry *, struct sock *, struct sk_buff *) {}

constinit struct dst_ops ip6_dst_blackhole_ops = {
	.family = AF_INET6,
	.check = ip6_dst_check,
	.default_advmss = ip6_default_advmss,
	.mtu = ip6_blackhole_mtu,
	.destroy = ip6_dst_destroy,
	.update_pmtu = ip6_rt_blackhole_update_pmtu,
	.redirect = ip6_rt_blackhole_redirect,
	.cow_metrics = dst_cow_metrics_generic,
	.neigh_lookup = ip6_neigh_lookup,
};

DEFINE_PER_CPU(struct uncached_list, rt6_uncached_list);

void rt6_uncached_list_add(struct rt6_info *rt)
{
	struct uncached_list *ul = this_cpu_ptr(&rt6_uncached_list);

	rt->rt6i_uncached_list = ul;
	SpinLockBh g(ul->lock);
	list_add_tail(&rt->rt6i_uncached, &ul->head);
}

void rt6_uncached_list_del(struct rt6_info *rt)
{
	struct uncached_list *ul = rt->rt6i_uncached_list;

	if (!ul || list_empty(&rt->rt6i_uncached))
		return;
	SpinLockBh g(ul->lock);
	list_del_init(&rt->rt6i_uncached);
}

/* Table locks: lookups come from packet processing, so bottom halves stay off while one is held. */
inline void tb_read_lock(struct fib6_table *t)
{
	local_bh_disable();
	read_lock(&t->tb6_lock);
}
inline void tb_read_unlock(struct fib6_table *t)
{
	read_unlock(&t->tb6_lock);
	local_bh_enable();
}
inline void tb_write_lock(struct fib6_table *t)
{
	local_bh_disable();
	write_lock(&t->tb6_lock);
}
inline void tb_write_unlock(struct fib6_table *t)
{
	write_unlock(&t->tb6_lock);
	local_bh_enable();
}

inline u32 rt6_table_id(const struct rt6_info *rt)
{
	return rt->rt6i_table ? rt->rt6i_table->tb6_id : 0;
}

/*
 * A new entry without per-CPU copies: clones and copies. Nobody holds it
 * yet (count 0): whoever hands it out, a lookup or an insertion, takes the
 * references, and its maker lets go of one that never got anywhere.
 */
struct rt6_info *__ip6_dst_alloc(struct net *net, struct net_device *dev, u32 flags, unsigned short dst_flags)
{
	struct rt6_info *rt = static_cast<struct rt6_info *>(
		dst_alloc(&net->ipv6.ip6_dst_ops, dev, 0, DST_OBSOLETE_FORCE_CHK, dst_flags));

	if (!rt)
		return nullptr;
	memset(reinterpret_cast<char *>(rt) + sizeof(struct dst_entry), 0, sizeof(*rt) - sizeof(struct dst_entry));
	INIT_LIST_HEAD(&rt->rt6i_siblings);
	INIT_LIST_HEAD(&rt->rt6i_uncached);
	rt->rt6i_flags = flags;
	rt->dst.output = ip6_output;
	return rt;
}

/* The same for a route that goes into a table: it gets one empty per-CPU copy slot per CPU. */
struct rt6_info *ip6_dst_alloc(struct net *net, struct net_device *dev, u32 flags, unsigned short dst_flags)
{
	struct rt6_info *rt = __ip6_dst_alloc(net, dev, flags, dst_flags);

	if (!rt)
		return nullptr;
	rt->rt6i_pcpu = alloc_percpu_gfp(struct rt6_info *, GFP_ATOMIC);
	if (!rt->rt6i_pcpu) {
		/* Seen by nobody: it goes at once. */
		dst_destroy(&rt->dst);
		return nullptr;
	}
	int cpu;

	for_each_possible_cpu(cpu)
		*per_cpu_ptr(rt->rt6i_pcpu, cpu) = nullptr;
	return rt;
}

/* Whether the route's metrics lock the metric against what the network reports. */
inline bool rt6_metric_locked(const struct rt6_info *rt, int metric)
{
	return dst_metric_locked(&rt->dst, metric);
}

/* ---- entry operations ---- */

/*
 * A clone or per-CPU copy reads its origin's metrics; when the origin was
 * given a new block (a changed metric), the entry shares the new one.
 * Users of one copy on several processors may find the change at once:
 * the entry's block is swapped by one compare-and-exchange, so exactly one
 * of them takes the new block's reference for it and lets go of the old
 * one. A block the origin let go of meanwhile is not taken (its count may
 * be gone): the next check finds the block that replaced it.
 */
noinline void rt6_dst_share_metrics(struct rt6_info *rt, const struct rt6_info *from)
{
	unsigned long old = READ_ONCE(rt->dst._metrics), newv = 0;
	struct dst_metrics *m;

	rcu_read_lock();
	m = reinterpret_cast<struct dst_metrics *>(READ_ONCE(from->dst._metrics) & ~DST_METRICS_FLAGS);
	if (m) {
		newv = (unsigned long)m | DST_METRICS_READ_ONLY;
		if (m != &dst_default_metrics) {
			if (!atomic_inc_not_zero(&m->refcnt)) {
				rcu_read_unlock();
				return;
			}
			newv |= DST_METRICS_REFCOUNTED;
		}
	}
	rcu_read_unlock();
	if (!__atomic_compare_exchange_n(&rt->dst._metrics, &old, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
		/* Another user swapped it first. */
		old = newv;
	}
	if (old & DST_METRICS_REFCOUNTED)
		dst_metrics_put(reinterpret_cast<struct dst_metrics *>(old & ~DST_METRICS_FLAGS));
}

/* The common case, the same block, is checked in line on every use of a socket's route. */
__always_inline void rt6_dst_from_metrics_check(struct rt6_info *rt)
{
	struct rt6_info *from = rt->from;

	if (!from || (rt->dst._metrics & ~DST_METRICS_FLAGS) == (from->dst._metrics & ~DST_METRICS_FLAGS))
		return;
	rt6_dst_share_metrics(rt, from);
}

__always_inline bool rt6_check(struct rt6_info *rt, u32 cookie)
{
	struct fib6_node *fn;
	bool ok;

	rcu_read_lock();
	fn = READ_ONCE(rt->rt6i_node);
	ok = fn && (!cookie || (u32)READ_ONCE(fn->fn_sernum) == cookie);
	rcu_read_unlock();
	if (!ok || rt6_check_expired(rt))
		return false;
	return true;
}

} // namespace

/* A socket's route stays good while it is in its tree, the tree has not changed under it, and it has not expired. */
struct dst_entry *ip6_dst_check(struct dst_entry *dst, u32 cookie)
{
	struct rt6_info *rt = dst_rt6_info(dst);

	rt6_dst_from_metrics_check(rt);
	if ((rt->rt6i_flags & RT6F_PCPU) || ((rt->dst.flags & DST_NOCACHE) && rt->from)) {
		/* A per-CPU copy or an uncached clone is as good as the tree route it was made from. */
		if (!rt->from || rt6_check_expired(rt) || READ_ONCE(rt->dst.obsolete) != DST_OBSOLETE_FORCE_CHK)
			return nullptr;
		return rt6_check(rt->from, cookie) ? dst : nullptr;
	}
	return rt6_check(rt, cookie) ? dst : nullptr;
}

unsigned int ip6_mtu(const struct dst_entry *dst)
{
	return ip6_mtu_inline(dst);
}

namespace {

unsigned int ip6_default_advmss(const struct dst_entry *dst)
{
	unsigned int mtu = dst_mtu(dst) - (unsigned int)(sizeof(struct ipv6hdr) + 20);

	int min_advmss = dst->dev ? dev_net(dst->dev)->ipv6.ip6_rt_min_advmss : 1220;

	if (mtu < (unsigned int)min_advmss)
		mtu = (unsigned int)min_advmss;
	if (mtu > 65535 - 20)
		mtu = 65535;
	return mtu;
}

void ip6_dst_destroy(struct dst_entry *dst)
{
	struct rt6_info *rt = dst_rt6_info(dst);
	struct rt6_info *from = rt->from;

	if (rt->rt6i_pcpu) {
		free_percpu(rt->rt6i_pcpu);
		rt->rt6i_pcpu = nullptr;
	}
	rt6_uncached_list_del(rt);
	if (rt->rt6i_idev)
		in6_dev_put(rt->rt6i_idev);
	rt->rt6i_idev = nullptr;
	rt->from = nullptr;
	if (from)
		dst_release(&from->dst);
}

/*
 * Writable metrics: a per-CPU copy writes its origin's, a cached clone
 * gets none (its path MTU lives in rt6i_pmtu), others copy on write.
 */
u32 *ipv6_cow_metrics(struct dst_entry *dst, unsigned long old)
{
	struct rt6_info *rt = dst_rt6_info(dst);

	if (rt->rt6i_flags & RT6F_PCPU) {
		struct rt6_info *from = rt->from;

		if (!from)
			return nullptr;
		unsigned long p = READ_ONCE(from->dst._metrics);

		if (!(p & DST_METRICS_READ_ONLY) && (p & ~DST_METRICS_FLAGS))
			return reinterpret_cast<struct dst_metrics *>(p & ~DST_METRICS_FLAGS)->metrics;
		return ipv6_cow_metrics(&from->dst, p);
	}
	if (rt->rt6i_flags & RT6F_CACHE)
		return nullptr;
	return dst_cow_metrics_generic(dst, old);
}

/*
 * A user had trouble with the entry: an expired cached clone goes from its
 * tree, a live one is kept; any other entry is let go so that the user
 * looks up again.
 */
struct dst_entry *ip6_negative_advice(struct dst_entry *dst)
{
	struct rt6_info *rt = dst_rt6_info(dst);

	if (!rt)
		return nullptr;
	if (rt->rt6i_flags & RT6F_CACHE) {
		if (!rt6_check_expired(rt))
			return dst;
		/* The deletion takes the caller's reference. */
		ip6_del_rt(rt);
		return nullptr;
	}
	dst_release(dst);
	return nullptr;
}

/*
 * Called by the allocator while the namespace has more than gc_thresh
 * counted entries: collects cached clones, throttled by gc_min_interval
 * unless the count is past max_size, and refuses the allocation while it
 * still is.
 */
int ip6_dst_gc(struct dst_ops *ops)
{
	struct net *net = container_of(ops, struct net, ipv6.ip6_dst_ops);
	unsigned long now = jiffies;
	int entries = dst_entries_get_fast(ops);

	if (!time_after(now, net->ipv6.ip6_rt_last_gc + (unsigned long)net->ipv6.ip6_rt_gc_min_interval) &&
	    entries <= net->ipv6.ip6_rt_max_size)
		goto out;
	net->ipv6.ip6_rt_gc_expire++;
	fib6_run_gc((unsigned long)net->ipv6.ip6_rt_gc_expire, net, true);
	entries = dst_entries_get_slow(ops);
	if (entries < ops->gc_thresh)
		net->ipv6.ip6_rt_gc_expire = net->ipv6.ip6_rt_gc_timeout >> 1;
out:
	net->ipv6.ip6_rt_gc_expire -= net->ipv6.ip6_rt_gc_expire >> net->ipv6.ip6_rt_gc_elasticity;
	return entries > net->ipv6.ip6_rt_max_size;
}

/* Drop a packet without a usable route, telling the sender. */
int ip6_pkt_drop(struct sk_buff *skb, u8 code, int ipstats_mib_noroutes)
{
	struct net *net = dev_net(skb->dev);
	/* Counted for the namespace and for the device the route sends through. */
	struct inet6_dev *idev = skb_dst(skb) ? ip6_dst_idev(skb_dst(skb)) : nullptr;

	if (ipstats_mib_noroutes == IPSTATS_MIB_INNOROUTES && ipv6_addr_any(&ipv6_hdr(skb)->daddr))
		IP6_INC_STATS(net, idev, IPSTATS_MIB_INADDRERRORS);
	else
		IP6_INC_STATS(net, idev, ipstats_mib_noroutes);
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, code, 0);
	kfree_skb(skb);
	return 0;
}

int ip6_pkt_discard(struct sk_buff *skb)
{
	return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_INNOROUTES);
}

int ip6_pkt_discard_out(struct net *, struct sock *, struct sk_buff *skb)
{
	skb->dev = skb_dst(skb)->dev;
	return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_OUTNOROUTES);
}

int ip6_pkt_prohibit(struct sk_buff *skb)
{
	return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED, IPSTATS_MIB_INNOROUTES);
}

int ip6_pkt_prohibit_out(struct net *, struct sock *, struct sk_buff *skb)
{
	skb->dev = skb_dst(skb)->dev;
	return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED, IPSTATS_MIB_OUTNOROUTES);
}

/* Multicast input: delivered when the receiving device listens on the group. */
int ip6_mc_input(struct sk_buff *skb)
{
	struct inet6_dev *idev = ip6_dst_idev(skb_dst(skb));

	IP6_INC_STATS(dev_net(skb->dev), idev, IPSTATS_MIB_INMCASTPKTS);
	IP6_ADD_STATS(dev_net(skb->dev), idev, IPSTATS_MIB_INMCASTOCTETS, skb->len);
	ip6_mr_input_copy(skb);
	if (!ipv6_chk_mcast_addr(skb->dev, &ipv6_hdr(skb)->daddr, nullptr)) {
		kfree_skb(skb);
		return 0;
	}
	return ip6_input(skb);
}

/* ---- special routes ---- */

/* The metrics of the special routes: all zero, shared read-only, never freed. */
constinit const struct dst_metrics ip6_template_metrics = { {}, ATOMIC_INIT(1) };

/*
 * Each namespace copies these; the copy gets the namespace's operations and
 * the shared metrics, and its device is the namespace's loopback device once
 * that registers.
 */
#define RT6_SPECIAL_TEMPLATE(err, in, out)                                                               \
	{                                                                                                 \
		.dst = { .callback_head = {}, .dev = nullptr, .ops = nullptr, ._metrics = 0, .lwtstate = nullptr, \
			 .expires = 0, .input = (in), .output = (out), .flags = 0, .error = (err),           \
			 .obsolete = DST_OBSOLETE_FORCE_CHK, .__refcnt = ATOMIC_INIT(1), .__use = 1,         \
			 .lastuse = 0, .tclassid = 0 },                                                      \
		.rt6_next = nullptr, .from = nullptr, .rt6i_table = nullptr, .rt6i_node = nullptr,               \
		.rt6i_gateway = {}, .rt6i_siblings = {}, .rt6i_nsiblings = 0, .rt6i_ref = ATOMIC_INIT(1),         \
		.rt6i_dst = {}, .rt6i_src = {}, .rt6i_prefsrc = {}, .rt6i_flags = RT6F_REJECT | RT6F_NONEXTHOP,   \
		.rt6i_uncached = {}, .rt6i_uncached_list = nullptr, .rt6i_idev = nullptr, .rt6i_pcpu = nullptr,   \
		.rt6i_metric = ~0U, .rt6i_pmtu = 0, .rt6i_nfheader_len = 0, .rt6i_protocol = ROUTE_PROTO_KERNEL,       \
		.rt6i_genid = 0,                                                                                  \
	}

constinit const struct rt6_info ip6_null_entry_template =
	RT6_SPECIAL_TEMPLATE(-ENETUNREACH, ip6_pkt_discard, ip6_pkt_discard_out);
constinit const struct rt6_info ip6_prohibit_entry_template =
	RT6_SPECIAL_TEMPLATE(-EACCES, ip6_pkt_prohibit, ip6_pkt_prohibit_out);
constinit const struct rt6_info ip6_blk_hole_entry_template = RT6_SPECIAL_TEMPLATE(-EINVAL, dst_discard, dst_discard_out);

#undef RT6_SPECIAL_TEMPLATE

struct rt6_info *special_route_dup(struct net *net, const struct rt6_info *tmpl)
{
	auto *rt = static_cast<struct rt6_info *>(kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL));

	if (!rt)
		return nullptr;
	rt->dst.ops = &net->ipv6.ip6_dst_ops;
	rt->dst._metrics = (unsigned long)&ip6_template_metrics | DST_METRICS_READ_ONLY;
	rt->dst.lastuse = jiffies;
	INIT_LIST_HEAD(&rt->rt6i_siblings);
	INIT_LIST_HEAD(&rt->rt6i_uncached);
	return rt;
}

/* The namespace's copies live as long as it does: nothing else frees them. */
void special_route_free(struct rt6_info *rt)
{
	if (!rt)
		return;
	if (rt->rt6i_idev)
		in6_dev_put(rt->rt6i_idev);
	/* Metrics a writer made its own go with it; the shared ones stay. */
	dst_release_metrics(&rt->dst);
	/* The loopback device was borrowed, not held. */
	kfree(rt);
}

void bind_special_routes(struct net *net, struct net_device *dev)
{
	struct rt6_info *rts[] = { net->ipv6.ip6_null_entry, net->ipv6.ip6_prohibit_entry,
				   net->ipv6.ip6_blk_hole_entry };

	for (auto *rt : rts) {
		if (!rt)
			continue;
		if (rt->dst.dev != dev) {
			if (rt->rt6i_idev)
				in6_dev_put(rt->rt6i_idev);
			rt->rt6i_idev = nullptr;
			rt->dst.dev = dev;
		}
		/* The device may have had no IPv6 record yet the first time. */
		if (!rt->rt6i_idev)
			rt->rt6i_idev = in6_dev_get(dev);
	}
}

/* ---- route selection ---- */

/* 2 for the wanted interface (or none wanted), 1 for a local route of it, else 0. */
int rt6_check_dev(const struct rt6_info *rt, int oif)
{
	struct net_device *dev = rt->dst.dev;

	if (!oif || dev->ifindex == oif)
		return 2;
	if ((dev->flags & IFF_LOOPBACK) && rt->rt6i_idev && rt->rt6i_idev->dev->ifindex == oif)
		return 1;
	return 0;
}

int rt6_check_neigh(const struct rt6_info *rt)
{
	enum rt6_nud_state ret = RT6_NUD_FAIL_HARD;
	struct neighbour *neigh;

	if ((rt->rt6i_flags & RT6F_NONEXTHOP) || !(rt->rt6i_flags & RT6F_GATEWAY))
		return RT6_NUD_SUCCEED;
	neigh = neigh_lookup(&nd_tbl, &rt->rt6i_gateway, rt->dst.dev);
	if (!neigh)
		return RT6_NUD_SUCCEED;
	read_lock(&neigh->lock);
	if (neigh->nud_state & NUD_VALID)
		ret = RT6_NUD_SUCCEED;
	else if (!(neigh->nud_state & NUD_FAILED))
		ret = RT6_NUD_SUCCEED;
	else
		ret = RT6_NUD_FAIL_PROBE;
	read_unlock(&neigh->lock);
	neigh_release(neigh);
	return ret;
}

/* A probe of a router's reachability, sent from process context. */
struct __rt6_probe_work {
	struct work_struct work;
	struct in6_addr target;
	struct net_device *dev;
};

void rt6_probe_deferred(struct work_struct *w)
{
	auto *work = container_of(w, struct __rt6_probe_work, work);
	struct in6_addr mcaddr;

	addrconf_addr_solict_mult(&work->target, &mcaddr);
	ndisc_send_ns(work->dev, &work->target, &mcaddr, nullptr);
	dev_put(work->dev);
	kfree(work);
}

/*
 * A router whose neighbour entry is not known good is asked again, at most
 * once per rtr_probe_interval: lookups meanwhile may prefer other routers.
 */
void rt6_probe(struct rt6_info *rt)
{
	struct __rt6_probe_work *work = nullptr;
	struct net_device *dev = rt->dst.dev;
	struct neighbour *neigh;

	if (!(rt->rt6i_flags & RT6F_GATEWAY) || !dev)
		return;
	neigh = neigh_lookup(&nd_tbl, &rt->rt6i_gateway, dev);
	if (neigh) {
		if (!(neigh->nud_state & NUD_VALID)) {
			int interval = rt->rt6i_idev ? rt->rt6i_idev->cnf.rtr_probe_interval : 60 * HZ;

			write_lock(&neigh->lock);
			if (!(neigh->nud_state & NUD_VALID) &&
			    time_after(jiffies, neigh->updated + (unsigned long)interval)) {
				work = static_cast<struct __rt6_probe_work *>(kmalloc(sizeof(*work), GFP_ATOMIC));
				if (work)
					__neigh_set_probe_once(neigh);
			}
			write_unlock(&neigh->lock);
		}
		neigh_release(neigh);
	} else {
		work = static_cast<struct __rt6_probe_work *>(kmalloc(sizeof(*work), GFP_ATOMIC));
	}
	if (!work)
		return;
	INIT_WORK(&work->work, rt6_probe_deferred);
	work->target = rt->rt6i_gateway;
	dev_hold(dev);
	work->dev = dev;
	schedule_work(&work->work);
}

/* The router preference of RFC 4191 as a score: high 3, medium 2, low 1, reserved 0. */
int rt6_decode_pref(u32 flags)
{
	switch ((flags & RT6F_PREF_MASK) >> 27) {
	case 1:
		return 3;
	case 0:
		return 2;
	case 3:
		return 1;
	default:
		return 0;
	}
}

int rt6_score_route(const struct rt6_info *rt, int oif, int strict)
{
	int m = rt6_check_dev(rt, oif);

	if (!m && (strict & LOOKUP6_F_IFACE))
		return RT6_NUD_FAIL_HARD;
	m |= rt6_decode_pref(rt->rt6i_flags) << 2;
	if (strict & LOOKUP6_F_REACHABLE) {
		int n = rt6_check_neigh(rt);

		if (n < 0)
			return n;
	}
	return m;
}

struct rt6_info *find_match(struct rt6_info *rt, int oif, int strict, int *mpri, struct rt6_info *match)
{
	struct net_device *dev = rt->dst.dev;
	int m;

	/* A route over a device that is down carries nothing. */
	if (dev && !(dev->flags & IFF_UP) && !(rt->rt6i_flags & RT6F_LOCAL))
		return match;
	if (rt6_check_expired(rt))
		return match;
	m = rt6_score_route(rt, oif, strict);
	if (m == RT6_NUD_FAIL_HARD)
		return match;
	if (strict & LOOKUP6_F_REACHABLE)
		rt6_probe(rt);
	if (m < 0)
		return match;
	if (m > *mpri) {
		*mpri = m;
		match = rt;
	}
	return match;
}

struct rt6_info *find_rr_leaf(struct fib6_node *fn, struct rt6_info *rr_head, u32 metric, int oif, int strict)
{
	struct rt6_info *rt, *match = nullptr, *cont = nullptr;
	int mpri = -1;

	for (rt = rr_head; rt && rt->rt6i_metric == metric; rt = rt->rt6_next)
		match = find_match(rt, oif, strict, &mpri, match);
	if (rt)
		cont = rt;
	for (rt = fn->leaf; rt && rt != rr_head && rt->rt6i_metric == metric; rt = rt->rt6_next)
		match = find_match(rt, oif, strict, &mpri, match);
	if (match || !cont)
		return match;
	for (rt = cont; rt; rt = rt->rt6_next)
		match = find_match(rt, oif, strict, &mpri, match);
	return match;
}

struct rt6_info *rt6_select(struct net *net, struct fib6_node *fn, int oif, int strict)
{
	struct rt6_info *rt0 = fn->rr_ptr, *match;

	if (!rt0)
		fn->rr_ptr = rt0 = fn->leaf;
	if (!rt0)
		return net->ipv6.ip6_null_entry;
	match = find_rr_leaf(fn, rt0, rt0->rt6i_metric, oif, strict);
	return match ? match : net->ipv6.ip6_null_entry;
}

struct rt6_info *rt6_multipath_select(struct rt6_info *match, struct flowi6 *fl6, int oif, int strict)
{
	struct flow_keys keys;
	struct rt6_info *sibling, *next;
	unsigned int route_choosen = __get_hash_from_flowi6(fl6, &keys) % (match->rt6i_nsiblings + 1);

	if (!route_choosen)
		return match;
	list_for_each_entry_safe(sibling, next, &match->rt6i_siblings, rt6i_siblings) {
		if (--route_choosen == 0) {
			if (rt6_score_route(sibling, oif, strict) < 0)
				break;
			return sibling;
		}
	}
	return match;
}

/* From fn up to the next less specific node with routes (through source subtrees); NULL at the root. */
struct fib6_node *fib6_backtrack(struct fib6_node *fn, const struct in6_addr *saddr)
{
	for (;;) {
		struct fib6_node *pn, *sn;

		if (fn->fn_flags & FIB6_NODE_TABLE_ROOT)
			return nullptr;
		pn = fn->parent;
		sn = pn->subtree;
		if (sn && sn != fn)
			fn = fib6_lookup(sn, nullptr, saddr);
		else
			fn = pn;
		if (fn->fn_flags & FIB6_NODE_HAS_ROUTES)
			return fn;
	}
}

inline void rt6_use(struct rt6_info *rt)
{
	dst_hold(&rt->dst);
	dst_use_noref(&rt->dst, jiffies);
}

void ip6_rt_copy_init(struct rt6_info *rt, struct rt6_info *ort);

/* This CPU's copy of a tree route, or NULL; called under the table lock. */
struct rt6_info *rt6_get_pcpu_route(struct rt6_info *rt)
{
	return READ_ONCE(*this_cpu_ptr(rt->rt6i_pcpu));
}

/*
 * Makes and installs this CPU's copy of rt (the caller holds a reference on
 * rt, not the table lock) and returns it with a reference. Without memory
 * the null route is returned; when rt left its tree meanwhile, rt itself.
 * The slot holds no reference: the copy lives as long as its route stays
 * in its tree, and goes with it (rt6_release) once its holders let go.
 */
struct rt6_info *rt6_make_pcpu_route(struct net *net, struct fib6_table *table, struct rt6_info *rt)
{
	struct rt6_info *pcpu_rt = __ip6_dst_alloc(net, rt->dst.dev, 0, rt->dst.flags);

	if (!pcpu_rt) {
		dst_hold(&net->ipv6.ip6_null_entry->dst);
		return net->ipv6.ip6_null_entry;
	}
	ip6_rt_copy_init(pcpu_rt, rt);
	pcpu_rt->rt6i_flags |= RT6F_PCPU;
	tb_read_lock(table);
	if (rt->rt6i_pcpu) {
		struct rt6_info **slot = this_cpu_ptr(rt->rt6i_pcpu);
		struct rt6_info *prev = nullptr;

		if (!__atomic_compare_exchange_n(slot, &prev, pcpu_rt, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
			/* Another user on this CPU was quicker: keep its copy. Ours was seen by nobody. */
			dst_destroy(&pcpu_rt->dst);
			pcpu_rt = prev;
		}
	} else {
		dst_destroy(&pcpu_rt->dst);
		pcpu_rt = rt;
	}
	dst_hold(&pcpu_rt->dst);
	tb_read_unlock(table);
	return pcpu_rt;
}

struct rt6_info *ip6_pol_route(struct net *net, struct fib6_table *table, int oif, struct flowi6 *fl6, int flags)
{
	struct fib6_node *fn, *saved_fn;
	struct rt6_info *rt;
	int strict = flags & (LOOKUP6_F_IFACE | LOOKUP6_F_IGNORE_LINKSTATE);

	if (!net->ipv6.devconf_all->forwarding)
		strict |= LOOKUP6_F_REACHABLE;
	tb_read_lock(table);
	fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
	saved_fn = fn;
	if (fl6->flowi6_flags & FLOW_F_SKIP_NEXTHOP_OIF)
		oif = 0;
redo_rt6_select:
	rt = rt6_select(net, fn, oif, strict);
	if (rt->rt6i_nsiblings)
		rt = rt6_multipath_select(rt, fl6, oif, strict);
	if (rt == net->ipv6.ip6_null_entry) {
		fn = fib6_backtrack(fn, &fl6->saddr);
		if (fn)
			goto redo_rt6_select;
		if (strict & LOOKUP6_F_REACHABLE) {
			/* Every router seemed unreachable: try again without asking. */
			strict &= ~LOOKUP6_F_REACHABLE;
			fn = saved_fn;
			goto redo_rt6_select;
		}
	}
	if (rt == net->ipv6.ip6_null_entry || (rt->rt6i_flags & RT6F_CACHE) || !rt->rt6i_pcpu) {
		rt6_use(rt);
		tb_read_unlock(table);
		rt6_dst_from_metrics_check(rt);
		trace_fib6_table_lookup(net, rt, table->tb6_id, fl6);
		return rt;
	}
	if ((fl6->flowi6_flags & FLOW_F_KNOWN_NEXTHOP) && !(rt->rt6i_flags & RT6F_GATEWAY)) {
		/*
		 * The caller names the next hop itself: a clone for this one
		 * destination, kept in no tree and no cache, so that its last
		 * release frees it. It waits on this CPU's uncached list, where
		 * a departing device finds it.
		 */
		rt6_use(rt);
		tb_read_unlock(table);
		struct rt6_info *uncached_rt = ip6_rt_cache_alloc(rt, &fl6->daddr, nullptr);

		ip6_rt_put(rt);
		if (uncached_rt) {
			rt6_uncached_list_add(uncached_rt);
			uncached_rt->dst.flags |= DST_NOCACHE;
		} else {
			uncached_rt = net->ipv6.ip6_null_entry;
		}
		dst_hold(&uncached_rt->dst);
		trace_fib6_table_lookup(net, uncached_rt, table->tb6_id, fl6);
		return uncached_rt;
	}
	/* A tree route is handed out as this CPU's copy of it, so users do not share its counters. */
	dst_use_noref(&rt->dst, jiffies);
	struct rt6_info *pcpu_rt = rt6_get_pcpu_route(rt);

	if (pcpu_rt) {
		dst_hold(&pcpu_rt->dst);
		rt6_dst_from_metrics_check(pcpu_rt);
		tb_read_unlock(table);
		trace_fib6_table_lookup(net, rt, table->tb6_id, fl6);
		return pcpu_rt;
	}
	dst_hold(&rt->dst);
	tb_read_unlock(table);
	pcpu_rt = rt6_make_pcpu_route(net, table, rt);
	dst_release(&rt->dst);
	trace_fib6_table_lookup(net, pcpu_rt, table->tb6_id, fl6);
	return pcpu_rt;
}

struct rt6_info *ip6_pol_route_input(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags)
{
	return ip6_pol_route(net, table, fl6->flowi6_iif, fl6, flags);
}

struct rt6_info *ip6_pol_route_output(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags)
{
	return ip6_pol_route(net, table, fl6->flowi6_oif, fl6, flags);
}

struct rt6_info *rt6_device_match(struct net *net, struct rt6_info *rt, const struct in6_addr *saddr, int oif,
				  int flags)
{
	struct rt6_info *local = nullptr, *sprt;

	if (!oif && ipv6_addr_any(saddr))
		return rt;
	for (sprt = rt; sprt; sprt = sprt->rt6_next) {
		struct net_device *dev = sprt->dst.dev;

		if (oif) {
			if (dev->ifindex == oif)
				return sprt;
			if (dev->flags & IFF_LOOPBACK) {
				if (!sprt->rt6i_idev || sprt->rt6i_idev->dev->ifindex != oif) {
					if (flags & LOOKUP6_F_IFACE)
						continue;
					if (local && local->rt6i_idev && local->rt6i_idev->dev->ifindex == oif)
						continue;
				}
				local = sprt;
			}
		} else if (ipv6_chk_addr(net, saddr, dev, flags & LOOKUP6_F_IFACE)) {
			return sprt;
		}
	}
	if (oif) {
		if (local)
			return local;
		if (flags & LOOKUP6_F_IFACE)
			return net->ipv6.ip6_null_entry;
	}
	return rt;
}

inline int lookup_flags_for(const struct in6_addr *daddr)
{
	int type = ipv6_addr_type(daddr);

	return (type & (ADDR6T_MULTICAST | ADDR6T_LINKLOCAL | ADDR6T_LOOPBACK)) ? LOOKUP6_F_IFACE : 0;
}

struct rt6_info *ip6_route_input_lookup(struct net *net, struct net_device *dev, struct flowi6 *fl6, int flags)
{
	flags |= lookup_flags_for(&fl6->daddr);
	return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_input);
}

/* ---- cached clones ---- */

void ip6_rt_copy_init(struct rt6_info *rt, struct rt6_info *ort)
{
	rt->dst.input = ort->dst.input;
	rt->dst.output = ort->dst.output;
	rt->rt6i_dst = ort->rt6i_dst;
	rt->dst.error = ort->dst.error;
	rt->rt6i_idev = ort->rt6i_idev;
	if (rt->rt6i_idev)
		in6_dev_hold(rt->rt6i_idev);
	rt->dst.lastuse = jiffies;
	rt->rt6i_gateway = ort->rt6i_gateway;
	rt->rt6i_flags = ort->rt6i_flags & ~RT6F_EXPIRES;
	BUG_ON(ort->from);
	dst_hold(&ort->dst);
	rt->from = ort;
	/* Without the table lock: the origin's block is taken only while the origin still holds it. */
	rt6_dst_share_metrics(rt, ort);
	rt->rt6i_metric = ort->rt6i_metric;
	rt->rt6i_src = ort->rt6i_src;
	rt->rt6i_prefsrc = ort->rt6i_prefsrc;
	rt->rt6i_table = ort->rt6i_table;
	rt->rt6i_protocol = ort->rt6i_protocol;
}

/* The route for a path MTU: a clone when the route is a tree route, the route itself when already one. */
bool rt6_cache_allowed_for_pmtu(const struct rt6_info *rt)
{
	return !(rt->rt6i_flags & RT6F_CACHE) && ((rt->rt6i_flags & RT6F_PCPU) || READ_ONCE(rt->rt6i_node));
}

void rt6_update_expires(struct rt6_info *rt, int timeout)
{
	unsigned long expires;

	if (!(rt->rt6i_flags & RT6F_EXPIRES)) {
		for (struct rt6_info *from = rt->from; from; from = from->from) {
			if (from->rt6i_flags & RT6F_EXPIRES) {
				rt->dst.expires = from->dst.expires;
				break;
			}
		}
	}
	expires = jiffies + (unsigned long)timeout;
	if (!expires)
		expires = 1;
	if (!(rt->rt6i_flags & RT6F_EXPIRES) || !rt->dst.expires || time_before(expires, rt->dst.expires))
		rt->dst.expires = expires;
	rt->rt6i_flags |= RT6F_EXPIRES;
}

void rt6_do_update_pmtu(struct rt6_info *rt, u32 mtu)
{
	struct net *net = dev_net(rt->dst.dev);

	rt->rt6i_flags |= RT6F_MODIFIED;
	rt->rt6i_pmtu = mtu;
	rt6_update_expires(rt, net->ipv6.ip6_rt_mtu_expires);
}

void __ip6_rt_update_pmtu(struct dst_entry *dst, const struct ipv6hdr *iph, u32 mtu)
{
	struct rt6_info *rt6 = dst_rt6_info(dst);

	if (rt6->rt6i_flags & RT6F_LOCAL)
		return;
	if (dst_metric_locked(dst, RTAX_MTU))
		return;
	if (mtu < IPV6_MIN_MTU)
		mtu = IPV6_MIN_MTU;
	if (mtu >= dst_mtu(dst))
		return;
	if (!rt6_cache_allowed_for_pmtu(rt6)) {
		rt6_do_update_pmtu(rt6, mtu);
		/* The clone's node changes serial, so sockets holding it look again. */
		if (struct fib6_node *fn = READ_ONCE(rt6->rt6i_node))
			WRITE_ONCE(fn->fn_sernum, fib6_new_sernum(dev_net(dst->dev)));
	} else if (iph) {
		struct rt6_info *nrt6 = ip6_rt_cache_alloc(rt6, &iph->daddr, &iph->saddr);

		if (nrt6) {
			rt6_do_update_pmtu(nrt6, mtu);
			/* A failed insertion has let go of the clone already. */
			ip6_ins_rt(nrt6);
		}
	}
}

void ip6_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
	struct ipv6hdr h = {};
	const struct ipv6hdr *iph = nullptr;

	if (skb) {
		iph = ipv6_hdr(skb);
	} else if (sk) {
		/* Without a packet the socket names the path: its peer and its own address. */
		h.daddr = sk->sk_v6_daddr;
		h.saddr = inet6_sk(sk)->saddr;
		iph = &h;
	}
	__ip6_rt_update_pmtu(dst, iph, mtu);
}

/* ---- redirects ---- */

struct rt6_info *__ip6_route_redirect(struct net *net, struct fib6_table *table, struct flowi6 *fl6,
				      const struct in6_addr *gw)
{
	struct rt6_info *rt;
	struct fib6_node *fn;

	tb_read_lock(table);
	fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
restart:
	for (rt = fn->leaf; rt; rt = rt->rt6_next) {
		if (rt6_check_expired(rt))
			continue;
		if (rt->dst.error)
			break;
		if (!(rt->rt6i_flags & RT6F_GATEWAY))
			continue;
		if (fl6->flowi6_oif != rt->dst.dev->ifindex)
			continue;
		if (!ipv6_addr_equal(gw, &rt->rt6i_gateway))
			continue;
		break;
	}
	if (!rt)
		rt = net->ipv6.ip6_null_entry;
	else if (rt->dst.error) {
		rt = net->ipv6.ip6_null_entry;
		goto out;
	}
	if (rt == net->ipv6.ip6_null_entry) {
		fn = fib6_backtrack(fn, &fl6->saddr);
		if (fn)
			goto restart;
	}
out:
	dst_hold(&rt->dst);
	tb_read_unlock(table);
	trace_fib6_table_lookup(net, rt, table->tb6_id, fl6);
	return rt;
}

/* The rule walk hands the table lookup a flow only: the router travels behind it. */
struct ip6rd_flowi {
	struct flowi6 fl6;
	struct in6_addr gateway;
};

struct rt6_info *ip6_pol_route_redirect(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int)
{
	return __ip6_route_redirect(net, table, fl6, &reinterpret_cast<struct ip6rd_flowi *>(fl6)->gateway);
}

struct rt6_info *ip6_route_redirect(struct net *net, const struct flowi6 *fl6, const struct in6_addr *gateway)
{
	struct ip6rd_flowi rdfl;

	rdfl.fl6 = *fl6;
	rdfl.gateway = *gateway;
	return fib6_rule_lookup(net, &rdfl.fl6, LOOKUP6_F_HAS_SADDR, ip6_pol_route_redirect);
}

/*
 * A router told us of a better first hop for one destination: the route
 * that took the packet there gets a /128 clone leading to the target.
 */
void rt6_do_redirect(struct dst_entry *dst, struct sock *, struct sk_buff *skb)
{
	auto *msg = reinterpret_cast<struct rd_msg *>(skb_transport_header(skb));
	int optlen = (int)(skb_tail_pointer(skb) - skb_transport_header(skb)) - (int)sizeof(struct rd_msg);
	struct rt6_info *rt, *nrt;
	struct inet6_dev *in6_dev;
	struct neighbour *neigh;
	const u8 *lladdr = nullptr;
	bool on_link = false;
	const u8 *opt;

	if (optlen < 0) {
		pr_debug("IPv6: rt6_do_redirect: packet too short\n");
		return;
	}
	if (ipv6_addr_is_multicast(&msg->dest)) {
		pr_debug("IPv6: rt6_do_redirect: destination address is multicast\n");
		return;
	}
	if (ipv6_addr_equal(&msg->dest, &msg->target)) {
		on_link = true;
	} else if (ipv6_addr_type(&msg->target) != (ADDR6T_UNICAST | ADDR6T_LINKLOCAL)) {
		pr_debug("IPv6: rt6_do_redirect: target address is not link-local unicast\n");
		return;
	}
	in6_dev = __in6_dev_get(skb->dev);
	if (!in6_dev || in6_dev->cnf.forwarding || !in6_dev->cnf.accept_redirects)
		return;
	/* The options: each sound, and a target link-layer address of exactly the device's size. */
	opt = msg->opt;
	for (int left = optlen; left > 0;) {
		int l = left >= 2 ? opt[1] << 3 : 0;

		if (!l || l > left) {
			pr_debug("IPv6: rt6_redirect: invalid ND options\n");
			return;
		}
		if (opt[0] == ND_OPT_TARGET_LL_ADDR) {
			if (l != (int)((2 + skb->dev->addr_len + 7) & ~7)) {
				pr_debug("IPv6: rt6_redirect: invalid link-layer address length\n");
				return;
			}
			lladdr = opt + 2;
		}
		left -= l;
		opt += l;
	}
	rt = dst_rt6_info(dst);
	if (rt->rt6i_flags & RT6F_REJECT) {
		pr_debug("IPv6: rt6_redirect: source isn't a valid nexthop for redirect target\n");
		return;
	}
	neigh = neigh_lookup(&nd_tbl, &msg->target, skb->dev);
	if (!neigh) {
		neigh = __neigh_create(&nd_tbl, &msg->target, skb->dev, true);
		if (IS_ERR(neigh))
			return;
	}
	neigh_update(neigh, lladdr, NUD_STALE,
		     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
			     (on_link ? 0 : (NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER)));
	nrt = ip6_rt_cache_alloc(rt, &msg->dest, nullptr);
	if (!nrt)
		goto out;
	nrt->rt6i_flags = RT6F_GATEWAY | RT6F_UP | RT6F_DYNAMIC | RT6F_CACHE;
	if (on_link)
		nrt->rt6i_flags &= ~RT6F_GATEWAY;
	nrt->rt6i_gateway = msg->target;
	/* A failed insertion has let go of the clone already. */
	if (ip6_ins_rt(nrt))
		goto out;
	{
		struct netevent_redirect netevent = { &rt->dst, &nrt->dst, neigh, &msg->dest };

		call_netevent_notifiers(NETEVENT_REDIRECT, &netevent);
	}
	/* The clone replaces an older one for the destination; the caller keeps its reference. */
	if (rt->rt6i_flags & RT6F_CACHE) {
		dst_hold(&rt->dst);
		ip6_del_rt(rt);
	}
out:
	neigh_release(neigh);
}

/* ---- link failure ---- */

void ip6_link_failure(struct sk_buff *skb)
{
	struct rt6_info *rt;

	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0);
	rt = skb_dst(skb) ? dst_rt6_info(skb_dst(skb)) : nullptr;
	if (!rt)
		return;
	if (rt->rt6i_flags & RT6F_CACHE) {
		/* The packet keeps its reference: the deletion gets one of its own. */
		dst_hold(&rt->dst);
		ip6_del_rt(rt);
	} else if (rt->rt6i_flags & RT6F_DEFAULT) {
		if ((rt->rt6i_flags & RT6F_PCPU) && rt->from)
			rt = rt->from;
		rcu_read_lock();
		if (struct fib6_node *fn = READ_ONCE(rt->rt6i_node))
			WRITE_ONCE(fn->fn_sernum, -1);
		rcu_read_unlock();
	}
}

/* ---- insertion and deletion ---- */

int __ip6_ins_rt(struct rt6_info *rt, struct nl_info *info, struct mx6_config *mxc)
{
	struct fib6_table *table = rt->rt6i_table;
	int err;

	if (!table) {
		/* As a failed insertion would: the route is let go of unless its maker keeps it. */
		if (!(rt->dst.flags & DST_NOCACHE))
			dst_free(&rt->dst);
		return -ENOBUFS;
	}
	tb_write_lock(table);
	err = fib6_add(&table->tb6_root, rt, info, mxc);
	tb_write_unlock(table);
	return err;
}

/* Takes rt out of its tree; the caller's reference on it is dropped whatever the result. */
int __ip6_del_rt(struct rt6_info *rt, struct nl_info *info)
{
	struct net *net = info->nl_net;
	struct fib6_table *table = rt->rt6i_table;
	int err = -ENOENT;

	if (rt == net->ipv6.ip6_null_entry || (rt->dst.flags & DST_NOCACHE) || !table)
		goto out;
	tb_write_lock(table);
	err = fib6_del(rt, info);
	tb_write_unlock(table);
out:
	ip6_rt_put(rt);
	return err;
}

/* ---- building routes ---- */

int ip6_route_info_create(struct fib6_config *cfg, struct rt6_info **rt_ret)
{
	struct net *net = cfg->fc_net;
	struct net_device *dev = nullptr;
	struct inet6_dev *idev = nullptr;
	struct fib6_table *table;
	struct rt6_info *rt = nullptr;
	int addr_type, err = -EINVAL;

	if (cfg->fc_flags & RT6F_PCPU)
		goto out;
	if (cfg->fc_dst_len < 0 || cfg->fc_dst_len > 128 || cfg->fc_src_len < 0 || cfg->fc_src_len > 128)
		goto out;
	if (cfg->fc_ifindex) {
		err = -ENODEV;
		dev = dev_get_by_index(net, cfg->fc_ifindex);
		if (!dev)
			goto out;
		idev = in6_dev_get(dev);
		if (!idev)
			goto out;
	}
	if (cfg->fc_metric == 0)
		cfg->fc_metric = 1024;
	err = -ENOBUFS;
	if (cfg->fc_nlh && !(cfg->fc_nlh->nlmsg_flags & NLM_F_CREATE)) {
		table = fib6_get_table(net, cfg->fc_table);
		if (!table) {
			pr_warn("IPv6: NLM_F_CREATE should be specified when creating new route\n");
			table = fib6_new_table(net, cfg->fc_table);
		}
	} else {
		table = fib6_new_table(net, cfg->fc_table);
	}
	if (!table)
		goto out;
	err = -ENOMEM;
	rt = ip6_dst_alloc(net, nullptr, 0, (cfg->fc_flags & RT6F_ADDRCONF) ? 0 : DST_NOCOUNT);
	if (!rt)
		goto out;
	/* A lifetime past what the clock can tell from the past would read as expired: it is capped. */
	if (cfg->fc_flags & RT6F_EXPIRES)
		rt6_set_expires(rt, jiffies + min(cfg->fc_expires, (unsigned long)MAX_JIFFY_OFFSET));
	else
		rt6_clean_expires(rt);
	if (cfg->fc_protocol == ROUTE_PROTO_UNSPEC)
		cfg->fc_protocol = ROUTE_PROTO_BOOT;
	rt->rt6i_protocol = (u8)cfg->fc_protocol;
	addr_type = ipv6_addr_type(&cfg->fc_dst);
	if (addr_type & ADDR6T_MULTICAST)
		rt->dst.input = ip6_mc_input;
	else if (cfg->fc_flags & RT6F_LOCAL)
		rt->dst.input = ip6_input;
	else
		rt->dst.input = ip6_forward;
	rt->dst.output = ip6_output;
	ipv6_addr_prefix(&rt->rt6i_dst.addr, &cfg->fc_dst, cfg->fc_dst_len);
	rt->rt6i_dst.plen = cfg->fc_dst_len;
	if (rt->rt6i_dst.plen == 128)
		rt->dst.flags |= DST_HOST;
	ipv6_addr_prefix(&rt->rt6i_src.addr, &cfg->fc_src, cfg->fc_src_len);
	rt->rt6i_src.plen = cfg->fc_src_len;
	rt->rt6i_metric = cfg->fc_metric;

	/* Routes through the loopback device that are not local ones carry nothing: they reject. */
	if ((cfg->fc_flags & RT6F_REJECT) || (dev && (dev->flags & IFF_LOOPBACK) && !(addr_type & ADDR6T_LOOPBACK) &&
					     !(cfg->fc_flags & RT6F_LOCAL))) {
		if (dev != net->loopback_dev) {
			if (dev) {
				dev_put(dev);
				in6_dev_put(idev);
			}
			dev = net->loopback_dev;
			dev_hold(dev);
			idev = in6_dev_get(dev);
			if (!idev) {
				err = -ENODEV;
				goto out;
			}
		}
		rt->rt6i_flags = RT6F_REJECT | RT6F_NONEXTHOP;
		switch (cfg->fc_type) {
		case RTN_BLACKHOLE:
			rt->dst.error = -EINVAL;
			rt->dst.output = dst_discard_out;
			rt->dst.input = dst_discard;
			break;
		case RTN_PROHIBIT:
			rt->dst.error = -EACCES;
			rt->dst.output = ip6_pkt_prohibit_out;
			rt->dst.input = ip6_pkt_prohibit;
			break;
		case RTN_THROW:
		case RTN_UNREACHABLE:
		default:
			rt->dst.error = (short)(cfg->fc_type == RTN_THROW	  ? -EAGAIN
						: cfg->fc_type == RTN_UNREACHABLE ? -EHOSTUNREACH
										  : -ENETUNREACH);
			rt->dst.output = ip6_pkt_discard_out;
			rt->dst.input = ip6_pkt_discard;
			break;
		}
		goto install_route;
	}

	if (cfg->fc_flags & RT6F_GATEWAY) {
		const struct in6_addr *gw_addr = &cfg->fc_gateway;
		int gwa_type = ipv6_addr_type(gw_addr);

		err = -EINVAL;
		if (ipv6_chk_addr_and_flags(net, gw_addr, (gwa_type & ADDR6T_LINKLOCAL) ? dev : nullptr, 0, 0))
			goto out;
		rt->rt6i_gateway = *gw_addr;
		if (gwa_type != (ADDR6T_LINKLOCAL | ADDR6T_UNICAST)) {
			struct rt6_info *grt = nullptr;

			/* The gateway must be on a link of ours: a route to it without a gateway of its own. */
			if (!(gwa_type & ADDR6T_UNICAST))
				goto out;
			if (cfg->fc_table) {
				struct fib6_table *gtable = fib6_get_table(net, cfg->fc_table);
				struct flowi6 fl6 = {};

				fl6.daddr = *gw_addr;
				fl6.flowi6_oif = cfg->fc_ifindex;
				int gflags = LOOKUP6_F_IFACE | LOOKUP6_F_IGNORE_LINKSTATE;

				if (!ipv6_addr_any(&cfg->fc_prefsrc)) {
					fl6.saddr = cfg->fc_prefsrc;
					gflags |= LOOKUP6_F_HAS_SADDR;
				}
				if (gtable)
					grt = ip6_pol_route(net, gtable, cfg->fc_ifindex, &fl6, gflags);
				if (grt && (grt == net->ipv6.ip6_null_entry || (grt->rt6i_flags & RT6F_GATEWAY) ||
					    (dev && dev != grt->dst.dev))) {
					ip6_rt_put(grt);
					grt = nullptr;
				}
			}
			if (!grt)
				grt = rt6_lookup(net, gw_addr, nullptr, cfg->fc_ifindex, 1);
			err = -EHOSTUNREACH;
			if (!grt)
				goto out;
			if (dev) {
				if (dev != grt->dst.dev) {
					ip6_rt_put(grt);
					goto out;
				}
			} else {
				dev = grt->dst.dev;
				idev = grt->rt6i_idev;
				dev_hold(dev);
				if (idev)
					in6_dev_hold(idev);
			}
			if (!(grt->rt6i_flags & RT6F_GATEWAY))
				err = 0;
			ip6_rt_put(grt);
			if (err)
				goto out;
		}
		err = -EINVAL;
		if (!dev || (dev->flags & IFF_LOOPBACK))
			goto out;
	}
	err = -ENODEV;
	if (!dev || !idev)
		goto out;
	if (!ipv6_addr_any(&cfg->fc_prefsrc)) {
		if (!ipv6_chk_addr_and_flags(net, &cfg->fc_prefsrc, dev, 0, IFA6F_TENTATIVE)) {
			err = -EINVAL;
			goto out;
		}
		rt->rt6i_prefsrc.addr = cfg->fc_prefsrc;
		rt->rt6i_prefsrc.plen = 128;
	} else {
		rt->rt6i_prefsrc.plen = 0;
	}
	rt->rt6i_flags = cfg->fc_flags;

install_route:
	rt->dst.dev = dev;
	rt->rt6i_idev = idev;
	rt->rt6i_table = table;
	cfg->fc_net = dev_net(dev);
	*rt_ret = rt;
	return 0;
out:
	if (dev)
		dev_put(dev);
	if (idev)
		in6_dev_put(idev);
	if (rt)
		dst_free(&rt->dst);
	return err;
}

int ip6_convert_metrics(struct mx6_config *mxc, const struct fib6_config *cfg)
{
	const struct nlattr *nla;
	bool ecn_ca = false;
	u32 *mp;
	int remaining;

	if (!cfg->fc_mx)
		return 0;
	mp = static_cast<u32 *>(kzalloc(sizeof(u32) * RTAX_MAX, GFP_KERNEL));
	if (!mp)
		return -ENOMEM;
	nla_for_each_attr(nla, cfg->fc_mx, cfg->fc_mx_len, remaining) {
		int type = nla_type(nla);
		u32 val;

		if (!type)
			continue;
		if (type > RTAX_MAX)
			goto err;
		if (type == RTAX_CC_ALGO) {
			/* A congestion control by name, kept as its key. */
			char name[TCP_CA_NAME_MAX];

			nla_strlcpy(name, nla, sizeof(name));
			val = tcp_ca_get_key_by_name(name, &ecn_ca);
			if (!val)
				goto err;
		} else {
			if (nla_len(nla) < 4)
				goto err;
			val = nla_get_u32(nla);
		}
		if (type == RTAX_HOPLIMIT && val > 255)
			val = 255;
		if (type == RTAX_FEATURES && (val & ~RTAX_FEATURE_MASK))
			goto err;
		mp[type - 1] = val;
		mxc->mx_valid |= 1U << (type - 1);
	}
	if (ecn_ca) {
		mp[RTAX_FEATURES - 1] |= DST_FEATURE_ECN_CA;
		mxc->mx_valid |= 1U << (RTAX_FEATURES - 1);
	}
	mxc->mx = mp;
	return 0;
err:
	kfree(mp);
	return -EINVAL;
}

} // namespace

/* ---- the lookups ---- */

void ip6_route_input(struct sk_buff *skb)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	struct net *net = dev_net(skb->dev);
	struct flowi6 fl6 = {};

	fl6.flowi6_iif = skb->dev->ifindex;
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;
	fl6.flowlabel = ip6_flowinfo(iph);
	fl6.flowi6_mark = skb->mark;
	fl6.flowi6_proto = iph->nexthdr;
	skb_dst_drop(skb);
	skb_dst_set(skb, &ip6_route_input_lookup(net, skb->dev, &fl6, LOOKUP6_F_HAS_SADDR)->dst);
}
EXPORT_SYMBOL(ip6_route_input);

struct dst_entry *ip6_route_output_flags(struct net *net, const struct sock *sk, struct flowi6 *fl6, int flags)
{
	fl6->flowi6_iif = 1; /* the loopback device: a locally sent packet */
	if ((sk && sk->sk_bound_dev_if) || lookup_flags_for(&fl6->daddr) ||
	    (fl6->flowi6_oif && ipv6_addr_any(&fl6->saddr)))
		flags |= LOOKUP6_F_IFACE;
	if (!ipv6_addr_any(&fl6->saddr))
		flags |= LOOKUP6_F_HAS_SADDR;
	return &fib6_rule_lookup(net, fl6, flags, ip6_pol_route_output)->dst;
}
EXPORT_SYMBOL(ip6_route_output_flags);

struct rt6_info *ip6_pol_route_lookup(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags)
{
	struct fib6_node *fn;
	struct rt6_info *rt;

	tb_read_lock(table);
	fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
restart:
	rt = fn->leaf;
	rt = rt6_device_match(net, rt, &fl6->saddr, fl6->flowi6_oif, flags);
	if (rt->rt6i_nsiblings && fl6->flowi6_oif == 0)
		rt = rt6_multipath_select(rt, fl6, fl6->flowi6_oif, flags);
	if (rt == net->ipv6.ip6_null_entry) {
		fn = fib6_backtrack(fn, &fl6->saddr);
		if (fn)
			goto restart;
	}
	rt6_use(rt);
	tb_read_unlock(table);
	trace_fib6_table_lookup(net, rt, table->tb6_id, fl6);
	return rt;
}
EXPORT_SYMBOL_GPL(ip6_pol_route_lookup);

struct dst_entry *ip6_route_lookup(struct net *net, struct flowi6 *fl6, int flags)
{
	return &fib6_rule_lookup(net, fl6, flags, ip6_pol_route_lookup)->dst;
}
EXPORT_SYMBOL_GPL(ip6_route_lookup);

struct rt6_info *rt6_lookup(struct net *net, const struct in6_addr *daddr, const struct in6_addr *saddr, int oif,
			    int strict)
{
	struct flowi6 fl6 = {};
	struct rt6_info *rt;
	int flags = strict ? LOOKUP6_F_IFACE : 0;

	fl6.flowi6_oif = oif;
	fl6.daddr = *daddr;
	if (saddr) {
		fl6.saddr = *saddr;
		flags |= LOOKUP6_F_HAS_SADDR;
	}
	rt = dst_rt6_info(ip6_route_lookup(net, &fl6, flags));
	if (rt->dst.error) {
		ip6_rt_put(rt);
		return nullptr;
	}
	return rt;
}
EXPORT_SYMBOL(rt6_lookup);

struct rt6_info *ip6_rt_cache_alloc(struct rt6_info *ort, const struct in6_addr *daddr,
				    const struct in6_addr *saddr)
{
	struct rt6_info *rt;

	if (ort->rt6i_flags & (RT6F_CACHE | RT6F_PCPU))
		ort = ort->from;
	if (!ort)
		return nullptr;
	rt = __ip6_dst_alloc(dev_net(ort->dst.dev), ort->dst.dev, 0, 0);
	if (!rt)
		return nullptr;
	ip6_rt_copy_init(rt, ort);
	rt->rt6i_flags |= RT6F_CACHE;
	rt->rt6i_metric = 0;
	rt->dst.flags |= DST_HOST;
	rt->rt6i_dst.addr = *daddr;
	rt->rt6i_dst.plen = 128;
	if (!(ort->rt6i_flags & (RT6F_GATEWAY | RT6F_NONEXTHOP))) {
		if (ort->rt6i_dst.plen != 128 && ipv6_addr_equal(&ort->rt6i_dst.addr, daddr))
			rt->rt6i_flags |= RT6F_ANYCAST;
		if (rt->rt6i_src.plen && saddr) {
			rt->rt6i_src.addr = *saddr;
			rt->rt6i_src.plen = 128;
		}
	}
	return rt;
}
EXPORT_SYMBOL_GPL(ip6_rt_cache_alloc);

struct dst_entry *ip6_blackhole_route(struct net *, struct dst_entry *orig)
{
	struct rt6_info *ort = dst_rt6_info(orig);
	struct rt6_info *rt = static_cast<struct rt6_info *>(
		dst_alloc(&ip6_dst_blackhole_ops, orig->dev, 1, DST_OBSOLETE_NONE, 0));
	struct dst_metrics *m = nullptr;

	if (rt) {
		memset(reinterpret_cast<char *>(rt) + sizeof(struct dst_entry), 0,
		       sizeof(*rt) - sizeof(struct dst_entry));
		INIT_LIST_HEAD(&rt->rt6i_siblings);
		INIT_LIST_HEAD(&rt->rt6i_uncached);
		m = static_cast<struct dst_metrics *>(kmalloc(sizeof(*m), GFP_ATOMIC));
	}
	if (!m) {
		if (rt) {
			/* Seen by nobody: dropping our reference leaves it unheld, and it goes. */
			dst_release(&rt->dst);
			dst_free(&rt->dst);
		}
		dst_release(orig);
		return static_cast<struct dst_entry *>(ERR_PTR(-ENOMEM));
	}
	rt->dst.__use = 1;
	rt->dst.input = dst_discard;
	rt->dst.output = dst_discard_out;
	atomic_set(&m->refcnt, 1);
	memcpy(m->metrics, dst_metrics_ptr(orig), sizeof(m->metrics));
	rt->dst._metrics = (unsigned long)m | DST_METRICS_REFCOUNTED;
	rt->rt6i_idev = ort->rt6i_idev;
	if (rt->rt6i_idev)
		in6_dev_hold(rt->rt6i_idev);
	rt->rt6i_gateway = ort->rt6i_gateway;
	rt->rt6i_flags = ort->rt6i_flags & ~RT6F_PCPU;
	rt->rt6i_metric = 0;
	rt->rt6i_dst = ort->rt6i_dst;
	rt->rt6i_src = ort->rt6i_src;
	/* Dead from the start: the collector frees it once the caller lets go. */
	dst_free(&rt->dst);
	dst_release(orig);
	return &rt->dst;
}
EXPORT_SYMBOL_GPL(ip6_blackhole_route);

u32 rt6_get_cookie(const struct rt6_info *rt)
{
	const struct fib6_node *fn;
	u32 cookie = 0;

	/* A per-processor or uncached copy is as current as the tree route it came from. */
	if (((rt->rt6i_flags & RT6F_PCPU) || !list_empty(&rt->rt6i_uncached)) && rt->from)
		rt = rt->from;
	rcu_read_lock();
	fn = READ_ONCE(rt->rt6i_node);
	if (fn)
		cookie = (u32)READ_ONCE(fn->fn_sernum);
	rcu_read_unlock();
	return cookie;
}
EXPORT_SYMBOL_GPL(rt6_get_cookie);

void ip6_update_pmtu(struct sk_buff *skb, struct net *net, __be32 mtu, int oif, u32 mark)
{
	const struct ipv6hdr *iph = reinterpret_cast<const struct ipv6hdr *>(skb->data);
	struct dst_entry *dst;
	struct flowi6 fl6 = {};

	fl6.flowi6_oif = oif;
	/* Unmarked, the report follows the mark of the packet it came in, when the namespace says so. */
	fl6.flowi6_mark = mark ? mark : (net->ipv6.sysctl_fwmark_reflect ? skb->mark : 0);
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;
	fl6.flowlabel = ip6_flowinfo(iph);
	dst = ip6_route_output(net, nullptr, &fl6);
	if (!dst->error)
		__ip6_rt_update_pmtu(dst, iph, __builtin_bswap32(mtu));
	dst_release(dst);
}
EXPORT_SYMBOL_GPL(ip6_update_pmtu);

/*
 * A datagram socket's report: the path learns the MTU as above, and the
 * socket's own cached route, made stale by the new clone, is looked up
 * again at once.
 */
void ip6_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, __be32 mtu)
{
	ip6_update_pmtu(skb, sock_net(sk), mtu, sk->sk_bound_dev_if, sk->sk_mark);
	struct dst_entry *dst = sk_dst_get(sk);

	if (!dst)
		return;
	if (dst->obsolete && !dst->ops->check(dst, inet6_sk(sk)->dst_cookie)) {
		bh_lock_sock(sk);
		if (!sock_owned_by_user(sk) && !ipv6_addr_v4mapped(&sk->sk_v6_daddr))
			ip6_datagram_dst_update(sk, false);
		bh_unlock_sock(sk);
	}
	dst_release(dst);
}
EXPORT_SYMBOL_GPL(ip6_sk_update_pmtu);

/*
 * A redirect that quotes the packet it is about (its header at the
 * packet's data): the route of that packet's flow through the redirecting
 * router (the received packet's source) is redirected.
 */
void ip6_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark)
{
	const struct ipv6hdr *iph = reinterpret_cast<const struct ipv6hdr *>(skb->data);
	struct dst_entry *dst;
	struct flowi6 fl6 = {};

	fl6.flowi6_iif = 1;
	/*
	 * Only a route through the link the redirect came in on can be
	 * redirected: a sender bound to no device names that one.
	 */
	fl6.flowi6_oif = oif ? oif : skb->dev->ifindex;
	fl6.flowi6_mark = mark;
	fl6.daddr = iph->daddr;
	fl6.saddr = iph->saddr;
	fl6.flowlabel = ip6_flowinfo(iph);
	dst = &ip6_route_redirect(net, &fl6, &ipv6_hdr(skb)->saddr)->dst;
	rt6_do_redirect(dst, nullptr, skb);
	dst_release(dst);
}
EXPORT_SYMBOL_GPL(ip6_redirect);

/*
 * The neighbour an entry sends to: its gateway, else the packet's
 * destination, else daddr; made when there is none yet (may be an error).
 */
struct neighbour *ip6_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
	const struct rt6_info *rt = reinterpret_cast<const struct rt6_info *>(dst);
	const void *key = daddr;
	struct neighbour *n;

	if (!ipv6_addr_any(&rt->rt6i_gateway))
		key = &rt->rt6i_gateway;
	else if (skb)
		key = &ipv6_hdr(skb)->daddr;
	rcu_read_lock_bh();
	n = neigh_lookup(&nd_tbl, key, dst->dev);
	rcu_read_unlock_bh();
	if (n)
		return n;
	return __neigh_create(&nd_tbl, key, dst->dev, true);
}
EXPORT_SYMBOL_GPL(ip6_neigh_lookup);

void ip6_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
	ip6_redirect(skb, sock_net(sk), sk->sk_bound_dev_if, sk->sk_mark);
}
EXPORT_SYMBOL_GPL(ip6_sk_redirect);

void ip6_redirect_no_header(struct sk_buff *skb, struct net *net, int oif, u32 mark)
{
	const struct ipv6hdr *iph = ipv6_hdr(skb);
	auto *msg = reinterpret_cast<const struct rd_msg *>(skb_transport_header(skb));
	struct dst_entry *dst;
	struct flowi6 fl6 = {};

	fl6.flowi6_iif = 1;
	fl6.flowi6_oif = oif;
	fl6.flowi6_mark = mark;
	fl6.daddr = msg->dest;
	fl6.saddr = iph->daddr;
	dst = &ip6_route_redirect(net, &fl6, &iph->saddr)->dst;
	rt6_do_redirect(dst, nullptr, skb);
	dst_release(dst);
}
EXPORT_SYMBOL_GPL(ip6_redirect_no_header);

int ip6_ins_rt(struct rt6_info *rt)
{
	struct nl_info info = {};

	info.nl_net = dev_net(rt->dst.dev);
	return __ip6_ins_rt(rt, &info, nullptr);
}
EXPORT_SYMBOL(ip6_ins_rt);

int ip6_del_rt(struct rt6_info *rt)
{
	struct nl_info info = {};

	info.nl_net = dev_net(rt->dst.dev);
	return __ip6_del_rt(rt, &info);
}
EXPORT_SYMBOL(ip6_del_rt);

int ip6_route_add(struct fib6_config *cfg)
{
	struct mx6_config mxc = {};
	struct rt6_info *rt = nullptr;
	struct nl_info info = {};
	int err;

	err = ip6_route_info_create(cfg, &rt);
	if (err)
		return err;
	err = ip6_convert_metrics(&mxc, cfg);
	if (err) {
		dst_free(&rt->dst);
		return err;
	}
	info.nlh = cfg->fc_nlh;
	info.nl_net = cfg->fc_net;
	info.portid = cfg->fc_portid;
	/* A failed insertion lets go of the route itself. */
	err = __ip6_ins_rt(rt, &info, &mxc);
	kfree(mxc.mx);
	return err;
}
EXPORT_SYMBOL(ip6_route_add);

int ip6_route_del(struct fib6_config *cfg)
{
	struct net *net = cfg->fc_net;
	struct fib6_table *table = fib6_get_table(net, cfg->fc_table);
	struct fib6_node *fn;
	struct rt6_info *rt;
	struct nl_info info = {};

	if (!table)
		return -ESRCH;
	info.nlh = cfg->fc_nlh;
	info.nl_net = net;
	info.portid = cfg->fc_portid;
	tb_read_lock(table);
	fn = fib6_locate(&table->tb6_root, &cfg->fc_dst, cfg->fc_dst_len, &cfg->fc_src, cfg->fc_src_len);
	if (fn) {
		for (rt = fn->leaf; rt; rt = rt->rt6_next) {
			if ((rt->rt6i_flags & RT6F_CACHE) && !(cfg->fc_flags & RT6F_CACHE))
				continue;
			if (cfg->fc_ifindex && (!rt->dst.dev || rt->dst.dev->ifindex != cfg->fc_ifindex))
				continue;
			if ((cfg->fc_flags & RT6F_GATEWAY) && !ipv6_addr_equal(&cfg->fc_gateway, &rt->rt6i_gateway))
				continue;
			if (cfg->fc_metric && cfg->fc_metric != rt->rt6i_metric)
				continue;
			if (cfg->fc_protocol && cfg->fc_protocol != rt->rt6i_protocol)
				continue;
			dst_hold(&rt->dst);
			tb_read_unlock(table);
			return __ip6_del_rt(rt, &info);
		}
	}
	tb_read_unlock(table);
	return -ESRCH;
}
EXPORT_SYMBOL(ip6_route_del);

int ipv6_route_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	struct in6_rtmsg rtmsg;
	struct fib6_config cfg = {};

	static_assert(sizeof(struct in6_rtmsg) == 80, "the ioctl's route record");
	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (copy_from_user(&rtmsg, arg, sizeof(rtmsg)))
		return -EFAULT;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_ifindex = rtmsg.rtmsg_ifindex;
	cfg.fc_metric = rtmsg.rtmsg_metric;
	/* The record gives the lifetime in clock ticks of 100 a second. */
	cfg.fc_expires = clock_t_to_jiffies(rtmsg.rtmsg_info);
	cfg.fc_dst_len = rtmsg.rtmsg_dst_len;
	cfg.fc_src_len = rtmsg.rtmsg_src_len;
	cfg.fc_flags = rtmsg.rtmsg_flags;
	cfg.fc_net = net;
	cfg.fc_dst = rtmsg.rtmsg_dst;
	cfg.fc_src = rtmsg.rtmsg_src;
	cfg.fc_gateway = rtmsg.rtmsg_gateway;
	RtnlGuard g;
	return cmd == SIOCADDRT ? ip6_route_add(&cfg) : ip6_route_del(&cfg);
}
EXPORT_SYMBOL(ipv6_route_ioctl);

int ip6_route_get_saddr(struct net *net, struct rt6_info *rt, const struct net_device *dev,
			const struct in6_addr *daddr, unsigned int prefs, struct in6_addr *saddr)
{
	if (rt && rt->rt6i_prefsrc.plen) {
		*saddr = rt->rt6i_prefsrc.addr;
		return 0;
	}
	return ipv6_dev_get_saddr(net, dev, daddr, prefs, saddr);
}
EXPORT_SYMBOL_GPL(ip6_route_get_saddr);

namespace {

/*
 * The routes of neighbour discovery and listener messages, of every
 * namespace, linked through their next link. They are collected here, not
 * by their last release: the collector frees those nobody holds.
 */
constinit struct dst_entry *icmp6_dst_gc_list;
constinit DEFINE_SPINLOCK(icmp6_dst_lock);

} // namespace

/*
 * The route of a neighbour discovery or listener message: straight out of
 * dev to the flow's destination, through no table; on the ICMP route list
 * until the collector finds it unused.
 */
struct dst_entry *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6)
{
	struct inet6_dev *idev = in6_dev_get(dev);

	if (!idev)
		return static_cast<struct dst_entry *>(ERR_PTR(-ENODEV));
	struct net *net = dev_net(dev);
	struct rt6_info *rt = ip6_dst_alloc(net, dev, 0, 0);

	if (!rt) {
		in6_dev_put(idev);
		return static_cast<struct dst_entry *>(ERR_PTR(-ENOMEM));
	}
	rt->dst.flags |= DST_HOST;
	rt->dst.output = ip6_output;
	atomic_set(&rt->dst.__refcnt, 1);
	rt->rt6i_gateway = fl6->daddr;
	rt->rt6i_dst.addr = fl6->daddr;
	rt->rt6i_dst.plen = 128;
	rt->rt6i_idev = idev;
	{
		SpinLockBh g(icmp6_dst_lock);

		/* The list's now: a count of zero leaves it there until the collection below. */
		rt->dst.next = icmp6_dst_gc_list;
		icmp6_dst_gc_list = &rt->dst;
	}
	fib6_force_start_gc(net);
	return xfrm_lookup(net, &rt->dst, reinterpret_cast<const struct flowi *>(fl6), nullptr, 0);
}
EXPORT_SYMBOL(icmp6_dst_alloc);

int icmp6_dst_gc(void)
{
	struct dst_entry *dst, **pprev;
	int more = 0;
	SpinLockBh g(icmp6_dst_lock);

	pprev = &icmp6_dst_gc_list;
	while ((dst = *pprev) != nullptr) {
		if (!atomic_read(&dst->__refcnt)) {
			/*
			 * Unheld: freed now rather than by the collector's next
			 * run, so an allocation that collected it finds it no
			 * longer counted.
			 */
			*pprev = dst->next;
			dst->next = nullptr;
			dst_free(dst);
		} else {
			pprev = &dst->next;
			++more;
		}
	}
	return more;
}
EXPORT_SYMBOL(icmp6_dst_gc);

namespace {

/* Unlink the ICMP routes func selects and hand them to the deferred free (which waits for their holders). */
void icmp6_clean_all(int (*func)(struct rt6_info *rt, void *arg), void *arg)
{
	struct dst_entry *dst, **pprev;
	SpinLockBh g(icmp6_dst_lock);

	pprev = &icmp6_dst_gc_list;
	while ((dst = *pprev) != nullptr) {
		if (func(dst_rt6_info(dst), arg)) {
			*pprev = dst->next;
			dst->next = nullptr;
			__dst_free(dst);
		} else {
			pprev = &dst->next;
		}
	}
}

} // namespace

struct rt6_info *addrconf_dst_alloc(struct inet6_dev *idev, const struct in6_addr *addr, bool anycast)
{
	struct net *net = dev_net(idev->dev);
	struct rt6_info *rt = ip6_dst_alloc(net, net->loopback_dev, RT6F_UP | RT6F_NONEXTHOP, DST_NOCOUNT);

	if (!rt)
		return static_cast<struct rt6_info *>(ERR_PTR(-ENOMEM));
	in6_dev_hold(idev);
	rt->rt6i_idev = idev;
	/*
	 * The caller's reference: kept nowhere until its insertion clears the
	 * mark, so until then the last release frees it.
	 */
	atomic_set(&rt->dst.__refcnt, 1);
	rt->dst.flags |= DST_HOST | DST_NOCACHE;
	rt->dst.input = ip6_input;
	rt->rt6i_flags |= anycast ? RT6F_ANYCAST : RT6F_LOCAL;
	rt->rt6i_gateway = *addr;
	rt->rt6i_dst.addr = *addr;
	rt->rt6i_dst.plen = 128;
	rt->rt6i_table = fib6_get_table(net, RT_TABLE_LOCAL);
	rt->rt6i_protocol = ROUTE_PROTO_KERNEL;
	return rt;
}
EXPORT_SYMBOL(addrconf_dst_alloc);

void addrconf_prefix_route(const struct in6_addr *pfx, int plen, struct net_device *dev, unsigned long expires,
			   u32 flags)
{
	struct fib6_config cfg = {};

	cfg.fc_expires = expires;
	/* A link's multicast route belongs with the local routes. */
	cfg.fc_table = ipv6_addr_is_multicast(pfx) ? RT_TABLE_LOCAL : RT_TABLE_MAIN;
	cfg.fc_metric = 256;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_dst_len = plen;
	cfg.fc_flags = RT6F_UP | flags;
	cfg.fc_protocol = ROUTE_PROTO_KERNEL;
	cfg.fc_type = ipv6_addr_is_multicast(pfx) ? RTN_MULTICAST : RTN_UNICAST;
	cfg.fc_dst = *pfx;
	cfg.fc_net = dev_net(dev);
	ip6_route_add(&cfg);
}
EXPORT_SYMBOL(addrconf_prefix_route);

struct rt6_info *rt6_get_dflt_router(struct net *net, const struct in6_addr *gw, struct net_device *dev)
{
	struct fib6_table *table = fib6_get_table(net, RT_TABLE_MAIN);
	struct rt6_info *rt;

	if (!table)
		return nullptr;
	tb_read_lock(table);
	for (rt = table->tb6_root.leaf; rt; rt = rt->rt6_next) {
		if (rt->dst.dev == dev && (rt->rt6i_flags & (RT6F_ADDRCONF | RT6F_DEFAULT)) ==
						  (RT6F_ADDRCONF | RT6F_DEFAULT) &&
		    ipv6_addr_equal(&rt->rt6i_gateway, gw))
			break;
	}
	if (rt)
		dst_hold(&rt->dst);
	tb_read_unlock(table);
	return rt;
}
EXPORT_SYMBOL(rt6_get_dflt_router);

struct rt6_info *rt6_add_dflt_router(struct net *net, const struct in6_addr *gw, struct net_device *dev,
				     unsigned int pref)
{
	struct fib6_config cfg = {};

	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_metric = 1024;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_flags = RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_DEFAULT | RT6F_UP | RT6F_EXPIRES | RT6F_PREF(pref);
	cfg.fc_protocol = ROUTE_PROTO_RA;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_gateway = *gw;
	cfg.fc_net = net;
	if (!ip6_route_add(&cfg)) {
		if (struct fib6_table *table = fib6_get_table(net, cfg.fc_table))
			table->flags |= TABLE_HAS_DEFAULT_ROUTER;
	}
	return rt6_get_dflt_router(net, gw, dev);
}
EXPORT_SYMBOL(rt6_add_dflt_router);

struct rt6_info *rt6_get_prefix_route(struct net *net, const struct in6_addr *pfx, int plen,
				      const struct net_device *dev, u32 flags, u32 noflags)
{
	struct fib6_table *table = fib6_get_table(net, RT_TABLE_MAIN);
	struct fib6_node *fn;
	struct rt6_info *rt = nullptr;

	if (!table)
		return nullptr;
	tb_read_lock(table);
	fn = fib6_locate(&table->tb6_root, pfx, plen, nullptr, 0);
	for (rt = fn ? fn->leaf : nullptr; rt; rt = rt->rt6_next) {
		if (rt->dst.dev->ifindex != dev->ifindex)
			continue;
		if ((rt->rt6i_flags & flags) != flags || (rt->rt6i_flags & noflags))
			continue;
		dst_hold(&rt->dst);
		break;
	}
	tb_read_unlock(table);
	return rt;
}
EXPORT_SYMBOL(rt6_get_prefix_route);

void rt6_purge_dflt_routers(struct net *net)
{
	struct fib6_table *table = fib6_get_table(net, RT_TABLE_MAIN);
	struct rt6_info *rt;

	if (!table || !(table->flags & TABLE_HAS_DEFAULT_ROUTER))
		return;
restart:
	tb_read_lock(table);
	for (rt = table->tb6_root.leaf; rt; rt = rt->rt6_next) {
		if ((rt->rt6i_flags & (RT6F_DEFAULT | RT6F_ADDRCONF)) &&
		    (!rt->rt6i_idev || rt->rt6i_idev->cnf.accept_ra != 2)) {
			dst_hold(&rt->dst);
			tb_read_unlock(table);
			ip6_del_rt(rt);
			goto restart;
		}
	}
	tb_read_unlock(table);
	table->flags &= ~TABLE_HAS_DEFAULT_ROUTER;
}
EXPORT_SYMBOL(rt6_purge_dflt_routers);

namespace {

struct rt6_info *rt6_get_route_info(struct net *net, const struct in6_addr *prefix, int prefixlen,
				    const struct in6_addr *gwaddr, struct net_device *dev)
{
	struct fib6_table *table = fib6_get_table(net, RT_TABLE_MAIN);
	struct fib6_node *fn;
	struct rt6_info *rt = nullptr;

	if (!table)
		return nullptr;
	tb_read_lock(table);
	fn = fib6_locate(&table->tb6_root, prefix, prefixlen, nullptr, 0);
	if (fn) {
		for (rt = fn->leaf; rt; rt = rt->rt6_next) {
			if (rt->dst.dev->ifindex != dev->ifindex)
				continue;
			if ((rt->rt6i_flags & (RT6F_ROUTEINFO | RT6F_GATEWAY)) != (RT6F_ROUTEINFO | RT6F_GATEWAY))
				continue;
			if (!ipv6_addr_equal(&rt->rt6i_gateway, gwaddr))
				continue;
			dst_hold(&rt->dst);
			break;
		}
	}
	tb_read_unlock(table);
	return rt;
}

struct rt6_info *rt6_add_route_info(struct net *net, const struct in6_addr *prefix, int prefixlen,
				    const struct in6_addr *gwaddr, struct net_device *dev, unsigned int pref)
{
	struct fib6_config cfg = {};

	cfg.fc_metric = 1024;
	cfg.fc_ifindex = dev->ifindex;
	cfg.fc_dst_len = prefixlen;
	cfg.fc_flags = RT6F_GATEWAY | RT6F_ADDRCONF | RT6F_ROUTEINFO | RT6F_UP | RT6F_PREF(pref);
	cfg.fc_protocol = ROUTE_PROTO_RA;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_net = net;
	cfg.fc_dst = *prefix;
	cfg.fc_gateway = *gwaddr;
	/* A default route needs its own flag for the default-router functions to see it. */
	if (!prefixlen)
		cfg.fc_flags |= RT6F_DEFAULT;
	ip6_route_add(&cfg);
	return rt6_get_route_info(net, prefix, prefixlen, gwaddr, dev);
}

} // namespace

int rt6_route_rcv(struct net_device *dev, const u8 *opt, int len, const struct in6_addr *gwaddr)
{
	struct net *net = dev_net(dev);
	struct in6_addr prefix_buf = {};
	const struct in6_addr *prefix;
	struct rt6_info *rt;
	unsigned long lifetime;
	u32 ltime;
	unsigned int pref;
	int plen;

	const auto *rinfo = reinterpret_cast<const struct route_info *>(opt);

	if (len < 8)
		return -EINVAL;
	plen = rinfo->prefix_len;
	if (rinfo->length > 3 || plen > 128)
		return -EINVAL;
	/* The prefix bytes present must hold the prefix. */
	if (plen > 64 && rinfo->length < 2)
		return -EINVAL;
	if (plen > 0 && rinfo->length < 1)
		return -EINVAL;
	pref = (rinfo->route_pref >> 3) & 3;
	if (pref == 2)
		return -EINVAL;
	ltime = __builtin_bswap32(rinfo->lifetime);
	lifetime = ltime == 0xffffffffU ? 0 : (unsigned long)ltime * HZ;
	if (rinfo->length == 3) {
		prefix = reinterpret_cast<const struct in6_addr *>(rinfo->prefix);
	} else {
		struct in6_addr raw = {};
		int have = len - 8 < 16 ? len - 8 : 16;

		if (have > 0)
			memcpy(&raw, rinfo->prefix, (size_t)have);
		ipv6_addr_prefix(&prefix_buf, &raw, plen);
		prefix = &prefix_buf;
	}
	if (plen == 0)
		rt = rt6_get_dflt_router(net, gwaddr, dev);
	else
		rt = rt6_get_route_info(net, prefix, plen, gwaddr, dev);
	if (rt && !ltime) {
		/* The deletion takes our reference. */
		ip6_del_rt(rt);
		rt = nullptr;
	}
	if (!rt && ltime)
		rt = rt6_add_route_info(net, prefix, plen, gwaddr, dev, pref);
	else if (rt)
		rt->rt6i_flags = RT6F_ROUTEINFO | (rt->rt6i_flags & ~RT6F_PREF_MASK) | RT6F_PREF(pref);
	if (rt) {
		if (ltime == 0xffffffffU)
			rt6_clean_expires(rt);
		else
			rt6_set_expires(rt, jiffies + lifetime);
		ip6_rt_put(rt);
	}
	return 0;
}
EXPORT_SYMBOL(rt6_route_rcv);

namespace {

struct arg_dev_net {
	struct net_device *dev;
	struct net *net;
};

struct arg_dev_net_ip {
	struct net_device *dev;
	struct net *net;
	struct in6_addr *addr;
};

/* A route through the address's device whose preferred source is the address forgets it. */
int fib6_remove_prefsrc(struct rt6_info *rt, void *arg)
{
	auto *a = static_cast<struct arg_dev_net_ip *>(arg);

	if ((rt->dst.dev == a->dev || !a->dev) && rt != a->net->ipv6.ip6_null_entry &&
	    rt->rt6i_prefsrc.plen && ipv6_addr_equal(a->addr, &rt->rt6i_prefsrc.addr))
		rt->rt6i_prefsrc.plen = 0;
	return 0;
}

int fib6_ifdown(struct rt6_info *rt, void *arg)
{
	auto *a = static_cast<struct arg_dev_net *>(arg);

	if (rt == a->net->ipv6.ip6_null_entry)
		return 0;
	if (!a->dev || rt->dst.dev == a->dev || (rt->rt6i_idev && rt->rt6i_idev->dev == a->dev))
		return -1;
	return 0;
}

/* The ICMP routes a device going down takes: its own, or all of its namespace when there is no device. */
int icmp6_ifdown(struct rt6_info *rt, void *arg)
{
	auto *a = static_cast<struct arg_dev_net *>(arg);

	if (a->dev)
		return rt->dst.dev == a->dev || (rt->rt6i_idev && rt->rt6i_idev->dev == a->dev);
	return rt->dst.dev && net_eq(dev_net(rt->dst.dev), a->net);
}

int fib6_clean_tohost(struct rt6_info *rt, void *arg)
{
	auto *gateway = static_cast<const struct in6_addr *>(arg);

	if ((((rt->rt6i_flags & (RT6F_ADDRCONF | RT6F_DEFAULT | RT6F_GATEWAY)) ==
	      (RT6F_ADDRCONF | RT6F_DEFAULT | RT6F_GATEWAY)) ||
	     ((rt->rt6i_flags & (RT6F_CACHE | RT6F_GATEWAY)) == (RT6F_CACHE | RT6F_GATEWAY))) &&
	    ipv6_addr_equal(gateway, &rt->rt6i_gateway))
		return -1;
	return 0;
}

} // namespace

void rt6_metric_set(struct dst_entry *dst, int metric, u32 val)
{
	unsigned long p = dst->_metrics;
	auto *m = reinterpret_cast<struct dst_metrics *>(p & ~DST_METRICS_FLAGS);

	if (!m || (p & DST_METRICS_READ_ONLY) || atomic_read(&m->refcnt) > 1) {
		auto *n = static_cast<struct dst_metrics *>(kzalloc(sizeof(struct dst_metrics), GFP_ATOMIC));

		if (!n)
			return;
		memcpy(n->metrics, dst_metrics_ptr(dst), sizeof(n->metrics));
		n->metrics[metric - 1] = val;
		atomic_set(&n->refcnt, 1);
		/*
		 * Readers without the table lock (the entry's users, its copies
		 * re-sharing it) see the old block or the new one, never none.
		 */
		WRITE_ONCE(dst->_metrics, (unsigned long)n | DST_METRICS_REFCOUNTED);
		if (p & DST_METRICS_REFCOUNTED)
			dst_metrics_put(m);
		return;
	}
	m->metrics[metric - 1] = val;
}
EXPORT_SYMBOL_GPL(rt6_metric_set);

namespace {

struct rt6_mtu_change_arg {
	struct net_device *dev;
	unsigned int mtu;
};

int rt6_mtu_change_route(struct rt6_info *rt, void *p_arg)
{
	auto *arg = static_cast<struct rt6_mtu_change_arg *>(p_arg);
	struct inet6_dev *idev = __in6_dev_get(arg->dev);

	/* Only routes with an MTU of their own, not locked against changes, follow the device. */
	if (!idev || rt->dst.dev != arg->dev || !dst_metric_raw(&rt->dst, RTAX_MTU) ||
	    dst_metric_locked(&rt->dst, RTAX_MTU))
		return 0;
	if (rt->rt6i_flags & RT6F_CACHE) {
		if (rt->rt6i_pmtu && rt->rt6i_pmtu > arg->mtu)
			rt->rt6i_pmtu = arg->mtu;
	} else {
		unsigned int cur = dst_mtu(&rt->dst);

		/* Lower always; higher only when the route followed the device's MTU so far. */
		if (cur >= arg->mtu || (cur < arg->mtu && cur == (unsigned int)idev->cnf.mtu6))
			rt6_metric_set(&rt->dst, RTAX_MTU, arg->mtu);
	}
	return 0;
}

} // namespace

void rt6_mtu_change(struct net_device *dev, unsigned int mtu)
{
	struct rt6_mtu_change_arg arg = { dev, mtu };

	fib6_clean_all(dev_net(dev), rt6_mtu_change_route, &arg);
}
EXPORT_SYMBOL(rt6_mtu_change);

/* A removed address stops being any route's preferred source; nothing is deleted. */
void rt6_remove_prefsrc(struct inet6_ifaddr *ifp)
{
	struct net_device *dev = ifp->idev->dev;
	struct arg_dev_net_ip adni = { dev, dev_net(dev), &ifp->addr };

	fib6_clean_all(dev_net(dev), fib6_remove_prefsrc, &adni);
}
EXPORT_SYMBOL(rt6_remove_prefsrc);

void rt6_clean_tohost(struct net *net, struct in6_addr *gateway)
{
	fib6_clean_all(net, fib6_clean_tohost, gateway);
}
EXPORT_SYMBOL(rt6_clean_tohost);

namespace {

/* An entry still held by a socket or a packet stops using a departing device and its IPv6 record. */
void rt6_uncached_dev_drop(struct net *net, struct rt6_info *rt, struct net_device *dev, struct inet6_dev *lo_idev)
{
	if (rt->rt6i_idev && rt->rt6i_idev->dev == dev && lo_idev) {
		struct inet6_dev *old = rt->rt6i_idev;

		in6_dev_hold(lo_idev);
		rt->rt6i_idev = lo_idev;
		in6_dev_put(old);
	}
	if (rt->dst.dev != dev)
		return;
	rt->dst.dev = net->loopback_dev;
	dev_hold(rt->dst.dev);
	dev_put(dev);
	rt->dst.input = dst_discard;
	rt->dst.output = dst_discard_out;
}

} // namespace

void rt6_ifdown(struct net *net, struct net_device *dev)
{
	struct rt6_info *rt;

	struct arg_dev_net arg = { dev, net };

	fib6_clean_all(net, fib6_ifdown, &arg);
	icmp6_clean_all(icmp6_ifdown, &arg);
	/*
	 * Entries still held by sockets and packets stop using the device, and
	 * its IPv6 record, so that neither keeps the device from going.
	 */
	if (!dev || dev == net->loopback_dev)
		return;
	struct inet6_dev *lo_idev = in6_dev_get(net->loopback_dev);
	int cpu;

	for_each_possible_cpu(cpu) {
		struct uncached_list *ul = per_cpu_ptr(&rt6_uncached_list, cpu);
		SpinLockBh g(ul->lock);

		list_for_each_entry(rt, &ul->head, rt6i_uncached)
			rt6_uncached_dev_drop(net, rt, dev, lo_idev);
	}
	if (lo_idev)
		in6_dev_put(lo_idev);
}
EXPORT_SYMBOL(rt6_ifdown);

/* ---- route messages ---- */

namespace {

int rt6_fill_node(struct net *net, struct sk_buff *skb, struct rt6_info *rt, const struct in6_addr *dst,
		  const struct in6_addr *src, int iif, int type, u32 portid, u32 seq, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct rtmsg), (int)flags);
	u32 metrics[RTAX_MAX];
	u32 table;

	if (!nlh)
		return -EMSGSIZE;
	struct rtmsg *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));

	table = rt6_table_id(rt);
	rtm->rtm_family = AF_INET6;
	rtm->rtm_dst_len = (u8)rt->rt6i_dst.plen;
	rtm->rtm_src_len = (u8)rt->rt6i_src.plen;
	rtm->rtm_tos = 0;
	rtm->rtm_table = (u8)table;
	if (rt->rt6i_flags & RT6F_REJECT) {
		switch (rt->dst.error) {
		case -EINVAL:
			rtm->rtm_type = RTN_BLACKHOLE;
			break;
		case -EACCES:
			rtm->rtm_type = RTN_PROHIBIT;
			break;
		case -EAGAIN:
			rtm->rtm_type = RTN_THROW;
			break;
		default:
			rtm->rtm_type = RTN_UNREACHABLE;
			break;
		}
	} else if ((rt->rt6i_flags & RT6F_LOCAL) || (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK))) {
		rtm->rtm_type = RTN_LOCAL;
	} else if (ipv6_addr_is_multicast(&rt->rt6i_dst.addr)) {
		rtm->rtm_type = RTN_MULTICAST;
	} else {
		rtm->rtm_type = RTN_UNICAST;
	}
	rtm->rtm_flags = 0;
	if (rt->dst.dev && !netif_carrier_ok(rt->dst.dev))
		rtm->rtm_flags |= RTNH_FLAG_LINKDOWN;
	if (rt->rt6i_flags & RT6F_CACHE)
		rtm->rtm_flags |= RTM_FLAG_CLONED;
	rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	if (rt->rt6i_flags & RT6F_DYNAMIC)
		rtm->rtm_protocol = ROUTE_PROTO_REDIRECT;
	else if (rt->rt6i_flags & RT6F_ADDRCONF)
		rtm->rtm_protocol = (rt->rt6i_flags & (RT6F_DEFAULT | RT6F_ROUTEINFO)) ? ROUTE_PROTO_RA : ROUTE_PROTO_KERNEL;
	else
		rtm->rtm_protocol = rt->rt6i_protocol;

	if (nla_put_u32(skb, RTA_TABLE, table))
		goto nla_put_failure;
	if (dst) {
		if (nla_put(skb, RTA_DST, 16, dst))
			goto nla_put_failure;
		rtm->rtm_dst_len = 128;
	} else if (rtm->rtm_dst_len && nla_put(skb, RTA_DST, 16, &rt->rt6i_dst.addr)) {
		goto nla_put_failure;
	}
	if (src) {
		if (nla_put(skb, RTA_SRC, 16, src))
			goto nla_put_failure;
		rtm->rtm_src_len = 128;
	} else if (rtm->rtm_src_len && nla_put(skb, RTA_SRC, 16, &rt->rt6i_src.addr)) {
		goto nla_put_failure;
	}
	if (iif) {
		/* A multicast route's answer comes from the forwarding cache, or later once it resolves. */
		if (ipv6_addr_is_multicast(&rt->rt6i_dst.addr) && skb_dst(skb) == &rt->dst) {
			const int err = ip6mr_get_route(net, skb, rtm, 0, portid);

			if (err == 0)
				return 0;
			if (err < 0)
				goto nla_put_failure;
		} else if (nla_put_u32(skb, RTA_IIF, (u32)iif)) {
			goto nla_put_failure;
		}
	} else if (dst) {
		struct in6_addr saddr_buf;

		if (rt->rt6i_prefsrc.plen) {
			if (nla_put(skb, RTA_PREFSRC, 16, &rt->rt6i_prefsrc.addr))
				goto nla_put_failure;
		} else if (rt->rt6i_idev &&
			   !ipv6_dev_get_saddr(net, rt->rt6i_idev->dev, dst, 0, &saddr_buf) &&
			   nla_put(skb, RTA_PREFSRC, 16, &saddr_buf)) {
			goto nla_put_failure;
		}
	}
	if (rt->rt6i_prefsrc.plen && nla_put(skb, RTA_PREFSRC, 16, &rt->rt6i_prefsrc.addr))
		goto nla_put_failure;
	memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
	if (rt->rt6i_pmtu)
		metrics[RTAX_MTU - 1] = rt->rt6i_pmtu;
	if (rtnetlink_put_metrics(skb, metrics) < 0)
		goto nla_put_failure;
	if ((rt->rt6i_flags & RT6F_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, &rt->rt6i_gateway))
		goto nla_put_failure;
	if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex))
		goto nla_put_failure;
	if (nla_put_u32(skb, RTA_PRIORITY, rt->rt6i_metric))
		goto nla_put_failure;
	{
		long expires = (rt->rt6i_flags & RT6F_EXPIRES) ? (long)(rt->dst.expires - jiffies) : 0;

		if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, (u32)rt->dst.error) < 0)
			goto nla_put_failure;
	}
	if (nla_put_u8(skb, RTA_PREF, (u8)((rt->rt6i_flags & RT6F_PREF_MASK) >> 27)))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

size_t rt6_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct rtmsg)) + (size_t)nla_total_size(16) * 4 /* dst, src, gateway, prefsrc */
	       + (size_t)nla_total_size(4) * 4 /* table, iif, oif, priority */
	       + (size_t)nla_total_size(0) + (size_t)nla_total_size(4) * RTAX_MAX /* metrics */
	       + (size_t)nla_total_size(sizeof(struct rta_cacheinfo)) + (size_t)nla_total_size(16) /* cc name */
	       + (size_t)nla_total_size(1); /* pref */
}

/* One reply's walk over a table: the routes sent by earlier replies are counted off first. */
/* What the dump's walker fills: the reply, the dump and the namespace. */
struct rt6_rtnl_dump_arg {
	struct sk_buff *skb;
	struct netlink_callback *cb;
	struct net *net;
};

/* One route of a dump into the reply: negative when the reply is full. */
int rt6_dump_route(struct rt6_info *rt, void *p_arg)
{
	auto *arg = static_cast<struct rt6_rtnl_dump_arg *>(p_arg);
	const struct nlmsghdr *req = arg->cb->nlh;

	/* A request with a whole header may ask for the routes of advertised prefixes only. */
	if (nlmsg_len(req) >= (int)sizeof(struct rtmsg) &&
	    (static_cast<const struct rtmsg *>(nlmsg_data(req))->rtm_flags & RTM_FLAG_PREFIX) &&
	    !(rt->rt6i_flags & RT6F_PREFIX_RT))
		return 1;
	return rt6_fill_node(arg->net, arg->skb, rt, nullptr, nullptr, 0, RTM_NEWROUTE,
			     NETLINK_CB(arg->cb->skb).portid, arg->cb->nlh->nlmsg_seq, NLM_F_MULTIPART);
}

/* The routes of a node from the walker's leaf on; a route that does not fit stays the leaf and suspends the walk. */
int fib6_dump_node(struct fib6_walker *w)
{
	for (struct rt6_info *rt = w->leaf; rt; rt = rt->rt6_next) {
		if (rt6_dump_route(rt, w->args) < 0) {
			w->leaf = rt;
			return 1;
		}
	}
	w->leaf = nullptr;
	return 0;
}

/*
 * The dump's state in the callback's slots: [0] hash bucket, [1] table in
 * the bucket, [2] the walker, [3] the done callback the dump came with,
 * [4] a walk of the current table is suspended, [5] the table root's
 * serial when it was.
 */
void fib6_dump_end(struct netlink_callback *cb)
{
	struct net *net = sock_net(cb->skb->sk);
	auto *w = reinterpret_cast<struct fib6_walker *>(cb->args[2]);

	if (w) {
		if (cb->args[4]) {
			cb->args[4] = 0;
			fib6_walker_unlink(net, w);
		}
		cb->args[2] = 0;
		kfree(w);
	}
	cb->done = reinterpret_cast<int (*)(struct netlink_callback *)>(cb->args[3]);
}

int fib6_dump_done(struct netlink_callback *cb)
{
	fib6_dump_end(cb);
	return cb->done ? cb->done(cb) : 0;
}

int fib6_dump_table(struct fib6_table *table, struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	auto *w = reinterpret_cast<struct fib6_walker *>(cb->args[2]);
	int res;

	w->root = &table->tb6_root;
	if (cb->args[4] == 0) {
		w->count = 0;
		w->skip = 0;
		tb_read_lock(table);
		res = fib6_walk(net, w);
		tb_read_unlock(table);
		if (res > 0) {
			cb->args[4] = 1;
			cb->args[5] = w->root->fn_sernum;
		}
	} else {
		if (cb->args[5] != w->root->fn_sernum) {
			/* The tree changed meanwhile: start again, passing over what was sent by count. */
			cb->args[5] = w->root->fn_sernum;
			w->state = FWS_S;
			w->node = w->root;
			w->skip = w->count;
		} else {
			w->skip = 0;
		}
		tb_read_lock(table);
		res = fib6_walk_continue(w);
		tb_read_unlock(table);
		if (res <= 0) {
			fib6_walker_unlink(net, w);
			cb->args[4] = 0;
		}
	}
	return res;
}

/* RTM_GETROUTE dump: every route of every table, the walk kept between replies. */
int inet6_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	unsigned int h, s_h;
	unsigned int e = 0, s_e;
	struct rt6_rtnl_dump_arg arg;
	struct fib6_walker *w;
	int res = 0;

	w = reinterpret_cast<struct fib6_walker *>(cb->args[2]);
	if (!w) {
		/* The first call: the walker, and the clean-up for a dump that ends early. */
		cb->args[3] = reinterpret_cast<long>(cb->done);
		cb->done = fib6_dump_done;
		w = static_cast<struct fib6_walker *>(kzalloc(sizeof(*w), GFP_ATOMIC));
		if (!w)
			return -ENOMEM;
		w->func = fib6_dump_node;
		cb->args[2] = reinterpret_cast<long>(w);
	}
	arg.skb = skb;
	arg.cb = cb;
	arg.net = net;
	w->args = &arg;
	s_h = (unsigned int)cb->args[0];
	s_e = (unsigned int)cb->args[1];
	rcu_read_lock();
	if (cb->args[4] && s_h < FIB6_TABLE_HASHSZ) {
		/*
		 * New tables go to the head of their bucket and push the others
		 * down: the suspended walk goes on in its own table (tables live
		 * as long as the namespace), wherever that is now.
		 */
		struct fib6_table *tb;

		e = 0;
		hlist_for_each_entry_rcu(tb, &net->ipv6.fib_table_hash[s_h], tb6_hlist) {
			if (&tb->tb6_root == w->root) {
				s_e = e;
				break;
			}
			e++;
		}
	}
	for (h = s_h; h < FIB6_TABLE_HASHSZ; h++, s_e = 0) {
		struct fib6_table *tb;

		e = 0;
		hlist_for_each_entry_rcu(tb, &net->ipv6.fib_table_hash[h], tb6_hlist) {
			if (e < s_e)
				goto next;
			res = fib6_dump_table(tb, skb, cb);
			if (res != 0)
				goto out;
next:
			e++;
		}
	}
out:
	rcu_read_unlock();
	cb->args[1] = e;
	cb->args[0] = h;
	res = res < 0 ? res : (int)skb->len;
	if (res <= 0)
		fib6_dump_end(cb);
	return res;
}

} // namespace

void inet6_rt_notify(int event, struct rt6_info *rt, struct nl_info *info, unsigned int nlm_flags)
{
	struct net *net = info->nl_net;
	u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
	struct sk_buff *skb = nlmsg_new(rt6_nlmsg_size(), GFP_ATOMIC);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
	err = rt6_fill_node(net, skb, rt, nullptr, nullptr, 0, event, info->portid, seq, nlm_flags);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, err);
}

namespace {

constinit const struct nla_policy rtm_ipv6_policy[RTA_MAX + 1] = {
	{},		   /* RTA_UNSPEC */
	{},		   /* RTA_DST */
	{},		   /* RTA_SRC */
	{ NLA_U32, 0 },	   /* RTA_IIF */
	{ NLA_U32, 0 },	   /* RTA_OIF */
	{ NLA_UNSPEC, 16 }, /* RTA_GATEWAY */
	{ NLA_U32, 0 },	   /* RTA_PRIORITY */
	{},		   /* RTA_PREFSRC */
	{ NLA_NESTED, 0 }, /* RTA_METRICS */
	{ NLA_UNSPEC, 8 }, /* RTA_MULTIPATH */
	{},		   /* RTA_PROTOINFO */
	{},		   /* RTA_FLOW */
	{},		   /* RTA_CACHEINFO */
	{},		   /* RTA_SESSION */
	{},		   /* RTA_MP_ALGO */
	{ NLA_U32, 0 },	   /* RTA_TABLE */
	{ NLA_U32, 0 },	   /* RTA_MARK */
	{},		   /* RTA_MFC_STATS */
	{},		   /* RTA_VIA */
	{},		   /* RTA_NEWDST */
	{ NLA_U8, 0 },	   /* RTA_PREF */
	{ NLA_U16, 0 },	   /* RTA_ENCAP_TYPE */
	{ NLA_NESTED, 0 }, /* RTA_ENCAP */
	{ NLA_U32, 0 },	   /* RTA_EXPIRES */
};

int rtm_to_fib6_config(struct sk_buff *skb, struct nlmsghdr *nlh, struct fib6_config *cfg)
{
	struct nlattr *tb[RTA_MAX + 1];
	struct rtmsg *rtm;
	int err;

	err = nlmsg_parse(nlh, sizeof(*rtm), tb, RTA_MAX, rtm_ipv6_policy);
	if (err < 0)
		return err;
	rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
	*cfg = {};
	cfg->fc_table = rtm->rtm_table;
	cfg->fc_dst_len = rtm->rtm_dst_len;
	cfg->fc_src_len = rtm->rtm_src_len;
	cfg->fc_flags = RT6F_UP;
	cfg->fc_protocol = rtm->rtm_protocol;
	cfg->fc_type = rtm->rtm_type;
	if (rtm->rtm_type == RTN_UNREACHABLE || rtm->rtm_type == RTN_BLACKHOLE || rtm->rtm_type == RTN_PROHIBIT ||
	    rtm->rtm_type == RTN_THROW)
		cfg->fc_flags |= RT6F_REJECT;
	if (rtm->rtm_type == RTN_LOCAL)
		cfg->fc_flags |= RT6F_LOCAL;
	if (rtm->rtm_flags & RTM_FLAG_CLONED)
		cfg->fc_flags |= RT6F_CACHE;
	cfg->fc_portid = NETLINK_CB(skb).portid;
	cfg->fc_nlh = nlh;
	cfg->fc_net = sock_net(skb->sk);
	if (tb[RTA_GATEWAY]) {
		nla_memcpy(&cfg->fc_gateway, tb[RTA_GATEWAY], 16);
		cfg->fc_flags |= RT6F_GATEWAY;
	}
	if (tb[RTA_DST]) {
		int plen = (rtm->rtm_dst_len + 7) >> 3;

		if (nla_len(tb[RTA_DST]) < plen)
			return -EINVAL;
		/* A length past 128 is refused later; the copy never runs past the address. */
		nla_memcpy(&cfg->fc_dst, tb[RTA_DST], min(plen, (int)sizeof(cfg->fc_dst)));
	}
	if (tb[RTA_SRC]) {
		int plen = (rtm->rtm_src_len + 7) >> 3;

		if (nla_len(tb[RTA_SRC]) < plen)
			return -EINVAL;
		/* A length past 128 is refused later; the copy never runs past the address. */
		nla_memcpy(&cfg->fc_src, tb[RTA_SRC], min(plen, (int)sizeof(cfg->fc_src)));
	}
	if (tb[RTA_PREFSRC])
		nla_memcpy(&cfg->fc_prefsrc, tb[RTA_PREFSRC], 16);
	if (tb[RTA_OIF])
		cfg->fc_ifindex = (int)nla_get_u32(tb[RTA_OIF]);
	if (tb[RTA_PRIORITY])
		cfg->fc_metric = nla_get_u32(tb[RTA_PRIORITY]);
	if (tb[RTA_METRICS]) {
		cfg->fc_mx = static_cast<struct nlattr *>(nla_data(tb[RTA_METRICS]));
		cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
	}
	if (tb[RTA_TABLE])
		cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
	if (tb[RTA_MULTIPATH]) {
		cfg->fc_mp = static_cast<struct rtnexthop *>(nla_data(tb[RTA_MULTIPATH]));
		cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
	}
	if (tb[RTA_PREF]) {
		u8 pref = nla_get_u8(tb[RTA_PREF]);

		if (pref != 1 && pref != 3)
			pref = 0;
		cfg->fc_flags |= RT6F_PREF(pref);
	}
	if (tb[RTA_EXPIRES]) {
		u32 secs = nla_get_u32(tb[RTA_EXPIRES]);

		if (secs != 0xffffffffU) {
			cfg->fc_flags |= RT6F_EXPIRES;
			cfg->fc_expires = (unsigned long)secs * HZ;
		}
	}
	return 0;
}

/* One next hop of a multipath request: its route until inserted, its own request and metrics. */
struct rt6_nh {
	struct rt6_info *rt6_info;
	struct fib6_config r_cfg;
	struct mx6_config mxc;
	struct list_head next;
};

inline bool rtnh_ok(const struct rtnexthop *rtnh, int remaining)
{
	return remaining >= (int)sizeof(*rtnh) && rtnh->rtnh_len >= sizeof(*rtnh) && rtnh->rtnh_len <= remaining;
}

inline struct rtnexthop *rtnh_next(const struct rtnexthop *rtnh, int *remaining)
{
	int totlen = RTNH_ALIGN(rtnh->rtnh_len);

	*remaining -= totlen;
	return reinterpret_cast<struct rtnexthop *>(reinterpret_cast<u8 *>(const_cast<struct rtnexthop *>(rtnh)) +
						     totlen);
}

/* The request's next hop with its gateway (and device) from the entry's own attributes. */
void rtnh_to_cfg(const struct rtnexthop *rtnh, struct fib6_config *r_cfg)
{
	int attrlen = (int)rtnh->rtnh_len - (int)RTNH_ALIGN(sizeof(*rtnh));

	if (rtnh->rtnh_ifindex)
		r_cfg->fc_ifindex = rtnh->rtnh_ifindex;
	if (attrlen > 0) {
		auto *attrs = reinterpret_cast<struct nlattr *>(reinterpret_cast<u8 *>(const_cast<struct rtnexthop *>(rtnh)) +
								RTNH_ALIGN(sizeof(*rtnh)));
		struct nlattr *nla = nla_find(attrs, attrlen, RTA_GATEWAY);

		if (nla) {
			nla_memcpy(&r_cfg->fc_gateway, nla, 16);
			r_cfg->fc_flags |= RT6F_GATEWAY;
		}
	}
}

int ip6_route_info_append(struct list_head *rt6_nh_list, struct rt6_info *rt, struct fib6_config *r_cfg)
{
	struct rt6_nh *nh;
	int err;

	list_for_each_entry(nh, rt6_nh_list, next) {
		if (rt6_duplicate_nexthop(nh->rt6_info, rt))
			return -EEXIST;
	}
	nh = static_cast<struct rt6_nh *>(kzalloc(sizeof(*nh), GFP_KERNEL));
	if (!nh)
		return -ENOMEM;
	nh->rt6_info = rt;
	err = ip6_convert_metrics(&nh->mxc, r_cfg);
	if (err) {
		kfree(nh);
		return err;
	}
	nh->r_cfg = *r_cfg;
	list_add_tail(&nh->next, rt6_nh_list);
	return 0;
}

int ip6_route_multipath_add(struct fib6_config *cfg)
{
	struct nl_info info = { cfg->fc_nlh, cfg->fc_net, cfg->fc_portid };
	bool replace = cfg->fc_nlh && (cfg->fc_nlh->nlmsg_flags & NLM_F_REPLACE);
	struct rt6_nh *nh, *nh_safe, *err_nh = nullptr;
	struct rtnexthop *rtnh = cfg->fc_mp;
	/* An attribute without one complete next hop adds nothing, and says so. */
	int remaining = cfg->fc_mp_len, err = -EINVAL, nhn = 0;
	LIST_HEAD(rt6_nh_list);

	/* Every next hop is built before any goes in. */
	while (rtnh_ok(rtnh, remaining)) {
		struct fib6_config r_cfg = *cfg;
		struct rt6_info *rt = nullptr;

		rtnh_to_cfg(rtnh, &r_cfg);
		err = ip6_route_info_create(&r_cfg, &rt);
		if (err)
			goto cleanup;
		err = ip6_route_info_append(&rt6_nh_list, rt, &r_cfg);
		if (err) {
			dst_free(&rt->dst);
			goto cleanup;
		}
		rtnh = rtnh_next(rtnh, &remaining);
	}
	list_for_each_entry(nh, &rt6_nh_list, next) {
		/* Inserted or not, the route is no longer ours: a failed insertion lets go of it. */
		err = __ip6_ins_rt(nh->rt6_info, &info, &nh->mxc);
		nh->rt6_info = nullptr;
		if (err) {
			if (replace && nhn) {
				list_for_each_entry(nh_safe, &rt6_nh_list, next)
					pr_warn("IPv6: IPV6: multipath route replace failed (check consistency of installed routes): %pI6 nexthop %pI6 ifi %d\n",
						&nh_safe->r_cfg.fc_dst, &nh_safe->r_cfg.fc_gateway, nh_safe->r_cfg.fc_ifindex);
			}
			err_nh = nh;
			goto add_errout;
		}
		/* Later next hops join the first as its siblings. */
		if (cfg->fc_nlh)
			cfg->fc_nlh->nlmsg_flags &= (u16)~(NLM_F_EXCLUSIVE | NLM_F_REPLACE);
		nhn++;
	}
	goto cleanup;

add_errout:
	list_for_each_entry(nh, &rt6_nh_list, next) {
		if (err_nh == nh)
			break;
		ip6_route_del(&nh->r_cfg);
	}
cleanup:
	list_for_each_entry_safe(nh, nh_safe, &rt6_nh_list, next) {
		if (nh->rt6_info)
			dst_free(&nh->rt6_info->dst);
		kfree(nh->mxc.mx);
		list_del(&nh->next);
		kfree(nh);
	}
	return err;
}

int ip6_route_multipath_del(struct fib6_config *cfg)
{
	struct rtnexthop *rtnh = cfg->fc_mp;
	int remaining = cfg->fc_mp_len, last_err = 0;

	while (rtnh_ok(rtnh, remaining)) {
		struct fib6_config r_cfg = *cfg;

		rtnh_to_cfg(rtnh, &r_cfg);
		int err = ip6_route_del(&r_cfg);

		if (err)
			last_err = err;
		rtnh = rtnh_next(rtnh, &remaining);
	}
	return last_err;
}

int inet6_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct fib6_config cfg;
	int err = rtm_to_fib6_config(skb, nlh, &cfg);

	if (err < 0)
		return err;
	return cfg.fc_mp ? ip6_route_multipath_add(&cfg) : ip6_route_add(&cfg);
}

int inet6_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct fib6_config cfg;
	int err = rtm_to_fib6_config(skb, nlh, &cfg);

	if (err < 0)
		return err;
	return cfg.fc_mp ? ip6_route_multipath_del(&cfg) : ip6_route_del(&cfg);
}

int inet6_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[RTA_MAX + 1];
	struct rt6_info *rt;
	struct sk_buff *skb;
	struct rtmsg *rtm;
	struct flowi6 fl6 = {};
	int err, iif = 0, oif = 0;

	err = nlmsg_parse(nlh, sizeof(*rtm), tb, RTA_MAX, rtm_ipv6_policy);
	if (err < 0)
		return err;
	rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
	fl6.flowlabel = __builtin_bswap32((u32)rtm->rtm_tos << 20);
	if (tb[RTA_SRC]) {
		if (nla_len(tb[RTA_SRC]) < 16)
			return -EINVAL;
		nla_memcpy(&fl6.saddr, tb[RTA_SRC], 16);
	}
	if (tb[RTA_DST]) {
		if (nla_len(tb[RTA_DST]) < 16)
			return -EINVAL;
		nla_memcpy(&fl6.daddr, tb[RTA_DST], 16);
	}
	if (tb[RTA_IIF])
		iif = (int)nla_get_u32(tb[RTA_IIF]);
	if (tb[RTA_OIF])
		oif = (int)nla_get_u32(tb[RTA_OIF]);
	if (tb[RTA_MARK])
		fl6.flowi6_mark = nla_get_u32(tb[RTA_MARK]);
	if (iif) {
		struct net_device *dev = __dev_get_by_index(net, iif);

		if (!dev)
			return -ENODEV;
		fl6.flowi6_iif = iif;
		rt = ip6_route_input_lookup(net, dev, &fl6, ipv6_addr_any(&fl6.saddr) ? 0 : LOOKUP6_F_HAS_SADDR);
	} else {
		fl6.flowi6_oif = oif;
		rt = dst_rt6_info(ip6_route_output(net, nullptr, &fl6));
	}
	skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!skb) {
		ip6_rt_put(rt);
		return -ENOBUFS;
	}
	/* The reply carries the route, and the device a packet would arrive on, for the multicast answer. */
	skb_dst_set(skb, &rt->dst);
	if (iif)
		skb->dev = __dev_get_by_index(net, iif);
	err = rt6_fill_node(net, skb, rt, &fl6.daddr, iif ? &fl6.saddr : nullptr, iif, RTM_NEWROUTE,
			    NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, 0);
	skb->dev = nullptr;
	skb_dst_drop(skb);
	if (err < 0) {
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

/* ---- namespaces ---- */

int ipv6_inetpeer_init(struct net *net)
{
	auto *bp = static_cast<struct inet_peer_base *>(kmalloc(sizeof(struct inet_peer_base), GFP_KERNEL));

	if (!bp)
		return -ENOMEM;
	inet_peer_base_init(bp);
	net->ipv6.peers = bp;
	return 0;
}

void ipv6_inetpeer_exit(struct net *net)
{
	struct inet_peer_base *bp = net->ipv6.peers;

	net->ipv6.peers = nullptr;
	inetpeer_invalidate_tree(bp);
	kfree(bp);
}

constinit struct pernet_operations ipv6_inetpeer_ops = {
	.init = ipv6_inetpeer_init,
	.exit = ipv6_inetpeer_exit,
};

/* net.ipv6.route.flush: a collection pass, forced when the value written before was positive. */
int ipv6_sysctl_rtcache_flush(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct net *net = static_cast<struct net *>(ctl->extra1);
	int delay;

	if (!write)
		return -EINVAL;
	delay = net->ipv6.flush_delay;
	proc_dointvec(ctl, write, buffer, lenp, ppos);
	fib6_run_gc(delay <= 0 ? 0 : (unsigned long)delay, net, delay > 0);
	return 0;
}

#define RT6_ROW(name, field, handler)                                                                             \
	{                                                                                                          \
		.procname = name, .data = &init_net.ipv6.field, .maxlen = sizeof(int), .mode = 0644,               \
		.child = nullptr, .proc_handler = handler, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr,  \
	}

constinit const struct ctl_table ipv6_route_table_template[] = {
	{
		.procname = "flush", .data = &init_net.ipv6.flush_delay, .maxlen = sizeof(int), .mode = 0200,
		.child = nullptr, .proc_handler = ipv6_sysctl_rtcache_flush, .poll = nullptr, .extra1 = nullptr,
		.extra2 = nullptr,
	},
	{
		.procname = "gc_thresh", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
		.child = nullptr, .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr,
	},
	RT6_ROW("max_size", ip6_rt_max_size, proc_dointvec),
	RT6_ROW("gc_min_interval", ip6_rt_gc_min_interval, proc_dointvec_jiffies),
	RT6_ROW("gc_timeout", ip6_rt_gc_timeout, proc_dointvec_jiffies),
	RT6_ROW("gc_interval", ip6_rt_gc_interval, proc_dointvec_jiffies),
	RT6_ROW("gc_elasticity", ip6_rt_gc_elasticity, proc_dointvec),
	RT6_ROW("mtu_expires", ip6_rt_mtu_expires, proc_dointvec_jiffies),
	RT6_ROW("min_adv_mss", ip6_rt_min_advmss, proc_dointvec),
	RT6_ROW("gc_min_interval_ms", ip6_rt_gc_min_interval, proc_dointvec_ms_jiffies),
	{},
};

} // namespace

/* The namespace's copy of the table, pointing at its own settings; registered by the family's set-up. */
struct ctl_table *ipv6_route_sysctl_init(struct net *net)
{
	auto *table = static_cast<struct ctl_table *>(
		kmemdup(ipv6_route_table_template, sizeof(ipv6_route_table_template), GFP_KERNEL));

	if (!table)
		return nullptr;
	table[0].data = &net->ipv6.flush_delay;
	table[0].extra1 = net;
	table[1].data = &net->ipv6.ip6_dst_ops.gc_thresh;
	table[2].data = &net->ipv6.ip6_rt_max_size;
	table[3].data = &net->ipv6.ip6_rt_gc_min_interval;
	table[4].data = &net->ipv6.ip6_rt_gc_timeout;
	table[5].data = &net->ipv6.ip6_rt_gc_interval;
	table[6].data = &net->ipv6.ip6_rt_gc_elasticity;
	table[7].data = &net->ipv6.ip6_rt_mtu_expires;
	table[8].data = &net->ipv6.ip6_rt_min_advmss;
	table[9].data = &net->ipv6.ip6_rt_gc_min_interval;
	/* Hidden from namespaces of other user namespaces. */
	if (net->user_ns != &init_user_ns)
		table[0].procname = nullptr;
	return table;
}

namespace {

int ip6_route_net_init(struct net *net)
{
	memcpy(&net->ipv6.ip6_dst_ops, &ip6_dst_ops_template, sizeof(ip6_dst_ops_template));
	if (dst_entries_init(&net->ipv6.ip6_dst_ops) < 0)
		return -ENOMEM;
	net->ipv6.ip6_rt_gc_interval = 30 * HZ;
	net->ipv6.ip6_rt_gc_timeout = 60 * HZ;
	net->ipv6.ip6_rt_mtu_expires = 10 * 60 * HZ;
	net->ipv6.ip6_rt_gc_expire = 30 * HZ;
	net->ipv6.ip6_rt_gc_min_interval = HZ / 2;
	net->ipv6.ip6_rt_gc_elasticity = 9;
	net->ipv6.ip6_rt_max_size = 4096;
	net->ipv6.ip6_rt_min_advmss = IPV6_MIN_MTU - 20 - 40;
	net->ipv6.flush_delay = 0;
	atomic_set(&net->ipv6.fib6_sernum, 1);
	net->ipv6.ip6_null_entry = special_route_dup(net, &ip6_null_entry_template);
	net->ipv6.ip6_prohibit_entry = special_route_dup(net, &ip6_prohibit_entry_template);
	net->ipv6.ip6_blk_hole_entry = special_route_dup(net, &ip6_blk_hole_entry_template);
	if (!net->ipv6.ip6_null_entry || !net->ipv6.ip6_prohibit_entry || !net->ipv6.ip6_blk_hole_entry)
		goto fail;
	if (net->loopback_dev)
		bind_special_routes(net, net->loopback_dev);
	return 0;
fail:
	special_route_free(net->ipv6.ip6_null_entry);
	special_route_free(net->ipv6.ip6_prohibit_entry);
	special_route_free(net->ipv6.ip6_blk_hole_entry);
	dst_entries_destroy(&net->ipv6.ip6_dst_ops);
	return -ENOMEM;
}

void ip6_route_net_exit(struct net *net)
{
	special_route_free(net->ipv6.ip6_null_entry);
	special_route_free(net->ipv6.ip6_prohibit_entry);
	special_route_free(net->ipv6.ip6_blk_hole_entry);
	dst_entries_destroy(&net->ipv6.ip6_dst_ops);
}

constinit struct pernet_operations ip6_route_net_ops = {
	.init = ip6_route_net_init,
	.exit = ip6_route_net_exit,
};

/* ---- /proc/net/ipv6_route and rt6_stats ---- */

/*
 * The listing walks one table at a time with a walker that stays on the
 * namespace's list between reads; a tree changed meanwhile is walked again
 * from its root, passing over the nodes already listed by count.
 */
struct ipv6_route_iter {
	struct seq_net_private p;
	struct fib6_walker w;
	loff_t skip;
	struct fib6_table *tbl;
	int sernum;
};

int ipv6_route_seq_show(struct seq_file *seq, void *v)
{
	auto *rt = static_cast<struct rt6_info *>(v);
	auto *iter = static_cast<struct ipv6_route_iter *>(seq->private_);
	static const struct in6_addr zero = {};

	seq_printf(seq, "%pi6 %02x %pi6 %02x %pi6 %08x %08x %08x %08x %8s\n", &rt->rt6i_dst.addr, rt->rt6i_dst.plen,
		   &rt->rt6i_src.addr, rt->rt6i_src.plen, (rt->rt6i_flags & RT6F_GATEWAY) ? &rt->rt6i_gateway : &zero,
		   rt->rt6i_metric, atomic_read(&rt->dst.__refcnt), rt->dst.__use, rt->rt6i_flags,
		   rt->dst.dev ? rt->dst.dev->name : "");
	iter->w.leaf = nullptr;
	return 0;
}

/* At each node with routes: suspend at the first one not to pass over. */
int ipv6_route_yield(struct fib6_walker *w)
{
	auto *iter = static_cast<struct ipv6_route_iter *>(w->args);

	if (!iter->skip)
		return 1;
	do {
		iter->w.leaf = iter->w.leaf->rt6_next;
		iter->skip--;
		if (!iter->skip && iter->w.leaf)
			return 1;
	} while (iter->w.leaf);
	return 0;
}

void ipv6_route_seq_setup_walk(struct ipv6_route_iter *iter, struct net *net)
{
	memset(&iter->w, 0, sizeof(iter->w));
	iter->w.func = ipv6_route_yield;
	iter->w.root = &iter->tbl->tb6_root;
	iter->w.state = FWS_S;
	iter->w.node = iter->w.root;
	iter->w.args = iter;
	iter->sernum = iter->w.root->fn_sernum;
	INIT_LIST_HEAD(&iter->w.lh);
	fib6_walker_link(net, &iter->w);
}

struct fib6_table *ipv6_route_seq_next_table(struct fib6_table *tbl, struct net *net)
{
	unsigned int h;
	struct hlist_node *node;

	if (tbl) {
		h = (tbl->tb6_id & (FIB6_TABLE_HASHSZ - 1)) + 1;
		node = rcu_dereference_bh(hlist_next_rcu(&tbl->tb6_hlist));
	} else {
		h = 0;
		node = nullptr;
	}
	while (!node && h < FIB6_TABLE_HASHSZ)
		node = rcu_dereference_bh(hlist_first_rcu(&net->ipv6.fib_table_hash[h++]));
	return hlist_entry_safe(node, struct fib6_table, tb6_hlist);
}

void ipv6_route_check_sernum(struct ipv6_route_iter *iter)
{
	if (iter->sernum != iter->w.root->fn_sernum) {
		iter->sernum = iter->w.root->fn_sernum;
		iter->w.state = FWS_S;
		iter->w.node = iter->w.root;
		WARN_ON(iter->w.skip);
		iter->w.skip = iter->w.count;
	}
}

void *ipv6_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct net *net = seq_file_net(seq);
	auto *iter = static_cast<struct ipv6_route_iter *>(seq->private_);
	int r;

	if (!v)
		goto iter_table;
	{
		struct rt6_info *n = static_cast<struct rt6_info *>(v)->rt6_next;

		if (n) {
			++*pos;
			return n;
		}
	}
iter_table:
	ipv6_route_check_sernum(iter);
	tb_read_lock(iter->tbl);
	r = fib6_walk_continue(&iter->w);
	tb_read_unlock(iter->tbl);
	if (r > 0) {
		if (v)
			++*pos;
		return iter->w.leaf;
	} else if (r < 0) {
		fib6_walker_unlink(net, &iter->w);
		return nullptr;
	}
	fib6_walker_unlink(net, &iter->w);
	iter->tbl = ipv6_route_seq_next_table(iter->tbl, net);
	if (!iter->tbl)
		return nullptr;
	ipv6_route_seq_setup_walk(iter, net);
	goto iter_table;
}

void *ipv6_route_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct net *net = seq_file_net(seq);
	auto *iter = static_cast<struct ipv6_route_iter *>(seq->private_);

	local_bh_disable();
	rcu_read_lock();
	iter->tbl = ipv6_route_seq_next_table(nullptr, net);
	iter->skip = *pos;
	if (iter->tbl) {
		ipv6_route_seq_setup_walk(iter, net);
		return ipv6_route_seq_next(seq, nullptr, pos);
	}
	return nullptr;
}

bool ipv6_route_iter_active(struct ipv6_route_iter *iter)
{
	struct fib6_walker *w = &iter->w;

	return w->node && !(w->state == FWS_U && w->node == w->root);
}

void ipv6_route_seq_stop(struct seq_file *seq, void *)
{
	struct net *net = seq_file_net(seq);
	auto *iter = static_cast<struct ipv6_route_iter *>(seq->private_);

	if (ipv6_route_iter_active(iter))
		fib6_walker_unlink(net, &iter->w);
	rcu_read_unlock();
	local_bh_enable();
}

constinit const struct seq_operations ipv6_route_seq_ops = {
	.start = ipv6_route_seq_start,
	.stop = ipv6_route_seq_stop,
	.next = ipv6_route_seq_next,
	.show = ipv6_route_seq_show,
};

int ipv6_route_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &ipv6_route_seq_ops, sizeof(struct ipv6_route_iter));
}

constinit const struct file_operations ipv6_route_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ipv6_route_open,
	.release = seq_release_net,
};

int rt6_stats_seq_show(struct seq_file *seq, void *)
{
	struct net *net = seq_file_single_net(seq);
	const struct rt6_statistics *st = net->ipv6.rt6_stats;
	const int entries = dst_entries_get_slow(&net->ipv6.ip6_dst_ops);

	seq_printf(seq, "%04x %04x %04x %04x %04x %04x %04x\n", st->fib_nodes, st->fib_route_nodes, st->fib_rt_alloc,
		   st->fib_rt_entries, st->fib_rt_cache, entries, st->fib_discarded_routes);
	return 0;
}

int rt6_stats_seq_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, rt6_stats_seq_show);
}

constinit const struct file_operations rt6_stats_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rt6_stats_seq_open,
	.release = single_release_net,
};

int ip6_route_net_init_late(struct net *net)
{
	proc_create("ipv6_route", 0, net->proc_net, &ipv6_route_proc_fops);
	proc_create("rt6_stats", 0444, net->proc_net, &rt6_stats_seq_fops);
	return 0;
}

void ip6_route_net_exit_late(struct net *net)
{
	remove_proc_entry("ipv6_route", net->proc_net);
	remove_proc_entry("rt6_stats", net->proc_net);
}

constinit struct pernet_operations ip6_route_net_late_ops = {
	.init = ip6_route_net_init_late,
	.exit = ip6_route_net_exit_late,
};

/*
 * The first namespace's loopback device registered before IPv6 routing
 * existed: address configuration binds the special routes to it and its
 * IPv6 record once it has one.
 */
} // namespace

void ip6_route_init_special_entries(void)
{
	if (init_net.loopback_dev)
		bind_special_routes(&init_net, init_net.loopback_dev);
}
EXPORT_SYMBOL(ip6_route_init_special_entries);

namespace {

/* The special routes use the namespace's loopback device, which may register after the namespace's routing. */
int ip6_route_dev_notify(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net *net = dev_net(dev);

	/* The namespace's loopback device is named as such only once registered. */
	if (!(dev->flags & IFF_LOOPBACK) || (net->loopback_dev && dev != net->loopback_dev))
		return NOTIFIER_RESULT_DONE;
	if (event == NETDEV_REGISTER || event == NETDEV_UP) {
		bind_special_routes(net, dev);
	} else if (event == NETDEV_UNREGISTER) {
		struct rt6_info *rts[] = { net->ipv6.ip6_null_entry, net->ipv6.ip6_prohibit_entry,
					   net->ipv6.ip6_blk_hole_entry };

		for (auto *rt : rts) {
			if (rt && rt->rt6i_idev) {
				in6_dev_put(rt->rt6i_idev);
				rt->rt6i_idev = nullptr;
			}
		}
	}
	return NOTIFIER_RESULT_DONE;
}

struct notifier_block ip6_route_dev_notifier = {
	.notifier_call = ip6_route_dev_notify,
	.priority = -10,
};

void ip6_route_rtnl_unregister(void)
{
	rtnl_unregister(PF_INET6, RTM_NEWROUTE);
	rtnl_unregister(PF_INET6, RTM_DELROUTE);
	rtnl_unregister(PF_INET6, RTM_GETROUTE);
}

} // namespace

int ip6_route_init(void)
{
	int err;

	ip6_dst_ops_template.kmem_cachep =
		kmem_cache_create("ip6_dst_cache", sizeof(struct rt6_info), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!ip6_dst_ops_template.kmem_cachep)
		return -ENOMEM;
	err = dst_entries_init(&ip6_dst_blackhole_ops);
	if (err)
		goto out_kmem_cache;
	ip6_dst_blackhole_ops.kmem_cachep = ip6_dst_ops_template.kmem_cachep;
	/* Before the first namespace's routes, which go on them. */
	int cpu;

	for_each_possible_cpu(cpu) {
		struct uncached_list *ul = per_cpu_ptr(&rt6_uncached_list, cpu);

		spin_lock_init(&ul->lock);
		INIT_LIST_HEAD(&ul->head);
	}
	err = register_pernet_subsys(&ipv6_inetpeer_ops);
	if (err)
		goto out_kmem_cache;
	err = register_pernet_subsys(&ip6_route_net_ops);
	if (err)
		goto out_register_inetpeer;
	err = fib6_init();
	if (err)
		goto out_register_subsys;
	xfrm6_init();
	err = fib6_rules_init();
	if (err)
		goto xfrm6_init;
	err = register_pernet_subsys(&ip6_route_net_late_ops);
	if (err)
		goto fib6_rules_init;
	err = -ENOBUFS;
	if (__rtnl_register(PF_INET6, RTM_NEWROUTE, inet6_rtm_newroute, nullptr, nullptr) ||
	    __rtnl_register(PF_INET6, RTM_DELROUTE, inet6_rtm_delroute, nullptr, nullptr) ||
	    __rtnl_register(PF_INET6, RTM_GETROUTE, inet6_rtm_getroute, inet6_dump_fib, nullptr))
		goto out_register_rtnl;
	err = register_netdevice_notifier(&ip6_route_dev_notifier);
	if (err)
		goto out_register_rtnl;
	return 0;

out_register_rtnl:
	ip6_route_rtnl_unregister();
	unregister_pernet_subsys(&ip6_route_net_late_ops);
fib6_rules_init:
	fib6_rules_cleanup();
xfrm6_init:
	xfrm6_fini();
	fib6_gc_cleanup();
out_register_subsys:
	unregister_pernet_subsys(&ip6_route_net_ops);
out_register_inetpeer:
	unregister_pernet_subsys(&ipv6_inetpeer_ops);
out_kmem_cache:
	dst_entries_destroy(&ip6_dst_blackhole_ops);
	kmem_cache_destroy(ip6_dst_ops_template.kmem_cachep);
	ip6_dst_ops_template.kmem_cachep = nullptr;
	ip6_dst_blackhole_ops.kmem_cachep = nullptr;
	return err;
}

void ip6_route_cleanup(void)
{
	unregister_netdevice_notifier(&ip6_route_dev_notifier);
	ip6_route_rtnl_unregister();
	unregister_pernet_subsys(&ip6_route_net_late_ops);
	fib6_rules_cleanup();
	xfrm6_fini();
	fib6_gc_cleanup();
	unregister_pernet_subsys(&ip6_route_net_ops);
	unregister_pernet_subsys(&ipv6_inetpeer_ops);
	dst_entries_destroy(&ip6_dst_blackhole_ops);
	kmem_cache_destroy(ip6_dst_ops_template.kmem_cachep);
	ip6_dst_ops_template.kmem_cachep = nullptr;
	ip6_dst_blackhole_ops.kmem_cachep = nullptr;
}
