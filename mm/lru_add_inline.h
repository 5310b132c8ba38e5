/*
 * The LRU add batch's common turn, shared by mm/swap.cpp, the anonymous
 * fault, which adds one new page per fault, and the page cache's insertion,
 * which adds one per miss: inline in all three.
 */
#pragma once
#include <varno/bug.h>
#include <varno/locallock.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/page-flags.h>
#include <varno/pagevec.h>
#include <varno/percpu.h>
#include "local_lock_fast.h"

/* The batch of pages on their way to the LRU lists, and its lock. */
DECLARE_LOCAL_IRQ_LOCK(swapvec_lock);
DECLARE_PER_CPU(struct pagevec, lru_add_pvec);

extern "C" void lru_cache_add_mlocked(struct page *page);

static __always_inline void __lru_cache_add(struct page *page)
{
	struct local_irq_lock *lv = local_lock_fast(&swapvec_lock);
	struct pagevec *pvec = this_cpu_ptr(&lru_add_pvec);
	/* The batch's reference: get_page() written out, without its call. */
	page_ref_inc(compound_head(page));
	if (!pagevec_add(pvec, page) || PageCompound(page))
		__pagevec_lru_add(pvec);
	local_unlock_fast(lv);
}

/* lru_cache_add(), in line in the page cache's insertion too (one page per miss). */
static __always_inline void lru_cache_add_inline(struct page *page)
{
	VM_BUG_ON_PAGE(PageActive(page) && PageUnevictable(page), page);
	VM_BUG_ON_PAGE(PageLRU(page), page);
	__lru_cache_add(page);
}

/*
 * lru_cache_add_active_or_unevictable(): a page newly mapped into vma goes
 * to the batch as active, unless the area is locked in memory (and nothing
 * else about it is special), when it goes straight to the unevictable list.
 */
static __always_inline void lru_cache_add_active_or_unevictable_inline(struct page *page,
									struct vm_area_struct *vma)
{
	VM_BUG_ON_PAGE(PageLRU(page), page);

	if (likely((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) != VM_LOCKED)) {
		/* lru_cache_add() without its repeat of the check above. */
		VM_BUG_ON_PAGE(PageUnevictable(page), page);
		SetPageActive(page);
		__lru_cache_add(page);
		return;
	}
	lru_cache_add_mlocked(page);
}
