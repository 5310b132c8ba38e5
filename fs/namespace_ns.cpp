/*
 * Mount namespaces: a private copy of the mount tree, created around the
 * root file system at start-up, copied for a new namespace, and unmounted
 * whole when the last reference goes.
 */
#include "mount.h"
#include "pnode.h"
#include "mnt_namespace_internal.h"
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/mnt_namespace.h>
#include <varno/proc_ns.h>
#include <varno/path.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/user_namespace.h>
#include <varno/wait.h>
#include <varno/errno.h>
#include <varno/dcache.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/namei.h>
#include <varno/nsproxy.h>

/* The clone flag of a new mount namespace. */
#define CLONE_NEWNS 0x00020000

struct mnt_namespace *init_mnt_ns;

extern "C" struct ucounts *inc_mnt_namespaces(struct user_namespace *ns)
{
	return inc_ucount(ns, current_euid(), UCOUNT_MNT_NAMESPACES);
}

extern "C" void dec_mnt_namespaces(struct ucounts *ucounts)
{
	dec_ucount(ucounts, UCOUNT_MNT_NAMESPACES);
}

/*
 * Joining a mount namespace: the caller must administer it and may chroot
 * and administer its own; a file-system context shared with another task
 * cannot move. The root and working directory become the topmost mount on
 * the namespace's root.
 */
extern "C" int mntns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct fs_struct *fs = current->fs;
	struct mnt_namespace *mnt_ns = to_mnt_ns(ns);
	struct path root;

	if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_CHROOT) ||
	    !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	if (fs->users != 1)
		return -EINVAL;

	get_mnt_ns(mnt_ns);
	put_mnt_ns(nsproxy->mnt_ns);
	nsproxy->mnt_ns = mnt_ns;

	root.mnt = &mnt_ns->root->mnt;
	root.dentry = mnt_ns->root->mnt.mnt_root;
	path_get(&root);
	while (d_mountpoint(root.dentry) && follow_down_one(&root))
		;
	set_fs_pwd(fs, &root);
	set_fs_root(fs, &root);
	path_put(&root);
	return 0;
}

/* Creation order: a namespace file may be bound only into a later namespace. */
static u64 mnt_ns_seq = 1;

extern "C" struct mnt_namespace *to_mnt_ns(struct ns_common *ns)
{
	return container_of(ns, struct mnt_namespace, ns);
}

static void free_mnt_ns(struct mnt_namespace *ns)
{
	ns_free_inum(&ns->ns);
	dec_mnt_namespaces(ns->ucounts);
	put_user_ns(ns->user_ns);
	kfree(ns);
}

static struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns)
{
	struct mnt_namespace *new_ns;
	struct ucounts *ucounts;
	int ret;

	ucounts = inc_mnt_namespaces(user_ns);
	if (!ucounts)
		return (struct mnt_namespace *)ERR_PTR(-ENOSPC);

	new_ns = (struct mnt_namespace *)kzalloc(sizeof(*new_ns), GFP_KERNEL);
	if (!new_ns) {
		dec_mnt_namespaces(ucounts);
		return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
	}
	ret = ns_alloc_inum(&new_ns->ns);
	if (ret) {
		kfree(new_ns);
		dec_mnt_namespaces(ucounts);
		return (struct mnt_namespace *)ERR_PTR(ret);
	}
	new_ns->ns.ops = &mntns_operations;
	new_ns->seq = __atomic_add_fetch(&mnt_ns_seq, 1, __ATOMIC_SEQ_CST);
	atomic_set(&new_ns->count, 1);
	new_ns->root = nullptr;
	INIT_LIST_HEAD(&new_ns->list);
	init_waitqueue_head(&new_ns->poll);
	new_ns->event = 0;
	new_ns->user_ns = get_user_ns(user_ns);
	new_ns->ucounts = ucounts;
	new_ns->mounts = 0;
	new_ns->pending_mounts = 0;
	return new_ns;
}

extern "C" struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
					     struct user_namespace *user_ns, struct fs_struct *new_fs)
{
	struct mnt_namespace *new_ns;
	struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
	struct mount *p, *q;
	struct mount *old;
	struct mount *new_mnt;
	int copy_flags;

	BUG_ON(!ns);

	if (likely(!(flags & CLONE_NEWNS))) {
		get_mnt_ns(ns);
		return ns;
	}

	old = ns->root;

	new_ns = alloc_mnt_ns(user_ns);
	if (IS_ERR(new_ns))
		return new_ns;

	down_write(&namespace_sem);
	/* First pass: copy the tree topology. */
	copy_flags = CL_COPY_UNBINDABLE | CL_EXPIRE;
	if (user_ns != ns->user_ns)
		copy_flags |= CL_SHARED_TO_SLAVE | CL_UNPRIVILEGED;
	new_mnt = copy_tree(old, old->mnt.mnt_root, copy_flags);
	if (IS_ERR(new_mnt)) {
		namespace_unlock();
		free_mnt_ns(new_ns);
		return (struct mnt_namespace *)new_mnt;
	}
	new_ns->root = new_mnt;
	list_add_tail(&new_ns->list, &new_mnt->mnt_list);

	/*
	 * Second pass: hand the copies to the new namespace, and move the new
	 * task's root and working directory over to them.
	 */
	p = old;
	q = new_mnt;
	while (p) {
		q->mnt_ns = new_ns;
		new_ns->mounts++;
		if (new_fs) {
			if (&p->mnt == new_fs->root.mnt) {
				new_fs->root.mnt = mntget(&q->mnt);
				rootmnt = &p->mnt;
			}
			if (&p->mnt == new_fs->pwd.mnt) {
				new_fs->pwd.mnt = mntget(&q->mnt);
				pwdmnt = &p->mnt;
			}
		}
		p = next_mnt(p, old);
		q = next_mnt(q, new_mnt);
		if (!q)
			break;
		/* Mounts the copy left out are skipped. */
		while (p->mnt.mnt_root != q->mnt.mnt_root)
			p = next_mnt(p, old);
	}
	namespace_unlock();

	if (rootmnt)
		mntput(rootmnt);
	if (pwdmnt)
		mntput(pwdmnt);

	return new_ns;
}

extern "C" struct mnt_namespace *create_mnt_ns(struct vfsmount *m)
{
	struct mnt_namespace *new_ns = alloc_mnt_ns(&init_user_ns);

	if (!IS_ERR(new_ns)) {
		struct mount *mnt = real_mount(m);

		mnt->mnt_ns = new_ns;
		new_ns->root = mnt;
		new_ns->mounts++;
		list_add(&mnt->mnt_list, &new_ns->list);
	} else {
		mntput(m);
	}
	return new_ns;
}

extern "C" void put_mnt_ns(struct mnt_namespace *ns)
{
	if (!atomic_dec_and_test(&ns->count))
		return;
	drop_collected_mounts(&ns->root->mnt);
	free_mnt_ns(ns);
}

/* ---- The namespace kind "mnt" ---- */

static struct ns_common *mntns_get(struct task_struct *task)
{
	struct mnt_namespace *ns = nullptr;

	task_lock(task);
	if (task->nsproxy) {
		ns = task->nsproxy->mnt_ns;
		get_mnt_ns(ns);
	}
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

static void mntns_put(struct ns_common *ns)
{
	put_mnt_ns(to_mnt_ns(ns));
}

static struct user_namespace *mntns_owner(struct ns_common *ns)
{
	return to_mnt_ns(ns)->user_ns;
}

const struct proc_ns_operations mntns_operations = {
	.name = "mnt",
	.type = CLONE_NEWNS,
	.get = mntns_get,
	.put = mntns_put,
	.install = mntns_install,
	.owner = mntns_owner,
	.get_parent = nullptr,
};

extern "C" bool is_mnt_ns_file(struct dentry *dentry)
{
	/* Is this a proxy for a mount namespace? */
	return is_nsfs_dentry(dentry) && dentry->d_fsdata == &mntns_operations;
}
