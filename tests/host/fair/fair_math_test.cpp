/*
 * Fair-class arithmetic checked against independent references: 128-bit
 * exact division for the weight division, the y^n series (y^32 = 1/2)
 * computed in double precision for the load-average decay, and the shares
 * of a period for slices.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>

#include "fair_env.h"

using fair_env::nice_weight;

namespace {

const double Y = std::pow(0.5, 1.0 / 32.0);

TEST(FairWeights, InverseTableIsTwoToThe32OverWeight)
{
	for (int i = 0; i < 40; i++) {
		uint64_t w = (uint64_t)sched_prio_to_weight[i];
		uint64_t product = w * sched_prio_to_wmult[i];
		/* Rounded to the nearest integer: within one weight of 2^32. */
		EXPECT_LE(product > (1ULL << 32) ? product - (1ULL << 32) : (1ULL << 32) - product, w)
			<< "nice " << i - 20;
	}
	EXPECT_EQ(sched_prio_to_weight[20], 1024);
	EXPECT_EQ(sched_prio_to_wmult[20], 4194304u);
}

TEST(FairWeights, EachNiceStepIsAboutAQuarter)
{
	for (int i = 1; i < 40; i++) {
		double ratio = (double)sched_prio_to_weight[i - 1] / sched_prio_to_weight[i];
		EXPECT_GT(ratio, 1.19) << "nice " << i - 20;
		EXPECT_LT(ratio, 1.31) << "nice " << i - 20;
	}
}

struct CalcCase {
	uint64_t delta;
	unsigned long weight;
	unsigned long lw_weight;
};

TEST(FairCalcDelta, MatchesExactDivisionWithinInverseError)
{
	const CalcCase cases[] = {
		{ 1000000, NICE_0_LOAD, NICE_0_LOAD },
		{ 6000000, NICE_0_LOAD, nice_weight(-3) },
		{ 6000000, nice_weight(-3), nice_weight(0) + nice_weight(-3) },
		{ 6000000, nice_weight(5), nice_weight(0) + nice_weight(-3) + nice_weight(5) },
		{ 1, NICE_0_LOAD, nice_weight(19) },
		{ 1000000000000ULL, nice_weight(-20), nice_weight(19) },
		{ 1000000000000ULL, nice_weight(19), nice_weight(-20) },
		{ 123456789, nice_weight(-20), 40 * nice_weight(-20) },
		{ 0xFFFFFFFFFFULL, NICE_0_LOAD, 8 * NICE_0_LOAD },
		/* A group weight that does not fit 32 bits unscaled after the multiply. */
		{ 987654321, scale_load(262144UL), nice_weight(0) },
	};
	for (const CalcCase &c : cases) {
		struct load_weight lw = { c.lw_weight, 0 };
		uint64_t got = __calc_delta(c.delta, c.weight, &lw);
		unsigned __int128 exact = (unsigned __int128)c.delta * c.weight / c.lw_weight;
		/* Truncations only ever round down; the inverse is exact to ~1/inv. */
		double tol = (double)exact * (1.0 / lw.inv_weight + 1e-9) + 1.0;
		EXPECT_LE(got, (uint64_t)exact) << c.delta << " " << c.weight << " " << c.lw_weight;
		EXPECT_LE((double)((uint64_t)exact - got), tol) << c.delta << " " << c.weight << " " << c.lw_weight;
	}
}

TEST(FairCalcDelta, ComputesAndCachesTheInverse)
{
	struct {
		unsigned long lw_weight;
		uint32_t inv;
	} const cases[] = {
		{ NICE_0_LOAD, 4194303u },               /* 0xFFFFFFFF / 1024 */
		{ nice_weight(-20), 0xFFFFFFFFu / 88761u },
		{ 0, 0xFFFFFFFFu },                      /* no weight at all */
		{ 1023, 0xFFFFFFFFu },                   /* unscaled weight 0 */
		{ scale_load(0xFFFFFFFFUL), 1u },        /* at or above 2^32 - 1 */
	};
	for (const auto &c : cases) {
		struct load_weight lw = { c.lw_weight, 0 };
		__calc_delta(1000, NICE_0_LOAD, &lw);
		EXPECT_EQ(lw.inv_weight, c.inv) << c.lw_weight;
	}
}

TEST(FairCalcDelta, UsesACachedInverseAsGiven)
{
	/* The table's nice-0 inverse (2^22) is exact; the recomputed one is one short. */
	struct load_weight table_form = { NICE_0_LOAD, 4194304u };
	struct load_weight computed = { NICE_0_LOAD, 0 };
	EXPECT_EQ(__calc_delta(1000000, NICE_0_LOAD, &table_form), 1000000u);
	EXPECT_EQ(__calc_delta(1000000, NICE_0_LOAD, &computed), 999999u);
	EXPECT_EQ(table_form.inv_weight, 4194304u);
}

TEST(FairCalcDelta, FairDeltaScalesByNiceZeroOverOwnWeight)
{
	struct sched_entity se = {};

	se.load.weight = NICE_0_LOAD;
	/* The nice-0 short cut multiplies nothing, so nothing can overflow. */
	EXPECT_EQ(calc_delta_fair(~0ULL >> 1, &se), ~0ULL >> 1);

	const int nices[] = { -20, -3, 1, 19 };
	for (int nice : nices) {
		se.load = { nice_weight(nice), 0 };
		double want = 6000000.0 * 1024 / sched_prio_to_weight[nice + 20];
		EXPECT_NEAR((double)calc_delta_fair(6000000, &se), want, want * 1e-4 + 1) << nice;
	}
}

TEST(FairPelt, DecayTableIsYToTheN)
{
	/* decay_load of 2^32 exposes the table entry itself. */
	EXPECT_EQ(decay_load(1ULL << 32, 1), 4202935002ULL);
	EXPECT_EQ(decay_load(1ULL << 32, 16), 3037000499ULL);
	EXPECT_EQ(decay_load(1ULL << 32, 31), 2194507416ULL);
	for (int n = 1; n < 32; n++) {
		uint64_t want = (uint64_t)(4294967295.0 * std::pow(Y, n));
		EXPECT_EQ(decay_load(1ULL << 32, n), want) << n;
	}
}

TEST(FairPelt, DecayLoadFollowsTheHalfLifeSeries)
{
	const uint64_t val = 1000000000000000ULL;
	const uint64_t periods[] = { 1, 5, 31, 32, 33, 63, 64, 100, 345, 1000, 1500 };
	for (uint64_t n : periods) {
		double want = (double)val * std::pow(0.5, (double)n / 32.0);
		EXPECT_NEAR((double)decay_load(val, n), want, want * 1e-6 + 2) << n;
	}
}

TEST(FairPelt, DecayLoadEdges)
{
	EXPECT_EQ(decay_load(12345, 0), 12345u);
	EXPECT_EQ(decay_load(~0ULL, 2016), 0u); /* shifted by 63 then decayed below one */
	EXPECT_EQ(decay_load(~0ULL, 2017), 0u);
	EXPECT_EQ(decay_load(~0ULL, 1ULL << 40), 0u);
	EXPECT_EQ(decay_load(0, 7), 0u);
}

TEST(FairPelt, RunnableContribIsTheSumOfTheSeries)
{
	EXPECT_EQ(__compute_runnable_contrib(0), 0u);
	EXPECT_EQ(__compute_runnable_contrib(1), 1002u);
	EXPECT_EQ(__compute_runnable_contrib(32), 23371u);
	EXPECT_EQ(__compute_runnable_contrib(345), (uint32_t)LOAD_AVG_MAX);
	EXPECT_EQ(__compute_runnable_contrib(100000), (uint32_t)LOAD_AVG_MAX);

	uint32_t prev = 0;
	for (uint64_t n = 1; n < 345; n++) {
		double want = 0;
		for (uint64_t i = 1; i <= n; i++)
			want += 1024 * std::pow(Y, (double)i);
		uint32_t got = __compute_runnable_contrib(n);
		EXPECT_NEAR(got, want, want * 0.003) << n;
		EXPECT_GE(got, prev) << n;
		prev = got;
	}
}

struct PeltFixture : ::testing::Test {
	struct sched_avg sa = {};
	struct cfs_rq q = {};

	static constexpr uint64_t PERIOD_NS = 1024 * 1024;

	/* Runs `periods` whole periods in steps of one period. */
	void run(uint64_t &now, uint64_t periods, unsigned long weight, int running, struct cfs_rq *rq)
	{
		for (uint64_t i = 0; i < periods; i++) {
			now += PERIOD_NS;
			__update_load_avg(now, &sa, weight, running, rq);
		}
	}
};

TEST_F(PeltFixture, LessThanOneUnitChangesNothing)
{
	sa = { 1000, 5000, 600, 17, 3, 2 };
	struct sched_avg before = sa;
	EXPECT_EQ(__update_load_avg(1000 + 1023, &sa, 1024, 1, nullptr), 0);
	EXPECT_EQ(std::memcmp(&sa, &before, sizeof(sa)), 0);
}

TEST_F(PeltFixture, ClockGoingBackOnlyRestamps)
{
	sa = { 5000, 5000, 600, 17, 3, 2 };
	EXPECT_EQ(__update_load_avg(4000, &sa, 1024, 1, nullptr), 0);
	EXPECT_EQ(sa.last_update_time, 4000u);
	EXPECT_EQ(sa.load_sum, 5000u);
	EXPECT_EQ(sa.util_sum, 600u);
	EXPECT_EQ(sa.period_contrib, 17u);
}

TEST_F(PeltFixture, BusyEntityConvergesToItsWeightAndFullUtilisation)
{
	uint64_t now = 0;
	run(now, 400, 1024, 1, nullptr);
	EXPECT_GE(sa.load_avg, 1000u);
	EXPECT_LE(sa.load_avg, 1024u);
	EXPECT_GE(sa.util_avg, 1000u);
	EXPECT_LE(sa.util_avg, 1024u);
}

TEST_F(PeltFixture, RunnableButWaitingAddsLoadNotUtilisation)
{
	uint64_t now = 0;
	run(now, 400, 2048, 0, nullptr);
	EXPECT_GE(sa.load_avg, 2000u);
	EXPECT_EQ(sa.util_avg, 0u);
}

TEST_F(PeltFixture, IdleHalvesEveryThirtyTwoPeriodsAndEndsAtZero)
{
	uint64_t now = 0;
	run(now, 400, 1024, 1, nullptr);
	unsigned long busy_load = sa.load_avg, busy_util = sa.util_avg;

	run(now, 32, 0, 0, nullptr);
	EXPECT_NEAR((double)sa.load_avg, busy_load / 2.0, busy_load * 0.03);
	EXPECT_NEAR((double)sa.util_avg, busy_util / 2.0, busy_util * 0.03);

	/* One update across more than 2016 periods. */
	now += 2100 * PERIOD_NS;
	EXPECT_EQ(__update_load_avg(now, &sa, 0, 0, nullptr), 1);
	EXPECT_EQ(sa.load_sum, 0u);
	EXPECT_EQ(sa.load_avg, 0u);
	EXPECT_EQ(sa.util_sum, 0u);
	EXPECT_EQ(sa.util_avg, 0u);
}

TEST_F(PeltFixture, QueueRunnableSumTracksTheSameSeries)
{
	uint64_t now = 0;
	run(now, 50, 1024, 1, &q);
	EXPECT_EQ(q.runnable_load_sum, sa.load_sum);
	EXPECT_EQ(q.runnable_load_avg, sa.load_avg);
	EXPECT_GT(q.runnable_load_avg, 0u);
}

TEST_F(PeltFixture, PartialPeriodsAccumulateUntilTheBoundary)
{
	/* A new entity: the first unit completes the pending period. */
	sa.period_contrib = 1023;
	EXPECT_EQ(__update_load_avg(1024, &sa, 1024, 1, nullptr), 1);
	EXPECT_EQ(sa.period_contrib, 0u);
	/* One unit of weight 1024, decayed by one period. */
	EXPECT_EQ(sa.load_sum, decay_load(1024, 1));

	/* 500 units stay inside the new period: no averages recomputed. */
	unsigned long avg = sa.load_avg;
	EXPECT_EQ(__update_load_avg(1024 + 500 * 1024, &sa, 1024, 1, nullptr), 0);
	EXPECT_EQ(sa.period_contrib, 500u);
	EXPECT_EQ(sa.load_sum, decay_load(1024, 1) + 500 * 1024);
	EXPECT_EQ(sa.load_avg, avg);
}

struct SliceFixture : ::testing::Test {
	struct cfs_rq q = {};
	struct sched_entity se[10] = {};

	void SetUp() override
	{
		fair_env::reset_tunables();
		init_cfs_rq(&q);
	}
	void TearDown() override { fair_env::reset_tunables(); }

	/* Counts the entity as queued (weights and counts only; no tree needed). */
	void queue(struct sched_entity *e, int nice)
	{
		e->load = { nice_weight(nice), 0 };
		e->on_rq = 1;
		update_load_add(&q.load, e->load.weight);
		q.nr_running++;
	}
};

TEST_F(SliceFixture, SlicesShareThePeriodByWeight)
{
	const int nices[] = { 0, -3, 5, 19 };
	double total = 0;
	for (int i = 0; i < 4; i++) {
		queue(&se[i], nices[i]);
		total += sched_prio_to_weight[nices[i] + 20];
	}
	for (int i = 0; i < 4; i++) {
		double want = 6000000.0 * sched_prio_to_weight[nices[i] + 20] / total;
		EXPECT_NEAR((double)sched_slice(&q, &se[i]), want, want * 1e-4 + 1) << nices[i];
	}
	/* The virtual slice of a heavy entity is shorter than its wall-clock one. */
	double vwant = (double)sched_slice(&q, &se[1]) * 1024 / 1991;
	EXPECT_NEAR((double)sched_vslice(&q, &se[1]), vwant, vwant * 1e-4 + 1);
}

TEST_F(SliceFixture, AnEntityNotYetQueuedIsCountedIn)
{
	queue(&se[0], 0);
	se[1].load = { nice_weight(0), 0 };
	/* Two equal entities over one 6 ms period. */
	EXPECT_NEAR((double)sched_slice(&q, &se[1]), 3000000.0, 3000000 * 1e-4);
	EXPECT_EQ(q.load.weight, NICE_0_LOAD); /* the queue itself is untouched */
}

TEST_F(SliceFixture, PeriodStretchesBeyondTheLatencyCount)
{
	struct {
		int entities;
		double period;
	} const cases[] = { { 1, 6000000 }, { 8, 6000000 }, { 9, 6750000 }, { 10, 7500000 } };
	for (const auto &c : cases) {
		SetUp();
		for (int i = 0; i < c.entities; i++)
			queue(&se[i], 0);
		EXPECT_EQ(__sched_period((unsigned long)c.entities), (uint64_t)c.period) << c.entities;
		double want = c.period / c.entities;
		EXPECT_NEAR((double)sched_slice(&q, &se[0]), want, want * 1e-4 + 1) << c.entities;
	}
}

TEST(FairTunables, FactorFollowsScalingModeAndCpuCount)
{
	struct {
		unsigned int cpus;
		enum sched_tunable_scaling mode;
		unsigned int factor;
	} const cases[] = {
		{ 1, SCHED_TUNABLESCALING_LOG, 1 },    { 2, SCHED_TUNABLESCALING_LOG, 2 },
		{ 3, SCHED_TUNABLESCALING_LOG, 2 },    { 4, SCHED_TUNABLESCALING_LOG, 3 },
		{ 8, SCHED_TUNABLESCALING_LOG, 4 },    { 64, SCHED_TUNABLESCALING_LOG, 4 },
		{ 16, SCHED_TUNABLESCALING_NONE, 1 },  { 3, SCHED_TUNABLESCALING_LINEAR, 3 },
		{ 16, SCHED_TUNABLESCALING_LINEAR, 8 },
	};
	for (const auto &c : cases) {
		fair_env::set_online_cpus(c.cpus);
		sysctl_sched_tunable_scaling = c.mode;
		EXPECT_EQ(get_update_sysctl_factor(), c.factor) << c.cpus << " mode " << c.mode;
	}
	fair_env::reset_tunables();
}

TEST(FairTunables, UpdateScalesTheNormalisedValues)
{
	struct {
		unsigned int cpus;
		enum sched_tunable_scaling mode;
		unsigned int latency, min_gran, wakeup_gran;
	} const cases[] = {
		{ 1, SCHED_TUNABLESCALING_LOG, 6000000, 750000, 1000000 },
		{ 2, SCHED_TUNABLESCALING_LOG, 12000000, 1500000, 2000000 },
		{ 8, SCHED_TUNABLESCALING_LOG, 24000000, 3000000, 4000000 },
		{ 2, SCHED_TUNABLESCALING_NONE, 6000000, 750000, 1000000 },
	};
	for (const auto &c : cases) {
		fair_env::reset_tunables();
		fair_env::set_online_cpus(c.cpus);
		sysctl_sched_tunable_scaling = c.mode;
		sched_init_granularity();
		EXPECT_EQ(sysctl_sched_latency, c.latency) << c.cpus;
		EXPECT_EQ(sysctl_sched_min_granularity, c.min_gran) << c.cpus;
		EXPECT_EQ(sysctl_sched_wakeup_granularity, c.wakeup_gran) << c.cpus;
		EXPECT_EQ(sched_nr_latency, 8u);
	}
	fair_env::reset_tunables();
}

/*
 * A value written while fewer CPUs were online (or in another scaling mode)
 * is scaled again when CPUs come online: the product stays within the
 * files' bound of 1 s instead of passing INT_MAX or wrapping 32 bits (a
 * minimum granularity wrapped to 0 made the next write divide by zero).
 */
TEST(FairTunables, UpdateSaturatesAtTheFilesBound)
{
	struct {
		unsigned int cpus;
		enum sched_tunable_scaling mode;
		unsigned int normalized; /* all three normalised values */
	} const cases[] = {
		{ 4, SCHED_TUNABLESCALING_LINEAR, 1000000000 }, /* 4e9: past INT_MAX */
		{ 8, SCHED_TUNABLESCALING_LINEAR, 536870912 },  /* 8 x 2^29 wraps to 0 */
		{ 8, SCHED_TUNABLESCALING_LOG, 1000000000 },    /* 4e9 */
	};
	for (const auto &c : cases) {
		fair_env::reset_tunables();
		normalized_sysctl_sched_latency = c.normalized;
		normalized_sysctl_sched_min_granularity = c.normalized;
		normalized_sysctl_sched_wakeup_granularity = c.normalized;
		fair_env::set_online_cpus(c.cpus);
		sysctl_sched_tunable_scaling = c.mode;
		update_sysctl();
		EXPECT_EQ(sysctl_sched_latency, 1000000000u) << c.cpus << " mode " << c.mode;
		EXPECT_EQ(sysctl_sched_min_granularity, 1000000000u) << c.cpus << " mode " << c.mode;
		EXPECT_EQ(sysctl_sched_wakeup_granularity, 1000000000u) << c.cpus << " mode " << c.mode;
	}
	/* Below the bound the product is exact. */
	fair_env::reset_tunables();
	normalized_sysctl_sched_latency = 200000000;
	fair_env::set_online_cpus(4);
	sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LINEAR;
	update_sysctl();
	EXPECT_EQ(sysctl_sched_latency, 800000000u);
	fair_env::reset_tunables();
}

} // namespace
