/*
 * PENDING(A,B,C,D,F): placeholders for the address-space core services the
 * page-pinning code calls (mm/gup_core_pending.h), so that the image links
 * before the owners' definitions land; each stops the system if reached.
 * The owners' definitions replace them (a duplicate fails the link).
 */
#include <varno/bug.h>
#include "gup_core_pending.h"

#define PENDING_BODY() BUG()

/* PENDING(B) */
struct vm_area_struct *find_vma(struct mm_struct *, unsigned long) { PENDING_BODY(); }
struct vm_area_struct *find_vma_prev(struct mm_struct *, unsigned long, struct vm_area_struct **) { PENDING_BODY(); }
struct vm_area_struct *find_extend_vma(struct mm_struct *, unsigned long) { PENDING_BODY(); }
unsigned long do_mmap(struct file *, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
		      unsigned long, unsigned long *) { PENDING_BODY(); }
int do_munmap(struct mm_struct *, unsigned long, size_t) { PENDING_BODY(); }
/* PENDING(C) */
int handle_mm_fault(struct vm_area_struct *, unsigned long, unsigned int) { PENDING_BODY(); }
int follow_pfn(struct vm_area_struct *, unsigned long, unsigned long *) { PENDING_BODY(); }
int anon_vma_prepare(struct vm_area_struct *) { PENDING_BODY(); }
void page_add_new_anon_rmap(struct page *, struct vm_area_struct *, unsigned long, bool) { PENDING_BODY(); }
unsigned long zero_pfn = ~0UL;
/* PENDING(A) */
struct page *vm_normal_page(struct vm_area_struct *, unsigned long, pte_t) { PENDING_BODY(); }
spinlock_t *pte_lockptr(struct mm_struct *, pmd_t *) { PENDING_BODY(); }
int __pte_alloc(struct mm_struct *, pmd_t *, unsigned long) { PENDING_BODY(); }
void zap_page_range(struct vm_area_struct *, unsigned long, unsigned long, struct zap_details *) { PENDING_BODY(); }
struct mm_struct *mm_access(struct task_struct *, unsigned int) { PENDING_BODY(); }
void mmgrab(struct mm_struct *) { PENDING_BODY(); }
void mmdrop(struct mm_struct *) { PENDING_BODY(); }
/* PENDING(D) */
int mlock_vma_page(struct page *) { PENDING_BODY(); }
/* PENDING(F) */
long follow_hugetlb_page(struct mm_struct *, struct vm_area_struct *, struct page **, struct vm_area_struct **,
			 unsigned long *, unsigned long *, long, unsigned int) { PENDING_BODY(); }
struct page *follow_huge_pmd(struct mm_struct *, unsigned long, pmd_t *, int) { PENDING_BODY(); }
struct page *follow_huge_pud(struct mm_struct *, unsigned long, pud_t *, int) { PENDING_BODY(); }
pte_t *huge_pte_offset(struct mm_struct *, unsigned long) { PENDING_BODY(); }
unsigned long vma_kernel_pagesize(struct vm_area_struct *) { PENDING_BODY(); }
