#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>

#include "host_prefix.h"
#include <varno/cpumask.h>
#include <varno/sched/dl_types.h>
#include "sched/cpudeadline.h"
#include "host_unprefix.h"
#include "common/percpu_host.h"

namespace {

constexpr int CPUS = 8;

struct Heap : ::testing::Test {
	struct cpudl cp {};

	void SetUp() override
	{
		host_cpus_reset(CPUS);
		ASSERT_EQ(cpudl_init(&cp), 0);
	}
	void TearDown() override { cpudl_cleanup(&cp); }

	int root_cpu() const { return cp.size ? cp.elements[0].cpu : -1; }
	bool is_free(int cpu) const { return cpumask_test_cpu(cpu, &cp.free_cpus); }

	/* Parent never before child; positions and idx agree; free cpus are out of the heap. */
	void check_invariants()
	{
		for (int i = 1; i < cp.size; i++)
			ASSERT_FALSE(dl_time_before(cp.elements[(i - 1) / 2].dl, cp.elements[i].dl))
				<< "heap order broken at " << i;
		int in_heap = 0;
		for (int c = 0; c < CPUS; c++) {
			int idx = cp.elements[c].idx;
			if (idx == -1)
				continue;
			in_heap++;
			ASSERT_LT(idx, cp.size);
			ASSERT_EQ(cp.elements[idx].cpu, c);
			ASSERT_FALSE(is_free(c)) << "cpu " << c << " in heap and free";
		}
		ASSERT_EQ(in_heap, cp.size);
	}
};

struct cpumask mask_of(std::initializer_list<int> cpus)
{
	struct cpumask m {};
	for (int c : cpus)
		cpumask_set_cpu(c, &m);
	return m;
}

struct cpumask all_cpus() { return mask_of({ 0, 1, 2, 3, 4, 5, 6, 7 }); }

TEST_F(Heap, FreshHeapFindsNothing)
{
	struct cpumask all = all_cpus(), later {};
	EXPECT_EQ(cp.size, 0);
	EXPECT_TRUE(cpumask_empty(&cp.free_cpus));
	for (int c = 0; c < CPUS; c++)
		EXPECT_EQ(cp.elements[c].idx, -1);
	EXPECT_EQ(cpudl_find_mask(&cp, 100, &all, nullptr), -1);
	EXPECT_EQ(cpudl_find_mask(&cp, 100, &all, &later), -1);
}

TEST_F(Heap, FindTable)
{
	cpudl_set(&cp, 0, 100);
	cpudl_set(&cp, 1, 300);
	cpudl_set(&cp, 2, 200);
	check_invariants();
	EXPECT_EQ(root_cpu(), 1);

	struct Case {
		const char *what;
		u64 deadline;
		struct cpumask allowed;
		int expect;
	} cases[] = {
		{ "earlier than the latest goes there", 250, all_cpus(), 1 },
		{ "later than every processor finds nothing", 400, all_cpus(), -1 },
		{ "equal to the latest is not earlier", 300, all_cpus(), -1 },
		{ "latest processor outside the mask", 50, mask_of({ 0, 2 }), -1 },
	};
	for (const Case &c : cases) {
		struct cpumask later {};
		EXPECT_EQ(cpudl_find_mask(&cp, c.deadline, &c.allowed, nullptr), c.expect) << c.what;
		EXPECT_EQ(cpudl_find_mask(&cp, c.deadline, &c.allowed, &later), c.expect) << c.what;
		if (c.expect >= 0) {
			struct cpumask only = mask_of({ c.expect });
			EXPECT_TRUE(cpumask_equal(&later, &only)) << c.what;
		}
	}
}

TEST_F(Heap, FreeProcessorWinsOverHeap)
{
	cpudl_set(&cp, 1, 300);
	cpudl_set_freecpu(&cp, 5);
	cpudl_set_freecpu(&cp, 6);

	struct cpumask all = all_cpus(), later {};
	/* Even a deadline later than every queued one goes to a free processor. */
	EXPECT_EQ(cpudl_find_mask(&cp, 1000, &all, &later), 5);
	struct cpumask free_ones = mask_of({ 5, 6 });
	EXPECT_TRUE(cpumask_equal(&later, &free_ones));

	/* Free processors outside the mask do not count. */
	struct cpumask some = mask_of({ 1, 6 });
	EXPECT_EQ(cpudl_find_mask(&cp, 1000, &some, &later), 6);
	struct cpumask none_free = mask_of({ 1, 2 });
	EXPECT_EQ(cpudl_find_mask(&cp, 200, &none_free, &later), 1);

	/* Without a mask to fill, the free set is not consulted. */
	EXPECT_EQ(cpudl_find_mask(&cp, 1000, &all, nullptr), -1);
}

TEST_F(Heap, SetMovesExistingEntry)
{
	cpudl_set(&cp, 0, 100);
	cpudl_set(&cp, 1, 300);
	cpudl_set(&cp, 2, 200);

	cpudl_set(&cp, 1, 50); /* earlier: sinks */
	check_invariants();
	EXPECT_EQ(root_cpu(), 2);
	EXPECT_EQ(cp.size, 3);

	cpudl_set(&cp, 0, 500); /* later: rises */
	check_invariants();
	EXPECT_EQ(root_cpu(), 0);
	EXPECT_EQ(cp.elements[0].dl, 500u);
}

TEST_F(Heap, ClearTable)
{
	cpudl_set(&cp, 0, 100);
	cpudl_set(&cp, 1, 300);
	cpudl_set(&cp, 2, 200);
	cpudl_set(&cp, 3, 250);

	/* Clearing the root promotes the next latest and frees the processor. */
	cpudl_clear(&cp, 1);
	check_invariants();
	EXPECT_EQ(root_cpu(), 3);
	EXPECT_TRUE(is_free(1));
	EXPECT_EQ(cp.elements[1].idx, -1);

	/* Clearing the last position. */
	int last_cpu = cp.elements[cp.size - 1].cpu;
	cpudl_clear(&cp, last_cpu);
	check_invariants();
	EXPECT_TRUE(is_free(last_cpu));

	/* A processor not in the heap: nothing changes, its free bit included. */
	int size = cp.size;
	cpudl_clear_freecpu(&cp, 7);
	cpudl_clear(&cp, 7);
	EXPECT_EQ(cp.size, size);
	EXPECT_FALSE(is_free(7));

	/* Setting a free processor takes it out of the free set. */
	cpudl_set(&cp, 1, 10);
	EXPECT_FALSE(is_free(1));
	check_invariants();
}

TEST_F(Heap, WrapSafeOrder)
{
	const u64 near_wrap = ~0ULL - 50;
	cpudl_set(&cp, 0, near_wrap);
	cpudl_set(&cp, 1, near_wrap + 100); /* wrapped past zero: later */
	check_invariants();
	EXPECT_EQ(root_cpu(), 1);

	struct cpumask all = all_cpus();
	EXPECT_EQ(cpudl_find_mask(&cp, near_wrap + 60, &all, nullptr), 1);
}

TEST_F(Heap, RandomOperationsKeepHeapAndModelInStep)
{
	std::mt19937 rng(12345);
	std::map<int, u64> model; /* cpu -> deadline of processors in the heap */

	for (int c = 0; c < CPUS; c++)
		cpudl_set_freecpu(&cp, c);

	for (int step = 0; step < 5000; step++) {
		int cpu = (int)(rng() % CPUS);
		if (rng() % 3 == 0) {
			cpudl_clear(&cp, cpu);
			model.erase(cpu);
			ASSERT_TRUE(is_free(cpu));
		} else {
			u64 dl = 1000 + rng() % 500; /* small range: many equal keys */
			cpudl_set(&cp, cpu, dl);
			model[cpu] = dl;
		}
		check_invariants();
		ASSERT_EQ((size_t)cp.size, model.size());
		for (auto [c, dl] : model) {
			ASSERT_NE(cp.elements[c].idx, -1);
			ASSERT_EQ(cp.elements[cp.elements[c].idx].dl, dl);
		}
		if (!model.empty()) {
			u64 latest = 0;
			for (auto [c, dl] : model)
				latest = std::max(latest, dl);
			ASSERT_EQ(cp.elements[0].dl, latest);
		}
	}
}

} // namespace
