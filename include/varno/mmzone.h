/*
 * Nodes, zones, free areas and per-CPU page sets: the data the page
 * allocator works on.
 *
 * Physical memory is split into nodes (pglist_data), each node into up to
 * five zones (zone) by address range and purpose. Every zone keeps its free
 * pages in buddy free areas, one per order, each with one list per migrate
 * type; order-0 pages are also cached per CPU (per_cpu_pages).
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/seqlock.h>
#include <varno/wait.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/percpu.h>
#include <varno/gfp.h>
#include <varno/mm_types.h>
#include <varno/sparse.h>

struct ctl_table;

/* Buddy orders 0 .. MAX_ORDER - 1; the largest block is 4 MiB. */
#define MAX_ORDER 11
#define MAX_ORDER_NR_PAGES (1 << (MAX_ORDER - 1))

/* A pageblock: 512 pages (2 MiB), the unit of migrate-type grouping. */
#define pageblock_order    9
#define pageblock_nr_pages (1UL << pageblock_order)

/* Orders above this are "costly": the slow path stops retrying early. */
#define PAGE_ALLOC_COSTLY_ORDER 3

#define NODES_SHIFT 6
#define MAX_NR_NODES (1 << NODES_SHIFT)
#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

enum migratetype {
	MIGRATE_UNMOVABLE,
	MIGRATE_MOVABLE,
	MIGRATE_RECLAIMABLE,
	MIGRATE_PCPTYPES, /* the number of types on the per-CPU lists */
	MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
	MIGRATE_ISOLATE,
	MIGRATE_TYPES
};

static inline bool is_migrate_isolate(int migratetype) { return migratetype == MIGRATE_ISOLATE; }

#define for_each_migratetype_order(order, type)                  \
	for (order = 0; order < MAX_ORDER; order++)              \
		for (type = 0; type < MIGRATE_TYPES; type++)

enum zone_type {
	ZONE_DMA,
	ZONE_DMA32,
	ZONE_NORMAL,
	ZONE_MOVABLE,
	ZONE_DEVICE,
	__MAX_NR_ZONES
};
#define MAX_NR_ZONES 5
static_assert(MAX_NR_ZONES == __MAX_NR_ZONES);
#define ZONES_SHIFT 3

/* Zonelist: every zone of every node, plus a terminator. */
#define MAX_ZONES_PER_ZONELIST (MAX_NR_NODES * MAX_NR_ZONES)

enum zone_stat_item {
	NR_FREE_PAGES,
	NR_ZONE_LRU_BASE,
	NR_ZONE_INACTIVE_ANON = NR_ZONE_LRU_BASE,
	NR_ZONE_ACTIVE_ANON,
	NR_ZONE_INACTIVE_FILE,
	NR_ZONE_ACTIVE_FILE,
	NR_ZONE_UNEVICTABLE,
	NR_ZONE_WRITE_PENDING,
	NR_MLOCK,
	NR_SLAB_RECLAIMABLE,
	NR_SLAB_UNRECLAIMABLE,
	NR_PAGETABLE,
	NR_KERNEL_STACK_KB,
	NR_KAISERTABLE,
	NR_BOUNCE,
	NR_ZSPAGES,
	NUMA_HIT,
	NUMA_MISS,
	NUMA_FOREIGN,
	NUMA_INTERLEAVE_HIT,
	NUMA_LOCAL,
	NUMA_OTHER,
	NR_FREE_CMA_PAGES,
	NR_VM_ZONE_STAT_ITEMS
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 22);

enum node_stat_item {
	NR_LRU_BASE,
	NR_INACTIVE_ANON = NR_LRU_BASE,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	NR_PAGES_SCANNED,
	WORKINGSET_REFAULT,
	WORKINGSET_ACTIVATE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_MAPPED,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_WRITEBACK_TEMP,
	NR_SHMEM,
	NR_SHMEM_THPS,
	NR_SHMEM_PMDMAPPED,
	NR_ANON_THPS,
	NR_UNSTABLE_NFS,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_DIRTIED,
	NR_WRITTEN,
	NR_VM_NODE_STAT_ITEMS
};
static_assert(NR_VM_NODE_STAT_ITEMS == 26);

/* LRU lists: anon/file, inactive/active, and the unevictable list. */
#define LRU_BASE   0
#define LRU_ACTIVE 1
#define LRU_FILE   2
enum lru_list {
	LRU_INACTIVE_ANON = LRU_BASE,
	LRU_ACTIVE_ANON = LRU_BASE + LRU_ACTIVE,
	LRU_INACTIVE_FILE = LRU_BASE + LRU_FILE,
	LRU_ACTIVE_FILE = LRU_BASE + LRU_FILE + LRU_ACTIVE,
	LRU_UNEVICTABLE,
	NR_LRU_LISTS
};
#define for_each_lru(lru) for (lru = 0; lru < NR_LRU_LISTS; lru++)
#define for_each_evictable_lru(lru) for (lru = 0; lru <= LRU_ACTIVE_FILE; lru++)

struct pglist_data;

struct zone_reclaim_stat {
	unsigned long recent_rotated[2];
	unsigned long recent_scanned[2];
};

struct lruvec {
	struct list_head lists[NR_LRU_LISTS];
	struct zone_reclaim_stat reclaim_stat;
	atomic_long_t inactive_age;   /* workingset clock */
	struct pglist_data *pgdat;
	/* Pages on each list of this vector by zone; changed only under the node's lru_lock. */
	long lru_zone_size[MAX_NR_ZONES][NR_LRU_LISTS];
};

enum zone_watermarks {
	WMARK_MIN,
	WMARK_LOW,
	WMARK_HIGH,
	NR_WMARK
};

struct free_area {
	struct list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free;
};

struct per_cpu_pages {
	int count;  /* pages on the lists */
	int high;   /* spill a batch when count reaches this */
	int batch;  /* pages per refill or spill */
	/* Hot pages at the head, cold at the tail. */
	struct list_head lists[MIGRATE_PCPTYPES];
};

struct per_cpu_pageset {
	struct per_cpu_pages pcp;
	s8 expire;
	s8 stat_threshold;
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

struct per_cpu_nodestat {
	s8 stat_threshold;
	s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

/* Bits of zone->flags (reclaim and the out-of-memory killer). */
enum zone_flags {
	ZONE_RECLAIM_LOCKED,
	ZONE_OOM_LOCKED,
};

struct zone {
	/* Read-mostly. */
	unsigned long watermark[NR_WMARK];
	unsigned long nr_reserved_highatomic;
	/*
	 * Pages this zone keeps back from requests whose highest usable zone
	 * is the indexed one: a DMA32-capable request must not exhaust DMA.
	 */
	long lowmem_reserve[MAX_NR_ZONES];
	int node;
	struct pglist_data *zone_pgdat;
	struct per_cpu_pageset *pageset; /* per-CPU pointer */
	unsigned long zone_start_pfn;
	unsigned long managed_pages;
	unsigned long spanned_pages;
	unsigned long present_pages;
	const char *name;
	unsigned long nr_isolate_pageblock;
	/* Guards zone_start_pfn and spanned_pages against memory hotplug. */
	seqcount_t span_seqlock;
	int initialized;

	/* Written on every allocation and free: a cache line of its own. */
	alignas(64) struct free_area free_area[MAX_ORDER];
	unsigned long flags;
	spinlock_t lock;

	alignas(64) unsigned long percpu_drift_mark;
	unsigned long compact_cached_free_pfn;
	unsigned long compact_cached_migrate_pfn[2];
	unsigned int compact_considered;
	unsigned int compact_defer_shift;
	int compact_order_failed;
	bool compact_blockskip_flush;
	bool contiguous;

	alignas(64) atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

enum {
	ZONELIST_FALLBACK,   /* every node, by distance */
	ZONELIST_NOFALLBACK, /* this node only: __GFP_THISNODE */
	MAX_ZONELISTS
};

struct zoneref {
	struct zone *zone;
	int zone_idx;
};

struct zonelist {
	struct zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];
};
static_assert(MAX_ZONES_PER_ZONELIST + 1 == 321);

enum pgdat_flags {
	PGDAT_CONGESTED,
	PGDAT_DIRTY,
	PGDAT_WRITEBACK,
	PGDAT_RECLAIM_LOCKED,
};

struct task_struct;

typedef struct pglist_data {
	struct zone node_zones[MAX_NR_ZONES];
	struct zonelist node_zonelists[MAX_ZONELISTS];
	int nr_zones;
	spinlock_t node_size_lock;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	wait_queue_head_t kswapd_wait;
	wait_queue_head_t pfmemalloc_wait;
	struct task_struct *kswapd;
	int kswapd_order;
	enum zone_type kswapd_classzone_idx;
	int kswapd_failures;
	int kcompactd_max_order;
	enum zone_type kcompactd_classzone_idx;
	wait_queue_head_t kcompactd_wait;
	struct task_struct *kcompactd;
	spinlock_t numabalancing_migrate_lock;
	unsigned long numabalancing_migrate_next_window;
	unsigned long numabalancing_migrate_nr_pages;
	unsigned long totalreserve_pages;
	unsigned long min_unmapped_pages;
	unsigned long min_slab_pages;

	alignas(64) spinlock_t lru_lock;
	struct lruvec lruvec;
	unsigned int inactive_ratio;
	unsigned long flags;

	alignas(64) struct per_cpu_nodestat *per_cpu_nodestats; /* per-CPU pointer */
	atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
} pg_data_t;

/* Pageblock flag bits: the migrate type and compaction's skip hint. */
enum pageblock_bits {
	PB_migrate,
	PB_migrate_end = PB_migrate + 3 - 1,
	PB_migrate_skip,
	NR_PAGEBLOCK_BITS
};
#define MIGRATETYPE_MASK ((1UL << (PB_migrate_end + 1)) - 1)

#ifdef __cplusplus
extern "C" {
#endif
/* Per-node records (the architecture's NUMA set-up fills them in). */
extern struct pglist_data *node_data[];

extern const char *const zone_names[MAX_NR_ZONES];
extern const char *const migratetype_names[MIGRATE_TYPES];

struct pglist_data *first_online_pgdat(void);
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
				      nodemask_t *nodes);
void lruvec_init(struct lruvec *lruvec);

unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn,
				      unsigned long end_bitidx, unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
			     unsigned long end_bitidx, unsigned long mask);
void set_pageblock_migratetype(struct page *page, int migratetype);

/*
 * The page allocator's single entry: 2^order contiguous pages from the
 * zonelist (nodemask NULL: all nodes). NULL on failure.
 */
struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order,
				    struct zonelist *zonelist, nodemask_t *nodemask);

/* Watermark tests (mm/page_alloc.cpp). */
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
			 int classzone_idx, unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
		       int classzone_idx, unsigned int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
			    int classzone_idx);

/* Watermarks and reserves. */
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_scale_factor;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int sysctl_min_unmapped_ratio;
extern int sysctl_min_slab_ratio;
extern int percpu_pagelist_fraction;
extern unsigned long totalreserve_pages;
extern unsigned long totalram_pages;
void setup_per_zone_wmarks(void);
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);
void setup_min_unmapped_ratio(void);
void setup_min_slab_ratio(void);
int init_per_zone_wmark_min(void);
/* The handlers of the watermark and reserve rows of /proc/sys/vm. */
int min_free_kbytes_sysctl_handler(struct ctl_table *table, int write, void *buffer,
				   size_t *length, loff_t *ppos);
int watermark_scale_factor_sysctl_handler(struct ctl_table *table, int write, void *buffer,
					  size_t *length, loff_t *ppos);
int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *table, int write, void *buffer,
					size_t *length, loff_t *ppos);
int sysctl_min_unmapped_ratio_sysctl_handler(struct ctl_table *table, int write, void *buffer,
					     size_t *length, loff_t *ppos);
int sysctl_min_slab_ratio_sysctl_handler(struct ctl_table *table, int write, void *buffer,
					 size_t *length, loff_t *ppos);
int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *table, int write, void *buffer,
					    size_t *length, loff_t *ppos);

/* Per-CPU page sets. */
DECLARE_PER_CPU(struct per_cpu_pageset, boot_pageset);
int zone_batchsize(struct zone *zone);
void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *pcp);
void setup_zone_pageset(struct zone *zone);
void zone_pcp_update(struct zone *zone);
void zone_pcp_reset(struct zone *zone);
#ifdef __cplusplus
}
#endif

#define NODE_DATA(nid) (node_data[(nid)])

#define get_pageblock_flags_mask(page, pfn, end, mask) get_pfnblock_flags_mask(page, pfn, end, mask)
#define get_pageblock_migratetype(page) \
	get_pfnblock_flags_mask(page, page_to_pfn(page), PB_migrate_end, MIGRATETYPE_MASK)
#define get_pfnblock_migratetype(page, pfn) \
	((int)get_pfnblock_flags_mask(page, pfn, PB_migrate_end, MIGRATETYPE_MASK))

#define zone_idx(zone) ((int)((zone) - (zone)->zone_pgdat->node_zones))

static inline unsigned long zone_end_pfn(const struct zone *zone)
{
	return zone->zone_start_pfn + zone->spanned_pages;
}
static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
	return zone->zone_start_pfn <= pfn && pfn < zone_end_pfn(zone);
}
static inline bool zone_is_initialized(const struct zone *zone) { return zone->initialized != 0; }
static inline bool zone_is_empty(const struct zone *zone) { return zone->spanned_pages == 0; }
static inline bool populated_zone(const struct zone *zone) { return zone->present_pages != 0; }
static inline bool managed_zone(const struct zone *zone) { return zone->managed_pages != 0; }
static inline int zone_to_nid(const struct zone *zone) { return zone->node; }
static inline unsigned long pgdat_end_pfn(const pg_data_t *pgdat)
{
	return pgdat->node_start_pfn + pgdat->node_spanned_pages;
}
static inline bool pgdat_is_empty(const pg_data_t *pgdat) { return !pgdat->node_start_pfn && !pgdat->node_spanned_pages; }
static inline struct lruvec *node_lruvec(struct pglist_data *pgdat) { return &pgdat->lruvec; }
static inline struct pglist_data *lruvec_pgdat(struct lruvec *lruvec) { return lruvec->pgdat; }

static inline bool is_highmem_idx(enum zone_type idx) { return false; }
static inline bool is_highmem(const struct zone *zone) { return false; }

#define for_each_online_pgdat(pgdat) \
	for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zone) \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone))
#define for_each_populated_zone(zone)                                      \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone)) \
		if (!populated_zone(zone))                                 \
			; /* do nothing */                                 \
		else

/* Zonelist walks. */
static inline struct zone *zonelist_zone(struct zoneref *zoneref) { return zoneref->zone; }
static inline int zonelist_zone_idx(struct zoneref *zoneref) { return zoneref->zone_idx; }
static inline int zonelist_node_idx(struct zoneref *zoneref) { return zone_to_nid(zoneref->zone); }

/* First entry at or after z with zone index <= highest_zoneidx and node in nodes (if given). */
static __always_inline struct zoneref *next_zones_zonelist(struct zoneref *z,
							   enum zone_type highest_zoneidx,
							   nodemask_t *nodes)
{
	if (likely(!nodes && zonelist_zone_idx(z) <= (int)highest_zoneidx))
		return z;
	return __next_zones_zonelist(z, highest_zoneidx, nodes);
}

static inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist,
						   enum zone_type highest_zoneidx,
						   nodemask_t *nodes)
{
	return next_zones_zonelist(zonelist->_zonerefs, highest_zoneidx, nodes);
}

#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)               \
	for (z = first_zones_zonelist(zlist, highidx, nodemask), zone = zonelist_zone(z); \
	     zone;                                                                        \
	     z = next_zones_zonelist(++z, highidx, nodemask), zone = zonelist_zone(z))
#define for_next_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)            \
	for (zone = z->zone; zone;                                                     \
	     z = next_zones_zonelist(++z, highidx, nodemask), zone = zonelist_zone(z))
#define for_each_zone_zonelist(zone, z, zlist, highidx) \
	for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, NULL)

/* The zonelist of node nid for a request: __GFP_THISNODE uses the node's own zones only. */
static inline int gfp_zonelist(gfp_t flags)
{
	return (flags & __GFP_THISNODE) ? ZONELIST_NOFALLBACK : ZONELIST_FALLBACK;
}
static inline struct zonelist *node_zonelist(int nid, gfp_t flags)
{
	return NODE_DATA(nid)->node_zonelists + gfp_zonelist(flags);
}
