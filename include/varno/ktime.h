/*
 * Time values of the kernel's clocks: a signed 64-bit count of nanoseconds.
 * KTIME_MAX also stands for "never" / "no event". Conversions from seconds
 * saturate at KTIME_MAX instead of wrapping.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/time64.h>

typedef s64 ktime_t;

#define KTIME_MAX ((ktime_t)0x7fffffffffffffffLL)

#ifdef __cplusplus
extern "C" {
#endif
/* lhs + rhs, saturating at KTIME_MAX when the sum overflows or goes negative. */
ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs);
#ifdef __cplusplus
}
#endif

/* secs seconds plus nsecs nanoseconds; saturates from KTIME_SEC_MAX seconds on. */
static inline ktime_t ktime_set(const s64 secs, const unsigned long nsecs)
{
	if (unlikely(secs >= KTIME_SEC_MAX))
		return KTIME_MAX;
	return secs * NSEC_PER_SEC + (s64)nsecs;
}

static inline ktime_t ktime_add(const ktime_t lhs, const ktime_t rhs)
{
	return (ktime_t)((u64)lhs + (u64)rhs);
}
static inline ktime_t ktime_sub(const ktime_t lhs, const ktime_t rhs)
{
	return (ktime_t)((u64)lhs - (u64)rhs);
}
static inline ktime_t ktime_add_ns(const ktime_t kt, const u64 nsval)
{
	return (ktime_t)((u64)kt + nsval);
}
static inline ktime_t ktime_sub_ns(const ktime_t kt, const u64 nsval)
{
	return (ktime_t)((u64)kt - nsval);
}
static inline ktime_t ktime_add_us(const ktime_t kt, const u64 usec)
{
	return ktime_add_ns(kt, usec * NSEC_PER_USEC);
}
static inline ktime_t ktime_add_ms(const ktime_t kt, const u64 msec)
{
	return ktime_add_ns(kt, msec * NSEC_PER_MSEC);
}
static inline ktime_t ktime_sub_us(const ktime_t kt, const u64 usec)
{
	return ktime_sub_ns(kt, usec * NSEC_PER_USEC);
}
static inline ktime_t ktime_sub_ms(const ktime_t kt, const u64 msec)
{
	return ktime_sub_ns(kt, msec * NSEC_PER_MSEC);
}

static inline s64 ktime_to_ns(const ktime_t kt) { return kt; }
static inline ktime_t ns_to_ktime(const u64 ns) { return (ktime_t)ns; }
static inline ktime_t us_to_ktime(const u64 us) { return (ktime_t)(us * NSEC_PER_USEC); }
static inline ktime_t ms_to_ktime(const u64 ms) { return (ktime_t)(ms * NSEC_PER_MSEC); }

static inline bool ktime_equal(const ktime_t a, const ktime_t b) { return a == b; }
/* < 0, 0 or > 0 as cmp1 is before, equal to or after cmp2. */
static inline int ktime_compare(const ktime_t cmp1, const ktime_t cmp2)
{
	return cmp1 < cmp2 ? -1 : (cmp1 > cmp2 ? 1 : 0);
}
static inline bool ktime_after(const ktime_t cmp1, const ktime_t cmp2) { return cmp1 > cmp2; }
static inline bool ktime_before(const ktime_t cmp1, const ktime_t cmp2) { return cmp1 < cmp2; }

/* Division of a (possibly negative) time by a positive divisor, truncating toward zero. */
static inline s64 ktime_divns(const ktime_t kt, s64 div)
{
	return kt / div;
}
static inline s64 ktime_to_us(const ktime_t kt) { return kt / NSEC_PER_USEC; }
static inline s64 ktime_to_ms(const ktime_t kt) { return kt / NSEC_PER_MSEC; }
static inline s64 ktime_us_delta(const ktime_t later, const ktime_t earlier)
{
	return ktime_to_us(ktime_sub(later, earlier));
}
static inline s64 ktime_ms_delta(const ktime_t later, const ktime_t earlier)
{
	return ktime_to_ms(ktime_sub(later, earlier));
}

static inline ktime_t timespec64_to_ktime(const struct timespec64 ts)
{
	return ktime_set(ts.tv_sec, (unsigned long)ts.tv_nsec);
}
static inline struct timespec64 ktime_to_timespec64(const ktime_t kt)
{
	return ns_to_timespec64(kt);
}
/* The clock readers take these, so that including one header gives both. */
#include <varno/timekeeping.h>
