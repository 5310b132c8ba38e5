/*
 * Page reclaim's lists. So far: the rescue of pages from the unevictable
 * list once what held them there (a locked mapping, an mlock) is gone.
 */
#include <varno/bug.h>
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

} // extern "C"
