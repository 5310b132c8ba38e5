/* The CMOS clock as persistent clock, and the calendar conversion behind it. */
#include <gtest/gtest.h>

#include "x86time_env.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/mc146818rtc.h>
#include <varno/rtc.h>
#include <varno/time64.h>
#include <asm/time.h>
#include <asm/x86_init.h>
#include "host_unprefix.h"

namespace {

bool logged(const std::string &text)
{
	for (const auto &l : host_log_texts())
		if (l == text)
			return true;
	return false;
}

// year counts from 1900, mon from 0, wday from Sunday as 0, and yday from 1, so the first row is
// Thursday 1 January 1970, day 1.
struct CalendarCase {
	long long secs;
	int year, mon, mday, hour, min, sec, wday, yday;
};

TEST(RtcCalendar, SecondsToCalendar)
{
	const CalendarCase cases[] = {
		{ 0, 70, 0, 1, 0, 0, 0, 4, 1 },
		{ 951782400, 100, 1, 29, 0, 0, 0, 2, 60 },   /* 2000 is a leap year */
		{ 4107542400LL, 200, 2, 1, 0, 0, 0, 1, 60 }, /* 2100 is not */
		{ 1704067199, 123, 11, 31, 23, 59, 59, 0, 365 },
		{ -1, 69, 11, 31, 23, 59, 59, 3, 365 },      /* before 1970 */
	};
	for (const auto &c : cases) {
		struct rtc_time tm = {};

		rtc_time64_to_tm(c.secs, &tm);
		SCOPED_TRACE(c.secs);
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

TEST(RtcCalendar, ValidTimes)
{
	struct Case {
		struct rtc_time tm;
		int result;
	};
	// The fields run sec, min, hour, mday, mon, year: the second row is 23:59:59 on 31 December
	// 2099.
	const Case cases[] = {
		{ { 0, 0, 0, 1, 0, 70 }, 0 },
		{ { 59, 59, 23, 31, 11, 199 }, 0 },
		{ { 0, 0, 0, 29, 1, 100 }, 0 },          /* 29 February 2000 */
		{ { 0, 0, 0, 29, 1, 200 }, -EINVAL },    /* 29 February 2100 */
		{ { 0, 0, 0, 31, 11, 69 }, -EINVAL },    /* 1969 */
		{ { 0, 0, 0, 0, 0, 100 }, -EINVAL },     /* day 0 */
		{ { 0, 0, 0, 1, 12, 100 }, -EINVAL },    /* month 13 */
		{ { 0, 0, 24, 1, 0, 100 }, -EINVAL },
		{ { 0, 60, 0, 1, 0, 100 }, -EINVAL },
		{ { 60, 0, 0, 1, 0, 100 }, -EINVAL },
	};
	for (auto c : cases)
		EXPECT_EQ(rtc_valid_tm(&c.tm), c.result) << c.tm.tm_year << "/" << c.tm.tm_mon << "/"
							   << c.tm.tm_mday;
}

// The registers hold 2024-05-06 07:08:09 in BCD, and the platform hooks point at the CMOS
// functions because the persistent-clock calls go through them.
class Cmos : public ::testing::Test {
protected:
	void SetUp() override
	{
		x86time_env_reset();
		x86_platform.get_wallclock = mach_get_cmos_time;
		x86_platform.set_wallclock = mach_set_rtc_mmss;
		auto &c = x86time_env().cmos;
		c[RTC_SECONDS] = 0x09;
		c[RTC_MINUTES] = 0x08;
		c[RTC_HOURS] = 0x07;
		c[RTC_DAY_OF_MONTH] = 0x06;
		c[RTC_MONTH] = 0x05;
		c[RTC_YEAR] = 0x24;
		c[RTC_FREQ_SELECT] = 0x26;
		c[RTC_CONTROL] = RTC_24H;
	}
};

TEST_F(Cmos, WallClockFromBcdRegisters)
{
	struct Case {
		uint8_t century_reg, revision, century;
		unsigned int year;
	};
	const Case cases[] = {
		{ 0, 3, 0, 2024 },       /* no century register */
		{ 0x32, 3, 0x19, 1924 }, /* century register */
		{ 0x32, 3, 0x20, 2024 },
		{ 0x32, 2, 0x19, 2024 }, /* an old FADT's field is not trusted */
	};
	for (const auto &c : cases) {
		SetUp();
		acpi_fadt_century = c.century_reg;
		acpi_fadt_revision = c.revision;
		// A century register of 0 means none; writing there would overwrite the seconds, which are
		// register 0.
		if (c.century_reg)
			x86time_env().cmos[c.century_reg] = c.century;

		struct timespec64 ts = { 1, 1 };
		read_persistent_clock64(&ts);

		ASSERT_EQ(x86time_env().mktime_calls.size(), 1u);
		const MktimeCall &m = x86time_env().mktime_calls[0];
		EXPECT_EQ(m.year, c.year);
		EXPECT_EQ(m.mon, 5u);
		EXPECT_EQ(m.day, 6u);
		EXPECT_EQ(m.hour, 7u);
		EXPECT_EQ(m.min, 8u);
		EXPECT_EQ(m.sec, 9u);
		// The modelled mktime returns this number for each of these dates, so the date itself is
		// checked through the recorded arguments.
		EXPECT_EQ(ts.tv_sec, 1234567);
		EXPECT_EQ(ts.tv_nsec, 0);
	}
}

TEST_F(Cmos, WaitsOutAnUpdateCycle)
{
	x86time_env().uip_reads = 3;
	struct timespec64 ts;

	mach_get_cmos_time(&ts);
	// Three reads show an update in progress and the fourth shows it over; the time is then
	// converted once.
	EXPECT_EQ(x86time_env().status_a_reads, 4);
	EXPECT_EQ(x86time_env().mktime_calls.size(), 1u);
}

TEST_F(Cmos, BinaryModeIsWarnedAboutAndReadAsBcd)
{
	x86time_env().cmos[RTC_CONTROL] = RTC_24H | RTC_DM_BINARY;
	struct timespec64 ts;

	mach_get_cmos_time(&ts);
	EXPECT_EQ(host_warnings().size(), 1u);
	ASSERT_EQ(x86time_env().mktime_calls.size(), 1u);
	// As BCD, 0x24 is 24, hence 2024; read as binary it would be 36.
	EXPECT_EQ(x86time_env().mktime_calls[0].year, 2024u);
}

TEST_F(Cmos, WritesTheTimeAsBcdAndRestoresTheStatusRegisters)
{
	struct timespec64 now = { 1714979289, 0 }; /* 2024-05-06 07:08:09 */
	auto &c = x86time_env().cmos;
	// Only the clock registers up to the year are cleared, so the values below must come from the
	// write. The status registers lie above them and keep what must be restored.
	for (int r = 0; r <= RTC_YEAR; r++)
		c[r] = 0;

	EXPECT_EQ(update_persistent_clock64(now), 0);
	EXPECT_EQ(c[RTC_SECONDS], 0x09);
	EXPECT_EQ(c[RTC_MINUTES], 0x08);
	EXPECT_EQ(c[RTC_HOURS], 0x07);
	EXPECT_EQ(c[RTC_DAY_OF_MONTH], 0x06);
	EXPECT_EQ(c[RTC_MONTH], 0x05);
	EXPECT_EQ(c[RTC_YEAR], 0x24);
	EXPECT_EQ(c[RTC_CONTROL], RTC_24H);
	EXPECT_EQ(c[RTC_FREQ_SELECT], 0x26);
}

TEST_F(Cmos, YearsTheClockCannotHoldAreRefused)
{
	struct Case {
		long long secs;
		uint8_t century_reg;
		int result;
		const char *message;
	};
	// 3155760000 s is 1 January 2070. 2156 is 256 years past 1900, one more than 8 bits can hold,
	// and fails even with a century register. -1 lies in 1969, which is not a valid RTC time,
	// hence the other message.
	const Case cases[] = {
		/* 2070: two digits without a century register end at 2069 */
		{ 3155760000LL, 0, -EINVAL, "mach_set_rtc_mmss: RTC write failed with error -22" },
		{ 3155760000LL, 0x32, 0, nullptr },
		/* 2156 */
		{ 5869584000LL, 0x32, -EINVAL, "mach_set_rtc_mmss: RTC write failed with error -22" },
		{ -1, 0, -EINVAL,
		  "mach_set_rtc_mmss: Invalid RTC value: write of ffffffffffffffff to RTC failed" },
	};
	for (const auto &c : cases) {
		// Clears the log of the case before; the second case expects an empty one right after a
		// failure was logged.
		SetUp();
		acpi_fadt_century = c.century_reg;
		acpi_fadt_revision = 3;
		struct timespec64 now = { c.secs, 0 };

		SCOPED_TRACE(c.secs);
		EXPECT_EQ(mach_set_rtc_mmss(&now), c.result);
		if (c.message)
			EXPECT_TRUE(logged(c.message));
		else
			EXPECT_TRUE(host_log_texts().empty());
		// With a century register the year is split into two BCD bytes: 2070 becomes 0x20 and
		// 0x70.
		if (!c.result && c.century_reg) {
			EXPECT_EQ(x86time_env().cmos[c.century_reg], 0x20);
			EXPECT_EQ(x86time_env().cmos[RTC_YEAR], 0x70);
		}
		}
}

} // namespace
