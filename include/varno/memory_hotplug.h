/*
 * Memory hotplug: putting the pages of a memory block on and off line, the
 * section that excludes concurrent hotplug operations, and the checks the
 * memory-block devices show (what can be removed, which zones a block may
 * join).
 */
#pragma once
#include <varno/types.h>

struct zone;
struct page;
struct resource;
struct memory_block;
struct pglist_data;
struct mem_section;

/* Tags of boot-time memory pages that hot-remove frees (page->index). */
enum {
	SECTION_INFO = 12,     /* a memory-map page; private = section number */
	MIX_SECTION_INFO = 13, /* a usemap or memory-map page-table page; private = section number */
	NODE_INFO = 14,        /* a page of a node's pglist_data; private = node id */
	MEMORY_HOTPLUG_MIN_BOOTMEM_TYPE = SECTION_INFO,
	MEMORY_HOTPLUG_MAX_BOOTMEM_TYPE = NODE_INFO,
};

/* How a page of on-lined memory is handed to the allocator. */
typedef void (*online_page_callback_t)(struct page *page);

/* How on-lining places the memory (memory_block.online_type). */
enum {
	MMOP_OFFLINE = -1,
	MMOP_ONLINE_KEEP = 0,
	MMOP_ONLINE_KERNEL = 1,
	MMOP_ONLINE_MOVABLE = 2,
};

#ifdef __cplusplus
extern "C" {
#endif
/* Whether hot-added memory is brought on line at once ("auto_online_blocks"). */
extern bool memhp_auto_online;

void mem_hotplug_begin(void);
void mem_hotplug_done(void);
int online_pages(unsigned long pfn, unsigned long nr_pages, int online_type);
int offline_pages(unsigned long start_pfn, unsigned long nr_pages);
bool is_mem_section_removable(unsigned long pfn, unsigned long nr_pages);
/* Whether [start_pfn, end_pfn) lies in one zone; that zone's first valid pfn and zone out. */
bool test_pages_in_a_zone(unsigned long start_pfn, unsigned long end_pfn,
			  unsigned long *valid_start, unsigned long *valid_end);
/* Whether the range can move into zone target; *zone_shift receives the zone distance. */
bool zone_can_shift(unsigned long pfn, unsigned long nr_pages, int target, int *zone_shift);
/* The architecture's block size. */
unsigned long memory_block_size_bytes(void);

/* Readers kept out of a hotplug operation (slab cache creation and others). */
void get_online_mems(void);
void put_online_mems(void);

/* Adding and removing memory in whole sections. */
int check_hotplug_memory_range(u64 start, u64 size);
/* -EINVAL for a range reaching above what memory sections (and the direct map) describe. */
int check_hotplug_memory_addressable(u64 start, u64 size);
int add_memory(int nid, u64 start, u64 size);
int add_memory_resource(int nid, struct resource *res, bool online);
void remove_memory(int nid, u64 start, u64 size);
int __add_pages(int nid, struct zone *zone, unsigned long phys_start_pfn,
		unsigned long nr_pages);
int __remove_pages(struct zone *zone, unsigned long phys_start_pfn, unsigned long nr_pages);
int zone_for_memory(int nid, u64 start, u64 size, int zone_default, bool for_device);
int ensure_zone_is_initialized(struct zone *zone, unsigned long start_pfn,
			       unsigned long num_pages);
int walk_memory_range(unsigned long start_pfn, unsigned long end_pfn, void *arg,
		      int (*func)(struct memory_block *, void *));
int online_memory_block(struct memory_block *mem, void *arg);
int try_online_node(int nid);
void try_offline_node(int nid);

/* The architecture half: map or unmap the range and add or remove its pages. */
int arch_add_memory(int nid, u64 start, u64 size, bool for_device);
int arch_remove_memory(u64 start, u64 size);

/* Boot-memory tags, so that removing memory frees what describes it. */
void get_page_bootmem(unsigned long info, struct page *page, unsigned long type);
void put_page_bootmem(struct page *page);
void register_page_bootmem_info_node(struct pglist_data *pgdat);
void register_page_bootmem_memmap(unsigned long section_nr, struct page *start_page,
				  unsigned long size);

/* The page on-lining step and its replacement (balloon drivers). */
int set_online_page_callback(online_page_callback_t callback);
int restore_online_page_callback(online_page_callback_t callback);
void generic_online_page(struct page *page);
void __online_page_set_limits(struct page *page);
void __online_page_increment_counters(struct page *page);
void __online_page_free(struct page *page);
#ifdef __cplusplus
}
#endif
