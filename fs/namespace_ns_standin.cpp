/*
 * STAND-IN until mount namespaces are built: the single initial namespace,
 * made by mnt_init around the root file system's mount, with no namespace
 * file, no per-user count and no copies. No namespace file exists either, so
 * no dentry is the namespace file of a mount namespace.
 */
#include "mount.h"
#include <varno/slab.h>
#include <varno/user_namespace.h>
#include <varno/wait.h>

struct mnt_namespace *init_mnt_ns;

extern "C" struct mnt_namespace *create_mnt_ns(struct vfsmount *m)
{
	struct mnt_namespace *ns = (struct mnt_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
	struct mount *mnt = real_mount(m);

	if (!ns) {
		mntput(m);
		return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
	}
	atomic_set(&ns->count, 1);
	INIT_LIST_HEAD(&ns->list);
	init_waitqueue_head(&ns->poll);
	ns->user_ns = get_user_ns(&init_user_ns);
	ns->seq = 1;

	mnt->mnt_ns = ns;
	ns->root = mnt;
	ns->mounts = 1;
	list_add(&mnt->mnt_list, &ns->list);
	return ns;
}

extern "C" bool is_mnt_ns_file(struct dentry *)
{
	return false;
}
