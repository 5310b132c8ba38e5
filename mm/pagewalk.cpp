/*
 * The page-table walker. The caller holds mmap_sem, so areas and the upper
 * table levels stay in place; no page-table lock is taken and no table is
 * ever allocated. The pmd and pte pointers handed to callbacks point into
 * the live tables.
 */
#include <varno/pagewalk.h>
#include <varno/errno.h>
#include <asm/pgtable.h>
#include "gup_services.h"

// Cuts an address range at area borders, then at table-entry borders, and hands what it finds to
// the callbacks in walk. walk_page_range() stores the current area in walk->vma, or null between
// areas, and the lower functions read it there instead of getting it as an argument. Control goes
// down from pgd to pud, pmd and pte, and missing entries go to pte_hole when it is set. A nonzero
// callback result stops the walk and travels up to the caller, except that a positive result from
// walk_page_test() only skips the area.
static int walk_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	pte_t *pte = pte_offset_map(pmd, addr);
	int err = 0;

	for (;;) {
		err = walk->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
		if (err)
			break;
		addr += PAGE_SIZE;
		// Only equality ends the loop, so addr and end must be page aligned and addr must start
		// below end.
		if (addr == end)
			break;
		pte++;
	}
	pte_unmap(pte);
	return err;
}

static int walk_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;
	int err = 0;

	do {
		next = pmd_addr_end(addr, end);
		// Without an area the entry counts as a hole even if a table hangs below it. The continue
		// still runs the loop condition, which advances pmd and addr.
		if (pmd_none(*pmd) || !walk->vma) {
			if (walk->pte_hole)
				err = walk->pte_hole(addr, next, walk);
			if (err)
				break;
			continue;
		}
		if (walk->pmd_entry)
			err = walk->pmd_entry(pmd, addr, next, walk);
		if (err)
			break;
		if (walk->pte_entry)
			err = walk_pte_range(pmd, addr, next, walk);
		if (err)
			break;
	} while (pmd++, addr = next, addr != end);
	return err;
}

static int walk_pud_range(pgd_t *pgd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	pud_t *pud = pud_offset(pgd, addr);
	unsigned long next;
	int err = 0;

	do {
		next = pud_addr_end(addr, end);
		if (pud_none_or_clear_bad(pud)) {
			if (walk->pte_hole)
				err = walk->pte_hole(addr, next, walk);
			if (err)
				break;
			continue;
		}
		if (walk->pmd_entry || walk->pte_entry)
			err = walk_pmd_range(pud, addr, next, walk);
		if (err)
			break;
	} while (pud++, addr = next, addr != end);
	return err;
}

static int walk_pgd_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	pgd_t *pgd = pgd_offset(walk->mm, addr);
	unsigned long next;
	int err = 0;

	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd)) {
			if (walk->pte_hole)
				err = walk->pte_hole(addr, next, walk);
			if (err)
				break;
			continue;
		}
		// With only pte_hole set the walk stays at this level, so just the holes of whole
		// top-level entries are reported.
		if (walk->pmd_entry || walk->pte_entry)
			err = walk_pud_range(pgd, addr, next, walk);
		if (err)
			break;
	} while (pgd++, addr = next, addr != end);
	return err;
}

static int walk_hugetlb_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	unsigned long hmask = ~(vma_kernel_pagesize(vma) - 1);
	unsigned long next;
	int err = 0;

	do {
		next = ((addr & hmask) + ~hmask + 1);
		// Clips the last step to end. Comparing the values minus one also covers next wrapping to
		// 0 at the top of the address space, where next - 1 becomes the largest value. With 2 MiB
		// pages, addr 0x201000 gives next 0x400000.
		if (next - 1 >= end - 1)
			next = end;
		pte_t *pte = huge_pte_offset(walk->mm, addr & hmask);
		if (pte)
			err = walk->hugetlb_entry(pte, hmask, addr, next, walk);
		else if (walk->pte_hole)
			err = walk->pte_hole(addr, next, walk);
		if (err)
			break;
	} while (addr = next, addr != end);
	return err;
}

/*
 * Whether to walk an area: the caller's test decides; without one a
 * VM_PFNMAP area (no page descriptors behind it) is reported as one hole
 * and not descended into.
 */
static int walk_page_test(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;

	if (walk->test_walk)
		return walk->test_walk(start, end, walk);
	if (vma->vm_flags & VM_PFNMAP) {
		int err = 1;

		if (walk->pte_hole)
			err = walk->pte_hole(start, end, walk);
		// A hole callback that returns 0 still has to yield 1 here, or the caller would descend
		// into the area.
		return err ? err : 1;
	}
	return 0;
}

static int __walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;

	if (vma && (vma->vm_flags & VM_HUGETLB)) {
		if (walk->hugetlb_entry)
			return walk_hugetlb_range(start, end, walk);
		return 0;
	}
	return walk_pgd_range(start, end, walk);
}

int walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma;
	unsigned long next;
	int err = 0;

	if (start >= end || !walk->mm)
		return -EINVAL;

	vma = find_vma(walk->mm, start);
	do {
		if (!vma) {
			walk->vma = nullptr;
			next = end;
		} else if (start < vma->vm_start) {
			walk->vma = nullptr;
			next = end < vma->vm_start ? end : vma->vm_start;
		} else {
			walk->vma = vma;
			next = end < vma->vm_end ? end : vma->vm_end;
			// Advanced before the test, so that the continue below already finds the following
			// area.
			vma = vma->vm_next;

			err = walk_page_test(start, next, walk);
			if (err > 0) {
				/* Skipped: not an error for the walk as a whole. */
				err = 0;
				continue;
			}
			if (err < 0)
				break;
		}
		/* Outside areas only holes can be reported. */
		if (walk->vma || walk->pte_hole)
			err = __walk_page_range(start, next, walk);
		if (err)
			break;
	} while (start = next, start < end);
	return err;
}

int walk_page_vma(struct vm_area_struct *vma, struct mm_walk *walk)
{
	int err;

	if (!walk->mm)
		return -EINVAL;
	// The helpers take the area from walk, so it is set before the test runs.
	walk->vma = vma;
	err = walk_page_test(vma->vm_start, vma->vm_end, walk);
	if (err > 0)
		return 0;
	if (err < 0)
		return err;
	return __walk_page_range(vma->vm_start, vma->vm_end, walk);
}
