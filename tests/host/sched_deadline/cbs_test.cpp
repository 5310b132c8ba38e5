/*
 * Checks deadline-budget accounting as plain arithmetic: an entity or a bandwidth pool is built on
 * the stack, put into a chosen state, passed to the functions under test and compared with
 * hand-worked results. Time is passed in as an explicit now, so no case needs a clock. The entity
 * tests replenish a spent budget and decide at wakeup whether the old deadline may stay; the pool
 * tests admit and release bandwidth shares.
 */
#include <gtest/gtest.h>

#include "host_prefix.h"
#include "sched/dl.h"
#include "sched/dl_server.h"
#include "host_unprefix.h"

namespace {

constexpr u64 MS = 1000000;

// Sets only the static parameters; the remaining budget, the absolute deadline and the flags start
// at zero until a test fills them in.
struct sched_dl_entity params(u64 runtime, u64 deadline, u64 period)
{
	struct sched_dl_entity e {};
	e.dl_runtime = runtime;
	e.dl_deadline = deadline;
	e.dl_period = period;
	return e;
}

TEST(Cbs, ReplenishTable)
{
	// With 10 ms every 100 ms, a 25 ms overrun is paid back as -25, -15, -5, 5, which moves the
	// deadline three periods from 100 to 400 ms. In the lagged case one period only reaches 200
	// ms, still before now at 500 ms, so the deadline restarts at 500 + 30 = 530 ms with a full
	// budget.
	struct Case {
		const char *what;
		s64 runtime;       /* left when replenished */
		u64 deadline;      /* current absolute deadline */
		int yielded;
		u64 now;
		u64 want_deadline;
		s64 want_runtime;
		bool want_lagged;
	} cases[] = {
		{ "overrun by 2 ms: one period on, budget 8 ms",
		  -2 * (s64)MS, 100 * MS, 0, 101 * MS, 200 * MS, 8 * (s64)MS, false },
		{ "overrun by 25 ms: three periods on, budget 5 ms",
		  -25 * (s64)MS, 100 * MS, 0, 101 * MS, 400 * MS, 5 * (s64)MS, false },
		{ "exactly exhausted: one period on, full budget",
		  0, 100 * MS, 0, 100 * MS, 200 * MS, 10 * (s64)MS, false },
		{ "yielded with budget left: the rest is forfeited",
		  4 * (s64)MS, 100 * MS, 1, 99 * MS, 200 * MS, 10 * (s64)MS, false },
		{ "still in the past after paying back: fresh instance",
		  -1 * (s64)MS, 100 * MS, 0, 500 * MS, 530 * MS, 10 * (s64)MS, true },
		{ "budget left and not yielded: unchanged",
		  3 * (s64)MS, 100 * MS, 0, 90 * MS, 100 * MS, 3 * (s64)MS, false },
	};

	for (const Case &c : cases) {
		struct sched_dl_entity e = params(10 * MS, 30 * MS, 100 * MS);
		e.runtime = c.runtime;
		e.deadline = c.deadline;
		e.dl_yielded = c.yielded;
		// Set in every case so that the check below proves the flag is cleared, even when budget
		// and deadline stay unchanged.
		e.dl_throttled = 1;

		const struct dl_params own = dl_params_of(&e);
		bool lagged = dl_server_replenish(&e, &own, c.now);
		EXPECT_EQ(e.deadline, c.want_deadline) << c.what;
		EXPECT_EQ(e.runtime, c.want_runtime) << c.what;
		EXPECT_EQ(lagged, c.want_lagged) << c.what;
		EXPECT_EQ(e.dl_throttled, 0) << c.what;
		EXPECT_EQ(e.dl_yielded, 0) << c.what;
	}
}

TEST(Cbs, ReplenishFirstBoostTakesDonorParameters)
{
	/* A non-deadline task boosted by a deadline donor: no parameters of its own. */
	struct sched_dl_entity task {};
	const struct dl_params donor = { 5 * MS, 20 * MS, 50 * MS };

	// The zeroed deadline lies far behind now, yet the result is false: a first setup does not
	// count as lagging. The deadline becomes 1000 + 20 ms, with the donor's 5 ms as budget.
	EXPECT_FALSE(dl_server_replenish(&task, &donor, 1000 * MS));
	EXPECT_EQ(task.deadline, 1020 * MS);
	EXPECT_EQ(task.runtime, 5 * (s64)MS);
}

// The old deadline stays only if it has not passed and the remaining budget fits the time left at
// the reserved density. With 5 ms left and 1 ms to go, 1 x 10 is less than 30 x 5, so a new
// instance starts; equality keeps the old one.
TEST(Cbs, WakeupTable)
{
	/* Budget 10 ms, relative deadline 30 ms: a density of 1/3. */
	struct Case {
		const char *what;
		s64 runtime;
		u64 to_deadline; /* deadline - now, or 0 with past set */
		bool past;
		bool want_new_instance;
	} cases[] = {
		{ "5 ms left, 20 ms to go: 20 x 10 >= 30 x 5, keeps", 5 * (s64)MS, 20 * MS, false, false },
		{ "5 ms left, 1 ms to go: too dense, new instance", 5 * (s64)MS, 1 * MS, false, true },
		{ "10 ms left, 30 ms to go: exactly the density, keeps", 10 * (s64)MS, 30 * MS, false, false },
		{ "deadline already passed: new instance", 5 * (s64)MS, 5 * MS, true, true },
		{ "no budget left, time to go: keeps (throttling handles it)", 0, 10 * MS, false, false },
	};

	const u64 now = 1000 * MS;
	for (const Case &c : cases) {
		struct sched_dl_entity e = params(10 * MS, 30 * MS, 100 * MS);
		e.runtime = c.runtime;
		e.deadline = c.past ? now - c.to_deadline : now + c.to_deadline;

		// Saved first because the wakeup may overwrite it.
		u64 old_deadline = e.deadline;
		const struct dl_params own = dl_params_of(&e);
		dl_server_wakeup(&e, &own, now);
		if (c.want_new_instance) {
			EXPECT_EQ(e.deadline, now + 30 * MS) << c.what;
			EXPECT_EQ(e.runtime, 10 * (s64)MS) << c.what;
		} else {
			EXPECT_EQ(e.deadline, old_deadline) << c.what;
			EXPECT_EQ(e.runtime, c.runtime) << c.what;
		}
	}
}

TEST(Cbs, WakeupWithHoursLongParameters)
{
	/*
	 * Budget 2^42 ns (73 min) every 2^43 ns: a density of 1/2, whose
	 * cross products at microsecond granularity need more than 64 bits.
	 */
	const u64 budget = 1ULL << 42, period = 1ULL << 43;
	// In units of 1024 ns the first case compares 2^20 x 2^32 = 2^52 with 2^32 x 2^33 = 2^65. Cut
	// to 64 bits the second product would be 0, and the overly dense entity would seem to fit.
	struct Case {
		const char *what;
		s64 runtime;
		u64 to_deadline;
		bool want_new_instance;
	} cases[] = {
		{ "the whole budget a second before the deadline: too dense", (s64)budget, 1ULL << 30, true },
		{ "3/8 of the period left to use over the whole period: keeps", 3LL << 40, period, false },
		{ "half the period, exactly the density: keeps", (s64)budget, period, false },
	};

	const u64 now = 1000 * MS;
	for (const Case &c : cases) {
		struct sched_dl_entity e = params(budget, period, period);
		e.runtime = c.runtime;
		e.deadline = now + c.to_deadline;

		const struct dl_params own = dl_params_of(&e);
		// Asked before the wakeup, which may replace the very runtime and deadline being judged.
		EXPECT_EQ(dl_entity_overflow(&e, &own, now), c.want_new_instance) << c.what;
		dl_server_wakeup(&e, &own, now);
		EXPECT_EQ(e.deadline, c.want_new_instance ? now + period : now + c.to_deadline) << c.what;
		EXPECT_EQ(e.runtime, c.want_new_instance ? (s64)budget : c.runtime) << c.what;
	}
}

TEST(Cbs, ConstrainedNextPeriod)
{
	struct sched_dl_entity e = params(10 * MS, 30 * MS, 100 * MS);
	e.deadline = 130 * MS; /* released at 100 ms */
	EXPECT_TRUE(dl_is_constrained(&e));
	// The release time is 130 - 30 = 100 ms, and one period later is 200 ms.
	EXPECT_EQ(dl_next_period(&e), 200 * MS);

	struct sched_dl_entity implicit = params(10 * MS, 100 * MS, 100 * MS);
	EXPECT_FALSE(dl_is_constrained(&implicit));
}

// A change overflows when the total, less the old share and plus the new one, exceeds the limit
// times the number of cpus. The full pool reaches 891291 + 104857 = 996148, one above 996147. An
// old share the pool never held must not be credited: growing from a tenth to 996148 in an empty
// pool has to fail, although subtracting the tenth would make it appear to fit.
TEST(Cbs, AdmissionOverflowTable)
{
	const u64 bw = 996147;   /* 95% of 2^20: the default limit */
	const u64 tenth = 104857; /* 10 ms every 100 ms */
	struct Case {
		const char *what;
		u64 pool_bw, total, old_bw, new_bw;
		int cpus;
		bool want_overflow;
	} cases[] = {
		{ "a tenth into an empty pool", bw, 0, 0, tenth, 1, false },
		{ "ninety-five percent exactly fits", bw, 0, 0, bw, 1, false },
		{ "one unit more does not", bw, 0, 0, bw + 1, 1, true },
		{ "full pool on one cpu", bw, bw - tenth + 1, 0, tenth, 1, true },
		{ "same total fits on two cpus", bw, bw - tenth + 1, 0, tenth, 2, false },
		{ "replacing its own share by the same", bw, bw, tenth, tenth, 1, false },
		{ "unlimited pool never overflows", ~0ULL, ~0ULL - 5, 0, bw, 1, false },
		/* A pool built after the task was admitted elsewhere does not hold its share. */
		{ "shrinking a share the pool never held", bw, 0, tenth, tenth / 2, 1, false },
		{ "growing a share the pool never held", bw, 0, tenth, bw + 1, 1, true },
	};
	for (const Case &c : cases) {
		struct dl_bw pool {};
		pool.bw = c.pool_bw;
		pool.total_bw = c.total;
		EXPECT_EQ(dl_bw_overflows(&pool, c.cpus, c.old_bw, c.new_bw), c.want_overflow) << c.what;
	}
}

TEST(Cbs, ReleaseStopsAtAnEmptyPool)
{
	struct dl_bw pool {};
	pool.bw = 996147;
	pool.total_bw = 300;
	dl_bw_release(&pool, 100);
	EXPECT_EQ(pool.total_bw, 200u);
	/* More than the pool holds: it was admitted to an earlier pool. */
	dl_bw_release(&pool, 500);
	// The total stops at zero; 200 - 500 in unsigned arithmetic would wrap to a huge value and
	// make the pool look full.
	EXPECT_EQ(pool.total_bw, 0u);
}

} // namespace
