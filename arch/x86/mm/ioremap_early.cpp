/*
 * The x86 side of early ioremap: the page table behind the fixmap's boot
 * window and the entry setter used before paging is fully set up.
 */
#include <varno/early_ioremap.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/special_insns.h>

/* The whole 2 MiB boot window hangs off this one table. */
[[gnu::section(".bss..page_aligned"), gnu::aligned(PAGE_SIZE)]] static pte_t bm_pte[PTRS_PER_PTE];

static_assert(((FIXADDR_TOP + PAGE_SIZE) & (PMD_SIZE - 1)) == 0, "fixmap top ends a 2 MiB region");

/* Walk down from the tables loaded now: the final ones may not exist yet. */
static pmd_t *__init early_ioremap_pmd(unsigned long addr)
{
	pgd_t *base = (pgd_t *)__va(read_cr3() & PTE_PFN_MASK);
	pgd_t *pgd = &base[pgd_index(addr)];
	pud_t *pud = pud_offset(pgd, addr);
	return pmd_offset(pud, addr);
}

static pte_t *early_ioremap_pte(unsigned long addr)
{
	return &bm_pte[pte_index(addr)];
}

extern "C" bool __init is_early_ioremap_ptep(pte_t *ptep)
{
	return ptep >= &bm_pte[0] && ptep < &bm_pte[PTRS_PER_PTE];
}

extern "C" void __init early_ioremap_init(void)
{
	early_ioremap_setup();

	pmd_t *pmd = early_ioremap_pmd(fix_to_virt(FIX_BTMAP_BEGIN));
	memset(bm_pte, 0, sizeof(bm_pte));
	pmd_populate_kernel(nullptr, pmd, bm_pte);

	/* The window must lie in one 2 MiB region, or bm_pte does not cover it. */
	pmd_t *pmd_end = early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END));
	if (pmd != pmd_end) {
		WARN_ON(1);
		printk(KERN_WARNING "pmd %p != %p\n", pmd, pmd_end);
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n", fix_to_virt(FIX_BTMAP_BEGIN));
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_END):   %08lx\n", fix_to_virt(FIX_BTMAP_END));
		printk(KERN_WARNING "FIX_BTMAP_END:       %d\n", FIX_BTMAP_END);
		printk(KERN_WARNING "FIX_BTMAP_BEGIN:     %d\n", FIX_BTMAP_BEGIN);
	}
}

extern "C" void __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	unsigned long addr = __fix_to_virt(idx);

	BUG_ON((unsigned int)idx >= __end_of_fixed_addresses);
	pte_t *pte = early_ioremap_pte(addr);
	if (pgprot_val(flags) & _PAGE_PRESENT)
		flags = __pgprot(pgprot_val(flags) & __supported_pte_mask);
	if (pgprot_val(flags))
		set_pte(pte, pfn_pte(phys >> PAGE_SHIFT, flags));
	else
		pte_clear(nullptr, addr, pte);
	__flush_tlb_one(addr);
}
