/*
 * x86 page-table pages of user address spaces: top-level tables (with the
 * kernel half, and the isolation shadow half, copied in), pte tables with
 * their split locks, their hand-over to a teardown batch, and the pte
 * update helpers called with a table's lock held.
 */
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/string.h>
#include <varno/spinlock.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mm_tables.h>
#include <asm/kaiser.h>
#include <asm/paravirt.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>

/* Flags of user pte tables and top-level tables (0x27080c0). */
#define PGALLOC_USER_GFP (GFP_KERNEL | __GFP_NOTRACK | __GFP_ZERO | __GFP_ACCOUNT)
static_assert(PGALLOC_USER_GFP == 0x27080c0);

/* ---- top-level tables ---- */

/* With page-table isolation the table is a pair: the kernel's, then the shadow one user code runs on. */
static unsigned int pgd_order(void)
{
	return kaiser_enabled ? 1 : 0;
}

extern "C" struct mm_struct *pgd_page_get_mm(struct page *page)
{
	return (struct mm_struct *)page->index;
}

extern "C" pgd_t *pgd_alloc(struct mm_struct *mm)
{
	pgd_t *pgd = (pgd_t *)__get_free_pages(PGALLOC_USER_GFP, pgd_order());
	if (!pgd)
		return nullptr;

	mm->pgd = pgd;
	if (pv_mmu_ops.pgd_alloc(mm) != 0) {
		free_pages((unsigned long)pgd, pgd_order());
		return nullptr;
	}

	/*
	 * The kernel half is copied under pgd_lock, so that a kernel mapping
	 * added meanwhile either is in the copy or finds the table on the list.
	 */
	const unsigned long first = pgd_index(PAGE_OFFSET);
	const size_t bytes = (PTRS_PER_PGD - first) * sizeof(pgd_t);
	SpinLock guard(pgd_lock);
	memcpy(pgd + first, init_level4_pgt + first, bytes);
	if (kaiser_enabled)
		memcpy(kaiser_shadow_pgd(pgd) + first, kaiser_shadow_pgd(init_level4_pgt) + first, bytes);
	struct page *page = virt_to_page(pgd);
	page->index = (pgoff_t)mm;
	list_add(&page->lru, &pgd_list);
	return pgd;
}

extern "C" void pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	struct page *page = virt_to_page(pgd);

	spin_lock(&pgd_lock);
	list_del(&page->lru);
	page->index = 0;
	spin_unlock(&pgd_lock);
	pv_mmu_ops.pgd_free(mm, pgd);
	free_pages((unsigned long)pgd, pgd_order());
}

/* ---- pte tables ---- */

extern "C" struct page *pte_alloc_one(struct mm_struct *mm, unsigned long address)
{
	struct page *pte = alloc_pages(__userpte_alloc_gfp, 0);
	if (!pte)
		return nullptr;
	if (!pgtable_page_ctor(pte)) {
		__free_pages(pte, 0);
		return nullptr;
	}
	return pte;
}

/* ---- freeing tables through a teardown batch ---- */

extern "C" void ___pte_free_tlb(struct mmu_gather *tlb, struct page *pte)
{
	pgtable_page_dtor(pte);
	pv_mmu_ops.release_pte(page_to_pfn(pte));
	tlb_remove_page(tlb, pte);
}

extern "C" void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd)
{
	struct page *page = virt_to_page(pmd);

	pv_mmu_ops.release_pmd(__pa(pmd) >> PAGE_SHIFT);
	pgtable_pmd_page_dtor(page);
	tlb_remove_page(tlb, page);
}

extern "C" void ___pud_free_tlb(struct mmu_gather *tlb, pud_t *pud)
{
	pv_mmu_ops.release_pud(__pa(pud) >> PAGE_SHIFT);
	tlb_remove_page(tlb, virt_to_page(pud));
}

/* ---- pte helpers (called with the table's lock held) ---- */

extern "C" int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
				     pte_t entry, int dirty)
{
	int changed = !pte_same(*ptep, entry);

	/* No flush: a stale entry with fewer rights only costs a spurious fault. */
	if (changed && dirty) {
		set_pte(ptep, entry);
		pv_mmu_ops.pte_update(vma->vm_mm, address, ptep);
	}
	return changed;
}

extern "C" int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	/* Atomically: the processor may set accessed and dirty at any time. */
	int ret = 0;
	if (pte_young(*ptep))
		ret = (int)((__atomic_fetch_and(&ptep->pte, ~(pteval_t)_PAGE_ACCESSED, __ATOMIC_SEQ_CST) &
			     _PAGE_ACCESSED) != 0);
	if (ret)
		pv_mmu_ops.pte_update(vma->vm_mm, addr, ptep);
	return ret;
}

/* A missing flush only delays reclaim's view of the page; the next switch or flush catches up. */
extern "C" int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	return ptep_test_and_clear_young(vma, address, ptep);
}

extern "C" pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	struct mm_struct *mm = vma->vm_mm;
	pte_t pte = native_ptep_get_and_clear(ptep);

	pv_mmu_ops.pte_update(mm, address, ptep);
	if (pte_flags(pte) & _PAGE_PRESENT ||
	    (pte_protnone(pte) && atomic_read(&mm->tlb_flush_pending)))
		flush_tlb_mm_range(mm, address, address + PAGE_SIZE, VM_NONE);
	return pte;
}

