/*
 * The user/system split reported to user space, as plain arithmetic so it
 * can be checked on its own. Ticks sample coarsely; the exact run time
 * (in ticks) is divided in the ratio of the sampled system and user ticks,
 * and neither reported value ever goes backwards.
 */
#pragma once
#include <varno/types.h>

/*
 * stime * rtime / total without a 128-bit product: both factors are
 * brought into 32 bits, shedding precision from whichever side can lose
 * it with the least damage. total >= stime, so it never reaches zero.
 */
static inline constexpr u64 scale_stime(u64 stime, u64 rtime, u64 total)
{
	for (;;) {
		/* The product is symmetric: let the larger factor be the one halved. */
		if (stime > rtime) {
			u64 tmp = rtime;
			rtime = stime;
			stime = tmp;
		}
		if (total >> 32) {
			rtime >>= 1;
			total >>= 1;
			continue;
		}
		if (!(rtime >> 32))
			break;
		if (stime >> 31) {
			rtime >>= 1;
			total >>= 1;
			continue;
		}
		/* Move a bit from rtime to stime: the product stays, rtime shrinks. */
		stime <<= 1;
		rtime >>= 1;
	}
	return (u64)(u32)stime * (u32)rtime / (u32)total;
}

/*
 * Splits rtime ticks of exact run time by the sampled ticks (sutime,
 * sstime) into *ut and *st, never below the previous report (*prev_ut,
 * *prev_st), which is then advanced to the new one.
 */
static inline constexpr void cputime_split(u64 rtime, u64 sutime, u64 sstime, u64 *prev_ut,
					   u64 *prev_st, u64 *ut, u64 *st)
{
	/*
	 * The run time has not grown since the last report (or the sampled
	 * ticks ran ahead of it): whatever the ticks now say, repeat it.
	 */
	if (*prev_st + *prev_ut < rtime) {
		u64 stime = 0, utime = 0;

		if (sstime == 0)
			stime = 0;
		else if (sutime == 0)
			stime = rtime;
		else
			stime = scale_stime(sstime, rtime, sstime + sutime);

		if (stime < *prev_st)
			stime = *prev_st;
		utime = rtime - stime;
		if (utime < *prev_ut) {
			/* The previous report leaves room: prev_ut + prev_st < rtime. */
			utime = *prev_ut;
			stime = rtime - utime;
		}
		*prev_st = stime;
		*prev_ut = utime;
	}
	*ut = *prev_ut;
	*st = *prev_st;
}
