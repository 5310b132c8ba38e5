/*
 * The tick counter and the conversions between ticks, clock ticks,
 * milliseconds, microseconds, nanoseconds, timespec and timeval.
 *
 * The conversions round a duration up when it becomes a wait (a timeout is
 * never shortened) and saturate instead of wrapping.
 */
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/ktime.h>
#include <varno/seqlock.h>
#include <varno/spinlock.h>
#include <varno/time.h>
#include <varno/time64.h>

namespace {

/* 2^24 scaling of one second in ticks: HZ << 24 stays exact. */
constexpr unsigned SEC_JIFFIE_SC = 24;
constexpr unsigned NSEC_JIFFIE_SC = SEC_JIFFIE_SC + 29;
constexpr u64 SEC_CONVERSION = (u64)HZ << SEC_JIFFIE_SC;
/*
 * 2^53 / TICK_NSEC rounded up: rounding down would make the product fall a
 * hair short of whole ticks, so that one nanosecond converted to no wait at
 * all and 4,000,001 ns to a single tick.
 */
constexpr u64 NSEC_CONVERSION = ((1ULL << NSEC_JIFFIE_SC) + TICK_NSEC - 1) / TICK_NSEC;
/* Seconds from which the tick count would exceed the conversion's range. */
constexpr s64 MAX_SEC_IN_JIFFIES = 2199023255LL;

constexpr u64 NSEC_PER_CLOCK_T = NSEC_PER_SEC / USER_HZ;

constexpr long TIME_T_MAX = 0x7fffffffffffffffL;

/* Seconds plus (normalised) ns, computed without signed overflow. */
inline s64 wrap_add(s64 a, s64 b)
{
	return (s64)((u64)a + (u64)b);
}

} // namespace

extern "C" {

/*
 * The tick counter. Starts 300 seconds before the 32-bit wrap; jiffies
 * shares its address (see the linker script).
 */
[[gnu::aligned(64)]] u64 jiffies_64 = INITIAL_JIFFIES;
DEFINE_RAW_SPINLOCK(jiffies_lock);
seqcount_t jiffies_seq = SEQCNT_ZERO(jiffies_seq);

struct timezone sys_tz;
int persistent_clock_is_local;

/* ---- conversions ---- */

unsigned long __msecs_to_jiffies(const unsigned int m)
{
	return _msecs_to_jiffies(m);
}

unsigned long __usecs_to_jiffies(const unsigned int u)
{
	return _usecs_to_jiffies(u);
}

u64 nsecs_to_jiffies64(u64 n)
{
	return n / TICK_NSEC;
}

unsigned long nsecs_to_jiffies(u64 n)
{
	return (unsigned long)nsecs_to_jiffies64(n);
}

static unsigned long sec_nsec_to_jiffies(s64 sec, u64 nsec)
{
	if (sec >= MAX_SEC_IN_JIFFIES) {
		sec = MAX_SEC_IN_JIFFIES;
		nsec = 0;
	}
	nsec += TICK_NSEC - 1;
	return (unsigned long)(((u64)sec * SEC_CONVERSION + ((nsec * NSEC_CONVERSION) >>
							      (NSEC_JIFFIE_SC - SEC_JIFFIE_SC))) >>
			       SEC_JIFFIE_SC);
}

unsigned long timespec64_to_jiffies(const struct timespec64 *value)
{
	return sec_nsec_to_jiffies(value->tv_sec, (u64)value->tv_nsec);
}

unsigned long timeval_to_jiffies(const struct timeval *value)
{
	return sec_nsec_to_jiffies(value->tv_sec, (u64)value->tv_usec * NSEC_PER_USEC);
}

void jiffies_to_timespec64(const unsigned long jiffies, struct timespec64 *value)
{
	u64 ns = (u64)jiffies * TICK_NSEC;
	value->tv_sec = (time64_t)(ns / NSEC_PER_SEC);
	value->tv_nsec = (long)(ns % NSEC_PER_SEC);
}

void jiffies_to_timeval(const unsigned long jiffies, struct timeval *value)
{
	u64 ns = (u64)jiffies * TICK_NSEC;
	value->tv_sec = (long)(ns / NSEC_PER_SEC);
	value->tv_usec = (long)(ns % NSEC_PER_SEC / NSEC_PER_USEC);
}

/*
 * x * TICK_NSEC / NSEC_PER_CLOCK_T, which is x * 2 / 5: computed on the
 * quotient and remainder separately, so that large tick counts do not
 * overflow the 64-bit product.
 */
u64 jiffies_64_to_clock_t(u64 x)
{
	constexpr u64 num = TICK_NSEC / 2000000; /* 2 */
	constexpr u64 den = NSEC_PER_CLOCK_T / 2000000; /* 5 */
	static_assert(num * NSEC_PER_CLOCK_T == den * TICK_NSEC);
	return x / den * num + x % den * num / den;
}

clock_t jiffies_to_clock_t(unsigned long x)
{
	return (clock_t)jiffies_64_to_clock_t(x);
}

/*
 * x * HZ / USER_HZ = x * 5 / 2, exact and without the intermediate product
 * overflowing; beyond the representable range the result is all ones.
 */
unsigned long clock_t_to_jiffies(unsigned long x)
{
	if (x >= ~0UL / HZ * USER_HZ)
		return ~0UL;
	return x / USER_HZ * HZ + x % USER_HZ * HZ / USER_HZ;
}

u64 nsec_to_clock_t(u64 x)
{
	return x / NSEC_PER_CLOCK_T;
}

void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec)
{
	/* Division, not repeated subtraction: nsec may be far out of range. */
	s64 carry = nsec / NSEC_PER_SEC;
	nsec -= carry * NSEC_PER_SEC;
	if (nsec < 0) {
		nsec += NSEC_PER_SEC;
		carry--;
	}
	ts->tv_sec = wrap_add(sec, carry);
	ts->tv_nsec = (long)nsec;
}

void set_normalized_timespec(struct timespec *ts, time64_t sec, s64 nsec)
{
	struct timespec64 t;
	set_normalized_timespec64(&t, sec, nsec);
	ts->tv_sec = (long)t.tv_sec;
	ts->tv_nsec = t.tv_nsec;
}

struct timespec64 ns_to_timespec64(s64 nsec)
{
	struct timespec64 ts = { 0, 0 };
	if (!nsec)
		return ts;
	ts.tv_sec = nsec / NSEC_PER_SEC;
	s64 rem = nsec % NSEC_PER_SEC;
	if (rem < 0) {
		ts.tv_sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_nsec = (long)rem;
	return ts;
}

struct timespec ns_to_timespec(s64 nsec)
{
	struct timespec64 t = ns_to_timespec64(nsec);
	struct timespec ts = { (long)t.tv_sec, t.tv_nsec };
	return ts;
}

struct timeval ns_to_timeval(s64 nsec)
{
	struct timespec ts = ns_to_timespec(nsec);
	struct timeval tv = { ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC };
	return tv;
}

struct timespec timespec_add_safe(struct timespec lhs, struct timespec rhs)
{
	struct timespec res;
	set_normalized_timespec(&res, wrap_add(lhs.tv_sec, rhs.tv_sec), (s64)lhs.tv_nsec + rhs.tv_nsec);
	if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)
		res.tv_sec = TIME_T_MAX;
	return res;
}

struct timespec64 timespec64_add_safe(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 res;
	set_normalized_timespec64(&res, wrap_add(lhs.tv_sec, rhs.tv_sec), (s64)lhs.tv_nsec + rhs.tv_nsec);
	if (unlikely(res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)) {
		res.tv_sec = TIME64_MAX;
		res.tv_nsec = 0;
	}
	return res;
}

struct timespec timespec_trunc(struct timespec t, unsigned int gran)
{
	if (gran == 1) {
		/* nothing to do */
	} else if (gran == NSEC_PER_SEC) {
		t.tv_nsec = 0;
	} else if (gran > 1 && gran < NSEC_PER_SEC) {
		t.tv_nsec -= t.tv_nsec % gran;
	} else {
		WARN(1, "illegal file time granularity: %u", gran);
	}
	return t;
}

/*
 * Gregorian date to seconds since the epoch. Months are counted from March,
 * so that the leap day is the last day of the (shifted) year; seconds 60 (a
 * leap second) count into the next minute.
 */
time64_t mktime64(const unsigned int year0, const unsigned int mon0, const unsigned int day,
		  const unsigned int hour, const unsigned int min, const unsigned int sec)
{
	unsigned int mon = mon0, year = year0;

	if (0 >= (int)(mon -= 2)) {
		mon += 12;
		year -= 1;
	}
	time64_t days = (time64_t)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
			(time64_t)year * 365 - 719499;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

} // extern "C"

EXPORT_SYMBOL(jiffies_64);
EXPORT_SYMBOL(__msecs_to_jiffies);
EXPORT_SYMBOL(__usecs_to_jiffies);
EXPORT_SYMBOL(nsecs_to_jiffies);
EXPORT_SYMBOL(nsecs_to_jiffies64);
EXPORT_SYMBOL(timespec64_to_jiffies);
EXPORT_SYMBOL(jiffies_to_timespec64);
EXPORT_SYMBOL(timeval_to_jiffies);
EXPORT_SYMBOL(jiffies_to_timeval);
EXPORT_SYMBOL(jiffies_to_clock_t);
EXPORT_SYMBOL(clock_t_to_jiffies);
EXPORT_SYMBOL(jiffies_64_to_clock_t);
EXPORT_SYMBOL(set_normalized_timespec64);
EXPORT_SYMBOL(set_normalized_timespec);
EXPORT_SYMBOL(ns_to_timespec64);
EXPORT_SYMBOL(ns_to_timespec);
EXPORT_SYMBOL(ns_to_timeval);
EXPORT_SYMBOL(timespec_trunc);
EXPORT_SYMBOL(mktime64);
EXPORT_SYMBOL(sys_tz);
EXPORT_SYMBOL(persistent_clock_is_local);
