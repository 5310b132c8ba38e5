/*
 * Shared between the reverse map's structures (rmap.cpp), its walks
 * (rmap_walk.cpp) and the fault code.
 */
#pragma once
#include <varno/rmap.h>
#include <varno/mm.h>
#include <varno/bug.h>
#include <varno/pagemap.h>
#include <varno/vmstat.h>

/* The temporary stack of an exec in progress carries both read-ahead hints. */
#ifndef VM_STACK_INCOMPLETE_SETUP
#define VM_STACK_INCOMPLETE_SETUP (VM_RANDREAD | VM_SEQREAD)
#endif

/* Takes a reference unless the count is already 0 (the anon_vma is being freed). */
static inline bool anon_vma_tryget(struct anon_vma *anon_vma)
{
	int c = atomic_read(&anon_vma->refcount);

	while (c) {
		int old = atomic_cmpxchg(&anon_vma->refcount, c, c + 1);
		if (old == c)
			return true;
		c = old;
	}
	return false;
}

/* A page of the huge-page pools: a compound page with their destructor. */
static inline bool page_is_hugetlb(struct page *page)
{
	page = compound_head(page);
	return PageHead(page) && page[1].compound_dtor == HUGETLB_PAGE_DTOR;
}

/*
 * The page's offset in the base-page units that areas' offsets use: a huge
 * page's index counts huge pages.
 */
static inline pgoff_t page_pgoff_of(struct page *page)
{
	if (page_is_hugetlb(page) && PageHead(page))
		return page->index << compound_order(page);
	return page->index;
}

/* The page becomes anonymous in vma: its anon_vma (the root when shared) and its offset. */
static __always_inline void __page_set_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address,
					  bool exclusive)
{
	struct anon_vma *anon_vma = vma->anon_vma;

	BUG_ON(!anon_vma);
	if (PageAnon(page))
		return;
	/* A page that may be in several areas' trees is found from the root. */
	if (!exclusive)
		anon_vma = anon_vma->root;
	page->mapping = (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON);
	if (vma->vm_flags & VM_HUGETLB) {
		/* Offsets of a huge-page area count huge pages. */
		unsigned int order = compound_order(page);
		page->index = ((address - vma->vm_start) >> (PAGE_SHIFT + order)) + (vma->vm_pgoff >> order);
	} else {
		page->index = linear_page_index(vma, address);
	}
}

/*
 * page_add_new_anon_rmap() of a page that is not compound, inline in the
 * anonymous fault: a new page, mapped once, by this area alone.
 */
static __always_inline void page_add_new_anon_rmap_small(struct page *page, struct vm_area_struct *vma,
							 unsigned long address)
{
	__SetPageSwapBacked(page);
	atomic_set(&page->_mapcount, 0);
	inc_node_page_state(page, NR_ANON_MAPPED);
	__page_set_anon_rmap(page, vma, address, true);
}

extern "C" {
/* mlock bookkeeping of pages in VM_LOCKED areas. */
void clear_page_mlock(struct page *page);
void mlock_vma_page(struct page *page);
unsigned int munlock_vma_page(struct page *page);
}
