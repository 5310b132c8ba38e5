/*
 * The isolation tables' view of a kernel address, for the cases that check
 * what user mode can reach: the shadow pte of the address, or null when a
 * level of the shadow tables is missing.
 */

#ifndef VARNO_TESTS_KERNEL_KTEST_SHADOW_PTE_H
#define VARNO_TESTS_KERNEL_KTEST_SHADOW_PTE_H

#include <asm/kaiser.h>
#include <asm/pgtable.h>

namespace ktest_shadow {

inline pte_t *shadow_pte(unsigned long addr)
{
	pgd_t *pgd = kaiser_shadow_pgd(pgd_offset_k(addr));
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return nullptr;
	return pte_offset_kernel(pmd, addr);
}

} // namespace ktest_shadow

#endif
