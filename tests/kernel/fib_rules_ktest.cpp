/*
 * IPv4 policy rules, driven over routing netlink in namespaces of the
 * cases' own: the default rules and where new ones sort, which table a
 * walk ends in (by source, a table without a match letting the walk go on,
 * goto rules resolved and unresolved, an inverted mark rule, a suppressed
 * default route, a rule's realm), a to-table rule without a table getting
 * one, a table of refused requests, and rules naming an interface following
 * the name as devices are renamed, tunnel-id rules asking tunnels for
 * metadata, the routes of an address given after the first rule split the
 * local table off the main one, of two addresses sharing a local address,
 * and of a device joining and leaving a layer-3 master (and bind(2) taking
 * its addresses as local by the master's table), routes without a
 * device released with their namespace; with them the route pieces beside the
 * rules: route queries, the namespace's flush, IP identifiers.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/string.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/fib_rules.h>
#include <net/fib_rules.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/route.h>
#include <varno/sysctl.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <net/l3mdev.h>
#include <net/ip_tunnels.h>
#include <varno/etherdevice.h>
#include <uapi/varno/route.h>
#include <uapi/varno/sockios.h>
#include <varno/net.h>
#include <varno/sock.h>
#include <uapi/varno/in.h>
#include "ktest_testnet.h"
#include "ktest_user_page.h"

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d)
{
	return (__be32)a | (__be32)b << 8 | (__be32)c << 16 | (__be32)d << 24;
}

/* A routing-netlink request put together attribute by attribute. */
class Request {
public:
	Request(u16 type, u16 flags, const void *hdr, size_t hdr_len)
	{
		h()->nlmsg_type = type;
		h()->nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
		memcpy(buf_ + NLMSG_HDRLEN, hdr, hdr_len);
		len_ = NLMSG_HDRLEN + NLMSG_ALIGN(hdr_len);
	}
	Request &put(u16 type, const void *data, size_t len)
	{
		auto *a = reinterpret_cast<struct nlattr *>(buf_ + len_);

		a->nla_type = type;
		a->nla_len = (u16)(NLA_HDRLEN + len);
		memcpy(buf_ + len_ + NLA_HDRLEN, data, len);
		len_ += NLA_ALIGN(NLA_HDRLEN + len);
		return *this;
	}
	Request &u32_(u16 type, u32 v) { return put(type, &v, sizeof(v)); }
	Request &str(u16 type, const char *s) { return put(type, s, strlen(s) + 1); }
	/* Cuts the message to len bytes (for the short-request case). */
	Request &cut(size_t len)
	{
		len_ = len;
		return *this;
	}
	int send(struct net *net)
	{
		h()->nlmsg_len = (u32)len_;
		return rtnl_request(net, buf_, len_);
	}
	int exchange(struct net *net, void *ans, size_t ans_len);

private:
	struct nlmsghdr *h() { return reinterpret_cast<struct nlmsghdr *>(buf_); }
	alignas(8) char buf_[256] = {};
	size_t len_;
};

struct fib_rule_hdr rule_hdr(u8 action, u8 table = 0, u8 src_len = 0, u8 tos = 0, u32 flags = 0)
{
	struct fib_rule_hdr h = {};

	h.family = AF_INET;
	h.action = action;
	h.table = table;
	h.src_len = src_len;
	h.tos = tos;
	h.flags = flags;
	return h;
}

/* "ip rule add from src/len table tb pref pref" (len 0: from all). */
int add_rule(struct net *net, __be32 src, u8 len, u32 table, u32 pref)
{
	struct fib_rule_hdr h = rule_hdr(FR_ACT_TO_TBL, 0, len);
	Request r(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, &h, sizeof(h));

	if (len)
		r.u32_(FRA_SRC, src);
	return r.u32_(FRA_TABLE, table).u32_(FRA_PRIORITY, pref).send(net);
}

int del_rule_pref(struct net *net, u32 pref)
{
	struct fib_rule_hdr h = rule_hdr(0);

	return Request(RTM_DELRULE, 0, &h, sizeof(h)).u32_(FRA_PRIORITY, pref).send(net);
}

/* "ip route add dst/plen dev lo table tb". */
int add_table_route(struct net *net, u32 table, __be32 dst, u8 plen)
{
	struct rtmsg rt = {};

	rt.rtm_family = AF_INET;
	rt.rtm_dst_len = plen;
	rt.rtm_table = RT_TABLE_UNSPEC;
	rt.rtm_protocol = ROUTE_PROTO_STATIC;
	rt.rtm_scope = RT_SCOPE_LINK;
	rt.rtm_type = RTN_UNICAST;
	return Request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &rt, sizeof(rt))
		.u32_(RTA_DST, dst)
		.u32_(RTA_OIF, (u32)net->loopback_dev->ifindex)
		.u32_(RTA_TABLE, table)
		.send(net);
}

/* The rules of net's IPv4 set, in order. */
int rules_of(struct net *net, struct fib_rule **out, int max)
{
	struct fib_rule *r;
	int n = 0;

	list_for_each_entry(r, &net->ipv4.rules_ops->rules_list, list) {
		if (n < max)
			out[n] = r;
		n++;
	}
	return n;
}

struct Answer {
	int err;
	u32 table;
	int plen;
	u32 tclassid;
};

Answer lookup(struct net *net, __be32 saddr, __be32 daddr, u32 mark = 0)
{
	struct flowi4 fl4 = {};
	struct fib_result res = {};
	Answer a = {};

	fl4.saddr = saddr;
	fl4.daddr = daddr;
	fl4.flowi4_mark = mark;
	fl4.flowi4_iif = 1;
	rcu_read_lock();
	a.err = fib_lookup(net, &fl4, &res, 0);
	if (!a.err) {
		a.table = res.table ? res.table->tb_id : 0;
		a.plen = res.prefixlen;
		a.tclassid = res.tclassid;
	}
	rcu_read_unlock();
	return a;
}

void default_rules_and_order(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	struct fib_rule *r[8];

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, rules_of(net, r, 8) == 3);
	static const struct {
		u32 pref, table;
	} defaults[] = { { 0, RT_TABLE_LOCAL }, { 32766, RT_TABLE_MAIN }, { 32767, RT_TABLE_DEFAULT } };
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, r[i]->pref, defaults[i].pref);
		KTEST_EXPECT_EQ(t, r[i]->table, defaults[i].table);
		KTEST_EXPECT_EQ(t, r[i]->action, FR_ACT_TO_TBL);
	}
	KTEST_EXPECT(t, !net->ipv4.fib_has_custom_rules);

	/* Without a priority: just before the second rule. Equal priorities keep their order. */
	struct fib_rule_hdr h = rule_hdr(FR_ACT_TO_TBL, 100);
	KTEST_EXPECT_EQ(t, Request(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h)).send(net), 0);
	KTEST_EXPECT_EQ(t, add_rule(net, 0, 0, 101, 500), 0);
	KTEST_EXPECT_EQ(t, add_rule(net, 0, 0, 102, 500), 0);
	KTEST_ASSERT(t, rules_of(net, r, 8) == 6);
	KTEST_EXPECT_EQ(t, r[1]->pref, 500u);
	KTEST_EXPECT_EQ(t, r[1]->table, 101u);
	KTEST_EXPECT_EQ(t, r[2]->table, 102u);
	KTEST_EXPECT_EQ(t, r[3]->pref, 32765u);
	KTEST_EXPECT_EQ(t, r[3]->table, 100u);
	KTEST_EXPECT(t, net->ipv4.fib_has_custom_rules);

	/* Back to the defaults: the walk stays on, the local table keeps its own trie. */
	KTEST_EXPECT_EQ(t, del_rule_pref(net, 32765), 0);
	KTEST_EXPECT_EQ(t, del_rule_pref(net, 500), 0);
	KTEST_EXPECT_EQ(t, del_rule_pref(net, 500), 0);
	KTEST_EXPECT_EQ(t, del_rule_pref(net, 500), -ENOENT);
	KTEST_EXPECT_EQ(t, rules_of(net, r, 8), 3);
	KTEST_EXPECT(t, net->ipv4.fib_has_custom_rules);
	struct fib_table *local = fib_get_table(net, RT_TABLE_LOCAL);
	KTEST_ASSERT(t, local);
	KTEST_EXPECT(t, local->tb_data == local->__data);
	/* 127.0.0.1 is found in the local table by rule 0, before main. */
	Answer a = lookup(net, 0, ip(127, 0, 0, 1));
	KTEST_EXPECT_EQ(t, a.err, 0);
	KTEST_EXPECT_EQ(t, a.table, (u32)RT_TABLE_LOCAL);
}

void walks_end_in_the_right_table(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	/* main: a default route (/0); table 100: 192.0.2.0/24; table 200: 192.0.2.0/25. */
	KTEST_ASSERT(t, add_table_route(net, RT_TABLE_MAIN, 0, 0) == 0);
	KTEST_ASSERT(t, add_table_route(net, 100, ip(192, 0, 2, 0), 24) == 0);
	KTEST_ASSERT(t, add_table_route(net, 200, ip(192, 0, 2, 0), 25) == 0);
	KTEST_ASSERT(t, add_rule(net, ip(10, 0, 0, 0), 8, 100, 100) == 0);

	/* A goto to 150 before any rule has that priority: skipped. */
	struct fib_rule_hdr g = rule_hdr(FR_ACT_GOTO);
	KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &g, sizeof(g))
				.u32_(FRA_PRIORITY, 50)
				.u32_(FRA_GOTO, 150)
				.u32_(FRA_FWMARK, 7)
				.send(net) == 0);
	struct fib_rule *r[8];
	KTEST_ASSERT(t, rules_of(net, r, 8) == 5);
	struct fib_rule *go = r[1];
	KTEST_EXPECT_EQ(t, go->pref, 50u);
	KTEST_EXPECT(t, go->ctarget == nullptr);
	KTEST_EXPECT_EQ(t, net->ipv4.rules_ops->unresolved_rules, 1);

	static const struct {
		const char *name;
		__be32 saddr, daddr;
		u32 mark;
		int err;
		u32 table;
		int plen;
	} before[] = {
		{ "source outside 10/8: main", ip(11, 0, 0, 1), ip(192, 0, 2, 1), 0, 0, RT_TABLE_MAIN, 0 },
		{ "source in 10/8: table 100", ip(10, 1, 2, 3), ip(192, 0, 2, 1), 0, 0, 100, 24 },
		{ "table 100 has no match: the walk goes on", ip(10, 1, 2, 3), ip(198, 51, 100, 1), 0, 0, RT_TABLE_MAIN, 0 },
		{ "unresolved goto skipped", ip(10, 1, 2, 3), ip(192, 0, 2, 1), 7, 0, 100, 24 },
	};
	for (const auto &c : before) {
		Answer a = lookup(net, c.saddr, c.daddr, c.mark);
		KTEST_CASE_EQ(t, c.name, a.err, c.err);
		KTEST_CASE_EQ(t, c.name, a.table, c.table);
		KTEST_CASE_EQ(t, c.name, a.plen, c.plen);
	}

	/* The target comes: the goto jumps over rule 100 to table 200; it goes: skipped again. */
	KTEST_ASSERT(t, add_rule(net, 0, 0, 200, 150) == 0);
	KTEST_EXPECT(t, go->ctarget != nullptr);
	KTEST_EXPECT_EQ(t, net->ipv4.rules_ops->unresolved_rules, 0);
	Answer a = lookup(net, ip(10, 1, 2, 3), ip(192, 0, 2, 1), 7);
	KTEST_EXPECT_EQ(t, a.table, 200u);
	KTEST_EXPECT_EQ(t, a.plen, 25);
	a = lookup(net, ip(10, 1, 2, 3), ip(192, 0, 2, 1), 8);
	KTEST_EXPECT_EQ(t, a.table, 100u);
	KTEST_EXPECT_EQ(t, del_rule_pref(net, 150), 0);
	KTEST_EXPECT(t, go->ctarget == nullptr);
	KTEST_EXPECT_EQ(t, net->ipv4.rules_ops->unresolved_rules, 1);
	a = lookup(net, ip(10, 1, 2, 3), ip(192, 0, 2, 1), 7);
	KTEST_EXPECT_EQ(t, a.table, 100u);
	KTEST_EXPECT_EQ(t, del_rule_pref(net, 50), 0);
	KTEST_EXPECT_EQ(t, net->ipv4.rules_ops->unresolved_rules, 0);
	KTEST_EXPECT_EQ(t, net->ipv4.rules_ops->nr_goto_rules, 0);

	/* "not fwmark 9 unreachable": only packets marked 9 get past it. */
	struct fib_rule_hdr u = rule_hdr(FR_ACT_UNREACHABLE, 0, 0, 0, FIB_RULE_INVERT);
	KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &u, sizeof(u))
				.u32_(FRA_PRIORITY, 10)
				.u32_(FRA_FWMARK, 9)
				.send(net) == 0);
	KTEST_EXPECT_EQ(t, lookup(net, ip(11, 0, 0, 1), ip(192, 0, 2, 1), 9).err, 0);
	KTEST_EXPECT_EQ(t, lookup(net, ip(11, 0, 0, 1), ip(192, 0, 2, 1), 8).err, -ENETUNREACH);
	KTEST_EXPECT_EQ(t, lookup(net, ip(11, 0, 0, 1), ip(192, 0, 2, 1), 0).err, -ENETUNREACH);
	KTEST_EXPECT_EQ(t, del_rule_pref(net, 10), 0);

	/* "lookup main suppress_prefixlength 0" first: the default route is thrown away. */
	struct fib_rule_hdr s = rule_hdr(FR_ACT_TO_TBL, RT_TABLE_MAIN);
	KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &s, sizeof(s))
				.u32_(FRA_PRIORITY, 20)
				.u32_(FRA_SUPPRESS_PREFIXLEN, 0)
				.send(net) == 0);
	KTEST_ASSERT(t, add_rule(net, 0, 0, 200, 30) == 0);
	a = lookup(net, ip(11, 0, 0, 1), ip(192, 0, 2, 1));
	KTEST_EXPECT_EQ(t, a.table, 200u);
	KTEST_EXPECT_EQ(t, a.plen, 25);
	a = lookup(net, ip(11, 0, 0, 1), ip(198, 51, 100, 1));
	KTEST_EXPECT_EQ(t, a.table, (u32)RT_TABLE_MAIN);
	KTEST_EXPECT_EQ(t, a.plen, 0);
	KTEST_EXPECT_EQ(t, del_rule_pref(net, 20), 0);
	KTEST_EXPECT_EQ(t, del_rule_pref(net, 30), 0);

	/* A rule's realm is the lookup's realm. */
	struct fib_rule_hdr f = rule_hdr(FR_ACT_TO_TBL);
	KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &f, sizeof(f))
				.u32_(FRA_PRIORITY, 40)
				.u32_(FRA_TABLE, 200)
				.u32_(FRA_FLOW, 5)
				.send(net) == 0);
	a = lookup(net, ip(11, 0, 0, 1), ip(192, 0, 2, 1));
	KTEST_EXPECT_EQ(t, a.table, 200u);
	KTEST_EXPECT_EQ(t, a.tclassid, 5u);
	KTEST_EXPECT_EQ(t, lookup(net, ip(11, 0, 0, 1), ip(198, 51, 100, 1)).tclassid, 0u);
	KTEST_EXPECT_EQ(t, net->ipv4.fib_num_tclassid_users, 1);
	KTEST_EXPECT_EQ(t, del_rule_pref(net, 40), 0);
	KTEST_EXPECT_EQ(t, net->ipv4.fib_num_tclassid_users, 0);

	/* Prohibit and blackhole answers. */
	struct fib_rule_hdr p = rule_hdr(FR_ACT_PROHIBIT, 0, 8);
	KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &p, sizeof(p))
				.u32_(FRA_PRIORITY, 60)
				.u32_(FRA_SRC, ip(172, 0, 0, 0))
				.send(net) == 0);
	KTEST_EXPECT_EQ(t, lookup(net, ip(172, 1, 1, 1), ip(192, 0, 2, 1)).err, -EACCES);
	KTEST_EXPECT_EQ(t, lookup(net, ip(173, 1, 1, 1), ip(192, 0, 2, 1)).err, 0);
}

/* A goto whose target goes while another rule has that priority jumps to that one. */
void goto_follows_its_priority(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	KTEST_ASSERT(t, add_table_route(net, RT_TABLE_MAIN, 0, 0) == 0);
	KTEST_ASSERT(t, add_table_route(net, 200, ip(192, 0, 2, 0), 25) == 0);
	KTEST_ASSERT(t, add_table_route(net, 100, ip(192, 0, 2, 0), 24) == 0);
	KTEST_ASSERT(t, add_table_route(net, 201, ip(192, 0, 2, 0), 26) == 0);
	/*
	 * "fwmark 7 goto 150" at 50, table 100 at 100 for whatever passes it,
	 * two rules of priority 150 (tables 200, then 201).
	 */
	KTEST_ASSERT(t, add_rule(net, 0, 0, 100, 100) == 0);
	KTEST_ASSERT(t, add_rule(net, 0, 0, 200, 150) == 0);
	KTEST_ASSERT(t, add_rule(net, 0, 0, 201, 150) == 0);
	struct fib_rule_hdr g = rule_hdr(FR_ACT_GOTO);
	KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &g, sizeof(g))
				.u32_(FRA_PRIORITY, 50)
				.u32_(FRA_GOTO, 150)
				.u32_(FRA_FWMARK, 7)
				.send(net) == 0);
	struct fib_rule *r[8];
	KTEST_ASSERT(t, rules_of(net, r, 8) == 7);
	struct fib_rule *go = r[1], *second = r[4];
	KTEST_EXPECT(t, go->ctarget == r[3]);
	KTEST_EXPECT_EQ(t, lookup(net, ip(10, 1, 2, 3), ip(192, 0, 2, 1), 7).plen, 25);

	/* The first of priority 150 goes: the goto now lands on the second. */
	KTEST_EXPECT_EQ(t, del_rule_pref(net, 150), 0);
	KTEST_EXPECT(t, go->ctarget == second);
	KTEST_EXPECT_EQ(t, net->ipv4.rules_ops->unresolved_rules, 0);
	Answer a = lookup(net, ip(10, 1, 2, 3), ip(192, 0, 2, 1), 7);
	KTEST_EXPECT_EQ(t, a.err, 0);
	KTEST_EXPECT_EQ(t, a.table, 201u);
	KTEST_EXPECT_EQ(t, a.plen, 26);

	/* The last of priority 150 goes: unresolved and skipped, until the goto itself goes. */
	KTEST_EXPECT_EQ(t, del_rule_pref(net, 150), 0);
	KTEST_EXPECT(t, go->ctarget == nullptr);
	KTEST_EXPECT_EQ(t, net->ipv4.rules_ops->unresolved_rules, 1);
	KTEST_EXPECT_EQ(t, lookup(net, ip(10, 1, 2, 3), ip(192, 0, 2, 1), 7).table, 100u);
	KTEST_EXPECT_EQ(t, del_rule_pref(net, 50), 0);
	KTEST_EXPECT_EQ(t, net->ipv4.rules_ops->unresolved_rules, 0);
	KTEST_EXPECT_EQ(t, net->ipv4.rules_ops->nr_goto_rules, 0);
}

void rule_without_table_gets_one(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	struct fib_rule *r[8];

	KTEST_ASSERT(t, net);
	KTEST_EXPECT(t, fib_get_table(net, 1) == nullptr);
	struct fib_rule_hdr h = rule_hdr(FR_ACT_TO_TBL);
	KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h)).u32_(FRA_PRIORITY, 7).send(net) == 0);
	KTEST_ASSERT(t, rules_of(net, r, 8) == 4);
	KTEST_EXPECT_EQ(t, r[1]->table, 1u);
	KTEST_EXPECT(t, fib_get_table(net, 1) != nullptr);
	/* The next one finds 1 taken. */
	KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h)).u32_(FRA_PRIORITY, 8).send(net) == 0);
	KTEST_ASSERT(t, rules_of(net, r, 8) == 5);
	KTEST_EXPECT_EQ(t, r[2]->table, 2u);
}

void refused_requests(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	/* A permanent rule and one to compare exclusive requests against. */
	struct fib_rule_hdr perm = rule_hdr(FR_ACT_TO_TBL, 100, 0, 0, FIB_RULE_PERMANENT);
	KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &perm, sizeof(perm)).u32_(FRA_PRIORITY, 900).send(net) == 0);
	KTEST_ASSERT(t, add_rule(net, ip(10, 0, 0, 0), 8, 100, 1000) == 0);

	struct fib_rule_hdr to_tbl = rule_hdr(FR_ACT_TO_TBL, 100);
	struct fib_rule_hdr src8 = rule_hdr(FR_ACT_TO_TBL, 100, 8);
	struct fib_rule_hdr src33 = rule_hdr(FR_ACT_TO_TBL, 100, 33);
	struct fib_rule_hdr go = rule_hdr(FR_ACT_GOTO);
	struct fib_rule_hdr bad_tos = rule_hdr(FR_ACT_TO_TBL, 100, 0, 0x01);
	struct fib_rule_hdr other = to_tbl;
	other.family = 99;
	struct fib_rule_hdr any = rule_hdr(0);
	u8 two = 2, one = 1;
	u16 half = 10;

	struct Case {
		const char *name;
		Request req;
		int want;
	} cases[] = {
		{ "short request", Request(RTM_NEWRULE, NLM_F_CREATE, &to_tbl, sizeof(to_tbl)).cut(NLMSG_HDRLEN + 8),
		  -EINVAL },
		{ "family without rules", Request(RTM_NEWRULE, NLM_F_CREATE, &other, sizeof(other)), -EAFNOSUPPORT },
		{ "source length without source", Request(RTM_NEWRULE, NLM_F_CREATE, &src8, sizeof(src8)), -EINVAL },
		{ "source length above 32",
		  Request(RTM_NEWRULE, NLM_F_CREATE, &src33, sizeof(src33)).u32_(FRA_SRC, ip(10, 0, 0, 0)), -EINVAL },
		{ "source of two bytes", Request(RTM_NEWRULE, NLM_F_CREATE, &src8, sizeof(src8)).put(FRA_SRC, &half, 2),
		  -EINVAL },
		{ "goto without target", Request(RTM_NEWRULE, NLM_F_CREATE, &go, sizeof(go)).u32_(FRA_PRIORITY, 5),
		  -EINVAL },
		{ "goto backwards",
		  Request(RTM_NEWRULE, NLM_F_CREATE, &go, sizeof(go)).u32_(FRA_PRIORITY, 50).u32_(FRA_GOTO, 50),
		  -EINVAL },
		{ "target with a to-table action",
		  Request(RTM_NEWRULE, NLM_F_CREATE, &to_tbl, sizeof(to_tbl)).u32_(FRA_PRIORITY, 5).u32_(FRA_GOTO, 60),
		  -EINVAL },
		{ "layer-3 master flag 2", Request(RTM_NEWRULE, NLM_F_CREATE, &any, sizeof(any)).put(FRA_L3MDEV, &two, 1),
		  -EINVAL },
		{ "layer-3 master with a table",
		  Request(RTM_NEWRULE, NLM_F_CREATE, &to_tbl, sizeof(to_tbl)).put(FRA_L3MDEV, &one, 1), -EINVAL },
		{ "TOS outside the TOS bits", Request(RTM_NEWRULE, NLM_F_CREATE, &bad_tos, sizeof(bad_tos)), -EINVAL },
		{ "priority of two bytes",
		  Request(RTM_NEWRULE, NLM_F_CREATE, &to_tbl, sizeof(to_tbl)).put(FRA_PRIORITY, &half, 2), -ERANGE },
		{ "interface name too long",
		  Request(RTM_NEWRULE, NLM_F_CREATE, &to_tbl, sizeof(to_tbl)).str(FRA_IIFNAME, "a-very-long-name0"),
		  -ERANGE },
		{ "an equal rule, exclusively",
		  Request(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, &src8, sizeof(src8))
			  .u32_(FRA_SRC, ip(10, 0, 0, 0))
			  .u32_(FRA_PRIORITY, 1000),
		  -EEXIST },
		{ "deleting a permanent rule", Request(RTM_DELRULE, 0, &any, sizeof(any)).u32_(FRA_PRIORITY, 900),
		  -EPERM },
		{ "deleting what is not there", Request(RTM_DELRULE, 0, &any, sizeof(any)).u32_(FRA_PRIORITY, 901),
		  -ENOENT },
		{ "deleting with another source",
		  Request(RTM_DELRULE, 0, &src8, sizeof(src8)).u32_(FRA_SRC, ip(11, 0, 0, 0)).u32_(FRA_PRIORITY, 1000),
		  -ENOENT },
		{ "deleting a rule of another family", Request(RTM_DELRULE, 0, &other, sizeof(other)), -EAFNOSUPPORT },
	};
	struct fib_rule *r[8];
	const int before = rules_of(net, r, 8);
	for (auto &c : cases)
		KTEST_CASE_EQ(t, c.name, c.req.send(net), c.want);
	KTEST_EXPECT_EQ(t, rules_of(net, r, 8), before);
}

/*
 * A rule with a tunnel id asks tunnels for metadata on what they receive
 * for as long as it exists: deleting it, or the end of its namespace,
 * lets go of the request.
 */
void tunnel_id_rules_ask_for_metadata(struct ktest *t)
{
	const int base = atomic_read(&ip_tunnel_metadata_cnt);
	const __be64 id = 0x1234;
	struct fib_rule_hdr h = rule_hdr(FR_ACT_TO_TBL, 100);
	{
		TestNet tn;
		struct net *net = tn.net();

		KTEST_ASSERT(t, net);
		KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h))
					.u32_(FRA_PRIORITY, 700)
					.put(FRA_TUN_ID, &id, sizeof(id))
					.send(net) == 0);
		KTEST_ASSERT(t, add_rule(net, ip(10, 0, 0, 0), 8, 100, 710) == 0);
		KTEST_EXPECT_EQ(t, atomic_read(&ip_tunnel_metadata_cnt), base + 1);
		KTEST_EXPECT_EQ(t, del_rule_pref(net, 710), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&ip_tunnel_metadata_cnt), base + 1);
		KTEST_EXPECT_EQ(t, del_rule_pref(net, 700), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&ip_tunnel_metadata_cnt), base);

		KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h))
					.u32_(FRA_PRIORITY, 720)
					.put(FRA_TUN_ID, &id, sizeof(id))
					.send(net) == 0);
		KTEST_EXPECT_EQ(t, atomic_read(&ip_tunnel_metadata_cnt), base + 1);
	}
	/* The namespace is torn down in the background. */
	for (int i = 0; i < 500 && atomic_read(&ip_tunnel_metadata_cnt) != base; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, atomic_read(&ip_tunnel_metadata_cnt), base);
}

/* A watch of this file's own: LinkPair<NoWatch> shared between files breaks the link. */
struct PassAll {
	bool sent(struct sk_buff *) { return true; }
};

void interface_names_followed(struct ktest *t)
{
	LinkPair<PassAll> lp("frl0", "frl1", 0x60, 0, 0);

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	struct net_device *dev = lp.dev[0];
	struct fib_rule_hdr h = rule_hdr(FR_ACT_TO_TBL, 100);
	KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h))
				.u32_(FRA_PRIORITY, 10)
				.str(FRA_IIFNAME, "frl0")
				.send(net) == 0);
	KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h))
				.u32_(FRA_PRIORITY, 20)
				.str(FRA_OIFNAME, "frl9")
				.send(net) == 0);
	struct fib_rule *r[8];
	KTEST_ASSERT(t, rules_of(net, r, 8) == 5);
	struct fib_rule *iif = r[1], *oif = r[2];
	KTEST_EXPECT_EQ(t, iif->iifindex, dev->ifindex);
	KTEST_EXPECT_EQ(t, oif->oifindex, -1);

	int err;
	{
		/* Only a device that is down takes a new name. */
		RtnlGuard g;
		dev_close(dev);
		err = dev_change_name(dev, "frl9");
	}
	KTEST_ASSERT(t, err == 0);
	KTEST_EXPECT_EQ(t, iif->iifindex, -1);
	KTEST_EXPECT_EQ(t, oif->oifindex, dev->ifindex);
	{
		RtnlGuard g;
		err = dev_change_name(dev, "frl0");
	}
	KTEST_ASSERT(t, err == 0);
	KTEST_EXPECT_EQ(t, iif->iifindex, dev->ifindex);
	KTEST_EXPECT_EQ(t, oif->oifindex, -1);

	/* Deleted by name: the stored name is compared, not the device. */
	struct fib_rule_hdr any = rule_hdr(0);
	KTEST_EXPECT_EQ(t, Request(RTM_DELRULE, 0, &any, sizeof(any)).str(FRA_OIFNAME, "frl8").send(net), -ENOENT);
	KTEST_EXPECT_EQ(t, Request(RTM_DELRULE, 0, &any, sizeof(any)).str(FRA_OIFNAME, "frl9").send(net), 0);
	KTEST_EXPECT_EQ(t, rules_of(net, r, 8), 4);
}

/* Sends one request from a kernel socket of net and reads the first answer into ans: its length or an error. */
int rtnl_exchange(struct net *net, const void *msg, size_t len, void *ans, size_t ans_len)
{
	struct socket *sock;
	struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
	struct msghdr mh = {};
	struct kvec v = { const_cast<void *>(msg), len };
	int err;

	if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock))
		return -ENOMEM;
	mh.msg_name = &a;
	mh.msg_namelen = sizeof(a);
	err = kernel_sendmsg(sock, &mh, &v, 1, len);
	if (err >= 0) {
		struct msghdr rh = {};
		struct kvec rv = { ans, ans_len };

		err = kernel_recvmsg(sock, &rh, &rv, 1, ans_len, 0);
	}
	sock_release(sock);
	return err;
}

int Request::exchange(struct net *net, void *ans, size_t ans_len)
{
	h()->nlmsg_len = (u32)len_;
	return rtnl_exchange(net, buf_, len_, ans, ans_len);
}

struct RouteReply {
	int err;
	struct rtmsg rtm;
	u32 table, oif, prefsrc;
};

RouteReply get_route(struct net *net, __be32 dst, __be32 src, u32 iif, u32 rtm_flags)
{
	struct rtmsg rt = {};
	RouteReply out = {};
	alignas(8) char ans[512];

	rt.rtm_family = AF_INET;
	rt.rtm_flags = rtm_flags;
	Request r(RTM_GETROUTE, 0, &rt, sizeof(rt));
	r.u32_(RTA_DST, dst);
	if (src)
		r.u32_(RTA_SRC, src);
	if (iif)
		r.u32_(RTA_IIF, iif);
	int got = r.exchange(net, ans, sizeof(ans));
	auto *h = reinterpret_cast<struct nlmsghdr *>(ans);

	if (got < (int)NLMSG_LENGTH(sizeof(int))) {
		out.err = got < 0 ? got : -EIO;
		return out;
	}
	if (h->nlmsg_type == NLMSG_ERROR) {
		out.err = *static_cast<int *>(NLMSG_DATA(h));
		return out;
	}
	if (h->nlmsg_type != RTM_NEWROUTE || got < (int)NLMSG_LENGTH(sizeof(struct rtmsg))) {
		out.err = -EIO;
		return out;
	}
	memcpy(&out.rtm, NLMSG_DATA(h), sizeof(out.rtm));
	int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(struct rtmsg));
	auto *at = reinterpret_cast<struct nlattr *>(ans + NLMSG_LENGTH(sizeof(struct rtmsg)));
	for (; nla_ok(at, rem); at = nla_next(at, &rem)) {
		if (nla_type(at) == RTA_TABLE)
			out.table = nla_get_u32(at);
		else if (nla_type(at) == RTA_OIF)
			out.oif = nla_get_u32(at);
		else if (nla_type(at) == RTA_PREFSRC)
			out.prefsrc = nla_get_u32(at);
	}
	return out;
}

void route_queries_and_flush(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();

	KTEST_ASSERT(t, net);
	const u32 lo = (u32)net->loopback_dev->ifindex;
	KTEST_ASSERT(t, add_address(net, (int)lo, ip(10, 7, 0, 1), 24) == 0);
	KTEST_ASSERT(t, add_table_route(net, 100, ip(198, 51, 100, 0), 24) == 0);
	KTEST_ASSERT(t, add_rule(net, 0, 0, 100, 100) == 0);

	static const struct {
		const char *name;
		__be32 dst, src;
		u32 iif, flags;
		int err;
		u8 rtm_table, type;
		u32 table, reply_flags;
		__be32 prefsrc;
	} cases[] = {
		{ "a local address", ip(10, 7, 0, 1), 0, 0, 0, 0, RT_TABLE_MAIN, RTN_LOCAL, RT_TABLE_MAIN, RTM_FLAG_CLONED,
		  ip(10, 7, 0, 1) },
		{ "the table that answered", ip(10, 7, 0, 1), 0, 0, RTM_FLAG_LOOKUP_TABLE, 0, RT_TABLE_LOCAL, RTN_LOCAL,
		  RT_TABLE_LOCAL, RTM_FLAG_CLONED, ip(10, 7, 0, 1) },
		{ "through the rule's table", ip(198, 51, 100, 9), 0, 0, RTM_FLAG_LOOKUP_TABLE, 0, 100, RTN_UNICAST, 100,
		  RTM_FLAG_CLONED, ip(10, 7, 0, 1) },
		{ "notify asked", ip(198, 51, 100, 9), 0, 0, RTM_FLAG_NOTIFY, 0, RT_TABLE_MAIN, RTN_UNICAST, RT_TABLE_MAIN,
		  RTM_FLAG_CLONED | RTM_FLAG_NOTIFY, ip(10, 7, 0, 1) },
		{ "no route", ip(203, 0, 113, 1), 0, 0, 0, -ENETUNREACH, 0, 0, 0, 0, 0 },
		{ "received on a device that does not forward", ip(203, 0, 113, 1), ip(10, 7, 0, 9), lo, 0,
		  -EHOSTUNREACH, 0, 0, 0, 0, 0 },
		{ "received on a device that does not exist", ip(198, 51, 100, 9), ip(10, 7, 0, 9), 9999, 0, -ENODEV, 0,
		  0, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		RouteReply r = get_route(net, c.dst, c.src, c.iif, c.flags);
		KTEST_CASE_EQ(t, c.name, r.err, c.err);
		if (c.err)
			continue;
		KTEST_CASE_EQ(t, c.name, r.rtm.rtm_table, c.rtm_table);
		KTEST_CASE_EQ(t, c.name, r.rtm.rtm_type, c.type);
		KTEST_CASE_EQ(t, c.name, r.table, c.table);
		KTEST_CASE_EQ(t, c.name, r.rtm.rtm_flags & 0xFFFF, c.reply_flags);
		KTEST_CASE_EQ(t, c.name, r.oif, lo);
		KTEST_CASE_EQ(t, c.name, r.prefsrc, c.prefsrc);
	}

	/* A write to the namespace's flush makes its cached routes stale; a read is refused. */
	struct ctl_table *flush = net->ipv4.route_hdr->ctl_table_arg;
	size_t len = 2;
	loff_t pos = 0;
	const int genid = rt_genid_ipv4(net);
	const int init_genid = rt_genid_ipv4(&init_net);
	KTEST_EXPECT_STREQ(t, flush->procname, "flush");
	KTEST_EXPECT_EQ(t, flush->proc_handler(flush, 1, nullptr, &len, &pos), 0);
	KTEST_EXPECT_EQ(t, rt_genid_ipv4(net), genid + 1);
	KTEST_EXPECT_EQ(t, rt_genid_ipv4(&init_net), init_genid);
	KTEST_EXPECT_EQ(t, flush->proc_handler(flush, 0, nullptr, &len, &pos), -EINVAL);
}

/* One rule of a dump, as "ip rule" reads it. */
struct DumpedRule {
	u32 flags, table, pref, target;
	bool has_pref;
	char iifname[IFNAMSIZ];
};

/* Dumps the rules of family (0: every family) in net: how many came, up to max kept in out. */
int dump_rules(struct net *net, u8 family, DumpedRule *out, int max)
{
	struct rtgenmsg g = { family };
	alignas(8) static char ans[4096];
	Request r(RTM_GETRULE, NLM_F_DUMP, &g, sizeof(g));
	int got = r.exchange(net, ans, sizeof(ans));
	int n = 0;

	for (auto *h = reinterpret_cast<struct nlmsghdr *>(ans); got > 0 && NLMSG_OK(h, (unsigned int)got);
	     h = NLMSG_NEXT(h, got)) {
		if (h->nlmsg_type != RTM_NEWRULE)
			break;
		auto *frh = static_cast<struct fib_rule_hdr *>(NLMSG_DATA(h));
		DumpedRule d = {};
		d.flags = frh->flags;
		int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(*frh));
		auto *at = reinterpret_cast<struct nlattr *>(reinterpret_cast<char *>(h) + NLMSG_LENGTH(sizeof(*frh)));
		for (; nla_ok(at, rem); at = nla_next(at, &rem)) {
			switch (nla_type(at)) {
			case FRA_TABLE:
				d.table = nla_get_u32(at);
				break;
			case FRA_PRIORITY:
				d.pref = nla_get_u32(at);
				d.has_pref = true;
				break;
			case FRA_GOTO:
				d.target = nla_get_u32(at);
				break;
			case FRA_IIFNAME:
				nla_strlcpy(d.iifname, at, sizeof(d.iifname));
				break;
			default:
				break;
			}
		}
		if (n < max)
			out[n] = d;
		n++;
	}
	return n;
}

void dumps_report_rule_state(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	DumpedRule d[10];

	KTEST_ASSERT(t, net);
	struct fib_rule_hdr g = rule_hdr(FR_ACT_GOTO);
	KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &g, sizeof(g))
				.u32_(FRA_PRIORITY, 50)
				.u32_(FRA_GOTO, 150)
				.send(net) == 0);
	struct fib_rule_hdr h = rule_hdr(FR_ACT_TO_TBL, 100);
	KTEST_ASSERT(t, Request(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h))
				.u32_(FRA_PRIORITY, 60)
				.str(FRA_IIFNAME, "nosuch0")
				.send(net) == 0);

	static const struct {
		const char *name;
		u32 pref;
		bool has_pref;
		u32 table, flags, target;
		const char *iifname;
	} want[] = {
		{ "local rule (priority 0 not sent)", 0, false, RT_TABLE_LOCAL, 0, 0, "" },
		{ "unresolved goto", 50, true, 0, FIB_RULE_UNRESOLVED, 150, "" },
		{ "absent input interface", 60, true, 100, FIB_RULE_IIF_DETACHED, 0, "nosuch0" },
		{ "main rule", 32766, true, RT_TABLE_MAIN, 0, 0, "" },
		{ "default rule", 32767, true, RT_TABLE_DEFAULT, 0, 0, "" },
	};
	static const u8 families[] = { AF_INET, AF_UNSPEC };
	for (u8 family : families) {
		/*
		 * All families: IPv4 multicast routing's one rule follows, then IPv6's
		 * local and main rules and IPv6 multicast routing's one rule, in the
		 * order their families registered.
		 */
		KTEST_EXPECT_EQ(t, dump_rules(net, family, d, 10), family == AF_UNSPEC ? 9 : 5);
		if (family == AF_UNSPEC) {
			KTEST_EXPECT_EQ(t, d[5].pref, 0x7FFFu);
			KTEST_EXPECT_EQ(t, d[5].table, 253u);
			static const struct {
				u32 pref, table;
			} ipv6_rules[] = { { 0, RT_TABLE_LOCAL }, { 0x7FFE, RT_TABLE_MAIN }, { 0x7FFF, RT_TABLE_MAIN } };
			for (const auto &r : ipv6_rules) {
				int found = 0;
				for (int i = 6; i < 9; i++)
					found += d[i].pref == r.pref && d[i].table == r.table;
				KTEST_EXPECT_EQ(t, found, 1);
			}
		}
		for (int i = 0; i < 5; i++) {
			KTEST_CASE_EQ(t, want[i].name, d[i].pref, want[i].pref);
			KTEST_CASE_EQ(t, want[i].name, d[i].has_pref, want[i].has_pref);
			KTEST_CASE_EQ(t, want[i].name, d[i].table, want[i].table);
			KTEST_CASE_EQ(t, want[i].name, d[i].flags, want[i].flags);
			KTEST_CASE_EQ(t, want[i].name, d[i].target, want[i].target);
			KTEST_CASE_EQ(t, want[i].name, strcmp(d[i].iifname, want[i].iifname), 0);
		}
	}
	/* The target comes: the goto is resolved in the next dump. */
	KTEST_ASSERT(t, add_rule(net, 0, 0, 100, 150) == 0);
	KTEST_ASSERT(t, dump_rules(net, AF_INET, d, 8) == 6);
	KTEST_EXPECT_EQ(t, d[1].flags, 0u);
	KTEST_EXPECT_EQ(t, dump_rules(net, 99, d, 8), 0);
}

/*
 * Identifiers: a reservation of n takes n from its bucket, and the next
 * one continues after them, ahead by less than the ticks since the bucket
 * was last used (a random jump that hides the sequence), whatever the
 * timing; hashes 2048 apart share a bucket.
 */
void identifiers_reserved(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 hash, next_hash;
		int segs;
		unsigned int pause_ms;
	} cases[] = {
		{ "four segments", 0x5a5a1234, 0x5a5a1234, 4, 0 },
		{ "one, then its bucket again through another hash", 0x1357, 0x1357 + 2048, 1, 0 },
		{ "after an idle bucket", 0x2468, 0x2468, 1, 40 },
		{ "four after an idle bucket", 0x9abc, 0x9abc, 4, 40 },
	};
	for (const auto &c : cases) {
		unsigned long j0 = jiffies;
		u32 a = ip_idents_reserve(c.hash, c.segs);
		if (c.pause_ms)
			msleep(c.pause_ms);
		u32 b = ip_idents_reserve(c.next_hash, 1);
		unsigned long j1 = jiffies;
		u32 gap = b - a - (u32)c.segs;

		KTEST_CASE_EQ(t, c.name, gap <= (u32)(j1 - j0), true);
		if (!c.pause_ms && j1 == j0)
			KTEST_CASE_EQ(t, c.name, gap, 0u);
	}
}

u32 l3_table_of(const struct net_device *)
{
	return 300;
}

constinit const struct l3mdev_ops l3_rule_ops = { .l3mdev_fib_table = l3_table_of };

netdev_tx_t l3_drop_xmit(struct sk_buff *skb, struct net_device *)
{
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops l3_dev_ops = { .ndo_start_xmit = l3_drop_xmit };

void l3_dev_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &l3_dev_ops;
}

/*
 * A rule for layer-3 masters: a flow out of a slave is looked up as the
 * master's (its interface replaced) and the rule sends it to the master's
 * table; a flow through no master passes the rule by.
 */
void l3mdev_rules_look_in_the_masters_table(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	struct net_device *dev[2] = {};
	for (auto *&d : dev) {
		d = alloc_netdev(0, "l3r%d", NET_NAME_USER, l3_dev_setup);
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
	master->l3mdev_ops = &l3_rule_ops;
	slave->priv_flags |= IFF_L3MDEV_SLAVE;
	int linked;
	{
		RtnlGuard g;
		linked = netdev_master_upper_dev_link(slave, master, nullptr, nullptr);
	}
	KTEST_EXPECT_EQ(t, linked, 0);

	const u8 one = 1;
	struct fib_rule_hdr h = rule_hdr(FR_ACT_TO_TBL);
	KTEST_EXPECT_EQ(t, Request(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h))
				   .put(FRA_L3MDEV, &one, 1)
				   .u32_(FRA_PRIORITY, 900)
				   .send(net),
			0);
	KTEST_EXPECT_EQ(t, add_table_route(net, 300, ip(203, 0, 113, 0), 24), 0);

	const struct {
		const char *name;
		int oif;
		int err;
		u32 table;
	} cases[] = {
		{ "out of the slave: the master's table", slave->ifindex, 0, 300 },
		{ "out of the master: its table", master->ifindex, 0, 300 },
		{ "through no master: the rule passes", 0, -ENETUNREACH, 0 },
	};
	for (const auto &c : cases) {
		struct flowi4 fl4 = {};
		struct fib_result res = {};

		fl4.daddr = ip(203, 0, 113, 9);
		fl4.flowi4_oif = c.oif;
		fl4.flowi4_iif = 1;
		rcu_read_lock();
		const int err = fib_lookup(net, &fl4, &res, 0);
		const u32 table = !err && res.table ? res.table->tb_id : 0;
		rcu_read_unlock();
		KTEST_CASE_EQ(t, c.name, err, c.err);
		KTEST_CASE_EQ(t, c.name, table, c.table);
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

/* "ip addr add addr/24 dev <ifindex>". */
int add_address(struct net *net, int ifindex, __be32 addr)
{
	struct ifaddrmsg ifa = {};

	ifa.ifa_family = AF_INET;
	ifa.ifa_prefixlen = 24;
	ifa.ifa_index = (u32)ifindex;
	return Request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof(ifa))
		.u32_(IFA_LOCAL, addr)
		.u32_(IFA_ADDRESS, addr)
		.send(net);
}

/*
 * The first rule splits the local table off the main table's trie; the
 * routes an address brings go on landing in the tables that are looked up:
 * for an address given before the split and one given after it, the
 * address is local in the local table, its subnet is reached through the
 * main table, and a route through a gateway on that subnet is taken.
 */
void addresses_after_the_first_rule(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	struct net_device *dev = alloc_netdev(0, "frs%d", NET_NAME_USER, l3_dev_setup);
	KTEST_ASSERT(t, dev);
	dev_net_set(dev, net);
	if (register_netdev(dev)) {
		free_netdev(dev);
		dev = nullptr;
	}
	KTEST_ASSERT(t, dev);
	int err;
	{
		RtnlGuard g;
		err = dev_open(dev);
	}
	KTEST_EXPECT_EQ(t, err, 0);

	KTEST_EXPECT_EQ(t, add_address(net, dev->ifindex, ip(10, 1, 0, 1)), 0);
	KTEST_EXPECT(t, !net->ipv4.fib_has_custom_rules);
	KTEST_EXPECT_EQ(t, add_rule(net, ip(10, 9, 0, 0), 16, 100, 1000), 0);
	KTEST_EXPECT(t, net->ipv4.fib_has_custom_rules);
	KTEST_EXPECT_EQ(t, add_address(net, dev->ifindex, ip(10, 2, 0, 1)), 0);

	const struct {
		const char *name;
		__be32 local, neighbour, gateway_net;
	} cases[] = {
		{ "address before the first rule", ip(10, 1, 0, 1), ip(10, 1, 0, 5), ip(10, 11, 0, 0) },
		{ "address after it", ip(10, 2, 0, 1), ip(10, 2, 0, 5), ip(10, 12, 0, 0) },
	};
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.name, inet_addr_type(net, c.local), (unsigned int)RTN_LOCAL);
		Answer a = lookup(net, 0, c.neighbour);
		KTEST_CASE_EQ(t, c.name, a.err, 0);
		KTEST_CASE_EQ(t, c.name, a.table, (u32)RT_TABLE_MAIN);
		KTEST_CASE_EQ(t, c.name, a.plen, 24);

		struct rtmsg rt = {};
		rt.rtm_family = AF_INET;
		rt.rtm_dst_len = 16;
		rt.rtm_protocol = ROUTE_PROTO_STATIC;
		rt.rtm_scope = RT_SCOPE_UNIVERSE;
		rt.rtm_type = RTN_UNICAST;
		rt.rtm_table = RT_TABLE_MAIN;
		KTEST_CASE_EQ(t, c.name,
			      Request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &rt, sizeof(rt))
				      .u32_(RTA_DST, c.gateway_net)
				      .u32_(RTA_GATEWAY, c.neighbour)
				      .send(net),
			      0);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/* A registered Ethernet-like device "name" of net that drops what it sends, or none. */
struct net_device *test_dev(struct net *net, const char *name)
{
	struct net_device *dev = alloc_netdev(0, name, NET_NAME_USER, l3_dev_setup);

	if (!dev)
		return nullptr;
	dev_net_set(dev, net);
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

int open_dev(struct net_device *dev)
{
	RtnlGuard g;
	return dev_open(dev);
}

/*
 * Two primary addresses with one local address on a device (10.3.0.1/24
 * and 10.3.0.1/16) share the local route and the network broadcast route
 * 10.3.0.0: deleting the /24 takes only what the /16 does not also need,
 * and the /16's prefix route (whose preferred source the local address
 * is) stays usable; deleting the /16 then takes the rest.
 */
void addresses_sharing_a_local_address(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	struct net_device *dev = test_dev(net, "fls%d");
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, open_dev(dev), 0);
	constexpr __be32 LOCAL = ip(10, 3, 0, 1);
	KTEST_EXPECT_EQ(t, ::add_address(net, dev->ifindex, LOCAL, 24), 0);
	KTEST_EXPECT_EQ(t, ::add_address(net, dev->ifindex, LOCAL, 16), 0);

	static const struct {
		const char *name;
		u8 deleted; /* prefix length of the address deleted before the row's checks */
		__be32 addr;
		unsigned int type;
		int err, plen; /* a lookup of a host in 10.3/16 beyond the /24 */
	} rows[] = {
		{ "the /24 deleted: the local address stays local", 24, LOCAL, RTN_LOCAL, 0, 16 },
		{ "the /24 deleted: the shared network address stays", 0, ip(10, 3, 0, 0), RTN_BROADCAST, 0, 16 },
		{ "the /24 deleted: its own broadcast goes", 0, ip(10, 3, 0, 255), RTN_UNICAST, 0, 16 },
		{ "the /24 deleted: the /16's broadcast stays", 0, ip(10, 3, 255, 255), RTN_BROADCAST, 0, 16 },
		{ "both deleted: the address is no longer local", 16, LOCAL, RTN_UNICAST, -ENETUNREACH, 0 },
	};
	for (const auto &r : rows) {
		if (r.deleted)
			KTEST_CASE_EQ(t, r.name, del_address(net, dev->ifindex, LOCAL, r.deleted), 0);
		KTEST_CASE_EQ(t, r.name, inet_addr_type(net, r.addr), r.type);
		Answer a = lookup(net, 0, ip(10, 3, 7, 7));
		KTEST_CASE_EQ(t, r.name, a.err, r.err);
		KTEST_CASE_EQ(t, r.name, a.plen, r.plen);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/* The type of addr's match in table tb_id of net, or the lookup's error (-ESRCH without the table). */
int type_in_table(struct net *net, u32 tb_id, __be32 addr, int *plen)
{
	struct flowi4 fl4 = {};
	struct fib_result res = {};
	int ret = -ESRCH;

	fl4.daddr = addr;
	*plen = -1;
	rcu_read_lock();
	if (struct fib_table *tb = fib_get_table(net, tb_id)) {
		ret = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
		if (!ret) {
			ret = res.type;
			*plen = res.prefixlen;
		}
	}
	rcu_read_unlock();
	return ret;
}

/*
 * The routes of an address follow its device's layer-3 domain: joining a
 * master (whose table is 300) drops the device's routes from the main and
 * local tables, the device coming up again in the domain puts the local
 * and prefix routes of its address into the master's table (as the old
 * add-route ioctl does with a route through the device), and leaving the
 * master drops them from there.
 */
void address_routes_follow_the_layer3_domain(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	struct net_device *master = test_dev(net, "flm%d");
	KTEST_ASSERT(t, master);
	struct net_device *slave = test_dev(net, "fls%d");
	KTEST_ASSERT(t, slave);
	master->priv_flags |= IFF_L3MDEV_MASTER;
	master->l3mdev_ops = &l3_rule_ops;
	slave->priv_flags |= IFF_L3MDEV_SLAVE;
	KTEST_EXPECT_EQ(t, open_dev(slave), 0);
	constexpr __be32 LOCAL = ip(10, 4, 0, 1), PEER = ip(10, 4, 0, 9);
	KTEST_EXPECT_EQ(t, ::add_address(net, slave->ifindex, LOCAL, 24), 0);

	enum Step { NONE, LINK, CYCLE, UNLINK };
	static const struct {
		const char *name;
		Step step;
		bool in_main; /* local route in the local table, prefix route in the main one */
		bool in_master;
	} rows[] = {
		{ "an address on a device of no domain", NONE, true, false },
		{ "the device joins a master", LINK, false, false },
		{ "the device comes up again in the master's domain", CYCLE, false, true },
		{ "the device leaves the master", UNLINK, false, false },
	};
	bool linked = false;
	for (const auto &r : rows) {
		int err = 0;
		{
			RtnlGuard g;
			if (r.step == LINK) {
				err = netdev_master_upper_dev_link(slave, master, nullptr, nullptr);
				linked = !err;
			} else if (r.step == CYCLE) {
				dev_close(slave);
				err = dev_open(slave);
			} else if (r.step == UNLINK && linked) {
				netdev_upper_dev_unlink(slave, master);
				linked = false;
			}
		}
		KTEST_CASE_EQ(t, r.name, err, 0);
		if (r.step == CYCLE) {
			/* "route add -net 10.44.0.0/16 dev <slave>": the old ioctl's route joins the domain too. */
			struct rtentry rt = {};
			auto *sin = reinterpret_cast<struct sockaddr_in *>(&rt.rt_dst);
			sin->sin_family = AF_INET;
			sin->sin_addr.s_addr = ip(10, 44, 0, 0);
			sin = reinterpret_cast<struct sockaddr_in *>(&rt.rt_genmask);
			sin->sin_family = AF_INET;
			sin->sin_addr.s_addr = ip(255, 255, 0, 0);
			rt.rt_flags = RTF_UP;
			rt.rt_dev = slave->name;
			{
				ktest_user::KernelAccess ka;
				err = ip_rt_ioctl(net, SIOCADDRT, &rt);
			}
			KTEST_CASE_EQ(t, r.name, err, 0);
			int plen;
			KTEST_CASE_EQ(t, r.name, type_in_table(net, 300, ip(10, 44, 1, 1), &plen), (int)RTN_UNICAST);
			KTEST_CASE_EQ(t, r.name, type_in_table(net, RT_TABLE_MAIN, ip(10, 44, 1, 1), &plen), -EAGAIN);
		}
		const struct {
			u32 tb_id;
			__be32 addr;
			int type, plen;
			bool there;
		} where[] = {
			{ RT_TABLE_LOCAL, LOCAL, RTN_LOCAL, 32, r.in_main },
			{ RT_TABLE_MAIN, PEER, RTN_UNICAST, 24, r.in_main },
			{ 300, LOCAL, RTN_LOCAL, 32, r.in_master },
			{ 300, PEER, RTN_UNICAST, 24, r.in_master },
		};
		for (const auto &w : where) {
			int plen;
			const int type = type_in_table(net, w.tb_id, w.addr, &plen);

			KTEST_CASE_EQ(t, r.name, type == w.type && plen == w.plen, w.there);
		}
	}
	if (linked) {
		RtnlGuard g;
		netdev_upper_dev_unlink(slave, master);
	}
	slave->priv_flags &= ~IFF_L3MDEV_SLAVE;
	master->priv_flags &= ~IFF_L3MDEV_MASTER;
	struct net_device *devs[] = { slave, master };
	for (auto *d : devs) {
		unregister_netdev(d);
		free_netdev(d);
	}
}

/*
 * bind(2) on an IPv4 socket takes the address as local by the table of the
 * layer-3 domain its bound device is in: a slave's address, local only in
 * its master's table, may be bound by a socket bound to the slave or the
 * master, and not by one bound to no device (or to a device of no domain).
 */
void bind_looks_in_the_domains_local_table(struct ktest *t)
{
	TestNet tn;
	struct net *net = tn.net();
	KTEST_ASSERT(t, net);
	struct net_device *master = test_dev(net, "fbm%d");
	KTEST_ASSERT(t, master);
	struct net_device *slave = test_dev(net, "fbs%d");
	KTEST_ASSERT(t, slave);
	struct net_device *plain = test_dev(net, "fbp%d");
	KTEST_ASSERT(t, plain);
	master->priv_flags |= IFF_L3MDEV_MASTER;
	master->l3mdev_ops = &l3_rule_ops;
	slave->priv_flags |= IFF_L3MDEV_SLAVE;
	int err;
	{
		RtnlGuard g;
		err = netdev_master_upper_dev_link(slave, master, nullptr, nullptr);
	}
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, open_dev(slave), 0);
	KTEST_EXPECT_EQ(t, open_dev(plain), 0);
	constexpr __be32 LOCAL = ip(10, 6, 0, 1);
	KTEST_EXPECT_EQ(t, ::add_address(net, slave->ifindex, LOCAL, 24), 0);
	int plen;
	KTEST_EXPECT_EQ(t, type_in_table(net, 300, LOCAL, &plen), (int)RTN_LOCAL);

	const struct {
		const char *name;
		int bound_dev_if;
		int err;
	} rows[] = {
		{ "a socket bound to the slave", slave->ifindex, 0 },
		{ "a socket bound to the master", master->ifindex, 0 },
		{ "a socket bound to no device", 0, -EADDRNOTAVAIL },
		{ "a socket bound to a device of no domain", plain->ifindex, -EADDRNOTAVAIL },
	};
	for (const auto &r : rows) {
		struct socket *sock = nullptr;

		KTEST_CASE_EQ(t, r.name, sock_create_kern(net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
		if (!sock)
			continue;
		sock->sk->sk_bound_dev_if = r.bound_dev_if;
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = LOCAL;
		KTEST_CASE_EQ(t, r.name, kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), r.err);
		/* The retired route-message request goes to the routing code, which refuses it. */
		KTEST_CASE_EQ(t, r.name, sock->ops->ioctl(sock, 0x890D /* SIOCRTMSG */, 0), -EINVAL);
		sock_release(sock);
	}
	{
		RtnlGuard g;
		netdev_upper_dev_unlink(slave, master);
	}
	slave->priv_flags &= ~IFF_L3MDEV_SLAVE;
	master->priv_flags &= ~IFF_L3MDEV_MASTER;
	struct net_device *devs[] = { plain, slave, master };
	for (auto *d : devs) {
		unregister_netdev(d);
		free_netdev(d);
	}
}

/* The records of routes into 10.5/16 added in one namespace, each caught with a reference as it comes. */
struct CaughtRecords {
	static inline struct net *net;
	static inline struct fib_info *fi[4];
	static inline int n;

	static int event(struct notifier_block *, unsigned long ev, void *ptr)
	{
		auto *info = static_cast<struct fib_entry_notifier_info *>(ptr);

		if (ev == FIB_EVENT_ENTRY_ADD && info->info.net == net && info->fi && (info->dst >> 16) == 0x0A05 &&
		    n < 4) {
			atomic_inc(&info->fi->fib_clntref);
			fi[n++] = info->fi;
		}
		return NOTIFIER_RESULT_DONE;
	}
};

/*
 * Routes that no device holds (blackhole, unreachable, prohibit), in the
 * main table, a table of their own and the local table sharing the main
 * one's trie, go with their namespace: each record is released (dead)
 * once the namespace is gone, not left behind with the trie.
 */
void devless_routes_go_with_the_namespace(struct ktest *t)
{
	static struct notifier_block nb = {};
	nb.notifier_call = CaughtRecords::event;
	CaughtRecords::n = 0;
	KTEST_ASSERT(t, register_fib_notifier(&nb) == 0);
	static const struct {
		const char *name;
		u8 type;
		u32 table;
		__be32 dst;
		u32 priority;
	} routes[] = {
		{ "a blackhole route in the main table", RTN_BLACKHOLE, RT_TABLE_MAIN, ip(10, 5, 1, 0), 1 },
		{ "an unreachable route in table 100", RTN_UNREACHABLE, 100, ip(10, 5, 2, 0), 2 },
		{ "a prohibit route in the local table", RTN_PROHIBIT, RT_TABLE_LOCAL, ip(10, 5, 3, 0), 3 },
	};
	{
		TestNet tn;
		struct net *net = tn.net();
		KTEST_ASSERT(t, net);
		CaughtRecords::net = net;
		for (const auto &r : routes) {
			struct rtmsg rt = {};

			rt.rtm_family = AF_INET;
			rt.rtm_dst_len = 24;
			rt.rtm_protocol = ROUTE_PROTO_STATIC;
			rt.rtm_scope = RT_SCOPE_UNIVERSE;
			rt.rtm_type = r.type;
			KTEST_CASE_EQ(t, r.name,
				      Request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &rt, sizeof(rt))
					      .u32_(RTA_DST, r.dst)
					      .u32_(RTA_TABLE, r.table)
					      .u32_(RTA_PRIORITY, r.priority)
					      .send(net),
				      0);
		}
	}
	net_ns_barrier();
	unregister_fib_notifier(&nb);
	CaughtRecords::net = nullptr;
	KTEST_EXPECT_EQ(t, CaughtRecords::n, 3);
	for (int i = 0; i < CaughtRecords::n && i < 3; i++) {
		struct fib_info *fi = CaughtRecords::fi[i];

		KTEST_CASE_EQ(t, routes[i].name, (int)fi->fib_dead, 1);
		fib_info_put(fi);
	}
}

} // namespace

KTEST_SUITE(fib_rules, KTEST_CASE(default_rules_and_order), KTEST_CASE(walks_end_in_the_right_table),
	    KTEST_CASE(goto_follows_its_priority),
	    KTEST_CASE(rule_without_table_gets_one), KTEST_CASE(refused_requests), KTEST_CASE(interface_names_followed),
	    KTEST_CASE(tunnel_id_rules_ask_for_metadata),
	    KTEST_CASE(route_queries_and_flush), KTEST_CASE(identifiers_reserved),
	    KTEST_CASE(dumps_report_rule_state), KTEST_CASE(l3mdev_rules_look_in_the_masters_table),
	    KTEST_CASE(addresses_after_the_first_rule), KTEST_CASE(addresses_sharing_a_local_address),
	    KTEST_CASE(address_routes_follow_the_layer3_domain),
	    KTEST_CASE(bind_looks_in_the_domains_local_table), KTEST_CASE(devless_routes_go_with_the_namespace));
