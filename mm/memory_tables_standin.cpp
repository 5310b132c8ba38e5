/*
 * STAND-IN for the LRU and swap services the page-table teardown calls,
 * until reclaim and swap exist: pages leave a teardown by dropping their
 * references (a page whose only other user is the stand-in swap cache
 * leaves that too), there are no LRU lists to age or drain, and the
 * stand-in swap never overflows a slot's count.
 */
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/rmap.h>
#include "memory_tables_internal.h"

extern "C" {

/* STAND-IN: release_pages of the LRU code; each reference is dropped alone. */
void free_pages_and_swap_cache(struct page **pages, int nr)
{
	for (int i = 0; i < nr; i++) {
		struct page *page = pages[i];

		if (PageSwapCache(page) && !page_mapped(page) && trylock_page(page)) {
			try_to_free_swap(page);
			unlock_page(page);
		}
		put_page(page);
	}
}

/* STAND-IN: no LRU lists to move the page on; the referenced mark is what is left. */
void mark_page_accessed(struct page *page)
{
	SetPageReferenced(compound_head(page));
}

/* STAND-IN: no per-CPU LRU batches exist. */
void lru_add_drain(void) {}

/* STAND-IN: the stand-in swap keeps counts in an int and never asks for a continuation. */
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask)
{
	return -ENOMEM;
}

} // extern "C"
