/*
 * The FIB's /proc/net files of a namespace of the cases' own: "fib_trie"
 * drawing a table's trie (its node, leaves and entries with scope, type and
 * TOS) under the table headings, and "fib_triestat" with a table's size
 * statistics, an empty table's, and the lookup counters moving by the
 * lookups made; nodes doubled and halved as routes come and go; a node's
 * suffix length following its routes out (lookups that miss stop
 * backtracking through it); the FIB lookup protocol (NETLINK_FIB_LOOKUP) with a
 * table of lookups, refused tables and malformed requests left unanswered;
 * and a route dump that resumes inside a leaf.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/string.h>
#include <varno/kstrtox.h>
#include <uapi/varno/rtnetlink.h>
#include <net/ip_fib.h>
#include "ktest_testnet.h"
#include "ktest_netproc.h"

namespace {

constexpr __be32 ip4(u32 a, u32 b, u32 c, u32 d)
{
	return __builtin_bswap32(a << 24 | b << 16 | c << 8 | d);
}

constexpr u32 TABLE = 1000, EMPTY_TABLE = 1001;

struct Route {
	__be32 dst;
	u8 plen, tos, type, scope;
};

/* "ip route add|del" of r in table tb over the loopback device: the acknowledgement's error. */
int route_request(struct net *net, u16 msg, const Route &r, u32 tb)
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
	} m = {};
	bool with_dev = r.type == RTN_UNICAST;

	m.h.nlmsg_len = with_dev ? sizeof(m) : __builtin_offsetof(decltype(m), a3);
	m.h.nlmsg_type = msg;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (msg == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0);
	m.rt.rtm_family = AF_INET;
	m.rt.rtm_dst_len = r.plen;
	m.rt.rtm_tos = r.tos;
	m.rt.rtm_table = RT_TABLE_UNSPEC;
	m.rt.rtm_protocol = ROUTE_PROTO_STATIC;
	m.rt.rtm_scope = r.scope;
	m.rt.rtm_type = r.type;
	m.a1 = { NLA_HDRLEN + 4, RTA_DST };
	m.dst = r.dst;
	m.a2 = { NLA_HDRLEN + 4, RTA_TABLE };
	m.table = tb;
	m.a3 = { NLA_HDRLEN + 4, RTA_OIF };
	m.oif = (u32)net->loopback_dev->ifindex;
	return rtnl_request(net, &m, m.h.nlmsg_len);
}

const Route ROUTES[] = {
	{ ip4(10, 0, 0, 0), 32, 0, RTN_UNICAST, RT_SCOPE_LINK },
	{ ip4(10, 0, 0, 1), 32, 0, RTN_UNICAST, RT_SCOPE_LINK },
	{ ip4(10, 0, 0, 1), 32, 0x10, RTN_UNICAST, RT_SCOPE_LINK },
	{ ip4(10, 0, 0, 0), 24, 0, RTN_BLACKHOLE, RT_SCOPE_UNIVERSE },
};

/* The part of text from a table's heading up to the next heading or blank line (or the end). */
const char *section(char *text, const char *heading)
{
	char *at = strstr(text, heading);

	if (!at)
		return "";
	char *end = at + strlen(heading);
	for (;;) {
		char *nl = strchr(end, '\n');
		if (!nl || !nl[1])
			break;
		/* Headings start a line without leading blanks and end with a colon; a blank line ends a table too. */
		char *line = nl + 1;
		char *eol = strchr(line, '\n');
		if (line[0] == '\n')
			break;
		if (line[0] != ' ' && line[0] != '\t' && eol && eol > line && eol[-1] == ':' &&
		    !strchr(line, '='))
			break;
		end = nl + 1;
	}
	char *nl = strchr(end, '\n');
	if (nl)
		nl[1] = 0;
	return at;
}

void fib_trie_draws_the_trie(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	for (const Route &r : ROUTES)
		KTEST_ASSERT(t, route_request(net, RTM_NEWROUTE, r, TABLE) == 0);

	static char buf[8192];
	net_proc(net, "fib_trie", buf, sizeof(buf));
	/* The namespace's own local routes sit in the merged trie, under both headings. */
	KTEST_EXPECT(t, strstr(buf, "Main:\n"));
	KTEST_EXPECT(t, strstr(buf, "Local:\n"));
	const char *lo = strstr(buf, "|-- 127.0.0.1\n");
	KTEST_EXPECT(t, lo && strstr(lo, "/32 host LOCAL\n"));
	/* Two /32 keys alone make one node of one index bit, the leaves one level down, entries below them. */
	KTEST_EXPECT_STREQ(t, section(buf, "Id 1000:\n"),
			   "Id 1000:\n"
			   "  +-- 10.0.0.0/31 1 0 0\n"
			   "     |-- 10.0.0.0\n"
			   "        /32 link UNICAST\n"
			   "        /24 universe BLACKHOLE\n"
			   "     |-- 10.0.0.1\n"
			   "        /32 link UNICAST tos=16\n"
			   "        /32 link UNICAST\n");

	/* One key alone is a leaf at the top. */
	for (const Route &r : ROUTES)
		if (r.dst == ip4(10, 0, 0, 1))
			KTEST_ASSERT(t, route_request(net, RTM_DELROUTE, r, TABLE) == 0);
	net_proc(net, "fib_trie", buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, section(buf, "Id 1000:\n"),
			   "Id 1000:\n"
			   "  |-- 10.0.0.0\n"
			   "     /32 link UNICAST\n"
			   "     /24 universe BLACKHOLE\n");
}

/* The number after "name" in text, or ~0. */
unsigned int counter(const char *text, const char *name)
{
	const char *at = strstr(text, name);
	unsigned int v = ~0u;

	if (at && sscanf(at + strlen(name), "%u", &v) != 1)
		v = ~0u;
	return v;
}

void fib_triestat_counts(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	for (const Route &r : ROUTES)
		KTEST_ASSERT(t, route_request(net, RTM_NEWROUTE, r, TABLE) == 0);
	/* A table whose only route went: no leaves, average depth 0. */
	const Route gone = { ip4(10, 5, 0, 0), 16, 0, RTN_BLACKHOLE, RT_SCOPE_UNIVERSE };
	KTEST_ASSERT(t, route_request(net, RTM_NEWROUTE, gone, EMPTY_TABLE) == 0);
	KTEST_ASSERT(t, route_request(net, RTM_DELROUTE, gone, EMPTY_TABLE) == 0);

	static char buf[8192], copy[8192];
	net_proc(net, "fib_triestat", buf, sizeof(buf));
	KTEST_EXPECT(t, !strncmp(buf, "Basic info: size of leaf: ", 26));
	memcpy(copy, buf, sizeof(copy));
	KTEST_EXPECT_STREQ(t, section(copy, "Id 1000:\n"),
			   "Id 1000:\n"
			   "\tAver depth:     1.00\n"
			   "\tMax depth:      1\n"
			   "\tLeaves:         2\n"
			   "\tPrefixes:       4\n"
			   "\tInternal nodes: 1\n"
			   "\t  1: 1\n"
			   "\tPointers: 2\n"
			   "Null ptrs: 0\n"
			   "Total size: 1  kB\n");
	memcpy(copy, buf, sizeof(copy));
	KTEST_EXPECT_STREQ(t, section(copy, "Id 1001:\n"),
			   "Id 1001:\n"
			   "\tAver depth:     0.00\n"
			   "\tMax depth:      0\n"
			   "\tLeaves:         0\n"
			   "\tPrefixes:       0\n"
			   "\tInternal nodes: 0\n"
			   "\t\n"
			   "\tPointers: 0\n"
			   "Null ptrs: 0\n"
			   "Total size: 0  kB\n");

	/* The counters of table 1000 after lookups of our own (nothing else looks there). */
	struct fib_table *tb = fib_get_table(net, TABLE);
	KTEST_ASSERT(t, tb);
	const char *at = strstr(buf, "Id 1000:\n");
	KTEST_ASSERT(t, at);
	const unsigned int gets = counter(at, "gets = "), passed = counter(at, "semantic match passed = "),
			   miss = counter(at, "semantic match miss = ");
	static const struct {
		const char *name;
		__be32 daddr;
		u8 tos;
		int err;
		int passed, miss;
	} rows[] = {
		{ "a /32", ip4(10, 0, 0, 1), 0, 0, 1, 0 },
		{ "the /32 of its TOS", ip4(10, 0, 0, 1), 0x10, 0, 1, 0 },
		{ "the blackhole /24", ip4(10, 0, 0, 77), 0, -EINVAL, 1, 0 },
		{ "outside every prefix of the leaf it reaches", ip4(10, 0, 1, 1), 0, -EAGAIN, 0, 1 },
	};
	int want_passed = 0, want_miss = 0;
	for (const auto &r : rows) {
		struct flowi4 fl4 = {};
		struct fib_result res = {};

		fl4.daddr = r.daddr;
		fl4.flowi4_tos = r.tos;
		rcu_read_lock();
		KTEST_CASE_EQ(t, r.name, fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF), r.err);
		rcu_read_unlock();
		want_passed += r.passed;
		want_miss += r.miss;
	}
	net_proc(net, "fib_triestat", buf, sizeof(buf));
	at = strstr(buf, "Id 1000:\n");
	KTEST_ASSERT(t, at);
	KTEST_EXPECT_EQ(t, counter(at, "gets = "), gets + 4);
	KTEST_EXPECT_EQ(t, counter(at, "semantic match passed = "), passed + (unsigned int)want_passed);
	KTEST_EXPECT_EQ(t, counter(at, "semantic match miss = "), miss + (unsigned int)want_miss);
	KTEST_EXPECT(t, strstr(at, "\nCounters:\n---------\n"));
	KTEST_EXPECT(t, counter(at, "null node hit= ") != ~0u && counter(at, "skipped node resize = ") != ~0u);
}

/* The number after label in the table's section of fib_triestat, or ~0. */
unsigned int triestat_of(struct net *net, const char *heading, const char *label)
{
	static char buf[8192];

	net_proc(net, "fib_triestat", buf, sizeof(buf));
	const char *at = strstr(buf, heading);
	return at ? counter(at, label) : ~0u;
}

/*
 * Nodes grow with their children and shrink as they go: 256 host routes
 * under one /24 end in one node of 8 index bits with every leaf one level
 * down; back to two routes, one node of one bit. Every route stays found.
 */
void nodes_grow_and_shrink(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	auto host = [](u32 i) { return Route{ ip4(10, 1, 0, i), 32, 0, RTN_UNICAST, RT_SCOPE_LINK }; };
	int refused = 0;
	for (u32 i = 0; i < 256; i++)
		refused += route_request(net, RTM_NEWROUTE, host(i), TABLE) != 0;
	KTEST_ASSERT(t, refused == 0);
	struct fib_table *tb = fib_get_table(net, TABLE);
	KTEST_ASSERT(t, tb);
	auto found = [&](__be32 addr) {
		struct flowi4 fl4 = {};
		struct fib_result res = {};

		fl4.daddr = addr;
		rcu_read_lock();
		int err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
		rcu_read_unlock();
		return err == 0 && res.prefixlen == 32;
	};
	int missing = 0;
	for (u32 i = 0; i < 256; i++)
		missing += !found(ip4(10, 1, 0, i));
	KTEST_EXPECT_EQ(t, missing, 0);
	KTEST_EXPECT(t, !found(ip4(10, 1, 1, 0)));
	KTEST_EXPECT_EQ(t, triestat_of(net, "Id 1000:\n", "Internal nodes: "), 1u);
	KTEST_EXPECT_EQ(t, triestat_of(net, "Id 1000:\n", "Max depth:      "), 1u);
	static char buf[8192];
	net_proc(net, "fib_trie", buf, sizeof(buf));
	const char *at = strstr(buf, "Id 1000:\n");
	KTEST_EXPECT(t, at && !strncmp(at, "Id 1000:\n  +-- 10.1.0.0/24 8 0 0\n", 33));

	for (u32 i = 2; i < 256; i++)
		refused += route_request(net, RTM_DELROUTE, host(i), TABLE) != 0;
	KTEST_EXPECT_EQ(t, refused, 0);
	KTEST_EXPECT(t, found(ip4(10, 1, 0, 0)) && found(ip4(10, 1, 0, 1)));
	missing = 0;
	for (u32 i = 2; i < 256; i++)
		missing += found(ip4(10, 1, 0, i));
	KTEST_EXPECT_EQ(t, missing, 0);
	net_proc(net, "fib_trie", buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, section(buf, "Id 1000:\n"),
			   "Id 1000:\n"
			   "  +-- 10.1.0.0/31 1 0 0\n"
			   "     |-- 10.1.0.0\n"
			   "        /32 link UNICAST\n"
			   "     |-- 10.1.0.1\n"
			   "        /32 link UNICAST\n");
}

/*
 * A node's suffix length follows its routes out: with a /16 gone from a node
 * whose other leaves hold only /32s, lookups that miss there stop at once
 * instead of backtracking through the node for a shorter prefix no longer
 * below it; the /16 back, they find it again.
 */
void suffix_lengths_follow_removals(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	const Route wide = { ip4(10, 0, 0, 0), 16, 0, RTN_UNICAST, RT_SCOPE_LINK };
	KTEST_ASSERT(t, route_request(net, RTM_NEWROUTE, wide, TABLE) == 0);
	for (u32 i = 1; i < 4; i++)
		KTEST_ASSERT(t, route_request(net, RTM_NEWROUTE, Route{ ip4(10, 0, i, 0), 32, 0, RTN_UNICAST,
									  RT_SCOPE_LINK }, TABLE) == 0);
	struct fib_table *tb = fib_get_table(net, TABLE);
	KTEST_ASSERT(t, tb);
	auto match = [&](__be32 addr) {
		struct flowi4 fl4 = {};
		struct fib_result res = {};

		fl4.daddr = addr;
		rcu_read_lock();
		int err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
		rcu_read_unlock();
		return err ? err : res.prefixlen;
	};
	static const struct {
		const char *name;
		__be32 daddr;
	} misses[] = {
		{ "an empty slot of the node", ip4(10, 0, 0, 77) },
		{ "beside a /32 of the node", ip4(10, 0, 1, 77) },
	};

	KTEST_ASSERT(t, route_request(net, RTM_DELROUTE, wide, TABLE) == 0);
	unsigned int before = triestat_of(net, "Id 1000:\n", "backtracks = ");
	for (const auto &m : misses)
		KTEST_CASE_EQ(t, m.name, match(m.daddr), -EAGAIN);
	KTEST_EXPECT_EQ(t, triestat_of(net, "Id 1000:\n", "backtracks = "), before);
	KTEST_EXPECT_EQ(t, match(ip4(10, 0, 3, 0)), 32);

	KTEST_ASSERT(t, route_request(net, RTM_NEWROUTE, wide, TABLE) == 0);
	for (const auto &m : misses)
		KTEST_CASE_EQ(t, m.name, match(m.daddr), 16);
}

/* One request of the FIB lookup protocol from a socket of net: 1 and the answer, 0 when none came. */
int fib_lookup_request(struct net *net, const struct fib_result_nl &q, size_t body, u32 claimed_len,
		       struct fib_result_nl *answer)
{
	struct {
		struct nlmsghdr h;
		struct fib_result_nl frn;
	} m = {}, ans = {};
	struct socket *sock;
	struct sockaddr_nl sa = { AF_NETLINK, 0, 0, 0 };
	struct msghdr mh = {};
	struct kvec v = { &m, NLMSG_HDRLEN + body };
	int got = 0;

	m.h.nlmsg_len = claimed_len ? claimed_len : (u32)(NLMSG_HDRLEN + body);
	m.h.nlmsg_type = 1;
	m.h.nlmsg_flags = NLM_F_REQUEST;
	m.h.nlmsg_seq = 77;
	m.frn = q;
	if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_FIB_LOOKUP, &sock))
		return -1;
	mh.msg_name = &sa;
	mh.msg_namelen = sizeof(sa);
	if (kernel_sendmsg(sock, &mh, &v, 1, v.iov_len) >= 0) {
		struct msghdr rh = {};
		struct kvec rv = { &ans, sizeof(ans) };

		if (kernel_recvmsg(sock, &rh, &rv, 1, sizeof(ans), MSG_DONTWAIT) == (int)sizeof(ans) &&
		    ans.h.nlmsg_seq == 77 && ans.h.nlmsg_len == sizeof(ans)) {
			*answer = ans.frn;
			got = 1;
		}
	}
	sock_release(sock);
	return got;
}

/* The FIB lookup protocol: lookups in a table by address and TOS, answered with what matched. */
void lookup_protocol(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	constexpr u32 SMALL_TABLE = 100;
	for (const Route &r : ROUTES)
		KTEST_ASSERT(t, route_request(net, RTM_NEWROUTE, r, SMALL_TABLE) == 0);
	const Route in_main = { ip4(10, 66, 0, 0), 16, 0, RTN_UNREACHABLE, RT_SCOPE_UNIVERSE };
	KTEST_ASSERT(t, route_request(net, RTM_NEWROUTE, in_main, RT_TABLE_MAIN) == 0);

	static const struct {
		const char *name;
		__be32 addr;
		u8 tos, table;
		size_t body;
		u32 claimed_len;
		bool answered;
		int err;
		u8 tb_id, prefixlen, type, scope;
	} rows[] = {
		{ "a /32 of the table", ip4(10, 0, 0, 1), 0, 100, 20, 0, true, 0, 100, 32, RTN_UNICAST, RT_SCOPE_LINK },
		{ "the /32 of its TOS", ip4(10, 0, 0, 1), 0x10, 100, 20, 0, true, 0, 100, 32, RTN_UNICAST,
		  RT_SCOPE_LINK },
		{ "the blackhole /24", ip4(10, 0, 0, 9), 0, 100, 20, 0, true, -EINVAL, 100, 0, 0, 0 },
		{ "nothing matches", ip4(10, 9, 9, 9), 0, 100, 20, 0, true, -EAGAIN, 100, 0, 0, 0 },
		{ "table 0 is the main table", ip4(10, 66, 1, 1), 0, 0, 20, 0, true, -EHOSTUNREACH, RT_TABLE_MAIN, 0, 0,
		  0 },
		{ "a table that does not exist", ip4(10, 0, 0, 1), 0, 77, 20, 0, true, -ENOENT, 0, 0, 0, 0 },
		{ "a record shorter than the lookup's", ip4(10, 0, 0, 1), 0, 100, 16, 0, false, 0, 0, 0, 0, 0 },
		{ "a length beyond the message", ip4(10, 0, 0, 1), 0, 100, 20, 200, false, 0, 0, 0, 0, 0 },
	};
	for (const auto &r : rows) {
		struct fib_result_nl q = {}, a = {};

		q.fl_addr = r.addr;
		q.fl_tos = r.tos;
		q.tb_id_in = r.table;
		KTEST_CASE_EQ(t, r.name, fib_lookup_request(net, q, r.body, r.claimed_len, &a), r.answered ? 1 : 0);
		if (!r.answered)
			continue;
		KTEST_CASE_EQ(t, r.name, a.err, r.err);
		KTEST_CASE_EQ(t, r.name, a.fl_addr, r.addr);
		KTEST_CASE_EQ(t, r.name, a.tb_id, r.tb_id);
		KTEST_CASE_EQ(t, r.name, a.prefixlen, r.prefixlen);
		KTEST_CASE_EQ(t, r.name, a.type, r.type);
		KTEST_CASE_EQ(t, r.name, a.scope, r.scope);
	}
}

/*
 * A route dump (RTM_GETROUTE) too big for one message buffer: one leaf of
 * 272 entries (10.20.0.0 with every prefix length from 16 to 32 and each of
 * the 16 TOS values) and the leaf after it; each dump call that fills its
 * buffer inside the big leaf resumes with the next entry there, so every
 * entry comes exactly once. A dump asking for cached routes gets none.
 */
void route_dump_resumes_inside_a_leaf(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	constexpr __be32 BIG = ip4(10, 20, 0, 0), NEXT = ip4(10, 21, 0, 0);
	for (u8 plen = 16; plen <= 32; plen++)
		for (u8 tos = 0; tos <= 0x1E; tos += 2)
			KTEST_ASSERT(t, route_request(net, RTM_NEWROUTE, { BIG, plen, tos, RTN_UNICAST, RT_SCOPE_LINK },
						      TABLE) == 0);
	KTEST_ASSERT(t, route_request(net, RTM_NEWROUTE, { NEXT, 24, 0, RTN_UNICAST, RT_SCOPE_LINK }, TABLE) == 0);

	static const struct {
		const char *name;
		u32 flags;
		int entries;
	} rows[] = {
		{ "every entry once", 0, 17 * 16 + 1 },
		{ "cached routes asked for", RTM_FLAG_CLONED, 0 },
	};
	for (const auto &r : rows) {
		static u8 seen[33][32];
		int others = 0, entries = 0;
		struct {
			struct nlmsghdr h;
			struct rtmsg rt;
		} q = {};

		memset(seen, 0, sizeof(seen));
		q.h.nlmsg_len = sizeof(q);
		q.h.nlmsg_type = RTM_GETROUTE;
		q.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
		q.rt.rtm_family = AF_INET;
		q.rt.rtm_flags = r.flags;
		const int err = rtnl_exchange(net, &q, sizeof(q), [&](struct nlmsghdr *h) {
			auto *rt = static_cast<struct rtmsg *>(NLMSG_DATA(h));
			u32 table = rt->rtm_table;
			__be32 dst = 0;
			const char *at = reinterpret_cast<const char *>(rt) + NLMSG_ALIGN(sizeof(*rt));
			const char *end = reinterpret_cast<const char *>(h) + h->nlmsg_len;

			while (at + NLA_HDRLEN <= end) {
				auto *a = reinterpret_cast<const struct nlattr *>(at);
				if (a->nla_len < NLA_HDRLEN || at + a->nla_len > end)
					break;
				if (a->nla_type == RTA_TABLE && a->nla_len >= NLA_HDRLEN + 4)
					memcpy(&table, at + NLA_HDRLEN, 4);
				else if (a->nla_type == RTA_DST && a->nla_len >= NLA_HDRLEN + 4)
					memcpy(&dst, at + NLA_HDRLEN, 4);
				at += NLA_ALIGN(a->nla_len);
			}
			if (table != TABLE) {
				others++;
				return;
			}
			entries++;
			if (dst == BIG && rt->rtm_dst_len <= 32 && rt->rtm_tos < 32)
				seen[rt->rtm_dst_len][rt->rtm_tos]++;
		});
		KTEST_CASE_EQ(t, r.name, err, 0);
		KTEST_CASE_EQ(t, r.name, entries, r.entries);
		if (r.flags)
			KTEST_CASE_EQ(t, r.name, others, 0);
		int once = 0;
		for (auto &row : seen)
			for (u8 n : row)
				once += n == 1;
		KTEST_CASE_EQ(t, r.name, once, r.entries ? r.entries - 1 : 0);
	}
}

} // namespace

KTEST_SUITE(fib_proc, KTEST_CASE(fib_trie_draws_the_trie), KTEST_CASE(fib_triestat_counts),
	    KTEST_CASE(nodes_grow_and_shrink), KTEST_CASE(suffix_lengths_follow_removals),
	    KTEST_CASE(lookup_protocol), KTEST_CASE(route_dump_resumes_inside_a_leaf));
