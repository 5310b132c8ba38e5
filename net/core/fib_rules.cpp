/*
 * The policy-routing rule lists of every family: rule requests over
 * routing netlink (add, delete, dump), the walk that picks the rule whose
 * action decides a lookup (with goto and no-op rules), the default rules a
 * family starts with, and the interface names rules carry, followed as
 * devices come, go and change names.
 *
 * Writers hold the rtnl lock; lookups and dumps walk the lists under RCU.
 */
#include <net/fib_rules.h>
#include <net/l3mdev.h>
#include <net/flow.h>
#include <net/ip_tunnels.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/notifier.h>
#include <varno/rculist.h>
#include <varno/module.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sock.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/export.h>

/* The framework reads the selectors every family's flow key begins with. */
static_assert(offsetof(struct flowi4, flowi4_oif) == offsetof(struct flowi6, flowi6_oif));
static_assert(offsetof(struct flowi4, flowi4_iif) == offsetof(struct flowi6, flowi6_iif));
static_assert(offsetof(struct flowi4, flowi4_mark) == offsetof(struct flowi6, flowi6_mark));

namespace {

// These three accessors read through the IPv4 member whatever the flow's family. The offset
// assertions above are what let an IPv6 key be read the same way.
inline int flow_oif(const struct flowi *fl) { return fl->u.ip4.flowi4_oif; }
inline int flow_iif(const struct flowi *fl) { return fl->u.ip4.flowi4_iif; }
inline u32 flow_mark(const struct flowi *fl) { return fl->u.ip4.flowi4_mark; }

void fib_rule_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct fib_rule, rcu));
}

void fib_rules_ops_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct fib_rules_ops, rcu));
}

/* The set of a family in a namespace, with its code held; NULL when there is none. */
struct fib_rules_ops *lookup_rules_ops(struct net *net, int family)
{
	// The list is walked under RCU, but the set is used after the read section ends; the module
	// reference taken inside it keeps the family's code loaded until then. A non-null result must
	// be paired with rules_ops_put.
	struct fib_rules_ops *ops, *found = nullptr;

	rcu_read_lock();
	list_for_each_entry_rcu(ops, &net->rules_ops, list) {
		if (ops->family == family) {
			// A family whose module is going away fails here and is reported as absent. The search
			// ends either way, since fib_rules_register admits one set per family.
			if (try_module_get(ops->owner))
				found = ops;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

inline void rules_ops_put(struct fib_rules_ops *ops)
{
	if (ops)
		module_put(ops->owner);
}

inline void flush_route_cache(struct fib_rules_ops *ops)
{
	if (ops->flush_cache)
		ops->flush_cache(ops);
}

// Selectors are tried in turn and the first that fails leaves ret at 0; the family's own match
// runs last. Inversion is applied at the shared exit, so an inverted rule also matches when a
// generic selector such as the input interface failed.
int fib_rule_match(struct fib_rule *rule, struct fib_rules_ops *ops, struct flowi *fl, int flags,
		   struct fib_lookup_arg *arg)
{
	int ret = 0;

	// Index 0 means the rule names no interface. A rule whose named device is absent holds -1,
	// which equals no device's index, so the selector fails until attach_rules fills the index in.
	if (rule->iifindex && rule->iifindex != flow_iif(fl))
		goto out;
	if (rule->oifindex && rule->oifindex != flow_oif(fl))
		goto out;
	// The xor leaves the differing bits and the mask keeps those that count. With mark 0x10 and
	// mask 0xF0, a flow mark of 0x1F gives 0x0F & 0xF0 = 0 and passes, while 0x20 gives 0x30 and
	// fails. A zero mask accepts any mark.
	if ((rule->mark ^ flow_mark(fl)) & rule->mark_mask)
		goto out;
	/*
	 * FIXME: flow keys carry no tunnel id yet (route input does not take one
	 * from a packet's tunnel metadata), so a rule asking for one matches nothing.
	 */
	if (rule->tun_id)
		goto out;
	/* A flow through a layer-3 master looks in the master's table (set in arg). */
	if (rule->l3mdev && !l3mdev_fib_rule_match(rule->fr_net, fl, arg))
		goto out;
	ret = ops->match(rule, fl, flags);
out:
	return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

// Compares the filled-in rule with those on the list and leaves the family's own selectors to
// compare. Flags, suppression settings and the goto target take no part, so rules that differ only
// there count as the same.
bool rule_exists(struct fib_rules_ops *ops, struct fib_rule_hdr *frh, struct nlattr **tb, struct fib_rule *rule)
{
	struct fib_rule *r;

	list_for_each_entry(r, &ops->rules_list, list) {
		if (r->action != rule->action || r->table != rule->table || r->pref != rule->pref)
			continue;
		if (memcmp(r->iifname, rule->iifname, IFNAMSIZ) || memcmp(r->oifname, rule->oifname, IFNAMSIZ))
			continue;
		if (r->mark != rule->mark || r->mark_mask != rule->mark_mask || r->tun_id != rule->tun_id)
			continue;
		if (r->fr_net != rule->fr_net || r->l3mdev != rule->l3mdev)
			continue;
		if (!ops->compare(r, frh, tb))
			continue;
		return true;
	}
	return false;
}

/* A prefix length needs its address, of the family's size, and no longer than it. */
int validate_prefix(struct fib_rules_ops *ops, u8 len, const struct nlattr *addr)
{
	if (!len)
		return 0;
	if (!addr || len > ops->addr_size * 8 || nla_len(addr) != ops->addr_size)
		return -EINVAL;
	return 0;
}

/* Checks a request's header and attributes; the caller drops *opsp when it is set. */
int parse_rule_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **tb, struct fib_rules_ops **opsp)
{
	struct net *net = sock_net(skb->sk);
	struct fib_rule_hdr *frh;
	struct fib_rules_ops *ops;
	int err;

	*opsp = nullptr;
	// The header must fit before it is read. Both callers take their own pointer to it before this
	// check, but read through it only after this function has succeeded.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*frh)))
		return -EINVAL;
	frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));
	ops = lookup_rules_ops(net, frh->family);
	if (!ops)
		return -EAFNOSUPPORT;
	*opsp = ops;
	// The attribute policy belongs to the family, so the set is looked up and handed to the caller
	// before parsing. From here on a failure leaves a module reference for the caller to drop.
	err = nlmsg_parse(nlh, sizeof(*frh), tb, FRA_MAX, ops->policy);
	if (err < 0)
		return err;
	err = validate_prefix(ops, frh->src_len, tb[FRA_SRC]);
	if (!err)
		err = validate_prefix(ops, frh->dst_len, tb[FRA_DST]);
	return err;
}

inline u32 frh_get_table(const struct fib_rule_hdr *frh, struct nlattr **tb)
{
	// The header's table field is one byte, so tables above 255 have to come in the attribute,
	// which wins when both are present.
	if (tb[FRA_TABLE])
		return nla_get_u32(tb[FRA_TABLE]);
	return frh->table;
}

size_t fib_rule_nlmsg_size(struct fib_rules_ops *ops, struct fib_rule *rule)
{
	size_t payload = NLMSG_ALIGN(sizeof(struct fib_rule_hdr)) + nla_total_size(IFNAMSIZ) /* FRA_IIFNAME */
			 + nla_total_size(IFNAMSIZ)				 /* FRA_OIFNAME */
			 + nla_total_size(4)					 /* FRA_PRIORITY */
			 + nla_total_size(4)					 /* FRA_TABLE */
			 + nla_total_size(4)					 /* FRA_SUPPRESS_PREFIXLEN */
			 + nla_total_size(4)					 /* FRA_SUPPRESS_IFGROUP */
			 + nla_total_size(4)					 /* FRA_FWMARK */
			 + nla_total_size(4)					 /* FRA_FWMASK */
			 + nla_total_size(8);					 /* FRA_TUN_ID */

	if (ops->nlmsg_payload)
		payload += ops->nlmsg_payload(rule);
	return payload;
}

// Serves dumps and change notices alike. The unresolved and detached bits are worked out here from
// the target and the indexes. An attribute that does not fit cancels the message, so a reader gets
// a complete rule or none.
int fib_nl_fill_rule(struct sk_buff *skb, struct fib_rule *rule, u32 pid, u32 seq, int type, int flags,
		     struct fib_rules_ops *ops)
{
	struct nlmsghdr *nlh;
	struct fib_rule_hdr *frh;

	nlh = nlmsg_put(skb, pid, seq, type, sizeof(*frh), flags);
	if (!nlh)
		return -EMSGSIZE;
	frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));
	frh->family = (u8)ops->family;
	// Keeps the low eight bits: table 1000 shows as 232 here, while FRA_TABLE below carries the
	// full number.
	frh->table = (u8)rule->table;
	frh->dst_len = 0;
	frh->src_len = 0;
	frh->tos = 0;
	frh->res1 = 0;
	frh->res2 = 0;
	frh->action = rule->action;
	frh->flags = rule->flags;
	if (rule->action == FR_ACT_GOTO && !rcu_access_pointer(rule->ctarget))
		frh->flags |= FIB_RULE_UNRESOLVED;
	if (rule->iifname[0] && rule->iifindex == -1)
		frh->flags |= FIB_RULE_IIF_DETACHED;
	if (rule->oifname[0] && rule->oifindex == -1)
		frh->flags |= FIB_RULE_OIF_DETACHED;

	if (nla_put_u32(skb, FRA_TABLE, rule->table) ||
	    nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, (u32)rule->suppress_prefixlen))
		goto nla_put_failure;
	if (rule->iifname[0] && nla_put_string(skb, FRA_IIFNAME, rule->iifname))
		goto nla_put_failure;
	if (rule->oifname[0] && nla_put_string(skb, FRA_OIFNAME, rule->oifname))
		goto nla_put_failure;
	if (rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref))
		goto nla_put_failure;
	if (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark))
		goto nla_put_failure;
	// A zero mask beside a non-zero mark is written out too. Left off, it would turn into the
	// all-ones default of fib_nl_newrule when the rule is added back from a dump.
	if ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask))
		goto nla_put_failure;
	if (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target))
		goto nla_put_failure;
	if (rule->tun_id && nla_put_64bit(skb, FRA_TUN_ID, sizeof(rule->tun_id), &rule->tun_id, FRA_PAD))
		goto nla_put_failure;
	if (rule->l3mdev && nla_put(skb, FRA_L3MDEV, 1, &rule->l3mdev))
		goto nla_put_failure;
	if (rule->suppress_ifgroup != -1 &&
	    nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, (u32)rule->suppress_ifgroup))
		goto nla_put_failure;
	if (ops->fill(rule, skb, frh) < 0)
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Runs after the list has changed, so a failure cannot undo the change; listeners learn through a
// socket error that they missed an event.
void notify_rule_change(int event, struct fib_rule *rule, struct fib_rules_ops *ops, struct nlmsghdr *nlh,
			u32 pid)
{
	struct net *net = ops->fro_net;
	struct sk_buff *skb;
	int err = -ENOBUFS;

	skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = fib_nl_fill_rule(skb, rule, pid, nlh->nlmsg_seq, event, 0, ops);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, pid, (u32)ops->nlgroup, nlh, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(net, (u32)ops->nlgroup, err);
}

// Consumes the module reference its caller took. args[1] counts the rules already sent: a resumed
// dump skips those, and when the buffer fills up, the index of the rule that did not fit is
// stored, so the next call begins with it.
int dump_rules(struct sk_buff *skb, struct netlink_callback *cb, struct fib_rules_ops *ops)
{
	int idx = 0;
	int err = 0;
	struct fib_rule *rule;

	rcu_read_lock();
	list_for_each_entry_rcu(rule, &ops->rules_list, list) {
		if (idx < cb->args[1])
			goto skip;
		err = fib_nl_fill_rule(skb, rule, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWRULE,
				       NLM_F_MULTI, ops);
		if (err)
			break;
skip:
		idx++;
	}
	rcu_read_unlock();
	cb->args[1] = idx;
	rules_ops_put(ops);
	return err;
}

int fib_nl_dumprule(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	struct fib_rules_ops *ops;
	int idx = 0, family = 0;

	if (nlmsg_len(cb->nlh) >= (int)sizeof(struct rtgenmsg))
		family = static_cast<struct rtgenmsg *>(nlmsg_data(cb->nlh))->rtgen_family;
	if (family != AF_UNSPEC) {
		ops = lookup_rules_ops(net, family);
		if (!ops)
			return -EAFNOSUPPORT;
		dump_rules(skb, cb, ops);
		return (int)skb->len;
	}

	rcu_read_lock();
	list_for_each_entry_rcu(ops, &net->rules_ops, list) {
		// args[0] is the position of the family to go on with. args[1] returns to 0 only after a
		// family was dumped whole; keeping it after a break lets the next call resume inside the
		// same family.
		if (idx < cb->args[0] || !try_module_get(ops->owner))
			goto skip;
		if (dump_rules(skb, cb, ops) < 0)
			break;
		cb->args[1] = 0;
skip:
		idx++;
	}
	rcu_read_unlock();
	cb->args[0] = idx;
	return (int)skb->len;
}

// An index of -1 marks a name without a device; 0 marks a rule without a name and is left alone.
// Both sides are tested separately, because one rule may name the same device for input and
// output.
void attach_rules(struct list_head *rules, struct net_device *dev)
{
	struct fib_rule *rule;

	list_for_each_entry(rule, rules, list) {
		if (rule->iifindex == -1 && strcmp(dev->name, rule->iifname) == 0)
			rule->iifindex = dev->ifindex;
		if (rule->oifindex == -1 && strcmp(dev->name, rule->oifname) == 0)
			rule->oifindex = dev->ifindex;
	}
}

void detach_rules(struct list_head *rules, struct net_device *dev)
{
	struct fib_rule *rule;

	list_for_each_entry(rule, rules, list) {
		if (rule->iifindex == dev->ifindex)
			rule->iifindex = -1;
		if (rule->oifindex == dev->ifindex)
			rule->oifindex = -1;
	}
}

int fib_rules_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net *net = dev_net(dev);
	struct fib_rules_ops *ops;

	ASSERT_RTNL();
	switch (event) {
	case NETDEV_REGISTER:
		list_for_each_entry(ops, &net->rules_ops, list)
			attach_rules(&ops->rules_list, dev);
		break;
	case NETDEV_CHANGENAME:
		/* Rules follow the name, not the device. */
		list_for_each_entry(ops, &net->rules_ops, list) {
			// The detach goes by index, the attach by the new name. Rules with the old name fall
			// back to -1, and rules that waited for the new name are bound.
			detach_rules(&ops->rules_list, dev);
			attach_rules(&ops->rules_list, dev);
		}
		break;
	case NETDEV_UNREGISTER:
		list_for_each_entry(ops, &net->rules_ops, list)
			detach_rules(&ops->rules_list, dev);
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block fib_rules_notifier = {
	.notifier_call = fib_rules_event,
};

int fib_rules_net_init(struct net *net)
{
	INIT_LIST_HEAD(&net->rules_ops);
	spin_lock_init(&net->rules_mod_lock);
	return 0;
}

constinit struct pernet_operations fib_rules_net_ops = {
	.init = fib_rules_net_init,
};

/* The interface index a rule's name stands for: -1 while no device has it. */
int rule_ifindex(struct net *net, const struct nlattr *attr, char *name)
{
	struct net_device *dev;

	// The name is stored even when no such device exists, since attach_rules compares against it
	// when a device appears.
	nla_strlcpy(name, attr, IFNAMSIZ);
	dev = __dev_get_by_name(net, name);
	return dev ? dev->ifindex : -1;
}

} // namespace

// The last reference frees through RCU, because a lookup may still be standing on the rule or
// reach it through a goto target.
void fib_rule_put(struct fib_rule *rule)
{
	if (atomic_dec_and_test(&rule->refcnt))
		call_rcu(&rule->rcu, fib_rule_free_rcu);
}
EXPORT_SYMBOL_GPL(fib_rule_put);

// rule_size covers the family's larger structure, of which struct fib_rule is the head. Rules are
// appended here, not sorted in, so defaults must be added in rising priority order: the insertion
// in fib_nl_newrule relies on a sorted list.
int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags)
{
	struct fib_rule *r = static_cast<struct fib_rule *>(kzalloc((size_t)ops->rule_size, GFP_KERNEL));

	if (!r)
		return -ENOMEM;
	atomic_set(&r->refcnt, 1);
	r->action = FR_ACT_TO_TBL;
	r->pref = pref;
	r->table = table;
	r->flags = flags;
	r->fr_net = ops->fro_net;
	r->suppress_prefixlen = -1;
	r->suppress_ifgroup = -1;
	/* The set is not visible yet: no lock needed. */
	list_add_tail(&r->list, &ops->rules_list);
	return 0;
}
EXPORT_SYMBOL(fib_default_rule_add);

// Each namespace gets its own copy of the template, with its own rules and counters. Errors come
// back as an encoded pointer, not null; a second set for the same family gives -EEXIST.
struct fib_rules_ops *fib_rules_register(const struct fib_rules_ops *tmpl, struct net *net)
{
	struct fib_rules_ops *ops, *o;
	int err = -EEXIST;

	ops = static_cast<struct fib_rules_ops *>(kmemdup(tmpl, sizeof(*ops), GFP_KERNEL));
	if (!ops)
		return static_cast<struct fib_rules_ops *>(ERR_PTR(-ENOMEM));
	INIT_LIST_HEAD(&ops->rules_list);
	ops->fro_net = net;

	// These hooks are called elsewhere without a null check, so a set lacking one is refused. A
	// rule_size below struct fib_rule would let the generic fields run past the allocation.
	if (ops->rule_size < (int)sizeof(struct fib_rule) || !ops->match || !ops->configure || !ops->compare ||
	    !ops->fill || !ops->action) {
		err = -EINVAL;
		goto fail;
	}
	spin_lock(&net->rules_mod_lock);
	list_for_each_entry(o, &net->rules_ops, list) {
		if (o->family == ops->family) {
			spin_unlock(&net->rules_mod_lock);
			goto fail;
		}
	}
	list_add_tail_rcu(&ops->list, &net->rules_ops);
	spin_unlock(&net->rules_mod_lock);
	return ops;
fail:
	kfree(ops);
	return static_cast<struct fib_rules_ops *>(ERR_PTR(err));
}
EXPORT_SYMBOL_GPL(fib_rules_register);

// The set leaves the namespace list first, so new requests no longer find it; then its rules go
// one by one. Rules and set are freed after a grace period, which lets lookups under way finish.
void fib_rules_unregister(struct fib_rules_ops *ops)
{
	struct net *net = ops->fro_net;
	struct fib_rule *rule, *tmp;

	spin_lock(&net->rules_mod_lock);
	list_del_rcu(&ops->list);
	spin_unlock(&net->rules_mod_lock);

	list_for_each_entry_safe(rule, tmp, &ops->rules_list, list) {
		list_del_rcu(&rule->list);
		if (ops->delete_)
			ops->delete_(rule);
		/* A set that goes with its namespace lets go of its rules' metadata requests too. */
		if (rule->tun_id)
			ip_tunnel_unneed_metadata();
		fib_rule_put(rule);
	}
	call_rcu(&ops->rcu, fib_rules_ops_free_rcu);
}
EXPORT_SYMBOL_GPL(fib_rules_unregister);

// The first matching rule whose action answers anything but -EAGAIN decides, errors included, and
// arg->rule then names it. Suppressed results move on to the next rule, and -ESRCH means that no
// rule decided. Without FIB_LOOKUP_NOREF the caller owns a reference to arg->rule and must drop it
// with fib_rule_put.
int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags, struct fib_lookup_arg *arg)
{
	struct fib_rule *rule;
	int err;

	rcu_read_lock();
	list_for_each_entry_rcu(rule, &ops->rules_list, list) {
jumped:
		// A jump target is tested like any other rule; when it does not match, the walk continues
		// behind it.
		if (!fib_rule_match(rule, ops, fl, flags, arg))
			continue;
		if (rule->action == FR_ACT_GOTO) {
			struct fib_rule *target = rcu_dereference(rule->ctarget);

			if (!target)
				continue;
			/* Targets lie further down the list: the walk goes on from there. */
			rule = target;
			goto jumped;
		}
		if (rule->action == FR_ACT_NOP)
			continue;
		err = ops->action(rule, fl, flags, arg);
		if (!err && ops->suppress && ops->suppress(rule, arg))
			continue;
		if (err != -EAGAIN) {
			// A count already at zero belongs to a rule being removed. The lookup then ends with
			// -ESRCH and does not hand out a rule about to be freed.
			if ((arg->flags & FIB_LOOKUP_NOREF) || likely(atomic_inc_not_zero(&rule->refcnt))) {
				arg->rule = rule;
				goto out;
			}
			break;
		}
	}
	err = -ESRCH;
out:
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL_GPL(fib_rules_lookup);

// The rule is built and checked completely before it is linked, so each failure frees it with the
// list unchanged, and nothing after the insertion can fail. Waiting gotos and the counters follow
// once the rule is on the list, then listeners are told and the route cache is flushed.
int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct fib_rules_ops *ops;
	struct fib_rule_hdr *frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));
	struct fib_rule *rule = nullptr, *r, *last = nullptr;
	struct nlattr *tb[FRA_MAX + 1];
	int err, unresolved = 0;

	err = parse_rule_request(skb, nlh, tb, &ops);
	if (err < 0)
		goto errout;

	rule = static_cast<struct fib_rule *>(kzalloc((size_t)ops->rule_size, GFP_KERNEL));
	if (!rule) {
		err = -ENOMEM;
		goto errout;
	}
	rule->fr_net = net;

	if (tb[FRA_PRIORITY]) {
		rule->pref = nla_get_u32(tb[FRA_PRIORITY]);
	} else {
		/* Just before the second rule: after the local rule, before the main one. */
		struct list_head *pos = ops->rules_list.next;

		// With rules at 0 and 32766, the new rule gets 32765, and the next one without a priority
		// gets 32764, in front of it. With fewer than two rules the priority stays 0.
		if (pos != &ops->rules_list && pos->next != &ops->rules_list) {
			r = list_entry(pos->next, struct fib_rule, list);
			rule->pref = r->pref ? r->pref - 1 : 0;
		}
	}
	if (tb[FRA_IIFNAME])
		rule->iifindex = rule_ifindex(net, tb[FRA_IIFNAME], rule->iifname);
	if (tb[FRA_OIFNAME])
		rule->oifindex = rule_ifindex(net, tb[FRA_OIFNAME], rule->oifname);
	// A mark without a mask is compared in all 32 bits, while mark 0 alone leaves the mask at 0
	// and accepts any mark. An explicit mask is read afterwards and wins.
	if (tb[FRA_FWMARK]) {
		rule->mark = nla_get_u32(tb[FRA_FWMARK]);
		if (rule->mark)
			rule->mark_mask = 0xFFFFFFFF;
	}
	if (tb[FRA_FWMASK])
		rule->mark_mask = nla_get_u32(tb[FRA_FWMASK]);
	if (tb[FRA_TUN_ID])
		nla_memcpy(&rule->tun_id, tb[FRA_TUN_ID], sizeof(rule->tun_id));
	if (tb[FRA_L3MDEV]) {
		if (nla_len(tb[FRA_L3MDEV]) < 1 || *static_cast<const u8 *>(nla_data(tb[FRA_L3MDEV])) != 1) {
			err = -EINVAL;
			goto errout_free;
		}
		rule->l3mdev = 1;
	}
	rule->action = frh->action;
	rule->flags = frh->flags;
	rule->table = frh_get_table(frh, tb);
	rule->suppress_prefixlen = tb[FRA_SUPPRESS_PREFIXLEN] ? (int)nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]) : -1;
	rule->suppress_ifgroup = tb[FRA_SUPPRESS_IFGROUP] ? (int)nla_get_u32(tb[FRA_SUPPRESS_IFGROUP]) : -1;

	err = -EINVAL;
	if (tb[FRA_GOTO]) {
		if (rule->action != FR_ACT_GOTO)
			goto errout_free;
		rule->target = nla_get_u32(tb[FRA_GOTO]);
		/* Jumps go forward only, so no loop can form. */
		if (rule->target <= rule->pref)
			goto errout_free;
		// The first rule of that priority is taken, so a goto lands at the head of its group.
		// Finding none is allowed: the rule then waits, and acts as if absent, until a rule of
		// that priority is added.
		list_for_each_entry(r, &ops->rules_list, list) {
			if (r->pref == rule->target) {
				RCU_INIT_POINTER(rule->ctarget, r);
				break;
			}
		}
		if (!rcu_access_pointer(rule->ctarget))
			unresolved = 1;
	} else if (rule->action == FR_ACT_GOTO) {
		goto errout_free;
	}
	if (rule->l3mdev && rule->table)
		goto errout_free;

	if ((nlh->nlmsg_flags & NLM_F_EXCL) && rule_exists(ops, frh, tb, rule)) {
		err = -EEXIST;
		goto errout_free;
	}
	err = ops->configure(rule, skb, frh, tb);
	if (err < 0)
		goto errout_free;

	// A new rule goes behind those of equal priority: with 10, 20, 20, 30 on the list, a new 20 is
	// placed just before 30. Gotos to 20 therefore keep their target.
	list_for_each_entry(r, &ops->rules_list, list) {
		if (r->pref > rule->pref)
			break;
		last = r;
	}
	// The allocation left the count at zero; this is the list's own reference, dropped on
	// deletion. It is taken before linking, as a lookup may ask for one at once.
	fib_rule_get(rule);
	if (last)
		list_add_rcu(&rule->list, &last->list);
	else
		list_add_rcu(&rule->list, &ops->rules_list);

	// The counter saves the walk when no goto is waiting. The new rule is not counted yet, and
	// since its target lies above its own priority, it cannot resolve itself.
	if (ops->unresolved_rules) {
		/* Goto rules waiting for this priority find their target. */
		list_for_each_entry(r, &ops->rules_list, list) {
			if (r->action == FR_ACT_GOTO && r->target == rule->pref && !rcu_access_pointer(r->ctarget)) {
				rcu_assign_pointer(r->ctarget, rule);
				if (--ops->unresolved_rules == 0)
					break;
			}
		}
	}
	if (rule->action == FR_ACT_GOTO)
		ops->nr_goto_rules++;
	if (unresolved)
		ops->unresolved_rules++;
	/* Only received packets with tunnel metadata can match a tunnel id. */
	if (rule->tun_id)
		ip_tunnel_need_metadata();

	notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
	flush_route_cache(ops);
	rules_ops_put(ops);
	return 0;

errout_free:
	kfree(rule);
errout:
	rules_ops_put(ops);
	return err;
}
EXPORT_SYMBOL_GPL(fib_nl_newrule);

// Removes the first rule that agrees with everything the request names. What is left out matches
// anything, and an action or table of 0 counts as left out. One request removes one rule.
int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct fib_rules_ops *ops;
	struct fib_rule_hdr *frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));
	struct fib_rule *rule, *r;
	struct nlattr *tb[FRA_MAX + 1];
	int err;

	err = parse_rule_request(skb, nlh, tb, &ops);
	if (err < 0)
		goto errout;

	list_for_each_entry(rule, &ops->rules_list, list) {
		if (frh->action && frh->action != rule->action)
			continue;
		if (frh_get_table(frh, tb) && frh_get_table(frh, tb) != rule->table)
			continue;
		if (tb[FRA_PRIORITY] && rule->pref != nla_get_u32(tb[FRA_PRIORITY]))
			continue;
		if (tb[FRA_IIFNAME] && nla_strcmp(tb[FRA_IIFNAME], rule->iifname))
			continue;
		if (tb[FRA_OIFNAME] && nla_strcmp(tb[FRA_OIFNAME], rule->oifname))
			continue;
		if (tb[FRA_FWMARK] && rule->mark != nla_get_u32(tb[FRA_FWMARK]))
			continue;
		if (tb[FRA_FWMASK] && rule->mark_mask != nla_get_u32(tb[FRA_FWMASK]))
			continue;
		if (tb[FRA_TUN_ID]) {
			__be64 id = 0;

			nla_memcpy(&id, tb[FRA_TUN_ID], sizeof(id));
			if (rule->tun_id != id)
				continue;
		}
		if (tb[FRA_L3MDEV] && (nla_len(tb[FRA_L3MDEV]) < 1 ||
				       rule->l3mdev != *static_cast<const u8 *>(nla_data(tb[FRA_L3MDEV]))))
			continue;
		if (!ops->compare(rule, frh, tb))
			continue;

		if (rule->flags & FIB_RULE_PERMANENT) {
			err = -EPERM;
			goto errout;
		}
		// Called before unlinking, so the family can still refuse and leave the list as it was.
		if (ops->delete_) {
			err = ops->delete_(rule);
			if (err)
				goto errout;
		}
		if (rule->tun_id)
			ip_tunnel_unneed_metadata();
		list_del_rcu(&rule->list);
		if (rule->action == FR_ACT_GOTO) {
			ops->nr_goto_rules--;
			if (!rcu_access_pointer(rule->ctarget))
				ops->unresolved_rules--;
		}
		// list_del_rcu leaves the removed rule's next pointer in place, which readers and this
		// step both use. With two rules of priority 20, deleting the first moves its gotos to the
		// second; deleting that one leaves them null and counted as unresolved.
		if (ops->nr_goto_rules > 0) {
			/*
			 * Goto rules that jumped here move on to the next rule of
			 * the same priority, now the first of it; without one they
			 * wait for a new target.
			 */
			struct fib_rule *next = list_entry(rule->list.next, struct fib_rule, list);

			if (&next->list == &ops->rules_list || next->pref != rule->pref)
				next = nullptr;
			list_for_each_entry(r, &ops->rules_list, list) {
				if (rcu_access_pointer(r->ctarget) != rule)
					continue;
				rcu_assign_pointer(r->ctarget, next);
				if (!next)
					ops->unresolved_rules++;
			}
		}
		// The notice is filled from the rule, so it goes out before the list's reference is
		// dropped.
		notify_rule_change(RTM_DELRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
		fib_rule_put(rule);
		flush_route_cache(ops);
		rules_ops_put(ops);
		return 0;
	}
	err = -ENOENT;
errout:
	rules_ops_put(ops);
	return err;
}
EXPORT_SYMBOL_GPL(fib_nl_delrule);

static int __init fib_rules_init(void)
{
	int err;

	rtnl_register(PF_UNSPEC, RTM_NEWRULE, fib_nl_newrule, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELRULE, fib_nl_delrule, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETRULE, nullptr, fib_nl_dumprule, nullptr);

	err = register_pernet_subsys(&fib_rules_net_ops);
	if (err < 0)
		goto fail;
	// Comes after the namespace setup, because fib_rules_event walks net->rules_ops, which
	// fib_rules_net_init initialises.
	err = register_netdevice_notifier(&fib_rules_notifier);
	if (err < 0)
		goto fail_unregister;
	return 0;

fail_unregister:
	unregister_pernet_subsys(&fib_rules_net_ops);
fail:
	rtnl_unregister(PF_UNSPEC, RTM_NEWRULE);
	rtnl_unregister(PF_UNSPEC, RTM_DELRULE);
	rtnl_unregister(PF_UNSPEC, RTM_GETRULE);
	return err;
}
subsys_initcall(fib_rules_init);
