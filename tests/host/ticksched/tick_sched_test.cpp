/*
 * Tickless idle on the fake machine: the jiffies catch-up, whether and how
 * far the tick stops, the switch to low-resolution tickless mode, the
 * restart and idle-tick accounting on idle exit, and the idle-time counters.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ticksched_env.h"

#include "host_prefix.h"
#include <asm/hardirq.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <varno/jiffies.h>
#include "host_unprefix.h"

using namespace tsenv;

namespace {

class TickSched : public ::testing::Test {
public:
	void SetUp() override { reset(); }

	/* The tick runs from sched_timer, as after the switch to high resolution. */
	void highres()
	{
		tick_setup_sched_timer();
		hrtimer_starts.clear();
	}
	ktime_t base() const { return last_jiffies_update; }
};

TEST_F(TickSched, DutyOwnerTickCatchesJiffiesUpByWholePeriods)
{
	struct Case {
		const char *name;
		ktime_t elapsed;            /* since the last jiffies update */
		std::vector<unsigned long> do_timer;
		ktime_t left;               /* time not yet accounted */
	} cases[] = {
		{ "short of a period", TICK - 1, {}, TICK - 1 },
		{ "exactly one", TICK, { 1 }, 0 },
		{ "twelve and a bit", 12 * TICK + 1000, { 12 }, 1000 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset();
		highres();
		ktime_t start = last_jiffies_update;
		unsigned long j0 = jiffies;
		now = start + c.elapsed;

		EXPECT_EQ(tick_sched_timer(&ts()->sched_timer), HRTIMER_RESTART);
		EXPECT_EQ(do_timer_calls, c.do_timer);
		EXPECT_EQ(now - last_jiffies_update, c.left);
		EXPECT_EQ(wall_updates, c.do_timer.empty() ? 0 : 1);
		EXPECT_EQ(jiffies - j0, c.do_timer.empty() ? 0 : c.do_timer[0]);
		if (!c.do_timer.empty())
			EXPECT_EQ(tick_next_period, last_jiffies_update + TICK);
		/* The timer moved to the first period boundary after now. */
		EXPECT_GT(hrtimer_get_expires(&ts()->sched_timer), now);
		EXPECT_LE(hrtimer_get_expires(&ts()->sched_timer), now + TICK);
	}
}

TEST_F(TickSched, FreeDutyGoesToTheFirstCpuThatTicksAndOnlyTheOwnerUpdates)
{
	highres();
	now += 3 * TICK;

	tick_do_timer_cpu = 1; /* another CPU's */
	tick_sched_timer(&ts()->sched_timer);
	EXPECT_TRUE(do_timer_calls.empty());

	tick_do_timer_cpu = TICK_DO_TIMER_NONE;
	run_as(2);
	tick_sched_timer(&ts()->sched_timer);
	EXPECT_EQ(tick_do_timer_cpu, 2);
	EXPECT_EQ(do_timer_calls, std::vector<unsigned long>{ 3 });
}

TEST_F(TickSched, IdleEntryStopsTheTickOnlyWhenNothingIsDueWithinAPeriod)
{
	struct Case {
		const char *name;
		std::function<void(TickSched *)> setup;
		int stopped;
		unsigned long calls, sleeps;
		ktime_t armed;      /* hrtimer start, 0: none */
		int duty_after;
		int reports = 0;    /* pending softirqs reported */
	} cases[] = {
		{ "timer in 3 ms keeps the tick", [](TickSched *t) { next_timer = (u64)(t->base() + 3000000); },
		  0, 1, 0, 0, 0 },
		{ "timer in 40 ms stops it 10 periods ahead",
		  [](TickSched *t) { next_timer = (u64)(t->base() + 10 * TICK); },
		  1, 1, 1, 1000 * TICK + 10 * TICK, TICK_DO_TIMER_NONE },
		{ "duty owner without timers sleeps at most the deferment and drops the duty",
		  [](TickSched *) {}, 1, 1, 1, 1000 * TICK + 1000000000, TICK_DO_TIMER_NONE },
		{ "another CPU's duty: nothing armed, tick timer cancelled",
		  [](TickSched *) { tick_do_timer_cpu = 3; }, 1, 1, 1, 0, 3 },
		{ "irq_work pending needs the next tick",
		  [](TickSched *) { irq_work_busy = true; }, 0, 1, 0, 0, 0 },
		{ "reschedule pending: no attempt",
		  [](TickSched *) { set_tsk_need_resched(current); }, 0, 0, 0, 0, 0 },
		{ "softirq pending: no attempt, reported",
		  [](TickSched *) { irq_stat.__softirq_pending = 1U << 3; }, 0, 0, 0, 0, 0, 1 },
		{ "CPU going down keeps the tick and hands the duty on",
		  [](TickSched *) { cpumask_clear_cpu(0, &__cpu_online_mask); },
		  0, 0, 0, 0, TICK_DO_TIMER_NONE },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset();
		highres();
		c.setup(this);
		int cancels = hrtimer_cancels;

		tick_nohz_idle_enter();

		EXPECT_EQ(ts()->tick_stopped, c.stopped);
		EXPECT_EQ(ts()->idle_calls, c.calls);
		EXPECT_EQ(ts()->idle_sleeps, c.sleeps);
		EXPECT_EQ(ts()->inidle, 1);
		EXPECT_EQ(ts()->idle_active, 1);
		EXPECT_EQ(tick_do_timer_cpu, c.duty_after);
		if (c.armed) {
			EXPECT_EQ(hrtimer_starts, std::vector<ktime_t>{ c.armed });
			EXPECT_EQ(ts()->idle_expires, c.armed);
		} else {
			EXPECT_TRUE(hrtimer_starts.empty());
		}
		if (c.stopped) {
			EXPECT_EQ(ts()->last_tick, 1001 * TICK); /* the tick that was due */
			EXPECT_EQ(load_enter_idle, 1);
			EXPECT_EQ(ts()->idle_jiffies, jiffies);
		}
		if (c.stopped && !c.armed) {
			EXPECT_EQ(ts()->idle_expires, KTIME_MAX);
			EXPECT_EQ(hrtimer_cancels, cancels + 1);
		}
		EXPECT_EQ(softirq_reports, c.reports);
		EXPECT_FALSE(arch_irqs_disabled_flags(host_eflags));
	}
}

TEST_F(TickSched, PeriodicCpuNeverStopsAndExpectsOneTick)
{
	next_timer = (u64)(base() + 100 * TICK);
	tick_nohz_idle_enter();
	EXPECT_EQ(ts()->tick_stopped, 0);
	EXPECT_EQ(ts()->idle_calls, 0u);
	EXPECT_EQ(tick_nohz_get_sleep_length(), TICK);
	tick_nohz_idle_exit();
	EXPECT_TRUE(idle_ticks_accounted.empty());
}

TEST_F(TickSched, FormerDutyOwnerKeepsTheDefermentBoundWhileNobodyHoldsIt)
{
	highres();
	tick_nohz_idle_enter(); /* owner: drops the duty, remembers it */
	EXPECT_EQ(ts()->do_timer_last, 1);
	EXPECT_EQ(tick_do_timer_cpu, TICK_DO_TIMER_NONE);

	/*
	 * An interrupt exit while still idle re-evaluates with the duty free:
	 * the bound stands, and the tick timer already set for it stays.
	 */
	hrtimer_starts.clear();
	int cancels = hrtimer_cancels;
	now += TICK;
	tick_nohz_irq_exit();
	EXPECT_TRUE(hrtimer_starts.empty());
	EXPECT_EQ(hrtimer_cancels, cancels);
	EXPECT_TRUE(hrtimer_is_queued(&ts()->sched_timer));
	EXPECT_EQ(hrtimer_get_expires(&ts()->sched_timer), base() + 1000000000);
}

TEST_F(TickSched, IdleExitRestartsOnTheGridAndAccountsTheTicksNotSeen)
{
	struct Case {
		const char *name;
		int ticks_during_stop; /* tick handler runs while stopped */
		std::vector<unsigned long> accounted;
	} cases[] = {
		{ "100 stopped jiffies", 0, { 100 } },
		{ "three ticks arrived meanwhile", 3, { 97 } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset();
		highres();
		tick_do_timer_cpu = 1;
		struct pt_regs regs = {};
		irq_regs = &regs;

		tick_nohz_idle_enter();
		ASSERT_EQ(ts()->tick_stopped, 1);
		for (int i = 0; i < c.ticks_during_stop; i++)
			EXPECT_EQ(tick_sched_timer(&ts()->sched_timer), HRTIMER_NORESTART);

		now += 100 * TICK + TICK / 2;
		hrtimer_starts.clear();
		tick_nohz_idle_exit();

		EXPECT_EQ(ts()->tick_stopped, 0);
		EXPECT_EQ(ts()->inidle, 0);
		EXPECT_EQ(ts()->idle_exittime, now);
		EXPECT_EQ(do_timer_calls, std::vector<unsigned long>{ 100 });
		EXPECT_EQ(idle_ticks_accounted, c.accounted);
		EXPECT_EQ(load_exit_idle, 1);
		/* Back on the old grid, at the first boundary after now. */
		EXPECT_EQ(hrtimer_starts, std::vector<ktime_t>{ 1000 * TICK + 101 * TICK });
	}
}

TEST_F(TickSched, TimerAlreadyDueWhileStoppedRestartsAtTheNextBoundary)
{
	highres();
	tick_do_timer_cpu = 1;
	next_timer = (u64)(base() + 10 * TICK);
	tick_nohz_idle_enter();
	ASSERT_EQ(ts()->tick_stopped, 1);

	/* An interrupt armed a timer that is due at once. */
	now += TICK + 1000;
	tick_irq_enter();
	next_timer = (u64)base();
	hrtimer_starts.clear();
	tick_nohz_irq_exit();

	EXPECT_EQ(ts()->tick_stopped, 1); /* only the idle exit clears it */
	EXPECT_EQ(hrtimer_starts, std::vector<ktime_t>{ 1000 * TICK + 2 * TICK });
	EXPECT_EQ(ts()->idle_sleeps, 1u);
}

/*
 * In high resolution the device carries every hrtimer of the CPU: its next
 * event may be another timer's that falls on the very instant the stopped
 * tick is wanted. The tick timer itself must be armed there, or the CPU's
 * wheel timers wait for nothing once that other timer is cancelled.
 */
TEST_F(TickSched, StoppedTickIsArmedUnlessItsOwnTimerAlreadyFiresThen)
{
	const ktime_t wanted = 1000 * TICK + 5 * TICK;
	struct Case {
		const char *name;
		bool tick_timer_there;      /* the tick timer already runs out at the wanted time */
		std::vector<ktime_t> starts;
	} cases[] = {
		{ "another hrtimer programmed the device for that instant", false, { wanted } },
		{ "the tick timer itself is set for it", true, {} },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset();
		highres();
		/* Another CPU's duty and no timer: the tick stops with its timer cancelled. */
		tick_do_timer_cpu = 3;
		next_timer = (u64)KTIME_MAX;
		tick_nohz_idle_enter();
		ASSERT_EQ(ts()->tick_stopped, 1);
		ASSERT_FALSE(hrtimer_is_queued(&ts()->sched_timer));
		if (c.tick_timer_there) {
			next_timer = (u64)wanted;
			tick_nohz_irq_exit();
			ASSERT_TRUE(hrtimer_is_queued(&ts()->sched_timer));
		}
		devs[0].ced.next_event = wanted;
		hrtimer_starts.clear();

		/* An interrupt armed a wheel timer due at that instant. */
		next_timer = (u64)wanted;
		tick_nohz_irq_exit();

		EXPECT_EQ(hrtimer_starts, c.starts);
		EXPECT_TRUE(hrtimer_is_queued(&ts()->sched_timer));
		EXPECT_EQ(hrtimer_get_expires(&ts()->sched_timer), wanted);
	}
}

TEST_F(TickSched, InterruptWhileStoppedUpdatesJiffiesButDoesNotRestart)
{
	highres();
	tick_do_timer_cpu = 1;
	tick_nohz_idle_enter();
	now += 7 * TICK;
	hrtimer_starts.clear();

	tick_irq_enter();

	EXPECT_EQ(do_timer_calls, std::vector<unsigned long>{ 7 });
	EXPECT_EQ(ts()->idle_waketime, now);
	EXPECT_EQ(ts()->idle_active, 0);
	EXPECT_EQ(ts()->idle_sleeptime, 7 * TICK);
	EXPECT_EQ(ts()->tick_stopped, 1);
	EXPECT_TRUE(hrtimer_starts.empty());
}

TEST_F(TickSched, SwitchToLowResTicklessModeOnlyWhenEverythingAllowsIt)
{
	struct Case {
		const char *name;
		bool notified, hres_clock, oneshot, nohz;
		int allow_nohz;
		int ret;
		enum tick_nohz_mode mode;
	} cases[] = {
		{ "no notification", false, true, true, true, 1, 0, NOHZ_MODE_INACTIVE },
		{ "clock source unfit", true, false, true, true, 1, 0, NOHZ_MODE_INACTIVE },
		{ "no one-shot device", true, true, false, true, 1, 0, NOHZ_MODE_INACTIVE },
		{ "high resolution may switch", true, true, true, true, 0, 1, NOHZ_MODE_INACTIVE },
		{ "nohz=off stays periodic", true, true, true, false, 1, 0, NOHZ_MODE_INACTIVE },
		{ "low-resolution tickless", true, true, true, true, 1, 0, NOHZ_MODE_LOWRES },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset();
		if (c.notified)
			tick_oneshot_notify();
		valid_for_hres = c.hres_clock;
		oneshot_available = c.oneshot;
		tick_nohz_enabled = c.nohz;

		EXPECT_EQ(tick_check_oneshot_change(c.allow_nohz), c.ret);
		EXPECT_EQ(ts()->nohz_mode, c.mode);
		EXPECT_EQ(ts()->check_clocks, 0ul);
		bool lowres = c.mode == NOHZ_MODE_LOWRES;
		EXPECT_EQ(switch_to_oneshot_calls, lowres ? 1 : 0);
		EXPECT_EQ(tick_nohz_active, lowres ? 1ul : 0ul);
		EXPECT_EQ(migration_updates, lowres ? 1 : 0);
		if (lowres)
			EXPECT_EQ(tick_programmed, std::vector<ktime_t>{ 1001 * TICK });
		/* Examined once per notification. */
		EXPECT_EQ(tick_check_oneshot_change(c.allow_nohz), 0);
	}
}

TEST_F(TickSched, LowResHandlerTicksEveryPeriodUntilStoppedThenProgramsTheTimer)
{
	tick_oneshot_notify();
	ASSERT_EQ(tick_check_oneshot_change(1), 0);
	struct clock_event_device *dev = tick_get_device(0)->evtdev;
	tick_programmed.clear();

	now += TICK + 5;
	tick_nohz_handler(dev);
	EXPECT_EQ(process_ticks, 1); /* no saved registers: kernel mode */
	EXPECT_EQ(tick_programmed, std::vector<ktime_t>{ 1002 * TICK });

	next_timer = (u64)(base() + 10 * TICK);
	tick_programmed.clear();
	tick_nohz_idle_enter();
	EXPECT_EQ(tick_programmed, std::vector<ktime_t>{ base() + 10 * TICK });
	EXPECT_TRUE(hrtimer_starts.empty());

	/* Re-evaluating to the same expiry leaves the device alone. */
	tick_programmed.clear();
	tick_nohz_irq_exit();
	EXPECT_TRUE(tick_programmed.empty());

	/* A tick that still arrives while stopped does not re-arm the period. */
	tick_nohz_handler(dev);
	EXPECT_TRUE(tick_programmed.empty());
	EXPECT_EQ(dev->next_event, KTIME_MAX);
}

TEST_F(TickSched, SkewTickStaggersTheCpusByHalfAPeriodShared)
{
	struct Case {
		int cpu, skew;
		ktime_t first;
	} cases[] = {
		{ 3, 1, 1000 * TICK + 3 * 500000 },
		{ 1, 1, 1000 * TICK + 500000 },
		{ 3, 0, 1001 * TICK },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.cpu * 10 + c.skew);
		reset();
		sched_skew_tick = c.skew;
		run_as(c.cpu);
		tick_setup_sched_timer();
		EXPECT_EQ(hrtimer_starts, std::vector<ktime_t>{ c.first });
		EXPECT_EQ(ts()->nohz_mode, NOHZ_MODE_HIGHRES);
		EXPECT_EQ(ts()->sched_timer.irqsafe, 1);
	}
}

TEST_F(TickSched, NohzOffHighResKeepsTheTimerButNeverGoesTickless)
{
	tick_nohz_enabled = false;
	tick_setup_sched_timer();
	EXPECT_EQ(hrtimer_starts.size(), 1u);
	EXPECT_EQ(ts()->nohz_mode, NOHZ_MODE_INACTIVE);
	EXPECT_EQ(tick_nohz_active, 0ul);

	tick_nohz_idle_enter();
	EXPECT_EQ(ts()->tick_stopped, 0);
	EXPECT_EQ(get_cpu_idle_time_us(0, nullptr), ~0ULL);
	tick_nohz_idle_exit();
}

TEST_F(TickSched, IdleAndIowaitTimeGrowWhileIdleAndSplitByWaiters)
{
	EXPECT_EQ(get_cpu_idle_time_us(0, nullptr), ~0ULL);
	EXPECT_EQ(get_cpu_iowait_time_us(0, nullptr), ~0ULL);

	highres();
	tick_nohz_idle_enter();
	now += 10000000; /* 10 ms idle */

	/* Read from outside: the running interval counts, nothing changes. */
	EXPECT_EQ(get_cpu_idle_time_us(0, nullptr), 10000u);
	EXPECT_EQ(get_cpu_iowait_time_us(0, nullptr), 0u);
	EXPECT_EQ(ts()->idle_sleeptime, 0);

	/* A task waiting for I/O on this CPU turns further idle time into I/O wait. */
	iowait_tasks = 1;
	EXPECT_EQ(get_cpu_idle_time_us(0, nullptr), 0u);
	EXPECT_EQ(get_cpu_iowait_time_us(0, nullptr), 10000u);
	u64 stamp = 0;
	now += 5000000;
	EXPECT_EQ(get_cpu_iowait_time_us(0, &stamp), 15000u);
	EXPECT_EQ(stamp, (u64)now / 1000);
	EXPECT_EQ(ts()->idle_entrytime, now);

	iowait_tasks = 0;
	now += 2000000;
	tick_nohz_idle_exit();
	EXPECT_EQ(ts()->idle_active, 0);
	EXPECT_EQ(get_cpu_idle_time_us(0, nullptr), 2000u);
	EXPECT_EQ(get_cpu_iowait_time_us(0, nullptr), 15000u);

	/* Busy time does not count. */
	now += 50000000;
	EXPECT_EQ(get_cpu_idle_time_us(0, nullptr), 2000u);
}

TEST_F(TickSched, CancellingADeadCpusTimerClearsItsRecord)
{
	highres();
	tick_nohz_idle_enter();
	tick_nohz_idle_exit();
	int cancels = hrtimer_cancels;

	tick_cancel_sched_timer(0);
	EXPECT_EQ(hrtimer_cancels, cancels + 1);
	EXPECT_EQ(ts()->nohz_mode, NOHZ_MODE_INACTIVE);
	EXPECT_EQ(ts()->idle_calls, 0u);
	EXPECT_EQ(ts()->sched_timer.base, nullptr);

	/* Never initialised: nothing to cancel. */
	tick_cancel_sched_timer(0);
	EXPECT_EQ(hrtimer_cancels, cancels + 1);
}

} // namespace
