/*
 * /proc/net: every network namespace owns an unregistered "net" directory
 * entry whose data is the namespace; /proc/<pid>/net shows the one of the
 * process's namespace, and the link /proc/net leads to /proc/self/net.
 */
#include "internal.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/net_namespace.h>
#include <varno/nsproxy.h>
#include <varno/rcupdate.h>
#include <varno/rw.h>
#include <varno/libfs.h>
#include <varno/seq_file_net.h>
#include <varno/sched/task.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>

namespace {

struct net *get_proc_task_net(struct inode *dir)
{
	struct task_struct *task;
	struct nsproxy *ns;
	struct net *net = nullptr;

	rcu_read_lock();
	task = pid_task(proc_pid(dir), PIDTYPE_PID);
	if (task) {
		task_lock(task);
		ns = task->nsproxy;
		if (ns && ns->net_ns)
			net = maybe_get_net(ns->net_ns);
		task_unlock(task);
	}
	rcu_read_unlock();
	return net;
}

/*
 * The names right below /proc/<pid>/net are the task's namespace's, and the
 * task may change namespace at any time (setns): a cached one is never
 * trusted but looked up again, lest a name still held open (a file of it
 * open, a directory below it in use) stand for the old namespace's entry.
 */
int proc_net_d_revalidate(struct dentry *, unsigned int)
{
	return 0;
}

constinit const struct dentry_operations proc_net_dentry_operations = {
	.d_revalidate = proc_net_d_revalidate,
	.d_delete = always_delete_dentry,
};

struct dentry *proc_tgid_net_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct dentry *de;
	struct net *net = get_proc_task_net(dir);

	de = (struct dentry *)ERR_PTR(-ENOENT);
	if (net) {
		if (net->proc_net)
			de = proc_lookup_de(dir, dentry, net->proc_net, &proc_net_dentry_operations);
		put_net(net);
	}
	return de;
}

int proc_tgid_net_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = d_inode(dentry);
	struct net *net = get_proc_task_net(inode);

	generic_fillattr(inode, stat);
	if (net) {
		if (net->proc_net)
			stat->nlink = net->proc_net->nlink;
		put_net(net);
	}
	return 0;
}

int proc_tgid_net_readdir(struct file *file, struct dir_context *ctx)
{
	int ret = -EINVAL;
	struct net *net = get_proc_task_net(file_inode(file));

	if (net) {
		if (net->proc_net)
			ret = proc_readdir_de(file, ctx, net->proc_net);
		put_net(net);
	}
	return ret;
}

/* The namespace's "net" entry, its own and never in the tree; its child "stat" is. */
int proc_net_ns_init(struct net *net)
{
	struct proc_dir_entry *netd, *net_statd;
	size_t len = strlen("net");

	netd = static_cast<struct proc_dir_entry *>(kzalloc(sizeof(*netd) + len + 1, GFP_KERNEL));
	if (!netd)
		return -ENOMEM;
	char *name = reinterpret_cast<char *>(netd + 1);
	memcpy(name, "net", len + 1);
	netd->name = name;
	netd->namelen = (u8)len;
	netd->subdir = RB_ROOT;
	netd->data = net;
	netd->nlink = 2;
	netd->mode = S_IFDIR | S_IRUGO | S_IXUGO;
	netd->parent = &proc_root;
	atomic_set(&netd->count, 1);
	spin_lock_init(&netd->pde_unload_lock);
	INIT_LIST_HEAD(&netd->pde_openers);
	netd->proc_iops = &proc_dir_inode_operations;
	netd->proc_fops = &proc_dir_operations;

	/* The namespace's root owns its entries (they inherit this), or root when it maps none. */
	kuid_t uid = make_kuid(net->user_ns, 0);
	kgid_t gid = make_kgid(net->user_ns, 0);
	proc_set_user(netd, uid_valid(uid) ? uid : GLOBAL_ROOT_UID, gid_valid(gid) ? gid : GLOBAL_ROOT_GID);

	net_statd = proc_mkdir("stat", netd);
	if (!net_statd) {
		kfree(netd);
		return -EEXIST;
	}
	net->proc_net = netd;
	net->proc_net_stat = net_statd;
	return 0;
}

void proc_net_ns_exit(struct net *net)
{
	remove_proc_entry("stat", net->proc_net);
	kfree(net->proc_net);
}

struct pernet_operations proc_net_ns_ops = {
	.init = proc_net_ns_init,
	.exit = proc_net_ns_exit,
};

} // namespace

extern "C" {

const struct file_operations proc_net_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tgid_net_readdir,
};

const struct inode_operations proc_net_inode_operations = {
	.lookup = proc_tgid_net_lookup,
	.getattr = proc_tgid_net_getattr,
};

struct net *get_proc_net(const struct inode *inode)
{
	struct proc_dir_entry *de = PDE(inode);

	if (!de || !de->parent)
		return nullptr;
	auto *net = static_cast<struct net *>(de->parent->data);

	return net ? maybe_get_net(net) : nullptr;
}

int __init proc_net_init(void)
{
	proc_symlink("net", nullptr, "self/net");
	return register_pernet_subsys(&proc_net_ns_ops);
}

} // extern "C"
