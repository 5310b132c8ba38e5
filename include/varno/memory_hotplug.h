/*
 * Memory hotplug: putting the pages of a memory block on and off line, the
 * section that excludes concurrent hotplug operations, and the checks the
 * memory-block devices show (what can be removed, which zones a block may
 * join).
 */
#pragma once
#include <varno/types.h>

struct zone;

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
int soft_offline_page(struct page *page, int flags);
int memory_failure(unsigned long pfn, int trapno, int flags);
#ifdef __cplusplus
}
#endif
