/*
 * The boot memory test over the free boot-memory ranges ("memtest" option).
 */
#pragma once
#include <varno/types.h>

#define MEMTEST_NR_PATTERNS 17

#ifdef __cplusplus
extern "C" {
#endif
/* Passes to run; 0 leaves memory untested. */
extern unsigned int memtest_pattern;
/* Test the free boot-memory ranges inside [start, end) and reserve bad runs. */
void early_memtest(phys_addr_t start, phys_addr_t end);
/* Report the bad run [start_bad, end_bad) found with pattern and keep it from the allocators. */
void reserve_bad_mem(u64 pattern, phys_addr_t start_bad, phys_addr_t end_bad);
#ifdef __cplusplus
}
#endif

/* The two halves of one range test over whole words [start, end), both 8-byte aligned. */
void memtest_fill(u64 pattern, phys_addr_t start, phys_addr_t end);
void memtest_check(u64 pattern, phys_addr_t start, phys_addr_t end);
/* The "memtest" boot option: no value runs every pattern once, else the given number of passes. */
int parse_memtest(char *arg);
