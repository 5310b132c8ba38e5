/*
 * Calendar and classic time values: timespec, timeval, the time zone, broken-
 * down time and the conversions between them.
 */
#pragma once
#include <varno/types.h>
#include <varno/time64.h>
#include <uapi/varno/time.h>
#include <varno/ktime.h>


struct tm {
	int tm_sec;   /* 0..59 (60 for a leap second) */
	int tm_min;   /* 0..59 */
	int tm_hour;  /* 0..23 */
	int tm_mday;  /* 1..31 */
	int tm_mon;   /* 0..11 */
	long tm_year; /* years since 1900 */
	int tm_wday;  /* 0..6, 0 = Sunday */
	int tm_yday;  /* 0..365 */
};

#ifdef __cplusplus
extern "C" {
#endif

/* The system's time zone, as the last settimeofday gave it. */
extern struct timezone sys_tz;

/* Seconds since 1970-01-01 00:00:00 UTC of a Gregorian date (mon 1..12). */
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
		  unsigned int min, unsigned int sec);
/* Broken-down time of totalsecs + offset seconds. */
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);

void set_normalized_timespec(struct timespec *ts, time64_t sec, s64 nsec);
struct timespec ns_to_timespec(s64 nsec);
struct timeval ns_to_timeval(s64 nsec);
/* Normalised sum; an overflow gives the largest seconds value (ns kept). */
struct timespec timespec_add_safe(struct timespec lhs, struct timespec rhs);
/* Rounds t down to a multiple of gran nanoseconds (a file time granularity). */
struct timespec timespec_trunc(struct timespec t, unsigned int gran);

/* Sets the wall clock and/or the time zone (the settimeofday core). */
int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz);

/* The classic time calls (user pointers). */
long sys_time(time64_t __user *tloc);
long sys_stime(time64_t __user *tptr);
long sys_gettimeofday(struct timeval __user *tv, struct timezone __user *tz);
long sys_settimeofday(struct timeval __user *tv, struct timezone __user *tz);
struct timex;
long sys_adjtimex(struct timex __user *txc_p);

#ifdef __cplusplus
}
#endif

static inline struct timespec64 timespec_to_timespec64(const struct timespec ts)
{
	struct timespec64 ret = { ts.tv_sec, ts.tv_nsec };
	return ret;
}

static inline struct timespec timespec64_to_timespec(const struct timespec64 ts64)
{
	struct timespec ret = { (long)ts64.tv_sec, ts64.tv_nsec };
	return ret;
}

static inline bool timespec_equal(const struct timespec *a, const struct timespec *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

static inline int timespec_compare(const struct timespec *lhs, const struct timespec *rhs)
{
	if (lhs->tv_sec < rhs->tv_sec)
		return -1;
	if (lhs->tv_sec > rhs->tv_sec)
		return 1;
	return lhs->tv_nsec < rhs->tv_nsec ? -1 : (lhs->tv_nsec > rhs->tv_nsec ? 1 : 0);
}

static inline int timeval_compare(const struct timeval *lhs, const struct timeval *rhs)
{
	if (lhs->tv_sec < rhs->tv_sec)
		return -1;
	if (lhs->tv_sec > rhs->tv_sec)
		return 1;
	return lhs->tv_usec < rhs->tv_usec ? -1 : (lhs->tv_usec > rhs->tv_usec ? 1 : 0);
}

static inline bool timespec_valid(const struct timespec *ts)
{
	return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}

static inline bool timeval_valid(const struct timeval *tv)
{
	return tv->tv_sec >= 0 && (unsigned long)tv->tv_usec < (unsigned long)USEC_PER_SEC;
}

static inline s64 timespec_to_ns(const struct timespec *ts)
{
	return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

static inline s64 timeval_to_ns(const struct timeval *tv)
{
	return (s64)tv->tv_sec * NSEC_PER_SEC + tv->tv_usec * NSEC_PER_USEC;
}

static inline struct timespec timespec_sub(struct timespec lhs, struct timespec rhs)
{
	struct timespec ts;
	set_normalized_timespec(&ts, lhs.tv_sec - rhs.tv_sec, (s64)lhs.tv_nsec - rhs.tv_nsec);
	return ts;
}

static inline ktime_t timespec_to_ktime(const struct timespec ts)
{
	return ktime_set(ts.tv_sec, (unsigned long)ts.tv_nsec);
}
static inline ktime_t timeval_to_ktime(const struct timeval tv)
{
	return ktime_set(tv.tv_sec, (unsigned long)(tv.tv_usec * NSEC_PER_USEC));
}
static inline struct timespec ktime_to_timespec(const ktime_t kt)
{
	return ns_to_timespec(kt);
}
static inline struct timeval ktime_to_timeval(const ktime_t kt)
{
	return ns_to_timeval(kt);
}
