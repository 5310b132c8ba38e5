/*
 * In-place array sorting and binary search.
 *
 * sort() is a heap sort: no allocation and O(n log n) in the worst case,
 * which matters more in the kernel than the constant factor; it is not
 * stable. The array must be smaller than 2 GiB (count * size below 2^31).
 */
#pragma once
#include <varno/types.h>

typedef int (*cmp_func_t)(const void *a, const void *b);
typedef void (*swap_func_t)(void *a, void *b, int size);

#ifdef __cplusplus
extern "C" {
#endif
void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap);
void *bsearch(const void *key, const void *base, size_t num, size_t size,
	      int (*cmp)(const void *key, const void *elt));
void u32_swap(void *a, void *b, int size);
void u64_swap(void *a, void *b, int size);
void generic_swap(void *a, void *b, int size);
#ifdef __cplusplus
}
#endif
