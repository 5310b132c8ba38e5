/*
 * IPv4 routing of packets: input routing decides for every received packet
 * whether it is delivered here, forwarded, or dropped as martian; output
 * routing finds the route and source address of every locally sent packet.
 * Finished routes are cached on the next hop that made them (one input
 * route, one output route per processor) or on its exception for the
 * destination, and carried counted by the packet or socket; a namespace's
 * route generation makes cached ones stale, and routes cached nowhere are
 * kept on per-processor lists from which a departing device takes them.
 */
#include <varno/net_utils.h>
#include <net/route.h>
#include <net/inetpeer.h>
#include <net/icmp.h>
#include <net/snmp.h>
#include <varno/igmp.h>
#include <net/ipmr.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/xfrm.h>
#include <varno/etherdevice.h>
#include <varno/inetdevice.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/random.h>
#include <varno/printk.h>
#include <varno/hexdump.h>
#include <varno/export.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/fs.h>
#include <varno/proc_fs.h>
#include <varno/sysctl.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/bottom_half.h>
#include <varno/user_namespace.h>
#include <varno/jhash.h>
#include <varno/neighbour.h>
#include <varno/rculist.h>
#include <varno/sock.h>
#include <net/inet_sock.h>
#include <net/arp.h>
#include <net/lwtunnel.h>
#include <net/ipmr.h>
#include <uapi/varno/icmp.h>
#include <varno/security.h>
#include "route_internal.h"

namespace {

constinit int ip_rt_min_advmss = 256;

unsigned int ipv4_mtu(const struct dst_entry *dst);
unsigned int ipv4_default_advmss(const struct dst_entry *dst);
struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32 cookie);
void ipv4_dst_destroy(struct dst_entry *dst);
void ipv4_link_failure(struct sk_buff *skb);
u32 *ipv4_cow_metrics(struct dst_entry *dst, unsigned long old);
struct dst_entry *ipv4_negative_advice(struct dst_entry *dst);
struct neighbour *ipv4_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);

} // namespace

constinit struct dst_ops ipv4_dst_ops = {
	.family = AF_INET,
	.check = ipv4_dst_check,
	.default_advmss = ipv4_default_advmss,
	.mtu = ipv4_mtu,
	.destroy = ipv4_dst_destroy,
	.link_failure = ipv4_link_failure,
	.kmem_cachep = nullptr,
	.pcpuc_entries = {},
	.gc_thresh = 0,
	.update_pmtu = ip_rt_update_pmtu,
	.redirect = ip_do_redirect,
	.cow_metrics = ipv4_cow_metrics,
	.ifdown = nullptr,
	.negative_advice = ipv4_negative_advice,
	.neigh_lookup = ipv4_neigh_lookup,
	.local_out = __ip_local_out,
};

namespace {

/* What the slow paths of route resolution did, per processor (/proc/net/stat/rt_cache). */
struct rt_cache_stat {
	unsigned int in_slow_tot;
	unsigned int in_slow_mc;
	unsigned int in_no_route;
	unsigned int in_brd;
	unsigned int in_martian_dst;
	unsigned int in_martian_src;
	unsigned int out_slow_tot;
	unsigned int out_slow_mc;
};
DEFINE_PER_CPU(struct rt_cache_stat, rt_cache_stat);
#define RT_CACHE_STAT_INC(field) this_cpu_inc(rt_cache_stat.field)

} // namespace

/* The route entries cached nowhere, per processor, so that a departing device can be taken out of them. */
namespace {

DEFINE_PER_CPU(struct uncached_list, rt_uncached_list);

bool rt_is_expired(const struct rtable *rth)
{
	return rth->rt_genid != rt_genid_ipv4(dev_net(rth->dst.dev));
}

/* A cached route still fit to hand out: not killed by an exception, not older than the last flush. */
bool rt_cache_valid(const struct rtable *rt)
{
	return rt && READ_ONCE(rt->dst.obsolete) == DST_OBSOLETE_FORCE_CHK && !rt_is_expired(rt);
}

void rt_add_uncached_list(struct rtable *rt)
{
	struct uncached_list *ul = this_cpu_ptr(&rt_uncached_list);

	rt->rt_uncached_list = ul;
	SpinLockIrqSave g(ul->lock);
	list_add_tail(&rt->rt_uncached, &ul->head);
}

namespace {

/*
 * The slot's readers are gone, and with them every way to a new reference:
 * freed now when nobody holds the route, else by the collector once its last
 * holder lets go.
 */
void rt_free_rcu(struct callback_head *head)
{
	dst_free(container_of(head, struct dst_entry, callback_head));
}

} // namespace

/*
 * A route taken out of a cache slot: it can no longer be found, so it stops
 * pinning its device (whoever still holds it sends nowhere) and, after the
 * grace period that covers the slot's readers, goes back to the core. The
 * slot held no reference of its own: a cached route at a count of zero is
 * still the slot's.
 */
void rt_free(struct rtable *rt)
{
	if (!rt)
		return;
	WRITE_ONCE(rt->dst.obsolete, DST_OBSOLETE_DEAD);
	dst_ifdown(&rt->dst, rt->dst.dev, 0);
	dst_ifdown(&rt->dst, rt->dst.dev, 1);
	call_rcu(&rt->dst.callback_head, rt_free_rcu);
}

struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32)
{
	return ipv4_dst_check_inline(dst);
}

unsigned int ipv4_mtu(const struct dst_entry *dst)
{
	return ipv4_mtu_inline(dst);
}

unsigned int ipv4_default_advmss(const struct dst_entry *dst)
{
	unsigned int advmss = READ_ONCE(dst->dev->mtu) - 40;

	if (advmss < (unsigned int)ip_rt_min_advmss)
		advmss = (unsigned int)ip_rt_min_advmss;
	return advmss > 65535 - 40 ? 65535 - 40 : advmss;
}

void ipv4_dst_destroy(struct dst_entry *dst)
{
	struct rtable *rt = reinterpret_cast<struct rtable *>(dst);

	if (list_empty(&rt->rt_uncached) || !rt->rt_uncached_list)
		return;
	SpinLockIrqSave g(rt->rt_uncached_list->lock);
	list_del_init(&rt->rt_uncached);
}

/* Routes share their record's metrics read-only; nothing asks for a copy of its own. */
u32 *ipv4_cow_metrics(struct dst_entry *, unsigned long)
{
	WARN_ON(1);
	return nullptr;
}

/* The next hop did not answer: the sender hears so, and the route lapses now. */
void ipv4_link_failure(struct sk_buff *skb)
{
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
	struct rtable *rt = skb_rtable(skb);

	if (rt) {
		unsigned long now = jiffies ? jiffies : 1UL;

		if (!rt->dst.expires || time_after(rt->dst.expires, now))
			rt->dst.expires = now;
	}
}

/* A route that learned something from the network, or was killed, is let go so that the user looks up again. */
struct dst_entry *ipv4_negative_advice(struct dst_entry *dst)
{
	struct rtable *rt = reinterpret_cast<struct rtable *>(dst);

	if (!rt)
		return nullptr;
	if (dst->obsolete > 0 || (rt->rt_flags & RTCF_REDIRECTED) || dst->expires) {
		ip_rt_put(rt);
		return nullptr;
	}
	return dst;
}

/* The ARP entry of the route's next hop, created when missing. */
struct neighbour *ipv4_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
	const struct rtable *rt = reinterpret_cast<const struct rtable *>(dst);
	struct net_device *dev = dst->dev;
	__be32 key;
	struct neighbour *n;

	if (rt->rt_gateway)
		key = rt->rt_gateway;
	else if (skb)
		key = ip_hdr(skb)->daddr;
	else
		key = *static_cast<const __be32 *>(daddr);
	const __be32 orig = key;

	if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
		key = 0;
	n = neigh_lookup(&arp_tbl, &key, dev);
	if (!n) {
		n = __neigh_create(&arp_tbl, &orig, dev, true);
		if (IS_ERR(n))
			n = nullptr;
	}
	return n;
}

/* The unreachable answers to one source: one per cost, after a burst; in ticks. */
constinit int ip_rt_error_cost = HZ;
constinit int ip_rt_error_burst = 5 * HZ;

/*
 * The other net.ipv4.route settings. Entries are made per lookup and never
 * collected, so the collector's settings (max_size, gc_min_interval,
 * gc_interval, gc_elasticity) are kept for the tools that set them and not
 * consulted. The path-MTU and redirect settings are the exceptions' (below).
 */
constinit int ip_rt_max_size;
constinit int ip_rt_gc_min_interval = HZ / 2;
constinit int ip_rt_gc_interval = 60 * HZ;
constinit int ip_rt_gc_elasticity = 8;

/* The input of unreachable routes: a host that forwards tells the sender, at a limited rate. */
/* Input routes are never sent on: a packet that tries is a bug of its sender. */
int ip_rt_bug(struct net *, struct sock *, struct sk_buff *skb)
{
	const struct net_device *dev = skb->dev;

	pr_debug("IPv4: %s: %pI4 -> %pI4, %s\n", __func__, &ip_hdr(skb)->saddr, &ip_hdr(skb)->daddr,
		 dev ? dev->name : "?");
	kfree_skb(skb);
	WARN_ON(1);
	return 0;
}

int ip_error(struct sk_buff *skb)
{
	struct in_device *in_dev = __in_dev_get_rcu(skb->dev);
	struct rtable *rt = skb_rtable(skb);
	struct net *net;
	int code;

	if (!in_dev)
		goto out;
	net = dev_net(rt->dst.dev);
	if (!IN_DEV_FORWARD(in_dev)) {
		if (rt->dst.error == EHOSTUNREACH)
			__IP_INC_STATS(net, IPSTATS_MIB_INADDRERRORS);
		else if (rt->dst.error == ENETUNREACH)
			__IP_INC_STATS(net, IPSTATS_MIB_INNOROUTES);
		goto out;
	}
	switch (rt->dst.error) {
	case EHOSTUNREACH:
		code = ICMP_HOST_UNREACH;
		break;
	case ENETUNREACH:
		code = ICMP_NET_UNREACH;
		__IP_INC_STATS(net, IPSTATS_MIB_INNOROUTES);
		break;
	case EACCES:
		code = ICMP_PKT_FILTERED;
		break;
	default:
		goto out;
	}
	{
		struct inet_peer *peer = inet_getpeer_v4(net->ipv4.peers, ip_hdr(skb)->saddr, 0, 1);
		bool send = true;

		if (peer) {
			unsigned long now = jiffies;
			u32 tokens = peer->rate_tokens + (u32)(now - peer->rate_last);

			if (tokens > (u32)ip_rt_error_burst)
				tokens = (u32)ip_rt_error_burst;
			peer->rate_last = now;
			if (tokens >= (u32)ip_rt_error_cost)
				tokens -= (u32)ip_rt_error_cost;
			else
				send = false;
			peer->rate_tokens = tokens;
			inet_putpeer(peer);
		}
		if (send)
			icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
	}
out:
	kfree_skb(skb);
	return 0;
}

/*
 * Next-hop exceptions. An exception caches a route of each direction for
 * its destination; a change to an exception kills the routes cached on its
 * next hop so that their users look up again and meet it.
 */
constinit DEFINE_SPINLOCK(fnhe_lock);
constinit u32 fnhe_hashrnd;
constinit bool fnhe_hashrnd_set;

void fnhe_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct fib_nh_exception, rcu));
}

/* Users of routes through nh look up again (and so meet its exceptions). */
void rt_kill_nh_routes(const struct fib_nh *nh)
{
	struct rtable *rt;
	int cpu;

	rt = READ_ONCE(nh->nh_rth_input);
	if (rt)
		WRITE_ONCE(rt->dst.obsolete, DST_OBSOLETE_KILL);
	struct rtable **pcpu = nh->nh_pcpu_rth_output;

	if (pcpu) {
		for_each_possible_cpu(cpu) {
			rt = READ_ONCE(*per_cpu_ptr(pcpu, cpu));
			if (rt)
				WRITE_ONCE(rt->dst.obsolete, DST_OBSOLETE_KILL);
		}
	}
	/* Routes that lost the race for a slot went through nh too. */
	for_each_possible_cpu(cpu) {
		struct uncached_list *ul = per_cpu_ptr(&rt_uncached_list, cpu);

		SpinLockIrqSave g(ul->lock);
		list_for_each_entry(rt, &ul->head, rt_uncached)
			if (rt->rt_nh == nh)
				WRITE_ONCE(rt->dst.obsolete, DST_OBSOLETE_KILL);
	}
}

/* What the exception learned, copied into a route to its destination. */
void fill_route_from_fnhe(struct rtable *rt, const struct fib_nh_exception *fnhe)
{
	rt->rt_pmtu = fnhe->fnhe_pmtu;
	rt->dst.expires = fnhe->fnhe_expires;
	if (fnhe->fnhe_gw) {
		rt->rt_flags |= RTCF_REDIRECTED;
		rt->rt_gateway = fnhe->fnhe_gw;
		rt->rt_uses_gateway = 1;
	}
}

/* The exception's cached routes go (fnhe_lock held, or the exception unreachable). */
void fnhe_flush_routes(struct fib_nh_exception *fnhe)
{
	struct rtable *rt = fnhe->fnhe_rth_input;

	if (rt) {
		RCU_INIT_POINTER(fnhe->fnhe_rth_input, nullptr);
		rt_free(rt);
	}
	rt = fnhe->fnhe_rth_output;
	if (rt) {
		RCU_INIT_POINTER(fnhe->fnhe_rth_output, nullptr);
		rt_free(rt);
	}
}

/*
 * A new route to daddr through the next hop of fnhe takes what the exception
 * learned, and is cached on it (when do_cache) in the slot of its direction.
 * True when cached.
 */
bool rt_bind_exception(struct rtable *rt, struct fib_nh_exception *fnhe, __be32 daddr, bool do_cache)
{
	struct net *net = dev_net(rt->dst.dev);
	bool ret = false;

	spin_lock_bh(&fnhe_lock);
	if (fnhe->fnhe_daddr == daddr) {
		struct rtable **porig = rt_is_input_route(rt) ? &fnhe->fnhe_rth_input : &fnhe->fnhe_rth_output;
		struct rtable *orig = *porig;

		if (fnhe->fnhe_genid != fnhe_genid(net)) {
			/* Learned before the routes were flushed: forgotten. */
			fnhe->fnhe_genid = fnhe_genid(net);
			fnhe->fnhe_gw = 0;
			fnhe->fnhe_pmtu = 0;
			fnhe->fnhe_expires = 0;
			fnhe_flush_routes(fnhe);
			orig = nullptr;
		}
		fill_route_from_fnhe(rt, fnhe);
		if (!rt->rt_gateway)
			rt->rt_gateway = daddr;
		if (do_cache && !(rt->dst.flags & DST_NOCACHE)) {
			rcu_assign_pointer(*porig, rt);
			rt_free(orig);
			ret = true;
		}
		fnhe->fnhe_stamp = jiffies;
	}
	spin_unlock_bh(&fnhe_lock);
	return ret;
}

/* rt becomes the cached route of its direction on nh (this processor's slot for output). True when stored. */
bool rt_cache_route(struct fib_nh *nh, struct rtable *rt)
{
	struct rtable **p = rt_is_input_route(rt) ? &nh->nh_rth_input : this_cpu_ptr(nh->nh_pcpu_rth_output);
	struct rtable *orig = READ_ONCE(*p);
	struct rtable *expected = orig;

	/* The slot takes no reference: rt, not no-cache, outlives its holders until rt_free. */
	if (__atomic_compare_exchange_n(p, &expected, rt, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
		rt_free(orig);
		return true;
	}
	return false;
}

/* Realm tags: each half taken only while the route's own half is still unset. */
void set_class_tag(struct rtable *rt, u32 tag)
{
	if (!(rt->dst.tclassid & 0xFFFF))
		rt->dst.tclassid |= tag & 0xFFFF;
	if (!(rt->dst.tclassid & 0xFFFF0000))
		rt->dst.tclassid |= tag & 0xFFFF0000;
}

/* The next hop's part of a new route, and where the route is kept: exception, next hop, or uncached. */
void rt_set_nexthop(struct rtable *rt, __be32 daddr, const struct fib_result *res, struct fib_nh_exception *fnhe,
		    struct fib_info *fi, u16, u32 itag, bool do_cache)
{
	bool cached = false;

	if (fi) {
		struct fib_nh *nh = &FIB_RES_NH(*res);

		if (nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK) {
			rt->rt_gateway = nh->nh_gw;
			rt->rt_uses_gateway = 1;
		}
		dst_init_metrics(&rt->dst, fi->fib_metrics);
		rt->dst.tclassid = nh->nh_tclassid;
		rt->dst.lwtstate = lwtstate_get(nh->nh_lwtstate);
		rt->rt_nh = nh;
		if (unlikely(fnhe))
			cached = rt_bind_exception(rt, fnhe, daddr, do_cache);
		else if (do_cache && !(rt->dst.flags & DST_NOCACHE))
			cached = rt_cache_route(nh, rt);
		if (unlikely(!cached)) {
			/* Kept nowhere: the route stands for this destination alone. */
			rt->dst.flags |= DST_NOCACHE;
			if (!rt->rt_gateway)
				rt->rt_gateway = daddr;
			rt_add_uncached_list(rt);
		}
	} else {
		/* Without a next hop there is no cache: the last release frees it. */
		rt->dst.flags |= DST_NOCACHE;
		rt_add_uncached_list(rt);
	}
	set_class_tag(rt, res->tclassid);
	set_class_tag(rt, itag);
}

struct rtable *rt_dst_alloc(struct net_device *dev, unsigned int flags, u16 type, bool nopolicy, bool noxfrm,
			    bool will_cache)
{
	struct rtable *rt = static_cast<struct rtable *>(
		dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK,
			  (unsigned short)((will_cache ? 0 : (DST_HOST | DST_NOCACHE)) | (nopolicy ? DST_NOPOLICY : 0) |
					   (noxfrm ? DST_NOXFRM : 0))));

	if (!rt)
		return nullptr;
	rt->rt_genid = rt_genid_ipv4(dev_net(dev));
	rt->rt_flags = flags;
	rt->rt_type = type;
	rt->rt_is_input = 0;
	rt->rt_iif = 0;
	rt->rt_pmtu = 0;
	rt->rt_gateway = 0;
	rt->rt_uses_gateway = 0;
	rt->rt_table_id = 0;
	rt->rt_nh = nullptr;
	rt->rt_uncached_list = nullptr;
	INIT_LIST_HEAD(&rt->rt_uncached);
	rt->dst.expires = 0;
	rt->dst.output = ip_output;
	if (flags & RTCF_LOCAL)
		rt->dst.input = ip_local_deliver;
	return rt;
}

/* The route cached for daddr on the exception, or on nh; an exception whose route lapsed goes. */
struct rtable *rt_cached_candidate(struct fib_nh *nh, struct fib_nh_exception **pfnhe, __be32 daddr, bool input)
{
	struct fib_nh_exception *fnhe = *pfnhe;

	if (fnhe) {
		struct rtable *rt = rcu_dereference(input ? fnhe->fnhe_rth_input : fnhe->fnhe_rth_output);

		if (rt && rt->dst.expires && time_after(jiffies, rt->dst.expires)) {
			ip_del_fnhe(nh, daddr);
			*pfnhe = nullptr;
		} else {
			return rt;
		}
	}
	return input ? rcu_dereference(nh->nh_rth_input) : rcu_dereference(*this_cpu_ptr(nh->nh_pcpu_rth_output));
}

/* A packet from a source it cannot have: counted, and told about when the interface logs martians. */
void ip_handle_martian_source(struct net_device *dev, struct in_device *in_dev, struct sk_buff *skb, __be32 daddr,
			      __be32 saddr)
{
	RT_CACHE_STAT_INC(in_martian_src);
	if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit()) {
		pr_warn("IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
		if (dev->hard_header_len && skb_mac_header_was_set(skb))
			print_hex_dump(KERN_WARNING, "ll header: ", DUMP_PREFIX_OFFSET, 16, 1, skb_mac_header(skb),
				       dev->hard_header_len, true);
	}
}

/* A route that sends the packet on through the next hop of res: its input is ip_forward. */
int __mkroute_input(struct sk_buff *skb, const struct fib_result *res, struct in_device *in_dev, __be32 daddr,
		    __be32 saddr, u32 tos)
{
	struct net_device *out_dev_dev = FIB_RES_DEV(*res);
	struct in_device *out_dev = out_dev_dev ? __in_dev_get_rcu(out_dev_dev) : nullptr;
	u32 itag = 0;

	if (!out_dev) {
		if (net_ratelimit())
			pr_crit("IPv4: Bug in ip_route_input_slow(). Please report.\n");
		return -EINVAL;
	}
	int err = fib_validate_source(skb, saddr, daddr, (u8)tos, FIB_RES_OIF(*res), in_dev->dev, in_dev, &itag);
	if (err < 0) {
		ip_handle_martian_source(in_dev->dev, in_dev, skb, daddr, saddr);
		return err;
	}
	bool do_cache = res->fi && !itag;
	struct fib_nh *nh = &FIB_RES_NH(*res);
	/* Sent back out where it came from, to a sender that could reach the next hop itself. */
	if (out_dev == in_dev && err && IN_DEV_TX_REDIRECTS(out_dev) &&
	    skb->protocol == __builtin_bswap16(ETH_P_IP) &&
	    (IN_DEV_ORCONF(out_dev, SHARED_MEDIA) || inet_addr_onlink(out_dev, saddr, nh->nh_gw)))
		IPCB(skb)->flags |= IPSKB_DOREDIRECT;
	if (skb->protocol != __builtin_bswap16(ETH_P_IP) && out_dev == in_dev &&
	    !IN_DEV_CONF_GET(in_dev, PROXY_ARP_PVLAN))
		return -EINVAL;

	struct fib_nh_exception *fnhe = find_exception(nh, daddr);

	if (do_cache) {
		struct rtable *rth = rt_cached_candidate(nh, &fnhe, daddr, true);

		if (rt_cache_valid(rth)) {
			/* Under RCU a cached route is not freed, even at a count of zero. */
			dst_hold(&rth->dst);
			skb_dst_set(skb, &rth->dst);
			return 0;
		}
	}
	struct rtable *rth = rt_dst_alloc(out_dev->dev, 0, res->type, IN_DEV_CONF_GET(in_dev, NOPOLICY),
					  IN_DEV_CONF_GET(out_dev, NOXFRM), do_cache);
	if (!rth)
		return -ENOBUFS;
	rth->rt_is_input = 1;
	rth->rt_table_id = res->table ? res->table->tb_id : 0;
	RT_CACHE_STAT_INC(in_slow_tot);
	rth->dst.input = ip_forward;
	rt_set_nexthop(rth, daddr, res, fnhe, res->fi, res->type, itag, do_cache);
	skb_dst_set(skb, &rth->dst);
	return 0;
}

/*
 * ICMP errors follow the flow they quote: the hash of the inner header's
 * addresses, turned round, so that they take the path of the flow's own
 * packets. Anything else hashes the outer addresses.
 */
int ip_multipath_icmp_hash(struct sk_buff *skb)
{
	const struct iphdr *outer = ip_hdr(skb);
	struct icmphdr _icmph = {};
	struct iphdr _inner;
	__be32 a = outer->saddr, b = outer->daddr;

	if (outer->protocol == IPPROTO_ICMP && !(outer->frag_off & __builtin_bswap16(IP_OFFSET))) {
		const int off = (int)(outer->ihl * 4u) + skb_network_offset(skb);

		if (!skb_copy_bits(skb, off, &_icmph, sizeof(_icmph)) &&
		    (_icmph.type == ICMP_DEST_UNREACH || _icmph.type == ICMP_REDIRECT ||
		     _icmph.type == ICMP_TIME_EXCEEDED || _icmph.type == ICMP_PARAMETERPROB) &&
		    !skb_copy_bits(skb, off + (int)sizeof(_icmph), &_inner, sizeof(_inner))) {
			a = _inner.daddr;
			b = _inner.saddr;
		}
	}
	return (int)(jhash_2words((u32)a, (u32)b, fib_multipath_secret) >> 1);
}

/* The forwarding route, its next hop chosen by the packet's hash when the entry has several. */
int ip_mkroute_input(struct sk_buff *skb, struct fib_result *res, struct in_device *in_dev, __be32 daddr,
		     __be32 saddr, u32 tos)
{
	if (res->fi && res->fi->fib_nhs > 1) {
		int h;

		if (ip_hdr(skb)->protocol == IPPROTO_ICMP)
			h = ip_multipath_icmp_hash(skb);
		else
			h = (int)(jhash_2words((u32)saddr, (u32)daddr, fib_multipath_secret) >> 1);
		fib_select_multipath(res, h);
	}
	return __mkroute_input(skb, res, in_dev, daddr, saddr, tos);
}

int ip_route_input_slow(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
	struct fib_result res = {};
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	unsigned int flags = 0;
	u32 itag = 0;
	struct rtable *rth;
	struct flowi4 fl4 = {};
	struct net *net = dev_net(dev);
	int err = -EINVAL;
	bool do_cache;

	if (!in_dev)
		return -EINVAL;
	/* A source that no packet may carry. */
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
		goto martian_source;
	res.fi = nullptr;
	res.table = nullptr;
	if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0))
		goto brd_input;
	if (ipv4_is_zeronet(saddr))
		goto martian_source;
	if (ipv4_is_zeronet(daddr))
		goto martian_destination;
	/* Loopback addresses only on the loopback device, unless route_localnet allows them. */
	if (ipv4_is_loopback(daddr) && !(dev->flags & IFF_LOOPBACK) && !IN_DEV_ROUTE_LOCALNET(in_dev))
		goto martian_destination;
	if (ipv4_is_loopback(saddr) && !(dev->flags & IFF_LOOPBACK) && !IN_DEV_ROUTE_LOCALNET(in_dev))
		goto martian_source;

	fl4.flowi4_oif = 0;
	fl4.flowi4_iif = dev->ifindex;
	fl4.flowi4_mark = skb->mark;
	fl4.flowi4_tos = tos;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	err = fib_lookup(net, &fl4, &res, 0);
	if (err != 0) {
		if (!IN_DEV_FORWARD(in_dev))
			err = -EHOSTUNREACH;
		goto no_route;
	}
	if (res.type == RTN_BROADCAST)
		goto brd_input;
	if (res.type == RTN_LOCAL) {
		err = fib_validate_source(skb, saddr, daddr, tos, 0, dev, in_dev, &itag);
		if (err < 0)
			goto martian_source;
		goto local_input;
	}
	if (!IN_DEV_FORWARD(in_dev)) {
		err = -EHOSTUNREACH;
		goto no_route;
	}
	if (res.type != RTN_UNICAST)
		goto martian_destination;
	return ip_mkroute_input(skb, &res, in_dev, daddr, saddr, tos);

brd_input:
	if (skb->protocol != __builtin_bswap16(ETH_P_IP))
		return -EINVAL;
	if (!ipv4_is_zeronet(saddr)) {
		err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
		if (err < 0)
			goto martian_source;
	}
	flags |= RTCF_BROADCAST;
	res.type = RTN_BROADCAST;
	RT_CACHE_STAT_INC(in_brd);

local_input:
	do_cache = false;
	if (res.fi && !itag) {
		rth = rcu_dereference(FIB_RES_NH(res).nh_rth_input);
		if (rt_cache_valid(rth)) {
			/* Under RCU a cached route is not freed, even at a count of zero. */
			dst_hold(&rth->dst);
			skb_dst_set(skb, &rth->dst);
			return 0;
		}
		do_cache = true;
	}
	rth = rt_dst_alloc(net->loopback_dev, flags | RTCF_LOCAL, res.type,
			   IN_DEV_CONF_GET(in_dev, NOPOLICY), false, do_cache);
	if (!rth)
		return -ENOBUFS;
	rth->dst.output = ip_rt_bug;
	rth->dst.tclassid = itag;
	rth->rt_is_input = 1;
	rth->rt_table_id = res.table ? res.table->tb_id : 0;
	RT_CACHE_STAT_INC(in_slow_tot);
	if (res.type == RTN_UNREACHABLE) {
		rth->dst.input = ip_error;
		rth->dst.error = (short)-err;
		rth->rt_flags &= ~RTCF_LOCAL;
	}
	if (do_cache) {
		struct fib_nh *nh = &FIB_RES_NH(res);

		rth->rt_nh = nh;
		if (unlikely(!rt_cache_route(nh, rth))) {
			rth->dst.flags |= DST_NOCACHE;
			rt_add_uncached_list(rth);
		}
	} else {
		rt_add_uncached_list(rth);
	}
	skb_dst_set(skb, &rth->dst);
	return 0;

no_route:
	RT_CACHE_STAT_INC(in_no_route);
	res.type = RTN_UNREACHABLE;
	res.fi = nullptr;
	res.table = nullptr;
	goto local_input;

martian_destination:
	RT_CACHE_STAT_INC(in_martian_dst);
	if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit())
		pr_warn("IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
	return -EINVAL;
martian_source:
	ip_handle_martian_source(dev, in_dev, skb, daddr, saddr);
	return err < 0 && err != -EINVAL ? err : -EINVAL;
}

/* A datagram to a group joined on the receiving interface (our): delivered locally; and multicast routed. */
int ip_route_input_mc(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev, bool our)
{
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct rtable *rth;
	u32 itag = 0;

	if (!in_dev)
		return -EINVAL;
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->protocol != __builtin_bswap16(ETH_P_IP))
		return -EINVAL;
	if (ipv4_is_loopback(saddr) && !(dev->flags & IFF_LOOPBACK) && !IN_DEV_ROUTE_LOCALNET(in_dev))
		return -EINVAL;
	if (ipv4_is_zeronet(saddr)) {
		/* Only hosts still without an address speak from 0.0.0.0, and only to link-local groups. */
		if (!ipv4_is_local_multicast(daddr))
			return -EINVAL;
	} else {
		/* The validation's own error: a reverse-path failure (-EXDEV) is counted as such by IP input. */
		int err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);

		if (err < 0)
			return err;
	}
	rth = rt_dst_alloc(dev_net(dev)->loopback_dev, RTCF_MULTICAST | (our ? RTCF_LOCAL : 0), RTN_MULTICAST,
			   IN_DEV_CONF_GET(in_dev, NOPOLICY), false, false);
	if (!rth)
		return -ENOBUFS;
	rth->dst.output = ip_rt_bug;
	rth->dst.tclassid = itag;
	rth->rt_is_input = 1;
	if (!ipv4_is_local_multicast(daddr) && IN_DEV_MFORWARD(in_dev))
		rth->dst.input = ip_mr_input;
	rt_add_uncached_list(rth);
	RT_CACHE_STAT_INC(in_slow_mc);
	skb_dst_set(skb, &rth->dst);
	return 0;
}

struct rtable *__mkroute_output(const struct fib_result *res, const struct flowi4 *fl4, int orig_oif,
				struct net_device *dev_out, unsigned int flags)
{
	struct fib_info *fi = res->fi;
	struct fib_nh_exception *fnhe = nullptr;
	struct in_device *in_dev;
	u16 type = res->type;
	struct rtable *rth;
	bool do_cache = true;

	in_dev = __in_dev_get_rcu(dev_out);
	if (!in_dev)
		return static_cast<struct rtable *>(ERR_PTR(-EINVAL));
	if (ipv4_is_loopback(fl4->saddr) && !(dev_out->flags & IFF_LOOPBACK) && !IN_DEV_ROUTE_LOCALNET(in_dev))
		return static_cast<struct rtable *>(ERR_PTR(-EINVAL));
	if (ipv4_is_lbcast(fl4->daddr))
		type = RTN_BROADCAST;
	else if (ipv4_is_multicast(fl4->daddr))
		type = RTN_MULTICAST;
	else if (ipv4_is_zeronet(fl4->daddr))
		return static_cast<struct rtable *>(ERR_PTR(-EINVAL));
	if (dev_out->flags & IFF_LOOPBACK)
		flags |= RTCF_LOCAL;
	if (type == RTN_BROADCAST) {
		flags |= RTCF_BROADCAST | RTCF_LOCAL;
		fi = nullptr;
	} else if (type == RTN_MULTICAST) {
		flags |= RTCF_MULTICAST;
		/* A group this host has joined is also delivered here. */
		if (ip_check_mc_rcu(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto)) {
			flags |= RTCF_LOCAL;
			do_cache = false;
		}
		/* Groups routed by the default route share nothing with its other destinations. */
		if (fi && res->prefixlen < 4)
			fi = nullptr;
	} else if (type == RTN_LOCAL && orig_oif && orig_oif != dev_out->ifindex) {
		fi = nullptr;
	}

	do_cache &= fi != nullptr;
	if (do_cache) {
		struct fib_nh *nh = &FIB_RES_NH(*res);

		fnhe = find_exception(nh, fl4->daddr);
		if (!fnhe && (fl4->flowi4_flags & FLOW_F_KNOWN_NEXTHOP) &&
		    !(nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK)) {
			/* The caller names the next hop itself: a route per destination, kept nowhere. */
			do_cache = false;
		} else {
			rth = rt_cached_candidate(nh, &fnhe, fl4->daddr, false);
			if (rt_cache_valid(rth)) {
				dst_hold(&rth->dst);
				return rth;
			}
		}
	}

	rth = rt_dst_alloc(dev_out, flags, type, IN_DEV_CONF_GET(in_dev, NOPOLICY), IN_DEV_CONF_GET(in_dev, NOXFRM),
			   do_cache);
	if (!rth)
		return static_cast<struct rtable *>(ERR_PTR(-ENOBUFS));
	rth->rt_iif = orig_oif;
	rth->rt_table_id = res->table ? res->table->tb_id : 0;
	RT_CACHE_STAT_INC(out_slow_tot);
	/* Through a real device, local listeners get their copy looped back. */
	if ((flags & RTCF_LOCAL) && (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && !(dev_out->flags & IFF_LOOPBACK)) {
		rth->dst.output = ip_mc_output;
		RT_CACHE_STAT_INC(out_slow_mc);
	}
	/* A router's own multicast comes back through the loop to be forwarded like a received one. */
	if (type == RTN_MULTICAST && IN_DEV_MFORWARD(in_dev) && !ipv4_is_local_multicast(fl4->daddr)) {
		rth->dst.input = ip_mr_input;
		rth->dst.output = ip_mc_output;
	}
	rt_set_nexthop(rth, fl4->daddr, res, fnhe, fi, type, 0, do_cache);
	return rth;
}

} // namespace

void rt_cache_flush(struct net *net)
{
	atomic_inc(&net->ipv4.rt_genid);
}
EXPORT_SYMBOL(rt_cache_flush);

/* A group joined or left changes which multicast routes are local. */
void ip_rt_multicast_event(struct in_device *in_dev)
{
	rt_cache_flush(dev_net(in_dev->dev));
}

void rt_flush_dev(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct rtable *rt;

	if (dev == net->loopback_dev)
		return;
	int cpu;

	for_each_possible_cpu(cpu) {
		struct uncached_list *ul = per_cpu_ptr(&rt_uncached_list, cpu);

		SpinLockIrqSave g(ul->lock);
		list_for_each_entry(rt, &ul->head, rt_uncached) {
			if (rt->dst.dev != dev)
				continue;
			rt->dst.dev = net->loopback_dev;
			dev_hold(rt->dst.dev);
			dev_put(dev);
			rt->dst.input = dst_discard;
			rt->dst.output = dst_discard_out;
		}
	}
}

void rt_fibinfo_free(struct rtable **rtp)
{
	struct rtable *rt = *rtp;

	*rtp = nullptr;
	rt_free(rt);
}

void rt_fibinfo_free_cpus(struct rtable **rtp)
{
	int cpu;

	if (!rtp)
		return;
	for_each_possible_cpu(cpu) {
		struct rtable **p = per_cpu_ptr(rtp, cpu);
		struct rtable *rt = *p;

		*p = nullptr;
		rt_free(rt);
	}
	free_percpu(rtp);
}

int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
	int res;

	tos &= IPTOS_TOS_MASK;
	rcu_read_lock();
	if (ipv4_is_multicast(daddr)) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);

		/* A group no one here joined is not for this host, unless this host routes it on. */
		bool our = in_dev && ip_check_mc_rcu(in_dev, daddr, saddr, ip_hdr(skb)->protocol);

		if (in_dev && (our || (!ipv4_is_local_multicast(daddr) && IN_DEV_MFORWARD(in_dev))))
			res = ip_route_input_mc(skb, daddr, saddr, tos, dev, our);
		else
			res = -EINVAL;
	} else
		res = ip_route_input_slow(skb, daddr, saddr, tos, dev);
	rcu_read_unlock();
	return res;
}
EXPORT_SYMBOL(ip_route_input_noref);

struct rtable *__ip_route_output_key_hash(struct net *net, struct flowi4 *fl4, int mp_hash)
{
	struct net_device *dev_out = nullptr;
	unsigned int flags = 0;
	struct fib_result res = {};
	struct rtable *rth;
	const int orig_oif = fl4->flowi4_oif;
	int err;

	fl4->flowi4_iif = 1;
	/* The caller's on-link bit becomes the scope of the lookup. */
	fl4->flowi4_scope = (fl4->flowi4_tos & 0x01) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	fl4->flowi4_tos &= 0x1c;
	rcu_read_lock();
	if (fl4->saddr) {
		rth = static_cast<struct rtable *>(ERR_PTR(-EINVAL));
		if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr) || ipv4_is_zeronet(fl4->saddr))
			goto out;
		/* To a group or the local broadcast without an interface: the interface of the source. */
		if (fl4->flowi4_oif == 0 && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
			dev_out = __ip_dev_find(net, fl4->saddr, false);
			if (!dev_out)
				goto out;
			fl4->flowi4_oif = dev_out->ifindex;
			goto make_route;
		}
		if (!(fl4->flowi4_flags & FLOW_F_ANYSRC)) {
			if (!__ip_dev_find(net, fl4->saddr, false))
				goto out;
		}
	}
	if (fl4->flowi4_oif) {
		dev_out = dev_get_by_index_rcu(net, fl4->flowi4_oif);
		rth = static_cast<struct rtable *>(ERR_PTR(-ENODEV));
		if (!dev_out)
			goto out;
		if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out)) {
			rth = static_cast<struct rtable *>(ERR_PTR(-ENETUNREACH));
			goto out;
		}
		if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr) ||
		    fl4->flowi4_proto == IPPROTO_IGMP) {
			if (!fl4->saddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			goto make_route;
		}
		if (!fl4->saddr) {
			if (ipv4_is_multicast(fl4->daddr))
				fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
			else if (!fl4->daddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
		}
	}
	if (!fl4->daddr) {
		fl4->daddr = fl4->saddr;
		if (!fl4->daddr)
			fl4->daddr = fl4->saddr = __builtin_bswap32(INADDR_LOOPBACK);
		dev_out = net->loopback_dev;
		fl4->flowi4_oif = dev_out->ifindex;
		res.type = RTN_LOCAL;
		flags |= RTCF_LOCAL;
		goto make_route;
	}

	err = fib_lookup(net, fl4, &res, 0);
	if (err) {
		res.fi = nullptr;
		res.table = nullptr;
		if (fl4->flowi4_oif) {
			/* Whatever the tables say, an interface was named: the destination is on its link. */
			if (!fl4->saddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			res.type = RTN_UNICAST;
			goto make_route;
		}
		/* The table's own answer: unreachable, prohibited and blackholed destinations differ. */
		rth = static_cast<struct rtable *>(ERR_PTR(err));
		goto out;
	}
	if (res.type == RTN_LOCAL) {
		if (!fl4->saddr)
			fl4->saddr = res.fi->fib_prefsrc ? res.fi->fib_prefsrc : fl4->daddr;
		dev_out = net->loopback_dev;
		fl4->flowi4_oif = dev_out->ifindex;
		flags |= RTCF_LOCAL;
		goto make_route;
	}
	fib_select_path(net, &res, fl4, mp_hash);
	dev_out = FIB_RES_DEV(res);
	fl4->flowi4_oif = dev_out->ifindex;

make_route:
	rth = __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
out:
	rcu_read_unlock();
	return rth;
}
EXPORT_SYMBOL(__ip_route_output_key_hash);

struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp4, const struct sock *sk)
{
	struct rtable *rt = __ip_route_output_key(net, flp4);

	if (IS_ERR(rt))
		return rt;
	/* A flow an outbound policy covers leaves through its bundle (or not at all). */
	if (flp4->flowi4_proto) {
		/* Labelled policies choose by the sender's label: a socket's flow carries it. */
		if (sk && !flp4->flowi4_secid && sk_fullsock(sk))
			security_sk_classify_flow(const_cast<struct sock *>(sk), flowi4_to_flowi(flp4));
		rt = reinterpret_cast<struct rtable *>(
			xfrm_lookup_route(net, &rt->dst, reinterpret_cast<const struct flowi *>(flp4), sk, 0));
	}
	return rt;
}
EXPORT_SYMBOL(ip_route_output_flow);

struct rtable *ip_route_connect(struct flowi4 *fl4, struct sock *sk)
{
	struct net *net = sock_net(sk);

	/*
	 * A flow with no destination or no source yet: a first plain lookup
	 * fills both in (0.0.0.0 becomes this host), and the lookup's own
	 * choice of interface and TOS is undone before the real one.
	 */
	if (!fl4->daddr || !fl4->saddr) {
		const int oif = fl4->flowi4_oif;
		const u8 tos = fl4->flowi4_tos;
		struct rtable *rt = __ip_route_output_key(net, fl4);

		if (IS_ERR(rt))
			return rt;
		ip_rt_put(rt);
		fl4->flowi4_oif = oif;
		fl4->flowi4_tos = tos;
	}
	return ip_route_output_flow(net, fl4, sk);
}
EXPORT_SYMBOL_GPL(ip_route_connect);

struct rtable *ip_route_newports(struct flowi4 *fl4, struct rtable *rt, __be16 orig_sport, __be16 orig_dport,
				 struct sock *sk)
{
	const struct inet_sock *inet = inet_sk(sk);

	if (inet->inet_sport == orig_sport && inet->inet_dport == orig_dport)
		return rt;
	/*
	 * The ports are part of the flow a policy may match: route the new pair
	 * again. The lookup behind rt wrote the interface it chose and its own
	 * TOS into the flow; the socket's are put back first.
	 */
	fl4->fl4_sport = inet->inet_sport;
	fl4->fl4_dport = inet->inet_dport;
	ip_rt_put(rt);
	fl4->flowi4_oif = sk->sk_bound_dev_if;
	fl4->flowi4_tos = inet_sk_flowi_tos(sk);
	return ip_route_output_flow(sock_net(sk), fl4, sk);
}
EXPORT_SYMBOL_GPL(ip_route_newports);

namespace {

/* A discarding route: never valid again, so a socket that caches it asks for a new one each time. */
struct dst_entry *ipv4_blackhole_dst_check(struct dst_entry *, u32)
{
	return nullptr;
}

unsigned int ipv4_blackhole_mtu(const struct dst_entry *dst)
{
	unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);

	return mtu ? mtu : READ_ONCE(dst->dev->mtu);
}

u32 *ipv4_rt_blackhole_cow_metrics(struct dst_entry *, unsigned long)
{
	return nullptr;
}

void ipv4_rt_blackhole_update_pmtu(struct dst_entry *, struct sock *, struct sk_buff *, u32)
{
}

void ipv4_rt_blackhole_redirect(struct dst_entry *, struct sock *, struct sk_buff *)
{
}

/* Its entries come from the ordinary route cache (set up with it). */
constinit struct dst_ops ipv4_dst_blackhole_ops = {
	.family = AF_INET,
	.check = ipv4_blackhole_dst_check,
	.default_advmss = ipv4_default_advmss,
	.mtu = ipv4_blackhole_mtu,
	.kmem_cachep = nullptr,
	.pcpuc_entries = {},
	.update_pmtu = ipv4_rt_blackhole_update_pmtu,
	.redirect = ipv4_rt_blackhole_redirect,
	.cow_metrics = ipv4_rt_blackhole_cow_metrics,
};

} // namespace

/*
 * What IPsec hands out while a flow's associations are still being
 * negotiated: a route like orig that drops everything. The caller keeps
 * its reference on orig and lets go of it.
 */
struct dst_entry *ipv4_blackhole_route(struct net *net, struct dst_entry *dst_orig)
{
	const struct rtable *ort = reinterpret_cast<const struct rtable *>(dst_orig);
	auto *rt = static_cast<struct rtable *>(dst_alloc(&ipv4_dst_blackhole_ops, nullptr, 1, DST_OBSOLETE_NONE, 0));

	if (!rt)
		return static_cast<struct dst_entry *>(ERR_PTR(-ENOMEM));
	rt->dst.__use = 1;
	rt->dst.input = dst_discard;
	rt->dst.output = dst_discard_out;
	rt->dst.dev = ort->dst.dev;
	if (rt->dst.dev)
		dev_hold(rt->dst.dev);
	rt->rt_is_input = ort->rt_is_input;
	rt->rt_iif = ort->rt_iif;
	rt->rt_pmtu = ort->rt_pmtu;
	rt->rt_genid = rt_genid_ipv4(net);
	rt->rt_flags = ort->rt_flags;
	rt->rt_type = ort->rt_type;
	rt->rt_gateway = ort->rt_gateway;
	rt->rt_uses_gateway = ort->rt_uses_gateway;
	rt->rt_uncached_list = nullptr;
	INIT_LIST_HEAD(&rt->rt_uncached);
	/* Dead from the start: the collector frees it once the caller lets go. */
	dst_free(&rt->dst);
	return &rt->dst;
}
EXPORT_SYMBOL(ipv4_blackhole_route);

namespace {

int ipv4_inetpeer_init(struct net *net)
{
	auto *bp = static_cast<struct inet_peer_base *>(kmalloc(sizeof(struct inet_peer_base), GFP_KERNEL));

	if (!bp)
		return -ENOMEM;
	inet_peer_base_init(bp);
	net->ipv4.peers = bp;
	return 0;
}

void ipv4_inetpeer_exit(struct net *net)
{
	struct inet_peer_base *bp = net->ipv4.peers;

	net->ipv4.peers = nullptr;
	inetpeer_invalidate_tree(bp);
	kfree(bp);
}

/* A namespace's routes start at generation 0; its address generation is random. */
int rt_genid_init(struct net *net)
{
	atomic_set(&net->ipv4.rt_genid, 0);
	atomic_set(&net->ipv4.fnhe_genid, 0);
	u32 genid;

	get_random_bytes(&genid, sizeof(genid));
	atomic_set(&net->ipv4.dev_addr_genid, (int)genid);
	return 0;
}

constinit struct pernet_operations rt_genid_ops = {
	.init = rt_genid_init,
};

constinit struct pernet_operations ipv4_inetpeer_ops = {
	.init = ipv4_inetpeer_init,
	.exit = ipv4_inetpeer_exit,
};

} // namespace

/* ---- route queries ---- */

int rt_fill_info(struct net *net, __be32 dst, __be32 src, u32 table_id, struct flowi4 *fl4, struct sk_buff *skb,
		 u32 portid, u32 seq, int event, int nowait, unsigned int flags)
{
	struct rtable *rt = skb_rtable(skb);
	struct rtmsg *r;
	struct nlmsghdr *nlh;
	unsigned long expires = 0;
	u32 error;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(*r), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	r = static_cast<struct rtmsg *>(nlmsg_data(nlh));
	r->rtm_family = AF_INET;
	r->rtm_dst_len = 32;
	r->rtm_src_len = 0;
	r->rtm_tos = fl4->flowi4_tos;
	r->rtm_table = (u8)(table_id < 256 ? table_id : RT_TABLE_COMPAT);
	if (nla_put_u32(skb, RTA_TABLE, table_id))
		goto nla_put_failure;
	r->rtm_type = (u8)rt->rt_type;
	r->rtm_scope = RT_SCOPE_UNIVERSE;
	r->rtm_protocol = ROUTE_PROTO_UNSPEC;
	r->rtm_flags = (rt->rt_flags & ~0xFFFFU) | RTM_FLAG_CLONED;
	if (rt->rt_flags & RTCF_NOTIFY)
		r->rtm_flags |= RTM_FLAG_NOTIFY;
	if (IPCB(skb)->flags & IPSKB_DOREDIRECT)
		r->rtm_flags |= RTCF_DOREDIRECT;

	if (nla_put_u32(skb, RTA_DST, dst))
		goto nla_put_failure;
	if (src) {
		r->rtm_src_len = 32;
		if (nla_put_u32(skb, RTA_SRC, src))
			goto nla_put_failure;
	}
	if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex))
		goto nla_put_failure;
	if (!rt_is_input_route(rt) && fl4->saddr != src && nla_put_u32(skb, RTA_PREFSRC, fl4->saddr))
		goto nla_put_failure;
	if (rt->rt_uses_gateway && nla_put_u32(skb, RTA_GATEWAY, rt->rt_gateway))
		goto nla_put_failure;

	if (rt->dst.expires) {
		long left = (long)(rt->dst.expires - jiffies);

		expires = left > 0 ? (unsigned long)left : 0;
	}
	{
		/* The route's metrics, with the learned path MTU while it lasts. */
		u32 metrics[RTAX_MAX];

		memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
		if (rt->rt_pmtu && expires)
			metrics[RTAX_MTU - 1] = rt->rt_pmtu;
		if (rtnetlink_put_metrics(skb, metrics) < 0)
			goto nla_put_failure;
	}
	if (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark))
		goto nla_put_failure;
	error = (u32)rt->dst.error;
	if (rt_is_input_route(rt)) {
		/* A forwarded group is answered by multicast routing, possibly once its entry resolves. */
		if (ipv4_is_multicast(dst) && !ipv4_is_local_multicast(dst) && IPV4_DEVCONF_ALL(net, MC_FORWARDING)) {
			int err = ipmr_get_route(net, skb, fl4->saddr, fl4->daddr, r, nowait, portid);

			if (err <= 0) {
				if (!nowait) {
					if (err == 0)
						return 0;
					goto nla_put_failure;
				}
				if (err == -EMSGSIZE)
					goto nla_put_failure;
				error = (u32)err;
			}
		} else if (nla_put_u32(skb, RTA_IIF, (u32)skb->dev->ifindex)) {
			goto nla_put_failure;
		}
	}

	if (rtnl_put_cacheinfo(skb, &rt->dst, 0, (long)expires, error) < 0)
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

namespace {

int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[RTA_MAX + 1];
	struct rtable *rt = nullptr;
	struct flowi4 fl4 = {};
	struct sk_buff *skb;
	struct rtmsg *rtm;
	__be32 dst = 0, src = 0;
	u32 iif, mark, table_id;
	int err;

	err = nlmsg_parse(nlh, sizeof(*rtm), tb, RTA_MAX, rtm_ipv4_policy);
	if (err < 0)
		return err;
	rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));

	skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	/* Input routing looks at the buffer as a received IPv4 packet. */
	skb_reset_mac_header(skb);
	skb_reset_network_header(skb);
	ip_hdr(skb)->protocol = IPPROTO_UDP;
	skb_reserve(skb, 196); /* the largest link header and the IP header */

	if (tb[RTA_SRC])
		src = nla_get_u32(tb[RTA_SRC]);
	if (tb[RTA_DST])
		dst = nla_get_u32(tb[RTA_DST]);
	iif = tb[RTA_IIF] ? nla_get_u32(tb[RTA_IIF]) : 0;
	mark = tb[RTA_MARK] ? nla_get_u32(tb[RTA_MARK]) : 0;

	fl4.daddr = dst;
	fl4.saddr = src;
	fl4.flowi4_tos = rtm->rtm_tos;
	fl4.flowi4_oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
	fl4.flowi4_mark = mark;

	if (iif) {
		struct net_device *dev = __dev_get_by_index(net, (int)iif);

		if (!dev) {
			err = -ENODEV;
			goto errout_free;
		}
		skb->protocol = __builtin_bswap16(ETH_P_IP);
		skb->dev = dev;
		skb->mark = mark;
		local_bh_disable();
		err = ip_route_input_noref(skb, dst, src, rtm->rtm_tos, dev);
		local_bh_enable();
		rt = skb_rtable(skb);
		if (err == 0 && rt->dst.error)
			err = -rt->dst.error;
	} else {
		rt = ip_route_output_key(net, &fl4);
		err = 0;
		if (IS_ERR(rt))
			err = (int)PTR_ERR(rt);
		else
			skb_dst_set(skb, &rt->dst);
	}
	if (err)
		goto errout_free;

	if (rtm->rtm_flags & RTM_FLAG_NOTIFY)
		rt->rt_flags |= RTCF_NOTIFY;
	table_id = (rtm->rtm_flags & RTM_FLAG_LOOKUP_TABLE) ? rt->rt_table_id : RT_TABLE_MAIN;
	err = rt_fill_info(net, dst, src, table_id, &fl4, skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
			   RTM_NEWROUTE, 0, 0);
	if (err < 0)
		goto errout_free;
	/* Held by multicast routing: a copy of the unfinished answer waits there; this one is not sent. */
	if (reinterpret_cast<struct nlmsghdr *>(skb->data)->nlmsg_len != skb->len)
		goto errout_free;
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);

errout_free:
	kfree_skb(skb);
	return err;
}

/* ---- the statistics files ---- */

/* A realm's traffic, per processor (counted once routes carry realms). */
struct ip_rt_acct {
	u32 o_bytes;
	u32 o_packets;
	u32 i_bytes;
	u32 i_packets;
};
struct ip_rt_acct *ip_rt_acct;

} // namespace

/*
 * A received packet of a route with realms: its source realm (the third
 * byte) counts it as input, its destination realm (the low byte) as output.
 */
extern "C" void ip_rt_account(u32 tclassid, unsigned int len)
{
	/* Each count one processor-local add: a task moved or preempted meanwhile loses none. */
	struct ip_rt_acct *out = &ip_rt_acct[tclassid & 0xFF], *in = &ip_rt_acct[(tclassid >> 16) & 0xFF];

	this_cpu_inc(out->o_packets);
	this_cpu_add(out->o_bytes, len);
	this_cpu_inc(in->i_packets);
	this_cpu_add(in->i_bytes, len);
}

namespace {

int rt_cache_seq_show(struct seq_file *seq, void *)
{
	/* There is no route cache: the file keeps only its header, for the tools that read it. */
	seq_printf(seq, "%-127s\n",
		   "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst");
	return 0;
}

int rt_cache_seq_open(struct inode *inode, struct file *file)
{
	return single_open(file, rt_cache_seq_show, nullptr);
}

constinit const struct file_operations rt_cache_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rt_cache_seq_open,
	.release = single_release,
};

void *rt_cpu_seq_start(struct seq_file *, loff_t *pos)
{
	if (*pos == 0)
		return SEQ_START_TOKEN;
	for (int cpu = (int)*pos - 1; (unsigned int)cpu < nr_cpu_ids; ++cpu) {
		if (!cpu_possible(cpu))
			continue;
		*pos = cpu + 1;
		return &per_cpu(rt_cache_stat, cpu);
	}
	return nullptr;
}

void *rt_cpu_seq_next(struct seq_file *, void *, loff_t *pos)
{
	for (int cpu = (int)*pos; (unsigned int)cpu < nr_cpu_ids; ++cpu) {
		if (!cpu_possible(cpu))
			continue;
		*pos = cpu + 1;
		return &per_cpu(rt_cache_stat, cpu);
	}
	(*pos)++;
	return nullptr;
}

void rt_cpu_seq_stop(struct seq_file *, void *)
{
}

int rt_cpu_seq_show(struct seq_file *seq, void *v)
{
	auto *st = static_cast<struct rt_cache_stat *>(v);
	int entries;

	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src "
				" out_hit out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow "
				"in_hlist_search out_hlist_search\n");
		return 0;
	}
	entries = dst_entries_get_slow(&ipv4_dst_ops);
	seq_printf(seq, "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
		   (unsigned int)entries, 0U, st->in_slow_tot, st->in_slow_mc, st->in_no_route, st->in_brd,
		   st->in_martian_dst, st->in_martian_src, 0U, st->out_slow_tot, st->out_slow_mc, 0U, 0U, 0U, 0U, 0U,
		   0U);
	return 0;
}

constinit const struct seq_operations rt_cpu_seq_ops = {
	.start = rt_cpu_seq_start,
	.stop = rt_cpu_seq_stop,
	.next = rt_cpu_seq_next,
	.show = rt_cpu_seq_show,
};

int rt_cpu_seq_open(struct inode *, struct file *file)
{
	return seq_open(file, &rt_cpu_seq_ops);
}

constinit const struct file_operations rt_cpu_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rt_cpu_seq_open,
	.release = seq_release,
};

int rt_acct_proc_show(struct seq_file *m, void *)
{
	constexpr size_t size = 256 * sizeof(struct ip_rt_acct);
	auto *dst = static_cast<struct ip_rt_acct *>(kzalloc(size, GFP_KERNEL));

	if (!dst)
		return -ENOMEM;
	int cpu;

	for_each_possible_cpu(cpu) {
		struct ip_rt_acct *src = per_cpu_ptr(ip_rt_acct, cpu);

		for (unsigned int j = 0; j < 256; j++) {
			dst[j].o_bytes += src[j].o_bytes;
			dst[j].o_packets += src[j].o_packets;
			dst[j].i_bytes += src[j].i_bytes;
			dst[j].i_packets += src[j].i_packets;
		}
	}
	seq_write(m, dst, size);
	kfree(dst);
	return 0;
}

int rt_acct_proc_open(struct inode *, struct file *file)
{
	return single_open(file, rt_acct_proc_show, nullptr);
}

constinit const struct file_operations rt_acct_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rt_acct_proc_open,
	.release = single_release,
};

int ip_rt_do_proc_init(struct net *net)
{
	if (!proc_create("rt_cache", 0444, net->proc_net, &rt_cache_seq_fops))
		goto err1;
	if (!proc_create("rt_cache", 0444, net->proc_net_stat, &rt_cpu_seq_fops))
		goto err2;
	if (!proc_create("rt_acct", 0, net->proc_net, &rt_acct_proc_fops))
		goto err3;
	return 0;
err3:
	remove_proc_entry("rt_cache", net->proc_net_stat);
err2:
	remove_proc_entry("rt_cache", net->proc_net);
err1:
	return -ENOMEM;
}

void ip_rt_do_proc_exit(struct net *net)
{
	remove_proc_entry("rt_cache", net->proc_net_stat);
	remove_proc_entry("rt_cache", net->proc_net);
	remove_proc_entry("rt_acct", net->proc_net);
}

constinit struct pernet_operations ip_rt_proc_ops = {
	.init = ip_rt_do_proc_init,
	.exit = ip_rt_do_proc_exit,
};

/* ---- the settings ---- */

int ipv4_sysctl_rtcache_flush(struct ctl_table *ctl, int write, void __user *, size_t *, loff_t *)
{
	struct net *net = static_cast<struct net *>(ctl->extra1);

	if (!write)
		return -EINVAL;
	rt_cache_flush(net);
	fnhe_genid_bump(net);
	return 0;
}

#define RT_INT_ROW(name, var, handler)                                                                            \
	{                                                                                                          \
		.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .child = nullptr,          \
		.proc_handler = handler, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr,                   \
	}

constinit struct ctl_table ipv4_route_table[] = {
	RT_INT_ROW("gc_thresh", ipv4_dst_ops.gc_thresh, proc_dointvec),
	RT_INT_ROW("max_size", ip_rt_max_size, proc_dointvec),
	/* Both show one variable: in seconds, and in milliseconds. */
	RT_INT_ROW("gc_min_interval", ip_rt_gc_min_interval, proc_dointvec_jiffies),
	RT_INT_ROW("gc_min_interval_ms", ip_rt_gc_min_interval, proc_dointvec_ms_jiffies),
	RT_INT_ROW("gc_timeout", ip_rt_gc_timeout, proc_dointvec_jiffies),
	RT_INT_ROW("gc_interval", ip_rt_gc_interval, proc_dointvec_jiffies),
	RT_INT_ROW("redirect_load", ip_rt_redirect_load, proc_dointvec),
	RT_INT_ROW("redirect_number", ip_rt_redirect_number, proc_dointvec),
	RT_INT_ROW("redirect_silence", ip_rt_redirect_silence, proc_dointvec),
	RT_INT_ROW("error_cost", ip_rt_error_cost, proc_dointvec),
	RT_INT_ROW("error_burst", ip_rt_error_burst, proc_dointvec),
	RT_INT_ROW("gc_elasticity", ip_rt_gc_elasticity, proc_dointvec),
	RT_INT_ROW("mtu_expires", ip_rt_mtu_expires, proc_dointvec_jiffies),
	RT_INT_ROW("min_pmtu", ip_rt_min_pmtu, proc_dointvec),
	RT_INT_ROW("min_adv_mss", ip_rt_min_advmss, proc_dointvec),
	{},
};

constinit struct ctl_table ipv4_route_flush_table[] = {
	{
		.procname = "flush", .data = nullptr, .maxlen = sizeof(int), .mode = 0200, .child = nullptr,
		.proc_handler = ipv4_sysctl_rtcache_flush, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr,
	},
	{},
};

int sysctl_route_net_init(struct net *net)
{
	struct ctl_table *tbl = ipv4_route_flush_table;

	if (!net_eq(net, &init_net)) {
		tbl = static_cast<struct ctl_table *>(kmemdup(tbl, sizeof(ipv4_route_flush_table), GFP_KERNEL));
		if (!tbl)
			return -ENOMEM;
		/* Flushing stays with those who administer the initial namespace's users. */
		if (net->user_ns != &init_user_ns)
			tbl[0].procname = nullptr;
	}
	tbl[0].extra1 = net;
	net->ipv4.route_hdr = register_net_sysctl(net, "net/ipv4/route", tbl);
	if (!net->ipv4.route_hdr) {
		if (tbl != ipv4_route_flush_table)
			kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

void sysctl_route_net_exit(struct net *net)
{
	struct ctl_table *tbl = net->ipv4.route_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv4.route_hdr);
	if (tbl != ipv4_route_flush_table)
		kfree(tbl);
}

constinit struct pernet_operations sysctl_route_ops = {
	.init = sysctl_route_net_init,
	.exit = sysctl_route_net_exit,
};

} // namespace

void ip_static_sysctl_init(void)
{
	if (!register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table))
		pr_err("IPv4: cannot register the route settings\n");
}

void ip_rt_init(void)
{
	ip_idents_init();
	int cpu;

	for_each_possible_cpu(cpu) {
		struct uncached_list *ul = per_cpu_ptr(&rt_uncached_list, cpu);

		spin_lock_init(&ul->lock);
		INIT_LIST_HEAD(&ul->head);
	}
	ip_rt_acct = static_cast<struct ip_rt_acct *>(__alloc_percpu(256 * sizeof(struct ip_rt_acct), 4));
	if (!ip_rt_acct)
		panic("IP: failed to allocate ip_rt_acct\n");
	ipv4_dst_ops.kmem_cachep =
		kmem_cache_create("ip_dst_cache", sizeof(struct rtable), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	if (dst_entries_init(&ipv4_dst_ops) < 0)
		panic("IP: failed to allocate ipv4_dst_ops counter\n");
	if (dst_entries_init(&ipv4_dst_blackhole_ops) < 0)
		panic("IP: failed to allocate ipv4_dst_blackhole_ops counter\n");
	ipv4_dst_ops.gc_thresh = -1;
	ipv4_dst_blackhole_ops.kmem_cachep = ipv4_dst_ops.kmem_cachep;
	ip_rt_max_size = 0x7FFFFFFF;
	if (register_pernet_subsys(&rt_genid_ops))
		panic("IPv4: cannot set up the route generations");
	devinet_init();
	ip_fib_init();
	if (register_pernet_subsys(&ip_rt_proc_ops))
		pr_err("IPv4: Unable to create route proc files\n");
	xfrm_init();
	xfrm4_init();
	rtnl_register(PF_INET, RTM_GETROUTE, inet_rtm_getroute, nullptr, nullptr);
	if (register_pernet_subsys(&sysctl_route_ops))
		pr_err("IPv4: cannot register the route flush setting\n");
	if (register_pernet_subsys(&ipv4_inetpeer_ops))
		panic("IPv4: cannot keep the inet peers");
	ip_static_sysctl_init();
}

/*
 * This host's address on the route a packet follows, written where an
 * option slot wants it: the header's source for sent packets, the
 * preferred source towards the sender for received ones.
 */
void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt)
{
	__be32 src;

	if (rt_is_output_route(rt)) {
		src = ip_hdr(skb)->saddr;
	} else {
		struct fib_result res;
		struct iphdr *iph = ip_hdr(skb);
		struct flowi4 fl4 = {};
		struct net *net = dev_net(rt->dst.dev);

		fl4.daddr = iph->daddr;
		fl4.saddr = iph->saddr;
		fl4.flowi4_tos = iph->tos & IPTOS_TOS_MASK;
		fl4.flowi4_oif = rt->dst.dev->ifindex;
		fl4.flowi4_iif = skb->dev ? skb->dev->ifindex : 0;
		fl4.flowi4_mark = skb->mark;
		rcu_read_lock();
		if (fib_lookup(net, &fl4, &res, 0) == 0)
			src = FIB_RES_PREFSRC(net, res);
		else
			src = inet_select_addr(rt->dst.dev, rt_nexthop(rt, iph->daddr), RT_SCOPE_UNIVERSE);
		rcu_read_unlock();
	}
	memcpy(addr, &src, 4);
}
EXPORT_SYMBOL(ip_rt_get_source);

/* Learned path MTUs last ten minutes and are never below 552; redirected gateways last five. */
constinit int ip_rt_mtu_expires = 600 * HZ;
constinit int ip_rt_min_pmtu = 512 + 20 + 20;
constinit int ip_rt_gc_timeout = 300 * HZ;
/* Redirects to one host: the first at once, then 5 << n ticks apart, 9 in all, until 20.48 s of quiet. */
constinit int ip_rt_redirect_load = HZ / 50;
constinit int ip_rt_redirect_number = 9;
constinit int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);

u32 fnhe_hashfun(__be32 daddr)
{
	if (!READ_ONCE(fnhe_hashrnd_set)) {
		/* Drawn once; a racing first use may draw twice, before any exception exists. */
		spin_lock_bh(&fnhe_lock);
		if (!fnhe_hashrnd_set) {
			fnhe_hashrnd = get_random_u32();
			WRITE_ONCE(fnhe_hashrnd_set, true);
		}
		spin_unlock_bh(&fnhe_lock);
	}
	u32 hval = jhash_1word((u32)daddr, fnhe_hashrnd);
	return (hval * 0x61C88647U) >> (32 - FNHE_HASH_SHIFT);
}
EXPORT_SYMBOL(fnhe_hashfun);

struct fib_nh_exception *find_exception(struct fib_nh *nh, __be32 daddr)
{
	struct fnhe_hash_bucket *hash = rcu_dereference(nh->nh_exceptions);
	struct fib_nh_exception *fnhe;

	if (!hash)
		return nullptr;
	for (fnhe = rcu_dereference(hash[fnhe_hashfun(daddr)].chain); fnhe; fnhe = rcu_dereference(fnhe->fnhe_next))
		if (fnhe->fnhe_daddr == daddr)
			return fnhe;
	return nullptr;
}
EXPORT_SYMBOL(find_exception);

void update_or_create_fnhe(struct fib_nh *nh, __be32 daddr, __be32 gw, u32 pmtu, unsigned long expires)
{
	struct fib_nh_exception *fnhe;
	struct fnhe_hash_bucket *hash;
	struct net *net = nh->nh_dev ? dev_net(nh->nh_dev) : &init_net;
	u32 hval = fnhe_hashfun(daddr);
	int depth = 0;

	spin_lock_bh(&fnhe_lock);
	hash = nh->nh_exceptions;
	if (!hash) {
		hash = static_cast<struct fnhe_hash_bucket *>(
			kzalloc(FNHE_HASH_SIZE * sizeof(struct fnhe_hash_bucket), GFP_ATOMIC));
		if (!hash)
			goto out;
		rcu_assign_pointer(nh->nh_exceptions, hash);
	}
	for (fnhe = hash[hval].chain; fnhe; fnhe = fnhe->fnhe_next) {
		if (fnhe->fnhe_daddr == daddr)
			break;
		depth++;
	}
	if (fnhe) {
		fnhe->fnhe_genid = fnhe_genid(net);
		if (gw)
			fnhe->fnhe_gw = gw;
		if (pmtu)
			fnhe->fnhe_pmtu = pmtu;
		WRITE_ONCE(fnhe->fnhe_expires, expires ? expires : 1UL);
		/* The routes already cached for the destination learn it at once. */
		if (fnhe->fnhe_rth_input)
			fill_route_from_fnhe(fnhe->fnhe_rth_input, fnhe);
		if (fnhe->fnhe_rth_output)
			fill_route_from_fnhe(fnhe->fnhe_rth_output, fnhe);
	} else {
		if (depth > FNHE_RECLAIM_DEPTH) {
			/* A full chain: the least recently used destination makes room. */
			struct fib_nh_exception *oldest = hash[hval].chain;

			for (struct fib_nh_exception *f = oldest; f; f = f->fnhe_next)
				if (time_before(f->fnhe_stamp, oldest->fnhe_stamp))
					oldest = f;
			fnhe_flush_routes(oldest);
			fnhe = oldest;
		} else {
			fnhe = static_cast<struct fib_nh_exception *>(kzalloc(sizeof(*fnhe), GFP_ATOMIC));
			if (!fnhe)
				goto out;
			fnhe->fnhe_next = hash[hval].chain;
			rcu_assign_pointer(hash[hval].chain, fnhe);
		}
		fnhe->fnhe_genid = fnhe_genid(net);
		fnhe->fnhe_daddr = daddr;
		fnhe->fnhe_gw = gw;
		fnhe->fnhe_pmtu = pmtu;
		WRITE_ONCE(fnhe->fnhe_expires, expires);
	}
	/* Live routes through the next hop were made without this knowledge. */
	rt_kill_nh_routes(nh);
	fnhe->fnhe_stamp = jiffies;
out:
	spin_unlock_bh(&fnhe_lock);
}
EXPORT_SYMBOL(update_or_create_fnhe);

void ip_del_fnhe(struct fib_nh *nh, __be32 daddr)
{
	struct fnhe_hash_bucket *hash;
	struct fib_nh_exception **fnhe_p, *fnhe;
	u32 hval = fnhe_hashfun(daddr);

	spin_lock_bh(&fnhe_lock);
	hash = nh->nh_exceptions;
	if (!hash)
		goto out;
	fnhe_p = &hash[hval].chain;
	for (fnhe = *fnhe_p; fnhe; fnhe_p = &fnhe->fnhe_next, fnhe = *fnhe_p) {
		if (fnhe->fnhe_daddr == daddr) {
			rcu_assign_pointer(*fnhe_p, fnhe->fnhe_next);
			/*
			 * A lookup that found it before it was unlinked may still
			 * come to bind its new route: with no destination it binds
			 * none, so no route is left cached on a freed exception.
			 */
			fnhe->fnhe_daddr = 0;
			fnhe_flush_routes(fnhe);
			call_rcu(&fnhe->rcu, fnhe_free_rcu);
			break;
		}
	}
out:
	spin_unlock_bh(&fnhe_lock);
}
EXPORT_SYMBOL(ip_del_fnhe);

/* The next hop itself goes (after its grace period): its exceptions go with it. */
void fnhe_free_all(struct fib_nh *nh)
{
	struct fnhe_hash_bucket *hash = nh->nh_exceptions;

	if (!hash)
		return;
	for (int i = 0; i < FNHE_HASH_SIZE; i++) {
		struct fib_nh_exception *fnhe = hash[i].chain;

		while (fnhe) {
			struct fib_nh_exception *next = fnhe->fnhe_next;

			fnhe_flush_routes(fnhe);
			kfree(fnhe);
			fnhe = next;
		}
	}
	nh->nh_exceptions = nullptr;
	kfree(hash);
}

namespace {

/* The flow of a quoted (or sent) header, or of the socket that sent it. */
void __build_flow_key(struct flowi4 *fl4, const struct sock *sk, const struct iphdr *iph, int oif, u8 tos,
		      u8 prot, u32 mark, int flow_flags)
{
	/*
	 * A header's TOS byte ends in its ECN bits: only its routing bits count.
	 * The on-link bit comes from a socket's SO_DONTROUTE alone, never from a
	 * packet's ECT(1) or CE mark.
	 */
	u8 flow_tos = tos & IPTOS_TOS_MASK;

	if (sk) {
		const struct inet_sock *inet = inet_sk(sk);

		oif = sk->sk_bound_dev_if;
		mark = sk->sk_mark;
		flow_tos = inet_sk_flowi_tos(sk);
		prot = inet->hdrincl ? (u8)IPPROTO_RAW : (u8)sk->sk_protocol;
	}
	flowi4_init_output(fl4, oif, mark, flow_tos, RT_SCOPE_UNIVERSE, prot, (u8)flow_flags, iph->daddr, iph->saddr,
			   0, 0);
}

void build_skb_flow_key(struct flowi4 *fl4, const struct sk_buff *skb, const struct sock *sk)
{
	const struct iphdr *iph = ip_hdr(skb);

	__build_flow_key(fl4, sk, iph, skb->dev ? skb->dev->ifindex : 0, iph->tos, iph->protocol, skb->mark, 0);
}

void build_sk_flow_key(struct flowi4 *fl4, const struct sock *sk)
{
	const struct inet_sock *inet = inet_sk(sk);
	__be32 daddr = inet->inet_daddr;

	rcu_read_lock();
	const struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
	if (inet_opt && inet_opt->opt.srr)
		daddr = inet_opt->opt.faddr;
	rcu_read_unlock();
	flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark,
			   inet_sk_flowi_tos(sk),
			   RT_SCOPE_UNIVERSE, inet->hdrincl ? (u8)IPPROTO_RAW : (u8)sk->sk_protocol,
			   inet_sk_flowi_flags(sk), daddr, inet->inet_saddr, 0, 0);
}

bool ip_rt_build_flow_key(struct flowi4 *fl4, const struct sock *sk, const struct sk_buff *skb)
{
	if (skb)
		build_skb_flow_key(fl4, skb, sk);
	else if (sk)
		build_sk_flow_key(fl4, sk);
	else
		return false;
	return true;
}

/* An MTU can only go down, never below min_pmtu (unless it was lower); a repeat early in its life changes nothing. */
void __ip_rt_update_pmtu(struct rtable *rt, struct flowi4 *fl4, u32 mtu)
{
	struct dst_entry *dst = &rt->dst;
	struct fib_result res;

	if (dst_metric_locked(dst, RTAX_MTU))
		return;
	const u32 old_mtu = ipv4_mtu(dst);

	if (old_mtu < mtu)
		return;
	/* A silly MTU is taken as the least paths carry, but not above what the route had (a small device's). */
	if (mtu < (u32)ip_rt_min_pmtu)
		mtu = old_mtu < (u32)ip_rt_min_pmtu ? old_mtu : (u32)ip_rt_min_pmtu;
	if (rt->rt_pmtu == mtu && time_before(jiffies, dst->expires - (unsigned long)(ip_rt_mtu_expires / 2)))
		return;
	rcu_read_lock();
	if (fib_lookup(dev_net(dst->dev), fl4, &res, 0) == 0 && res.fi)
		update_or_create_fnhe(&FIB_RES_NH(res), fl4->daddr, 0, mtu, jiffies + (unsigned long)ip_rt_mtu_expires);
	rcu_read_unlock();
}

/* The plain route at the end of an IPsec bundle, or the route itself. */
struct rtable *rt_path(struct dst_entry *dst)
{
	if (dst->ops && dst->ops->check == xfrm_dst_check && xfrm_dst_of(dst)->path)
		dst = xfrm_dst_of(dst)->path;
	return reinterpret_cast<struct rtable *>(dst);
}

void __ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	struct flowi4 fl4;
	struct rtable *rt;

	__build_flow_key(&fl4, sk, iph, 0, 0, 0, 0, 0);
	rt = __ip_route_output_key(sock_net(sk), &fl4);
	if (!IS_ERR(rt)) {
		__ip_rt_update_pmtu(rt, &fl4, mtu);
		ip_rt_put(rt);
	}
}

/* Accepts a redirect for the flow fl4 that rt carried, when the interface and the new gateway allow it. */
void __ip_do_redirect(struct rtable *rt, struct sk_buff *skb, struct flowi4 *fl4, bool kill_route)
{
	__be32 new_gw = icmp_hdr(skb)->un.gateway;
	__be32 old_gw = ip_hdr(skb)->saddr;
	struct net_device *dev = skb->dev;
	struct in_device *in_dev;
	struct fib_result res;
	struct neighbour *n;
	struct net *net;

	/* Codes 0 to 3 only: a code outside them is no redirect this host knows. */
	switch (icmp_hdr(skb)->code) {
	case ICMP_REDIR_NET:
	case ICMP_REDIR_NETTOS:
	case ICMP_REDIR_HOST:
	case ICMP_REDIR_HOSTTOS:
		break;
	default:
		return;
	}
	if (rt->rt_gateway != old_gw)
		return;
	in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		return;
	net = dev_net(dev);
	if (new_gw == old_gw || !IN_DEV_RX_REDIRECTS(in_dev) || ipv4_is_multicast(new_gw) ||
	    ipv4_is_lbcast(new_gw) || ipv4_is_zeronet(new_gw))
		goto reject_redirect;
	if (!IN_DEV_SHARED_MEDIA(in_dev)) {
		if (!inet_addr_onlink(in_dev, new_gw, old_gw))
			goto reject_redirect;
		if (IN_DEV_SEC_REDIRECTS(in_dev) && ip_fib_check_default(new_gw, dev))
			goto reject_redirect;
	} else if (inet_addr_type(net, new_gw) != RTN_UNICAST) {
		goto reject_redirect;
	}

	n = neigh_lookup(&arp_tbl, &new_gw, rt->dst.dev);
	if (!n)
		n = neigh_create(&arp_tbl, &new_gw, rt->dst.dev);
	if (!IS_ERR_OR_NULL(n)) {
		if (!(READ_ONCE(n->nud_state) & NUD_VALID)) {
			/* Taken only once the new gateway answers: a later redirect finds it resolved. */
			neigh_event_send(n, nullptr);
		} else {
			if (fib_lookup(net, fl4, &res, 0) == 0 && res.fi)
				update_or_create_fnhe(&FIB_RES_NH(res), fl4->daddr, new_gw, 0,
						      jiffies + (unsigned long)ip_rt_gc_timeout);
			if (kill_route)
				WRITE_ONCE(rt->dst.obsolete, DST_OBSOLETE_KILL);
			call_netevent_notifiers(NETEVENT_REDIRECT, n);
		}
		neigh_release(n);
	}
	return;

reject_redirect:
	if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit()) {
		const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);

		pr_info("IPv4: Redirect from %pI4 on %s about %pI4 ignored\n  Advised path = %pI4 -> %pI4\n",
			&old_gw, dev->name, &new_gw, &iph->saddr, &iph->daddr);
	}
}

} // namespace

void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
	struct flowi4 fl4;

	if (ip_rt_build_flow_key(&fl4, sk, skb))
		__ip_rt_update_pmtu(reinterpret_cast<struct rtable *>(dst), &fl4, mtu);
}
EXPORT_SYMBOL(ip_rt_update_pmtu);

void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags)
{
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	struct flowi4 fl4;
	struct rtable *rt;

	__build_flow_key(&fl4, nullptr, iph, oif, iph->tos, protocol, mark, flow_flags);
	rt = __ip_route_output_key(net, &fl4);
	if (!IS_ERR(rt)) {
		__ip_rt_update_pmtu(rt, &fl4, mtu);
		ip_rt_put(rt);
	}
}
EXPORT_SYMBOL(ipv4_update_pmtu);

void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu)
{
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	const u8 mode = inet_sk(sk)->pmtudisc;
	struct net *net = sock_net(sk);
	struct dst_entry *odst;
	struct flowi4 fl4;
	struct rtable *rt;
	bool new_rt = false;

	/* These sockets send by the interface's MTU whatever the path says. */
	if (mode == IP_PMTUDISC_INTERFACE || mode == IP_PMTUDISC_OMIT)
		return;
	bh_lock_sock(sk);
	odst = sk_dst_get(sk);
	if (sock_owned_by_user(sk) || !odst) {
		__ipv4_sk_update_pmtu(skb, sk, mtu);
		goto out;
	}
	__build_flow_key(&fl4, sk, iph, 0, 0, 0, 0, 0);
	rt = reinterpret_cast<struct rtable *>(odst);
	if (odst->obsolete && !odst->ops->check(odst, 0)) {
		rt = ip_route_output_flow(net, &fl4, sk);
		if (IS_ERR(rt))
			goto out;
		new_rt = true;
	}
	__ip_rt_update_pmtu(rt_path(&rt->dst), &fl4, mtu);
	if (!dst_check(&rt->dst, 0)) {
		/* The update made an exception and killed the route: one that knows it replaces it. */
		if (new_rt)
			dst_release(&rt->dst);
		rt = ip_route_output_flow(net, &fl4, sk);
		if (IS_ERR(rt))
			goto out;
		new_rt = true;
	}
	if (new_rt)
		sk_dst_set(sk, &rt->dst);
out:
	bh_unlock_sock(sk);
	dst_release(odst);
}
EXPORT_SYMBOL(ipv4_sk_update_pmtu);

void ip_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	struct flowi4 fl4;

	__build_flow_key(&fl4, sk, iph, skb->dev->ifindex, iph->tos, iph->protocol, skb->mark, 0);
	__ip_do_redirect(reinterpret_cast<struct rtable *>(dst), skb, &fl4, true);
}
EXPORT_SYMBOL(ip_do_redirect);

void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark, u8 protocol, int flow_flags)
{
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	struct flowi4 fl4;
	struct rtable *rt;

	__build_flow_key(&fl4, nullptr, iph, oif, iph->tos, protocol, mark, flow_flags);
	rt = __ip_route_output_key(net, &fl4);
	if (!IS_ERR(rt)) {
		rcu_read_lock();
		__ip_do_redirect(rt, skb, &fl4, false);
		rcu_read_unlock();
		ip_rt_put(rt);
	}
}
EXPORT_SYMBOL(ipv4_redirect);

void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
	const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	struct flowi4 fl4;
	struct rtable *rt;

	__build_flow_key(&fl4, sk, iph, 0, 0, 0, 0, 0);
	rt = __ip_route_output_key(sock_net(sk), &fl4);
	if (!IS_ERR(rt)) {
		rcu_read_lock();
		__ip_do_redirect(rt, skb, &fl4, false);
		rcu_read_unlock();
		ip_rt_put(rt);
	}
}
EXPORT_SYMBOL(ipv4_sk_redirect);

namespace {

/* The wait before the (n+1)th redirect: redirect_load << n ticks, saturating for a large redirect_number. */
unsigned long redirect_spacing(u32 n)
{
	const unsigned long load = (unsigned long)(u32)ip_rt_redirect_load;

	if (n >= 63 || load > (~0UL >> n))
		return ~0UL >> 1;
	return load << n;
}

} // namespace

/*
 * A packet leaves by the interface it came in on, towards a next hop its
 * sender could reach itself: tell the sender, sparingly. Silence is
 * measured from the last packet that would have earned a redirect.
 */
void ip_rt_send_redirect(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct in_device *in_dev;
	struct inet_peer *peer;
	struct net *net;
	int log_martians;
	__be32 gw = rt_nexthop(rt, ip_hdr(skb)->daddr);

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(rt->dst.dev);
	if (!in_dev || !IN_DEV_TX_REDIRECTS(in_dev)) {
		rcu_read_unlock();
		return;
	}
	log_martians = IN_DEV_LOG_MARTIANS(in_dev);
	rcu_read_unlock();

	net = dev_net(rt->dst.dev);
	peer = inet_getpeer_v4(net->ipv4.peers, ip_hdr(skb)->saddr, 0, 1);
	if (!peer) {
		icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
		return;
	}
	/*
	 * The redirect count and time are the peer's own: the ICMP error limit's
	 * token bucket of the same host would otherwise read as "ignores
	 * redirects" and each redirect decision would reset that bucket's time.
	 */
	if (time_after(jiffies, peer->redirect_last + (unsigned long)ip_rt_redirect_silence))
		peer->n_redirects = 0;
	if (peer->n_redirects >= (u32)ip_rt_redirect_number) {
		peer->redirect_last = jiffies;
	} else if (peer->n_redirects == 0 ||
		   time_after(jiffies, peer->redirect_last + redirect_spacing(peer->n_redirects))) {
		icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
		peer->redirect_last = jiffies;
		++peer->n_redirects;
		if (log_martians && peer->n_redirects == (u32)ip_rt_redirect_number && net_ratelimit())
			pr_warn("IPv4: host %pI4/if%d ignores redirects for %pI4 to %pI4\n", &ip_hdr(skb)->saddr,
				rt->rt_iif ? rt->rt_iif : (skb->dev ? skb->dev->ifindex : 0), &ip_hdr(skb)->daddr, &gw);
	}
	inet_putpeer(peer);
}
EXPORT_SYMBOL(ip_rt_send_redirect);
