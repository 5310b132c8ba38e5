/*
 * Per-entity load tracking arithmetic.
 *
 * Time is cut into periods of 1024 units of 1024 ns. The contribution of a
 * period k periods ago is weighted by y^k with y^32 = 1/2, so a sum never
 * exceeds LOAD_AVG_MAX per unit of weight. Full periods are folded with the
 * tables below: one update costs O(1) however long the entity was idle.
 */
#include <varno/types.h>
#include <varno/sched/fair_types.h>
#include "cfs.h"

/* y^n in 32-bit fixed point, truncated from (2^32 - 1) * y^n. */
static constexpr u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD] = {
	4294967295u, 4202935002u, 4112874772u, 4024744346u, 3938502374u, 3854108390u,
	3771522795u, 3690706838u, 3611622601u, 3534232977u, 3458501652u, 3384393093u,
	3311872528u, 3240905929u, 3171459998u, 3103502150u, 3037000499u, 2971923841u,
	2908241641u, 2845924020u, 2784941737u, 2725266178u, 2666869343u, 2609723833u,
	2553802832u, 2499080104u, 2445529971u, 2393127306u, 2341847523u, 2291666560u,
	2242560871u, 2194507416u,
};

/* Contribution of n full periods: sum of 1024 * y^i for i = 1..n. */
static constexpr u32 runnable_avg_yN_sum[LOAD_AVG_PERIOD + 1] = {
	0,     1002,  1982,  2941,  3880,  4798,  5697,  6576,  7437,  8279,  9103,
	9909,  10698, 11470, 12226, 12966, 13690, 14398, 15091, 15769, 16433, 17082,
	17718, 18340, 18949, 19545, 20128, 20698, 21256, 21802, 22336, 22859, 23371,
};

/* Contribution of 32 * k full periods: a[k] = a[k - 1] / 2 + 23371. */
static constexpr u32 __accumulated_sum_N32[] = {
	0,     23371, 35056, 40899, 43820, 45281,
	46011, 46376, 46559, 46650, 46696, 46719,
};

static_assert(sizeof(__accumulated_sum_N32) / sizeof(__accumulated_sum_N32[0]) == 12);
static_assert(runnable_avg_yN_sum[LOAD_AVG_PERIOD] == __accumulated_sum_N32[1]);

/* Beyond this many periods every 64-bit sum has been shifted to nothing. */
static constexpr u64 DECAY_ZERO_PERIODS = LOAD_AVG_PERIOD * 63;

static inline u64 mul_u64_u32_shr32(u64 a, u32 mul)
{
	return (u64)(((unsigned __int128)a * mul) >> 32);
}

extern "C" u64 decay_load(u64 val, u64 n)
{
	if (!n)
		return val;
	if (n > DECAY_ZERO_PERIODS)
		return 0;
	/* Whole half-lives are exact shifts; only the rest needs the table. */
	if (n >= LOAD_AVG_PERIOD) {
		val >>= n / LOAD_AVG_PERIOD;
		n %= LOAD_AVG_PERIOD;
	}
	return mul_u64_u32_shr32(val, runnable_avg_yN_inv[n]);
}

extern "C" u32 __compute_runnable_contrib(u64 n)
{
	if (n <= LOAD_AVG_PERIOD)
		return runnable_avg_yN_sum[n];
	if (n >= LOAD_AVG_MAX_N)
		return LOAD_AVG_MAX;

	u32 contrib = __accumulated_sum_N32[n / LOAD_AVG_PERIOD];
	n %= LOAD_AVG_PERIOD;
	contrib = (u32)decay_load(contrib, n);
	return contrib + runnable_avg_yN_sum[n];
}

/* An update that crosses at least one period boundary: the sums decay and the averages follow. */
extern "C" noinline int update_across_periods(u64 delta, struct sched_avg *sa, unsigned long weight,
					      int running, struct cfs_rq *cfs_rq)
{
	const u64 unit_scale = SCHED_CAPACITY_SCALE;
	u64 first = 1024 - sa->period_contrib;
	sa->period_contrib = 0;

	/* Finish the period that was in progress at full weight... */
	if (weight) {
		sa->load_sum += weight * first;
		if (cfs_rq)
			cfs_rq->runnable_load_sum += weight * first;
	}
	if (running)
		sa->util_sum += (u32)(first * unit_scale);

	delta -= first;
	u64 periods = delta / 1024;
	delta %= 1024;

	/* ...age everything, including that period, by the periods passed... */
	sa->load_sum = decay_load(sa->load_sum, periods + 1);
	if (cfs_rq)
		cfs_rq->runnable_load_sum = decay_load(cfs_rq->runnable_load_sum, periods + 1);
	sa->util_sum = (u32)decay_load((u64)sa->util_sum, periods + 1);

	/* ...and add the full periods that lie inside delta. */
	u32 contrib = __compute_runnable_contrib(periods);
	if (weight) {
		sa->load_sum += weight * contrib;
		if (cfs_rq)
			cfs_rq->runnable_load_sum += weight * contrib;
	}
	if (running)
		sa->util_sum += (u32)(contrib * unit_scale);

	/* The start of the new, unfinished period. */
	pelt_accumulate_partial(sa, weight, running, cfs_rq, delta);

	sa->load_avg = (unsigned long)(sa->load_sum / LOAD_AVG_MAX);
	if (cfs_rq)
		cfs_rq->runnable_load_avg = (unsigned long)(cfs_rq->runnable_load_sum / LOAD_AVG_MAX);
	sa->util_avg = sa->util_sum / LOAD_AVG_MAX;
	return 1;
}

/* Bring one average up to `now` (the inline pelt_update of cfs.h, for callers elsewhere). */
extern "C" int __update_load_avg(u64 now, struct sched_avg *sa, unsigned long weight, int running,
				 struct cfs_rq *cfs_rq)
{
	return pelt_update(now, sa, weight, running, cfs_rq);
}
