/*
 * IPv4 routing inside the kernel: a routing table of the test's own filled
 * with a table of prefixes and looked up for longest-prefix matches, the
 * insert and delete errors, a random mix checked against a plain search,
 * and output routing and address types in a namespace of the test's own
 * (the loopback device's 127.0.0.1/8 and its routes).
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/inetdevice.h>
#include <varno/random.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <uapi/varno/sched.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/ip.h>
#include <net/snmp.h>
#include <varno/igmp.h>
#include <varno/skbuff.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sock_diag.h>
#include <net/inet_sock.h>
#include <varno/tcp.h>
#include "ktest_uprog.h"
#include "ktest_testnet.h"

namespace {

constexpr u32 TEST_TABLE = 100;

constexpr __be32 A(u8 a, u8 b, u8 c, u8 d)
{
	return __builtin_bswap32(((u32)a << 24) | ((u32)b << 16) | ((u32)c << 8) | d);
}

/* A host route on the initial namespace's loopback device, which may be down. */
int route_op(struct fib_table *tb, bool add, __be32 dst, int plen, u32 nlflags = NLM_F_CREATE | NLM_F_EXCL,
	     u32 priority = 0)
{
	struct fib_config cfg = {};

	cfg.fc_dst = dst;
	cfg.fc_dst_len = (u8)plen;
	cfg.fc_type = RTN_LOCAL;
	cfg.fc_scope = RT_SCOPE_HOST;
	cfg.fc_protocol = ROUTE_PROTO_STATIC;
	cfg.fc_oif = init_net.loopback_dev->ifindex;
	cfg.fc_priority = priority;
	cfg.fc_table = TEST_TABLE;
	cfg.fc_nlflags = nlflags;
	cfg.fc_nlinfo.nl_net = &init_net;
	RtnlGuard g;
	return add ? fib_table_insert(&init_net, tb, &cfg) : fib_table_delete(&init_net, tb, &cfg);
}

/* The matched prefix length, or the lookup's error. */
int match_len(struct fib_table *tb, __be32 daddr)
{
	struct flowi4 fl4 = {};
	struct fib_result res = {};
	int err;

	fl4.daddr = daddr;
	rcu_read_lock();
	err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
	rcu_read_unlock();
	return err ? err : res.prefixlen;
}

struct prefix {
	__be32 dst;
	int plen;
};

const prefix base_prefixes[] = {
	{ A(0, 0, 0, 0), 0 },       { A(10, 0, 0, 0), 8 },     { A(10, 1, 0, 0), 16 },
	{ A(10, 1, 2, 0), 24 },     { A(10, 1, 2, 3), 32 },    { A(10, 128, 0, 0), 9 },
	{ A(192, 168, 0, 0), 16 },  { A(192, 168, 0, 0), 24 }, { A(255, 255, 255, 255), 32 },
};

void fib_trie_longest_match(struct ktest *t)
{
	struct fib_table *tb = fib_trie_table(TEST_TABLE, nullptr);

	KTEST_ASSERT(t, tb);
	KTEST_EXPECT_EQ(t, match_len(tb, A(10, 1, 2, 3)), -EAGAIN); /* an empty table */
	for (const auto &p : base_prefixes)
		KTEST_EXPECT_EQ(t, route_op(tb, true, p.dst, p.plen), 0);

	static const struct {
		const char *name;
		__be32 daddr;
		int want;
	} lookups[] = {
		{ "host route", A(10, 1, 2, 3), 32 },
		{ "its /24", A(10, 1, 2, 4), 24 },
		{ "its /16", A(10, 1, 3, 1), 16 },
		{ "the /8", A(10, 2, 0, 1), 8 },
		{ "a /9 in the /8's upper half", A(10, 200, 0, 1), 9 },
		{ "lower half of the /8", A(10, 127, 255, 255), 8 },
		{ "default", A(11, 0, 0, 1), 0 },
		{ "nested /24", A(192, 168, 0, 77), 24 },
		{ "outer /16", A(192, 168, 1, 1), 16 },
		{ "all ones", A(255, 255, 255, 255), 32 },
		{ "next to all ones", A(255, 255, 255, 254), 0 },
		{ "zero", A(0, 0, 0, 0), 0 },
	};
	for (const auto &l : lookups)
		KTEST_CASE_EQ(t, l.name, match_len(tb, l.daddr), l.want);

	/* Removing a prefix uncovers the next shorter one; removing the default leaves holes. */
	KTEST_EXPECT_EQ(t, route_op(tb, false, A(10, 1, 2, 0), 24), 0);
	KTEST_EXPECT_EQ(t, match_len(tb, A(10, 1, 2, 4)), 16);
	KTEST_EXPECT_EQ(t, match_len(tb, A(10, 1, 2, 3)), 32);
	KTEST_EXPECT_EQ(t, route_op(tb, false, A(0, 0, 0, 0), 0), 0);
	KTEST_EXPECT_EQ(t, match_len(tb, A(11, 0, 0, 1)), -EAGAIN);
	KTEST_EXPECT_EQ(t, match_len(tb, A(10, 9, 9, 9)), 8);

	for (const auto &p : base_prefixes) {
		if ((p.dst == A(10, 1, 2, 0) && p.plen == 24) || p.plen == 0)
			continue;
		KTEST_EXPECT_EQ(t, route_op(tb, false, p.dst, p.plen), 0);
	}
	KTEST_EXPECT_EQ(t, match_len(tb, A(10, 1, 2, 3)), -EAGAIN);
	fib_free_table(tb);
}

void fib_trie_request_errors(struct ktest *t)
{
	struct fib_table *tb = fib_trie_table(TEST_TABLE, nullptr);

	KTEST_ASSERT(t, tb);
	static const struct {
		const char *name;
		bool add;
		__be32 dst;
		int plen;
		u32 nlflags;
		int want;
	} cases[] = {
		{ "host bits below the prefix", true, A(10, 0, 0, 1), 8, NLM_F_CREATE, -EINVAL },
		{ "prefix length 33", true, A(10, 0, 0, 0), 33, NLM_F_CREATE, -EINVAL },
		{ "replace of nothing without create", true, A(10, 0, 0, 0), 8, NLM_F_REPLACE, -ENOENT },
		{ "first add", true, A(10, 0, 0, 0), 8, NLM_F_CREATE | NLM_F_EXCL, 0 },
		{ "same route again", true, A(10, 0, 0, 0), 8, NLM_F_CREATE, -EEXIST },
		{ "exclusive add of an existing prefix", true, A(10, 0, 0, 0), 8, NLM_F_CREATE | NLM_F_EXCL, -EEXIST },
		{ "replace by the same route", true, A(10, 0, 0, 0), 8, NLM_F_CREATE | NLM_F_REPLACE, 0 },
		{ "delete of an absent prefix", false, A(10, 1, 0, 0), 16, 0, -ESRCH },
		{ "delete with host bits", false, A(10, 0, 0, 1), 8, 0, -EINVAL },
		{ "delete", false, A(10, 0, 0, 0), 8, 0, 0 },
		{ "delete again", false, A(10, 0, 0, 0), 8, 0, -ESRCH },
	};
	for (const auto &c : cases)
		KTEST_CASE_EQ(t, c.name, route_op(tb, c.add, c.dst, c.plen, c.nlflags), c.want);
	KTEST_EXPECT_EQ(t, match_len(tb, A(10, 0, 0, 1)), -EAGAIN);
	fib_free_table(tb);
}

/* Random prefixes against a plain search over the same set. */
void fib_trie_random_against_plain_search(struct ktest *t)
{
	constexpr int N = 160;
	static prefix set[N];
	struct fib_table *tb = fib_trie_table(TEST_TABLE, nullptr);
	int n = 0;

	KTEST_ASSERT(t, tb);
	while (n < N) {
		/* Few top bits vary, so prefixes nest and share nodes. */
		u32 key = (get_random_u32() & 0x0F0F00FF) | 0x0A000000;
		int plen = (int)(get_random_u32() % 33);
		u32 hkey = plen ? key & ~((plen == 32) ? 0U : (0xFFFFFFFFU >> plen)) : 0;
		bool dup = false;

		for (int i = 0; i < n; i++)
			dup |= set[i].plen == plen && set[i].dst == __builtin_bswap32(hkey);
		if (dup)
			continue;
		set[n].dst = __builtin_bswap32(hkey);
		set[n].plen = plen;
		KTEST_ASSERT(t, route_op(tb, true, set[n].dst, plen) == 0);
		n++;
	}
	for (int round = 0; round < 2; round++) {
		for (int q = 0; q < 400; q++) {
			u32 hd = (get_random_u32() & 0x0F0F00FF) | 0x0A000000;
			int best = -EAGAIN;

			for (int i = 0; i < n; i++) {
				if (set[i].plen < 0)
					continue;
				u32 mask = set[i].plen ? ~0U << (32 - set[i].plen) : 0;

				if ((hd & mask) == __builtin_bswap32(set[i].dst) && set[i].plen > best)
					best = set[i].plen;
			}
			KTEST_EXPECT_EQ(t, match_len(tb, __builtin_bswap32(hd)), best);
		}
		/* Then half of them go, and the rest must still be found. */
		for (int i = 0; i < n && round == 0; i += 2) {
			KTEST_EXPECT_EQ(t, route_op(tb, false, set[i].dst, set[i].plen), 0);
			set[i].plen = -1;
		}
	}
	for (int i = 0; i < n; i++)
		if (set[i].plen >= 0)
			KTEST_EXPECT_EQ(t, route_op(tb, false, set[i].dst, set[i].plen), 0);
	KTEST_EXPECT_EQ(t, match_len(tb, A(10, 0, 0, 0)), -EAGAIN);
	fib_free_table(tb);
}

void loopback_address_and_routes(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;

	KTEST_ASSERT(t, lo);
	RtnlGuard g;

	struct in_device *in_dev = __in_dev_get_rtnl(lo);

	KTEST_ASSERT(t, in_dev);
	KTEST_ASSERT(t, in_dev->ifa_list);
	KTEST_EXPECT_EQ(t, in_dev->ifa_list->ifa_local, A(127, 0, 0, 1));
	KTEST_EXPECT_EQ(t, in_dev->ifa_list->ifa_prefixlen, 8);
	KTEST_EXPECT_EQ(t, in_dev->ifa_list->ifa_scope, RT_SCOPE_HOST);

	static const struct {
		const char *name;
		__be32 addr;
		unsigned int type;
	} types[] = {
		{ "own address", A(127, 0, 0, 1), RTN_LOCAL },
		{ "elsewhere in 127/8", A(127, 1, 2, 3), RTN_LOCAL },
		{ "net broadcast", A(127, 255, 255, 255), RTN_BROADCAST },
		{ "network address", A(127, 0, 0, 0), RTN_BROADCAST },
		{ "limited broadcast", A(255, 255, 255, 255), RTN_BROADCAST },
		{ "multicast", A(224, 0, 0, 1), RTN_MULTICAST },
		{ "unicast", A(8, 8, 8, 8), RTN_UNICAST },
	};
	for (const auto &c : types)
		KTEST_CASE_EQ(t, c.name, inet_addr_type(net, c.addr), c.type);
	KTEST_EXPECT(t, __ip_dev_find(net, A(127, 0, 0, 1), false) == lo);
	KTEST_EXPECT(t, __ip_dev_find(net, A(10, 0, 0, 1), false) == nullptr);
}

void output_routes(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	static const struct {
		const char *name;
		__be32 daddr, saddr;
		int err;
		__be32 want_saddr;
	} cases[] = {
		{ "to the loopback address", A(127, 0, 0, 1), 0, 0, A(127, 0, 0, 1) },
		{ "to another 127 address: the prefix route's source", A(127, 9, 9, 9), 0, 0, A(127, 0, 0, 1) },
		{ "with our own source", A(127, 0, 0, 1), A(127, 0, 0, 1), 0, A(127, 0, 0, 1) },
		{ "with a foreign source", A(127, 0, 0, 1), A(10, 1, 1, 1), -EINVAL, 0 },
		{ "with a multicast source", A(127, 0, 0, 1), A(224, 0, 0, 1), -EINVAL, 0 },
		{ "no route", A(10, 9, 9, 9), 0, -ENETUNREACH, 0 },
	};
	for (const auto &c : cases) {
		struct flowi4 fl4;

		flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_UDP, 0, c.daddr, c.saddr, 0, 0);
		struct rtable *rt = ip_route_output_key(tn.net(), &fl4);

		if (IS_ERR(rt)) {
			KTEST_CASE_EQ(t, c.name, PTR_ERR(rt), c.err);
			continue;
		}
		KTEST_CASE_EQ(t, c.name, 0, c.err);
		KTEST_CASE_EQ(t, c.name, fl4.saddr, c.want_saddr);
		KTEST_CASE_EQ(t, c.name, rt->dst.dev == tn.net()->loopback_dev, 1);
		KTEST_CASE_EQ(t, c.name, (rt->rt_flags & RTCF_LOCAL) != 0, 1);
		ip_rt_put(rt);
	}
}

/* One of the statistics files of a namespace, generated into a buffer of ours. */
class StatFile {
public:
	StatFile(struct net *net, int (*show)(struct seq_file *, void *))
	{
		buf_ = static_cast<char *>(kzalloc(SIZE, GFP_KERNEL));
		if (!buf_)
			return;
		m_.buf = buf_;
		m_.size = SIZE;
		m_.private_ = net;
		show(&m_, nullptr);
		buf_[m_.count < SIZE ? m_.count : SIZE - 1] = '\0';
	}
	~StatFile() { kfree(buf_); }
	StatFile(const StatFile &) = delete;
	StatFile &operator=(const StatFile &) = delete;
	bool ok() const { return buf_ != nullptr; }
	const char *text() const { return buf_; }
	bool overflowed() const { return !buf_ || m_.count >= m_.size; }
	int count(const char *what) const
	{
		int n = 0;
		for (const char *p = buf_; (p = strstr(p, what)) != nullptr; p++)
			n++;
		return n;
	}

private:
	static constexpr size_t SIZE = 8192;
	char *buf_;
	struct seq_file m_ = {};
};

/*
 * A fresh namespace's "snmp" and "netstat": the fixed rows (MaxConn signed),
 * no per-type ICMP lines without ICMP traffic, and 17 distinct types in two
 * pairs of lines, 16 entries and 1.
 */
void statistics_files(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	{
		StatFile f(tn.net(), snmp_seq_show);

		KTEST_ASSERT(t, !f.overflowed());
		KTEST_EXPECT(t, !strncmp(f.text(), "Ip: Forwarding DefaultTTL InReceives InHdrErrors ", 49));
		KTEST_EXPECT(t, strstr(f.text(), "\nIp: 2 64 ") != nullptr);
		KTEST_EXPECT(t, strstr(f.text(), "\nTcp: 1 200 120000 -1 ") != nullptr);
		KTEST_EXPECT(t, strstr(f.text(), "\nTcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens") != nullptr);
		KTEST_EXPECT_EQ(t, f.count("IcmpMsg:"), 0);
		KTEST_EXPECT_EQ(t, f.count("\nUdpLite:"), 2);
		KTEST_EXPECT_EQ(t, f.text()[strlen(f.text()) - 1], '\n');
	}
	/* Sixteen received types and one sent: in and out entries share the lines. */
	for (int type = 0; type < 16; type++)
		ICMPMSGIN_INC_STATS(tn.net(), type);
	ICMPMSGOUT_INC_STATS(tn.net(), 3);
	ICMPMSGOUT_INC_STATS(tn.net(), 3);
	{
		StatFile f(tn.net(), snmp_seq_show);

		KTEST_ASSERT(t, !f.overflowed());
		KTEST_EXPECT_EQ(t, f.count("\nIcmpMsg:"), 4);
		KTEST_EXPECT(t, strstr(f.text(), " InType14 InType15\nIcmpMsg: 1 1 ") != nullptr);
		KTEST_EXPECT(t, strstr(f.text(), "\nIcmpMsg: OutType3\nIcmpMsg: 2\nTcp:") != nullptr);
		/* The echo request count is the message table's "InEchos" column. */
		KTEST_EXPECT(t, strstr(f.text(), "InEchos InEchoReps") != nullptr);
	}
	{
		StatFile f(tn.net(), netstat_seq_show);

		KTEST_ASSERT(t, !f.overflowed());
		KTEST_EXPECT(t, !strncmp(f.text(), "TcpExt: SyncookiesSent SyncookiesRecv ", 38));
		KTEST_EXPECT(t, strstr(f.text(), " TCPMTUPFail TCPMTUPSuccess\nTcpExt: 0 ") != nullptr);
		KTEST_EXPECT(t, strstr(f.text(), "\nIpExt: InNoRoutes InTruncatedPkts ") != nullptr);
		KTEST_EXPECT(t, strstr(f.text(), " InECT0Pkts InCEPkts\nIpExt: 0 ") != nullptr);
		KTEST_EXPECT_EQ(t, f.count("\nTcpExt:"), 1);
	}
}

void user_program_inet_sock(struct ktest *t)
{
	static const char *const lines[] = {
		"inet_sock: UDP over 127.0.0.1", "inet_sock: 60000-byte UDP datagram fragmented and reassembled",
		"inet_sock: multicast", "inet_sock: IGMP reports", "inet_sock: source filters",
		"inet_sock: source reports", "inet_sock: IGMP queries",
		"inet_sock: ICMP echo to 127.0.0.1",
		"inet_sock: address and route messages", "inet_sock: address ioctls", "inet_sock: ICMP timestamps", "inet_sock: IPv4 settings",
		"inet_sock: statistics", "inet_sock: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "inet_sock", nullptr, lines });
}

/* A connected datagram socket destroyed through socket diagnostics: its user hears the error, its peer is gone. */
void udp_destroyed_through_diagnostics(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	const __be32 lo = __builtin_bswap32(0x7f000001);
	struct socket *a = udp_socket(net, lo, 4000);
	KTEST_ASSERT(t, a);
	static const struct {
		const char *name;
		int proto;
		int want;
	} rows[] = {
		{ "UDP", IPPROTO_UDP, 0 },
		{ "UDP-Lite (no diagnostics destroy)", IPPROTO_UDPLITE, -EOPNOTSUPP },
	};
	for (const auto &r : rows) {
		struct socket *b;
		KTEST_ASSERT(t, sock_create_kern(net, PF_INET, SOCK_DGRAM, r.proto, &b) == 0);
		struct sockaddr_in peer = {};
		peer.sin_family = AF_INET;
		peer.sin_addr.s_addr = lo;
		peer.sin_port = __builtin_bswap16(4000);
		KTEST_CASE_EQ(t, r.name, kernel_connect(b, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
		KTEST_CASE_EQ(t, r.name, sock_diag_destroy(b->sk, ECONNABORTED), r.want);
		if (!r.want) {
			char c;
			struct msghdr mh = {};
			struct kvec v = { &c, 1 };
			KTEST_CASE_EQ(t, r.name, kernel_recvmsg(b, &mh, &v, 1, 1, MSG_DONTWAIT), -ECONNABORTED);
			KTEST_CASE_EQ(t, r.name, inet_sk(b->sk)->inet_daddr, 0u);
			KTEST_CASE_EQ(t, r.name, (int)b->sk->sk_state, TCP_CLOSE);
			/* The port it was given when connecting goes too. */
			KTEST_CASE_EQ(t, r.name, (int)inet_sk(b->sk)->inet_sport, 0);
		} else {
			KTEST_CASE_EQ(t, r.name, inet_sk(b->sk)->inet_daddr, lo);
		}
		sock_release(b);
	}
	sock_release(a);
}

void user_program_udplite_sock(struct ktest *t)
{
	static const char *const lines[] = {
		"udplite_sock: options", "udplite_sock: datagrams and coverage", "udplite_sock: hand-made datagrams",
		"udplite_sock: port unreachable", "udplite_sock: listings", "udplite_sock: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "udplite_sock", nullptr, lines });
}

} // namespace

namespace {

/* An IPv4 packet carrying an IGMP message of len bytes, as snooping code would see it. */
struct sk_buff *igmp_packet(u8 proto, __be32 daddr, const u8 *msg, unsigned int len, unsigned int trailer,
			    bool bad_ip_csum)
{
	struct sk_buff *skb = alloc_skb(64 + len + trailer, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 1;
	iph->protocol = proto;
	iph->saddr = __builtin_bswap32(0x0a000001);
	iph->daddr = daddr;
	iph->tot_len = __builtin_bswap16((u16)(sizeof(*iph) + len));
	iph->check = ip_fast_csum(iph, iph->ihl);
	if (bad_ip_csum)
		iph->check ^= 1;
	memcpy(skb_put(skb, len), msg, len);
	memset(skb_put(skb, trailer), 0xee, trailer);
	return skb;
}

void igmp_messages_checked_for_snooping(struct ktest *t)
{
	const __be32 all_hosts = __builtin_bswap32(0xE0000001), group = __builtin_bswap32(0xEF010203);
	struct row {
		const char *name;
		u8 proto, type, code;
		bool general, to_all_hosts, bad_csum, bad_ip_csum;
		unsigned int len, trailer;
		int want;
	};
	static const struct row rows[] = {
		{ "version 2 report", IPPROTO_IGMP, 0x16, 0, false, false, false, false, 8, 0, 0 },
		{ "version 1 report", IPPROTO_IGMP, 0x12, 0, false, false, false, false, 8, 0, 0 },
		{ "leave", IPPROTO_IGMP, 0x17, 0, false, false, false, false, 8, 0, 0 },
		{ "version 3 report", IPPROTO_IGMP, 0x22, 0, false, false, false, false, 8, 0, 0 },
		{ "general query to all hosts", IPPROTO_IGMP, 0x11, 10, true, true, false, false, 8, 0, 0 },
		{ "general query elsewhere", IPPROTO_IGMP, 0x11, 10, true, false, false, false, 8, 0, -EINVAL },
		{ "group query", IPPROTO_IGMP, 0x11, 10, false, false, false, false, 12, 0, 0 },
		{ "query of 10 bytes", IPPROTO_IGMP, 0x11, 10, false, false, false, false, 10, 0, -EINVAL },
		{ "bad IGMP checksum", IPPROTO_IGMP, 0x16, 0, false, false, true, false, 8, 0, -EINVAL },
		{ "bad IP checksum", IPPROTO_IGMP, 0x16, 0, false, false, false, true, 8, 0, -EINVAL },
		{ "short message", IPPROTO_IGMP, 0x16, 0, false, false, false, false, 6, 0, -EINVAL },
		{ "unknown type", IPPROTO_IGMP, 0x33, 0, false, false, false, false, 8, 0, -ENOMSG },
		{ "not IGMP", IPPROTO_UDP, 0x16, 0, false, false, false, false, 8, 0, -ENOMSG },
		{ "report with link padding", IPPROTO_IGMP, 0x16, 0, false, false, false, false, 8, 10, 0 },
	};
	for (const auto &r : rows) {
		u8 msg[16] = {};
		msg[0] = r.type;
		msg[1] = r.code;
		if (!r.general)
			memcpy(msg + 4, &group, 4);
		__sum16 sum = ip_compute_csum(msg, (int)r.len);
		memcpy(msg + 2, &sum, 2);
		if (r.bad_csum)
			msg[2] ^= 0x40;
		struct sk_buff *skb = igmp_packet(r.proto, r.to_all_hosts ? all_hosts : group, msg, r.len, r.trailer,
						  r.bad_ip_csum);
		KTEST_ASSERT(t, skb);
		struct sk_buff *trimmed = nullptr;
		KTEST_CASE_EQ(t, r.name, ip_mc_check_igmp(skb, &trimmed), r.want);
		if (!r.want) {
			KTEST_CASE_EQ(t, r.name, trimmed != nullptr, true);
			if (trimmed)
				KTEST_CASE_EQ(t, r.name, trimmed->len, (unsigned int)sizeof(struct iphdr) + r.len);
			if (trimmed && trimmed != skb)
				kfree_skb(trimmed);
		} else {
			KTEST_CASE_EQ(t, r.name, trimmed == nullptr, true);
		}
		kfree_skb(skb);
	}
}

/* Port sharing of UDP sockets and TCP listeners (tests/user/reuseport.c). */
/* The option calls of 32-bit callers (tests/user/inet_compat_m32.c). */
void user_program_32_bit_options(struct ktest *t)
{
	static const char *const lines[] = { "inet_compat: passed", nullptr };
	ktest_uprog::check_run(t, { "inet_compat_m32", nullptr, lines });
}

void user_program_reuseport(struct ktest *t)
{
	static const char *const lines[] = { "reuseport: sharing rules", "reuseport: spreading", "reuseport: programs",
					     "reuseport: listeners", "reuseport: passed", nullptr };
	ktest_uprog::check_run(t, { "reuseport", nullptr, lines });
}

/*
 * The in-line header checksum against the general one: headers of 5, 6 and
 * 15 words (no options, one word, the most) at each byte offset, and a
 * header carrying its own checksum sums to zero.
 */
void ip_header_checksum(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int ihl;
		unsigned int offset;
	} cases[] = {
		{ "5 words, aligned", 5, 0 },  { "5 words, offset 1", 5, 1 },	{ "5 words, offset 2", 5, 2 },
		{ "5 words, offset 3", 5, 3 }, { "6 words, offset 2", 6, 2 },	{ "15 words, aligned", 15, 0 },
		{ "15 words, offset 3", 15, 3 },
	};
	u8 buf[64 + 4];

	for (const auto &c : cases) {
		u8 *h = buf + c.offset;

		/* Bytes that carry into every fold: mostly 0xff, with a varying low part. */
		for (unsigned int i = 0; i < c.ihl * 4; i++)
			h[i] = (u8)(0xff - (i * 37 + c.offset) % 23);
		h[0] = (u8)(0x40 | c.ihl);
		h[10] = h[11] = 0;
		const __sum16 sum = ip_fast_csum(h, c.ihl);
		KTEST_CASE_EQ(t, c.name, sum, ip_compute_csum(h, (int)c.ihl * 4));
		__builtin_memcpy(h + 10, &sum, sizeof(sum));
		KTEST_CASE_EQ(t, c.name, ip_fast_csum(h, c.ihl), 0);
	}
}

/* Transmit timestamps on the error queue (tests/user/tx_timestamps.c). */
void user_program_tx_timestamps(struct ktest *t)
{
	static const char *const lines[] = { "tx_timestamps: permission", "tx_timestamps: udp", "tx_timestamps: tcp",
					     "tx_timestamps: hardware settings",
					     "tx_timestamps: passed", nullptr };
	ktest_uprog::check_run(t, { "tx_timestamps", nullptr, lines });
}

} // namespace

KTEST_SUITE(inet, KTEST_CASE(ip_header_checksum), KTEST_CASE(fib_trie_longest_match), KTEST_CASE(fib_trie_request_errors),
	    KTEST_CASE(fib_trie_random_against_plain_search), KTEST_CASE(loopback_address_and_routes),
	    KTEST_CASE(output_routes), KTEST_CASE(statistics_files), KTEST_CASE(igmp_messages_checked_for_snooping),
	    KTEST_CASE(user_program_inet_sock), KTEST_CASE(user_program_udplite_sock),
	    KTEST_CASE(user_program_reuseport), KTEST_CASE(user_program_32_bit_options), KTEST_CASE(user_program_tx_timestamps),
	    KTEST_CASE(udp_destroyed_through_diagnostics));
