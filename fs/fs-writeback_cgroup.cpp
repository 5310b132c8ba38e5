/*
 * Which writeback context an inode belongs to: attached to the context of
 * whoever first dirties it, moved ("switched") to another context when
 * most of what is written of it belongs to another memory cgroup over a
 * couple of seconds, or when its context dies. Also the splitting of a
 * device-wide flusher request over the device's contexts.
 *
 * Foreign-inode detection: each writeback pass of an inode names a winner
 * (the memory cgroup whose pages it wrote most of) and converts the
 * winner's bytes to time at the context's bandwidth, in units of 1/8192 s.
 * Passes that are not tiny next to the running average shift that time,
 * in slots of 1/8 s (at most 5 per pass), into a 16-slot history; slots of
 * a foreign winner are set, and more than half of the history set switches
 * the inode to the winner.
 */
#include <varno/backing-dev.h>
#include <varno/writeback.h>
#include <varno/fs.h>
#include <varno/pagemap.h>
#include <varno/slab.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/workqueue.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/cgroup.h>
#include <varno/memcontrol.h>
#include "internal.h"

/* One slot of the foreign history is 1/8 s, in units of 1/8192 s. */
#define WB_FRN_TIME_SHIFT	13
#define WB_FRN_TIME_AVG_SHIFT	3
#define WB_FRN_TIME_CUT_DIV	2
#define WB_FRN_TIME_PERIOD	(2 * (1 << WB_FRN_TIME_SHIFT))
#define WB_FRN_HIST_SLOTS	16
#define WB_FRN_HIST_UNIT	(WB_FRN_TIME_PERIOD / WB_FRN_HIST_SLOTS)
#define WB_FRN_HIST_THR_SLOTS	(WB_FRN_HIST_SLOTS / 2)
#define WB_FRN_HIST_MAX_SLOTS	(WB_FRN_HIST_THR_SLOTS / 2 + 1)

struct inode_switch_wbs_context {
	struct inode *inode;
	struct bdi_writeback *new_wb;
	struct rcu_head rcu_head;
	struct work_struct work;
};

namespace {
struct workqueue_struct *isw_wq;
atomic_t isw_nr_in_flight;

/* The new context's flusher takes over at once (it may have work the old one had). */
void wb_wakeup_now(struct bdi_writeback *wb)
{
	spin_lock_bh(&wb->work_lock);
	if (test_bit(WB_registered, &wb->state))
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
	spin_unlock_bh(&wb->work_lock);
}

/*
 * Moves the inode from the old context's list to the new one's b_dirty,
 * keeping b_dirty ordered newest first: before the first inode not dirtied
 * after this one (at the tail when there is none). Both contexts' dirty-I/O
 * state follows: the old one may be clean now, the new one dirty, and a
 * sync skips a context that does not say it is dirty.
 */
void move_to_new_wb(struct inode *inode, struct bdi_writeback *old_wb, struct bdi_writeback *new_wb)
{
	struct inode *pos;

	inode_io_list_del_locked(inode, old_wb);
	list_for_each_entry(pos, &new_wb->b_dirty, i_io_list)
		if (!time_after(pos->dirtied_when, inode->dirtied_when))
			break;
	/* At the end of the walk pos is the list head's container: its prev is the tail. */
	inode_io_list_move_locked(inode, new_wb, pos->i_io_list.prev);
}

void inode_switch_wbs_work_fn(struct work_struct *work)
{
	auto *isw = container_of(work, struct inode_switch_wbs_context, work);
	struct inode *inode = isw->inode;
	struct address_space *mapping = inode->i_mapping;
	struct bdi_writeback *old_wb = inode->i_wb;
	struct bdi_writeback *new_wb = isw->new_wb;
	struct radix_tree_iter iter;
	bool switched = false;
	void **slot;

	if (old_wb < new_wb) {
		spin_lock(&old_wb->list_lock);
		spin_lock(&new_wb->list_lock);
	} else {
		spin_lock(&new_wb->list_lock);
		spin_lock(&old_wb->list_lock);
	}
	spin_lock(&inode->i_lock);
	spin_lock_irq(&mapping->tree_lock);

	/* Eviction owns an inode being freed; it only loses the mark. */
	if (!(inode->i_state & I_FREEING)) {
		radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, 0, TAG_DIRTY) {
			auto *page = static_cast<struct page *>(radix_tree_deref_slot(slot));
			if (likely(page) && PageDirty(page)) {
				__dec_wb_stat(old_wb, WB_RECLAIMABLE);
				__inc_wb_stat(new_wb, WB_RECLAIMABLE);
			}
		}
		radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, 0, TAG_WRITEBACK) {
			auto *page = static_cast<struct page *>(radix_tree_deref_slot(slot));
			if (likely(page)) {
				WARN_ON_ONCE(!PageWriteback(page));
				__dec_wb_stat(old_wb, WB_WRITEBACK);
				__inc_wb_stat(new_wb, WB_WRITEBACK);
			}
		}

		wb_get(new_wb);
		if (!list_empty(&inode->i_io_list))
			move_to_new_wb(inode, old_wb, new_wb);
		inode->i_wb_frn_winner = 0;
		inode->i_wb_frn_avg_time = 0;
		inode->i_wb_frn_history = 0;
		switched = true;
		/* A reader that sees the mark clear sees the new context. */
		__atomic_store_n(&inode->i_wb, new_wb, __ATOMIC_RELAXED);
	}
	__atomic_fetch_and(&inode->i_state, ~(unsigned long)I_SWITCHING_WB, __ATOMIC_RELEASE);

	spin_unlock_irq(&mapping->tree_lock);
	spin_unlock(&inode->i_lock);
	spin_unlock(&new_wb->list_lock);
	spin_unlock(&old_wb->list_lock);

	if (switched) {
		wb_wakeup_now(new_wb);
		wb_put(old_wb);
	}
	wb_put(new_wb);
	iput(inode);
	kfree(isw);
	atomic_dec(&isw_nr_in_flight);
}

/* The switch needs sleeping locks, so the RCU callback hands it to a work queue. */
void inode_switch_wbs_rcu_fn(struct rcu_head *rcu_head)
{
	auto *isw = container_of(rcu_head, struct inode_switch_wbs_context, rcu_head);

	INIT_WORK(&isw->work, inode_switch_wbs_work_fn);
	queue_work(isw_wq, &isw->work);
}

int cgroup_writeback_init(void)
{
	isw_wq = alloc_workqueue("inode_switch_wbs", 0, 0);
	if (!isw_wq)
		return -ENOMEM;
	return 0;
}
fs_initcall(cgroup_writeback_init);
} // namespace

bool inode_cgwb_enabled(struct inode *inode)
{
	struct backing_dev_info *bdi = inode_to_bdi(inode);

	return READ_ONCE(memory_cgrp_subsys_on_dfl_key) && READ_ONCE(io_cgrp_subsys_on_dfl_key) &&
	       bdi_cap_account_dirty(bdi) && (bdi->capabilities & BDI_CAP_PER_CGROUP_WRITEBACK) &&
	       (inode->i_sb->s_iflags & SB_I_CGROUP_WRITEBACK);
}

void __inode_attach_wb(struct inode *inode, struct page *page)
{
	struct backing_dev_info *bdi = inode_to_bdi(inode);
	struct bdi_writeback *wb = nullptr;

	if (inode_cgwb_enabled(inode)) {
		struct cgroup_subsys_state *memcg_css;

		if (page) {
			memcg_css = mem_cgroup_css_from_page(page);
			wb = wb_get_create(bdi, memcg_css, GFP_ATOMIC);
		} else {
			memcg_css = task_get_css(current, memory_cgrp_id);
			wb = wb_get_create(bdi, memcg_css, GFP_ATOMIC);
			css_put(memcg_css);
		}
	}
	if (!wb)
		wb = &bdi->wb;

	struct bdi_writeback *expected = nullptr;
	if (!__atomic_compare_exchange_n(&inode->i_wb, &expected, wb, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE))
		wb_put(wb);
}

void inode_detach_wb(struct inode *inode)
{
	if (inode->i_wb) {
		wb_put(inode->i_wb);
		inode->i_wb = nullptr;
	}
}

struct bdi_writeback *locked_inode_to_wb_and_lock_list(struct inode *inode)
{
	for (;;) {
		struct bdi_writeback *wb = inode_to_wb(inode);

		/* The reference keeps wb alive while i_lock is dropped. */
		wb_get(wb);
		spin_unlock(&inode->i_lock);
		spin_lock(&wb->list_lock);

		if (likely(wb == inode->i_wb)) {
			wb_put(wb);
			return wb;
		}
		spin_unlock(&wb->list_lock);
		wb_put(wb);
		cpu_relax();
		spin_lock(&inode->i_lock);
	}
}

struct bdi_writeback *inode_to_wb_and_lock_list(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	return locked_inode_to_wb_and_lock_list(inode);
}

void inode_switch_wbs(struct inode *inode, int new_wb_id)
{
	struct backing_dev_info *bdi = inode_to_bdi(inode);
	struct cgroup_subsys_state *memcg_css;

	if (inode->i_state & I_SWITCHING_WB)
		return;

	auto *isw = static_cast<struct inode_switch_wbs_context *>(kzalloc(sizeof(struct inode_switch_wbs_context), GFP_ATOMIC));
	if (!isw)
		return;

	/*
	 * Counted in flight before the super block is seen active, and inside
	 * one RCU read section until the switch is handed to call_rcu: an
	 * unmount clears SB_ACTIVE before it reads the count, so either this
	 * sees the super block going, or the unmount sees this switch and its
	 * grace period waits until the switch's callback is queued.
	 */
	rcu_read_lock();
	atomic_inc(&isw_nr_in_flight);
	smp_mb();
	memcg_css = css_from_id(new_wb_id, &memory_cgrp_subsys);
	if (memcg_css)
		isw->new_wb = wb_get_create(bdi, memcg_css, GFP_ATOMIC);
	if (!isw->new_wb)
		goto out_free;

	spin_lock(&inode->i_lock);
	if (!(inode->i_sb->s_flags & SB_ACTIVE) || inode->i_state & (I_SWITCHING_WB | I_FREEING) ||
	    inode_to_wb(inode) == isw->new_wb) {
		spin_unlock(&inode->i_lock);
		goto out_free;
	}
	inode->i_state |= I_SWITCHING_WB;
	__iget(inode);
	spin_unlock(&inode->i_lock);

	isw->inode = inode;

	/* Counter updates that did not see I_SWITCHING_WB finish before the move. */
	call_rcu(&isw->rcu_head, inode_switch_wbs_rcu_fn);
	rcu_read_unlock();
	return;

out_free:
	atomic_dec(&isw_nr_in_flight);
	rcu_read_unlock();
	if (isw->new_wb)
		wb_put(isw->new_wb);
	kfree(isw);
}

void wbc_attach_and_unlock_inode(struct writeback_control *wbc, struct inode *inode)
{
	if (!inode_cgwb_enabled(inode)) {
		spin_unlock(&inode->i_lock);
		return;
	}

	wbc->wb = inode_to_wb(inode);
	wbc->inode = inode;
	wbc->wb_id = wbc->wb->memcg_css->id;
	wbc->wb_lcand_id = inode->i_wb_frn_winner;
	wbc->wb_tcand_id = 0;
	wbc->wb_bytes = 0;
	wbc->wb_lcand_bytes = 0;
	wbc->wb_tcand_bytes = 0;

	wb_get(wbc->wb);
	spin_unlock(&inode->i_lock);

	/* A dead context (offline cgroup, changed io association) is left at once. */
	if (unlikely(wb_dying(wbc->wb)))
		inode_switch_wbs(inode, wbc->wb_id);
}

void wbc_detach_inode(struct writeback_control *wbc)
{
	struct bdi_writeback *wb = wbc->wb;
	struct inode *inode = wbc->inode;
	unsigned long avg_time, max_bytes, max_time;
	u16 history;
	int max_id;

	if (!wb)
		return;

	history = inode->i_wb_frn_history;
	avg_time = inode->i_wb_frn_avg_time;

	if (wbc->wb_bytes >= wbc->wb_lcand_bytes && wbc->wb_bytes >= wbc->wb_tcand_bytes) {
		max_id = wbc->wb_id;
		max_bytes = wbc->wb_bytes;
	} else if (wbc->wb_lcand_bytes >= wbc->wb_tcand_bytes) {
		max_id = wbc->wb_lcand_id;
		max_bytes = wbc->wb_lcand_bytes;
	} else {
		max_id = wbc->wb_tcand_id;
		max_bytes = wbc->wb_tcand_bytes;
	}

	/* The winner's write time at the context's bandwidth; avg_write_bandwidth is never 0. */
	max_time = DIV_ROUND_UP((max_bytes >> PAGE_SHIFT) << WB_FRN_TIME_SHIFT, wb->avg_write_bandwidth);

	if (avg_time)
		avg_time += (max_time >> WB_FRN_TIME_AVG_SHIFT) - (avg_time >> WB_FRN_TIME_AVG_SHIFT);
	else
		avg_time = max_time;

	/* One-off small writers would make the history noise: they are left out. */
	if (max_time >= avg_time / WB_FRN_TIME_CUT_DIV) {
		int slots = (int)min_t(unsigned long, DIV_ROUND_UP(max_time, WB_FRN_HIST_UNIT),
				       WB_FRN_HIST_MAX_SLOTS);

		history <<= slots;
		if (wbc->wb_id != max_id)
			history |= (1U << slots) - 1;

		if (hweight32(history) > WB_FRN_HIST_THR_SLOTS)
			inode_switch_wbs(inode, max_id);
	}

	/* Racing detaches may overwrite each other; a lost update only delays a switch. */
	inode->i_wb_frn_winner = max_id;
	inode->i_wb_frn_avg_time = (u16)min(avg_time, 65535UL);
	inode->i_wb_frn_history = history;

	wb_put(wbc->wb);
	wbc->wb = nullptr;
}

void wbc_account_io(struct writeback_control *wbc, struct page *page, size_t bytes)
{
	/* Reclaim's page-out writes without a context. */
	if (!wbc->wb)
		return;

	int id = mem_cgroup_css_from_page(page)->id;

	if (id == wbc->wb_id) {
		wbc->wb_bytes += bytes;
		return;
	}
	if (id == wbc->wb_lcand_id)
		wbc->wb_lcand_bytes += bytes;

	/* Majority vote (Boyer-Moore) for the top candidate. */
	if (!wbc->wb_tcand_bytes)
		wbc->wb_tcand_id = id;
	if (id == wbc->wb_tcand_id)
		wbc->wb_tcand_bytes += bytes;
	else
		wbc->wb_tcand_bytes -= min(bytes, wbc->wb_tcand_bytes);
}
EXPORT_SYMBOL_GPL(wbc_account_io);

void bdi_split_work_to_wbs(struct backing_dev_info *bdi, struct wb_writeback_work *base_work,
			   bool skip_if_busy)
{
	struct bdi_writeback *last_wb = nullptr;
	struct bdi_writeback *wb = list_entry(&bdi->wb_list, struct bdi_writeback, bdi_node);

restart:
	rcu_read_lock();
	for (wb = list_entry_rcu(wb->bdi_node.next, struct bdi_writeback, bdi_node); &wb->bdi_node != &bdi->wb_list;
	     wb = list_entry_rcu(wb->bdi_node.next, struct bdi_writeback, bdi_node)) {
		/* Integrity sync writes timestamp-only inodes too. */
		if (!wb_has_dirty_io(wb) &&
		    (base_work->sync_mode == WB_SYNC_NONE || list_empty(&wb->b_dirty_time)))
			continue;
		if (skip_if_busy && test_bit(WB_writeback_running, &wb->state))
			continue;

		long nr_pages = wb_split_bdi_pages(wb, base_work->nr_pages);

		auto *work = static_cast<struct wb_writeback_work *>(kmalloc(sizeof(struct wb_writeback_work), GFP_ATOMIC));
		if (work) {
			*work = *base_work;
			work->nr_pages = nr_pages;
			work->auto_free = 1;
			wb_queue_work(wb, work);
			continue;
		}

		/* No memory: this context's share is written before going on. */
		DEFINE_WB_COMPLETION_ONSTACK(fallback);
		struct wb_writeback_work fallback_work = *base_work;
		fallback_work.nr_pages = nr_pages;
		fallback_work.auto_free = 0;
		fallback_work.done = &fallback;

		wb_queue_work(wb, &fallback_work);

		/* The reference keeps wb on wb_list while RCU is left. */
		wb_get(wb);
		rcu_read_unlock();

		atomic_dec(&fallback.cnt);
		wait_event(bdi->wb_waitq, !atomic_read(&fallback.cnt));

		if (last_wb)
			wb_put(last_wb);
		last_wb = wb;
		goto restart;
	}
	rcu_read_unlock();

	if (last_wb)
		wb_put(last_wb);
}

void cgroup_writeback_umount(void)
{
	/* The caller cleared SB_ACTIVE: ordered before the count is read (see inode_switch_wbs). */
	smp_mb();
	if (atomic_read(&isw_nr_in_flight)) {
		/*
		 * A switch reaches isw_wq only from its RCU callback. The grace
		 * period waits for switches still on their way to call_rcu (they
		 * are in a read section until then); it does not run the
		 * callbacks queued before it (an expedited one runs none, a
		 * normal one only this processor's in order): the barrier does.
		 * Then the work itself.
		 */
		synchronize_rcu();
		rcu_barrier();
		flush_workqueue(isw_wq);
	}
}
