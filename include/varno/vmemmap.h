/*
 * Building the kernel page tables of the virtual memory map (see
 * <varno/sparse.h> for the sections it serves).
 */
#pragma once
#include <varno/sparse.h>
#include <asm/pgtable.h>

extern "C" {
pgd_t *vmemmap_pgd_populate(unsigned long addr, int node);
pud_t *vmemmap_pud_populate(pgd_t *pgd, unsigned long addr, int node);
pmd_t *vmemmap_pmd_populate(pud_t *pud, unsigned long addr, int node);
pte_t *vmemmap_pte_populate(pmd_t *pmd, unsigned long addr, int node);
}

/* The two upper levels for addr, filled in where missing; null when out of memory. */
static inline pud_t *vmemmap_upper_populate(unsigned long addr, int node)
{
	pgd_t *pgd = vmemmap_pgd_populate(addr, node);

	return pgd ? vmemmap_pud_populate(pgd, addr, node) : nullptr;
}
