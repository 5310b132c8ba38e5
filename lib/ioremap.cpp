/*
 * Kernel page-table entries for device ranges: [addr, end) onto physical
 * memory from phys_addr, with 1 GiB or 2 MiB entries where the range and its
 * physical address are aligned and the processor allows.
 */
#include <varno/io.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mm_space.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/paravirt_types.h>
#include <asm/tlbflush.h>

extern "C" {
int ioremap_huge_disabled;
int ioremap_pud_capable;
int ioremap_pmd_capable;
int set_nohugeiomap(char *str);
}

extern "C" int __init set_nohugeiomap(char *str)
{
	ioremap_huge_disabled = 1;
	return 0;
}
early_param("nohugeiomap", set_nohugeiomap);

extern "C" void __init ioremap_huge_init(void)
{
	if (ioremap_huge_disabled)
		return;
	if (arch_ioremap_pud_supported())
		ioremap_pud_capable = 1;
	if (arch_ioremap_pmd_supported())
		ioremap_pmd_capable = 1;
}

/* The kernel's tables: upper levels are filled under init_mm's page_table_lock. */
static struct mm_struct *const kernel_mm = &init_mm;

static int ioremap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			     pgprot_t prot)
{
	pte_t *pte = pte_alloc_kernel(pmd, addr);
	if (!pte)
		return -ENOMEM;

	unsigned long pfn = phys_addr >> PAGE_SHIFT;
	do {
		/* Ranges are never mapped twice. */
		BUG_ON(!pte_none(*pte));
		set_pte_at(kernel_mm, addr, pte, pfn_pte(pfn, prot));
		pfn++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	return 0;
}

/*
 * Unmapping clears entries but keeps the tables, so an entry about to take
 * a huge mapping may still point to an empty table left by an earlier,
 * smaller mapping of the same addresses. Written over, that table would be
 * lost, and a processor that cached the old link could still walk through
 * it. An empty table is unlinked, flushed and freed first. A table that
 * still maps something means the range is mapped twice: the range then
 * goes on the smaller entries, whose check reports it.
 */
static bool table_all_none(const unsigned long *table)
{
	for (unsigned int i = 0; i < PAGE_SIZE / sizeof(*table); i++)
		if (table[i] & ~_PAGE_KNL_ERRATUM_MASK)
			return false;
	return true;
}

/* True when the entry is free for a huge mapping. */
static bool ioremap_pmd_free_table(pmd_t *pmd, unsigned long addr)
{
	if (!pmd_present(*pmd) || pmd_large(*pmd))
		return true;
	auto *pte = (pte_t *)pmd_page_vaddr(*pmd);
	if (!table_all_none((const unsigned long *)pte))
		return false;
	pmd_clear(pmd);
	flush_tlb_kernel_range(addr, addr + PMD_SIZE);
	pv_mmu_ops.release_pte(__pa(pte) >> PAGE_SHIFT);
	pte_free_kernel(kernel_mm, pte);
	return true;
}

static bool ioremap_pud_free_table(pud_t *pud, unsigned long addr)
{
	if (!pud_present(*pud) || pud_large(*pud))
		return true;
	auto *pmd = (pmd_t *)pud_page_vaddr(*pud);
	if (!table_all_none((const unsigned long *)pmd))
		return false;
	pud_clear(pud);
	flush_tlb_kernel_range(addr, addr + PUD_SIZE);
	pv_mmu_ops.release_pmd(__pa(pmd) >> PAGE_SHIFT);
	atomic_long_add(-1, &kernel_mm->nr_pmds);
	free_pages((unsigned long)pmd, 0);
	return true;
}

static int ioremap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			     pgprot_t prot)
{
	pmd_t *pmd = pmd_alloc(kernel_mm, pud, addr);
	if (!pmd)
		return -ENOMEM;

	phys_addr -= addr;
	do {
		unsigned long next = pmd_addr_end(addr, end);

		if (ioremap_pmd_capable && next - addr == PMD_SIZE && IS_ALIGNED(phys_addr + addr, PMD_SIZE) &&
		    ioremap_pmd_free_table(pmd, addr) && pmd_set_huge(pmd, phys_addr + addr, prot))
			continue;
		if (ioremap_pte_range(pmd, addr, next, phys_addr + addr, prot))
			return -ENOMEM;
	} while (pmd++, addr = pmd_addr_end(addr, end), addr != end);
	return 0;
}

static int ioremap_pud_range(pgd_t *pgd, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			     pgprot_t prot)
{
	pud_t *pud = pud_alloc(kernel_mm, pgd, addr);
	if (!pud)
		return -ENOMEM;

	phys_addr -= addr;
	do {
		unsigned long next = pud_addr_end(addr, end);

		if (ioremap_pud_capable && next - addr == PUD_SIZE && IS_ALIGNED(phys_addr + addr, PUD_SIZE) &&
		    ioremap_pud_free_table(pud, addr) && pud_set_huge(pud, phys_addr + addr, prot))
			continue;
		if (ioremap_pmd_range(pud, addr, next, phys_addr + addr, prot))
			return -ENOMEM;
	} while (pud++, addr = pud_addr_end(addr, end), addr != end);
	return 0;
}

extern "C" int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot)
{
	BUG_ON(addr >= end);

	phys_addr -= addr;
	pgd_t *pgd = pgd_offset_k(addr);
	do {
		unsigned long next = pgd_addr_end(addr, end);
		int err = ioremap_pud_range(pgd, addr, next, phys_addr + addr, prot);
		if (err)
			return err;
	} while (pgd++, addr = pgd_addr_end(addr, end), addr != end);
	return 0;
}
EXPORT_SYMBOL(ioremap_page_range);
