#include <gtest/gtest.h>

#include "host_prefix.h"
#include <varno/sched/clock.h>
#include <varno/ktime.h>
#include <varno/irqflags.h>
#include "sched/clock_internal.h"
#include "host_unprefix.h"
#include "common/manual_work_host.h"

/* The raw clock the scheduler clock is built on, driven by the tests. */
static u64 fake_raw_clock = 1000000;
extern "C" u64 sched_clock(void) { return fake_raw_clock; }
/* Global monotonic time: in these cases it runs with the raw clock. */
extern "C" ktime_t ktime_get(void) { return (ktime_t)fake_raw_clock; }
/* Time-keeping's suspend state and the soft-lockup watchdog's touches. */
extern "C" int timekeeping_suspended;
int timekeeping_suspended;
static int softlockup_touches;
extern "C" void touch_softlockup_watchdog_sched(void) { softlockup_touches++; }

namespace {

constexpr u64 TICK = 4000000;

TEST(SchedClockFilter, LocalReadTable)
{
	struct Case {
		const char *what;
		u64 tick_raw, tick_gtod, clock; /* state */
		u64 now;                        /* raw reading */
		u64 want;
	} cases[] = {
		{ "follows the raw clock within a tick", 1000, 50000, 50000, 3000, 52000 },
		{ "raw clock ran far ahead: capped one tick past the time of day",
		  1000, 50000, 50000, 1000 + 10 * TICK, 50000 + TICK },
		{ "raw clock went back: holds its last value", 9000, 50000, 58000, 2000, 58000 },
		{ "last value already past the cap: kept, not reduced",
		  1000, 50000, 50000 + 2 * TICK, 1000 + 3 * TICK, 50000 + 2 * TICK },
		{ "never below the time of day of the last tick", 1000, 80000, 10, 1000, 80000 },
	};
	for (const Case &c : cases) {
		struct sched_clock_data d { c.tick_raw, c.tick_gtod, c.clock };
		EXPECT_EQ(sched_clock_filter(&d, c.now), c.want) << c.what;
		EXPECT_EQ(d.clock, c.want) << c.what;
	}
}

TEST(SchedClockFilter, CouplingMovesTheEarlierClockUp)
{
	struct sched_clock_data mine { 0, 0, 5000 }, remote { 0, 0, 9000 };
	EXPECT_EQ(sched_clock_couple(&mine, &remote), 9000u);
	EXPECT_EQ(mine.clock, 9000u);
	EXPECT_EQ(remote.clock, 9000u);

	mine.clock = 12000;
	EXPECT_EQ(sched_clock_couple(&mine, &remote), 12000u);
	EXPECT_EQ(remote.clock, 12000u);
	EXPECT_EQ(mine.clock, 12000u);
}

/* One ordered story, since the clock's switches are global. */
TEST(SchedClock, StabilityLifecycle)
{
	/* Not running and not stable: reads 0. */
	EXPECT_EQ(sched_clock_cpu(0), 0u);
	EXPECT_EQ(local_clock(), 0u);

	/* A stability request before start-up is applied by sched_clock_init. */
	set_sched_clock_stable();
	EXPECT_FALSE(sched_clock_stable());
	sched_clock_init();
	EXPECT_TRUE(sched_clock_stable());
	fake_raw_clock = 7777777;
	EXPECT_EQ(sched_clock_cpu(0), 7777777u);
	EXPECT_EQ(sched_clock_cpu(3), 7777777u);

	/* Clearing goes through process context, and twice lowers the key once. */
	clear_sched_clock_stable();
	clear_sched_clock_stable();
	EXPECT_TRUE(sched_clock_stable());
	host_run_work();
	EXPECT_FALSE(sched_clock_stable());
	clear_sched_clock_stable();
	host_run_work();
	set_sched_clock_stable();
	EXPECT_TRUE(sched_clock_stable()) << "an extra lowering would need two raises";

	/* Unstable again: the filtered clock never goes backwards. */
	clear_sched_clock_stable();
	host_run_work();
	ASSERT_FALSE(sched_clock_stable());
	u64 before = local_clock();
	fake_raw_clock -= 5000;
	EXPECT_GE(local_clock(), before);

	/*
	 * Stable for a long stretch (no tick samples the filter meanwhile),
	 * then unstable: every processor's clock goes on from the raw
	 * readings handed out, not from the last tick before the stretch.
	 */
	set_sched_clock_stable();
	ASSERT_TRUE(sched_clock_stable());
	fake_raw_clock += 100ull * 1000000000ull;
	const u64 stable_reading = sched_clock_cpu(0);
	clear_sched_clock_stable();
	host_run_work();
	ASSERT_FALSE(sched_clock_stable());
	EXPECT_GE(local_clock(), stable_reading);
	EXPECT_GE(sched_clock_cpu(0), stable_reading);
	EXPECT_GE(sched_clock_cpu(2), stable_reading) << "another processor's clock";
	/* And it still follows the raw clock from there. */
	fake_raw_clock += 1000;
	EXPECT_EQ(sched_clock_cpu(0), stable_reading + 1000);
}

/* Back from a stretch without the clock (idle, a rate change): that time was no lockup. */
TEST(SchedClock, IdleWakeupTouchesTheSoftLockupWatchdog)
{
	struct Case {
		const char *what;
		int suspended;
		int touches;
	} cases[] = {
		{ "time-keeping running", 0, 1 },
		{ "time-keeping suspended: nothing to sample, nothing touched", 1, 0 },
	};
	for (const Case &c : cases) {
		timekeeping_suspended = c.suspended;
		softlockup_touches = 0;
		unsigned long flags;
		local_irq_save(flags);
		sched_clock_idle_wakeup_event(0);
		local_irq_restore(flags);
		EXPECT_EQ(softlockup_touches, c.touches) << c.what;
	}
	timekeeping_suspended = 0;
}

} // namespace
