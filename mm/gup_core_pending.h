/*
 * PENDING(A,B,C,D,F): the address-space core services the page-pinning code
 * calls, declared with their specified signatures until the owners' headers
 * carry them (then this file and mm/gup_core_pending.cpp go, and the users
 * include those headers instead).
 */
#pragma once
#include <varno/types.h>
#include <varno/mm_space.h>
#include <asm/pgtable.h>

struct page;
struct task_struct;
struct file;
struct zap_details;

extern "C" {
/* B: the area tree. */
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr,
				     struct vm_area_struct **pprev);
struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr);
unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len);

/* C: faults, inserted frames, the reverse map, the zero page. */
int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags);
int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn);
int anon_vma_prepare(struct vm_area_struct *vma);
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address,
			    bool compound);
extern unsigned long zero_pfn;

/* A: page tables and address-space references. */
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
spinlock_t *pte_lockptr(struct mm_struct *mm, pmd_t *pmd);
int __pte_alloc(struct mm_struct *mm, pmd_t *pmd, unsigned long address);
void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
		    struct zap_details *details);
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
void mmput(struct mm_struct *mm);
void mmgrab(struct mm_struct *mm);
void mmdrop(struct mm_struct *mm);

/* D: mlock. */
int mlock_vma_page(struct page *page);
}

static inline pte_t *pte_offset_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long address,
					 spinlock_t **ptlp)
{
	spinlock_t *ptl = pte_lockptr(mm, pmd);
	pte_t *pte = pte_offset_map(pmd, address);
	*ptlp = ptl;
	spin_lock(ptl);
	return pte;
}
static inline void pte_unmap_unlock(pte_t *pte, spinlock_t *ptl)
{
	spin_unlock(ptl);
	pte_unmap(pte);
}

/* F: huge pages. */
extern "C" {
long follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
			 struct vm_area_struct **vmas, unsigned long *position, unsigned long *nr_pages,
			 long i, unsigned int flags);
struct page *follow_huge_pmd(struct mm_struct *mm, unsigned long address, pmd_t *pmd, int flags);
struct page *follow_huge_pud(struct mm_struct *mm, unsigned long address, pud_t *pud, int flags);
pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr);
}
extern "C" unsigned long vma_kernel_pagesize(struct vm_area_struct *vma);
