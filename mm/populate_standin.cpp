/*
 * STAND-IN for the population half of get_user_pages (its own branch):
 * faulting in the pages of a range and marking those of locked areas
 * mlocked, as mlock, mremap and mprotect need. Faults take the real fault
 * path one page at a time; the real code replaces both functions.
 */
#include <varno/compiler.h>
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/rwsem.h>
#include <varno/mman.h>
#include <varno/mm_tables.h>
#include <varno/mm_fault.h>
#include <varno/pagemap.h>
#include <varno/mm_calls.h>

namespace {

/* The page mapped at addr with a reference, or NULL; writable asks for a writable entry. */
struct page *mapped_page(struct vm_area_struct *vma, unsigned long addr, bool writable)
{
	pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
	if (pgd_none(*pgd) || pgd_bad(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud) || pud_bad(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd) || pmd_bad(*pmd))
		return nullptr;
	spinlock_t *ptl;
	pte_t *ptep = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
	const pte_t pte = *ptep;
	struct page *page = nullptr;
	if (pte_present(pte) && (!writable || pte_write(pte))) {
		page = vm_normal_page(vma, addr, pte);
		if (page)
			get_page(page);
	}
	pte_unmap_unlock(ptep, ptl);
	return page;
}

} // namespace

extern "C" {

__weak long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				    int *nonblocking)
{
	/* A private writable area breaks its copy-on-write sharing now. */
	const bool write = (vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE;
	/* Lock-on-fault areas only lock what is there already. */
	const bool fault_in = !(vma->vm_flags & VM_LOCKONFAULT);
	long done = 0;

	if (!(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)))
		return (long)((end - start) >> PAGE_SHIFT);
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE, done++) {
		struct page *page = mapped_page(vma, addr, write);
		if (!page && fault_in) {
			const int fault = handle_mm_fault(vma, addr, write ? FAULT_FLAG_WRITE : 0);
			if (fault & VM_FAULT_OOM)
				return done ? done : -ENOMEM;
			if (fault & VM_FAULT_ERROR)
				return done ? done : -EFAULT;
			page = mapped_page(vma, addr, write);
		}
		if (!page)
			continue;
		if (vma->vm_flags & VM_LOCKED) {
			lock_page(page);
			mlock_vma_page(page);
			unlock_page(page);
		}
		put_page(page);
	}
	return done;
}

__weak int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	struct mm_struct *mm = current->mm;
	const unsigned long end = start + len;
	int ret = 0;

	down_read(&mm->mmap_sem);
	for (unsigned long nstart = start; nstart < end;) {
		struct vm_area_struct *vma = find_vma(mm, nstart);
		if (!vma || vma->vm_start >= end)
			break;
		const unsigned long nend = min(end, vma->vm_end);
		if (nstart < vma->vm_start)
			nstart = vma->vm_start;
		if (vma->vm_flags & (VM_IO | VM_PFNMAP)) {
			nstart = nend;
			continue;
		}
		const long n = populate_vma_page_range(vma, nstart, nend, nullptr);
		if (n < 0) {
			if (ignore_errors) {
				nstart = nend;
				continue;
			}
			ret = (int)n;
			break;
		}
		nstart = n ? nstart + ((unsigned long)n << PAGE_SHIFT) : nend;
	}
	up_read(&mm->mmap_sem);
	return ret;
}

} // extern "C"
