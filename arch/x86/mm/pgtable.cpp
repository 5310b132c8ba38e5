/*
 * x86 page-table pages and helpers: top-level tables of address spaces
 * (with the kernel half copied in), pte tables, their hand-over to a
 * teardown batch, the pte helpers, huge kernel entries and the fixmap
 * setter.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/string.h>
#include <varno/spinlock.h>
#include <asm/mtrr.h>
#include <asm/fixmap.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/tlb.h>
#include <asm/kaiser.h>
#include <asm/paravirt.h>
#include <varno/mm.h>
#include <varno/mm_tables.h>
#include <varno/list.h>

/* Flags of user and kernel pte tables (0x27080c0 and 0x26080c0). */
#define PGALLOC_GFP (GFP_KERNEL | __GFP_NOTRACK | __GFP_ZERO)
#define PGALLOC_USER_GFP (PGALLOC_GFP | __GFP_ACCOUNT)
static_assert(PGALLOC_GFP == 0x26080c0 && PGALLOC_USER_GFP == 0x27080c0);

extern "C" {
gfp_t __userpte_alloc_gfp = PGALLOC_USER_GFP;
int fixmaps_set;
}

/* "userpte=nohigh" keeps user pte tables out of high memory. */
extern "C" int __init setup_userpte(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (strcmp(arg, "nohigh") == 0)
		__userpte_alloc_gfp &= ~__GFP_HIGHMEM;
	else
		return -EINVAL;
	return 0;
}
early_param("userpte", setup_userpte);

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
	spin_lock(&pgd_lock);
	memcpy(pgd + first, init_level4_pgt + first, bytes);
	if (kaiser_enabled)
		memcpy(kaiser_shadow_pgd(pgd) + first, kaiser_shadow_pgd(init_level4_pgt) + first, bytes);
	struct page *page = virt_to_page(pgd);
	page->index = (pgoff_t)mm;
	list_add(&page->lru, &pgd_list);
	spin_unlock(&pgd_lock);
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

extern "C" pte_t *pte_alloc_one_kernel(struct mm_struct *mm, unsigned long address)
{
	return (pte_t *)__get_free_pages(PGALLOC_GFP, 0);
}

extern "C" void pte_free_kernel(struct mm_struct *mm, pte_t *pte)
{
	BUG_ON((unsigned long)pte & (PAGE_SIZE - 1));
	free_pages((unsigned long)pte, 0);
}

extern "C" int __pte_alloc_kernel(pmd_t *pmd, unsigned long address)
{
	pte_t *pte = pte_alloc_one_kernel(&init_mm, address);
	if (!pte)
		return -ENOMEM;

	spin_lock(&init_mm.page_table_lock);
	if (likely(pmd_none(*pmd))) {
		pv_mmu_ops.alloc_pte(&init_mm, __pa(pte) >> PAGE_SHIFT);
		pmd_populate_kernel(&init_mm, pmd, pte);
		pte = nullptr;
	}
	spin_unlock(&init_mm.page_table_lock);
	/* Someone else filled the entry first: theirs stays. */
	if (pte)
		pte_free_kernel(&init_mm, pte);
	return 0;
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

/* ---- huge kernel entries ---- */

/*
 * A huge mapping must not span MTRR ranges of different types, unless the
 * whole range is write-back anyway.
 */
static bool huge_range_refused(phys_addr_t addr, unsigned long size)
{
	u8 uniform;
	u8 mtrr = mtrr_type_lookup(addr, addr + size, &uniform);
	return mtrr != MTRR_TYPE_INVALID && !uniform && mtrr != MTRR_TYPE_WRBACK;
}

extern "C" int pud_set_huge(pud_t *pud, phys_addr_t addr, pgprot_t prot)
{
	if (huge_range_refused(addr, PUD_SIZE))
		return 0;
	prot = pgprot_4k_2_large(prot);
	set_pte((pte_t *)pud, pfn_pte((u64)addr >> PAGE_SHIFT, __pgprot(pgprot_val(prot) | _PAGE_PSE)));
	return 1;
}

extern "C" int pmd_set_huge(pmd_t *pmd, phys_addr_t addr, pgprot_t prot)
{
	if (huge_range_refused(addr, PMD_SIZE)) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%s: Cannot satisfy [mem %#010llx-%#010llx] with a huge-page mapping due to MTRR override.\n",
				"pmd_set_huge", (unsigned long long)addr, (unsigned long long)(addr + PMD_SIZE));
		}
		return 0;
	}
	prot = pgprot_4k_2_large(prot);
	set_pte((pte_t *)pmd, pfn_pte((u64)addr >> PAGE_SHIFT, __pgprot(pgprot_val(prot) | _PAGE_PSE)));
	return 1;
}

extern "C" int pud_clear_huge(pud_t *pud)
{
	if (pud_large(*pud)) {
		pud_clear(pud);
		return 1;
	}
	return 0;
}

extern "C" int pmd_clear_huge(pmd_t *pmd)
{
	if (pmd_large(*pmd)) {
		pmd_clear(pmd);
		return 1;
	}
	return 0;
}

/* ---- fixmap ---- */

extern "C" void __native_set_fixmap(enum fixed_addresses idx, pte_t pte)
{
	unsigned long address = __fix_to_virt(idx);

	BUG_ON((unsigned int)idx >= __end_of_fixed_addresses);
	set_pte_vaddr(address, pte);
	fixmaps_set++;
}

extern "C" void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	/* pfn_pte limits a present protection to what the processor accepts. */
	__native_set_fixmap(idx, pfn_pte(phys >> PAGE_SHIFT, flags));
}

/* Nothing sits above the fixmap in this build. */
extern "C" void reserve_top_address(unsigned long reserve) {}
