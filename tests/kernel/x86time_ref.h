/*
 * Elapsed time by a device counter (the HPET, else the PM timer) for the
 * clock-hardware suites: unlike the TSC's calibration, a loaded host cannot
 * skew it.
 */
#pragma once
#include <varno/acpi_pmtmr.h>
#include <varno/sched/clock.h>
#include <asm/hpet.h>

struct x86time_ref {
	int kind; /* 0: scheduler clock, 1: HPET, 2: PM timer */
	u64 start;
};

static inline u64 x86time_ref_raw(int kind)
{
	if (kind == 1)
		return hpet_readl(HPET_COUNTER);
	if (kind == 2)
		return acpi_pm_read_verified();
	return local_clock();
}

static inline struct x86time_ref x86time_ref_start(void)
{
	struct x86time_ref r;

	r.kind = is_hpet_enabled() ? 1 : pmtmr_ioport ? 2 : 0;
	r.start = x86time_ref_raw(r.kind);
	return r;
}

/* Microseconds since start; the counters must not wrap in between (42 s and 4.6 s). */
static inline u64 x86time_ref_us(const struct x86time_ref *r)
{
	u64 now = x86time_ref_raw(r->kind);

	if (r->kind == 1)
		return (u64)(u32)(now - r->start) * 1000000ULL / hpet_freq;
	if (r->kind == 2)
		return ((now - r->start) & ACPI_PM_MASK) * 1000000ULL / PMTMR_TICKS_PER_SEC;
	return (now - r->start) / 1000;
}
