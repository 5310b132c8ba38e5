/*
 * The time-keeper across system sleep, with the counter and the persistent
 * clock faked: monotonic time never counts the sleep, realtime and boot time
 * do, measured by a non-stop counter or by the persistent clock (with its
 * drift correction), and the NMI-safe readers stay frozen while suspended.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tk_env.h"
#include "common/printk_host.h"

namespace {

constexpr s64 NS = 1000000000LL;
constexpr time64_t BOOT_REAL = 1700000000;

/* 1 GHz with mult exactly 2^24: conversions are exact, and 2^40 cycles overflow cycles * mult. */
struct clocksource clk = make_fake_clock("fake-1ghz-sleep", 1000000000, 24);

class Sleep : public testing::Test {
protected:
	void SetUp() override
	{
		clk.flags = 0;
		tk_boot(&clk, { BOOT_REAL, 0 });
		run_for(100 * NS + 400000000);	/* realtime BOOT_REAL + 100.4 s */

		/*
		 * The suspend step remembers the realtime-to-persistent difference
		 * from one sleep to the next, also across these tests: a first
		 * cycle against a far-off persistent clock (which injects nothing)
		 * makes every test's first sleep start from the same memory.
		 */
		suspend_at(BOOT_REAL - 100000);
		resume_at(BOOT_REAL - 100000);
		tk_env().pm_calls.clear();
		tk_env().slept.clear();
	}

	/* Time passes while the system runs: the counter moves and the tick catches up. */
	static void run_for(s64 ns)
	{
		fake_counter += (u64)ns;	/* 1 cycle per ns */
		update_wall_time();
	}

	static void suspend_at(time64_t persistent_sec)
	{
		tk_env().persistent = { persistent_sec, 0 };
		ASSERT_EQ(timekeeping_suspend(), 0);
		ASSERT_EQ(timekeeping_suspended, 1);
	}

	static void resume_at(time64_t persistent_sec)
	{
		tk_env().persistent = { persistent_sec, 0 };
		timekeeping_resume();
		ASSERT_EQ(timekeeping_suspended, 0);
	}
};

TEST_F(Sleep, PersistentClockSleepMovesRealtimeAndBootTimeNotMonotonic)
{
	const ktime_t mono = ktime_get(), boot = ktime_get_boottime();
	const unsigned int cws = live_tk().clock_was_set_seq;
	tk_env().pm_calls.clear();

	suspend_at(BOOT_REAL + 100);
	resume_at(BOOT_REAL + 130);

	/* The first sleep after a difference change is the persistent clock's whole 30 s. */
	EXPECT_EQ(ktime_get_real(), (BOOT_REAL + 130) * NS + 400000000);
	EXPECT_EQ(ktime_get(), mono);
	EXPECT_EQ(ktime_get_boottime(), boot + 30 * NS);
	EXPECT_TRUE(sleeptime_injected);
	EXPECT_TRUE(timekeeping_rtc_skipresume());
	EXPECT_TRUE(timekeeping_rtc_skipsuspend());
	EXPECT_NE(live_tk().clock_was_set_seq, cws);
	ASSERT_EQ(tk_env().slept.size(), 1u);
	EXPECT_EQ(tk_env().slept[0].tv_sec, 30);
	EXPECT_EQ(tk_env().slept[0].tv_nsec, 0);
	/* The shadow the tick works on has the sleep too: the next tick keeps it. */
	run_for(NS);
	EXPECT_EQ(ktime_get_real(), (BOOT_REAL + 131) * NS + 400000000);
	EXPECT_EQ(ktime_get(), mono + NS);

	const std::vector<std::string> order = {
		"tick_suspend", "clocksource_suspend", "clockevents_suspend", "clockevents_resume",
		"clocksource_resume", "touch_softlockup_watchdog", "tick_resume", "hrtimers_resume",
	};
	EXPECT_EQ(tk_env().pm_calls, order);
}

TEST_F(Sleep, NmiSafeReadersAreFrozenWhileSuspended)
{
	suspend_at(BOOT_REAL + 100);
	const u64 mono = ktime_get_mono_fast_ns(), raw = ktime_get_raw_fast_ns();
	fake_counter += 5 * NS;
	EXPECT_EQ(ktime_get_mono_fast_ns(), mono);
	EXPECT_EQ(ktime_get_raw_fast_ns(), raw);
	/* The tick does nothing while suspended. */
	update_wall_time();
	EXPECT_EQ(ktime_get_mono_fast_ns(), mono);

	resume_at(BOOT_REAL + 100);
	/* Back on the counter; monotonic and raw count on from where they stopped. */
	const u64 after = ktime_get_mono_fast_ns();
	EXPECT_EQ(after, mono);
	fake_counter += 1000;
	EXPECT_EQ(ktime_get_mono_fast_ns(), after + 1000);
	EXPECT_EQ(ktime_get_raw_fast_ns(), raw + 1000);
}

TEST_F(Sleep, NonStopCounterMeasuresTheSleepEvenPastMultOverflow)
{
	struct {
		const char *name;
		s64 sleep_ns;
	} cases[] = {
		{ "five seconds", 5 * NS },
		/* 2^41 cycles: cycles * mult overflows 64 bits, the two-part conversion does not. */
		{ "2^41 cycles", (s64)1 << 41 },
	};
	clk.flags = CS_FLAG_SUSPEND_NONSTOP;
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		const ktime_t mono = ktime_get(), real = ktime_get_real(), boot = ktime_get_boottime();
		tk_env().slept.clear();

		/* The persistent clock says nothing happened: the counter is believed instead. */
		suspend_at(BOOT_REAL + 100);
		fake_counter += (u64)c.sleep_ns;
		resume_at(BOOT_REAL + 100);

		EXPECT_TRUE(sleeptime_injected);
		EXPECT_EQ(ktime_get(), mono);
		EXPECT_EQ(ktime_get_real(), real + c.sleep_ns);
		EXPECT_EQ(ktime_get_boottime(), boot + c.sleep_ns);
		ASSERT_EQ(tk_env().slept.size(), 1u);
		EXPECT_EQ(timespec64_to_ns(&tk_env().slept[0]), c.sleep_ns);
	}
}

TEST_F(Sleep, PersistentClockBehindAtResumeInjectsNothing)
{
	const ktime_t real = ktime_get_real(), boot = ktime_get_boottime();
	suspend_at(BOOT_REAL + 100);
	resume_at(BOOT_REAL + 90);
	EXPECT_FALSE(sleeptime_injected);
	EXPECT_FALSE(timekeeping_rtc_skipresume());
	EXPECT_TRUE(tk_env().slept.empty());
	EXPECT_EQ(ktime_get_real(), real);
	EXPECT_EQ(ktime_get_boottime(), boot);
}

/*
 * The persistent clock counts whole seconds; the difference between realtime
 * and it survives every sleep instead of being pulled to whole seconds, also
 * after the clock was set away from it (a jump of two seconds or more).
 */
TEST_F(Sleep, DriftCorrectionKeepsRealtimeToPersistentDifference)
{
	time64_t p = BOOT_REAL + 100;
	auto cycle = [&p](const char *what, s64 diff) {
		SCOPED_TRACE(what);
		suspend_at(p);
		p += 30;
		resume_at(p);
		EXPECT_EQ(ktime_get_real() - p * NS, diff);
		/* Run on for less than the persistent clock's second. */
		run_for(250000000);
	};

	cycle("first", 400000000);
	for (int i = 0; i < 3; i++)
		cycle("again", 400000000);

	timespec64 ahead = { p + 80, 500000000 };
	ASSERT_EQ(do_settimeofday64(&ahead), 0);
	for (int i = 0; i < 3; i++)
		cycle("after the setting", 80 * NS + 500000000);
}

TEST_F(Sleep, RtcInjectionChecksTheDelta)
{
	const ktime_t mono = ktime_get(), real = ktime_get_real(), boot = ktime_get_boottime();
	const int cws = tk_env().clock_was_set_calls;

	struct timespec64 bad[] = { { -1, 0 }, { 0, 1000000000 }, { 0, -1 }, { KTIME_SEC_MAX, 0 } };
	for (auto &d : bad) {
		host_log_reset();
		timekeeping_inject_sleeptime64(&d);
		EXPECT_EQ(ktime_get_real(), real);
		EXPECT_EQ(ktime_get_boottime(), boot);
		const std::vector<std::string> lines = host_log_texts();
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0], "__timekeeping_inject_sleeptime: Invalid sleep delta value!");
	}
	EXPECT_TRUE(tk_env().slept.empty());

	struct timespec64 good = { 7, 250000000 };
	timekeeping_inject_sleeptime64(&good);
	EXPECT_EQ(ktime_get(), mono);
	EXPECT_EQ(ktime_get_real(), real + 7250000000LL);
	EXPECT_EQ(ktime_get_boottime(), boot + 7250000000LL);
	EXPECT_GT(tk_env().clock_was_set_calls, cws);
	ASSERT_EQ(tk_env().slept.size(), 1u);
}

} // namespace
