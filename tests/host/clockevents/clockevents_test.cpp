/*
 * The clock event layer: tick/nanosecond conversion, configuration from a
 * frequency, state changes and programming with the minimum-delta fallback.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ce_env.h"
#include "common/printk_host.h"

using namespace ce_env;

namespace {

// Checks the arithmetic and the state rules of a clock event device without any hardware. A test
// builds a FakeCe, sets its rate, limits and state by hand, makes one call into the layer and
// compares the return code, the device fields and what the fake recorded. The devices are never
// registered, so no tick takes part. The clock, the mult/shift to hand out and the broadcast
// answer are ce_env globals shared between tests, which is why SetUp() resets them. Warnings and
// log lines are part of the expected result, so a silent refusal and a loud one are told apart.
constexpr unsigned int PERIODIC = CLOCK_EVT_FEAT_PERIODIC;
constexpr unsigned int ONESHOT = CLOCK_EVT_FEAT_ONESHOT;

class ClockeventsTest : public ::testing::Test {
protected:
	void SetUp() override { reset(); }

	/* Takes every device the test used off the kernel's lists again. */
	void release(std::initializer_list<FakeCe *> devs)
	{
		tick_cleanup_dead_cpu(0);
		for (FakeCe *d : devs)
			if (!list_empty(&d->list))
				clockevents_unbind_device(d, 0);
	}
};

/* A device in one-shot mode, as the tick leaves it, for programming tests. */
FakeCe oneshot_dev(const char *name = "fake")
{
	FakeCe d(name, 100, ONESHOT, cpumask_of(0));
	// Written directly rather than through clockevents_switch_state(), so that ops is still empty
	// when the test begins.
	d.state_use_accessors = CLOCK_EVT_STATE_ONESHOT;
	return d;
}

struct Delta2nsCase {
	const char *what;
	unsigned long latch;
	u32 mult, shift;
	// True when the latch is the device's upper limit. Rounding then goes down if a nanosecond is
	// more than one tick, as 2001 ns would be too long for 3001 ticks at 1.5 ticks per ns (3001 /
	// 1.5 = 2000.67).
	bool ismax;
	u64 ns;
};

// The result is (latch << shift) / mult, rounded up in the usual case and never below 1000. In the
// overflow row 2^40 << 32 does not fit in 64 bits, so the largest u64 is divided instead: about
// 2^64 / 2^31, giving 2^33 - 1.
TEST_F(ClockeventsTest, Delta2nsRoundsUpClampsAndSaturates)
{
	const Delta2nsCase cases[] = {
		/* 100 MHz: one tick is 10 ns, but nothing below a microsecond is programmed. */
		{ "100MHz one tick", 1, 0x1999999A, 32, false, 1000 },
		/* 1 MHz with a truncated mult: 1000000 ns would convert back to 999 ticks. */
		{ "1MHz min", 1000, 4294967, 32, false, 1000001 },
		{ "1MHz max", 1000, 4294967, 32, true, 1000001 },
		/* 1.5 ticks per ns: rounding up the maximum would exceed the hardware limit. */
		{ "mult>1<<shift min", 3001, 3U << 30, 31, false, 2001 },
		{ "mult>1<<shift max", 3001, 3U << 30, 31, true, 2000 },
		/* The shift loses bits: the latch counts as the largest value. */
		{ "overflow", 1UL << 40, 1U << 31, 32, true, ~0ULL / (1ULL << 31) },
	};
	for (const Delta2nsCase &c : cases) {
		FakeCe d("d", 0, ONESHOT, cpumask_of(0));
		d.mult = c.mult;
		d.shift = c.shift;
		EXPECT_EQ(cev_delta2ns(c.latch, &d, c.ismax), c.ns) << c.what;
		// clockevent_delta2ns() converts as for a minimum, so it can only be compared on the rows
		// that are not maximums.
		if (!c.ismax)
			EXPECT_EQ(clockevent_delta2ns(c.latch, &d), c.ns) << c.what;
	}
	// Clamping and saturation are silent; only a zero mult warns.
	EXPECT_TRUE(host_warnings().empty());
}

TEST_F(ClockeventsTest, Delta2nsRoundTripNeverShortOfTheLatch)
{
	/* The PIT and a 25 MHz timer with mults from the tick range they need. */
	const struct {
		u32 mult, shift;
	} devs[] = { { 5124677, 32 }, { 107374183, 32 } };
	for (const auto &dv : devs) {
		FakeCe d("d", 0, ONESHOT, cpumask_of(0));
		d.mult = dv.mult;
		d.shift = dv.shift;
		for (unsigned long latch = 1; latch < 70000; latch += 997) {
			u64 ns = cev_delta2ns(latch, &d, false);
			// A result raised to the 1000 ns floor is not the smallest that fits. One PIT tick is
			// about 838 ns, and 999 ns still converts to 1 tick, so the second check below would
			// fail.
			if (ns == 1000)
				continue;
			EXPECT_GE((ns * d.mult) >> d.shift, latch) << latch;
			// One nanosecond less must fall short of the latch, which proves that the rounding
			// adds no more than needed.
			EXPECT_LT(((ns - 1) * d.mult) >> d.shift, latch) << latch;
		}
	}
}

TEST_F(ClockeventsTest, Delta2nsRepairsZeroMult)
{
	FakeCe d("d", 0, ONESHOT, cpumask_of(0));
	d.mult = 0;
	d.shift = 0;
	// The division needs a mult other than zero, so it is set to 1 in the device itself and stays
	// so. With shift 0 a tick is then one nanosecond, and 5000 ticks give 5000 ns.
	EXPECT_EQ(cev_delta2ns(5000, &d, false), 5000u);
	EXPECT_EQ(d.mult, 1u);
	EXPECT_EQ(host_warnings().size(), 1u);
}

struct ConfigCase {
	const char *what;
	unsigned int features;
	u32 freq;
	unsigned long min_ticks, max_ticks;
	u32 maxsec; /* 0: no configuration expected */
};

// The range in seconds is max_ticks / freq in whole seconds: 2^33 / 20000000 gives 429. A quotient
// of 0, as for 100 / 1000000, becomes 1. Above 600 it is cut to 600, but only if max_ticks exceeds
// 32 bits, hence the different results of the first two rows.
TEST_F(ClockeventsTest, ConfigChoosesConversionRange)
{
	const ConfigCase cases[] = {
		{ "32-bit counter at 1 Hz: no cap", ONESHOT, 1, 1, 0xffffffffUL, 0xffffffffU },
		{ "wide counter at 1 Hz: ten minutes", ONESHOT, 1, 1, 1UL << 33, 600 },
		{ "wide counter under ten minutes", ONESHOT, 20000000, 1, 1UL << 33, 429 },
		{ "short range: at least a second", ONESHOT, 1000000, 1, 100, 1 },
		{ "PIT", PERIODIC | ONESHOT, 1193182, 0xF, 0x7FFF, 1 },
		{ "periodic only: nothing computed", PERIODIC, 1193182, 0xF, 0x7FFF, 0 },
	};
	for (const ConfigCase &c : cases) {
		// calc_calls counts up across calls, so it has to start from zero for each row.
		reset();
		fake_mult = 5124677; /* about 1.19 ticks per microsecond */
		fake_shift = 32;
		FakeCe d("d", 0, c.features, cpumask_of(0));
		// The fake comes with a usable mult, so the conversion fields are cleared to show whether
		// the configuration wrote them.
		d.mult = 0;
		d.shift = 0;
		d.min_delta_ns = d.max_delta_ns = 0;
		d.min_delta_ticks = c.min_ticks;
		d.max_delta_ticks = c.max_ticks;
		clockevents_config(&d, c.freq);
		if (!c.maxsec) {
			EXPECT_EQ(calc_calls, 0) << c.what;
			EXPECT_EQ(d.mult, 0u) << c.what;
			EXPECT_EQ(d.max_delta_ns, 0u) << c.what;
			continue;
		}
		EXPECT_EQ(calc_calls, 1) << c.what;
		EXPECT_EQ(calc_from, 1000000000u) << c.what;
		EXPECT_EQ(calc_to, c.freq) << c.what;
		EXPECT_EQ(calc_maxsec, c.maxsec) << c.what;
		EXPECT_EQ(d.mult, fake_mult) << c.what;
		EXPECT_EQ(d.shift, fake_shift) << c.what;
		// The limits must come from the new mult and shift, so they are recomputed here from the
		// configured device. The minimum and the maximum differ in their rounding flag.
		EXPECT_EQ(d.min_delta_ns, cev_delta2ns(c.min_ticks, &d, false)) << c.what;
		EXPECT_EQ(d.max_delta_ns, cev_delta2ns(c.max_ticks, &d, true)) << c.what;
	}
}

TEST_F(ClockeventsTest, ConfigOfPitGivesItsKnownLimits)
{
	/* 1193182 Hz: ns -> ticks is ns * 1193182 / 10^9. */
	fake_mult = 5124677;
	// 1193182 * 2^32 / 10^9 is 5124677.67; the mult above is that with the fraction dropped.
	fake_shift = 32;
	FakeCe d("pit", 0, PERIODIC | ONESHOT, cpumask_of(0));
	d.min_delta_ticks = 0xF;
	d.max_delta_ticks = 0x7FFF;
	clockevents_config(&d, 1193182);
	/* 15 ticks are 12571.4 ns, 0x7fff ticks 27461862.5 ns; the truncated mult adds a little. */
	EXPECT_EQ(d.min_delta_ns, 12572u);
	// Even the maximum is rounded up here, because mult is below 1 << shift. The extra nanosecond
	// is worth less than a tick, so the conversion back still gives 0x7FFF and not one tick more.
	EXPECT_EQ(d.max_delta_ns, 27461867u);
	EXPECT_EQ((d.max_delta_ns * d.mult) >> d.shift, 0x7FFFu);
}

TEST_F(ClockeventsTest, ConfigWithoutFrequencyWarnsAndKeepsDevice)
{
	FakeCe d("d", 0, ONESHOT, cpumask_of(0));
	d.max_delta_ticks = 100;
	u32 mult = d.mult;
	// The conversion range is max_delta_ticks divided by the frequency, so a zero frequency has to
	// be turned away before that division.
	clockevents_config(&d, 0);
	EXPECT_EQ(calc_calls, 0);
	EXPECT_EQ(d.mult, mult);
	EXPECT_EQ(host_warnings().size(), 1u);
}

struct StateCase {
	const char *what;
	unsigned int features;
	enum clock_event_state from, to;
	bool with_op;
	int op_ret;
	enum clock_event_state result;
	const char *op; /* operation expected to run, or nullptr */
};

// The state is stored only after the switch has succeeded; a missing feature or a failing
// operation leaves the old one. A missing operation is no obstacle to shutdown or one-shot mode,
// but stopping a one-shot device depends on it. A dummy device takes the new state with neither a
// feature check nor a call.
TEST_F(ClockeventsTest, SwitchStateRules)
{
	const auto D = CLOCK_EVT_STATE_DETACHED, S = CLOCK_EVT_STATE_SHUTDOWN,
		   P = CLOCK_EVT_STATE_PERIODIC, O = CLOCK_EVT_STATE_ONESHOT,
		   X = CLOCK_EVT_STATE_ONESHOT_STOPPED;
	const StateCase cases[] = {
		{ "same state: nothing", PERIODIC, P, P, true, 0, P, nullptr },
		{ "shutdown", PERIODIC, P, S, true, 0, S, "shutdown" },
		{ "detach calls shutdown", PERIODIC, P, D, true, 0, D, "shutdown" },
		{ "shutdown without op", PERIODIC, P, S, false, 0, S, nullptr },
		{ "periodic", PERIODIC, S, P, true, 0, P, "periodic" },
		{ "periodic unsupported", ONESHOT, S, P, true, 0, S, nullptr },
		{ "oneshot", ONESHOT, S, O, true, 0, O, "oneshot" },
		{ "oneshot unsupported", PERIODIC, S, O, true, 0, S, nullptr },
		{ "oneshot without op", ONESHOT, S, O, false, 0, O, nullptr },
		{ "operation fails", ONESHOT, S, O, true, -EIO, S, "oneshot" },
		{ "stop from oneshot", ONESHOT, O, X, true, 0, X, "stopped" },
		{ "stop without op fails", ONESHOT, O, X, false, 0, O, nullptr },
		{ "dummy: no operation", CLOCK_EVT_FEAT_DUMMY, S, P, true, 0, P, nullptr },
	};
	for (const StateCase &c : cases) {
		FakeCe d("d", 0, c.features, cpumask_of(0));
		d.state_use_accessors = c.from;
		d.state_op_ret = c.op_ret;
		if (!c.with_op) {
			d.set_state_shutdown = nullptr;
			d.set_state_oneshot = nullptr;
			d.set_state_oneshot_stopped = nullptr;
			d.set_state_periodic = nullptr;
		}
		clockevents_switch_state(&d, c.to);
		EXPECT_EQ(clockevent_get_state(&d), c.result) << c.what;
		// The recorded list must hold exactly this one operation, so a second call would fail the
		// row too.
		if (c.op)
			EXPECT_EQ(d.ops, std::vector<std::string>{ c.op }) << c.what;
		else
			EXPECT_TRUE(d.ops.empty()) << c.what;
	}
	// Refused switches in the table are silent, including the failed operation.
	EXPECT_TRUE(host_warnings().empty());
}

TEST_F(ClockeventsTest, StopOutsideOneshotWarnsWithState)
{
	FakeCe d("d", 0, PERIODIC | ONESHOT, cpumask_of(0));
	d.state_use_accessors = CLOCK_EVT_STATE_PERIODIC;
	clockevents_switch_state(&d, CLOCK_EVT_STATE_ONESHOT_STOPPED);
	EXPECT_EQ(clockevent_get_state(&d), CLOCK_EVT_STATE_PERIODIC);
	EXPECT_TRUE(d.ops.empty());
	ASSERT_EQ(host_warnings().size(), 1u);
	// 2 is the number of CLOCK_EVT_STATE_PERIODIC, the state the device was in and stays in.
	EXPECT_EQ(host_warnings()[0], "Current state: 2\n");
}

TEST_F(ClockeventsTest, OneshotWithZeroMultIsRepaired)
{
	FakeCe d("d", 0, ONESHOT, cpumask_of(0));
	d.mult = 0;
	d.state_use_accessors = CLOCK_EVT_STATE_SHUTDOWN;
	// Ticks are ns * mult >> shift, so a zero mult would turn any delta into zero ticks. The
	// switch repairs it before the device can be programmed.
	clockevents_switch_state(&d, CLOCK_EVT_STATE_ONESHOT);
	EXPECT_EQ(d.mult, 1u);
	EXPECT_EQ(host_warnings().size(), 1u);
}

TEST_F(ClockeventsTest, ShutdownForgetsTheEvent)
{
	FakeCe d = oneshot_dev();
	// A real expiry is put in first, so that KTIME_MAX afterwards can only come from the shutdown.
	d.next_event = now + 5;
	clockevents_shutdown(&d);
	EXPECT_EQ(clockevent_get_state(&d), CLOCK_EVT_STATE_SHUTDOWN);
	EXPECT_EQ(d.next_event, KTIME_MAX);
}

struct ProgramCase {
	const char *what;
	ktime_t offset; /* expiry relative to now */
	bool force;
	int rc;
	// Expected next_event relative to now. It is the requested expiry even if the delta was
	// clamped, except when a forced event falls back to the minimum delta and its new expiry is
	// stored.
	ktime_t next_event_offset;
	std::vector<unsigned long> ticks;
};

TEST_F(ClockeventsTest, ProgramEventClampsAndConverts)
{
	/* 500 MHz device (ticks = ns / 2), limits 1000 ns .. 1 ms. */
	const ProgramCase cases[] = {
		{ "in range", 10000, false, 0, 10000, { 5000 } },
		{ "below the minimum", 10, false, 0, 10, { 500 } },
		{ "beyond the maximum", 5000000, false, 0, 5000000, { 500000 } },
		{ "already passed", -5, false, -ETIME, -5, {} },
		{ "now", 0, false, -ETIME, 0, {} },
		{ "passed, forced: minimum delta", -5, true, 0, 1000, { 500 } },
	};
	// Clamping acts on the delta before it becomes ticks: 10 ns is raised to 1000 ns, or 500
	// ticks, and 5 ms is cut to 1 ms, or 500000 ticks. A passed expiry is stored in next_event
	// even though the call returns -ETIME.
	for (const ProgramCase &c : cases) {
		FakeCe d = oneshot_dev();
		d.max_delta_ns = 1000000;
		EXPECT_EQ(clockevents_program_event(&d, now + c.offset, c.force), c.rc) << c.what;
		EXPECT_EQ(d.next_event, now + c.next_event_offset) << c.what;
		EXPECT_EQ(d.programmed, c.ticks) << c.what;
	}
	EXPECT_TRUE(host_warnings().empty());
}

TEST_F(ClockeventsTest, ProgramEventSpecialStates)
{
	/* Shut down: the time is kept, the hardware left alone. */
	FakeCe off = oneshot_dev();
	off.state_use_accessors = CLOCK_EVT_STATE_SHUTDOWN;
	EXPECT_EQ(clockevents_program_event(&off, now + 10000, false), 0);
	EXPECT_EQ(off.next_event, now + 10000);
	EXPECT_TRUE(off.programmed.empty());

	/* Absolute-time devices get the expiry itself. */
	FakeCe abs = oneshot_dev();
	abs.features |= CLOCK_EVT_FEAT_KTIME;
	// An expiry in the past is accepted here, because no delta is computed that could be found
	// negative.
	EXPECT_EQ(clockevents_program_event(&abs, now - 7, false), 0);
	EXPECT_EQ(abs.programmed_ktime, std::vector<ktime_t>{ now - 7 });
	EXPECT_TRUE(abs.programmed.empty());

	/* Negative expiries are refused with a warning and change nothing. */
	FakeCe neg = oneshot_dev();
	// The expiry is absolute, so -1 is an invalid time rather than a late one, and force does not
	// rescue it.
	EXPECT_EQ(clockevents_program_event(&neg, -1, true), -ETIME);
	EXPECT_EQ(neg.next_event, KTIME_MAX);
	EXPECT_EQ(host_warnings().size(), 1u);

	/* Programming outside one-shot mode warns once but goes ahead. */
	host_log_reset();
	FakeCe per = oneshot_dev();
	per.state_use_accessors = CLOCK_EVT_STATE_PERIODIC;
	EXPECT_EQ(clockevents_program_event(&per, now + 10000, false), 0);
	EXPECT_EQ(per.programmed.size(), 1u);
	ASSERT_EQ(host_warnings().size(), 1u);
	EXPECT_EQ(host_warnings()[0], "Current state: 2\n");
}

TEST_F(ClockeventsTest, RefusalWithoutForceIsReturned)
{
	FakeCe d = oneshot_dev();
	d.refuse = 1;
	EXPECT_EQ(clockevents_program_event(&d, now + 10000, false), -ETIME);
	EXPECT_EQ(d.programmed.size(), 1u);
	// retries counts attempts at the minimum delta, and without force that path is not entered.
	EXPECT_EQ(d.retries, 0u);
}

TEST_F(ClockeventsTest, ForcedRefusalRetriesAtMinimum)
{
	FakeCe d = oneshot_dev();
	d.min_delta_ns = 3000;
	d.refuse = 2; /* the first try and one retry fail */
	EXPECT_EQ(clockevents_program_event(&d, now + 10000, true), 0);
	// 10000 ns is 5000 ticks for the first try; the two retries use the minimum, 3000 ns or 1500
	// ticks. The second retry is accepted, one failure short of the three that would raise
	// min_delta_ns.
	EXPECT_EQ(d.programmed, (std::vector<unsigned long>{ 5000, 1500, 1500 }));
	EXPECT_EQ(d.retries, 2u);
	// The stored expiry follows the retry, so the event comes earlier than the 10000 ns asked for.
	EXPECT_EQ(d.next_event, now + 3000);
	EXPECT_EQ(d.min_delta_ns, 3000u);
	EXPECT_TRUE(host_log_texts().empty());
}

TEST_F(ClockeventsTest, MinimumDeltaGrowsUntilGivingUp)
{
	FakeCe d = oneshot_dev("lapic");
	d.min_delta_ns = 3000;
	d.refuse = -1;
	// The expiry has already passed, so there is no first try at the requested time and the
	// minimum-delta attempts start at once.
	EXPECT_EQ(clockevents_program_event(&d, now - 1, true), -ETIME);
	EXPECT_EQ(d.next_event, KTIME_MAX);
	EXPECT_EQ(d.min_delta_ns, 4000000u);

	std::vector<std::string> expect;
	u64 v = 3000;
	while (v < 4000000) {
		// Follows the growth of the minimum: anything below 5000 jumps to 5000, then half is added
		// each time, with 4000000 as the ceiling. The failure at the ceiling ends the attempts.
		v = v < 5000 ? 5000 : std::min<u64>(v + (v >> 1), 4000000);
		expect.push_back("CE: lapic increased min_delta_ns to " + std::to_string(v) + " nsec");
	}
	// With this line the list is as long as the number of minimums tried: the initial 3000 and one
	// for each increase. The retry count below relies on that.
	expect.push_back("CE: Reprogramming failure. Giving up");
	EXPECT_EQ(host_log_texts(), expect);
	ASSERT_GE(expect.size(), 3u);
	EXPECT_EQ(expect[1], "CE: lapic increased min_delta_ns to 7500 nsec");
	EXPECT_EQ(expect[2], "CE: lapic increased min_delta_ns to 11250 nsec");
	/* Three attempts at every minimum, including the last one. */
	EXPECT_EQ(d.retries, 3 * (expect.size()));
}

TEST_F(ClockeventsTest, MinimumDeltaMessageWithoutName)
{
	FakeCe d = oneshot_dev();
	d.name = nullptr;
	d.min_delta_ns = 4000;
	// The third failed retry at 4000 ns raises the minimum to 5000, and the fifth call, the first
	// at the new value, is accepted.
	d.refuse = 4; /* the first try and three retries fail */
	EXPECT_EQ(clockevents_program_event(&d, now + 10000, true), 0);
	EXPECT_EQ(host_log_texts(), std::vector<std::string>{ "CE: ? increased min_delta_ns to 5000 nsec" });
	EXPECT_EQ(d.min_delta_ns, 5000u);
}

TEST_F(ClockeventsTest, MinimumDeltaStopsWhenShutDown)
{
	FakeCe d = oneshot_dev();
	// Any attempt on the hardware would fail, so a result of 0 shows that none was made.
	d.refuse = -1;
	d.state_use_accessors = CLOCK_EVT_STATE_SHUTDOWN;
	/* A forced expiry in the past on a stopped device needs no hardware at all. */
	EXPECT_EQ(clockevents_program_event(&d, now - 1, true), 0);
	EXPECT_TRUE(d.programmed.empty());
}

TEST_F(ClockeventsTest, UpdateFreqReconfiguresAndReprograms)
{
	fake_mult = 1U << 30; /* 0.25 ticks per ns */
	fake_shift = 32;

	FakeCe os = oneshot_dev();
	// At 0.25 ticks per ns this limit is 4 ms, so the pending 100000 ns are not clamped.
	os.max_delta_ticks = 1000000;
	os.min_delta_ticks = 1;
	os.next_event = now + 100000;
	EXPECT_EQ(clockevents_update_freq(&os, 250000000), 0);
	EXPECT_EQ(calc_to, 250000000u);
	// The conversion is renewed before the pending event is programmed again: 100000 ns give 25000
	// ticks, where the old rate of half a tick per ns would give 50000.
	EXPECT_EQ(os.programmed, std::vector<unsigned long>{ 25000 });
	EXPECT_EQ(calls, std::vector<std::string>{ "bc_update_freq" });

	FakeCe per("p", 0, PERIODIC, cpumask_of(0));
	per.state_use_accessors = CLOCK_EVT_STATE_PERIODIC;
	EXPECT_EQ(clockevents_update_freq(&per, 1000), 0);
	// A periodic device has no pending expiry to convert; its periodic operation is run again to
	// set the period for the new rate.
	EXPECT_EQ(per.ops, std::vector<std::string>{ "periodic" });

	/* The broadcast device is handled by broadcast itself. */
	bc_update_freq_ret = 0;
	FakeCe bc = oneshot_dev();
	bc.next_event = now + 100000;
	// An answer of 0 from broadcast ends the update, so the pending event is not programmed a
	// second time here.
	EXPECT_EQ(clockevents_update_freq(&bc, 1000), 0);
	EXPECT_TRUE(bc.programmed.empty());
}

} // namespace
