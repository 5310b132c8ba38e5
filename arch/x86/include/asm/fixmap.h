/*
 * Fixed virtual addresses: single kernel pages at compile-time addresses,
 * counted down from FIXADDR_TOP, and the temporary boot-mapping window used
 * by early ioremap.
 */
#pragma once
#include <asm/pgtable.h>

#define FIXADDR_TOP _AC(0xffffffffff7ff000, UL)
#define VSYSCALL_ADDR _AC(0xffffffffff600000, UL)

/* Early ioremap: eight slots of 64 pages in one 2 MiB window. */
#define NR_FIX_BTMAPS  64
#define FIX_BTMAPS_SLOTS 8
#define TOTAL_FIX_BTMAPS (NR_FIX_BTMAPS * FIX_BTMAPS_SLOTS)

#ifndef __ASSEMBLER__
enum fixed_addresses {
	VSYSCALL_PAGE = 511,
	FIX_DBGP_BASE = 512,
	FIX_EARLYCON_MEM_BASE = 513,
	FIX_APIC_BASE = 514,
	FIX_IO_APIC_BASE_0 = 515,
	FIX_IO_APIC_BASE_END = 642,
	FIX_RO_IDT = 643,
	FIX_PARAVIRT_BOOTMAP = 644,
	FIX_TEXT_POKE1 = 645,
	FIX_TEXT_POKE0 = 646,
	__end_of_permanent_fixed_addresses = 647,
	FIX_BTMAP_END = 1024,
	FIX_BTMAP_BEGIN = 1535,
	__end_of_fixed_addresses = 1536
};
static_assert(FIX_BTMAP_BEGIN - FIX_BTMAP_END + 1 == TOTAL_FIX_BTMAPS, "boot-mapping window size");

#define FIXADDR_SIZE  (__end_of_permanent_fixed_addresses << PAGE_SHIFT)
#define FIXADDR_START (FIXADDR_TOP - FIXADDR_SIZE)

#define __fix_to_virt(x) (FIXADDR_TOP - ((unsigned long)(x) << PAGE_SHIFT))
#define __virt_to_fix(x) ((FIXADDR_TOP - ((x) & PAGE_MASK)) >> PAGE_SHIFT)

static constexpr inline unsigned long fix_to_virt(unsigned int idx) { return __fix_to_virt(idx); }
static constexpr inline unsigned long virt_to_fix(unsigned long vaddr) { return __virt_to_fix(vaddr); }

/* The virtual address of phys through the fixmap slot idx (offset inside the page kept). */
#define __set_fixmap_offset(idx, phys, flags)                                           \
	({                                                                              \
		unsigned long ________addr;                                             \
		__set_fixmap(idx, phys, flags);                                         \
		________addr = fix_to_virt(idx) + ((phys) & (PAGE_SIZE - 1));           \
		________addr;                                                           \
	})

extern "C" {
extern int fixmaps_set;
void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags);
void __native_set_fixmap(enum fixed_addresses idx, pte_t pte);
/* The window setter used by early ioremap before paging is fully set up. */
void __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags);
void reserve_top_address(unsigned long reserve);
}

static inline void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	native_set_fixmap(idx, phys, flags);
}
#define set_fixmap(idx, phys) __set_fixmap(idx, phys, PAGE_KERNEL)
#define set_fixmap_nocache(idx, phys) __set_fixmap(idx, phys, PAGE_KERNEL_NOCACHE)
#define set_fixmap_io(idx, phys) __set_fixmap(idx, phys, PAGE_KERNEL_IO)
#define clear_fixmap(idx) __set_fixmap(idx, 0, __pgprot(0))
#define set_fixmap_offset(idx, phys) __set_fixmap_offset(idx, phys, PAGE_KERNEL)
#define set_fixmap_offset_nocache(idx, phys) __set_fixmap_offset(idx, phys, PAGE_KERNEL_NOCACHE)

/* Fixmap protections for early ioremap. */
#define FIXMAP_PAGE_NORMAL PAGE_KERNEL
#define FIXMAP_PAGE_RO     PAGE_KERNEL_RO
#define FIXMAP_PAGE_NOCACHE PAGE_KERNEL_NOCACHE
#define FIXMAP_PAGE_IO     PAGE_KERNEL_IO
#define FIXMAP_PAGE_CLEAR  __pgprot(0)

#endif /* !__ASSEMBLER__ */
