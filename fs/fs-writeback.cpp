/*
 * Inode writeback: the dirty state of inodes, the four inode lists of a
 * writeback context, the writing of one inode, and the flusher that writes
 * a context's inodes in passes (periodic, background, for memory, for sync).
 *
 * Lists: b_dirty holds inodes with page or metadata dirt, newest at the
 * head; a pass moves the expired ones to b_io and takes them from its tail;
 * an inode that still has work after its slice goes to b_more_io, which the
 * next selection puts back in front of b_io; b_dirty_time holds inodes whose
 * only dirt is their timestamps. All four are guarded by the context's
 * list_lock, taken before an inode's i_lock.
 *
 * I_SYNC marks an inode being written: only its holder moves the inode
 * between lists, and waiters sleep on bit __I_SYNC of i_state.
 */
#include <varno/fs.h>
#include <varno/writeback.h>
#include <varno/backing-dev.h>
#include <varno/pagemap.h>
#include <varno/dcache.h>
#include <varno/sched.h>
#include <varno/wait.h>
#include <varno/wait_bit.h>
#include <varno/workqueue.h>
#include <varno/rwsem.h>
#include <varno/rcupdate.h>
#include <varno/rculist.h>
#include <varno/device.h>
#include <varno/slab.h>
#include <varno/jiffies.h>
#include <varno/vmstat.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/mutex.h>
#include <varno/export.h>
#include <varno/blkdev.h>
#include <varno/trace_events_writeback.h>
#include "internal.h"

DEFINE_TRACE(writeback_queue);
DEFINE_TRACE(writeback_exec);
DEFINE_TRACE(writeback_start);
DEFINE_TRACE(writeback_written);
DEFINE_TRACE(writeback_wait);
DEFINE_TRACE(writeback_pages_written);
DEFINE_TRACE(writeback_nowork);
DEFINE_TRACE(writeback_wake_background);
DEFINE_TRACE(writeback_queue_io);
DEFINE_TRACE(writeback_sb_inodes_requeue);
DEFINE_TRACE(writeback_single_inode_start);
DEFINE_TRACE(writeback_single_inode);
DEFINE_TRACE(writeback_write_inode_start);
DEFINE_TRACE(writeback_write_inode);
DEFINE_TRACE(writeback_mark_inode_dirty);
DEFINE_TRACE(writeback_dirty_inode_start);
DEFINE_TRACE(writeback_dirty_inode);
DEFINE_TRACE(writeback_dirty_inode_enqueue);
DEFINE_TRACE(writeback_lazytime);

/* The least a non-integrity slice of one inode is (and its granularity). */
#define MIN_WRITEBACK_PAGES 1024L

/* A pass hands the processor back after this long once it made progress. */
#define WRITEBACK_SLICE_TICKS (HZ / 10UL)

static inline struct inode *wb_inode(struct list_head *head)
{
	return list_entry(head, struct inode, i_io_list);
}

/* ---- the dirty-I/O state of a context ---- */

/* list_lock held: the first inode on b_dirty, b_io or b_more_io makes the context dirty. */
static bool wb_io_lists_populated(struct bdi_writeback *wb)
{
	if (wb_has_dirty_io(wb))
		return false;
	set_bit(WB_has_dirty_io, &wb->state);
	WARN_ON_ONCE(!wb->avg_write_bandwidth);
	atomic_long_add((long)wb->avg_write_bandwidth, &wb->bdi->tot_write_bandwidth);
	return true;
}

/* list_lock held: the context is clean again once those three lists are empty. */
static void wb_io_lists_depopulated(struct bdi_writeback *wb)
{
	if (wb_has_dirty_io(wb) && list_empty(&wb->b_dirty) && list_empty(&wb->b_io) &&
	    list_empty(&wb->b_more_io)) {
		clear_bit(WB_has_dirty_io, &wb->state);
		WARN_ON_ONCE(atomic_long_add_return(-(long)wb->avg_write_bandwidth,
						    &wb->bdi->tot_write_bandwidth) < 0);
	}
}

/*
 * Moves the inode to the head of one of the context's lists. Returns whether
 * this made the context dirty (never for b_dirty_time, which holds no I/O).
 */
bool inode_io_list_move_locked(struct inode *inode, struct bdi_writeback *wb, struct list_head *head)
{
	lockdep_assert_held(&wb->list_lock);

	list_move(&inode->i_io_list, head);
	if (head != &wb->b_dirty_time)
		return wb_io_lists_populated(wb);
	wb_io_lists_depopulated(wb);
	return false;
}

void inode_io_list_del_locked(struct inode *inode, struct bdi_writeback *wb)
{
	lockdep_assert_held(&wb->list_lock);

	list_del_init(&inode->i_io_list);
	wb_io_lists_depopulated(wb);
}

void inode_io_list_del(struct inode *inode)
{
	struct bdi_writeback *wb;

	wb = inode_to_wb_and_lock_list(inode);
	inode_io_list_del_locked(inode, wb);
	spin_unlock(&wb->list_lock);
}

/*
 * Puts the inode back on b_dirty. Its dirtied_when may not be older than the
 * newest inode there, or b_dirty would stop being ordered by age: then it
 * counts as dirtied now.
 */
static void redirty_tail(struct inode *inode, struct bdi_writeback *wb)
{
	if (!list_empty(&wb->b_dirty)) {
		struct inode *newest = wb_inode(wb->b_dirty.next);

		if (time_before(inode->dirtied_when, newest->dirtied_when))
			inode->dirtied_when = jiffies;
	}
	inode_io_list_move_locked(inode, wb, &wb->b_dirty);
}

/* The inode has more to write in this round: b_more_io. */
static void requeue_io(struct inode *inode, struct bdi_writeback *wb)
{
	inode_io_list_move_locked(inode, wb, &wb->b_more_io);
}

/* i_lock held: the writer is done with the inode. */
static void inode_sync_complete(struct inode *inode)
{
	inode->i_state &= ~I_SYNC;
	inode_add_lru(inode);
	smp_mb();
	wake_up_bit(&inode->i_state, __I_SYNC);
}

static bool inode_dirtied_after(struct inode *inode, unsigned long t)
{
	return time_after(inode->dirtied_when, t);
}

/*
 * Moves the expired inodes of one list to another, oldest first, keeping
 * each super block's inodes together at the destination so that a pass
 * over all super blocks takes each s_umount once.
 */
static int move_expired_inodes(struct list_head *delaying_queue, struct list_head *dispatch_queue,
			       bool is_dirty_time, struct wb_writeback_work *work)
{
	unsigned long *older_than_this = nullptr;
	unsigned long expire_time;
	LIST_HEAD(tmp);
	struct list_head *pos, *node;
	struct super_block *sb = nullptr;
	struct inode *inode;
	bool do_sb_sort = false;
	int moved = 0;

	if (is_dirty_time) {
		if (!work->for_sync) {
			expire_time = jiffies - (unsigned long)dirtytime_expire_interval * HZ;
			older_than_this = &expire_time;
		}
	} else {
		older_than_this = work->older_than_this;
	}

	while (!list_empty(delaying_queue)) {
		inode = wb_inode(delaying_queue->prev);
		if (older_than_this && inode_dirtied_after(inode, *older_than_this))
			break;
		list_move(&inode->i_io_list, &tmp);
		moved++;
		if (is_dirty_time) {
			SpinLock guard(inode->i_lock);
			inode->i_state |= I_DIRTY_TIME_EXPIRED;
		}
		/* Block-device inodes share one pseudo super block: they do not make a pass mixed. */
		if (sb_is_blkdev_sb(inode->i_sb))
			continue;
		if (sb && sb != inode->i_sb)
			do_sb_sort = true;
		sb = inode->i_sb;
	}

	if (!do_sb_sort) {
		list_splice(&tmp, dispatch_queue);
		return moved;
	}

	while (!list_empty(&tmp)) {
		sb = wb_inode(tmp.prev)->i_sb;
		for (pos = tmp.prev; pos != &tmp; pos = node) {
			node = pos->prev;
			inode = wb_inode(pos);
			if (inode->i_sb == sb)
				list_move(&inode->i_io_list, dispatch_queue);
		}
	}
	return moved;
}

/*
 * Selects the inodes of a pass (list_lock held): what b_more_io kept from
 * the last round goes first, then the expired inodes of b_dirty and, after
 * their own, longer interval (or always for sync), of b_dirty_time.
 */
static void queue_io(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	int moved;

	lockdep_assert_held(&wb->list_lock);
	list_splice_init(&wb->b_more_io, &wb->b_io);
	moved = move_expired_inodes(&wb->b_dirty, &wb->b_io, false, work);
	moved += move_expired_inodes(&wb->b_dirty_time, &wb->b_io, true, work);
	if (moved)
		wb_io_lists_populated(wb);
	trace_writeback_queue_io(wb, work, moved);
}

static int write_inode(struct inode *inode, struct writeback_control *wbc)
{
	const struct super_operations *op = inode->i_sb->s_op;

	if (op && op->write_inode && !is_bad_inode(inode)) {
		trace_writeback_write_inode_start(inode, wbc);
		int ret = op->write_inode(inode, wbc);
		trace_writeback_write_inode(inode, wbc);
		return ret;
	}
	return 0;
}

/* i_lock held, and held again on return: sleeps until I_SYNC is clear. */
static void __inode_wait_for_writeback(struct inode *inode)
{
	DEFINE_WAIT_BIT(wq, &inode->i_state, __I_SYNC);
	wait_queue_head_t *wqh = bit_waitqueue(&inode->i_state, __I_SYNC);

	while (inode->i_state & I_SYNC) {
		spin_unlock(&inode->i_lock);
		__wait_on_bit(wqh, &wq, bit_wait, TASK_UNINTERRUPTIBLE);
		spin_lock(&inode->i_lock);
	}
}

void inode_wait_for_writeback(struct inode *inode)
{
	SpinLock guard(inode->i_lock);
	__inode_wait_for_writeback(inode);
}

/*
 * Drops a live inode's writeback context for an owner that is done with it
 * (the last close of a block device, whose context may go with its disk).
 * The flusher may still hold the inode: it cleans it before it takes the
 * context's list lock again to requeue it, and finds the context through
 * i_wb then. So a write-out under way (I_SYNC) is waited for first, and the
 * inode leaves the context's lists with both locks held, so that no flusher
 * meets it without a context afterwards. A later dirtying attaches afresh.
 */
void inode_wait_and_detach_wb(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	for (;;) {
		__inode_wait_for_writeback(inode);
		if (!inode->i_wb) {
			spin_unlock(&inode->i_lock);
			return;
		}
		struct bdi_writeback *wb = locked_inode_to_wb_and_lock_list(inode);

		spin_lock(&inode->i_lock);
		/* Taken up again from a list while i_lock was dropped. */
		if (inode->i_state & I_SYNC) {
			spin_unlock(&wb->list_lock);
			continue;
		}
		if (!list_empty(&inode->i_io_list))
			inode_io_list_del_locked(inode, wb);
		__atomic_store_n(&inode->i_wb, nullptr, __ATOMIC_RELEASE);
		spin_unlock(&inode->i_lock);
		spin_unlock(&wb->list_lock);
		wb_put(wb);
		return;
	}
}

/*
 * Entered with i_lock held, returns with it dropped: sleeps once if the
 * inode is being written. The caller looks at the inode again afterwards,
 * which may be freed by then.
 */
static void inode_sleep_on_writeback(struct inode *inode)
{
	DEFINE_WAIT(wait);
	wait_queue_head_t *wqh = bit_waitqueue(&inode->i_state, __I_SYNC);
	bool sleep;

	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	sleep = inode->i_state & I_SYNC;
	spin_unlock(&inode->i_lock);
	if (sleep)
		schedule();
	finish_wait(wqh, &wait);
}

/*
 * Where the flusher leaves an inode it has written (list_lock and i_lock
 * held). An inode with pages left after its slice waits on b_more_io for
 * the next round; one that was blocked goes back to b_dirty to wait for the
 * next expiry.
 */
static void requeue_inode(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc)
{
	if (inode->i_state & I_FREEING)
		return;

	/* Written in one go: pages dirtied since then wait for the next pass. */
	if ((inode->i_state & I_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
		inode->dirtied_when = jiffies;

	if (wbc->pages_skipped) {
		redirty_tail(inode, wb);
		return;
	}

	if (mapping_tagged(inode->i_mapping, TAG_DIRTY)) {
		if (wbc->nr_to_write <= 0)
			requeue_io(inode, wb);
		else
			redirty_tail(inode, wb);
	} else if (inode->i_state & I_DIRTY) {
		/* The file system dirtied it again while it was written. */
		redirty_tail(inode, wb);
	} else if (inode->i_state & I_DIRTY_TIME) {
		inode->dirtied_when = jiffies;
		inode_io_list_move_locked(inode, wb, &wb->b_dirty_time);
	} else {
		inode_io_list_del_locked(inode, wb);
	}
}

/*
 * Writes the inode's pages, then, when its metadata is dirty, the inode
 * itself. The caller holds I_SYNC; the inode's list is the caller's
 * business.
 */
static int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
	struct address_space *mapping = inode->i_mapping;
	const long nr_to_write = wbc->nr_to_write;
	unsigned long dirty;
	int ret;

	WARN_ON(!(inode->i_state & I_SYNC));

	trace_writeback_single_inode_start(inode, wbc, (unsigned long)nr_to_write);

	ret = do_writepages(mapping, wbc);

	/*
	 * An integrity write waits for the pages before the metadata, so that
	 * the inode written covers data on the device. Sync waits for all pages
	 * of the file system afterwards instead.
	 */
	if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
		int err = filemap_fdatawait(mapping);

		if (ret == 0)
			ret = err;
	}

	/*
	 * Timestamps due for writing (an integrity write, or kept longer than
	 * their interval) become metadata dirt of this very write: the file
	 * system hears of them through dirty_inode first, and the inode is not
	 * left dirty by them once written, to be written again.
	 */
	spin_lock(&inode->i_lock);
	bool times_due = (inode->i_state & I_DIRTY_TIME) &&
			 (wbc->sync_mode == WB_SYNC_ALL || (inode->i_state & I_DIRTY_TIME_EXPIRED) ||
			  time_after(jiffies, inode->dirtied_time_when +
						      (unsigned long)dirtytime_expire_interval * HZ));
	spin_unlock(&inode->i_lock);
	if (times_due) {
		trace_writeback_lazytime(inode);
		mark_inode_dirty_sync(inode);
	}

	spin_lock(&inode->i_lock);
	dirty = inode->i_state & I_DIRTY;
	if (!(inode->i_state & I_DIRTY_TIME))
		inode->i_state &= ~I_DIRTY_TIME_EXPIRED;
	inode->i_state &= ~dirty;

	/*
	 * Pairs with the barrier in __mark_inode_dirty: either a page dirtied
	 * now sees the cleared bits and queues the inode again, or the tag is
	 * seen here and I_DIRTY_PAGES stays.
	 */
	smp_mb();
	if (mapping_tagged(mapping, TAG_DIRTY))
		inode->i_state |= I_DIRTY_PAGES;
	spin_unlock(&inode->i_lock);

	if (dirty & ~I_DIRTY_PAGES) {
		int err = write_inode(inode, wbc);

		if (ret == 0)
			ret = err;
	}
	trace_writeback_single_inode(inode, wbc, (unsigned long)nr_to_write);
	return ret;
}

/*
 * list_lock and i_lock held: an inode dirtied while it was written, at a
 * time it was on no list (clean, with pages still under writeback) or on
 * b_dirty_time for its timestamps alone. The
 * dirtying left its queueing to the writer, as it does for the flusher's
 * inodes; queued as __mark_inode_dirty would have. Returns whether the
 * context's periodic flush is to be armed.
 */
static bool queue_redirtied_inode(struct inode *inode, struct bdi_writeback *wb)
{
	/* Those the dirtying would not have queued either. */
	if ((inode->i_state & I_FREEING) || (!S_ISBLK(inode->i_mode) && inode_unhashed(inode)))
		return false;
	inode->dirtied_when = jiffies;
	if (!(inode->i_state & I_DIRTY)) {
		inode->dirtied_time_when = jiffies;
		inode_io_list_move_locked(inode, wb, &wb->b_dirty_time);
		return false;
	}
	return inode_io_list_move_locked(inode, wb, &wb->b_dirty) && bdi_cap_writeback_dirty(wb->bdi);
}

/*
 * list_lock held, the inode on one of the context's lists: whether that is
 * b_dirty_time. Found by walking to the list's head; only asked for an inode
 * that had no dirt but timestamps when its write began.
 */
static bool inode_on_dirty_time_list(struct inode *inode, struct bdi_writeback *wb)
{
	struct list_head *pos = inode->i_io_list.next;

	while (pos != &wb->b_dirty_time && pos != &wb->b_dirty && pos != &wb->b_io && pos != &wb->b_more_io)
		pos = pos->next;
	return pos == &wb->b_dirty_time;
}

/*
 * Writes one inode for a caller outside the flusher (fsync, sync of one
 * inode, the last iput of a dying super block). The inode stays on its list
 * unless it ends up clean; one that was on none, or on b_dirty_time with
 * timestamps alone, is queued on b_dirty if it was dirtied meanwhile (the
 * dirtying left that to the writer, and b_dirty_time is not looked at for
 * as long as timestamps may wait).
 */
static int writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
	struct bdi_writeback *wb = nullptr;
	bool wakeup_bdi = false;
	bool had_dirt;
	int ret = 0;

	spin_lock(&inode->i_lock);
	if (!atomic_read(&inode->i_count))
		WARN_ON(!(inode->i_state & (I_WILL_FREE | I_FREEING)));
	else
		WARN_ON(inode->i_state & I_WILL_FREE);

	if (inode->i_state & I_SYNC) {
		if (wbc->sync_mode != WB_SYNC_ALL)
			goto out;
		__inode_wait_for_writeback(inode);
	}
	WARN_ON(inode->i_state & I_SYNC);

	/* A clean inode may still have pages under writeback that an integrity write waits for. */
	if (!(inode->i_state & I_DIRTY_ALL) &&
	    (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(inode->i_mapping, TAG_WRITEBACK)))
		goto out;

	had_dirt = inode->i_state & I_DIRTY;
	inode->i_state |= I_SYNC;
	wbc_attach_and_unlock_inode(wbc, inode);

	ret = __writeback_single_inode(inode, wbc);

	wbc_detach_inode(wbc);

	if (inode->i_wb) {
		wb = inode_to_wb_and_lock_list(inode);
		spin_lock(&inode->i_lock);
		if (!(inode->i_state & I_DIRTY_ALL))
			inode_io_list_del_locked(inode, wb);
		else if (list_empty(&inode->i_io_list))
			wakeup_bdi = queue_redirtied_inode(inode, wb);
		else if (!had_dirt && (inode->i_state & I_DIRTY) && inode_on_dirty_time_list(inode, wb))
			wakeup_bdi = queue_redirtied_inode(inode, wb);
		spin_unlock(&wb->list_lock);
	} else {
		/* Never dirtied through __mark_inode_dirty: on no list. */
		spin_lock(&inode->i_lock);
	}
	inode_sync_complete(inode);
	spin_unlock(&inode->i_lock);
	if (wakeup_bdi)
		wb_wakeup_delayed(wb);
	return ret;
out:
	spin_unlock(&inode->i_lock);
	return ret;
}

int sync_inode(struct inode *inode, struct writeback_control *wbc)
{
	return writeback_single_inode(inode, wbc);
}
EXPORT_SYMBOL(sync_inode);

int sync_inode_metadata(struct inode *inode, int wait)
{
	struct writeback_control wbc = {};

	wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.nr_to_write = 0; /* metadata only */
	return sync_inode(inode, &wbc);
}
EXPORT_SYMBOL(sync_inode_metadata);

int write_inode_now(struct inode *inode, int sync)
{
	struct writeback_control wbc = {};

	wbc.nr_to_write = LONG_MAX;
	wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	if (!mapping_cap_writeback_dirty(inode->i_mapping))
		wbc.nr_to_write = 0;

	return writeback_single_inode(inode, &wbc);
}
EXPORT_SYMBOL(write_inode_now);

/* ---- dirtying an inode ---- */

static void block_dump___mark_inode_dirty(struct inode *inode)
{
	struct dentry *dentry;
	const char *name = "?";

	if (!inode->i_ino && !strcmp(inode->i_sb->s_id, "bdev"))
		return;

	dentry = d_find_alias(inode);
	if (dentry) {
		spin_lock(&dentry->d_lock);
		name = (const char *)dentry->d_name.name;
	}
	printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, task_pid_nr(current),
	       inode->i_ino, name, inode->i_sb->s_id);
	if (dentry) {
		spin_unlock(&dentry->d_lock);
		dput(dentry);
	}
}

void __mark_inode_dirty(struct inode *inode, int flags)
{
	const int inode_bits = I_DIRTY_SYNC | I_DIRTY_DATASYNC;
	struct super_block *sb = inode->i_sb;
	bool dirtytime;

	trace_writeback_mark_inode_dirty(inode, flags);

	if (flags & (inode_bits | I_DIRTY_TIME)) {
		trace_writeback_dirty_inode_start(inode, flags);
		if (sb->s_op && sb->s_op->dirty_inode)
			sb->s_op->dirty_inode(inode, flags);
		trace_writeback_dirty_inode(inode, flags);
	}

	/* Dirty metadata covers the timestamps. */
	if (flags & inode_bits)
		flags &= ~I_DIRTY_TIME;
	dirtytime = flags & I_DIRTY_TIME;

	/* Pairs with the barrier in __writeback_single_inode. */
	smp_mb();
	if ((inode->i_state & (unsigned long)flags) == (unsigned long)flags ||
	    (dirtytime && (inode->i_state & inode_bits)))
		return;

	if (unlikely(block_dump))
		block_dump___mark_inode_dirty(inode);

	spin_lock(&inode->i_lock);
	if (dirtytime && (inode->i_state & inode_bits))
		goto out_unlock_inode;
	if ((inode->i_state & (unsigned long)flags) != (unsigned long)flags) {
		const unsigned long was_dirty = inode->i_state & I_DIRTY;

		inode_attach_wb(inode, nullptr);

		if (flags & inode_bits)
			inode->i_state &= ~I_DIRTY_TIME;
		inode->i_state |= (unsigned long)flags;

		/* Being written: the writer puts it on the right list afterwards. */
		if (inode->i_state & I_SYNC)
			goto out_unlock_inode;

		/* Only hashed inodes are written back (block-device inodes are never hashed). */
		if (!S_ISBLK(inode->i_mode) && inode_unhashed(inode))
			goto out_unlock_inode;
		if (inode->i_state & I_FREEING)
			goto out_unlock_inode;

		/* Already on b_dirty: it keeps its place so that b_dirty stays ordered by age. */
		if (!was_dirty) {
			struct bdi_writeback *wb;
			struct list_head *dirty_list;
			bool wakeup_bdi;

			wb = locked_inode_to_wb_and_lock_list(inode);

			WARN(bdi_cap_writeback_dirty(wb->bdi) && !test_bit(WB_registered, &wb->state),
			     "bdi-%s not registered\n", wb->bdi->name);

			inode->dirtied_when = jiffies;
			if (dirtytime)
				inode->dirtied_time_when = jiffies;

			if (inode->i_state & I_DIRTY)
				dirty_list = &wb->b_dirty;
			else
				dirty_list = &wb->b_dirty_time;

			wakeup_bdi = inode_io_list_move_locked(inode, wb, dirty_list);
			spin_unlock(&wb->list_lock);
			trace_writeback_dirty_inode_enqueue(inode);

			/* The first dirty inode of the context arms its periodic flush. */
			if (bdi_cap_writeback_dirty(wb->bdi) && wakeup_bdi)
				wb_wakeup_delayed(wb);
			return;
		}
	}
out_unlock_inode:
	spin_unlock(&inode->i_lock);
}
EXPORT_SYMBOL(__mark_inode_dirty);

/* ---- flusher work items ---- */

static void finish_writeback_work(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	struct wb_completion *done = work->done;

	if (work->auto_free)
		kfree(work);
	if (done && atomic_dec_and_test(&done->cnt))
		wake_up_all(&wb->bdi->wb_waitq);
}

void wb_queue_work(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	trace_writeback_queue(wb, work);

	if (work->done)
		atomic_inc(&work->done->cnt);

	spin_lock_bh(&wb->work_lock);
	if (test_bit(WB_registered, &wb->state)) {
		list_add_tail(&work->list, &wb->work_list);
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
	} else {
		/* A context being shut down takes no work: done at once. */
		finish_writeback_work(wb, work);
	}
	spin_unlock_bh(&wb->work_lock);
}

/* Drops the waiter's own count and sleeps until every queued item is done. */
static void wb_wait_for_completion(struct backing_dev_info *bdi, struct wb_completion *done)
{
	atomic_dec(&done->cnt);
	wait_event(bdi->wb_waitq, !atomic_read(&done->cnt));
}

static void wb_wakeup(struct bdi_writeback *wb)
{
	spin_lock_bh(&wb->work_lock);
	if (test_bit(WB_registered, &wb->state))
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
	spin_unlock_bh(&wb->work_lock);
}

long wb_split_bdi_pages(struct bdi_writeback *wb, long nr_pages)
{
	unsigned long this_bw = wb->avg_write_bandwidth;
	unsigned long tot_bw = (unsigned long)atomic_long_read(&wb->bdi->tot_write_bandwidth);
	u32 divisor = (u32)tot_bw;

	if (nr_pages == LONG_MAX)
		return LONG_MAX;
	if (!tot_bw || this_bw >= tot_bw || !divisor)
		return nr_pages;
	return (long)DIV_ROUND_UP((u64)nr_pages * this_bw, (u64)divisor);
}

void wb_start_writeback(struct bdi_writeback *wb, long nr_pages, bool range_cyclic, enum wb_reason reason)
{
	struct wb_writeback_work *work;

	if (!wb_has_dirty_io(wb))
		return;

	work = (struct wb_writeback_work *)kzalloc(sizeof(*work), GFP_NOWAIT | __GFP_NOMEMALLOC | __GFP_NOWARN);
	if (!work) {
		/* The flusher does its own checks when it runs. */
		trace_writeback_nowork(wb);
		wb_wakeup(wb);
		return;
	}
	work->sync_mode = WB_SYNC_NONE;
	work->nr_pages = nr_pages;
	work->range_cyclic = range_cyclic;
	work->reason = reason;
	work->auto_free = 1;
	wb_queue_work(wb, work);
}

void wb_start_background_writeback(struct bdi_writeback *wb)
{
	trace_writeback_wake_background(wb);
	wb_wakeup(wb);
}

/* Dirty pages, and the dirty inodes whose metadata alone needs writing. */
static unsigned long get_nr_dirty_pages(void)
{
	return global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS) +
	       (unsigned long)get_nr_dirty_inodes();
}

/* ---- writeback passes ---- */

static long writeback_chunk_size(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	long pages;

	/* Integrity and tagged passes write an inode in one call: no livelock, the tags bound it. */
	if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages)
		return LONG_MAX;

	pages = (long)min(wb->avg_write_bandwidth / 2, global_wb_domain.dirty_limit / 8);
	pages = min(pages, work->nr_pages);
	pages += MIN_WRITEBACK_PAGES;
	return pages - pages % MIN_WRITEBACK_PAGES;
}

/*
 * Writes inodes of one super block from the tail of b_io (list_lock held,
 * and dropped around each inode). Returns pages written plus inodes made
 * clean.
 */
static long writeback_sb_inodes(struct super_block *sb, struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	struct writeback_control wbc = {};
	unsigned long start_time = jiffies;
	long write_chunk;
	long wrote = 0;

	wbc.sync_mode = work->sync_mode;
	wbc.tagged_writepages = work->tagged_writepages;
	wbc.for_kupdate = work->for_kupdate;
	wbc.for_background = work->for_background;
	wbc.for_sync = work->for_sync;
	wbc.range_cyclic = work->range_cyclic;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;

	while (!list_empty(&wb->b_io)) {
		struct inode *inode = wb_inode(wb->b_io.prev);
		struct bdi_writeback *tmp_wb;

		if (inode->i_sb != sb) {
			if (work->sb) {
				/* Not ours: out of the way, back to b_dirty. */
				redirty_tail(inode, wb);
				continue;
			}
			/* The caller goes on with the next super block. */
			break;
		}

		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
			spin_unlock(&inode->i_lock);
			redirty_tail(inode, wb);
			continue;
		}
		if ((inode->i_state & I_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
			/* Somebody else writes it; an integrity pass waits instead, below. */
			spin_unlock(&inode->i_lock);
			requeue_io(inode, wb);
			trace_writeback_sb_inodes_requeue(inode);
			continue;
		}
		spin_unlock(&wb->list_lock);

		if (inode->i_state & I_SYNC) {
			inode_sleep_on_writeback(inode);
			spin_lock(&wb->list_lock);
			continue;
		}
		inode->i_state |= I_SYNC;
		wbc_attach_and_unlock_inode(&wbc, inode);

		write_chunk = writeback_chunk_size(wb, work);
		wbc.nr_to_write = write_chunk;
		wbc.pages_skipped = 0;

		__writeback_single_inode(inode, &wbc);

		wbc_detach_inode(&wbc);
		work->nr_pages -= write_chunk - wbc.nr_to_write;
		wrote += write_chunk - wbc.nr_to_write;

		/*
		 * The kernel is fully preemptible: a writer waiting for this
		 * processor gets it without an explicit yield here.
		 */

		tmp_wb = inode_to_wb_and_lock_list(inode);
		spin_lock(&inode->i_lock);
		if (!(inode->i_state & I_DIRTY_ALL))
			wrote++;
		requeue_inode(inode, tmp_wb, &wbc);
		inode_sync_complete(inode);
		spin_unlock(&inode->i_lock);

		if (unlikely(tmp_wb != wb)) {
			spin_unlock(&tmp_wb->list_lock);
			spin_lock(&wb->list_lock);
		}

		if (wrote) {
			if (time_is_before_jiffies(start_time + WRITEBACK_SLICE_TICKS))
				break;
			if (work->nr_pages <= 0)
				break;
		}
	}
	return wrote;
}

/* Writes b_io super block by super block (list_lock held). */
static long __writeback_inodes_wb(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	unsigned long start_time = jiffies;
	long wrote = 0;

	while (!list_empty(&wb->b_io)) {
		struct inode *inode = wb_inode(wb->b_io.prev);
		struct super_block *sb = inode->i_sb;

		if (!trylock_super(sb)) {
			/* Being mounted or unmounted: try again at the next expiry. */
			redirty_tail(inode, wb);
			continue;
		}
		wrote += writeback_sb_inodes(sb, wb, work);
		up_read(&sb->s_umount);

		if (wrote) {
			if (time_is_before_jiffies(start_time + WRITEBACK_SLICE_TICKS))
				break;
			if (work->nr_pages <= 0)
				break;
		}
	}
	return wrote;
}

static long writeback_inodes_wb(struct bdi_writeback *wb, long nr_pages, enum wb_reason reason)
{
	struct wb_writeback_work work = {};

	work.nr_pages = nr_pages;
	work.sync_mode = WB_SYNC_NONE;
	work.range_cyclic = 1;
	work.reason = reason;

	struct blk_plug plug;
	blk_start_plug(&plug);
	spin_lock(&wb->list_lock);
	if (list_empty(&wb->b_io))
		queue_io(wb, &work);
	__writeback_inodes_wb(wb, &work);
	spin_unlock(&wb->list_lock);
	blk_finish_plug(&plug);

	return nr_pages - work.nr_pages;
}

/*
 * One pass of a work item: select expired inodes, write them, and repeat
 * while that makes progress. Background and periodic passes give way to
 * queued items, and a background pass ends below the background threshold.
 */
static long wb_writeback(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	unsigned long wb_start = jiffies;
	long nr_pages = work->nr_pages;
	unsigned long oldest_jif;
	struct inode *inode;
	long progress;

	oldest_jif = jiffies;
	work->older_than_this = &oldest_jif;

	/* The pass's requests go to the device in batches. */
	struct blk_plug plug;
	blk_start_plug(&plug);
	spin_lock(&wb->list_lock);
	for (;;) {
		if (work->nr_pages <= 0)
			break;

		if ((work->for_background || work->for_kupdate) && !list_empty(&wb->work_list))
			break;

		if (work->for_background && !wb_over_bg_thresh(wb))
			break;

		if (work->for_kupdate)
			oldest_jif = jiffies - centisecs_to_jiffies(dirty_expire_interval);
		else if (work->for_background)
			oldest_jif = jiffies;

		trace_writeback_start(wb, work);
		if (list_empty(&wb->b_io))
			queue_io(wb, work);
		if (work->sb)
			progress = writeback_sb_inodes(work->sb, wb, work);
		else
			progress = __writeback_inodes_wb(wb, work);
		trace_writeback_written(wb, work);

		wb_update_bandwidth(wb, wb_start);

		if (progress)
			continue;
		if (list_empty(&wb->b_more_io))
			break;
		/* Nothing written, only busy inodes left: wait for one of them. */
		trace_writeback_wait(wb, work);
		inode = wb_inode(wb->b_more_io.prev);
		spin_lock(&inode->i_lock);
		spin_unlock(&wb->list_lock);
		inode_sleep_on_writeback(inode);
		spin_lock(&wb->list_lock);
	}
	spin_unlock(&wb->list_lock);
	blk_finish_plug(&plug);

	return nr_pages - work->nr_pages;
}

static struct wb_writeback_work *get_next_work_item(struct bdi_writeback *wb)
{
	struct wb_writeback_work *work = nullptr;

	spin_lock_bh(&wb->work_lock);
	if (!list_empty(&wb->work_list)) {
		work = list_entry(wb->work_list.next, struct wb_writeback_work, list);
		list_del_init(&work->list);
	}
	spin_unlock_bh(&wb->work_lock);
	return work;
}

static long wb_check_background_flush(struct bdi_writeback *wb)
{
	if (wb_over_bg_thresh(wb)) {
		struct wb_writeback_work work = {};

		work.nr_pages = LONG_MAX;
		work.sync_mode = WB_SYNC_NONE;
		work.for_background = 1;
		work.range_cyclic = 1;
		work.reason = WB_REASON_BACKGROUND;
		return wb_writeback(wb, &work);
	}
	return 0;
}

static long wb_check_old_data_flush(struct bdi_writeback *wb)
{
	unsigned long expired;
	long nr_pages;

	if (!dirty_writeback_interval)
		return 0;

	expired = wb->last_old_flush + centisecs_to_jiffies(dirty_writeback_interval);
	if (time_before(jiffies, expired))
		return 0;

	wb->last_old_flush = jiffies;
	nr_pages = (long)get_nr_dirty_pages();
	if (nr_pages) {
		struct wb_writeback_work work = {};

		work.nr_pages = nr_pages;
		work.sync_mode = WB_SYNC_NONE;
		work.for_kupdate = 1;
		work.range_cyclic = 1;
		work.reason = WB_REASON_PERIODIC;
		return wb_writeback(wb, &work);
	}
	return 0;
}

/* Runs the queued items, then the periodic and the background check. */
static long wb_do_writeback(struct bdi_writeback *wb)
{
	struct wb_writeback_work *work;
	long wrote = 0;

	set_bit(WB_writeback_running, &wb->state);
	while ((work = get_next_work_item(wb)) != nullptr) {
		trace_writeback_exec(wb, work);
		wrote += wb_writeback(wb, work);
		finish_writeback_work(wb, work);
	}

	wrote += wb_check_old_data_flush(wb);
	wrote += wb_check_background_flush(wb);
	clear_bit(WB_writeback_running, &wb->state);

	return wrote;
}

static const char *bdi_dev_name(struct backing_dev_info *bdi)
{
	if (!bdi || !bdi->dev)
		return bdi && bdi->name ? bdi->name : "(unknown)";
	return dev_name(bdi->dev);
}

void wb_workfn(struct work_struct *work)
{
	struct bdi_writeback *wb = container_of(to_delayed_work(work), struct bdi_writeback, dwork);
	long pages_written = 0;

	set_worker_desc("flush-%s", bdi_dev_name(wb->bdi));
	current->flags |= PF_WRITE_CONGESTED;

	if (likely(!current_is_workqueue_rescuer() || !test_bit(WB_registered, &wb->state))) {
		/*
		 * The usual case, and a context being shut down, whose items
		 * must all be run (or finished) before it goes.
		 */
		do {
			pages_written = wb_do_writeback(wb);
			trace_writeback_pages_written(pages_written);
		} while (!list_empty(&wb->work_list));
	} else {
		/* On the rescuer: a bounded slice, so as not to hold it up. */
		pages_written = writeback_inodes_wb(wb, MIN_WRITEBACK_PAGES, WB_REASON_FORKER_THREAD);
		trace_writeback_pages_written(pages_written);
	}

	if (!list_empty(&wb->work_list))
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
	else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
		wb_wakeup_delayed(wb);

	current->flags &= ~PF_WRITE_CONGESTED;
}

void wakeup_flusher_threads(long nr_pages, enum wb_reason reason)
{
	struct backing_dev_info *bdi;

	/* What the caller has plugged goes out first: the flushers may be asked to wait on it. */
	blk_schedule_flush_plug(current);
	if (!nr_pages)
		nr_pages = (long)get_nr_dirty_pages();

	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
		struct bdi_writeback *wb;

		if (!bdi_has_dirty_io(bdi))
			continue;
		list_for_each_entry_rcu(wb, &bdi->wb_list, bdi_node)
			wb_start_writeback(wb, wb_split_bdi_pages(wb, nr_pages), false, reason);
	}
	rcu_read_unlock();
}

/* ---- timestamp-only inodes ---- */

static void wakeup_dirtytime_writeback(struct work_struct *w);
static DECLARE_DELAYED_WORK(dirtytime_work, wakeup_dirtytime_writeback);

/* Wakes every flusher with timestamp-only inodes: their selection expires them. */
static void wakeup_dirtytime_writeback(struct work_struct *w)
{
	struct backing_dev_info *bdi;

	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
		struct bdi_writeback *wb;

		list_for_each_entry_rcu(wb, &bdi->wb_list, bdi_node)
			if (!list_empty(&wb->b_dirty_time))
				wb_wakeup(wb);
	}
	rcu_read_unlock();
	/*
	 * At 0 timestamps expire at once and go with the next pass over their
	 * context; a timer of no length would run this again without end.
	 * Setting an interval again starts it anew.
	 */
	if (dirtytime_expire_interval)
		schedule_delayed_work(&dirtytime_work, (unsigned long)dirtytime_expire_interval * HZ);
}

static int __init start_dirtytime_writeback(void)
{
	schedule_delayed_work(&dirtytime_work, (unsigned long)dirtytime_expire_interval * HZ);
	return 0;
}
device_initcall(start_dirtytime_writeback);

extern "C" int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

int dirtytime_interval_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);

	if (ret == 0 && write)
		mod_delayed_work(system_wq, &dirtytime_work, 0);
	return ret;
}

/* ---- super-block entries ---- */

static void __writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason,
				     bool skip_if_busy)
{
	DEFINE_WB_COMPLETION_ONSTACK(done);
	struct wb_writeback_work work = {};
	struct backing_dev_info *bdi = sb->s_bdi;

	if (!bdi || bdi == &noop_backing_dev_info || !bdi_has_dirty_io(bdi))
		return;
	WARN_ON(!rwsem_is_locked(&sb->s_umount));

	work.sb = sb;
	work.sync_mode = WB_SYNC_NONE;
	work.tagged_writepages = 1;
	work.done = &done;
	work.nr_pages = (long)min(nr, (unsigned long)LONG_MAX);
	work.reason = reason;

	bdi_split_work_to_wbs(bdi, &work, skip_if_busy);
	wb_wait_for_completion(bdi, &done);
}

void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
	__writeback_inodes_sb_nr(sb, nr, reason, false);
}
EXPORT_SYMBOL(writeback_inodes_sb_nr);

void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason);
}
EXPORT_SYMBOL(writeback_inodes_sb);

bool try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
	if (!down_read_trylock(&sb->s_umount))
		return false;

	__writeback_inodes_sb_nr(sb, nr, reason, true);
	up_read(&sb->s_umount);
	return true;
}
EXPORT_SYMBOL(try_to_writeback_inodes_sb_nr);

bool try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	return try_to_writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason);
}
EXPORT_SYMBOL(try_to_writeback_inodes_sb);

/*
 * Waits for the pages that were under writeback when it started, inode by
 * inode, whether or not the inodes are still dirty. Inodes that start
 * writeback later are not waited for.
 */
static void wait_sb_inodes(struct super_block *sb)
{
	LIST_HEAD(sync_list);

	WARN_ON(!rwsem_is_locked(&sb->s_umount));

	MutexGuard guard(sb->s_sync_lock);

	rcu_read_lock();
	spin_lock_irq(&sb->s_inode_wblist_lock);
	list_splice_init(&sb->s_inodes_wb, &sync_list);

	while (!list_empty(&sync_list)) {
		struct inode *inode = list_first_entry(&sync_list, struct inode, i_wb_list);
		struct address_space *mapping = inode->i_mapping;

		/*
		 * Back on the super block's list first: the end of its last
		 * writeback takes it off, under the same lock.
		 */
		list_move_tail(&inode->i_wb_list, &sb->s_inodes_wb);

		if (!mapping_tagged(mapping, TAG_WRITEBACK))
			continue;

		spin_unlock_irq(&sb->s_inode_wblist_lock);

		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) {
			spin_unlock(&inode->i_lock);
			spin_lock_irq(&sb->s_inode_wblist_lock);
			continue;
		}
		__iget(inode);
		spin_unlock(&inode->i_lock);
		rcu_read_unlock();

		/* Errors stay on the mapping for the next fsync of the file. */
		filemap_fdatawait_keep_errors(mapping);

		iput(inode);

		rcu_read_lock();
		spin_lock_irq(&sb->s_inode_wblist_lock);
	}
	spin_unlock_irq(&sb->s_inode_wblist_lock);
	rcu_read_unlock();
}

void sync_inodes_sb(struct super_block *sb)
{
	DEFINE_WB_COMPLETION_ONSTACK(done);
	struct wb_writeback_work work = {};
	struct backing_dev_info *bdi = sb->s_bdi;

	/*
	 * Not skipped for a device without dirty I/O: pages under writeback and
	 * timestamp-only inodes still need handling.
	 */
	if (!bdi || bdi == &noop_backing_dev_info)
		return;
	WARN_ON(!rwsem_is_locked(&sb->s_umount));

	work.sb = sb;
	work.sync_mode = WB_SYNC_ALL;
	work.nr_pages = LONG_MAX;
	work.range_cyclic = 0;
	work.done = &done;
	work.reason = WB_REASON_SYNC;
	work.for_sync = 1;

	bdi_split_work_to_wbs(bdi, &work, false);
	wb_wait_for_completion(bdi, &done);

	wait_sb_inodes(sb);
}
EXPORT_SYMBOL(sync_inodes_sb);
