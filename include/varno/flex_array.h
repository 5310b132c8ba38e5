/*
 * Flexible arrays: a fixed number of fixed-size elements kept in page-sized
 * pieces, so that no allocation is ever larger than one page. The base page
 * holds the header and either the elements themselves (when they fit) or
 * pointers to up to 509 one-page parts, allocated on first use.
 *
 * Storage that holds no element is filled with FLEX_ARRAY_FREE, so that a
 * part whose elements were all cleared can be given back.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/reciprocal_div.h>
#include <asm/page.h>

#define FLEX_ARRAY_PART_SIZE PAGE_SIZE
#define FLEX_ARRAY_BASE_SIZE PAGE_SIZE
#define FLEX_ARRAY_FREE 0x6c

struct flex_array_part;

struct flex_array {
	int element_size;
	int total_nr_elements;
	int elems_per_part;
	struct reciprocal_value reciprocal_elems;
	/* The rest of the page: element storage, or the part pointers. */
	struct flex_array_part *parts[(FLEX_ARRAY_BASE_SIZE - 24) / sizeof(void *)];
};

#define FLEX_ARRAY_BASE_BYTES_LEFT (FLEX_ARRAY_BASE_SIZE - __builtin_offsetof(struct flex_array, parts))
#define FLEX_ARRAY_NR_BASE_PTRS (FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(struct flex_array_part *))
#define FLEX_ARRAY_ELEMENTS_PER_PART(size) (FLEX_ARRAY_PART_SIZE / (size))

#ifdef __cplusplus
extern "C" {
#endif
struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
void flex_array_free(struct flex_array *fa);
void flex_array_free_parts(struct flex_array *fa);
int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements,
			gfp_t flags);
int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags);
int flex_array_clear(struct flex_array *fa, unsigned int element_nr);
void *flex_array_get(struct flex_array *fa, unsigned int element_nr);
void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr);
int flex_array_shrink(struct flex_array *fa);
#ifdef __cplusplus
}
#endif
