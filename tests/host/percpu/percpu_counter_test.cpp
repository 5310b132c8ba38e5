#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

#include "host_prefix.h"
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/percpu_counter.h>
#include "host_unprefix.h"
#include "common/percpu_host.h"

extern "C" struct notifier_block *fake_cpu_notifier;

namespace {

class PercpuCounter : public testing::Test {
protected:
	void SetUp() override
	{
		host_cpus_reset(HOST_NR_CPUS);
		host_cpu = 0;
		ASSERT_EQ(0, percpu_counter_init(&fbc, 0, GFP_KERNEL));
	}
	void TearDown() override
	{
		percpu_counter_destroy(&fbc);
		host_cpu = 0;
		host_cpus_reset(HOST_NR_CPUS);
	}
	s32 slot(int cpu) { return *per_cpu_ptr(fbc.counters, cpu); }

	struct percpu_counter fbc;
};

TEST_F(PercpuCounter, AddFoldsAtTheBatch)
{
	struct Case {
		const char *name;
		std::vector<s64> adds;
		s64 count, slot;
	} cases[] = {
		{ "31 ones stay local", std::vector<s64>(31, 1), 0, 31 },
		{ "the 32nd folds", std::vector<s64>(32, 1), 32, 0 },
		{ "-40 folds at once", { -40 }, -40, 0 },
		{ "-31 stays local", { -31 }, 0, -31 },
		{ "+20 -20", { 20, -20 }, 0, 0 },
		{ "31 then -62 stays local", { 31, -62 }, 0, -31 },
		{ "31 then -63 folds", { 31, -63 }, -32, 0 },
		{ "large amount", { 1LL << 40, 3 }, 1LL << 40, 3 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		percpu_counter_set(&fbc, 0);
		for (s64 a : c.adds)
			__percpu_counter_add(&fbc, a, 32);
		EXPECT_EQ(c.count, percpu_counter_read(&fbc));
		EXPECT_EQ(c.slot, slot(0));
		EXPECT_EQ(c.count + c.slot, percpu_counter_sum(&fbc));
	}
}

TEST_F(PercpuCounter, SumSetAndClampedReads)
{
	for (int cpu = 0; cpu < HOST_NR_CPUS; cpu++) {
		host_cpu = cpu;
		__percpu_counter_add(&fbc, -(cpu + 1), 32);
	}
	EXPECT_EQ(0, percpu_counter_read(&fbc));
	EXPECT_EQ(-36, percpu_counter_sum(&fbc));
	EXPECT_EQ(0, percpu_counter_sum_positive(&fbc));

	percpu_counter_set(&fbc, -5);
	for (int cpu = 0; cpu < HOST_NR_CPUS; cpu++)
		EXPECT_EQ(0, slot(cpu)) << cpu;
	EXPECT_EQ(-5, percpu_counter_sum(&fbc));
	EXPECT_EQ(0, percpu_counter_read_positive(&fbc));

	percpu_counter_inc(&fbc);
	percpu_counter_sub(&fbc, 10);
	percpu_counter_dec(&fbc);
	EXPECT_EQ(-15, percpu_counter_sum(&fbc));
}

TEST_F(PercpuCounter, Compare)
{
	host_cpus_reset(4);
	struct Case {
		s64 count;
		s32 slot1; /* written directly, to tell a summed answer from a quick one */
		s64 rhs;
		int expect;
	} cases[] = {
		{ 1000, -5000, 0, 1 },     /* 1000 apart > 32 x 4: no sum, or it would be -1 */
		{ 1000, -20, 990, -1 },    /* close: the exact sum 980 decides */
		{ 1000, 10, 990, 1 },
		{ 1000, -10, 990, 0 },
		{ -1000, 5000, 0, -1 },
		{ 0, 0, 0, 0 },
	};
	for (const Case &c : cases) {
		percpu_counter_set(&fbc, c.count);
		*per_cpu_ptr(fbc.counters, 1) = c.slot1;
		EXPECT_EQ(c.expect, __percpu_counter_compare(&fbc, c.rhs, 32)) << c.count << " vs " << c.rhs;
	}
	percpu_counter_set(&fbc, 0);
}

/*
 * A batch whose product with the processors passes 32 bits still bounds
 * the slots' error: 2^30 x 4 is 2^32, not 0, so counters 1000 apart are
 * summed, and the slot of -5000 turns the answer.
 */
TEST_F(PercpuCounter, CompareLargeBatchBoundKeepsItsWidth)
{
	host_cpus_reset(4);
	struct Case {
		s64 count;
		s32 slot1;
		s64 rhs;
		s32 batch;
		int expect;
	} cases[] = {
		{ 1000, -5000, 0, 1 << 30, -1 },
		{ 1000, -5000, 0, (1 << 29) + 1, -1 },
		{ -1000, 5000, 0, 1 << 30, 1 },
		/* Far apart at the ends of the range: no wrap of the distance. */
		{ 1LL << 62, 0, -(1LL << 62) - 5, 1 << 30, 1 },
		{ -(1LL << 62) - 5, 0, 1LL << 62, 1 << 30, -1 },
	};
	for (const Case &c : cases) {
		percpu_counter_set(&fbc, c.count);
		*per_cpu_ptr(fbc.counters, 1) = c.slot1;
		EXPECT_EQ(c.expect, __percpu_counter_compare(&fbc, c.rhs, c.batch)) << c.count << " vs " << c.rhs;
	}
	percpu_counter_set(&fbc, 0);
}

TEST_F(PercpuCounter, DeadProcessorIsFolded)
{
	ASSERT_EQ(0, percpu_counter_startup());
	ASSERT_NE(nullptr, fake_cpu_notifier);
	EXPECT_EQ(32, percpu_counter_batch);

	struct percpu_counter other;
	ASSERT_EQ(0, percpu_counter_init(&other, 100, GFP_KERNEL));
	host_cpu = 3;
	percpu_counter_add(&fbc, 7);
	percpu_counter_add(&other, -9);
	host_cpu = 0;
	const s64 before = percpu_counter_sum(&fbc), other_before = percpu_counter_sum(&other);

	/* Processor 3 goes away: its slots move into count on every counter. */
	cpumask_clear_cpu(3, &__cpu_online_mask);
	EXPECT_EQ(NOTIFIER_RESULT_OK,
		  fake_cpu_notifier->notifier_call(fake_cpu_notifier, CPU_DEAD, (void *)3UL));
	EXPECT_EQ(0, slot(3));
	EXPECT_EQ(before, percpu_counter_read(&fbc));
	EXPECT_EQ(before, percpu_counter_sum(&fbc));
	EXPECT_EQ(other_before, percpu_counter_sum(&other));

	/* Other events only recompute the batch: 2 x online, at least 32. */
	host_cpus_reset(20);
	EXPECT_EQ(NOTIFIER_RESULT_OK,
		  fake_cpu_notifier->notifier_call(fake_cpu_notifier, CPU_ONLINE, (void *)19UL));
	EXPECT_EQ(40, percpu_counter_batch);
	host_cpus_reset(HOST_NR_CPUS);
	fake_cpu_notifier->notifier_call(fake_cpu_notifier, CPU_ONLINE, (void *)0UL);
	EXPECT_EQ(32, percpu_counter_batch);

	/* A destroyed counter is off the list: the walk must not touch it (ASan). */
	percpu_counter_destroy(&other);
	EXPECT_EQ(NOTIFIER_RESULT_OK,
		  fake_cpu_notifier->notifier_call(fake_cpu_notifier, CPU_DEAD_FROZEN, (void *)2UL));
}

TEST(PercpuCounterInit, AllocationFailure)
{
	struct percpu_counter c;
	const int live = host_percpu_live();
	host_percpu_fail_next(1);
	EXPECT_EQ(-ENOMEM, percpu_counter_init(&c, 5, GFP_KERNEL));
	EXPECT_EQ(nullptr, c.counters);
	percpu_counter_destroy(&c); /* harmless */
	percpu_counter_destroy(&c);
	EXPECT_EQ(live, host_percpu_live());

	ASSERT_EQ(0, percpu_counter_init(&c, 5, GFP_KERNEL));
	percpu_counter_destroy(&c);
	percpu_counter_destroy(&c); /* a second destroy does nothing */
	EXPECT_EQ(live, host_percpu_live());
}

/* Threads act as processors: no add is lost, no slot leaves (-batch, batch). */
TEST_F(PercpuCounter, StressManyProcessors)
{
	constexpr int ITERS = 20000;
	std::atomic<bool> stop{ false };
	std::atomic<int> bad_slots{ 0 };
	std::vector<std::thread> threads;

	std::thread reader([&] {
		while (!stop.load()) {
			(void)percpu_counter_sum(&fbc);
			(void)percpu_counter_compare(&fbc, 0);
		}
	});
	for (int cpu = 0; cpu < HOST_NR_CPUS; cpu++) {
		threads.emplace_back([&, cpu] {
			host_cpu = cpu;
			for (int i = 0; i < ITERS; i++) {
				const s64 amount = (i % 5 == 0) ? -3 : (i % 7) + 1;
				percpu_counter_add(&fbc, amount);
				const s32 s = *this_cpu_ptr(fbc.counters);
				if (s >= percpu_counter_batch || s <= -percpu_counter_batch)
					bad_slots++;
			}
		});
	}
	for (auto &t : threads)
		t.join();
	stop = true;
	reader.join();

	s64 expect = 0;
	for (int i = 0; i < ITERS; i++)
		expect += (i % 5 == 0) ? -3 : (i % 7) + 1;
	EXPECT_EQ(expect * HOST_NR_CPUS, percpu_counter_sum(&fbc));
	EXPECT_EQ(0, bad_slots.load());
}

} // namespace
