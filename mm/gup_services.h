/*
 * The address-space services the page-pinning code calls, the huge-page
 * lookups among them.
 */
#pragma once
#include <varno/types.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/mm_fault.h>
#include <varno/mm_tables.h>
#include <varno/rmap.h>
#include <varno/sched/mm.h>
#include <asm/pgtable.h>
#include <varno/hugetlb.h>
#include "rmap_internal.h"
