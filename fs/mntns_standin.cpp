/*
 * STAND-IN for what mount namespaces take from the namespace sets and proc
 * until those exist here: namespace inode numbers come from a private range
 * of an ID allocator (as the namespace sets' own stand-in hands them out),
 * no per-user count limits how many mount namespaces a user makes, the
 * owner of a namespace is handed out without the visibility check of the
 * user namespaces, and joining a mount namespace (whose checks and move of
 * the caller's root are those of the real thing) cannot switch a task's
 * proxy, so joining any namespace but the caller's own fails -EINVAL.
 */
#include <varno/proc_ns.h>
#include <varno/idr.h>
#include <varno/gfp.h>
#include <varno/user_namespace.h>
#include "mntns_standin.h"
#include "mount.h"
#include <varno/fs_struct.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/capability.h>

namespace {

constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000U;
constinit DEFINE_IDA(proc_inum_ida);

} // namespace

extern "C" {

int proc_alloc_inum(unsigned int *inum)
{
	int i = ida_simple_get(&proc_inum_ida, 0, 0U - PROC_DYNAMIC_FIRST, GFP_KERNEL);

	if (i < 0)
		return i;
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

void proc_free_inum(unsigned int inum)
{
	ida_simple_remove(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST);
}

struct ucounts *inc_mnt_namespaces(struct user_namespace *)
{
	/* Any non-NULL charge: nothing is counted. */
	return (struct ucounts *)1;
}

void dec_mnt_namespaces(struct ucounts *)
{
}

struct ns_common *ns_get_owner(struct ns_common *ns)
{
	struct user_namespace *owner = ns->ops->owner(ns);

	get_user_ns(owner);
	return &owner->ns;
}

int mntns_install(struct nsproxy *, struct ns_common *ns)
{
	struct fs_struct *fs = current->fs;
	struct mnt_namespace *mnt_ns = to_mnt_ns(ns);
	struct path root;

	if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_CHROOT) ||
	    !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	if (fs->users != 1)
		return -EINVAL;
	if (mnt_ns != current_mnt_ns())
		return -EINVAL;

	/* The root and working directory: the topmost mount on the namespace's root. */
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

} // extern "C"
