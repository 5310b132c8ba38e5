/*
 * Trace events of the page allocator's defragmentation: compaction
 * (system "compaction": a zone compacted from start to end, its isolation
 * and migration steps, the suitable and finished decisions, deferring,
 * direct compaction, the node threads), migration (system "migrate": the
 * outcome of migrating pages, a NUMA migration refused by the rate limit)
 * and isolation (system "page_isolation": a range's check). Zones print
 * by name, results, modes and reasons by their tables.
 */
#include "../trace_event_class.h"

#include <varno/compaction.h>
#include <varno/list.h>
#include <varno/migrate.h>
#include <varno/mmzone.h>
#include <varno/sched.h>
#include <varno/trace_events_compaction.h>

namespace {

// Captures compaction, page migration and isolation checks as fixed-size records, so no size
// function is needed. Fill functions store raw numbers when an event fires; output functions turn
// them into text later, looking up zones, results, modes and reasons in the tables here. The print
// formats describe the same text for readers of the raw records, using enumerator names that the
// maps near the end tie to values. A new enumerator therefore has to go into its table, its format
// and its map together.
const char COMPACTION[] = "compaction";
const char MIGRATE[] = "migrate";
const char PAGE_ISOLATION[] = "page_isolation";

// Has no values beside the names, so the position is the zone index and must follow the numbers in
// compaction_maps: 0 is DMA, 2 is Normal. Inserting a zone in the middle shifts the names behind
// it.
const char *const zone_names[] = { "DMA", "DMA32", "Normal", "Movable" };
// Pairs each value with its name, so the order of the rows does not matter, unlike in the plain
// string arrays around it.
const trace_symbol compact_results[] = {
	{ COMPACT_SKIPPED, "skipped" },
	{ COMPACT_DEFERRED, "deferred" },
	{ COMPACT_CONTINUE, "continue" },
	{ COMPACT_SUCCESS, "success" },
	{ COMPACT_PARTIAL_SKIPPED, "partial_skipped" },
	{ COMPACT_COMPLETE, "complete" },
	{ COMPACT_NO_SUITABLE_PAGE, "no_suitable_page" },
	{ COMPACT_NOT_SUITABLE_ZONE, "not_suitable_zone" },
	{ COMPACT_CONTENDED, "contended" },
};
// Looked up by position, so the order must be that of enum migrate_mode, counted from 0.
const char *const migrate_modes[] = { "MIGRATE_ASYNC", "MIGRATE_SYNC_LIGHT", "MIGRATE_SYNC" };
// Also looked up by position: the order must follow the MR_ values, from MR_COMPACTION at 0 to
// MR_CMA at 6.
const char *const migrate_reasons[] = { "compaction",	     "memory_failure", "memory_hotplug", "syscall_or_cpuset",
					"mempolicy_mbind", "numa_misplaced", "cma" };

// Takes the field name as a string literal and joins it with its neighbours: ZONE_FMT("idx")
// starts with __print_symbolic(REC->idx, {ZONE_DMA, and so on. The ZONE_ names are only text here,
// so the compiler does not check them; they must be spelled as in compaction_maps.
#define ZONE_FMT(f)                                                                                        \
	"__print_symbolic(REC->" f ", {ZONE_DMA, \"DMA\"}, {ZONE_DMA32, \"DMA32\"}, {ZONE_NORMAL, \"Normal\"}, " \
	"{ZONE_MOVABLE, \"Movable\"})"
// Works like ZONE_FMT for the compaction results. The strings must match those in compact_results,
// or the formatted line and a reader of the raw record would name the same result differently.
#define RESULT_FMT(f)                                                                                      \
	"__print_symbolic(REC->" f ", {COMPACT_SKIPPED, \"skipped\"}, {COMPACT_DEFERRED, \"deferred\"}, "     \
	"{COMPACT_CONTINUE, \"continue\"}, {COMPACT_SUCCESS, \"success\"}, {COMPACT_PARTIAL_SKIPPED, "        \
	"\"partial_skipped\"}, {COMPACT_COMPLETE, \"complete\"}, {COMPACT_NO_SUITABLE_PAGE, "                 \
	"\"no_suitable_page\"}, {COMPACT_NOT_SUITABLE_ZONE, \"not_suitable_zone\"}, {COMPACT_CONTENDED, "     \
	"\"contended\"})"

// Both zone templates get their idx here. The number is later used to pick from zone_names, so the
// two must share one numbering.
int zone_index(const struct zone *zone) { return zone_idx(zone); }

/* ---- a zone compacted ---- */

struct trace_event_raw_mm_compaction_begin {
	struct trace_entry ent;
	unsigned long zone_start;
	unsigned long migrate_pfn;
	unsigned long free_pfn;
	unsigned long zone_end;
	// A single byte at offset 48. __data follows at 49 with no padding, while the record's size is
	// rounded up to 56 for the alignment of the unsigned longs.
	bool sync;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mm_compaction_begin) == 56);
// The size check alone would still pass if __data moved within the tail padding, so its offset is
// pinned as well.
static_assert(__builtin_offsetof(trace_event_raw_mm_compaction_begin, __data) == 49);

void fill_mm_compaction_begin(trace_event_raw_mm_compaction_begin *e, unsigned long zone_start,
			      unsigned long migrate_pfn, unsigned long free_pfn, unsigned long zone_end, bool sync)
{
	e->zone_start = zone_start;
	e->migrate_pfn = migrate_pfn;
	e->free_pfn = free_pfn;
	e->zone_end = zone_end;
	e->sync = sync;
}
void output_mm_compaction_begin(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_compaction_begin>(ent);
	trace_seq_printf(s, "zone_start=0x%lx migrate_pfn=0x%lx free_pfn=0x%lx zone_end=0x%lx, mode=%s\n",
			 e->zone_start, e->migrate_pfn, e->free_pfn, e->zone_end, e->sync ? "sync" : "async");
}
// Shared by the begin and end records. The record type is a parameter because each table must
// describe its own struct, so both structs have to keep these five members with the same names and
// types.
#define BEGIN_FIELDS(rec)                                                                                  \
	TRACE_FIELD(rec, "unsigned long", zone_start, 0), TRACE_FIELD(rec, "unsigned long", migrate_pfn, 0), \
		TRACE_FIELD(rec, "unsigned long", free_pfn, 0), TRACE_FIELD(rec, "unsigned long", zone_end, 0), \
		TRACE_FIELD(rec, "bool", sync, 0)
const struct ftrace_event_field mm_compaction_begin_fields[] = { BEGIN_FIELDS(trace_event_raw_mm_compaction_begin) };
const char print_fmt_mm_compaction_begin[] =
	"\"zone_start=0x%lx migrate_pfn=0x%lx free_pfn=0x%lx zone_end=0x%lx, mode=%s\", REC->zone_start, "
	"REC->migrate_pfn, REC->free_pfn, REC->zone_end, REC->sync ? \"sync\" : \"async\"";

struct trace_event_raw_mm_compaction_end {
	struct trace_entry ent;
	unsigned long zone_start;
	unsigned long migrate_pfn;
	unsigned long free_pfn;
	unsigned long zone_end;
	bool sync;
	// Aligned to 4 bytes, so 3 bytes of padding follow sync and status lands at 52. It fills what
	// is tail padding in the begin record, which is why both are 56 bytes long.
	int status;
};
static_assert(sizeof(trace_event_raw_mm_compaction_end) == 56);
static_assert(__builtin_offsetof(trace_event_raw_mm_compaction_end, status) == 52);

void fill_mm_compaction_end(trace_event_raw_mm_compaction_end *e, unsigned long zone_start, unsigned long migrate_pfn,
			    unsigned long free_pfn, unsigned long zone_end, bool sync, int status)
{
	e->zone_start = zone_start;
	e->migrate_pfn = migrate_pfn;
	e->free_pfn = free_pfn;
	e->zone_end = zone_end;
	e->sync = sync;
	e->status = status;
}
void output_mm_compaction_end(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_compaction_end>(ent);
	// Scratch space handed to the lookup. It is a local of this function, so it outlives the
	// printf call that uses the returned name, and concurrent readers do not share it.
	trace_symbol_buf st;
	// The status is widened through long, which keeps its sign: -1 becomes a value with all 64
	// bits set, not 4294967295.
	trace_seq_printf(s, "zone_start=0x%lx migrate_pfn=0x%lx free_pfn=0x%lx zone_end=0x%lx, mode=%s status=%s\n",
			 e->zone_start, e->migrate_pfn, e->free_pfn, e->zone_end, e->sync ? "sync" : "async",
			 trace_symbol_name((unsigned long)(long)e->status, compact_results, st));
}
const struct ftrace_event_field mm_compaction_end_fields[] = {
	BEGIN_FIELDS(trace_event_raw_mm_compaction_end),
	TRACE_FIELD(trace_event_raw_mm_compaction_end, "int", status, 1),
};
/* Writable: the enumeration map puts the values in place of the names. */
char print_fmt_mm_compaction_end[] =
	"\"zone_start=0x%lx migrate_pfn=0x%lx free_pfn=0x%lx zone_end=0x%lx, mode=%s status=%s\", REC->zone_start, "
	"REC->migrate_pfn, REC->free_pfn, REC->zone_end, REC->sync ? \"sync\" : \"async\", " RESULT_FMT("status");

/* ---- isolation and migration steps ---- */

struct trace_event_raw_mm_compaction_isolate_template {
	struct trace_entry ent;
	unsigned long start_pfn;
	unsigned long end_pfn;
	unsigned long nr_scanned;
	unsigned long nr_taken;
};
static_assert(sizeof(trace_event_raw_mm_compaction_isolate_template) == 48);

void fill_mm_compaction_isolate_template(trace_event_raw_mm_compaction_isolate_template *e, unsigned long start_pfn,
					 unsigned long end_pfn, unsigned long nr_scanned, unsigned long nr_taken)
{
	e->start_pfn = start_pfn;
	e->end_pfn = end_pfn;
	e->nr_scanned = nr_scanned;
	e->nr_taken = nr_taken;
}
void output_mm_compaction_isolate_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_compaction_isolate_template>(ent);
	// Page frame numbers are printed in hex and counts in decimal, here and in the print format
	// below.
	trace_seq_printf(s, "range=(0x%lx ~ 0x%lx) nr_scanned=%lu nr_taken=%lu\n", e->start_pfn, e->end_pfn,
			 e->nr_scanned, e->nr_taken);
}
const struct ftrace_event_field mm_compaction_isolate_template_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_compaction_isolate_template, "unsigned long", start_pfn, 0),
	TRACE_FIELD(trace_event_raw_mm_compaction_isolate_template, "unsigned long", end_pfn, 0),
	TRACE_FIELD(trace_event_raw_mm_compaction_isolate_template, "unsigned long", nr_scanned, 0),
	TRACE_FIELD(trace_event_raw_mm_compaction_isolate_template, "unsigned long", nr_taken, 0),
};
const char print_fmt_mm_compaction_isolate_template[] =
	"\"range=(0x%lx ~ 0x%lx) nr_scanned=%lu nr_taken=%lu\", REC->start_pfn, REC->end_pfn, REC->nr_scanned, "
	"REC->nr_taken";

struct trace_event_raw_mm_compaction_migratepages {
	struct trace_entry ent;
	unsigned long nr_migrated;
	unsigned long nr_failed;
};
static_assert(sizeof(trace_event_raw_mm_compaction_migratepages) == 32);

/* A failed call (negative result) leaves its failures on the list: count them. */
void fill_mm_compaction_migratepages(trace_event_raw_mm_compaction_migratepages *e, unsigned long nr_all,
				     int migrate_rc, struct list_head *migratepages)
{
	// Stays 0 when the call reports no failures or when it failed but left the list empty; all of
	// nr_all then counts as migrated.
	unsigned long nr_failed = 0;
	if (migrate_rc >= 0) {
		// A result of zero or more is itself the number of pages not migrated: nr_all 32 with a
		// result of 5 records 27 migrated and 5 failed.
		nr_failed = (unsigned long)migrate_rc;
	} else {
		// The list is circular, so the walk ends when it is back at the head, which is not counted
		// itself. No lock is taken here; the caller must keep the list unchanged meanwhile. With
		// nr_all 32, a negative result and 10 entries left, 22 are recorded as migrated. The cost
		// grows with the length of the list.
		for (struct list_head *p = migratepages->next; p != migratepages; p = p->next)
			nr_failed++;
	}
	// Unsigned arithmetic, so nr_all has to cover at least the failures counted above; a smaller
	// value would wrap to a huge count.
	e->nr_migrated = nr_all - nr_failed;
	e->nr_failed = nr_failed;
}
void output_mm_compaction_migratepages(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_compaction_migratepages>(ent);
	trace_seq_printf(s, "nr_migrated=%lu nr_failed=%lu\n", e->nr_migrated, e->nr_failed);
}
const struct ftrace_event_field mm_compaction_migratepages_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_compaction_migratepages, "unsigned long", nr_migrated, 0),
	TRACE_FIELD(trace_event_raw_mm_compaction_migratepages, "unsigned long", nr_failed, 0),
};
const char print_fmt_mm_compaction_migratepages[] =
	"\"nr_migrated=%lu nr_failed=%lu\", REC->nr_migrated, REC->nr_failed";

struct trace_event_raw_mm_compaction_try_to_compact_pages {
	struct trace_entry ent;
	int order;
	// Takes 4 bytes like its neighbours, which gives 16 + 3 * 4 = 28 with no padding.
	gfp_t gfp_mask;
	int prio;
};
static_assert(sizeof(trace_event_raw_mm_compaction_try_to_compact_pages) == 28);

void fill_mm_compaction_try_to_compact_pages(trace_event_raw_mm_compaction_try_to_compact_pages *e, int order,
					     gfp_t gfp_mask, int prio)
{
	e->order = order;
	e->gfp_mask = gfp_mask;
	e->prio = prio;
}
void output_mm_compaction_try_to_compact_pages(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_compaction_try_to_compact_pages>(ent);
	// The mask is printed as raw hex bits and not split into flag names, so no enumerator map is
	// needed for this class.
	trace_seq_printf(s, "order=%d gfp_mask=0x%x priority=%d\n", e->order, (unsigned int)e->gfp_mask, e->prio);
}
const struct ftrace_event_field mm_compaction_try_to_compact_pages_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_compaction_try_to_compact_pages, "int", order, 1),
	TRACE_FIELD(trace_event_raw_mm_compaction_try_to_compact_pages, "gfp_t", gfp_mask, 0),
	TRACE_FIELD(trace_event_raw_mm_compaction_try_to_compact_pages, "int", prio, 1),
};
const char print_fmt_mm_compaction_try_to_compact_pages[] =
	"\"order=%d gfp_mask=0x%x priority=%d\", REC->order, REC->gfp_mask, REC->prio";

/* ---- decisions about a zone ---- */

struct trace_event_raw_mm_compaction_suitable_template {
	struct trace_entry ent;
	int nid;
	// Held as an int but described as enum zone_type in the field table. The text form turns it
	// into a zone name.
	int idx;
	int order;
	int ret;
};
static_assert(sizeof(trace_event_raw_mm_compaction_suitable_template) == 32);

void fill_mm_compaction_suitable_template(trace_event_raw_mm_compaction_suitable_template *e, struct zone *zone,
					  int order, int ret)
{
	// The node and index are copied out now, so the output function needs only the record and does
	// not follow a zone pointer at read time.
	e->nid = zone->node;
	e->idx = zone_index(zone);
	e->order = order;
	e->ret = ret;
}
void output_mm_compaction_suitable_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_compaction_suitable_template>(ent);
	// One buffer for each lookup: both names are used by the same printf call, so a shared buffer
	// could let the second lookup overwrite the first name.
	trace_symbol_buf z, r;
	// The zone name is padded to 8 columns so that the fields after it line up: "DMA" is followed
	// by 5 extra spaces, "Movable" by 1. An idx of 2 prints as "Normal".
	trace_seq_printf(s, "node=%d zone=%-8s order=%d ret=%s\n", e->nid,
			 trace_symbol_name((unsigned int)e->idx, zone_names, z), e->order,
			 trace_symbol_name((unsigned long)(long)e->ret, compact_results, r));
}
const struct ftrace_event_field mm_compaction_suitable_template_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_compaction_suitable_template, "int", nid, 1),
	TRACE_FIELD(trace_event_raw_mm_compaction_suitable_template, "enum zone_type", idx, 0),
	TRACE_FIELD(trace_event_raw_mm_compaction_suitable_template, "int", order, 1),
	TRACE_FIELD(trace_event_raw_mm_compaction_suitable_template, "int", ret, 1),
};
// Not const, for the reason given at the end event's format: it names both zones and results, and
// those names are replaced in place.
char print_fmt_mm_compaction_suitable_template[] =
	"\"node=%d zone=%-8s order=%d ret=%s\", REC->nid, " ZONE_FMT("idx") ", REC->order, " RESULT_FMT("ret");

struct trace_event_raw_mm_compaction_defer_template {
	struct trace_entry ent;
	int nid;
	int idx;
	int order;
	unsigned int considered;
	unsigned int defer_shift;
	int order_failed;
};
static_assert(sizeof(trace_event_raw_mm_compaction_defer_template) == 40);

void fill_mm_compaction_defer_template(trace_event_raw_mm_compaction_defer_template *e, struct zone *zone, int order)
{
	e->nid = zone->node;
	e->idx = zone_index(zone);
	e->order = order;
	// The zone's deferral state is copied at the moment the event fires. No lock is taken here, so
	// the three values belong together only if the caller keeps them from changing in between.
	e->considered = zone->compact_considered;
	e->defer_shift = zone->compact_defer_shift;
	e->order_failed = zone->compact_order_failed;
}
void output_mm_compaction_defer_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_compaction_defer_template>(ent);
	trace_symbol_buf z;
	// The shift is recorded but the limit is printed: a defer_shift of 3 gives limit=8, and 0
	// gives limit=1. The mask keeps the shift count in the range 0 to 63, since shifting a 64-bit
	// value by 64 or more is undefined in C++.
	trace_seq_printf(s, "node=%d zone=%-8s order=%d order_failed=%d consider=%u limit=%lu\n", e->nid,
			 trace_symbol_name((unsigned int)e->idx, zone_names, z), e->order, e->order_failed,
			 e->considered, 1UL << (e->defer_shift & 63));
}
const struct ftrace_event_field mm_compaction_defer_template_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_compaction_defer_template, "int", nid, 1),
	TRACE_FIELD(trace_event_raw_mm_compaction_defer_template, "enum zone_type", idx, 0),
	TRACE_FIELD(trace_event_raw_mm_compaction_defer_template, "int", order, 1),
	TRACE_FIELD(trace_event_raw_mm_compaction_defer_template, "unsigned int", considered, 0),
	TRACE_FIELD(trace_event_raw_mm_compaction_defer_template, "unsigned int", defer_shift, 0),
	TRACE_FIELD(trace_event_raw_mm_compaction_defer_template, "int", order_failed, 1),
};
// Writable because of the zone names only. The limit is worked out from defer_shift here too, as
// the record has no field for it.
char print_fmt_mm_compaction_defer_template[] =
	"\"node=%d zone=%-8s order=%d order_failed=%d consider=%u limit=%lu\", REC->nid, " ZONE_FMT("idx")
	", REC->order, REC->order_failed, REC->considered, 1UL << REC->defer_shift";

/* ---- the node threads ---- */

struct trace_event_raw_mm_compaction_kcompactd_sleep {
	struct trace_entry ent;
	int nid;
};
static_assert(sizeof(trace_event_raw_mm_compaction_kcompactd_sleep) == 20);

void fill_mm_compaction_kcompactd_sleep(trace_event_raw_mm_compaction_kcompactd_sleep *e, int nid) { e->nid = nid; }
void output_mm_compaction_kcompactd_sleep(struct trace_seq *s, struct trace_entry *ent)
{
	// The node number is the whole payload, so the record is read in place without a local for it.
	trace_seq_printf(s, "nid=%d\n", trace_event_rec<trace_event_raw_mm_compaction_kcompactd_sleep>(ent)->nid);
}
const struct ftrace_event_field mm_compaction_kcompactd_sleep_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_compaction_kcompactd_sleep, "int", nid, 1),
};
const char print_fmt_mm_compaction_kcompactd_sleep[] = "\"nid=%d\", REC->nid";

struct trace_event_raw_kcompactd_wake_template {
	struct trace_entry ent;
	int nid;
	int order;
	int classzone_idx;
};
static_assert(sizeof(trace_event_raw_kcompactd_wake_template) == 28);

void fill_kcompactd_wake_template(trace_event_raw_kcompactd_wake_template *e, int nid, int order, int classzone_idx)
{
	e->nid = nid;
	e->order = order;
	e->classzone_idx = classzone_idx;
}
void output_kcompactd_wake_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_kcompactd_wake_template>(ent);
	trace_symbol_buf z;
	// classzone_idx uses the same numbering as the zone indexes above, so 1 prints as "DMA32",
	// padded to 8 columns.
	trace_seq_printf(s, "nid=%d order=%d classzone_idx=%-8s\n", e->nid, e->order,
			 trace_symbol_name((unsigned int)e->classzone_idx, zone_names, z));
}
const struct ftrace_event_field kcompactd_wake_template_fields[] = {
	TRACE_FIELD(trace_event_raw_kcompactd_wake_template, "int", nid, 1),
	TRACE_FIELD(trace_event_raw_kcompactd_wake_template, "int", order, 1),
	TRACE_FIELD(trace_event_raw_kcompactd_wake_template, "enum zone_type", classzone_idx, 0),
};
// Takes its zone names from ZONE_FMT, whose values are mapped for the "compaction" system; the
// class is registered under that system below.
char print_fmt_kcompactd_wake_template[] =
	"\"nid=%d order=%d classzone_idx=%-8s\", REC->nid, REC->order, " ZONE_FMT("classzone_idx");

/* ---- migration ---- */

struct trace_event_raw_mm_migrate_pages {
	struct trace_entry ent;
	unsigned long succeeded;
	unsigned long failed;
	// The enum takes 4 bytes and shares an 8-byte slot with reason, so the record ends at 40
	// without padding.
	enum migrate_mode mode;
	int reason;
};
static_assert(sizeof(trace_event_raw_mm_migrate_pages) == 40);

void fill_mm_migrate_pages(trace_event_raw_mm_migrate_pages *e, unsigned long succeeded, unsigned long failed,
			   enum migrate_mode mode, int reason)
{
	e->succeeded = succeeded;
	e->failed = failed;
	e->mode = mode;
	e->reason = reason;
}
void output_mm_migrate_pages(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_migrate_pages>(ent);
	// Two buffers again, as the mode and the reason are looked up for one printf call.
	trace_symbol_buf m, r;
	// Both values select by position: mode 1 prints as MIGRATE_SYNC_LIGHT and reason 5 as
	// numa_misplaced. The reason is widened with its sign, the mode as an unsigned number.
	trace_seq_printf(s, "nr_succeeded=%lu nr_failed=%lu mode=%s reason=%s\n", e->succeeded, e->failed,
			 trace_symbol_name((unsigned int)e->mode, migrate_modes, m),
			 trace_symbol_name((unsigned long)(long)e->reason, migrate_reasons, r));
}
const struct ftrace_event_field mm_migrate_pages_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_migrate_pages, "unsigned long", succeeded, 0),
	TRACE_FIELD(trace_event_raw_mm_migrate_pages, "unsigned long", failed, 0),
	TRACE_FIELD(trace_event_raw_mm_migrate_pages, "enum migrate_mode", mode, 0),
	TRACE_FIELD(trace_event_raw_mm_migrate_pages, "int", reason, 1),
};
// Writable, as its mode and reason names are replaced by values. This class belongs to the
// "migrate" system, so the names must be listed in migrate_maps and not in compaction_maps.
char print_fmt_mm_migrate_pages[] =
	"\"nr_succeeded=%lu nr_failed=%lu mode=%s reason=%s\", REC->succeeded, REC->failed, "
	"__print_symbolic(REC->mode, {MIGRATE_ASYNC, \"MIGRATE_ASYNC\"}, {MIGRATE_SYNC_LIGHT, \"MIGRATE_SYNC_LIGHT\"}, "
	"{MIGRATE_SYNC, \"MIGRATE_SYNC\"}), __print_symbolic(REC->reason, {MR_COMPACTION, \"compaction\"}, "
	"{MR_MEMORY_FAILURE, \"memory_failure\"}, {MR_MEMORY_HOTPLUG, \"memory_hotplug\"}, {MR_SYSCALL, "
	"\"syscall_or_cpuset\"}, {MR_MEMPOLICY_MBIND, \"mempolicy_mbind\"}, {MR_NUMA_MISPLACED, \"numa_misplaced\"}, "
	"{MR_CMA, \"cma\"})";

struct trace_event_raw_mm_numa_migrate_ratelimit {
	struct trace_entry ent;
	// Stored inline at a fixed 16 bytes, so this class needs no string area and no size function,
	// unlike events that record a string of varying length.
	char comm[16];
	pid_t pid;
	int dst_nid;
	unsigned long nr_pages;
};
static_assert(sizeof(trace_event_raw_mm_numa_migrate_ratelimit) == 48);

void fill_mm_numa_migrate_ratelimit(trace_event_raw_mm_numa_migrate_ratelimit *e, struct task_struct *p, int dst_nid,
				    unsigned long nr_pages)
{
	// Copies all 16 bytes whatever the name's length, so the source array must be at least that
	// long. The size comes from the record's array and follows it if that changes.
	memcpy(e->comm, p->comm, sizeof(e->comm));
	e->pid = p->pid;
	e->dst_nid = dst_nid;
	e->nr_pages = nr_pages;
}
void output_mm_numa_migrate_ratelimit(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mm_numa_migrate_ratelimit>(ent);
	// The precision stops the print after 16 characters, so the name need not end in a NUL within
	// the array.
	trace_seq_printf(s, "comm=%.16s pid=%d dst_nid=%d nr_pages=%lu\n", e->comm, e->pid, e->dst_nid, e->nr_pages);
}
const struct ftrace_event_field mm_numa_migrate_ratelimit_fields[] = {
	TRACE_FIELD(trace_event_raw_mm_numa_migrate_ratelimit, "char[16]", comm, 1),
	TRACE_FIELD(trace_event_raw_mm_numa_migrate_ratelimit, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_mm_numa_migrate_ratelimit, "int", dst_nid, 1),
	TRACE_FIELD(trace_event_raw_mm_numa_migrate_ratelimit, "unsigned long", nr_pages, 0),
};
const char print_fmt_mm_numa_migrate_ratelimit[] =
	"\"comm=%s pid=%d dst_nid=%d nr_pages=%lu\", REC->comm, REC->pid, REC->dst_nid, REC->nr_pages";

/* ---- isolation ---- */

struct trace_event_raw_test_pages_isolated {
	struct trace_entry ent;
	unsigned long start_pfn;
	unsigned long end_pfn;
	// The outcome is not stored; it is derived from this value and end_pfn when the record is
	// printed.
	unsigned long fin_pfn;
};
static_assert(sizeof(trace_event_raw_test_pages_isolated) == 40);

void fill_test_pages_isolated(trace_event_raw_test_pages_isolated *e, unsigned long start_pfn, unsigned long end_pfn,
			      unsigned long fin_pfn)
{
	e->start_pfn = start_pfn;
	e->end_pfn = end_pfn;
	e->fin_pfn = fin_pfn;
}
void output_test_pages_isolated(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_test_pages_isolated>(ent);
	// The check succeeded if fin_pfn reached the end of the range: with end_pfn 0x1200, a fin_pfn
	// of 0x1200 prints success and 0x1180 prints fail. Equality counts as success.
	trace_seq_printf(s, "start_pfn=0x%lx end_pfn=0x%lx fin_pfn=0x%lx ret=%s\n", e->start_pfn, e->end_pfn,
			 e->fin_pfn, e->end_pfn <= e->fin_pfn ? "success" : "fail");
}
const struct ftrace_event_field test_pages_isolated_fields[] = {
	TRACE_FIELD(trace_event_raw_test_pages_isolated, "unsigned long", start_pfn, 0),
	TRACE_FIELD(trace_event_raw_test_pages_isolated, "unsigned long", end_pfn, 0),
	TRACE_FIELD(trace_event_raw_test_pages_isolated, "unsigned long", fin_pfn, 0),
};
// Repeats the comparison from the output function, so a change to the rule has to be made in both
// places. It names no enumerators and can stay const.
const char print_fmt_test_pages_isolated[] =
	"\"start_pfn=0x%lx end_pfn=0x%lx fin_pfn=0x%lx ret=%s\", REC->start_pfn, REC->end_pfn, REC->fin_pfn, "
	"REC->end_pfn <= REC->fin_pfn ? \"success\" : \"fail\"";

/* The enumerators the print formats name, with their values. */
struct trace_enum_map compaction_maps[] = {
	{ COMPACTION, "ZONE_DMA", 0 },
	{ COMPACTION, "ZONE_DMA32", 1 },
	{ COMPACTION, "ZONE_NORMAL", 2 },
	{ COMPACTION, "ZONE_MOVABLE", 3 },
	{ COMPACTION, "COMPACT_SKIPPED", COMPACT_SKIPPED },
	{ COMPACTION, "COMPACT_DEFERRED", COMPACT_DEFERRED },
	{ COMPACTION, "COMPACT_CONTINUE", COMPACT_CONTINUE },
	{ COMPACTION, "COMPACT_SUCCESS", COMPACT_SUCCESS },
	{ COMPACTION, "COMPACT_PARTIAL_SKIPPED", COMPACT_PARTIAL_SKIPPED },
	{ COMPACTION, "COMPACT_COMPLETE", COMPACT_COMPLETE },
	{ COMPACTION, "COMPACT_NO_SUITABLE_PAGE", COMPACT_NO_SUITABLE_PAGE },
	{ COMPACTION, "COMPACT_NOT_SUITABLE_ZONE", COMPACT_NOT_SUITABLE_ZONE },
	{ COMPACTION, "COMPACT_CONTENDED", COMPACT_CONTENDED },
};
// Covers the names used in the mm_migrate_pages format. The values come from the enumerators
// themselves, so they follow a renumbering, but migrate_modes and migrate_reasons go by position
// and would have to be reordered by hand.
struct trace_enum_map migrate_maps[] = {
	{ MIGRATE, "MIGRATE_ASYNC", MIGRATE_ASYNC },
	{ MIGRATE, "MIGRATE_SYNC_LIGHT", MIGRATE_SYNC_LIGHT },
	{ MIGRATE, "MIGRATE_SYNC", MIGRATE_SYNC },
	{ MIGRATE, "MR_COMPACTION", MR_COMPACTION },
	{ MIGRATE, "MR_MEMORY_FAILURE", MR_MEMORY_FAILURE },
	{ MIGRATE, "MR_MEMORY_HOTPLUG", MR_MEMORY_HOTPLUG },
	{ MIGRATE, "MR_SYSCALL", MR_SYSCALL },
	{ MIGRATE, "MR_MEMPOLICY_MBIND", MR_MEMPOLICY_MBIND },
	{ MIGRATE, "MR_NUMA_MISPLACED", MR_NUMA_MISPLACED },
	{ MIGRATE, "MR_CMA", MR_CMA },
};

} // namespace

// The plain class macro is used throughout this list, as no class here has a size function. It
// receives only the system string and the class name, so the fill, output, fields and print_fmt
// pieces must keep that name in theirs.
TRACE_EVENT_CLASS(COMPACTION, mm_compaction_begin);
TRACE_EVENT_DEFINE(mm_compaction_begin, mm_compaction_begin);
TRACE_EVENT_CLASS(COMPACTION, mm_compaction_end);
TRACE_EVENT_DEFINE(mm_compaction_end, mm_compaction_end);
TRACE_EVENT_CLASS(COMPACTION, mm_compaction_isolate_template);
// This event and the next share one record and one text, so a line's range and counts can be told
// apart as free or migrate scanning only by the event name.
TRACE_EVENT_DEFINE(mm_compaction_isolate_freepages, mm_compaction_isolate_template);
TRACE_EVENT_DEFINE(mm_compaction_isolate_migratepages, mm_compaction_isolate_template);
TRACE_EVENT_CLASS(COMPACTION, mm_compaction_migratepages);
TRACE_EVENT_DEFINE(mm_compaction_migratepages, mm_compaction_migratepages);
TRACE_EVENT_CLASS(COMPACTION, mm_compaction_suitable_template);
// Both events carry a compaction result in ret, which is why one template with one result table
// serves them.
TRACE_EVENT_DEFINE(mm_compaction_finished, mm_compaction_suitable_template);
TRACE_EVENT_DEFINE(mm_compaction_suitable, mm_compaction_suitable_template);
TRACE_EVENT_CLASS(COMPACTION, mm_compaction_defer_template);
// The three deferral events record the same zone state and differ only in where they fire, so a
// field added to the template shows up in all of them.
TRACE_EVENT_DEFINE(mm_compaction_deferred, mm_compaction_defer_template);
TRACE_EVENT_DEFINE(mm_compaction_defer_compaction, mm_compaction_defer_template);
TRACE_EVENT_DEFINE(mm_compaction_defer_reset, mm_compaction_defer_template);
TRACE_EVENT_CLASS(COMPACTION, mm_compaction_try_to_compact_pages);
TRACE_EVENT_DEFINE(mm_compaction_try_to_compact_pages, mm_compaction_try_to_compact_pages);
TRACE_EVENT_CLASS(COMPACTION, mm_compaction_kcompactd_sleep);
TRACE_EVENT_DEFINE(mm_compaction_kcompactd_sleep, mm_compaction_kcompactd_sleep);
TRACE_EVENT_CLASS(COMPACTION, kcompactd_wake_template);
// The class name lacks the mm_compaction_ prefix that its two events carry; the pieces above are
// named after the class, not after the events.
TRACE_EVENT_DEFINE(mm_compaction_kcompactd_wake, kcompactd_wake_template);
TRACE_EVENT_DEFINE(mm_compaction_wakeup_kcompactd, kcompactd_wake_template);
// From here on the system string changes, which decides the group an event appears in and which
// enumerator map its format relies on.
TRACE_EVENT_CLASS(MIGRATE, mm_migrate_pages);
TRACE_EVENT_DEFINE(mm_migrate_pages, mm_migrate_pages);
TRACE_EVENT_CLASS(MIGRATE, mm_numa_migrate_ratelimit);
TRACE_EVENT_DEFINE(mm_numa_migrate_ratelimit, mm_numa_migrate_ratelimit);
TRACE_EVENT_CLASS(PAGE_ISOLATION, test_pages_isolated);
TRACE_EVENT_DEFINE(test_pages_isolated, test_pages_isolated);

// Hands over the values for the "compaction" formats. Without them the ZONE_ and COMPACT_ names
// would stay as words that a reader of the raw records cannot evaluate.
TRACE_ENUM_MAPS(compaction_maps);
// The same for the "migrate" system. The "page_isolation" format names no enumerators, so that
// system has no map.
TRACE_ENUM_MAPS(migrate_maps);
