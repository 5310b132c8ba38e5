/*
 * A callback-driven walk over the user page tables of one address space:
 * the caller fills an mm_walk with the callbacks it wants (NULL for the
 * others) and walks a range (across areas and holes) or one area. A
 * callback's non-zero result ends the walk and becomes its result.
 */
#pragma once
#include <varno/types.h>
#include <varno/mm_space.h>

struct mm_walk {
	/* Every non-empty pmd entry in an area, before its ptes. */
	int (*pmd_entry)(pmd_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk);
	/* Every pte of a page table in an area. */
	int (*pte_entry)(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk);
	/* Every range without a table at some level, outside areas, and VM_PFNMAP areas. */
	int (*pte_hole)(unsigned long addr, unsigned long next, struct mm_walk *walk);
	/* Every huge page of a hugetlb area; hmask is the huge-page address mask. */
	int (*hugetlb_entry)(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next,
			     struct mm_walk *walk);
	/* Per area: 0 walk it, positive skip it, negative abort with that error. */
	int (*test_walk)(unsigned long start, unsigned long end, struct mm_walk *walk);
	struct mm_struct *mm;
	struct vm_area_struct *vma; /* set by the walker; NULL outside areas */
	void *private_;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Caller holds walk->mm's mmap_sem. 0, the first non-zero callback result, or -EINVAL. */
int walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk);
int walk_page_vma(struct vm_area_struct *vma, struct mm_walk *walk);
#ifdef __cplusplus
}
#endif
