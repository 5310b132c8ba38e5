/*
 * The packet-filtering hook core: chains per namespace, family and hook
 * point, ordered by priority (equal priorities in registration order);
 * registration per namespace or for every namespace; the traversal that
 * packet paths run. Chains change under nf_hook_mutex and are read under
 * RCU; a removed entry is freed after two network grace periods, with the
 * queue handler told in between.
 *
 * Registration for every namespace walks the namespaces whose chains are
 * live rather than the namespace list: a namespace is set up here before
 * it joins that list and torn down here after it has left it, and a hook
 * registered or removed in between must still reach it. Otherwise one
 * being made would miss the hook, and one leaving would keep running it
 * after its removal returned, and never free its entry.
 */
#include <varno/netfilter.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lock_guard.h>
#include <varno/mutex.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>

extern "C" {

const struct nf_afinfo __rcu *nf_afinfo[NFPROTO_NUMPROTO];
EXPORT_SYMBOL(nf_afinfo);

void (*ip_ct_attach)(struct sk_buff *, const struct sk_buff *);
EXPORT_SYMBOL(ip_ct_attach);
void (*nf_ct_destroy)(struct nf_conntrack *);
EXPORT_SYMBOL(nf_ct_destroy);
void (*nf_nat_decode_session_hook)(struct sk_buff *, struct flowi *, unsigned int);
EXPORT_SYMBOL(nf_nat_decode_session_hook);

} // extern "C"

namespace {

DEFINE_MUTEX(afinfo_mutex);
DEFINE_MUTEX(nf_hook_mutex);
/* Hooks registered for every namespace, for the namespaces made later. */
LIST_HEAD(nf_hook_list);
/* Namespaces whose chains are live, under the routing-netlink lock. */
LIST_HEAD(nf_nets);

#define for_each_nf_net(VAR) list_for_each_entry(VAR, &nf_nets, nf.chains_live)

/* The chain a registration belongs to, or NULL when it may not be registered. */
struct nf_hook_entry __rcu **nf_hook_entry_head(struct net *net, const struct nf_hook_ops *reg)
{
	/* The device family has one hook point, the ingress of the device given, in its own namespace. */
	if (reg->pf == NFPROTO_NETDEV) {
		if (reg->hooknum != NF_NETDEV_INGRESS || !reg->dev || !net_eq(dev_net(reg->dev), net))
			return nullptr;
		return &reg->dev->nf_hooks_ingress;
	}
	return &net->nf.hooks[reg->pf][reg->hooknum];
}

/* The stop verdict ends the chain early, but the packet goes on. */
constexpr unsigned int verdict_of(unsigned int v)
{
	return v & NF_VERDICT_MASK;
}

} // namespace

extern "C" {

int nf_register_afinfo(const struct nf_afinfo *afinfo)
{
	MutexGuard guard(afinfo_mutex);

	RCU_INIT_POINTER(nf_afinfo[afinfo->family], afinfo);
	return 0;
}
EXPORT_SYMBOL_GPL(nf_register_afinfo);

void nf_unregister_afinfo(const struct nf_afinfo *afinfo)
{
	{
		MutexGuard guard(afinfo_mutex);
		RCU_INIT_POINTER(nf_afinfo[afinfo->family], nullptr);
	}
	synchronize_rcu();
}
EXPORT_SYMBOL_GPL(nf_unregister_afinfo);

int nf_register_net_hook(struct net *net, const struct nf_hook_ops *reg)
{
	struct nf_hook_entry __rcu **pp = nf_hook_entry_head(net, reg);

	if (!pp)
		return -EINVAL;
	auto *entry = static_cast<struct nf_hook_entry *>(kmalloc(sizeof(struct nf_hook_entry), GFP_KERNEL));
	if (!entry)
		return -ENOMEM;
	entry->orig_ops = reg;
	entry->ops = *reg;
	entry->next = nullptr;

	MutexGuard guard(nf_hook_mutex);
	struct nf_hook_entry *p;
	/* Past every entry of a lower or equal priority. */
	while ((p = rcu_dereference_protected(*pp, lockdep_is_held(&nf_hook_mutex))) &&
	       reg->priority >= p->orig_ops->priority)
		pp = &p->next;
	rcu_assign_pointer(entry->next, p);
	rcu_assign_pointer(*pp, entry);
	if (reg->pf == NFPROTO_NETDEV)
		net_inc_ingress_queue();
	return 0;
}
EXPORT_SYMBOL(nf_register_net_hook);

/* Unlinks and frees the entry of reg; false when net has none. */
static bool __nf_unregister_net_hook(struct net *net, const struct nf_hook_ops *reg)
{
	struct nf_hook_entry __rcu **pp = nf_hook_entry_head(net, reg);
	struct nf_hook_entry *p;

	if (WARN_ON_ONCE(!pp))
		return true;
	{
		MutexGuard guard(nf_hook_mutex);

		while ((p = rcu_dereference_protected(*pp, lockdep_is_held(&nf_hook_mutex)))) {
			if (p->orig_ops == reg) {
				rcu_assign_pointer(*pp, p->next);
				break;
			}
			pp = &p->next;
		}
	}
	if (!p)
		return false;
	if (reg->pf == NFPROTO_NETDEV)
		net_dec_ingress_queue();
	synchronize_net();
	nf_queue_nf_hook_drop(net, p);
	/* Other processors may still run it in a traversal that began before the unlink. */
	synchronize_net();
	kfree(p);
	return true;
}

void nf_unregister_net_hook(struct net *net, const struct nf_hook_ops *reg)
{
	if (!__nf_unregister_net_hook(net, reg))
		WARN(1, "nf_unregister_net_hook: hook not found!\n");
}
EXPORT_SYMBOL(nf_unregister_net_hook);

int nf_register_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		const int err = nf_register_net_hook(net, &reg[i]);
		if (err) {
			while (i-- > 0)
				nf_unregister_net_hook(net, &reg[i]);
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL(nf_register_net_hooks);

void nf_unregister_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n)
{
	while (n-- > 0)
		nf_unregister_net_hook(net, &reg[n]);
}
EXPORT_SYMBOL(nf_unregister_net_hooks);

int _nf_register_hook(struct nf_hook_ops *reg)
{
	struct net *net, *last;
	int ret;

	ASSERT_RTNL();
	for_each_nf_net(net) {
		ret = nf_register_net_hook(net, reg);
		if (ret && ret != -ENOENT)
			goto rollback;
	}
	list_add_tail(&reg->list, &nf_hook_list);
	return 0;

rollback:
	last = net;
	for_each_nf_net(net) {
		if (net == last)
			break;
		nf_unregister_net_hook(net, reg);
	}
	return ret;
}
EXPORT_SYMBOL(_nf_register_hook);

int nf_register_hook(struct nf_hook_ops *reg)
{
	RtnlGuard rtnl;

	return _nf_register_hook(reg);
}
EXPORT_SYMBOL(nf_register_hook);

void _nf_unregister_hook(struct nf_hook_ops *reg)
{
	struct net *net;

	ASSERT_RTNL();
	list_del(&reg->list);
	for_each_nf_net(net)
		nf_unregister_net_hook(net, reg);
}
EXPORT_SYMBOL(_nf_unregister_hook);

void nf_unregister_hook(struct nf_hook_ops *reg)
{
	RtnlGuard rtnl;

	_nf_unregister_hook(reg);
}
EXPORT_SYMBOL(nf_unregister_hook);

int nf_register_hooks(struct nf_hook_ops *reg, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		const int err = nf_register_hook(&reg[i]);
		if (err) {
			while (i-- > 0)
				nf_unregister_hook(&reg[i]);
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL(nf_register_hooks);

int _nf_register_hooks(struct nf_hook_ops *reg, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		const int err = _nf_register_hook(&reg[i]);
		if (err) {
			while (i-- > 0)
				_nf_unregister_hook(&reg[i]);
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL(_nf_register_hooks);

void nf_unregister_hooks(struct nf_hook_ops *reg, unsigned int n)
{
	while (n-- > 0)
		nf_unregister_hook(&reg[n]);
}
EXPORT_SYMBOL(nf_unregister_hooks);

void _nf_unregister_hooks(struct nf_hook_ops *reg, unsigned int n)
{
	while (n-- > 0)
		_nf_unregister_hook(&reg[n]);
}
EXPORT_SYMBOL(_nf_unregister_hooks);

unsigned int nf_iterate(struct sk_buff *skb, struct nf_hook_state *state, struct nf_hook_entry **entryp)
{
	while (*entryp) {
		struct nf_hook_entry *e = *entryp;

		if (state->thresh > e->ops.priority) {
			*entryp = rcu_dereference(e->next);
			continue;
		}
		unsigned int verdict;
		do {
			verdict = e->ops.hook(e->ops.priv, skb, state);
		} while (verdict == NF_REPEAT);
		if (verdict != NF_ACCEPT)
			return verdict;
		*entryp = rcu_dereference(e->next);
	}
	return NF_ACCEPT;
}
EXPORT_SYMBOL(nf_iterate);

int nf_hook_slow(struct sk_buff *skb, struct nf_hook_state *state)
{
	struct nf_hook_entry *entry = rcu_dereference(state->hook_entries);

	for (;;) {
		const unsigned int verdict = nf_iterate(skb, state, &entry);

		switch (verdict_of(verdict)) {
		case NF_ACCEPT:
		case NF_STOP:
			return 1;
		case NF_DROP: {
			kfree_skb(skb);
			/*
			 * The packet is gone: a number that is not a positive
			 * error (none, or one given with the wrong sign) must
			 * not read as "go on", so it becomes -EPERM.
			 */
			const int err = (s16)(verdict >> NF_VERDICT_QBITS);
			return err > 0 ? -err : -EPERM;
		}
		case NF_QUEUE: {
			const int ret = nf_queue(skb, state, &entry, verdict);
			if (ret == 1 && entry)
				continue;
			return ret;
		}
		default:
			/* Stolen, or a verdict the hook made up: the hook owns the packet. */
			return 0;
		}
	}
}
EXPORT_SYMBOL(nf_hook_slow);

int skb_make_writable(struct sk_buff *skb, unsigned int writable_len)
{
	if (writable_len > skb->len)
		return 0;
	if (!skb_cloned(skb)) {
		if (writable_len <= skb_headlen(skb))
			return 1;
	} else if (skb_clone_writable(skb, writable_len)) {
		return 1;
	}
	if (writable_len <= skb_headlen(skb))
		writable_len = 0;
	else
		writable_len -= skb_headlen(skb);
	return !!__pskb_pull_tail(skb, (int)writable_len);
}
EXPORT_SYMBOL(skb_make_writable);

void nf_ct_attach(struct sk_buff *new_skb, const struct sk_buff *skb)
{
	if (!skb->nfct)
		return;
	rcu_read_lock();
	void (*attach)(struct sk_buff *, const struct sk_buff *) = rcu_dereference(ip_ct_attach);
	if (attach)
		attach(new_skb, skb);
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_ct_attach);

void nf_conntrack_destroy(struct nf_conntrack *nfct)
{
	rcu_read_lock();
	void (*destroy)(struct nf_conntrack *) = rcu_dereference(nf_ct_destroy);
	BUG_ON(!destroy);
	destroy(nfct);
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_conntrack_destroy);

} // extern "C"

namespace {

int netfilter_net_init(struct net *net)
{
	for (auto &family : net->nf.hooks)
		for (auto &head : family)
			RCU_INIT_POINTER(head, nullptr);

	net->nf.proc_netfilter = proc_mkdir_data("netfilter", 0, net->proc_net, net);
	if (!net->nf.proc_netfilter) {
		if (!net_eq(net, &init_net))
			pr_err("cannot create netfilter proc entry\n");
		return -ENOMEM;
	}

	RtnlGuard rtnl;
	struct nf_hook_ops *ops;
	list_for_each_entry(ops, &nf_hook_list, list) {
		const int ret = nf_register_net_hook(net, ops);
		if (ret && ret != -ENOENT) {
			list_for_each_entry_continue_reverse(ops, &nf_hook_list, list)
				nf_unregister_net_hook(net, ops);
			remove_proc_entry("netfilter", net->proc_net);
			return ret;
		}
	}
	list_add_tail(&net->nf.chains_live, &nf_nets);
	return 0;
}

void netfilter_net_exit(struct net *net)
{
	{
		RtnlGuard rtnl;
		struct nf_hook_ops *ops;

		list_del(&net->nf.chains_live);
		list_for_each_entry(ops, &nf_hook_list, list)
			nf_unregister_net_hook(net, ops);
	}
	remove_proc_entry("netfilter", net->proc_net);
}

struct pernet_operations netfilter_net_ops = {
	.init = netfilter_net_init,
	.exit = netfilter_net_exit,
};

} // namespace

extern "C" int __init netfilter_init(void)
{
	int ret = register_pernet_subsys(&netfilter_net_ops);
	if (ret < 0)
		return ret;
	ret = netfilter_log_init();
	if (ret < 0)
		unregister_pernet_subsys(&netfilter_net_ops);
	return ret;
}
