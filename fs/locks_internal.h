/*
 * What the lock core shares with the lease code and the lock listing: the
 * global lock order file_rwsem (read) -> flc_lock -> blocked_lock_lock ->
 * one processor's file_lock_list lock, and the helpers that keep it.
 */
#pragma once
#include <varno/fs.h>
#include <varno/percpu-rwsem.h>

/* posix_lock_inode and flock_lock_inode: the request was queued behind a blocker. */
#define FILE_LOCK_DEFERRED 1

/* Every held lock is on the list of the processor that inserted it. */
struct file_lock_list_struct {
	spinlock_t lock;
	struct hlist_head hlist;
};

extern "C" {
DECLARE_PER_CPU(struct file_lock_list_struct, file_lock_list);
}
extern struct percpu_rw_semaphore file_rwsem;
extern spinlock_t blocked_lock_lock;

void locks_insert_lock_ctx(struct file_lock *fl, struct list_head *before);
void locks_unlink_lock_ctx(struct file_lock *fl);
void locks_delete_lock_ctx(struct file_lock *fl, struct list_head *dispose);
void locks_dispose_list(struct list_head *dispose);
void locks_wake_up_blocks(struct file_lock *blocker);
void locks_insert_block(struct file_lock *blocker, struct file_lock *waiter);
void __locks_insert_block(struct file_lock *blocker, struct file_lock *waiter);
void locks_delete_block(struct file_lock *waiter);
int posix_lock_inode(struct inode *inode, struct file_lock *request, struct file_lock *conflock);
int flock_lock_inode(struct inode *inode, struct file_lock *request);
void locks_remove_leases_of(struct file *filp, struct file_lock_context *ctx);

/* The lock context of the file system's own lock operations is bypassed on such mounts. */
#define SB_NOREMOTELOCK (1UL << 27)

static inline bool locks_fs_lock_op(struct file *filp)
{
	return filp->f_op->lock && !(file_inode(filp)->i_sb->s_flags & SB_NOREMOTELOCK);
}

static inline bool locks_fs_flock_op(struct file *filp)
{
	return filp->f_op->flock && !(file_inode(filp)->i_sb->s_flags & SB_NOREMOTELOCK);
}

/* A blocked requester tests its own fl_next without a lock. */
static inline bool locks_still_blocked(struct file_lock *fl)
{
	return __atomic_load_n(&fl->fl_next, __ATOMIC_ACQUIRE) != nullptr;
}

/* Return an inode's context to its cache. */
void locks_free_context_record(struct file_lock_context *ctx);
