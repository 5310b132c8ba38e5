/*
 * Page reclaim's tracepoints (system "vmscan"): direct and group reclaim
 * beginning and ending, the per-node reclaim threads sleeping, woken and
 * waking, pages isolated from an LRU list, passes over inactive lists,
 * pages written by reclaim and the shrinkers of kernel caches called.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

/* Reclaim reports its work here largely as pairs of events around a pass. The three begin events
   share one signature and the three matching end events another, which carries just the count of
   pages reclaimed, so a handler that wants the order or flags at the end must have kept them from
   the beginning. Pages and shrinkers are passed as pointers and stay opaque in this header. */
struct page;
/* Both slab events pass this pointer, which lets a handler match mm_shrink_slab_end with its
   start. */
struct shrinker;
/* Only mm_shrink_slab_start receives it; the end event gets the node as a plain number instead. */
struct shrink_control;

/* How reclaim wrote a page: its kind (anonymous or file) and asynchronous. */
#define RECLAIM_WB_ANON 0x0001u
/* Each flag is a bit of its own, so a kind and a mode are combined with OR: a file page written
   asynchronously is 0x0002 | 0x0008 = 0x000A. */
#define RECLAIM_WB_FILE 0x0002u
/* A separate bit, not the union of the two kinds, which would be 0x0003. A test for the anonymous
   or file bit alone therefore misses a value marked only as mixed. */
#define RECLAIM_WB_MIXED 0x0010u
/* Lies between the kind bits, so the kinds are not contiguous: their mask is 0x0013, not 0x0007. */
#define RECLAIM_WB_SYNC 0x0004u
/* Has its own bit instead of being implied by a missing RECLAIM_WB_SYNC; the mask for the mode is
   0x000C. */
#define RECLAIM_WB_ASYNC 0x0008u

/* Here order comes first and classzone_idx last, but the two isolate events begin with
   classzone_idx and then order. Both are int, so a handler copied from one to the other would mix
   them up silently. */
DECLARE_TRACE(mm_vmscan_direct_reclaim_begin, TP_PROTO(int order, int may_writepage, gfp_t gfp_flags, int classzone_idx),
	      TP_ARGS(order, may_writepage, gfp_flags, classzone_idx))
DECLARE_TRACE(mm_vmscan_memcg_reclaim_begin, TP_PROTO(int order, int may_writepage, gfp_t gfp_flags, int classzone_idx),
	      TP_ARGS(order, may_writepage, gfp_flags, classzone_idx))
DECLARE_TRACE(mm_vmscan_memcg_softlimit_reclaim_begin,
	      TP_PROTO(int order, int may_writepage, gfp_t gfp_flags, int classzone_idx),
	      TP_ARGS(order, may_writepage, gfp_flags, classzone_idx))
DECLARE_TRACE(mm_vmscan_direct_reclaim_end, TP_PROTO(unsigned long nr_reclaimed), TP_ARGS(nr_reclaimed))
DECLARE_TRACE(mm_vmscan_memcg_reclaim_end, TP_PROTO(unsigned long nr_reclaimed), TP_ARGS(nr_reclaimed))
DECLARE_TRACE(mm_vmscan_memcg_softlimit_reclaim_end, TP_PROTO(unsigned long nr_reclaimed), TP_ARGS(nr_reclaimed))
DECLARE_TRACE(mm_vmscan_kswapd_sleep, TP_PROTO(int nid), TP_ARGS(nid))
DECLARE_TRACE(mm_vmscan_kswapd_wake, TP_PROTO(int nid, int zid, int order), TP_ARGS(nid, zid, order))
DECLARE_TRACE(mm_vmscan_wakeup_kswapd, TP_PROTO(int nid, int zid, int order), TP_ARGS(nid, zid, order))
DECLARE_TRACE(mm_vmscan_lru_isolate,
	      TP_PROTO(int classzone_idx, int order, unsigned long nr_requested, unsigned long nr_scanned,
		       unsigned long nr_taken, unsigned int isolate_mode, int file),
	      TP_ARGS(classzone_idx, order, nr_requested, nr_scanned, nr_taken, isolate_mode, file))
DECLARE_TRACE(mm_vmscan_memcg_isolate,
	      TP_PROTO(int classzone_idx, int order, unsigned long nr_requested, unsigned long nr_scanned,
		       unsigned long nr_taken, unsigned int isolate_mode, int file),
	      TP_ARGS(classzone_idx, order, nr_requested, nr_scanned, nr_taken, isolate_mode, file))
DECLARE_TRACE(mm_vmscan_lru_shrink_inactive,
	      TP_PROTO(int nid, unsigned long nr_scanned, unsigned long nr_reclaimed, int priority, int file),
	      TP_ARGS(nid, nr_scanned, nr_reclaimed, priority, file))
DECLARE_TRACE(mm_vmscan_writepage, TP_PROTO(struct page *page), TP_ARGS(page))
DECLARE_TRACE(mm_shrink_slab_start,
	      TP_PROTO(struct shrinker *shr, struct shrink_control *sc, long nr_objects_to_shrink,
		       unsigned long pgs_scanned, unsigned long lru_pgs, unsigned long cache_items,
		       unsigned long long delta, unsigned long total_scan),
	      TP_ARGS(shr, sc, nr_objects_to_shrink, pgs_scanned, lru_pgs, cache_items, delta, total_scan))
DECLARE_TRACE(mm_shrink_slab_end,
	      TP_PROTO(struct shrinker *shr, int nid, int shrinker_retval, long unused_scan_cnt, long new_scan_cnt,
		       long total_scan),
	      TP_ARGS(shr, nid, shrinker_retval, unused_scan_cnt, new_scan_cnt, total_scan))
