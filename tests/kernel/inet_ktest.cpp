/*
 * IPv4 routing inside the kernel: a routing table of the test's own filled
 * with a table of prefixes and looked up for longest-prefix matches, the
 * insert and delete errors, a random mix checked against a plain search,
 * and output routing and address types in a namespace of the test's own
 * (the loopback device's 127.0.0.1/8 and its routes). Also the ancillary
 * data IPv4 datagram senders take, and the port-sharing groups under the
 * protocols (growth, spreading, joining and leaving, the member limit).
 * IGMP over a link pair: robustness settings above a byte, a leave by an
 * address gone, queries partly in a page or racing the last leave, and the
 * group hash freed with its interface.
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
#include <varno/inet_hashtables.h>
#include <varno/tcp.h>
#include <varno/delay.h>
#include <varno/seqlock.h>
#include <net/ipv6.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/icmp.h>
#include <uapi/varno/errqueue.h>
#include <net/sock_reuseport.h>
#include <net/secure_seq.h>
#include <varno/cryptohash.h>
#include <varno/timekeeping.h>
#include <varno/irqflags.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <net/ping.h>
#include <net/dst.h>
#include "ktest_uprog.h"
#include "ktest_log.h"
#include "ktest_testnet.h"
#include "ktest_mm_leaks.h"
#include "ktest_threads.h"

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
		"inet_sock: UDP over 127.0.0.1", "inet_sock: datagram connect",
		"inet_sock: 60000-byte UDP datagram fragmented and reassembled",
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
		int family;
		int proto;
		int want;
	} rows[] = {
		{ "UDP", PF_INET, IPPROTO_UDP, 0 },
		{ "UDP-Lite (no diagnostics destroy)", PF_INET, IPPROTO_UDPLITE, -EOPNOTSUPP },
		{ "UDPv6", PF_INET6, IPPROTO_UDP, 0 },
		{ "UDP-Litev6 (no diagnostics destroy)", PF_INET6, IPPROTO_UDPLITE, -EOPNOTSUPP },
	};
	for (const auto &r : rows) {
		struct socket *b;
		KTEST_ASSERT(t, sock_create_kern(net, r.family, SOCK_DGRAM, r.proto, &b) == 0);
		struct sockaddr_in peer = {};
		peer.sin_family = AF_INET;
		peer.sin_addr.s_addr = lo;
		peer.sin_port = __builtin_bswap16(4000);
		struct sockaddr_in6 peer6 = {};
		peer6.sin6_family = AF_INET6;
		peer6.sin6_addr.s6_addr32[3] = __builtin_bswap32(1); /* ::1 */
		peer6.sin6_port = __builtin_bswap16(4000);
		const bool v6 = r.family == PF_INET6;
		if (v6)
			KTEST_CASE_EQ(t, r.name, kernel_connect(b, (struct sockaddr *)&peer6, sizeof(peer6), 0), 0);
		else
			KTEST_CASE_EQ(t, r.name, kernel_connect(b, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
		KTEST_CASE_EQ(t, r.name, (int)b->sk->sk_state, TCP_ESTABLISHED);
		const int sport = inet_sk(b->sk)->inet_sport;
		KTEST_CASE_EQ(t, r.name, sport != 0, true);
		KTEST_CASE_EQ(t, r.name, sock_diag_destroy(b->sk, ECONNABORTED), r.want);
		if (!r.want) {
			char c;
			struct msghdr mh = {};
			struct kvec v = { &c, 1 };
			KTEST_CASE_EQ(t, r.name, kernel_recvmsg(b, &mh, &v, 1, 1, MSG_DONTWAIT), -ECONNABORTED);
			KTEST_CASE_EQ(t, r.name, inet_sk(b->sk)->inet_daddr, 0u);
			KTEST_CASE_EQ(t, r.name, ipv6_addr_any(&b->sk->sk_v6_daddr), true);
			KTEST_CASE_EQ(t, r.name, (int)b->sk->sk_state, TCP_CLOSE);
			/* The port it was given when connecting goes too, and the socket leaves the table. */
			KTEST_CASE_EQ(t, r.name, (int)inet_sk(b->sk)->inet_sport, 0);
			KTEST_CASE_EQ(t, r.name, sk_unhashed(b->sk), true);
		} else {
			KTEST_CASE_EQ(t, r.name, (int)b->sk->sk_state, TCP_ESTABLISHED);
			KTEST_CASE_EQ(t, r.name, (int)inet_sk(b->sk)->inet_sport, sport);
			if (v6)
				KTEST_CASE_EQ(t, r.name, b->sk->sk_v6_daddr.s6_addr32[3], peer6.sin6_addr.s6_addr32[3]);
			else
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

/* What the IGMP messages a device sent said: their type, and the group and record type of each. */
struct IgmpWatch {
	atomic_t n;
	struct {
		u8 type;
		__be32 group; /* of a version 1/2 message, or of the first record */
		u8 rtype;     /* the first record's type, in a version 3 report */
	} msgs[128];

	bool sent(struct sk_buff *skb)
	{
		/* Ethernet, the IP header with its router alert, and a version 1/2 message or a report's first record. */
		u8 h[ETH_HLEN + 24 + 16] = {};
		const unsigned int len = skb->len < sizeof(h) ? skb->len : (unsigned int)sizeof(h);

		if (len < ETH_HLEN + 24 + 8 || skb_copy_bits(skb, 0, h, (int)len) || h[12] != 0x08 || h[13] != 0x00 ||
		    h[ETH_HLEN + 9] != IPPROTO_IGMP || (h[ETH_HLEN] & 15) != 6)
			return true;
		const u8 *ig = h + ETH_HLEN + 24;
		int i = atomic_inc_return(&n) - 1;

		if (i >= 128)
			return true;
		msgs[i].type = ig[0];
		msgs[i].rtype = ig[0] == 0x22 ? ig[8] : 0;
		memcpy(&msgs[i].group, ig[0] == 0x22 ? ig + 12 : ig + 4, 4);
		return true;
	}

	/* Messages of type about group (with a first record of rtype, for a version 3 report). */
	int count(u8 type, __be32 group, u8 rtype = 0)
	{
		int c = 0, seen = atomic_read(&n);

		for (int i = 0; i < seen && i < 128; i++)
			c += msgs[i].type == type && msgs[i].group == group && msgs[i].rtype == rtype;
		return c;
	}

	/* Waits up to ms for at least want such messages. */
	bool wait(u8 type, __be32 group, u8 rtype, int want, unsigned int ms)
	{
		const unsigned long end = jiffies + msecs_to_jiffies(ms);

		while (count(type, group, rtype) < want && time_before(jiffies, end))
			msleep(5);
		return count(type, group, rtype) >= want;
	}
};

/* Whether the interface has joined group. */
bool igmp_joined(struct net_device *dev, __be32 group)
{
	RtnlGuard g;
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	for (struct ip_mc_list *im = in_dev ? in_dev->mc_list : nullptr; im; im = im->next)
		if (im->multiaddr == group)
			return true;
	return false;
}

void igmp_join(struct net_device *dev, __be32 group, bool join)
{
	RtnlGuard g;
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	if (!in_dev)
		return;
	if (join)
		ip_mc_inc_group(in_dev, group);
	else
		ip_mc_dec_group(in_dev, group);
}

/* A robustness setting of 256 before the interface comes up (a link pair's before_open). */
void igmp_qrv_256(struct net_device *dev, void *)
{
	dev_net(dev)->ipv4.sysctl_igmp_qrv = 256;
}

/*
 * A robustness setting above the byte the counts are kept in: a join is
 * still announced in version 3 mode, and in version 2 mode its report is
 * still repeated.
 */
void igmp_robustness_setting_above_a_byte(struct ktest *t)
{
	const __be32 g3 = A(239, 81, 0, 3), g2 = A(239, 81, 0, 2);
	LinkPair<IgmpWatch> lp("igq0", "igq1", 0x70, A(10, 81, 0, 1), A(10, 81, 0, 2), 24, igmp_qrv_256);

	KTEST_ASSERT(t, lp.ok());
	{
		RtnlGuard g;
		KTEST_EXPECT_EQ(t, (unsigned int)__in_dev_get_rtnl(lp.dev[0])->mr_qrv, 255U);
	}
	/* Version 2 reports repeated every 10 ms, then stopped by the leave. */
	auto force = [&](int version) {
		RtnlGuard g;
		struct in_device *in_dev = __in_dev_get_rtnl(lp.dev[0]);

		IPV4_DEVCONF(in_dev->cnf, FORCE_IGMP_VERSION) = version;
		IPV4_DEVCONF(in_dev->cnf, IGMPV2_UNSOLICITED_REPORT_INTERVAL) = 10;
	};
	force(2);
	igmp_join(lp.dev[0], g2, true);
	KTEST_EXPECT(t, lp.watch(0).wait(IGMPV2_HOST_MEMBERSHIP_REPORT, g2, 0, 3, 2000));
	igmp_join(lp.dev[0], g2, false);
	KTEST_EXPECT(t, lp.watch(0).wait(IGMP_HOST_LEAVE_MESSAGE, g2, 0, 1, 2000));

	force(0);
	igmp_join(lp.dev[0], g3, true);
	KTEST_EXPECT(t, lp.watch(0).wait(0x22, g3, IGMPV3_CHANGE_TO_EXCLUDE, 1, 2000));
	igmp_join(lp.dev[0], g3, false);
}

/*
 * A socket joined by its interface's address leaves by that address after
 * the address has gone: the interface leaves the group too.
 */
void igmp_leave_by_an_address_gone(struct ktest *t)
{
	const __be32 local = A(10, 82, 0, 1), g = A(239, 82, 0, 1);
	LinkPair<IgmpWatch> lp("igl0", "igl1", 0x72, local, A(10, 82, 0, 2));

	KTEST_ASSERT(t, lp.ok());
	struct socket *s = udp_socket(lp.net(0), 0, 0);
	KTEST_ASSERT(t, s);
	struct ip_mreqn m = {};
	m.imr_multiaddr.s_addr = g;
	m.imr_address.s_addr = local;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<char *>(&m), sizeof(m)),
			0);
	KTEST_EXPECT(t, igmp_joined(lp.dev[0], g));
	KTEST_EXPECT_EQ(t, del_address(lp.net(0), lp.dev[0]->ifindex, local, 24), 0);
	m = {};
	m.imr_multiaddr.s_addr = g;
	m.imr_address.s_addr = local;
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, reinterpret_cast<char *>(&m), sizeof(m)),
			0);
	KTEST_EXPECT(t, !igmp_joined(lp.dev[0], g));
	/* The membership is gone: a second leave finds none. */
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, reinterpret_cast<char *>(&m), sizeof(m)),
			-EADDRNOTAVAIL);
	sock_release(s);
}

/*
 * A frame from peer to group holding the IP header and the first head
 * bytes of an IGMP message in its linear part (the room behind them filled
 * with other bytes) and the rest in a page, as a driver receiving into
 * pages makes it.
 */
struct sk_buff *igmp_paged_frame(struct net_device *dev, __be32 peer, __be32 group, const u8 *msg, unsigned int len,
				 unsigned int head)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct sk_buff *skb = page ? alloc_skb(256, GFP_KERNEL) : nullptr;

	if (!skb) {
		if (page)
			__free_page(page);
		return nullptr;
	}
	skb_reserve(skb, 2); /* the IP header aligned behind the Ethernet one */
	memset(skb->data, 0xaa, skb_tailroom(skb));
	u8 *eth = skb_put(skb, ETH_HLEN);
	const u32 hg = __builtin_bswap32(group);
	const u8 dst[ETH_ALEN] = { 0x01, 0x00, 0x5e, (u8)((hg >> 16) & 0x7f), (u8)(hg >> 8), (u8)hg };

	memcpy(eth, dst, ETH_ALEN);
	memcpy(eth + ETH_ALEN, dev->dev_addr, ETH_ALEN);
	eth[ETH_ALEN + 5] ^= 1;
	eth[12] = 0x08;
	eth[13] = 0x00;
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 1;
	iph->protocol = IPPROTO_IGMP;
	iph->saddr = peer;
	iph->daddr = group;
	iph->tot_len = __builtin_bswap16((u16)(sizeof(*iph) + len));
	iph->check = ip_fast_csum(iph, iph->ihl);
	memcpy(skb_put(skb, head), msg, head);
	memcpy(page_address(page), msg + head, len - head);
	skb_fill_page_desc(skb, 0, page, 0, (int)(len - head));
	skb->len += len - head;
	skb->data_len += len - head;
	skb->truesize += PAGE_SIZE;
	skb->dev = dev;
	skb->protocol = eth_type_trans(skb, dev);
	return skb;
}

/* A group query whose last bytes lie in a page is taken whole: its checksum holds and it is answered. */
void igmp_query_partly_in_a_page(struct ktest *t)
{
	const __be32 g = A(239, 83, 0, 1), peer = A(10, 83, 0, 2);
	LinkPair<IgmpWatch> lp("igp0", "igp1", 0x74, A(10, 83, 0, 1), peer);

	KTEST_ASSERT(t, lp.ok());
	igmp_join(lp.dev[0], g, true);
	/* Version 3 group query: 1 s, robustness 2, interval 125 s, one source. */
	u8 q[16] = { 0x11, 10, 0, 0, 0, 0, 0, 0, 2, 125, 0, 1, 10, 83, 0, 9 };
	memcpy(q + 4, &g, 4);
	__sum16 sum = ip_compute_csum(q, sizeof(q));
	memcpy(q + 2, &sum, 2);
	/* A group listened to in exclude mode, blocking nothing, wants any source the query names. */
	struct sk_buff *skb = igmp_paged_frame(lp.dev[0], peer, g, q, sizeof(q), 8);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT(t, skb_is_nonlinear(skb));
	netif_rx(skb);
	KTEST_EXPECT(t, lp.watch(0).wait(0x22, g, IGMPV3_MODE_IS_EXCLUDE, 1, 3000));
	igmp_join(lp.dev[0], g, false);
}

/* The multicast group hash of an interface with four groups goes with the interface. */
void igmp_group_hash_freed_with_its_interface(struct ktest *t)
{
	constexpr int RUNS = 8;
	constexpr size_t hash_size = sizeof(struct ip_mc_list *) << IP_MC_HASH_BITS;

	ktest_collect_dsts();
	const unsigned long before = ktest_mm::live_kmalloc_objects(hash_size);
	for (int i = 0; i < RUNS; i++) {
		LinkPair<IgmpWatch> lp("igh0", "igh1", 0x76, 0, 0);

		KTEST_ASSERT(t, lp.ok());
		for (u8 k = 1; k <= 4; k++)
			igmp_join(lp.dev[0], A(239, 84, 0, k), true);
		RtnlGuard g;
		KTEST_EXPECT(t, __in_dev_get_rtnl(lp.dev[0])->mc_hash != nullptr);
	}
	/*
	 * The count is of every object of the hash's size class: others' frees
	 * still in flight on a loaded host can lift it for a while, a leak of
	 * one hash an interface does not go away.
	 */
	unsigned long now = 0;
	for (int tries = 0; tries < 20; tries++) {
		ktest_collect_dsts();
		now = ktest_mm::live_kmalloc_objects(hash_size);
		if (now < before + RUNS / 2)
			break;
		msleep(50);
	}
	KTEST_EXPECT(t, now < before + RUNS / 2);
}

/* A group joined and left over and over on dev while queries for it are handled. */
struct IgmpRace {
	struct net_device *dev;
	__be32 group;
	atomic_t rounds[2]; /* queries handled, leaves done */
};

/* Version 3 queries for the group, handled as the receive path would (under RCU). */
int igmp_race_querier(void *arg)
{
	auto *r = static_cast<IgmpRace *>(arg);
	u8 q[12] = { 0x11, 1, 0, 0, 0, 0, 0, 0, 2, 125, 0, 0 }; /* 0.1 s */

	memcpy(q + 4, &r->group, 4);
	while (!kthread_should_stop()) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

		if (!skb)
			break;
		skb_reserve(skb, 16);
		memcpy(skb_put(skb, sizeof(q)), q, sizeof(q));
		skb->dev = r->dev;
		skb->ip_summed = CHECKSUM_UNNECESSARY;
		skb->pkt_type = PACKET_MULTICAST;
		rcu_read_lock();
		inet_protos[IPPROTO_IGMP]->handler(skb);
		rcu_read_unlock();
		atomic_inc(&r->rounds[0]);
	}
	return ktest_threads::park_until_stopped();
}

int igmp_race_member(void *arg)
{
	auto *r = static_cast<IgmpRace *>(arg);

	while (!kthread_should_stop()) {
		igmp_join(r->dev, r->group, true);
		igmp_join(r->dev, r->group, false);
		atomic_inc(&r->rounds[1]);
	}
	return ktest_threads::park_until_stopped();
}

/*
 * Queries handled while the group's last member leaves: a query that found
 * the group before the leave starts no report timer on the record once its
 * last reference has gone, so the interface's count of references comes
 * out even when everything has settled.
 */
void igmp_query_racing_the_last_leave(struct ktest *t)
{
	LinkPair<IgmpWatch> lp("igr0", "igr1", 0x78, A(10, 85, 0, 1), A(10, 85, 0, 2));

	KTEST_ASSERT(t, lp.ok());
	IgmpRace r = { lp.dev[0], A(239, 85, 0, 1), {} };
	struct in_device *in_dev;
	{
		RtnlGuard g;
		in_dev = __in_dev_get_rtnl(lp.dev[0]);
	}
	ktest_collect_dsts();
	const int before = atomic_read(&in_dev->refcnt);
	struct task_struct *q = kthread_run(igmp_race_querier, &r, "igmp-race-q");
	KTEST_ASSERT(t, !IS_ERR(q));
	struct task_struct *m = kthread_run(igmp_race_member, &r, "igmp-race-m");
	if (IS_ERR(m)) {
		kthread_stop(q);
		KTEST_ASSERT(t, !IS_ERR(m));
	}
	msleep(1000);
	kthread_stop(m);
	kthread_stop(q);
	/*
	 * The report timers (at most 0.1 s) and the last leave's state-change
	 * reports (its delete record and the interface's timer hold the
	 * interface) run out, and the records' frees wait their grace periods.
	 */
	for (int i = 0; i < 100 && atomic_read(&in_dev->refcnt) != before; i++) {
		msleep(100);
		rcu_barrier();
	}
	KTEST_EXPECT(t, atomic_read(&r.rounds[0]) > 0 && atomic_read(&r.rounds[1]) > 0);
	KTEST_EXPECT(t, !igmp_joined(lp.dev[0], r.group));
	KTEST_EXPECT_EQ(t, atomic_read(&in_dev->refcnt), before);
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

/* ---- port-sharing groups ---- */

constexpr int REUSE_MEMBERS = 300; /* past two doublings of the first 128 slots */
constexpr int REUSE_LIMIT = 32768;

struct sock_reuseport *group_of(struct sock *sk)
{
	return rcu_dereference_protected(sk->sk_reuseport_cb, true);
}

/*
 * The groups themselves, below the protocols: joining a full group moves
 * every member to a record twice the size in the same order, the hash
 * spreads from the first member (hash 0) to the last (all ones), a member
 * of a shared group cannot join another while a lone one moves over,
 * leaving fills the hole with the last member, and a group at 32768
 * members refuses the next one without touching it.
 */
void reuseport_groups_grow_select_and_refuse(struct ktest *t)
{
	constexpr int n = REUSE_MEMBERS + 2;
	auto **socks = static_cast<struct sock **>(kzalloc(n * sizeof(struct sock *), GFP_KERNEL));

	KTEST_ASSERT(t, socks);
	bool allocated = true;
	for (int i = 0; i < n; i++)
		allocated &= (socks[i] = static_cast<struct sock *>(kzalloc(sizeof(struct sock), GFP_KERNEL))) != nullptr;
	struct sock *lone = socks[REUSE_MEMBERS], *other = socks[REUSE_MEMBERS + 1];
	struct sock_reuseport *g = nullptr;
	int joined = 0, fillers = 0;
	const char *skipped = nullptr;

	if (!allocated || reuseport_alloc(socks[0]) != 0) {
		KTEST_EXPECT(t, !"sockets and a first group");
		goto out;
	}
	KTEST_EXPECT_EQ(t, group_of(socks[0])->max_socks, 128);
	for (int i = 1; i < REUSE_MEMBERS; i++)
		joined += reuseport_add_sock(socks[i], socks[0]) == 0;
	KTEST_EXPECT_EQ(t, joined, REUSE_MEMBERS - 1);
	g = group_of(socks[0]);
	KTEST_EXPECT_EQ(t, g->num_socks, REUSE_MEMBERS);
	KTEST_EXPECT_EQ(t, g->max_socks, 512);
	{
		int moved = 0, in_order = 0;

		for (int i = 0; i < REUSE_MEMBERS; i++) {
			moved += group_of(socks[i]) == g;
			in_order += g->socks[i] == socks[i];
		}
		KTEST_EXPECT_EQ(t, moved, REUSE_MEMBERS);
		KTEST_EXPECT_EQ(t, in_order, REUSE_MEMBERS);
		/* Members left on a replaced record would only lead the rest astray. */
		if (moved != REUSE_MEMBERS)
			goto leak;
	}
	KTEST_EXPECT(t, reuseport_select_sock(socks[7], 0, nullptr, 0) == socks[0]);
	KTEST_EXPECT(t, reuseport_select_sock(socks[7], 0xffffffffu, nullptr, 0) == socks[REUSE_MEMBERS - 1]);
	KTEST_EXPECT(t, reuseport_select_sock(socks[7], 0x80000000u, nullptr, 0) == socks[REUSE_MEMBERS / 2]);

	/* A lone member moves over (its old record goes after a grace period); a shared one may not. */
	if (reuseport_alloc(lone) != 0 || reuseport_alloc(other) != 0) {
		KTEST_EXPECT(t, !"groups for two more sockets");
		goto out;
	}
	KTEST_EXPECT_EQ(t, reuseport_add_sock(lone, socks[0]), 0);
	KTEST_EXPECT(t, group_of(lone) == g);
	KTEST_EXPECT(t, g->num_socks == REUSE_MEMBERS + 1 && g->socks[REUSE_MEMBERS] == lone);
	KTEST_EXPECT_EQ(t, reuseport_add_sock(socks[1], other), -EBUSY);
	KTEST_EXPECT(t, group_of(socks[1]) == g && group_of(other)->num_socks == 1);

	/* Leaving: the last member takes the hole, and the hash finds it there. */
	reuseport_detach_sock(socks[0]);
	KTEST_EXPECT(t, group_of(socks[0]) == nullptr);
	KTEST_EXPECT(t, g->num_socks == REUSE_MEMBERS && g->socks[0] == lone);
	KTEST_EXPECT(t, reuseport_select_sock(socks[7], 0, nullptr, 0) == lone);

	/* Up to the limit with one socket joining again and again; then the next is refused. */
	while (group_of(socks[1])->num_socks < REUSE_LIMIT) {
		RCU_INIT_POINTER(socks[0]->sk_reuseport_cb, nullptr);
		int err = reuseport_add_sock(socks[0], socks[1]);

		if (err) {
			KTEST_EXPECT_EQ(t, err, -ENOMEM);
			skipped = "no memory for a group near its limit";
			break;
		}
		fillers++;
	}
	g = group_of(socks[1]);
	if (!skipped) {
		struct sock_reuseport *own = group_of(other);

		KTEST_EXPECT_EQ(t, g->max_socks, REUSE_LIMIT);
		KTEST_EXPECT_EQ(t, reuseport_add_sock(other, socks[1]), -ENOMEM);
		KTEST_EXPECT(t, group_of(other) == own && own->num_socks == 1);
		KTEST_EXPECT(t, group_of(socks[1]) == g && g->num_socks == REUSE_LIMIT);
	}
	for (int i = 0; i < fillers; i++) {
		rcu_assign_pointer(socks[0]->sk_reuseport_cb, g);
		reuseport_detach_sock(socks[0]);
	}
	KTEST_EXPECT(t, group_of(socks[1])->num_socks == REUSE_MEMBERS);
out:
	for (int i = 0; i < n; i++) {
		if (socks[i] && group_of(socks[i]))
			reuseport_detach_sock(socks[i]);
	}
	/* The emptied records go after a grace period; none of them points at the sockets. */
	rcu_barrier();
	for (int i = 0; i < n; i++)
		kfree(socks[i]);
	kfree(socks);
	KTEST_ASSERT(t, allocated);
	if (skipped)
		KTEST_SKIP(t, skipped);
	return;
leak:
	/* Detaching through stale records is unsafe: the sockets and groups are left as they are. */
	kfree(socks);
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

/* What the sending device saw of its last IPv4 datagram of UDP, ICMP or protocol 253. */
struct Ip4Watch {
	atomic_t n;
	u32 mark, priority;
	u8 ttl, tos;
	__be32 saddr;
	u8 ihl, opts[40]; /* header length in words, and the options */

	bool sent(struct sk_buff *skb)
	{
		u8 h[ETH_HLEN + 20];

		if (skb->len < sizeof(h) || skb_copy_bits(skb, 0, h, (int)sizeof(h)) || h[12] != 0x08 || h[13] != 0x00)
			return true;
		const u8 *ip = h + ETH_HLEN;

		if (ip[9] != IPPROTO_UDP && ip[9] != IPPROTO_ICMP && ip[9] != 253)
			return true;
		mark = skb->mark;
		priority = skb->priority;
		tos = ip[1];
		ttl = ip[8];
		memcpy(&saddr, ip + 12, sizeof(saddr));
		ihl = ip[0] & 15;
		memset(opts, 0, sizeof(opts));
		if (ihl > 5 && skb_copy_bits(skb, ETH_HLEN + 20, opts, (ihl - 5) * 4))
			ihl = 0;
		atomic_inc(&n);
		return true;
	}
};

/* One control-message item of a send: an int (dlen bytes of it) or other data, and an unusual length. */
struct SendItem {
	int level, type;
	u32 val;
	u8 dlen;
	const void *data; /* dlen bytes instead of val */
	u32 cmsg_len;     /* 0: the item's own */
};

size_t send_items(u64 *buf, size_t size, const SendItem *items, int n)
{
	size_t off = 0;

	memset(buf, 0, size);
	for (int i = 0; i < n; i++) {
		auto *h = reinterpret_cast<struct cmsghdr *>(reinterpret_cast<u8 *>(buf) + off);

		h->cmsg_len = items[i].cmsg_len ? items[i].cmsg_len : CMSG_LEN(items[i].dlen);
		h->cmsg_level = items[i].level;
		h->cmsg_type = items[i].type;
		memcpy(CMSG_DATA(h), items[i].data ? items[i].data : &items[i].val, items[i].dlen);
		/* A short item ends the buffer where it says it ends: what follows is not read as another. */
		const u32 own = (u32)CMSG_LEN(items[i].dlen);
		off += items[i].cmsg_len && items[i].cmsg_len < own ? CMSG_ALIGN(items[i].cmsg_len)
								    : CMSG_SPACE(items[i].dlen);
	}
	return off;
}

/* The next transmit stamp on sock's error queue within a second: its origin and kind, or -EAGAIN. */
int stamp_record(struct socket *sock, u32 *info)
{
	u64 cbuf[16];
	char data[256];
	struct msghdr m;
	const int got = recv_with_control(sock, data, sizeof(data), cbuf, sizeof(cbuf), MSG_ERRQUEUE, &m);

	if (got < 0)
		return got;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
		if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) {
			struct sock_extended_err ee;

			memcpy(&ee, CMSG_DATA(c), sizeof(ee));
			*info = ee.ee_info;
			return ee.ee_origin;
		}
	}
	return -ENOMSG;
}

/*
 * Ancillary data of IPv4 UDP, raw (built and header-included) and ping
 * sends, and of an IPv6 UDP socket sending to a mapped peer: a table of
 * items with the send's result and, for those that go out, the mark,
 * priority, TTL, TOS and source on the wire, and whether a transmit stamp
 * waits on the error queue.
 */
void send_control_messages(struct ktest *t)
{
	constexpr __be32 LOCAL = A(10, 77, 0, 1), OTHER = A(10, 77, 0, 5), PEER = A(10, 77, 0, 2);
	LinkPair<Ip4Watch> lp("cm4a0", "cm4b0", 0x6c, LOCAL, PEER);
	enum { UDP, UDP6, RAW, HDRINCL, PING, NSENDERS };
	struct socket *tx[NSENDERS] = {};

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	KTEST_ASSERT(t, !add_address(net, lp.dev[0]->ifindex, OTHER, 24));
	write_seqlock(&net->ipv4.ping_group_range_lock);
	net->ipv4.ping_group_range[0] = make_kgid(&init_user_ns, 0);
	net->ipv4.ping_group_range[1] = make_kgid(&init_user_ns, 0);
	write_sequnlock(&net->ipv4.ping_group_range_lock);
	const struct {
		int family, type, protocol;
	} kinds[NSENDERS] = { { AF_INET, SOCK_DGRAM, IPPROTO_UDP }, { AF_INET6, SOCK_DGRAM, IPPROTO_UDP },
			      { AF_INET, SOCK_RAW, 253 },		{ AF_INET, SOCK_RAW, IPPROTO_RAW },
			      { AF_INET, SOCK_DGRAM, IPPROTO_ICMP } };
	bool ok = true;
	for (int i = 0; ok && i < NSENDERS; i++) {
		int mark = 0x77;

		ok = !sock_create_kern(net, kinds[i].family, kinds[i].type, kinds[i].protocol, &tx[i]) &&
		     !kernel_setsockopt(tx[i], SOL_SOCKET, SO_MARK, reinterpret_cast<char *>(&mark), sizeof(mark));
	}
	KTEST_EXPECT(t, ok);
	if (ok) {
		const struct in6_pktinfo mapped_other = { A6(0, 0, 0, 0, 0, 0xffff, 0x0a4d, 5), lp.dev[0]->ifindex };
		const struct in6_pktinfo plain = { A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 5), 0 };
		const struct in_pktinfo pi_other = { 0, { OTHER }, { 0 } };
		constexpr int S = SOL_SOCKET, V4 = SOL_IP, V6 = SOL_IPV6;
		constexpr u32 SCHED = SOF_TIMESTAMPING_TX_SCHED;
		const u8 byte_tos = 0x08;
		const struct {
			const char *name;
			int sender;
			SendItem items[2];
			int nitems;
			bool unpriv; /* sent without the administration and raw capabilities */
			int ret;     /* 0: the length */
			u32 mark, priority;
			u8 ttl, tos;
			__be32 saddr;
			bool stamp; /* a scheduler stamp on the error queue */
		} cases[] = {
			{ "the socket's mark", UDP, {}, 0, false, 0, 0x77, 0, 64, 0, LOCAL },
			{ "a mark for a UDP send", UDP, { { S, SO_MARK, 0x1234, 4 } }, 1, false, 0, 0x1234, 0, 64, 0, LOCAL },
			{ "a mark for a ping", PING, { { S, SO_MARK, 0x2345, 4 } }, 1, false, 0, 0x2345, 0, 64, 0, LOCAL },
			{ "a mark for a raw send", RAW, { { S, SO_MARK, 0x3456, 4 } }, 1, false, 0, 0x3456, 0, 64, 0, LOCAL },
			{ "a mark for a header-included send", HDRINCL, { { S, SO_MARK, 0x4567, 4 } }, 1, false, 0, 0x4567, 0, 64,
			  0, LOCAL },
			{ "a mark for a mapped IPv6 send", UDP6, { { S, SO_MARK, 0x5678, 4 } }, 1, false, 0, 0x5678, 0, 64, 0,
			  LOCAL },
			{ "a mark without the capability", UDP, { { S, SO_MARK, 0x1234, 4 } }, 1, true, -EPERM },
			{ "a ping mark without the capability", PING, { { S, SO_MARK, 0x1234, 4 } }, 1, true, -EPERM },
			{ "a raw mark without the capability", RAW, { { S, SO_MARK, 0x1234, 4 } }, 1, true, -EPERM },
			{ "a mark item of 2 bytes", UDP, { { S, SO_MARK, 0x1234, 2 } }, 1, false, -EINVAL },
			{ "a socket-level item shorter than its header", UDP, { { S, SO_MARK, 0x1234, 4, nullptr, 12 } }, 1,
			  false, -EINVAL },
			{ "an unknown socket-level item", PING, { { S, SO_TYPE, 0, 4 } }, 1, false, -EINVAL },
			{ "a stamping item of 8 bytes", UDP, { { S, SO_TIMESTAMPING, SCHED, 8 } }, 1, false, -EINVAL },
			{ "a stamping item asking for receive stamps", RAW,
			  { { S, SO_TIMESTAMPING, SOF_TIMESTAMPING_RX_SOFTWARE, 4 } }, 1, false, -EINVAL },
			{ "a stamp for a UDP send", UDP, { { S, SO_TIMESTAMPING, SCHED, 4 } }, 1, false, 0, 0x77, 0, 64, 0, LOCAL,
			  true },
			{ "a stamp for a ping", PING, { { S, SO_TIMESTAMPING, SCHED, 4 } }, 1, false, 0, 0x77, 0, 64, 0, LOCAL,
			  true },
			{ "a stamp for a raw send", RAW, { { S, SO_TIMESTAMPING, SCHED, 4 } }, 1, false, 0, 0x77, 0, 64, 0, LOCAL,
			  true },
			{ "a stamp for a header-included send", HDRINCL, { { S, SO_TIMESTAMPING, SCHED, 4 } }, 1, false, 0, 0x77, 0,
			  64, 0, LOCAL, true },
			{ "a stamp and a mark", UDP, { { S, SO_TIMESTAMPING, SCHED, 4 }, { S, SO_MARK, 0x99, 4 } }, 2, false, 0,
			  0x99, 0, 64, 0, LOCAL, true },
			{ "a TTL of 9", UDP, { { V4, IP_TTL, 9, 4 } }, 1, false, 0, 0x77, 0, 9, 0, LOCAL },
			{ "a ping TTL of 255", PING, { { V4, IP_TTL, 255, 4 } }, 1, false, 0, 0x77, 0, 255, 0, LOCAL },
			{ "a raw TTL of 1", RAW, { { V4, IP_TTL, 1, 4 } }, 1, false, 0, 0x77, 0, 1, 0, LOCAL },
			{ "a TTL of 0", UDP, { { V4, IP_TTL, 0, 4 } }, 1, false, -EINVAL },
			{ "a TTL of 256", RAW, { { V4, IP_TTL, 256, 4 } }, 1, false, -EINVAL },
			{ "a TTL of one byte", PING, { { V4, IP_TTL, 9, 1 } }, 1, false, -EINVAL },
			{ "a TOS with its priority", UDP, { { V4, IP_TOS, 0x10, 4 } }, 1, false, 0, 0x77, 6, 64, 0x10, LOCAL },
			{ "a TOS of one byte", RAW, { { V4, IP_TOS, 0, 1, &byte_tos } }, 1, false, 0, 0x77, 2, 64, 0x08, LOCAL },
			{ "a TOS of 256", UDP, { { V4, IP_TOS, 256, 4 } }, 1, false, -EINVAL },
			{ "packet information naming the source", UDP, { { V4, IP_PKTINFO, 0, 12, &pi_other } }, 1, false, 0, 0x77,
			  0, 64, 0, OTHER },
			{ "packet information of 8 bytes", PING, { { V4, IP_PKTINFO, 0, 8, &pi_other } }, 1, false, -EINVAL },
			{ "an unknown IP item", UDP, { { V4, 99, 1, 4 } }, 1, false, -EINVAL },
			{ "an unknown IP item of a ping", PING, { { V4, IP_RECVERR, 1, 4 } }, 1, false, -EINVAL },
			{ "an IP item longer than the buffer", RAW, { { V4, IP_TTL, 9, 4, nullptr, 200 } }, 1, false, -EINVAL },
			{ "IPv6 packet information on an IPv4 socket is passed over", UDP,
			  { { V6, IP6_OPT_PKTINFO, 0, 20, &mapped_other } }, 1, false, 0, 0x77, 0, 64, 0, LOCAL },
			{ "IPv6 packet information on a ping is passed over", PING, { { V6, IP6_OPT_PKTINFO, 0, 20, &plain } }, 1,
			  false, 0, 0x77, 0, 64, 0, LOCAL },
			{ "a mapped IPv6 source", UDP6, { { V6, IP6_OPT_PKTINFO, 0, 20, &mapped_other } }, 1, false, 0, 0x77, 0, 64,
			  0, OTHER },
			{ "a non-mapped IPv6 source", UDP6, { { V6, IP6_OPT_PKTINFO, 0, 20, &plain } }, 1, false, -EINVAL },
			{ "IPv6 packet information of 16 bytes", UDP6, { { V6, IP6_OPT_PKTINFO, 0, 16, &mapped_other } }, 1, false,
			  -EINVAL },
			{ "IPv6 packet information in a 20-byte item", UDP6,
			  { { V6, IP6_OPT_PKTINFO, 0, 20, &mapped_other, 20 } }, 1, false, -EINVAL },
			{ "an IPv4 TTL on a mapped IPv6 send", UDP6, { { V4, IP_TTL, 9, 4 } }, 1, false, 0, 0x77, 0, 9, 0, LOCAL },
		};
		for (const auto &c : cases) {
			u64 cbuf[16];
			u8 data[28] = {};
			struct msghdr m = {};
			struct sockaddr_in to = {};
			struct sockaddr_in6 to6 = {};
			size_t len = 16;
			int err;

			to.sin_family = AF_INET;
			to.sin_addr.s_addr = PEER;
			to.sin_port = __builtin_bswap16(5732);
			to6.sin6_family = AF_INET6;
			to6.sin6_port = to.sin_port;
			to6.sin6_addr = A6(0, 0, 0, 0, 0, 0xffff, 0x0a4d, 2);
			m.msg_name = c.sender == UDP6 ? static_cast<void *>(&to6) : &to;
			m.msg_namelen = c.sender == UDP6 ? sizeof(to6) : sizeof(to);
			if (c.sender == PING) {
				data[0] = ICMP_ECHO;
			} else if (c.sender == HDRINCL) {
				/* Version 4, 5 words, TTL 64, protocol 253, to the peer; the source is filled in. */
				data[0] = 0x45;
				data[8] = 64;
				data[9] = 253;
				memcpy(data + 16, &PEER, sizeof(PEER));
				len = sizeof(data);
			}
			struct kvec v = { data, len };
			if (c.nitems) {
				m.msg_control = cbuf;
				m.msg_controllen = send_items(cbuf, sizeof(cbuf), c.items, c.nitems);
			}
			m.msg_flags = MSG_DONTWAIT;
			const int before = atomic_read(&lp.watch(0).n);
			if (c.unpriv) {
				WithoutNetAdmin unpriv;
				err = kernel_sendmsg(tx[c.sender], &m, &v, 1, len);
			} else {
				err = kernel_sendmsg(tx[c.sender], &m, &v, 1, len);
			}
			KTEST_CASE_EQ(t, c.name, err, c.ret ? c.ret : (int)len);
			if (c.ret)
				continue;
			/* The first send waits for the peer's link-layer address. */
			for (int i = 0; i < 1000 && atomic_read(&lp.watch(0).n) == before; i++)
				msleep(1);
			KTEST_CASE_EQ(t, c.name, atomic_read(&lp.watch(0).n), before + 1);
			KTEST_CASE_EQ(t, c.name, lp.watch(0).mark, c.mark);
			KTEST_CASE_EQ(t, c.name, lp.watch(0).priority, c.priority);
			KTEST_CASE_EQ(t, c.name, (int)lp.watch(0).ttl, (int)c.ttl);
			KTEST_CASE_EQ(t, c.name, (int)lp.watch(0).tos, (int)c.tos);
			KTEST_CASE_EQ(t, c.name, lp.watch(0).saddr, c.saddr);
			if (c.sender == UDP6)
				continue;
			u32 info = 0;
			if (c.stamp) {
				KTEST_CASE_EQ(t, c.name, stamp_record(tx[c.sender], &info), SO_EE_ORIGIN_TIMESTAMPING);
				KTEST_CASE_EQ(t, c.name, info, (u32)SCM_TSTAMP_SCHED);
			} else {
				struct msghdr em = {};
				struct kvec ev = { data, sizeof(data) };

				KTEST_CASE_EQ(t, c.name, kernel_recvmsg(tx[c.sender], &em, &ev, 1, sizeof(data),
									MSG_ERRQUEUE | MSG_DONTWAIT),
					      -EAGAIN);
			}
		}
	}
	for (auto *s : tx)
		if (s)
			sock_release(s);
}

/*
 * IP options for one datagram, from the return-options item of a send: at
 * most 40 bytes of it are read, a malformed set is refused, a second item
 * replaces the first, and a datagram without the item goes out bare.
 */
void send_options_item(struct ktest *t)
{
	constexpr __be32 LOCAL = A(10, 78, 0, 1), PEER = A(10, 78, 0, 2);
	LinkPair<Ip4Watch> lp("so4a0", "so4b0", 0x6d, LOCAL, PEER);
	enum { UDP, RAW, PING, NSENDERS };
	struct socket *tx[NSENDERS] = {};

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	write_seqlock(&net->ipv4.ping_group_range_lock);
	net->ipv4.ping_group_range[0] = make_kgid(&init_user_ns, 0);
	net->ipv4.ping_group_range[1] = make_kgid(&init_user_ns, 0);
	write_sequnlock(&net->ipv4.ping_group_range_lock);
	KTEST_ASSERT(t, !sock_create_kern(net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &tx[UDP]) &&
				!sock_create_kern(net, AF_INET, SOCK_RAW, 253, &tx[RAW]) &&
				!sock_create_kern(net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &tx[PING]));
	static const u8 nops[4] = { IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_END };
	/* Record route with room for one address: the sender fills in its own. */
	static const u8 rr[8] = { IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_END };
	static const u8 bad[4] = { IPOPT_RR, 2, 4, IPOPT_END };
	static u8 long_nops[44];
	memset(long_nops, IPOPT_NOOP, sizeof(long_nops));
	const struct {
		const char *name;
		int sender;
		SendItem items[2];
		int nitems;
		int ret;    /* 0: the length */
		u8 ihl;     /* on the wire */
		u8 rr_ptr;  /* the record-route pointer on the wire, 0: none */
	} cases[] = {
		{ "no item", UDP, {}, 0, 0, 5 },
		{ "no-operation options", UDP, { { SOL_IP, IP_RETOPTS, 0, 4, nops } }, 1, 0, 6 },
		{ "a route record filled in", UDP, { { SOL_IP, IP_RETOPTS, 0, 8, rr } }, 1, 0, 7, 8 },
		{ "a raw send's options", RAW, { { SOL_IP, IP_RETOPTS, 0, 4, nops } }, 1, 0, 6 },
		{ "a ping's options", PING, { { SOL_IP, IP_RETOPTS, 0, 8, rr } }, 1, 0, 7, 8 },
		{ "only 40 bytes are read", UDP, { { SOL_IP, IP_RETOPTS, 0, 44, long_nops } }, 1, 0, 15 },
		{ "the second item replaces the first", UDP,
		  { { SOL_IP, IP_RETOPTS, 0, 8, rr }, { SOL_IP, IP_RETOPTS, 0, 4, nops } }, 2, 0, 6 },
		{ "a malformed option", UDP, { { SOL_IP, IP_RETOPTS, 0, 4, bad } }, 1, -EINVAL },
		{ "options then a bad item", PING, { { SOL_IP, IP_RETOPTS, 0, 4, nops }, { SOL_IP, IP_TTL, 0, 4 } }, 2,
		  -EINVAL },
	};
	for (const auto &c : cases) {
		u64 cbuf[16];
		u8 data[16] = {};
		struct msghdr m = {};
		struct sockaddr_in to = {};

		to.sin_family = AF_INET;
		to.sin_addr.s_addr = PEER;
		to.sin_port = __builtin_bswap16(5733);
		m.msg_name = &to;
		m.msg_namelen = sizeof(to);
		if (c.sender == PING)
			data[0] = ICMP_ECHO;
		struct kvec v = { data, sizeof(data) };
		if (c.nitems) {
			m.msg_control = cbuf;
			m.msg_controllen = send_items(cbuf, sizeof(cbuf), c.items, c.nitems);
		}
		m.msg_flags = MSG_DONTWAIT;
		const int before = atomic_read(&lp.watch(0).n);
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(tx[c.sender], &m, &v, 1, sizeof(data)),
			      c.ret ? c.ret : (int)sizeof(data));
		if (c.ret)
			continue;
		/* The first send waits for the peer's link-layer address. */
		for (int i = 0; i < 1000 && atomic_read(&lp.watch(0).n) == before; i++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, atomic_read(&lp.watch(0).n), before + 1);
		KTEST_CASE_EQ(t, c.name, (int)lp.watch(0).ihl, (int)c.ihl);
		if (c.rr_ptr) {
			KTEST_CASE_EQ(t, c.name, (int)lp.watch(0).opts[0], IPOPT_RR);
			KTEST_CASE_EQ(t, c.name, (int)lp.watch(0).opts[2], (int)c.rr_ptr);
			KTEST_CASE_EQ(t, c.name, memcmp(lp.watch(0).opts + 3, &LOCAL, sizeof(LOCAL)), 0);
		}
	}
	for (auto *s : tx)
		if (s)
			sock_release(s);
}

/*
 * The TOS option gives the socket the packet priority of its class, and a
 * stream keeps the two congestion-notification bits it already has.
 */
void tos_option_priority_and_congestion_bits(struct ktest *t)
{
	const struct {
		const char *what;
		int type, first_tos, tos;
		u8 want_tos;
		u32 want_priority;
	} cases[] = {
		{ "a datagram's interactive class", SOCK_DGRAM, -1, 0x10, 0x10, 6 },
		{ "a datagram's bulk class", SOCK_DGRAM, -1, 0x08, 0x08, 2 },
		{ "a datagram takes the congestion bits it is given", SOCK_DGRAM, -1, 0x13, 0x13, 6 },
		{ "a stream drops the congestion bits it is given", SOCK_STREAM, -1, 0x13, 0x10, 6 },
		{ "a stream keeps its own congestion bits", SOCK_STREAM, 0x02, 0x08, 0x0a, 2 },
		{ "back to best effort", SOCK_DGRAM, 0x10, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		struct socket *s = nullptr;
		KTEST_ASSERT(t, !sock_create_kern(&init_net, AF_INET, c.type, 0, &s));
		/* A congestion state as the stream's negotiation would leave it. */
		if (c.first_tos >= 0)
			inet_sk(s->sk)->tos = (u8)c.first_tos;
		int v = c.tos;
		KTEST_CASE_EQ(t, c.what, kernel_setsockopt(s, SOL_IP, IP_TOS, reinterpret_cast<char *>(&v), sizeof(v)), 0);
		KTEST_CASE_EQ(t, c.what, inet_sk(s->sk)->tos, c.want_tos);
		KTEST_CASE_EQ(t, c.what, s->sk->sk_priority, c.want_priority);
		sock_release(s);
	}
}

/*
 * Replacing a socket's IP options: senders copy the block under RCU
 * without the socket's lock, so the old one may go only after the new one
 * is published. A stream resyncs its segment size between the two; the
 * hook there runs every RCU callback queued so far and then sees whether
 * the block still published went back to the allocator (the next
 * allocation of its size on this processor gets it back).
 */
struct ip_options_rcu *ip_opts_published;
bool ip_opts_freed_while_published;

unsigned int sync_mss_after_callbacks(struct sock *sk, u32 pmtu)
{
	struct ip_options_rcu *published = inet_sk(sk)->inet_opt;

	if (published) {
		const size_t size = sizeof(*published) + published->opt.optlen;

		rcu_barrier();
		void *probe = kmalloc(size, GFP_KERNEL);

		if (probe == published)
			ip_opts_freed_while_published = true;
		kfree(probe);
		ip_opts_published = published;
	}
	return tcp_sync_mss(sk, pmtu);
}

void options_replaced_while_published(struct ktest *t)
{
	struct socket *s = nullptr;

	KTEST_ASSERT(t, !sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &s));
	inet_csk(s->sk)->icsk_sync_mss = sync_mss_after_callbacks;
	ip_opts_freed_while_published = false;
	/* No-operations and an end; then a record-route option replaces them. */
	static u8 nops[4] = { IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_END };
	static u8 rr[8] = { IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_END };
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_OPTIONS, reinterpret_cast<char *>(nops), sizeof(nops)), 0);
	KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IP, IP_OPTIONS, reinterpret_cast<char *>(rr), sizeof(rr)), 0);
	KTEST_EXPECT(t, ip_opts_published != nullptr);
	KTEST_EXPECT(t, !ip_opts_freed_while_published);
	KTEST_EXPECT_EQ(t, inet_sk(s->sk)->inet_opt->opt.optlen, 8);
	KTEST_EXPECT_EQ(t, inet_csk(s->sk)->icsk_ext_hdr_len, 8);
	inet_csk(s->sk)->icsk_sync_mss = tcp_sync_mss;
	sock_release(s);
}

/* The lengths, address families and sockets the multicast options refuse, each on a fresh socket. */
void multicast_option_refusals(struct ktest *t)
{
	struct group_source_req v6_group = {}, v6_source = {};
	auto *g = reinterpret_cast<struct sockaddr_in *>(&v6_group.gsr_group);
	auto *src = reinterpret_cast<struct sockaddr_in *>(&v6_group.gsr_source);

	g->sin_family = AF_INET6;
	g->sin_addr.s_addr = __builtin_bswap32(0xe0000105);
	src->sin_family = AF_INET;
	src->sin_addr.s_addr = __builtin_bswap32(0x7f000001);
	memcpy(&v6_source, &v6_group, sizeof(v6_group));
	reinterpret_cast<struct sockaddr_in *>(&v6_source.gsr_group)->sin_family = AF_INET;
	reinterpret_cast<struct sockaddr_in *>(&v6_source.gsr_source)->sin_family = AF_INET6;
	int ttl = 7;
	const struct {
		const char *what;
		int type, optname;
		void *val;
		unsigned int len;
		int want;
	} cases[] = {
		{ "a multicast TTL of no bytes", SOCK_DGRAM, IP_MULTICAST_TTL, &ttl, 0, -EINVAL },
		{ "a source join for an IPv6 group", SOCK_DGRAM, MCAST_JOIN_SOURCE_GROUP, &v6_group, sizeof(v6_group),
		  -EADDRNOTAVAIL },
		{ "a source block with an IPv6 source", SOCK_DGRAM, MCAST_BLOCK_SOURCE, &v6_source, sizeof(v6_source),
		  -EADDRNOTAVAIL },
		{ "a source leave for an IPv6 group", SOCK_DGRAM, MCAST_LEAVE_SOURCE_GROUP, &v6_group, sizeof(v6_group),
		  -EADDRNOTAVAIL },
		/* A connection has no memberships, whatever the length. */
		{ "a stream's join of no bytes", SOCK_STREAM, IP_ADD_MEMBERSHIP, &ttl, 0, -EPROTO },
		{ "a stream's source join of no bytes", SOCK_STREAM, MCAST_JOIN_SOURCE_GROUP, &ttl, 0, -EPROTO },
		{ "a join of no bytes", SOCK_DGRAM, IP_ADD_MEMBERSHIP, &ttl, 0, -EINVAL },
		{ "a multicast interface of no bytes", SOCK_DGRAM, IP_MULTICAST_IF, &ttl, 0, -EINVAL },
		/* An option IP does not have, of no bytes: nobody's. */
		{ "option 9 of no bytes", SOCK_DGRAM, 9, &ttl, 0, -ENOPROTOOPT },
	};
	for (const auto &c : cases) {
		struct socket *s = nullptr;

		KTEST_ASSERT(t, !sock_create_kern(&init_net, AF_INET, c.type, 0, &s));
		const u8 ttl_before = inet_sk(s->sk)->mc_ttl;

		KTEST_CASE_EQ(t, c.what, kernel_setsockopt(s, SOL_IP, c.optname, static_cast<char *>(c.val), c.len),
			      c.want);
		KTEST_CASE_EQ(t, c.what, inet_sk(s->sk)->mc_ttl, ttl_before);
		sock_release(s);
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

/*
 * The keyed hashes behind initial sequence numbers and port offsets, seen
 * from outside. A sequence number is hash + clock, so each call is
 * bracketed by two clock readings and the hash it implies is a short range:
 * the same inputs imply the same hash however far apart the calls are,
 * TCP's clock counts 64 ns steps and DCCP's nanoseconds over one hash, an
 * IPv6 number with source port 0 hashes exactly what the IPv6 port offset
 * does (the ports word is source << 16 + destination), every input changes
 * the result, and the key is drawn rather than left zero.
 */
struct HashRange {
	u32 lo, hi; /* modulo 2^32, lo up to hi */

	bool has(u32 x) const { return x - lo <= hi - lo; }
	bool overlaps(const HashRange &o) const { return has(o.lo) || o.has(lo); }
};

template <typename F> HashRange seq_hash(F call, unsigned int shift)
{
	unsigned long flags;

	local_irq_save(flags);
	const u64 t0 = ktime_get_real_ns();
	const u32 seq = (u32)call();
	const u64 t1 = ktime_get_real_ns();
	local_irq_restore(flags);
	return { seq - (u32)(t1 >> shift), seq - (u32)(t0 >> shift) };
}

void secure_sequence_hashes(struct ktest *t)
{
	const __be32 s4 = A(10, 1, 2, 3), d4 = A(192, 0, 2, 9);
	const __be32 s6[4] = { A(0x20, 1, 0x0d, 0xb8), 0, 0, A(0, 0, 0, 1) };
	const __be32 d6[4] = { A(0x20, 1, 0x0d, 0xb8), 0, A(0, 0, 0xff, 0), A(0, 0, 0, 2) };
	const __be16 sp = __builtin_bswap16(40000), dp = __builtin_bswap16(80);

	/* The first use draws the key: outside the bracketed calls. */
	(void)secure_ipv4_port_ephemeral(s4, d4, dp);

	auto tcp4 = [&](__be32 s, __be32 d, __be16 a, __be16 b) {
		return seq_hash([&] { return secure_tcp_sequence_number(s, d, a, b); }, 6);
	};
	auto tcp6 = [&](const __be32 *s, const __be32 *d, __be16 a, __be16 b) {
		return seq_hash([&] { return secure_tcpv6_sequence_number(s, d, a, b); }, 6);
	};
	const HashRange h4 = tcp4(s4, d4, sp, dp), h6 = tcp6(s6, d6, sp, dp);

	/* The same connection later: the clock moved, the hash did not. */
	msleep(20);
	KTEST_EXPECT(t, tcp4(s4, d4, sp, dp).overlaps(h4));
	KTEST_EXPECT(t, tcp6(s6, d6, sp, dp).overlaps(h6));
	{
		const u64 t0 = ktime_get_real_ns();
		const u32 a = secure_tcp_sequence_number(s4, d4, sp, dp);

		msleep(20);
		const u32 b = secure_tcp_sequence_number(s4, d4, sp, dp);
		const u64 t1 = ktime_get_real_ns();

		/* At least the 20 ms slept, at most what the clock saw, in 64 ns steps. */
		KTEST_EXPECT(t, b - a >= (u32)(20000000 >> 6) - 1 && b - a <= (u32)((t1 - t0) >> 6) + 1);
	}

	/* DCCP: the same hash over the nanosecond clock, within 48 bits. */
	auto dccp4 = [&] { return secure_dccp_sequence_number(s4, d4, sp, dp); };
	auto dccp6 = [&] { return secure_dccpv6_sequence_number(s6, d6, sp, dp); };
	KTEST_EXPECT(t, seq_hash(dccp4, 0).overlaps(h4));
	KTEST_EXPECT(t, seq_hash(dccp6, 0).overlaps(h6));
	KTEST_EXPECT(t, dccp4() >> 48 == 0 && dccp6() >> 48 == 0);

	/* The IPv6 port offset is the sequence hash with the destination port alone in the ports word. */
	const u32 off6 = secure_ipv6_port_ephemeral(s6, d6, dp);
	KTEST_EXPECT(t, tcp6(s6, d6, 0, dp).has(off6));
	KTEST_EXPECT(t, !tcp6(s6, d6, dp, 0).has(off6));
	KTEST_EXPECT_EQ(t, secure_ipv6_port_ephemeral(s6, d6, dp), off6);

	/* A key left zero would give the plain transform of the inputs. */
	const u32 off4 = secure_ipv4_port_ephemeral(s4, d4, dp);
	{
		u32 state[4] = { (u32)s4, (u32)d4, (u32)dp, 0 };
		const u32 zero_key[16] = {};

		md5_transform(state, zero_key);
		KTEST_EXPECT(t, off4 != state[0]);
	}
	KTEST_EXPECT_EQ(t, secure_ipv4_port_ephemeral(s4, d4, dp), off4);

	/* Each input counts: one changed at a time. */
	const __be32 s6b[4] = { s6[0], s6[1], s6[2], s6[3] ^ A(0, 0, 0, 4) };
	const __be32 d6b[4] = { d6[0], d6[1] ^ A(1, 0, 0, 0), d6[2], d6[3] };
	const __be16 spb = __builtin_bswap16(40001), dpb = __builtin_bswap16(443);
	struct {
		const char *name;
		HashRange tcp_v4, tcp_v6;
		bool offset_input; /* the port offsets take it too */
		u32 port_v4, port_v6;
	} cases[] = {
		{ "source address", tcp4(A(10, 1, 2, 4), d4, sp, dp), tcp6(s6b, d6, sp, dp),
		  true, secure_ipv4_port_ephemeral(A(10, 1, 2, 4), d4, dp), secure_ipv6_port_ephemeral(s6b, d6, dp) },
		{ "destination address", tcp4(s4, A(192, 0, 2, 8), sp, dp), tcp6(s6, d6b, sp, dp),
		  true, secure_ipv4_port_ephemeral(s4, A(192, 0, 2, 8), dp), secure_ipv6_port_ephemeral(s6, d6b, dp) },
		{ "source port", tcp4(s4, d4, spb, dp), tcp6(s6, d6, spb, dp), false, 0, 0 },
		{ "destination port", tcp4(s4, d4, sp, dpb), tcp6(s6, d6, sp, dpb),
		  true, secure_ipv4_port_ephemeral(s4, d4, dpb), secure_ipv6_port_ephemeral(s6, d6, dpb) },
	};
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.name, c.tcp_v4.overlaps(h4), false);
		KTEST_CASE_EQ(t, c.name, c.tcp_v6.overlaps(h6), false);
		if (!c.offset_input)
			continue;
		KTEST_CASE_EQ(t, c.name, c.port_v4 != off4, true);
		KTEST_CASE_EQ(t, c.name, c.port_v6 != off6, true);
	}
}

int registry_test_rcv(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

/* The kernel log since seq holds text. */
bool logged_since(u64 seq, const char *text)
{
	static char buf[4096], dict[64];

	ktest_log::since(seq, buf, sizeof(buf), dict, sizeof(dict));
	return strstr(buf, text) != nullptr;
}

/* The operations a new socket of type and protocol gets in net, or none when it cannot be made. */
const struct proto_ops *switch_answer(struct net *net, int type, int protocol, int *sk_protocol = nullptr)
{
	struct socket *sock;

	if (sock_create_kern(net, AF_INET, type, protocol, &sock))
		return nullptr;
	const struct proto_ops *ops = sock->ops;

	if (sk_protocol)
		*sk_protocol = sock->sk->sk_protocol;
	sock_release(sock);
	return ops;
}

/*
 * The protocol, offload and socket-type registries: a handler that does
 * not work in every namespace is refused even for a free number, a taken
 * number keeps its first handler, only the installed record can be
 * deleted; a switch entry of an invalid type or over a permanent one is
 * refused with its message, a new datagram entry is found behind the
 * permanent UDP one but before the built-in ping one, and a permanent
 * entry cannot be taken out.
 */
void protocol_registries(struct ktest *t)
{
	constexpr unsigned char FREE = 253; /* experimental: nothing registers it */
	static const struct net_protocol no_netns = { .handler = registry_test_rcv };
	static const struct net_protocol mine = { .handler = registry_test_rcv, .netns_ok = 1 };
	static const struct net_protocol other = { .handler = registry_test_rcv, .netns_ok = 1 };
	static const struct net_offload off_a = {}, off_b = {};

	KTEST_ASSERT(t, READ_ONCE(inet_protos[FREE]) == nullptr);
	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, inet_add_protocol(&no_netns, FREE), -EINVAL);
	KTEST_EXPECT(t, READ_ONCE(inet_protos[FREE]) == nullptr);
	KTEST_EXPECT(t, logged_since(seq, "Protocol 253 is not namespace aware, cannot register."));

	const struct net_protocol *udp = READ_ONCE(inet_protos[IPPROTO_UDP]);
	KTEST_EXPECT_EQ(t, inet_add_protocol(&mine, IPPROTO_UDP), -1);
	KTEST_EXPECT(t, READ_ONCE(inet_protos[IPPROTO_UDP]) == udp);
	KTEST_EXPECT_EQ(t, inet_add_protocol(&mine, FREE), 0);
	KTEST_EXPECT_EQ(t, inet_add_protocol(&other, FREE), -1);
	KTEST_EXPECT_EQ(t, inet_del_protocol(&other, FREE), -1);
	KTEST_EXPECT(t, READ_ONCE(inet_protos[FREE]) == &mine);
	KTEST_EXPECT_EQ(t, inet_del_protocol(&mine, FREE), 0);
	KTEST_EXPECT(t, READ_ONCE(inet_protos[FREE]) == nullptr);

	KTEST_EXPECT_EQ(t, inet_add_offload(&off_a, FREE), 0);
	KTEST_EXPECT_EQ(t, inet_add_offload(&off_b, FREE), -1);
	KTEST_EXPECT_EQ(t, inet_del_offload(&off_b, FREE), -1);
	KTEST_EXPECT(t, READ_ONCE(inet_offloads[FREE]) == &off_a);
	KTEST_EXPECT_EQ(t, inet_del_offload(&off_a, FREE), 0);
	KTEST_EXPECT(t, READ_ONCE(inet_offloads[FREE]) == nullptr);

	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	write_seqlock(&net->ipv4.ping_group_range_lock);
	net->ipv4.ping_group_range[0] = make_kgid(&init_user_ns, 0);
	net->ipv4.ping_group_range[1] = make_kgid(&init_user_ns, 0);
	write_sequnlock(&net->ipv4.ping_group_range_lock);
	static struct inet_protosw bad_type = { .type = SOCK_MAX, .protocol = IPPROTO_UDP, .prot = &udp_prot,
						.ops = &inet_dgram_ops, .flags = 0 };
	static struct inet_protosw over_tcp = { .type = SOCK_STREAM, .protocol = IPPROTO_TCP, .prot = &tcp_prot,
						.ops = &inet_dgram_ops, .flags = 0 };
	static struct inet_protosw new_ping = { .type = SOCK_DGRAM, .protocol = IPPROTO_ICMP, .prot = &ping_prot,
						.ops = &inet_dgram_ops, .flags = 0 };
	static struct inet_protosw unlinked_perm = { .type = SOCK_DGRAM, .protocol = 200, .prot = &udp_prot,
						     .ops = &inet_dgram_ops, .flags = INET_PROTOSW_PERMANENT };
	const struct proto_ops *ping_ops = switch_answer(net, SOCK_DGRAM, IPPROTO_ICMP);
	KTEST_ASSERT(t, ping_ops && ping_ops != &inet_dgram_ops);

	seq = ktest_log::seq_now();
	inet_register_protosw(&bad_type);
	KTEST_EXPECT(t, logged_since(seq, "IPv4: Ignoring attempt to register invalid socket type 11"));
	inet_register_protosw(&over_tcp);
	KTEST_EXPECT(t, logged_since(seq, "IPv4: Attempt to override permanent protocol 6"));
	KTEST_EXPECT(t, switch_answer(net, SOCK_STREAM, IPPROTO_TCP) == &inet_stream_ops);
	inet_unregister_protosw(&unlinked_perm);
	KTEST_EXPECT(t, logged_since(seq, "IPv4: Attempt to unregister permanent protocol 200"));

	inet_register_protosw(&new_ping);
	int proto = -1;
	KTEST_EXPECT(t, switch_answer(net, SOCK_DGRAM, IPPROTO_ICMP) == &inet_dgram_ops);
	/* The wild card still finds the permanent UDP entry first. */
	KTEST_EXPECT(t, switch_answer(net, SOCK_DGRAM, 0, &proto) == &inet_dgram_ops);
	KTEST_EXPECT_EQ(t, proto, IPPROTO_UDP);
	inet_unregister_protosw(&new_ping);
	KTEST_EXPECT(t, switch_answer(net, SOCK_DGRAM, IPPROTO_ICMP) == ping_ops);
}

/* A UDP socket's cached route with a reference of the caller's own, or none. */
struct dst_entry *cached_route(struct socket *sock)
{
	return sk_dst_get(sock->sk);
}

int connect_to(struct socket *sock, __be32 addr, u16 port, int family = AF_INET, int len = sizeof(sockaddr_in))
{
	struct sockaddr_in sin = {};

	sin.sin_family = (sa_family_t)family;
	sin.sin_addr.s_addr = addr;
	sin.sin_port = __builtin_bswap16(port);
	return kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&sin), len, 0);
}

/*
 * Connecting an IPv4 datagram socket over the loopback of a namespace of
 * the case's own: malformed addresses change nothing, an unrouted peer is
 * counted, a broadcast peer needs SO_BROADCAST, the source is filled from
 * the route, and every cached route the connect or the lock's release
 * replaces forgets the transmit queue picked for the old one.
 */
void datagram_connect_rules(struct ktest *t)
{
	constexpr __be32 LO = A(127, 0, 0, 1), LO_BCAST = A(127, 255, 255, 255);
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct socket *u = nullptr;
	KTEST_ASSERT(t, sock_create_kern(tn.net(), AF_INET, SOCK_DGRAM, IPPROTO_UDP, &u) == 0);
	struct sock *sk = u->sk;
	struct inet_sock *inet = inet_sk(sk);

	KTEST_EXPECT_EQ(t, connect_to(u, LO, 9, AF_INET, sizeof(struct sockaddr_in) - 1), -EINVAL);
	const long noroutes = tn.stat(IPSTATS_MIB_OUTNOROUTES);
	KTEST_EXPECT_EQ(t, connect_to(u, A(10, 9, 9, 9), 9), -ENETUNREACH);
	KTEST_EXPECT_EQ(t, tn.stat(IPSTATS_MIB_OUTNOROUTES), noroutes + 1);
	KTEST_EXPECT(t, sk->sk_state != TCP_ESTABLISHED);

	sk->sk_tx_queue_mapping = 3;
	KTEST_ASSERT(t, connect_to(u, LO, 9) == 0);
	KTEST_EXPECT_EQ(t, sk->sk_state, TCP_ESTABLISHED);
	KTEST_EXPECT_EQ(t, inet->inet_saddr, LO);
	KTEST_EXPECT_EQ(t, inet->inet_rcv_saddr, LO);
	KTEST_EXPECT_EQ(t, inet->inet_daddr, LO);
	KTEST_EXPECT(t, sk->sk_txhash != 0);
	KTEST_EXPECT_EQ(t, sk->sk_tx_queue_mapping, -1);
	struct dst_entry *first = cached_route(u);
	KTEST_EXPECT(t, first != nullptr);

	/* Refused before anything is touched: the route and its queue stay. */
	sk->sk_tx_queue_mapping = 3;
	KTEST_EXPECT_EQ(t, connect_to(u, LO, 9, AF_INET6), -EAFNOSUPPORT);
	struct dst_entry *now = cached_route(u);
	KTEST_EXPECT(t, now == first);
	dst_release(now);
	KTEST_EXPECT_EQ(t, sk->sk_tx_queue_mapping, 3);

	/* Refused after the route was dropped: none cached, the old peer kept. */
	KTEST_EXPECT_EQ(t, connect_to(u, LO_BCAST, 9), -EACCES);
	now = cached_route(u);
	KTEST_EXPECT(t, now == nullptr);
	dst_release(now);
	KTEST_EXPECT_EQ(t, sk->sk_tx_queue_mapping, -1);
	KTEST_EXPECT_EQ(t, inet->inet_daddr, LO);
	KTEST_EXPECT_EQ(t, sk->sk_state, TCP_ESTABLISHED);
	int one = 1;
	KTEST_ASSERT(t, kernel_setsockopt(u, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char *>(&one), sizeof(one)) ==
				0);
	KTEST_EXPECT_EQ(t, connect_to(u, LO_BCAST, 9), 0);
	KTEST_EXPECT_EQ(t, inet->inet_daddr, LO_BCAST);

	/* A route gone stale while the socket was owned is renewed when its lock is let go. */
	KTEST_ASSERT(t, connect_to(u, LO, 9) == 0);
	struct dst_entry *before = cached_route(u);
	KTEST_ASSERT(t, before != nullptr);
	sk->sk_tx_queue_mapping = 3;
	lock_sock(sk);
	rt_cache_flush(tn.net());
	release_sock(sk);
	now = cached_route(u);
	KTEST_EXPECT(t, now != nullptr && now != before);
	dst_release(now);
	dst_release(before);
	KTEST_EXPECT_EQ(t, sk->sk_tx_queue_mapping, -1);

	/* With no route left to the peer, none is cached. */
	const int lo = tn.net()->loopback_dev->ifindex;
	KTEST_ASSERT(t, add_address(tn.net(), lo, A(10, 5, 0, 1), 24) == 0);
	struct socket *v = nullptr;
	KTEST_ASSERT(t, sock_create_kern(tn.net(), AF_INET, SOCK_DGRAM, IPPROTO_UDP, &v) == 0);
	KTEST_EXPECT_EQ(t, connect_to(v, A(10, 5, 0, 2), 9), 0);
	now = cached_route(v);
	KTEST_EXPECT(t, now != nullptr);
	dst_release(now);
	KTEST_ASSERT(t, del_address(tn.net(), lo, A(10, 5, 0, 1), 24) == 0);
	lock_sock(v->sk);
	release_sock(v->sk);
	now = cached_route(v);
	KTEST_EXPECT(t, now == nullptr);
	dst_release(now);
	sock_release(v);

	dst_release(first);
	sock_release(u);
}

/*
 * A stream socket whose connect was refused while it waited is not
 * connected: shutting it down says so, and a later connect is not told
 * it already is.
 */
void shutdown_after_a_refused_connect(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct socket *c = nullptr;
	KTEST_ASSERT(t, sock_create_kern(tn.net(), AF_INET, SOCK_STREAM, IPPROTO_TCP, &c) == 0);
	/* Only 0, 1 and 2 say what to shut down; any other int, the largest too, is refused. */
	static const int refused_how[] = { -1, 3, 0x7fffffff, (int)0x80000000 };
	for (int how : refused_how)
		KTEST_EXPECT_EQ(t, c->ops->shutdown(c, how), -EINVAL);
	KTEST_EXPECT_EQ(t, c->sk->sk_shutdown, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = A(127, 0, 0, 1);
	sin.sin_port = __builtin_bswap16(9); /* nothing listens */
	KTEST_EXPECT_EQ(t, kernel_connect(c, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), O_NONBLOCK),
			-EINPROGRESS);
	for (int i = 0; i < 1000 && READ_ONCE(c->sk->sk_state) != TCP_CLOSE; i++)
		msleep(1);
	KTEST_ASSERT(t, READ_ONCE(c->sk->sk_state) == TCP_CLOSE);
	KTEST_EXPECT_EQ(t, kernel_sock_shutdown(c, SHUT_RDWR), -ENOTCONN);
	KTEST_EXPECT_EQ(t, kernel_connect(c, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), O_NONBLOCK),
			-EINVAL);
	sock_release(c);
}

/*
 * The destructor of an IPv4 socket frees its options and routes only for a
 * socket that is done with them: a stream socket not closed (a connection
 * some path still drives) is refused with a message and keeps them.
 */
void destructor_spares_a_live_connection(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct socket *c = nullptr;
	KTEST_ASSERT(t, sock_create_kern(tn.net(), AF_INET, SOCK_STREAM, IPPROTO_TCP, &c) == 0);
	struct sock *sk = c->sk;
	struct inet_sock *inet = inet_sk(sk);
	unsigned char nops[4] = { IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP, IPOPT_NOOP };
	struct ip_options_rcu *opt = nullptr;

	KTEST_ASSERT(t, ip_options_get(tn.net(), &opt, nops, sizeof(nops)) == 0);
	lock_sock(sk);
	rcu_assign_pointer(inet->inet_opt, opt);
	sk->sk_state = TCP_ESTABLISHED;
	sock_set_flag(sk, SOCK_DEAD);
	const u64 seq = ktest_log::seq_now();

	inet_sock_destruct(sk);
	KTEST_EXPECT(t, rcu_access_pointer(inet->inet_opt) == opt);
	KTEST_EXPECT(t, logged_since(seq, "Attempt to release TCP socket in state 1"));
	/* Back to an unused socket, released the ordinary way (which frees the options). */
	sock_reset_flag(sk, SOCK_DEAD);
	sk->sk_state = TCP_CLOSE;
	release_sock(sk);
	sock_release(c);
}

} // namespace

KTEST_SUITE(inet, KTEST_CASE(ip_header_checksum), KTEST_CASE(fib_trie_longest_match), KTEST_CASE(fib_trie_request_errors),
	    KTEST_CASE(fib_trie_random_against_plain_search), KTEST_CASE(loopback_address_and_routes),
	    KTEST_CASE(output_routes), KTEST_CASE(statistics_files), KTEST_CASE(igmp_messages_checked_for_snooping),
	    KTEST_CASE(igmp_robustness_setting_above_a_byte), KTEST_CASE(igmp_leave_by_an_address_gone),
	    KTEST_CASE(igmp_query_partly_in_a_page), KTEST_CASE(igmp_group_hash_freed_with_its_interface),
	    KTEST_CASE(igmp_query_racing_the_last_leave),
	    KTEST_CASE(user_program_inet_sock), KTEST_CASE(user_program_udplite_sock),
	    KTEST_CASE(user_program_reuseport), KTEST_CASE(reuseport_groups_grow_select_and_refuse),
	    KTEST_CASE(user_program_32_bit_options), KTEST_CASE(user_program_tx_timestamps),
	    KTEST_CASE(udp_destroyed_through_diagnostics), KTEST_CASE(send_control_messages),
	    KTEST_CASE(tos_option_priority_and_congestion_bits),
	    KTEST_CASE(options_replaced_while_published), KTEST_CASE(multicast_option_refusals), KTEST_CASE(send_options_item),
	    KTEST_CASE(secure_sequence_hashes),
	    KTEST_CASE(shutdown_after_a_refused_connect), KTEST_CASE(destructor_spares_a_live_connection),
	    KTEST_CASE(protocol_registries),
	    KTEST_CASE(datagram_connect_rules));
