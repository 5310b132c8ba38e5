/* Mapping device memory into the kernel's page tables. */
#pragma once
#include <varno/types.h>
#include <asm/pgtable_types.h>

extern "C" {
/* Map [addr, end) onto phys_addr.. with prot; 0 or -ENOMEM (a partial map stays). */
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot);
void ioremap_huge_init(void);
extern int ioremap_huge_disabled;
extern int ioremap_pud_capable;
extern int ioremap_pmd_capable;
}
