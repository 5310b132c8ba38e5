#include "sums_api.h"

#include <gtest/gtest.h>

#include "common/percpu_host.h"

namespace {

class Fprop : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(fprop_global_init(&p, GFP_KERNEL), 0); }
	void TearDown() override { fprop_global_destroy(&p); }
	/* Sets the global count exactly (the aging reads the exact sum). */
	void set_global(s64 v) { percpu_counter_set(&p.events, v); }
	s64 global() { return percpu_counter_sum(&p.events); }
	struct fprop_global p;
};

TEST_F(Fprop, FreshGlobalHasOneEventAndDoesNotAge)
{
	EXPECT_EQ(global(), 1);
	EXPECT_FALSE(fprop_new_period(&p, 1));
	EXPECT_EQ(p.period, 0u);
	set_global(0);
	EXPECT_FALSE(fprop_new_period(&p, 5));
}

TEST_F(Fprop, NewPeriodAgesTheGlobalCount)
{
	struct {
		s64 events;
		int periods;
		s64 left;
	} cases[] = {
		{ 1000, 1, 500 }, { 1000, 3, 125 }, { 1000, 63, 0 }, { 1000, 64, 0 },
		{ 1000, 100, 0 }, { 2, 1, 1 },      { 7, 2, 1 },
	};
	for (const auto &c : cases) {
		set_global(c.events);
		unsigned int before = p.period;
		EXPECT_TRUE(fprop_new_period(&p, c.periods)) << c.events << " >> " << c.periods;
		EXPECT_EQ(global(), c.left) << c.events << " >> " << c.periods;
		EXPECT_EQ(p.period, before + unsigned(c.periods));
	}
}

TEST_F(Fprop, SingleCountAgesByTheLag)
{
	struct {
		unsigned long events;
		unsigned int lag;
		unsigned long aged;
	} cases[] = {
		{ 12, 0, 12 }, { 12, 1, 6 }, { 12, 2, 3 }, { 12, 63, 0 }, { 12, 64, 0 }, { 12, 1000, 0 },
		{ ~0UL, 63, 1 },
	};
	for (const auto &c : cases) {
		struct fprop_local_single pl;
		ASSERT_EQ(fprop_local_init_single(&pl), 0);
		p.period = 5000;
		pl.period = p.period - c.lag;
		pl.events = c.events;
		set_global(1L << 40);
		unsigned long num, den;
		fprop_fraction_single(&p, &pl, &num, &den);
		EXPECT_EQ(num, c.aged) << c.events << " lag " << c.lag;
		EXPECT_EQ(pl.period, p.period);
		fprop_local_destroy_single(&pl);
	}
}

TEST_F(Fprop, PercpuCountAgesByTheLag)
{
	struct {
		s64 events;
		unsigned int lag;
		s64 aged;
	} cases[] = {
		{ 12, 2, 3 }, { 12, 64, 0 }, { 100000, 1, 50000 }, { 100000, 10, 97 },
	};
	for (const auto &c : cases) {
		struct fprop_local_percpu pl;
		ASSERT_EQ(fprop_local_init_percpu(&pl, GFP_KERNEL), 0);
		percpu_counter_set(&pl.events, c.events);
		p.period = 70;
		pl.period = p.period - c.lag;
		set_global(1L << 40);
		unsigned long num, den;
		fprop_fraction_percpu(&p, &pl, &num, &den);
		EXPECT_EQ(percpu_counter_sum(&pl.events), c.aged) << c.events << " lag " << c.lag;
		fprop_local_destroy_percpu(&pl);
	}
}

TEST_F(Fprop, FractionIsNeverAboveOneNorOverZero)
{
	struct {
		unsigned long local;
		s64 global;
		unsigned long num, den;
	} cases[] = {
		{ 0, 0, 0, 1 },    /* nothing yet */
		{ 0, -3, 0, 1 },   /* counter error below zero */
		{ 10, 5, 10, 10 }, /* counter error: local ahead of global */
		{ 10, 10, 10, 10 },
		{ 3, 12, 3, 12 },
	};
	for (const auto &c : cases) {
		struct fprop_local_single pl;
		fprop_local_init_single(&pl);
		pl.events = c.local;
		set_global(c.global);
		unsigned long num = 99, den = 99;
		fprop_fraction_single(&p, &pl, &num, &den);
		EXPECT_EQ(num, c.num) << c.local << "/" << c.global;
		EXPECT_EQ(den, c.den) << c.local << "/" << c.global;
	}
}

TEST_F(Fprop, EventsCountAndShareOut)
{
	struct fprop_local_single a, b;
	fprop_local_init_single(&a);
	fprop_local_init_single(&b);
	for (int i = 0; i < 300; i++)
		__fprop_inc_single(&p, &a);
	for (int i = 0; i < 100; i++)
		__fprop_inc_single(&p, &b);
	unsigned long num, den;
	fprop_fraction_single(&p, &a, &num, &den);
	/* The global total is read without folding in the per-processor batches. */
	EXPECT_EQ(num, 300u);
	EXPECT_LE(den, 401u);
	EXPECT_GT(den, 401u - unsigned(percpu_counter_batch));
	/* One period later both halve, the type lazily on its next read. */
	ASSERT_TRUE(fprop_new_period(&p, 1));
	fprop_fraction_single(&p, &b, &num, &den);
	EXPECT_EQ(num, 50u);
	EXPECT_LE(den, 200u);
	EXPECT_GT(den, 200u - unsigned(percpu_counter_batch));
	EXPECT_EQ(global(), 200) << "401 halved, from the exact sum";
}

TEST_F(Fprop, IncMaxDropsOnlyAboveTheLimit)
{
	struct {
		int max_frac;
		bool may_drop;
	} cases[] = {
		{ 1024, false }, { 5000, false }, { -1, false }, { -1024, false }, { 512, true },
	};
	for (const auto &c : cases) {
		struct fprop_local_percpu mine, other;
		ASSERT_EQ(fprop_local_init_percpu(&mine, GFP_KERNEL), 0);
		ASSERT_EQ(fprop_local_init_percpu(&other, GFP_KERNEL), 0);
		set_global(0);
		for (int i = 0; i < 100; i++)
			__fprop_inc_percpu(&p, &other);
		for (int i = 0; i < 1000; i++)
			__fprop_inc_percpu_max(&p, &mine, c.max_frac);
		s64 got = percpu_counter_sum(&mine.events);
		if (c.may_drop) {
			/*
			 * Counted until it reached about half of all events, then
			 * held there: exactly 101 of 201 but for the per-processor
			 * batches the shared totals may lag by (one processor here).
			 */
			s64 slack = 8 * (1 + 63 - __builtin_clzl(nr_cpu_ids)) + percpu_counter_batch;
			EXPECT_GE(got, 101 - slack) << c.max_frac;
			EXPECT_LE(got, 101 + slack) << c.max_frac;
		} else {
			EXPECT_EQ(got, 1000) << c.max_frac;
		}
		fprop_local_destroy_percpu(&mine);
		fprop_local_destroy_percpu(&other);
	}
}

TEST_F(Fprop, PercpuInitFailure)
{
	struct fprop_local_percpu pl;
	host_percpu_fail_next(1);
	EXPECT_EQ(fprop_local_init_percpu(&pl, GFP_KERNEL), -ENOMEM);
	struct fprop_global g;
	host_percpu_fail_next(1);
	EXPECT_EQ(fprop_global_init(&g, GFP_KERNEL), -ENOMEM);
}

} // namespace
