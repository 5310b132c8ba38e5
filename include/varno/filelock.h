/*
 * File locks: POSIX record locks (owned by a process's descriptor table or
 * by one open file), flock locks and leases. All of them are file_lock
 * records on the lists of an inode's file_lock_context.
 */
#pragma once
#include <varno/fs.h>
#include <varno/kernel.h>

struct fasync_struct;
struct seq_file;
struct files_struct;
struct pid;
struct flock;

typedef void *fl_owner_t;

/* fl_flags */
#define FL_POSIX		1
#define FL_FLOCK		2
#define FL_DELEG		4	/* a lease taken by a lock manager */
#define FL_ACCESS		8	/* find a conflict and wait for it; change nothing */
#define FL_EXISTS		16	/* an unlock that finds nothing fails with -ENOENT */
#define FL_LEASE		32
#define FL_CLOSE		64	/* unlock issued by close */
#define FL_SLEEP		128	/* a conflict queues the request instead of failing */
#define FL_DOWNGRADE_PENDING	256	/* a reader waits: the lease should become a read lease */
#define FL_UNLOCK_PENDING	512	/* a writer waits: the lease should go */
#define FL_OFDLCK		1024	/* POSIX lock owned by one open file */
#define FL_LAYOUT		2048	/* layout lease */

#define IS_POSIX(fl)	((fl)->fl_flags & FL_POSIX)
#define IS_FLOCK(fl)	((fl)->fl_flags & FL_FLOCK)
#define IS_LEASE(fl)	((fl)->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT))
#define IS_OFDLCK(fl)	((fl)->fl_flags & FL_OFDLCK)

/* The last byte of a lock that reaches the end of the file, however far it grows. */
#define FL_OFFSET_MAX	((loff_t)0x7fffffffffffffffLL)

struct file_lock;

struct file_lock_operations {
	void (*fl_copy_lock)(struct file_lock *, struct file_lock *);
	void (*fl_release_private)(struct file_lock *);
};

struct lock_manager_operations {
	int (*lm_compare_owner)(struct file_lock *, struct file_lock *);
	unsigned long (*lm_owner_key)(struct file_lock *);
	fl_owner_t (*lm_get_owner)(fl_owner_t);
	void (*lm_put_owner)(fl_owner_t);
	void (*lm_notify)(struct file_lock *);
	int (*lm_grant)(struct file_lock *, int);
	bool (*lm_break)(struct file_lock *);
	int (*lm_change)(struct file_lock *, int, struct list_head *);
	void (*lm_setup)(struct file_lock *, void **);
};

/* One held lock, one waiting request, or one lease. */
struct file_lock {
	struct file_lock *fl_next;	/* the lock a blocked request waits on */
	struct list_head fl_list;	/* a context list, or a dispose list */
	struct hlist_node fl_link;	/* file_lock_list (held) or blocked_hash (blocked) */
	struct list_head fl_block;	/* held: its waiters; blocked: node in its blocker's list */
	fl_owner_t fl_owner;
	unsigned int fl_flags;
	unsigned char fl_type;
	unsigned int fl_pid;
	int fl_link_cpu;		/* whose file_lock_list holds fl_link */
	struct pid *fl_nspid;		/* inserter's group leader, counted */
	wait_queue_head_t fl_wait;
	struct file *fl_file;
	loff_t fl_start;
	loff_t fl_end;			/* inclusive */
	struct fasync_struct *fl_fasync;	/* leases: where the break signal goes */
	unsigned long fl_break_time;	/* leases: forced unlock at this tick; 0 none */
	unsigned long fl_downgrade_time;	/* leases: forced downgrade at this tick; 0 none */
	const struct file_lock_operations *fl_ops;
	const struct lock_manager_operations *fl_lmops;
	union {
		void *fl_private;
	} fl_u;
};

/* The locks of one inode; made on the first request and freed with the inode. */
struct file_lock_context {
	spinlock_t flc_lock;
	struct list_head flc_flock;
	struct list_head flc_posix;
	struct list_head flc_lease;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Tunables: fs/leases-enable and fs/lease-break-time (seconds). */
extern int leases_enable;
extern int lease_break_time;

void filelock_init(void);

struct file_lock *locks_alloc_lock(void);
void locks_init_lock(struct file_lock *fl);
void locks_free_lock(struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void locks_copy_conflock(struct file_lock *new_fl, struct file_lock *fl);
void locks_copy_lock(struct file_lock *new_fl, struct file_lock *fl);
struct file_lock_context *locks_get_lock_context(struct inode *inode, int type);

void posix_test_lock(struct file *filp, struct file_lock *fl);
int vfs_test_lock(struct file *filp, struct file_lock *fl);
int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock);
int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf);
int vfs_cancel_lock(struct file *filp, struct file_lock *fl);
int posix_unblock_lock(struct file_lock *waiter);
int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl);

/* fcntl's record-lock commands (F_GETLK, F_SETLK, F_SETLKW and the F_OFD_ forms). */
int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock __user *l);
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock __user *l);

void locks_remove_posix(struct file *filp, fl_owner_t owner);
void locks_remove_file(struct file *filp);
void locks_free_lock_context(struct inode *inode);

/* Leases. */
int fcntl_setlease(unsigned int fd, struct file *filp, long arg);
int fcntl_getlease(struct file *filp);
int vfs_setlease(struct file *filp, long arg, struct file_lock **lease, void **priv);
int generic_setlease(struct file *filp, long arg, struct file_lock **flp, void **priv);
int lease_modify(struct file_lock *fl, int arg, struct list_head *dispose);
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
void lease_get_mtime(struct inode *inode, struct timespec64 *time);

/* Mandatory locking. */
int locks_mandatory_locked(struct file *file);
int locks_mandatory_area(struct inode *inode, struct file *filp, loff_t start, loff_t end,
			 unsigned char type);

/* Listing: one record line, and a descriptor's "lock:" lines. */
void lock_get_status(struct seq_file *f, struct file_lock *fl, loff_t id, const char *pfx);
void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files);
extern const struct file_operations proc_locks_operations;

#ifdef __cplusplus
}
#endif

static inline struct file_lock_context *locks_inode_context(const struct inode *inode)
{
	return __atomic_load_n(&inode->i_flctx, __ATOMIC_ACQUIRE);
}

/* Mode bits alone: set-group-ID without group-execute. */
static inline int __mandatory_lock(struct inode *ino)
{
	return (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

/* Mandatory locking applies: a mandatory-locking mount and the mode bits. */
static inline int mandatory_lock(struct inode *ino)
{
	return (ino->i_sb->s_flags & SB_MANDLOCK) && __mandatory_lock(ino);
}

/*
 * Opening with truncation and shared writable mappings respect other
 * processes' locks. An inode that never had a lock has nothing to respect;
 * the mapping code also passes kernel files without an inode.
 */
static inline int locks_verify_locked(struct file *file)
{
	struct inode *inode = file_inode(file);

	if (inode && locks_inode_context(inode) && mandatory_lock(inode))
		return locks_mandatory_locked(file);
	return 0;
}

static inline int locks_verify_truncate(struct inode *inode, struct file *f, loff_t size)
{
	if (!inode->i_flctx || !mandatory_lock(inode))
		return 0;
	if (size < inode->i_size)
		return locks_mandatory_area(inode, f, size, inode->i_size - 1, 1 /* F_WRLCK */);
	return locks_mandatory_area(inode, f, inode->i_size, size ? size - 1 : 0, 1 /* F_WRLCK */);
}

/* Break the conflicting leases of an open with these open flags (access bits, O_NONBLOCK). */
static inline int break_lease(struct inode *inode, unsigned int mode)
{
	struct file_lock_context *ctx = locks_inode_context(inode);

	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (ctx && !list_empty_careful(&ctx->flc_lease))
		return __break_lease(inode, mode, FL_LEASE);
	return 0;
}

/* Break delegations only (link, unlink, rename, attribute changes). */
static inline int break_deleg(struct inode *inode, unsigned int mode)
{
	struct file_lock_context *ctx = locks_inode_context(inode);

	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (ctx && !list_empty_careful(&ctx->flc_lease))
		return __break_lease(inode, mode, FL_DELEG);
	return 0;
}
