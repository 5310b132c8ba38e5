/*
 * Boot-time memory blocks: the first record of physical memory.
 *
 * Two sorted lists of physical ranges: "memory" (RAM the firmware reports)
 * and "reserved" (ranges already in use). Until the page allocator exists
 * this is the only allocator: a free range lies in "memory" and outside
 * "reserved", and an allocation records itself in "reserved". Ranges carry
 * a node id and flags. Editing, iteration and queries stay available after
 * boot (memory hotplug); allocation is initialisation-only.
 */
#pragma once
#include <varno/types.h>
#include <varno/init.h>

#define MEMBLOCK_ALLOC_ANYWHERE   (~(phys_addr_t)0)
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif
#ifndef MAX_NUMNODES
#define MAX_NUMNODES 64
#endif

#define INIT_MEMBLOCK_REGIONS 128
#define MEMBLOCK_DEFAULT_ALIGN 64 /* one cache line */

/* Range flags. */
enum {
	MEMBLOCK_NONE = 0x0,    /* no special request */
	MEMBLOCK_HOTPLUG = 0x1, /* firmware declares it hot-removable */
	MEMBLOCK_MIRROR = 0x2,  /* address-range mirrored */
	MEMBLOCK_NOMAP = 0x4,   /* keep out of the direct mapping */
};

struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
	unsigned long flags;
	int nid; /* MAX_NUMNODES: no node assigned */
};

struct memblock_type {
	unsigned long cnt;       /* regions in use; 1 for an empty list */
	unsigned long max;       /* capacity of regions[] */
	phys_addr_t total_size;  /* sum of all region sizes */
	struct memblock_region *regions;
};

struct memblock {
	bool bottom_up; /* never set: every search runs top-down */
	phys_addr_t current_limit;
	struct memblock_type memory;
	struct memblock_type reserved;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct memblock memblock;
extern int memblock_debug;
extern struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
extern struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];

/* Range editing: 0, or -ENOMEM when a list cannot grow. */
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
		       unsigned long flags);
int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size);
int memblock_isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
			   int *start_rgn, int *end_rgn);
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);

/* Searching and allocating: physical addresses, 0 on failure. */
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid, unsigned long flags);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid, unsigned long flags);
phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				 phys_addr_t end, unsigned long flags);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				  phys_addr_t max_addr, int nid);
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align,
					  phys_addr_t min_addr, phys_addr_t max_addr, int nid);

/* Freeing. */
void __memblock_free_early(phys_addr_t base, phys_addr_t size);
void __memblock_free_late(phys_addr_t base, phys_addr_t size);
void memblock_discard(void);

/* Iterators: see the for_each_* macros below. */
void __next_mem_range(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
		      int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
			  struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
			  int *out_nid);
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
			  unsigned long *out_end_pfn, int *out_nid);
void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end);

/* Queries. */
phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_reserved_size(void);
phys_addr_t memblock_mem_size(unsigned long limit_pfn);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
phys_addr_t memblock_reserved_memory_within(phys_addr_t start_addr, phys_addr_t end_addr);

/* Limits and trimming. */
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit(void);
void memblock_allow_resize(void);
void memblock_trim_memory(phys_addr_t align);
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_mem_limit_remove_map(phys_addr_t limit);

/* Prints both lists; memblock_dump_all only with "memblock=debug". */
void __memblock_dump_all(void);
void memblock_dump_all(void);

#ifdef __cplusplus
}
#endif

static inline bool memblock_bottom_up(void) { return memblock.bottom_up; }
static inline bool memblock_is_hotpluggable(const struct memblock_region *m) { return m->flags & MEMBLOCK_HOTPLUG; }
static inline bool memblock_is_mirror(const struct memblock_region *m) { return m->flags & MEMBLOCK_MIRROR; }
static inline bool memblock_is_nomap(const struct memblock_region *m) { return m->flags & MEMBLOCK_NOMAP; }
static inline void memblock_set_region_node(struct memblock_region *r, int nid) { r->nid = nid; }
static inline int memblock_get_region_node(const struct memblock_region *r) { return r->nid; }

/* Page frames of a region: first whole page, one past the last whole page. */
static inline unsigned long memblock_region_memory_base_pfn(const struct memblock_region *r)
{
	return (unsigned long)((r->base + 4095) >> 12);
}
static inline unsigned long memblock_region_memory_end_pfn(const struct memblock_region *r)
{
	return (unsigned long)((r->base + r->size) >> 12);
}
static inline unsigned long memblock_region_reserved_base_pfn(const struct memblock_region *r)
{
	return (unsigned long)(r->base >> 12);
}
static inline unsigned long memblock_region_reserved_end_pfn(const struct memblock_region *r)
{
	return (unsigned long)((r->base + r->size + 4095) >> 12);
}

#define for_each_memblock(memblock_type, region)                                         \
	for ((region) = memblock.memblock_type.regions;                                  \
	     (region) < (memblock.memblock_type.regions + memblock.memblock_type.cnt);   \
	     (region)++)

/* Parts of type_a regions outside every type_b region (all of type_a when type_b is NULL). */
#define for_each_mem_range(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)           \
	for ((i) = 0, __next_mem_range(&(i), (nid), (flags), (type_a), (type_b), (p_start), \
				       (p_end), (p_nid));                                   \
	     (i) != (u64)~0ULL;                                                        \
	     __next_mem_range(&(i), (nid), (flags), (type_a), (type_b), (p_start), (p_end), \
			      (p_nid)))

#define for_each_mem_range_rev(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)       \
	for ((i) = (u64)~0ULL,                                                         \
	    __next_mem_range_rev(&(i), (nid), (flags), (type_a), (type_b), (p_start),       \
				 (p_end), (p_nid));                                         \
	     (i) != (u64)~0ULL;                                                        \
	     __next_mem_range_rev(&(i), (nid), (flags), (type_a), (type_b), (p_start),      \
				  (p_end), (p_nid)))

/* Free ranges: memory minus reserved. */
#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid)                      \
	for_each_mem_range(i, &memblock.memory, &memblock.reserved, nid, flags, p_start,    \
			   p_end, p_nid)

#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end, p_nid)              \
	for_each_mem_range_rev(i, &memblock.memory, &memblock.reserved, nid, flags,         \
			       p_start, p_end, p_nid)

/* Memory regions holding at least one whole page, as page frame bounds. */
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                              \
	for ((i) = -1, __next_mem_pfn_range(&(i), (nid), (p_start), (p_end), (p_nid));      \
	     (i) >= 0; __next_mem_pfn_range(&(i), (nid), (p_start), (p_end), (p_nid)))

/* Reserved regions; p_end is the last byte. */
#define for_each_reserved_mem_region(i, p_start, p_end)                                    \
	for ((i) = 0UL, __next_reserved_mem_region(&(i), (p_start), (p_end));               \
	     (i) != (u64)~0ULL; __next_reserved_mem_region(&(i), (p_start), (p_end)))

#include <varno/bootmem.h>
