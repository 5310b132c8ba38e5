/*
 * What the page-table copy and teardown need of non-present entries and of
 * the swap, LRU and page-cache code.
 */
#pragma once
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <asm/pgtable.h>

static inline bool is_write_migration_swap_entry(swp_entry_t entry)
{
	return swp_type(entry) == SWP_MIGRATION_WRITE;
}
static inline struct page *migration_swap_entry_page(swp_entry_t entry)
{
	return pfn_to_page(swp_offset(entry));
}
/* The mapping of a page with the anonymous and movable marks stripped. */
static inline void *page_rmapping(struct page *page)
{
	return (void *)((unsigned long)compound_head(page)->mapping & ~PAGE_MAPPING_FLAGS);
}

extern "C" {
/* The swap code's list of address spaces with swap entries (mm->mmlist). */
extern spinlock_t mmlist_lock;
/* Swap: a continuation page for a slot whose count overflowed; 0 or -ENOMEM. */
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask);
}
