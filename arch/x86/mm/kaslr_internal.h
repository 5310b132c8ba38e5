/* Memory randomisation internals, shared with the tests. */
#pragma once
#include <varno/types.h>

struct kaslr_memory_region {
	unsigned long *base;
	unsigned long size_tb;
};
extern struct kaslr_memory_region kaslr_regions[3];

/* Place the three regions at random from seed, for a machine whose RAM ends at max_pfn. */
void kaslr_place_regions(u64 seed, unsigned long max_pfn);
