/*
 * Leases: the holder of an open file is told with a signal when another
 * opener conflicts, and has lease_break_time seconds to give the lease up
 * (or, for a reader, to downgrade it) before the opener proceeds. Leases are
 * file_lock records on the context's flc_lease list; a breaker waits on the
 * first lease like a blocked lock request. No timer runs for a lease: the
 * next operation that looks at the list forces overdue breaks.
 *
 * Mandatory locking: on a mandatory-locking mount, a set-group-ID file
 * without group-execute makes other processes' POSIX locks bind reads,
 * writes and truncation.
 */
#include <varno/fs.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/pid.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/jiffies.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/time64.h>
#include "locks_internal.h"
#include <varno/trace_events_filelock.h>

// Takes, breaks, times out and removes leases, and lets held POSIX locks bind ordinary reads and
// writes. fcntl_setlease builds a lease record and generic_add_lease puts it on flc_lease;
// __break_lease marks the conflicting ones, signals their holders and sleeps until the conflict is
// gone. Downgrades and removals of these leases pass through lease_modify, which wakes the
// breakers. The list changes under file_rwsem and flc_lock, and removed records are freed after
// both are dropped. Deadlines are absolute tick counts that time_out_leases compares with jiffies.
DEFINE_TRACE(generic_add_lease);
DEFINE_TRACE(generic_delete_lease);
DEFINE_TRACE(break_lease_noblock);
DEFINE_TRACE(break_lease_block);
DEFINE_TRACE(break_lease_unblock);
DEFINE_TRACE(time_out_leases);

/* /proc/sys/fs/leases-enable and /proc/sys/fs/lease-break-time. */
int leases_enable = 1;
int lease_break_time = 45;

namespace {

bool lease_breaking(struct file_lock *fl)
{
	return fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
}

// What the lease will be once its pending break is done. Unlock is tested first because both flags
// can be set, when a reader's break is followed by a writer's.
int target_leasetype(struct file_lock *fl)
{
	if (fl->fl_flags & FL_UNLOCK_PENDING)
		return F_UNLCK;
	if (fl->fl_flags & FL_DOWNGRADE_PENDING)
		return F_RDLCK;
	return fl->fl_type;
}

// Returning false keeps the lease on the list, so the holder has time to react to SIGIO; a manager
// whose lm_break returns true has its lease removed at once by __break_lease.
bool lease_break_callback(struct file_lock *fl)
{
	kill_fasync(&fl->fl_fasync, SIGIO, FASYNC_POLL_MSG);
	return false;
}

void lease_setup(struct file_lock *fl, void **priv)
{
	struct file *filp = fl->fl_file;
	// priv carries ownership: it is cleared when the lease takes the entry, and left set when an
	// existing one was found, so fcntl_setlease then frees the spare.
	struct fasync_struct *fa = static_cast<struct fasync_struct *>(*priv);

	/* The prepared entry is used only when the file had none on this lease. */
	if (!fasync_insert_entry(fa->fa_fd, filp, &fl->fl_fasync, fa))
		*priv = nullptr;
	__f_setown(filp, task_pid(current), FOWN_PIDTYPE_PID, 0);
}

const struct lock_manager_operations lease_manager_ops = {
	.lm_compare_owner = nullptr,
	.lm_owner_key = nullptr,
	.lm_get_owner = nullptr,
	.lm_put_owner = nullptr,
	.lm_notify = nullptr,
	.lm_grant = nullptr,
	.lm_break = lease_break_callback,
	.lm_change = lease_modify,
	.lm_setup = lease_setup,
};

struct file_lock *lease_alloc(struct file *filp, long type)
{
	struct file_lock *fl;

	if ((unsigned long)type > F_UNLCK)
		return (struct file_lock *)ERR_PTR(-EINVAL);
	fl = locks_alloc_lock();
	if (!fl)
		return (struct file_lock *)ERR_PTR(-ENOMEM);
	fl->fl_owner = filp;
	fl->fl_pid = current->tgid;
	fl->fl_file = filp;
	fl->fl_flags = FL_LEASE;
	fl->fl_type = (unsigned char)type;
	fl->fl_start = 0;
	fl->fl_end = FL_OFFSET_MAX;
	fl->fl_lmops = &lease_manager_ops;
	return fl;
}

// 0 stands for no deadline. The signed difference stays right when jiffies wraps: a deadline 5
// ticks before the wrap, looked at 3 ticks after it, gives -8 and counts as past.
bool past_time(unsigned long then)
{
	return then && (long)(then - jiffies) < 0;
}

// The caller holds flc_lock and makes sure the context exists. The walk has to be the safe
// variant, as an expired break moves fl from this list to dispose.
void time_out_leases(struct inode *inode, struct list_head *dispose)
{
	struct file_lock_context *ctx = inode->i_flctx;
	struct file_lock *fl, *tmp;

	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list) {
		trace_time_out_leases(inode, fl);
		if (past_time(fl->fl_downgrade_time))
			lease_modify(fl, F_RDLCK, dispose);
		if (past_time(fl->fl_break_time))
			lease_modify(fl, F_UNLCK, dispose);
	}
}

// Layouts conflict only with layout breaks, and a delegation break leaves plain leases alone. Past
// that, two readers get along and a writer on either side conflicts.
bool leases_conflict(struct file_lock *lease, struct file_lock *breaker)
{
	if ((breaker->fl_flags & FL_LAYOUT) != (lease->fl_flags & FL_LAYOUT))
		return false;
	if ((breaker->fl_flags & FL_DELEG) && (lease->fl_flags & FL_LEASE))
		return false;
	return lease->fl_type == F_WRLCK || breaker->fl_type == F_WRLCK;
}

bool any_leases_conflict(struct inode *inode, struct file_lock *breaker)
{
	struct file_lock *fl;

	list_for_each_entry(fl, &inode->i_flctx->flc_lease, fl_list) {
		if (leases_conflict(fl, breaker))
			return true;
	}
	return false;
}

// Judges other openers by counts: a read lease needs a file without writers, and a write lease
// needs the caller's dentry and inode references to be the only ones. A dentry count of 2 already
// gives -EAGAIN.
int check_conflicting_open(struct dentry *dentry, long arg, unsigned int flags)
{
	struct inode *inode = d_inode(dentry);

	if (flags & FL_LAYOUT)
		return 0;
	/* The writers of a stacked file are counted on the underlying inode. */
	if (arg == F_RDLCK && atomic_read(&d_real_inode(dentry)->i_writecount) > 0)
		return -EAGAIN;
	if (arg == F_WRLCK && (__atomic_load_n(&dentry->d_lockref.count, __ATOMIC_RELAXED) > 1 ||
			       atomic_read(&inode->i_count) > 1))
		return -EAGAIN;
	return 0;
}

int generic_add_lease(struct file *filp, long arg, struct file_lock **flp, void **priv)
{
	// *flp stays the caller's record on failure, or when a lease already held is changed instead;
	// it is set to null only when the list has taken the record.
	struct file_lock *fl, *my_fl = nullptr, *lease = *flp;
	struct dentry *dentry = filp->f_path.dentry;
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx;
	bool is_deleg = lease->fl_flags & FL_DELEG;
	int error;
	LIST_HEAD(dispose);

	trace_generic_add_lease(inode, lease);
	ctx = locks_get_lock_context(inode, (int)arg);
	if (!ctx)
		return -ENOMEM;
	if (is_deleg) {
		/* A delegation never waits for the inode: it is refused instead. */
		if (!down_write_trylock(&inode->i_rwsem))
			return -EAGAIN;
		if (arg == F_WRLCK) {
			up_write(&inode->i_rwsem);
			WARN_ON_ONCE(1);
			return -EINVAL;
		}
	}

	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	time_out_leases(inode, &dispose);
	error = check_conflicting_open(dentry, arg, lease->fl_flags);
	if (error)
		goto out;

	error = -EAGAIN;
	list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
		if (fl->fl_file == filp && fl->fl_owner == lease->fl_owner) {
			my_fl = fl;
			continue;
		}
		// Another holder's lease rules out a write lease, and one being broken for a writer rules
		// out a new read lease, which would be in that writer's way.
		if (arg == F_WRLCK)
			goto out;
		if (fl->fl_flags & FL_UNLOCK_PENDING)
			goto out;
	}

	if (my_fl) {
		lease = my_fl;
		error = lease->fl_lmops->lm_change(lease, (int)arg, &dispose);
		if (error)
			goto out;
		goto out_setup;
	}

	error = -EINVAL;
	// leases_enable stops only new leases; changing one already held is handled above.
	if (!leases_enable)
		goto out;
	locks_insert_lock_ctx(lease, &ctx->flc_lease);
	/* Pairs with the barrier of break_lease: an opener that raced in is seen now. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	error = check_conflicting_open(dentry, arg, lease->fl_flags);
	if (error) {
		// Only unlinked, not deleted: the caller still owns the record and frees it.
		locks_unlink_lock_ctx(lease);
		goto out;
	}
	*flp = nullptr;
out_setup:
	error = 0;
	if (lease->fl_lmops->lm_setup)
		lease->fl_lmops->lm_setup(lease, priv);
out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	locks_dispose_list(&dispose);
	if (is_deleg)
		up_write(&inode->i_rwsem);
	return error;
}

int generic_delete_lease(struct file *filp, void *owner)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = locks_inode_context(inode);
	struct file_lock *fl, *victim = nullptr;
	int error = -EAGAIN;
	LIST_HEAD(dispose);

	if (!ctx)
		return error;
	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
		if (fl->fl_file == filp && fl->fl_owner == owner) {
			victim = fl;
			break;
		}
	}
	trace_generic_delete_lease(inode, victim);
	if (victim)
		error = victim->fl_lmops->lm_change(victim, F_UNLCK, &dispose);
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	locks_dispose_list(&dispose);
	return error;
}

} // namespace

// The caller holds flc_lock. After F_UNLCK fl must not be used unless dispose was given, since a
// null dispose frees the record at once. Breakers are woken on any accepted change and look again
// for conflicts themselves.
int lease_modify(struct file_lock *fl, int arg, struct list_head *dispose)
{
	if ((unsigned int)arg > F_UNLCK)
		return -EINVAL;
	fl->fl_type = (unsigned char)arg;
	if (arg == F_RDLCK) {
		/* The downgrade is done: its deadline must not strike a write lease taken later. */
		fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
		fl->fl_downgrade_time = 0;
	} else if (arg == F_UNLCK)
		fl->fl_flags &= ~(FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
	locks_wake_up_blocks(fl);
	if (arg == F_UNLCK) {
		struct file *filp = fl->fl_file;

		f_delown(filp);
		filp->f_owner.signum = 0;
		fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
		if (fl->fl_fasync) {
			printk(KERN_ERR "locks_delete_lock: fasync == %p\n", fl->fl_fasync);
			fl->fl_fasync = nullptr;
		}
		locks_delete_lock_ctx(fl, dispose);
	}
	return 0;
}
EXPORT_SYMBOL(lease_modify);

/* Remove the leases taken through filp; its last reference is going. */
void locks_remove_leases_of(struct file *filp, struct file_lock_context *ctx)
{
	struct file_lock *fl, *tmp;
	LIST_HEAD(dispose);

	if (list_empty_careful(&ctx->flc_lease))
		return;
	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list) {
		if (fl->fl_file == filp)
			lease_modify(fl, F_UNLCK, &dispose);
	}
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	locks_dispose_list(&dispose);
}

// new_fl is never put on flc_lease: it stands for the opener in conflict tests and is what the
// opener sleeps on. mode gives the kind of access, and type replaces the record's flags, which
// leases_conflict compares.
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type)
{
	struct file_lock_context *ctx;
	struct file_lock *new_fl, *fl, *tmp;
	unsigned long break_time;
	int break_secs;
	bool want_write = (mode & O_ACCMODE) != O_RDONLY;
	long error = 0;
	LIST_HEAD(dispose);

	new_fl = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
	if (IS_ERR(new_fl))
		return (int)PTR_ERR(new_fl);
	new_fl->fl_flags = type;

	ctx = locks_inode_context(inode);
	if (!ctx) {
		WARN_ON_ONCE(1);
		goto free_lock;
	}

	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	time_out_leases(inode, &dispose);
	if (!any_leases_conflict(inode, new_fl))
		goto out;

	/* Read once: a concurrent write of a value of 0 or less must not be multiplied as a huge one. */
	break_secs = READ_ONCE(lease_break_time);
	break_time = 0;
	if (break_secs > 0) {
		// With 45 seconds the deadline lies 45 * HZ ticks ahead. A sum that wraps to exactly 0 is
		// moved to 1, because 0 means no deadline.
		break_time = jiffies + (unsigned long)break_secs * HZ;
		if (break_time == 0)
			break_time++;
	}
	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list) {
		if (!leases_conflict(fl, new_fl))
			continue;
		if (want_write) {
			// A break already under way keeps its first deadline, so later openers cannot prolong
			// it. A writer still tightens a pending downgrade into an unlock, but a reader is
			// content with either kind.
			if (fl->fl_flags & FL_UNLOCK_PENDING)
				continue;
			fl->fl_flags |= FL_UNLOCK_PENDING;
			fl->fl_break_time = break_time;
		} else {
			if (lease_breaking(fl))
				continue;
			fl->fl_flags |= FL_DOWNGRADE_PENDING;
			fl->fl_downgrade_time = break_time;
		}
		if (fl->fl_lmops->lm_break(fl))
			locks_delete_lock_ctx(fl, &dispose);
	}

	if (list_empty(&ctx->flc_lease))
		goto out;
	// The break has been started and the signal sent even for a non-blocking opener, which may
	// then try again later.
	if (mode & O_NONBLOCK) {
		trace_break_lease_noblock(inode, new_fl);
		error = -EAGAIN;
		goto out;
	}

restart:
	fl = list_first_entry(&ctx->flc_lease, struct file_lock, fl_list);
	break_time = fl->fl_break_time;
	if (break_time != 0)
		break_time -= jiffies;
	// A deadline of 1000 seen at tick 1005 gives -5. Such an overdue lease, or one with no
	// fl_break_time, gets a wait of one tick, since the timeout must be positive.
	if (break_time == 0 || (long)break_time < 0)
		break_time = 1;
	// Queueing under flc_lock means the lease cannot be changed between the conflict test and the
	// sleep without waking new_fl. Both locks are dropped for the sleep, so the list has to be
	// examined afresh afterwards.
	locks_insert_block(fl, new_fl);
	trace_break_lease_block(inode, new_fl);
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	locks_dispose_list(&dispose);
	error = wait_event_interruptible_timeout(new_fl->fl_wait, !locks_still_blocked(new_fl),
						 (long)break_time);
	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	trace_break_lease_unblock(inode, new_fl);
	// After a timeout or signal new_fl may still be queued, and it must be off before it is queued
	// again or freed.
	locks_delete_block(new_fl);
	if (error >= 0) {
		/* Timed out: the overdue lease goes (or is downgraded) now. */
		if (error == 0)
			time_out_leases(inode, &dispose);
		if (any_leases_conflict(inode, new_fl))
			goto restart;
		error = 0;
	}
out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	locks_dispose_list(&dispose);
free_lock:
	locks_free_lock(new_fl);
	return (int)error;
}
EXPORT_SYMBOL(__break_lease);

void lease_get_mtime(struct inode *inode, struct timespec64 *time)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	bool has_write_lease = false;

	if (ctx && !list_empty_careful(&ctx->flc_lease)) {
		SpinLock guard(ctx->flc_lock);
		struct file_lock *fl = list_first_entry_or_null(&ctx->flc_lease, struct file_lock, fl_list);

		has_write_lease = fl && fl->fl_type == F_WRLCK;
	}
	/* The holder of a write lease may be writing: its time is now. */
	if (has_write_lease)
		*time = current_time(inode);
	else
		*time = inode->i_mtime;
}
EXPORT_SYMBOL(lease_get_mtime);

int fcntl_getlease(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = locks_inode_context(inode);
	struct file_lock *fl;
	int type = F_UNLCK;
	LIST_HEAD(dispose);

	if (ctx && !list_empty_careful(&ctx->flc_lease)) {
		percpu_down_read(&file_rwsem);
		spin_lock(&ctx->flc_lock);
		time_out_leases(inode, &dispose);
		list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
			if (fl->fl_file != filp)
				continue;
			// Reports the type the lease is being reduced to, so a holder asking after SIGIO
			// learns how far it must go down.
			type = target_leasetype(fl);
			break;
		}
		spin_unlock(&ctx->flc_lock);
		percpu_up_read(&file_rwsem);
		locks_dispose_list(&dispose);
	}
	return type;
}

int generic_setlease(struct file *filp, long arg, struct file_lock **flp, void **priv)
{
	struct inode *inode = file_inode(filp);
	int error;

	if (!uid_eq(current_fsuid(), inode->i_uid) && !capable(CAP_LEASE))
		return -EACCES;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	error = security_file_lock(filp, (unsigned int)arg);
	if (error)
		return error;
	switch (arg) {
	case F_UNLCK:
		return generic_delete_lease(filp, *priv);
	case F_RDLCK:
	case F_WRLCK:
		if (!(*flp)->fl_lmops->lm_break) {
			WARN_ON_ONCE(1);
			return -ENOLCK;
		}
		return generic_add_lease(filp, arg, flp, priv);
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL(generic_setlease);

int vfs_setlease(struct file *filp, long arg, struct file_lock **lease, void **priv)
{
	if (filp->f_op->setlease && !(file_inode(filp)->i_sb->s_flags & SB_NOREMOTELOCK))
		return filp->f_op->setlease(filp, arg, lease, priv);
	return generic_setlease(filp, arg, lease, priv);
}
EXPORT_SYMBOL_GPL(vfs_setlease);

int fcntl_setlease(unsigned int fd, struct file *filp, long arg)
{
	struct file_lock *fl;
	struct fasync_struct *new_fa;
	void *priv;
	int error;

	if (arg == F_UNLCK) {
		priv = filp;
		return vfs_setlease(filp, F_UNLCK, nullptr, &priv);
	}
	fl = lease_alloc(filp, arg);
	if (IS_ERR(fl))
		return (int)PTR_ERR(fl);
	new_fa = fasync_alloc();
	if (!new_fa) {
		locks_free_lock(fl);
		return -ENOMEM;
	}
	new_fa->fa_fd = (int)fd;
	priv = new_fa;
	error = vfs_setlease(filp, arg, &fl, &priv);
	// What generic_add_lease took over it set to null; what is left, after a failure or a change
	// to an existing lease, is freed here.
	if (fl)
		locks_free_lock(fl);
	if (priv)
		fasync_free(static_cast<struct fasync_struct *>(priv));
	return error;
}

/* Mandatory locking. */

int locks_mandatory_locked(struct file *file)
{
	// A record lock held by an owner other than this process or this open file gives -EAGAIN,
	// whatever its type or range.
	struct inode *inode = file_inode(file);
	struct file_lock_context *ctx = locks_inode_context(inode);
	fl_owner_t owner = current->files;
	struct file_lock *fl;
	int ret = 0;

	if (!ctx || list_empty_careful(&ctx->flc_posix))
		return 0;
	SpinLock guard(ctx->flc_lock);
	list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
		if (fl->fl_owner != owner && fl->fl_owner != file) {
			ret = -EAGAIN;
			break;
		}
	}
	return ret;
}

int locks_mandatory_area(struct inode *inode, struct file *filp, loff_t start, loff_t end,
			 unsigned char type)
{
	struct file_lock fl;
	bool sleep = false;
	int error;

	locks_init_lock(&fl);
	fl.fl_pid = current->tgid;
	fl.fl_file = filp;
	// FL_ACCESS makes posix_lock_inode test for conflicts without recording a lock. Access is
	// allowed if either owner tried below, the open file or the process, meets no conflict.
	fl.fl_flags = FL_POSIX | FL_ACCESS;
	if (filp && !(filp->f_flags & O_NONBLOCK))
		sleep = true;
	fl.fl_type = type;
	fl.fl_start = start;
	fl.fl_end = end;

	for (;;) {
		if (filp) {
			/* Only the file's own record locks overlap: nothing binds this access. */
			fl.fl_owner = filp;
			// The first try must not queue, as the conflict may be with the process's own lock;
			// only the second try may sleep.
			fl.fl_flags &= ~FL_SLEEP;
			error = posix_lock_inode(inode, &fl, nullptr);
			if (!error)
				break;
		}
		if (sleep)
			fl.fl_flags |= FL_SLEEP;
		fl.fl_owner = current->files;
		error = posix_lock_inode(inode, &fl, nullptr);
		if (error != FILE_LOCK_DEFERRED)
			break;
		error = wait_event_interruptible(fl.fl_wait, !locks_still_blocked(&fl));
		if (!error) {
			/* The mode may have changed while this waited. */
			if (__mandatory_lock(inode))
				continue;
		}
		locks_delete_block(&fl);
		break;
	}
	return error;
}
EXPORT_SYMBOL(locks_mandatory_area);
