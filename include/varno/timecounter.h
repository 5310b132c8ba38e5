/*
 * A free-running hardware counter turned into a nanosecond count, for device
 * drivers that timestamp with their own counter (network cards, say). The
 * cyclecounter describes the counter; the timecounter accumulates its
 * nanoseconds across counter wraps, keeping the sub-nanosecond fraction.
 */
#pragma once
#include <varno/types.h>

typedef u64 cycle_t;

struct cyclecounter {
	cycle_t (*read)(const struct cyclecounter *cc);
	cycle_t mask; /* the counter's width */
	u32 mult;
	u32 shift;
};

struct timecounter {
	const struct cyclecounter *cc;
	cycle_t cycle_last; /* counter value at the last read */
	u64 nsec;           /* nanoseconds accumulated up to cycle_last */
	u64 mask;           /* 2^shift - 1: the fraction bits */
	u64 frac;           /* sub-nanosecond fraction, shifted */
};

#ifdef __cplusplus
extern "C" {
#endif
void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(struct timecounter *tc);
u64 timecounter_cyc2time(struct timecounter *tc, cycle_t cycle_tstamp);
#ifdef __cplusplus
}
#endif

/* Cycles to nanoseconds, carrying the fraction in *frac (mask = 2^shift - 1). */
static inline u64 cyclecounter_cyc2ns(const struct cyclecounter *cc, cycle_t cycles, u64 mask, u64 *frac)
{
	u64 ns = (u64)cycles;

	ns = (ns * cc->mult) + *frac;
	*frac = ns & mask;
	return ns >> cc->shift;
}

/* Moves the time base by delta nanoseconds (a clock step). */
static inline void timecounter_adjtime(struct timecounter *tc, s64 delta)
{
	tc->nsec += (u64)delta;
}
