/*
 * The tick counter and the conversions between ticks and other time units.
 *
 * jiffies_64 counts ticks since boot from INITIAL_JIFFIES, so that code that
 * compares tick values without the wrap-safe helpers shows up within five
 * minutes of boot, when the low 32 bits wrap. jiffies is its low word (on
 * this 64-bit system the whole value), placed at the same address by the
 * linker script. Both change only under jiffies_lock inside a jiffies_seq
 * write section.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

#define HZ      250 /* ticks per second */
#define USER_HZ 100 /* clock ticks per second as user space counts them */

#define TICK_NSEC (1000000000UL / HZ) /* nanoseconds per tick */
#define TICK_USEC (1000000UL / HZ)    /* microseconds per tick */
static_assert(1000000000UL % HZ == 0, "a tick is a whole number of nanoseconds");

/* 300 seconds before the 32-bit wrap. */
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

/*
 * The largest tick interval any conversion returns: about half the range,
 * so that now + interval cannot wrap past now.
 */
#define JIFFY_OFFSET_LIMIT 0x3ffffffffffffffeUL
#define MAX_JIFFY_OFFSET   JIFFY_OFFSET_LIMIT

typedef long clock_t;

struct timespec64;
struct timeval;
struct raw_spinlock;
struct seqcount;

#ifdef __cplusplus
extern "C" {
#endif
extern u64 jiffies_64;
extern volatile unsigned long jiffies;

/* Writers of jiffies_64 take the lock and open a write section of the count. */
extern struct raw_spinlock jiffies_lock;
extern struct seqcount jiffies_seq;

unsigned long __msecs_to_jiffies(const unsigned int m);
unsigned long __usecs_to_jiffies(const unsigned int u);
unsigned long nsecs_to_jiffies(u64 n);
u64 nsecs_to_jiffies64(u64 n);
unsigned long timespec64_to_jiffies(const struct timespec64 *value);
void jiffies_to_timespec64(const unsigned long jiffies, struct timespec64 *value);
unsigned long timeval_to_jiffies(const struct timeval *value);
void jiffies_to_timeval(const unsigned long jiffies, struct timeval *value);
clock_t jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 nsec_to_clock_t(u64 x);
#ifdef __cplusplus
}
#endif

/* 64-bit loads are atomic here, so no retry loop is needed. */
static inline u64 get_jiffies_64(void)
{
	return READ_ONCE(jiffies_64);
}

/* Wrap-safe comparisons of tick values. */
#define time_after(a, b)     ((long)((b) - (a)) < 0)
#define time_before(a, b)    time_after(b, a)
#define time_after_eq(a, b)  ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_in_range_open(a, b, c) (time_after_eq(a, b) && time_before(a, c))

#define time_after64(a, b)     ((s64)((b) - (a)) < 0)
#define time_before64(a, b)    time_after64(b, a)
#define time_after_eq64(a, b)  ((s64)((a) - (b)) >= 0)
#define time_before_eq64(a, b) time_after_eq64(b, a)
#define time_in_range64(a, b, c) (time_after_eq64(a, b) && time_before_eq64(a, c))

/* Whether a tick value lies in the past or the future. */
#define time_is_before_jiffies(a)    time_after(jiffies, a)
#define time_is_after_jiffies(a)     time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)
#define time_is_after_eq_jiffies(a)  time_before_eq(jiffies, a)
#define time_is_before_jiffies64(a)    time_after64(get_jiffies_64(), a)
#define time_is_after_jiffies64(a)     time_before64(get_jiffies_64(), a)
#define time_is_before_eq_jiffies64(a) time_after_eq64(get_jiffies_64(), a)
#define time_is_after_eq_jiffies64(a)  time_before_eq64(get_jiffies_64(), a)

/* Truncated to 32 bits, as callers print and store them. */
static inline unsigned int jiffies_to_msecs(const unsigned long j)
{
	return (unsigned int)(j * (1000 / HZ));
}
static inline unsigned int jiffies_to_usecs(const unsigned long j)
{
	return (unsigned int)(j * (1000000 / HZ));
}
static inline u64 jiffies_to_nsecs(const unsigned long j)
{
	return (u64)j * TICK_NSEC;
}
static inline u64 jiffies64_to_nsecs(u64 j)
{
	return j * TICK_NSEC;
}

/*
 * Rounds up, so a non-zero wait is never shortened to nothing; a value that
 * is negative as an int saturates instead of becoming a huge wait.
 */
static inline unsigned long _msecs_to_jiffies(const unsigned int m)
{
	if ((int)m < 0)
		return JIFFY_OFFSET_LIMIT;
	return ((unsigned long)m + (1000 / HZ) - 1) / (1000 / HZ);
}
static inline unsigned long msecs_to_jiffies(const unsigned int m)
{
	return _msecs_to_jiffies(m);
}

/* Rounds up; values beyond what JIFFY_OFFSET_LIMIT converts back to saturate. */
static inline unsigned long _usecs_to_jiffies(const unsigned int u)
{
	if (u > jiffies_to_usecs(JIFFY_OFFSET_LIMIT))
		return JIFFY_OFFSET_LIMIT;
	return ((unsigned long)u + (1000000 / HZ) - 1) / (1000000 / HZ);
}
static inline unsigned long usecs_to_jiffies(const unsigned int u)
{
	return _usecs_to_jiffies(u);
}

/* A tick interval as clock ticks, negative intervals as 0. */
static inline clock_t jiffies_delta_to_clock_t(long delta)
{
	return delta > 0 ? jiffies_to_clock_t((unsigned long)delta) : 0;
}
