/*
 * The action framework: the registry of action types, the per-namespace
 * tables of instances with their reference and bind counts, creation from
 * netlink attributes, the execution loop, dumps and the action requests of
 * routing netlink.
 */
#include <varno/act_api.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/pkt_cls.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/rwsem.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/rtnetlink.h>

namespace {

// Holds the registered action types, at most one per kind string and per type number. Registration
// and removal change it under the write side of act_mod_lock; the two lookup functions walk it
// under the read side.
LIST_HEAD(act_base);
DECLARE_RWSEM(act_mod_lock);

// Runs as the RCU callback queued by tcf_hash_destroy or tcf_hash_cleanup, so a reader still
// inside a read-side section can finish with the pointer first. The per-CPU counters are null for
// an instance created without cpustats, which free_percpu accepts.
void free_tcf(struct rcu_head *head)
{
	struct tc_action *p = container_of(head, struct tc_action, tcfa_rcu);

	free_percpu(p->cpu_bstats);
	free_percpu(p->cpu_qstats);
	kfree(p);
}

// The lock covers the bucket walk alone and no count is raised on the instance found. A caller
// that keeps the instance must add its own counts, as tcf_hash_check does.
struct tc_action *tcf_hash_lookup(u32 index, struct tcf_hashinfo *hinfo)
{
	struct tc_action *p = nullptr;
	struct tc_action *it;

	spin_lock_bh(&hinfo->lock);
	hlist_for_each_entry(it, &hinfo->htab[index & hinfo->hmask], tcfa_head) {
		if (it->tcfa_index == index) {
			p = it;
			break;
		}
	}
	spin_unlock_bh(&hinfo->lock);
	return p;
}

// Searches upwards from the last number given out: with hinfo->index at 5 and instance 6 in the
// table, the result is 7. Nothing is linked here; the number shows up in lookups once
// tcf_hash_insert has run.
u32 tcf_hash_new_index(struct tc_action_net *tn)
{
	struct tcf_hashinfo *hinfo = tn->hinfo;
	u32 val = hinfo->index;

	do {
		// Zero is skipped on wraparound, so 0xffffffff is followed by 1. An index of 0 means
		// "choose one" to tcf_hash_create and "no such instance" to tcf_hash_check, so no instance
		// may be given it here.
		if (++val == 0)
			val = 1;
	} while (tcf_hash_lookup(val, hinfo));
	hinfo->index = val;
	return val;
}

// The order matters: unlinking first makes new lookups miss the instance, the rate estimator must
// stop before the counters it reads go away, and the memory itself is left to free_tcf after a
// grace period.
void tcf_hash_destroy(struct tcf_hashinfo *hinfo, struct tc_action *p)
{
	spin_lock_bh(&hinfo->lock);
	hlist_del(&p->tcfa_head);
	spin_unlock_bh(&hinfo->lock);
	gen_kill_estimator(&p->tcfa_bstats, &p->tcfa_rate_est);
	call_rcu(&p->tcfa_rcu, free_tcf);
}

// Writes one nest per instance, in bucket order, and returns how many it wrote; 0 tells
// tc_dump_action that nothing is left to send. The place reached is kept in cb->args[0] between
// calls.
int tcf_dump_walker(struct tcf_hashinfo *hinfo, struct sk_buff *skb, struct netlink_callback *cb)
{
	int err = 0, index = -1, s_i = (int)cb->args[0], n_i = 0;
	u32 act_flags = (u32)cb->args[2];

	// Held over the whole walk, including the dump callback of the action type that
	// tcf_action_dump_1 calls, so those callbacks must not sleep.
	spin_lock_bh(&hinfo->lock);
	for (unsigned int i = 0; i <= hinfo->hmask; i++) {
		struct tc_action *p;
		hlist_for_each_entry(p, &hinfo->htab[i], tcfa_head) {
			index++;
			if (index < s_i)
				continue;
			/* A full message ends this part; the next one resumes after what went out. */
			struct nlattr *nest = nla_nest_start(skb, n_i);
			// The nest type is the position within this message, starting again from 0 in each
			// part of the dump; it is not the instance's index.
			if (!nest)
				goto done;
			err = tcf_action_dump_1(skb, p, 0, 0);
			if (err < 0) {
				index--;
				nlmsg_trim(skb, nest);
				goto done;
			}
			nla_nest_end(skb, nest);
			n_i++;
			// A message normally carries at most TCA_ACT_MAX_PRIO instances; bit 0 of args[2]
			// lifts that cap and leaves the room in skb as the only limit.
			if (!(act_flags & 1) && n_i >= TCA_ACT_MAX_PRIO)
				goto done;
		}
	}
done:
	spin_unlock_bh(&hinfo->lock);
	// Counts instances already sent. If the first part carried 20 and the second 5, args[0] is 25
	// and the next call skips positions 0 to 24.
	if (n_i)
		cb->args[0] += n_i;
	return n_i;
}

// Flushes one table for a delete request and reports the number removed in TCA_FCNT. Once an error
// occurs the nest is cancelled and the error returned, but instances released earlier in the walk
// stay deleted.
int tcf_del_walker(struct tcf_hashinfo *hinfo, struct sk_buff *skb, const struct tc_action_ops *ops)
{
	struct nlattr *nest = nla_nest_start(skb, 0);
	int n_i = 0;
	int err = -EINVAL;

	if (!nest || nla_put_string(skb, TCA_KIND, ops->kind))
		goto nla_put_failure;
	for (unsigned int i = 0; i <= hinfo->hmask; i++) {
		struct tc_action *p;
		struct hlist_node *n;
		// The safe form fetches the next node beforehand, since the release may unlink p from this
		// very bucket.
		hlist_for_each_entry_safe(p, n, &hinfo->htab[i], tcfa_head) {
			/* A deleted instance may be freed at any time after the release: use the type given. */
			int ret = __tcf_hash_release(p, false, true);
			if (ret == 1) {
				// Gives back the module reference that the instance has kept since
				// tcf_action_init_1 created it. A release that returns 0 only lowered the count,
				// so that instance keeps its module reference and is not counted as deleted.
				module_put(ops->owner);
				n_i++;
			} else if (ret < 0) {
				/* An instance a filter still binds ends the flush with its refusal. */
				err = ret;
				goto nla_put_failure;
			}
		}
	}
	if (nla_put_u32(skb, TCA_FCNT, (u32)n_i))
		goto nla_put_failure;
	nla_nest_end(skb, nest);
	return n_i;
nla_put_failure:
	if (nest)
		nla_nest_cancel(skb, nest);
	return err;
}

const struct nla_policy no_policy[1] = {};

/* Whether act is on the list already: a list link can hold one membership only. */
bool action_listed(struct list_head *actions, const struct tc_action *act)
{
	const struct tc_action *a;

	list_for_each_entry(a, actions, list)
		if (a == act)
			return true;
	return false;
}

// Builds one complete action message from the list and returns the length of skb, or -1 after
// cutting skb back to where it began. Callers therefore treat any result of 0 or less as failure.
int tca_get_fill(struct sk_buff *skb, struct list_head *actions, u32 portid, u32 seq, u16 flags, int event,
		 int bind, int ref)
{
	unsigned char *b = skb_tail_pointer(skb);
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcamsg), flags);

	if (!nlh)
		goto out_nlmsg_trim;
	{
		auto *t = (struct tcamsg *)nlmsg_data(nlh);
		t->tca_family = AF_UNSPEC;
		t->tca__pad1 = 0;
		t->tca__pad2 = 0;
		struct nlattr *nest = nla_nest_start(skb, TCA_ACT_TAB);
		if (!nest)
			goto out_nlmsg_trim;
		if (tcf_action_dump(skb, actions, bind, ref) < 0)
			goto out_nlmsg_trim;
		nla_nest_end(skb, nest);
	}
	// Set last, because the length has to include the nests added after nlmsg_put wrote the
	// header.
	nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
	return (int)skb->len;
out_nlmsg_trim:
	nlmsg_trim(skb, b);
	return -1;
}

// Answers a get request to the asking socket alone, with the request's sequence number so that the
// sender can match the two. rtnl_unicast takes over skb whether or not it succeeds.
int act_get_notify(struct net *net, u32 portid, struct nlmsghdr *n, struct list_head *actions, int event)
{
	struct sk_buff *skb = alloc_skb(NLMSG_DEFAULT_SIZE, GFP_KERNEL);

	if (!skb)
		return -ENOBUFS;
	if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, 0, event, 0, 0) <= 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	int err = rtnl_unicast(skb, net, portid);
	return err > 0 ? 0 : err;
}

// Resolves one request entry, a kind plus an index, to an existing instance. On failure it returns
// null and puts the reason in *errp: -EINVAL for a missing index or unknown kind, -ENOENT when the
// type has no such instance.
struct tc_action *tcf_action_get_1(struct net *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid,
				   int *errp)
{
	struct nlattr *tb[TCA_ACT_MAX + 1];
	struct tc_action *a;
	int err = nla_parse(tb, TCA_ACT_MAX, (const struct nlattr *)nla_data(nla), nla_len(nla), nullptr);

	if (err < 0)
		goto err_out;
	err = -EINVAL;
	// The attributes were parsed without a policy, so nothing has checked their size yet;
	// nla_get_u32 would read past an attribute shorter than four bytes.
	if (!tb[TCA_ACT_INDEX] || nla_len(tb[TCA_ACT_INDEX]) < (int)sizeof(u32))
		goto err_out;
	{
		u32 index = nla_get_u32(tb[TCA_ACT_INDEX]);
		const struct tc_action_ops *ops = tc_lookup_action(tb[TCA_ACT_KIND]);
		if (!ops)
			goto err_out;
		err = -ENOENT;
		if (ops->lookup(net, &a, index) == 0) {
			module_put(ops->owner);
			goto err_out;
		}
		// This drops only the reference taken by tc_lookup_action for the callback. The instance
		// holds one of its own on the module, which keeps its ops usable after this.
		module_put(ops->owner);
	}
	return a;
err_out:
	*errp = err;
	return nullptr;
}

// Deletes all instances of one kind through the type's walk callback and announces the result to
// the RTNLGRP_TC group. Only the kind is read from the entry; an index in it plays no part.
int tca_action_flush(struct net *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid)
{
	struct nlattr *tb[TCA_ACT_MAX + 1];
	struct sk_buff *skb = alloc_skb(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	const struct tc_action_ops *ops;
	struct nlmsghdr *nlh;
	unsigned char *b;
	struct nlattr *nest;
	struct netlink_callback dcb = {};
	int err;

	if (!skb) {
		pr_debug("tca_action_flush: failed skb alloc\n");
		return -ENOMEM;
	}
	b = skb_tail_pointer(skb);
	err = nla_parse(tb, TCA_ACT_MAX, (const struct nlattr *)nla_data(nla), nla_len(nla), nullptr);
	if (err < 0)
		goto err_out;
	err = -EINVAL;
	// The module reference from this lookup must last until the walk is over: the walker gives
	// back the references of the instances it deletes, and those could otherwise be the last ones.
	ops = tc_lookup_action(tb[TCA_ACT_KIND]);
	if (!ops)
		goto err_out;
	nlh = nlmsg_put(skb, portid, n->nlmsg_seq, RTM_DELACTION, sizeof(struct tcamsg), 0);
	if (!nlh)
		goto out_module_put;
	{
		auto *t = (struct tcamsg *)nlmsg_data(nlh);
		t->tca_family = AF_UNSPEC;
		t->tca__pad1 = 0;
		t->tca__pad2 = 0;
	}
	nest = nla_nest_start(skb, TCA_ACT_TAB);
	if (!nest)
		goto out_module_put;
	// A positive result is the number deleted. With 0 there is nothing to announce, so the message
	// is dropped and the request still succeeds; a negative result is passed on to the caller.
	err = ops->walk(net, skb, &dcb, RTM_DELACTION, ops);
	if (err <= 0)
		goto out_module_put;
	nla_nest_end(skb, nest);
	nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
	nlh->nlmsg_flags |= NLM_F_ROOT;
	module_put(ops->owner);
	err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
	if (err > 0)
		return 0;
	return err;

out_module_put:
	module_put(ops->owner);
err_out:
	kfree_skb(skb);
	return err;
}

int tcf_del_notify(struct net *net, struct nlmsghdr *n, struct list_head *actions, u32 portid)
{
	struct sk_buff *skb = alloc_skb(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	int ret;

	if (!skb)
		return -ENOBUFS;
	// The message is filled while the instances still exist, because the release below may destroy
	// them and their kind, options and counters could then no longer be dumped.
	if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, 0, RTM_DELACTION, 0, 1) <= 0) {
		kfree_skb(skb);
		tcf_action_destroy(actions, 0);
		return -EINVAL;
	}
	/* Released before the notice goes out: a bound action stops the deletion. */
	ret = tcf_action_destroy(actions, 0);
	if (ret < 0) {
		kfree_skb(skb);
		return ret;
	}
	ret = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
	if (ret > 0)
		return 0;
	return ret;
}

// Serves get and delete requests. It first resolves the entries to a local list linked through the
// instances themselves, then hands that list to the matching notify function.
int tca_action_gd(struct net *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid, int event)
{
	struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
	LIST_HEAD(actions);
	int ret = nla_parse(tb, TCA_ACT_MAX_PRIO, (const struct nlattr *)nla_data(nla), nla_len(nla), nullptr);

	if (ret < 0)
		return ret;
	// NLM_F_ROOT turns a delete into a flush of the whole kind named in the first entry; further
	// entries are ignored.
	if (event == RTM_DELACTION && (n->nlmsg_flags & NLM_F_ROOT)) {
		if (tb[1])
			return tca_action_flush(net, tb[1], n, portid);
		return -EINVAL;
	}
	// Entries are numbered from 1 and the loop stops at the first gap: with entries 1, 2 and 4
	// present, only 1 and 2 are handled.
	for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
		struct tc_action *act = tcf_action_get_1(net, tb[i], n, portid, &ret);
		if (!act)
			goto err;
		/* An action named again is already on the list: it is reported and released once. */
		if (action_listed(&actions, act))
			continue;
		// Keeps the position from the request, which tcf_action_dump uses as the nest type, so the
		// reply's entries carry the same numbers as the request's.
		act->order = (u32)i;
		list_add_tail(&act->list, &actions);
	}
	if (event == RTM_GETACTION)
		return act_get_notify(net, portid, n, &actions, event);
	return tcf_del_notify(net, n, &actions, portid);
err:
	if (event != RTM_GETACTION)
		tcf_action_destroy(&actions, 0);
	return ret;
}

int tcf_add_notify(struct net *net, struct nlmsghdr *n, struct list_head *actions, u32 portid)
{
	struct sk_buff *skb = alloc_skb(NLMSG_DEFAULT_SIZE, GFP_KERNEL);

	if (!skb)
		return -ENOBUFS;
	if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, n->nlmsg_flags, RTM_NEWACTION, 0, 0) <= 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	int err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
	if (err > 0)
		err = 0;
	return err;
}

// Handles all three action requests. rtnetlink calls it with the RTNL mutex held, which
// tcf_action_init_1 relies on when it releases that mutex to load a module.
int tc_ctl_action(struct sk_buff *skb, struct nlmsghdr *n)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tca[TCAA_MAX + 1];
	u32 portid = NETLINK_CB(skb).portid;
	int ret, ovr = 0;

	// Reading is open to everyone; creating and deleting need CAP_NET_ADMIN.
	if (n->nlmsg_type != RTM_GETACTION && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	if (nlmsg_len(n) < (int)sizeof(struct tcamsg))
		return -EINVAL;
	ret = nlmsg_parse(n, sizeof(struct tcamsg), tca, TCAA_MAX, nullptr);
	if (ret < 0)
		return ret;
	if (!tca[TCA_ACT_TAB]) {
		pr_notice("tc_ctl_action: received NO action attribs\n");
		return -EINVAL;
	}

	switch (n->nlmsg_type) {
	case RTM_NEWACTION:
		if (n->nlmsg_flags & NLM_F_REPLACE)
			ovr = 1;
		for (;;) {
			LIST_HEAD(actions);
			ret = tcf_action_init(net, tca[TCA_ACT_TAB], nullptr, nullptr, ovr, 0, &actions);
			// The type's module has just been loaded while the RTNL mutex was released, so
			// anything looked up earlier may be stale. The whole request is run again with a
			// fresh, empty list.
			if (ret == -EAGAIN)
				continue;
			if (ret)
				break;
			ret = tcf_add_notify(net, n, &actions, portid);
			break;
		}
		break;
	case RTM_DELACTION:
	case RTM_GETACTION:
		ret = tca_action_gd(net, tca[TCA_ACT_TAB], n, portid, n->nlmsg_type);
		break;
	default:
		// Cannot be reached through rtnetlink, since tc_action_init registers this handler for
		// just the three message types above.
		BUG();
	}
	return ret;
}

// A dump request names its action type in a nested path: TCA_ACT_TAB, then entry 1, then
// TCA_ACT_KIND. The result points into the request message, so it is valid only as long as that
// message; null means some level was missing or malformed.
struct nlattr *find_dump_kind(const struct nlmsghdr *n)
{
	struct nlattr *tb1, *tb2[TCA_ACT_MAX + 1];
	struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
	struct nlattr *nla[TCAA_MAX + 1];

	if (nlmsg_parse(n, sizeof(struct tcamsg), nla, TCAA_MAX, nullptr) < 0)
		return nullptr;
	tb1 = nla[TCA_ACT_TAB];
	if (!tb1)
		return nullptr;
	if (nla_parse(tb, TCA_ACT_MAX_PRIO, (const struct nlattr *)nla_data(tb1), nla_len(tb1), nullptr) < 0)
		return nullptr;
	if (!tb[1])
		return nullptr;
	if (nla_parse(tb2, TCA_ACT_MAX, (const struct nlattr *)nla_data(tb[1]), nla_len(tb[1]), nullptr) < 0)
		return nullptr;
	return tb2[TCA_ACT_KIND];
}

// Produces one part of a dump per call. netlink calls it again until it returns 0, which happens
// when the walk finds no further instance and the header is trimmed off again.
int tc_dump_action(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	unsigned char *b = skb_tail_pointer(skb);
	struct nlattr *kind = find_dump_kind(cb->nlh);

	if (!kind) {
		pr_info("tc_dump_action: action bad kind\n");
		return 0;
	}
	const struct tc_action_ops *a_o = tc_lookup_action(kind);
	// An unknown kind gives an empty dump rather than an error. Unlike tcf_action_init_1, this
	// path does not try to load a module.
	if (!a_o)
		return 0;
	struct nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
					 cb->nlh->nlmsg_type, sizeof(struct tcamsg), 0);
	if (!nlh)
		goto out_module_put;
	{
		auto *t = (struct tcamsg *)nlmsg_data(nlh);
		t->tca_family = AF_UNSPEC;
		t->tca__pad1 = 0;
		t->tca__pad2 = 0;
		struct nlattr *nest = nla_nest_start(skb, TCA_ACT_TAB);
		if (!nest)
			goto out_module_put;
		int ret = a_o->walk(net, skb, cb, RTM_GETACTION, a_o);
		if (ret < 0)
			goto out_module_put;
		if (ret > 0) {
			nla_nest_end(skb, nest);
			ret = (int)skb->len;
		} else {
			nlmsg_trim(skb, b);
		}
		nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
		// Marks the message as one part of a longer answer, so the receiver keeps reading until
		// the closing message.
		if (NETLINK_CB(cb->skb).portid && ret)
			nlh->nlmsg_flags |= NLM_F_MULTI;
	}
	module_put(a_o->owner);
	return (int)skb->len;

out_module_put:
	module_put(a_o->owner);
	nlmsg_trim(skb, b);
	return (int)skb->len;
}

} // namespace

extern "C" {

/* ---- tables ---- */

int tcf_hashinfo_init(struct tcf_hashinfo *hf, unsigned int mask)
{
	hf->index = 0;
	// The mask must be one less than a power of two, since buckets are chosen with index & hmask:
	// a mask of 15 gives 16 buckets, and index 35 falls into bucket 3. The zeroed array is already
	// a set of empty lists.
	hf->hmask = mask;
	hf->htab = (struct hlist_head *)kcalloc(mask + 1, sizeof(struct hlist_head), GFP_KERNEL);
	if (!hf->htab)
		return -ENOMEM;
	spin_lock_init(&hf->lock);
	return 0;
}
EXPORT_SYMBOL(tcf_hashinfo_init);

bool tcf_hash_search(struct tc_action_net *tn, struct tc_action **a, u32 index)
{
	struct tc_action *p = tcf_hash_lookup(index, tn->hinfo);

	if (p) {
		*a = p;
		return true;
	}
	return false;
}
EXPORT_SYMBOL(tcf_hash_search);

// Looks up an instance for a caller that wants to use it and takes a reference, plus a bind count
// when bind is set. A bound user thus holds both counts, and __tcf_hash_release with bind set
// gives both back.
bool tcf_hash_check(struct tc_action_net *tn, u32 index, struct tc_action **a, int bind)
{
	struct tc_action *p = index ? tcf_hash_lookup(index, tn->hinfo) : nullptr;

	if (!p)
		return false;
	if (bind)
		p->tcfa_bindcnt++;
	p->tcfa_refcnt++;
	*a = p;
	return true;
}
EXPORT_SYMBOL(tcf_hash_check);

// Allocates and initialises an instance with one reference, but does not link it. The caller
// finishes its own fields and then calls tcf_hash_insert, or tcf_hash_cleanup to give up. No check
// is made that a given index is free, so tcf_hash_check belongs before this.
int tcf_hash_create(struct tc_action_net *tn, u32 index, struct nlattr *est, struct tc_action **a,
		    const struct tc_action_ops *ops, int bind, bool cpustats)
{
	// The size comes from the action type, whose record is larger than struct tc_action but begins
	// with it; free_tcf later frees the whole record through the same pointer.
	auto *p = (struct tc_action *)kzalloc(ops->size, GFP_KERNEL);

	if (!p)
		return -ENOMEM;
	p->tcfa_refcnt = 1;
	if (bind)
		p->tcfa_bindcnt = 1;
	if (cpustats) {
		p->cpu_bstats = alloc_percpu(struct gnet_stats_basic_cpu);
		p->cpu_qstats = alloc_percpu(struct gnet_stats_queue);
		if (!p->cpu_bstats || !p->cpu_qstats) {
			free_percpu(p->cpu_bstats);
			free_percpu(p->cpu_qstats);
			kfree(p);
			return -ENOMEM;
		}
	}
	spin_lock_init(&p->tcfa_lock);
	// The estimator is given tcfa_lock, so the lock has to be initialised before this. Until here
	// nothing else knows the instance, which is why the failure path may use kfree directly
	// instead of waiting for a grace period.
	if (est) {
		int err = gen_new_estimator(&p->tcfa_bstats, p->cpu_bstats, &p->tcfa_rate_est, &p->tcfa_lock, nullptr,
					    est);
		if (err) {
			free_percpu(p->cpu_bstats);
			free_percpu(p->cpu_qstats);
			kfree(p);
			return err;
		}
	}
	INIT_HLIST_NODE(&p->tcfa_head);
	p->tcfa_index = index ? index : tcf_hash_new_index(tn);
	p->tcfa_tm.install = jiffies;
	p->tcfa_tm.lastuse = jiffies;
	p->tcfa_tm.firstuse = 0;
	p->hinfo = tn->hinfo;
	p->ops = ops;
	INIT_LIST_HEAD(&p->list);
	*a = p;
	return 0;
}
EXPORT_SYMBOL(tcf_hash_create);

// Makes the instance visible to lookups, dumps and flushes, so everything they read must be filled
// in by now.
void tcf_hash_insert(struct tc_action_net *tn, struct tc_action *a)
{
	struct tcf_hashinfo *hinfo = tn->hinfo;

	spin_lock_bh(&hinfo->lock);
	hlist_add_head(&a->tcfa_head, &hinfo->htab[a->tcfa_index & hinfo->hmask]);
	spin_unlock_bh(&hinfo->lock);
}
EXPORT_SYMBOL(tcf_hash_insert);

// Undoes tcf_hash_create for an instance that never reached tcf_hash_insert; it does no unlinking.
// Pass the same est as at creation, so that an estimator is stopped only if one was started.
void tcf_hash_cleanup(struct tc_action *a, struct nlattr *est)
{
	if (est)
		gen_kill_estimator(&a->tcfa_bstats, &a->tcfa_rate_est);
	call_rcu(&a->tcfa_rcu, free_tcf);
}
EXPORT_SYMBOL(tcf_hash_cleanup);

// Drops one reference, and one bind count as well if bind is set. Returns 1 when the instance was
// destroyed, 0 when others still hold it or p is null, and -EPERM when strict is set and a filter
// still binds it; in that last case no count changes. On 1 the caller must also drop the module
// reference.
int __tcf_hash_release(struct tc_action *p, bool bind, bool strict)
{
	int ret = 0;

	if (p) {
		if (bind)
			p->tcfa_bindcnt--;
		else if (strict && p->tcfa_bindcnt > 0)
			return -EPERM;
		p->tcfa_refcnt--;
		// Both counts must be used up. With two references and one binding, a bound release leaves
		// one reference and the instance lives on; the next release destroys it.
		if (p->tcfa_bindcnt <= 0 && p->tcfa_refcnt <= 0) {
			// The type's cleanup runs before the instance is unlinked and queued for freeing, so
			// its private fields are still intact there.
			if (p->ops->cleanup)
				p->ops->cleanup(p, bind);
			tcf_hash_destroy(p->hinfo, p);
			ret = 1;
		}
	}
	return ret;
}
EXPORT_SYMBOL(__tcf_hash_release);

// Releases the instances left in a table, then frees the bucket array. Each one destroyed gives
// back the module reference it took at creation.
void tcf_hashinfo_destroy(const struct tc_action_ops *ops, struct tcf_hashinfo *hinfo)
{
	for (unsigned int i = 0; i <= hinfo->hmask; i++) {
		struct tc_action *p;
		struct hlist_node *n;
		hlist_for_each_entry_safe(p, n, &hinfo->htab[i], tcfa_head) {
			int ret = __tcf_hash_release(p, false, true);
			if (ret == 1)
				module_put(ops->owner);
			else if (ret < 0)
				return;
		}
	}
	kfree(hinfo->htab);
	hinfo->htab = nullptr;
}
EXPORT_SYMBOL(tcf_hashinfo_destroy);

// Ready-made walk callback for action types: the message type selects flushing or dumping. Both
// return a count of instances or a negative error.
int tcf_generic_walker(struct tc_action_net *tn, struct sk_buff *skb, struct netlink_callback *cb, int type,
		       const struct tc_action_ops *ops)
{
	struct tcf_hashinfo *hinfo = tn->hinfo;

	if (type == RTM_DELACTION)
		return tcf_del_walker(hinfo, skb, ops);
	if (type == RTM_GETACTION)
		return tcf_dump_walker(hinfo, skb, cb);
	WARN(1, "tcf_generic_walker: unknown action %d\n", type);
	return -EINVAL;
}
EXPORT_SYMBOL(tcf_generic_walker);

/* ---- the registry ---- */

int tcf_register_action(struct tc_action_ops *act, struct pernet_operations *ops)
{
	struct tc_action_ops *a;

	if (!act->act || !act->dump || !act->init || !act->walk || !act->lookup)
		return -EINVAL;
	// The per-namespace setup runs before the type is put on the list, so its tables exist by the
	// time a lookup can find the type. A clash found below undoes this step.
	int ret = register_pernet_subsys(ops);
	if (ret)
		return ret;
	down_write(&act_mod_lock);
	list_for_each_entry(a, &act_base, head) {
		// Both the number and the name must be unique, because lookups by kind stop at the first
		// match.
		if (act->type == a->type || strcmp(act->kind, a->kind) == 0) {
			up_write(&act_mod_lock);
			unregister_pernet_subsys(ops);
			return -EEXIST;
		}
	}
	list_add_tail(&act->head, &act_base);
	up_write(&act_mod_lock);
	return 0;
}
EXPORT_SYMBOL(tcf_register_action);

int tcf_unregister_action(struct tc_action_ops *act, struct pernet_operations *ops)
{
	struct tc_action_ops *a;
	int err = -ENOENT;

	down_write(&act_mod_lock);
	list_for_each_entry(a, &act_base, head) {
		if (a == act) {
			list_del(&act->head);
			err = 0;
			break;
		}
	}
	up_write(&act_mod_lock);
	// The type leaves the list first, so no new request can find it while its per-namespace data
	// is torn down. A type that was not registered leaves that data alone.
	if (!err)
		unregister_pernet_subsys(ops);
	return err;
}
EXPORT_SYMBOL(tcf_unregister_action);

// Returns the type with a reference on its module, which the caller must drop with module_put. A
// module that is already being unloaded refuses the reference, and the type then counts as not
// found.
const struct tc_action_ops *tc_lookup_action_n(const char *kind)
{
	const struct tc_action_ops *res = nullptr;
	struct tc_action_ops *a;

	if (!kind)
		return nullptr;
	down_read(&act_mod_lock);
	list_for_each_entry(a, &act_base, head) {
		if (strcmp(kind, a->kind) == 0) {
			if (try_module_get(a->owner))
				res = a;
			break;
		}
	}
	up_read(&act_mod_lock);
	return res;
}

// Same contract as tc_lookup_action_n, but compares against a netlink attribute, which nla_strcmp
// handles without relying on a terminating zero in the message.
const struct tc_action_ops *tc_lookup_action(const struct nlattr *kind)
{
	const struct tc_action_ops *res = nullptr;
	struct tc_action_ops *a;

	if (!kind)
		return nullptr;
	down_read(&act_mod_lock);
	list_for_each_entry(a, &act_base, head) {
		if (nla_strcmp(kind, a->kind) == 0) {
			if (try_module_get(a->owner))
				res = a;
			break;
		}
	}
	up_read(&act_mod_lock);
	return res;
}

/* ---- running ---- */

int tcf_action_exec(struct sk_buff *skb, struct tc_action **actions, int nr_actions, struct tcf_result *res)
{
	int ret = -1;

	// The flag asks for classification to be skipped once: it is cleared here, so the packet's
	// next pass runs the actions as usual.
	if (skb->tc_verd & TC_NCLS) {
		skb->tc_verd &= (u16)~TC_NCLS;
		return TC_ACT_OK;
	}
	for (int i = 0; i < nr_actions; i++) {
		const struct tc_action *a = actions[i];
repeat:
		ret = a->ops->act(skb, a, res);
		// Runs the same action again without moving on. Only TC_ACT_PIPE goes to the next action;
		// any other verdict ends the chain and is returned. An empty chain returns -1.
		if (ret == TC_ACT_REPEAT)
			goto repeat;
		if (ret != TC_ACT_PIPE)
			break;
	}
	return ret;
}
EXPORT_SYMBOL(tcf_action_exec);

// Releases the listed instances in order and stops at the first refusal, so with a bound second
// entry the first is already released while the third is untouched.
int tcf_action_destroy(struct list_head *actions, int bind)
{
	struct tc_action *a, *tmp;
	int ret = 0;

	list_for_each_entry_safe(a, tmp, actions, list) {
		// Read before the release, because the instance may be gone afterwards and its module
		// reference still has to be dropped.
		const struct tc_action_ops *ops = a->ops;
		ret = __tcf_hash_release(a, bind, true);
		if (ret == 1) {
			module_put(ops->owner);
		} else if (ret < 0) {
			return ret;
		}
		/* A deleted action is freed after a grace period; its list link is no longer ours. */
	}
	return ret < 0 ? ret : 0;
}

int tcf_action_dump_old(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
	return a->ops->dump(skb, a, bind, ref);
}

// Appends the counters through the gnet_stats helpers, which hold tcfa_lock from the start call to
// the finish call. In compat mode, types other than TCA_OLD_COMPAT add nothing and still succeed.
int tcf_action_copy_stats(struct sk_buff *skb, struct tc_action *p, int compat_mode)
{
	struct gnet_dump d;
	int err;

	if (!p)
		return -1;
	if (compat_mode) {
		if (p->type != TCA_OLD_COMPAT)
			return 0;
		err = gnet_stats_start_copy_compat(skb, 0, TCA_STATS, TCA_XSTATS, &p->tcfa_lock, &d, TCA_PAD);
	} else {
		err = gnet_stats_start_copy(skb, TCA_ACT_STATS, &p->tcfa_lock, &d, TCA_ACT_PAD);
	}
	/* Each step that fails has released the lock. */
	if (err < 0 || gnet_stats_copy_basic(nullptr, &d, p->cpu_bstats, &p->tcfa_bstats) < 0 ||
	    gnet_stats_copy_rate_est(&d, &p->tcfa_bstats, &p->tcfa_rate_est) < 0 ||
	    gnet_stats_copy_queue(&d, p->cpu_qstats, &p->tcfa_qstats, p->tcfa_qstats.qlen) < 0 ||
	    gnet_stats_finish_copy(&d) < 0)
		return -1;
	return 0;
}

// Writes kind, statistics and the type's own options for one instance. It is all or nothing: any
// failure trims skb back to its starting point, so callers never send a half-written action.
int tcf_action_dump_1(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
	unsigned char *b = skb_tail_pointer(skb);
	struct nlattr *nest;
	int err;

	if (nla_put_string(skb, TCA_KIND, a->ops->kind))
		goto nla_put_failure;
	if (tcf_action_copy_stats(skb, a, 0))
		goto nla_put_failure;
	nest = nla_nest_start(skb, TCA_OPTIONS);
	if (!nest)
		goto nla_put_failure;
	err = tcf_action_dump_old(skb, a, bind, ref);
	// The dump callback must return a positive value on success; 0 is treated as a failure as
	// well.
	if (err > 0) {
		nla_nest_end(skb, nest);
		return err;
	}
nla_put_failure:
	nlmsg_trim(skb, b);
	return -1;
}
EXPORT_SYMBOL(tcf_action_dump_1);

// Dumps the list with one nest per action, numbered by the order stored when the list was built.
// Nests completed before a failure remain in skb, so the caller has to trim its message.
int tcf_action_dump(struct sk_buff *skb, struct list_head *actions, int bind, int ref)
{
	struct tc_action *a;

	list_for_each_entry(a, actions, list) {
		struct nlattr *nest = nla_nest_start(skb, (int)a->order);
		if (!nest)
			return -EINVAL;
		int err = tcf_action_dump_1(skb, a, bind, ref);
		if (err < 0) {
			nla_nest_cancel(skb, nest);
			return err;
		}
		nla_nest_end(skb, nest);
	}
	return 0;
}

/* ---- creating ---- */

struct tc_action *tcf_action_init_1(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name,
				    int ovr, int bind, int *errp)
{
	struct nlattr *tb[TCA_ACT_MAX + 1];
	struct nlattr *kind = nullptr;
	char act_name[16];
	const struct tc_action_ops *a_o;
	struct tc_action *a;
	int err;

	if (!name) {
		err = nla_parse(tb, TCA_ACT_MAX, (const struct nlattr *)nla_data(nla), nla_len(nla), nullptr);
		if (err < 0)
			goto err_out;
		err = -EINVAL;
		kind = tb[TCA_ACT_KIND];
		// The buffer holds 15 characters and the terminating zero. nla_strlcpy returns the full
		// source length, so a name of 16 or more is refused instead of being cut to a different
		// kind.
		if (!kind || nla_strlcpy(act_name, kind, sizeof(act_name)) >= sizeof(act_name))
			goto err_out;
	} else {
		err = -EINVAL;
		if (strscpy(act_name, name, sizeof(act_name)) < 0)
			goto err_out;
	}

	a_o = tc_lookup_action_n(act_name);
	if (!a_o) {
		// Loading a module can sleep for long and its init code may need the RTNL mutex itself, so
		// the mutex is released meanwhile. The caller must hold it on entry and holds it again on
		// return.
		rtnl_unlock();
		request_module("act_%s", act_name);
		rtnl_lock();
		a_o = tc_lookup_action_n(act_name);
		/* The module brought the type: the caller starts again. */
		if (a_o) {
			// Only the presence of the type mattered here; the repeated request looks it up again
			// and takes its own reference.
			module_put(a_o->owner);
			err = -EAGAIN;
		} else {
			err = -ENOENT;
		}
		goto err_out;
	}

	// With a name given, nla itself holds the type's options; otherwise they sit in its
	// TCA_ACT_OPTIONS attribute. The callback returns 1 if it created an instance, 0 if it used an
	// existing one.
	err = a_o->init(net, name ? nla : tb[TCA_ACT_OPTIONS], est, &a, ovr, bind);
	if (err < 0) {
		module_put(a_o->owner);
		goto err_out;
	}
	/* Each new instance keeps one reference on its type's module. */
	if (err != 1)
		module_put(a_o->owner);
	return a;

err_out:
	*errp = err;
	return nullptr;
}
EXPORT_SYMBOL(tcf_action_init_1);

// Creates or finds the actions of a request and adds them to the caller's list in request order,
// stopping at the first missing entry number. -EAGAIN means a module was loaded and the call
// should be repeated from the start.
int tcf_action_init(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name, int ovr,
		    int bind, struct list_head *actions)
{
	struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
	struct tc_action *act;
	int err = nla_parse(tb, TCA_ACT_MAX_PRIO, (const struct nlattr *)nla_data(nla), nla_len(nla), nullptr);

	if (err < 0)
		return err;
	for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
		act = tcf_action_init_1(net, tb[i], est, name, ovr, bind, &err);
		if (!act)
			goto err;
		/*
		 * The same instance twice cannot be kept on one list: give back what
		 * this position took on it and refuse the request.
		 */
		if (action_listed(actions, act)) {
			__tcf_hash_release(act, bind, false);
			err = -EINVAL;
			goto err;
		}
		act->order = (u32)i;
		if (ovr)
			act->tcfa_refcnt++;
		list_add_tail(&act->list, actions);
	}
	/* The references taken for replacing were only to keep the list alive. */
	if (ovr)
		list_for_each_entry(act, actions, list)
			act->tcfa_refcnt--;
	return 0;
err:
	if (ovr)
		list_for_each_entry(act, actions, list)
			act->tcfa_refcnt--;
	tcf_action_destroy(actions, bind);
	return err;
}
EXPORT_SYMBOL(tcf_action_init);

} // extern "C"

// Connects the handlers to rtnetlink at boot. Only RTM_GETACTION has a dump callback, used when a
// request asks for all instances of a kind.
static int __init tc_action_init(void)
{
	rtnl_register(PF_UNSPEC, RTM_NEWACTION, tc_ctl_action, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELACTION, tc_ctl_action, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETACTION, tc_ctl_action, tc_dump_action, nullptr);
	return 0;
}
subsys_initcall(tc_action_init);
