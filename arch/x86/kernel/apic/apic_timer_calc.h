/*
 * The arithmetic of the local APIC timer's calibration: counts measured over
 * 25 global ticks (100 ms), cross-checked with the 3,579,545 Hz PM timer.
 */
#pragma once

#include <varno/types.h>
#include <varno/jiffies.h>

namespace lapic_timer {

constexpr unsigned int kApicDivisor = 16;
constexpr unsigned int kTscDivisor = 8;
constexpr int kCalLoops = HZ / 10;
constexpr u64 kTickNs = 1000000000ULL / HZ;
constexpr u64 kCalNs = kTickNs * kCalLoops;
constexpr unsigned long kPmOverrun = 0x1000000; /* the PM timer's 24-bit wrap */
constexpr u64 kPmTicksPerSec = 3579545;
constexpr long kPm100ms = (long)(kPmTicksPerSec / 10);
constexpr long kPmThresh = kPm100ms / 100;

/* ns-to-counts multiplier: counts over ns, scaled by 2^shift. */
constexpr u32 mult_for(u64 counts, u64 ns, u32 shift)
{
	return (u32)((counts << shift) / ns);
}

/* Input-clock cycles per tick (before the divide-by-16) from the counts over the calibration. */
constexpr unsigned int frequency_from_delta(long delta)
{
	return (unsigned int)((u64)delta * kApicDivisor / kCalLoops);
}

/* The verification passes with 25 ± 2 ticks. */
constexpr bool jiffies_ok(unsigned long deltaj)
{
	return deltaj >= (unsigned long)(kCalLoops - 2) && deltaj <= (unsigned long)(kCalLoops + 2);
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
	if (r.pm_delta > kPm100ms - kPmThresh && r.pm_delta < kPm100ms + kPmThresh) {
		r.ok = true;
		return r;
	}
	/* 22-bit fixed point: ns per PM tick. */
	u64 mult = ((1000000000ULL << 22) + kPmTicksPerSec / 2) / kPmTicksPerSec;
	r.pm_ms = (long)((((u64)r.pm_delta * mult) >> 22) / 1000000);
	r.delta = (long)((u64)delta * (u64)kPm100ms / (u64)r.pm_delta);
	r.deltatsc = (long)((u64)deltatsc * (u64)kPm100ms / (u64)r.pm_delta);
	return r;
}

} // namespace lapic_timer
