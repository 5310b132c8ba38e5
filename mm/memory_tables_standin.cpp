/*
 * STAND-IN for the swap service the page-table copy calls, until swap
 * exists: the stand-in swap never overflows a slot's count.
 */
#include <varno/errno.h>
#include <varno/mm.h>
#include "memory_tables_internal.h"

extern "C" {

/* STAND-IN: the stand-in swap keeps counts in an int and never asks for a continuation. */
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask)
{
	return -ENOMEM;
}

} // extern "C"
