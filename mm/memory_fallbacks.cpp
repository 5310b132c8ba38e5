/*
 * Weak fallbacks for services the fault and reverse-map code calls in parts
 * that are being built on other branches (NUMA policies, huge pages,
 * get_user_pages, memory-type tracking). Each is the least its callers need
 * while its subsystem is absent; the real definition overrides it.
 */
#include <varno/compiler.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include "memory_internal.h"

extern "C" {

/* Without NUMA policies every page comes from the local node. */
__weak struct page *alloc_pages_vma(gfp_t gfp, int order, struct vm_area_struct *vma, unsigned long addr,
				    int node, bool hugepage)
{
	return alloc_pages(gfp, order);
}

/* Without NUMA policies no page is misplaced. */
__weak int mpol_misplaced(struct page *page, struct vm_area_struct *vma, unsigned long addr)
{
	return -1;
}

/* No huge-page area exists while the huge-page code is absent. */
__weak int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			 unsigned int flags)
{
	return VM_FAULT_SIGBUS;
}

} // extern "C"

namespace {

/* The page mapped at address if the pte allows the access, with a reference; else NULL. */
struct page *fallback_follow_page(struct vm_area_struct *vma, unsigned long address, bool write, bool cowed)
{
	struct mm_struct *mm = vma->vm_mm;
	pgd_t *pgd = pgd_offset(mm, address);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, address);
	if (!pud_present(*pud) || pud_large(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, address);
	if (!pmd_present(*pmd) || pmd_large(*pmd))
		return nullptr;
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, address, &ptl);
	struct page *page = nullptr;
	pte_t entry = *pte;
	/* A forced write into a read-only private area lands in its private copy. */
	if (pte_present(entry) && !pte_protnone(entry) &&
	    (!write || pte_write(entry) || (cowed && pte_dirty(entry)))) {
		page = vm_normal_page(vma, address, entry);
		if (!page && is_zero_pfn(pte_pfn(entry)))
			page = pfn_to_page(zero_pfn);
		if (page)
			get_page(page);
	}
	pte_unmap_unlock(pte, ptl);
	return page;
}

} // namespace

extern "C" {

/*
 * Without get_user_pages, remote access pins page by page: each page is
 * faulted in with handle_mm_fault until the pte allows the access.
 */
__weak long get_user_pages_remote(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
				  unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
				  struct vm_area_struct **vmas)
{
	const unsigned int foll_write = 0x01, foll_force = 0x10;
	bool write = gup_flags & foll_write;
	long i;

	for (i = 0; i < (long)nr_pages; i++, start += PAGE_SIZE) {
		struct vm_area_struct *vma = find_vma(mm, start);
		if (!vma || vma->vm_start > start || (vma->vm_flags & (VM_IO | VM_PFNMAP)))
			break;
		unsigned long need = write ? ((gup_flags & foll_force) ? VM_MAYWRITE : VM_WRITE)
					   : ((gup_flags & foll_force) ? VM_MAYREAD : VM_READ);
		if (!(vma->vm_flags & need))
			break;
		bool cowed = false;
		struct page *page;
		int tries = 0;
		while (!(page = fallback_follow_page(vma, start, write, cowed))) {
			int ret = handle_mm_fault(vma, start, FAULT_FLAG_REMOTE | (write ? FAULT_FLAG_WRITE : 0));
			if ((ret & VM_FAULT_ERROR) || ++tries > 3)
				goto out;
			if (ret & VM_FAULT_WRITE)
				cowed = true;
		}
		if (pages)
			pages[i] = page;
		else
			put_page(page);
		if (vmas)
			vmas[i] = vma;
	}
out:
	return i ? i : -EFAULT;
}

} // extern "C"

extern "C" {

/* Without memory-type tracking every pfn map keeps the protection it was given. */
__weak int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn, unsigned long addr,
			   unsigned long size)
{
	return 0;
}

__weak int track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, pfn_t pfn)
{
	return 0;
}

__weak void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size) {}

/* Without page migration nothing moves: the page stays where it is. */
__weak int migrate_misplaced_page(struct page *page, struct vm_area_struct *vma, int node)
{
	put_page(page);
	return 0;
}

/* Without NUMA balancing in the scheduler the fault is not recorded. */
__weak void task_numa_fault(int last_cpupid, int mem_node, int pages, int flags) {}

/* Without migration no migration entry is ever installed. */
__weak void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address) {}

} // extern "C"
