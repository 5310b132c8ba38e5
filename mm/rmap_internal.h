/*
 * Shared between the reverse map's structures (rmap.cpp), its walks
 * (rmap_walk.cpp) and the fault code.
 */
#pragma once
#include <varno/rmap.h>
#include <varno/mm.h>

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

extern "C" {
/* mlock bookkeeping of pages in VM_LOCKED areas. */
void clear_page_mlock(struct page *page);
void mlock_vma_page(struct page *page);
unsigned int munlock_vma_page(struct page *page);
}
