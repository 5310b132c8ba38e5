/*
 * Conversions between ticks and other units (rounding up into ticks,
 * saturation instead of wrapping), timespec arithmetic and the calendar.
 */
#include <gtest/gtest.h>
#include <climits>
#include <ctime>
#include <random>
#include "tk_env.h"
#include "common/printk_host.h"

namespace {

// The ceiling that the millisecond and microsecond conversions return for input beyond their
// range. The timespec, timeval and clock_t conversions below saturate at limits of their own.
constexpr unsigned long LIMIT = JIFFY_OFFSET_LIMIT;

TEST(Conversions, MsecsAndUsecsToJiffiesRoundUpAndSaturate)
{
	// The same raw number is read once as milliseconds and once as microseconds; msecs and usecs
	// are the ticks expected for each reading.
	struct Case {
		unsigned int in;
		unsigned long msecs, usecs;
	};
	// A tick is 4 ms, so 5 ms gives 2 ticks and 4001 us gives 2. Milliseconds saturate as soon as
	// the top bit is set: 0x7fffffff still converts, 0x80000000 gives LIMIT. Microseconds convert
	// up to 4294959296, which is the 32-bit value jiffies_to_usecs(LIMIT) has in the next test,
	// and saturate one above it.
	const Case cases[] = {
		{ 0, 0, 0 },
		{ 1, 1, 1 },
		{ 4, 1, 1 },
		{ 5, 2, 1 },
		{ 4000, 1000, 1 },
		{ 4001, 1001, 2 },
		{ 0x7fffffff, 536870912, 536871 },
		{ 0x80000000u, LIMIT, 536871 },
		{ 4294959296u, LIMIT, 1073740 },
		{ 4294959297u, LIMIT, LIMIT },
		{ 0xffffffffu, LIMIT, LIMIT },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.in);
		// Both spellings of each conversion must agree on every row, including the saturated ones.
		EXPECT_EQ(__msecs_to_jiffies(c.in), c.msecs);
		EXPECT_EQ(msecs_to_jiffies(c.in), c.msecs);
		EXPECT_EQ(__usecs_to_jiffies(c.in), c.usecs);
		EXPECT_EQ(usecs_to_jiffies(c.in), c.usecs);
	}
}

TEST(Conversions, JiffiesToUnitsTruncateTo32Bits)
{
	EXPECT_EQ(jiffies_to_msecs(1), 4u);
	EXPECT_EQ(jiffies_to_usecs(1), 4000u);
	EXPECT_EQ(jiffies_to_msecs(0x40000000UL), 0u); /* 2^32 ms wraps */
	EXPECT_EQ(jiffies_to_msecs(0x40000001UL), 4u);
	// The product is cut to 32 bits here too: 4294959296 is 2^32 - 8000, so LIMIT * 4000 lies two
	// ticks below a multiple of 2^32.
	EXPECT_EQ(jiffies_to_usecs(LIMIT), 4294959296u);
}

TEST(Conversions, NsecsToJiffiesTruncate)
{
	// Nanoseconds round down, unlike the other conversions into ticks: 3999999 ns is one short of
	// a tick and gives 0, 7999999 gives 1. The largest input needs no saturation, since dividing
	// by 4000000 brings it well into range.
	const std::pair<u64, u64> cases[] = {
		{ 0, 0 }, { 3999999, 0 }, { 4000000, 1 }, { 7999999, 1 }, { ~0ULL, 4611686018427ULL },
	};
	for (auto [ns, j] : cases) {
		EXPECT_EQ(nsecs_to_jiffies64(ns), j) << ns;
		EXPECT_EQ(nsecs_to_jiffies(ns), (unsigned long)j) << ns;
	}
}

TEST(Conversions, TimespecAndTimevalToJiffiesRoundUp)
{
	struct Case {
		time64_t sec;
		long nsec;
		unsigned long jiffies;
	};
	// Any started tick counts as a whole one: 1 s and 1 ns is 251 ticks. The last rows pin the
	// cap, 2199023255 s * 250 = 549755813750. From that second on the nanoseconds are dropped, so
	// 999999999 ns adds nothing there, while the row one second lower reaches the same value by
	// rounding up.
	const Case cases[] = {
		{ 0, 0, 0 },
		{ 0, 1, 1 },
		{ 0, 4000000, 1 },
		{ 0, 4000001, 2 },
		{ 1, 0, 250 },
		{ 1, 1, 251 },
		{ 1, 999999999, 500 },
		{ 3, 0, 750 },
		{ 10, 500000000, 2625 },
		{ 2199023254, 999999999, 549755813750UL },
		{ 2199023255, 0, 549755813750UL },
		{ 2199023255, 999999999, 549755813750UL },
		{ LLONG_MAX, 0, 549755813750UL },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.sec << "." << c.nsec);
		timespec64 ts = { c.sec, c.nsec };
		EXPECT_EQ(timespec64_to_jiffies(&ts), c.jiffies);
		// Only whole microseconds can be compared. 4000001 ns would shrink to 4000 us, which is 1
		// tick and not the 2 of the row.
		if (c.nsec % 1000 == 0) {
			varno_timeval tv = { (long)c.sec, c.nsec / 1000 };
			EXPECT_EQ(timeval_to_jiffies(&tv), c.jiffies);
		}
	}
	/* Microseconds round up the same way. */
	varno_timeval tv = { 0, 4001 };
	EXPECT_EQ(timeval_to_jiffies(&tv), 2UL);
	tv = { 0, 1 };
	EXPECT_EQ(timeval_to_jiffies(&tv), 1UL);
}

TEST(Conversions, JiffiesToTimespecAndTimeval)
{
	struct Case {
		unsigned long j;
		long sec, nsec;
	};
	// 250 ticks make a second and the remainder becomes nanoseconds. For 2^40 ticks, 4398046511 s
	// use up all but 26 ticks, and 26 * 4 ms = 104000000 ns.
	const Case cases[] = {
		{ 0, 0, 0 }, { 1, 0, 4000000 }, { 249, 0, 996000000 }, { 250, 1, 0 },
		{ 251, 1, 4000000 }, { 1UL << 40, 4398046511, 104000000 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.j);
		timespec64 ts;
		jiffies_to_timespec64(c.j, &ts);
		EXPECT_EQ(ts.tv_sec, c.sec);
		EXPECT_EQ(ts.tv_nsec, c.nsec);
		varno_timeval tv;
		jiffies_to_timeval(c.j, &tv);
		EXPECT_EQ(tv.tv_sec, c.sec);
		EXPECT_EQ(tv.tv_usec, c.nsec / 1000);
	}
}

TEST(Conversions, ClockTicks)
{
	// There are 100 clock ticks to 250 jiffies, so the result is j * 2 / 5 rounded down: 3 jiffies
	// give 1, 5 give 2.
	const std::pair<u64, u64> to_clock_t[] = {
		{ 0, 0 }, { 1, 0 }, { 2, 0 }, { 3, 1 }, { 5, 2 }, { 250, 100 },
		/* Exact even where jiffies * TICK_NSEC would overflow 64 bits. */
		{ 1ULL << 62, 1844674407370955161ULL },
	};
	for (auto [j, c] : to_clock_t) {
		EXPECT_EQ(jiffies_64_to_clock_t(j), c) << j;
		EXPECT_EQ((u64)jiffies_to_clock_t((unsigned long)j), c) << j;
	}

	// The way back is c * 5 / 2, also rounded down, so 1 gives 2. Results saturate at ~0UL from
	// 73786976294838206 whole seconds of clock ticks (times 100), the last value but one; one
	// clock tick less still converts exactly as the formula says.
	const std::pair<unsigned long, unsigned long> to_jiffies[] = {
		{ 0, 0 }, { 1, 2 }, { 2, 5 }, { 100, 250 },
		{ 7378697629483820599UL, 18446744073709551497UL },
		{ 7378697629483820600UL, ~0UL },
		{ ~0UL, ~0UL },
	};
	for (auto [c, j] : to_jiffies)
		EXPECT_EQ(clock_t_to_jiffies(c), j) << c;

	EXPECT_EQ(nsec_to_clock_t(9999999), 0u);
	EXPECT_EQ(nsec_to_clock_t(10000000), 1u);
	EXPECT_EQ(nsec_to_clock_t(1000000000), 100u);
	// A negative difference is clamped to 0 instead of being converted.
	EXPECT_EQ(jiffies_delta_to_clock_t(-5), 0);
	EXPECT_EQ(jiffies_delta_to_clock_t(5), 2);
}

TEST(Timespec, NsToTimespecKeepsTheRemainderNonNegative)
{
	struct Case {
		s64 ns;
		long sec, nsec;
	};
	// Seconds round towards minus infinity so that the nanoseconds stay within 0 to 999999999: -1
	// ns is -1 s plus 999999999 ns. LLONG_MIN becomes -9223372037 s plus 145224192 ns, which shows
	// that the adjustment does not overflow at the extreme.
	const Case cases[] = {
		{ 0, 0, 0 },
		{ 1, 0, 1 },
		{ -1, -1, 999999999 },
		{ 1000000000, 1, 0 },
		{ -1000000000, -1, 0 },
		{ -1000000001, -2, 999999999 },
		{ LLONG_MAX, 9223372036, 854775807 },
		{ LLONG_MIN, -9223372037, 145224192 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.ns);
		timespec64 ts64 = ns_to_timespec64(c.ns);
		EXPECT_EQ(ts64.tv_sec, c.sec);
		EXPECT_EQ(ts64.tv_nsec, c.nsec);
		varno_timespec ts = ns_to_timespec(c.ns);
		EXPECT_EQ(ts.tv_sec, c.sec);
		EXPECT_EQ(ts.tv_nsec, c.nsec);
		varno_timeval tv = ns_to_timeval(c.ns);
		EXPECT_EQ(tv.tv_sec, c.sec);
		// The microseconds come from the already non-negative remainder, so -1 ns gives -1 s and
		// 999999 us.
		EXPECT_EQ(tv.tv_usec, c.nsec / 1000);
	}
}

TEST(Timespec, SetNormalized)
{
	struct Case {
		time64_t sec;
		s64 nsec;
		long want_sec, want_nsec;
	};
	// The nanoseconds may be several seconds off in either direction, and each whole second is
	// carried: 5 s - 2500000000 ns becomes 2 s + 500000000 ns. Exactly 1000000000 must carry as
	// well, leaving 0.
	const Case cases[] = {
		{ 0, 1000000000, 1, 0 },
		{ 0, -1, -1, 999999999 },
		{ 5, 2500000000LL, 7, 500000000 },
		{ 5, -2500000000LL, 2, 500000000 },
		{ 5, 999999999, 5, 999999999 },
		{ -5, -1000000000, -6, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.sec << " " << c.nsec);
		timespec64 ts64;
		set_normalized_timespec64(&ts64, c.sec, c.nsec);
		EXPECT_EQ(ts64.tv_sec, c.want_sec);
		EXPECT_EQ(ts64.tv_nsec, c.want_nsec);
		varno_timespec ts;
		set_normalized_timespec(&ts, c.sec, c.nsec);
		EXPECT_EQ(ts.tv_sec, c.want_sec);
		EXPECT_EQ(ts.tv_nsec, c.want_nsec);
	}
}

TEST(Timespec, AddSafeSaturatesOnOverflow)
{
	timespec64 r64 = timespec64_add_safe({ TIME64_MAX - 1, 0 }, { 2, 0 });
	EXPECT_EQ(r64.tv_sec, TIME64_MAX);
	EXPECT_EQ(r64.tv_nsec, 0);
	// The seconds alone add up to exactly TIME64_MAX; it is the carry out of 1200000000 ns that
	// overflows. The saturated result has its nanoseconds cleared.
	r64 = timespec64_add_safe({ TIME64_MAX - 1, 600000000 }, { 1, 600000000 });
	EXPECT_EQ(r64.tv_sec, TIME64_MAX);
	EXPECT_EQ(r64.tv_nsec, 0);
	r64 = timespec64_add_safe({ 1, 500000000 }, { 2, 600000000 });
	EXPECT_EQ(r64.tv_sec, 4);
	EXPECT_EQ(r64.tv_nsec, 100000000);

	/* The timespec form keeps the nanoseconds of the normalised sum. */
	varno_timespec r = timespec_add_safe({ LONG_MAX - 1, 600000000 }, { 1, 600000000 });
	EXPECT_EQ(r.tv_sec, LONG_MAX);
	EXPECT_EQ(r.tv_nsec, 200000000);
	r = timespec_add_safe({ 1, 500000000 }, { 2, 600000000 });
	EXPECT_EQ(r.tv_sec, 4);
	EXPECT_EQ(r.tv_nsec, 100000000);
}

TEST(Timespec, TruncToGranularity)
{
	struct Case {
		unsigned int gran;
		long nsec;
		bool warns;
	};
	// Nanoseconds are rounded down to a multiple of the granularity, and the seconds stay.
	// 999999999 and a full second both leave 0, as 123456789 is smaller than either. Zero or more
	// than a second is no valid granularity: the time comes back unchanged, with one warning.
	const Case cases[] = {
		{ 1, 123456789, false },
		{ 1000, 123456000, false },
		{ 999999999, 0, false },
		{ 1000000000, 0, false },
		{ 0, 123456789, true },
		{ 2000000000u, 123456789, true },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.gran);
		// Warnings accumulate, so the log is emptied for each row; otherwise the counts below
		// would include those of earlier rows.
		host_log_reset();
		varno_timespec t = timespec_trunc({ 7, 123456789 }, c.gran);
		EXPECT_EQ(t.tv_sec, 7);
		EXPECT_EQ(t.tv_nsec, c.nsec);
		if (c.warns) {
			ASSERT_EQ(host_warnings().size(), 1u);
			EXPECT_NE(host_warnings()[0].find("illegal file time granularity: " + std::to_string(c.gran)),
				  std::string::npos);
		} else {
			EXPECT_TRUE(host_warnings().empty());
		}
	}
}

TEST(Calendar, Mktime64)
{
	struct Case {
		unsigned int y, mo, d, h, mi, s;
		time64_t want;
	};
	// Month and day count from 1 and the year is given in full. The rows around the end of
	// February cover the century rule: 2000 and 1600 are leap years, 2100 and 1900 are not. Times
	// before 1970 are negative.
	const Case cases[] = {
		{ 1970, 1, 1, 0, 0, 0, 0 },
		{ 1969, 12, 31, 23, 59, 59, -1 },
		{ 2000, 2, 29, 0, 0, 0, 951782400 },
		{ 2000, 3, 1, 0, 0, 0, 951868800 },
		{ 2038, 1, 19, 3, 14, 8, 2147483648LL },
		{ 2100, 3, 1, 0, 0, 0, 4107542400LL },
		{ 1900, 3, 1, 0, 0, 0, -2203891200LL },
		{ 1600, 2, 29, 12, 0, 0, -11670955200LL },
		/* A leap second counts into the next minute. */
		{ 1998, 12, 31, 23, 59, 60, 915148800 },
	};
	for (const Case &c : cases)
		EXPECT_EQ(mktime64(c.y, c.mo, c.d, c.h, c.mi, c.s), c.want)
			<< c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
}

TEST(Calendar, Time64ToTmEdges)
{
	struct Case {
		time64_t secs;
		int offset;
		long year;
		int mon, mday, hour, min, sec, wday, yday;
	};
	// tm_year counts from 1900, tm_mon and tm_yday from 0, and tm_wday from Sunday, so second 0 is
	// year 70, month 0, weekday 4. The offset is added before the split: 86399 + 1 is already 2
	// January. Day 59 of the year is 29 February in 2000 but 1 March in 2100.
	const Case cases[] = {
		{ 0, 0, 70, 0, 1, 0, 0, 0, 4, 0 },
		{ -1, 0, 69, 11, 31, 23, 59, 59, 3, 364 },
		{ 951782400, 0, 100, 1, 29, 0, 0, 0, 2, 59 },   /* 2000 is a leap year */
		{ 4107542400LL, 0, 200, 2, 1, 0, 0, 0, 1, 59 }, /* 2100 is not */
		{ 0, -3600, 69, 11, 31, 23, 0, 0, 3, 364 },
		{ 86399, 1, 70, 0, 2, 0, 0, 0, 5, 1 },
		{ -62135596800LL, 0, -1899, 0, 1, 0, 0, 0, 1, 0 }, /* 0001-01-01 */
		{ 253402300799LL, 0, 8099, 11, 31, 23, 59, 59, 5, 364 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.secs << " + " << c.offset);
		varno_tm tm;
		time64_to_tm(c.secs, c.offset, &tm);
		EXPECT_EQ(tm.tm_year, c.year);
		EXPECT_EQ(tm.tm_mon, c.mon);
		EXPECT_EQ(tm.tm_mday, c.mday);
		EXPECT_EQ(tm.tm_hour, c.hour);
		EXPECT_EQ(tm.tm_min, c.min);
		EXPECT_EQ(tm.tm_sec, c.sec);
		EXPECT_EQ(tm.tm_wday, c.wday);
		EXPECT_EQ(tm.tm_yday, c.yday);
	}
}

/* Against the host's calendar over ±3000 years, and back through mktime64. */
TEST(Calendar, AgreesWithHostCalendarAndRoundTrips)
{
	// A fixed seed repeats the same sequence on each run, so a failing value can be reproduced.
	std::mt19937_64 rng(12345);
	std::uniform_int_distribution<time64_t> dist(-100000000000LL, 100000000000LL);
	for (int i = 0; i < 20000; i++) {
		time64_t t = dist(rng);
		varno_tm tm;
		time64_to_tm(t, 0, &tm);

		time_t ht = (time_t)t;
		struct tm host;
		// gmtime_r works in UTC, which matches the offset of 0 above and keeps the host's time
		// zone out of the comparison.
		ASSERT_NE(gmtime_r(&ht, &host), nullptr);
		ASSERT_EQ(tm.tm_year, (long)host.tm_year) << t;
		ASSERT_EQ(tm.tm_mon, host.tm_mon) << t;
		ASSERT_EQ(tm.tm_mday, host.tm_mday) << t;
		ASSERT_EQ(tm.tm_hour, host.tm_hour) << t;
		ASSERT_EQ(tm.tm_min, host.tm_min) << t;
		ASSERT_EQ(tm.tm_sec, host.tm_sec) << t;
		ASSERT_EQ(tm.tm_wday, host.tm_wday) << t;
		ASSERT_EQ(tm.tm_yday, host.tm_yday) << t;

		// mktime64 takes an unsigned year, so dates before year 1 are checked against the host
		// only. The fields are shifted back first: 1900 is added to the year and 1 to the month.
		if (tm.tm_year + 1900 >= 1) {
			ASSERT_EQ(mktime64((unsigned)(tm.tm_year + 1900), (unsigned)tm.tm_mon + 1, (unsigned)tm.tm_mday,
					   (unsigned)tm.tm_hour, (unsigned)tm.tm_min, (unsigned)tm.tm_sec),
				  t);
		}
	}
}

} // namespace
