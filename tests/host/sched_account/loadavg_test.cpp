/*
 * Load averages: the fixed-point decay against hand-worked values and a
 * double-precision reference, and the sampling windows (per-processor
 * folds, the two idle slots, catching up after a tick-less stretch) on a
 * fake run queue with a settable jiffies.
 */
#include <gtest/gtest.h>
#include <cmath>

#include "account_env.h"

namespace {

struct DecayCase {
	unsigned long load, exp, active, expected;
};

TEST(LoadDecay, OneStepTable)
{
	const DecayCase cases[] = {
		{ 0, EXP_1, FIXED_1, 164 },          /* rising from zero: 2048 * 164 / 2048 */
		{ 164, EXP_1, FIXED_1, 315 },        /* 164 + ceil(1884 * 164 / 2048) */
		{ FIXED_1, EXP_1, 0, 1884 },         /* falling: truncated, not rounded up */
		{ 1000, EXP_15, 0, 994 },            /* 2037000 / 2048 = 994.6 */
		{ FIXED_1, EXP_5, FIXED_1, FIXED_1 }, /* steady load stays put */
		{ 3 * FIXED_1, EXP_5, FIXED_1, 6076 }, /* (6144 * 2014 + 2048 * 34) / 2048 */
		{ 0, EXP_15, 0, 0 },
	};
	for (const DecayCase &c : cases)
		EXPECT_EQ(calc_load(c.load, c.exp, c.active), c.expected)
			<< "load " << c.load << " exp " << c.exp << " active " << c.active;
}

TEST(LoadDecay, OneRunnableTaskApproachesOneFromBelow)
{
	unsigned long load = 0;
	int samples = 0;

	while (load < FIXED_1 && samples < 1000) {
		unsigned long rise = ((FIXED_1 - load) * (FIXED_1 - EXP_1) + FIXED_1 - 1) / FIXED_1;
		unsigned long next = calc_load(load, EXP_1, FIXED_1);
		ASSERT_EQ(next, load + rise) << "sample " << samples;
		load = next;
		samples++;
	}
	EXPECT_EQ(load, FIXED_1);
	/* The rounding up lets a steady load actually be reached, within a few minutes. */
	EXPECT_LT(samples, 200);
}

TEST(LoadDecay, FixedPowerMatchesRealPower)
{
	const unsigned long factors[] = { EXP_1, EXP_5, EXP_15, FIXED_1, 1024 };
	for (unsigned long x : factors) {
		EXPECT_EQ(fixed_power_int(x, FSHIFT, 0), FIXED_1);
		EXPECT_EQ(fixed_power_int(x, FSHIFT, 1), x);
		for (unsigned int n = 2; n <= 64; n++) {
			double real = FIXED_1 * std::pow((double)x / FIXED_1, n);
			double got = (double)fixed_power_int(x, FSHIFT, n);
			/*
			 * Each rounding is half a unit, but an early rounding of the
			 * factor is raised to the remaining power: the error grows with n.
			 */
			EXPECT_NEAR(got, real, 1.0 + 0.5 * n) << "x " << x << " n " << n;
		}
	}
	EXPECT_EQ(fixed_power_int(EXP_1, FSHIFT, 2), 1733ul); /* (1884^2 + 1024) >> 11 */
}

TEST(LoadDecay, BulkStepsEqualSingleStepsWhenIdle)
{
	/*
	 * With no active tasks, n steps at once stay within rounding of n
	 * single steps (each of which truncates by up to one unit).
	 */
	unsigned long single = 5 * FIXED_1;
	for (unsigned int n = 1; n <= 20; n++) {
		single = calc_load(single, EXP_5, 0);
		long bulk = (long)calc_load_n(5 * FIXED_1, EXP_5, 0, n);
		EXPECT_NEAR(bulk, (long)single, 2 * (long)n + 2) << "n " << n;
	}
}

TEST(LoadAvg, GetAvenrunOffsetAndShift)
{
	account_env::reset(1000);
	avenrun[0] = FIXED_1;
	avenrun[1] = 0;
	avenrun[2] = 3 * FIXED_1 / 2;
	unsigned long loads[3];

	get_avenrun(loads, 10, 0); /* the /proc/loadavg rounding */
	EXPECT_EQ(loads[0], 2058ul);
	EXPECT_EQ(loads[1], 10ul);
	EXPECT_EQ(loads[2], 3082ul);

	get_avenrun(loads, 0, 5); /* sysinfo's 16-bit fraction */
	EXPECT_EQ(loads[0], 65536ul);
	EXPECT_EQ(loads[1], 0ul);
	EXPECT_EQ(loads[2], 98304ul);
}

TEST(LoadAvg, FoldActiveCountsRunnableAndUninterruptible)
{
	account_env::reset(1000);
	struct rq *rq = &runqueues;

	rq->nr_running = 3;
	rq->nr_uninterruptible = 2;
	EXPECT_EQ(calc_load_fold_active(rq, 0), 5);
	EXPECT_EQ(rq->calc_load_active, 5);
	EXPECT_EQ(calc_load_fold_active(rq, 0), 0);  /* nothing changed since */
	rq->nr_running = 1;
	rq->nr_uninterruptible = 0;
	EXPECT_EQ(calc_load_fold_active(rq, 1), -5); /* a dying processor leaves itself out */
	EXPECT_EQ(rq->calc_load_active, 0);
}

TEST(LoadAvg, TickFoldsOncePerWindow)
{
	const unsigned long start = 1000;
	account_env::reset(start);
	struct rq *rq = &runqueues;
	rq->nr_running = 2;

	account_env::set_jiffies(start + LOAD_FREQ - 1);
	calc_global_load_tick(rq);
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 0);

	account_env::set_jiffies(start + LOAD_FREQ);
	calc_global_load_tick(rq);
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 2);
	EXPECT_EQ(rq->calc_load_update, start + 2 * LOAD_FREQ);

	rq->nr_running = 1;
	calc_global_load_tick(rq); /* same window: no second fold */
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 2);
}

TEST(LoadAvg, GlobalSampleWaitsTenTicksThenDecays)
{
	const unsigned long start = 5000;
	account_env::reset(start);
	unsigned long window = start + LOAD_FREQ;
	atomic_long_set(&calc_load_tasks, 1);

	account_env::set_jiffies(window + 9);
	calc_global_load(0);
	EXPECT_EQ(avenrun[0], 0ul);
	EXPECT_EQ(calc_load_update, window);
	EXPECT_EQ(calc_load_idx, 0);

	account_env::set_jiffies(window + 10);
	calc_global_load(0);
	EXPECT_EQ(avenrun[0], 164ul);
	EXPECT_EQ(avenrun[1], 34ul);
	EXPECT_EQ(avenrun[2], 11ul);
	EXPECT_EQ(calc_load_update, window + LOAD_FREQ);
	EXPECT_EQ(calc_load_idx, 1);
}

TEST(LoadAvg, NegativeTotalCountsAsZero)
{
	account_env::reset(0);
	avenrun[0] = FIXED_1;
	atomic_long_set(&calc_load_tasks, -3);
	account_env::set_jiffies(LOAD_FREQ + 10);
	calc_global_load(0);
	EXPECT_EQ(avenrun[0], 1884ul);
}

TEST(LoadAvg, LongTicklessStretchCatchesUpInBulk)
{
	const unsigned long start = 100000;
	account_env::reset(start);
	unsigned long window = start + LOAD_FREQ;
	const unsigned long initial[3] = { 3 * FIXED_1, 2 * FIXED_1, FIXED_1 };
	const unsigned long exps[3] = { EXP_1, EXP_5, EXP_15 };
	for (int i = 0; i < 3; i++)
		avenrun[i] = initial[i];

	account_env::set_jiffies(window + 15010);
	calc_global_load(0);

	/* One ordinary step, then the eleven missed windows at once. */
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(avenrun[i], calc_load_n(calc_load(initial[i], exps[i], 0), exps[i], 0, 11))
			<< "average " << i;
	EXPECT_EQ(calc_load_update, window + 12 * LOAD_FREQ);
	EXPECT_EQ(calc_load_idx, 1);
	/* The next sample is in the future again. */
	EXPECT_TRUE(time_before((unsigned long)jiffies, calc_load_update + 10));
}

struct IdleCase {
	const char *what;
	long enter_offset;      /* jiffies at idle entry, relative to the window start */
	long folded_now;        /* calc_load_tasks after this window's sample */
	long folded_next;       /* ... and after the next window's */
};

TEST(LoadAvg, IdleEntryLandsInTheRightWindow)
{
	const IdleCase cases[] = {
		{ "before the window", -5, 0, 0 },
		{ "after the window began", 5, 2, 0 },
	};
	for (const IdleCase &c : cases) {
		const unsigned long start = 20000;
		account_env::reset(start);
		unsigned long window = start + LOAD_FREQ;
		struct rq *rq = &runqueues;

		/* Two tasks were counted earlier; both are gone when the processor idles. */
		rq->calc_load_active = 2;
		atomic_long_set(&calc_load_tasks, 2);
		rq->nr_running = 0;

		account_env::set_jiffies(window + c.enter_offset);
		calc_load_enter_idle();
		EXPECT_EQ(rq->calc_load_active, 0) << c.what;

		account_env::set_jiffies(window + 10);
		calc_global_load(0);
		EXPECT_EQ(atomic_long_read(&calc_load_tasks), c.folded_now) << c.what;

		account_env::set_jiffies(window + LOAD_FREQ + 10);
		calc_global_load(0);
		EXPECT_EQ(atomic_long_read(&calc_load_tasks), c.folded_next) << c.what;
		EXPECT_EQ(atomic_long_read(&calc_load_idle[0]) + atomic_long_read(&calc_load_idle[1]), 0)
			<< c.what;
	}
}

struct ExitCase {
	const char *what;
	long wake_offset;       /* jiffies at idle exit, relative to the window start */
	long next_fold_offset;  /* the run queue's next fold, relative to the window start */
};

TEST(LoadAvg, IdleExitSchedulesTheNextFold)
{
	const ExitCase cases[] = {
		{ "before the window", -100, 0 },
		{ "inside the fold window", 3, LOAD_FREQ },  /* already counted through the idle slot */
		{ "after the fold window", 10, 0 },          /* the tick folds at once */
	};
	for (const ExitCase &c : cases) {
		const unsigned long start = 30000;
		account_env::reset(start);
		unsigned long window = start + LOAD_FREQ;
		runqueues.calc_load_update = start - 7 * LOAD_FREQ; /* stale from before the idle stretch */

		account_env::set_jiffies(window + c.wake_offset);
		calc_load_exit_idle();
		EXPECT_EQ((long)(runqueues.calc_load_update - window), c.next_fold_offset) << c.what;
	}
}

} // namespace
