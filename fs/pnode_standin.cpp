/*
 * STAND-IN until mount propagation is built: no mount is ever a slave and
 * nothing propagates. Busy checks look at the mount alone, an unmount takes
 * no copies with it, and a propagation change can only make a mount private
 * or unbindable (leaving its peers and releasing its group id).
 */
#include "pnode.h"
#include <varno/idr.h>
#include <varno/bug.h>
#include <varno/gfp.h>

static DEFINE_IDA(mnt_group_ida);
static int mnt_group_start = 1;

extern "C" int mnt_alloc_group_id(struct mount *mnt)
{
	int res;

	if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL))
		return -ENOMEM;
	res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &mnt->mnt_group_id);
	if (!res)
		mnt_group_start = mnt->mnt_group_id + 1;
	return res;
}

extern "C" void mnt_release_group_id(struct mount *mnt)
{
	int id = mnt->mnt_group_id;

	ida_remove(&mnt_group_ida, id);
	if (mnt_group_start > id)
		mnt_group_start = id;
	mnt->mnt_group_id = 0;
}

extern "C" void change_mnt_propagation(struct mount *mnt, int type)
{
	if (WARN_ON(type == MS_SHARED || type == MS_SLAVE))
		return;
	/* Leave the peers a clone made with the make-shared flag may have. */
	if (!list_empty(&mnt->mnt_share)) {
		list_del_init(&mnt->mnt_share);
		mnt->mnt_group_id = 0;
	} else if (mnt->mnt_group_id && IS_MNT_SHARED(mnt)) {
		mnt_release_group_id(mnt);
	}
	mnt->mnt_group_id = 0;
	mnt->mnt.mnt_flags &= ~MNT_SHARED;
	list_del_init(&mnt->mnt_slave);
	mnt->mnt_master = nullptr;
	if (type == MS_UNBINDABLE)
		mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
	else
		mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
}

extern "C" int propagate_mount_busy(struct mount *mnt, int refcnt)
{
	if (!mnt_has_parent(mnt))
		return mnt_get_count(mnt) > refcnt;
	return !list_empty(&mnt->mnt_mounts) || mnt_get_count(mnt) > refcnt;
}

extern "C" void propagate_mount_unlock(struct mount *)
{
}

extern "C" int propagate_umount(struct list_head *)
{
	return 0;
}
