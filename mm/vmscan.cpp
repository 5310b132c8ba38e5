/*
 * Page reclaim, page by page: taking single pages off their LRU list and
 * putting them back (migration, compaction, mlock), the evictability test
 * and the rescue of pages from the unevictable list once what held them
 * there (a locked mapping, an mlock) is gone.
 */
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ratelimit.h>
#include <varno/rmap.h>
#include <varno/vmscan.h>
#include <varno/backing-dev.h>
#include <varno/gfp.h>
#include <varno/printk.h>
#include <varno/sched/signal.h>
#include <varno/writeback.h>
#include "vmscan_internal.h"
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mm_inline.h>
#include <varno/pagemap.h>
#include <varno/swap.h>
#include <varno/trace_events_vmscan.h>

DEFINE_TRACE(mm_vmscan_writepage);
#include <varno/vmstat.h>

extern "C" {

/* A page may be reclaimed: its mapping is not locked in memory and it is not mlocked. */
bool page_evictable(struct page *page)
{
	return !mapping_unevictable(page_mapping(page)) && !PageMlocked(page);
}

/*
 * Pages (of a mapping that was unlocked) that sit on the unevictable list
 * and may now be reclaimed move to their evictable list.
 */
void check_move_unevictable_pages(struct page **pages, int nr_pages)
{
	struct pglist_data *pgdat = nullptr;
	unsigned long flags = 0;
	int pgscanned = 0, pgrescued = 0;

	for (int i = 0; i < nr_pages; i++) {
		struct page *page = pages[i];
		struct pglist_data *pagepgdat = page_pgdat(page);

		pgscanned++;
		if (pagepgdat != pgdat) {
			if (pgdat)
				spin_unlock_irqrestore(&pgdat->lru_lock, flags);
			pgdat = pagepgdat;
			spin_lock_irqsave(&pgdat->lru_lock, flags);
		}
		struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);

		if (!PageLRU(page) || !PageUnevictable(page))
			continue;
		if (page_evictable(page)) {
			VM_BUG_ON_PAGE(PageActive(page), page);
			ClearPageUnevictable(page);
			del_page_from_lru_list(page, lruvec, LRU_UNEVICTABLE);
			add_page_to_lru_list(page, lruvec, page_lru_base_type(page));
			pgrescued++;
		}
	}
	if (pgdat) {
		__count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
		__count_vm_events(UNEVICTABLE_PGSCANNED, pgscanned);
		spin_unlock_irqrestore(&pgdat->lru_lock, flags);
	}
}

/*
 * Under the node's lru_lock: may the LRU page be taken in mode? On 0 the
 * page carries one more reference and PG_lru is clear; the caller moves it
 * off its list.
 */
int __isolate_lru_page(struct page *page, isolate_mode_t mode)
{
	if (!PageLRU(page))
		return -EINVAL;
	if (PageUnevictable(page) && !(mode & ISOLATE_ALSO_UNEVICTABLE))
		return -EINVAL;

	if (mode & (ISOLATE_ONLY_CLEAN | ISOLATE_FOR_ASYNC_MIGRATION)) {
		if (PageWriteback(page))
			return -EBUSY;
		if (PageDirty(page)) {
			if (mode & ISOLATE_ONLY_CLEAN)
				return -EBUSY;
			/*
			 * Only a mapping that migrates its pages itself can
			 * move a dirty page without writing it first. The
			 * page may be truncated meanwhile: read the mapping
			 * once.
			 */
			struct address_space *mapping = page_mapping(page);

			if (mapping && !mapping->a_ops->migratepage)
				return -EBUSY;
		}
	}
	if ((mode & ISOLATE_ONLY_UNMAPPED) && page_mapped(page))
		return -EBUSY;

	/* A page whose count already reached zero is being freed: leave it to that. */
	if (!get_page_unless_zero(page))
		return -EBUSY;
	ClearPageLRU(page);
	return 0;
}

int isolate_lru_page(struct page *page)
{
	int ret = -EBUSY;

	if (PageTail(page))
		pr_warn_ratelimited("trying to isolate tail page\n");
	if (PageLRU(page)) {
		struct pglist_data *pgdat = page_pgdat(page);

		SpinLockIrqSave guard(pgdat->lru_lock);
		struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);

		if (PageLRU(page)) {
			enum lru_list lru = page_lru(page);

			get_page(page);
			ClearPageLRU(page);
			del_page_from_lru_list(page, lruvec, lru);
			ret = 0;
		}
	}
	return ret;
}

void putback_lru_page(struct page *page)
{
	bool is_unevictable;
	bool was_unevictable = PageUnevictable(page);

	VM_BUG_ON_PAGE(PageLRU(page), page);
redo:
	ClearPageUnevictable(page);
	if (page_evictable(page)) {
		is_unevictable = false;
		lru_cache_add(page);
	} else {
		is_unevictable = true;
		add_page_to_unevictable_list(page);
		/*
		 * An munlock or the unlocking of the mapping may have run
		 * between the test above and the insertion; it did not see the
		 * page on a list. Test again after the insertion is visible.
		 */
		smp_mb();
		if (page_evictable(page) && !isolate_lru_page(page)) {
			put_page(page);
			goto redo;
		}
	}
	if (was_unevictable && !is_unevictable)
		count_vm_event(UNEVICTABLE_PGRESCUED);
	else if (!was_unevictable && is_unevictable)
		count_vm_event(UNEVICTABLE_PGCULLED);
	put_page(page);
}

/* ---- page-list decisions ---- */

namespace {

/* Bits of vm_flags page_referenced reports. */
constexpr unsigned long REF_VM_EXEC = 0x4;
constexpr unsigned long REF_VM_LOCKED = 0x2000;

bool page_has_private(struct page *page) { return PagePrivate(page) || PagePrivate2(page); }

/* The page's references are the page cache's, the caller's and its private data's only. */
bool is_page_cache_freeable(struct page *page)
{
	return page_count(page) - (int)page_has_private(page) == 2;
}

/* A reclaimer may write to this inode's device: it is not congested, or it is the task's own. */
bool may_write_to_inode(struct inode *inode)
{
	if (current->flags & PF_WRITE_CONGESTED)
		return true;
	struct backing_dev_info *bdi = inode_to_bdi(inode);
	if (!bdi_write_congested(bdi))
		return true;
	return bdi == current->backing_dev_info;
}

/* A write from reclaim failed: the mapping remembers it for the next fsync. */
void handle_write_error(struct address_space *mapping, struct page *page, int error)
{
	lock_page(page);
	if (page_mapping(page) == mapping)
		mapping_set_error(mapping, error);
	unlock_page(page);
}

/*
 * A page under writeback, locked: true when it stays on the list for now
 * (still locked), false when it was waited for, unlocked, and queued on
 * page_list again.
 */
bool keep_writeback_page(struct page *page, struct pglist_data *pgdat, struct scan_control *sc, bool may_enter_fs,
			 struct list_head *page_list, unsigned long *nr_immediate, unsigned long *nr_writeback)
{
	if (current_is_kswapd() && PageReclaim(page) && test_bit(PGDAT_WRITEBACK, &pgdat->flags)) {
		/* The node is flooded with writeback: let the caller throttle. */
		(*nr_immediate)++;
		return true;
	}
	if (sane_reclaim(sc) || !PageReclaim(page) || !may_enter_fs) {
		/* Rotated for immediate reclaim when its writeback ends. */
		SetPageReclaim(page);
		(*nr_writeback)++;
		return true;
	}
	unlock_page(page);
	wait_on_page_bit(page, PG_writeback);
	/* The same page again. */
	list_add_tail(&page->lru, page_list);
	return false;
}

/* Where a dirty page goes after the write step. */
enum class DirtyStep {
	KEEP,		/* back to the list, unlocked already */
	KEEP_LOCKED,	/* back to the list, still locked */
	ACTIVATE,	/* to the active list, still locked */
	CLEAN,		/* clean and locked: on to freeing it (*mapping read again) */
};

/* A dirty page, locked: written out from here if this reclaim may, and if it is clean afterwards. */
DirtyStep write_dirty_page(struct page *page, struct pglist_data *pgdat, struct scan_control *sc,
			   enum page_references references, bool may_enter_fs, struct address_space **mapping)
{
	/*
	 * File pages are written from reclaim only by the reclaim thread, and
	 * only on a node where the flushers fall behind: everyone else marks
	 * the page for immediate reclaim once written and moves on.
	 */
	if (page_is_file_cache(page) && (!current_is_kswapd() || !test_bit(PGDAT_DIRTY, &pgdat->flags))) {
		inc_node_page_state(page, NR_VMSCAN_IMMEDIATE);
		SetPageReclaim(page);
		return DirtyStep::KEEP_LOCKED;
	}
	if (references == PAGEREF_RECLAIM_CLEAN)
		return DirtyStep::KEEP_LOCKED;
	if (!may_enter_fs)
		return DirtyStep::KEEP_LOCKED;
	if (!sc->may_writepage)
		return DirtyStep::KEEP_LOCKED;

	/* No stale writable TLB entry may dirty the page while it is written. */
	try_to_unmap_flush_dirty();
	switch (pageout(page, *mapping)) {
	case PAGE_KEEP:
		return DirtyStep::KEEP_LOCKED;
	case PAGE_ACTIVATE:
		return DirtyStep::ACTIVATE;
	case PAGE_SUCCESS:
		if (PageWriteback(page))
			return DirtyStep::KEEP;
		if (PageDirty(page))
			return DirtyStep::KEEP;
		/* Written synchronously and unlocked by the write: try to free it now. */
		if (!trylock_page(page))
			return DirtyStep::KEEP;
		if (PageDirty(page) || PageWriteback(page))
			return DirtyStep::KEEP_LOCKED;
		*mapping = page_mapping(page);
		return DirtyStep::CLEAN;
	case PAGE_CLEAN:
		break;
	}
	return DirtyStep::CLEAN;
}

} // namespace

enum page_references page_check_references(struct page *page, struct scan_control *sc)
{
	unsigned long vm_flags = 0;
	int referenced_ptes = page_referenced(page, 1, sc->target_mem_cgroup, &vm_flags);
	bool referenced_page = TestClearPageReferenced(page);

	/* A page in a locked area is culled to the unevictable list by the unmap. */
	if (vm_flags & REF_VM_LOCKED)
		return PAGEREF_RECLAIM;
	if (referenced_ptes) {
		if (PageSwapBacked(page))
			return PAGEREF_ACTIVATE;
		/*
		 * A mapped file page referenced once more stays inactive with
		 * PG_referenced: one more round on the list; used again after
		 * that, or by several mappings, it is activated.
		 */
		SetPageReferenced(page);
		if (referenced_page || referenced_ptes > 1)
			return PAGEREF_ACTIVATE;
		if (vm_flags & REF_VM_EXEC)
			return PAGEREF_ACTIVATE;
		return PAGEREF_KEEP;
	}
	if (referenced_page && !PageSwapBacked(page))
		return PAGEREF_RECLAIM_CLEAN;
	return PAGEREF_RECLAIM;
}

void page_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback)
{
	/* Anonymous pages are written by swap, not by the flusher: not counted. */
	if (!page_is_file_cache(page)) {
		*dirty = false;
		*writeback = false;
		return;
	}
	*dirty = PageDirty(page);
	*writeback = PageWriteback(page);
	if (!page_has_private(page))
		return;
	struct address_space *mapping = page_mapping(page);
	if (mapping && mapping->a_ops->is_dirty_writeback)
		mapping->a_ops->is_dirty_writeback(page, dirty, writeback);
}

pageout_t pageout(struct page *page, struct address_space *mapping)
{
	if (!is_page_cache_freeable(page))
		return PAGE_KEEP;
	if (!mapping) {
		/* Truncated with buffers still attached: drop them and the page. */
		if (page_has_private(page) && try_to_free_buffers(page)) {
			ClearPageDirty(page);
			pr_info("vmscan: %s: orphaned page\n", "pageout");
			return PAGE_CLEAN;
		}
		return PAGE_KEEP;
	}
	if (!mapping->a_ops->writepage)
		return PAGE_ACTIVATE;
	if (!may_write_to_inode(mapping->host))
		return PAGE_KEEP;

	if (clear_page_dirty_for_io(page)) {
		struct writeback_control wbc = {};

		wbc.sync_mode = WB_SYNC_NONE;
		wbc.nr_to_write = (long)RECLAIM_BATCH;
		wbc.range_start = 0;
		wbc.range_end = LLONG_MAX;
		wbc.for_reclaim = 1;

		SetPageReclaim(page);
		int res = mapping->a_ops->writepage(page, &wbc);
		if (res < 0)
			handle_write_error(mapping, page, res);
		if (res == AOP_WRITEPAGE_ACTIVATE) {
			ClearPageReclaim(page);
			return PAGE_ACTIVATE;
		}
		/* Written synchronously: nothing will end writeback and rotate it. */
		if (!PageWriteback(page))
			ClearPageReclaim(page);
		trace_mm_vmscan_writepage(page);
		inc_node_page_state(page, NR_VMSCAN_WRITE);
		return PAGE_SUCCESS;
	}
	return PAGE_CLEAN;
}

int __remove_mapping(struct address_space *mapping, struct page *page, bool reclaimed)
{
	unsigned long flags;

	BUG_ON(!PageLocked(page));
	BUG_ON(mapping != page_mapping(page) && !PageSwapCache(page));

	/* Manual: released before freepage() runs. */
	spin_lock_irqsave(&mapping->tree_lock, flags);
	/*
	 * Only the cache and the caller may hold the page: the freeze fails
	 * for anyone else's reference, including a lookup's speculative one,
	 * which then finds the page still in the cache.
	 */
	if (!page_ref_freeze(page, 2))
		goto cannot_free;
	/* Dirtied through a pte since it was unmapped, or by a write(): keep it. */
	if (unlikely(PageDirty(page))) {
		page_ref_unfreeze(page, 2);
		goto cannot_free;
	}
	if (PageSwapCache(page)) {
		/* Written to its slot and clean: the copy on the device is the page now. */
		swp_entry_t swap = {page_private(page)};
		mem_cgroup_swapout(page, swap);
		__delete_from_swap_cache(page);
		spin_unlock_irqrestore(&mapping->tree_lock, flags);
		swapcache_free(swap);
		return 1;
	}
	{
		void (*freepage)(struct page *) = mapping->a_ops->freepage;
		void *shadow = nullptr;

		if (reclaimed && page_is_file_cache(page) && !mapping_exiting(mapping) &&
		    !(mapping->host && (mapping->host->i_flags & S_DAX)))
			shadow = workingset_eviction(mapping, page);
		__delete_from_page_cache(page, shadow);
		spin_unlock_irqrestore(&mapping->tree_lock, flags);
		if (freepage)
			freepage(page);
	}
	return 1;
cannot_free:
	spin_unlock_irqrestore(&mapping->tree_lock, flags);
	return 0;
}

int remove_mapping(struct address_space *mapping, struct page *page)
{
	if (__remove_mapping(mapping, page, false)) {
		/* The caller keeps its reference; the cache's is gone. */
		page_ref_unfreeze(page, 1);
		return 1;
	}
	return 0;
}

unsigned long shrink_page_list(struct list_head *page_list, struct pglist_data *pgdat, struct scan_control *sc,
			       unsigned int ttu_flags, unsigned long *ret_nr_dirty,
			       unsigned long *ret_nr_unqueued_dirty, unsigned long *ret_nr_congested,
			       unsigned long *ret_nr_writeback, unsigned long *ret_nr_immediate, bool force_reclaim)
{
	LIST_HEAD(ret_pages);
	LIST_HEAD(free_pages);
	unsigned long nr_unqueued_dirty = 0, nr_dirty = 0, nr_congested = 0;
	unsigned long nr_reclaimed = 0, nr_writeback = 0, nr_immediate = 0;
	unsigned long nr_activated = 0;

	while (!list_empty(page_list)) {
		struct page *page = list_last_entry(page_list, struct page, lru);
		struct address_space *mapping;
		enum page_references references = PAGEREF_RECLAIM_CLEAN;
		bool dirty, writeback, may_enter_fs;
		bool to_swap = false;
		int ret = SWAP_SUCCESS;

		list_del(&page->lru);

		if (!trylock_page(page))
			goto keep;
		VM_BUG_ON_PAGE(PageActive(page), page);
		sc->nr_scanned++;

		if (unlikely(!page_evictable(page)))
			goto cull_mlocked;
		if (!sc->may_unmap && page_mapped(page))
			goto keep_locked;
		/* Mapped or swap-cache pages cost more to reclaim: they count twice. */
		if (page_mapped(page) || PageSwapCache(page))
			sc->nr_scanned++;

		may_enter_fs = (sc->gfp_mask & __GFP_FS) || (PageSwapCache(page) && (sc->gfp_mask & __GFP_IO));

		page_check_dirty_writeback(page, &dirty, &writeback);
		if (dirty || writeback)
			nr_dirty++;
		if (dirty && !writeback)
			nr_unqueued_dirty++;

		mapping = page_mapping(page);
		if (((dirty || writeback) && mapping && inode_write_congested(mapping->host)) ||
		    (writeback && PageReclaim(page)))
			nr_congested++;

		if (PageWriteback(page)) {
			if (keep_writeback_page(page, pgdat, sc, may_enter_fs, page_list, &nr_immediate, &nr_writeback))
				goto keep_locked;
			continue;
		}

		if (!force_reclaim)
			references = page_check_references(page, sc);
		switch (references) {
		case PAGEREF_ACTIVATE:
			goto activate_locked;
		case PAGEREF_KEEP:
			goto keep_locked;
		case PAGEREF_RECLAIM:
		case PAGEREF_RECLAIM_CLEAN:
			break;
		}

		if (PageAnon(page) && !PageSwapCache(page)) {
			if (!(sc->gfp_mask & __GFP_IO))
				goto keep_locked;
			/* Nowhere to put the contents: the page must stay. */
			if (reclaim_nr_swap_pages() <= 0 || !add_to_swap(page))
				goto activate_locked;
			to_swap = true;
			may_enter_fs = true;
			mapping = page_mapping(page);
		}

		if (page_mapped(page) && mapping) {
			unsigned int flags = ttu_flags | TTU_BATCH_FLUSH;

			if (to_swap)
				flags |= TTU_LZFREE;
			switch (ret = try_to_unmap(page, (enum ttu_flags)flags)) {
			case SWAP_FAIL:
				goto activate_locked;
			case SWAP_AGAIN:
				goto keep_locked;
			case SWAP_MLOCK:
				goto cull_mlocked;
			case SWAP_LZFREE:
				goto lazyfree;
			case SWAP_SUCCESS:
				break;
			}
		}

		if (PageDirty(page)) {
			switch (write_dirty_page(page, pgdat, sc, references, may_enter_fs, &mapping)) {
			case DirtyStep::KEEP:
				goto keep;
			case DirtyStep::KEEP_LOCKED:
				goto keep_locked;
			case DirtyStep::ACTIVATE:
				goto activate_locked;
			case DirtyStep::CLEAN:
				break;
			}
		}

		if (page_has_private(page)) {
			if (!try_to_release_page(page, sc->gfp_mask))
				goto activate_locked;
			if (!mapping && page_count(page) == 1) {
				unlock_page(page);
				if (put_page_testzero(page))
					goto free_it;
				/* Someone else freed it from under us: it is gone all the same. */
				nr_reclaimed++;
				continue;
			}
		}

lazyfree:
		if (!mapping || !__remove_mapping(mapping, page, true))
			goto keep_locked;
		/* Nobody else can see the page now: a plain store clears the lock. */
		__ClearPageLocked(page);
free_it:
		if (ret == SWAP_LZFREE)
			count_vm_event(PGLAZYFREED);
		nr_reclaimed++;
		list_add(&page->lru, &free_pages);
		continue;

cull_mlocked:
		if (PageSwapCache(page))
			try_to_free_swap(page);
		unlock_page(page);
		list_add(&page->lru, &ret_pages);
		continue;

activate_locked:
		if (PageSwapCache(page) && reclaim_swap_full(page))
			try_to_free_swap(page);
		VM_BUG_ON_PAGE(PageActive(page), page);
		SetPageActive(page);
		nr_activated++;
keep_locked:
		unlock_page(page);
keep:
		list_add(&page->lru, &ret_pages);
		VM_BUG_ON_PAGE(PageLRU(page) || PageUnevictable(page), page);
	}

	mem_cgroup_uncharge_list(&free_pages);
	try_to_unmap_flush();
	free_hot_cold_page_list(&free_pages, true);

	list_splice(&ret_pages, page_list);
	count_vm_events(PGACTIVATE, (long)nr_activated);

	*ret_nr_dirty += nr_dirty;
	*ret_nr_congested += nr_congested;
	*ret_nr_unqueued_dirty += nr_unqueued_dirty;
	*ret_nr_writeback += nr_writeback;
	*ret_nr_immediate += nr_immediate;
	return nr_reclaimed;
}

unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *page_list)
{
	struct scan_control sc = {};
	unsigned long ret, dummy1 = 0, dummy2 = 0, dummy3 = 0, dummy4 = 0, dummy5 = 0;
	struct page *page, *next;
	LIST_HEAD(clean_pages);

	sc.gfp_mask = GFP_KERNEL;
	sc.priority = RECLAIM_PRIORITY_DEFAULT;
	sc.may_unmap = 1;

	list_for_each_entry_safe(page, next, page_list, lru) {
		if (page_is_file_cache(page) && !PageDirty(page) && !__PageMovable(page)) {
			ClearPageActive(page);
			list_move(&page->lru, &clean_pages);
		}
	}
	ret = shrink_page_list(&clean_pages, zone->zone_pgdat, &sc, TTU_UNMAP | TTU_IGNORE_ACCESS, &dummy1,
			       &dummy2, &dummy3, &dummy4, &dummy5, true);
	list_splice(&clean_pages, page_list);
	mod_node_page_state(zone->zone_pgdat, NR_ISOLATED_FILE, -(long)ret);
	return ret;
}

} // extern "C"
