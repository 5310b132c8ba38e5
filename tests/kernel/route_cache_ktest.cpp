/*
 * IPv4 routes cached on their next hops, in namespaces of the cases' own:
 * output lookups from one processor hand out the same entry until a flush,
 * a learned path MTU (whose exception then caches a route of its own) or
 * the exception's removal makes it stale, and a write of route/flush makes
 * the exception forget what it learned; received packets to a local
 * address share one input route the same way; and martian packets are
 * refused and logged when the interface logs martians.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/inetdevice.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <varno/migrate_disable.h>
#include <varno/rcupdate.h>
#include <varno/sysctl.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include "ktest_testnet.h"
#include "ktest_log.h"

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d)
{
	return (__be32)a | (__be32)b << 8 | (__be32)c << 16 | (__be32)d << 24;
}

constexpr __be32 LOCAL = ip(10, 7, 0, 1);
constexpr __be32 PEER = ip(10, 7, 0, 9);
/* A sender the namespace has no route to: its packets pass source validation. */
constexpr __be32 REMOTE = ip(192, 0, 2, 7);

struct rtable *route_to(struct net *net, __be32 daddr)
{
	struct flowi4 fl4 = {};

	fl4.daddr = daddr;
	return ip_route_output_key(net, &fl4);
}

/* The next hop the lookup of daddr ends in (the namespace's tables, under RCU by the caller). */
struct fib_nh *nh_of(struct net *net, __be32 daddr)
{
	struct flowi4 fl4 = {};
	struct fib_result res = {};

	fl4.daddr = daddr;
	if (fib_lookup(net, &fl4, &res, 0) || !res.fi)
		return nullptr;
	return &FIB_RES_NH(res);
}

/* A received IPv4 packet from src to dst on dev, routed by input routing: the error, the route in *out. */
int route_input(struct net_device *dev, __be32 src, __be32 dst, struct rtable **out)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	*out = nullptr;
	if (!skb)
		return -ENOMEM;
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = src;
	iph->daddr = dst;
	iph->tot_len = __builtin_bswap16((u16)skb->len);
	ip_send_check(iph);
	skb->dev = dev;
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	rcu_read_lock();
	int err = ip_route_input_noref(skb, dst, src, 0, dev);
	if (!err && skb_dst(skb)) {
		*out = skb_rtable(skb);
		dst_hold(&(*out)->dst);
	}
	rcu_read_unlock();
	kfree_skb(skb);
	return err;
}

/*
 * Lookups from one processor reuse the next hop's entry until something
 * makes it stale; what made it stale decides where the next one is kept.
 */
void output_routes_cached_until_stale(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, LOCAL, 24) == 0);

	enum Change { NOTHING, FLUSH, PMTU, DEL_EXCEPTION, WRITE_FLUSH };
	static const struct {
		const char *name;
		Change change;
		bool same;	   /* the next lookup hands out the entry held before */
		bool on_exception; /* the next entry is the one the exception caches */
		unsigned int mtu;  /* and its MTU */
	} rows[] = {
		{ "nothing changed", NOTHING, true, false, 0 },
		{ "routes flushed", FLUSH, false, false, 0 },
		{ "path MTU learned", PMTU, false, true, 1300 },
		{ "the same again, from the exception", NOTHING, true, true, 1300 },
		{ "routes flushed with an exception", FLUSH, false, true, 1300 },
		{ "route/flush written: the exception forgets its MTU", WRITE_FLUSH, false, true, 0 },
		{ "exception removed", DEL_EXCEPTION, false, false, 0 },
		{ "the next hop's slot again", NOTHING, true, false, 0 },
	};
	migrate_disable();
	struct rtable *held = route_to(net, PEER);
	KTEST_ASSERT(t, !IS_ERR(held));
	const unsigned int dev_mtu = dst_mtu(&held->dst);
	for (const auto &r : rows) {
		switch (r.change) {
		case NOTHING:
			break;
		case FLUSH:
			rt_cache_flush(net);
			break;
		case WRITE_FLUSH: {
			/* As a write of net.ipv4.route.flush: the handler takes no value. */
			struct ctl_table *ctl = net->ipv4.route_hdr->ctl_table_arg;
			size_t len = 2;
			loff_t pos = 0;

			KTEST_CASE_EQ(t, r.name, ctl->proc_handler(ctl, 1, nullptr, &len, &pos), 0);
			break;
		}
		case PMTU: {
			/* A fragmentation-needed report quoting a datagram to the peer. */
			struct sk_buff *q = alloc_skb(64, GFP_KERNEL);

			KTEST_ASSERT(t, q);
			auto *iph = reinterpret_cast<struct iphdr *>(skb_put(q, sizeof(struct iphdr)));
			memset(iph, 0, sizeof(*iph));
			iph->version = 4;
			iph->ihl = 5;
			iph->protocol = IPPROTO_UDP;
			iph->saddr = LOCAL;
			iph->daddr = PEER;
			ipv4_update_pmtu(q, net, r.mtu, 0, 0, IPPROTO_UDP, 0);
			kfree_skb(q);
			break;
		}
		case DEL_EXCEPTION:
			rcu_read_lock();
			if (struct fib_nh *nh = nh_of(net, PEER))
				ip_del_fnhe(nh, PEER);
			rcu_read_unlock();
			break;
		}
		/* Whoever holds a stale entry learns so from its check. */
		KTEST_CASE_EQ(t, r.name, dst_check(&held->dst, 0) != nullptr, r.same);
		struct rtable *rt = route_to(net, PEER);
		KTEST_ASSERT(t, !IS_ERR(rt));
		KTEST_CASE_EQ(t, r.name, rt == held, r.same);
		KTEST_CASE_EQ(t, r.name, dst_check(&rt->dst, 0) == &rt->dst, true);
		/* The callers' references alone: the cache slot holds none. */
		KTEST_CASE_EQ(t, r.name, atomic_read(&rt->dst.__refcnt), r.same ? 2 : 1);
		KTEST_CASE_EQ(t, r.name, dst_mtu(&rt->dst), r.mtu ? r.mtu : dev_mtu);
		rcu_read_lock();
		struct fib_nh *nh = nh_of(net, PEER);
		struct fib_nh_exception *fnhe = nh ? find_exception(nh, PEER) : nullptr;
		KTEST_CASE_EQ(t, r.name, fnhe && fnhe->fnhe_rth_output == rt, r.on_exception);
		KTEST_CASE_EQ(t, r.name, nh && *this_cpu_ptr(nh->nh_pcpu_rth_output) == rt, !r.on_exception);
		rcu_read_unlock();
		ip_rt_put(held);
		held = rt;
	}
	ip_rt_put(held);
	migrate_enable();
}

/*
 * A cached route is its next hop's, not its users': the last user letting
 * go frees nothing, and the next lookup hands the same entry out again,
 * fit for use; the slot letting go of it frees it at once when nobody
 * holds it, else once its last holder lets go.
 */
void cached_routes_outlive_their_users(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, LOCAL, 24) == 0);
	MigrateDisableGuard pinned;
	struct rtable *rt = route_to(net, PEER);

	KTEST_ASSERT(t, !IS_ERR(rt));
	/* The family is every namespace's: only the watched entries count. */
	WatchDestroy w(rt->dst.ops);

	w.watch(&rt->dst, nullptr);
	KTEST_EXPECT(t, !(rt->dst.flags & DST_NOCACHE));
	KTEST_EXPECT_EQ(t, atomic_read(&rt->dst.__refcnt), 1);
	ip_rt_put(rt);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, w.seen(), 0);
	struct rtable *again = route_to(net, PEER);

	KTEST_ASSERT(t, !IS_ERR(again));
	KTEST_EXPECT(t, again == rt);
	KTEST_EXPECT_EQ(t, atomic_read(&again->dst.__refcnt), 1);
	KTEST_EXPECT(t, dst_check(&again->dst, 0) == &again->dst);
	KTEST_EXPECT(t, again->dst.output != dst_discard_out && again->dst.dev == net->loopback_dev);
	ip_rt_put(again);

	static const struct {
		const char *name;
		bool held;
	} cases[] = {
		{ "nobody holds it", false },
		{ "a user still holds it", true },
	};
	for (const auto &c : cases) {
		struct rtable *old = route_to(net, PEER);

		KTEST_ASSERT(t, !IS_ERR(old));
		w.watch(&old->dst, nullptr);
		if (!c.held)
			ip_rt_put(old);
		/* Stale after a flush: the next lookup's entry takes the slot, and the slot lets go. */
		rt_cache_flush(net);
		struct rtable *fresh = route_to(net, PEER);

		KTEST_ASSERT(t, !IS_ERR(fresh));
		KTEST_CASE_EQ(t, c.name, fresh != old, true);
		/* Its free waits for the slot's readers, then (when unheld) for its own. */
		rcu_barrier();
		rcu_barrier();
		KTEST_CASE_EQ(t, c.name, w.seen(), c.held ? 0 : 1);
		if (c.held) {
			KTEST_CASE_EQ(t, c.name, dst_check(&old->dst, 0) == nullptr, true);
			ktest_collect_dsts();
			KTEST_CASE_EQ(t, c.name, w.seen(), 0);
			ip_rt_put(old);
			ktest_collect_dsts();
			KTEST_CASE_EQ(t, c.name, w.seen(), 1);
		}
		ip_rt_put(fresh);
	}
	w.watch(nullptr, nullptr);
}

/*
 * The discarding copy IPsec hands out while a flow waits for its
 * associations is the collector's from the start: dead, carrying nothing,
 * and freed by the collector once its holder lets go.
 */
void blackhole_route_freed_by_the_collector(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, LOCAL, 24) == 0);
	struct rtable *rt = route_to(net, PEER);

	KTEST_ASSERT(t, !IS_ERR(rt));
	struct dst_entry *bh = ipv4_blackhole_route(net, &rt->dst);

	ip_rt_put(rt);
	KTEST_ASSERT(t, !IS_ERR(bh));
	WatchDestroy w(bh->ops);

	w.watch(bh, nullptr);
	KTEST_EXPECT_EQ(t, (int)bh->obsolete, DST_OBSOLETE_DEAD);
	KTEST_EXPECT(t, bh->output == dst_discard_out && bh->input == dst_discard);
	KTEST_EXPECT(t, dst_check(bh, 0) == nullptr);
	ktest_collect_dsts();
	KTEST_EXPECT_EQ(t, w.seen(), 0);
	dst_release(bh);
	ktest_collect_dsts();
	KTEST_EXPECT_EQ(t, w.seen(), 1);
	w.watch(nullptr, nullptr);
}

/* A flow that names its next hop itself, through a directly attached one, is never cached. */
void known_next_hop_not_cached(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, LOCAL, 24) == 0);
	struct flowi4 fl4 = {};
	fl4.daddr = PEER;
	fl4.flowi4_flags = FLOW_F_KNOWN_NEXTHOP;
	struct rtable *a = ip_route_output_key(net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(a));
	fl4 = {};
	fl4.daddr = PEER;
	fl4.flowi4_flags = FLOW_F_KNOWN_NEXTHOP;
	struct rtable *b = ip_route_output_key(net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(b));
	KTEST_EXPECT(t, a != b);
	KTEST_EXPECT(t, a->dst.flags & DST_NOCACHE);
	/* Kept nowhere, the entry stands for its destination: the gateway is the destination itself. */
	KTEST_EXPECT_EQ(t, a->rt_gateway, PEER);
	ip_rt_put(a);
	ip_rt_put(b);
}

/*
 * The family's entry counter follows its entries: every uncached lookup
 * adds one, and the entries' destruction (after the grace period of
 * their last release) takes them off again.
 */
void route_entries_counted(struct ktest *t)
{
	constexpr int N = 40; /* past one processor's batch, so the total itself moves too */
	TestNet tn;
	struct net *net = tn.net();
	struct rtable *rts[N] = {};

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, LOCAL, 24) == 0);
	struct flowi4 fl4 = {};
	fl4.daddr = PEER;
	fl4.flowi4_flags = FLOW_F_KNOWN_NEXTHOP;
	rts[0] = ip_route_output_key(net, &fl4);
	KTEST_ASSERT(t, !IS_ERR(rts[0]));
	struct dst_ops *ops = rts[0]->dst.ops;
	ip_rt_put(rts[0]);
	rts[0] = nullptr;
	/*
	 * Entries released by earlier cases are gone before the count is taken:
	 * those their caches let go while held are the collector's, which runs
	 * on its own time.
	 */
	ktest_collect_dsts();
	const int base = dst_entries_get_slow(ops);
	int made = 0;
	for (auto &rt : rts) {
		fl4 = {};
		fl4.daddr = PEER;
		fl4.flowi4_flags = FLOW_F_KNOWN_NEXTHOP;
		rt = ip_route_output_key(net, &fl4);
		if (IS_ERR(rt)) {
			rt = nullptr;
			continue;
		}
		made++;
	}
	KTEST_EXPECT_EQ(t, made, N);
	KTEST_EXPECT_EQ(t, dst_entries_get_slow(ops), base + made);
	for (auto &rt : rts)
		if (rt)
			ip_rt_put(rt);
	ktest_collect_dsts();
	KTEST_EXPECT_EQ(t, dst_entries_get_slow(ops), base);
}

/* Packets to a local address share the next hop's input route until a flush. */
void input_route_cached_until_flush(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, LOCAL, 24) == 0);
	struct net_device *lo = net->loopback_dev;
	struct rtable *first, *second, *third;

	KTEST_EXPECT_EQ(t, route_input(lo, REMOTE, LOCAL, &first), 0);
	KTEST_ASSERT(t, first);
	KTEST_EXPECT(t, first->rt_flags & RTCF_LOCAL);
	KTEST_EXPECT_EQ(t, (int)first->rt_is_input, 1);
	KTEST_ASSERT(t, route_input(lo, REMOTE, LOCAL, &second) == 0 && second);
	KTEST_EXPECT(t, second == first);
	rt_cache_flush(net);
	KTEST_EXPECT(t, !dst_check(&first->dst, 0));
	KTEST_ASSERT(t, route_input(lo, REMOTE, LOCAL, &third) == 0 && third);
	KTEST_EXPECT(t, third != first);
	rcu_read_lock();
	struct fib_nh *nh = nh_of(net, LOCAL);
	KTEST_EXPECT(t, nh && nh->nh_rth_input == third);
	rcu_read_unlock();
	ip_rt_put(first);
	ip_rt_put(second);
	ip_rt_put(third);
}

/* Martians are refused; with log_martians on the interface they are told about, once per packet. */
void martians_refused_and_logged(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, LOCAL, 24) == 0);
	struct net_device *lo = net->loopback_dev;
	struct in_device *in_dev = __in_dev_get_rtnl(lo);
	KTEST_ASSERT(t, in_dev);
	IPV4_DEVCONF(in_dev->cnf, LOG_MARTIANS) = 1;

	static const struct {
		const char *name;
		__be32 src, dst;
		const char *line;
	} rows[] = {
		{ "multicast source", ip(224, 0, 0, 5), LOCAL, "IPv4: martian source 10.7.0.1 from 224.0.0.5, on dev lo" },
		{ "source in 0.0.0.0/8", ip(0, 1, 2, 3), LOCAL, "IPv4: martian source 10.7.0.1 from 0.1.2.3, on dev lo" },
		{ "destination in 0.0.0.0/8", PEER, ip(0, 4, 5, 6),
		  "IPv4: martian destination 0.4.5.6 from 10.7.0.9, dev lo" },
	};
	static char text[8192], dict[64];
	for (const auto &r : rows) {
		bool logged = false;

		/* The messages are rate limited with everything else the network layer says: a few tries. */
		for (int attempt = 0; attempt < 4 && !logged; attempt++) {
			const u64 seq = ktest_log::seq_now();
			struct rtable *rt;

			KTEST_CASE_EQ(t, r.name, route_input(lo, r.src, r.dst, &rt), -EINVAL);
			KTEST_CASE_EQ(t, r.name, rt == nullptr, true);
			ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
			logged = strstr(text, r.line) != nullptr;
			if (!logged)
				msleep(2000);
		}
		KTEST_CASE_EQ(t, r.name, logged, true);
	}
	/* Without the setting the same packet is refused in silence. */
	IPV4_DEVCONF(in_dev->cnf, LOG_MARTIANS) = 0;
	const u64 seq = ktest_log::seq_now();
	struct rtable *rt;
	KTEST_EXPECT_EQ(t, route_input(lo, ip(224, 0, 0, 5), LOCAL, &rt), -EINVAL);
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, !strstr(text, "martian source"));
}

/*
 * A multicast packet whose source fails validation is refused with the
 * validation's own error: a reverse-path failure is -EXDEV, which IP input
 * counts as such, as for unicast.
 */
void multicast_source_refused_with_its_error(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, LOCAL, 24) == 0);
	struct net_device *lo = net->loopback_dev;
	struct in_device *in_dev = __in_dev_get_rtnl(lo);
	KTEST_ASSERT(t, in_dev);
	constexpr __be32 ALL_HOSTS = ip(224, 0, 0, 1);

	static const struct {
		const char *name;
		int rp_filter;
		__be32 dst;
		int err;
	} rows[] = {
		{ "no reverse-path check", 0, ALL_HOSTS, 0 },
		{ "strict reverse path, no route back", 1, ALL_HOSTS, -EXDEV },
		{ "unicast, strict reverse path, no route back", 1, LOCAL, -EXDEV },
	};
	for (const auto &r : rows) {
		struct rtable *rt;

		IPV4_DEVCONF(in_dev->cnf, RP_FILTER) = r.rp_filter;
		KTEST_CASE_EQ(t, r.name, route_input(lo, REMOTE, r.dst, &rt), r.err);
		KTEST_CASE_EQ(t, r.name, rt != nullptr, r.err == 0);
		if (rt) {
			KTEST_CASE_EQ(t, r.name, !!(rt->rt_flags & RTCF_MULTICAST), true);
			ip_rt_put(rt);
		}
	}
	IPV4_DEVCONF(in_dev->cnf, RP_FILTER) = 0;
}

} // namespace

KTEST_SUITE(route_cache, KTEST_CASE(output_routes_cached_until_stale), KTEST_CASE(cached_routes_outlive_their_users),
	    KTEST_CASE(blackhole_route_freed_by_the_collector),
	    KTEST_CASE(known_next_hop_not_cached), KTEST_CASE(route_entries_counted),
	    KTEST_CASE(input_route_cached_until_flush), KTEST_CASE(martians_refused_and_logged),
	    KTEST_CASE(multicast_source_refused_with_its_error));
