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
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/err.h>
#include <varno/kernel.h>
#include <varno/llist.h>
#include <varno/path.h>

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

/* Mount tree: hashes, references, splicing, cloning and unmounting (fs/namespace*.cpp). */
#include <varno/dcache.h>
#include <varno/workqueue.h>
struct path;
struct task_struct;

enum umount_tree_flags {
	UMOUNT_SYNC = 1,	/* mark sync-umount and always disconnect */
	UMOUNT_PROPAGATE = 2,	/* also unmount the copies that receive propagation */
	UMOUNT_CONNECTED = 4,	/* leave the mounts attached to their parents */
};
#ifdef __cplusplus
constexpr enum umount_tree_flags operator|(enum umount_tree_flags a, enum umount_tree_flags b)
{
	return (enum umount_tree_flags)((int)a | (int)b);
}
#endif

/* Clone flags of clone_mnt and copy_tree. */
#define CL_EXPIRE		0x01
#define CL_SLAVE		0x02
#define CL_COPY_UNBINDABLE	0x04
#define CL_MAKE_SHARED		0x08
#define CL_PRIVATE		0x10
#define CL_SHARED_TO_SLAVE	0x20
#define CL_UNPRIVILEGED		0x40
#define CL_COPY_MNT_NS_FILE	0x80
#define CL_COPY_ALL		(CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE)

/* umount(2) flags. */
#define MNT_FORCE		0x1
#define MNT_DETACH		0x2
#define MNT_EXPIRE		0x4
#define UMOUNT_NOFOLLOW		0x8

extern struct hlist_head unmounted;
extern u64 event;
extern struct delayed_work delayed_mntput_work;

static inline void lock_mount_hash(void) { write_seqlock(&mount_lock); }
static inline void unlock_mount_hash(void) { write_sequnlock(&mount_lock); }

static inline bool mnt_is_internal_ns(const struct mount *mnt)
{
	return mnt->mnt_ns == MNT_NS_INTERNAL;
}

#ifdef __cplusplus
extern "C" {
#endif
/* References and lookups (fs/namespace.cpp). */
struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry);
struct hlist_head *mp_hash(struct dentry *dentry);
int mnt_get_count(struct mount *mnt);
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
int __legitimize_mnt(struct vfsmount *bastard, unsigned seq);
bool legitimize_mnt(struct vfsmount *bastard, unsigned seq);
struct mount *alloc_vfsmnt(const char *name);
void free_vfsmnt(struct mount *mnt);
void mnt_free_id(struct mount *mnt);
void mntput_no_expire(struct mount *mnt);
bool __is_local_mountpoint(struct dentry *dentry);
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);

/* Mountpoints and splicing (fs/namespace_mountpoint.cpp). */
struct mountpoint *lookup_mountpoint(struct dentry *dentry);
struct mountpoint *get_mountpoint(struct dentry *dentry);
void put_mountpoint(struct mountpoint *mp);
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt);
void __attach_mnt(struct mount *mnt, struct mount *parent);
void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp);
void unhash_mnt(struct mount *mnt);
void umount_mnt(struct mount *mnt);
void detach_mnt(struct mount *mnt, struct path *old_path);
void commit_tree(struct mount *mnt);
void mnt_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt);
void touch_mnt_namespace(struct mnt_namespace *ns);
void __touch_mnt_namespace(struct mnt_namespace *ns);
struct mount *next_mnt(struct mount *p, struct mount *root);
struct mountpoint *lock_mount(struct path *path);
void unlock_mount(struct mountpoint *where);
void namespace_unlock(void);
int count_mounts(struct mnt_namespace *ns, struct mount *mnt);

/* Write access (fs/namespace_write.cpp). */
int mnt_get_writers(struct mount *mnt);
int mnt_make_readonly(struct mount *mnt);
void __mnt_unmake_readonly(struct mount *mnt);
int change_mount_flags(struct vfsmount *mnt, int ms_flags);
int sb_prepare_remount_readonly(struct super_block *sb);

/* Cloning (fs/namespace_clone.cpp). */
struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag);
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag);

/* Unmounting and expiry (fs/namespace_umount.cpp). */
void umount_tree(struct mount *mnt, enum umount_tree_flags how);
int do_umount(struct mount *mnt, int flags);
void __detach_mounts(struct dentry *dentry);
bool may_mount(void);

/* Mount namespaces (fs/namespace_ns.cpp) and the namespace files (fs/nsfs.cpp). */
struct mnt_namespace *create_mnt_ns(struct vfsmount *m);
bool is_mnt_ns_file(struct dentry *dentry);
struct mnt_namespace *to_mnt_ns(struct ns_common *ns);
bool is_nsfs_dentry(struct dentry *dentry);
struct proc_ns_operations;
extern const struct proc_ns_operations mntns_operations;
/* The mounts tables' iterator and row formats (fs/proc_namespace.cpp). */
struct seq_file;
struct seq_operations;
extern const struct seq_operations mounts_op;
int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt);
int show_mountinfo(struct seq_file *m, struct vfsmount *mnt);
int show_vfsstat(struct seq_file *m, struct vfsmount *mnt);
void *__ns_get_path(struct path *path, struct ns_common *ns);
int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops);
int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops);
#ifdef __cplusplus
}
#endif

/* The private data of an open mounts table (mounts, mountinfo, mountstats). */
struct proc_mounts {
	struct mnt_namespace *ns;
	struct path root;		/* the opener's root: rows are named from it */
	int (*show)(struct seq_file *, struct vfsmount *);
	void *cached_mount;		/* the list position last returned */
	u64 cached_event;		/* the namespace's event when it was */
	loff_t cached_index;
};

static inline void get_mnt_ns(struct mnt_namespace *ns)
{
	atomic_inc(&ns->count);
}

static inline bool is_local_mountpoint(struct dentry *dentry)
{
	if (!d_mountpoint(dentry))
		return false;
	return __is_local_mountpoint(dentry);
}

static inline void detach_mounts(struct dentry *dentry)
{
	if (!d_mountpoint(dentry))
		return;
	__detach_mounts(dentry);
}

/* The initial mount namespace (mnt_init makes it), and the running task's own. */
extern struct mnt_namespace *init_mnt_ns;
static inline struct mnt_namespace *current_mnt_ns(void)
{
	return current->nsproxy->mnt_ns;
}
