/*
 * The arithmetic of the local APIC timer's calibration: counts measured over
 * 25 global ticks (100 ms), cross-checked with the 3,579,545 Hz PM timer.
 */
#pragma once

#include <varno/types.h>
#include <varno/jiffies.h>

namespace lapic_timer {

constexpr unsigned int APIC_DIVISOR = 16;
constexpr unsigned int TSC_DIVISOR = 8;
constexpr int CAL_LOOPS = HZ / 10;
constexpr u64 TICK_NS = 1000000000ULL / HZ;
constexpr u64 CAL_NS = TICK_NS * CAL_LOOPS;
constexpr unsigned long PM_OVERRUN = 0x1000000; /* the PM timer's 24-bit wrap */
constexpr u64 PM_TICKS_PER_SEC = 3579545;
constexpr long PM_100MS = (long)(PM_TICKS_PER_SEC / 10);
constexpr long PM_THRESH = PM_100MS / 100;

/* ns-to-counts multiplier: counts over ns, scaled by 2^shift. */
constexpr u32 mult_for(u64 counts, u64 ns, u32 shift)
{
	return (u32)((counts << shift) / ns);
}

/* Input-clock cycles per tick (before the divide-by-16) from the counts over the calibration. */
constexpr unsigned int frequency_from_delta(long delta)
{
	return (unsigned int)((u64)delta * APIC_DIVISOR / CAL_LOOPS);
}

/* The verification passes with 25 ± 2 ticks. */
constexpr bool jiffies_ok(unsigned long deltaj)
{
	return deltaj >= (unsigned long)(CAL_LOOPS - 2) && deltaj <= (unsigned long)(CAL_LOOPS + 2);
}

struct pm_check {
	long pm_delta;  /* 0: no PM timer, the result is not PM-referenced */
	bool ok;        /* within 1 % of 100 ms */
	long pm_ms;     /* the PM timer's view of the calibration, in ms */
	long delta;     /* APIC counts, scaled to the PM timer when not ok */
	long deltatsc;  /* TSC cycles, likewise */
};

constexpr struct pm_check check_pm_timer(unsigned long pm1, unsigned long pm2, long delta,
					 long deltatsc)
{
	struct pm_check r = { (long)(pm2 - pm1), false, 0, delta, deltatsc };

	if (!r.pm_delta)
		return r;
	if (r.pm_delta > PM_100MS - PM_THRESH && r.pm_delta < PM_100MS + PM_THRESH) {
		r.ok = true;
		return r;
	}
	/* 22-bit fixed point: ns per PM tick. */
	u64 mult = ((1000000000ULL << 22) + PM_TICKS_PER_SEC / 2) / PM_TICKS_PER_SEC;
	r.pm_ms = (long)((((u64)r.pm_delta * mult) >> 22) / 1000000);
	r.delta = (long)((u64)delta * (u64)PM_100MS / (u64)r.pm_delta);
	r.deltatsc = (long)((u64)deltatsc * (u64)PM_100MS / (u64)r.pm_delta);
	return r;
}

} // namespace lapic_timer
