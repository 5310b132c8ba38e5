/*
 * x86 page-table pages and helpers: kernel pte tables, middle and upper
 * tables filled on demand (for the kernel's and processes' tables), huge
 * kernel entries and the fixmap setter. Top-level and pte tables of user
 * address spaces are in pgtable_user.cpp.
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
#include <asm/paravirt_types.h>
#include <varno/mm.h>
#include <varno/mm_tables.h>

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

/* ---- pte tables ---- */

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

/* ---- middle and upper tables, of the kernel's and processes' tables ---- */

extern "C" int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
	/*
	 * A process's middle table carries its own lock (it guards the pte
	 * tables filled under it); the kernel's are filled under init_mm's
	 * page_table_lock and need none.
	 */
	struct page *page = nullptr;
	pmd_t *table;
	if (mm != &init_mm) {
		page = alloc_pages(GFP_KERNEL_ACCOUNT | __GFP_ZERO, 0);
		if (!page)
			return -ENOMEM;
		if (!pgtable_pmd_page_ctor(page)) {
			__free_pages(page, 0);
			return -ENOMEM;
		}
		table = (pmd_t *)page_address(page);
	} else {
		table = (pmd_t *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
		if (!table)
			return -ENOMEM;
	}

	smp_wmb();
	spin_lock(&mm->page_table_lock);
	if (!pud_present(*pud)) {
		atomic_long_add(1, &mm->nr_pmds);
		pv_mmu_ops.alloc_pmd(mm, __pa(table) >> PAGE_SHIFT);
		pud_populate(mm, pud, table);
		table = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	if (table) {
		if (page) {
			pgtable_pmd_page_dtor(page);
			__free_pages(page, 0);
		} else {
			free_pages((unsigned long)table, 0);
		}
	}
	return 0;
}

extern "C" int __pud_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address)
{
	const gfp_t gfp = (mm == &init_mm ? GFP_KERNEL : GFP_KERNEL_ACCOUNT) | __GFP_ZERO;
	pud_t *table = (pud_t *)__get_free_pages(gfp, 0);
	if (!table)
		return -ENOMEM;

	smp_wmb();
	spin_lock(&mm->page_table_lock);
	if (!pgd_present(*pgd)) {
		pv_mmu_ops.alloc_pud(mm, __pa(table) >> PAGE_SHIFT);
		pgd_populate(mm, pgd, table);
		table = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	if (table)
		free_pages((unsigned long)table, 0);
	return 0;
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

/* Untraced: the code patcher runs it while breakpoints sit on the traced sites it changes. */
extern "C" notrace void __native_set_fixmap(enum fixed_addresses idx, pte_t pte)
{
	unsigned long address = __fix_to_virt(idx);

	BUG_ON((unsigned int)idx >= __end_of_fixed_addresses);
	set_pte_vaddr(address, pte);
	fixmaps_set++;
}

extern "C" notrace void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	/* pfn_pte limits a present protection to what the processor accepts. */
	__native_set_fixmap(idx, pfn_pte(phys >> PAGE_SHIFT, flags));
}

/* Nothing sits above the fixmap in this build. */
extern "C" void reserve_top_address(unsigned long reserve) {}
