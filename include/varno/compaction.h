/*
 * Memory compaction: moving movable pages from the low end of a zone to
 * free pages at its high end so that free blocks of high order form, the
 * per-node compaction threads ("kcompactd%d") and the manual triggers
 * (/proc/sys/vm/compact_memory and the per-node "compact" file).
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/gfp.h>
#include <varno/migrate_mode.h>

struct zone;
struct page;
struct node;
struct pglist_data;
struct address_space;
struct alloc_context;
struct ctl_table;

/* Results, in increasing order of progress: callers combine them by taking the largest. */
enum compact_result {
	COMPACT_NOT_SUITABLE_ZONE,
	COMPACT_SKIPPED,
	COMPACT_DEFERRED,
	COMPACT_INACTIVE = COMPACT_DEFERRED,
	COMPACT_NO_SUITABLE_PAGE,
	COMPACT_CONTINUE,
	COMPACT_COMPLETE,
	COMPACT_PARTIAL_SKIPPED,
	COMPACT_CONTENDED,
	COMPACT_SUCCESS,
};

/* How much effort direct compaction makes: lower is more. */
enum compact_priority {
	COMPACT_PRIO_SYNC_FULL,
	MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL,
	COMPACT_PRIO_SYNC_LIGHT,
	MIN_COMPACT_COSTLY_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	DEF_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	COMPACT_PRIO_ASYNC,
	INIT_COMPACT_PRIORITY = COMPACT_PRIO_ASYNC
};
#define MAX_COMPACT_RETRIES 16

/* The longest back-off after failed runs: 2^6 skipped attempts. */
#define COMPACT_MAX_DEFER_SHIFT 6

/* One compaction run; lives on the caller's stack. */
struct compact_control {
	struct list_head freepages;    /* isolated free pages (order 0): migration targets */
	struct list_head migratepages; /* isolated pages waiting to be migrated */
	unsigned long nr_freepages;
	unsigned long nr_migratepages;
	unsigned long free_pfn;        /* the free scanner resumes here, going down */
	unsigned long migrate_pfn;     /* the migrate scanner resumes here, going up */
	unsigned long last_migrated_pfn; /* first pfn isolated since the last drain; 0: none */
	enum migrate_mode mode;
	bool ignore_skip_hint;
	bool ignore_block_suitable;
	bool direct_compaction;
	bool whole_zone;
	int order;                     /* -1: compact everything */
	gfp_t gfp_mask;
	unsigned int alloc_flags;
	int classzone_idx;
	struct zone *zone;
	bool contended;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Settings (/proc/sys/vm). */
extern int sysctl_compact_memory;
extern int sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed;
int sysctl_compaction_handler(struct ctl_table *table, int write, void *buffer, size_t *length,
			      loff_t *ppos);
int sysctl_extfrag_handler(struct ctl_table *table, int write, void *buffer, size_t *length,
			   loff_t *ppos);

/* Direct compaction over an allocation's zone list. */
enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order,
					 unsigned int alloc_flags, const struct alloc_context *ac,
					 enum compact_priority prio);
enum compact_result compact_zone_order(struct zone *zone, int order, gfp_t gfp_mask,
				       enum compact_priority prio, unsigned int alloc_flags,
				       int classzone_idx);
/* One run over cc->zone (== zone); cc's lists must be empty and initialised. */
enum compact_result compact_zone(struct zone *zone, struct compact_control *cc);
/* COMPACT_SUCCESS, COMPACT_SKIPPED or COMPACT_CONTINUE. */
enum compact_result compaction_suitable(struct zone *zone, int order, unsigned int alloc_flags,
					int classzone_idx);
bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags);

/* Per-zone back-off after failed runs. */
bool compaction_deferred(struct zone *zone, int order);
void defer_compaction(struct zone *zone, int order);
void compaction_defer_reset(struct zone *zone, int order, bool alloc_success);
bool compaction_restarting(struct zone *zone, int order);

/* Skip hints and cached scanner positions. */
void reset_isolation_suitable(struct pglist_data *pgdat);
void __reset_isolation_suitable(struct zone *zone);

/* Strict range isolation for the contiguous-range allocator: the pfn reached, 0 on failure. */
unsigned long isolate_freepages_range(struct compact_control *cc, unsigned long start_pfn,
				      unsigned long end_pfn);
unsigned long isolate_migratepages_range(struct compact_control *cc, unsigned long start_pfn,
					 unsigned long end_pfn);

/* Target allocator and release callbacks handed to migrate_pages (data: the compact_control). */
struct page *compaction_alloc(struct page *migratepage, unsigned long data, int **result);
void compaction_free(struct page *page, unsigned long data);

/* Non-LRU movable pages (balloon and other driver pages). */
bool PageMovable(struct page *page);
void __SetPageMovable(struct page *page, struct address_space *mapping);
void __ClearPageMovable(struct page *page);

/* The per-node compaction threads and triggers. */
int kcompactd_run(int nid);
void kcompactd_stop(int nid);
void wakeup_kcompactd(struct pglist_data *pgdat, int order, int classzone_idx);
void compact_node(int nid);
int compaction_register_node(struct node *node);
void compaction_unregister_node(struct node *node);
#ifdef __cplusplus
}
#endif
