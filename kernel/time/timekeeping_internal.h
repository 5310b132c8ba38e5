/*
 * Time-keeper state shared between the time-keeping sources and their
 * tests: the live record under its sequence count, the shadow the tick
 * update computes on, and the writers' lock.
 */
#pragma once
#include <varno/types.h>
#include <varno/seqlock.h>
#include <varno/spinlock_types_raw.h>
#include <varno/timekeeper_internal.h>
#include <varno/time64.h>
#include <varno/clocksource.h>
#include <varno/ktime.h>
#include <varno/timekeeping.h>

/* The actions of timekeeping_update(). */
enum : unsigned int {
	TK_UPD_CLEAR_NTP = 1 << 0,      /* zero ntp_error and reset the NTP state */
	TK_UPD_MIRROR = 1 << 1,         /* copy the live time-keeper into the shadow */
	TK_UPD_CLOCK_WAS_SET = 1 << 2,  /* the clock was set: tell listeners, bump the sequence */
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct timekeeper shadow_timekeeper;
extern raw_spinlock_t timekeeper_lock;
extern struct tk_fast tk_fast_mono;
extern struct tk_fast tk_fast_raw;

/* The persistent-clock reading taken at suspend, corrected for drift. */
extern struct timespec64 timekeeping_suspend_time;
/* The last resume measured and added the sleep itself. */
extern bool sleeptime_injected;
/* Sleep lengths by their power of two of seconds, for the "sleep_time" debugfs file. */
extern unsigned int sleep_time_bin[32];
void tk_debug_account_sleep_time(const struct timespec64 *t);
#ifdef __cplusplus
}
#endif

/*
 * Cycles from last to now. A difference in the upper half of the mask is a
 * counter read slightly behind last (on another CPU, say): no progress,
 * rather than a jump of almost a whole counter period.
 */
static inline cycle_t clocksource_delta(cycle_t now, cycle_t last, cycle_t mask)
{
	cycle_t ret = (now - last) & mask;
	/*
	 * Rare: a branch (the empty asm keeps it one), rather than a zero kept
	 * in a register for a conditional move on every reading.
	 */
	if (unlikely(ret & ~(mask >> 1))) {
		asm("");
		return 0;
	}
	return ret;
}

static inline cycle_t tk_clock_read(const struct tk_read_base *tkr)
{
	struct clocksource *clock = READ_ONCE(tkr->clock);
	return clock->read(clock);
}

/* Nanoseconds of tkr at counter value cycles, counted from tkr->base. */
static inline u64 timekeeping_cycles_to_ns(const struct tk_read_base *tkr, cycle_t cycles)
{
	cycle_t delta = clocksource_delta(cycles, tkr->cycle_last, tkr->mask);
	return (delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
}

static inline u64 timekeeping_get_ns(const struct tk_read_base *tkr)
{
	return timekeeping_cycles_to_ns(tkr, tk_clock_read(tkr));
}
