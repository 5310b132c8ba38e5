/*
 * The mount tree's records, private to the file-system core: a mount, the
 * place it is attached at, and the namespace that owns it.
 */
#pragma once
#include <varno/mount.h>
#include <varno/types.h>
#include <varno/list.h>
#include <varno/atomic.h>
#include <varno/wait.h>
#include <varno/seqlock.h>
#include <varno/rwsem.h>
#include <varno/ns_common.h>
#include <varno/fs_pin.h>
#include <varno/err.h>
#include <varno/kernel.h>
#include <varno/llist.h>

struct mnt_namespace {
	atomic_t count;
	struct ns_common ns;
	struct mount *root;
	struct list_head list;		/* every mount, in tree order (mnt_list) */
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	u64 seq;			/* creation sequence number */
	wait_queue_head_t poll;
	u64 event;
	unsigned int mounts;
	unsigned int pending_mounts;
};

struct mnt_pcp {
	int mnt_count;
	int mnt_writers;
};

struct mountpoint {
	struct hlist_node m_hash;
	struct dentry *m_dentry;
	struct hlist_head m_list;
	int m_count;
};

struct mount {
	struct hlist_node mnt_hash;
	struct mount *mnt_parent;
	struct dentry *mnt_mountpoint;
	struct vfsmount mnt;
	union {
		struct callback_head mnt_rcu;
		struct llist_node mnt_llist;
	};
	struct mnt_pcp *mnt_pcp;	/* per-CPU */
	struct list_head mnt_mounts;	/* children */
	struct list_head mnt_child;	/* in the parent's mnt_mounts */
	struct list_head mnt_instance;	/* in the super block's s_mounts */
	const char *mnt_devname;
	struct list_head mnt_list;
	struct list_head mnt_expire;
	struct list_head mnt_share;	/* ring of peers */
	struct list_head mnt_slave_list;
	struct list_head mnt_slave;
	struct mount *mnt_master;
	struct mnt_namespace *mnt_ns;
	struct mountpoint *mnt_mp;
	struct hlist_node mnt_mp_list;
	struct list_head mnt_umounting;
	struct hlist_head mnt_fsnotify_marks;
	u32 mnt_fsnotify_mask;
	int mnt_id;
	int mnt_group_id;
	int mnt_expiry_mark;
	struct hlist_head mnt_pins;
	struct fs_pin mnt_umount;
	struct dentry *mnt_ex_mountpoint;
};

/* mnt_ns of a long-term internal mount. */
#define MNT_NS_INTERNAL ((struct mnt_namespace *)ERR_PTR(-EINVAL))

static inline struct mount *real_mount(struct vfsmount *mnt)
{
	return container_of(mnt, struct mount, mnt);
}

static inline bool mnt_has_parent(const struct mount *mnt)
{
	return mnt != mnt->mnt_parent;
}

static inline bool is_mounted(struct vfsmount *mnt)
{
	/* neither detached nor internal */
	return !IS_ERR_OR_NULL(real_mount(mnt)->mnt_ns);
}

extern seqlock_t mount_lock;
extern struct rw_semaphore namespace_sem;
