/* The page allocator's side of the hibernation snapshot: which frames are free. */
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/spinlock.h>
#include <varno/suspend.h>

/*
 * Hibernation's view of a zone's free pages: every page not held back by
 * the snapshot loses its free mark, then every page on a free list gets
 * one. The per-CPU lists are drained by the caller.
 */
void mark_free_pages(struct zone *zone)
{
	unsigned long flags;

	if (zone_is_empty(zone))
		return;
	spin_lock_irqsave(&zone->lock, flags);
	const unsigned long max_zone_pfn = zone_end_pfn(zone);
	for (unsigned long pfn = zone->zone_start_pfn; pfn < max_zone_pfn; pfn++) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (page_zone(page) != zone)
			continue;
		if (!swsusp_page_is_forbidden(page))
			swsusp_unset_page_free(page);
	}
	for (unsigned int order = MAX_ORDER; order-- > 0;) {
		for (int t = 0; t < MIGRATE_TYPES; t++) {
			struct page *page;

			list_for_each_entry(page, &zone->free_area[order].free_list[t], lru) {
				const unsigned long pfn = page_to_pfn(page);
				for (unsigned long i = 0; i < (1UL << order); i++)
					swsusp_set_page_free(pfn_to_page(pfn + i));
			}
		}
	}
	spin_unlock_irqrestore(&zone->lock, flags);
}
