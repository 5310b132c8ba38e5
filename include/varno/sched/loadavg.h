/*
 * System load averages: exponentially decaying averages of the number of
 * runnable plus uninterruptibly sleeping tasks, sampled every five seconds
 * and kept in fixed point with 11 fractional bits.
 *
 * The decay arithmetic is here, inline, so that its exact rounding can be
 * checked on its own; the sampling state lives in kernel/sched/loadavg.cpp.
 */
#pragma once
#include <varno/types.h>
#include <varno/jiffies.h>

#define FSHIFT    11                 /* fractional bits */
#define FIXED_1   (1UL << FSHIFT)    /* 1.0 in fixed point */
#ifndef LOAD_FREQ
#define LOAD_FREQ (5 * HZ + 1)       /* 5 s between samples, plus one tick */
#endif
#define EXP_1     1884UL             /* 1 / exp(5 s / 1 min) in fixed point */
#define EXP_5     2014UL             /* 1 / exp(5 s / 5 min) */
#define EXP_15    2037UL             /* 1 / exp(5 s / 15 min) */

/* Integer and two-digit fraction of a fixed-point load, for printing. */
#define LOAD_INT(x)  ((x) >> FSHIFT)
#define LOAD_FRAC(x) LOAD_INT(((x) & (FIXED_1 - 1)) * 100)

struct rq;

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned long avenrun[3];

void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
long calc_load_fold_active(struct rq *this_rq, long adjust);
void calc_global_load_tick(struct rq *this_rq);
void calc_global_load(unsigned long ticks);
void calc_load_enter_idle(void);
void calc_load_exit_idle(void);
#ifdef __cplusplus
}
#endif

/*
 * One decay step: load * exp + active * (1 - exp). A rising average is
 * rounded up so that a steady load is actually reached, not approached
 * forever from below by the truncation.
 */
static inline constexpr unsigned long calc_load(unsigned long load, unsigned long exp,
						unsigned long active)
{
	unsigned long newload = load * exp + active * (FIXED_1 - exp);

	if (active >= load)
		newload += FIXED_1 - 1;
	return newload / FIXED_1;
}

/* x to the n-th power in fixed point with frac_bits fraction, by squaring. */
static inline constexpr unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits,
						      unsigned int n)
{
	unsigned long result = 1UL << frac_bits;

	if (n) {
		for (;;) {
			if (n & 1) {
				result *= x;
				result += 1UL << (frac_bits - 1);
				result >>= frac_bits;
			}
			n >>= 1;
			if (!n)
				break;
			x *= x;
			x += 1UL << (frac_bits - 1);
			x >>= frac_bits;
		}
	}
	return result;
}

/*
 * n decay steps at once, for a sample taken after the tick was off: the
 * missed samples all saw the same active count (the processors were idle),
 * so the steps collapse into one with the factor raised to the n-th power.
 */
static inline constexpr unsigned long calc_load_n(unsigned long load, unsigned long exp,
						  unsigned long active, unsigned int n)
{
	return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}
