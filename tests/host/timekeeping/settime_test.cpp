/*
 * Setting and shifting the wall clock, the time zone and the classic time
 * calls: what is refused (and what is still signalled when refused), and
 * that monotonic time never moves when the wall clock does.
 */
#include <gtest/gtest.h>
#include <climits>
#include <cstring>
#include <functional>
#include "tk_env.h"
#include "common/printk_host.h"

namespace {

constexpr s64 NS = 1000000000LL;
constexpr time64_t BOOT_REAL = 1700000000;

struct clocksource clk = make_fake_clock("fake-1ghz-set", 1000000000, 24);

/* The boot instant plus 100 s of uptime; kernel pointers pass the user copies. */
class SetTime : public testing::Test {
protected:
	void SetUp() override
	{
		tk_boot(&clk, { BOOT_REAL, 0 });
		for (int i = 0; i < 25000; i++) {
			fake_counter += live_tk().cycle_interval;
			update_wall_time();
		}
		fake_counter += 1234;
		set_fs(KERNEL_DS);
	}
	void TearDown() override { set_fs(USER_DS); }
};

/* First in the file: the zone conversion happens only at the first zone setting of the process. */
TEST_F(SetTime, FirstZoneSettingConvertsALocalCmosClockOnce)
{
	const ktime_t real = ktime_get_real(), mono = ktime_get();
	varno_timezone tz = { -60, 0 };
	EXPECT_EQ(do_sys_settimeofday64(nullptr, &tz), 0);
	EXPECT_EQ(ktime_get_real(), real - 3600 * NS);
	EXPECT_EQ(ktime_get(), mono);
	EXPECT_EQ(persistent_clock_is_local, 1);
	EXPECT_EQ(sys_tz.tz_minuteswest, -60);

	tz = { -120, 1 };
	EXPECT_EQ(do_sys_settimeofday64(nullptr, &tz), 0);
	EXPECT_EQ(ktime_get_real(), real - 3600 * NS);
	EXPECT_EQ(sys_tz.tz_minuteswest, -120);
	EXPECT_EQ(sys_tz.tz_dsttime, 1);
}

TEST_F(SetTime, SettimeofdayRefusesInvalidTimesBeforeTouchingAnything)
{
	const timespec64 bad[] = {
		{ 0, 1000000000 }, { 0, -1 }, { -1, 0 }, { KTIME_SEC_MAX, 0 }, { LLONG_MAX, 0 },
	};
	const ktime_t real = ktime_get_real();
	for (const timespec64 &ts : bad) {
		SCOPED_TRACE(testing::Message() << ts.tv_sec << "." << ts.tv_nsec);
		EXPECT_EQ(do_settimeofday64(&ts), -EINVAL);
	}
	EXPECT_EQ(ktime_get_real(), real);
	EXPECT_EQ(tk_env().ntp_clears, 0);
	EXPECT_EQ(tk_env().clock_was_set_calls, 0);
}

TEST_F(SetTime, SettimeofdayBeforeTheBootInstantIsRefusedButResetsNtp)
{
	const ktime_t real = ktime_get_real(), mono = ktime_get();
	ASSERT_EQ(mono, 100 * NS + 1234);
	const timespec64 ts = { 50, 0 }; /* earlier than 100 s after the epoch */
	EXPECT_EQ(do_settimeofday64(&ts), -EINVAL);
	EXPECT_EQ(ktime_get_real(), real);
	EXPECT_EQ(ktime_get(), mono);
	EXPECT_EQ(tk_env().ntp_clears, 1);
	EXPECT_EQ(tk_env().clock_was_set_calls, 1);

	/* Exactly the uptime after the epoch is still allowed (boot instant = epoch). */
	const timespec64 edge = { 100, 1234 };
	EXPECT_EQ(do_settimeofday64(&edge), 0);
	EXPECT_EQ(ktime_get_real(), 100 * NS + 1234);
}

TEST_F(SetTime, SettimeofdayMovesRealtimeOnly)
{
	const ktime_t mono = ktime_get(), raw = ktime_get_raw();
	const unsigned int cws = live_tk().clock_was_set_seq;
	const timespec64 ts = { 2000000000, 123 };

	EXPECT_EQ(do_settimeofday64(&ts), 0);
	EXPECT_EQ(ktime_get_real(), 2000000000 * NS + 123);
	EXPECT_EQ(ktime_get(), mono);
	EXPECT_EQ(ktime_get_raw(), raw);
	EXPECT_EQ(live_tk().clock_was_set_seq, cws + 1);
	EXPECT_EQ(live_tk().offs_tai, live_tk().offs_real + (ktime_t)live_tk().tai_offset * NS);
	EXPECT_EQ(tk_env().ntp_clears, 1);
	EXPECT_EQ(tk_env().clock_was_set_calls, 1);
	timespec64 boot;
	getboottime64(&boot);
	EXPECT_EQ(timespec64_to_ns(&boot), 2000000000 * NS + 123 - mono);

	/* And the clock runs on from there. */
	fake_counter += live_tk().cycle_interval;
	update_wall_time();
	EXPECT_EQ(ktime_get_real(), 2000000000 * NS + 123 + (ktime_t)live_tk().cycle_interval);
	EXPECT_TRUE(host_warnings().empty());
}

TEST_F(SetTime, InjectOffset)
{
	struct Case {
		timespec64 delta;
		int ret;
	};
	const Case cases[] = {
		{ { 0, -1 }, -EINVAL },
		{ { 0, 1000000000 }, -EINVAL },
		{ { 3600, 0 }, 0 },
		{ { -3600, 500 }, 0 },
		{ { -BOOT_REAL, 0 }, 0 },                    /* to the epoch plus the uptime */
		{ { -BOOT_REAL - 101, 0 }, -EINVAL },        /* before the boot instant */
		{ { KTIME_SEC_MAX - BOOT_REAL, 0 }, -EINVAL }, /* past the representable range */
		{ { LLONG_MAX, 999999999 }, -EINVAL },       /* the sum would overflow */
		{ { LLONG_MIN, 0 }, -EINVAL },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.delta.tv_sec << "." << c.delta.tv_nsec);
		const ktime_t real = ktime_get_real(), mono = ktime_get();
		timespec64 d = c.delta;
		EXPECT_EQ(timekeeping_inject_offset(&d), c.ret);
		EXPECT_EQ(ktime_get(), mono);
		if (c.ret == 0)
			EXPECT_EQ(ktime_get_real(), real + timespec64_to_ns(&c.delta));
		else
			EXPECT_EQ(ktime_get_real(), real);
		if (c.ret == 0) {
			/* Undo, so each case starts from the booted clock. */
			timespec64 back = ns_to_timespec64(real);
			ASSERT_EQ(do_settimeofday64(&back), 0);
		}
	}
}

TEST_F(SetTime, SettimeofdayCallChecksItsArguments)
{
	struct Case {
		bool with_tv;
		varno_timeval tv;
		bool with_tz;
		varno_timezone tz;
		long ret;
	};
	const Case cases[] = {
		{ true, { 1800000000, 1000000 }, false, {}, -EINVAL },
		{ true, { 1800000000, -1 }, false, {}, -EINVAL },
		{ true, { -1, 0 }, false, {}, -EINVAL },
		{ true, { 1800000000, 0 }, true, { 901, 0 }, -EINVAL },
		{ false, {}, true, { -901, 0 }, -EINVAL },
		{ true, { 1800000000, 999999 }, true, { 900, 0 }, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.tv.tv_sec << "." << c.tv.tv_usec << " tz " << c.tz.tz_minuteswest);
		varno_timeval tv = c.tv;
		varno_timezone tz = c.tz;
		const ktime_t real = ktime_get_real();
		EXPECT_EQ(sys_settimeofday(c.with_tv ? &tv : nullptr, c.with_tz ? &tz : nullptr), c.ret);
		if (c.ret)
			EXPECT_EQ(ktime_get_real(), real);
		else
			EXPECT_EQ(ktime_get_real(), c.tv.tv_sec * NS + c.tv.tv_usec * 1000);
	}
	EXPECT_EQ(sys_tz.tz_minuteswest, 900);

	/* A time the clock cannot hold is refused before the zone given with it is stored. */
	const time64_t too_late[] = { KTIME_SEC_MAX, LONG_MAX };
	for (time64_t sec : too_late) {
		varno_timeval tv = { sec, 0 };
		varno_timezone tz = { 60, 0 };
		const ktime_t real = ktime_get_real();
		EXPECT_EQ(sys_settimeofday(&tv, &tz), -EINVAL) << sec;
		EXPECT_EQ(sys_tz.tz_minuteswest, 900) << sec;
		EXPECT_EQ(ktime_get_real(), real) << sec;
	}

	/* User memory that faults. */
	set_fs(USER_DS);
	varno_timeval tv = { 1800000000, 0 };
	EXPECT_EQ(sys_settimeofday(&tv, nullptr), -EFAULT);
	EXPECT_EQ(sys_gettimeofday(&tv, nullptr), -EFAULT);
	time64_t t;
	EXPECT_EQ(sys_time(&t), -EFAULT);
	EXPECT_EQ(sys_stime(&t), -EFAULT);
}

TEST_F(SetTime, ReadingCalls)
{
	time64_t t = 0;
	EXPECT_EQ(sys_time(&t), BOOT_REAL + 100);
	EXPECT_EQ(t, BOOT_REAL + 100);
	EXPECT_EQ(sys_time(nullptr), BOOT_REAL + 100);

	varno_timeval tv;
	varno_timezone tz = { 7, 7 };
	sys_tz = { 30, 0 };
	EXPECT_EQ(sys_gettimeofday(&tv, &tz), 0);
	EXPECT_EQ(tv.tv_sec, BOOT_REAL + 100);
	EXPECT_EQ(tv.tv_usec, 1); /* 1234 ns */
	EXPECT_EQ(tz.tz_minuteswest, 30);

	t = BOOT_REAL + 5000;
	EXPECT_EQ(sys_stime(&t), 0);
	EXPECT_EQ(ktime_get_real(), (BOOT_REAL + 5000) * NS);
	t = -5;
	EXPECT_EQ(sys_stime(&t), -EINVAL);
	EXPECT_EQ(ktime_get_real(), (BOOT_REAL + 5000) * NS);
}

TEST_F(SetTime, AdjtimexStepsTheClockAndTheTaiOffset)
{
	struct varno_timex txc;
	memset(&txc, 0, sizeof(txc));

	/* A step whose microseconds are out of range is refused. */
	txc.modes = TX_MODE_SETOFFSET;
	txc.time.tv_sec = 1;
	txc.time.tv_usec = 1000000;
	const ktime_t real = ktime_get_real();
	EXPECT_EQ(do_adjtimex(&txc), -EINVAL);
	EXPECT_EQ(ktime_get_real(), real);

	/* In nanoseconds with TX_MODE_NANO. */
	txc.modes = TX_MODE_SETOFFSET | TX_MODE_NANO;
	txc.time.tv_sec = -2;
	txc.time.tv_usec = 500;
	EXPECT_EQ(do_adjtimex(&txc), 0);
	EXPECT_EQ(ktime_get_real(), real - 2 * NS + 500);
	EXPECT_EQ(tk_env().cmos_notifies, 1);

	/* A validation error is returned as is. */
	tk_env().validate_result = -EPERM;
	EXPECT_EQ(do_adjtimex(&txc), -EPERM);
	tk_env().validate_result = 0;

	/* NTP moving the TAI offset updates offs_tai and tells the timers. */
	const int calls = tk_env().clock_was_set_calls;
	tk_env().adjtimex_new_tai_delta = 37;
	txc.modes = 0;
	EXPECT_EQ(do_adjtimex(&txc), 0);
	EXPECT_EQ(timekeeping_get_tai_offset(), 37);
	EXPECT_EQ(ktime_get_clocktai(), ktime_get_real() + 37 * NS);
	EXPECT_EQ(tk_env().clock_was_set_calls, calls + 1);

	timekeeping_set_tai_offset(10);
	EXPECT_EQ(timekeeping_get_tai_offset(), 10);
	EXPECT_EQ(ktime_get_clocktai(), ktime_get_real() + 10 * NS);
}

/* The security hook decides first: its refusal is the answer, and neither the clock nor the zone moves. */
TEST_F(SetTime, SettingCallsAskTheSecurityHook)
{
	varno_timeval tv = { BOOT_REAL + 500, 0 };
	varno_timezone tz = { 60, 0 };
	time64_t secs = BOOT_REAL + 500;
	const struct {
		const char *what;
		std::function<long()> call;
	} cases[] = {
		{ "settimeofday", [&] { return sys_settimeofday(&tv, nullptr); } },
		{ "settimeofday of the zone", [&] { return sys_settimeofday(nullptr, &tz); } },
		{ "settimeofday of both", [&] { return sys_settimeofday(&tv, &tz); } },
		{ "stime", [&] { return sys_stime(&secs); } },
	};
	sys_tz = { 30, 0 };
	tk_env().settime_result = -EPERM;
	for (const auto &c : cases) {
		const ktime_t real = ktime_get_real();
		const int asks = tk_env().settime_asks;
		EXPECT_EQ(c.call(), -EPERM) << c.what;
		EXPECT_EQ(tk_env().settime_asks, asks + 1) << c.what;
		EXPECT_EQ(ktime_get_real(), real) << c.what;
		EXPECT_EQ(sys_tz.tz_minuteswest, 30) << c.what;
	}
}

} // namespace
