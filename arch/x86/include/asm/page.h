/* Page sizes and the kernel's fixed virtual layout. */
#pragma once

#ifdef __ASSEMBLER__
#define _AC(x, y) x
#else
#define _AC(x, y) x##y
#endif

#define PAGE_SHIFT 12
#define PAGE_SIZE  (_AC(1, UL) << PAGE_SHIFT)
#define PAGE_MASK  (~(PAGE_SIZE - 1))
#define PMD_SHIFT  21
#define PMD_SIZE   (_AC(1, UL) << PMD_SHIFT)
#define PMD_MASK   (~(PMD_SIZE - 1))
#define PUD_SHIFT  30
#define PUD_SIZE   (_AC(1, UL) << PUD_SHIFT)
#define PUD_MASK   (~(PUD_SIZE - 1))
#define PGDIR_SHIFT 39
#define PGDIR_SIZE (_AC(1, UL) << PGDIR_SHIFT)
#define PGDIR_MASK (~(PGDIR_SIZE - 1))
#define PTRS_PER_PGD 512
#define PTRS_PER_PUD 512
#define PTRS_PER_PMD 512
#define PTRS_PER_PTE 512

#define __START_KERNEL_map   _AC(0xffffffff80000000, UL)
#define __PHYSICAL_START     _AC(0x1000000, UL)
#define __START_KERNEL       (__START_KERNEL_map + __PHYSICAL_START)
#define __PAGE_OFFSET_BASE   _AC(0xffff880000000000, UL)
#define __PHYSICAL_MASK_SHIFT 46
#define __VIRTUAL_MASK_SHIFT 47
#define KERNEL_IMAGE_SIZE    (_AC(1024, UL) * 1024 * 1024)
#define THREAD_SIZE          _AC(16384, UL)

#ifndef __ASSEMBLER__
#include <varno/types.h>
extern "C" {
extern unsigned long page_offset_base;
extern unsigned long phys_base;
}
#define PAGE_OFFSET page_offset_base
static inline unsigned long __phys_addr_nodebug(unsigned long x)
{
	unsigned long y = x - __START_KERNEL_map;
	/* No borrow: x is in the kernel image mapping; else the direct mapping. */
	return (x > y) ? y + phys_base : x - PAGE_OFFSET;
}
#define __pa(x)        __phys_addr_nodebug((unsigned long)(x))
#define __va(x)        ((void *)((unsigned long)(x) + PAGE_OFFSET))
#define __pa_symbol(x) ((unsigned long)(x) - __START_KERNEL_map + phys_base)
#define PAGE_ALIGN(x)  (((x) + PAGE_SIZE - 1) & PAGE_MASK)
#define PFN_DOWN(x)    ((x) >> PAGE_SHIFT)
#define PFN_UP(x)      (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_PHYS(x)    ((phys_addr_t)(x) << PAGE_SHIFT)
#include <asm/page_64.h>
#endif
