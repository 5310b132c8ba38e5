/*
 * Address resources: ranges of I/O ports, memory, interrupts, DMA channels
 * or bus numbers, kept in trees under the roots of each address space.
 * The tree operations belong to the resource-management code; this header
 * has the record and the flag bits the rest of the kernel reads.
 */
#pragma once
#include <varno/types.h>

struct resource {
	resource_size_t start;
	resource_size_t end; /* inclusive */
	const char *name;
	unsigned long flags;
	unsigned long desc;
	struct resource *parent, *sibling, *child;
};

/* Type of the range. */
#define IORESOURCE_IO         0x00000100
#define IORESOURCE_MEM        0x00000200
#define IORESOURCE_IRQ        0x00000400
#define IORESOURCE_DMA        0x00000800
#define IORESOURCE_BUS        0x00001000
/* Properties. */
#define IORESOURCE_PREFETCH   0x00002000
#define IORESOURCE_MEM_64     0x00100000
#define IORESOURCE_WINDOW     0x00200000 /* a bridge forwards this window */
#define IORESOURCE_DISABLED   0x10000000
#define IORESOURCE_UNSET      0x20000000 /* no address assigned: only the size counts */

static inline resource_size_t resource_size(const struct resource *res)
{
	return res->end - res->start + 1;
}
