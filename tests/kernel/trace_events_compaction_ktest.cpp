/*
 * The "compaction", "migrate" and "page_isolation" events: a compaction
 * of node 0 as the "compact_memory" sysctl asks for it, from its decision
 * that the zone is suitable to its end; and, fired by hand, a migration step's failures from its result
 * or (for an error) from the pages left on its list, a zone index without
 * a name, a migration's mode and reason, and an isolation check that
 * stopped short or reached the end.
 */
#include <varno/ktest.h>
#include <varno/compaction.h>
#include <varno/list.h>
#include <varno/migrate.h>
#include <varno/mmzone.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_events_compaction.h>
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t SIZE = 65536;

template <size_t N, typename Fire>
void record(struct ktest *t, const char *const (&systems)[N], char *buf, Fire fire)
{
	char path[96];
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	for (const char *sys : systems) {
		snprintf(path, sizeof(path), "events/%s/enable", sys);
		KTEST_CASE_EQ(t, sys, ktest_tracefs::write(path, "1"), 1L);
	}
	fire();
	for (const char *sys : systems) {
		snprintf(path, sizeof(path), "events/%s/enable", sys);
		ktest_tracefs::write(path, "0");
	}
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
}

void node_compaction_from_start_to_end(struct ktest *t)
{
	static const char *const systems[] = { "compaction/mm_compaction_suitable", "compaction/mm_compaction_begin",
					       "compaction/mm_compaction_end", "compaction/mm_compaction_finished" };
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	record(t, systems, buf, [] { compact_node(0); });
	/* A run over the whole zone is always suitable, and says so. */
	static const char *const lines[] = { "mm_compaction_suitable: node=0 zone=", " order=-1 ret=continue\n",
					     "mm_compaction_begin: zone_start=0x", ", mode=sync\n",
					     "mm_compaction_finished: node=0 zone=", "mm_compaction_end: zone_start=0x",
					     ", mode=sync status=" };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	ktest_tracefs::read("events/compaction/mm_compaction_end/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:int status;\toffset:52;\tsize:4;\tsigned:1;") != nullptr);
	/* The enumerators are numbers in the format file. */
	KTEST_EXPECT(t, strstr(buf, "__print_symbolic(REC->status, {1, \"skipped\"}, {2, \"deferred\"}, {4, "
				    "\"continue\"}, {8, \"success\"}") != nullptr);
	kfree(buf);
}

void hand_fired_lines_at_the_edges(struct ktest *t)
{
	static const char *const systems[] = { "compaction", "migrate", "page_isolation" };
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	static struct list_head left, pages[3];
	INIT_LIST_HEAD(&left);
	for (auto &p : pages)
		list_add_tail(&p, &left);
	record(t, systems, buf, [] {
		trace_mm_compaction_migratepages(5, -ENOMEM, &left);
		trace_mm_compaction_migratepages(5, 1, &left);
		trace_mm_compaction_kcompactd_wake(0, 3, 4);
		trace_mm_compaction_wakeup_kcompactd(0, 2, 2);
		trace_mm_compaction_try_to_compact_pages(3, 0x14200c0, 1);
		trace_mm_migrate_pages(3, 1, MIGRATE_SYNC_LIGHT, MR_CMA);
		trace_test_pages_isolated(0x100, 0x200, 0x180);
		trace_test_pages_isolated(0x100, 0x200, 0x200);
	});
	static const char *const lines[] = {
		"mm_compaction_migratepages: nr_migrated=2 nr_failed=3\n",
		"mm_compaction_migratepages: nr_migrated=4 nr_failed=1\n",
		/* Index 4 has no name: hexadecimal, padded to eight like the names. */
		"mm_compaction_kcompactd_wake: nid=0 order=3 classzone_idx=0x4     \n",
		"mm_compaction_wakeup_kcompactd: nid=0 order=2 classzone_idx=Normal  \n",
		"mm_compaction_try_to_compact_pages: order=3 gfp_mask=0x14200c0 priority=1\n",
		"mm_migrate_pages: nr_succeeded=3 nr_failed=1 mode=MIGRATE_SYNC_LIGHT reason=cma\n",
		"test_pages_isolated: start_pfn=0x100 end_pfn=0x200 fin_pfn=0x180 ret=fail\n",
		"test_pages_isolated: start_pfn=0x100 end_pfn=0x200 fin_pfn=0x200 ret=success\n",
	};
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	ktest_tracefs::read("events/migrate/mm_migrate_pages/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "__print_symbolic(REC->mode, {0, \"MIGRATE_ASYNC\"}, {1, \"MIGRATE_SYNC_LIGHT\"}") !=
			       nullptr);
	KTEST_EXPECT(t, strstr(buf, "{6, \"cma\"})") != nullptr);
	kfree(buf);
}

/*
 * A zone of the case's own (the Normal zone of a node laid out here):
 * deferring after a failure, a skipped attempt and a reset, through the
 * compaction code's own calls, show the counters as those calls left
 * them and the limit as 2 to the shift; the suitable and finished
 * decisions print the zone and result by name; a refused NUMA migration
 * names the task.
 */
void zone_decisions_and_deferrals(struct ktest *t)
{
	static const char *const systems[] = { "compaction", "migrate/mm_numa_migrate_ratelimit" };
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	auto *pgdat = static_cast<struct pglist_data *>(kzalloc(sizeof(struct pglist_data), GFP_KERNEL));
	KTEST_ASSERT(t, buf && pgdat);
	struct zone *z = &pgdat->node_zones[ZONE_NORMAL];
	z->zone_pgdat = pgdat;
	z->node = 1;
	z->compact_considered = 5;
	z->compact_defer_shift = COMPACT_MAX_DEFER_SHIFT - 1;
	z->compact_order_failed = 9;
	bool deferred = false;
	record(t, systems, buf, [&] {
		defer_compaction(z, 2);
		defer_compaction(z, 4);
		deferred = compaction_deferred(z, 4);
		compaction_defer_reset(z, 2, true);
		trace_mm_compaction_suitable(z, 9, COMPACT_NOT_SUITABLE_ZONE);
		trace_mm_compaction_finished(z, 3, COMPACT_INACTIVE);
		trace_mm_compaction_kcompactd_sleep(1);
		trace_mm_numa_migrate_ratelimit(current, 1, 1);
	});
	KTEST_EXPECT(t, deferred);
	char numa[96];
	snprintf(numa, sizeof(numa), "mm_numa_migrate_ratelimit: comm=%s pid=%d dst_nid=1 nr_pages=1\n", current->comm,
		 current->pid);
	const char *const lines[] = {
		"mm_compaction_defer_compaction: node=1 zone=Normal   order=2 order_failed=2 consider=0 limit=64\n",
		/* The shift stays at its ceiling. */
		"mm_compaction_defer_compaction: node=1 zone=Normal   order=4 order_failed=2 consider=0 limit=64\n",
		"mm_compaction_deferred: node=1 zone=Normal   order=4 order_failed=2 consider=1 limit=64\n",
		"mm_compaction_defer_reset: node=1 zone=Normal   order=2 order_failed=3 consider=0 limit=1\n",
		"mm_compaction_suitable: node=1 zone=Normal   order=9 ret=not_suitable_zone\n",
		"mm_compaction_finished: node=1 zone=Normal   order=3 ret=deferred\n",
		"mm_compaction_kcompactd_sleep: nid=1\n",
		numa,
	};
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	static const struct {
		const char *file;
		const char *text;
	} formats[] = {
		{ "events/compaction/mm_compaction_deferred/format",
		  "field:enum zone_type idx;\toffset:20;\tsize:4;\tsigned:0;" },
		{ "events/compaction/mm_compaction_deferred/format",
		  "field:int order_failed;\toffset:36;\tsize:4;\tsigned:1;" },
		{ "events/compaction/mm_compaction_deferred/format",
		  ", REC->order, REC->order_failed, REC->considered, 1UL << REC->defer_shift\n" },
		{ "events/compaction/mm_compaction_suitable/format",
		  "__print_symbolic(REC->idx, {0, \"DMA\"}, {1, \"DMA32\"}, {2, \"Normal\"}, {3, \"Movable\"})" },
		{ "events/compaction/mm_compaction_kcompactd_wake/format",
		  "field:enum zone_type classzone_idx;\toffset:24;\tsize:4;\tsigned:0;" },
		{ "events/migrate/mm_numa_migrate_ratelimit/format",
		  "field:unsigned long nr_pages;\toffset:40;\tsize:8;\tsigned:0;" },
	};
	for (const auto &f : formats) {
		ktest_tracefs::read(f.file, buf, SIZE);
		KTEST_CASE_EQ(t, f.text, strstr(buf, f.text) != nullptr, true);
	}
	kfree(pgdat);
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_compaction, KTEST_CASE(node_compaction_from_start_to_end),
	    KTEST_CASE(hand_fired_lines_at_the_edges), KTEST_CASE(zone_decisions_and_deferrals));
