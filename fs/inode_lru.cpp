/*
 * The end of an inode's life: dropping the last reference, keeping unused
 * inodes on their super block's LRU, evicting them (one at a time, all of a
 * super block at unmount, or by the shrinker under memory pressure) and the
 * counters behind "inode-nr" and "inode-state".
 *
 * An inode whose count reaches zero either stays cached (I_REFERENCED, on
 * the LRU while clean) or is freed: I_FREEING forbids new references, evict
 * hands it to the file system, wakes lookups waiting for it to go and
 * destroys it.
 */
#include <varno/lockdep.h>
#include <varno/blkdev.h>
#include <varno/cdev.h>
#include <varno/sysctl.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/sched.h>
#include <varno/wait_bit.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/lockref.h>
#include <varno/shrinker.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/pagemap.h>
#include <varno/buffer_head.h>
#include <varno/vmstat.h>
#include <varno/vmscan.h>
#include <varno/trace_events_writeback.h>
#include "internal.h"

DEFINE_TRACE(writeback_lazytime_iput);

struct inodes_stat_t inodes_stat;

/* Inodes allocated, summed over the processors. */
extern "C" long get_nr_inodes(void)
{
	return sum_percpu_count(&nr_inodes);
}

namespace {

long get_nr_inodes_unused(void)
{
	return sum_percpu_count(&nr_unused);
}

/* i_lock held. */
void inode_lru_list_add(struct inode *inode)
{
	lockdep_assert_held(&inode->i_lock);
	if (list_lru_add(&inode->i_sb->s_inode_lru, &inode->i_lru))
		this_cpu_inc(nr_unused);
	else
		inode->i_state |= I_REFERENCED;
}

/* i_lock held. */
void inode_lru_list_del(struct inode *inode)
{
	lockdep_assert_held(&inode->i_lock);
	if (list_lru_del(&inode->i_sb->s_inode_lru, &inode->i_lru))
		this_cpu_dec(nr_unused);
}

/* i_lock held: whether a count-0 inode may sit on the LRU. */
bool lru_candidate(struct inode *inode)
{
	lockdep_assert_held(&inode->i_lock);
	return !(inode->i_state & (I_DIRTY_ALL | I_SYNC | I_FREEING | I_WILL_FREE)) &&
	       !atomic_read(&inode->i_count) && (inode->i_sb->s_flags & SB_ACTIVE);
}

void evict(struct inode *inode)
{
	const struct super_operations *op = inode->i_sb->s_op;

	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(!list_empty(&inode->i_lru));

	if (!list_empty(&inode->i_io_list))
		inode_io_list_del(inode);
	inode_sb_list_del(inode);

	/* No writeback starts on a freeing inode; wait for one in progress. */
	inode_wait_for_writeback(inode);

	if (op && op->evict_inode) {
		op->evict_inode(inode);
	} else {
		truncate_inode_pages_final(&inode->i_data);
		clear_inode(inode);
	}
	/* The device's cache stays: only the node's link to it (and its reference) goes. */
	if (S_ISBLK(inode->i_mode) && inode->i_bdev)
		bd_forget(inode);
	if (S_ISCHR(inode->i_mode) && inode->i_cdev)
		cd_forget(inode);

	remove_inode_hash(inode);

	{
		SpinLock guard(inode->i_lock);
		wake_up_bit(&inode->i_state, __I_NEW);
		BUG_ON(inode->i_state != (I_FREEING | I_CLEAR));
	}
	destroy_inode(inode);
}

void dispose_list(struct list_head *head)
{
	while (!list_empty(head)) {
		struct inode *inode = list_first_entry(head, struct inode, i_lru);
		list_del_init(&inode->i_lru);
		evict(inode);
	}
}

/*
 * Entered with i_lock held and the count at zero; releases i_lock (explicit
 * calls: dropped around the final write as well).
 */
void iput_final(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	const struct super_operations *op = sb->s_op;
	int drop;

	lockdep_assert_held(&inode->i_lock);
	WARN_ON(inode->i_state & I_NEW);

	if (op && op->drop_inode)
		drop = op->drop_inode(inode);
	else
		drop = generic_drop_inode(inode);

	if (!drop && (sb->s_flags & SB_ACTIVE)) {
		inode->i_state |= I_REFERENCED;
		if (lru_candidate(inode))
			inode_lru_list_add(inode);
		spin_unlock(&inode->i_lock);
		return;
	}

	if (!drop) {
		/* The super block is going away: write the inode before freeing it. */
		inode->i_state |= I_WILL_FREE;
		spin_unlock(&inode->i_lock);
		write_inode_now(inode, 1);
		spin_lock(&inode->i_lock);
		WARN_ON(inode->i_state & I_NEW);
		inode->i_state &= ~I_WILL_FREE;
	}

	inode->i_state |= I_FREEING;
	if (!list_empty(&inode->i_lru))
		inode_lru_list_del(inode);
	spin_unlock(&inode->i_lock);

	evict(inode);
}

enum lru_status inode_lru_isolate(struct list_head *item, struct list_lru_one *lru,
				  spinlock_t *lru_lock, void *arg)
{
	struct list_head *freeable = (struct list_head *)arg;
	struct inode *inode = container_of(item, struct inode, i_lru);

	/*
	 * The list lock is taken before i_lock here, against the usual order, so
	 * i_lock is only tried (explicit calls; the list lock is the walk's,
	 * dropped and retaken to reap pages).
	 */
	if (!spin_trylock(&inode->i_lock))
		return LRU_SKIP;

	/* Used again, or dirty, or busy: it leaves the LRU. */
	if (atomic_read(&inode->i_count) || (inode->i_state & ~I_REFERENCED)) {
		list_lru_isolate(lru, &inode->i_lru);
		spin_unlock(&inode->i_lock);
		this_cpu_dec(nr_unused);
		return LRU_REMOVED;
	}

	/* Second chance for recently used inodes. */
	if (inode->i_state & I_REFERENCED) {
		inode->i_state &= ~I_REFERENCED;
		spin_unlock(&inode->i_lock);
		return LRU_ROTATE;
	}

	/*
	 * Buffers listed as its metadata or pages still cached: let the clean
	 * buffers go and drop the clean pages first, then look again, so an
	 * inode is never freed with either. A dirty listed buffer keeps them.
	 */
	if (inode_has_buffers(inode) || inode->i_data.nrpages) {
		__iget(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(lru_lock);
		if (remove_inode_buffers(inode)) {
			unsigned long reap = invalidate_mapping_pages(&inode->i_data, 0, -1);
			if (current->flags & PF_RECLAIM_THREAD)
				count_vm_events(KSWAPD_INODESTEAL, (long)reap);
			else
				count_vm_events(PGINODESTEAL, (long)reap);
			if (current->reclaim_state)
				current->reclaim_state->reclaimed_slab += reap;
		}
		iput(inode);
		spin_lock(lru_lock);
		return LRU_RETRY;
	}

	WARN_ON(inode->i_state & I_NEW);
	inode->i_state |= I_FREEING;
	list_lru_isolate_move(lru, &inode->i_lru, freeable);
	spin_unlock(&inode->i_lock);

	this_cpu_dec(nr_unused);
	return LRU_REMOVED;
}

} // namespace

/* i_lock held. */
void inode_add_lru(struct inode *inode)
{
	lockdep_assert_held(&inode->i_lock);
	if (lru_candidate(inode))
		inode_lru_list_add(inode);
}

void iput(struct inode *inode)
{
	if (!inode)
		return;
	BUG_ON(inode->i_state & I_CLEAR);
retry:
	if (atomic_dec_and_lock(&inode->i_count, &inode->i_lock)) {
		if (inode->i_nlink && (inode->i_state & I_DIRTY_TIME)) {
			/* Lazy timestamps of a file leaving the cache are written now. */
			atomic_inc(&inode->i_count);
			inode->i_state &= ~I_DIRTY_TIME;
			spin_unlock(&inode->i_lock);
			trace_writeback_lazytime_iput(inode);
			mark_inode_dirty_sync(inode);
			goto retry;
		}
		iput_final(inode);
	}
}
EXPORT_SYMBOL(iput);

int generic_delete_inode(struct inode *inode)
{
	return 1;
}
EXPORT_SYMBOL(generic_delete_inode);

int generic_drop_inode(struct inode *inode)
{
	return !inode->i_nlink || inode_unhashed(inode);
}
EXPORT_SYMBOL_GPL(generic_drop_inode);

void clear_inode(struct inode *inode)
{
	/* A reclaim thread still removing the last page finishes under tree_lock first. */
	{
		SpinLockIrq guard(inode->i_data.tree_lock);
		BUG_ON(inode->i_data.nrpages);
		BUG_ON(inode->i_data.nrexceptional);
	}
	BUG_ON(!list_empty(&inode->i_data.private_list));
	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(inode->i_state & I_CLEAR);
	BUG_ON(!list_empty(&inode->i_wb_list));
	inode->i_state = I_FREEING | I_CLEAR;
}
EXPORT_SYMBOL(clear_inode);

namespace {

enum class Take { TAKEN, SKIPPED, BUSY };

/*
 * s_inode_list_lock held: an unused inode becomes freeing and goes on
 * dispose. A new or going one is skipped; a used one, or a dirty one without
 * kill_dirty, is busy.
 */
Take take_unused_inode_locked(struct inode *inode, bool kill_dirty, struct list_head *dispose)
{
	lockdep_assert_held(&inode->i_sb->s_inode_list_lock);
	SpinLock guard(inode->i_lock);
	if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE))
		return Take::SKIPPED;
	if ((inode->i_state & I_DIRTY_ALL) && !kill_dirty)
		return Take::BUSY;
	if (atomic_read(&inode->i_count))
		return Take::BUSY;
	inode->i_state |= I_FREEING;
	inode_lru_list_del(inode);
	guard.unlock();
	list_add(&inode->i_lru, dispose);
	return Take::TAKEN;
}

} // namespace

void evict_inodes(struct super_block *sb)
{
	struct inode *inode, *next;
	LIST_HEAD(dispose);

	/* Explicit calls: the list lock is dropped for a batch and the walk starts over. */
again:
	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
		if (atomic_read(&inode->i_count))
			continue;
		if (take_unused_inode_locked(inode, true, &dispose) != Take::TAKEN)
			continue;

		/*
		 * Very many inodes: evict a batch and walk again from the start
		 * (releasing the list lock lets the waiting task preempt us).
		 */
		if (need_resched()) {
			spin_unlock(&sb->s_inode_list_lock);
			dispose_list(&dispose);
			goto again;
		}
	}
	spin_unlock(&sb->s_inode_list_lock);

	dispose_list(&dispose);
}
EXPORT_SYMBOL_GPL(evict_inodes);

int invalidate_inodes(struct super_block *sb, bool kill_dirty)
{
	int busy = 0;
	struct inode *inode, *next;
	LIST_HEAD(dispose);

	{
		SpinLock guard(sb->s_inode_list_lock);
		list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
			if (take_unused_inode_locked(inode, kill_dirty, &dispose) == Take::BUSY)
				busy = 1;
		}
	}
	dispose_list(&dispose);
	return busy;
}

long prune_icache_sb(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(freeable);
	unsigned long freed;

	freed = list_lru_walk_one(&sb->s_inode_lru, sc->nid, sc->memcg, inode_lru_isolate, &freeable,
				  &sc->nr_to_scan);
	dispose_list(&freeable);
	return (long)freed;
}

long get_nr_dirty_inodes(void)
{
	long nr_dirty = get_nr_inodes() - get_nr_inodes_unused();
	return nr_dirty > 0 ? nr_dirty : 0;
}

int proc_nr_inodes(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	inodes_stat.nr_inodes = get_nr_inodes();
	inodes_stat.nr_unused = get_nr_inodes_unused();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}
