/*
 * A fake node over the host RAM for the page allocator's tests: node 0 with
 * a DMA zone (pfn 0 .. 4095) and a DMA32 zone (pfn 4096 .. 16383), section 0
 * with its pageblock bitmap, a zonelist, and recording fakes of the
 * services the allocator calls (statistics, reclaim, bad-page reports, the
 * log, warnings, the task).
 */
#pragma once
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/gfp.h>
#include "host_unprefix.h"
#include "../../../mm/page_alloc_internal.h"

/* What proc_dointvec_minmax sees; the fake writes `next` on a write. */
struct ctl_table {
	int *data;
	int minval;
	int maxval;
	int next;
};

namespace bhost {

constexpr unsigned long DMA_PAGES = 4096;
constexpr unsigned long DMA32_PAGES = 16384 - 4096;
constexpr unsigned long ALL_PAGES = DMA_PAGES + DMA32_PAGES;

struct Options {
	/* Free all memory to the buddy lists (else the zones start empty). */
	bool populate = true;
	/* Give the zones their own per-CPU sets (else the boot set: every free spills). */
	bool pcp = true;
	int pageblock_type = MIGRATE_MOVABLE;
};

/* Rebuilds node 0 from scratch. */
void reset(const Options &opt = Options());

struct zone *dma_zone();
struct zone *dma32_zone();
struct zonelist *zonelist();

/* Free-list state of one zone: nr_free per order and the blocks per (order, type). */
struct FreeState {
	unsigned long nr_free[MAX_ORDER];
	unsigned long blocks[MAX_ORDER][MIGRATE_TYPES];
	long free_pages;
	bool operator==(const FreeState &o) const;
};
FreeState free_state(struct zone *zone);
/* Walks the lists and checks their consistency; "" when sound, else the fault. */
std::string check_free_lists(struct zone *zone);

/* Hands [pfn, pfn + 2^order) to the buddy lists as boot memory. */
void give_block(unsigned long pfn, unsigned int order);

long free_pages(struct zone *zone);
int pcp_count(struct zone *zone, int cpu = 0);

/* Recorded effects. */
std::vector<std::string> log_texts();
std::vector<std::string> &warnings();
std::vector<struct page *> &bad_pages();
unsigned long vm_event(int item);
int kswapd_wakeups();

/* Controls of the fakes. */
void set_task_state(unsigned int flags);
void set_reclaim_progress(unsigned long pages);
void set_oom_result(bool killed);
int oom_calls();
void set_free_buffer_pages(unsigned long pages);
void advance_jiffies(unsigned long j);

} // namespace bhost
