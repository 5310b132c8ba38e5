/*
 * Device memory that carries its own page descriptors.
 *
 * Only the alternative memory-map allocator is here so far: the memory map
 * code takes descriptor pages from it when a device range is added.
 */
#pragma once
#include <varno/types.h>

/*
 * Frames of a device range set aside for its own memory map. Frames in use
 * are alloc + align; the first frame whose descriptor is valid is
 * base_pfn + reserve + free.
 */
struct vmem_altmap {
	const unsigned long base_pfn;
	const unsigned long reserve;
	unsigned long free;
	unsigned long align;
	unsigned long alloc;
};
