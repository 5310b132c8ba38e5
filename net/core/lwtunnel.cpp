/*
 * The registry of lightweight tunnel encapsulation types and the dispatch
 * from route code to a type's operations. Types register once; a route
 * request naming a missing one may load its module ("rtnl-lwt-<NAME>").
 */
#include <net/lwtunnel.h>
#include <net/dst.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/module.h>
#include <varno/kmod.h>
#include <varno/slab.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <uapi/varno/rtnetlink.h>

namespace {

constinit const struct lwtunnel_encap_ops *lwtun_encaps[LWTUNNEL_ENCAP_MAX + 1];

const char *lwtunnel_encap_str(u16 encap_type)
{
	switch (encap_type) {
	case LWTUNNEL_ENCAP_MPLS:
		return "MPLS";
	case LWTUNNEL_ENCAP_ILA:
		return "ILA";
	default:
		/* The IP types are registered at boot; a module never brings them. */
		WARN_ON(1);
		return nullptr;
	}
}

const struct lwtunnel_encap_ops *encap_ops(unsigned int type)
{
	return __atomic_load_n(&lwtun_encaps[type], __ATOMIC_ACQUIRE);
}

} // namespace

struct lwtunnel_state *lwtunnel_state_alloc(int encap_len)
{
	return static_cast<struct lwtunnel_state *>(
		kzalloc(sizeof(struct lwtunnel_state) + (size_t)encap_len, GFP_ATOMIC));
}
EXPORT_SYMBOL(lwtunnel_state_alloc);

void lwtstate_free(struct lwtunnel_state *lws)
{
	const struct lwtunnel_encap_ops *ops = lws->type <= LWTUNNEL_ENCAP_MAX ? encap_ops(lws->type) : nullptr;

	kfree(lws);
	if (ops)
		module_put(ops->owner);
}
EXPORT_SYMBOL(lwtstate_free);

int lwtunnel_encap_add_ops(const struct lwtunnel_encap_ops *ops, unsigned int num)
{
	const struct lwtunnel_encap_ops *expected = nullptr;

	if (num > LWTUNNEL_ENCAP_MAX)
		return -ERANGE;
	return __atomic_compare_exchange_n(&lwtun_encaps[num], &expected, ops, false, __ATOMIC_ACQ_REL,
					   __ATOMIC_ACQUIRE)
		       ? 0
		       : -1;
}
EXPORT_SYMBOL(lwtunnel_encap_add_ops);

int lwtunnel_encap_del_ops(const struct lwtunnel_encap_ops *ops, unsigned int num)
{
	const struct lwtunnel_encap_ops *expected = ops;

	if (num == LWTUNNEL_ENCAP_NONE || num > LWTUNNEL_ENCAP_MAX)
		return -ERANGE;
	if (!__atomic_compare_exchange_n(&lwtun_encaps[num], &expected, nullptr, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE))
		return -1;
	/* No packet may still be inside the type's hooks. */
	synchronize_net();
	return 0;
}
EXPORT_SYMBOL(lwtunnel_encap_del_ops);

int lwtunnel_build_state(struct net_device *dev, u16 encap_type, struct nlattr *encap, unsigned int family,
			 const void *cfg, struct lwtunnel_state **lws)
{
	const struct lwtunnel_encap_ops *ops;
	int ret = -EINVAL;

	if (encap_type == LWTUNNEL_ENCAP_NONE || encap_type > LWTUNNEL_ENCAP_MAX)
		return ret;
	ret = -EOPNOTSUPP;
	rcu_read_lock();
	ops = encap_ops(encap_type);
	if (ops && ops->build_state && try_module_get(ops->owner)) {
		ret = ops->build_state(dev, encap, family, cfg, lws);
		if (ret)
			module_put(ops->owner);
	}
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(lwtunnel_build_state);

int lwtunnel_valid_encap_type(u16 encap_type)
{
	const struct lwtunnel_encap_ops *ops;

	if (encap_type == LWTUNNEL_ENCAP_NONE || encap_type > LWTUNNEL_ENCAP_MAX)
		return -EINVAL;
	ops = encap_ops(encap_type);
	if (!ops) {
		const char *name = lwtunnel_encap_str(encap_type);

		if (name) {
			__rtnl_unlock();
			request_module("rtnl-lwt-%s", name);
			rtnl_lock();
			ops = encap_ops(encap_type);
		}
	}
	return ops ? 0 : -EOPNOTSUPP;
}
EXPORT_SYMBOL(lwtunnel_valid_encap_type);

int lwtunnel_valid_encap_type_attr(struct nlattr *attr, int remaining)
{
	auto *rtnh = reinterpret_cast<struct rtnexthop *>(attr);

	while (remaining >= (int)sizeof(*rtnh) && rtnh->rtnh_len >= sizeof(*rtnh) &&
	       (int)rtnh->rtnh_len <= remaining) {
		int attrlen = (int)rtnh->rtnh_len - (int)sizeof(*rtnh);

		if (attrlen > 0) {
			auto *attrs = reinterpret_cast<struct nlattr *>(reinterpret_cast<char *>(rtnh) + sizeof(*rtnh));
			struct nlattr *nla_entype = nla_find(attrs, attrlen, RTA_ENCAP_TYPE);

			if (nla_entype && (nla_len(nla_entype) < (int)sizeof(u16) ||
					   lwtunnel_valid_encap_type(nla_get_u16(nla_entype)) != 0))
				return -EOPNOTSUPP;
		}
		int step = (int)RTNH_ALIGN(rtnh->rtnh_len);

		remaining -= step;
		rtnh = reinterpret_cast<struct rtnexthop *>(reinterpret_cast<char *>(rtnh) + step);
	}
	return 0;
}
EXPORT_SYMBOL(lwtunnel_valid_encap_type_attr);

int lwtunnel_fill_encap(struct sk_buff *skb, struct lwtunnel_state *lwtstate)
{
	const struct lwtunnel_encap_ops *ops;
	struct nlattr *nest;
	int ret;

	if (!lwtstate)
		return 0;
	if (lwtstate->type == LWTUNNEL_ENCAP_NONE || lwtstate->type > LWTUNNEL_ENCAP_MAX)
		return 0;
	nest = nla_nest_start(skb, RTA_ENCAP);
	if (!nest)
		return -EMSGSIZE;
	ret = -EOPNOTSUPP;
	rcu_read_lock();
	ops = encap_ops(lwtstate->type);
	if (ops && ops->fill_encap)
		ret = ops->fill_encap(skb, lwtstate);
	rcu_read_unlock();
	if (ret)
		goto nla_put_failure;
	nla_nest_end(skb, nest);
	ret = nla_put_u16(skb, RTA_ENCAP_TYPE, lwtstate->type);
	if (ret)
		goto nla_put_failure;
	return 0;

nla_put_failure:
	nla_nest_cancel(skb, nest);
	/* A type that cannot say itself: the route is dumped without it. */
	return ret == -EOPNOTSUPP ? 0 : ret;
}
EXPORT_SYMBOL(lwtunnel_fill_encap);

int lwtunnel_get_encap_size(struct lwtunnel_state *lwtstate)
{
	const struct lwtunnel_encap_ops *ops;
	int ret = 0;

	if (!lwtstate)
		return 0;
	if (lwtstate->type == LWTUNNEL_ENCAP_NONE || lwtstate->type > LWTUNNEL_ENCAP_MAX)
		return 0;
	rcu_read_lock();
	ops = encap_ops(lwtstate->type);
	if (ops && ops->get_encap_size)
		ret = nla_total_size(ops->get_encap_size(lwtstate));
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(lwtunnel_get_encap_size);

int lwtunnel_cmp_encap(struct lwtunnel_state *a, struct lwtunnel_state *b)
{
	const struct lwtunnel_encap_ops *ops;
	int ret = 0;

	if (!a && !b)
		return 0;
	if (!a || !b)
		return 1;
	if (a->type != b->type)
		return 1;
	if (a->type == LWTUNNEL_ENCAP_NONE || a->type > LWTUNNEL_ENCAP_MAX)
		return 0;
	rcu_read_lock();
	ops = encap_ops(a->type);
	if (ops && ops->cmp_encap)
		ret = ops->cmp_encap(a, b);
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(lwtunnel_cmp_encap);

namespace {

/* The common shape of the packet hooks: the route's state picks the type whose hook runs. */
template <typename Call>
int lwtunnel_hook(struct sk_buff *skb, Call call)
{
	struct dst_entry *dst = skb_dst(skb);
	struct lwtunnel_state *lwtstate;
	const struct lwtunnel_encap_ops *ops;
	int ret = -EINVAL;

	if (!dst)
		goto drop;
	lwtstate = dst->lwtstate;
	if (!lwtstate || lwtstate->type == LWTUNNEL_ENCAP_NONE || lwtstate->type > LWTUNNEL_ENCAP_MAX)
		return 0;
	ret = -EOPNOTSUPP;
	rcu_read_lock();
	ops = encap_ops(lwtstate->type);
	if (ops)
		ret = call(ops);
	rcu_read_unlock();
	if (ret == -EOPNOTSUPP)
		goto drop;
	return ret;
drop:
	kfree_skb(skb);
	return ret;
}

} // namespace

int lwtunnel_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	return lwtunnel_hook(skb, [&](const struct lwtunnel_encap_ops *ops) {
		return ops->output ? ops->output(net, sk, skb) : -EOPNOTSUPP;
	});
}
EXPORT_SYMBOL(lwtunnel_output);

int lwtunnel_input(struct sk_buff *skb)
{
	return lwtunnel_hook(skb, [&](const struct lwtunnel_encap_ops *ops) {
		return ops->input ? ops->input(skb) : -EOPNOTSUPP;
	});
}
EXPORT_SYMBOL(lwtunnel_input);

int lwtunnel_xmit(struct sk_buff *skb)
{
	return lwtunnel_hook(skb, [&](const struct lwtunnel_encap_ops *ops) {
		return ops->xmit ? ops->xmit(skb) : -EOPNOTSUPP;
	});
}
EXPORT_SYMBOL(lwtunnel_xmit);
