/* The local APIC timer's calibration arithmetic. */
#include <gtest/gtest.h>

#include "host_prefix.h"
#include "../../../arch/x86/kernel/apic/apic_timer_calc.h"
#include "host_unprefix.h"

namespace {

using namespace lapic_timer;

TEST(LapicCalibration, PmTimerWindowIsOnePercentOf100ms)
{
	struct Case {
		unsigned long pm1, pm2;
		bool referenced, ok;
	};
	const Case cases[] = {
		{ 0, 0, false, false },          /* no PM timer */
		{ 1000, 1000 + 354375, true, false },
		{ 1000, 1000 + 354376, true, true },
		{ 1000, 1000 + 357954, true, true },
		{ 1000, 1000 + 361532, true, true },
		{ 1000, 1000 + 361533, true, false },
		/* pm2 carries the 24-bit wrap already added by the sampling */
		{ 0xff0000, 0xff0000 + 357954, true, true },
	};
	for (const auto &c : cases) {
		struct pm_check r = check_pm_timer(c.pm1, c.pm2, 625000, 250000000);
		SCOPED_TRACE(c.pm2 - c.pm1);
		EXPECT_EQ(r.pm_delta != 0, c.referenced);
		EXPECT_EQ(r.ok, c.ok);
		if (!c.referenced || c.ok) {
			EXPECT_EQ(r.delta, 625000);
			EXPECT_EQ(r.deltatsc, 250000000);
		}
	}
}

TEST(LapicCalibration, InconsistentRunsAreScaledToThePmTimer)
{
	/* The global tick ran at half speed: the PM timer saw 200 ms. */
	struct pm_check r = check_pm_timer(0, 2 * 357954, 1250000, 500000000);
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.delta, 625000);
	EXPECT_EQ(r.deltatsc, 250000000);
	EXPECT_GE(r.pm_ms, 199);
	EXPECT_LE(r.pm_ms, 200);
}

TEST(LapicCalibration, JiffiesVerificationAllowsTwoTicks)
{
	const std::pair<unsigned long, bool> cases[] = {
		{ 22, false }, { 23, true }, { 25, true }, { 27, true }, { 28, false }, { 0, false },
	};
	for (const auto &[deltaj, ok] : cases)
		EXPECT_EQ(jiffies_ok(deltaj), ok) << deltaj;
}

TEST(LapicCalibration, FrequencyAndConversion)
{
	/* A 100 MHz bus: 6.25 M counts (after divide-by-16) in 100 ms. */
	EXPECT_EQ(frequency_from_delta(625000), 400000u); /* cycles per 4 ms tick */
	u32 mult = mult_for(625000, CAL_NS, 32);
	/* One tick converts back to 25,000 counts within rounding. */
	u64 counts = ((u64)TICK_NS * mult) >> 32;
	EXPECT_GE(counts, 24999u);
	EXPECT_LE(counts, 25000u);
	/* A preset frequency gives the same conversion as the measurement. */
	EXPECT_EQ(mult_for(400000 / APIC_DIVISOR, TICK_NS, 32), mult);
}

} // namespace
