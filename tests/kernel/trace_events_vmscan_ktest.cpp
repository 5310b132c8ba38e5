/*
 * Page reclaim's trace events: a shrinker of its own called by a shrink of
 * the kernel's caches (its start and end lines with the work computed and
 * left over), and the lines of records this boot cannot make on demand
 * (reclaim passes and pages written, whose flags say file or anonymous).
 */
#include <varno/ktest.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/shrinker.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_events_vmscan.h>
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

extern "C" unsigned long kt_vmscan_count(struct shrinker *, struct shrink_control *);
extern "C" unsigned long kt_vmscan_scan(struct shrinker *, struct shrink_control *sc);

/* A cache of many objects that frees whatever it is asked to scan. */
extern "C" noinline unsigned long kt_vmscan_count(struct shrinker *, struct shrink_control *) { return 100000; }
extern "C" noinline unsigned long kt_vmscan_scan(struct shrinker *, struct shrink_control *sc)
{
	return sc->nr_to_scan;
}

namespace {

constexpr size_t BUF = 256 * 1024;

/*
 * One pass over the caches with 1 page scanned of 1000: this shrinker's
 * 100000 objects at the default seeks give 4 * 1 / 2 * 100000 / 1001 = 199
 * to scan, one batch of 128 is scanned and 71 are left as deferred work.
 */
void shrinker_lines_follow_a_shrink(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	static struct shrinker shr;
	shr = {};
	shr.count_objects = kt_vmscan_count;
	shr.scan_objects = kt_vmscan_scan;
	shr.seeks = DEFAULT_SEEKS;
	KTEST_ASSERT(t, register_shrinker(&shr) == 0);
	ktest_tracefs::record_system("vmscan", buf, BUF, [] { shrink_slab(GFP_KERNEL, 0, nullptr, 1, 1000); });
	unregister_shrinker(&shr);
	char l[4][200];
	snprintf(l[0], 200, " %p: nid: 0 objects to shrink 0 gfp_flags GFP_KERNEL pgs_scanned 1 lru_pgs 1000 "
			    "cache items 100000 delta 199 total_scan 199\n", &shr);
	snprintf(l[1], 200, " %p: nid: 0 unused scan count 0 new scan count 71 total_scan 71 last shrinker "
			    "return val 128\n", &shr);
	const char *const lines[] = { "mm_shrink_slab_start: kt_vmscan_scan", l[0], "mm_shrink_slab_end: kt_vmscan_scan",
				      l[1] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	ktest_tracefs::read("events/vmscan/mm_shrink_slab_end/format", buf, BUF);
	KTEST_EXPECT(t, strstr(buf, "field:int retval;\toffset:56;\tsize:4;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:long total_scan;\toffset:64;\tsize:8;\tsigned:1;") != nullptr);
	ktest_tracefs::read("events/vmscan/mm_vmscan_writepage/format", buf, BUF);
	KTEST_EXPECT(t, strstr(buf, "print fmt: \"page=%p pfn=%lu flags=%s\", (((struct page *)vmemmap_base) + "
				    "(REC->pfn)), REC->pfn, (REC->reclaim_flags) ? __print_flags(REC->reclaim_flags, "
				    "\"|\", {0x0001u, \"RECLAIM_WB_ANON\"}, {0x0002u, \"RECLAIM_WB_FILE\"}, {0x0010u, "
				    "\"RECLAIM_WB_MIXED\"}, {0x0004u, \"RECLAIM_WB_SYNC\"}, {0x0008u, "
				    "\"RECLAIM_WB_ASYNC\"} ) : \"RECLAIM_WB_NONE\"\n") != nullptr);
	kfree(buf);
}

/* Each firing and the text its line must hold. */
struct firing {
	void (*fire)(struct page *head);
	const char *text;
};

struct shrinker quiet_shrinker = { nullptr, kt_vmscan_scan, DEFAULT_SEEKS, 0, 0, {}, nullptr };
struct shrink_control no_flags = {};

const firing firings[] = {
	{ [](struct page *) { trace_mm_vmscan_lru_shrink_inactive(0, 32, 7, 12, 0); },
	  "nid=0 nr_scanned=32 nr_reclaimed=7 priority=12 flags=RECLAIM_WB_ANON|RECLAIM_WB_ASYNC\n" },
	{ [](struct page *) { trace_mm_vmscan_lru_shrink_inactive(0, 32, 7, 12, 2); },
	  "nid=0 nr_scanned=32 nr_reclaimed=7 priority=12 flags=RECLAIM_WB_FILE|RECLAIM_WB_ASYNC\n" },
	/* A tail page is written as its head is: the head is swap-backed. */
	{ [](struct page *head) { trace_mm_vmscan_writepage(head + 1); }, " flags=RECLAIM_WB_ANON|RECLAIM_WB_ASYNC\n" },
	{ [](struct page *head) {
		 __ClearPageSwapBacked(head);
		 trace_mm_vmscan_writepage(head + 1);
	 },
	  " flags=RECLAIM_WB_FILE|RECLAIM_WB_ASYNC\n" },
	{ [](struct page *) { trace_mm_shrink_slab_start(&quiet_shrinker, &no_flags, 5, 0, 0, 0, 0, 0); },
	  ": nid: 0 objects to shrink 5 gfp_flags none pgs_scanned 0" },
	{ [](struct page *) { trace_mm_vmscan_direct_reclaim_begin(2, 1, 0x24000C0, 3); },
	  "mm_vmscan_direct_reclaim_begin: order=2 may_writepage=1 gfp_flags=GFP_KERNEL classzone_idx=3\n" },
	{ [](struct page *) { trace_mm_vmscan_lru_isolate(2, 0, 32, 40, 30, 4, 1); },
	  "mm_vmscan_lru_isolate: isolate_mode=4 classzone=2 order=0 nr_requested=32 nr_scanned=40 nr_taken=30 "
	  "file=1\n" },
	{ [](struct page *) { trace_mm_vmscan_wakeup_kswapd(0, 1, 3); }, "mm_vmscan_wakeup_kswapd: nid=0 zid=1 order=3\n" },
};

/* The reclaim flags of passes and written pages, a shrink control without flags, and the other lines. */
void reclaim_lines_say_what_records_hold(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	KTEST_ASSERT(t, head);
	__SetPageSwapBacked(head);
	for (const firing &f : firings) {
		ktest_tracefs::record_system("vmscan", buf, BUF, [&] { f.fire(head); });
		KTEST_CASE_EQ(t, f.text, strstr(buf, f.text) != nullptr, true);
	}
	__ClearPageSwapBacked(head);
	__free_pages(head, 1);
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_vmscan, KTEST_CASE(shrinker_lines_follow_a_shrink),
	    KTEST_CASE(reclaim_lines_say_what_records_hold));
