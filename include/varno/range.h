/*
 * Arrays of half-open ranges [start, end) kept by their callers (memory and
 * PCI set-up): a slot whose end is 0 is free. kernel/range.cpp.
 */
#pragma once
#include <varno/types.h>

struct range {
	u64 start;
	u64 end; /* exclusive; 0: free slot */
};

#ifdef __cplusplus
extern "C" {
#endif
/* Puts [start, end) in slot nr_range; the new count (unchanged when empty or full). */
int add_range(struct range *range, int az, int nr_range, u64 start, u64 end);
/* Folds every entry that overlaps or touches [start, end) into it first. */
int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end);
void subtract_range(struct range *range, int az, u64 start, u64 end);
/* Packs the used entries to the front, sorts them by start, returns their count. */
int clean_sort_range(struct range *range, int az);
void sort_range(struct range *range, int nr_range);
#ifdef __cplusplus
}
#endif
