/*
 * The page allocator's defragmentation tracepoints: compaction of a zone
 * from start to end, its isolation and migration steps, the decisions
 * whether a zone is suitable or finished, deferred compaction, direct
 * compaction and the node compaction threads; the outcome of a page
 * migration, a refused NUMA migration, and a range's isolation check.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>
#include <varno/migrate_mode.h>

/* Hooks that let a probe follow memory compaction from the decision about a zone, through the scan
   and the migration, to the outcome. Events about one decision identify the zone by pointer, the
   scanning events use page frame numbers, and the thread events use a node id, so a probe joining
   them has to translate between the three. TP_ARGS repeats the TP_PROTO names in order and must be
   kept in step with it. */
struct zone;
/* Used by mm_compaction_migratepages alone, which hands over the page list itself with nr_all and
   migrate_rc, whereas mm_migrate_pages passes ready-made succeeded and failed counts. */
struct list_head;
struct task_struct;

/* Positions are page frame numbers, not byte addresses: with 4 KiB pages, frame 0x1000 starts at
   physical address 0x1000000. The end event repeats these five parameters in the same order and
   adds status. Outcomes and reasons in this group travel as plain int; only mm_migrate_pages takes
   an enum, migrate_mode, which is why its header is included. */
DECLARE_TRACE(mm_compaction_begin,
	      TP_PROTO(unsigned long zone_start, unsigned long migrate_pfn, unsigned long free_pfn,
		       unsigned long zone_end, bool sync),
	      TP_ARGS(zone_start, migrate_pfn, free_pfn, zone_end, sync))
DECLARE_TRACE(mm_compaction_end,
	      TP_PROTO(unsigned long zone_start, unsigned long migrate_pfn, unsigned long free_pfn,
		       unsigned long zone_end, bool sync, int status),
	      TP_ARGS(zone_start, migrate_pfn, free_pfn, zone_end, sync, status))
DECLARE_TRACE(mm_compaction_isolate_freepages,
	      TP_PROTO(unsigned long start_pfn, unsigned long end_pfn, unsigned long nr_scanned, unsigned long nr_taken),
	      TP_ARGS(start_pfn, end_pfn, nr_scanned, nr_taken))
DECLARE_TRACE(mm_compaction_isolate_migratepages,
	      TP_PROTO(unsigned long start_pfn, unsigned long end_pfn, unsigned long nr_scanned, unsigned long nr_taken),
	      TP_ARGS(start_pfn, end_pfn, nr_scanned, nr_taken))
DECLARE_TRACE(mm_compaction_migratepages,
	      TP_PROTO(unsigned long nr_all, int migrate_rc, struct list_head *migratepages),
	      TP_ARGS(nr_all, migrate_rc, migratepages))
DECLARE_TRACE(mm_compaction_finished, TP_PROTO(struct zone *zone, int order, int ret), TP_ARGS(zone, order, ret))
DECLARE_TRACE(mm_compaction_suitable, TP_PROTO(struct zone *zone, int order, int ret), TP_ARGS(zone, order, ret))
DECLARE_TRACE(mm_compaction_deferred, TP_PROTO(struct zone *zone, int order), TP_ARGS(zone, order))
DECLARE_TRACE(mm_compaction_defer_compaction, TP_PROTO(struct zone *zone, int order), TP_ARGS(zone, order))
DECLARE_TRACE(mm_compaction_defer_reset, TP_PROTO(struct zone *zone, int order), TP_ARGS(zone, order))
DECLARE_TRACE(mm_compaction_try_to_compact_pages, TP_PROTO(int order, gfp_t gfp_mask, int prio),
	      TP_ARGS(order, gfp_mask, prio))
DECLARE_TRACE(mm_compaction_kcompactd_sleep, TP_PROTO(int nid), TP_ARGS(nid))
DECLARE_TRACE(mm_compaction_kcompactd_wake, TP_PROTO(int nid, int order, int classzone_idx),
	      TP_ARGS(nid, order, classzone_idx))
DECLARE_TRACE(mm_compaction_wakeup_kcompactd, TP_PROTO(int nid, int order, int classzone_idx),
	      TP_ARGS(nid, order, classzone_idx))
DECLARE_TRACE(mm_migrate_pages,
	      TP_PROTO(unsigned long succeeded, unsigned long failed, enum migrate_mode mode, int reason),
	      TP_ARGS(succeeded, failed, mode, reason))
DECLARE_TRACE(mm_numa_migrate_ratelimit, TP_PROTO(struct task_struct *p, int dst_nid, unsigned long nr_pages),
	      TP_ARGS(p, dst_nid, nr_pages))
DECLARE_TRACE(test_pages_isolated, TP_PROTO(unsigned long start_pfn, unsigned long end_pfn, unsigned long fin_pfn),
	      TP_ARGS(start_pfn, end_pfn, fin_pfn))
