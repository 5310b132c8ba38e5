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

#define CLEAR_MNT_SHARED(m)	((m)->mnt.mnt_flags &= ~MNT_SHARED)
#define SET_MNT_MARK(m)		((m)->mnt.mnt_flags |= MNT_MARKED)
#define CLEAR_MNT_MARK(m)	((m)->mnt.mnt_flags &= ~MNT_MARKED)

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
/* Propagation of new mounts, peer-group ids and the dominating master (fs/pnode.cpp). */
int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
		  struct hlist_head *tree_list);
int invent_group_ids(struct mount *mnt, bool recurse);
void cleanup_group_ids(struct mount *mnt, struct mount *end);
int get_dominating_id(struct mount *mnt, const struct path *root);
#ifdef __cplusplus
}
#endif
