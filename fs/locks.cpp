/*
 * Advisory file locks: POSIX byte-range locks owned by a process's
 * descriptor table or by one open file, and whole-file flock locks owned by
 * one open file. Held locks sit on their inode's file_lock_context lists and
 * on the inserting processor's file_lock_list; a request that must wait is
 * queued on the lock it conflicts with and retries from the start when that
 * lock changes.
 */
#include <varno/fs.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fdtable.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/pid.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/uaccess.h>
#include <varno/security.h>
#include <varno/syscalls.h>
#include <varno/export.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/cpumask.h>
#include "locks_internal.h"
#include <varno/trace_events_filelock.h>

// Grants, refuses, queues and releases record and flock locks for system calls, file closing and
// other kernel code. Entry points build a request record and pass it to posix_lock_inode or
// flock_lock_inode, unless the file system has its own operation. A request that must wait comes
// back as FILE_LOCK_DEFERRED, already queued on its blocker, and lock_wait_deferred sleeps and
// then repeats the whole attempt. Shrinking or removing a held lock empties its queue of waiters.
// filelock_init has to run first, since it sets up the caches, the per-processor lists and the
// semaphore.
DEFINE_TRACE(fcntl_setlk);
DEFINE_TRACE(posix_lock_inode);
DEFINE_TRACE(locks_remove_posix);
DEFINE_TRACE(locks_get_lock_context);

extern "C" {
DEFINE_PER_CPU(struct file_lock_list_struct, file_lock_list);
}
struct percpu_rw_semaphore file_rwsem;
// Guards the queues of waiters: linking a waiter to a blocker or into blocked_hash, and unlinking
// it, needs this lock. It nests inside flc_lock, so code holding it must not go on to take
// flc_lock.
DEFINE_SPINLOCK(blocked_lock_lock);

namespace {

constexpr int BLOCKED_HASH_BITS = 7;
// Waiters hashed by their own owner, so that the deadlock search can ask what a given owner is
// waiting for. Static storage starts zeroed, which is an empty hlist head.
struct hlist_head blocked_hash[1 << BLOCKED_HASH_BITS];

struct kmem_cache *flctx_cache;
struct kmem_cache *filelock_cache;

// A lock manager's own comparison decides when a has one, and then b must belong to the same
// manager. Otherwise the fl_owner pointers decide.
bool posix_same_owner(struct file_lock *a, struct file_lock *b)
{
	if (a->fl_lmops && a->fl_lmops->lm_compare_owner)
		return b->fl_lmops == a->fl_lmops && a->fl_lmops->lm_compare_owner(a, b);
	return a->fl_owner == b->fl_owner;
}

// Both ends are inclusive: 0..9 and 9..20 share byte 9 and overlap, while 0..9 and 10..20 do not.
bool locks_overlap(struct file_lock *a, struct file_lock *b)
{
	return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

bool locks_conflict(struct file_lock *a, struct file_lock *b)
{
	return a->fl_type == F_WRLCK || b->fl_type == F_WRLCK;
}

bool posix_locks_conflict(struct file_lock *request, struct file_lock *held)
{
	if (posix_same_owner(request, held))
		return false;
	if (!locks_overlap(request, held))
		return false;
	return locks_conflict(request, held);
}

// Ownership here is the open file, so two separate opens can conflict even inside one process. A
// LOCK_MAND lock on either side conflicts with nothing.
bool flock_locks_conflict(struct file_lock *request, struct file_lock *held)
{
	if (request->fl_file == held->fl_file)
		return false;
	if ((request->fl_type & LOCK_MAND) || (held->fl_type & LOCK_MAND))
		return false;
	return locks_conflict(request, held);
}

// Owners that posix_same_owner calls equal must yield equal keys, or the deadlock search looks in
// the wrong bucket.
unsigned long posix_owner_key(struct file_lock *fl)
{
	if (fl->fl_lmops && fl->fl_lmops->lm_owner_key)
		return fl->fl_lmops->lm_owner_key(fl);
	return (unsigned long)fl->fl_owner;
}

struct hlist_head *blocked_bucket(unsigned long key)
{
	return &blocked_hash[((u64)key * 0x61c8864680b583ebULL) >> (64 - BLOCKED_HASH_BITS)];
}

void locks_insert_global_blocked(struct file_lock *waiter)
{
	hlist_add_head(&waiter->fl_link, blocked_bucket(posix_owner_key(waiter)));
}

void locks_insert_global_locks(struct file_lock *fl)
{
	struct file_lock_list_struct *fll = this_cpu_ptr(&file_lock_list);

	SpinLock guard(fll->lock);
	// The processor is recorded because the lock may be removed from a different one, and
	// locks_delete_global_locks has to take the spinlock of the list that really holds the entry.
	fl->fl_link_cpu = smp_processor_id();
	hlist_add_head(&fl->fl_link, &fll->hlist);
}

void locks_delete_global_locks(struct file_lock *fl)
{
	struct file_lock_list_struct *fll;

	if (hlist_unhashed(&fl->fl_link))
		return;
	fll = &per_cpu(file_lock_list, fl->fl_link_cpu);
	SpinLock guard(fll->lock);
	hlist_del_init(&fl->fl_link);
}

/* Follow the chain "owner waits for a lock whose owner waits for..." at most 11 links. */
struct file_lock *what_owner_is_waiting_for(struct file_lock *block_fl)
{
	// A waiter with block_fl's owner leads through fl_next to the lock that owner is blocked on.
	// Null ends the chain: no wait by that owner is recorded. The caller holds blocked_lock_lock.
	struct file_lock *fl;

	hlist_for_each_entry(fl, blocked_bucket(posix_owner_key(block_fl)), fl_link) {
		if (posix_same_owner(fl, block_fl))
			return fl->fl_next;
	}
	return nullptr;
}

// Suppose A holds X and waits for Y, which B holds, and B now asks for X. The walk starts at X,
// finds A's waiter, moves to Y, sees that Y's owner is the caller B and reports a deadlock.
bool posix_locks_deadlock(struct file_lock *caller_fl, struct file_lock *block_fl)
{
	int left = 12;

	/* An open file's locks are not tied to one task: waiting on them cannot be traced. */
	if (IS_OFDLCK(caller_fl))
		return false;
	while ((block_fl = what_owner_is_waiting_for(block_fl))) {
		if (--left == 0)
			return false;
		if (posix_same_owner(caller_fl, block_fl))
			return true;
	}
	return false;
}

// Several tasks may build a context for the same inode at once. The compare-and-exchange lets one
// pointer in; a loser frees its own record and returns the winner's, which the failed exchange
// left in seen. The lists are initialised first because the context is visible to others from the
// exchange on.
struct file_lock_context *locks_new_context(struct inode *inode)
{
	struct file_lock_context *ctx = static_cast<struct file_lock_context *>(
		kmem_cache_alloc(flctx_cache, GFP_KERNEL));
	struct file_lock_context *seen = nullptr;

	if (!ctx)
		return nullptr;
	spin_lock_init(&ctx->flc_lock);
	INIT_LIST_HEAD(&ctx->flc_flock);
	INIT_LIST_HEAD(&ctx->flc_posix);
	INIT_LIST_HEAD(&ctx->flc_lease);
	if (!__atomic_compare_exchange_n(&inode->i_flctx, &seen, ctx, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE)) {
		kmem_cache_free(flctx_cache, ctx);
		return seen;
	}
	return ctx;
}

/* Turn a user range into [fl_start, fl_end]; the rest of the request is the caller's. */
int flock64_to_posix_lock(struct file *filp, struct file_lock *fl, const struct flock *l)
{
	loff_t base;

	switch (l->l_whence) {
	case 0:
		base = 0;
		break;
	case 1:
		base = filp->f_pos;
		break;
	case 2:
		base = file_inode(filp)->i_size;
		break;
	default:
		return -EINVAL;
	}
	if (l->l_start > FL_OFFSET_MAX - base)
		return -EOVERFLOW;
	fl->fl_start = base + l->l_start;
	if (fl->fl_start < 0)
		return -EINVAL;
	if (l->l_len > 0) {
		if (l->l_len - 1 > FL_OFFSET_MAX - fl->fl_start)
			return -EOVERFLOW;
		fl->fl_end = fl->fl_start + l->l_len - 1;
	} else if (l->l_len < 0) {
		if (fl->fl_start + l->l_len < 0)
			return -EINVAL;
		// A negative length covers the bytes before the start: start 100 with length -10 becomes
		// 90..99. The end is set first, because the start it derives from is moved next.
		fl->fl_end = fl->fl_start - 1;
		fl->fl_start += l->l_len;
	} else {
		fl->fl_end = FL_OFFSET_MAX;
	}
	fl->fl_owner = current->files;
	fl->fl_pid = current->tgid;
	fl->fl_file = filp;
	fl->fl_flags = FL_POSIX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = nullptr;
	if (l->l_type < F_RDLCK || l->l_type > F_UNLCK)
		return -EINVAL;
	fl->fl_type = (unsigned char)l->l_type;
	return 0;
}

void posix_lock_to_flock(struct flock *l, struct file_lock *fl)
{
	l->l_pid = IS_OFDLCK(fl) ? -1 : (int)fl->fl_pid;
	l->l_start = fl->fl_start;
	l->l_len = fl->fl_end == FL_OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
	l->l_whence = 0;
	l->l_type = fl->fl_type;
}

/*
 * Try the lock with attempt() until it is no longer deferred, sleeping while
 * fl is blocked; a signal takes fl off the blocker's list and ends the wait.
 */
template <typename Attempt>
static int lock_wait_deferred(struct file_lock *fl, Attempt attempt)
{
	int error;

	// A wake-up only says that the blocker changed, not that the lock was granted, so attempt()
	// starts over and may be deferred again behind another lock.
	for (;;) {
		error = attempt();
		if (error != FILE_LOCK_DEFERRED)
			break;
		error = wait_event_interruptible(fl->fl_wait, !locks_still_blocked(fl));
		if (error) {
			// After a signal fl may still be queued, and its owner is about to free or reuse it.
			// If a waker has already detached it, the deletion finds empty links and changes
			// nothing.
			locks_delete_block(fl);
			break;
		}
	}
	return error;
}

int do_lock_file_wait(struct file *filp, unsigned int cmd, struct file_lock *fl)
{
	int error = security_file_lock(filp, fl->fl_type);

	if (error)
		return error;
	return lock_wait_deferred(fl, [filp, cmd, fl] { return vfs_lock_file(filp, cmd, fl, nullptr); });
}

int flock_translate_cmd(unsigned int cmd)
{
	if (cmd & LOCK_MAND)
		return (int)(cmd & (LOCK_MAND | LOCK_RW));
	switch (cmd) {
	case LOCK_SH:
		return F_RDLCK;
	case LOCK_EX:
		return F_WRLCK;
	case LOCK_UN:
		return F_UNLCK;
	}
	return -EINVAL;
}

int flock_make_lock(struct file *filp, struct file_lock **lock, unsigned int cmd)
{
	struct file_lock *fl;
	int type = flock_translate_cmd(cmd);

	if (type < 0)
		return type;
	fl = locks_alloc_lock();
	if (!fl)
		return -ENOMEM;
	fl->fl_file = filp;
	fl->fl_owner = filp;
	fl->fl_pid = current->tgid;
	fl->fl_flags = FL_FLOCK;
	fl->fl_type = (unsigned char)type;
	fl->fl_end = FL_OFFSET_MAX;
	*lock = fl;
	return 0;
}

// The caller holds blocked_lock_lock. fl_link is tested because waiters on flock, open-file and
// lease blockers never enter blocked_hash, and the init variants of deletion let this run on a
// waiter that is queued nowhere.
void __locks_delete_block(struct file_lock *waiter)
{
	if (!hlist_unhashed(&waiter->fl_link))
		hlist_del_init(&waiter->fl_link);
	list_del_init(&waiter->fl_block);
	__atomic_store_n(&waiter->fl_next, nullptr, __ATOMIC_RELEASE);
}

} // namespace

/* Lock records. */

struct file_lock *locks_alloc_lock(void)
{
	struct file_lock *fl = static_cast<struct file_lock *>(kmem_cache_zalloc(filelock_cache, GFP_KERNEL));

	if (fl)
		locks_init_lock(fl);
	return fl;
}
EXPORT_SYMBOL_GPL(locks_alloc_lock);

void locks_init_lock(struct file_lock *fl)
{
	*fl = {};
	INIT_LIST_HEAD(&fl->fl_list);
	INIT_LIST_HEAD(&fl->fl_block);
	INIT_HLIST_NODE(&fl->fl_link);
	init_waitqueue_head(&fl->fl_wait);
}
EXPORT_SYMBOL(locks_init_lock);

// The file system's callback runs first, while fl_owner is still set. Clearing each pointer
// afterwards makes a second call do nothing, so an owner reference is not dropped twice.
void locks_release_private(struct file_lock *fl)
{
	if (fl->fl_ops) {
		if (fl->fl_ops->fl_release_private)
			fl->fl_ops->fl_release_private(fl);
		fl->fl_ops = nullptr;
	}
	if (fl->fl_lmops) {
		if (fl->fl_lmops->lm_put_owner) {
			fl->fl_lmops->lm_put_owner(fl->fl_owner);
			fl->fl_owner = nullptr;
		}
		fl->fl_lmops = nullptr;
	}
}
EXPORT_SYMBOL_GPL(locks_release_private);

void locks_free_lock(struct file_lock *fl)
{
	BUG_ON(waitqueue_active(&fl->fl_wait));
	BUG_ON(!list_empty(&fl->fl_list));
	BUG_ON(!list_empty(&fl->fl_block));
	BUG_ON(!hlist_unhashed(&fl->fl_link));
	locks_release_private(fl);
	kmem_cache_free(filelock_cache, fl);
}
EXPORT_SYMBOL(locks_free_lock);

// Copies what describes a lock, without its file or file-system state. If the manager has
// lm_get_owner, the copy takes an owner reference, which locks_release_private gives back.
void locks_copy_conflock(struct file_lock *new_fl, struct file_lock *fl)
{
	new_fl->fl_owner = fl->fl_owner;
	new_fl->fl_pid = fl->fl_pid;
	new_fl->fl_file = nullptr;
	new_fl->fl_flags = fl->fl_flags;
	new_fl->fl_type = fl->fl_type;
	new_fl->fl_start = fl->fl_start;
	new_fl->fl_end = fl->fl_end;
	new_fl->fl_lmops = fl->fl_lmops;
	new_fl->fl_ops = nullptr;
	if (fl->fl_lmops && fl->fl_lmops->lm_get_owner)
		fl->fl_lmops->lm_get_owner(fl->fl_owner);
}
EXPORT_SYMBOL(locks_copy_conflock);

void locks_copy_lock(struct file_lock *new_fl, struct file_lock *fl)
{
	WARN_ON_ONCE(new_fl->fl_ops);
	locks_copy_conflock(new_fl, fl);
	new_fl->fl_file = fl->fl_file;
	new_fl->fl_ops = fl->fl_ops;
	if (fl->fl_ops && fl->fl_ops->fl_copy_lock)
		fl->fl_ops->fl_copy_lock(new_fl, fl);
}
EXPORT_SYMBOL(locks_copy_lock);

// Null has two meanings: for F_UNLCK the inode has no context, so there is nothing to unlock; for
// other types there was no memory.
struct file_lock_context *locks_get_lock_context(struct inode *inode, int type)
{
	struct file_lock_context *ctx = locks_inode_context(inode);

	if (!ctx && type != F_UNLCK)
		ctx = locks_new_context(inode);
	trace_locks_get_lock_context(inode, type, ctx);
	return ctx;
}

void locks_free_context_record(struct file_lock_context *ctx)
{
	kmem_cache_free(flctx_cache, ctx);
}

/* Context lists, the global held-lock lists and the queues of waiters. */

void locks_insert_lock_ctx(struct file_lock *fl, struct list_head *before)
{
	// The pid reference lets posix_test_lock translate the holder's id for whoever asks;
	// locks_unlink_lock_ctx drops it.
	fl->fl_nspid = get_pid(task_tgid(current));
	// This puts fl directly before the given entry, or last when that is the list head.
	// posix_lock_inode relies on it to keep an owner's locks in order.
	list_add_tail(&fl->fl_list, before);
	locks_insert_global_locks(fl);
}

void locks_unlink_lock_ctx(struct file_lock *fl)
{
	locks_delete_global_locks(fl);
	list_del_init(&fl->fl_list);
	if (fl->fl_nspid) {
		put_pid(fl->fl_nspid);
		fl->fl_nspid = nullptr;
	}
	locks_wake_up_blocks(fl);
}

// Once the record is unlinked, its fl_list is used again to chain it on dispose. Callers holding
// flc_lock pass a list so that freeing, and any release callback, waits until after the unlock.
void locks_delete_lock_ctx(struct file_lock *fl, struct list_head *dispose)
{
	locks_unlink_lock_ctx(fl);
	if (dispose)
		list_add_tail(&fl->fl_list, dispose);
	else
		locks_free_lock(fl);
}

void locks_dispose_list(struct list_head *dispose)
{
	while (!list_empty(dispose)) {
		struct file_lock *fl = list_first_entry(dispose, struct file_lock, fl_list);

		list_del_init(&fl->fl_list);
		locks_free_lock(fl);
	}
}

// The caller holds blocked_lock_lock. fl_block is a list head in the blocker and a link in the
// waiter, so a waiter must have nobody queued on itself. Waits for open-file locks are not hashed,
// since the deadlock search does not follow them.
void __locks_insert_block(struct file_lock *blocker, struct file_lock *waiter)
{
	BUG_ON(!list_empty(&waiter->fl_block));
	waiter->fl_next = blocker;
	list_add_tail(&waiter->fl_block, &blocker->fl_block);
	if (IS_POSIX(blocker) && !IS_OFDLCK(blocker))
		locks_insert_global_blocked(waiter);
}

void locks_insert_block(struct file_lock *blocker, struct file_lock *waiter)
{
	SpinLock guard(blocked_lock_lock);
	__locks_insert_block(blocker, waiter);
}

void locks_delete_block(struct file_lock *waiter)
{
	SpinLock guard(blocked_lock_lock);
	__locks_delete_block(waiter);
}

void locks_wake_up_blocks(struct file_lock *blocker)
{
	// The queue is read without blocked_lock_lock to spare that global lock when nobody waits.
	// Waiters are added under flc_lock, which the callers here hold too, so a new one cannot slip
	// in unseen.
	if (list_empty(&blocker->fl_block))
		return;
	SpinLock guard(blocked_lock_lock);
	while (!list_empty(&blocker->fl_block)) {
		struct file_lock *waiter = list_first_entry(&blocker->fl_block, struct file_lock, fl_block);

		__locks_delete_block(waiter);
		if (waiter->fl_lmops && waiter->fl_lmops->lm_notify)
			waiter->fl_lmops->lm_notify(waiter);
		else
			wake_up(&waiter->fl_wait);
	}
}

int posix_unblock_lock(struct file_lock *waiter)
{
	int status = 0;

	SpinLock guard(blocked_lock_lock);
	if (waiter->fl_next)
		__locks_delete_block(waiter);
	else
		status = -ENOENT;
	return status;
}
EXPORT_SYMBOL(posix_unblock_lock);

/* POSIX locks. */

void posix_test_lock(struct file *filp, struct file_lock *fl)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
	struct file_lock *cfl;

	if (!ctx || list_empty_careful(&ctx->flc_posix)) {
		fl->fl_type = F_UNLCK;
		return;
	}
	SpinLock guard(ctx->flc_lock);
	list_for_each_entry(cfl, &ctx->flc_posix, fl_list) {
		if (posix_locks_conflict(fl, cfl)) {
			locks_copy_conflock(fl, cfl);
			if (cfl->fl_nspid)
				fl->fl_pid = (unsigned int)pid_vnr(cfl->fl_nspid);
			return;
		}
	}
	fl->fl_type = F_UNLCK;
}
EXPORT_SYMBOL(posix_test_lock);

// Works in two passes over flc_posix: first other owners' locks are checked for conflict, then
// this owner's locks are merged, replaced, trimmed or split. FILE_LOCK_DEFERRED means request is
// queued, -ENOLCK that a needed record could not be allocated, and -ENOENT that an FL_EXISTS
// unlock found nothing. Merging may widen the range in the caller's request.
int posix_lock_inode(struct inode *inode, struct file_lock *request, struct file_lock *conflock)
{
	struct file_lock_context *ctx = locks_get_lock_context(inode, request->fl_type);
	struct file_lock *fl;
	struct file_lock *new_fl = nullptr, *new_fl2 = nullptr;
	struct file_lock *left = nullptr, *right = nullptr;
	struct list_head *pos;
	bool added = false;
	int error = 0;
	LIST_HEAD(dispose);

	if (!ctx)
		return request->fl_type == F_UNLCK ? 0 : -ENOMEM;
	/* Spares are made before any lock is taken; either may be needed for a split. */
	if (!(request->fl_flags & FL_ACCESS) &&
	    (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != FL_OFFSET_MAX)) {
		// Allocation can sleep, which flc_lock forbids. A null result is tolerated and becomes
		// -ENOLCK only if the record turns out to be needed. Unlocking the whole range just
		// deletes records, so it skips this.
		new_fl = locks_alloc_lock();
		new_fl2 = locks_alloc_lock();
	}

	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	if (request->fl_type != F_UNLCK) {
		list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
			if (!posix_locks_conflict(request, fl))
				continue;
			if (conflock)
				locks_copy_conflock(conflock, fl);
			error = -EAGAIN;
			if (!(request->fl_flags & FL_SLEEP))
				goto out;
			// The search and the queueing form one step under this lock. Otherwise two owners
			// blocking on each other could both search before either was queued, and neither would
			// see the cycle.
			spin_lock(&blocked_lock_lock);
			if (posix_locks_deadlock(request, fl)) {
				error = -EDEADLK;
			} else {
				error = FILE_LOCK_DEFERRED;
				__locks_insert_block(fl, request);
			}
			spin_unlock(&blocked_lock_lock);
			goto out;
		}
	}
	error = 0;
	if (request->fl_flags & FL_ACCESS)
		goto out;

	/* This owner's locks lie together in ascending order; find the first. */
	for (pos = ctx->flc_posix.next; pos != &ctx->flc_posix; pos = pos->next) {
		if (posix_same_owner(request, list_entry(pos, struct file_lock, fl_list)))
			break;
	}
	while (pos != &ctx->flc_posix) {
		fl = list_entry(pos, struct file_lock, fl_list);
		if (!posix_same_owner(request, fl))
			break;
		if (request->fl_type == fl->fl_type) {
			/* Starts minus one, not ends plus one: an end of the largest offset must not wrap. */
			if (fl->fl_end < request->fl_start - 1) {
				pos = pos->next;
				continue;
			}
			if (fl->fl_start - 1 > request->fl_end)
				break;
			// With 0..9 held and 10..19 of the same type requested, the test above compares 9 with
			// 9 and lets adjacent ranges through; fl grows to 0..19 and request takes the same
			// bounds.
			if (fl->fl_start > request->fl_start)
				fl->fl_start = request->fl_start;
			else
				request->fl_start = fl->fl_start;
			if (fl->fl_end < request->fl_end)
				fl->fl_end = request->fl_end;
			else
				request->fl_end = fl->fl_end;
			pos = pos->next;
			if (added) {
				locks_delete_lock_ctx(fl, &dispose);
				continue;
			}
			request = fl;
			added = true;
		} else {
			if (fl->fl_end < request->fl_start) {
				pos = pos->next;
				continue;
			}
			if (fl->fl_start > request->fl_end)
				break;
			// For an unlock this means that something was found: it prevents -ENOENT and makes
			// fully covered locks go without a replacement.
			if (request->fl_type == F_UNLCK)
				added = true;
			if (fl->fl_start < request->fl_start)
				left = fl;
			if (fl->fl_end > request->fl_end) {
				right = fl;
				break;
			}
			// Step on before fl may be deleted, because deletion moves its fl_list onto dispose
			// and the walk would follow it there.
			pos = pos->next;
			if (fl->fl_start >= request->fl_start) {
				/* fl lies inside the request: it goes. */
				if (added) {
					locks_delete_lock_ctx(fl, &dispose);
					continue;
				}
				if (!new_fl) {
					error = -ENOLCK;
					goto out;
				}
				// The first covered lock is replaced by the new one in the same place, which keeps
				// the owner's locks in ascending order. request then points at the held record, so
				// that later merges extend it.
				locks_copy_lock(new_fl, request);
				request = new_fl;
				new_fl = nullptr;
				locks_insert_lock_ctx(request, &fl->fl_list);
				locks_delete_lock_ctx(fl, &dispose);
				added = true;
			}
		}
	}

	error = -ENOLCK;
	// One lock reaches past the request on both sides and has to become two. Without the second
	// record the call fails here, before the list has been altered.
	if (right && left == right && !new_fl2)
		goto out;
	error = 0;
	if (!added) {
		if (request->fl_type == F_UNLCK) {
			if (request->fl_flags & FL_EXISTS)
				error = -ENOENT;
			goto out;
		}
		if (!new_fl) {
			error = -ENOLCK;
			goto out;
		}
		locks_copy_lock(new_fl, request);
		locks_insert_lock_ctx(new_fl, pos);
		pos = &new_fl->fl_list;
		new_fl = nullptr;
	}
	if (right) {
		if (left == right) {
			/* The request splits one lock of another type in two. */
			left = new_fl2;
			new_fl2 = nullptr;
			locks_copy_lock(left, right);
			locks_insert_lock_ctx(left, pos);
		}
		// Unlocking 40..59 out of 0..99 leaves left as 0..39 and right as 60..99. Waiters are
		// woken since the smaller range may no longer conflict with them.
		right->fl_start = request->fl_end + 1;
		locks_wake_up_blocks(right);
	}
	if (left) {
		left->fl_end = request->fl_start - 1;
		locks_wake_up_blocks(left);
	}
out:
	/*
	 * request may now be a held lock (merged into or replaced): once
	 * flc_lock is dropped another unlock may free it, so it is traced here.
	 */
	trace_posix_lock_inode(inode, request, error);
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	if (new_fl)
		locks_free_lock(new_fl);
	if (new_fl2)
		locks_free_lock(new_fl2);
	locks_dispose_list(&dispose);
	return error;
}

int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock)
{
	return posix_lock_inode(file_inode(filp), fl, conflock);
}
EXPORT_SYMBOL(posix_lock_file);

int vfs_test_lock(struct file *filp, struct file_lock *fl)
{
	if (locks_fs_lock_op(filp))
		return filp->f_op->lock(filp, F_GETLK, fl);
	posix_test_lock(filp, fl);
	return 0;
}
EXPORT_SYMBOL_GPL(vfs_test_lock);

int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf)
{
	if (locks_fs_lock_op(filp))
		return filp->f_op->lock(filp, (int)cmd, fl);
	return posix_lock_file(filp, fl, conf);
}
EXPORT_SYMBOL_GPL(vfs_lock_file);

int vfs_cancel_lock(struct file *filp, struct file_lock *fl)
{
	if (locks_fs_lock_op(filp))
		return filp->f_op->lock(filp, F_CANCELLK, fl);
	return 0;
}
EXPORT_SYMBOL_GPL(vfs_cancel_lock);

/* flock locks. */

int flock_lock_inode(struct inode *inode, struct file_lock *request)
{
	// An open file has at most one flock lock on the inode: asking for the type it already holds
	// succeeds without change, and another type replaces the lock.
	struct file_lock_context *ctx = locks_get_lock_context(inode, request->fl_type);
	struct file_lock *new_fl = nullptr;
	struct file_lock *fl;
	bool found = false;
	int error = 0;
	LIST_HEAD(dispose);

	if (!ctx) {
		if (request->fl_type != F_UNLCK)
			return -ENOMEM;
		return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
	}
	if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
		new_fl = locks_alloc_lock();
		if (!new_fl)
			return -ENOMEM;
	}

	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	if (!(request->fl_flags & FL_ACCESS)) {
		list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
			if (request->fl_file != fl->fl_file)
				continue;
			if (request->fl_type == fl->fl_type)
				goto out;
			/* A conversion drops the old lock before it looks for conflicts. */
			found = true;
			locks_delete_lock_ctx(fl, &dispose);
			break;
		}
		if (request->fl_type == F_UNLCK) {
			if ((request->fl_flags & FL_EXISTS) && !found)
				error = -ENOENT;
			goto out;
		}
	}
	list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
		if (!flock_locks_conflict(request, fl))
			continue;
		// By now a conversion has already given up the old lock. A refused non-blocking change
		// from LOCK_SH to LOCK_EX therefore leaves the open file with no lock, and a waiting one
		// may let others in first.
		error = -EAGAIN;
		if (!(request->fl_flags & FL_SLEEP))
			goto out;
		error = FILE_LOCK_DEFERRED;
		locks_insert_block(fl, request);
		goto out;
	}
	if (request->fl_flags & FL_ACCESS)
		goto out;
	locks_copy_lock(new_fl, request);
	locks_insert_lock_ctx(new_fl, &ctx->flc_flock);
	new_fl = nullptr;
	error = 0;
out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	if (new_fl)
		locks_free_lock(new_fl);
	locks_dispose_list(&dispose);
	return error;
}

int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
	return lock_wait_deferred(fl, [inode, fl] {
		int error;

		if (IS_POSIX(fl))
			error = posix_lock_inode(inode, fl, nullptr);
		else if (IS_FLOCK(fl))
			error = flock_lock_inode(inode, fl);
		else
			BUG();
		return error;
	});
}
EXPORT_SYMBOL(locks_lock_inode_wait);

SYSCALL_DEFINE2(flock, unsigned int, fd, unsigned int, cmd)
{
	struct fd f = fdget(fd);
	struct file_lock *lock = nullptr;
	bool can_sleep;
	int error;

	if (!f.file)
		return -EBADF;
	can_sleep = !(cmd & LOCK_NB);
	cmd &= ~LOCK_NB;
	error = -EBADF;
	if (cmd != LOCK_UN && !(cmd & LOCK_MAND) && !(f.file->f_mode & (FM_READ | FM_WRITE)))
		goto out;
	error = flock_make_lock(f.file, &lock, cmd);
	if (error)
		goto out;
	if (can_sleep)
		lock->fl_flags |= FL_SLEEP;
	error = security_file_lock(f.file, lock->fl_type);
	if (error)
		goto out_free;
	if (locks_fs_flock_op(f.file))
		error = f.file->f_op->flock(f.file, can_sleep ? F_SETLKW : F_SETLK, lock);
	else
		error = locks_lock_inode_wait(file_inode(f.file), lock);
out_free:
	locks_free_lock(lock);
out:
	fdput(f);
	return error;
}

/* fcntl's record-lock commands. */

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock __user *user)
{
	struct file_lock fl;
	struct flock l;
	int error;

	locks_init_lock(&fl);
	if (copy_from_user(&l, user, sizeof(l)))
		return -EFAULT;
	if (l.l_type != F_RDLCK && l.l_type != F_WRLCK)
		return -EINVAL;
	error = flock64_to_posix_lock(filp, &fl, &l);
	if (error)
		return error;
	// An open-file query names the open file as owner, so locks belonging to that open file are
	// not reported, while the process's own ordinary locks can be.
	if (cmd == F_OFD_GETLK) {
		if (l.l_pid != 0)
			return -EINVAL;
		fl.fl_flags |= FL_OFDLCK;
		fl.fl_owner = filp;
	}
	error = vfs_test_lock(filp, &fl);
	if (error)
		goto out;
	l.l_type = fl.fl_type;
	if (fl.fl_type != F_UNLCK)
		posix_lock_to_flock(&l, &fl);
	if (copy_to_user(user, &l, sizeof(l)))
		error = -EFAULT;
out:
	locks_release_private(&fl);
	return error;
}

int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock __user *user)
{
	struct file_lock *file_lock = locks_alloc_lock();
	struct inode *inode = file_inode(filp);
	struct file *f;
	struct flock l;
	int error;

	if (!file_lock)
		return -ENOLCK;
	error = -EFAULT;
	if (copy_from_user(&l, user, sizeof(l)))
		goto out;
	error = -EAGAIN;
	if (mandatory_lock(inode) && filp->f_mapping &&
	    atomic_read(&filp->f_mapping->i_mmap_writable) > 0)
		goto out;
	error = flock64_to_posix_lock(filp, file_lock, &l);
	if (error)
		goto out;
	error = -EBADF;
	if (l.l_type == F_RDLCK && !(filp->f_mode & FM_READ))
		goto out;
	if (l.l_type == F_WRLCK && !(filp->f_mode & FM_WRITE))
		goto out;

	switch (cmd) {
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		error = -EINVAL;
		if (l.l_pid != 0)
			goto out;
		file_lock->fl_flags |= FL_OFDLCK;
		file_lock->fl_owner = filp;
		if (cmd == F_OFD_SETLKW) {
			cmd = F_SETLKW;
			file_lock->fl_flags |= FL_SLEEP;
		} else {
			cmd = F_SETLK;
		}
		break;
	case F_SETLKW:
		file_lock->fl_flags |= FL_SLEEP;
		break;
	}

	error = do_lock_file_wait(filp, cmd, file_lock);

	/*
	 * A close of fd that ran while the lock was being taken removed the
	 * process's locks before this one was in place: take it back out.
	 */
	if (!error && file_lock->fl_type != F_UNLCK && !(file_lock->fl_flags & FL_OFDLCK)) {
		spin_lock(&current->files->file_lock);
		f = fcheck_files(current->files, fd);
		spin_unlock(&current->files->file_lock);
		// fd may by now be closed or reused for another open file; in both cases the comparison
		// fails. Open-file locks skip this, as they last until the open file itself goes.
		if (f != filp) {
			file_lock->fl_type = F_UNLCK;
			error = do_lock_file_wait(filp, cmd, file_lock);
			WARN_ON_ONCE(error);
			error = -EBADF;
		}
	}
out:
	trace_fcntl_setlk(inode, file_lock, error);
	locks_free_lock(file_lock);
	return error;
}

/* Removal at close. */

void locks_remove_posix(struct file *filp, fl_owner_t owner)
{
	// owner selects whose locks go: locks_remove_file passes the open file, while a descriptor
	// table selects a process's locks. One unlock over the whole range covers them all, whichever
	// descriptor they were taken through.
	struct file_lock_context *ctx;
	struct file_lock lock;

	/* A kernel-made file without an inode (a console stand-in) can hold no lock. */
	if (!file_inode(filp))
		return;
	ctx = locks_inode_context(file_inode(filp));
	if (!ctx || list_empty_careful(&ctx->flc_posix))
		return;
	locks_init_lock(&lock);
	lock.fl_type = F_UNLCK;
	lock.fl_flags = FL_POSIX | FL_CLOSE;
	lock.fl_start = 0;
	lock.fl_end = FL_OFFSET_MAX;
	lock.fl_owner = owner;
	lock.fl_pid = current->tgid;
	lock.fl_file = filp;
	const int error = vfs_lock_file(filp, F_SETLK, &lock, nullptr);
	if (lock.fl_ops && lock.fl_ops->fl_release_private)
		lock.fl_ops->fl_release_private(&lock);
	trace_locks_remove_posix(file_inode(filp), &lock, error);
}
EXPORT_SYMBOL(locks_remove_posix);

void locks_remove_file(struct file *filp)
{
	struct file_lock_context *ctx;

	if (!file_inode(filp))
		return;
	ctx = locks_inode_context(file_inode(filp));
	if (!ctx)
		return;
	/* The open file's own record locks. */
	locks_remove_posix(filp, filp);

	if (!list_empty_careful(&ctx->flc_flock)) {
		struct file_lock fl;

		locks_init_lock(&fl);
		fl.fl_flags = FL_FLOCK;
		fl.fl_type = F_UNLCK;
		fl.fl_end = FL_OFFSET_MAX;
		fl.fl_owner = filp;
		fl.fl_pid = current->tgid;
		fl.fl_file = filp;
		if (locks_fs_flock_op(filp))
			filp->f_op->flock(filp, F_SETLKW, &fl);
		else
			flock_lock_inode(file_inode(filp), &fl);
		if (fl.fl_ops && fl.fl_ops->fl_release_private)
			fl.fl_ops->fl_release_private(&fl);
	}
	locks_remove_leases_of(filp, ctx);
}

void filelock_init(void)
{
	// Failure to build a cache or the semaphore panics, so later code need not test for them. Each
	// possible processor gets its list, since a lock may be inserted on one that comes up later.
	int cpu;

	flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(struct file_lock_context), 0,
					SLAB_PANIC, nullptr);
	filelock_cache = kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0,
					   SLAB_PANIC, nullptr);
	for_each_possible_cpu(cpu) {
		struct file_lock_list_struct *fll = &per_cpu(file_lock_list, cpu);

		spin_lock_init(&fll->lock);
		INIT_HLIST_HEAD(&fll->hlist);
	}
	if (percpu_init_rwsem(&file_rwsem))
		panic("file locks: no memory for file_rwsem");
}

namespace {
int __init filelock_initcall(void)
{
	filelock_init();
	return 0;
}
} // namespace
core_initcall(filelock_initcall);
