/*
 * Namespace sets: the shared nsproxy through which a task reaches its
 * mount, UTS, IPC, pid-for-children, network and control-group namespaces,
 * its creation at fork and unshare, and the unshare and setns calls.
 *
 * A task's nsproxy is changed only by the task itself, under its
 * alloc_lock; other tasks read it under that lock.
 */
#include <varno/nsproxy.h>
#include <varno/proc_ns.h>
#include <varno/mnt_namespace.h>
#include <varno/net_namespace.h>
#include <varno/pid_namespace.h>
#include <varno/user_namespace.h>
#include <varno/utsname.h>
#include <varno/ipc_namespace.h>
#include <varno/sem.h>
#include <varno/shm.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/sched/mm.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/slab.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/fs_struct.h>
#include <varno/syscalls.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/export.h>
#include <uapi/varno/sched.h>
#include <varno/cgroup.h>
#include <varno/fdtable.h>
#include "fork_internal.h"

namespace {

constinit struct kmem_cache *nsproxy_cachep;

struct nsproxy *create_nsproxy()
{
	struct nsproxy *nsproxy = static_cast<struct nsproxy *>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
	if (nsproxy)
		atomic_set(&nsproxy->count, 1);
	return nsproxy;
}

/* The flags unshare understands; the others (and any bit above 31) are refused. */
constexpr unsigned long UNSHARE_VALID_FLAGS = CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM |
					      CLONE_FILES | CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC |
					      CLONE_NEWNET | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWCGROUP;

/* With CLONE_FS: a private copy of the caller's context when another task shares it. */
int unshare_fs(unsigned long unshare_flags, struct fs_struct **new_fsp)
{
	struct fs_struct *fs = current->fs;

	if (!(unshare_flags & CLONE_FS) || !fs)
		return 0;
	/* Unlocked: at worst a copy nobody needed. */
	if (fs->users == 1)
		return 0;
	*new_fsp = copy_fs_struct(fs);
	if (!*new_fsp)
		return -ENOMEM;
	return 0;
}

int check_unshare_flags(unsigned long unshare_flags)
{
	if (unshare_flags & ~UNSHARE_VALID_FLAGS)
		return -EINVAL;
	/* These only succeed when there is nothing to unshare. */
	if (unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) {
		if (!thread_group_empty(current))
			return -EINVAL;
	}
	if (unshare_flags & (CLONE_SIGHAND | CLONE_VM)) {
		if (atomic_read(&current->sighand->count) > 1)
			return -EINVAL;
	}
	if (unshare_flags & CLONE_VM) {
		if (!current_is_single_threaded())
			return -EINVAL;
	}
	return 0;
}

} // namespace

extern "C" {

constinit struct nsproxy init_nsproxy = {
	.count = ATOMIC_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = &init_ipc_ns,
	.mnt_ns = nullptr,       /* filled in when the root file system is mounted */
	.pid_ns_for_children = &init_pid_ns,
	.net_ns = &init_net,
	.cgroup_ns = &init_cgroup_ns,
};

struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk, struct user_namespace *user_ns,
				      struct fs_struct *new_fs)
{
	struct nsproxy *old = tsk->nsproxy;
	struct nsproxy *new_nsp = create_nsproxy();
	long err;

	if (!new_nsp)
		return static_cast<struct nsproxy *>(ERR_PTR(-ENOMEM));

	new_nsp->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, user_ns, new_fs);
	if (IS_ERR(new_nsp->mnt_ns)) {
		err = PTR_ERR(new_nsp->mnt_ns);
		goto out_ns;
	}
	new_nsp->uts_ns = copy_utsname(flags, user_ns, old->uts_ns);
	if (IS_ERR(new_nsp->uts_ns)) {
		err = PTR_ERR(new_nsp->uts_ns);
		goto out_uts;
	}
	new_nsp->ipc_ns = copy_ipcs(flags, user_ns, old->ipc_ns);
	if (IS_ERR(new_nsp->ipc_ns)) {
		err = PTR_ERR(new_nsp->ipc_ns);
		goto out_ipc;
	}
	new_nsp->pid_ns_for_children = copy_pid_ns(flags, user_ns, old->pid_ns_for_children);
	if (IS_ERR(new_nsp->pid_ns_for_children)) {
		err = PTR_ERR(new_nsp->pid_ns_for_children);
		goto out_pid;
	}
	new_nsp->cgroup_ns = copy_cgroup_ns(flags, user_ns, old->cgroup_ns);
	if (IS_ERR(new_nsp->cgroup_ns)) {
		err = PTR_ERR(new_nsp->cgroup_ns);
		goto out_cgroup;
	}
	new_nsp->net_ns = copy_net_ns(flags, user_ns, old->net_ns);
	if (IS_ERR(new_nsp->net_ns)) {
		err = PTR_ERR(new_nsp->net_ns);
		goto out_net;
	}
	return new_nsp;

out_net:
	put_cgroup_ns(new_nsp->cgroup_ns);
out_cgroup:
	put_pid_ns(new_nsp->pid_ns_for_children);
out_pid:
	put_ipc_ns(new_nsp->ipc_ns);
out_ipc:
	put_uts_ns(new_nsp->uts_ns);
out_uts:
	if (new_nsp->mnt_ns)
		put_mnt_ns(new_nsp->mnt_ns);
out_ns:
	kmem_cache_free(nsproxy_cachep, new_nsp);
	return static_cast<struct nsproxy *>(ERR_PTR(err));
}

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
	return copy_namespaces_inline(flags, tsk);
}

int copy_namespaces_new(unsigned long flags, struct task_struct *tsk)
{
	struct user_namespace *user_ns = tsk->cred->user_ns;

	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	/* A new IPC namespace cannot share the semaphore undo list of the old one. */
	if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM))
		return -EINVAL;

	struct nsproxy *new_ns = create_new_namespaces(flags, tsk, user_ns, tsk->fs);
	if (IS_ERR(new_ns))
		return (int)PTR_ERR(new_ns);
	/* The structure copy of fork took no reference on the old set. */
	tsk->nsproxy = new_ns;
	return 0;
}

void free_nsproxy(struct nsproxy *ns)
{
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
	if (ns->uts_ns)
		put_uts_ns(ns->uts_ns);
	if (ns->ipc_ns)
		put_ipc_ns(ns->ipc_ns);
	if (ns->pid_ns_for_children)
		put_pid_ns(ns->pid_ns_for_children);
	if (ns->cgroup_ns)
		put_cgroup_ns(ns->cgroup_ns);
	put_net(ns->net_ns);
	kmem_cache_free(nsproxy_cachep, ns);
}

int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred,
			       struct fs_struct *new_fs)
{
	if (!(unshare_flags & NSPROXY_CLONE_FLAGS))
		return 0;

	struct user_namespace *user_ns = new_cred ? new_cred->user_ns : current_user_ns();
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;

	*new_nsp = create_new_namespaces(unshare_flags, current, user_ns, new_fs ? new_fs : current->fs);
	if (IS_ERR(*new_nsp)) {
		int err = (int)PTR_ERR(*new_nsp);
		*new_nsp = nullptr;
		return err;
	}
	return 0;
}

/* The switch under task_lock(), its uncontended turns in line (every exit takes it). */
static __always_inline void __switch_task_namespaces(struct task_struct *p, struct nsproxy *new_nsp)
{
	rt_spin_lock_inline(&p->alloc_lock);
	struct nsproxy *ns = p->nsproxy;
	p->nsproxy = new_nsp;
	rt_spin_unlock_inline(&p->alloc_lock);

	if (ns)
		put_nsproxy(ns);
}

void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_nsp)
{
	__switch_task_namespaces(p, new_nsp);
}

void exit_task_namespaces(struct task_struct *p)
{
	__switch_task_namespaces(p, nullptr);
}

int setns_install_ns(struct ns_common *ns, int nstype)
{
	if (nstype && ns->ops->type != nstype)
		return -EINVAL;

	struct nsproxy *new_nsproxy = create_new_namespaces(0, current, current_user_ns(), current->fs);
	if (IS_ERR(new_nsproxy))
		return (int)PTR_ERR(new_nsproxy);

	int err = ns->ops->install(new_nsproxy, ns);
	if (err) {
		free_nsproxy(new_nsproxy);
		return err;
	}
	switch_task_namespaces(current, new_nsproxy);
	return 0;
}

int __init nsproxy_cache_init(void)
{
	nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 8, SLAB_PANIC, nullptr);
	return 0;
}

} // extern "C"

SYSCALL_DEFINE2(setns, int, fd, int, nstype)
{
	struct file *file = proc_ns_fget(fd);
	if (IS_ERR(file))
		return PTR_ERR(file);

	int err = setns_install_ns(get_proc_ns(file_inode(file)), nstype);
	fput(file);
	return err;
}

SYSCALL_DEFINE1(unshare, unsigned long, unshare_flags)
{
	struct fs_struct *new_fs = nullptr;
	struct files_struct *new_fd = nullptr;
	struct cred *new_cred = nullptr;
	struct nsproxy *new_nsproxy = nullptr;
	int do_sysvsem = 0;
	int err;

	/* A new user namespace needs a private fs context and a single thread. */
	if (unshare_flags & CLONE_NEWUSER)
		unshare_flags |= CLONE_THREAD | CLONE_FS;
	/* A private address space needs private handlers, which need a single thread. */
	if (unshare_flags & CLONE_VM)
		unshare_flags |= CLONE_SIGHAND;
	if (unshare_flags & CLONE_SIGHAND)
		unshare_flags |= CLONE_THREAD;
	/* A new mount namespace needs a private fs context. */
	if (unshare_flags & CLONE_NEWNS)
		unshare_flags |= CLONE_FS;

	if ((unshare_flags & CLONE_NEWUSER) && !READ_ONCE(unprivileged_userns_clone) && !capable(CAP_SYS_ADMIN))
		return -EPERM;

	err = check_unshare_flags(unshare_flags);
	if (err)
		return err;

	/* A new IPC namespace, or a private undo list, resets the semaphore undo list. */
	if (unshare_flags & (CLONE_NEWIPC | CLONE_SYSVSEM))
		do_sysvsem = 1;

	err = unshare_fs(unshare_flags, &new_fs);
	if (err)
		return err;
	err = unshare_fd(unshare_flags, &new_fd);
	if (err)
		goto bad_unshare_cleanup_fs;
	err = unshare_userns(unshare_flags, &new_cred);
	if (err)
		goto bad_unshare_cleanup_fd;
	err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_cred, new_fs);
	if (err)
		goto bad_unshare_cleanup_cred;

	if (new_fs || new_fd || do_sysvsem || new_cred || new_nsproxy) {
		/* Pending semaphore adjustments are applied in the old namespace. */
		if (do_sysvsem)
			exit_sem(current);
		/* Segments created in the old namespace are orphaned (or destroyed) there. */
		if (unshare_flags & CLONE_NEWIPC)
			exit_shm(current);
		if (new_nsproxy)
			switch_task_namespaces(current, new_nsproxy);

		task_lock(current);
		if (new_fs) {
			struct fs_struct *fs = current->fs;
			spin_lock(&fs->lock);
			current->fs = new_fs;
			/* The old context is freed below when this was its last user. */
			new_fs = --fs->users ? nullptr : fs;
			spin_unlock(&fs->lock);
		}
		task_unlock(current);
		if (new_fd)
			new_fd = install_files_struct(new_fd);

		if (new_cred) {
			commit_creds(new_cred);
			new_cred = nullptr;
		}
	}

bad_unshare_cleanup_cred:
	if (new_cred)
		put_cred(new_cred);
bad_unshare_cleanup_fd:
	if (new_fd)
		put_files_struct(new_fd);
bad_unshare_cleanup_fs:
	if (new_fs)
		free_fs_struct(new_fs);
	return err;
}
