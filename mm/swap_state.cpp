/*
 * The swap cache: a page cache per swap area, indexed by slot offset, so
 * that every page table naming a slot finds the same page while it is
 * written out, read back or still has a valid copy on the device. The
 * slot's cache bit admits exactly one task to insert a page for it.
 */
#include "swap_internal.h"
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mempolicy.h>
#include <varno/migrate.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/radix-tree.h>
#include <varno/rmap.h>
#include <varno/timer.h>
#include <varno/vmstat.h>
#include <varno/memcontrol.h>

namespace {

int swap_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
		      enum migrate_mode mode)
{
	/* Migration moves a swap-cache page through the cache's own replacement. */
	return migrate_page(nullptr, newpage, page, mode);
}

constinit const struct address_space_operations swap_aops = {
	.writepage = swap_writepage,
	.set_page_dirty = swap_set_page_dirty,
	.migratepage = swap_migrate_page,
};

struct {
	unsigned long add_total;
	unsigned long del_total;
	unsigned long find_success;
	unsigned long find_total;
} swap_cache_info;

atomic_t swapin_readahead_hits = ATOMIC_INIT(4);

/*
 * The window of a swap-in: doubled by every hit on a readahead page, 2 for
 * a fault next to the previous one without hits, never below half the last.
 */
unsigned long swapin_nr_pages(unsigned long offset)
{
	static unsigned long prev_offset;
	static atomic_t last_readahead_pages;
	unsigned int pages, max_pages, last_ra;

	max_pages = 1U << READ_ONCE(page_cluster);
	if (max_pages <= 1)
		return 1;

	unsigned int hits = (unsigned int)atomic_xchg(&swapin_readahead_hits, 0);
	pages = hits + 2;
	if (pages == 2) {
		if (offset != prev_offset + 1 && offset != prev_offset - 1)
			pages = 1;
		prev_offset = offset;
	} else {
		unsigned int roundup = 4;
		while (roundup < pages)
			roundup <<= 1;
		pages = roundup;
	}
	if (pages > max_pages)
		pages = max_pages;
	last_ra = (unsigned int)atomic_read(&last_readahead_pages) / 2;
	if (pages < last_ra)
		pages = last_ra;
	atomic_set(&last_readahead_pages, (int)pages);
	return pages;
}

void free_swap_cache(struct page *page)
{
	if (PageSwapCache(page) && !page_mapped(page) && trylock_page(page)) {
		try_to_free_swap(page);
		unlock_page(page);
	}
}

} // namespace

extern "C" {

struct address_space swapper_spaces[MAX_SWAP_AREAS];

struct address_space *swap_address_space(swp_entry_t entry)
{
	return &swapper_spaces[swp_type(entry)];
}

/* Called from swap_setup: the spaces' locks, trees and operations. */
void swapper_spaces_init(void)
{
	for (struct address_space &space : swapper_spaces) {
		address_space_init_once(&space);
		space.a_ops = &swap_aops;
		space.gfp_mask = GFP_HIGHUSER_MOVABLE;
		/* Written pages are not tagged: nothing syncs the swap cache by its tags. */
		set_bit(AS_NO_WRITEBACK_TAGS, &space.flags);
	}
}

unsigned long total_swapcache_pages(void)
{
	unsigned long ret = 0;
	for (const struct address_space &space : swapper_spaces)
		ret += READ_ONCE(space.nrpages);
	return ret;
}

void show_swap_cache_info(void)
{
	printk("%lu pages in swap cache\n", total_swapcache_pages());
	printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_info.add_total,
	       swap_cache_info.del_total, swap_cache_info.find_success, swap_cache_info.find_total);
	printk("Free swap  = %ldkB\n", get_nr_swap_pages() << (PAGE_SHIFT - 10));
	printk("Total swap = %lukB\n", (unsigned long)total_swap_pages << (PAGE_SHIFT - 10));
}

int __add_to_swap_cache(struct page *page, swp_entry_t entry)
{
	VM_BUG_ON_PAGE(!PageLocked(page), page);
	VM_BUG_ON_PAGE(PageSwapCache(page), page);
	VM_BUG_ON_PAGE(!PageSwapBacked(page), page);

	get_page(page);
	SetPageSwapCache(page);
	set_page_private(page, entry.val);

	struct address_space *address_space = swap_address_space(entry);
	spin_lock_irq(&address_space->tree_lock);
	int error = radix_tree_insert(&address_space->page_tree, swp_offset(entry), page);
	if (likely(!error)) {
		address_space->nrpages++;
		__inc_node_page_state(page, NR_FILE_PAGES);
		swap_cache_info.add_total++;
	}
	spin_unlock_irq(&address_space->tree_lock);

	if (unlikely(error)) {
		/* Only the holder of the slot's cache bit inserts: an existing page cannot be there. */
		BUG_ON(error == -EEXIST);
		set_page_private(page, 0UL);
		ClearPageSwapCache(page);
		put_page(page);
	}
	return error;
}

int add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp_mask)
{
	int error = radix_tree_maybe_preload(gfp_mask);
	if (!error) {
		error = __add_to_swap_cache(page, entry);
		radix_tree_preload_end();
	}
	return error;
}

void __delete_from_swap_cache(struct page *page)
{
	swp_entry_t entry = {page_private(page)};
	struct address_space *address_space = swap_address_space(entry);

	VM_BUG_ON_PAGE(!PageLocked(page), page);
	VM_BUG_ON_PAGE(!PageSwapCache(page), page);
	VM_BUG_ON_PAGE(PageWriteback(page), page);

	radix_tree_delete(&address_space->page_tree, swp_offset(entry));
	set_page_private(page, 0);
	ClearPageSwapCache(page);
	address_space->nrpages--;
	__dec_node_page_state(page, NR_FILE_PAGES);
	swap_cache_info.del_total++;
}

int add_to_swap(struct page *page)
{
	VM_BUG_ON_PAGE(!PageLocked(page), page);
	VM_BUG_ON_PAGE(!PageUptodate(page), page);

	swp_entry_t entry = get_swap_page();
	if (!entry.val)
		return 0;
	if (mem_cgroup_try_charge_swap(page, entry)) {
		swapcache_free(entry);
		return 0;
	}
	int err = add_to_swap_cache(page, entry, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN);
	if (!err)
		return 1;
	swapcache_free(entry);
	return 0;
}

void delete_from_swap_cache(struct page *page)
{
	swp_entry_t entry = {page_private(page)};
	struct address_space *address_space = swap_address_space(entry);

	spin_lock_irq(&address_space->tree_lock);
	__delete_from_swap_cache(page);
	spin_unlock_irq(&address_space->tree_lock);

	swapcache_free(entry);
	put_page(page);
}

int swap_cache_replace_page(struct page *oldpage, struct page *newpage)
{
	swp_entry_t entry = {page_private(oldpage)};
	struct address_space *address_space = swap_address_space(entry);
	int ret = -ENOENT;

	spin_lock_irq(&address_space->tree_lock);
	void **slot = radix_tree_lookup_slot(&address_space->page_tree, swp_offset(entry));
	if (slot && radix_tree_deref_slot(slot) == oldpage) {
		/* The cache's reference moves with the slot: the caller took one on newpage for it. */
		radix_tree_replace_slot(slot, newpage);
		ret = 0;
	}
	spin_unlock_irq(&address_space->tree_lock);
	return ret;
}

void free_page_and_swap_cache(struct page *page)
{
	free_swap_cache(page);
	put_page(page);
}

void free_pages_and_swap_cache(struct page **pages, int nr)
{
	/* Pages still queued for the LRU would keep the queue's reference: queue them first. */
	lru_add_drain();
	for (int i = 0; i < nr; i++)
		free_swap_cache(pages[i]);
	release_pages(pages, nr, false);
}

struct page *lookup_swap_cache(swp_entry_t entry)
{
	struct page *page = find_get_page(swap_address_space(entry), swp_offset(entry));

	if (page) {
		swap_cache_info.find_success++;
		/* A page readahead brought in: the window was worth it. */
		if (TestClearPageReclaim(page) && !PageWriteback(page))
			atomic_inc(&swapin_readahead_hits);
	}
	swap_cache_info.find_total++;
	return page;
}

struct page *__read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
				     unsigned long addr, bool *new_page_allocated)
{
	struct page *found_page, *new_page = nullptr;
	struct address_space *swapper_space = swap_address_space(entry);
	int err;

	*new_page_allocated = false;
	do {
		found_page = find_get_page(swapper_space, swp_offset(entry));
		if (found_page)
			break;

		if (!new_page) {
			new_page = alloc_page_vma(gfp_mask, vma, addr);
			if (!new_page)
				break;
		}

		err = radix_tree_maybe_preload(gfp_mask & GFP_KERNEL);
		if (err)
			break;

		err = swapcache_prepare(entry);
		if (err == -EEXIST) {
			/*
			 * Another task claimed the slot and is about to insert its
			 * page (or has just taken it out and is about to drop the
			 * bit): look again. That task may be of lower priority on
			 * this processor, and a busy look would never let it finish:
			 * leave the processor to it for a tick first.
			 */
			radix_tree_preload_end();
			schedule_timeout_uninterruptible(1);
			continue;
		}
		if (err) {
			radix_tree_preload_end();
			break;
		}

		/* Nobody else sees the page yet: plain flag writes suffice. */
		__SetPageLocked(new_page);
		__SetPageSwapBacked(new_page);
		err = __add_to_swap_cache(new_page, entry);
		if (likely(!err)) {
			radix_tree_preload_end();
			/*
			 * Freed by its last user since it was claimed: that user found
			 * no page to take out of the swap cache.
			 */
			if (!page_swapcount(new_page))
				swap_internal::defer_swap_cache_drop(entry);
			lru_cache_add_anon(new_page);
			*new_page_allocated = true;
			return new_page;
		}
		radix_tree_preload_end();
		__ClearPageLocked(new_page);
		swapcache_free(entry);
	} while (err != -ENOMEM);

	if (new_page)
		put_page(new_page);
	return found_page;
}

struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
				   unsigned long addr)
{
	bool page_was_allocated;
	struct page *retpage = __read_swap_cache_async(entry, gfp_mask, vma, addr, &page_was_allocated);

	if (page_was_allocated)
		swap_readpage(retpage);
	return retpage;
}

struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma, unsigned long addr)
{
	const unsigned long entry_offset = swp_offset(entry);
	unsigned long offset = entry_offset;
	unsigned long mask = swapin_nr_pages(offset) - 1;

	if (mask) {
		unsigned long start_offset = offset & ~mask;
		unsigned long end_offset = offset | mask;
		/* The header slot is never read. */
		if (!start_offset)
			start_offset++;

		struct blk_plug plug;
		blk_start_plug(&plug);
		for (offset = start_offset; offset <= end_offset; offset++) {
			struct page *page =
				read_swap_cache_async(swp_entry(swp_type(entry), offset), gfp_mask, vma, addr);
			if (!page)
				continue;
			if (offset != entry_offset && !PageWriteback(page))
				SetPageReclaim(page);
			put_page(page);
		}
		blk_finish_plug(&plug);
		lru_add_drain();
	}
	return read_swap_cache_async(entry, gfp_mask, vma, addr);
}

} // extern "C"
