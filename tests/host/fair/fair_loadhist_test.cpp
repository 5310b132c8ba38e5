/*
 * The per-CPU load history: missed-tick decay by index and the update of
 * the five averages, on a fake run queue.
 */
#include <gtest/gtest.h>
#include <cstring>

#include "fair_env.h"
#include "fair_rq_env.h"

#include "host_prefix.h"
#include <varno/jiffies.h>
#include "fair_lb.h"
#include "host_unprefix.h"

namespace {

using namespace fair_rq_env;

struct DecayCase {
	unsigned long load;
	unsigned long missed;
	int idx;
	unsigned long expect;
};

TEST(FairLoadHistory, MissedTickDecayByIndex)
{
	const DecayCase cases[] = {
		{ 1024, 0, 3, 1024 },  /* nothing missed */
		{ 1024, 1, 0, 0 },     /* index 0 keeps no history */
		{ 1024, 7, 1, 8 },     /* index 1 halves per tick */
		{ 1024, 8, 1, 0 },     /* ... and restarts after 8 */
		{ 1000, 1, 2, 750 },   /* 96/128 */
		{ 1000, 3, 2, 421 },   /* 96/128 then 72/128, rounded down at each step */
		{ 1000, 31, 2, 0 },    /* the product reaches 0 before the limit */
		{ 1000000, 32, 2, 0 }, /* index 2 restarts after 32 */
		{ 1000, 5, 3, 512 },   /* bits 0 and 2: 112/128 then 75/128 */
		{ 1000000, 63, 3, 120 }, /* just below the limit: still a little left */
		{ 1000000, 64, 3, 0 },
		{ 1000000, 127, 4, 256 },
		{ 1000000, 128, 4, 0 },
		{ 1000000, 2, 4, 875000 }, /* 112/128 */
	};
	for (const auto &c : cases)
		EXPECT_EQ(decay_load_missed(c.load, c.missed, c.idx), c.expect)
			<< "load " << c.load << " missed " << c.missed << " idx " << c.idx;
}

struct FairLoadHistoryFixture : ::testing::Test {
	struct rq *rq = nullptr;

	void SetUp() override
	{
		reset();
		rq = the_rq();
		std::memset(rq->cpu_load, 0, sizeof(rq->cpu_load));
		tick_stopped = 0;
	}
};

TEST_F(FairLoadHistoryFixture, RisingAverageReachesItsTarget)
{
	rq->cpu_load[1] = 9;
	cpu_load_update(rq, 10, 1);
	/* (9 + 10 + 1) / 2, not (9 + 10) / 2 */
	EXPECT_EQ(rq->cpu_load[1], 10UL);
	EXPECT_EQ(rq->cpu_load[0], 10UL);
	EXPECT_EQ(calls.avg_update, 1);
}

TEST_F(FairLoadHistoryFixture, SteadyLoadIsKept)
{
	for (int i = 0; i < 200; i++)
		cpu_load_update(rq, 2048, 1);
	for (int i = 0; i < CPU_LOAD_IDX_MAX; i++)
		EXPECT_EQ(rq->cpu_load[i], 2048UL) << "index " << i;
}

TEST_F(FairLoadHistoryFixture, LongIdlenessRestartsTheSlowIndexesFromZero)
{
	for (int i = 1; i < CPU_LOAD_IDX_MAX; i++)
		rq->cpu_load[i] = 1000000;
	/* 33 pending updates: 32 missed ticks plus this one, at load 0 while tickless. */
	cpu_load_update(rq, 0, 33);
	EXPECT_EQ(rq->cpu_load[1], 0UL);
	EXPECT_EQ(rq->cpu_load[2], 0UL);
	EXPECT_NE(rq->cpu_load[3], 0UL);
	EXPECT_NE(rq->cpu_load[4], 0UL);
}

TEST_F(FairLoadHistoryFixture, LoadHeldWhileTicklessCountsAsConstant)
{
	for (int i = 0; i < CPU_LOAD_IDX_MAX; i++)
		rq->cpu_load[i] = 1024;
	/* The CPU kept running one task with its tick stopped for 10 ticks. */
	cpu_load_update(rq, 1024, 11);
	for (int i = 0; i < CPU_LOAD_IDX_MAX; i++)
		EXPECT_EQ(rq->cpu_load[i], 1024UL) << "index " << i;
}

TEST_F(FairLoadHistoryFixture, ActiveUpdateCatchesUpMissedTicksWhenTickless)
{
	rq->cfs.runnable_load_avg = 0;
	rq->cpu_load[1] = 1024;
	rq->last_load_update_tick = jiffies - 4;

	tick_stopped = 1;
	cpu_load_update_active(rq);
	/* 3 missed ticks halve it three times, then the update at load 0 halves it once more. */
	EXPECT_EQ(rq->cpu_load[1], 64UL);
	EXPECT_EQ(rq->last_load_update_tick, jiffies);

	/* Same jiffy again: nothing pending, nothing changes. */
	cpu_load_update_active(rq);
	EXPECT_EQ(rq->cpu_load[1], 64UL);

	tick_stopped = 0;
	cpu_load_update_active(rq);
	EXPECT_EQ(rq->cpu_load[1], 32UL);
}

} // namespace
