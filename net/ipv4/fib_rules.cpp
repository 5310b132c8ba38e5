/*
 * IPv4 policy-routing rules: the family's selectors (source and
 * destination prefixes, TOS), its actions (a table lookup, or an
 * unreachable, prohibit or blackhole answer), suppression of results too
 * general for a rule, the three rules every namespace starts with, and the
 * rule walk route lookups take once a namespace has rules of its own.
 */
#include <net/fib_rules.h>
#include <net/l3mdev.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/ip.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/inetdevice.h>
#include <varno/err.h>
#include <varno/export.h>

namespace {

struct fib4_rule {
	struct fib_rule common;
	u8 dst_len;
	u8 src_len;
	u8 tos;
	__be32 src;
	__be32 srcmask;
	__be32 dst;
	__be32 dstmask;
	u32 tclassid;
};

inline struct fib4_rule *to_fib4(struct fib_rule *rule)
{
	return reinterpret_cast<struct fib4_rule *>(rule);
}

/* The mask of len leading one bits, in network order. */
inline __be32 prefix_mask(int len)
{
	return len ? __builtin_bswap32(~0U << (32 - len)) : 0;
}

int fib4_rule_action(struct fib_rule *rule, struct flowi *, int, struct fib_lookup_arg *arg);

int fib4_rule_match(struct fib_rule *rule, struct flowi *fl, int)
{
	struct fib4_rule *r = to_fib4(rule);
	const struct flowi4 *fl4 = &fl->u.ip4;

	if (((fl4->saddr ^ r->src) & r->srcmask) || ((fl4->daddr ^ r->dst) & r->dstmask))
		return 0;
	if (r->tos && r->tos != fl4->flowi4_tos)
		return 0;
	return 1;
}

bool fib4_rule_suppress(struct fib_rule *rule, struct fib_lookup_arg *arg)
{
	struct fib_result *result = static_cast<struct fib_result *>(arg->result);
	struct net_device *dev = nullptr;

	if (result->fi)
		dev = result->fi->fib_dev;
	/* A result no more specific than the rule wants is thrown away, and the walk goes on. */
	if ((int)result->prefixlen <= rule->suppress_prefixlen)
		goto suppress;
	if (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)
		goto suppress;
	return false;

suppress:
	if (!(arg->flags & FIB_LOOKUP_NOREF) && result->fi)
		fib_info_put(result->fi);
	return true;
}

int fib4_rule_configure(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct net *net = sock_net(skb->sk);
	struct fib4_rule *r = to_fib4(rule);
	int err;

	if (frh->tos & ~IPTOS_TOS_MASK)
		return -EINVAL;
	/*
	 * Lookups walk the rules from now on, and the local table needs a trie
	 * of its own. The walk starts first: while the local table still shares
	 * the main trie, its rule finds every route there, as the direct
	 * search did; the other order would leave a moment in which the main
	 * trie has lost the local routes and no rule looks for them yet.
	 */
	net->ipv4.fib_has_custom_rules = true;
	err = fib_unmerge(net);
	if (err)
		return err;
	if (rule->table == RT_TABLE_UNSPEC && !rule->l3mdev && rule->action == FR_ACT_TO_TBL) {
		struct fib_table *table = nullptr;
		u32 id;

		for (id = 1; id <= RT_TABLE_MAX - 1; id++) {
			if (!fib_get_table(net, id))
				break;
		}
		if (id <= RT_TABLE_MAX - 1)
			table = fib_new_table(net, id);
		if (!table)
			return -ENOBUFS;
		rule->table = table->tb_id;
	}
	if (frh->src_len)
		r->src = nla_get_u32(tb[FRA_SRC]);
	if (frh->dst_len)
		r->dst = nla_get_u32(tb[FRA_DST]);
	if (tb[FRA_FLOW]) {
		r->tclassid = nla_get_u32(tb[FRA_FLOW]);
		if (r->tclassid)
			net->ipv4.fib_num_tclassid_users++;
	}
	r->src_len = frh->src_len;
	r->srcmask = prefix_mask(r->src_len);
	r->dst_len = frh->dst_len;
	r->dstmask = prefix_mask(r->dst_len);
	r->tos = frh->tos;
	call_fib_rule_notifiers(net, FIB_EVENT_RULE_ADD);
	return 0;
}

int fib4_rule_delete(struct fib_rule *rule)
{
	struct net *net = rule->fr_net;
	int err;

	net->ipv4.fib_has_custom_rules = true;
	err = fib_unmerge(net);
	if (err)
		return err;
	if (to_fib4(rule)->tclassid)
		net->ipv4.fib_num_tclassid_users--;
	call_fib_rule_notifiers(net, FIB_EVENT_RULE_DEL);
	return 0;
}

int fib4_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct fib4_rule *r = to_fib4(rule);

	if (frh->src_len && r->src_len != frh->src_len)
		return 0;
	if (frh->dst_len && r->dst_len != frh->dst_len)
		return 0;
	if (frh->tos && r->tos != frh->tos)
		return 0;
	if (tb[FRA_FLOW] && r->tclassid != nla_get_u32(tb[FRA_FLOW]))
		return 0;
	if (frh->src_len && r->src != nla_get_u32(tb[FRA_SRC]))
		return 0;
	if (frh->dst_len && r->dst != nla_get_u32(tb[FRA_DST]))
		return 0;
	return 1;
}

int fib4_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
	struct fib4_rule *r = to_fib4(rule);

	frh->dst_len = r->dst_len;
	frh->src_len = r->src_len;
	frh->tos = r->tos;
	if (r->dst_len && nla_put_u32(skb, FRA_DST, r->dst))
		return -ENOBUFS;
	if (r->src_len && nla_put_u32(skb, FRA_SRC, r->src))
		return -ENOBUFS;
	if (r->tclassid && nla_put_u32(skb, FRA_FLOW, r->tclassid))
		return -ENOBUFS;
	return 0;
}

size_t fib4_rule_nlmsg_payload(struct fib_rule *)
{
	return (size_t)nla_total_size(4) /* FRA_DST */ + (size_t)nla_total_size(4) /* FRA_SRC */
	       + (size_t)nla_total_size(4); /* FRA_FLOW */
}

void fib4_rule_flush_cache(struct fib_rules_ops *ops)
{
	rt_cache_flush(ops->fro_net);
}

/* Addresses and prefix lengths are checked against the family's size by the rule core. */
constinit const struct fib_rule_policy_table fib4_rule_policy = [] {
	struct fib_rule_policy_table t = fib_rule_generic_policy();
	t.p[FRA_FLOW] = { NLA_U32, 0 };
	return t;
}();

constinit const struct fib_rules_ops fib4_rules_ops_template = {
	.family = AF_INET,
	.list = {},
	.rule_size = sizeof(struct fib4_rule),
	.addr_size = sizeof(u32),
	.unresolved_rules = 0,
	.nr_goto_rules = 0,
	.action = fib4_rule_action,
	.suppress = fib4_rule_suppress,
	.match = fib4_rule_match,
	.configure = fib4_rule_configure,
	.delete_ = fib4_rule_delete,
	.compare = fib4_rule_compare,
	.fill = fib4_rule_fill,
	.nlmsg_payload = fib4_rule_nlmsg_payload,
	.flush_cache = fib4_rule_flush_cache,
	.nlgroup = RTNLGRP_IPV4_RULE,
	.policy = fib4_rule_policy.p,
	.rules_list = {},
	.owner = nullptr,
	.fro_net = nullptr,
	.rcu = {},
};

int fib4_rule_action(struct fib_rule *rule, struct flowi *fl, int, struct fib_lookup_arg *arg)
{
	int err = -EAGAIN;
	struct fib_table *tbl;
	u32 tb_id;

	if (int err = fib_rule_table_action(rule))
		return err;
	rcu_read_lock();
	tb_id = rule->l3mdev ? arg->table : rule->table;
	tbl = fib_get_table(rule->fr_net, tb_id);
	/* A missing table, no match and a throw route all let the walk go on (-EAGAIN). */
	if (tbl)
		err = fib_table_lookup(tbl, &fl->u.ip4, static_cast<struct fib_result *>(arg->result), arg->flags);
	rcu_read_unlock();
	return err;
}

} // namespace

int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res, unsigned int flags)
{
	struct fib_lookup_arg arg = {};
	int err;

	arg.result = res;
	arg.flags = (int)flags;
	/* A flow through a slave of a layer-3 master is looked up as the master's. */
	l3mdev_update_flow(net, reinterpret_cast<struct flowi *>(flp));
	err = fib_rules_lookup(net->ipv4.rules_ops, reinterpret_cast<struct flowi *>(flp), 0, &arg);
	if (arg.rule)
		res->tclassid = to_fib4(arg.rule)->tclassid;
	else
		res->tclassid = 0;
	if (err == -ESRCH)
		err = -ENETUNREACH;
	return err;
}
EXPORT_SYMBOL_GPL(__fib_lookup);

int fib4_rules_init(struct net *net)
{
	struct fib_rules_ops *ops;
	int err;

	ops = fib_rules_register(&fib4_rules_ops_template, net);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
	if (!err)
		err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
	if (!err)
		err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
	if (err < 0) {
		fib_rules_unregister(ops);
		return err;
	}
	net->ipv4.rules_ops = ops;
	net->ipv4.fib_has_custom_rules = false;
	return 0;
}

void fib4_rules_exit(struct net *net)
{
	fib_rules_unregister(net->ipv4.rules_ops);
	net->ipv4.rules_ops = nullptr;
}
