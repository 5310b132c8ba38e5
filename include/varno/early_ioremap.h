/*
 * Early ioremap: temporary mappings of physical ranges through the boot
 * window of the fixmap, for start-up code that runs before vmalloc exists.
 * Eight slots of 64 pages; a mapping must be released with the same size.
 */
#pragma once
#include <varno/types.h>
#include <asm/pgtable_types.h>

extern "C" {
void early_ioremap_init(void);
void early_ioremap_setup(void);
void early_ioremap_reset(void);
void early_ioremap_shutdown(void);
void *early_ioremap(resource_size_t phys_addr, unsigned long size);
void *early_memremap(resource_size_t phys_addr, unsigned long size);
void *early_memremap_ro(resource_size_t phys_addr, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);
void copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size);
bool is_early_ioremap_ptep(pte_t *ptep);
int check_early_ioremap_leak(void);
int early_ioremap_debug_setup(char *str);
}
