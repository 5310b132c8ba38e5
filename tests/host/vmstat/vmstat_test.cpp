/*
 * Checks the statistics counters that keep a small signed-byte differential per processor and fold
 * it into zone, node and global totals once it passes a threshold. Tests build zones with
 * add_zone(), set thresholds by hand or through refresh_zone_stat_thresholds(), choose the acting
 * processor with as_cpu(), and compare the differentials with the shared totals. Later tests drive
 * the periodic folding the same way, with run() taking the place of the work queue and
 * cpu_notifier called directly for hotplug events. Tests start from a reset machine, and loops
 * over cases reset it again for each case.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vmstat/vmstat_env.h"

#include "host_prefix.h"
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/init.h>
#include "host_unprefix.h"

using namespace vmstat_env;

namespace {

constexpr unsigned long PAGES_1G = 262144;

/* Sum of every online processor's differential plus the total: the true value. */
long true_zone_value(struct zone *z, enum zone_stat_item item)
{
	long v = atomic_long_read(&z->vm_stat[item]);
	for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++)
		v += per_cpu_ptr(z->pageset, cpu)->vm_stat_diff[item];
	return v;
}

s8 diff(struct zone *z, int cpu, enum zone_stat_item item)
{
	return per_cpu_ptr(z->pageset, cpu)->vm_stat_diff[item];
}

s8 node_diff(struct pglist_data *p, int cpu, enum node_stat_item item)
{
	return per_cpu_ptr(p->per_cpu_nodestats, cpu)->vm_node_stat_diff[item];
}

void set_threshold(struct zone *z, int t)
{
	// Bypasses the size formula so that a test can choose round numbers. The field is a signed
	// byte, so t must not exceed 127.
	for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++)
		per_cpu_ptr(z->pageset, cpu)->stat_threshold = (s8)t;
}

class VmstatTest : public ::testing::Test {
protected:
	void SetUp() override { reset(4); }
	void TearDown() override { reset(1); }
};

TEST_F(VmstatTest, NormalThreshold)
{
	// The wanted value is 2 * fls(cpus) * (1 + fls(units)), at most 125, with units of 32768
	// managed pages. First row: 262144 / 32768 = 8 units, so 2 * 3 * (1 + 4) = 30. Fourth row:
	// 2^25 units would give 2 * 4 * 27 = 216, hence the cap.
	struct Case {
		unsigned int cpus;
		unsigned long managed;
		int want;
	} cases[] = {
		{ 4, PAGES_1G, 30 },        /* 2 * fls(4) * (1 + fls(8)) */
		{ 4, 0, 6 },                /* an empty zone still gets 2 * fls(cpus) */
		{ 1, 32768, 4 },            /* one 128 MiB unit */
		{ 8, 1UL << 40, 125 },      /* capped: every differential fits a signed byte */
		{ 2, 32767, 4 },            /* below one unit: fls(0) = 0 */
	};
	for (const Case &c : cases) {
		reset(c.cpus);
		// One page more present than managed keeps the zone populated at managed 0 and tells the
		// two counts apart: in the last row 32768 present pages would make one unit and a
		// threshold of 8, not 4.
		struct zone *z = add_zone({ 0, ZONE_NORMAL, c.managed + 1, c.managed, 0, 0, 0 });
		EXPECT_EQ(calculate_normal_threshold(z), c.want) << c.cpus << " cpus, " << c.managed;
	}
}

TEST_F(VmstatTest, PressureThreshold)
{
	// The gap between the min and low marks is shared out among the processors, (200 - 100) / 4 =
	// 25, so that all differentials together cannot hide a drop from low to min. The result is
	// kept within 1 to 125: 2 / 4 gives 0 and becomes 1, 10000 / 2 becomes 125.
	struct Case {
		unsigned int cpus;
		unsigned long min, low;
		int want;
	} cases[] = {
		{ 4, 100, 200, 25 },
		{ 4, 100, 102, 1 },      /* rounds to 0: at least 1 */
		{ 2, 0, 10000, 125 },    /* capped */
		{ 1, 50, 50, 1 },
	};
	for (const Case &c : cases) {
		reset(c.cpus);
		struct zone *z = add_zone({ 0, ZONE_NORMAL, 1000, 1000, c.min, c.low, c.low + 1 });
		EXPECT_EQ(calculate_pressure_threshold(z), c.want) << c.min << ".." << c.low;
	}
}

TEST_F(VmstatTest, RefreshThresholdsSetsZonesNodesAndDriftMark)
{
	/* Tight marks: 4 cpus x 30 exceeds low - min = 100, so the drift mark is set. */
	struct zone *big = add_zone({ 0, ZONE_NORMAL, PAGES_1G, PAGES_1G, 100, 200, 300 });
	/* Wide marks: the lag of all processors fits, the mark stays as it was. */
	struct zone *small = add_zone({ 0, ZONE_DMA32, 40000, 32768, 1000, 5000, 6000 });
	// A nonzero marker that shows below whether the refresh wrote the field. It must not: a drift
	// of 4 * 12 = 48 pages is far less than the gap of 5000 - 1000.
	small->percpu_drift_mark = 7;
	/* An unpopulated zone is left alone. */
	struct zone *empty = add_zone({ 0, ZONE_MOVABLE, 0, 0, 0, 0, 0 });
	// A stale value above both zones' thresholds: a maximum taken without restarting from 0 would
	// keep 99.
	per_cpu_ptr(node(0)->per_cpu_nodestats, 2)->stat_threshold = 99;

	refresh_zone_stat_thresholds();

	for (int cpu = 0; cpu < 4; cpu++) {
		EXPECT_EQ(per_cpu_ptr(big->pageset, cpu)->stat_threshold, 30);
		EXPECT_EQ(per_cpu_ptr(small->pageset, cpu)->stat_threshold, 2 * 3 * 2);
		EXPECT_EQ(per_cpu_ptr(empty->pageset, cpu)->stat_threshold, 0);
		/* The node's threshold is its zones' largest, recomputed from 0. */
		EXPECT_EQ(per_cpu_ptr(node(0)->per_cpu_nodestats, cpu)->stat_threshold, 30);
	}
	EXPECT_EQ(big->percpu_drift_mark, 300UL + 4 * 30);
	EXPECT_EQ(small->percpu_drift_mark, 7UL);
}

TEST_F(VmstatTest, SetPgdatThresholdOnlyWhereDriftMarkIsSet)
{
	struct zone *big = add_zone({ 0, ZONE_NORMAL, PAGES_1G, PAGES_1G, 100, 200, 300 });
	struct zone *small = add_zone({ 0, ZONE_DMA32, 40000, 32768, 1000, 5000, 6000 });
	refresh_zone_stat_thresholds();

	set_pgdat_percpu_threshold(node(0), calculate_pressure_threshold);
	EXPECT_EQ(per_cpu_ptr(big->pageset, 1)->stat_threshold, 25);
	// This zone has no drift mark, so it is skipped and keeps the 12 from the refresh; the
	// pressure formula would have given (5000 - 1000) / 4, capped to 125.
	EXPECT_EQ(per_cpu_ptr(small->pageset, 1)->stat_threshold, 12);

	set_pgdat_percpu_threshold(node(0), calculate_normal_threshold);
	EXPECT_EQ(per_cpu_ptr(big->pageset, 3)->stat_threshold, 30);
}

/* Both update families must follow the same fold rule. */
struct ZoneOps {
	const char *name;
	void (*inc)(struct zone *, enum zone_stat_item);
	void (*dec)(struct zone *, enum zone_stat_item);
	void (*mod)(struct zone *, enum zone_stat_item, long);
};

void inc_lockfree(struct zone *z, enum zone_stat_item i)
{
	struct page page = {};
	// The page-based call finds its zone and node from the links stored in the page, so a zeroed
	// page on the stack with just those set is enough, and no page array has to exist.
	set_page_links(&page, (enum zone_type)zone_idx(z), z->node, 0);
	inc_zone_page_state(&page, i);
}
void dec_lockfree(struct zone *z, enum zone_stat_item i)
{
	struct page page = {};
	set_page_links(&page, (enum zone_type)zone_idx(z), z->node, 0);
	dec_zone_page_state(&page, i);
}

const ZoneOps ZONE_OPS[] = {
	{ "plain", __inc_zone_state, __dec_zone_state, __mod_zone_page_state },
	{ "lock-free", inc_lockfree, dec_lockfree, mod_zone_page_state },
};

TEST_F(VmstatTest, IncrementOverstepsByHalfThreshold)
{
	for (const ZoneOps &ops : ZONE_OPS) {
		reset(4);
		struct zone *z = add_zone({ 0, ZONE_NORMAL, PAGES_1G, PAGES_1G, 0, 0, 0 });
		set_threshold(z, 30);
		as_cpu(1);
		for (int i = 0; i < 30; i++)
			ops.inc(z, NR_ZONE_ACTIVE_FILE);
		EXPECT_EQ(diff(z, 1, NR_ZONE_ACTIVE_FILE), 30) << ops.name;
		EXPECT_EQ(zone_page_state(z, NR_ZONE_ACTIVE_FILE), 0UL) << ops.name;

		/* t + 1 folds t + 1 + t/2 and leaves -t/2. */
		ops.inc(z, NR_ZONE_ACTIVE_FILE);
		EXPECT_EQ(diff(z, 1, NR_ZONE_ACTIVE_FILE), -15) << ops.name;
		EXPECT_EQ(zone_page_state(z, NR_ZONE_ACTIVE_FILE), 46UL) << ops.name;
		EXPECT_EQ(global_page_state(NR_ZONE_ACTIVE_FILE), 46UL) << ops.name;

		/* From -t/2 the differential climbs to t locally before the next fold. */
		for (int i = 0; i < 45; i++)
			ops.inc(z, NR_ZONE_ACTIVE_FILE);
		EXPECT_EQ(zone_page_state(z, NR_ZONE_ACTIVE_FILE), 46UL) << ops.name;
		// From -15 the 46th step reaches 31 and folds 31 + 15 = 46 again, leaving -15. The sum
		// stays exact: 92 - 15 = 77 increments.
		ops.inc(z, NR_ZONE_ACTIVE_FILE);
		EXPECT_EQ(zone_page_state(z, NR_ZONE_ACTIVE_FILE), 46UL + 46) << ops.name;
		EXPECT_EQ(true_zone_value(z, NR_ZONE_ACTIVE_FILE), 30 + 1 + 45 + 1) << ops.name;
		/* Other processors' differentials are untouched. */
		EXPECT_EQ(diff(z, 0, NR_ZONE_ACTIVE_FILE), 0) << ops.name;
	}
}

TEST_F(VmstatTest, DecrementOverstepsTheOtherWay)
{
	for (const ZoneOps &ops : ZONE_OPS) {
		reset(2);
		struct zone *z = add_zone({ 0, ZONE_NORMAL, PAGES_1G, PAGES_1G, 0, 0, 0 });
		set_threshold(z, 10);
		for (int i = 0; i < 11; i++)
			ops.dec(z, NR_FREE_PAGES);
		/* -11 < -10: folds -11 - 5, leaves +5. */
		EXPECT_EQ(diff(z, 0, NR_FREE_PAGES), 5) << ops.name;
		EXPECT_EQ(atomic_long_read(&z->vm_stat[NR_FREE_PAGES]), -16) << ops.name;
		EXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_FREE_PAGES]), -16) << ops.name;
		/* Readers see a negative total as 0. */
		EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), 0UL) << ops.name;
		EXPECT_EQ(global_page_state(NR_FREE_PAGES), 0UL) << ops.name;
		EXPECT_EQ(true_zone_value(z, NR_FREE_PAGES), -11) << ops.name;
	}
}

TEST_F(VmstatTest, ModFoldsWholeWithoutOverstep)
{
	// If start + delta lies beyond 10 either way, the whole sum goes to the totals and the
	// differential becomes 0; no half threshold is added. Third row: 5 - 16 = -11 folds. Fourth
	// row: -3 - 7 = -10 is exactly at the limit and stays local.
	struct Case {
		long start, delta, want_diff, want_total;
	} cases[] = {
		{ 0, 10, 10, 0 },     /* at the threshold: stays local */
		{ 0, 11, 0, 11 },     /* past it: all of it folds */
		{ 5, -16, 0, -11 },
		{ -3, -7, -10, 0 },
		{ 0, 1000, 0, 1000 }, /* larger than a byte: folds whole */
		{ 0, -1000, 0, -1000 },
	};
	for (const ZoneOps &ops : ZONE_OPS) {
		for (const Case &c : cases) {
			reset(1);
			struct zone *z = add_zone({ 0, ZONE_NORMAL, PAGES_1G, PAGES_1G, 0, 0, 0 });
			set_threshold(z, 10);
			per_cpu_ptr(z->pageset, 0)->vm_stat_diff[NR_BOUNCE] = (s8)c.start;
			ops.mod(z, NR_BOUNCE, c.delta);
			EXPECT_EQ(diff(z, 0, NR_BOUNCE), c.want_diff) << ops.name << " " << c.start << "+" << c.delta;
			EXPECT_EQ(atomic_long_read(&z->vm_stat[NR_BOUNCE]), c.want_total)
				<< ops.name << " " << c.start << "+" << c.delta;
		}
	}
}

/* Processors fold into the shared totals at the same time: no update may be lost. */
TEST_F(VmstatTest, ConcurrentProcessorsLoseNothing)
{
	struct zone *z = add_zone({ 0, ZONE_NORMAL, PAGES_1G, PAGES_1G, 100, 200, 300 });
	refresh_zone_stat_thresholds();
	std::vector<std::thread> threads;
	for (int cpu = 0; cpu < 4; cpu++) {
		// One thread plays one processor, so a differential is changed by its own thread alone,
		// which the plain __dec_zone_state() relies on. What the threads contend for is the shared
		// totals.
		threads.emplace_back([z, cpu] {
			as_cpu(cpu);
			for (int i = 0; i < 20000; i++) {
				// The last two of the 20000 rounds are both increments, hence 13334 up against
				// 6666 down. Mixing the two update families checks that they agree on one and the
				// same differential.
				if (i % 3 == 2)
					__dec_zone_state(z, NR_ZONE_WRITE_PENDING);
				else
					mod_zone_page_state(z, NR_ZONE_WRITE_PENDING, 1);
			}
		});
	}
	for (std::thread &t : threads)
		t.join();
	as_cpu(0);
	const long want = 4 * (13334 - 6666); /* per processor: 13334 up, 6666 down */
	EXPECT_EQ(true_zone_value(z, NR_ZONE_WRITE_PENDING), want);
	EXPECT_EQ((long)zone_page_state_snapshot(z, NR_ZONE_WRITE_PENDING), want);
	// After an update a differential lies within the threshold, which the refresh set to 30 here;
	// a larger one means that a fold was missed.
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_LE(std::abs(diff(z, cpu, NR_ZONE_WRITE_PENDING)), 30);
}

TEST_F(VmstatTest, ZeroThresholdFoldsEveryUpdate)
{
	for (const ZoneOps &ops : ZONE_OPS) {
		reset(2);
		struct zone *z = add_zone({ 0, ZONE_NORMAL, PAGES_1G, PAGES_1G, 0, 0, 0 });
		// A new per-CPU set has threshold 0 until something sets it. Any step is then past the
		// threshold and half of 0 adds no overstep, so the total is exact after each call: 1 + 1 -
		// 1 + 5 = 6.
		ops.inc(z, NR_MLOCK);
		ops.inc(z, NR_MLOCK);
		ops.dec(z, NR_MLOCK);
		ops.mod(z, NR_MLOCK, 5);
		EXPECT_EQ(diff(z, 0, NR_MLOCK), 0) << ops.name;
		EXPECT_EQ(zone_page_state(z, NR_MLOCK), 6UL) << ops.name;
	}
}

TEST_F(VmstatTest, NodeCountersFollowTheNodeThreshold)
{
	add_zone({ 0, ZONE_NORMAL, PAGES_1G, PAGES_1G, 100, 200, 300 });
	refresh_zone_stat_thresholds(); /* node threshold 30 */
	struct pglist_data *p = node(0);
	struct page page = {};
	set_page_links(&page, ZONE_NORMAL, 0, 0);

	as_cpu(2);
	// Thirty plain increments fill the differential up to the threshold, and the lock-free one
	// after them triggers the fold of 31 + 15 = 46. That works only if both families use the same
	// per-CPU field.
	for (int i = 0; i < 30; i++)
		__inc_node_page_state(&page, NR_FILE_DIRTY);
	EXPECT_EQ(node_diff(p, 2, NR_FILE_DIRTY), 30);
	inc_node_page_state(&page, NR_FILE_DIRTY);
	EXPECT_EQ(node_diff(p, 2, NR_FILE_DIRTY), -15);
	EXPECT_EQ(node_page_state(p, NR_FILE_DIRTY), 46UL);
	EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), 46UL);

	// -31 is past -30, so it folds whole and leaves a differential of 0. The calls after it add up
	// to 3 - 1 - 1 + 1 + 1 - 1 = 2 and stay local.
	mod_node_page_state(p, NR_WRITEBACK, -31);
	EXPECT_EQ(atomic_long_read(&p->vm_stat[NR_WRITEBACK]), -31);
	EXPECT_EQ(node_page_state(p, NR_WRITEBACK), 0UL);
	__mod_node_page_state(p, NR_WRITEBACK, 3);
	dec_node_page_state(&page, NR_WRITEBACK);
	__dec_node_page_state(&page, NR_WRITEBACK);
	inc_node_state(p, NR_WRITEBACK);
	__inc_node_state(p, NR_WRITEBACK);
	__dec_node_state(p, NR_WRITEBACK);
	EXPECT_EQ(node_diff(p, 2, NR_WRITEBACK), 2);
	EXPECT_EQ(node_page_state_snapshot(p, NR_WRITEBACK), 0UL); /* -31 + 2 */
}

TEST_F(VmstatTest, SnapshotAddsEveryProcessorsDifferential)
{
	struct zone *z = add_zone({ 0, ZONE_NORMAL, PAGES_1G, PAGES_1G, 0, 0, 0 });
	// Larger than any delta used below, so nothing folds: the plain read stays at 1000 while the
	// snapshot adds the four differentials and gives 984.
	set_threshold(z, 50);
	atomic_long_set(&z->vm_stat[NR_FREE_PAGES], 1000);
	const int deltas[] = { 7, -3, 20, -40 };
	for (int cpu = 0; cpu < 4; cpu++) {
		as_cpu(cpu);
		mod_zone_page_state(z, NR_FREE_PAGES, deltas[cpu]);
	}
	EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), 1000UL);
	EXPECT_EQ(zone_page_state_snapshot(z, NR_FREE_PAGES), 1000UL + 7 - 3 + 20 - 40);
}

TEST_F(VmstatTest, ReadersClampNegativeTotals)
{
	struct zone *dma32 = add_zone({ 0, ZONE_DMA32, 10, 10, 0, 0, 0 });
	struct zone *normal = add_zone({ 0, ZONE_NORMAL, 10, 10, 0, 0, 0 });
	atomic_long_set(&dma32->vm_stat[NR_FREE_PAGES], -5);
	atomic_long_set(&normal->vm_stat[NR_FREE_PAGES], 12);
	/* Each zone's negative total counts as 0, not as -5. */
	EXPECT_EQ(sum_zone_node_page_state(0, NR_FREE_PAGES), 12UL);
}

TEST_F(VmstatTest, RefreshFoldsThisProcessorOnly)
{
	struct zone *z = add_zone({ 0, ZONE_NORMAL, PAGES_1G, PAGES_1G, 0, 0, 0 });
	set_threshold(z, 100);
	struct pglist_data *p = node(0);
	per_cpu_ptr(p->per_cpu_nodestats, 0)->stat_threshold = 100;
	per_cpu_ptr(p->per_cpu_nodestats, 1)->stat_threshold = 100;

	as_cpu(1);
	mod_zone_page_state(z, NR_FREE_PAGES, 9);
	mod_zone_page_state(z, NR_BOUNCE, -4);
	mod_node_page_state(p, NR_SHMEM, 6);
	as_cpu(0);
	mod_zone_page_state(z, NR_FREE_PAGES, 1);

	as_cpu(1);
	// The return value counts changed counters, not pages: two of the zone and one of the node.
	// The per-CPU work depends on it, since a result of 0 is what stops it from re-arming.
	EXPECT_EQ(refresh_cpu_vm_stats(false), 3); /* three counters changed */
	EXPECT_EQ(atomic_long_read(&z->vm_stat[NR_FREE_PAGES]), 9);
	EXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_BOUNCE]), -4);
	EXPECT_EQ(atomic_long_read(&p->vm_stat[NR_SHMEM]), 6);
	EXPECT_EQ(global_node_page_state(NR_SHMEM), 6UL);
	EXPECT_EQ(diff(z, 1, NR_FREE_PAGES), 0);
	EXPECT_EQ(per_cpu_ptr(z->pageset, 1)->expire, 3);
	/* Processor 0's differential waits for its own pass. */
	EXPECT_EQ(diff(z, 0, NR_FREE_PAGES), 1);
	EXPECT_EQ(refresh_cpu_vm_stats(false), 0);
}

TEST_F(VmstatTest, RemotePagesetDrainedOnThirdQuietPass)
{
	// With one processor per node, the zone on node 1 is remote to processor 0. Only pages cached
	// from a remote zone are given back after quiet passes, so both zones get the same cached
	// count and the same activity to compare.
	reset(2, { { 0 }, { 1 } });
	struct zone *local = add_zone({ 0, ZONE_NORMAL, 1000, 1000, 0, 0, 0 });
	struct zone *remote = add_zone({ 1, ZONE_NORMAL, 1000, 1000, 0, 0, 0 });
	set_threshold(local, 100);
	set_threshold(remote, 100);
	per_cpu_ptr(local->pageset, 0)->pcp.count = 5;
	per_cpu_ptr(remote->pageset, 0)->pcp.count = 5;

	as_cpu(0);
	mod_zone_page_state(local, NR_FREE_PAGES, 1);
	mod_zone_page_state(remote, NR_FREE_PAGES, 1);
	/* Pass 1 sees the activity (expire 3, then counts down to 2). */
	refresh_cpu_vm_stats(true);
	EXPECT_EQ(per_cpu_ptr(local->pageset, 0)->expire, 0); /* own node: never drained */
	EXPECT_EQ(per_cpu_ptr(remote->pageset, 0)->expire, 2);
	EXPECT_EQ(refresh_cpu_vm_stats(true), 0);
	EXPECT_TRUE(drains().empty());
	/* Third consecutive pass: the remote list goes back, one change counted. */
	EXPECT_EQ(refresh_cpu_vm_stats(true), 1);
	ASSERT_EQ(drains().size(), 1u);
	EXPECT_EQ(drains()[0].first, remote);
	EXPECT_EQ(drains()[0].second, 0);
	EXPECT_EQ(per_cpu_ptr(local->pageset, 0)->pcp.count, 5);

	/* Without page sets nothing is drained, however long it stays quiet. */
	per_cpu_ptr(remote->pageset, 0)->pcp.count = 5;
	mod_zone_page_state(remote, NR_FREE_PAGES, 1);
	for (int i = 0; i < 5; i++)
		refresh_cpu_vm_stats(false);
	EXPECT_EQ(drains().size(), 1u);
}

TEST_F(VmstatTest, NeedUpdateLooksAtZoneDifferentialsOnly)
{
	struct zone *z = add_zone({ 0, ZONE_NORMAL, 1000, 1000, 0, 0, 0 });
	set_threshold(z, 100);
	per_cpu_ptr(node(0)->per_cpu_nodestats, 3)->stat_threshold = 100;
	as_cpu(3);
	mod_node_page_state(node(0), NR_FILE_PAGES, 2);
	EXPECT_FALSE(need_update(3));
	mod_zone_page_state(z, NR_ZSPAGES, 1);
	EXPECT_TRUE(need_update(3));
	// The answer is about the processor passed in, not the current one, which is still 3.
	EXPECT_FALSE(need_update(2));
}

TEST_F(VmstatTest, FoldOfflineProcessorAndDrainZonestat)
{
	struct zone *z = add_zone({ 0, ZONE_NORMAL, 1000, 1000, 0, 0, 0 });
	set_threshold(z, 100);
	per_cpu_ptr(node(0)->per_cpu_nodestats, 3)->stat_threshold = 100;
	as_cpu(3);
	mod_zone_page_state(z, NR_FREE_PAGES, 17);
	mod_node_page_state(node(0), NR_ANON_MAPPED, -2);
	// The fold runs on processor 0 and takes the differentials of processor 3 by number. That is
	// only sound when processor 3 no longer updates them, as after it has gone offline.
	as_cpu(0);
	cpu_vm_stats_fold(3);
	EXPECT_EQ(diff(z, 3, NR_FREE_PAGES), 0);
	EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), 17UL);
	EXPECT_EQ(global_page_state(NR_FREE_PAGES), 17UL);
	EXPECT_EQ(atomic_long_read(&vm_node_stat[NR_ANON_MAPPED]), -2);

	as_cpu(2);
	mod_zone_page_state(z, NR_FREE_PAGES, -5);
	drain_zonestat(z, per_cpu_ptr(z->pageset, 2));
	EXPECT_EQ(diff(z, 2, NR_FREE_PAGES), 0);
	EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), 12UL);
	EXPECT_EQ(global_page_state(NR_FREE_PAGES), 12UL);
}

TEST_F(VmstatTest, Events)
{
	reset(1); /* host static per-CPU data has one copy */
	add_zone({ 0, ZONE_DMA32, 10, 10, 0, 0, 0 });
	struct zone *normal = add_zone({ 0, ZONE_NORMAL, 10, 10, 0, 0, 0 });
	count_vm_event(PGFAULT);
	count_vm_event(PGFAULT);
	__count_vm_events(PGFREE, 8);
	// The zone variants pick the event by the zone's type, so PGALLOC with a Normal zone counts as
	// PGALLOC_NORMAL and leaves PGALLOC_DMA32 at 0.
	count_zone_vm_events(PGALLOC, normal, 4);
	__count_zone_vm_events(ALLOCSTALL, &node(0)->node_zones[ZONE_DMA32], 1);

	unsigned long ev[NR_VM_EVENT_ITEMS];
	all_vm_events(ev);
	EXPECT_EQ(ev[PGFAULT], 2UL);
	EXPECT_EQ(ev[PGFREE], 8UL);
	EXPECT_EQ(ev[PGALLOC_NORMAL], 4UL);
	EXPECT_EQ(ev[PGALLOC_DMA32], 0UL);
	EXPECT_EQ(ev[ALLOCSTALL_DMA32], 1UL);
	// The names must stand in the order of the counters: zone items, node items, two further
	// names, then events. A missing or extra name shifts everything after it, so names from
	// several sections are checked.
	EXPECT_STREQ(vmstat_text[NR_VM_ZONE_STAT_ITEMS + NR_VM_NODE_STAT_ITEMS + 2 + PGFAULT], "pgfault");
	EXPECT_STREQ(vmstat_text[NR_VM_ZONE_STAT_ITEMS + NR_VM_NODE_STAT_ITEMS + 2 + BALLOON_MIGRATE],
		     "balloon_migrate");
	EXPECT_STREQ(vmstat_text[NR_VM_ZONE_STAT_ITEMS + NR_WRITTEN], "nr_written");
	EXPECT_STREQ(vmstat_text[NR_KAISERTABLE], "nr_overhead");
}

class VmstatWorkTest : public VmstatTest {
protected:
	void SetUp() override
	{
		// This also clears the pending marks left by an earlier test; a shepherd still marked as
		// pending could not be queued by setup_vmstat().
		reset(2);
		z = add_zone({ 0, ZONE_NORMAL, 1000, 1000, 0, 0, 0 });
		set_threshold(z, 100);
		ASSERT_EQ(setup_vmstat(), 0);
		/* The shepherd is armed; per-CPU work is not. */
		ASSERT_EQ(queued().size(), 1u);
		shepherd = queued()[0];
	}
	struct zone *z = nullptr;
	struct delayed_work *shepherd = nullptr;
};

TEST_F(VmstatWorkTest, ShepherdArmsOnlyProcessorsWithZoneActivity)
{
	as_cpu(1);
	mod_zone_page_state(z, NR_FREE_PAGES, 3);
	ASSERT_TRUE(run(shepherd, 0));
	/* Processor 1's work (delay 0) and the shepherd again (one interval). */
	auto q = queued();
	ASSERT_EQ(q.size(), 2u);
	struct delayed_work *work1 = q[0] == shepherd ? q[1] : q[0];
	EXPECT_EQ(work1->timer.expires, 0UL);
	/* Only processor 1 can fold its own differentials: its work is bound there. */
	EXPECT_EQ(queued_on(work1), 1);
	EXPECT_EQ(shepherd->timer.expires, (unsigned long)sysctl_stat_interval);

	/* The work folds and, having changed something, re-arms itself on the same processor. */
	ASSERT_TRUE(run(work1, 1));
	EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), 3UL);
	EXPECT_EQ(queued().size(), 2u);
	EXPECT_EQ(work1->timer.expires, (unsigned long)sysctl_stat_interval);
	EXPECT_EQ(queued_on(work1), 1);
	/* A quiet pass does not re-arm: the processor is no longer woken. */
	ASSERT_TRUE(run(work1, 1));
	EXPECT_EQ(queued().size(), 1u);
	ASSERT_TRUE(run(shepherd, 0));
	EXPECT_EQ(queued().size(), 1u);
}

TEST_F(VmstatWorkTest, QuietVmstatFoldsOnlyWhenWorkIsPendingAndNeeded)
{
	as_cpu(1);
	mod_zone_page_state(z, NR_FREE_PAGES, 3);
	per_cpu_ptr(z->pageset, 1)->pcp.count = 4;
	quiet_vmstat(); /* work not pending: nothing */
	EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), 0UL);

	ASSERT_TRUE(run(shepherd, 0)); /* arms processor 1 */
	// run() left processor 0 current, while quiet_vmstat() acts on the current processor, so the
	// test has to switch back first.
	as_cpu(1);
	system_state = SYSTEM_BOOTING;
	quiet_vmstat();
	EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), 0UL);
	system_state = SYSTEM_RUNNING;
	quiet_vmstat();
	EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), 3UL);
	EXPECT_TRUE(drains().empty());
}

TEST_F(VmstatWorkTest, HotplugCallback)
{
	ASSERT_NE(cpu_notifier, nullptr);
	/* Coming online recomputes thresholds. */
	EXPECT_EQ(cpu_notifier->notifier_call(cpu_notifier, CPU_ONLINE | CPU_TASKS_FROZEN, (void *)1L),
		  1);
	// The hand-set 100 is replaced by the formula's value: 2 processors and a zone below one 128
	// MiB unit give 4.
	EXPECT_EQ(per_cpu_ptr(z->pageset, 1)->stat_threshold, 2 * 2 * 1);
	EXPECT_TRUE(node_state(0, N_CPU));

	as_cpu(1);
	mod_zone_page_state(z, NR_FREE_PAGES, 1);
	ASSERT_TRUE(run(shepherd, 0));
	ASSERT_EQ(queued().size(), 2u);
	/* Going down cancels that processor's work. */
	EXPECT_EQ(cpu_notifier->notifier_call(cpu_notifier, CPU_DOWN_PREPARE, (void *)1L), 1);
	EXPECT_EQ(queued().size(), 1u);
	EXPECT_EQ(cpu_notifier->notifier_call(cpu_notifier, CPU_UP_PREPARE, (void *)1L), 1);
}

TEST_F(VmstatTest, DeadProcessorClearsItsNodeOnlyWhenNoneRemains)
{
	reset(3, { { 0 }, { 1, 2 } });
	add_zone({ 0, ZONE_NORMAL, 1000, 1000, 0, 0, 0 });
	ASSERT_EQ(setup_vmstat(), 0);
	ASSERT_TRUE(node_state(0, N_CPU));
	ASSERT_TRUE(node_state(1, N_CPU));

	// The callback judges a node by the processors still online, so the mask must be changed
	// before CPU_DEAD is delivered; otherwise the dead processor would still make its node look
	// occupied.
	cpumask_clear_cpu(2, &__cpu_online_mask);
	cpu_notifier->notifier_call(cpu_notifier, CPU_DEAD, (void *)2L);
	EXPECT_TRUE(node_state(1, N_CPU)); /* processor 1 is still there */
	/* Thresholds follow the online count: 2 processors now. */
	EXPECT_EQ(per_cpu_ptr(node(0)->node_zones[ZONE_NORMAL].pageset, 0)->stat_threshold, 2 * 2 * 1);

	cpumask_clear_cpu(1, &__cpu_online_mask);
	// Processor 1 was the last one on node 1, so that node now loses its N_CPU mark. The frozen
	// variant of the event has to act like the plain one.
	cpu_notifier->notifier_call(cpu_notifier, CPU_DEAD_FROZEN, (void *)1L);
	EXPECT_FALSE(node_state(1, N_CPU));
	EXPECT_TRUE(node_state(0, N_CPU));
}

TEST_F(VmstatTest, RefreshFoldsEveryProcessor)
{
	struct zone *z = add_zone({ 0, ZONE_NORMAL, 1000, 1000, 0, 0, 0 });
	set_threshold(z, 100);
	for (int cpu = 0; cpu < 4; cpu++) {
		as_cpu(cpu);
		// Processors 0 to 3 hold 1 + 2 + 3 + 4 = 10 pages, all below the threshold. A processor
		// folds only its own share, so vmstat_refresh() has to run the fold on each of them to
		// reach 10.
		mod_zone_page_state(z, NR_FREE_PAGES, cpu + 1);
	}
	as_cpu(2);
	size_t len = 10;
	loff_t pos = 0;
	ASSERT_EQ(vmstat_refresh(nullptr, 0, nullptr, &len, &pos), 0);
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(diff(z, cpu, NR_FREE_PAGES), 0) << cpu;
	EXPECT_EQ(global_page_state(NR_FREE_PAGES), 10UL);
}

TEST_F(VmstatTest, RefreshReportsNegativeTotals)
{
	struct zone *z = add_zone({ 0, ZONE_NORMAL, 1000, 1000, 0, 0, 0 });
	set_threshold(z, 100);
	size_t len = 10;
	loff_t pos = 0;

	mod_zone_page_state(z, NR_FREE_PAGES, 4);
	// A write takes the whole input and moves the position on by len, to 10. The read below sets
	// len to 0, which means no data.
	ASSERT_EQ(vmstat_refresh(nullptr, 1, nullptr, &len, &pos), 0);
	EXPECT_EQ(pos, 10);
	EXPECT_EQ(global_page_state(NR_FREE_PAGES), 4UL); /* the refresh folded */
	ASSERT_EQ(vmstat_refresh(nullptr, 0, nullptr, &len, &pos), 0);
	EXPECT_EQ(len, 0u);

	/* A negative total is reported and fails; a negative mlock count is excused. */
	atomic_long_set(&vm_zone_stat[NR_MLOCK], -3);
	// These values are planted in the totals with no differentials behind them, so the fold inside
	// the refresh leaves them as they are and the check sees exactly these numbers.
	atomic_long_set(&vm_zone_stat[NR_BOUNCE], -2);
	atomic_long_set(&vm_node_stat[NR_SHMEM], -9); /* node totals are not checked */
	len = 10;
	EXPECT_EQ(vmstat_refresh(nullptr, 1, nullptr, &len, &pos), -EINVAL);
	EXPECT_EQ(pos, 10);
	// A single line, for nr_bounce: the mlock count and the node total stay silent although both
	// are negative. Level 4 is a kernel warning.
	ASSERT_EQ(log().size(), 1u);
	EXPECT_EQ(log()[0].level, 4);
	EXPECT_EQ(log()[0].text, "vmstat_refresh: nr_bounce -2");
}

} // namespace
