/*
 * Network namespaces: creation, the registrations every namespace runs,
 * the batched clean-up after the last reference, the ids a namespace gives
 * its peers, and the "net" kind of namespace files.
 *
 * net_mutex serialises creation, clean-up and (un)registration, so the init
 * and exit routines of one registration never race. The namespace list
 * changes only with net_mutex and the rtnetlink lock both held.
 */
#include <varno/net_namespace.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lock_guard.h>
#include <varno/mutex.h>
#include <varno/nsproxy.h>
#include <varno/pid.h>
#include <varno/proc_ns.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/slab.h>
#include <varno/user_namespace.h>
#include <varno/workqueue.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/sock.h>

extern "C" {

constinit struct net init_net = {
	.passive = ATOMIC_INIT(1),
	.count = ATOMIC_INIT(1),
	.list = LIST_HEAD_INIT(init_net.list),
	.dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
};
EXPORT_SYMBOL(init_net);

LIST_HEAD(net_namespace_list);
EXPORT_SYMBOL_GPL(net_namespace_list);

DEFINE_MUTEX(net_mutex);

} // extern "C"

namespace {

/* Registrations in run order: subsystems before first_device, devices from it on. */
LIST_HEAD(pernet_list);
struct list_head *first_device = &pernet_list;

DEFINE_IDA(net_generic_ids);
/* Slots of new generic arrays: the highest id handed out so far. */
unsigned int max_gen_ptrs = 13;

struct kmem_cache *net_cachep;
struct workqueue_struct *netns_wq;

/* Namespaces whose last reference went, for the next clean-up batch. */
LIST_HEAD(cleanup_list);
DEFINE_SPINLOCK(cleanup_list_lock);

void cleanup_net(struct work_struct *work);
DECLARE_WORK(net_cleanup_work, cleanup_net);

struct net_generic *net_alloc_generic(void)
{
	auto *ng = static_cast<struct net_generic *>(
		kzalloc(sizeof(struct net_generic) + max_gen_ptrs * sizeof(void *), GFP_KERNEL));
	if (ng)
		ng->len = max_gen_ptrs;
	return ng;
}

/* Stores a private block in slot id - 1, growing the array when it is too short. */
int net_assign_generic(struct net *net, unsigned int id, void *data)
{
	lockdep_assert_held(&net_mutex);
	BUG_ON(id == 0);

	struct net_generic *old = rcu_dereference_protected(net->gen, lockdep_is_held(&net_mutex));
	if (old->len >= id) {
		old->ptr[id - 1] = data;
		return 0;
	}
	struct net_generic *ng = net_alloc_generic();
	if (!ng)
		return -ENOMEM;
	memcpy(&ng->ptr, &old->ptr, old->len * sizeof(void *));
	ng->ptr[id - 1] = data;
	rcu_assign_pointer(net->gen, ng);
	kfree_rcu(old, rcu);
	return 0;
}

int ops_init(const struct pernet_operations *ops, struct net *net)
{
	void *data = nullptr;
	int err;

	if (ops->id && ops->size) {
		data = kzalloc(ops->size, GFP_KERNEL);
		if (!data)
			return -ENOMEM;
		err = net_assign_generic(net, (unsigned int)*ops->id, data);
		if (err) {
			kfree(data);
			return err;
		}
	}
	err = ops->init ? ops->init(net) : 0;
	if (!err)
		return 0;
	kfree(data);
	return err;
}

void ops_free(const struct pernet_operations *ops, struct net *net)
{
	if (ops->id && ops->size)
		kfree(net_generic(net, *ops->id));
}

/* exit for each namespace of the batch, then exit_batch once with all of them. */
void ops_exit_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net *net;

	if (ops->exit) {
		list_for_each_entry(net, net_exit_list, exit_list)
			ops->exit(net);
	}
	if (ops->exit_batch)
		ops->exit_batch(net_exit_list);
}

void ops_free_list(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net *net;

	if (ops->size && ops->id) {
		list_for_each_entry(net, net_exit_list, exit_list)
			ops_free(ops, net);
	}
}

/* Runs every registration for a new namespace; on a failure undoes what ran. */
int setup_net(struct net *net, struct user_namespace *user_ns)
{
	struct pernet_operations *ops, *saved_ops;
	LIST_HEAD(net_exit_list);
	int error = 0;

	lockdep_assert_held(&net_mutex);
	atomic_set(&net->count, 1);
	atomic_set(&net->passive, 1);
	net->dev_base_seq = 1;
	net->user_ns = user_ns;
	idr_init(&net->netns_ids);
	spin_lock_init(&net->nsid_lock);
	spin_lock_init(&net->rules_mod_lock);

	list_for_each_entry(ops, &pernet_list, list) {
		error = ops_init(ops, net);
		if (error < 0)
			goto out_undo;
	}
	return 0;

out_undo:
	/* What ran, in the reverse order: the exits, then the blocks. */
	list_add(&net->exit_list, &net_exit_list);
	saved_ops = ops;
	list_for_each_entry_continue_reverse(ops, &pernet_list, list)
		ops_exit_list(ops, &net_exit_list);
	ops = saved_ops;
	list_for_each_entry_continue_reverse(ops, &pernet_list, list)
		ops_free_list(ops, &net_exit_list);
	rcu_barrier();
	return error;
}

struct net *net_alloc(void)
{
	struct net_generic *ng = net_alloc_generic();

	if (!ng)
		return nullptr;
	auto *net = static_cast<struct net *>(kmem_cache_zalloc(net_cachep, GFP_KERNEL));
	if (!net) {
		kfree(ng);
		return nullptr;
	}
	rcu_assign_pointer(net->gen, ng);
	return net;
}

void net_free(struct net *net)
{
	kfree(rcu_access_pointer(net->gen));
	kmem_cache_free(net_cachep, net);
}

/* The id net gave peer, or -1; with net's nsid_lock held. */
int __peernet2id(struct net *net, struct net *peer)
{
	struct net *p;
	int id = 0;

	lockdep_assert_held(&net->nsid_lock);
	idr_for_each_entry(&net->netns_ids, p, id)
		if (p == peer)
			return id;
	return -1;
}

/* The lowest free id from 0, or exactly reqid when it is not negative; never sleeps. */
int alloc_netid(struct net *net, struct net *peer, int reqid)
{
	const int min = reqid >= 0 ? reqid : 0;
	/* An end of 0 means no bound, which is what INT_MAX itself needs (reqid + 1 would overflow). */
	const int max = reqid >= 0 && reqid < INT_MAX ? reqid + 1 : 0;

	lockdep_assert_held(&net->nsid_lock);
	return idr_alloc(&net->netns_ids, peer, min, max, GFP_ATOMIC);
}

/* The attributes of the namespace-id messages. */
constinit const struct nla_policy rtnl_net_policy[NETNSA_MAX + 1] = {
	{ NLA_UNSPEC, 0 },
	{ NLA_S32, 0 }, /* NETNSA_NSID */
	{ NLA_U32, 0 }, /* NETNSA_PID */
	{ NLA_U32, 0 }, /* NETNSA_FD */
};

/* A namespace-id message: the family byte, then the id. */
size_t rtnl_net_get_size()
{
	return NLMSG_ALIGN(sizeof(struct rtgenmsg)) + nla_total_size(sizeof(s32));
}

int rtnl_net_fill(struct sk_buff *skb, u32 portid, u32 seq, int flags, int cmd, int nsid)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(struct rtgenmsg), flags);

	if (!nlh)
		return -EMSGSIZE;
	auto *rth = (struct rtgenmsg *)nlmsg_data(nlh);
	rth->rtgen_family = 0;
	if (nla_put(skb, NETNSA_NSID, sizeof(s32), &nsid)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

/* Tells net's listeners that an id was given or taken back. */
void rtnl_net_notifyid(struct net *net, int cmd, int id)
{
	int err = -ENOMEM;
	struct sk_buff *msg = nlmsg_new(rtnl_net_get_size(), GFP_KERNEL);

	if (!msg)
		goto out;
	err = rtnl_net_fill(msg, 0, 0, 0, cmd, id);
	if (err < 0) {
		kfree_skb(msg);
		goto out;
	}
	rtnl_notify(msg, net, 0, RTNLGRP_NSID, nullptr, 0);
	return;
out:
	rtnl_set_sk_err(net, RTNLGRP_NSID, err);
}

/* The peer a request names, by process id or by a namespace file, with a reference. */
struct net *rtnl_net_peer(struct nlattr **tb)
{
	if (tb[NETNSA_PID])
		return get_net_ns_by_pid((pid_t)*(const u32 *)nla_data(tb[NETNSA_PID]));
	if (tb[NETNSA_FD])
		return get_net_ns_by_fd((int)*(const u32 *)nla_data(tb[NETNSA_FD]));
	return (struct net *)ERR_PTR(-EINVAL);
}

int rtnl_net_newid(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NETNSA_MAX + 1];

	int err = nlmsg_parse(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy);
	if (err < 0)
		return err;
	if (!tb[NETNSA_NSID])
		return -EINVAL;
	int nsid = *(const s32 *)nla_data(tb[NETNSA_NSID]);
	struct net *peer = rtnl_net_peer(tb);
	if (IS_ERR(peer))
		return (int)PTR_ERR(peer);

	{
		SpinLock guard(net->nsid_lock);

		if (__peernet2id(net, peer) >= 0) {
			err = -EEXIST;
		} else {
			err = alloc_netid(net, peer, nsid);
			if (err >= 0)
				nsid = err;
		}
	}
	if (err >= 0) {
		rtnl_net_notifyid(net, RTM_NEWNSID, nsid);
		err = 0;
	}
	put_net(peer);
	return err;
}

int rtnl_net_getid(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NETNSA_MAX + 1];

	int err = nlmsg_parse(nlh, sizeof(struct rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy);
	if (err < 0)
		return err;
	struct net *peer = rtnl_net_peer(tb);
	if (IS_ERR(peer))
		return (int)PTR_ERR(peer);

	struct sk_buff *msg = nlmsg_new(rtnl_net_get_size(), GFP_KERNEL);
	if (!msg) {
		put_net(peer);
		return -ENOMEM;
	}
	int id = peernet2id(net, peer);
	err = rtnl_net_fill(msg, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, RTM_NEWNSID, id);
	put_net(peer);
	if (err < 0) {
		kfree_skb(msg);
		return err;
	}
	return rtnl_unicast(msg, net, NETLINK_CB(skb).portid);
}

int rtnl_net_dumpid(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	long s_idx = cb->args[0];
	long idx = 0;
	struct net *peer;
	int id = 0;

	SpinLock guard(net->nsid_lock);
	idr_for_each_entry(&net->netns_ids, peer, id) {
		if (idx < s_idx) {
			idx++;
			continue;
		}
		if (rtnl_net_fill(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
				  RTM_NEWNSID, id) < 0)
			break;
		idx++;
	}
	cb->args[0] = idx;
	return (int)skb->len;
}

/*
 * One batch: every namespace queued since the last run goes with one pass
 * over the registrations and one grace period.
 */
void cleanup_net(struct work_struct *)
{
	struct pernet_operations *ops;
	struct net *net, *tmp;
	LIST_HEAD(net_kill_list);
	LIST_HEAD(net_exit_list);

	{
		SpinLockIrq guard(cleanup_list_lock);
		list_replace_init(&cleanup_list, &net_kill_list);
	}

	mutex_lock(&net_mutex);
	rtnl_lock();
	list_for_each_entry(net, &net_kill_list, cleanup_list) {
		list_del_rcu(&net->list);
		list_add_tail(&net->exit_list, &net_exit_list);
		for_each_net(tmp) {
			int id;

			{
				SpinLock guard(tmp->nsid_lock);
				id = __peernet2id(tmp, net);
				if (id >= 0)
					idr_remove(&tmp->netns_ids, id);
			}
			if (id >= 0)
				rtnl_net_notifyid(tmp, RTM_DELNSID, id);
		}
		SpinLock guard(net->nsid_lock);
		idr_destroy(&net->netns_ids);
	}
	rtnl_unlock();

	/* Readers walking the namespace list under RCU are done with these. */
	synchronize_rcu();

	list_for_each_entry_reverse(ops, &pernet_list, list)
		ops_exit_list(ops, &net_exit_list);
	list_for_each_entry_reverse(ops, &pernet_list, list)
		ops_free_list(ops, &net_exit_list);
	mutex_unlock(&net_mutex);

	/* No callback may still use a namespace of the batch. */
	rcu_barrier();

	list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) {
		list_del_init(&net->exit_list);
		dec_ucount(net->ucounts, UCOUNT_NET_NAMESPACES);
		put_user_ns(net->user_ns);
		net_drop_ns(net);
	}
}

int __register_pernet_operations(struct list_head *list, struct pernet_operations *ops)
{
	struct net *net;
	LIST_HEAD(net_exit_list);
	int error;

	list_add_tail(&ops->list, list);
	if (ops->init || (ops->id && ops->size)) {
		for_each_net(net) {
			error = ops_init(ops, net);
			if (error)
				goto out_undo;
			list_add_tail(&net->exit_list, &net_exit_list);
		}
	}
	return 0;

out_undo:
	list_del(&ops->list);
	ops_exit_list(ops, &net_exit_list);
	ops_free_list(ops, &net_exit_list);
	rcu_barrier();
	return error;
}

void __unregister_pernet_operations(struct pernet_operations *ops)
{
	struct net *net;
	LIST_HEAD(net_exit_list);

	list_del(&ops->list);
	for_each_net(net)
		list_add_tail(&net->exit_list, &net_exit_list);
	ops_exit_list(ops, &net_exit_list);
	ops_free_list(ops, &net_exit_list);
	rcu_barrier();
}

int register_pernet_operations(struct list_head *list, struct pernet_operations *ops)
{
	int error;

	lockdep_assert_held(&net_mutex);
	if (ops->id) {
		int id;
again:
		error = ida_get_new_above(&net_generic_ids, 1, &id);
		if (error < 0) {
			if (error == -EAGAIN) {
				ida_pre_get(&net_generic_ids, GFP_KERNEL);
				goto again;
			}
			return error;
		}
		*ops->id = id;
		max_gen_ptrs = max(max_gen_ptrs, (unsigned int)id);
	}
	error = __register_pernet_operations(list, ops);
	if (error) {
		rcu_barrier();
		if (ops->id)
			ida_remove(&net_generic_ids, *ops->id);
	}
	return error;
}

void unregister_pernet_operations(struct pernet_operations *ops)
{
	lockdep_assert_held(&net_mutex);
	__unregister_pernet_operations(ops);
	rcu_barrier();
	if (ops->id)
		ida_remove(&net_generic_ids, *ops->id);
}

struct net *to_net_ns(struct ns_common *ns)
{
	return container_of(ns, struct net, ns);
}

struct ns_common *netns_get(struct task_struct *task)
{
	struct net *net = nullptr;

	task_lock(task);
	struct nsproxy *nsproxy = task->nsproxy;
	if (nsproxy)
		net = get_net(nsproxy->net_ns);
	task_unlock(task);
	return net ? &net->ns : nullptr;
}

void netns_put(struct ns_common *ns)
{
	put_net(to_net_ns(ns));
}

int netns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct net *net = to_net_ns(ns);

	if (!ns_capable(net->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	put_net(nsproxy->net_ns);
	nsproxy->net_ns = get_net(net);
	return 0;
}

struct user_namespace *netns_owner(struct ns_common *ns)
{
	return to_net_ns(ns)->user_ns;
}

/* Every namespace gets the "net" kind and an inode number for its namespace file. */
int net_ns_net_init(struct net *net)
{
	net->ns.ops = &netns_operations;
	return ns_alloc_inum(&net->ns);
}

void net_ns_net_exit(struct net *net)
{
	ns_free_inum(&net->ns);
}

struct pernet_operations net_ns_ops = {
	.init = net_ns_net_init,
	.exit = net_ns_net_exit,
};

} // namespace

extern "C" {

const struct proc_ns_operations netns_operations = {
	.name = "net",
	.type = CLONE_NEWNET,
	.get = netns_get,
	.put = netns_put,
	.install = netns_install,
	.owner = netns_owner,
	.get_parent = nullptr,
};

struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net)
{
	if (!(flags & CLONE_NEWNET))
		return get_net(old_net);

	struct ucounts *ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_NET_NAMESPACES);
	if (!ucounts)
		return static_cast<struct net *>(ERR_PTR(-ENOSPC));

	struct net *net = net_alloc();
	if (!net) {
		dec_ucount(ucounts, UCOUNT_NET_NAMESPACES);
		return static_cast<struct net *>(ERR_PTR(-ENOMEM));
	}

	get_user_ns(user_ns);
	int rv;
	{
		MutexGuard guard(net_mutex);

		net->ucounts = ucounts;
		rv = setup_net(net, user_ns);
		if (rv == 0) {
			RtnlGuard rtnl;
			list_add_tail_rcu(&net->list, &net_namespace_list);
		}
	}
	if (rv < 0) {
		dec_ucount(ucounts, UCOUNT_NET_NAMESPACES);
		put_user_ns(user_ns);
		net_drop_ns(net);
		return static_cast<struct net *>(ERR_PTR(rv));
	}
	return net;
}

void __put_net(struct net *net)
{
	{
		SpinLockIrqSave guard(cleanup_list_lock);
		list_add(&net->cleanup_list, &cleanup_list);
	}
	queue_work(netns_wq, &net_cleanup_work);
}
EXPORT_SYMBOL_GPL(__put_net);

/* Waits until the namespaces already released have been cleaned up (and their charges returned). */
void net_ns_barrier(void)
{
	flush_workqueue(netns_wq);
}

void net_drop_ns(void *p)
{
	auto *net = static_cast<struct net *>(p);

	if (net && atomic_dec_and_test(&net->passive))
		net_free(net);
}

int register_pernet_subsys(struct pernet_operations *ops)
{
	MutexGuard guard(net_mutex);

	return register_pernet_operations(first_device, ops);
}
EXPORT_SYMBOL_GPL(register_pernet_subsys);

void unregister_pernet_subsys(struct pernet_operations *ops)
{
	MutexGuard guard(net_mutex);

	unregister_pernet_operations(ops);
}
EXPORT_SYMBOL_GPL(unregister_pernet_subsys);

int register_pernet_device(struct pernet_operations *ops)
{
	MutexGuard guard(net_mutex);

	const int error = register_pernet_operations(&pernet_list, ops);
	if (!error && first_device == &pernet_list)
		first_device = &ops->list;
	return error;
}
EXPORT_SYMBOL_GPL(register_pernet_device);

void unregister_pernet_device(struct pernet_operations *ops)
{
	MutexGuard guard(net_mutex);

	if (&ops->list == first_device)
		first_device = first_device->next;
	unregister_pernet_operations(ops);
}
EXPORT_SYMBOL_GPL(unregister_pernet_device);

struct net *get_net_ns_by_fd(int fd)
{
	struct file *file = proc_ns_fget(fd);

	if (IS_ERR(file))
		return static_cast<struct net *>(ERR_PTR(PTR_ERR(file)));
	struct ns_common *ns = get_proc_ns(file_inode(file));
	struct net *net = ns->ops == &netns_operations ? get_net(to_net_ns(ns))
						       : static_cast<struct net *>(ERR_PTR(-EINVAL));
	fput(file);
	return net;
}
EXPORT_SYMBOL_GPL(get_net_ns_by_fd);

struct net *get_net_ns_by_pid(pid_t pid)
{
	struct net *net = static_cast<struct net *>(ERR_PTR(-ESRCH));

	rcu_read_lock();
	struct task_struct *tsk = find_task_by_vpid(pid);
	if (tsk) {
		task_lock(tsk);
		struct nsproxy *nsproxy = tsk->nsproxy;
		if (nsproxy)
			net = get_net(nsproxy->net_ns);
		task_unlock(tsk);
	}
	rcu_read_unlock();
	return net;
}
EXPORT_SYMBOL_GPL(get_net_ns_by_pid);

int peernet2id(struct net *net, struct net *peer)
{
	SpinLock guard(net->nsid_lock);

	return __peernet2id(net, peer);
}
EXPORT_SYMBOL(peernet2id);

int peernet2id_alloc(struct net *net, struct net *peer)
{
	if (!net_alive(net))
		return -1;
	bool assigned = false;
	int id;
	{
		SpinLock guard(net->nsid_lock);

		id = __peernet2id(net, peer);
		if (id < 0 && net_alive(peer)) {
			id = alloc_netid(net, peer, -1);
			assigned = id >= 0;
			if (id < 0)
				id = -1;
		}
	}
	if (assigned)
		rtnl_net_notifyid(net, RTM_NEWNSID, id);
	return id;
}
EXPORT_SYMBOL_GPL(peernet2id_alloc);

bool peernet_has_id(struct net *net, struct net *peer)
{
	return peernet2id(net, peer) >= 0;
}

struct net *get_net_ns_by_id(struct net *net, int id)
{
	struct net *peer = nullptr;

	if (id < 0)
		return nullptr;
	rcu_read_lock();
	{
		SpinLock guard(net->nsid_lock);

		peer = static_cast<struct net *>(idr_find(&net->netns_ids, id));
		if (peer)
			peer = maybe_get_net(peer);
	}
	rcu_read_unlock();
	return peer;
}
EXPORT_SYMBOL_GPL(get_net_ns_by_id);

/* The initial namespace, before any other registration's start-up. */
static int __init net_ns_init(void)
{
	net_cachep = kmem_cache_create("net_namespace", sizeof(struct net), 64, SLAB_PANIC, nullptr);
	netns_wq = alloc_ordered_workqueue("netns", WQ_UNBOUND | WQ_MEM_RECLAIM);
	if (!netns_wq)
		panic("Could not create netns workq");

	struct net_generic *ng = net_alloc_generic();
	if (!ng)
		panic("Could not allocate generic netns");
	rcu_assign_pointer(init_net.gen, ng);

	{
		MutexGuard guard(net_mutex);

		if (setup_net(&init_net, &init_user_ns))
			panic("Could not setup the initial network namespace");
		RtnlGuard rtnl;
		list_add_tail_rcu(&init_net.list, &net_namespace_list);
	}
	register_pernet_subsys(&net_ns_ops);
	rtnl_register(0, RTM_NEWNSID, rtnl_net_newid, nullptr, nullptr);
	rtnl_register(0, RTM_GETNSID, rtnl_net_getid, rtnl_net_dumpid, nullptr);
	return 0;
}
pure_initcall(net_ns_init);

} // extern "C"
