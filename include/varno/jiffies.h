/*
 * The tick counter and conversions to and from it.
 *
 * STAND-IN until time-keeping lands: only the declarations and the pure
 * conversions live here; jiffies itself has a weak definition that never
 * advances (kernel/printk/standin.cpp) until the tick defines the real one.
 */
#pragma once
#include <varno/types.h>

#define HZ 250

#ifdef __cplusplus
extern "C" {
#endif
extern volatile unsigned long jiffies;
#ifdef __cplusplus
}
#endif

/* Wrap-safe comparisons of tick values. */
#define time_after(a, b)     ((long)((b) - (a)) < 0)
#define time_before(a, b)    time_after(b, a)
#define time_after_eq(a, b)  ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))

/* Rounds up, so a non-zero wait is never shortened to nothing. */
static inline unsigned long msecs_to_jiffies(unsigned int m)
{
	return ((unsigned long)m + (1000 / HZ) - 1) / (1000 / HZ);
}
static inline unsigned int jiffies_to_msecs(unsigned long j)
{
	return (unsigned int)(j * (1000 / HZ));
}
