/*
 * IPv4 routes with several next hops, set over routing netlink in a
 * namespace with two links of the cases' own: flows spread over the next
 * hops by weight (each flow keeps its path, a named interface wins), the
 * next hops in route messages, a next hop whose device goes down left out
 * until it comes back, next hops with failed neighbours avoided when
 * net.ipv4.fib_multipath_use_neigh asks for it, forwarded packets spread
 * by their addresses (ICMP errors by the flow they quote), deletion by next
 * hops, records shared between prefixes, the choice between default routes
 * by their gateways' neighbour entries, a table of refused requests,
 * single next hops checked when their route is made, and
 * the validation of received packets' sources against their routes.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/inetdevice.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/neighbour.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/icmp.h>
#include <uapi/varno/fib_rules.h>
#include <net/arp.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/xfrm.h>
#include "ktest_testnet.h"
#include "../../net/core/dev_internal.h"

namespace {

constexpr __be32 ip4(u32 a, u32 b, u32 c, u32 d)
{
	return __builtin_bswap32(a << 24 | b << 16 | c << 8 | d);
}

constexpr __be32 A_LEFT = ip4(10, 61, 1, 1), GW_LEFT = ip4(10, 61, 1, 2);
constexpr __be32 A_RIGHT = ip4(10, 61, 2, 1), GW_RIGHT = ip4(10, 61, 2, 2);
constexpr __be32 FAR = ip4(10, 99, 0, 0);

/* One next hop of a request: interface, weight and gateway; a raw length or flags to break it. */
struct Hop {
	int ifindex;
	int weight;
	__be32 gw;
	u8 flags = 0;
	u16 len = 0; /* 0: the record's true length */
	u32 flow = 0; /* the next hop's realm */
};

/* A route request with the next hops as RTA_MULTIPATH records; extra bytes of padding after them. */
struct RouteReq {
	int type = RTM_NEWROUTE;
	__be32 dst = FAR;
	u8 plen = 16;
	u8 rtn = RTN_UNICAST;
	int oif = 0;
	int trailing = 0;
};

int route_request(struct net *net, const RouteReq &r, const Hop *hops, int n)
{
	alignas(8) char buf[512] = {};
	auto *h = reinterpret_cast<struct nlmsghdr *>(buf);
	auto *rt = static_cast<struct rtmsg *>(NLMSG_DATA(h));
	size_t len = NLMSG_LENGTH(sizeof(*rt));
	auto put = [&](size_t at, u16 type, const void *data, size_t dlen) {
		auto *a = reinterpret_cast<struct nlattr *>(buf + at);

		a->nla_type = type;
		a->nla_len = (u16)(NLA_HDRLEN + dlen);
		memcpy(buf + at + NLA_HDRLEN, data, dlen);
		return NLA_ALIGN(NLA_HDRLEN + dlen);
	};

	h->nlmsg_type = (u16)r.type;
	h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	if (r.type == RTM_NEWROUTE)
		h->nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
	rt->rtm_family = AF_INET;
	rt->rtm_dst_len = r.plen;
	rt->rtm_table = RT_TABLE_MAIN;
	rt->rtm_protocol = ROUTE_PROTO_STATIC;
	rt->rtm_scope = RT_SCOPE_UNIVERSE;
	rt->rtm_type = r.rtn;
	if (r.plen)
		len += put(len, RTA_DST, &r.dst, 4);
	if (r.oif) {
		u32 oif = (u32)r.oif;
		len += put(len, RTA_OIF, &oif, 4);
	}
	auto *nest = reinterpret_cast<struct nlattr *>(buf + len);
	size_t start = len;

	len += NLA_HDRLEN;
	for (int i = 0; i < n; i++) {
		auto *nh = reinterpret_cast<struct rtnexthop *>(buf + len);
		size_t at = len;

		nh->rtnh_flags = hops[i].flags;
		nh->rtnh_hops = (u8)(hops[i].weight - 1);
		nh->rtnh_ifindex = hops[i].ifindex;
		len += sizeof(*nh);
		if (hops[i].gw)
			len += put(len, RTA_GATEWAY, &hops[i].gw, 4);
		if (hops[i].flow)
			len += put(len, RTA_FLOW, &hops[i].flow, 4);
		/* A false length breaks the record; the next one still starts after the true one. */
		nh->rtnh_len = hops[i].len ? hops[i].len : (u16)(len - at);
		len = at + RTNH_ALIGN(len - at);
	}
	len += (size_t)r.trailing;
	nest->nla_type = RTA_MULTIPATH;
	nest->nla_len = (u16)(len - start);
	h->nlmsg_len = (u32)len;
	return rtnl_request(net, buf, len);
}

/* The route record daddr's lookup ends in. */
struct fib_info *record_of(struct net *net, __be32 daddr)
{
	struct flowi4 fl4 = {};
	struct fib_result res = {};

	fl4.daddr = daddr;
	rcu_read_lock();
	int err = fib_lookup(net, &fl4, &res, 0);
	rcu_read_unlock();
	return err ? nullptr : res.fi;
}

/* The links pass every frame (a type of this file's own: the pair's code is instantiated here). */
struct PassAll {
	bool sent(struct sk_buff *) { return true; }
};

/*
 * Host A with two links: left (A_LEFT to GW_LEFT) and right (A_RIGHT to
 * GW_RIGHT); the right pair's first device moves into the left pair's
 * first namespace.
 */
struct TwoLinks {
	LinkPair<PassAll> left{ "mpa0", "mpg0", 0x60, A_LEFT, GW_LEFT };
	LinkPair<PassAll> right{ "mpa1", "mpg1", 0x62, 0, GW_RIGHT };
	bool ok = false;

	TwoLinks()
	{
		if (!left.ok() || !right.ok())
			return;
		{
			RtnlGuard g;
			if (dev_change_net_namespace(right.dev[0], a(), "mpa%d"))
				return;
			if (!(right.dev[0]->flags & IFF_UP) && dev_open(right.dev[0]))
				return;
		}
		ok = !add_address(a(), right.dev[0]->ifindex, A_RIGHT, 24);
	}
	struct net *a() const { return left.net(0); }
	int l() const { return left.dev[0]->ifindex; }
	int r() const { return right.dev[0]->ifindex; }
	/* The weights 1 (left) and 3 (right) toward FAR/16. */
	int add_far() const
	{
		const Hop hops[] = { { l(), 1, GW_LEFT }, { r(), 3, GW_RIGHT } };
		return route_request(a(), RouteReq{}, hops, 2);
	}
};

/* The interface and gateway of the output route of one UDP flow to FAR, or 0. */
struct Path {
	int oif;
	__be32 gw;
};

Path path_of(struct net *net, __be32 daddr, u16 sport, int oif = 0)
{
	struct flowi4 fl4 = {};

	fl4.daddr = daddr;
	fl4.flowi4_proto = IPPROTO_UDP;
	fl4.fl4_sport = __builtin_bswap16(sport);
	fl4.fl4_dport = __builtin_bswap16(53);
	fl4.flowi4_oif = oif;
	struct rtable *rt = ip_route_output_key(net, &fl4);

	if (IS_ERR(rt))
		return { 0, 0 };
	Path p = { rt->dst.dev->ifindex, rt->rt_gateway };
	ip_rt_put(rt);
	return p;
}

/* How many of 400 flows leave by the left link (the rest by the right one); -1 when one finds no route. */
int left_share(const TwoLinks &tl)
{
	int left = 0;

	for (int i = 0; i < 400; i++) {
		Path p = path_of(tl.a(), FAR | ip4(0, 0, (u32)(i % 7), (u32)(i + 1) & 0xff), (u16)(1024 + i));
		if (p.oif == tl.l() && p.gw == GW_LEFT)
			left++;
		else if (p.oif != tl.r() || p.gw != GW_RIGHT)
			return -1;
	}
	return left;
}

void flows_spread_by_weight(struct ktest *t)
{
	TwoLinks tl;
	KTEST_ASSERT(t, tl.ok);
	KTEST_ASSERT(t, tl.add_far() == 0);

	struct fib_info *fi = record_of(tl.a(), FAR | ip4(0, 0, 1, 1));
	KTEST_ASSERT(t, fi);
	KTEST_EXPECT_EQ(t, fi->fib_nhs, 2);
	KTEST_EXPECT_EQ(t, fi->fib_weight, 4);
	/* A quarter of the hash space and the rest: 2^29 - 1 and 2^31 - 1. */
	KTEST_EXPECT_EQ(t, atomic_read(&fi->fib_nh[0].nh_upper_bound), (1 << 29) - 1);
	KTEST_EXPECT_EQ(t, atomic_read(&fi->fib_nh[1].nh_upper_bound), 0x7fffffff);
	KTEST_EXPECT_EQ(t, fi->fib_nh[0].nh_saddr, A_LEFT);
	KTEST_EXPECT_EQ(t, fi->fib_nh[1].nh_saddr, A_RIGHT);

	/* About one flow in four on the left: binomially 100 +- 9, the bounds far outside that. */
	int left = left_share(tl);
	KTEST_EXPECT(t, left >= 50 && left <= 160);

	/* A flow keeps its path, and takes the source of that path. */
	static const u16 ports[] = { 2000, 2001, 2002, 2003, 2004, 2005 };
	for (u16 port : ports) {
		Path first = path_of(tl.a(), FAR | ip4(0, 0, 3, 3), port);
		bool same = true;
		for (int i = 0; i < 8; i++) {
			Path again = path_of(tl.a(), FAR | ip4(0, 0, 3, 3), port);
			same = same && again.oif == first.oif && again.gw == first.gw;
		}
		KTEST_CASE_EQ(t, "a flow keeps its path", same && first.oif, true);
		struct flowi4 fl4 = {};
		fl4.daddr = FAR | ip4(0, 0, 3, 3);
		fl4.flowi4_proto = IPPROTO_UDP;
		fl4.fl4_sport = __builtin_bswap16(port);
		fl4.fl4_dport = __builtin_bswap16(53);
		struct rtable *rt = ip_route_output_key(tl.a(), &fl4);
		KTEST_ASSERT(t, !IS_ERR(rt));
		KTEST_CASE_EQ(t, "its source is its link's", fl4.saddr, rt->dst.dev->ifindex == tl.l() ? A_LEFT : A_RIGHT);
		ip_rt_put(rt);
	}

	/* A flow that names its interface gets that next hop, whatever its hash. */
	for (int i = 0; i < 32; i++) {
		Path p = path_of(tl.a(), FAR | ip4(0, 0, 5, (u32)i), (u16)(3000 + i), tl.l());
		KTEST_CASE_EQ(t, "the named interface", p.oif == tl.l() && p.gw == GW_LEFT, true);
	}
}

/* The next hops of the RTA_MULTIPATH nest of a route message. */
struct DumpedHop {
	int ifindex, hops, flags;
	__be32 gw;
};

int dumped_hops(const struct nlmsghdr *h, DumpedHop *out, int max)
{
	int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(struct rtmsg));
	auto *at = reinterpret_cast<const struct nlattr *>(reinterpret_cast<const char *>(h) +
							     NLMSG_LENGTH(sizeof(struct rtmsg)));
	int n = 0;

	for (; nla_ok(at, rem); at = nla_next(at, &rem)) {
		if (nla_type(at) == RTA_GATEWAY || nla_type(at) == RTA_OIF)
			return -1; /* single-hop attributes have no place beside the nest */
		if (nla_type(at) != RTA_MULTIPATH)
			continue;
		int mrem = nla_len(at);
		auto *nh = static_cast<const struct rtnexthop *>(nla_data(at));

		while (mrem >= (int)sizeof(*nh) && nh->rtnh_len >= sizeof(*nh) && nh->rtnh_len <= mrem && n < max) {
			DumpedHop &d = out[n++];
			int arem = nh->rtnh_len - (int)sizeof(*nh);
			auto *a = reinterpret_cast<const struct nlattr *>(nh + 1);

			d = { nh->rtnh_ifindex, nh->rtnh_hops, nh->rtnh_flags, 0 };
			for (; nla_ok(a, arem); a = nla_next(a, &arem))
				if (nla_type(a) == RTA_GATEWAY)
					d.gw = (__be32)nla_get_u32(a);
			mrem -= RTNH_ALIGN(nh->rtnh_len);
			nh = reinterpret_cast<const struct rtnexthop *>(reinterpret_cast<const char *>(nh) +
									RTNH_ALIGN(nh->rtnh_len));
		}
	}
	return n;
}

int record_hops(struct fib_info *fi, DumpedHop *out, int max)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
	int n = -1;

	if (!skb)
		return -1;
	if (fib_dump_info(skb, 0, 0, RTM_NEWROUTE, RT_TABLE_MAIN, RTN_UNICAST, FAR, 16, 0, fi, 0) == 0)
		n = dumped_hops(reinterpret_cast<struct nlmsghdr *>(skb->data), out, max);
	kfree_skb(skb);
	return n;
}

void next_hops_in_messages_and_device_events(struct ktest *t)
{
	TwoLinks tl;
	KTEST_ASSERT(t, tl.ok);
	KTEST_ASSERT(t, tl.add_far() == 0);
	struct fib_info *fi = record_of(tl.a(), FAR | ip4(0, 0, 1, 1));
	KTEST_ASSERT(t, fi);

	DumpedHop d[4];
	KTEST_ASSERT(t, record_hops(fi, d, 4) == 2);
	KTEST_EXPECT(t, d[0].ifindex == tl.l() && d[0].hops == 0 && d[0].gw == GW_LEFT && d[0].flags == 0);
	KTEST_EXPECT(t, d[1].ifindex == tl.r() && d[1].hops == 2 && d[1].gw == GW_RIGHT && d[1].flags == 0);

	/* The right link down: its next hop is dead, shown so, and every flow goes left. */
	{
		RtnlGuard g;
		dev_close(tl.right.dev[0]);
	}
	KTEST_EXPECT(t, fi->fib_nh[1].nh_flags & RTNH_FLAG_DEAD);
	KTEST_EXPECT(t, !(fi->fib_flags & RTNH_FLAG_DEAD));
	KTEST_EXPECT_EQ(t, atomic_read(&fi->fib_nh[1].nh_upper_bound), -1);
	KTEST_EXPECT_EQ(t, atomic_read(&fi->fib_nh[0].nh_upper_bound), 0x7fffffff);
	KTEST_EXPECT_EQ(t, left_share(tl), 400);
	KTEST_ASSERT(t, record_hops(fi, d, 4) == 2);
	KTEST_EXPECT(t, (d[1].flags & (RTNH_FLAG_DEAD | RTNH_FLAG_LINKDOWN)) == (RTNH_FLAG_DEAD | RTNH_FLAG_LINKDOWN));
	KTEST_EXPECT_EQ(t, d[0].flags, 0);

	/* Back up: both again, by their weights. */
	{
		RtnlGuard g;
		dev_open(tl.right.dev[0]);
	}
	KTEST_EXPECT(t, !(fi->fib_nh[1].nh_flags & (RTNH_FLAG_DEAD | RTNH_FLAG_LINKDOWN)));
	KTEST_EXPECT_EQ(t, atomic_read(&fi->fib_nh[0].nh_upper_bound), (1 << 29) - 1);
	int left = left_share(tl);
	KTEST_EXPECT(t, left >= 50 && left <= 160);
}

/* net.ipv4.fib_multipath_use_neigh: a next hop whose gateway's neighbour entry failed is passed over. */
void failed_neighbours_avoided(struct ktest *t)
{
	TwoLinks tl;
	KTEST_ASSERT(t, tl.ok);
	KTEST_ASSERT(t, tl.add_far() == 0);

	struct neighbour *n = neigh_create(&arp_tbl, &GW_LEFT, tl.left.dev[0]);
	KTEST_ASSERT(t, !IS_ERR(n));
	KTEST_EXPECT_EQ(t, neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN), 0);

	/* Off (the default): the failed entry changes nothing. */
	int left = left_share(tl);
	KTEST_EXPECT(t, left >= 50 && left <= 160);
	/* On: the flows of the left share go on to the right hop, the next one that is good. */
	tl.a()->ipv4.sysctl_fib_multipath_use_neigh = 1;
	KTEST_EXPECT_EQ(t, left_share(tl), 0);
	/* A valid entry makes the next hop good again. */
	static const u8 mac[ETH_ALEN] = { 0x02, 0, 0, 0, 0, 0x61 };
	KTEST_EXPECT_EQ(t, neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE), 0);
	left = left_share(tl);
	KTEST_EXPECT(t, left >= 50 && left <= 160);
	neigh_release(n);
}

/* A received packet from src to dst (its ICMP part, if any) on the left link of A, routed: the output interface. */
int forward_oif(const TwoLinks &tl, __be32 src, __be32 dst, const u8 *icmp, size_t icmp_len)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	int oif = -1;

	if (!skb)
		return -1;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = icmp ? IPPROTO_ICMP : IPPROTO_UDP;
	iph->saddr = src;
	iph->daddr = dst;
	if (icmp)
		memcpy(skb_put(skb, (unsigned int)icmp_len), icmp, icmp_len);
	iph->tot_len = __builtin_bswap16((u16)skb->len);
	ip_send_check(iph);
	skb->dev = tl.left.dev[0];
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	rcu_read_lock();
	if (ip_route_input_noref(skb, dst, src, 0, tl.left.dev[0]) == 0 && skb_dst(skb))
		oif = skb_dst(skb)->dev->ifindex;
	rcu_read_unlock();
	kfree_skb(skb);
	return oif;
}

/* Forwarding spreads packets by their addresses; an ICMP error follows the flow it quotes, turned round. */
void forwarded_packets_spread(struct ktest *t)
{
	TwoLinks tl;
	KTEST_ASSERT(t, tl.ok);
	KTEST_ASSERT(t, tl.add_far() == 0);
	IPV4_DEVCONF_ALL(tl.a(), FORWARDING) = 1;
	{
		RtnlGuard g;
		IPV4_DEVCONF(__in_dev_get_rtnl(tl.left.dev[0])->cnf, FORWARDING) = 1;
	}

	int left = 0, right = 0, errors_follow = 0;
	for (u32 i = 0; i < 200; i++) {
		const __be32 src = ip4(10, 61, 1, 10 + (i & 0x3f)), dst = FAR | ip4(0, 0, 9, i);
		int oif = forward_oif(tl, src, dst, nullptr, 0);
		if (oif == tl.l())
			left++;
		else if (oif == tl.r())
			right++;
		/* Destination unreachable quoting the packet dst -> src: the same hash as src -> dst. */
		struct {
			struct icmphdr icmp;
			struct iphdr inner;
		} err = {};
		err.icmp.type = ICMP_DEST_UNREACH;
		err.icmp.code = ICMP_PORT_UNREACH;
		err.inner.version = 4;
		err.inner.ihl = 5;
		err.inner.protocol = IPPROTO_UDP;
		err.inner.saddr = dst;
		err.inner.daddr = src;
		const __be32 reporter = ip4(10, 61, 1, 200);
		if (forward_oif(tl, reporter, dst, reinterpret_cast<const u8 *>(&err), sizeof(err)) == oif)
			errors_follow++;
	}
	KTEST_EXPECT_EQ(t, left + right, 200);
	KTEST_EXPECT(t, left >= 20 && left <= 85);
	KTEST_EXPECT_EQ(t, errors_follow, 200);
}

void deletion_by_next_hops_and_sharing(struct ktest *t)
{
	TwoLinks tl;
	KTEST_ASSERT(t, tl.ok);
	KTEST_ASSERT(t, tl.add_far() == 0);
	/* The same next hops toward another prefix share the record. */
	RouteReq other;
	other.dst = ip4(10, 98, 0, 0);
	const Hop hops[] = { { tl.l(), 1, GW_LEFT }, { tl.r(), 3, GW_RIGHT } };
	KTEST_ASSERT(t, route_request(tl.a(), other, hops, 2) == 0);
	struct fib_info *fi = record_of(tl.a(), FAR | ip4(0, 0, 0, 1));
	KTEST_ASSERT(t, fi && fi == record_of(tl.a(), other.dst | ip4(0, 0, 0, 1)));
	KTEST_EXPECT_EQ(t, fi->fib_treeref, 2);
	/* Other weights make another record. */
	RouteReq third;
	third.dst = ip4(10, 97, 0, 0);
	const Hop even[] = { { tl.l(), 1, GW_LEFT }, { tl.r(), 1, GW_RIGHT } };
	KTEST_ASSERT(t, route_request(tl.a(), third, even, 2) == 0);
	KTEST_EXPECT(t, record_of(tl.a(), third.dst | ip4(0, 0, 0, 1)) != fi);

	static const struct {
		const char *name;
		__be32 gw0, gw1;
		bool right_oif;
		int want;
	} rows[] = {
		{ "another gateway", GW_LEFT, ip4(10, 61, 2, 9), true, -ESRCH },
		{ "another interface", GW_LEFT, GW_RIGHT, false, -ESRCH },
		{ "the route's next hops", GW_LEFT, GW_RIGHT, true, 0 },
	};
	RouteReq del;
	del.type = RTM_DELROUTE;
	for (const auto &r : rows) {
		const Hop want[] = { { tl.l(), 1, r.gw0 }, { r.right_oif ? tl.r() : tl.l(), 1, r.gw1 } };
		KTEST_CASE_EQ(t, r.name, route_request(tl.a(), del, want, 2), r.want);
	}
	KTEST_EXPECT(t, !record_of(tl.a(), FAR | ip4(0, 0, 0, 1)));
	KTEST_EXPECT_EQ(t, record_of(tl.a(), other.dst | ip4(0, 0, 0, 1)), fi);
	KTEST_EXPECT_EQ(t, fi->fib_treeref, 1);
}

/* "ip route append default via gw dev oif": the acknowledgement's error. */
int add_default(struct net *net, __be32 gw, int oif)
{
	struct {
		struct nlmsghdr h;
		struct rtmsg rt;
		struct nlattr a1;
		__be32 gw;
		struct nlattr a2;
		u32 oif;
	} m = {};

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_NEWROUTE;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_APPEND;
	m.rt.rtm_family = AF_INET;
	m.rt.rtm_table = RT_TABLE_MAIN;
	m.rt.rtm_protocol = ROUTE_PROTO_STATIC;
	m.rt.rtm_scope = RT_SCOPE_UNIVERSE;
	m.rt.rtm_type = RTN_UNICAST;
	m.a1 = { NLA_HDRLEN + 4, RTA_GATEWAY };
	m.gw = gw;
	m.a2 = { NLA_HDRLEN + 4, RTA_OIF };
	m.oif = (u32)oif;
	return rtnl_request(net, &m, sizeof(m));
}

/* The gateway's neighbour entry set to state (0: none made). */
bool set_neighbour(struct net_device *dev, __be32 gw, u8 state)
{
	static const u8 mac[ETH_ALEN] = { 0x02, 0, 0, 0, 0, 0x77 };

	if (!state)
		return true;
	struct neighbour *n = neigh_create(&arp_tbl, &gw, dev);
	if (IS_ERR(n))
		return false;
	int err = neigh_update(n, (state & NUD_VALID) ? mac : nullptr, state,
			       NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE);
	neigh_release(n);
	return !err;
}

/*
 * Two default routes of equal standing: the first unless its gateway's
 * neighbour says it is gone. The route last chosen is remembered and its
 * gateway looked at again on the next lookup, so that stale or failed
 * gateways take turns: the paths of four lookups in a row, L or R.
 */
void default_route_by_gateway_neighbours(struct ktest *t)
{
	static const struct {
		const char *name;
		u8 left, right;
		const char *paths;
	} rows[] = {
		{ "no neighbour entries: the first", 0, 0, "LLLL" },
		{ "the first's gateway failed: the second", NUD_FAILED, 0, "RRRR" },
		{ "the first's gateway reachable", NUD_REACHABLE, NUD_FAILED, "LLLL" },
		{ "the first's gateway stale, the second's reachable", NUD_STALE, NUD_REACHABLE, "LRLR" },
		{ "both failed: the first as the last resort, in turns", NUD_FAILED, NUD_FAILED, "LRLL" },
	};
	for (const auto &r : rows) {
		TwoLinks tl;
		KTEST_ASSERT(t, tl.ok);
		KTEST_CASE_EQ(t, r.name, add_default(tl.a(), GW_LEFT, tl.l()), 0);
		KTEST_CASE_EQ(t, r.name, add_default(tl.a(), GW_RIGHT, tl.r()), 0);
		KTEST_CASE_EQ(t, r.name, set_neighbour(tl.left.dev[0], GW_LEFT, r.left), true);
		KTEST_CASE_EQ(t, r.name, set_neighbour(tl.right.dev[0], GW_RIGHT, r.right), true);
		char paths[5] = {};
		for (u32 i = 0; i < 4; i++) {
			Path p = path_of(tl.a(), ip4(10, 200, 0, i), (u16)(5000 + i));
			paths[i] = p.oif == tl.l() && p.gw == GW_LEFT ? 'L' : p.oif == tl.r() && p.gw == GW_RIGHT ? 'R' : '?';
		}
		KTEST_CASE_EQ(t, r.name, strcmp(paths, r.paths), 0);
	}
}

void refused_requests(struct ktest *t)
{
	TwoLinks tl;
	KTEST_ASSERT(t, tl.ok);
	const int l = tl.l(), r = tl.r();
	static const struct {
		const char *name;
		Hop hops[2];
		int n;
		int oif, trailing;
		u8 rtn;
		int want;
	} rows[] = {
		{ "a record shorter than its head", { { l, 1, GW_LEFT, 0, 6 }, { r, 1, GW_RIGHT } }, 2, 0, 0,
		  RTN_UNICAST, -EINVAL },
		{ "a record longer than the nest", { { l, 1, GW_LEFT }, { r, 1, GW_RIGHT, 0, 200 } }, 2, 0, 0,
		  RTN_UNICAST, -EINVAL },
		{ "bytes left after the records", { { l, 1, GW_LEFT }, { r, 1, GW_RIGHT } }, 2, 0, 4, RTN_UNICAST,
		  -EINVAL },
		{ "an empty nest (refused by the attribute policy)", {}, 0, 0, 0, RTN_UNICAST, -ERANGE },
		{ "a next hop asked dead", { { l, 1, GW_LEFT, RTNH_FLAG_DEAD }, { r, 1, GW_RIGHT } }, 2, 0, 0,
		  RTN_UNICAST, -EINVAL },
		{ "a next hop asked link-down", { { l, 1, GW_LEFT }, { r, 1, GW_RIGHT, RTNH_FLAG_LINKDOWN } }, 2, 0, 0,
		  RTN_UNICAST, -EINVAL },
		{ "an interface other than the first hop's", { { l, 1, GW_LEFT }, { r, 1, GW_RIGHT } }, 2, r, 0,
		  RTN_UNICAST, -EINVAL },
		{ "next hops on a blackhole", { { l, 1, GW_LEFT }, { r, 1, GW_RIGHT } }, 2, 0, 0, RTN_BLACKHOLE,
		  -EINVAL },
		{ "a gateway no route reaches", { { l, 1, GW_LEFT }, { 0, 1, ip4(10, 77, 0, 1) } }, 2, 0, 0,
		  RTN_UNICAST, -ENETUNREACH },
		{ "an interface that does not exist", { { l, 1, GW_LEFT }, { 9999, 1, 0 } }, 2, 0, 0,
		  RTN_UNICAST, -ENODEV },
	};
	u32 third = 0;
	for (const auto &row : rows) {
		RouteReq req;
		req.dst = ip4(10, 90, third++, 0);
		req.plen = 24;
		req.oif = row.oif;
		req.trailing = row.trailing;
		req.rtn = row.rtn;
		KTEST_CASE_EQ(t, row.name, route_request(tl.a(), req, row.hops, row.n), row.want);
		KTEST_CASE_EQ(t, row.name, !record_of(tl.a(), req.dst | ip4(0, 0, 0, 1)), true);
	}
}

/* One route of one next hop. */
struct OneHop {
	__be32 dst;
	u8 plen;
	__be32 gw;
	int oif;
	u8 flags; /* rtm_flags: RTNH_FLAG_ONLINK */
	u32 table;
	u8 scope;
	u32 metric = 0;
};

/*
 * "ip route add dst/plen [via gw] [dev oif] [onlink] table table scope scope
 * metric metric": the acknowledgement's error.
 */
int one_hop_route(struct net *net, const OneHop &r)
{
	struct {
		struct nlmsghdr h;
		struct rtmsg rt;
		struct nlattr a1;
		__be32 dst;
		struct nlattr a2;
		u32 table;
		struct nlattr a3;
		u32 oif;
		struct nlattr a4;
		u32 metric;
		struct nlattr a5;
		__be32 gw;
	} m = {};

	m.h.nlmsg_len = r.gw ? sizeof(m) : __builtin_offsetof(decltype(m), a5);
	m.h.nlmsg_type = RTM_NEWROUTE;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	m.rt.rtm_family = AF_INET;
	m.rt.rtm_dst_len = r.plen;
	m.rt.rtm_table = RT_TABLE_UNSPEC;
	m.rt.rtm_protocol = ROUTE_PROTO_STATIC;
	m.rt.rtm_scope = r.scope;
	m.rt.rtm_type = RTN_UNICAST;
	m.rt.rtm_flags = r.flags;
	m.a1 = { NLA_HDRLEN + 4, RTA_DST };
	m.dst = r.dst;
	m.a2 = { NLA_HDRLEN + 4, RTA_TABLE };
	m.table = r.table;
	m.a3 = { NLA_HDRLEN + 4, RTA_OIF };
	m.oif = (u32)r.oif;
	m.a4 = { NLA_HDRLEN + 4, RTA_PRIORITY };
	m.metric = r.metric;
	m.a5 = { NLA_HDRLEN + 4, RTA_GATEWAY };
	m.gw = r.gw;
	return rtnl_request(net, &m, m.h.nlmsg_len);
}

/* The record of daddr's route in table, looked up there alone (flags: FIB_LOOKUP_IGNORE_LINKSTATE). */
struct fib_info *table_record(struct net *net, u32 table, __be32 daddr, int flags = FIB_LOOKUP_IGNORE_LINKSTATE)
{
	struct flowi4 fl4 = {};
	struct fib_result res = {};
	struct fib_info *fi = nullptr;

	fl4.daddr = daddr;
	rcu_read_lock();
	struct fib_table *tb = fib_get_table(net, table);
	if (tb && !fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF | flags))
		fi = res.fi;
	rcu_read_unlock();
	return fi;
}

/*
 * A route's single next hop checked when the route is made: an on-link
 * gateway must be another host's unicast address; a gateway is looked for
 * in the route's own table before the tables the rules lead to (as a flow
 * of this host's own, from the loopback device); a device
 * without carrier leaves the next hop (and the record) link-down, so that
 * lookups pass it over where the device asks for that, until the carrier
 * comes back; a device without IPv4 settings carries no route.
 */
void one_next_hop_checked(struct ktest *t)
{
	TwoLinks tl;
	KTEST_ASSERT(t, tl.ok);
	const int l = tl.l(), r = tl.r();
	constexpr u32 TB = 100;
	static const struct {
		const char *name;
		OneHop req;
		int want;
	} rows[] = {
		{ "an on-link gateway that is this host's address",
		  { ip4(10, 91, 1, 0), 24, A_LEFT, l, RTNH_FLAG_ONLINK, RT_TABLE_MAIN, RT_SCOPE_UNIVERSE }, -EINVAL },
		{ "an on-link gateway that is the link's broadcast",
		  { ip4(10, 91, 2, 0), 24, ip4(10, 61, 1, 255), l, RTNH_FLAG_ONLINK, RT_TABLE_MAIN, RT_SCOPE_UNIVERSE },
		  -EINVAL },
		{ "an on-link multicast gateway",
		  { ip4(10, 91, 3, 0), 24, ip4(224, 0, 0, 9), l, RTNH_FLAG_ONLINK, RT_TABLE_MAIN, RT_SCOPE_UNIVERSE },
		  -EINVAL },
		{ "an on-link gateway no route reaches",
		  { ip4(10, 91, 4, 0), 24, ip4(10, 77, 0, 1), l, RTNH_FLAG_ONLINK, RT_TABLE_MAIN, RT_SCOPE_UNIVERSE }, 0 },
		{ "a link route in a table of its own",
		  { ip4(10, 88, 0, 0), 24, 0, l, 0, TB, RT_SCOPE_LINK }, 0 },
		{ "a gateway that table alone reaches, for that table",
		  { ip4(10, 89, 0, 0), 16, ip4(10, 88, 0, 1), 0, 0, TB, RT_SCOPE_UNIVERSE }, 0 },
		{ "the same gateway for the main table",
		  { ip4(10, 89, 0, 0), 16, ip4(10, 88, 0, 1), 0, 0, RT_TABLE_MAIN, RT_SCOPE_UNIVERSE }, -ENETUNREACH },
		{ "a gateway of the main table for that table",
		  { ip4(10, 90, 0, 0), 16, GW_RIGHT, 0, 0, TB, RT_SCOPE_UNIVERSE }, 0 },
	};
	for (const auto &row : rows) {
		KTEST_CASE_EQ(t, row.name, one_hop_route(tl.a(), row.req), row.want);
		struct fib_info *fi = table_record(tl.a(), row.req.table, row.req.dst | ip4(0, 0, 0, 1));
		KTEST_CASE_EQ(t, row.name, fi != nullptr, row.want == 0);
		if (fi && row.req.gw)
			KTEST_CASE_EQ(t, row.name, fi->fib_nh[0].nh_oif, row.req.gw == GW_RIGHT ? r : l);
	}

	/* "ip rule add iif lo lookup 200": the gateway's lookup is a flow of this host's own, which the rule takes. */
	struct {
		struct nlmsghdr h;
		struct fib_rule_hdr frh;
		struct nlattr a1;
		char iif[4];
		struct nlattr a2;
		u32 table;
		struct nlattr a3;
		u32 pref;
	} rule = {};
	rule.h.nlmsg_len = sizeof(rule);
	rule.h.nlmsg_type = RTM_NEWRULE;
	rule.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	rule.frh.family = AF_INET;
	rule.frh.action = FR_ACT_TO_TBL;
	rule.a1 = { NLA_HDRLEN + 3, FRA_IIFNAME };
	memcpy(rule.iif, "lo", 3);
	rule.a2 = { NLA_HDRLEN + 4, FRA_TABLE };
	rule.table = 200;
	rule.a3 = { NLA_HDRLEN + 4, FRA_PRIORITY };
	rule.pref = 100;
	KTEST_ASSERT(t, rtnl_request(tl.a(), &rule, sizeof(rule)) == 0);
	const OneHop in_200 = { ip4(10, 87, 0, 0), 24, 0, l, 0, 200, RT_SCOPE_LINK };
	const OneHop via_rule = { ip4(10, 86, 0, 0), 16, ip4(10, 87, 0, 1), 0, 0, RT_TABLE_MAIN, RT_SCOPE_UNIVERSE };
	KTEST_ASSERT(t, one_hop_route(tl.a(), in_200) == 0);
	KTEST_EXPECT_EQ(t, one_hop_route(tl.a(), via_rule), 0);
	struct fib_info *ruled = table_record(tl.a(), RT_TABLE_MAIN, ip4(10, 86, 0, 1));
	KTEST_EXPECT(t, ruled && ruled->fib_nh[0].nh_oif == l);

	/*
	 * The left link loses its carrier (its routes learn it first), then
	 * routes of each kind are made over it (the link route with a metric of
	 * its own: equal to the one in table 100 it would share its record).
	 */
	netif_carrier_off(tl.left.dev[0]);
	{
		RtnlGuard g;
		linkwatch_run_queue();
	}
	static const struct {
		const char *name;
		OneHop req;
	} down[] = {
		{ "a link route", { ip4(10, 92, 1, 0), 24, 0, l, 0, RT_TABLE_MAIN, RT_SCOPE_LINK, 5 } },
		{ "a gateway route", { ip4(10, 92, 2, 0), 24, GW_LEFT, 0, 0, RT_TABLE_MAIN, RT_SCOPE_UNIVERSE } },
		{ "an on-link gateway route",
		  { ip4(10, 92, 3, 0), 24, ip4(10, 77, 0, 2), l, RTNH_FLAG_ONLINK, RT_TABLE_MAIN, RT_SCOPE_UNIVERSE } },
	};
	struct fib_info *made[3] = {};
	for (int i = 0; i < 3; i++) {
		KTEST_CASE_EQ(t, down[i].name, one_hop_route(tl.a(), down[i].req), 0);
		made[i] = table_record(tl.a(), RT_TABLE_MAIN, down[i].req.dst | ip4(0, 0, 0, 1));
		KTEST_CASE_EQ(t, down[i].name, made[i] != nullptr, true);
		if (!made[i])
			continue;
		KTEST_CASE_EQ(t, down[i].name, made[i]->fib_nh[0].nh_flags & RTNH_FLAG_LINKDOWN, RTNH_FLAG_LINKDOWN);
		KTEST_CASE_EQ(t, down[i].name, made[i]->fib_flags & RTNH_FLAG_LINKDOWN, RTNH_FLAG_LINKDOWN);
	}
	{
		RtnlGuard g;
		IPV4_DEVCONF(__in_dev_get_rtnl(tl.left.dev[0])->cnf, IGNORE_ROUTES_WITH_LINKDOWN) = 1;
	}
	for (int i = 0; i < 3; i++)
		KTEST_CASE_EQ(t, down[i].name, table_record(tl.a(), RT_TABLE_MAIN, down[i].req.dst | ip4(0, 0, 0, 1), 0) ==
						       nullptr, true);
	netif_carrier_on(tl.left.dev[0]);
	{
		RtnlGuard g;
		linkwatch_run_queue();
	}
	for (int i = 0; i < 3; i++) {
		KTEST_CASE_EQ(t, down[i].name, table_record(tl.a(), RT_TABLE_MAIN, down[i].req.dst | ip4(0, 0, 0, 1), 0),
			      made[i]);
		if (made[i])
			KTEST_CASE_EQ(t, down[i].name, made[i]->fib_nh[0].nh_flags & RTNH_FLAG_LINKDOWN, 0U);
	}

	/* An MTU below IPv4's minimum takes the right device's IPv4 settings away. */
	{
		RtnlGuard g;
		KTEST_ASSERT(t, dev_set_mtu(tl.right.dev[0], 60) == 0);
		KTEST_ASSERT(t, !__in_dev_get_rtnl(tl.right.dev[0]));
	}
	const OneHop no_ipv4 = { ip4(10, 93, 0, 0), 24, 0, r, 0, RT_TABLE_MAIN, RT_SCOPE_LINK };
	KTEST_EXPECT_EQ(t, one_hop_route(tl.a(), no_ipv4), -ENODEV);
	KTEST_EXPECT(t, !table_record(tl.a(), RT_TABLE_MAIN, ip4(10, 93, 0, 1)));
}

/*
 * Source validation of packets received by A, with reverse-path filtering
 * set on the receiving interface or for all of them: a source whose route
 * has a next hop on each link passes the strict check on either link; a
 * source reached by the left link only fails it on the right one and
 * passes the loose one; a packet IPsec let in is not filtered; and the
 * realm of the source's next hop becomes the packet's source realm.
 */
void sources_validated_by_their_routes(struct ktest *t)
{
	TwoLinks tl;
	KTEST_ASSERT(t, tl.ok);
	KTEST_ASSERT(t, tl.add_far() == 0);
	constexpr __be32 REALM_NET = ip4(10, 98, 0, 0);
	RouteReq realm_route;
	realm_route.dst = REALM_NET;
	const Hop realm_hop[] = { { tl.r(), 1, GW_RIGHT, 0, 0, 5 } };
	KTEST_ASSERT(t, route_request(tl.a(), realm_route, realm_hop, 1) == 0);

	struct net_device *left = tl.left.dev[0], *right = tl.right.dev[0];
	static const struct {
		const char *name;
		int all, own; /* rp_filter for all interfaces and for the receiving one */
		__be32 src;
		bool on_right, ipsec;
		int ret;
		u32 itag;
	} rows[] = {
		{ "strict: both links reach the source, in by the right", 0, 1, FAR | ip4(0, 0, 1, 1), true, false, 0,
		  0 },
		{ "strict: both links reach the source, in by the left", 0, 1, FAR | ip4(0, 0, 1, 1), false, false, 0,
		  0 },
		{ "strict for all: in by the right", 1, 0, FAR | ip4(0, 0, 1, 1), true, false, 0, 0 },
		{ "strict: the left link's source, in by the right", 0, 1, ip4(10, 61, 1, 50), true, false, -EXDEV, 0 },
		{ "strict for all: the same", 1, 0, ip4(10, 61, 1, 50), true, false, -EXDEV, 0 },
		{ "loose: the same", 0, 2, ip4(10, 61, 1, 50), true, false, 0, 0 },
		{ "strict, but let in by IPsec", 1, 1, ip4(10, 61, 1, 50), true, true, 0, 0 },
		{ "a source behind a next hop of realm 5", 0, 0, REALM_NET | ip4(0, 0, 0, 7), true, false, 0,
		  5u << 16 },
	};
	for (const auto &r : rows) {
		struct net_device *dev = r.on_right ? right : left;
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		if (r.ipsec) {
			skb->sp = secpath_dup(nullptr);
			KTEST_ASSERT(t, skb->sp);
		}
		u32 itag = 0xdead;
		int ret;
		rcu_read_lock();
		struct in_device *idev = __in_dev_get_rcu(dev);
		const int all = IPV4_DEVCONF_ALL(tl.a(), RP_FILTER), own = IN_DEV_CONF_GET(idev, RP_FILTER);
		IPV4_DEVCONF_ALL(tl.a(), RP_FILTER) = r.all;
		IPV4_DEVCONF(idev->cnf, RP_FILTER) = r.own;
		ret = fib_validate_source(skb, r.src, r.on_right ? A_RIGHT : A_LEFT, 0, 0, dev, idev, &itag);
		IPV4_DEVCONF_ALL(tl.a(), RP_FILTER) = all;
		IPV4_DEVCONF(idev->cnf, RP_FILTER) = own;
		rcu_read_unlock();
		kfree_skb(skb);
		KTEST_CASE_EQ(t, r.name, ret, r.ret);
		if (!ret)
			KTEST_CASE_EQ(t, r.name, itag, r.itag);
	}
}

} // namespace

KTEST_SUITE(fib_multipath, KTEST_CASE(flows_spread_by_weight), KTEST_CASE(next_hops_in_messages_and_device_events),
	    KTEST_CASE(failed_neighbours_avoided), KTEST_CASE(forwarded_packets_spread),
	    KTEST_CASE(deletion_by_next_hops_and_sharing), KTEST_CASE(default_route_by_gateway_neighbours),
	    KTEST_CASE(refused_requests), KTEST_CASE(one_next_hop_checked),
	    KTEST_CASE(sources_validated_by_their_routes));
