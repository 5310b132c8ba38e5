/*
 * PENDING(F): placeholders for the huge-page lookups the page-pinning code
 * calls (mm/gup_core_pending.h), so that the image links before the
 * huge-page code lands; each stops the system if reached, and no huge-page
 * area can exist before then. The huge-page code's definitions replace them
 * (a duplicate fails the link).
 */
#include <varno/bug.h>
#include "gup_core_pending.h"

long follow_hugetlb_page(struct mm_struct *, struct vm_area_struct *, struct page **, struct vm_area_struct **,
			 unsigned long *, unsigned long *, long, unsigned int)
{
	BUG();
}
struct page *follow_huge_pmd(struct mm_struct *, unsigned long, pmd_t *, int) { BUG(); }
struct page *follow_huge_pud(struct mm_struct *, unsigned long, pud_t *, int) { BUG(); }
pte_t *huge_pte_offset(struct mm_struct *, unsigned long) { BUG(); }
unsigned long vma_kernel_pagesize(struct vm_area_struct *) { BUG(); }
