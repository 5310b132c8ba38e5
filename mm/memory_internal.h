/*
 * Shared by the fault code (memory*.cpp), the reverse-map walks and the
 * swap-cache layer: counters, page locking, the page-table services the
 * fault path uses, and the services of neighbouring subsystems.
 */
#pragma once
#include <asm/pat.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mm_fault.h>
#include <varno/rmap.h>
#include "rmap_internal.h"
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/string_64.h>
#include <varno/mm_tables.h>
#include <varno/pagemap.h>
#include <varno/swap.h>

struct mempolicy;

/* The counter a file page is kept in: swap-backed pages are shared memory. */
static inline int mm_counter_of_file(struct page *page)
{
	return PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES;
}
static inline int mm_counter_of(struct page *page)
{
	return PageAnon(page) ? MM_ANONPAGES : mm_counter_of_file(page);
}

static inline unsigned long vma_pages_of(const struct vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}

/* The user address of page in vma (the caller checks it lies inside). */
static inline unsigned long vma_address_of(struct page *page, struct vm_area_struct *vma)
{
	return vma->vm_start + ((page_pgoff_of(page) - vma->vm_pgoff) << PAGE_SHIFT);
}

extern "C" {
/* Policy-driven page allocation and NUMA placement. */
struct page *alloc_pages_vma(gfp_t gfp, int order, struct vm_area_struct *vma, unsigned long addr, int node,
			     bool hugepage);
int mpol_misplaced(struct page *page, struct vm_area_struct *vma, unsigned long addr);
int migrate_misplaced_page(struct page *page, struct vm_area_struct *vma, int node);

/* Huge-page areas fault through the huge-page code. */
int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, unsigned int flags);

/* Migration entries: wait until the page is back. */
void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address);

/* The fault-side counterparts of the pte-level routines (memory.cpp, memory_wp.cpp). */
int do_wp_page(struct fault_env *fe, pte_t orig_pte);
int do_numa_page(struct fault_env *fe, pte_t pte);
int do_page_mkwrite(struct vm_area_struct *vma, struct page *page, unsigned long address);
/* A shared file page a write fault made writable: dirty it, unlock it, throttle the writer. */
void fault_dirty_shared_page(struct vm_area_struct *vma, struct page *page);
}


extern "C" {
/* Pins the pages of another address space (get_user_pages). */
long get_user_pages_remote(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			   unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
			   struct vm_area_struct **vmas);
}

