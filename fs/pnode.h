/*
 * Mount propagation: peer groups, masters and slaves. The unmount and
 * cloning code calls these hooks at the points where propagation acts.
 */
#pragma once
#include "mount.h"

/* Propagation types of change_mnt_propagation (the mount(2) bits). */
#define MS_UNBINDABLE	(1 << 17)
#define MS_PRIVATE	(1 << 18)
#define MS_SLAVE	(1 << 19)
#define MS_SHARED	(1 << 20)

#define IS_MNT_SHARED(m)	((m)->mnt.mnt_flags & MNT_SHARED)
#define IS_MNT_SLAVE(m)		((m)->mnt_master)
#define IS_MNT_NEW(m)		(!(m)->mnt_ns)
#define IS_MNT_UNBINDABLE(m)	((m)->mnt.mnt_flags & MNT_UNBINDABLE)
#define IS_MNT_MARKED(m)	((m)->mnt.mnt_flags & MNT_MARKED)
#define IS_MNT_LOCKED(m)	((m)->mnt.mnt_flags & MNT_LOCKED)

static inline void set_mnt_shared(struct mount *mnt)
{
	mnt->mnt.mnt_flags &= ~MNT_SHARED_MASK;
	mnt->mnt.mnt_flags |= MNT_SHARED;
}

#ifdef __cplusplus
extern "C" {
#endif
void change_mnt_propagation(struct mount *mnt, int type);
int propagate_mount_busy(struct mount *mnt, int refcnt);
void propagate_mount_unlock(struct mount *mnt);
int propagate_umount(struct list_head *list);
int mnt_alloc_group_id(struct mount *mnt);
void mnt_release_group_id(struct mount *mnt);
#ifdef __cplusplus
}
#endif
