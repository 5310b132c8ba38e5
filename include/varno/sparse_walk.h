/*
 * Walking the present memory sections. The section space covers the whole
 * physical address width (half a million sections) while a machine has a
 * few: whole absent root blocks are stepped over at once.
 */
#pragma once
#include <varno/sparse.h>

/* The first present section at or after nr, or NR_MEM_SECTIONS. */
static inline unsigned long next_present_section_nr(unsigned long nr)
{
	while (nr < NR_MEM_SECTIONS) {
		if (!mem_section[SECTION_NR_TO_ROOT(nr)]) {
			nr = (nr | SECTION_ROOT_MASK) + 1;
			continue;
		}
		if (present_section_nr(nr))
			return nr;
		nr++;
	}
	return NR_MEM_SECTIONS;
}

/* Each present section nr in [from, to). */
#define for_each_present_section_nr(nr, from, to)                                  \
	for ((nr) = next_present_section_nr(from); (nr) < (to);                     \
	     (nr) = next_present_section_nr((nr) + 1))
