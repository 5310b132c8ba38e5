/*
 * Host environment of the page allocator's tests (buddy_env.h).
 */
#include "buddy_env.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_prefix.h"
#include <varno/sparse.h>
#include <varno/nodemask.h>
#include <varno/cpumask.h>
#include <varno/topology.h>
#include <varno/vmstat.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/jiffies.h>
#include <varno/errno.h>
#include <varno/list.h>
#include <varno/locallock.h>
#include "host_unprefix.h"
#include "common/physmem_host.h"
#include "common/printk_host.h"

namespace {
// Builds one memory node in static storage and stands in for the kernel services that the page
// allocator calls. reset() rebuilds the node, its zones, zonelists, section and settings, then can
// feed the RAM in through give_block(). Tests steer the fakes through setters such as
// set_reclaim_progress(), and the fakes return those values or raise counters that the tests read
// back. All of this state is file-wide and survives from one test to the next, so reset() has to
// run before anything else is used. free_state() and check_free_lists() read the buddy lists
// directly, without taking the zone lock.
std::vector<struct page *> bad_list;
pg_data_t the_node;
struct mem_section section_root[SECTIONS_PER_ROOT];
// Pageblock flags at four bits per block, so four words hold 64 blocks. The 16384 host pages make
// 32 blocks of 512 and use the first two words.
unsigned long usemap[4];
unsigned int task_flags;
unsigned long reclaim_progress;
bool oom_killed;
int oom_count;
int kswapd_count;
unsigned long free_buffer_pages;

// Spanned and present sizes are equal, so a zone has no holes. A zone of 0 pages is set up as
// well, so code that walks all the zones finds valid list heads and a pageset in it.
void init_zone(struct zone *zone, int idx, unsigned long start, unsigned long pages)
{
	zone->node = 0;
	zone->zone_pgdat = &the_node;
	zone->name = zone_names[idx];
	zone->zone_start_pfn = start;
	zone->spanned_pages = pages;
	zone->present_pages = pages;
	zone->managed_pages = 0;
	// A shared static set, which setup_zone_pageset() may replace later. reset() compares against
	// this address before it frees a set.
	zone->pageset = &boot_pageset;
	spin_lock_init(&zone->lock);
	for (int o = 0; o < MAX_ORDER; o++) {
		// An empty list head points to itself. The zeroed node has null links, which a list walk
		// would follow.
		for (int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&zone->free_area[o].free_list[t]);
		zone->free_area[o].nr_free = 0;
	}
	zone->initialized = 1;
}
} // namespace

extern "C" {
struct pglist_data *node_data[MAX_NUMNODES];
nodemask_t node_states[NR_NODE_STATES];
int nr_node_ids = 1;
int nr_online_nodes = 1;
struct mem_section *mem_section[NR_SECTION_ROOTS];
// Time stands still here unless a test calls advance_jiffies(); none of the waiting fakes below
// moves it.
volatile unsigned long jiffies;
DEFINE_MUTEX(zonelists_mutex);
DEFINE_MUTEX(oom_lock);
int node_reclaim_mode;
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
DEFINE_PER_CPU(int, cpu_number);
// Weak, so a strong definition elsewhere in the test program takes its place at link time instead
// of clashing.
[[gnu::weak]] DEFINE_PER_CPU(int, __preempt_count);

/* No task policies here: the allocating processor's node, as the default policy gives. */
struct page *alloc_pages_current(gfp_t gfp_mask, unsigned int order)
{
	return alloc_pages_node(numa_node_id(), gfp_mask, order);
}
}

namespace bhost {

bool FreeState::operator==(const FreeState &o) const
{
	// Comparing bytes is exact here because unsigned long arrays have no padding between elements.
	return std::memcmp(nr_free, o.nr_free, sizeof(nr_free)) == 0 &&
	       std::memcmp(blocks, o.blocks, sizeof(blocks)) == 0 && free_pages == o.free_pages;
}

// The order matters: old per-CPU sets are freed before the node is wiped, pageblock types are
// written before blocks are given, and per-CPU sets are built last because their size derives from
// the zone's managed pages.
void reset(const Options &opt)
{
	physmem_host_init();
	physmem_host_reset_map();
	host_log_reset();
	bad_list.clear();
	task_flags = 0;
	reclaim_progress = 0;
	oom_killed = false;
	oom_count = 0;
	kswapd_count = 0;
	free_buffer_pages = 0;
	gfp_allowed_mask = __GFP_BITS_MASK;
	page_group_by_mobility_disabled = 0;
	percpu_pagelist_fraction = 0;
	min_free_kbytes = 1024;
	// -1 stands for no value set by the user, which leaves the boot-time calculation free to
	// choose min_free_kbytes.
	user_min_free_kbytes = -1;
	watermark_scale_factor = 10;
	// Restored on each run because the reserve set-up writes to this array: a ratio of 0 is stored
	// back as 1.
	int ratios[] = { 256, 256, 32, 0 };
	std::memcpy(sysctl_lowmem_reserve_ratio, ratios, sizeof(ratios));
	totalram_pages = 0;
	std::memset(vm_zone_stat, 0, sizeof(vm_zone_stat));
	std::memset(vm_node_stat, 0, sizeof(vm_node_stat));
	std::memset(&vm_event_states, 0, sizeof(vm_event_states));
	nopage_rs = {};
	/* A begin of 0 means "not started" to the rate limit: keep time away from 0. */
	if (jiffies == 0)
		jiffies = 1000;
	nopage_rs.interval = 5 * HZ;
	nopage_rs.burst = 10;

	/* Free the per-CPU sets of the previous run. */
	for (int z = 0; z < MAX_NR_ZONES; z++)
		if (the_node.node_zones[z].pageset && the_node.node_zones[z].pageset != &boot_pageset)
			free_percpu(the_node.node_zones[z].pageset);
	// Wipes the pageset pointers too, so it must follow the loop that frees them. On the first
	// call the static node is all zero, the pointers are null and the loop frees nothing.
	std::memset(static_cast<void *>(&the_node), 0, sizeof(the_node));
	the_node.node_id = 0;
	// One past the highest zone that has pages; the zones above it exist in the array but are
	// empty.
	the_node.nr_zones = ZONE_DMA32 + 1;
	the_node.node_start_pfn = 0;
	the_node.node_spanned_pages = ALL_PAGES;
	the_node.node_present_pages = ALL_PAGES;
	// DMA spans pfn 0 to 4095 and DMA32 the 12288 pages from 4096. The remaining zones also start
	// at 4096 but span nothing, so no pfn belongs to them.
	for (int z = 0; z < MAX_NR_ZONES; z++)
		init_zone(&the_node.node_zones[z], z, z == ZONE_DMA ? 0 : DMA_PAGES,
			  z == ZONE_DMA ? DMA_PAGES : z == ZONE_DMA32 ? DMA32_PAGES : 0);
	node_data[0] = &the_node;
	nodes_clear(node_states[N_ONLINE]);
	nodes_clear(node_states[N_MEMORY]);
	node_set(0, node_states[N_ONLINE]);
	node_set(0, node_states[N_MEMORY]);

	// Highest zone first, so a request that may use both zones tries DMA32 before DMA. The null
	// entry ends the walk.
	struct zoneref *zr = the_node.node_zonelists[ZONELIST_FALLBACK]._zonerefs;
	zr[0] = { &the_node.node_zones[ZONE_DMA32], ZONE_DMA32 };
	zr[1] = { &the_node.node_zones[ZONE_DMA], ZONE_DMA };
	zr[2] = { nullptr, 0 };
	// With a single node there is nothing to fall back to, so both lists are equal. Three entries
	// are copied to include the terminator.
	std::memcpy(the_node.node_zonelists[ZONELIST_NOFALLBACK]._zonerefs, zr, 3 * sizeof(*zr));

	/* boot_pageset as the zone set-up leaves it: high 0, batch 1, empty lists. */
	std::memset(&boot_pageset, 0, sizeof(boot_pageset));
	boot_pageset.pcp.batch = 1;
	for (int t = 0; t < MIGRATE_PCPTYPES; t++)
		INIT_LIST_HEAD(&boot_pageset.pcp.lists[t]);

	std::memset(section_root, 0, sizeof(section_root));
	section_root[0].section_mem_map = SECTION_MARKED_PRESENT | SECTION_HAS_MEM_MAP;
	section_root[0].pageblock_flags = usemap;
	mem_section[0] = section_root;
	std::memset(usemap, 0, sizeof(usemap));
	// One call per pageblock, given its first page. It has to come before any give_block(), since
	// a freed block goes to the list of its pageblock's type, and after
	// page_group_by_mobility_disabled is cleared, since that setting changes the type stored.
	for (unsigned long pfn = 0; pfn < ALL_PAGES; pfn += pageblock_nr_pages)
		set_pageblock_migratetype(pfn_to_page(pfn), opt.pageblock_type);

	if (opt.populate)
		for (unsigned long pfn = 0; pfn < ALL_PAGES; pfn += MAX_ORDER_NR_PAGES)
			give_block(pfn, MAX_ORDER - 1);
	if (opt.pcp)
		for (int z = ZONE_DMA; z <= ZONE_DMA32; z++)
			setup_zone_pageset(&the_node.node_zones[z]);
}

struct zone *dma_zone() { return &the_node.node_zones[ZONE_DMA]; }
struct zone *dma32_zone() { return &the_node.node_zones[ZONE_DMA32]; }
struct zonelist *zonelist() { return &the_node.node_zonelists[ZONELIST_FALLBACK]; }

// The pages are marked reserved first, the state in which boot memory reaches the allocator. pfn
// must be a multiple of 2^order, or check_free_lists() reports the block. For example, pfn 8192
// with order 3 covers 8192 to 8199 and adds 8 to totalram_pages.
void give_block(unsigned long pfn, unsigned int order)
{
	struct page *page = pfn_to_page(pfn);

	for (unsigned long i = 0; i < (1UL << order); i++)
		__SetPageReserved(page + i);
	totalram_pages += 1UL << order;
	__free_pages_bootmem(page, pfn, order);
}

// Takes nr_free from the zone's counter but counts blocks by walking the lists, so a counter that
// drifts from its lists still shows up when two states are compared.
FreeState free_state(struct zone *zone)
{
	FreeState s = {};
	for (int o = 0; o < MAX_ORDER; o++) {
		s.nr_free[o] = zone->free_area[o].nr_free;
		for (int t = 0; t < MIGRATE_TYPES; t++) {
			struct list_head *pos;
			list_for_each(pos, &zone->free_area[o].free_list[t])
				s.blocks[o][t]++;
		}
	}
	s.free_pages = free_pages(zone);
	return s;
}

// Stops at the first fault. It checks each listed block, then each order's count against nr_free,
// and last the sum of pages against the zone's statistic.
std::string check_free_lists(struct zone *zone)
{
	long pages = 0;
	char buf[160];

	for (int o = 0; o < MAX_ORDER; o++) {
		unsigned long n = 0;
		for (int t = 0; t < MIGRATE_TYPES; t++) {
			struct page *page;
			list_for_each_entry(page, &zone->free_area[o].free_list[t], lru) {
				unsigned long pfn = page_to_pfn(page);
				// A block must carry the buddy mark and the order of its list, start at a multiple
				// of its size and lie in this zone. On order 3 the low three pfn bits must be 0:
				// 8208 passes, 8212 does not.
				if (!PageBuddy(page) || page_order(page) != (unsigned)o ||
				    (pfn & ((1UL << o) - 1)) || !zone_spans_pfn(zone, pfn) ||
				    page_zone(page) != zone) {
					std::snprintf(buf, sizeof(buf), "bad block pfn %lu on order %d list %d", pfn, o, t);
					return buf;
				}
				n++;
				// Isolated blocks count towards nr_free but not towards NR_FREE_PAGES, so they are
				// left out of the page sum alone.
				if (t != MIGRATE_ISOLATE)
					pages += 1L << o;
			}
		}
		if (n != zone->free_area[o].nr_free) {
			std::snprintf(buf, sizeof(buf), "order %d: %lu blocks listed, nr_free %lu", o, n,
				      zone->free_area[o].nr_free);
			return buf;
		}
	}
	if (pages != free_pages(zone)) {
		std::snprintf(buf, sizeof(buf), "%ld pages listed, NR_FREE_PAGES %ld", pages, free_pages(zone));
		return buf;
	}
	return "";
}

// The raw signed counter: an underflow shows as a negative number, unlike node_page_state(), which
// clamps it to 0.
long free_pages(struct zone *zone) { return atomic_long_read(&zone->vm_stat[NR_FREE_PAGES]); }

int pcp_count(struct zone *zone, int cpu) { return per_cpu_ptr(zone->pageset, cpu)->pcp.count; }

// A copy of the log, whereas warnings() and bad_pages() return references to the live lists, which
// a test can also clear.
std::vector<std::string> log_texts() { return host_log_texts(); }
std::vector<std::string> &warnings() { return host_warnings(); }
std::vector<struct page *> &bad_pages() { return bad_list; }
unsigned long vm_event(int item) { return vm_event_states.event[item]; }
int kswapd_wakeups() { return kswapd_count; }
void set_task_state(unsigned int flags) { task_flags = flags; }
void set_reclaim_progress(unsigned long pages) { reclaim_progress = pages; }
void set_oom_result(bool killed) { oom_killed = killed; }
int oom_calls() { return oom_count; }
void set_free_buffer_pages(unsigned long pages) { free_buffer_pages = pages; }
void advance_jiffies(unsigned long j) { jiffies += j; }

} // namespace bhost

extern "C" {

void dump_stack(void) {}
void add_taint(unsigned int flag, int lockdep_ok) {}

/* Statistics. */
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	// The delta goes straight into the shared counters with no per-CPU part held back, so tests
	// read exact values and the drain and fold fakes below have nothing to do.
	zone_page_state_add(delta, zone, item);
}
void __inc_zone_state(struct zone *zone, enum zone_stat_item item) { zone_page_state_add(1, zone, item); }
void dec_zone_page_state(struct page *page, enum zone_stat_item item) { zone_page_state_add(-1, page_zone(page), item); }
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	node_page_state_add(delta, pgdat, item);
}
unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	long x = atomic_long_read(&pgdat->vm_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}
void refresh_zone_stat_thresholds(void) {}
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset) {}
void vm_events_fold_cpu(int cpu) {}
void cpu_vm_stats_fold(int cpu) {}

/* Topology. */
int cpu_to_node(int cpu) { return 0; }
int __node_distance(int from, int to) { return from == to ? 10 : 20; }
// Reports success without keeping the notifier, so no processor event reaches it from here.
int register_cpu_notifier(struct notifier_block *nb) { return 0; }

/* Zone set-up and reports owned elsewhere. */
void adjust_managed_page_count(struct page *page, long count)
{
	// Zone size and machine total move together; a negative count takes pages away.
	page_zone(page)->managed_pages += count;
	totalram_pages += count;
}
unsigned long nr_free_buffer_pages(void) { return free_buffer_pages; }
void show_free_areas(unsigned int filter) {}
void show_mem(unsigned int filter) { varno_printk("Mem-Info:\n"); }

/* Bad pages: recorded; the page is left out of the allocator as the report does. */
void bad_page(struct page *page, const char *reason, unsigned long bad_flags)
{
	// Each report adds an entry, so a page reported twice is listed twice. The reason and the
	// flags are dropped.
	bad_list.push_back(page);
	page_mapcount_reset(page);
}
void free_pages_check_bad(struct page *page) { bad_page(page, nullptr, 0); }
void check_new_page_bad(struct page *page)
{
	// A page with a hardware memory error is expected to turn up here, so it is not recorded as a
	// bad page.
	if (PageHWPoison(page)) {
		page_mapcount_reset(page);
		return;
	}
	bad_page(page, nullptr, 0);
}
bool __page_poisoning_enabled = false;
bool page_poisoning_enabled(void) { return false; }
void kernel_poison_pages(struct page *page, int numpages, int enable) {}

/* Reclaim, compaction and the out-of-memory killer, controlled by the test. */
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx) { kswapd_count++; }
// Frees nothing: it reports the progress set by the test, so the free lists stay as they were even
// when the result is above 0.
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *mask)
{
	return reclaim_progress;
}
enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
					 const struct alloc_context *ac, enum compact_priority prio)
{
	return COMPACT_SKIPPED;
}
void compaction_defer_reset(struct zone *zone, int order, bool alloc_success) {}
bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags) { return false; }
unsigned long zone_reclaimable_pages(struct zone *zone) { return 0; }
int node_reclaim(struct pglist_data *pgdat, gfp_t mask, unsigned int order) { return NODE_RECLAIM_NOSCAN; }
bool node_dirty_ok(struct pglist_data *pgdat) { return true; }
long congestion_wait(int sync, long timeout) { return 0; }
// Counts the call and returns the preset answer. No task is killed and no memory comes back.
bool out_of_memory(struct oom_control *oc)
{
	oom_count++;
	return oom_killed;
}
void lru_add_drain_cpu(int cpu) {}
DEFINE_LOCAL_IRQ_LOCK(swapvec_lock);

/* The allocating task. */
unsigned int alloc_task_state(void) { return task_flags; }
bool alloc_task_set_memalloc(bool on)
{
	// Read before the update, so that the caller can put the earlier state back afterwards.
	bool was = task_flags & ALLOC_TASK_MEMALLOC;
	task_flags = on ? (task_flags | ALLOC_TASK_MEMALLOC) : (task_flags & ~ALLOC_TASK_MEMALLOC);
	return was;
}
void alloc_task_set_reclaim_state(struct reclaim_state *rs) {}
const char *alloc_task_comm(void) { return "buddytest"; }
void alloc_task_sleep_one_jiffy(void) {}

/* The huge-page pools' destructor: no pool page ever reaches this allocator's tests. */
void free_huge_page(struct page *page) { abort(); }

/* The sysctl parser: writes table->next within [minval, maxval]. */
int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// A read succeeds without touching the setting, so whatever changes after a read was done by
	// the handler under test.
	if (!write)
		return 0;
	// Both bounds are allowed values. A refused value leaves the setting as it was.
	if (table->next < table->minval || table->next > table->maxval)
		return -EINVAL;
	*table->data = table->next;
	return 0;
}

} // extern "C"
