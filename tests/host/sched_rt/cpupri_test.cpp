/*
 * Checks the map from processors to priority levels and the search for processors running less
 * urgent work than a given task. The fixture builds a new map for each of its tests; cpupri_set
 * places processors on levels, and cpupri_find is then asked with host-made tasks. Results are
 * read both from the returned mask and from the map's own counts and masks, so the two views of a
 * level must agree.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "sched_rt_env.h"
#include "common/slab_host.h"

namespace {

struct cpumask mask_of(std::initializer_list<int> cpus)
{
	struct cpumask m = {};
	for (int c : cpus)
		m.bits[c / 64] |= 1UL << (c % 64);
	return m;
}

// Tasks come from sched_rt_host_task, so they go back through its matching free call, not through
// delete.
struct TaskDeleter {
	void operator()(struct task_struct *p) const { sched_rt_host_free_task(p); }
};
using Task = std::unique_ptr<struct task_struct, TaskDeleter>;

Task make_task(int prio, std::initializer_list<int> allowed, int cpu = 0, int migrate_disable = 0)
{
	// Just the first mask word is passed on, so allowed processors must be numbered below 64.
	return Task(sched_rt_host_task(prio, mask_of(allowed).bits[0], cpu, migrate_disable));
}

class CpuPri : public ::testing::Test {
protected:
	struct cpupri cp;

	void SetUp() override { ASSERT_EQ(cpupri_init(&cp), 0); }
	void TearDown() override { cpupri_cleanup(&cp); }

	int count_at(int level) { return cp.pri_to_cpu[level].count.counter; }
	bool in_level(int level, int cpu)
	{
		return cp.pri_to_cpu[level].mask.bits[0] & (1UL << cpu);
	}
};

TEST_F(CpuPri, FreshMapHasEveryProcessorOutsideAndFindsNothing)
{
	for (int cpu = 0; cpu < SCHED_RT_HOST_CPUS; cpu++)
		EXPECT_EQ(cp.cpu_to_pri[cpu], -1);
	for (int prio : { 0, 50, 99, 120, 139 }) {
		auto p = make_task(prio, { 0, 1, 2, 3 });
		struct cpumask lowest = {};
		EXPECT_EQ(cpupri_find(&cp, p.get(), &lowest), 0) << "prio " << prio;
	}
}

TEST_F(CpuPri, SetMovesTheProcessorBetweenLevels)
{
	// Real-time prio p lands on level 101 - p: 50 gives 51, 99 gives 2, 0 gives 101. Prios 100 to
	// 139 share level 1. The steps build on each other, so their order matters.
	struct {
		int newpri;
		int level;
	} steps[] = {
		{ 140, 0 }, /* idle */
		{ 120, 1 }, /* fair work only */
		{ 100, 1 },
		{ 139, 1 },
		{ 50, 51 },
		{ 0, 101 },
		{ 99, 2 },
		{ -1, -1 }, /* offline: out of the map */
	};
	int prev = -1;
	for (auto &s : steps) {
		cpupri_set(&cp, 3, s.newpri);
		EXPECT_EQ(cp.cpu_to_pri[3], s.level) << "prio " << s.newpri;
		if (s.level >= 0) {
			EXPECT_EQ(count_at(s.level), 1);
			EXPECT_TRUE(in_level(s.level, 3));
		}
		// Going from 120 to 100 keeps level 1, so nothing was left and the count must stay 1.
		if (prev >= 0 && prev != s.level) {
			EXPECT_EQ(count_at(prev), 0) << "left level " << prev;
			EXPECT_FALSE(in_level(prev, 3));
		}
		prev = s.level;
	}
	for (int level = 0; level < CPUPRI_NR_PRIORITIES; level++)
		EXPECT_EQ(count_at(level), 0) << "level " << level;
}

TEST_F(CpuPri, SettingTheSameValueTwiceCountsOnce)
{
	cpupri_set(&cp, 1, 40);
	cpupri_set(&cp, 1, 40);
	// Prio 40 is level 101 - 40 = 61.
	EXPECT_EQ(count_at(61), 1);
	cpupri_set(&cp, 2, 40);
	EXPECT_EQ(count_at(61), 2);
}

TEST_F(CpuPri, FindPicksTheLeastUrgentAllowedLevel)
{
	/* cpu0 idle, cpu1 fair, cpu2 runs rt prio 50, cpu3 rt prio 10, cpu4 rt prio 5. */
	cpupri_set(&cp, 0, 140);
	cpupri_set(&cp, 1, 120);
	cpupri_set(&cp, 2, 50);
	cpupri_set(&cp, 3, 10);
	cpupri_set(&cp, 4, 5);

	// A match needs a level strictly below the task's own. Prio 10 is level 91, the same as cpu3,
	// so it misses; prio 5 is level 96 and gets cpu3.
	struct {
		const char *what;
		int prio;
		std::initializer_list<int> allowed;
		int found;
		struct cpumask lowest;
	} cases[] = {
		{ "rt task finds the idle processor first", 10, { 0, 1, 2, 3, 4 }, 1, mask_of({ 0 }) },
		{ "then processors without rt work", 10, { 1, 2, 3, 4 }, 1, mask_of({ 1 }) },
		{ "then less urgent rt work", 10, { 2, 3, 4 }, 1, mask_of({ 2 }) },
		{ "never equal rt work", 10, { 3 }, 0, {} },
		{ "never more urgent rt work", 10, { 3, 4 }, 0, {} },
		{ "more urgent task beats prio 10", 5, { 3, 4 }, 1, mask_of({ 3 }) },
		{ "fair task finds only idle processors", 120, { 0, 1, 2 }, 1, mask_of({ 0 }) },
		{ "fair task without an idle processor", 120, { 1, 2, 3 }, 0, {} },
		{ "idle-priority task finds nothing", 140, { 0, 1 }, 0, {} },
		{ "processors outside the map are not found", 0, { 5, 6, 7 }, 0, {} },
	};
	for (auto &c : cases) {
		auto p = make_task(c.prio, c.allowed);
		struct cpumask lowest = {};
		EXPECT_EQ(cpupri_find(&cp, p.get(), &lowest), c.found) << c.what;
		if (c.found)
			EXPECT_EQ(lowest.bits[0], c.lowest.bits[0]) << c.what;
		/* Without a mask the answer is the same. */
		EXPECT_EQ(cpupri_find(&cp, p.get(), nullptr), c.found) << c.what;
	}
}

TEST_F(CpuPri, LowestMaskHoldsEveryAllowedProcessorOfTheLevel)
{
	cpupri_set(&cp, 0, 120);
	cpupri_set(&cp, 2, 120);
	cpupri_set(&cp, 5, 120);
	cpupri_set(&cp, 6, 30);
	// Processor 5 shares the level but is not allowed, 7 is allowed but not in the map, and 6 sits
	// on the higher level 71.
	auto p = make_task(20, { 0, 2, 6, 7 });
	struct cpumask lowest = {};
	ASSERT_EQ(cpupri_find(&cp, p.get(), &lowest), 1);
	EXPECT_EQ(lowest.bits[0], mask_of({ 0, 2 }).bits[0]);
}

TEST_F(CpuPri, MigrateDisabledTaskOnlyConsidersItsOwnProcessor)
{
	cpupri_set(&cp, 0, 140);
	cpupri_set(&cp, 2, 120);
	// Processor 0 is idle and allowed, so it would win if the task could move.
	auto on2 = make_task(10, { 0, 1, 2, 3 }, 2, 1);
	struct cpumask lowest = {};
	ASSERT_EQ(cpupri_find(&cp, on2.get(), &lowest), 1);
	EXPECT_EQ(lowest.bits[0], mask_of({ 2 }).bits[0]);

	auto on3 = make_task(10, { 0, 1, 2, 3 }, 3, 1); /* processor 3 is not in the map */
	EXPECT_EQ(cpupri_find(&cp, on3.get(), &lowest), 0);
}

// Uses no fixture, because SetUp there requires cpupri_init to succeed.
TEST(CpuPriInit, AllocationFailureLeavesNoTable)
{
	struct cpupri cp;
	SlabHostFailAfter fail(0);
	EXPECT_EQ(cpupri_init(&cp), -ENOMEM);
	EXPECT_EQ(cp.cpu_to_pri, nullptr);
}

} // namespace
