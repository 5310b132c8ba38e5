/*
 * The page allocator's internal interface: the allocation context, the
 * allocation-context flags, the buddy-list primitives that isolation and
 * compaction also use, and the services of reclaim, compaction, the
 * out-of-memory killer, cpusets and the task that the slow path calls.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/ratelimit.h>
#include <varno/compaction.h>
#include <varno/memcg_kmem.h>

struct ctl_table;
struct reclaim_state;
struct notifier_block;

/* Everything one allocation carries from the entry to the zone walk. */
struct alloc_context {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	struct zoneref *preferred_zoneref;
	int migratetype;
	enum zone_type high_zoneidx;
	bool spread_dirty_pages;
	/* An interleaved request: a page from this zone (its node's first) is an interleave hit. */
	struct zone *interleave_zone;
};

#define ac_classzone_idx(ac) zonelist_zone_idx((ac)->preferred_zoneref)

/* Allocation-context flags: which watermark, and how far below it a request may go. */
#define ALLOCF_WMARK_MIN     WMARK_MIN
#define ALLOCF_WMARK_LOW     WMARK_LOW
#define ALLOCF_WMARK_HIGH    WMARK_HIGH
#define ALLOCF_WMARK_MASK    0x3u
#define ALLOCF_IGNORE_WMARK  0x04u /* emergency reserves: ignore the watermark */
#define ALLOCF_URGENT        0x10u /* a further quarter below; high-atomic blocks */
#define ALLOCF_HIGH_PRIO     0x20u /* half below the mark */
#define ALLOCF_CPUSET        0x40u /* honour the caller's cpuset */

/* Highest valid order; costly orders; slow-path limits. */
#define MAX_RECLAIM_RETRIES 16

/* A free buddy block's order lives in its head page. */
static inline unsigned int page_order(const struct page *page) { return (unsigned int)page->private_; }


/* node_reclaim results. */
#define NODE_RECLAIM_NOSCAN -2
#define NODE_RECLAIM_FULL   -1
#define NODE_RECLAIM_SOME   0
#define NODE_RECLAIM_SUCCESS 1

/* The out-of-memory killer's request record. */
#include <varno/oom.h>

/* What the slow path needs to know about the allocating task. */
enum {
	ALLOC_TASK_MEMALLOC   = 1u << 0, /* reclaiming, or allowed to use reserves */
	ALLOC_TASK_EXITING    = 1u << 1,
	ALLOC_TASK_DUMPCORE   = 1u << 2,
	ALLOC_TASK_NOIO       = 1u << 3, /* inside a no-I/O scope */
	ALLOC_TASK_WQ_WORKER  = 1u << 4,
	ALLOC_TASK_OOM_VICTIM = 1u << 5,
	ALLOC_TASK_RT         = 1u << 6, /* real-time priority */
};

#ifdef __cplusplus
extern "C" {
#endif
/* mm/page_alloc.cpp */
extern int page_group_by_mobility_disabled;
extern struct ratelimit_state nopage_rs;
void __free_pages_ok(struct page *page, unsigned int order);
void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
		   int migratetype);
void isolate_pcp_pages(int count, struct per_cpu_pages *src, struct list_head *dst);
void free_pcppages_bulk(struct zone *zone, int count, struct list_head *list);
void drain_pages_zone(unsigned int cpu, struct zone *zone);
void drain_pages(unsigned int cpu);
int page_alloc_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);
struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				    const struct alloc_context *ac);
struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype);
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
			   bool only_stealable, bool *can_steal);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype);
int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page,
		   int migratetype);
void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags);
struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac);
/* An interleaved request from the picked node's zonelist: it counts the interleave hit. */
struct page *__alloc_pages_interleave(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist);
/* A request without a node mask from a caller that found cpusets not in use. */
struct page *__alloc_pages_no_cpuset(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist);
/* Direct reclaim for an allocation: the task marked as reclaiming, with a record of the slab pages freed. */
unsigned long __perform_reclaim(gfp_t gfp_mask, unsigned int order, const struct alloc_context *ac);
struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order,
					  unsigned int alloc_flags, const struct alloc_context *ac,
					  enum compact_priority prio, enum compact_result *compact_result);
void wake_all_kswapds(unsigned int order, const struct alloc_context *ac);
__printf(2, 3) void warn_alloc(gfp_t gfp_mask, const char *fmt, ...);
bool unreserve_highatomic_pageblock(const struct alloc_context *ac);
extern struct mutex pcp_batch_high_lock;
extern struct mutex min_free_kbytes_lock;

/* Bad pages and poisoning (mm/debug.cpp, mm/page_poison.cpp). */
void bad_page(struct page *page, const char *reason, unsigned long bad_flags);
void free_pages_check_bad(struct page *page);
void check_new_page_bad(struct page *page);
bool page_poisoning_enabled(void);
void kernel_poison_pages(struct page *page, int numpages, int enable);

/* Reclaim, compaction, out-of-memory killer (mm/reclaim_standin.cpp until they land). */
extern int node_reclaim_mode;
extern struct mutex oom_lock;
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx);
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
				nodemask_t *mask);
enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order,
					 unsigned int alloc_flags, const struct alloc_context *ac,
					 enum compact_priority prio);
void compaction_defer_reset(struct zone *zone, int order, bool alloc_success);
bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags);
unsigned long zone_reclaimable_pages(struct zone *zone);
int node_reclaim(struct pglist_data *pgdat, gfp_t mask, unsigned int order);
bool node_dirty_ok(struct pglist_data *pgdat);
/* mm/backing-dev.cpp: sleeps up to timeout jiffies; returns the jiffies left. */
long congestion_wait(int sync, long timeout);
bool out_of_memory(struct oom_control *oc);
void show_mem(unsigned int filter);
/* Cpusets; the "in use" flag is read inline on every allocation (memory groups: memcontrol.h). */
extern bool cpusets_in_use;
bool __cpuset_node_allowed(int node, gfp_t gfp_mask);
nodemask_t *cpuset_current_mems_allowed(void);
unsigned int read_mems_allowed_begin(void);
bool read_mems_allowed_retry(unsigned int seq);
void cpuset_memory_pressure_bump(void);
/* Page-cache pages of a task that spreads them over its cpuset's nodes. */
bool cpuset_do_page_mem_spread(void);
int cpuset_mem_spread_node(void);
/* The allocating task. */
unsigned int alloc_task_state(void);
/* Sets or clears ALLOC_TASK_MEMALLOC; returns the previous state of the flag. */
bool alloc_task_set_memalloc(bool on);
/* Points the task's record of slab pages freed during its reclaim at rs (nullptr: none). */
void alloc_task_set_reclaim_state(struct reclaim_state *rs);
const char *alloc_task_comm(void);
void alloc_task_sleep_one_jiffy(void);
/* The sysctl integer parser with range check, and the string one. */
int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos);
int proc_dostring(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
#ifdef __cplusplus
}
#endif

static inline bool cpusets_enabled(void) { return cpusets_in_use; }
