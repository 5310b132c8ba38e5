/*
 * 64-bit time values (seconds that do not run out in 2038) and the unit
 * constants every time user shares.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

typedef s64 time64_t;
typedef u64 timeu64_t;

#define MSEC_PER_SEC  1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC  1000000L
#define NSEC_PER_SEC  1000000000L
#define FSEC_PER_SEC  1000000000000000ULL

#define TIME64_MAX ((s64)~((u64)1 << 63))
/* The largest whole number of seconds a signed 64-bit nanosecond count holds. */
#define KTIME_SEC_MAX 9223372036LL

struct timespec64 {
	time64_t tv_sec; /* seconds */
	long tv_nsec;    /* nanoseconds */
};

struct itimerspec64 {
	struct timespec64 it_interval;
	struct timespec64 it_value;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Normalises nsec into 0..999,999,999, moving whole seconds into sec. */
void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec);
/* Nanoseconds to a normalised value (negative counts give negative seconds). */
struct timespec64 ns_to_timespec64(s64 nsec);
/* Normalised sum; an overflow gives the largest seconds value and 0 ns. */
struct timespec64 timespec64_add_safe(struct timespec64 lhs, struct timespec64 rhs);
/* Seconds since 1970-01-01 00:00:00 UTC of a Gregorian date (mon 1..12). */
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
		  unsigned int min, unsigned int sec);
#ifdef __cplusplus
}
#endif

static inline bool timespec64_equal(const struct timespec64 *a, const struct timespec64 *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

/* < 0 if lhs is earlier, 0 if equal, > 0 if later. */
static inline int timespec64_compare(const struct timespec64 *lhs, const struct timespec64 *rhs)
{
	if (lhs->tv_sec < rhs->tv_sec)
		return -1;
	if (lhs->tv_sec > rhs->tv_sec)
		return 1;
	return lhs->tv_nsec < rhs->tv_nsec ? -1 : (lhs->tv_nsec > rhs->tv_nsec ? 1 : 0);
}

static inline struct timespec64 timespec64_add(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 ts;
	set_normalized_timespec64(&ts, lhs.tv_sec + rhs.tv_sec, (s64)lhs.tv_nsec + rhs.tv_nsec);
	return ts;
}

static inline struct timespec64 timespec64_sub(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 ts;
	set_normalized_timespec64(&ts, lhs.tv_sec - rhs.tv_sec, (s64)lhs.tv_nsec - rhs.tv_nsec);
	return ts;
}

/* Normalised, with seconds not negative. */
static inline bool timespec64_valid(const struct timespec64 *ts)
{
	if (ts->tv_sec < 0)
		return false;
	if ((unsigned long)ts->tv_nsec >= (unsigned long)NSEC_PER_SEC)
		return false;
	return true;
}

/* Valid and also representable as a nanosecond count without saturating. */
static inline bool timespec64_valid_strict(const struct timespec64 *ts)
{
	if (!timespec64_valid(ts))
		return false;
	if ((unsigned long long)ts->tv_sec >= (unsigned long long)KTIME_SEC_MAX)
		return false;
	return true;
}

/* Saturates at the largest signed 64-bit value instead of wrapping. */
static inline s64 timespec64_to_ns(const struct timespec64 *ts)
{
	if (ts->tv_sec >= KTIME_SEC_MAX)
		return (s64)0x7fffffffffffffffLL;
	return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

/* Adds ns nanoseconds; ts must be normalised. */
static inline void timespec64_add_ns(struct timespec64 *ts, u64 ns)
{
	u64 total = (u64)ts->tv_nsec + ns;
	ts->tv_sec += (time64_t)(total / (u64)NSEC_PER_SEC);
	ts->tv_nsec = (long)(total % (u64)NSEC_PER_SEC);
}
