/*
 * STAND-IN for the swap services the page-table teardown calls, until
 * swap exists: pages leave a teardown by dropping their references (a page
 * whose only other user is the stand-in swap cache leaves that too), and
 * the stand-in swap never overflows a slot's count.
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

/* STAND-IN: the stand-in swap keeps counts in an int and never asks for a continuation. */
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask)
{
	return -ENOMEM;
}

} // extern "C"
