/*
 * The address-space services the page-pinning code calls, and
 * PENDING(F): the huge-page lookups, declared with their specified
 * signatures until the huge-page code lands (then their placeholders in
 * mm/gup_core_pending.cpp go, and its header is included here instead).
 */
#pragma once
#include <varno/types.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/mm_fault.h>
#include <varno/mm_tables.h>
#include <varno/rmap.h>
#include <varno/sched/mm.h>
#include <asm/pgtable.h>
#include "rmap_internal.h"

extern "C" {
long follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
			 struct vm_area_struct **vmas, unsigned long *position, unsigned long *nr_pages,
			 long i, unsigned int flags);
struct page *follow_huge_pmd(struct mm_struct *mm, unsigned long address, pmd_t *pmd, int flags);
struct page *follow_huge_pud(struct mm_struct *mm, unsigned long address, pud_t *pud, int flags);
pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr);
unsigned long vma_kernel_pagesize(struct vm_area_struct *vma);
}
