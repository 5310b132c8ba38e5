/*
 * Trace events of page reclaim (system "vmscan"): direct and group reclaim
 * begun and ended, the reclaim threads sleeping and woken, LRU isolation,
 * passes over inactive lists, pages written by reclaim, and the shrinkers
 * of kernel caches called. How reclaim wrote pages is recorded as the
 * reclaim-flag word, printed by its names.
 */
#include "../trace_event_class.h"
#include "gfp_flags.h"

#include <varno/trace_events_vmscan.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/shrinker.h>
#include <asm/page_64.h>

namespace {

const char VMSCAN[] = "vmscan";

/* The reclaim-flag word by its names, "RECLAIM_WB_NONE" for none. */
void print_reclaim_flags(struct trace_seq *s, int flags)
{
	static const struct trace_print_flags names[] = {
		{ RECLAIM_WB_ANON, "RECLAIM_WB_ANON" },	  { RECLAIM_WB_FILE, "RECLAIM_WB_FILE" },
		{ RECLAIM_WB_MIXED, "RECLAIM_WB_MIXED" }, { RECLAIM_WB_SYNC, "RECLAIM_WB_SYNC" },
		{ RECLAIM_WB_ASYNC, "RECLAIM_WB_ASYNC" },
	};
	if (!flags) {
		trace_seq_puts(s, "RECLAIM_WB_NONE");
		return;
	}
	unsigned long rest = (unsigned int)flags;
	bool first = true;
	for (const auto &f : names) {
		if (!rest)
			break;
		if ((rest & f.mask) != f.mask)
			continue;
		trace_seq_printf(s, "%s%s", first ? "" : "|", f.name);
		first = false;
		rest &= ~f.mask;
	}
	if (rest)
		trace_seq_printf(s, "%s0x%lx", first ? "" : "|", rest);
}

#define RECLAIM_FLAGS_FMT                                                                                  \
	"(REC->reclaim_flags) ? __print_flags(REC->reclaim_flags, \"|\", {0x0001u, \"RECLAIM_WB_ANON\"}, "  \
	"{0x0002u, \"RECLAIM_WB_FILE\"}, {0x0010u, \"RECLAIM_WB_MIXED\"}, {0x0004u, \"RECLAIM_WB_SYNC\"}, " \
	"{0x0008u, \"RECLAIM_WB_ASYNC\"} ) : \"RECLAIM_WB_NONE\""

/* ---- direct and group reclaim ---- */

struct trace_event_raw_mm_vmscan_direct_reclaim_begin_template {
	struct trace_entry ent;
	int order;
	int may_writepage;
	gfp_t gfp_flags;
	int classzone_idx;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mm_vmscan_direct_reclaim_begin_template) == 32);

void fill_mm_vmscan_direct_reclaim_begin_template(trace_event_raw_mm_vmscan_direct_reclaim_begin_template *e,
						  int order, int may_writepage, gfp_t gfp_flags, int classzone_idx)
{
	e->order = order;
	e->may_writepage = may_writepage;
	e->gfp_flags = gfp_flags;
	e->classzone_idx = classzone_idx;
}
void output_mm_vmscan_direct_reclaim_begin_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_vmscan_direct_reclaim_begin_template>(ent);
	trace_seq_printf(s, "order=%d may_writepage=%d gfp_flags=", e->order, e->may_writepage);
	print_gfp(s, e->gfp_flags);
	trace_seq_printf(s, " classzone_idx=%d\n", e->classzone_idx);
}
const struct ftrace_event_field mm_vmscan_direct_reclaim_begin_template_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_vmscan_direct_reclaim_begin_template, "int", order, 1),
	TRACE_FIELD(trace_event_raw_mm_vmscan_direct_reclaim_begin_template, "int", may_writepage, 1),
	TRACE_FIELD(trace_event_raw_mm_vmscan_direct_reclaim_begin_template, "gfp_t", gfp_flags, 0),
	TRACE_FIELD(trace_event_raw_mm_vmscan_direct_reclaim_begin_template, "int", classzone_idx, 1),
};
const char print_fmt_mm_vmscan_direct_reclaim_begin_template[] =
	"\"order=%d may_writepage=%d gfp_flags=%s classzone_idx=%d\", REC->order, REC->may_writepage, "
	GFP_FLAGS_FMT ", REC->classzone_idx";

struct trace_event_raw_mm_vmscan_direct_reclaim_end_template {
	struct trace_entry ent;
	unsigned long nr_reclaimed;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mm_vmscan_direct_reclaim_end_template) == 24);

void fill_mm_vmscan_direct_reclaim_end_template(trace_event_raw_mm_vmscan_direct_reclaim_end_template *e,
						unsigned long nr_reclaimed)
{
	e->nr_reclaimed = nr_reclaimed;
}
void output_mm_vmscan_direct_reclaim_end_template(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "nr_reclaimed=%lu\n",
			 trace_event_rec<trace_event_raw_mm_vmscan_direct_reclaim_end_template>(ent)->nr_reclaimed);
}
const struct ftrace_event_field mm_vmscan_direct_reclaim_end_template_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_vmscan_direct_reclaim_end_template, "unsigned long", nr_reclaimed, 0),
};
const char print_fmt_mm_vmscan_direct_reclaim_end_template[] = "\"nr_reclaimed=%lu\", REC->nr_reclaimed";

/* ---- the reclaim threads ---- */

struct trace_event_raw_mm_vmscan_kswapd_sleep {
	struct trace_entry ent;
	int nid;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mm_vmscan_kswapd_sleep) == 20);

void fill_mm_vmscan_kswapd_sleep(trace_event_raw_mm_vmscan_kswapd_sleep *e, int nid) { e->nid = nid; }
void output_mm_vmscan_kswapd_sleep(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "nid=%d\n", trace_event_rec<trace_event_raw_mm_vmscan_kswapd_sleep>(ent)->nid);
}
const struct ftrace_event_field mm_vmscan_kswapd_sleep_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_vmscan_kswapd_sleep, "int", nid, 1),
};
const char print_fmt_mm_vmscan_kswapd_sleep[] = "\"nid=%d\", REC->nid";

struct trace_event_raw_mm_vmscan_kswapd_wake {
	struct trace_entry ent;
	int nid;
	int zid;
	int order;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mm_vmscan_kswapd_wake) == 28);

void fill_mm_vmscan_kswapd_wake(trace_event_raw_mm_vmscan_kswapd_wake *e, int nid, int zid, int order)
{
	e->nid = nid;
	e->zid = zid;
	e->order = order;
}
void output_mm_vmscan_kswapd_wake(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_vmscan_kswapd_wake>(ent);
	trace_seq_printf(s, "nid=%d zid=%d order=%d\n", e->nid, e->zid, e->order);
}
const struct ftrace_event_field mm_vmscan_kswapd_wake_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_vmscan_kswapd_wake, "int", nid, 1),
	TRACE_FIELD(trace_event_raw_mm_vmscan_kswapd_wake, "int", zid, 1),
	TRACE_FIELD(trace_event_raw_mm_vmscan_kswapd_wake, "int", order, 1),
};
const char print_fmt_mm_vmscan_kswapd_wake[] = "\"nid=%d zid=%d order=%d\", REC->nid, REC->zid, REC->order";

/* The waking by an allocation: a class of its own with the same record and line. */
using trace_event_raw_mm_vmscan_wakeup_kswapd = trace_event_raw_mm_vmscan_kswapd_wake;
void fill_mm_vmscan_wakeup_kswapd(trace_event_raw_mm_vmscan_wakeup_kswapd *e, int nid, int zid, int order)
{
	fill_mm_vmscan_kswapd_wake(e, nid, zid, order);
}
void output_mm_vmscan_wakeup_kswapd(struct trace_seq *s, struct trace_entry *ent)
{
	output_mm_vmscan_kswapd_wake(s, ent);
}
const struct ftrace_event_field mm_vmscan_wakeup_kswapd_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_vmscan_kswapd_wake, "int", nid, 1),
	TRACE_FIELD(trace_event_raw_mm_vmscan_kswapd_wake, "int", zid, 1),
	TRACE_FIELD(trace_event_raw_mm_vmscan_kswapd_wake, "int", order, 1),
};
const char print_fmt_mm_vmscan_wakeup_kswapd[] = "\"nid=%d zid=%d order=%d\", REC->nid, REC->zid, REC->order";

/* ---- the LRU lists ---- */

struct trace_event_raw_mm_vmscan_lru_isolate_template {
	struct trace_entry ent;
	int classzone_idx;
	int order;
	unsigned long nr_requested;
	unsigned long nr_scanned;
	unsigned long nr_taken;
	unsigned int isolate_mode;
	int file;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mm_vmscan_lru_isolate_template) == 56);

void fill_mm_vmscan_lru_isolate_template(trace_event_raw_mm_vmscan_lru_isolate_template *e, int classzone_idx,
					 int order, unsigned long nr_requested, unsigned long nr_scanned,
					 unsigned long nr_taken, unsigned int isolate_mode, int file)
{
	e->classzone_idx = classzone_idx;
	e->order = order;
	e->nr_requested = nr_requested;
	e->nr_scanned = nr_scanned;
	e->nr_taken = nr_taken;
	e->isolate_mode = isolate_mode;
	e->file = file;
}
void output_mm_vmscan_lru_isolate_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_vmscan_lru_isolate_template>(ent);
	trace_seq_printf(s,
			 "isolate_mode=%d classzone=%d order=%d nr_requested=%lu nr_scanned=%lu nr_taken=%lu "
			 "file=%d\n",
			 (int)e->isolate_mode, e->classzone_idx, e->order, e->nr_requested, e->nr_scanned, e->nr_taken,
			 e->file);
}
const struct ftrace_event_field mm_vmscan_lru_isolate_template_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_vmscan_lru_isolate_template, "int", classzone_idx, 1),
	TRACE_FIELD(trace_event_raw_mm_vmscan_lru_isolate_template, "int", order, 1),
	TRACE_FIELD(trace_event_raw_mm_vmscan_lru_isolate_template, "unsigned long", nr_requested, 0),
	TRACE_FIELD(trace_event_raw_mm_vmscan_lru_isolate_template, "unsigned long", nr_scanned, 0),
	TRACE_FIELD(trace_event_raw_mm_vmscan_lru_isolate_template, "unsigned long", nr_taken, 0),
	TRACE_FIELD(trace_event_raw_mm_vmscan_lru_isolate_template, "isolate_mode_t", isolate_mode, 0),
	TRACE_FIELD(trace_event_raw_mm_vmscan_lru_isolate_template, "int", file, 1),
};
const char print_fmt_mm_vmscan_lru_isolate_template[] =
	"\"isolate_mode=%d classzone=%d order=%d nr_requested=%lu nr_scanned=%lu nr_taken=%lu file=%d\", "
	"REC->isolate_mode, REC->classzone_idx, REC->order, REC->nr_requested, REC->nr_scanned, REC->nr_taken, "
	"REC->file";

/* The kind of a pass or a page written: file or anonymous, asynchronous either way. */
int reclaim_flags_of(bool file) { return (int)((file ? RECLAIM_WB_FILE : RECLAIM_WB_ANON) | RECLAIM_WB_ASYNC); }

struct trace_event_raw_mm_vmscan_lru_shrink_inactive {
	struct trace_entry ent;
	int nid;
	unsigned long nr_scanned;
	unsigned long nr_reclaimed;
	int priority;
	int reclaim_flags;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mm_vmscan_lru_shrink_inactive) == 48);

void fill_mm_vmscan_lru_shrink_inactive(trace_event_raw_mm_vmscan_lru_shrink_inactive *e, int nid,
					unsigned long nr_scanned, unsigned long nr_reclaimed, int priority, int file)
{
	e->nid = nid;
	e->nr_scanned = nr_scanned;
	e->nr_reclaimed = nr_reclaimed;
	e->priority = priority;
	e->reclaim_flags = reclaim_flags_of(file != 0);
}
void output_mm_vmscan_lru_shrink_inactive(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_vmscan_lru_shrink_inactive>(ent);
	trace_seq_printf(s, "nid=%d nr_scanned=%ld nr_reclaimed=%ld priority=%d flags=", e->nid, (long)e->nr_scanned,
			 (long)e->nr_reclaimed, e->priority);
	print_reclaim_flags(s, e->reclaim_flags);
	trace_seq_putc(s, '\n');
}
const struct ftrace_event_field mm_vmscan_lru_shrink_inactive_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_vmscan_lru_shrink_inactive, "int", nid, 1),
	TRACE_FIELD(trace_event_raw_mm_vmscan_lru_shrink_inactive, "unsigned long", nr_scanned, 0),
	TRACE_FIELD(trace_event_raw_mm_vmscan_lru_shrink_inactive, "unsigned long", nr_reclaimed, 0),
	TRACE_FIELD(trace_event_raw_mm_vmscan_lru_shrink_inactive, "int", priority, 1),
	TRACE_FIELD(trace_event_raw_mm_vmscan_lru_shrink_inactive, "int", reclaim_flags, 1),
};
const char print_fmt_mm_vmscan_lru_shrink_inactive[] =
	"\"nid=%d nr_scanned=%ld nr_reclaimed=%ld priority=%d flags=%s\", REC->nid, REC->nr_scanned, "
	"REC->nr_reclaimed, REC->priority, " RECLAIM_FLAGS_FMT;

struct trace_event_raw_mm_vmscan_writepage {
	struct trace_entry ent;
	unsigned long pfn;
	int reclaim_flags;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mm_vmscan_writepage) == 32 &&
	      __builtin_offsetof(trace_event_raw_mm_vmscan_writepage, __data) == 28);

void fill_mm_vmscan_writepage(trace_event_raw_mm_vmscan_writepage *e, struct page *page)
{
	e->pfn = page_to_pfn(page);
	/* A tail page is swap-backed as its compound head is. */
	e->reclaim_flags = reclaim_flags_of(!test_bit(PG_swapbacked, &compound_head(page)->flags));
}
void output_mm_vmscan_writepage(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_vmscan_writepage>(ent);
	trace_seq_printf(s, "page=%p pfn=%lu flags=", reinterpret_cast<const void *>(vmemmap_base + e->pfn * 64),
			 e->pfn);
	print_reclaim_flags(s, e->reclaim_flags);
	trace_seq_putc(s, '\n');
}
const struct ftrace_event_field mm_vmscan_writepage_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_vmscan_writepage, "unsigned long", pfn, 0),
	TRACE_FIELD(trace_event_raw_mm_vmscan_writepage, "int", reclaim_flags, 1),
};
const char print_fmt_mm_vmscan_writepage[] =
	"\"page=%p pfn=%lu flags=%s\", (((struct page *)vmemmap_base) + (REC->pfn)), REC->pfn, " RECLAIM_FLAGS_FMT;

/* ---- the shrinkers ---- */

struct trace_event_raw_mm_shrink_slab_start {
	struct trace_entry ent;
	struct shrinker *shr;
	void *shrink;
	int nid;
	long nr_objects_to_shrink;
	gfp_t gfp_flags;
	unsigned long pgs_scanned;
	unsigned long lru_pgs;
	unsigned long cache_items;
	unsigned long long delta;
	unsigned long total_scan;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mm_shrink_slab_start) == 96 &&
	      __builtin_offsetof(trace_event_raw_mm_shrink_slab_start, total_scan) == 88);

void fill_mm_shrink_slab_start(trace_event_raw_mm_shrink_slab_start *e, struct shrinker *shr,
			       struct shrink_control *sc, long nr_objects_to_shrink, unsigned long pgs_scanned,
			       unsigned long lru_pgs, unsigned long cache_items, unsigned long long delta,
			       unsigned long total_scan)
{
	e->shr = shr;
	e->shrink = reinterpret_cast<void *>(shr->scan_objects);
	e->nid = sc->nid;
	e->nr_objects_to_shrink = nr_objects_to_shrink;
	e->gfp_flags = sc->gfp_mask;
	e->pgs_scanned = pgs_scanned;
	e->lru_pgs = lru_pgs;
	e->cache_items = cache_items;
	e->delta = delta;
	e->total_scan = total_scan;
}
void output_mm_shrink_slab_start(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_shrink_slab_start>(ent);
	trace_seq_printf(s, "%pF %p: nid: %d objects to shrink %ld gfp_flags ", e->shrink, e->shr, e->nid,
			 e->nr_objects_to_shrink);
	print_gfp(s, e->gfp_flags);
	trace_seq_printf(s, " pgs_scanned %ld lru_pgs %ld cache items %ld delta %lld total_scan %ld\n",
			 (long)e->pgs_scanned, (long)e->lru_pgs, (long)e->cache_items, (long long)e->delta,
			 (long)e->total_scan);
}
const struct ftrace_event_field mm_shrink_slab_start_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_start, "struct shrinker *", shr, 0),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_start, "void *", shrink, 0),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_start, "int", nid, 1),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_start, "long", nr_objects_to_shrink, 1),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_start, "gfp_t", gfp_flags, 0),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_start, "unsigned long", pgs_scanned, 0),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_start, "unsigned long", lru_pgs, 0),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_start, "unsigned long", cache_items, 0),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_start, "unsigned long long", delta, 0),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_start, "unsigned long", total_scan, 0),
};
const char print_fmt_mm_shrink_slab_start[] =
	"\"%pF %p: nid: %d objects to shrink %ld gfp_flags %s pgs_scanned %ld lru_pgs %ld cache items %ld delta "
	"%lld total_scan %ld\", REC->shrink, REC->shr, REC->nid, REC->nr_objects_to_shrink, " GFP_FLAGS_FMT
	", REC->pgs_scanned, REC->lru_pgs, REC->cache_items, REC->delta, REC->total_scan";

struct trace_event_raw_mm_shrink_slab_end {
	struct trace_entry ent;
	struct shrinker *shr;
	int nid;
	void *shrink;
	long unused_scan;
	long new_scan;
	int retval;
	long total_scan;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mm_shrink_slab_end) == 72 &&
	      __builtin_offsetof(trace_event_raw_mm_shrink_slab_end, total_scan) == 64);

void fill_mm_shrink_slab_end(trace_event_raw_mm_shrink_slab_end *e, struct shrinker *shr, int nid,
			     int shrinker_retval, long unused_scan_cnt, long new_scan_cnt, long total_scan)
{
	e->shr = shr;
	e->nid = nid;
	e->shrink = reinterpret_cast<void *>(shr->scan_objects);
	e->unused_scan = unused_scan_cnt;
	e->new_scan = new_scan_cnt;
	e->retval = shrinker_retval;
	e->total_scan = total_scan;
}
void output_mm_shrink_slab_end(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_shrink_slab_end>(ent);
	trace_seq_printf(s,
			 "%pF %p: nid: %d unused scan count %ld new scan count %ld total_scan %ld last shrinker "
			 "return val %d\n",
			 e->shrink, e->shr, e->nid, e->unused_scan, e->new_scan, e->total_scan, e->retval);
}
const struct ftrace_event_field mm_shrink_slab_end_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_end, "struct shrinker *", shr, 0),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_end, "int", nid, 1),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_end, "void *", shrink, 0),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_end, "long", unused_scan, 1),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_end, "long", new_scan, 1),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_end, "int", retval, 1),
	TRACE_FIELD(trace_event_raw_mm_shrink_slab_end, "long", total_scan, 1),
};
const char print_fmt_mm_shrink_slab_end[] =
	"\"%pF %p: nid: %d unused scan count %ld new scan count %ld total_scan %ld last shrinker return val %d\", "
	"REC->shrink, REC->shr, REC->nid, REC->unused_scan, REC->new_scan, REC->total_scan, REC->retval";

} // namespace

/* Nothing here isolates pages for a group on its own lists: the event exists without a site. */
DEFINE_TRACE(mm_vmscan_memcg_isolate);

TRACE_EVENT_CLASS(VMSCAN, mm_vmscan_direct_reclaim_begin_template);
TRACE_EVENT_DEFINE(mm_vmscan_direct_reclaim_begin, mm_vmscan_direct_reclaim_begin_template);
TRACE_EVENT_DEFINE(mm_vmscan_memcg_reclaim_begin, mm_vmscan_direct_reclaim_begin_template);
TRACE_EVENT_DEFINE(mm_vmscan_memcg_softlimit_reclaim_begin, mm_vmscan_direct_reclaim_begin_template);
TRACE_EVENT_CLASS(VMSCAN, mm_vmscan_direct_reclaim_end_template);
TRACE_EVENT_DEFINE(mm_vmscan_direct_reclaim_end, mm_vmscan_direct_reclaim_end_template);
TRACE_EVENT_DEFINE(mm_vmscan_memcg_reclaim_end, mm_vmscan_direct_reclaim_end_template);
TRACE_EVENT_DEFINE(mm_vmscan_memcg_softlimit_reclaim_end, mm_vmscan_direct_reclaim_end_template);
TRACE_EVENT_CLASS(VMSCAN, mm_vmscan_kswapd_sleep);
TRACE_EVENT_DEFINE(mm_vmscan_kswapd_sleep, mm_vmscan_kswapd_sleep);
TRACE_EVENT_CLASS(VMSCAN, mm_vmscan_kswapd_wake);
TRACE_EVENT_DEFINE(mm_vmscan_kswapd_wake, mm_vmscan_kswapd_wake);
TRACE_EVENT_CLASS(VMSCAN, mm_vmscan_wakeup_kswapd);
TRACE_EVENT_DEFINE(mm_vmscan_wakeup_kswapd, mm_vmscan_wakeup_kswapd);
TRACE_EVENT_CLASS(VMSCAN, mm_vmscan_lru_isolate_template);
TRACE_EVENT_DEFINE(mm_vmscan_lru_isolate, mm_vmscan_lru_isolate_template);
TRACE_EVENT_DEFINE(mm_vmscan_memcg_isolate, mm_vmscan_lru_isolate_template);
TRACE_EVENT_CLASS(VMSCAN, mm_vmscan_lru_shrink_inactive);
TRACE_EVENT_DEFINE(mm_vmscan_lru_shrink_inactive, mm_vmscan_lru_shrink_inactive);
TRACE_EVENT_CLASS(VMSCAN, mm_vmscan_writepage);
TRACE_EVENT_DEFINE(mm_vmscan_writepage, mm_vmscan_writepage);
TRACE_EVENT_CLASS(VMSCAN, mm_shrink_slab_start);
TRACE_EVENT_DEFINE(mm_shrink_slab_start, mm_shrink_slab_start);
TRACE_EVENT_CLASS(VMSCAN, mm_shrink_slab_end);
TRACE_EVENT_DEFINE(mm_shrink_slab_end, mm_shrink_slab_end);
