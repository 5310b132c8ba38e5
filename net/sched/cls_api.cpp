/*
 * The classifier framework: the registry of classifier types, the chains
 * of instances a classful discipline keeps per class, the classification
 * loop, the filter requests of routing netlink and the action lists a
 * classifier keeps per filter.
 */
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/pkt_cls.h>
#include <varno/printk.h>
#include <varno/net_utils.h>
#include <varno/rtnetlink.h>
#include <varno/rwsem.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/etherdevice.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/rtnetlink.h>

namespace {

LIST_HEAD(tcf_proto_base);
DECLARE_RWSEM(cls_mod_lock);

constexpr int MAX_RECLASSIFY_LOOP = 4;

u32 tcf_auto_prio(const struct tcf_proto *tp)
{
	u32 first = TC_H_MAKE(0xC0000000U, 0U);

	if (tp)
		first = tp->prio - 1;
	return TC_H_MAJ(first);
}

void tcf_proto_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct tcf_proto, rcu));
}

/* An instance the type agreed to destroy, already out of its chain: free it after readers. */
void tcf_proto_release(struct tcf_proto *tp)
{
	module_put(tp->ops->owner);
	call_rcu(&tp->rcu, tcf_proto_free_rcu);
}

int tcf_fill_node(struct net *net, struct sk_buff *skb, struct tcf_proto *tp, unsigned long fh, u32 portid,
		  u32 seq, u16 flags, int event)
{
	unsigned char *b = skb_tail_pointer(skb);
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);

	if (!nlh)
		goto out_nlmsg_trim;
	{
		auto *tcm = (struct tcmsg *)nlmsg_data(nlh);
		tcm->tcm_family = AF_UNSPEC;
		tcm->tcm__pad1 = 0;
		tcm->tcm__pad2 = 0;
		tcm->tcm_ifindex = qdisc_dev(tp->q)->ifindex;
		tcm->tcm_parent = tp->classid;
		tcm->tcm_info = TC_H_MAKE(tp->prio, tp->protocol);
		if (nla_put_string(skb, TCA_KIND, tp->ops->kind))
			goto nla_put_failure;
		tcm->tcm_handle = (u32)fh;
		if (event != RTM_DELTFILTER) {
			tcm->tcm_handle = 0;
			if (tp->ops->dump && tp->ops->dump(net, tp, fh, skb, tcm) < 0)
				goto nla_put_failure;
		}
	}
	nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
	return (int)skb->len;

out_nlmsg_trim:
nla_put_failure:
	nlmsg_trim(skb, b);
	return -1;
}

int tfilter_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, struct tcf_proto *tp,
		   unsigned long fh, int event, bool unicast)
{
	u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
	struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);

	if (!skb)
		return -ENOBUFS;
	if (tcf_fill_node(net, skb, tp, fh, portid, n->nlmsg_seq, n->nlmsg_flags, event) <= 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	int err = unicast ? netlink_unicast(net->rtnl, skb, portid, MSG_DONTWAIT)
			  : rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
	return err > 0 ? 0 : err;
}

void tfilter_notify_chain(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n,
			  struct tcf_proto __rcu **chain, int event)
{
	for (struct tcf_proto *tp = rtnl_dereference(*chain); tp; tp = rtnl_dereference(tp->next))
		tfilter_notify(net, oskb, n, tp, 0, event, false);
}

int tc_ctl_tfilter(struct sk_buff *skb, struct nlmsghdr *n)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tca[TCA_MAX + 1];
	struct tcf_proto __rcu **back, **chain;
	struct tcf_proto *tp;
	const struct Qdisc_class_ops *cops;
	unsigned long cl;
	unsigned long fh;
	u32 protocol, prio, nprio, parent;
	int err;
	bool tp_created;

	if (n->nlmsg_type != RTM_GETTFILTER && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
replay:
	tp_created = false;
	if (nlmsg_len(n) < (int)sizeof(struct tcmsg))
		return -EINVAL;
	err = nlmsg_parse(n, sizeof(struct tcmsg), tca, TCA_MAX, nullptr);
	if (err < 0)
		return err;
	{
		auto *t = (struct tcmsg *)nlmsg_data(n);
		protocol = TC_H_MIN(t->tcm_info);
		prio = TC_H_MAJ(t->tcm_info);
		nprio = prio;
		parent = t->tcm_parent;
		cl = 0;

		if (prio == 0) {
			bool flush = n->nlmsg_type == RTM_DELTFILTER && t->tcm_handle == 0 && protocol == 0 &&
				     !tca[TCA_KIND];
			if (n->nlmsg_type == RTM_NEWTFILTER && (n->nlmsg_flags & NLM_F_CREATE))
				prio = TC_H_MAKE(0x80000000U, 0U);
			else if (!flush)
				return -ENOENT;
		}

		struct net_device *dev = __dev_get_by_index(net, t->tcm_ifindex);
		if (!dev)
			return -ENODEV;
		struct Qdisc *q;
		if (!parent) {
			q = dev->qdisc;
			parent = q->handle;
		} else {
			q = qdisc_lookup(dev, TC_H_MAJ(t->tcm_parent));
			if (!q)
				return -EINVAL;
		}
		cops = q->ops->cl_ops;
		if (!cops)
			return -EINVAL;
		if (!cops->tcf_chain)
			return -EOPNOTSUPP;
		if (TC_H_MIN(parent)) {
			cl = cops->get(q, parent);
			if (cl == 0)
				return -ENOENT;
		}
		chain = cops->tcf_chain(q, cl);
		err = -EINVAL;
		if (!chain)
			goto errout;
		if (n->nlmsg_type == RTM_DELTFILTER && prio == 0) {
			tfilter_notify_chain(net, skb, n, chain, RTM_DELTFILTER);
			tcf_destroy_chain(chain);
			err = 0;
			goto errout;
		}

		/* The insertion point: after the last instance of a lower priority. */
		for (back = chain; (tp = rtnl_dereference(*back)) != nullptr; back = &tp->next) {
			if (tp->prio >= prio) {
				if (tp->prio == prio) {
					if (!nprio || (tp->protocol != protocol && protocol))
						goto errout;
				} else {
					tp = nullptr;
				}
				break;
			}
		}

		if (!tp) {
			if (!tca[TCA_KIND] || !protocol)
				goto errout;
			err = -ENOENT;
			if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
				goto errout;
			err = -ENOBUFS;
			tp = (struct tcf_proto *)kzalloc(sizeof(*tp), GFP_KERNEL);
			if (!tp)
				goto errout;
			err = -ENOENT;
			const struct tcf_proto_ops *tp_ops = tcf_proto_lookup_ops(tca[TCA_KIND]);
			if (!tp_ops) {
				char name[16];

				if (nla_strlcpy(name, tca[TCA_KIND], sizeof(name)) < sizeof(name)) {
					rtnl_unlock();
					request_module("cls_%s", name);
					rtnl_lock();
					tp_ops = tcf_proto_lookup_ops(tca[TCA_KIND]);
					/* The type came with the module: start again, the world may have changed. */
					if (tp_ops) {
						module_put(tp_ops->owner);
						err = -EAGAIN;
					}
				}
				kfree(tp);
				goto errout;
			}
			tp->ops = tp_ops;
			tp->protocol = (__be16)protocol;
			tp->prio = nprio ? nprio : TC_H_MAJ(tcf_auto_prio(rtnl_dereference(*back)));
			tp->q = q;
			tp->classify = tp_ops->classify;
			tp->classid = parent;
			err = tp_ops->init(tp);
			if (err != 0) {
				module_put(tp_ops->owner);
				kfree(tp);
				goto errout;
			}
			tp_created = true;
		} else if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], tp->ops->kind)) {
			goto errout;
		}

		fh = tp->ops->get(tp, t->tcm_handle);
		if (fh == 0) {
			if (n->nlmsg_type == RTM_DELTFILTER && t->tcm_handle == 0) {
				struct tcf_proto *next = rtnl_dereference(tp->next);

				RCU_INIT_POINTER(*back, next);
				tfilter_notify(net, skb, n, tp, fh, RTM_DELTFILTER, false);
				tcf_destroy(tp, true);
				err = 0;
				goto errout;
			}
			err = -ENOENT;
			if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
				goto errout;
		} else {
			switch (n->nlmsg_type) {
			case RTM_NEWTFILTER:
				err = -EEXIST;
				if (n->nlmsg_flags & NLM_F_EXCL) {
					if (tp_created)
						tcf_destroy(tp, true);
					goto errout;
				}
				break;
			case RTM_DELTFILTER:
				err = tp->ops->delete_filter(tp, fh);
				if (err)
					goto errout;
				{
					struct tcf_proto *next = rtnl_dereference(tp->next);

					tfilter_notify(net, skb, n, tp, t->tcm_handle, RTM_DELTFILTER, false);
					/*
					 * Out of the chain before its grace period starts, so that
					 * no reader can still find it once the period is over.
					 */
					if (tp->ops->destroy(tp, false)) {
						RCU_INIT_POINTER(*back, next);
						tcf_proto_release(tp);
					}
				}
				goto errout;
			case RTM_GETTFILTER:
				err = tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER, true);
				goto errout;
			default:
				err = -EINVAL;
				goto errout;
			}
		}

		err = tp->ops->change(net, skb, tp, cl, t->tcm_handle, tca, &fh,
				      !(n->nlmsg_flags & NLM_F_CREATE));
		if (err == 0) {
			if (tp_created) {
				RCU_INIT_POINTER(tp->next, rtnl_dereference(*back));
				rcu_assign_pointer(*back, tp);
			}
			tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER, false);
		} else if (tp_created) {
			tcf_destroy(tp, true);
		}
errout:
		if (cl)
			cops->put(q, cl);
	}
	if (err == -EAGAIN)
		goto replay;
	return err;
}

struct tcf_dump_args {
	struct tcf_walker w;
	struct sk_buff *skb;
	struct netlink_callback *cb;
};

int tcf_node_dump(struct tcf_proto *tp, unsigned long n, struct tcf_walker *arg)
{
	auto *a = (struct tcf_dump_args *)arg;
	struct net *net = sock_net(a->skb->sk);

	return tcf_fill_node(net, a->skb, tp, n, NETLINK_CB(a->cb->skb).portid, a->cb->nlh->nlmsg_seq,
			     NLM_F_MULTI, RTM_NEWTFILTER);
}

int tc_dump_tfilter(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	auto *tcm = (struct tcmsg *)nlmsg_data(cb->nlh);
	unsigned long cl = 0;
	struct Qdisc *q;

	if (nlmsg_len(cb->nlh) < (int)sizeof(*tcm))
		return (int)skb->len;
	struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return (int)skb->len;
	if (!tcm->tcm_parent)
		q = dev->qdisc;
	else
		q = qdisc_lookup(dev, TC_H_MAJ(tcm->tcm_parent));
	if (!q)
		return (int)skb->len;
	const struct Qdisc_class_ops *cops = q->ops->cl_ops;
	if (!cops || !cops->tcf_chain)
		return (int)skb->len;
	if (TC_H_MIN(tcm->tcm_parent)) {
		cl = cops->get(q, tcm->tcm_parent);
		if (cl == 0)
			return (int)skb->len;
	}
	struct tcf_proto __rcu **chain = cops->tcf_chain(q, cl);
	int s_t = (int)cb->args[0];
	int t = 0;

	if (chain) {
		for (struct tcf_proto *tp = rtnl_dereference(*chain); tp; tp = rtnl_dereference(tp->next), t++) {
			if (t < s_t)
				continue;
			if (TC_H_MAJ(tcm->tcm_info) && TC_H_MAJ(tcm->tcm_info) != tp->prio)
				continue;
			if (TC_H_MIN(tcm->tcm_info) && TC_H_MIN(tcm->tcm_info) != tp->protocol)
				continue;
			if (t > s_t)
				memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
			if (cb->args[1] == 0) {
				if (tcf_fill_node(net, skb, tp, 0, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
						  NLM_F_MULTI, RTM_NEWTFILTER) <= 0)
					break;
				cb->args[1] = 1;
			}
			if (!tp->ops->walk)
				continue;
			struct tcf_dump_args arg;
			arg.w.fn = tcf_node_dump;
			arg.skb = skb;
			arg.cb = cb;
			arg.w.stop = 0;
			arg.w.skip = (int)cb->args[1] - 1;
			arg.w.count = 0;
			tp->ops->walk(tp, &arg.w);
			cb->args[1] = arg.w.count + 1;
			if (arg.w.stop)
				break;
		}
	}
	cb->args[0] = t;
	if (cl)
		cops->put(q, cl);
	return (int)skb->len;
}

} // namespace

extern "C" {

int register_tcf_proto_ops(struct tcf_proto_ops *ops)
{
	struct tcf_proto_ops *t;
	int rc = -EEXIST;

	down_write(&cls_mod_lock);
	list_for_each_entry(t, &tcf_proto_base, head)
		if (!strcmp(ops->kind, t->kind))
			goto out;
	list_add_tail(&ops->head, &tcf_proto_base);
	rc = 0;
out:
	up_write(&cls_mod_lock);
	return rc;
}
EXPORT_SYMBOL(register_tcf_proto_ops);

int unregister_tcf_proto_ops(struct tcf_proto_ops *ops)
{
	struct tcf_proto_ops *t;
	int rc = -ENOENT;

	/* Instances of the type may still be waiting to be freed. */
	rcu_barrier();
	down_write(&cls_mod_lock);
	list_for_each_entry(t, &tcf_proto_base, head) {
		if (t == ops) {
			list_del(&t->head);
			rc = 0;
			break;
		}
	}
	up_write(&cls_mod_lock);
	return rc;
}
EXPORT_SYMBOL(unregister_tcf_proto_ops);

const struct tcf_proto_ops *tcf_proto_lookup_ops(const struct nlattr *kind)
{
	const struct tcf_proto_ops *res = nullptr;
	struct tcf_proto_ops *t;

	if (!kind)
		return nullptr;
	down_read(&cls_mod_lock);
	list_for_each_entry(t, &tcf_proto_base, head) {
		if (nla_strcmp(kind, t->kind) == 0) {
			if (try_module_get(t->owner))
				res = t;
			break;
		}
	}
	up_read(&cls_mod_lock);
	return res;
}

int tc_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res, bool compat_mode)
{
	const struct tcf_proto *old_tp = tp;
	int limit = 0;

reclassify:
	__be16 protocol = skb->vlan_tci ? skb->vlan_proto : skb->protocol;
	for (; tp; tp = rcu_dereference_bh(tp->next)) {
		if (tp->protocol != protocol && tp->protocol != eth_htons(ETH_P_ALL))
			continue;
		int err = tp->classify(skb, tp, res);
		if (err == TC_ACT_RECLASSIFY && !compat_mode)
			goto reset;
		if (err >= 0)
			return err;
	}
	return TC_ACT_UNSPEC;

reset:
	if (unlikely(limit++ >= MAX_RECLASSIFY_LOOP)) {
		if (net_ratelimit())
			pr_notice("%s: reclassify loop, rule prio %u, protocol %02x\n", tp->q->ops->id,
				  tp->prio >> 16, eth_htons(tp->protocol));
		return TC_ACT_SHOT;
	}
	tp = old_tp;
	goto reclassify;
}
EXPORT_SYMBOL(tc_classify);

bool tcf_destroy(struct tcf_proto *tp, bool force)
{
	if (tp->ops->destroy(tp, force)) {
		tcf_proto_release(tp);
		return true;
	}
	return false;
}

void tcf_destroy_chain(struct tcf_proto __rcu **fl)
{
	struct tcf_proto *tp;

	while ((tp = rtnl_dereference(*fl)) != nullptr) {
		RCU_INIT_POINTER(*fl, rtnl_dereference(tp->next));
		tcf_destroy(tp, true);
	}
}
EXPORT_SYMBOL(tcf_destroy_chain);

void tcf_exts_destroy(struct tcf_exts *exts)
{
	LIST_HEAD(actions);

	for (int i = 0; i < exts->nr_actions; i++)
		list_add_tail(&exts->actions[i]->list, &actions);
	tcf_action_destroy(&actions, true);
	kfree(exts->actions);
	exts->actions = nullptr;
	exts->nr_actions = 0;
}
EXPORT_SYMBOL(tcf_exts_destroy);

int tcf_exts_validate(struct net *net, struct tcf_proto *tp, struct nlattr **tb, struct nlattr *rate_tlv,
		      struct tcf_exts *exts, bool ovr)
{
	int err;

	if (exts->police && tb[exts->police]) {
		struct tc_action *act = tcf_action_init_1(net, tb[exts->police], rate_tlv, "police", ovr, true, &err);
		if (!act)
			return err;
		struct tc_action **arr = (struct tc_action **)kcalloc(1, sizeof(*arr), GFP_KERNEL);
		if (!arr) {
			LIST_HEAD(one);
			list_add(&act->list, &one);
			tcf_action_destroy(&one, true);
			return -ENOMEM;
		}
		act->type = exts->type = TCA_OLD_COMPAT;
		arr[0] = act;
		exts->actions = arr;
		exts->nr_actions = 1;
	} else if (exts->action && tb[exts->action]) {
		LIST_HEAD(actions);
		err = tcf_action_init(net, tb[exts->action], rate_tlv, nullptr, ovr, true, &actions);
		if (err)
			return err;
		int n = 0;
		struct tc_action *act;
		list_for_each_entry(act, &actions, list)
			n++;
		struct tc_action **arr = (struct tc_action **)kcalloc((size_t)n, sizeof(*arr), GFP_KERNEL);
		if (!arr) {
			tcf_action_destroy(&actions, true);
			return -ENOMEM;
		}
		int i = 0;
		list_for_each_entry(act, &actions, list)
			arr[i++] = act;
		exts->actions = arr;
		exts->nr_actions = n;
	}
	return 0;
}
EXPORT_SYMBOL(tcf_exts_validate);

void tcf_exts_change(struct tcf_proto *tp, struct tcf_exts *dst, struct tcf_exts *src)
{
	struct tcf_exts old = *dst;
	spinlock_t *tree_lock = &qdisc_root_sleeping(tp->q)->q.lock;

	spin_lock_bh(tree_lock);
	dst->nr_actions = src->nr_actions;
	dst->actions = src->actions;
	dst->type = src->type;
	spin_unlock_bh(tree_lock);
	tcf_exts_destroy(&old);
}
EXPORT_SYMBOL(tcf_exts_change);

int tcf_exts_dump(struct sk_buff *skb, struct tcf_exts *exts)
{
	if (!exts->action || exts->nr_actions == 0)
		return 0;
	struct nlattr *nest;
	if (exts->type == TCA_OLD_COMPAT && exts->police) {
		nest = nla_nest_start(skb, exts->police);
		if (!nest || tcf_action_dump_old(skb, exts->actions[0], 0, 0) < 0)
			goto nla_put_failure;
		nla_nest_end(skb, nest);
		return 0;
	}
	nest = nla_nest_start(skb, exts->action);
	if (!nest)
		goto nla_put_failure;
	{
		LIST_HEAD(actions);
		for (int i = 0; i < exts->nr_actions; i++)
			list_add_tail(&exts->actions[i]->list, &actions);
		if (tcf_action_dump(skb, &actions, 0, 0) < 0)
			goto nla_put_failure;
	}
	nla_nest_end(skb, nest);
	return 0;
nla_put_failure:
	if (nest)
		nla_nest_cancel(skb, nest);
	return -1;
}
EXPORT_SYMBOL(tcf_exts_dump);

int tcf_exts_dump_stats(struct sk_buff *skb, struct tcf_exts *exts)
{
	if (exts->nr_actions == 0)
		return 0;
	return tcf_action_copy_stats(skb, exts->actions[0], 1) < 0 ? -1 : 0;
}
EXPORT_SYMBOL(tcf_exts_dump_stats);

} // extern "C"

static int __init tc_filter_init(void)
{
	rtnl_register(PF_UNSPEC, RTM_NEWTFILTER, tc_ctl_tfilter, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELTFILTER, tc_ctl_tfilter, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETTFILTER, tc_ctl_tfilter, tc_dump_tfilter, nullptr);
	return 0;
}
subsys_initcall(tc_filter_init);
