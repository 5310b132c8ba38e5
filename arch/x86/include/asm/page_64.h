/* x86-64 address translation checks (included by asm/page.h). */
#pragma once
#include <varno/types.h>

extern "C" {
/* Physical address of a direct-map or kernel-image address. */
unsigned long __phys_addr(unsigned long x);
unsigned long __phys_addr_symbol(unsigned long x);
/* Whether x is a kernel address with a linear translation to a valid frame. */
bool __virt_addr_valid(unsigned long x);
extern unsigned long vmalloc_base;
extern unsigned long vmemmap_base;
}

#define virt_addr_valid(kaddr) __virt_addr_valid((unsigned long)(kaddr))
