/*
 * Delay calibration over a simulated machine: one counter that both the
 * delay loop and the free-running timer advance (a loop costs one unit, a
 * timer read one unit), and a tick whose edges lie at chosen counter values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <asm/delay.h>
#include "../../../init/calibrate.h"
#include "host_unprefix.h"

namespace {

struct Machine {
	unsigned long t = 0;
	std::vector<unsigned long> edges; /* counter values where ticks 1, 2, ... begin */
	unsigned long tail = 1000;        /* tick length after the listed edges */
	bool timer_ok = true;
	unsigned long sibling_lpj = 0;

	void advance(unsigned long n)
	{
		t += n;
		auto passed = (unsigned long)(std::upper_bound(edges.begin(), edges.end(), t) - edges.begin());
		if (passed == edges.size() && !edges.empty())
			passed += (t - edges.back()) / tail;
		else if (edges.empty())
			passed = t / tail;
		jiffies = passed;
	}
};

Machine m;

/* Ticks of the given lengths from counter 0, then ticks of tail units. */
void set_ticks(const std::vector<unsigned long> &lengths, unsigned long tail)
{
	m = Machine();
	unsigned long at = 0;
	for (unsigned long len : lengths) {
		at += len;
		m.edges.push_back(at);
	}
	m.tail = tail;
	jiffies = 0;
}

/*
 * Each direct attempt waits out one tick and times the next two: attempt i
 * spans ticks 3i+1 and 3i+2. Two ticks totalling 2M-2 units give rate M
 * with unit-cost reads.
 */
void direct_schedule(const std::vector<unsigned long> &rates)
{
	std::vector<unsigned long> lengths = { 100 };
	for (unsigned long r : rates) {
		lengths.push_back(r - 1);
		lengths.push_back(r - 1);
		lengths.push_back(100);
	}
	set_ticks(lengths, 100);
}

void reset_calibration()
{
	preset_lpj = 0;
	lpj_fine = 0;
	cpu_loops_per_jiffy = 0;
	loops_per_jiffy = 4096;
	host_log_reset();
}

} // namespace

extern "C" {
volatile unsigned long jiffies;

void __delay(unsigned long loops) { m.advance(loops); }

int read_current_timer(unsigned long *timer_val)
{
	if (!m.timer_ok)
		return -1;
	m.advance(1);
	*timer_val = m.t;
	return 0;
}

unsigned long calibrate_delay_is_known(void) { return m.sibling_lpj; }
}

namespace {

TEST(CalibrateDirect, DropsTheFarthestExtremeUntilTheRestAgree)
{
	direct_schedule({ 1000, 1010, 1005, 1200, 1002 });
	host_log_reset();
	EXPECT_EQ(calibrate_delay_direct(), 1004ul);
	std::vector<HostLogLine> want = {
		{ 5, "calibrate_delay_direct() dropping max bogoMips estimate 3 = 1200" },
	};
	EXPECT_EQ(host_log().lines(), want);
}

TEST(CalibrateDirect, DropsALowOutlier)
{
	direct_schedule({ 1000, 1000, 1000, 1000, 800 });
	host_log_reset();
	EXPECT_EQ(calibrate_delay_direct(), 1000ul);
	std::vector<HostLogLine> want = {
		{ 5, "calibrate_delay_direct() dropping min bogoMips estimate 4 = 800" },
	};
	EXPECT_EQ(host_log().lines(), want);
}

TEST(CalibrateDirect, AgreeingMeasurementsAreAveraged)
{
	direct_schedule({ 5000, 5010, 4990, 5000, 5020 });
	EXPECT_EQ(calibrate_delay_direct(), 5004ul);
}

TEST(CalibrateDirect, FailsWithoutTwoGoodMeasurements)
{
	const std::vector<HostLogLine> failed = {
		{ 5, "calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy." },
		{ 5, "Probably due to long platform interrupts. Consider using \"lpj=\" boot option." },
	};

	/* Rates of 10: two units of read jitter are more than an eighth. */
	direct_schedule({ 10, 10, 1000, 10, 10 });
	host_log_reset();
	EXPECT_EQ(calibrate_delay_direct(), 0ul);
	EXPECT_EQ(host_log().lines(), failed);

	/* Two good ones that never agree: one is dropped, one is not enough. */
	direct_schedule({ 1000, 10, 1300, 10, 10 });
	host_log_reset();
	EXPECT_EQ(calibrate_delay_direct(), 0ul);
	std::vector<HostLogLine> want = { { 5, "calibrate_delay_direct() dropping max bogoMips estimate 2 = 1300" } };
	want.insert(want.end(), failed.begin(), failed.end());
	EXPECT_EQ(host_log().lines(), want);
}

TEST(CalibrateDirect, NoTimerNoMeasurement)
{
	direct_schedule({ 1000, 1000, 1000, 1000, 1000 });
	m.timer_ok = false;
	EXPECT_EQ(calibrate_delay_direct(), 0ul);
	EXPECT_EQ(m.t, 0ul);
}

/* Within the search's precision below the true tick length. */
void expect_converged(unsigned long lpj, unsigned long tick)
{
	EXPECT_LT(lpj, tick);
	EXPECT_GE(lpj, tick - 2 * (tick >> 8)) << tick;
}

TEST(CalibrateConverge, FindsTheLoopsOfOneTick)
{
	for (unsigned long tick : { 5000ul, 123457ul, 400000ul }) {
		set_ticks({ 77 }, tick);
		expect_converged(calibrate_delay_converge(), tick);
	}
}

TEST(CalibrateConverge, RestartsWhenTheFirstBoundWasFarTooLow)
{
	/* The tick the first stage times is short; every later one is long. */
	set_ticks({ 10, 20000 }, 300000);
	expect_converged(calibrate_delay_converge(), 300000);
}

/*
 * Only the first calibration of a boot prints: each case runs as the first
 * one in a fresh copy of this program.
 */
template <typename F>
void first_calibration(F body)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			reset_calibration();
			body();
			std::exit(::testing::Test::HasFailure() ? 1 : 0);
		},
		::testing::ExitedWithCode(0), "");
}

void expect_result(const std::string &line, unsigned long lpj)
{
	std::vector<HostLogLine> want = { { 6, line } };
	EXPECT_EQ(host_log().lines(), want);
	EXPECT_EQ(cpu_loops_per_jiffy, lpj);
	EXPECT_EQ(loops_per_jiffy, lpj);
}

TEST(CalibrateDelay, PresetValue)
{
	first_calibration([] {
		preset_lpj = 4000000;
		lpj_fine = 123;
		calibrate_delay();
		expect_result("Calibrating delay loop (skipped) preset value.. 2000.00 BogoMIPS (lpj=4000000)",
			      4000000);
	});
}

TEST(CalibrateDelay, AlreadyCalibratedThisCpu)
{
	first_calibration([] {
		cpu_loops_per_jiffy = 1234567;
		preset_lpj = 4000000;
		calibrate_delay();
		expect_result("Calibrating delay loop (skipped) already calibrated this CPU617.28 BogoMIPS (lpj=1234567)",
			      1234567);
	});
}

TEST(CalibrateDelay, TimerFrequency)
{
	first_calibration([] {
		lpj_fine = 8000004;
		calibrate_delay();
		expect_result("Calibrating delay loop (skipped), value calculated using timer frequency.. 4000.00 BogoMIPS (lpj=8000004)",
			      8000004);
	});
}

TEST(CalibrateDelay, SiblingValueIsSilent)
{
	first_calibration([] {
		m = Machine();
		m.sibling_lpj = 2500000;
		calibrate_delay();
		std::vector<HostLogLine> want = { { -1, "1250.00 BogoMIPS (lpj=2500000)" } };
		EXPECT_EQ(host_log().lines(), want);
		EXPECT_EQ(loops_per_jiffy, 2500000ul);
	});
}

TEST(CalibrateDelay, DirectMeasurement)
{
	first_calibration([] {
		direct_schedule({ 1000, 1010, 1005, 1200, 1002 });
		calibrate_delay();
		std::vector<HostLogLine> want = {
			{ 5, "calibrate_delay_direct() dropping max bogoMips estimate 3 = 1200" },
			{ 6, "Calibrating delay using timer specific routine.. 0.50 BogoMIPS (lpj=1004)" },
		};
		EXPECT_EQ(host_log().lines(), want);
		EXPECT_EQ(loops_per_jiffy, 1004ul);
	});
}

TEST(CalibrateDelay, LoopSearchWithoutATimer)
{
	first_calibration([] {
		set_ticks({ 50 }, 250000);
		m.timer_ok = false;
		calibrate_delay();
		ASSERT_EQ(host_log().lines().size(), 1u);
		EXPECT_EQ(host_log().lines()[0].text.rfind("Calibrating delay loop... 124.", 0), 0u)
			<< host_log().lines()[0].text;
		expect_converged(loops_per_jiffy, 250000);
		EXPECT_EQ(cpu_loops_per_jiffy, loops_per_jiffy);
	});
}

TEST(CalibrateDelay, OnlyTheFirstCalibrationPrints)
{
	first_calibration([] {
		lpj_fine = 1000000;
		calibrate_delay();
		host_log_reset();

		/* A second processor: the timer-frequency value is for the first one only. */
		cpu_loops_per_jiffy = 0;
		m = Machine();
		m.sibling_lpj = 999999;
		calibrate_delay();
		EXPECT_TRUE(host_log().lines().empty());
		EXPECT_EQ(loops_per_jiffy, 999999ul);

		/* Preset and already-calibrated values are taken silently too. */
		cpu_loops_per_jiffy = 0;
		preset_lpj = 777;
		calibrate_delay();
		EXPECT_EQ(loops_per_jiffy, 777ul);
		preset_lpj = 0;
		cpu_loops_per_jiffy = 555;
		calibrate_delay();
		EXPECT_EQ(loops_per_jiffy, 555ul);
		EXPECT_TRUE(host_log().lines().empty());
	});
}

} // namespace
