/*
 * Page-table pages: allocation of tables for the kernel's and processes'
 * tables, the fill-if-empty helpers for the levels below the top, and the
 * pte update helpers.
 */
#pragma once
#include <asm/pgtable.h>

struct page;
struct mmu_gather;
struct vm_area_struct;

extern "C" {
/* Allocation flags of user pte tables ("userpte=nohigh" drops __GFP_HIGHMEM). */
extern gfp_t __userpte_alloc_gfp;
pgd_t *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, pgd_t *pgd);
struct mm_struct *pgd_page_get_mm(struct page *page);
struct page *pte_alloc_one(struct mm_struct *mm, unsigned long address);
pte_t *pte_alloc_one_kernel(struct mm_struct *mm, unsigned long address);
void ___pte_free_tlb(struct mmu_gather *tlb, struct page *pte);
void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd);
void ___pud_free_tlb(struct mmu_gather *tlb, pud_t *pud);
int setup_userpte(char *arg);

/* pte updates with the table's lock held. */
/* Store entry if it differs and dirty is set; 1 when it differed. No flush. */
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry,
			  int dirty);
/* Clear the accessed bit; 1 when it was set. */
int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
/* Clear the entry and flush its page where the old entry could be cached; the old entry. */
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);

/* Fill an empty entry with a new lower table; 0 or -ENOMEM. */
int __pud_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address);
int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address);
int __pte_alloc_kernel(pmd_t *pmd, unsigned long address);
void pte_free_kernel(struct mm_struct *mm, pte_t *pte);
}

static inline pud_t *pud_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address)
{
	return (unlikely(pgd_none(*pgd)) && __pud_alloc(mm, pgd, address)) ? nullptr : pud_offset(pgd, address);
}
static inline pmd_t *pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
	return (unlikely(pud_none(*pud)) && __pmd_alloc(mm, pud, address)) ? nullptr : pmd_offset(pud, address);
}
static inline pte_t *pte_alloc_kernel(pmd_t *pmd, unsigned long address)
{
	return (unlikely(pmd_none(*pmd)) && __pte_alloc_kernel(pmd, address)) ? nullptr
									     : pte_offset_kernel(pmd, address);
}

/* Link a pte table page into a middle-level entry. */
#define pmd_populate(mm, pmd, pte) set_pmd((pmd), __pmd(((pmdval_t)page_to_pfn(pte) << PAGE_SHIFT) | _PAGE_TABLE))
