/*
 * Mapping physical ranges that are not (or not only) ordinary RAM, and
 * device memory that carries its own page descriptors (ZONE_DEVICE): the
 * device's page map, its reference count, and the alternative memory-map
 * allocator that lets a range hold its own descriptors.
 */
#pragma once
#include <varno/types.h>

struct device;
struct resource;
struct page;
struct percpu_ref;

/* memremap flags. */
enum {
	MEMREMAP_WB = 1 << 0, /* write-back; may use the direct map */
	MEMREMAP_WT = 1 << 1, /* write-through */
	MEMREMAP_WC = 1 << 2, /* write-combining */
};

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

/* One mapped device range. */
struct dev_pagemap {
	struct vmem_altmap *altmap;
	const struct resource *res;
	struct percpu_ref *ref;
	struct device *dev;
};

#ifdef __cplusplus
extern "C" {
#endif
void *memremap(resource_size_t offset, size_t size, unsigned long flags);
void memunmap(void *addr);
void *devm_memremap(struct device *dev, resource_size_t offset, size_t size, unsigned long flags);
void devm_memunmap(struct device *dev, void *addr);
/* The direct-map address of res's start, or an error pointer. */
void *devm_memremap_pages(struct device *dev, struct resource *res, struct percpu_ref *ref,
			  struct vmem_altmap *altmap);
/* Under rcu_read_lock: the page map covering phys, or NULL. */
struct dev_pagemap *find_dev_pagemap(resource_size_t phys);
/* The altmap of the page map whose range holds the descriptor at memmap_start, or NULL. */
struct vmem_altmap *to_vmem_altmap(unsigned long memmap_start);
unsigned long vmem_altmap_offset(struct vmem_altmap *altmap);
void vmem_altmap_free(struct vmem_altmap *altmap, unsigned long nr_pfns);
void get_zone_device_page(struct page *page);
void put_zone_device_page(struct page *page);
#ifdef __cplusplus
}
#endif
