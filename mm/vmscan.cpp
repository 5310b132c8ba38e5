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
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mm_inline.h>
#include <varno/pagemap.h>
#include <varno/swap.h>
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
		unsigned long flags;

		spin_lock_irqsave(&pgdat->lru_lock, flags);
		struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);

		if (PageLRU(page)) {
			enum lru_list lru = page_lru(page);

			get_page(page);
			ClearPageLRU(page);
			del_page_from_lru_list(page, lruvec, lru);
			ret = 0;
		}
		spin_unlock_irqrestore(&pgdat->lru_lock, flags);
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

} // extern "C"
