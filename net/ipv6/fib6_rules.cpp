/*
 * IPv6 policy-routing rules ("ip -6 rule"): the family's selectors
 * (destination and source prefixes, traffic class), its actions (a table
 * lookup, or the namespace's null, prohibit or blackhole route), the
 * suppression of results too general for a rule, and the two rules every
 * namespace starts with: the local table first, then the main one.
 */
#include <net/fib_rules.h>
#include <net/l3mdev.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/sock.h>
#include <varno/err.h>
#include <varno/export.h>

namespace {

struct fib6_rule {
	struct fib_rule common;
	struct rt6key src;
	struct rt6key dst;
	u8 tclass;
};

inline struct fib6_rule *to_fib6(struct fib_rule *rule)
{
	return reinterpret_cast<struct fib6_rule *>(rule);
}

inline u8 flow_tclass(const struct flowi6 *fl6)
{
	return (u8)(__builtin_bswap32(fl6->flowlabel) >> 20);
}

int fib6_rule_action(struct fib_rule *rule, struct flowi *flp, int flags, struct fib_lookup_arg *arg)
{
	struct flowi6 *fl6 = &flp->u.ip6;
	struct net *net = rule->fr_net;
	auto lookup = reinterpret_cast<pol_lookup_t>(arg->lookup_ptr);
	struct rt6_info *rt = nullptr;
	struct fib6_table *table;
	int err;

	switch (rule->action) {
	case FR_ACT_TO_TBL:
		break;
	case FR_ACT_UNREACHABLE:
		rt = net->ipv6.ip6_null_entry;
		err = -ENETUNREACH;
		goto discard_pkt;
	case FR_ACT_PROHIBIT:
		rt = net->ipv6.ip6_prohibit_entry;
		err = -EACCES;
		goto discard_pkt;
	case FR_ACT_BLACKHOLE:
	default:
		rt = net->ipv6.ip6_blk_hole_entry;
		err = -EINVAL;
		goto discard_pkt;
	}
	table = fib6_get_table(net, rule->l3mdev ? arg->table : rule->table);
	if (!table) {
		err = -EAGAIN;
		goto out;
	}
	rt = lookup(net, table, fl6, flags);
	if (rt == net->ipv6.ip6_null_entry) {
		/* Nothing in this table: the next rule may know. */
		ip6_rt_put(rt);
		rt = nullptr;
		err = -EAGAIN;
		goto out;
	}
	if ((rule->flags & FIB_RULE_F_FIND_SADDR) && to_fib6(rule)->src.plen && !(flags & LOOKUP6_F_HAS_SADDR)) {
		struct fib6_rule *r = to_fib6(rule);
		struct in6_addr saddr;

		if (ipv6_dev_get_saddr(net, rt->rt6i_idev ? rt->rt6i_idev->dev : nullptr, &fl6->daddr,
				       (unsigned int)(flags & 0x38) >> 3, &saddr) ||
		    !ipv6_prefix_equal(&saddr, &r->src.addr, (unsigned int)r->src.plen)) {
			ip6_rt_put(rt);
			rt = nullptr;
			err = -EAGAIN;
			goto out;
		}
		fl6->saddr = saddr;
	}
	err = rt->dst.error;
	if (err != -EAGAIN)
		goto out;
	/* A throw route: as if the table had none. */
	ip6_rt_put(rt);
	rt = nullptr;
	goto out;

discard_pkt:
	dst_hold(&rt->dst);
out:
	arg->result = rt;
	return err;
}

bool fib6_rule_suppress(struct fib_rule *rule, struct fib_lookup_arg *arg)
{
	auto *rt = static_cast<struct rt6_info *>(arg->result);
	struct net_device *dev = rt->rt6i_idev ? rt->rt6i_idev->dev : nullptr;

	/* A result no more specific than the rule wants is thrown away, and the walk goes on. */
	if (rt->rt6i_dst.plen <= rule->suppress_prefixlen)
		goto suppress;
	if (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)
		goto suppress;
	return false;

suppress:
	ip6_rt_put(rt);
	arg->result = nullptr;
	return true;
}

int fib6_rule_match(struct fib_rule *rule, struct flowi *fl, int flags)
{
	struct fib6_rule *r = to_fib6(rule);
	const struct flowi6 *fl6 = &fl->u.ip6;

	if (r->dst.plen && !ipv6_prefix_equal(&fl6->daddr, &r->dst.addr, (unsigned int)r->dst.plen))
		return 0;
	/* A flow without a source yet matches when the rule may choose one (its action checks the choice). */
	if (r->src.plen) {
		if (flags & LOOKUP6_F_HAS_SADDR) {
			if (!ipv6_prefix_equal(&fl6->saddr, &r->src.addr, (unsigned int)r->src.plen))
				return 0;
		} else if (!(r->common.flags & FIB_RULE_F_FIND_SADDR)) {
			return 0;
		}
	}
	if (r->tclass && r->tclass != flow_tclass(fl6))
		return 0;
	return 1;
}

int fib6_rule_configure(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct net *net = sock_net(skb->sk);
	struct fib6_rule *r = to_fib6(rule);

	if (rule->action == FR_ACT_TO_TBL && !rule->l3mdev) {
		if (rule->table == RT_TABLE_UNSPEC)
			return -EINVAL;
		if (!fib6_new_table(net, rule->table))
			return -ENOBUFS;
	}
	if (frh->src_len)
		nla_memcpy(&r->src.addr, tb[FRA_SRC], sizeof(struct in6_addr));
	if (frh->dst_len)
		nla_memcpy(&r->dst.addr, tb[FRA_DST], sizeof(struct in6_addr));
	r->src.plen = frh->src_len;
	r->dst.plen = frh->dst_len;
	r->tclass = frh->tos;
	return 0;
}

int fib6_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	struct fib6_rule *r = to_fib6(rule);

	if (frh->src_len && r->src.plen != frh->src_len)
		return 0;
	if (frh->dst_len && r->dst.plen != frh->dst_len)
		return 0;
	if (frh->tos && r->tclass != frh->tos)
		return 0;
	if (frh->src_len && nla_memcmp(tb[FRA_SRC], &r->src.addr, sizeof(struct in6_addr)))
		return 0;
	if (frh->dst_len && nla_memcmp(tb[FRA_DST], &r->dst.addr, sizeof(struct in6_addr)))
		return 0;
	return 1;
}

int fib6_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct fib_rule_hdr *frh)
{
	struct fib6_rule *r = to_fib6(rule);

	frh->dst_len = (u8)r->dst.plen;
	frh->src_len = (u8)r->src.plen;
	frh->tos = r->tclass;
	if ((r->dst.plen && nla_put(skb, FRA_DST, 16, &r->dst.addr)) ||
	    (r->src.plen && nla_put(skb, FRA_SRC, 16, &r->src.addr)))
		return -ENOBUFS;
	return 0;
}

size_t fib6_rule_nlmsg_payload(struct fib_rule *)
{
	return (size_t)nla_total_size(16) /* FRA_DST */ + (size_t)nla_total_size(16); /* FRA_SRC */
}

constinit const struct fib_rule_policy_table fib6_rule_policy = fib_rule_generic_policy();

constinit const struct fib_rules_ops fib6_rules_ops_template = {
	.family = AF_INET6,
	.list = {},
	.rule_size = sizeof(struct fib6_rule),
	.addr_size = sizeof(struct in6_addr),
	.unresolved_rules = 0,
	.nr_goto_rules = 0,
	.action = fib6_rule_action,
	.suppress = fib6_rule_suppress,
	.match = fib6_rule_match,
	.configure = fib6_rule_configure,
	.delete_ = nullptr,
	.compare = fib6_rule_compare,
	.fill = fib6_rule_fill,
	.nlmsg_payload = fib6_rule_nlmsg_payload,
	.flush_cache = nullptr,
	.nlgroup = RTNLGRP_IPV6_RULE,
	.policy = fib6_rule_policy.p,
	.rules_list = {},
	.owner = nullptr,
	.fro_net = nullptr,
	.rcu = {},
};

int fib6_rules_net_init(struct net *net)
{
	struct fib_rules_ops *ops = fib_rules_register(&fib6_rules_ops_template, net);
	int err;

	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
	if (!err)
		err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
	if (err) {
		fib_rules_unregister(ops);
		return err;
	}
	net->ipv6.fib6_rules_ops = ops;
	return 0;
}

void fib6_rules_net_exit(struct net *net)
{
	RtnlGuard g;

	fib_rules_unregister(net->ipv6.fib6_rules_ops);
	net->ipv6.fib6_rules_ops = nullptr;
}

constinit struct pernet_operations fib6_rules_net_ops = {
	.init = fib6_rules_net_init,
	.exit = fib6_rules_net_exit,
};

} // namespace

struct rt6_info *fib6_rule_lookup(struct net *net, struct flowi6 *fl6, int flags, pol_lookup_t lookup)
{
	struct fib_lookup_arg arg = {};

	arg.lookup_ptr = reinterpret_cast<void *>(lookup);
	arg.flags = FIB_LOOKUP_NOREF;
	/* A flow through a slave of a layer-3 master is the master's: its rule then takes the master's table. */
	l3mdev_update_flow(net, flowi6_to_flowi(fl6));
	fib_rules_lookup(net->ipv6.fib6_rules_ops, flowi6_to_flowi(fl6), flags, &arg);
	if (arg.result)
		return static_cast<struct rt6_info *>(arg.result);
	dst_hold(&net->ipv6.ip6_null_entry->dst);
	return net->ipv6.ip6_null_entry;
}
EXPORT_SYMBOL_GPL(fib6_rule_lookup);

int fib6_rules_init(void)
{
	return register_pernet_subsys(&fib6_rules_net_ops);
}

void fib6_rules_cleanup(void)
{
	unregister_pernet_subsys(&fib6_rules_net_ops);
}
