/*
 * Releasing pages that may sit in the swap cache: a page leaving its last
 * mapping gives up its swap slot as well, when nothing else refers to it.
 */
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/rmap.h>
#include <varno/swap.h>

namespace {

/* An unmapped swap-cache page that can be locked at once drops its slot. */
void free_swap_cache(struct page *page)
{
	if (PageSwapCache(page) && !page_mapped(page) && trylock_page(page)) {
		try_to_free_swap(page);
		unlock_page(page);
	}
}

} // namespace

extern "C" void free_pages_and_swap_cache(struct page **pages, int nr)
{
	/* Pages still queued for the LRU would keep the queue's reference: queue them first. */
	lru_add_drain();
	for (int i = 0; i < nr; i++)
		free_swap_cache(pages[i]);
	release_pages(pages, nr, false);
}
