/*
 * IPv4 route metrics, set over routing netlink in namespaces of the cases'
 * own: what routes made from a route carry (MTU, advertised MSS, hop
 * limit) and what a route without metrics falls back to, the caps on
 * values, the metrics in route dumps and route queries, a locked MTU that
 * path-MTU reports leave alone while an unlocked one learns, records shared
 * only between routes with equal metrics, and a table of refused metrics.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <uapi/varno/rtnetlink.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include "ktest_testnet.h"

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d)
{
	return (__be32)a | (__be32)b << 8 | (__be32)c << 16 | (__be32)d << 24;
}

/* One metric of a request's RTA_METRICS nest: a 32-bit value, or a name (RTAX_CC_ALGO), or raw bytes. */
struct Metric {
	u16 type;
	u32 value;
	const char *name = nullptr;
	u16 raw_len = 4;
};

/* "ip route add dst/24 dev lo" with the metrics given: the acknowledgement's error. */
int add_route(struct net *net, __be32 dst, const Metric *mx, int n)
{
	alignas(8) char buf[512] = {};
	auto *h = reinterpret_cast<struct nlmsghdr *>(buf);
	auto *rt = static_cast<struct rtmsg *>(NLMSG_DATA(h));
	size_t len = NLMSG_LENGTH(sizeof(*rt));
	auto put = [&](char *at, u16 type, const void *data, size_t dlen) {
		auto *a = reinterpret_cast<struct nlattr *>(at);

		a->nla_type = type;
		a->nla_len = (u16)(NLA_HDRLEN + dlen);
		memcpy(at + NLA_HDRLEN, data, dlen);
		return NLA_ALIGN(NLA_HDRLEN + dlen);
	};

	h->nlmsg_type = RTM_NEWROUTE;
	h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	rt->rtm_family = AF_INET;
	rt->rtm_dst_len = 24;
	rt->rtm_table = RT_TABLE_MAIN;
	rt->rtm_protocol = ROUTE_PROTO_STATIC;
	rt->rtm_scope = RT_SCOPE_LINK;
	rt->rtm_type = RTN_UNICAST;
	u32 oif = (u32)net->loopback_dev->ifindex;
	len += put(buf + len, RTA_DST, &dst, 4);
	len += put(buf + len, RTA_OIF, &oif, 4);
	if (n) {
		auto *nest = reinterpret_cast<struct nlattr *>(buf + len);
		size_t start = len;

		len += NLA_HDRLEN;
		for (int i = 0; i < n; i++) {
			if (mx[i].name)
				len += put(buf + len, mx[i].type, mx[i].name, strlen(mx[i].name) + 1);
			else
				len += put(buf + len, mx[i].type, &mx[i].value, mx[i].raw_len);
		}
		nest->nla_type = RTA_METRICS;
		nest->nla_len = (u16)(len - start);
	}
	h->nlmsg_len = (u32)len;
	return rtnl_request(net, buf, len);
}

/* The output route to daddr, or an error pointer. */
struct rtable *route_to(struct net *net, __be32 daddr)
{
	struct flowi4 fl4 = {};

	fl4.daddr = daddr;
	return ip_route_output_key(net, &fl4);
}

/* The metrics of a RTA_METRICS nest found among a message's attributes (names as key 0xFFFF...). */
struct Dumped {
	bool present;
	u32 v[RTAX_MAX + 1];
	char cc[16];
};

Dumped metrics_of(const struct nlmsghdr *h)
{
	Dumped d = {};
	int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(struct rtmsg));
	auto *at = reinterpret_cast<const struct nlattr *>(reinterpret_cast<const char *>(h) +
							     NLMSG_LENGTH(sizeof(struct rtmsg)));

	for (; nla_ok(at, rem); at = nla_next(at, &rem)) {
		if (nla_type(at) != RTA_METRICS)
			continue;
		d.present = true;
		int mrem = nla_len(at);
		auto *m = static_cast<const struct nlattr *>(nla_data(at));

		for (; nla_ok(m, mrem); m = nla_next(m, &mrem)) {
			int type = nla_type(m);

			if (type == RTAX_CC_ALGO)
				nla_strlcpy(d.cc, m, sizeof(d.cc));
			else if (type > 0 && type <= RTAX_MAX)
				d.v[type] = nla_get_u32(m);
		}
	}
	return d;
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

/* The route record's RTM_NEWROUTE message as dumps and notifications carry it. */
Dumped record_dump(struct fib_info *fi, __be32 dst)
{
	Dumped d = {};
	struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);

	if (!skb)
		return d;
	if (fib_dump_info(skb, 0, 0, RTM_NEWROUTE, RT_TABLE_MAIN, RTN_UNICAST, dst, 24, 0, fi, 0) == 0)
		d = metrics_of(reinterpret_cast<struct nlmsghdr *>(skb->data));
	kfree_skb(skb);
	return d;
}

/* The route query's answer for daddr (RTM_GETROUTE). */
Dumped query_dump(struct net *net, __be32 daddr)
{
	struct {
		struct nlmsghdr h;
		struct rtmsg rt;
		struct nlattr a;
		__be32 dst;
	} m = {};
	alignas(8) static char ans[1024];
	struct socket *sock;
	struct sockaddr_nl sa = { AF_NETLINK, 0, 0, 0 };
	struct msghdr mh = {};
	struct kvec v = { &m, sizeof(m) };
	Dumped d = {};

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_GETROUTE;
	m.h.nlmsg_flags = NLM_F_REQUEST;
	m.rt.rtm_family = AF_INET;
	m.a.nla_len = NLA_HDRLEN + 4;
	m.a.nla_type = RTA_DST;
	m.dst = daddr;
	if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock))
		return d;
	mh.msg_name = &sa;
	mh.msg_namelen = sizeof(sa);
	if (kernel_sendmsg(sock, &mh, &v, 1, sizeof(m)) >= 0) {
		struct msghdr rh = {};
		struct kvec rv = { ans, sizeof(ans) };
		int got = kernel_recvmsg(sock, &rh, &rv, 1, sizeof(ans), 0);
		auto *h = reinterpret_cast<struct nlmsghdr *>(ans);

		if (got >= (int)NLMSG_LENGTH(sizeof(struct rtmsg)) && h->nlmsg_type == RTM_NEWROUTE)
			d = metrics_of(h);
	}
	sock_release(sock);
	return d;
}

void routes_carry_their_metrics(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, ip(10, 7, 0, 1), 24) == 0);
	static const Metric mx[] = {
		{ RTAX_MTU, 1400 }, { RTAX_ADVMSS, 1360 }, { RTAX_HOPLIMIT, 7 }, { RTAX_WINDOW, 5000 },
		{ RTAX_FEATURES, RTAX_FEATURE_SACK }, { RTAX_CC_ALGO, 0, "reno" },
	};
	KTEST_ASSERT(t, add_route(net, ip(198, 51, 100, 0), mx, 6) == 0);
	KTEST_ASSERT(t, add_route(net, ip(198, 51, 101, 0), nullptr, 0) == 0);
	static const Metric capped[] = { { RTAX_MTU, 70000 }, { RTAX_ADVMSS, 70000 }, { RTAX_HOPLIMIT, 300 } };
	KTEST_ASSERT(t, add_route(net, ip(198, 51, 102, 0), capped, 3) == 0);

	const unsigned int lo_mtu = net->loopback_dev->mtu;
	static const struct {
		const char *name;
		__be32 daddr;
		unsigned int mtu, advmss;
		int hoplimit;
	} rows[] = {
		{ "route with metrics", ip(198, 51, 100, 7), 1400, 1360, 7 },
		{ "route without", ip(198, 51, 101, 7), 0, 0, 64 },
		{ "capped values", ip(198, 51, 102, 7), 65520, 65495, 255 },
	};
	for (const auto &r : rows) {
		struct rtable *rt = route_to(net, r.daddr);

		KTEST_ASSERT(t, !IS_ERR(rt));
		const unsigned int dev_mtu = lo_mtu < 0xFFFF ? lo_mtu : 0xFFFF;
		/* Without metrics: the device's MTU, and its MTU less the headers (at most 65495). */
		const unsigned int def_mss = lo_mtu - 40 < 65495 ? lo_mtu - 40 : 65495;
		KTEST_CASE_EQ(t, r.name, dst_mtu(&rt->dst), r.mtu ? r.mtu : dev_mtu);
		KTEST_CASE_EQ(t, r.name, dst_metric_advmss(&rt->dst), r.advmss ? r.advmss : def_mss);
		KTEST_CASE_EQ(t, r.name, ip4_dst_hoplimit(&rt->dst), r.hoplimit);
		ip_rt_put(rt);
	}

	/* The route record's message and the route query both give the metrics back. */
	struct fib_info *fi = record_of(net, ip(198, 51, 100, 7));
	KTEST_ASSERT(t, fi);
	Dumped rec = record_dump(fi, ip(198, 51, 100, 0));
	Dumped q = query_dump(net, ip(198, 51, 100, 7));
	const Dumped *both[] = { &rec, &q };
	for (const Dumped *d : both) {
		const char *what = d == &rec ? "route message" : "route query";

		KTEST_CASE_EQ(t, what, d->present, true);
		KTEST_CASE_EQ(t, what, d->v[RTAX_MTU], 1400u);
		KTEST_CASE_EQ(t, what, d->v[RTAX_ADVMSS], 1360u);
		KTEST_CASE_EQ(t, what, d->v[RTAX_HOPLIMIT], 7u);
		KTEST_CASE_EQ(t, what, d->v[RTAX_WINDOW], 5000u);
		KTEST_CASE_EQ(t, what, d->v[RTAX_FEATURES], (u32)RTAX_FEATURE_SACK);
		KTEST_CASE_EQ(t, what, d->v[RTAX_LOCK], 0u);
		KTEST_CASE_EQ(t, what, strcmp(d->cc, "reno"), 0);
	}
	/* A route without metrics has no metrics attribute. */
	fi = record_of(net, ip(198, 51, 101, 7));
	KTEST_ASSERT(t, fi);
	KTEST_EXPECT_EQ(t, record_dump(fi, ip(198, 51, 101, 0)).present, false);
	KTEST_EXPECT_EQ(t, query_dump(net, ip(198, 51, 101, 7)).present, false);
}

/* A packet from src to dst as an ICMP error quotes it, for a path-MTU report. */
struct sk_buff *quoted_packet(__be32 src, __be32 dst)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	if (!skb)
		return nullptr;
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr) + 8));
	memset(iph, 0, sizeof(*iph) + 8);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = src;
	iph->daddr = dst;
	return skb;
}

void locked_mtu_ignores_reports(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_address(net, net->loopback_dev->ifindex, ip(10, 7, 0, 1), 24) == 0);
	static const Metric locked[] = { { RTAX_LOCK, 1u << RTAX_MTU }, { RTAX_MTU, 1400 } };
	static const Metric open[] = { { RTAX_MTU, 1400 } };
	KTEST_ASSERT(t, add_route(net, ip(198, 51, 100, 0), locked, 2) == 0);
	KTEST_ASSERT(t, add_route(net, ip(198, 51, 101, 0), open, 1) == 0);

	static const struct {
		const char *name;
		__be32 daddr;
		u32 report;
		unsigned int want;
	} rows[] = {
		{ "locked, a smaller MTU reported", ip(198, 51, 100, 7), 1300, 1400 },
		{ "open, a larger MTU reported", ip(198, 51, 101, 7), 1500, 1400 },
		{ "open, a smaller MTU reported", ip(198, 51, 101, 8), 1300, 1300 },
	};
	for (const auto &r : rows) {
		struct sk_buff *skb = quoted_packet(ip(10, 7, 0, 1), r.daddr);

		KTEST_ASSERT(t, skb);
		ipv4_update_pmtu(skb, net, r.report, 0, 0, IPPROTO_UDP, 0);
		kfree_skb(skb);
		struct rtable *rt = route_to(net, r.daddr);

		KTEST_ASSERT(t, !IS_ERR(rt));
		KTEST_CASE_EQ(t, r.name, dst_mtu(&rt->dst), r.want);
		ip_rt_put(rt);
	}
	/* The learned MTU replaces the metric in the route query while it lasts. */
	Dumped q = query_dump(net, ip(198, 51, 101, 8));
	KTEST_EXPECT_EQ(t, q.v[RTAX_MTU], 1300u);
	q = query_dump(net, ip(198, 51, 100, 7));
	KTEST_EXPECT_EQ(t, q.v[RTAX_MTU], 1400u);
	KTEST_EXPECT_EQ(t, q.v[RTAX_LOCK], 1u << RTAX_MTU);
}

void records_shared_only_with_equal_metrics(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	static const Metric a[] = { { RTAX_MTU, 1400 } };
	static const Metric b[] = { { RTAX_MTU, 1300 } };
	KTEST_ASSERT(t, add_route(net, ip(198, 51, 100, 0), a, 1) == 0);
	KTEST_ASSERT(t, add_route(net, ip(198, 51, 101, 0), a, 1) == 0);
	KTEST_ASSERT(t, add_route(net, ip(198, 51, 102, 0), b, 1) == 0);
	KTEST_ASSERT(t, add_route(net, ip(198, 51, 103, 0), nullptr, 0) == 0);
	struct fib_info *f0 = record_of(net, ip(198, 51, 100, 1)), *f1 = record_of(net, ip(198, 51, 101, 1));
	struct fib_info *f2 = record_of(net, ip(198, 51, 102, 1)), *f3 = record_of(net, ip(198, 51, 103, 1));

	KTEST_ASSERT(t, f0 && f1 && f2 && f3);
	KTEST_EXPECT_EQ(t, f0 == f1, true);
	KTEST_EXPECT_EQ(t, f0 == f2, false);
	KTEST_EXPECT_EQ(t, f0 == f3, false);
	KTEST_EXPECT_EQ(t, f3->fib_metrics == &dst_default_metrics, true);

	/* A route keeps its record's metrics after the route is deleted. */
	struct rtable *rt = route_to(net, ip(198, 51, 102, 9));
	KTEST_ASSERT(t, !IS_ERR(rt));
	{
		struct {
			struct nlmsghdr h;
			struct rtmsg rt;
			struct nlattr a;
			__be32 dst;
		} m = {};

		m.h.nlmsg_len = sizeof(m);
		m.h.nlmsg_type = RTM_DELROUTE;
		m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
		m.rt.rtm_family = AF_INET;
		m.rt.rtm_dst_len = 24;
		m.rt.rtm_table = RT_TABLE_MAIN;
		m.rt.rtm_scope = RT_SCOPE_NOWHERE; /* any scope, as "ip route del" asks */
		m.a.nla_len = NLA_HDRLEN + 4;
		m.a.nla_type = RTA_DST;
		m.dst = ip(198, 51, 102, 0);
		KTEST_EXPECT_EQ(t, rtnl_request(net, &m, sizeof(m)), 0);
	}
	synchronize_rcu();
	rcu_barrier();
	KTEST_EXPECT_EQ(t, dst_mtu(&rt->dst), 1300u);
	ip_rt_put(rt);
}

void refused_metrics(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	static const struct {
		const char *name;
		Metric m;
		int want;
	} rows[] = {
		{ "type beyond the last", { RTAX_MAX + 1, 1 }, -EINVAL },
		{ "a feature no user may set", { RTAX_FEATURES, 0x10 }, -EINVAL },
		{ "a value of two bytes", { RTAX_MTU, 1400, nullptr, 2 }, -EINVAL },
		{ "an unknown algorithm", { RTAX_CC_ALGO, 0, "nosuch" }, -EINVAL },
		{ "type 0 is skipped", { 0, 5 }, 0 },
		{ "features a user may set", { RTAX_FEATURES, RTAX_FEATURE_MASK }, 0 },
	};
	u8 third = 0;
	for (const auto &r : rows) {
		KTEST_CASE_EQ(t, r.name, add_route(net, ip(198, 51, third, 0), &r.m, 1), r.want);
		third++;
	}
}

} // namespace

KTEST_SUITE(route_metrics, KTEST_CASE(routes_carry_their_metrics), KTEST_CASE(locked_mtu_ignores_reports),
	    KTEST_CASE(records_shared_only_with_equal_metrics), KTEST_CASE(refused_metrics));
