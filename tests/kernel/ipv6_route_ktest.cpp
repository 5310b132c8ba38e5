/*
 * IPv6 routing tables as a user sees them: the longest prefix wins over a
 * table of routes (and still does as routes go), "ip -6 route" requests
 * over rtnetlink (exclusive adds, metrics, replace and delete, refusals),
 * equal-cost gateways grouped as siblings, a Packet Too Big lowering the
 * path MTU of its one destination (seen by "ip -6 route get"), a redirect
 * moving one destination to another router (by itself, or quoting a UDP
 * sender's datagram or a TCP connection's segment), a listener's routing
 * header choosing the route of its answers, a rule choosing another table
 * by source, and the default route and route information an advertisement
 * brings, gone when their lifetime ends.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/delay.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/socket.h>
#include <varno/net.h>
#include <varno/string.h>
#include <varno/ipv6.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/l3mdev.h>
#include <varno/etherdevice.h>
#include <net/dst_cache.h>
#include <net/transp_v6.h>
#include <net/ndisc.h>
#include <varno/neighbour.h>
#include <uapi/varno/fib_rules.h>
#include <uapi/varno/icmpv6.h>
#include <uapi/varno/ipv6_route.h>
#include <uapi/varno/sockios.h>
#include <varno/migrate_disable.h>
#include <varno/notifier.h>
#include <varno/fs.h>
#include <varno/tcp.h>
#include <varno/kthread.h>
#include <varno/sched/policy.h>
#include "ktest_testnet.h"
#include "ktest_user_page.h"
#include "ktest_procfs.h"
#include "ktest_netproc.h"

namespace {

template <typename F> bool wait_until(F done)
{
	unsigned long end = jiffies + 10 * HZ;

	while (time_before(jiffies, end)) {
		if (done())
			return true;
		msleep(5);
	}
	return done();
}

/* The link-local address a device of link-layer address 02:00:00:00:00:mac makes for itself. */
constexpr struct in6_addr ll_of(u8 mac)
{
	return A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, mac);
}

/* An rtnetlink request built attribute by attribute. */
struct Msg {
	alignas(8) u8 buf[512] = {};
	struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buf);

	Msg(u16 type, u16 flags, const void *hdr, size_t hlen)
	{
		h->nlmsg_type = type;
		h->nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
		h->nlmsg_len = NLMSG_LENGTH(hlen);
		memcpy(NLMSG_DATA(h), hdr, hlen);
	}
	Msg &put(u16 type, const void *data, size_t len)
	{
		auto *a = reinterpret_cast<struct nlattr *>(buf + NLMSG_ALIGN(h->nlmsg_len));

		a->nla_type = type;
		a->nla_len = (u16)(NLA_HDRLEN + len);
		memcpy(reinterpret_cast<u8 *>(a) + NLA_HDRLEN, data, len);
		h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + NLA_ALIGN(a->nla_len);
		return *this;
	}
	Msg &u32_(u16 type, u32 v) { return put(type, &v, 4); }
	Msg &addr(u16 type, const struct in6_addr &a) { return put(type, &a, 16); }
	int send(struct net *net) { return rtnl_request(net, buf, h->nlmsg_len); }
};

/* "ip -6 route add/replace/del": dst/plen in table, with an optional gateway, device and metric. */
int route_req(struct net *net, u16 type, u16 flags, const struct in6_addr &dst, u8 plen, const struct in6_addr *gw,
	      int oif, u32 metric, u32 table = RT_TABLE_MAIN, u8 rtype = RTN_UNICAST)
{
	struct rtmsg rtm = {};

	rtm.rtm_family = AF_INET6;
	rtm.rtm_dst_len = plen;
	rtm.rtm_table = (u8)table;
	rtm.rtm_protocol = ROUTE_PROTO_BOOT;
	rtm.rtm_type = rtype;
	Msg m(type, flags, &rtm, sizeof(rtm));

	m.addr(RTA_DST, dst).u32_(RTA_TABLE, table);
	if (gw)
		m.addr(RTA_GATEWAY, *gw);
	if (oif)
		m.u32_(RTA_OIF, (u32)oif);
	if (metric)
		m.u32_(RTA_PRIORITY, metric);
	return m.send(net);
}

/* What "ip -6 route get" says about a destination. */
struct RouteGet {
	int err = -EIO;
	u32 mtu = 0, oif = 0, rtm_flags = 0, type = 0;
	bool has_gw = false;
	struct in6_addr gw = {};
};

RouteGet route_get(struct net *net, const struct in6_addr &dst)
{
	RouteGet r;
	struct rtmsg rtm = {};
	struct socket *sock;
	struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
	alignas(8) static u8 ans[1024];

	rtm.rtm_family = AF_INET6;
	rtm.rtm_dst_len = 128;
	Msg m(RTM_GETROUTE, 0, &rtm, sizeof(rtm));

	m.h->nlmsg_flags = NLM_F_REQUEST;
	m.addr(RTA_DST, dst);
	if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock))
		return r;
	struct msghdr mh = {};
	struct kvec v = { m.buf, m.h->nlmsg_len };

	mh.msg_name = &a;
	mh.msg_namelen = sizeof(a);
	if (kernel_sendmsg(sock, &mh, &v, 1, m.h->nlmsg_len) >= 0) {
		struct msghdr rh = {};
		struct kvec rv = { ans, sizeof(ans) };
		int got = kernel_recvmsg(sock, &rh, &rv, 1, sizeof(ans), 0);
		auto *h = reinterpret_cast<struct nlmsghdr *>(ans);

		if (got >= (int)NLMSG_LENGTH(sizeof(int)) && h->nlmsg_type == NLMSG_ERROR) {
			r.err = *static_cast<int *>(NLMSG_DATA(h));
		} else if (got >= (int)NLMSG_LENGTH(sizeof(struct rtmsg)) && h->nlmsg_type == RTM_NEWROUTE) {
			r.err = 0;
			r.rtm_flags = static_cast<struct rtmsg *>(NLMSG_DATA(h))->rtm_flags;
			r.type = static_cast<struct rtmsg *>(NLMSG_DATA(h))->rtm_type;
			int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(struct rtmsg));
			auto *at = reinterpret_cast<struct nlattr *>(ans + NLMSG_LENGTH(sizeof(struct rtmsg)));

			for (; nla_ok(at, rem); at = nla_next(at, &rem)) {
				if (nla_type(at) == RTA_OIF) {
					r.oif = nla_get_u32(at);
				} else if (nla_type(at) == RTA_GATEWAY) {
					r.has_gw = true;
					memcpy(&r.gw, nla_data(at), 16);
				} else if (nla_type(at) == RTA_METRICS) {
					int mrem = nla_len(at);
					auto *mx = static_cast<struct nlattr *>(nla_data(at));

					for (; nla_ok(mx, mrem); mx = nla_next(mx, &mrem))
						if (nla_type(mx) == RTAX_MTU)
							r.mtu = nla_get_u32(mx);
				}
			}
		}
	}
	sock_release(sock);
	return r;
}

/* The route a locally sent flow to dst (from src, when given) takes; the caller releases it. */
struct rt6_info *output_route(struct net *net, const struct in6_addr &dst, const struct in6_addr *src = nullptr)
{
	struct flowi6 fl6 = {};

	fl6.daddr = dst;
	if (src)
		fl6.saddr = *src;
	return dst_rt6_info(ip6_route_output(net, nullptr, &fl6));
}

/*
 * A link between two namespaces, each device with one global address of
 * 2001:db8:1::/64 (::1 here, ::2 there) and its link-local address ready.
 */
/* Frames pass unseen; a watch of this file's own keeps the link's code with it. */
struct Pass {
	bool sent(struct sk_buff *) { return true; }
};

struct Link6 {
	LinkPair<Pass> lp{ "rt6a", "rt6b", 0x40, 0, 0, 24, no_probes };
	bool ok = false;
	static constexpr struct in6_addr A = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1);
	static constexpr struct in6_addr B = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 2);

	Link6()
	{
		if (!lp.ok() || add_address6(lp.net(0), lp.dev[0]->ifindex, A) ||
		    add_address6(lp.net(1), lp.dev[1]->ifindex, B))
			return;
		for (int i = 0; i < 2; i++) {
			const struct in6_addr ll = ll_of((u8)(0x40 + i));

			if (!wait_until([&] { return ipv6_chk_addr(lp.net(i), &ll, lp.dev[i], 1) == 1; }))
				return;
		}
		ok = true;
	}
	struct net *a() const { return lp.net(0); }
	struct net *b() const { return lp.net(1); }
	int ifa() const { return lp.dev[0]->ifindex; }
};

/* A device route dst/plen in net's main table told apart by its metric. */
int add_dev_route(struct net *net, int oif, const struct in6_addr &dst, int plen, u32 metric)
{
	struct fib6_config cfg = {};

	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_metric = metric;
	cfg.fc_dst_len = plen;
	cfg.fc_flags = RT6F_UP;
	cfg.fc_ifindex = oif;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_dst = dst;
	cfg.fc_net = net;
	RtnlGuard g;
	return ip6_route_add(&cfg);
}

int del_dev_route(struct net *net, const struct in6_addr &dst, int plen, u32 metric)
{
	struct fib6_config cfg = {};

	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_metric = metric;
	cfg.fc_dst_len = plen;
	cfg.fc_dst = dst;
	cfg.fc_net = net;
	RtnlGuard g;
	return ip6_route_del(&cfg);
}

/* The metric of the route rt6_lookup finds for dst, or 0 when none. */
u32 metric_for(struct net *net, const struct in6_addr &dst)
{
	struct rt6_info *rt = rt6_lookup(net, &dst, nullptr, 0, 0);
	u32 m = rt ? rt->rt6i_metric : 0;

	if (rt)
		ip6_rt_put(rt);
	return m;
}

void longest_prefix_match(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	static const struct {
		struct in6_addr dst;
		int plen;
		u32 metric;
	} routes[] = {
		{ A6(0x2001, 0xdb8, 1), 48, 1001 },
		{ A6(0x2001, 0xdb8, 2), 48, 1002 },
		{ A6(0x2001, 0xdb8), 32, 1003 },
		{ A6(0), 0, 1004 },
		{ A6(0x2001, 0xdb8, 2, 0x10), 64, 1005 },
		{ A6(0x2001, 0xdb8, 2, 0x10, 0, 0, 0, 7), 128, 1006 },
		{ A6(0x2001, 0xdb8, 0x8000), 33, 1007 },
	};
	for (const auto &r : routes)
		KTEST_EXPECT_EQ(t, add_dev_route(l.a(), l.ifa(), r.dst, r.plen, r.metric), 0);
	static const struct {
		const char *name;
		struct in6_addr dst;
		u32 metric;
	} lookups[] = {
		{ "inside the first /48", A6(0x2001, 0xdb8, 1, 0x55, 0, 0, 0, 1), 1001 },
		{ "inside the second /48", A6(0x2001, 0xdb8, 2, 0x11, 0, 0, 0, 1), 1002 },
		{ "between the /48s: the /32 above their fork", A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 1), 1003 },
		{ "outside 2001:db8::/32: the default", A6(0x2001, 0xdb9, 0, 0, 0, 0, 0, 1), 1004 },
		{ "the /64 inside the second /48", A6(0x2001, 0xdb8, 2, 0x10, 0, 0, 0, 8), 1005 },
		{ "the host route inside the /64", A6(0x2001, 0xdb8, 2, 0x10, 0, 0, 0, 7), 1006 },
		{ "the upper half of the /32", A6(0x2001, 0xdb8, 0x8001, 0, 0, 0, 0, 1), 1007 },
		{ "the lower half of the /32", A6(0x2001, 0xdb8, 0x7fff, 0, 0, 0, 0, 1), 1003 },
	};
	for (const auto &c : lookups)
		KTEST_CASE_EQ(t, c.name, metric_for(l.a(), c.dst), c.metric);

	/* Routes going leave the next shorter prefix in charge, and the tree sound for the rest. */
	static const struct {
		const char *name;
		struct in6_addr gone;
		int plen;
		u32 metric;
		struct in6_addr dst;
		u32 now;
	} removals[] = {
		{ "the /32 gone: its addresses take the default", A6(0x2001, 0xdb8), 32, 1003,
		  A6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 1), 1004 },
		{ "the /48 under the /64 gone: the /64 still found", A6(0x2001, 0xdb8, 2), 48, 1002,
		  A6(0x2001, 0xdb8, 2, 0x10, 0, 0, 0, 8), 1005 },
		{ "... and its other addresses take the default", A6(0x2001, 0xdb8, 2), 48, 0,
		  A6(0x2001, 0xdb8, 2, 0x11, 0, 0, 0, 1), 1004 },
		{ "the /64 gone: its host route stays", A6(0x2001, 0xdb8, 2, 0x10), 64, 1005,
		  A6(0x2001, 0xdb8, 2, 0x10, 0, 0, 0, 7), 1006 },
		{ "the /33 gone: the first /48 still found", A6(0x2001, 0xdb8, 0x8000), 33, 1007,
		  A6(0x2001, 0xdb8, 1, 5, 0, 0, 0, 9), 1001 },
	};
	for (const auto &c : removals) {
		if (c.metric)
			KTEST_CASE_EQ(t, c.name, del_dev_route(l.a(), c.gone, c.plen, c.metric), 0);
		KTEST_CASE_EQ(t, c.name, metric_for(l.a(), c.dst), c.now);
	}
	KTEST_EXPECT_EQ(t, del_dev_route(l.a(), A6(0x2001, 0xdb8), 32, 1003), -ESRCH);
}

/* "ip -6 route add dst/dlen from src/slen via B metric m". */
int source_route(const Link6 &l, const struct in6_addr &dst, u8 dlen, const struct in6_addr &src, u8 slen, u32 m,
		 u16 type = RTM_NEWROUTE)
{
	struct rtmsg rtm = {};

	rtm.rtm_family = AF_INET6;
	rtm.rtm_dst_len = dlen;
	rtm.rtm_src_len = slen;
	rtm.rtm_table = RT_TABLE_MAIN;
	rtm.rtm_type = RTN_UNICAST;
	Msg msg(type, type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0, &rtm, sizeof(rtm));

	msg.addr(RTA_DST, dst).addr(RTA_GATEWAY, Link6::B).u32_(RTA_OIF, (u32)l.ifa()).u32_(RTA_PRIORITY, m);
	if (slen)
		msg.addr(RTA_SRC, src);
	return msg.send(l.a());
}

void source_specific_routes(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr d48 = A6(0x2001, 0xdb8, 0x50), d32 = A6(0x2001, 0xdb8);
	const struct in6_addr s5 = A6(0x2001, 0xdb8, 5), s6 = A6(0x2001, 0xdb8, 6);

	KTEST_ASSERT(t, source_route(l, d48, 48, s5, 64, 11) == 0);
	KTEST_ASSERT(t, source_route(l, d48, 48, s6, 64, 12) == 0);
	KTEST_ASSERT(t, source_route(l, d32, 32, A6(0), 0, 13) == 0);
	KTEST_EXPECT_EQ(t, source_route(l, d48, 48, s5, 64, 11), -EEXIST);
	static const struct {
		const char *name;
		struct in6_addr src;
		bool has_src;
		u32 metric;
	} lookups[] = {
		{ "a source of the first prefix", A6(0x2001, 0xdb8, 5, 0, 0, 0, 0, 1), true, 11 },
		{ "a source of the second prefix", A6(0x2001, 0xdb8, 6, 0, 0, 0, 0, 9), true, 12 },
		{ "another source: the less specific destination", A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1), true, 13 },
		{ "no source at all", A6(0), false, 13 },
	};
	const struct in6_addr dst = A6(0x2001, 0xdb8, 0x50, 0, 0, 0, 0, 1);

	for (const auto &c : lookups) {
		struct rt6_info *rt = output_route(l.a(), dst, c.has_src ? &c.src : nullptr);

		KTEST_CASE_EQ(t, c.name, rt->rt6i_metric, c.metric);
		ip6_rt_put(rt);
	}
	/* The first source route gone, its sources fall back too; the other stays. */
	KTEST_EXPECT_EQ(t, source_route(l, d48, 48, s5, 64, 11, RTM_DELROUTE), 0);
	const struct in6_addr src5 = A6(0x2001, 0xdb8, 5, 0, 0, 0, 0, 1), src6 = A6(0x2001, 0xdb8, 6, 0, 0, 0, 0, 9);
	struct rt6_info *rt = output_route(l.a(), dst, &src5);

	KTEST_EXPECT_EQ(t, rt->rt6i_metric, 13U);
	ip6_rt_put(rt);
	rt = output_route(l.a(), dst, &src6);
	KTEST_EXPECT_EQ(t, rt->rt6i_metric, 12U);
	ip6_rt_put(rt);
	KTEST_EXPECT_EQ(t, source_route(l, d48, 48, s6, 64, 12, RTM_DELROUTE), 0);
	rt = output_route(l.a(), dst, &src6);
	KTEST_EXPECT_EQ(t, rt->rt6i_metric, 13U);
	ip6_rt_put(rt);

	/*
	 * A destination only a source route reaches: a sender that chose no
	 * source gets the host's best one, and the route from it.
	 */
	KTEST_ASSERT(t, source_route(l, A6(0x2001, 0xdb9, 0x90), 48, A6(0x2001, 0xdb8, 1), 64, 14) == 0);
	static const struct {
		const char *name;
		struct in6_addr dst;
		int err;
		u32 metric;
	} unsourced[] = {
		{ "reached only from a source", A6(0x2001, 0xdb9, 0x90, 0, 0, 0, 0, 1), 0, 14 },
		{ "reached by no route", A6(0x2001, 0xdba, 0x90, 0, 0, 0, 0, 1), -ENETUNREACH, 0 },
	};
	for (const auto &c : unsourced) {
		struct flowi6 fl6 = {};
		struct dst_entry *d = nullptr;

		fl6.daddr = c.dst;
		KTEST_CASE_EQ(t, c.name, ip6_dst_lookup(l.a(), nullptr, &d, &fl6), c.err);
		if (c.err) {
			KTEST_CASE_EQ(t, c.name, d == nullptr, true);
			continue;
		}
		KTEST_ASSERT(t, d);
		KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&fl6.saddr, &Link6::A), true);
		KTEST_CASE_EQ(t, c.name, dst_rt6_info(d)->rt6i_metric, c.metric);
		dst_release(d);
	}
}

/* The routes of the main table in 2001:db8:60::/40 a dump of all routes reports, each once: the count, or -1. */
/*
 * between (when given) runs once, after the first reply of the dump has
 * been read; the replies are then read one of the smallest size at a time,
 * so that the dump is still part way when it runs.
 */
int dump_count(struct net *net, unsigned long *seen, int nbits, u32 rtm_flags = 0,
	       void (*between)(struct net *) = nullptr)
{
	struct rtmsg rtm = {};
	struct socket *sock;
	struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
	alignas(8) static u8 ans[65536];
	int n = 0;
	bool done = false;

	rtm.rtm_family = AF_INET6;
	rtm.rtm_flags = rtm_flags;
	Msg m(RTM_GETROUTE, NLM_F_DUMP, &rtm, sizeof(rtm));

	m.h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock))
		return -1;
	struct msghdr mh = {};
	struct kvec v = { m.buf, m.h->nlmsg_len };

	mh.msg_name = &a;
	mh.msg_namelen = sizeof(a);
	if (kernel_sendmsg(sock, &mh, &v, 1, m.h->nlmsg_len) < 0)
		done = true, n = -1;
	while (!done) {
		struct msghdr rh = {};
		const size_t want = between ? NLMSG_GOODSIZE : sizeof(ans);
		struct kvec rv = { ans, want };
		int got = kernel_recvmsg(sock, &rh, &rv, 1, want, 0);

		if (got <= 0) {
			n = -1;
			break;
		}
		if (between) {
			between(net);
			between = nullptr;
		}
		for (auto *h = reinterpret_cast<struct nlmsghdr *>(ans); NLMSG_OK(h, (unsigned int)got);
		     h = NLMSG_NEXT(h, got)) {
			if (h->nlmsg_type != RTM_NEWROUTE) {
				done = true;
				break;
			}
			auto *r = static_cast<struct rtmsg *>(NLMSG_DATA(h));
			int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(*r));
			auto *at = reinterpret_cast<struct nlattr *>(reinterpret_cast<u8 *>(h) + NLMSG_LENGTH(sizeof(*r)));

			for (; nla_ok(at, rem); at = nla_next(at, &rem)) {
				if (nla_type(at) != RTA_DST || r->rtm_table != RT_TABLE_MAIN)
					continue;
				const u8 *d = static_cast<const u8 *>(nla_data(at));
				static const u8 pfx[6] = { 0x20, 0x01, 0x0d, 0xb8, 0x00, 0x60 };

				if (memcmp(d, pfx, sizeof(pfx)))
					continue;
				int i = d[6] << 8 | d[7];

				/* A route reported twice, or one never added, spoils the count for good. */
				if (i >= nbits || test_bit(i, seen)) {
					n = -1000000;
				} else {
					set_bit(i, seen);
					n++;
				}
			}
		}
	}
	sock_release(sock);
	return n;
}

/* A dump asking for prefix routes only ("ip -6 route show" with RTM_F_PREFIX) reports those an advertisement made. */
void dump_of_prefix_routes(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	static const struct {
		u32 flags;
		bool prefix;
	} routes[] = {
		{ 0, false },
		{ RT6F_ADDRCONF | RT6F_PREFIX_RT, true },
		{ RT6F_ADDRCONF, false },
		{ RT6F_ADDRCONF | RT6F_PREFIX_RT, true },
	};
	for (size_t i = 0; i < ARRAY_SIZE(routes); i++) {
		struct fib6_config cfg = {};

		cfg.fc_table = RT_TABLE_MAIN;
		cfg.fc_metric = 256;
		cfg.fc_dst_len = 64;
		cfg.fc_flags = RT6F_UP | routes[i].flags;
		cfg.fc_ifindex = l.ifa();
		cfg.fc_type = RTN_UNICAST;
		cfg.fc_dst = A6(0x2001, 0xdb8, 0x60, (u16)i);
		cfg.fc_net = l.a();
		RtnlGuard g;
		KTEST_ASSERT(t, ip6_route_add(&cfg) == 0);
	}
	static const struct {
		const char *name;
		u32 rtm_flags;
		int reported;
		unsigned long want; /* which of the routes, by bit */
	} cases[] = {
		{ "every route", 0, 4, 0xf },
		{ "prefix routes only", RTM_FLAG_PREFIX, 2, 0xa },
	};
	for (const auto &c : cases) {
		unsigned long seen[1] = {};

		KTEST_CASE_EQ(t, c.name, dump_count(l.a(), seen, (int)ARRAY_SIZE(routes), c.rtm_flags), c.reported);
		KTEST_CASE_EQ(t, c.name, seen[0], c.want);
	}
	for (size_t i = 0; i < ARRAY_SIZE(routes); i++)
		KTEST_EXPECT_EQ(t, del_dev_route(l.a(), A6(0x2001, 0xdb8, 0x60, (u16)i), 64, 256), 0);
}

void dump_reports_every_route_once(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	constexpr int N = 150;
	unsigned long seen[BITS_TO_LONGS(N)] = {};

	/* More routes than one reply holds, spread over the tree. */
	for (int i = 0; i < N; i++)
		KTEST_ASSERT(t, add_dev_route(l.a(), l.ifa(), A6(0x2001, 0xdb8, 0x60, (u16)(i * 37 % N)), 64,
					      (u32)(100 + i)) == 0);
	KTEST_EXPECT_EQ(t, dump_count(l.a(), seen, N), N);
	/*
	 * Again with a table made in the main table's hash bucket between two
	 * replies: put at the head of the bucket, it moves the main table one
	 * place down, and the suspended walk of the main table goes on all the same.
	 */
	memset(seen, 0, sizeof(seen));
	KTEST_EXPECT_EQ(t, dump_count(l.a(), seen, N, 0,
				      [](struct net *net) { fib6_new_table(net, RT_TABLE_MAIN + FIB6_TABLE_HASHSZ); }),
			N);
	KTEST_EXPECT(t, fib6_get_table(l.a(), RT_TABLE_MAIN + FIB6_TABLE_HASHSZ) != nullptr);
	/* The text listing is longer than its first buffer: every route once all the same. */
	static char text[65536];
	unsigned long listed[BITS_TO_LONGS(N)] = {};
	int once = 0, twice = 0;

	{
		/* Read by reads of 1000 bytes, each going on where the last ended, as a reader does. */
		struct nsproxy *old = current->nsproxy;
		struct nsproxy *np = create_new_namespaces(0, current, current_user_ns(), current->fs);

		KTEST_ASSERT(t, !IS_ERR(np));
		put_net(np->net_ns);
		np->net_ns = get_net(l.a());
		get_nsproxy(old);
		switch_task_namespaces(current, np);
		struct file *f = ktest_procfs::open("net/ipv6_route", O_RDONLY);
		size_t len = 0;

		if (!IS_ERR(f)) {
			int n;

			while (len < sizeof(text) - 1 &&
			       (n = kernel_read(f, (loff_t)len, text + len, min(sizeof(text) - 1 - len, (size_t)1000))) > 0)
				len += (size_t)n;
			fput(f);
		}
		text[len] = 0;
		switch_task_namespaces(current, old);
	}
	KTEST_EXPECT(t, strlen(text) > 4096 && strlen(text) < sizeof(text) - 1);
	for (const char *p = text; (p = strstr(p, "20010db80060")) != nullptr; p += 32) {
		unsigned int i = 0;

		for (int k = 12; k < 16; k++)
			i = i << 4 | (unsigned int)(p[k] <= '9' ? p[k] - '0' : p[k] - 'a' + 10);
		if (i >= (unsigned int)N || strncmp(p + 16, "0000000000000000 40 ", 20))
			continue;
		if (test_bit((int)i, listed))
			twice++;
		else
			once++;
		set_bit((int)i, listed);
	}
	KTEST_EXPECT_EQ(t, once, N);
	KTEST_EXPECT_EQ(t, twice, 0);
}

void serial_wraps_past_zero(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	atomic_set(&tn.net()->ipv6.fib6_sernum, 0x7ffffffe);
	KTEST_EXPECT_EQ(t, fib6_new_sernum(tn.net()), 0x7fffffff);
	KTEST_EXPECT_EQ(t, fib6_new_sernum(tn.net()), 1);
	KTEST_EXPECT_EQ(t, fib6_new_sernum(tn.net()), 2);
}

void route_requests_over_rtnetlink(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr net9 = A6(0x2001, 0xdb8, 9), gw1 = Link6::B, gw2 = ll_of(0x41);
	const struct in6_addr far_gw = A6(0x2001, 0xdb8, 0x77, 0, 0, 0, 0, 1), mine = Link6::A;
	const u16 CX = NLM_F_CREATE | NLM_F_EXCL;
	static const struct {
		const char *name;
		u16 type, flags;
		int gw; /* 0 none, 1 on the link, 2 link-local, 3 off the link, 4 our own address */
		u8 plen;
		u32 metric;
		int err;
		u32 metric_after; /* the route a lookup then finds, 0 for none */
		int gw_after;
	} steps[] = {
		{ "add", RTM_NEWROUTE, CX, 1, 64, 100, 0, 100, 1 },
		{ "exclusive add again", RTM_NEWROUTE, CX, 1, 64, 100, -EEXIST, 100, 1 },
		{ "the same next hop without exclusive", RTM_NEWROUTE, NLM_F_CREATE, 1, 64, 100, -EEXIST, 100, 1 },
		{ "a worse metric beside it", RTM_NEWROUTE, CX, 2, 64, 200, 0, 100, 1 },
		{ "replace of a metric not there", RTM_NEWROUTE, NLM_F_REPLACE, 2, 64, 150, -ENOENT, 100, 1 },
		{ "replace the first", RTM_NEWROUTE, NLM_F_REPLACE, 2, 64, 100, 0, 100, 2 },
		{ "a better metric in front", RTM_NEWROUTE, CX, 1, 64, 50, 0, 50, 1 },
		{ "delete the best", RTM_DELROUTE, 0, 0, 64, 50, 0, 100, 2 },
		{ "delete it again", RTM_DELROUTE, 0, 0, 64, 50, -ESRCH, 100, 2 },
		{ "gateway only reachable through a gateway", RTM_NEWROUTE, CX, 3, 64, 300, -EHOSTUNREACH, 100, 2 },
		{ "gateway that is our own address", RTM_NEWROUTE, CX, 4, 64, 300, -EINVAL, 100, 2 },
		{ "prefix longer than an address", RTM_NEWROUTE, CX, 1, 129, 300, -EINVAL, 100, 2 },
		{ "delete by prefix takes the lowest metric", RTM_DELROUTE, 0, 0, 64, 0, 0, 200, 2 },
		{ "and then the last", RTM_DELROUTE, 0, 0, 64, 0, 0, 0, 0 },
	};
	/* The gateway of case 3 is reachable only through another gateway. */
	KTEST_ASSERT(t, route_req(l.a(), RTM_NEWROUTE, CX, A6(0x2001, 0xdb8, 0x77), 64, &gw1, l.ifa(), 10) == 0);
	for (const auto &s : steps) {
		const struct in6_addr *gws[] = { nullptr, &gw1, &gw2, &far_gw, &mine };

		KTEST_CASE_EQ(t, s.name, route_req(l.a(), s.type, s.flags, net9, s.plen, gws[s.gw], l.ifa(), s.metric),
			      s.err);
		struct rt6_info *rt = rt6_lookup(l.a(), &net9, nullptr, 0, 0);

		/* Without a route the lookup ends in the default's absence: nothing. */
		KTEST_CASE_EQ(t, s.name, rt ? rt->rt6i_metric : 0U, s.metric_after);
		if (rt) {
			KTEST_CASE_EQ(t, s.name, ipv6_addr_equal(&rt->rt6i_gateway, gws[s.gw_after]), true);
			ip6_rt_put(rt);
		}
	}
	/* A reply to "ip -6 route get" names the device and the gateway. */
	KTEST_ASSERT(t, route_req(l.a(), RTM_NEWROUTE, CX, net9, 64, &gw2, l.ifa(), 0) == 0);
	RouteGet g = route_get(l.a(), A6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 5));

	KTEST_EXPECT_EQ(t, g.err, 0);
	KTEST_EXPECT_EQ(t, g.oif, (u32)l.ifa());
	KTEST_EXPECT(t, g.has_gw && ipv6_addr_equal(&g.gw, &gw2));
	/* Where no route leads, the answer is the unreachable route. */
	g = route_get(l.a(), A6(0x2001, 0xdb9, 0, 0, 0, 0, 0, 1));
	KTEST_EXPECT_EQ(t, g.err, 0);
	KTEST_EXPECT_EQ(t, g.type, (u32)RTN_UNREACHABLE);
}

void route_ioctls(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	struct socket *sock;

	KTEST_ASSERT(t, sock_create_kern(l.a(), PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
	const struct in6_addr dst = A6(0x2001, 0xdb8, 0x31, 0, 0, 0, 0, 1);
	struct in6_rtmsg rm = {};

	rm.rtmsg_dst = A6(0x2001, 0xdb8, 0x31);
	rm.rtmsg_dst_len = 64;
	rm.rtmsg_gateway = Link6::B;
	rm.rtmsg_metric = 77;
	rm.rtmsg_flags = RT6F_UP | RT6F_GATEWAY;
	rm.rtmsg_ifindex = l.ifa();
	static const struct {
		const char *name;
		unsigned int cmd;
		bool good_pointer;
		int err;
		u32 metric_after;
	} cases[] = {
		{ "add", SIOCADDRT, true, 0, 77 },
		{ "add again", SIOCADDRT, true, -EEXIST, 77 },
		{ "a record the caller cannot read", SIOCADDRT, false, -EFAULT, 77 },
		{ "delete", SIOCDELRT, true, 0, 0 },
		{ "delete again", SIOCDELRT, true, -ESRCH, 0 },
	};
	for (const auto &c : cases) {
		int err;
		{
			ktest_user::KernelAccess ka;

			err = sock->ops->ioctl(sock, c.cmd, c.good_pointer ? (unsigned long)&rm : 8UL);
		}
		KTEST_CASE_EQ(t, c.name, err, c.err);
		KTEST_CASE_EQ(t, c.name, metric_for(l.a(), dst), c.metric_after);
	}
	/* The record's lifetime is in clock ticks of 100 a second; one longer than the clock can tell is capped. */
	static const struct {
		const char *name;
		unsigned long info, least, most; /* the lifetime given, and what the route has left of it, in ticks */
	} lives[] = {
		{ "a lifetime of two seconds", 200, 2 * HZ - HZ / 5, 2 * HZ },
		{ "a lifetime past what the clock reaches", ~0UL, MAX_JIFFY_OFFSET / 2, MAX_JIFFY_OFFSET },
	};
	for (const auto &c : lives) {
		int err;

		rm.rtmsg_flags = RT6F_UP | RT6F_GATEWAY | RT6F_EXPIRES;
		rm.rtmsg_info = c.info;
		{
			ktest_user::KernelAccess ka;

			err = sock->ops->ioctl(sock, SIOCADDRT, (unsigned long)&rm);
		}
		KTEST_CASE_EQ(t, c.name, err, 0);
		struct rt6_info *rt = rt6_lookup(l.a(), &dst, nullptr, 0, 0);

		KTEST_CASE_EQ(t, c.name, rt != nullptr, true);
		if (!rt)
			continue;
		const unsigned long left = rt->dst.expires - jiffies;

		KTEST_CASE_EQ(t, c.name, !!(rt->rt6i_flags & RT6F_EXPIRES), true);
		KTEST_CASE_EQ(t, c.name, rt6_check_expired(rt), false);
		KTEST_CASE_EQ(t, c.name, left >= c.least && left <= c.most, true);
		ip6_rt_put(rt);
		{
			ktest_user::KernelAccess ka;

			err = sock->ops->ioctl(sock, SIOCDELRT, (unsigned long)&rm);
		}
		KTEST_CASE_EQ(t, c.name, err, 0);
	}
	sock_release(sock);
}

/* One metric in an "ip -6 route add" request: refused, or what the route keeps of it. */
void request_metrics(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	/* An algorithm that wants ECN: routes naming it turn ECN on for their connections. */
	static struct tcp_congestion_ops ecn_ops;

	ecn_ops = tcp_reno;
	INIT_LIST_HEAD(&ecn_ops.list);
	strscpy(ecn_ops.name, "ktest_rt6_ecn", sizeof(ecn_ops.name));
	ecn_ops.owner = nullptr;
	ecn_ops.flags |= TCP_CONG_NEEDS_ECN;
	KTEST_ASSERT(t, tcp_register_congestion_control(&ecn_ops) == 0);
	bool ecn = false;
	const u32 reno = tcp_ca_get_key_by_name("reno", &ecn), ecn_key = tcp_ca_get_key_by_name(ecn_ops.name, &ecn);
	const struct in6_addr net3a = A6(0x2001, 0xdb8, 0x3a), in3a = A6(0x2001, 0xdb8, 0x3a, 0, 0, 0, 0, 1);
	const struct {
		const char *name;
		u16 type;
		u32 value;
		const char *algo;
		int err;
		u32 kept, features;
	} cases[] = {
		{ "a congestion control by name", RTAX_CC_ALGO, 0, "reno", 0, reno, 0 },
		{ "one that wants ECN", RTAX_CC_ALGO, 0, ecn_ops.name, 0, ecn_key, DST_FEATURE_ECN_CA },
		{ "an unknown congestion control", RTAX_CC_ALGO, 0, "ktest_nosuch", -EINVAL, 0, 0 },
		{ "a hop limit past 255", RTAX_HOPLIMIT, 300, nullptr, 0, 255, 0 },
		{ "features past the four known", RTAX_FEATURES, 0x10, nullptr, -EINVAL, 0, 0 },
		{ "a metric past the last", RTAX_MAX + 1, 1, nullptr, -EINVAL, 0, 0 },
	};
	for (const auto &c : cases) {
		alignas(4) u8 mx[NLA_HDRLEN + TCP_CA_NAME_MAX] = {};
		auto *a = reinterpret_cast<struct nlattr *>(mx);
		size_t plen = 4;

		if (c.algo) {
			plen = strlen(c.algo) + 1;
			memcpy(mx + NLA_HDRLEN, c.algo, plen);
		} else {
			memcpy(mx + NLA_HDRLEN, &c.value, 4);
		}
		a->nla_type = c.type;
		a->nla_len = (u16)(NLA_HDRLEN + plen);
		struct rtmsg rtm = {};

		rtm.rtm_family = AF_INET6;
		rtm.rtm_dst_len = 64;
		rtm.rtm_table = RT_TABLE_MAIN;
		rtm.rtm_type = RTN_UNICAST;
		Msg m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &rtm, sizeof(rtm));

		KTEST_CASE_EQ(t, c.name,
			      m.addr(RTA_DST, net3a)
				      .addr(RTA_GATEWAY, Link6::B)
				      .u32_(RTA_OIF, (u32)l.ifa())
				      .put(RTA_METRICS, mx, NLA_ALIGN(a->nla_len))
				      .send(l.a()),
			      c.err);
		struct rt6_info *rt = rt6_lookup(l.a(), &in3a, nullptr, 0, 0);

		KTEST_CASE_EQ(t, c.name, rt != nullptr, c.err == 0);
		if (!rt)
			continue;
		KTEST_CASE_EQ(t, c.name, dst_metric_raw(&rt->dst, c.type), c.kept);
		KTEST_CASE_EQ(t, c.name, dst_metric_raw(&rt->dst, RTAX_FEATURES), c.features);
		ip6_rt_put(rt);
		KTEST_CASE_EQ(t, c.name, route_req(l.a(), RTM_DELROUTE, 0, net3a, 64, nullptr, 0, 0), 0);
	}
	tcp_unregister_congestion_control(&ecn_ops);
}

void equal_cost_gateways_are_siblings(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr dst = A6(0x2001, 0xdb8, 0x55);
	const struct in6_addr gws[] = { A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x11), A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x12),
					A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x13) };
	const u16 CX = NLM_F_CREATE | NLM_F_EXCL;
	auto siblings = [&]() {
		struct fib6_table *tb = fib6_get_table(l.a(), RT_TABLE_MAIN);
		struct fib6_node *fn;
		int n = 0, each = -1;

		local_bh_disable();
		read_lock(&tb->tb6_lock);
		fn = fib6_locate(&tb->tb6_root, &dst, 64, nullptr, 0);
		for (struct rt6_info *rt = fn ? fn->leaf : nullptr; rt; rt = rt->rt6_next, n++) {
			if (each >= 0 && (int)rt->rt6i_nsiblings != each)
				each = -2;
			else if (each == -1)
				each = (int)rt->rt6i_nsiblings;
		}
		read_unlock(&tb->tb6_lock);
		local_bh_enable();
		return n * 100 + each;
	};
	/* Routes times 100 plus the siblings each has (-1 for no route): 1 route alone; 2 and 3 of one group. */
	KTEST_EXPECT_EQ(t, route_req(l.a(), RTM_NEWROUTE, CX, dst, 64, &gws[0], l.ifa(), 100), 0);
	KTEST_EXPECT_EQ(t, siblings(), 100);
	KTEST_EXPECT_EQ(t, route_req(l.a(), RTM_NEWROUTE, NLM_F_CREATE, dst, 64, &gws[1], l.ifa(), 100), 0);
	KTEST_EXPECT_EQ(t, siblings(), 201);
	KTEST_EXPECT_EQ(t, route_req(l.a(), RTM_NEWROUTE, NLM_F_CREATE, dst, 64, &gws[2], l.ifa(), 100), 0);
	KTEST_EXPECT_EQ(t, siblings(), 302);
	KTEST_EXPECT_EQ(t, route_req(l.a(), RTM_DELROUTE, 0, dst, 64, &gws[1], l.ifa(), 100), 0);
	KTEST_EXPECT_EQ(t, siblings(), 201);
	/* Replacing a member of the group replaces the whole group. */
	KTEST_EXPECT_EQ(t, route_req(l.a(), RTM_NEWROUTE, NLM_F_REPLACE, dst, 64, &gws[1], l.ifa(), 100), 0);
	KTEST_EXPECT_EQ(t, siblings(), 100);
	KTEST_EXPECT_EQ(t, route_req(l.a(), RTM_DELROUTE, 0, dst, 64, nullptr, 0, 100), 0);
	KTEST_EXPECT_EQ(t, siblings(), -1);

	/* "ip -6 route add ... nexthop via G1 nexthop via G2" in one request (RTA_MULTIPATH). */
	auto multipath = [&](u16 type, u16 flags, const struct in6_addr &g1, const struct in6_addr &g2) {
		struct rtmsg rtm = {};
		u8 mp[2 * 28] = {};
		const struct in6_addr *g[] = { &g1, &g2 };

		rtm.rtm_family = AF_INET6;
		rtm.rtm_dst_len = 64;
		rtm.rtm_table = RT_TABLE_MAIN;
		rtm.rtm_type = RTN_UNICAST;
		for (int i = 0; i < 2; i++) {
			auto *nh = reinterpret_cast<struct rtnexthop *>(mp + 28 * i);
			auto *a = reinterpret_cast<struct nlattr *>(mp + 28 * i + 8);

			nh->rtnh_len = 28;
			nh->rtnh_ifindex = l.ifa();
			a->nla_len = NLA_HDRLEN + 16;
			a->nla_type = RTA_GATEWAY;
			memcpy(mp + 28 * i + 12, g[i], 16);
		}
		Msg m(type, flags, &rtm, sizeof(rtm));

		return m.addr(RTA_DST, dst).u32_(RTA_PRIORITY, 100).put(RTA_MULTIPATH, mp, sizeof(mp)).send(l.a());
	};
	KTEST_EXPECT_EQ(t, multipath(RTM_NEWROUTE, CX, gws[0], gws[0]), -EEXIST);
	KTEST_EXPECT_EQ(t, siblings(), -1);
	KTEST_EXPECT_EQ(t, multipath(RTM_NEWROUTE, CX, gws[0], gws[2]), 0);
	KTEST_EXPECT_EQ(t, siblings(), 201);
	KTEST_EXPECT_EQ(t, multipath(RTM_DELROUTE, 0, gws[0], gws[2]), 0);
	KTEST_EXPECT_EQ(t, siblings(), -1);
}

void unreachable_routers_passed_over(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr r1 = ll_of(0x88), r2 = ll_of(0x41);
	const struct in6_addr far = A6(0x2001, 0xdb8, 0x99, 0, 0, 0, 0, 1);
	const u8 mac1[6] = { 2, 0, 0, 0, 0, 0x88 }, mac2[6] = { 2, 0, 0, 0, 0, 0x41 };
	const u16 CX = NLM_F_CREATE | NLM_F_EXCL;

	KTEST_ASSERT(t, route_req(l.a(), RTM_NEWROUTE, CX, A6(0), 0, &r1, l.ifa(), 1024) == 0);
	KTEST_ASSERT(t, route_req(l.a(), RTM_NEWROUTE, NLM_F_CREATE, A6(0), 0, &r2, l.ifa(), 1024) == 0);
	auto set_state = [&](const struct in6_addr &gw, const u8 *mac, u8 state) {
		struct neighbour *n = __neigh_create(&nd_tbl, &gw, l.lp.dev[0], true);

		if (IS_ERR(n))
			return false;
		neigh_update(n, state == NUD_FAILED ? nullptr : mac, state, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE);
		neigh_release(n);
		return true;
	};
	static const struct {
		const char *name;
		u8 s1, s2;
		int want; /* 1 or 2 the router chosen, 3 either */
	} cases[] = {
		{ "the first router failed: the second", NUD_FAILED, NUD_REACHABLE, 2 },
		{ "the second failed: the first", NUD_REACHABLE, NUD_FAILED, 1 },
		{ "a stale router still counts", NUD_STALE, NUD_FAILED, 1 },
		{ "both failed: one of them all the same", NUD_FAILED, NUD_FAILED, 3 },
	};
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.name, set_state(r1, mac1, c.s1) && set_state(r2, mac2, c.s2), true);
		for (int i = 0; i < 8; i++) {
			/* Flows of several hashes: none may go to the failed router while the other is good. */
			struct flowi6 fl6 = {};

			fl6.daddr = far;
			fl6.daddr.s6_addr[15] = (u8)(1 + i * 17);
			struct rt6_info *rt = dst_rt6_info(ip6_route_output(l.a(), nullptr, &fl6));
			bool is1 = ipv6_addr_equal(&rt->rt6i_gateway, &r1), is2 = ipv6_addr_equal(&rt->rt6i_gateway, &r2);

			KTEST_CASE_EQ(t, c.name, (int)rt->dst.error, 0);
			KTEST_CASE_EQ(t, c.name, c.want == 1 ? is1 : c.want == 2 ? is2 : is1 || is2, true);
			ip6_rt_put(rt);
		}
	}
}

/* An ICMPv6 message of B's about a packet A sent: Packet Too Big with mtu, or a redirect. */
struct Icmp6Body {
	u8 b[8 + 40 + 8 + 48] = {};
	int len = 0;
};

Icmp6Body packet_too_big(u32 mtu, const struct in6_addr &src, const struct in6_addr &dst)
{
	Icmp6Body m;
	u8 *ip = m.b + 8;

	m.b[0] = ICMPV6_PKT_TOOBIG;
	m.b[4] = (u8)(mtu >> 24);
	m.b[5] = (u8)(mtu >> 16);
	m.b[6] = (u8)(mtu >> 8);
	m.b[7] = (u8)mtu;
	ip[0] = 0x60;
	ip[5] = 8;
	ip[6] = IPPROTO_UDP;
	ip[7] = 64;
	memcpy(ip + 8, &src, 16);
	memcpy(ip + 24, &dst, 16);
	m.len = 8 + 40 + 8;
	return m;
}

void packet_too_big_lowers_one_destination(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr X = Link6::B, Y = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 3);
	static const struct {
		const char *name;
		u32 reported, mtu_x;
	} cases[] = {
		{ "a report below the device MTU", 1400, 1400 },
		{ "a higher report changes nothing", 1450, 1400 },
		{ "a lower one lowers it again", 1300, 1300 },
		{ "reports below the minimum count as the minimum", 1000, 1280 },
	};
	for (const auto &c : cases) {
		Icmp6Body m = packet_too_big(c.reported, Link6::A, X);

		KTEST_CASE_EQ(t, c.name, icmpv6_push_msg(l.b(), l.lp.dev[1]->ifindex, &Link6::B, &Link6::A, 64, m.b, m.len),
			      0);
		KTEST_CASE_EQ(t, c.name, wait_until([&] { return route_get(l.a(), X).mtu == c.mtu_x; }), true);
		struct rt6_info *rx = output_route(l.a(), X), *ry = output_route(l.a(), Y);

		KTEST_CASE_EQ(t, c.name, dst_mtu(&rx->dst), c.mtu_x);
		KTEST_CASE_EQ(t, c.name, !!(rx->rt6i_flags & RT6F_CACHE), true);
		/* The other destination of the same prefix keeps the link's MTU. */
		KTEST_CASE_EQ(t, c.name, dst_mtu(&ry->dst), 1500U);
		KTEST_CASE_EQ(t, c.name, !!(ry->rt6i_flags & RT6F_CACHE), false);
		ip6_rt_put(rx);
		ip6_rt_put(ry);
	}
	RouteGet gx = route_get(l.a(), X), gy = route_get(l.a(), Y);

	KTEST_EXPECT_EQ(t, gx.rtm_flags & RTM_FLAG_CLONED, (u32)RTM_FLAG_CLONED);
	KTEST_EXPECT_EQ(t, gy.mtu, 0U);
	KTEST_EXPECT_EQ(t, gy.rtm_flags & RTM_FLAG_CLONED, 0U);
	/* A new route for the prefix makes the clones below it go: the path is learned again. */
	KTEST_EXPECT_EQ(t, add_dev_route(l.a(), l.ifa(), A6(0x2001, 0xdb8, 1), 64, 50), 0);
	KTEST_EXPECT_EQ(t, route_get(l.a(), X).mtu, 0U);
}

void path_mtu_expires(struct ktest *t)
{
	char buf[32];

	/* The settings of the initial namespace, in seconds; a change is put back. */
	KTEST_EXPECT_STREQ(t, ktest_procfs::read("sys/net/ipv6/route/gc_interval", buf, sizeof(buf), true), "30");
	KTEST_EXPECT_STREQ(t, ktest_procfs::read("sys/net/ipv6/route/mtu_expires", buf, sizeof(buf), true), "600");
	KTEST_EXPECT_EQ(t, ktest_procfs::write("sys/net/ipv6/route/mtu_expires", "2\n"), 2L);
	KTEST_EXPECT_EQ(t, init_net.ipv6.ip6_rt_mtu_expires, 2 * HZ);
	KTEST_EXPECT_EQ(t, ktest_procfs::write("sys/net/ipv6/route/mtu_expires", "600\n"), 4L);
	KTEST_EXPECT_EQ(t, init_net.ipv6.ip6_rt_mtu_expires, 600 * HZ);
	KTEST_EXPECT_STREQ(t, ktest_procfs::read("sys/net/ipv6/route/flush", buf, sizeof(buf), true), "");
	KTEST_EXPECT_EQ(t, ktest_procfs::write("sys/net/ipv6/route/flush", "0\n"), 2L);

	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr X = Link6::B;

	l.a()->ipv6.ip6_rt_mtu_expires = HZ;
	Icmp6Body m = packet_too_big(1400, Link6::A, X);

	KTEST_ASSERT(t, icmpv6_push_msg(l.b(), l.lp.dev[1]->ifindex, &Link6::B, &Link6::A, 64, m.b, m.len) == 0);
	KTEST_ASSERT(t, wait_until([&] { return route_get(l.a(), X).mtu == 1400; }));
	struct rt6_info *rt = output_route(l.a(), X);

	KTEST_EXPECT(t, (rt->rt6i_flags & (RT6F_CACHE | RT6F_EXPIRES)) == (RT6F_CACHE | RT6F_EXPIRES));
	KTEST_EXPECT(t, !time_after(rt->dst.expires, jiffies + HZ));
	ip6_rt_put(rt);
	/* Expired, the clone is passed over at once and collected by the next pass. */
	msleep(1500);
	KTEST_EXPECT_EQ(t, route_get(l.a(), X).mtu, 0U);
	fib6_run_gc(0, l.a(), true);
	struct fib6_table *tb = fib6_get_table(l.a(), RT_TABLE_MAIN);

	local_bh_disable();
	read_lock(&tb->tb6_lock);
	KTEST_EXPECT(t, !fib6_locate(&tb->tb6_root, &X, 128, nullptr, 0));
	read_unlock(&tb->tb6_lock);
	local_bh_enable();
}

/* A redirect from router src: dest is better reached through target (with its link-layer address). */
Icmp6Body redirect(const struct in6_addr &target, const struct in6_addr &dest, const u8 *mac)
{
	Icmp6Body m;

	m.b[0] = NDISC_REDIRECT;
	memcpy(m.b + 8, &target, 16);
	memcpy(m.b + 24, &dest, 16);
	m.len = 40;
	if (mac) {
		m.b[40] = ND_OPT_TARGET_LL_ADDR;
		m.b[41] = 1;
		memcpy(m.b + 42, mac, 6);
		m.len = 48;
	}
	return m;
}

/* The redirects announced on the netevent chain while a test listens: how many, and the last one's route. */
struct RedirectWatch {
	static inline int seen;
	static inline struct in6_addr daddr, new_gw, old_gw;

	static int event(struct notifier_block *, unsigned long ev, void *p)
	{
		if (ev != NETEVENT_REDIRECT)
			return NOTIFIER_RESULT_DONE;
		auto *r = static_cast<struct netevent_redirect *>(p);

		seen++;
		daddr = *static_cast<const struct in6_addr *>(r->daddr);
		new_gw = dst_rt6_info(r->new_dst)->rt6i_gateway;
		old_gw = dst_rt6_info(r->old_dst)->rt6i_gateway;
		return NOTIFIER_RESULT_DONE;
	}
	struct notifier_block nb = {};

	RedirectWatch()
	{
		seen = 0;
		nb.notifier_call = event;
		register_netevent_notifier(&nb);
	}
	~RedirectWatch() { unregister_netevent_notifier(&nb); }
};

void redirect_changes_the_next_hop(struct ktest *t)
{
	RedirectWatch watch;
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr router = ll_of(0x41), better = ll_of(0x77), stranger = ll_of(0x66);
	const struct in6_addr D = A6(0x2001, 0xdb8, 0x99, 0, 0, 0, 0, 1), E = A6(0x2001, 0xdb8, 0x99, 0, 0, 0, 0, 2);
	const u8 mac[6] = { 2, 0, 0, 0, 0, 0x77 };
	const struct in6_addr mcast = A6(0xff0e, 0, 0, 0, 0, 0, 0, 1), global_target = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 9);
	const u16 CX = NLM_F_CREATE | NLM_F_EXCL;

	KTEST_ASSERT(t, route_req(l.a(), RTM_NEWROUTE, CX, A6(0), 0, &router, l.ifa(), 1024) == 0);
	static const struct {
		const char *name;
		int from;	/* 0 the router, 1 another neighbour, 2 the better router */
		int target;	/* 0 the better router, 1 a global address, 2 the destination itself */
		bool mcast_dest, accept;
		int gw_after;	/* 0 the router, 1 the better router, 2 on-link */
	} cases[] = {
		{ "from a neighbour that is not our router", 1, 0, false, true, 0 },
		{ "to a target that is not link-local", 0, 1, false, true, 0 },
		{ "for a multicast destination", 0, 0, true, true, 0 },
		{ "while redirects are not accepted", 0, 0, false, false, 0 },
		{ "from the router to a better one", 0, 0, false, true, 1 },
		{ "from the better router: the destination is on the link", 2, 2, false, true, 2 },
	};
	struct inet6_dev *idev = __in6_dev_get(l.lp.dev[0]);

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		const struct in6_addr *targets[] = { &better, &global_target, &D };
		const struct in6_addr *froms[] = { &router, &stranger, &better };
		const struct in6_addr probe_dst = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, (u16)(0x50 + i));
		const struct in6_addr *dest = c.mcast_dest ? &mcast : &D;
		Icmp6Body m = redirect(*targets[c.target], *dest, c.target == 2 ? nullptr : mac);

		idev->cnf.accept_redirects = c.accept;
		KTEST_CASE_EQ(t, c.name,
			      icmpv6_push_msg(l.b(), l.lp.dev[1]->ifindex, froms[c.from], &Link6::A, 255, m.b, m.len),
			      0);
		/* Whatever the verdict, it is reached by the time a message sent after it arrives. */
		Icmp6Body probe = packet_too_big(1499, Link6::A, probe_dst);

		icmpv6_push_msg(l.b(), l.lp.dev[1]->ifindex, &Link6::B, &Link6::A, 64, probe.b, probe.len);
		KTEST_CASE_EQ(t, c.name, wait_until([&] { return route_get(l.a(), probe_dst).mtu == 1499; }), true);
		struct rt6_info *rd = output_route(l.a(), D), *re = output_route(l.a(), E);
		const struct in6_addr *want[] = { &router, &better, &D };

		KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&rd->rt6i_gateway, want[c.gw_after]), true);
		KTEST_CASE_EQ(t, c.name, !!(rd->rt6i_flags & RT6F_GATEWAY), c.gw_after != 2);
		KTEST_CASE_EQ(t, c.name, !!(rd->rt6i_flags & RT6F_DYNAMIC), c.gw_after != 0);
		/* The other destination behind the same router is left alone. */
		KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&re->rt6i_gateway, &router), true);
		/* Each redirect taken is announced with the route it replaced and the clone made. */
		const int taken[] = { 0, 0, 0, 0, 1, 2 };

		KTEST_CASE_EQ(t, c.name, RedirectWatch::seen, taken[i]);
		if (RedirectWatch::seen == taken[i] && taken[i]) {
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&RedirectWatch::daddr, &D), true);
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&RedirectWatch::new_gw, want[c.gw_after]), true);
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&RedirectWatch::old_gw, want[c.gw_after - 1]), true);
		}
		ip6_rt_put(rd);
		ip6_rt_put(re);
	}
	idev->cnf.accept_redirects = 1;
}

/* A connected UDP socket of net from src:sport to dst:dport, or none. */
struct socket *udp6_connected(struct net *net, const struct in6_addr &src, u16 sport, const struct in6_addr &dst,
			      u16 dport, int bound_dev = 0)
{
	struct socket *sock;
	struct sockaddr_in6 a = {}, b = {};

	if (sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock))
		return nullptr;
	a.sin6_family = b.sin6_family = AF_INET6;
	a.sin6_addr = src;
	a.sin6_port = __builtin_bswap16(sport);
	b.sin6_addr = dst;
	b.sin6_port = __builtin_bswap16(dport);
	sock->sk->sk_bound_dev_if = bound_dev;
	if (kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) ||
	    kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&b), sizeof(b), 0)) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

/* The quoted packet of an error: an IPv6 header src -> dst of UDP and its eight-byte UDP header. */
void quote_udp(u8 *q, const struct in6_addr &src, u16 sport, const struct in6_addr &dst, u16 dport)
{
	q[0] = 0x60;
	q[5] = 8;
	q[6] = IPPROTO_UDP;
	q[7] = 64;
	memcpy(q + 8, &src, 16);
	memcpy(q + 24, &dst, 16);
	q[40] = (u8)(sport >> 8);
	q[41] = (u8)sport;
	q[42] = (u8)(dport >> 8);
	q[43] = (u8)dport;
	q[45] = 8;
}

/*
 * A redirect quoting the packet it is about is judged by that packet's
 * sender: a UDP socket that sent it (bound to the link's device or to none)
 * redirects the route of its flow through the link; with no socket nothing
 * changes.
 */
void quoted_redirect_reaches_the_sender(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr router = ll_of(0x41), better = ll_of(0x77);
	const u8 mac[6] = { 2, 0, 0, 0, 0, 0x77 };
	const u16 CX = NLM_F_CREATE | NLM_F_EXCL;

	KTEST_ASSERT(t, route_req(l.a(), RTM_NEWROUTE, CX, A6(0), 0, &router, l.ifa(), 1024) == 0);
	static const struct {
		const char *name;
		bool socket, bound;
		u16 dest_low;
	} cases[] = {
		{ "no socket sent the quoted packet", false, false, 0x10 },
		{ "a UDP socket on any device sent it", true, false, 0x11 },
		{ "a UDP socket bound to the link's device sent it", true, true, 0x12 },
	};
	for (const auto &c : cases) {
		const struct in6_addr D = A6(0x2001, 0xdb8, 0x98, 0, 0, 0, 0, c.dest_low);
		struct socket *sock = nullptr;

		if (c.socket) {
			sock = udp6_connected(l.a(), Link6::A, 4321, D, 53, c.bound ? l.ifa() : 0);
			KTEST_CASE_EQ(t, c.name, sock != nullptr, true);
		}
		Icmp6Body m = redirect(better, D, mac);
		u8 *rh = m.b + m.len;

		rh[0] = ND_OPT_REDIRECT_HDR;
		rh[1] = (8 + 40 + 8) / 8;
		quote_udp(rh + 8, Link6::A, 4321, D, 53);
		m.len += 8 + 40 + 8;
		KTEST_CASE_EQ(t, c.name, (unsigned)m.len <= sizeof(m.b), true);
		KTEST_CASE_EQ(t, c.name,
			      icmpv6_push_msg(l.b(), l.lp.dev[1]->ifindex, &router, &Link6::A, 255, m.b, m.len), 0);
		/* The verdict is in by the time a message sent after it arrives. */
		const struct in6_addr probe_dst = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, (u16)(0x60 + c.dest_low));
		Icmp6Body probe = packet_too_big(1499, Link6::A, probe_dst);

		icmpv6_push_msg(l.b(), l.lp.dev[1]->ifindex, &Link6::B, &Link6::A, 64, probe.b, probe.len);
		KTEST_CASE_EQ(t, c.name, wait_until([&] { return route_get(l.a(), probe_dst).mtu == 1499; }), true);
		struct rt6_info *rd = output_route(l.a(), D);

		KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&rd->rt6i_gateway, c.socket ? &better : &router), true);
		ip6_rt_put(rd);
		if (sock)
			sock_release(sock);
	}
}

/*
 * A redirect quoting a segment of a TCP connection (here one still waiting
 * for its answer) moves the connection's route to the better router, unless
 * the socket's owner holds it, the connection's cached route went stale, or
 * the quoted sequence number lies outside what is in flight.
 */
void quoted_redirect_reaches_a_tcp_connection(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr router = ll_of(0x41), better = ll_of(0x77);
	const u8 mac[6] = { 2, 0, 0, 0, 0, 0x77 };
	const u16 CX = NLM_F_CREATE | NLM_F_EXCL;

	KTEST_ASSERT(t, route_req(l.a(), RTM_NEWROUTE, CX, A6(0), 0, &router, l.ifa(), 1024) == 0);
	static const struct {
		const char *name;
		bool owned, stale;
		u32 seq_off; /* from the first unacknowledged byte */
		bool redirected;
	} cases[] = {
		{ "a segment in flight is quoted", false, false, 0, true },
		{ "while the socket's owner holds it", true, false, 0, false },
		{ "after the connection's route went stale", false, true, 0, false },
		{ "a sequence number outside the window", false, false, 1000, false },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		/*
		 * A route change elsewhere in the table between the connection's
		 * lookup and the redirect makes its cached route stale, which the
		 * stale case shows is no redirect: such a try is made again.
		 */
		for (unsigned int attempt = 0; attempt < 3; attempt++) {
			const struct in6_addr D = A6(0x2001, 0xdb8, 0x97, 0, 0, 0, (u16)attempt, (u16)(0x10 + i));
			struct socket *sock;
			struct sockaddr_in6 to = {};

			to.sin6_family = AF_INET6;
			to.sin6_addr = D;
			to.sin6_port = __builtin_bswap16(80);
			KTEST_ASSERT(t, sock_create_kern(l.a(), PF_INET6, SOCK_STREAM, IPPROTO_TCP, &sock) == 0);
			KTEST_CASE_EQ(t, c.name,
				      kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), O_NONBLOCK),
				      -EINPROGRESS);
			struct sock *sk = sock->sk;
			const u16 sport = __builtin_bswap16(inet_sk(sk)->inet_sport);
			const u32 seq = tcp_sk(sk)->snd_una + c.seq_off;

			if (c.stale)
				KTEST_CASE_EQ(t, c.name, add_dev_route(l.a(), l.ifa(), A6(0x2001, 0xdb8, 0x96), 64, 50), 0);
			Icmp6Body m = redirect(better, D, mac);
			u8 *rh = m.b + m.len, *q = rh + 8;

			rh[0] = ND_OPT_REDIRECT_HDR;
			rh[1] = (8 + 40 + 8) / 8;
			/* The quoted segment: its IPv6 header, ports and sequence number. */
			q[0] = 0x60;
			q[5] = 20;
			q[6] = IPPROTO_TCP;
			q[7] = 64;
			memcpy(q + 8, &Link6::A, 16);
			memcpy(q + 24, &D, 16);
			q[40] = (u8)(sport >> 8);
			q[41] = (u8)sport;
			q[43] = 80;
			q[44] = (u8)(seq >> 24);
			q[45] = (u8)(seq >> 16);
			q[46] = (u8)(seq >> 8);
			q[47] = (u8)seq;
			m.len += 8 + 40 + 8;
			if (c.owned)
				lock_sock(sk);
			KTEST_CASE_EQ(t, c.name,
				      icmpv6_push_msg(l.b(), l.lp.dev[1]->ifindex, &router, &Link6::A, 255, m.b, m.len), 0);
			/* The verdict is in by the time a message sent after it arrives. */
			const struct in6_addr probe_dst = A6(0x2001, 0xdb8, 1, 0, 0, 0, (u16)attempt, (u16)(0x70 + i));
			Icmp6Body probe = packet_too_big(1499, Link6::A, probe_dst);

			icmpv6_push_msg(l.b(), l.lp.dev[1]->ifindex, &Link6::B, &Link6::A, 64, probe.b, probe.len);
			KTEST_CASE_EQ(t, c.name, wait_until([&] { return route_get(l.a(), probe_dst).mtu == 1499; }), true);
			struct rt6_info *rd = output_route(l.a(), D);
			const bool as_expected = ipv6_addr_equal(&rd->rt6i_gateway, c.redirected ? &better : &router);

			ip6_rt_put(rd);
			const bool raced = c.redirected && !as_expected && attempt < 2 &&
					   !__sk_dst_check(sk, inet6_sk(sk)->dst_cookie);
			if (!raced)
				KTEST_CASE_EQ(t, c.name, as_expected, true);
			if (c.owned)
				release_sock(sk);
			sock_release(sock);
			if (!raced)
				break;
		}
	}
}

/* The SYN-ACK segments a device sent (past a routing header, if any): how many, and the last one's destination. */
struct SynAckWatch {
	atomic_t n;
	struct in6_addr daddr;

	bool sent(struct sk_buff *skb)
	{
		u8 h[ETH_HLEN + 40 + 24 + 20];
		const unsigned int len = min_t(unsigned int, skb->len, sizeof(h));

		if (len < ETH_HLEN + 40 + 20 || skb_copy_bits(skb, 0, h, (int)len) || h[12] != 0x86 || h[13] != 0xdd)
			return true;
		const u8 *ip = h + ETH_HLEN;
		unsigned int off = 40;
		u8 next = ip[6];

		if (next == 43) {
			next = ip[40];
			off += (ip[41] + 1U) * 8;
		}
		if (next == IPPROTO_TCP && ETH_HLEN + off + 14 <= len && (ip[off + 13] & 0x12) == 0x12) {
			memcpy(&daddr, ip + 24, sizeof(daddr));
			atomic_inc(&n);
		}
		return true;
	}
};

/*
 * A listener's routing header sends its answers to the header's first hop:
 * with no route to that hop no SYN-ACK leaves, though the peer itself is on
 * the link; with one, the SYN-ACK goes out addressed to the hop.
 */
void listener_routing_header_routes_its_answers(struct ktest *t)
{
	LinkPair<SynAckWatch> lp("sa6a", "sa6b", 0x50, 0, 0, 24, no_probes);

	KTEST_ASSERT(t, lp.ok());
	const struct in6_addr A = A6(0x2001, 0xdb8, 0x1a, 0, 0, 0, 0, 1), B = A6(0x2001, 0xdb8, 0x1a, 0, 0, 0, 0, 2);
	const struct in6_addr far = A6(0x2001, 0xdb8, 0x1b, 0, 0, 0, 0, 9), near = A6(0x2001, 0xdb8, 0x1c, 0, 0, 0, 0, 9);
	const struct in6_addr a_ll = ll_of(0x50);
	const u16 CX = NLM_F_CREATE | NLM_F_EXCL;

	KTEST_ASSERT(t, !add_address6(lp.net(0), lp.dev[0]->ifindex, A) && !add_address6(lp.net(1), lp.dev[1]->ifindex, B));
	KTEST_ASSERT(t, wait_until([&] { return ipv6_chk_addr(lp.net(0), &a_ll, lp.dev[0], 1) == 1; }));
	/* The far hop has no route; the near one is reached through A. */
	KTEST_ASSERT(t, route_req(lp.net(1), RTM_NEWROUTE, CX, far, 128, nullptr, 0, 1024, RT_TABLE_MAIN,
				  RTN_UNREACHABLE) == 0);
	KTEST_ASSERT(t, route_req(lp.net(1), RTM_NEWROUTE, CX, near, 128, &a_ll, lp.dev[1]->ifindex, 1024) == 0);
	static const struct {
		const char *name;
		int hop; /* 0 none, 1 far, 2 near */
		bool answered;
	} cases[] = {
		{ "no routing header", 0, true },
		{ "a first hop without a route", 1, false },
		{ "a first hop through the link", 2, true },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		const struct in6_addr *hops[] = { nullptr, &far, &near };
		struct socket *l = nullptr, *cl = nullptr;
		struct sockaddr_in6 sin = {};

		sin.sin6_family = AF_INET6;
		sin.sin6_addr = B;
		sin.sin6_port = __builtin_bswap16((u16)(6100 + i));
		KTEST_ASSERT(t, sock_create_kern(lp.net(1), PF_INET6, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
		KTEST_CASE_EQ(t, c.name, kernel_bind(l, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
		if (c.hop) {
			u8 rt2[24] = { 0, 2, 2, 1 };

			memcpy(rt2 + 8, hops[c.hop], 16);
			KTEST_CASE_EQ(t, c.name, kernel_setsockopt(l, SOL_IPV6, IP6_OPT_RTHDR, reinterpret_cast<char *>(rt2),
								   sizeof(rt2)),
				      0);
		}
		KTEST_CASE_EQ(t, c.name, kernel_listen(l, 4), 0);
		const int before = atomic_read(&lp.watch(1).n);

		KTEST_ASSERT(t, sock_create_kern(lp.net(0), PF_INET6, SOCK_STREAM, IPPROTO_TCP, &cl) == 0);
		KTEST_CASE_EQ(t, c.name,
			      kernel_connect(cl, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), O_NONBLOCK),
			      -EINPROGRESS);
		/* A refused answer is given the time the others take (the neighbours are known by then). */
		const bool seen = wait_until([&] { return atomic_read(&lp.watch(1).n) != before; });

		KTEST_CASE_EQ(t, c.name, seen, c.answered);
		if (seen)
			KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&lp.watch(1).daddr, c.hop ? hops[c.hop] : &A), true);
		sock_release(cl);
		sock_release(l);
	}
}

/* A Packet Too Big about a connected UDP socket's datagram gives the socket its new route at once. */
void packet_too_big_refreshes_the_socket_route(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	struct socket *sock = udp6_connected(l.a(), Link6::A, 4400, Link6::B, 9);

	KTEST_ASSERT(t, sock);
	struct dst_entry *before = sk_dst_get(sock->sk);

	KTEST_ASSERT(t, before);
	KTEST_EXPECT_EQ(t, dst_mtu(before), 1500U);
	dst_release(before);
	Icmp6Body m = packet_too_big(1400, Link6::A, Link6::B);

	quote_udp(m.b + 8, Link6::A, 4400, Link6::B, 9);
	KTEST_ASSERT(t, icmpv6_push_msg(l.b(), l.lp.dev[1]->ifindex, &Link6::B, &Link6::A, 64, m.b, m.len) == 0);
	/* Nothing is sent meanwhile: only the report itself can have changed the socket's route. */
	KTEST_EXPECT(t, wait_until([&] {
		struct dst_entry *d = sk_dst_get(sock->sk);
		bool done = d && dst_mtu(d) == 1400;

		dst_release(d);
		return done;
	}));
	sock_release(sock);
}

/* A removed address stops being the preferred source of the routes through its device. */
void removed_address_leaves_prefsrc(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr S = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x55), P = A6(0x2001, 0xdb8, 0x77);
	const struct in6_addr Q = A6(0x2001, 0xdb8, 0x78);

	KTEST_ASSERT(t, add_address6(l.a(), l.ifa(), S) == 0);
	static const struct {
		const struct in6_addr *dst;
		const struct in6_addr *prefsrc;
	} routes[] = { { &P, &S }, { &Q, &Link6::A } };
	for (const auto &r : routes) {
		struct fib6_config cfg = {};

		cfg.fc_table = RT_TABLE_MAIN;
		cfg.fc_metric = 1024;
		cfg.fc_dst_len = 48;
		cfg.fc_flags = RT6F_UP;
		cfg.fc_ifindex = l.ifa();
		cfg.fc_type = RTN_UNICAST;
		cfg.fc_dst = *r.dst;
		cfg.fc_prefsrc = *r.prefsrc;
		cfg.fc_net = l.a();
		RtnlGuard g;
		KTEST_ASSERT(t, ip6_route_add(&cfg) == 0);
	}
	{
		RtnlGuard g;
		KTEST_ASSERT(t, inet6_addr_del(l.a(), l.ifa(), 0, &S, 64) == 0);
	}
	struct fib6_table *tb = fib6_get_table(l.a(), RT_TABLE_MAIN);
	static const struct {
		const char *name;
		const struct in6_addr *dst;
		u32 plen_after;
	} cases[] = {
		{ "the removed address's route", &P, 0 },
		{ "another address's route", &Q, 128 },
	};
	for (const auto &c : cases) {
		local_bh_disable();
		read_lock(&tb->tb6_lock);
		struct fib6_node *fn = fib6_locate(&tb->tb6_root, c.dst, 48, nullptr, 0);
		struct rt6_info *rt = fn ? fn->leaf : nullptr;
		u32 plen = rt ? rt->rt6i_prefsrc.plen : 999;

		read_unlock(&tb->tb6_lock);
		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, plen, c.plen_after);
	}
}

/* The neighbour an entry sends to: its gateway, else the packet's destination, else the address given. */
void neighbour_of_an_entry(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr router = ll_of(0x41), D = A6(0x2001, 0xdb8, 0x97, 0, 0, 0, 0, 1);
	const struct in6_addr other = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x33);

	KTEST_ASSERT(t, route_req(l.a(), RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, A6(0x2001, 0xdb8, 0x97), 64,
				  &router, l.ifa(), 1024) == 0);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	skb_reset_network_header(skb);
	auto *ip = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));

	memset(ip, 0, sizeof(*ip));
	ip->daddr = other;
	static const struct {
		const char *name;
		const struct in6_addr *to; /* the entry's destination */
		bool with_skb;
		const struct in6_addr *want;
	} cases[] = {
		{ "a route through a router", &D, true, &router },
		{ "an on-link route with a packet", &Link6::B, true, &other },
		{ "an on-link route with an address only", &Link6::B, false, &Link6::B },
	};
	for (const auto &c : cases) {
		struct rt6_info *rt = output_route(l.a(), *c.to);
		struct neighbour *n = ip6_neigh_lookup(&rt->dst, c.with_skb ? skb : nullptr, c.to);

		KTEST_CASE_EQ(t, c.name, IS_ERR_OR_NULL(n), false);
		if (!IS_ERR_OR_NULL(n)) {
			KTEST_CASE_EQ(t, c.name, memcmp(n->primary_key, c.want, 16), 0);
			KTEST_CASE_EQ(t, c.name, n->dev == l.lp.dev[0], true);
			neigh_release(n);
		}
		ip6_rt_put(rt);
	}
	kfree_skb(skb);
}

/* An entry still held when its device goes holds the loopback device's IPv6 record instead. */
void entry_leaves_a_departing_device(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	struct rt6_info *rt = output_route(l.a(), Link6::B);
	struct net_device *lo = l.a()->loopback_dev;

	KTEST_ASSERT(t, rt->rt6i_idev && rt->rt6i_idev->dev == l.lp.dev[0]);
	/* The loopback device going is no reason to move. */
	dst_ifdown(&rt->dst, lo, 1);
	KTEST_EXPECT(t, rt->rt6i_idev->dev == l.lp.dev[0]);
	struct inet6_dev *old = rt->rt6i_idev;
	int before = atomic_read(&old->refcnt);

	dst_ifdown(&rt->dst, l.lp.dev[0], 0);
	KTEST_EXPECT(t, rt->rt6i_idev->dev == lo);
	KTEST_EXPECT_EQ(t, atomic_read(&old->refcnt), before - 1);
	/* Moved once, it stays with the loopback device. */
	dst_ifdown(&rt->dst, l.lp.dev[0], 1);
	KTEST_EXPECT(t, rt->rt6i_idev->dev == lo);
	ip6_rt_put(rt);
}

/*
 * The loopback device keeps its IPv6 record when its MTU drops below the
 * IPv6 minimum (its addresses go): the special routes keep using it, and
 * an entry still held when its device goes moves to it instead of keeping
 * the departing device's record, and with it the device.
 */
void loopback_keeps_its_record_below_the_minimum(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	struct net_device *lo = l.a()->loopback_dev;
	struct rt6_info *rt = output_route(l.a(), Link6::B);

	KTEST_ASSERT(t, rt->rt6i_idev && rt->rt6i_idev->dev == l.lp.dev[0]);
	{
		RtnlGuard g;

		KTEST_EXPECT_EQ(t, dev_set_mtu(lo, 1000), 0);
	}
	struct inet6_dev *lo_idev = __in6_dev_get(lo);

	KTEST_EXPECT(t, lo_idev && !lo_idev->dead);
	KTEST_EXPECT(t, l.a()->ipv6.ip6_null_entry->rt6i_idev == lo_idev);
	dst_ifdown(&rt->dst, l.lp.dev[0], 0);
	KTEST_EXPECT(t, rt->rt6i_idev->dev == lo);
	ip6_rt_put(rt);
	RtnlGuard g;
	KTEST_EXPECT_EQ(t, dev_set_mtu(lo, 65536), 0);
}

/* An empty UDP datagram from src to dst as dev received it, its IPv6 header at the network header. */
struct sk_buff *udp6_received(struct net_device *dev, const struct in6_addr &src, const struct in6_addr &dst)
{
	struct sk_buff *skb = alloc_skb(128 + 40 + 8, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	skb_reset_network_header(skb);
	auto *ip = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, 40 + 8));

	memset(ip, 0, 40 + 8);
	ip->version = 6;
	ip->payload_len = __builtin_bswap16(8);
	ip->nexthdr = IPPROTO_UDP;
	ip->hop_limit = 64;
	ip->saddr = src;
	ip->daddr = dst;
	skb->dev = dev;
	skb->pkt_type = PACKET_HOST;
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	return skb;
}

/* An error about a packet goes back to its source, unless that source is a subnet's anycast address. */
void errors_never_go_to_anycast_sources(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	static const struct {
		const char *name;
		struct in6_addr src;
		long sent;
	} cases[] = {
		{ "a neighbour's unicast address", Link6::B, 1 },
		{ "the link's subnet-router anycast address", A6(0x2001, 0xdb8, 1), 0 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = udp6_received(l.lp.dev[0], c.src, Link6::A);

		KTEST_ASSERT(t, skb);
		long before = SNMP_READ_STATS(*l.a()->ipv6.icmpv6msg_statistics, 256 + ICMPV6_DEST_UNREACH);

		icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
		KTEST_CASE_EQ(t, c.name, SNMP_READ_STATS(*l.a()->ipv6.icmpv6msg_statistics, 256 + ICMPV6_DEST_UNREACH) - before,
			      c.sent);
		kfree_skb(skb);
	}
}

/*
 * A received packet meeting the null or prohibit route is counted, for the
 * namespace and for the device of the route (the loopback's), as having no
 * route, or, sent to the unspecified address, as an address error.
 */
void packets_without_a_route_counted(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	struct inet6_dev *lo_idev = __in6_dev_get(l.a()->loopback_dev);

	KTEST_ASSERT(t, lo_idev);
	const struct {
		const char *name;
		struct rt6_info *rt;
		struct in6_addr daddr;
		int field;
	} cases[] = {
		{ "no route", l.a()->ipv6.ip6_null_entry, A6(0x2001, 0xdb8, 0x5e, 0, 0, 0, 0, 1), IPSTATS_MIB_INNOROUTES },
		{ "prohibited", l.a()->ipv6.ip6_prohibit_entry, A6(0x2001, 0xdb8, 0x5e, 0, 0, 0, 0, 1),
		  IPSTATS_MIB_INNOROUTES },
		{ "to the unspecified address", l.a()->ipv6.ip6_null_entry, {}, IPSTATS_MIB_INADDRERRORS },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = udp6_received(l.lp.dev[0], Link6::B, c.daddr);

		KTEST_ASSERT(t, skb);
		dst_hold(&c.rt->dst);
		skb_dst_set(skb, &c.rt->dst);
		const long dev_before = SNMP_READ_STATS(lo_idev->stats.ipv6, c.field);
		const long net_before = IP6_READ_STATS(l.a(), c.field);

		KTEST_CASE_EQ(t, c.name, dst_input(skb), 0);
		KTEST_CASE_EQ(t, c.name, SNMP_READ_STATS(lo_idev->stats.ipv6, c.field) - dev_before, 1L);
		KTEST_CASE_EQ(t, c.name, IP6_READ_STATS(l.a(), c.field) - net_before, 1L);
	}
}

/* The null, prohibit and blackhole routes of every namespace use its loopback device and its IPv6 record. */
void special_routes_on_the_loopback(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *nets[] = { &init_net, tn.net() };
	for (struct net *net : nets) {
		struct rt6_info *rts[] = { net->ipv6.ip6_null_entry, net->ipv6.ip6_prohibit_entry,
					   net->ipv6.ip6_blk_hole_entry };
		struct inet6_dev *lo_idev;
		{
			RtnlGuard g;
			lo_idev = __in6_dev_get(net->loopback_dev);
		}
		KTEST_ASSERT(t, lo_idev);
		for (auto *rt : rts) {
			KTEST_EXPECT(t, rt->dst.dev == net->loopback_dev);
			KTEST_EXPECT(t, rt->rt6i_idev == lo_idev);
		}
		/* Each namespace has its own copy of the three, sharing the all-zero metrics read-only. */
		static const struct {
			short error;
			bool silent; /* discards without telling the sender */
		} want[] = {
			{ -ENETUNREACH, false },
			{ -EACCES, false },
			{ -EINVAL, true },
		};
		struct rt6_info *init_rts[] = { init_net.ipv6.ip6_null_entry, init_net.ipv6.ip6_prohibit_entry,
						init_net.ipv6.ip6_blk_hole_entry };
		for (size_t i = 0; i < ARRAY_SIZE(rts); i++) {
			struct rt6_info *rt = rts[i];

			KTEST_EXPECT_EQ(t, rt->dst.error, want[i].error);
			KTEST_EXPECT_EQ(t, rt->dst.input == dst_discard, want[i].silent);
			KTEST_EXPECT_EQ(t, rt->dst.output == dst_discard_out, want[i].silent);
			KTEST_EXPECT(t, rt->dst.ops == &net->ipv6.ip6_dst_ops);
			KTEST_EXPECT_EQ(t, rt->dst.obsolete, DST_OBSOLETE_FORCE_CHK);
			KTEST_EXPECT(t, atomic_read(&rt->dst.__refcnt) >= 1);
			KTEST_EXPECT_EQ(t, rt->rt6i_flags, (u32)(RT6F_REJECT | RT6F_NONEXTHOP));
			KTEST_EXPECT_EQ(t, rt->rt6i_metric, ~0U);
			KTEST_EXPECT_EQ(t, rt->rt6i_protocol, ROUTE_PROTO_KERNEL);
			KTEST_EXPECT_EQ(t, rt->rt6i_dst.plen, 0);
			KTEST_EXPECT(t, rt->dst._metrics & DST_METRICS_READ_ONLY);
			KTEST_EXPECT_EQ(t, dst_metric_raw(&rt->dst, RTAX_MTU), 0U);
			if (net != &init_net)
				KTEST_EXPECT(t, rt != init_rts[i]);
		}
	}
}

/* "ip -6 rule add from src/plen table id pref pref" (or with another action). */
int rule_req(struct net *net, u16 type, const struct in6_addr &src, u8 plen, u32 table, u32 pref,
	     u8 action = FR_ACT_TO_TBL)
{
	struct fib_rule_hdr frh = {};

	frh.family = AF_INET6;
	frh.src_len = plen;
	frh.action = action;
	Msg m(type, type == RTM_NEWRULE ? NLM_F_CREATE : 0, &frh, sizeof(frh));

	m.addr(FRA_SRC, src).u32_(FRA_PRIORITY, pref);
	if (table)
		m.u32_(FRA_TABLE, table);
	return m.send(net);
}

void rule_selects_a_table_by_source(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr dst = A6(0x2001, 0xdb8, 0x42, 0, 0, 0, 0, 1), dnet = A6(0x2001, 0xdb8, 0x42);
	const struct in6_addr from_a = A6(0x2001, 0xdb8, 5, 0, 0, 0, 0, 1), from_b = A6(0x2001, 0xdb8, 6, 0, 0, 0, 0, 1);
	const struct in6_addr from_c = A6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1);
	const u16 CX = NLM_F_CREATE | NLM_F_EXCL;

	KTEST_ASSERT(t, route_req(l.a(), RTM_NEWROUTE, CX, dnet, 64, &Link6::B, l.ifa(), 7, 100) == 0);
	KTEST_ASSERT(t, route_req(l.a(), RTM_NEWROUTE, CX, dnet, 64, &Link6::B, l.ifa(), 9) == 0);
	/* Table 200 has only a throw route: its rule passes the lookup on. */
	KTEST_ASSERT(t, route_req(l.a(), RTM_NEWROUTE, CX, dnet, 64, nullptr, 0, 11, 200, RTN_THROW) == 0);
	KTEST_EXPECT_EQ(t, rule_req(l.a(), RTM_NEWRULE, A6(0x2001, 0xdb8, 5), 64, 100, 100), 0);
	KTEST_EXPECT_EQ(t, rule_req(l.a(), RTM_NEWRULE, A6(0x2001, 0xdb8, 6), 64, 200, 101), 0);
	KTEST_EXPECT_EQ(t, rule_req(l.a(), RTM_NEWRULE, A6(0x2001, 0xdb8, 7), 64, 0, 102, FR_ACT_PROHIBIT), 0);
	KTEST_EXPECT_EQ(t, rule_req(l.a(), RTM_NEWRULE, A6(0x2001, 0xdb8, 8), 64, 0, 103), -EINVAL);
	static const struct {
		const char *name;
		const struct in6_addr *src;
		u32 metric;
		int error;
	} cases[] = {
		{ "a source the rule names takes its table", &from_a, 7, 0 },
		{ "a throw route goes on to the main table", &from_b, 9, 0 },
		{ "a prohibit rule answers with its error", &from_c, 0, -EACCES },
		{ "no source: the main table", nullptr, 9, 0 },
	};
	for (const auto &c : cases) {
		struct rt6_info *rt = output_route(l.a(), dst, c.src);

		KTEST_CASE_EQ(t, c.name, (int)rt->dst.error, c.error);
		if (!c.error)
			KTEST_CASE_EQ(t, c.name, rt->rt6i_metric, c.metric);
		ip6_rt_put(rt);
	}
	KTEST_EXPECT_EQ(t, rule_req(l.a(), RTM_DELRULE, A6(0x2001, 0xdb8, 5), 64, 100, 100), 0);
	struct rt6_info *rt = output_route(l.a(), dst, &from_a);

	KTEST_EXPECT_EQ(t, rt->rt6i_metric, 9U);
	ip6_rt_put(rt);
}

u32 l3_table_300(const struct net_device *)
{
	return 300;
}

constinit const struct l3mdev_ops l3_table_300_ops = { .l3mdev_fib_table = l3_table_300 };

/*
 * A layer-3 master rule: a flow out of a slave is looked up as the
 * master's (its interface replaced by the master's) and the rule sends it
 * to the master's table; a flow through no master passes the rule by.
 */
void l3mdev_rule_looks_in_the_masters_table(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	struct net_device *dev[2] = {};

	for (auto *&d : dev) {
		d = alloc_netdev(0, "l36r%d", NET_NAME_USER, ether_setup);
		KTEST_ASSERT(t, d);
		dev_net_set(d, net);
		if (register_netdev(d)) {
			free_netdev(d);
			d = nullptr;
		}
		KTEST_ASSERT(t, d);
	}
	struct net_device *master = dev[0], *slave = dev[1];

	master->priv_flags |= IFF_L3MDEV_MASTER;
	master->l3mdev_ops = &l3_table_300_ops;
	slave->priv_flags |= IFF_L3MDEV_SLAVE;
	int linked;
	{
		RtnlGuard g;
		linked = netdev_master_upper_dev_link(slave, master, nullptr, nullptr);
	}
	KTEST_EXPECT_EQ(t, linked, 0);
	struct fib_rule_hdr frh = {};
	const u8 one = 1;

	frh.family = AF_INET6;
	frh.action = FR_ACT_TO_TBL;
	KTEST_EXPECT_EQ(t, Msg(RTM_NEWRULE, NLM_F_CREATE, &frh, sizeof(frh)).put(FRA_L3MDEV, &one, 1).u32_(FRA_PRIORITY, 900).send(net),
			0);
	/* The master's table knows 2001:db8:42::/64 (unreachable: no device needed); the main table nothing. */
	const struct in6_addr dnet = A6(0x2001, 0xdb8, 0x42), dst = A6(0x2001, 0xdb8, 0x42, 0, 0, 0, 0, 9);

	KTEST_EXPECT_EQ(t, route_req(net, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, dnet, 64, nullptr, 0, 0, 300, RTN_UNREACHABLE),
			0);
	const struct {
		const char *name;
		int oif;
		bool in_300;
	} cases[] = {
		{ "out of the slave: the master's table", slave->ifindex, true },
		{ "out of the master: its table", master->ifindex, true },
		{ "through no master: the rule passes", 0, false },
	};
	for (const auto &c : cases) {
		struct flowi6 fl6 = {};

		fl6.daddr = dst;
		fl6.flowi6_oif = c.oif;
		struct rt6_info *rt = dst_rt6_info(ip6_route_output(net, nullptr, &fl6));

		KTEST_CASE_EQ(t, c.name, rt->rt6i_table && rt->rt6i_table->tb6_id == 300, c.in_300);
		/* The master's unreachable route, or the null route when no table has one. */
		KTEST_CASE_EQ(t, c.name, (int)rt->dst.error, c.in_300 ? -EHOSTUNREACH : -ENETUNREACH);
		ip6_rt_put(rt);
	}
	if (!linked) {
		RtnlGuard g;
		netdev_upper_dev_unlink(slave, master);
	}
	slave->priv_flags &= ~IFF_L3MDEV_SLAVE;
	master->priv_flags &= ~IFF_L3MDEV_MASTER;
	for (auto *d : dev) {
		unregister_netdev(d);
		free_netdev(d);
	}
}

/* A router advertisement: router lifetime in seconds and one route information option. */
struct Ra {
	u8 b[16 + 24] = {};
	int len = 16;
};

Ra make_ra(u16 lifetime, const struct in6_addr *rio_prefix, u8 rio_plen, u32 rio_lifetime)
{
	Ra r;

	r.b[0] = NDISC_ROUTER_ADVERTISEMENT;
	r.b[4] = 64;
	r.b[6] = (u8)(lifetime >> 8);
	r.b[7] = (u8)lifetime;
	if (rio_prefix) {
		u8 *o = r.b + 16;

		o[0] = 24;
		o[1] = 3;
		o[2] = rio_plen;
		o[4] = (u8)(rio_lifetime >> 24);
		o[5] = (u8)(rio_lifetime >> 16);
		o[6] = (u8)(rio_lifetime >> 8);
		o[7] = (u8)rio_lifetime;
		memcpy(o + 8, rio_prefix, 16);
		r.len += 24;
	}
	return r;
}

void advertised_routes_expire(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr router = ll_of(0x41), all_nodes = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);
	const struct in6_addr far = A6(0x2001, 0xdb8, 0x99, 0, 0, 0, 0, 1), pfx = A6(0x2001, 0xdb8, 0x77);
	const struct in6_addr in_pfx = A6(0x2001, 0xdb8, 0x77, 0, 0, 0, 0, 1);
	struct inet6_dev *idev = __in6_dev_get(l.lp.dev[0]);
	auto advertise = [&](Ra r) {
		return icmpv6_push_msg(l.b(), l.lp.dev[1]->ifindex, &router, &all_nodes, 255, r.b, r.len);
	};
	auto route_info = [&]() { return rt6_get_prefix_route(l.a(), &pfx, 48, l.lp.dev[0], RT6F_ROUTEINFO, 0); };

	/* Route information longer than the device takes is ignored. */
	idev->cnf.accept_ra_rt_info_max_plen = 0;
	KTEST_EXPECT_EQ(t, advertise(make_ra(1, &pfx, 48, 1)), 0);
	KTEST_ASSERT(t, wait_until([&] {
		struct rt6_info *rt = rt6_get_dflt_router(l.a(), &router, l.lp.dev[0]);

		if (rt)
			ip6_rt_put(rt);
		return rt != nullptr;
	}));
	auto has = [](struct rt6_info *rt) {
		if (rt)
			ip6_rt_put(rt);
		return rt != nullptr;
	};
	KTEST_EXPECT(t, !has(route_info()));
	/* Now taken: the prefix goes through the router. */
	idev->cnf.accept_ra_rt_info_max_plen = 64;
	KTEST_EXPECT_EQ(t, advertise(make_ra(1, &pfx, 48, 1)), 0);
	KTEST_EXPECT(t, wait_until([&] { return has(route_info()); }));
	struct rt6_info *rt = output_route(l.a(), far);

	KTEST_EXPECT(t, (rt->rt6i_flags & RT6F_DEFAULT) && ipv6_addr_equal(&rt->rt6i_gateway, &router));
	ip6_rt_put(rt);
	rt = output_route(l.a(), in_pfx);
	KTEST_EXPECT(t, (rt->rt6i_flags & RT6F_ROUTEINFO) && rt->rt6i_dst.plen == 48);
	ip6_rt_put(rt);

	/* Past their one-second lifetime neither is chosen, and collection removes them. */
	msleep(1500);
	rt = output_route(l.a(), far);
	KTEST_EXPECT_EQ(t, (int)rt->dst.error, -ENETUNREACH);
	ip6_rt_put(rt);
	rt = output_route(l.a(), in_pfx);
	KTEST_EXPECT_EQ(t, (int)rt->dst.error, -ENETUNREACH);
	ip6_rt_put(rt);
	fib6_run_gc(0, l.a(), true);
	KTEST_EXPECT(t, !has(rt6_get_dflt_router(l.a(), &router, l.lp.dev[0])));
	KTEST_EXPECT(t, !has(route_info()));
	idev->cnf.accept_ra_rt_info_max_plen = 0;
}

/*
 * "ip -6 route add 2001:db8:61::/64 via B mtu 1500", and 2001:db8:62::/64
 * without an MTU of its own; 0 or the first failure.
 */
int add_mtu_routes(const Link6 &l)
{
	const struct in6_addr with_mtu = A6(0x2001, 0xdb8, 0x61), without = A6(0x2001, 0xdb8, 0x62);
	struct rtmsg rtm = {};
	u8 mx[8] = {};

	rtm.rtm_family = AF_INET6;
	rtm.rtm_dst_len = 64;
	rtm.rtm_table = RT_TABLE_MAIN;
	rtm.rtm_type = RTN_UNICAST;
	reinterpret_cast<struct nlattr *>(mx)->nla_len = NLA_HDRLEN + 4;
	reinterpret_cast<struct nlattr *>(mx)->nla_type = RTAX_MTU;
	u32 v = 1500;

	memcpy(mx + 4, &v, 4);
	Msg m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &rtm, sizeof(rtm));
	int err = m.addr(RTA_DST, with_mtu)
			  .addr(RTA_GATEWAY, Link6::B)
			  .u32_(RTA_OIF, (u32)l.ifa())
			  .put(RTA_METRICS, mx, sizeof(mx))
			  .send(l.a());

	if (!err)
		err = route_req(l.a(), RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, without, 64, &Link6::B, l.ifa(), 0);
	return err;
}

void advertised_mtu_reaches_routes(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr router = ll_of(0x41), all_nodes = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);

	KTEST_ASSERT(t, add_mtu_routes(l) == 0);
	KTEST_EXPECT_EQ(t, route_get(l.a(), A6(0x2001, 0xdb8, 0x61, 0, 0, 0, 0, 1)).mtu, 1500U);

	/* An advertisement with an MTU option of 1400. */
	u8 ra[16 + 8] = { NDISC_ROUTER_ADVERTISEMENT, 0, 0, 0, 64, 0, 0x02, 0x58 };
	const u32 mtu = 1400;

	ra[16] = 5;
	ra[17] = 1;
	ra[20] = (u8)(mtu >> 24);
	ra[21] = (u8)(mtu >> 16);
	ra[22] = (u8)(mtu >> 8);
	ra[23] = (u8)mtu;
	KTEST_ASSERT(t, icmpv6_push_msg(l.b(), l.lp.dev[1]->ifindex, &router, &all_nodes, 255, ra, sizeof(ra)) == 0);
	KTEST_ASSERT(t, wait_until([&] { return __in6_dev_get(l.lp.dev[0])->cnf.mtu6 == 1400; }));
	static const struct {
		const char *name;
		struct in6_addr dst;
		u32 metric_mtu, mtu;
	} cases[] = {
		{ "a route with an MTU of its own follows the link", A6(0x2001, 0xdb8, 0x61, 0, 0, 0, 0, 1), 1400, 1400 },
		{ "a route without one keeps none, and uses the link's", A6(0x2001, 0xdb8, 0x62, 0, 0, 0, 0, 1), 0, 1400 },
		{ "the advertised default route carries it", A6(0x2001, 0xdb8, 0x99, 0, 0, 0, 0, 1), 1400, 1400 },
	};
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.name, route_get(l.a(), c.dst).mtu, c.metric_mtu);
		struct rt6_info *rt = output_route(l.a(), c.dst);

		KTEST_CASE_EQ(t, c.name, dst_mtu(&rt->dst), c.mtu);
		ip6_rt_put(rt);
	}
}

/*
 * A change of the device's MTU reaches the routes through it that have an
 * MTU of their own: lowered at once, raised back while they followed the
 * device; routes without one use the device's value.
 */
void device_mtu_reaches_routes(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	KTEST_ASSERT(t, add_mtu_routes(l) == 0);
	const struct in6_addr with_mtu = A6(0x2001, 0xdb8, 0x61, 0, 0, 0, 0, 1);
	const struct in6_addr dsts[] = { with_mtu, A6(0x2001, 0xdb8, 0x62, 0, 0, 0, 0, 1) };
	static const struct {
		const char *name;
		int dev_mtu;
		u32 metric_mtu;
	} cases[] = {
		{ "lowered to 1400", 1400, 1400 },
		{ "lowered to the IPv6 minimum", 1280, 1280 },
		{ "raised back to 1500", 1500, 1500 },
	};
	for (const auto &c : cases) {
		{
			RtnlGuard g;

			KTEST_CASE_EQ(t, c.name, dev_set_mtu(l.lp.dev[0], c.dev_mtu), 0);
		}
		KTEST_CASE_EQ(t, c.name, __in6_dev_get(l.lp.dev[0])->cnf.mtu6, c.dev_mtu);
		KTEST_CASE_EQ(t, c.name, route_get(l.a(), with_mtu).mtu, c.metric_mtu);
		for (const auto &dst : dsts) {
			struct rt6_info *rt = output_route(l.a(), dst);

			KTEST_CASE_EQ(t, c.name, dst_mtu(&rt->dst), (u32)c.dev_mtu);
			ip6_rt_put(rt);
		}
	}
}

/* "ip -6 route add dst/64 via B" with one metric (type 0: none). */
int metric_route(const Link6 &l, const struct in6_addr &dst, u16 type, u32 value)
{
	struct rtmsg rtm = {};
	u8 mx[8] = {};

	rtm.rtm_family = AF_INET6;
	rtm.rtm_dst_len = 64;
	rtm.rtm_table = RT_TABLE_MAIN;
	rtm.rtm_type = RTN_UNICAST;
	reinterpret_cast<struct nlattr *>(mx)->nla_len = NLA_HDRLEN + 4;
	reinterpret_cast<struct nlattr *>(mx)->nla_type = type;
	memcpy(mx + 4, &value, 4);
	Msg m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &rtm, sizeof(rtm));

	m.addr(RTA_DST, dst).addr(RTA_GATEWAY, Link6::B).u32_(RTA_OIF, (u32)l.ifa());
	if (type)
		m.put(RTA_METRICS, mx, sizeof(mx));
	return m.send(l.a());
}

/*
 * The hop limit of a sender that chose none: the route's hop-limit metric
 * ("ip -6 route add ... hoplimit 7"), else the device's setting, on the
 * route and on the datagrams sent over it (none of them cut up).
 */
void route_metrics_on_output(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	KTEST_ASSERT(t, metric_route(l, A6(0x2001, 0xdb8, 0x71), RTAX_HOPLIMIT, 7) == 0);
	KTEST_ASSERT(t, metric_route(l, A6(0x2001, 0xdb8, 0x72), 0, 0) == 0);
	struct inet6_dev *idev = __in6_dev_get(l.lp.dev[0]);

	KTEST_ASSERT(t, idev);
	const int saved = idev->cnf.hop_limit;

	idev->cnf.hop_limit = 33;
	static const struct {
		const char *name;
		struct in6_addr dst;
		int hoplimit;
		long fragments;
	} cases[] = {
		{ "the route's hop limit", A6(0x2001, 0xdb8, 0x71, 0, 0, 0, 0, 1), 7, 0 },
		{ "no metric: the device's hop limit", A6(0x2001, 0xdb8, 0x72, 0, 0, 0, 0, 1), 33, 0 },
	};
	struct socket *sock;

	KTEST_ASSERT(t, sock_create_kern(l.a(), PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
	for (const auto &c : cases) {
		struct rt6_info *rt = output_route(l.a(), c.dst);

		KTEST_CASE_EQ(t, c.name, (int)rt->dst.error, 0);
		KTEST_CASE_EQ(t, c.name, ip6_dst_hoplimit(&rt->dst), c.hoplimit);
		ip6_rt_put(rt);
		/* A 16-byte datagram, far below the path's MTU. */
		const long f0 = IP6_READ_STATS(l.a(), IPSTATS_MIB_FRAGCREATES);
		struct sockaddr_in6 sin = {};
		char data[16] = "short datagram";
		struct msghdr mh = {};
		struct kvec v = { data, sizeof(data) };

		sin.sin6_family = AF_INET6;
		sin.sin6_addr = c.dst;
		sin.sin6_port = __builtin_bswap16(9);
		mh.msg_name = &sin;
		mh.msg_namelen = sizeof(sin);
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(sock, &mh, &v, 1, sizeof(data)), (int)sizeof(data));
		KTEST_CASE_EQ(t, c.name, IP6_READ_STATS(l.a(), IPSTATS_MIB_FRAGCREATES) - f0, c.fragments);
	}
	sock_release(sock);
	idev->cnf.hop_limit = saved;
}

void solicitations_teach_routers(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	/* Sent to the router's own address: setting forwarding directly joins no all-routers group. */
	const struct in6_addr host_ll = ll_of(0x40), b_ll = ll_of(0x41);
	const struct in6_addr other = A6(0xfe80, 0, 0, 0, 0, 0, 0, 0x5a);
	static const struct {
		const char *name;
		bool router, sllao, short_opt;
		u8 mac;
		bool learned;
	} cases[] = {
		{ "a host hears nothing", false, true, false, 0x51, false },
		{ "a router learns the host's address", true, true, false, 0x52, true },
		{ "an option of the wrong size teaches nothing", true, true, true, 0x53, false },
	};
	for (const auto &c : cases) {
		struct in6_addr src = other;
		u8 rs[8 + 16] = { NDISC_ROUTER_SOLICITATION };
		int len = 8;

		src.s6_addr[15] = c.mac;
		WRITE_ONCE(l.b()->ipv6.devconf_all->forwarding, c.router);
		WRITE_ONCE(__in6_dev_get(l.lp.dev[1])->cnf.forwarding, c.router);
		if (c.sllao) {
			rs[8] = ND_OPT_SOURCE_LL_ADDR;
			rs[9] = c.short_opt ? 2 : 1;
			rs[10] = 2;
			rs[15] = c.mac;
			len += c.short_opt ? 16 : 8;
		}
		KTEST_CASE_EQ(t, c.name, icmpv6_push_msg(l.a(), l.ifa(), &src, &b_ll, 255, rs, len), 0);
		/* A neighbour solicitation after it, which any node learns from: when that one is seen, so was this one. */
		u8 ns[8 + 16 + 8] = { NDISC_NEIGHBOUR_SOLICITATION };

		memcpy(ns + 8, &b_ll, 16);
		ns[24] = ND_OPT_SOURCE_LL_ADDR;
		ns[25] = 1;
		ns[26] = 2;
		ns[31] = 0x40;
		KTEST_CASE_EQ(t, c.name, icmpv6_push_msg(l.a(), l.ifa(), &host_ll, &b_ll, 255, ns, sizeof(ns)), 0);
		KTEST_CASE_EQ(t, c.name, wait_until([&] {
				      struct neighbour *n = neigh_lookup(&nd_tbl, &host_ll, l.lp.dev[1]);

				      if (n)
					      neigh_release(n);
				      return n != nullptr;
			      }),
			      true);
		struct neighbour *n = neigh_lookup(&nd_tbl, &src, l.lp.dev[1]);
		bool learned = false;

		if (n) {
			read_lock(&n->lock);
			learned = (n->nud_state & NUD_STALE) && n->ha[5] == c.mac;
			read_unlock(&n->lock);
			neigh_release(n);
		}
		KTEST_CASE_EQ(t, c.name, learned, c.learned);
		neigh_ifdown(&nd_tbl, l.lp.dev[1]);
	}
	WRITE_ONCE(l.b()->ipv6.devconf_all->forwarding, 0);
	WRITE_ONCE(__in6_dev_get(l.lp.dev[1])->cnf.forwarding, 0);
}

/*
 * The discarding copy of a route (what IPsec hands out while a flow waits
 * for its associations): same device, device data and keys, its own copy
 * of the metrics, the device MTU, dead from the start (handed to the
 * collector, which frees it once its holders let go), and the reference
 * it was given on the original consumed.
 */
void blackhole_copy_of_a_route(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct in6_addr lo6 = {};
	lo6.s6_addr[15] = 1;
	struct rt6_info *orig = output_route(tn.net(), lo6);
	KTEST_ASSERT(t, orig && !orig->dst.error);
	dst_hold(&orig->dst);
	const int refs = atomic_read(&orig->dst.__refcnt);

	struct dst_entry *bh = ip6_blackhole_route(tn.net(), &orig->dst);
	KTEST_ASSERT(t, !IS_ERR(bh));
	KTEST_EXPECT_EQ(t, atomic_read(&orig->dst.__refcnt), refs - 1);
	struct rt6_info *rt = dst_rt6_info(bh);
	KTEST_EXPECT(t, bh->output == dst_discard_out && bh->input == dst_discard);
	KTEST_EXPECT(t, bh->dev == orig->dst.dev && rt->rt6i_idev == orig->rt6i_idev);
	KTEST_EXPECT(t, ipv6_addr_equal(&rt->rt6i_dst.addr, &orig->rt6i_dst.addr));
	KTEST_EXPECT_EQ(t, rt->rt6i_dst.plen, orig->rt6i_dst.plen);
	KTEST_EXPECT_EQ(t, rt->rt6i_flags & RT6F_PCPU, 0U);
	KTEST_EXPECT(t, dst_metrics_ptr(bh) != dst_metrics_ptr(&orig->dst));
	KTEST_EXPECT_EQ(t, dst_metric_raw(bh, RTAX_HOPLIMIT), dst_metric_raw(&orig->dst, RTAX_HOPLIMIT));
	KTEST_EXPECT_EQ(t, dst_mtu(bh), tn.net()->loopback_dev->mtu);
	/* Handed to the collector at once: dead, so a socket holding it looks up again. */
	KTEST_EXPECT_EQ(t, (int)bh->obsolete, DST_OBSOLETE_DEAD);
	KTEST_EXPECT(t, dst_check(bh, 0) == nullptr);
	/*
	 * Both still name the neighbour their packets would go to (what an
	 * IPsec bundle over either asks of its path), the one of the device.
	 */
	struct dst_entry *const both[] = { &orig->dst, bh };

	for (struct dst_entry *d : both) {
		KTEST_ASSERT(t, d->ops->neigh_lookup);
		struct neighbour *n = d->ops->neigh_lookup(d, nullptr, &lo6);

		KTEST_EXPECT(t, !IS_ERR_OR_NULL(n) && n->dev == d->dev && n->tbl == &nd_tbl);
		if (!IS_ERR_OR_NULL(n))
			neigh_release(n);
	}
	dst_release(bh);
	ip6_rt_put(orig);
}

/*
 * Locally sent flows get this CPU's copy of a tree route, one per CPU, as
 * valid as the route it came from: a change at its node or the route's
 * removal makes the socket's check fail.
 */
void lookups_hand_out_per_cpu_copies(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr net70 = A6(0x2001, 0xdb8, 0x70);
	const struct in6_addr dst = A6(0x2001, 0xdb8, 0x70, 0, 0, 0, 0, 9);

	KTEST_ASSERT(t, add_dev_route(l.a(), l.ifa(), net70, 64, 70) == 0);
	struct rt6_info *tree = rt6_lookup(l.a(), &dst, nullptr, 0, 0);

	KTEST_ASSERT(t, tree);
	migrate_disable();
	struct rt6_info *a = output_route(l.a(), dst);
	struct rt6_info *b = output_route(l.a(), dst);
	migrate_enable();
	KTEST_EXPECT(t, a->rt6i_flags & RT6F_PCPU);
	KTEST_EXPECT(t, a->from == tree);
	KTEST_EXPECT(t, a == b);
	KTEST_EXPECT(t, a != tree);
	KTEST_EXPECT_EQ(t, a->rt6i_metric, 70U);
	KTEST_EXPECT(t, !a->rt6i_pcpu);
	ip6_rt_put(b);
	u32 cookie = rt6_get_cookie(a);

	KTEST_EXPECT(t, cookie != 0);
	KTEST_EXPECT_EQ(t, cookie, rt6_get_cookie(tree));
	KTEST_EXPECT(t, dst_check(&a->dst, cookie) == &a->dst);

	/* A route added below the node stamps a new serial on it. */
	KTEST_ASSERT(t, add_dev_route(l.a(), l.ifa(), A6(0x2001, 0xdb8, 0x70, 0, 1), 80, 71) == 0);
	KTEST_EXPECT(t, dst_check(&a->dst, cookie) == nullptr);
	cookie = rt6_get_cookie(a);
	KTEST_EXPECT(t, dst_check(&a->dst, cookie) == &a->dst);

	/* The route leaves its tree: the copy it handed out is finished. */
	KTEST_EXPECT_EQ(t, del_dev_route(l.a(), net70, 64, 70), 0);
	KTEST_EXPECT(t, dst_check(&a->dst, cookie) == nullptr);
	KTEST_EXPECT(t, !tree->rt6i_pcpu);
	ip6_rt_put(a);
	ip6_rt_put(tree);
	KTEST_EXPECT_EQ(t, del_dev_route(l.a(), A6(0x2001, 0xdb8, 0x70, 0, 1), 80, 71), 0);
}

/* Users of one per-CPU copy: each round, every one of them checks it once. */
struct CopyCheckers {
	struct rt6_info *copy;
	u32 cookie;
	atomic_t round, done;
};

int check_copy(void *p)
{
	auto *c = static_cast<CopyCheckers *>(p);
	int seen = 0;

	while (!kthread_should_stop()) {
		const int r = atomic_read(&c->round);

		if (r == seen) {
			yield();
			continue;
		}
		seen = r;
		dst_check(&c->copy->dst, c->cookie);
		atomic_inc(&c->done);
	}
	return 0;
}

/*
 * The origin of a per-CPU copy gets a new metrics block, and several users
 * of the copy check it at once: the copy takes the new block exactly once
 * (its count: the origin and the copy), and the old one is let go once.
 */
void copy_takes_new_metrics_once(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr net7c = A6(0x2001, 0xdb8, 0x7c), dst = A6(0x2001, 0xdb8, 0x7c, 0, 0, 0, 0, 9);

	KTEST_ASSERT(t, add_dev_route(l.a(), l.ifa(), net7c, 64, 76) == 0);
	static CopyCheckers c;
	struct task_struct *k[3];
	const int users = ARRAY_SIZE(k), rounds = num_online_cpus() > 1 ? 3000 : 200;

	c.copy = output_route(l.a(), dst);
	KTEST_ASSERT(t, c.copy && (c.copy->rt6i_flags & RT6F_PCPU) && c.copy->from);
	struct rt6_info *origin = c.copy->from;
	struct fib6_table *table = origin->rt6i_table;

	c.cookie = rt6_get_cookie(c.copy);
	atomic_set(&c.round, 0);
	atomic_set(&c.done, 0);
	for (int i = 0; i < users; i++) {
		k[i] = kthread_run(check_copy, &c, "kt6_copy%d", i);
		KTEST_ASSERT(t, !IS_ERR(k[i]));
	}
	int wrong = 0;

	for (int i = 1; i <= rounds; i++) {
		/* The origin's MTU changes, as a device's MTU change sets it; its block is shared with the copy: a new one. */
		local_bh_disable();
		write_lock(&table->tb6_lock);
		rt6_metric_set(&origin->dst, RTAX_MTU, 1400 + (u32)(i & 1));
		write_unlock(&table->tb6_lock);
		local_bh_enable();
		atomic_set(&c.done, 0);
		atomic_set(&c.round, i);
		while (atomic_read(&c.done) < users)
			yield();
		const unsigned long mine = READ_ONCE(c.copy->dst._metrics), theirs = READ_ONCE(origin->dst._metrics);
		const auto *m = reinterpret_cast<const struct dst_metrics *>(theirs & ~DST_METRICS_FLAGS);

		if ((mine & ~DST_METRICS_FLAGS) != (theirs & ~DST_METRICS_FLAGS) || atomic_read(&m->refcnt) != 2)
			wrong++;
	}
	for (auto *kt : k)
		kthread_stop(kt);
	KTEST_EXPECT_EQ(t, wrong, 0);
	KTEST_EXPECT_EQ(t, dst_metric_raw(&c.copy->dst, RTAX_MTU), 1400U + (u32)(rounds & 1));
	ip6_rt_put(c.copy);
	KTEST_EXPECT_EQ(t, del_dev_route(l.a(), net7c, 64, 76), 0);
}

/*
 * A tree route and its per-CPU copy are their tree's, not their users':
 * the last user letting go of the copy frees nothing and the next lookup
 * hands it out again; the route leaving its tree frees both, at once when
 * nobody holds them, else once the last holder lets go.
 */
void tree_routes_freed_with_their_tree(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	WatchDestroy w(&l.a()->ipv6.ip6_dst_ops);
	const struct in6_addr net72 = A6(0x2001, 0xdb8, 0x72);
	const struct in6_addr dst = A6(0x2001, 0xdb8, 0x72, 0, 0, 0, 0, 9);
	static const struct {
		const char *name;
		bool held;
	} cases[] = {
		{ "nobody holds them", false },
		{ "a user holds the copy", true },
	};

	for (const auto &c : cases) {
		KTEST_ASSERT(t, add_dev_route(l.a(), l.ifa(), net72, 64, 72) == 0);
		migrate_disable();
		struct rt6_info *copy = output_route(l.a(), dst);
		const bool is_copy = (copy->rt6i_flags & RT6F_PCPU) && copy->from;

		if (is_copy)
			w.watch(&copy->dst, &copy->from->dst);
		ip6_rt_put(copy);
		rcu_barrier();
		struct rt6_info *again = output_route(l.a(), dst);

		migrate_enable();
		KTEST_CASE_EQ(t, c.name, is_copy, true);
		KTEST_CASE_EQ(t, c.name, again == copy, true);
		KTEST_CASE_EQ(t, c.name, dst_check(&again->dst, rt6_get_cookie(again)) == &again->dst, true);
		KTEST_CASE_EQ(t, c.name, w.seen(), 0);
		if (!c.held)
			ip6_rt_put(again);
		KTEST_CASE_EQ(t, c.name, del_dev_route(l.a(), net72, 64, 72), 0);
		ktest_collect_dsts();
		if (c.held) {
			ktest_collect_dsts();
			KTEST_CASE_EQ(t, c.name, w.seen(), 0);
			KTEST_CASE_EQ(t, c.name, dst_check(&again->dst, 0) == nullptr, true);
			ip6_rt_put(again);
		}
		/* The copy's destruction drops the last reference on its route: one more run for that. */
		ktest_collect_dsts();
		ktest_collect_dsts();
		KTEST_CASE_EQ(t, c.name, w.seen(), 2);
		w.watch(nullptr, nullptr);
	}
}

/*
 * A flow that names its next hop itself, through a route without a gateway,
 * gets a clone of its own for the destination, kept in no tree and no
 * cache: as valid as its route, and freed by its last release.
 */
void known_next_hop_gets_an_uncached_clone(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr net73 = A6(0x2001, 0xdb8, 0x73);
	const struct in6_addr dst = A6(0x2001, 0xdb8, 0x73, 0, 0, 0, 0, 9);

	KTEST_ASSERT(t, add_dev_route(l.a(), l.ifa(), net73, 64, 73) == 0);
	struct rt6_info *tree = rt6_lookup(l.a(), &dst, nullptr, 0, 0);

	KTEST_ASSERT(t, tree);
	WatchDestroy w(&l.a()->ipv6.ip6_dst_ops);
	struct rt6_info *clones[2];

	for (auto &c : clones) {
		struct flowi6 fl6 = {};

		fl6.daddr = dst;
		fl6.flowi6_flags = FLOW_F_KNOWN_NEXTHOP;
		c = dst_rt6_info(ip6_route_output(l.a(), nullptr, &fl6));
	}
	struct rt6_info *a = clones[0], *b = clones[1];

	KTEST_EXPECT(t, a != b);
	KTEST_EXPECT(t, a->dst.flags & DST_NOCACHE);
	KTEST_EXPECT(t, a->from == tree);
	KTEST_EXPECT(t, (a->rt6i_flags & (RT6F_CACHE | RT6F_PCPU)) == RT6F_CACHE);
	KTEST_EXPECT(t, ipv6_addr_equal(&a->rt6i_dst.addr, &dst) && a->rt6i_dst.plen == 128);
	KTEST_EXPECT_EQ(t, atomic_read(&a->dst.__refcnt), 1);
	const u32 cookie = rt6_get_cookie(a);

	KTEST_EXPECT(t, cookie != 0 && cookie == rt6_get_cookie(tree));
	KTEST_EXPECT(t, dst_check(&a->dst, cookie) == &a->dst);
	w.watch(&a->dst, &b->dst);
	ip6_rt_put(b);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, w.seen(), 1);
	/* The route leaves its tree: the clone it gave is finished too. */
	KTEST_EXPECT_EQ(t, del_dev_route(l.a(), net73, 64, 73), 0);
	KTEST_EXPECT(t, dst_check(&a->dst, cookie) == nullptr);
	ip6_rt_put(a);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, w.seen(), 2);
	w.watch(nullptr, nullptr);
	ip6_rt_put(tree);
}

/*
 * Which of a few entries of one namespace have been destroyed. The
 * namespace's operations stay wrapped until it goes: nothing else uses
 * them, and the wrapper always passes on to the real destruction.
 */
class DestroyedSet {
public:
	DestroyedSet()
	{
		for (auto &w : watched_)
			WRITE_ONCE(w, nullptr);
		atomic_set(&seen_, 0);
	}
	explicit DestroyedSet(struct dst_ops *ops) : DestroyedSet() { wrap(ops); }
	void wrap(struct dst_ops *ops)
	{
		if (ops->destroy == hook)
			return;
		orig_ = ops->destroy;
		ops->destroy = hook;
	}
	~DestroyedSet()
	{
		for (auto &w : watched_)
			WRITE_ONCE(w, nullptr);
	}
	DestroyedSet(const DestroyedSet &) = delete;
	DestroyedSet &operator=(const DestroyedSet &) = delete;
	void watch(int i, struct dst_entry *dst) { WRITE_ONCE(watched_[i], dst); }
	/* Bit i: entry i has been destroyed (more than once shows as bit 7 too). */
	int seen() const { return atomic_read(&seen_); }

private:
	static void hook(struct dst_entry *dst)
	{
		for (int i = 0; i < 5; i++) {
			if (READ_ONCE(watched_[i]) != dst)
				continue;
			if (atomic_read(&seen_) & (1 << i))
				atomic_add(1 << 7, &seen_);
			else
				atomic_add(1 << i, &seen_);
		}
		orig_(dst);
	}
	static inline struct dst_entry *watched_[5];
	static inline atomic_t seen_;
	static inline void (*orig_)(struct dst_entry *);
};

/* Whether rt waits on an uncached list. */
bool on_uncached_list(struct rt6_info *rt)
{
	return !list_empty(&rt->rt6i_uncached) && rt->rt6i_uncached_list;
}

/*
 * Entries are held by their users alone: a tree route, its per-CPU copy
 * and a cached clone in the tree sit at a count of zero once their users
 * let go, an address's local route at the address's one reference; only
 * an uncached clone waits on the uncached list.
 */
void entries_held_only_by_their_users(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr net74 = A6(0x2001, 0xdb8, 0x74);
	const struct in6_addr d1 = A6(0x2001, 0xdb8, 0x74, 0, 0, 0, 0, 1);
	const struct in6_addr d2 = A6(0x2001, 0xdb8, 0x74, 0, 0, 0, 0, 2);

	KTEST_ASSERT(t, add_dev_route(l.a(), l.ifa(), net74, 64, 74) == 0);
	struct rt6_info *tree = rt6_lookup(l.a(), &d1, nullptr, 0, 0);

	KTEST_ASSERT(t, tree && tree->rt6i_metric == 74);
	ip6_rt_put(tree);
	const int tree_alone = atomic_read(&tree->dst.__refcnt);

	migrate_disable();
	struct rt6_info *copy = output_route(l.a(), d1);

	ip6_rt_put(copy);
	migrate_enable();
	struct flowi6 fl6 = {};

	fl6.daddr = d1;
	fl6.flowi6_flags = FLOW_F_KNOWN_NEXTHOP;
	struct rt6_info *uncached = dst_rt6_info(ip6_route_output(l.a(), nullptr, &fl6));
	struct rt6_info *cached = ip6_rt_cache_alloc(tree, &d2, nullptr);

	KTEST_ASSERT(t, cached);
	const int cached_made = atomic_read(&cached->dst.__refcnt);

	KTEST_ASSERT(t, ip6_ins_rt(cached) == 0);
	struct rt6_info *local = rt6_lookup(l.a(), &Link6::A, nullptr, 0, 0);

	KTEST_ASSERT(t, local && (local->rt6i_flags & RT6F_LOCAL));
	ip6_rt_put(local);
	/* Packets to the address may hold its route a moment. */
	wait_until([&] { return atomic_read(&local->dst.__refcnt) == 1; });
	static const char *const names[] = { "tree route", "per-CPU copy", "uncached clone", "cached clone",
					     "local route" };
	struct rt6_info *const rts[] = { tree, copy, uncached, cached, local };
	/* The tree route: its copy's and its clones' origin references. */
	const int refs[] = { 3, 0, 1, 0, 1 };
	const bool listed[] = { false, false, true, false, false };

	KTEST_EXPECT_EQ(t, tree_alone, 0);
	KTEST_EXPECT_EQ(t, cached_made, 0);
	KTEST_EXPECT(t, copy->rt6i_flags & RT6F_PCPU);
	KTEST_EXPECT(t, (uncached->dst.flags & DST_NOCACHE) && uncached->from == tree);
	for (int i = 0; i < 5; i++) {
		KTEST_CASE_EQ(t, names[i], atomic_read(&rts[i]->dst.__refcnt), refs[i]);
		KTEST_CASE_EQ(t, names[i], on_uncached_list(rts[i]), listed[i]);
		KTEST_CASE_EQ(t, names[i], (int)(rts[i]->dst.obsolete == DST_OBSOLETE_FORCE_CHK), 1);
	}
	KTEST_EXPECT(t, atomic_read(&tree->rt6i_ref) >= 1);
	KTEST_EXPECT_EQ(t, atomic_read(&cached->rt6i_ref), 1);
	/* A clone in a tree answers for itself: its cookie is its own node's, and it checks good with it. */
	const u32 cookie = rt6_get_cookie(cached);

	KTEST_EXPECT(t, cookie != 0 && cookie == (u32)READ_ONCE(cached->rt6i_node->fn_sernum));
	KTEST_EXPECT(t, dst_check(&cached->dst, cookie) == &cached->dst);
	ip6_rt_put(uncached);
	KTEST_EXPECT_EQ(t, del_dev_route(l.a(), net74, 64, 74), 0);
}

/* Whether net's main table holds a route for exactly dst/128. */
bool host_route_in_main(struct net *net, const struct in6_addr &dst)
{
	struct fib6_table *tb = fib6_get_table(net, RT_TABLE_MAIN);

	local_bh_disable();
	read_lock(&tb->tb6_lock);
	const bool in = fib6_locate(&tb->tb6_root, &dst, 128, nullptr, 0);
	read_unlock(&tb->tb6_lock);
	local_bh_enable();
	return in;
}

/* The collector takes a cached clone idle past its timeout only when nobody holds it. */
void idle_clones_collected_unless_held(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr net79 = A6(0x2001, 0xdb8, 0x79);
	static const struct {
		const char *name;
		bool held;
		bool kept;
	} cases[] = {
		{ "nobody holds it", false, false },
		{ "a user holds it", true, true },
	};

	KTEST_ASSERT(t, add_dev_route(l.a(), l.ifa(), net79, 64, 79) == 0);
	struct rt6_info *tree = rt6_lookup(l.a(), &net79, nullptr, 0, 0);

	KTEST_ASSERT(t, tree && tree->rt6i_metric == 79);
	for (const auto &c : cases) {
		const struct in6_addr d = A6(0x2001, 0xdb8, 0x79, 0, 0, 0, 0, c.held ? 2 : 1);
		struct rt6_info *clone = ip6_rt_cache_alloc(tree, &d, nullptr);

		KTEST_ASSERT(t, clone);
		if (c.held)
			dst_hold(&clone->dst);
		KTEST_ASSERT(t, ip6_ins_rt(clone) == 0);
		KTEST_CASE_EQ(t, c.name, host_route_in_main(l.a(), d), true);
		msleep(30);
		fib6_run_gc(1, l.a(), true);
		KTEST_CASE_EQ(t, c.name, host_route_in_main(l.a(), d), c.kept);
		if (c.held)
			ip6_rt_put(clone);
	}
	ip6_rt_put(tree);
	KTEST_EXPECT_EQ(t, del_dev_route(l.a(), net79, 64, 79), 0);
}

/*
 * A deletion takes the reference its caller gives it, whether the entry
 * was in a tree or not: the special routes and uncached clones refused,
 * a tree route deleted, then refused once it is out.
 */
void deletion_takes_the_callers_reference(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr net78 = A6(0x2001, 0xdb8, 0x78);
	const struct in6_addr d1 = A6(0x2001, 0xdb8, 0x78, 0, 0, 0, 0, 1);

	KTEST_ASSERT(t, add_dev_route(l.a(), l.ifa(), net78, 64, 78) == 0);
	struct rt6_info *tree = rt6_lookup(l.a(), &d1, nullptr, 0, 0);

	KTEST_ASSERT(t, tree && tree->rt6i_metric == 78);
	struct flowi6 fl6 = {};

	fl6.daddr = d1;
	fl6.flowi6_flags = FLOW_F_KNOWN_NEXTHOP;
	struct rt6_info *uncached = dst_rt6_info(ip6_route_output(l.a(), nullptr, &fl6));
	static const struct {
		const char *name;
		int which;
		int err;
	} cases[] = {
		{ "null route", 0, -ENOENT },
		{ "uncached clone", 1, -ENOENT },
		{ "tree route", 2, 0 },
		{ "tree route once out", 2, -ENOENT },
	};
	struct rt6_info *const rts[] = { l.a()->ipv6.ip6_null_entry, uncached, tree };

	KTEST_ASSERT(t, uncached->dst.flags & DST_NOCACHE);
	for (const auto &c : cases) {
		struct rt6_info *rt = rts[c.which];
		const int before = atomic_read(&rt->dst.__refcnt);

		dst_hold(&rt->dst);
		KTEST_CASE_EQ(t, c.name, ip6_del_rt(rt), c.err);
		KTEST_CASE_EQ(t, c.name, atomic_read(&rt->dst.__refcnt), before);
	}
	KTEST_EXPECT(t, !READ_ONCE(tree->rt6i_node));
	ip6_rt_put(uncached);
	ip6_rt_put(tree);
}

/*
 * The namespace's entry count once the routes of neighbour discovery's own
 * messages, which come and go with the background traffic, are all gone:
 * read twice around a collection that found none, and the same both times.
 */
int settled_entries(struct dst_ops *ops)
{
	int n = -1;

	for (int i = 0; i < 200; i++) {
		const int before = icmp6_dst_gc();

		ktest_collect_dsts();
		n = dst_entries_get_slow(ops);
		const int after = icmp6_dst_gc();

		ktest_collect_dsts();
		if (!before && !after && dst_entries_get_slow(ops) == n)
			return n;
		msleep(10);
	}
	return n;
}

/*
 * Every entry goes exactly when its last owner lets go: a deleted route and
 * its per-CPU copy once the copy's holder lets go, an uncached clone with
 * its last user, a clone whose insertion failed at once, and the clones
 * the namespace counts leave its entry counter where it started.
 *
 * The counter is the namespace's, and an entry of the new link's own
 * start-up traffic still alive on a loaded host can lift any one reading
 * (the start's among them). So the readings are kept, and a round whose
 * readings are off is run again on a new link; a miscount of the case's own
 * entries is off in every round, and the last round reports it.
 */
enum class Round { done, counts_off };

/* A failed assertion ends the case: no round after it. */
#define ROUND_ASSERT(cond)                                                         \
	do {                                                                       \
		if (!(cond)) {                                                     \
			ktest_fail(t, __FILE__, __LINE__, "assertion %s", #cond);  \
			return Round::done;                                        \
		}                                                                  \
	} while (0)

Round entries_freed_round(struct ktest *t, bool last)
{
	Link6 l;

	ROUND_ASSERT(l.ok);
	struct dst_ops *ops = &l.a()->ipv6.ip6_dst_ops;
	DestroyedSet w(ops);
	const struct in6_addr net76 = A6(0x2001, 0xdb8, 0x76);
	const struct in6_addr d1 = A6(0x2001, 0xdb8, 0x76, 0, 0, 0, 0, 1);
	const struct in6_addr d2 = A6(0x2001, 0xdb8, 0x76, 0, 0, 0, 0, 2);
	enum { TREE = 1, COPY = 2, UNCACHED = 4, CACHED = 8, DUP = 16 };

	const int base = settled_entries(ops);
	int counts[3];

	ROUND_ASSERT(add_dev_route(l.a(), l.ifa(), net76, 64, 76) == 0);
	struct rt6_info *tree = rt6_lookup(l.a(), &d1, nullptr, 0, 0);

	ROUND_ASSERT(tree && tree->rt6i_metric == 76);
	migrate_disable();
	struct rt6_info *copy = output_route(l.a(), d1);
	migrate_enable();
	struct flowi6 fl6 = {};

	fl6.daddr = d1;
	fl6.flowi6_flags = FLOW_F_KNOWN_NEXTHOP;
	struct rt6_info *uncached = dst_rt6_info(ip6_route_output(l.a(), nullptr, &fl6));
	struct rt6_info *cached = ip6_rt_cache_alloc(tree, &d2, nullptr);

	ROUND_ASSERT(cached && (copy->rt6i_flags & RT6F_PCPU) && (uncached->dst.flags & DST_NOCACHE));
	ROUND_ASSERT(ip6_ins_rt(cached) == 0);
	w.watch(0, &tree->dst);
	w.watch(1, &copy->dst);
	w.watch(2, &uncached->dst);
	w.watch(3, &cached->dst);
	/* The clone and the uncached clone are the counted ones. */
	counts[0] = settled_entries(ops) - base;

	/* A second clone of the same destination is refused and goes at once, once. */
	struct rt6_info *dup = ip6_rt_cache_alloc(tree, &d2, nullptr);

	ROUND_ASSERT(dup);
	w.watch(4, &dup->dst);
	KTEST_EXPECT(t, ip6_ins_rt(dup) != 0);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, w.seen(), DUP);
	counts[1] = settled_entries(ops) - base;
	ip6_rt_put(tree);

	/* Deleted with its clone: the unheld clone goes; the held copy and the route wait. */
	KTEST_EXPECT_EQ(t, del_dev_route(l.a(), net76, 64, 76), 0);
	ktest_collect_dsts();
	ktest_collect_dsts();
	KTEST_EXPECT_EQ(t, w.seen(), DUP | CACHED);
	KTEST_EXPECT(t, dst_check(&copy->dst, 0) == nullptr);

	/* The uncached clone goes with its last user, without the collector. */
	ip6_rt_put(uncached);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, w.seen(), DUP | CACHED | UNCACHED);

	/* The copy's holder lets go: the copy goes, and with it the last hold on its route. */
	ip6_rt_put(copy);
	ktest_collect_dsts();
	ktest_collect_dsts();
	ktest_collect_dsts();
	KTEST_EXPECT_EQ(t, w.seen(), DUP | CACHED | UNCACHED | COPY | TREE);
	counts[2] = settled_entries(ops) - base;
	if (counts[0] == 2 && counts[1] == 2 && counts[2] == 0)
		return Round::done;
	if (!last)
		return Round::counts_off;
	KTEST_EXPECT_EQ(t, counts[0], 2);
	KTEST_EXPECT_EQ(t, counts[1], 2);
	KTEST_EXPECT_EQ(t, counts[2], 0);
	return Round::done;
}

#undef ROUND_ASSERT

void entries_freed_with_their_last_owner(struct ktest *t)
{
	constexpr int ROUNDS = 3;

	for (int i = 0; i < ROUNDS; i++)
		if (entries_freed_round(t, i == ROUNDS - 1) == Round::done)
			return;
}

/*
 * A namespace that goes takes all its entries: its routes, their per-CPU
 * copies and clones, and its addresses' local routes.
 */
void namespace_exit_frees_its_entries(struct ktest *t)
{
	/* Outlives the namespace: what the hook records stays readable here. */
	DestroyedSet w;

	{
		Link6 l;

		KTEST_ASSERT(t, l.ok);
		w.wrap(&l.a()->ipv6.ip6_dst_ops);
		const struct in6_addr net77 = A6(0x2001, 0xdb8, 0x77);
		const struct in6_addr d1 = A6(0x2001, 0xdb8, 0x77, 0, 0, 0, 0, 1);
		const struct in6_addr d2 = A6(0x2001, 0xdb8, 0x77, 0, 0, 0, 0, 2);

		KTEST_ASSERT(t, add_dev_route(l.a(), l.ifa(), net77, 64, 77) == 0);
		struct rt6_info *tree = rt6_lookup(l.a(), &d1, nullptr, 0, 0);

		KTEST_ASSERT(t, tree && tree->rt6i_metric == 77);
		migrate_disable();
		struct rt6_info *copy = output_route(l.a(), d1);
		migrate_enable();
		struct rt6_info *cached = ip6_rt_cache_alloc(tree, &d2, nullptr);

		KTEST_ASSERT(t, cached && ip6_ins_rt(cached) == 0);
		struct rt6_info *local = rt6_lookup(l.a(), &Link6::A, nullptr, 0, 0);

		KTEST_ASSERT(t, local && (local->rt6i_flags & RT6F_LOCAL));
		KTEST_EXPECT(t, copy->rt6i_flags & RT6F_PCPU);
		w.watch(0, &tree->dst);
		w.watch(1, &copy->dst);
		w.watch(2, &cached->dst);
		w.watch(3, &local->dst);
		ip6_rt_put(local);
		ip6_rt_put(copy);
		ip6_rt_put(tree);
		ktest_collect_dsts();
		KTEST_EXPECT_EQ(t, w.seen(), 0);
	}
	ktest_collect_dsts();
	ktest_collect_dsts();
	ktest_collect_dsts();
	KTEST_EXPECT_EQ(t, w.seen(), 15);
}

/*
 * Entries a user had trouble with: a copy of a tree route is let go, a live
 * cached clone kept, an expired one taken out of its tree. And past
 * max_size the namespace's collector refuses new counted entries.
 */
void negative_advice_and_entry_collection(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr X = Link6::B;

	l.a()->ipv6.ip6_rt_mtu_expires = HZ;
	Icmp6Body m = packet_too_big(1400, Link6::A, X);

	KTEST_ASSERT(t, icmpv6_push_msg(l.b(), l.lp.dev[1]->ifindex, &Link6::B, &Link6::A, 64, m.b, m.len) == 0);
	KTEST_ASSERT(t, wait_until([&] { return route_get(l.a(), X).mtu == 1400; }));
	struct rt6_info *clone = output_route(l.a(), X);

	KTEST_ASSERT(t, clone->rt6i_flags & RT6F_CACHE);
	KTEST_EXPECT(t, clone->dst.ops->negative_advice(&clone->dst) == &clone->dst);

	/* A copy of the link's /64 route (another destination on it) is let go. */
	const struct in6_addr other = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 7);
	struct rt6_info *copy = output_route(l.a(), other);

	KTEST_ASSERT(t, copy->rt6i_flags & RT6F_PCPU);
	struct rt6_info *tree = copy->from;
	int before = atomic_read(&copy->dst.__refcnt);

	dst_hold(&copy->dst);
	KTEST_EXPECT(t, copy->dst.ops->negative_advice(&copy->dst) == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&copy->dst.__refcnt), before);

	/* Collection: above gc_thresh and max_size, counted entries are refused. */
	struct dst_ops *ops = &l.a()->ipv6.ip6_dst_ops;

	KTEST_EXPECT(t, dst_entries_get_slow(ops) > 0);
	/* The allocator compares the counter's fast read: fold the processors' parts into it first. */
	percpu_counter_set(&ops->pcpuc_entries, dst_entries_get_slow(ops));
	ops->gc_thresh = 0;
	l.a()->ipv6.ip6_rt_max_size = 0;
	struct rt6_info *nrt = ip6_rt_cache_alloc(tree, &other, nullptr);

	KTEST_EXPECT(t, nrt == nullptr);
	l.a()->ipv6.ip6_rt_max_size = 4096;
	nrt = ip6_rt_cache_alloc(tree, &other, nullptr);
	KTEST_EXPECT(t, nrt != nullptr);
	/* Never inserted, the clone is still its maker's to let go of. */
	if (nrt)
		dst_free(&nrt->dst);
	ops->gc_thresh = 1024;
	ip6_rt_put(copy);

	/* Expired, the clone goes from its tree when advised against. */
	msleep(1500);
	KTEST_EXPECT(t, clone->dst.ops->negative_advice(&clone->dst) == nullptr);
	struct fib6_table *tb = fib6_get_table(l.a(), RT_TABLE_MAIN);

	local_bh_disable();
	read_lock(&tb->tb6_lock);
	KTEST_EXPECT(t, !fib6_locate(&tb->tb6_root, &X, 128, nullptr, 0));
	read_unlock(&tb->tb6_lock);
	local_bh_enable();
}

/* Neighbour discovery's own messages leave straight out of their device, whatever the tables say. */
void icmp_routes_go_straight_out(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	/* A table route elsewhere for the destination does not matter. */
	const struct in6_addr dst = A6(0x2001, 0xdb8, 0x71, 0, 0, 0, 0, 5);

	KTEST_ASSERT(t, route_req(l.a(), RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, A6(0x2001, 0xdb8, 0x71), 64,
				  nullptr, l.a()->loopback_dev->ifindex, 0) == 0);
	struct flowi6 fl6 = {};

	fl6.daddr = dst;
	fl6.flowi6_oif = l.ifa();
	struct dst_entry *d = icmp6_dst_alloc(l.lp.dev[0], &fl6);

	KTEST_ASSERT(t, !IS_ERR(d));
	struct rt6_info *rt = dst_rt6_info(d);

	KTEST_EXPECT(t, d->dev == l.lp.dev[0]);
	KTEST_EXPECT(t, rt->rt6i_idev && rt->rt6i_idev->dev == l.lp.dev[0]);
	KTEST_EXPECT(t, ipv6_addr_equal(&rt->rt6i_dst.addr, &dst) && rt->rt6i_dst.plen == 128);
	KTEST_EXPECT(t, ipv6_addr_equal(rt6_nexthop(rt, &dst), &dst));
	KTEST_EXPECT(t, d->flags & DST_HOST);
	KTEST_EXPECT_EQ(t, d->error, 0);
	/* In no tree: a socket holding it would look up again. */
	KTEST_EXPECT(t, dst_check(d, rt6_get_cookie(rt)) == nullptr);
	dst_release(d);
}

/*
 * The routes of neighbour discovery's messages wait on the ICMP route list:
 * the collector frees those nobody holds and counts the others, and a
 * device going down hands its own to the deferred free at once.
 */
void icmp_routes_collected(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	struct flowi6 fl6 = {};

	fl6.daddr = Link6::B;
	fl6.flowi6_oif = l.ifa();
	struct dst_entry *held = icmp6_dst_alloc(l.lp.dev[0], &fl6);
	struct dst_entry *dropped = icmp6_dst_alloc(l.lp.dev[0], &fl6);

	KTEST_ASSERT(t, !IS_ERR(held) && !IS_ERR(dropped));
	KTEST_EXPECT(t, held != dropped);
	KTEST_EXPECT(t, icmp6_dst_gc() >= 2);
	/* Inside the read section a freed entry's memory stays readable: its state shows who took it. */
	rcu_read_lock();
	dst_release(dropped);
	const int more = icmp6_dst_gc();

	KTEST_EXPECT(t, more >= 1);
	KTEST_EXPECT_EQ(t, (int)dropped->obsolete, DST_OBSOLETE_DEAD);
	KTEST_EXPECT(t, held->obsolete != DST_OBSOLETE_DEAD);
	KTEST_EXPECT_EQ(t, atomic_read(&held->__refcnt), 1);
	rcu_read_unlock();
	/* The device going down takes the one still held; its holder lets go afterwards. */
	{
		RtnlGuard g;
		rt6_ifdown(l.a(), l.lp.dev[0]);
	}
	KTEST_EXPECT_EQ(t, (int)held->obsolete, DST_OBSOLETE_DEAD);
	dst_release(held);
}

/*
 * Past the namespace's limit an allocation collects first: the ICMP routes
 * their senders let go are freed by that collection and no longer counted,
 * so a burst of messages, each route released once sent, is never refused.
 */
namespace {

/*
 * Each ICMP route takes a per-processor slot without sleeping, and the
 * routes a burst lets go return theirs only after a grace period: a tight
 * burst at several processors outruns the allocator's deferred growth and
 * fails for memory, not for the limit. Growing the allocator's room for n
 * such slots first, by sleeping allocations handed straight back, leaves
 * the burst only the limit to meet.
 */
bool reserve_route_slots(int n)
{
	static void *slots[512];

	if (n > (int)ARRAY_SIZE(slots))
		return false;
	int got = 0;

	while (got < n && (slots[got] = __alloc_percpu_gfp(sizeof(void *), alignof(void *), GFP_KERNEL)))
		got++;
	for (int i = 0; i < got; i++)
		free_percpu(slots[i]);
	return got == n;
}

} // namespace

void icmp_routes_let_go_make_room(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	struct net *net = l.a();
	struct dst_ops *ops = &net->ipv6.ip6_dst_ops;
	const int thresh = ops->gc_thresh, max_size = net->ipv6.ip6_rt_max_size;
	constexpr int LIMIT = 64, BURST = 6 * LIMIT;
	int refused = 0;

	KTEST_ASSERT(t, reserve_route_slots(BURST));
	ops->gc_thresh = LIMIT / 4;
	net->ipv6.ip6_rt_max_size = LIMIT;
	for (int i = 0; i < BURST; i++) {
		struct flowi6 fl6 = {};

		fl6.daddr = A6(0xff02, 0, 0, 0, 0, 1, 0xff00, (u16)i);
		struct dst_entry *dst = icmp6_dst_alloc(l.lp.dev[0], &fl6);

		if (IS_ERR(dst))
			refused++;
		else
			dst_release(dst);
	}
	ops->gc_thresh = thresh;
	net->ipv6.ip6_rt_max_size = max_size;
	KTEST_EXPECT_EQ(t, refused, 0);
}

/*
 * A connected socket's route serves a flow only while it covers the flow:
 * the connected peer (or a host route to the destination), not merely any
 * address its prefix would reach.
 */
void socket_route_serves_its_own_flow(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	/* A host route to the peer, so that the socket's route is not the one its prefix's flows get. */
	KTEST_ASSERT(t, add_dev_route(l.a(), l.ifa(), Link6::B, 128, 5) == 0);
	struct socket *sock = udp6_connected(l.a(), Link6::A, 4410, Link6::B, 9);

	KTEST_ASSERT(t, sock);
	struct sock *sk = sock->sk;
	struct dst_entry *cached = sk_dst_get(sk);

	KTEST_ASSERT(t, cached);
	KTEST_EXPECT(t, inet6_sk(sk)->daddr_cache == &sk->sk_v6_daddr);
	KTEST_EXPECT(t, inet6_sk(sk)->saddr_cache == &inet6_sk(sk)->saddr);
	static const struct {
		const char *name;
		struct in6_addr daddr;
		int oif; /* 0 none, 1 the link */
		bool cached;
	} cases[] = {
		{ "the connected peer", Link6::B, 0, true },
		{ "the peer through the link's device", Link6::B, 1, true },
		{ "another address of the peer's prefix", A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x33), 0, false },
		{ "another address through the link's device", A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x34), 1, false },
	};
	for (const auto &c : cases) {
		struct flowi6 fl6 = {};

		fl6.daddr = c.daddr;
		fl6.saddr = Link6::A;
		fl6.flowi6_oif = c.oif ? l.ifa() : 0;
		fl6.flowi6_proto = IPPROTO_UDP;
		struct dst_entry *d = ip6_sk_dst_lookup_flow(sk, &fl6, nullptr);

		KTEST_CASE_EQ(t, c.name, IS_ERR(d), false);
		if (IS_ERR(d))
			continue;
		KTEST_CASE_EQ(t, c.name, d == cached, c.cached);
		dst_release(d);
	}
	dst_release(cached);
	sock_release(sock);
	KTEST_EXPECT_EQ(t, del_dev_route(l.a(), Link6::B, 128, 5), 0);
}

/* A locally sent flow without a source takes its route's preferred source, else the device's best. */
void route_names_the_source(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	/* S matches the destinations better than the route's preferred source A does. */
	const struct in6_addr S = A6(0x2001, 0xdb8, 0x79, 0, 0, 0, 0, 0x56);

	KTEST_ASSERT(t, add_address6(l.a(), l.ifa(), S) == 0);
	KTEST_ASSERT(t, wait_until([&] { return ipv6_chk_addr(l.a(), &S, l.lp.dev[0], 0) == 1; }));
	struct fib6_config cfg = {};

	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_metric = 1024;
	cfg.fc_dst_len = 64;
	cfg.fc_flags = RT6F_UP;
	cfg.fc_ifindex = l.ifa();
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_dst = A6(0x2001, 0xdb8, 0x79, 1);
	cfg.fc_prefsrc = Link6::A;
	cfg.fc_net = l.a();
	{
		RtnlGuard g;
		KTEST_ASSERT(t, ip6_route_add(&cfg) == 0);
	}
	KTEST_ASSERT(t, add_dev_route(l.a(), l.ifa(), A6(0x2001, 0xdb8, 0x79, 2), 64, 1024) == 0);
	static const struct {
		const char *name;
		struct in6_addr dst;
		bool prefsrc;
	} cases[] = {
		{ "a route with a preferred source", A6(0x2001, 0xdb8, 0x79, 1, 0, 0, 0, 1), true },
		{ "a route without one", A6(0x2001, 0xdb8, 0x79, 2, 0, 0, 0, 1), false },
	};
	for (const auto &c : cases) {
		struct flowi6 fl6 = {};
		struct dst_entry *d = nullptr;
		struct in6_addr best;

		KTEST_CASE_EQ(t, c.name, ipv6_dev_get_saddr(l.a(), l.lp.dev[0], &c.dst, 0, &best), 0);
		KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&best, &S), true);
		fl6.daddr = c.dst;
		KTEST_CASE_EQ(t, c.name, ip6_dst_lookup(l.a(), nullptr, &d, &fl6), 0);
		if (!d)
			continue;
		KTEST_CASE_EQ(t, c.name, ipv6_addr_equal(&fl6.saddr, c.prefsrc ? &Link6::A : &S), true);
		dst_release(d);
	}
}

/*
 * A tunnel's per-CPU route cache holding an IPv6 route keeps the serial of
 * the tree node the route came from: the route and its source address come
 * back while the tree is unchanged, and a route added below the node makes
 * the next lookup miss and let go of the route.
 */
void tunnel_route_cache_follows_the_tree(struct ktest *t)
{
	Link6 l;

	KTEST_ASSERT(t, l.ok);
	const struct in6_addr net74 = A6(0x2001, 0xdb8, 0x74);
	const struct in6_addr dst = A6(0x2001, 0xdb8, 0x74, 0, 0, 0, 0, 9);
	const struct in6_addr below = A6(0x2001, 0xdb8, 0x74, 0, 1);
	struct dst_cache c;

	KTEST_ASSERT(t, add_dev_route(l.a(), l.ifa(), net74, 64, 74) == 0);
	KTEST_ASSERT(t, dst_cache_init(&c, GFP_KERNEL) == 0);
	msleep(10); /* lookups after the set-up's tick */
	migrate_disable();
	struct rt6_info *rt = output_route(l.a(), dst);
	const int held = atomic_read(&rt->dst.__refcnt);
	struct in6_addr saddr = {};

	KTEST_EXPECT(t, rt->rt6i_flags & RT6F_PCPU);
	KTEST_EXPECT(t, !dst_cache_get_ip6(&c, &saddr));
	dst_cache_set_ip6(&c, &rt->dst, &Link6::A);
	KTEST_EXPECT_EQ(t, atomic_read(&rt->dst.__refcnt), held + 1);
	struct dst_entry *hit = dst_cache_get_ip6(&c, &saddr);

	KTEST_EXPECT(t, hit == &rt->dst);
	KTEST_EXPECT(t, ipv6_addr_equal(&saddr, &Link6::A));
	dst_release(hit);
	migrate_enable();
	KTEST_EXPECT_EQ(t, add_dev_route(l.a(), l.ifa(), below, 80, 75), 0);
	migrate_disable();
	KTEST_EXPECT(t, !dst_cache_get_ip6(&c, &saddr));
	/* The stale route went: the cache no longer holds it. */
	KTEST_EXPECT_EQ(t, atomic_read(&rt->dst.__refcnt), held);
	migrate_enable();
	dst_cache_destroy(&c);
	ip6_rt_put(rt);
	KTEST_EXPECT_EQ(t, del_dev_route(l.a(), below, 80, 75), 0);
	KTEST_EXPECT_EQ(t, del_dev_route(l.a(), net74, 64, 74), 0);
}

} // namespace

KTEST_SUITE(ipv6_route, KTEST_CASE(longest_prefix_match), KTEST_CASE(serial_wraps_past_zero),
	    KTEST_CASE(source_specific_routes), KTEST_CASE(dump_reports_every_route_once), KTEST_CASE(dump_of_prefix_routes),
	    KTEST_CASE(route_requests_over_rtnetlink), KTEST_CASE(route_ioctls), KTEST_CASE(request_metrics),
	    KTEST_CASE(equal_cost_gateways_are_siblings), KTEST_CASE(unreachable_routers_passed_over),
	    KTEST_CASE(packet_too_big_lowers_one_destination), KTEST_CASE(path_mtu_expires),
	    KTEST_CASE(redirect_changes_the_next_hop), KTEST_CASE(quoted_redirect_reaches_the_sender),
	    KTEST_CASE(quoted_redirect_reaches_a_tcp_connection), KTEST_CASE(listener_routing_header_routes_its_answers),
	    KTEST_CASE(packet_too_big_refreshes_the_socket_route), KTEST_CASE(removed_address_leaves_prefsrc),
	    KTEST_CASE(neighbour_of_an_entry), KTEST_CASE(entry_leaves_a_departing_device),
	    KTEST_CASE(loopback_keeps_its_record_below_the_minimum),
	    KTEST_CASE(errors_never_go_to_anycast_sources), KTEST_CASE(packets_without_a_route_counted),
	    KTEST_CASE(special_routes_on_the_loopback),
	    KTEST_CASE(rule_selects_a_table_by_source), KTEST_CASE(l3mdev_rule_looks_in_the_masters_table),
	    KTEST_CASE(advertised_routes_expire),
	    KTEST_CASE(advertised_mtu_reaches_routes), KTEST_CASE(device_mtu_reaches_routes),
	    KTEST_CASE(route_metrics_on_output),
	    KTEST_CASE(solicitations_teach_routers),
	    KTEST_CASE(blackhole_copy_of_a_route), KTEST_CASE(lookups_hand_out_per_cpu_copies),
	    KTEST_CASE(copy_takes_new_metrics_once), KTEST_CASE(tree_routes_freed_with_their_tree),
	    KTEST_CASE(known_next_hop_gets_an_uncached_clone), KTEST_CASE(entries_held_only_by_their_users),
	    KTEST_CASE(idle_clones_collected_unless_held), KTEST_CASE(deletion_takes_the_callers_reference), KTEST_CASE(entries_freed_with_their_last_owner), KTEST_CASE(namespace_exit_frees_its_entries),
	    KTEST_CASE(negative_advice_and_entry_collection),
	    KTEST_CASE(icmp_routes_go_straight_out), KTEST_CASE(icmp_routes_collected),
	    KTEST_CASE(icmp_routes_let_go_make_room),
	    KTEST_CASE(socket_route_serves_its_own_flow),
	    KTEST_CASE(route_names_the_source),
	    KTEST_CASE(tunnel_route_cache_follows_the_tree));
