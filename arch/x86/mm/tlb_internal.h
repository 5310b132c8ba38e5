/* Shared between the TLB code and the address-space switch. */
#pragma once
#include <asm/kaiser.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/special_insns.h>

/* load_new_mm_cr3()'s body, inline in the switch, which runs it at every change of tables. */
static __always_inline void mm_cr3_load(pgd_t *pgdir)
{
	/* User PCIDs are shared by all address spaces: the next return to user mode drops them. */
	if (kaiser_enabled)
		kaiser_flush_tlb_on_return_to_user();
	write_cr3(__pa(pgdir));
}
