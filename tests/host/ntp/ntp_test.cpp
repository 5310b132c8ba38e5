#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "common/printk_host.h"
#include "ntp_env.h"

using namespace k;

namespace {

constexpr u64 SCALE = 1ULL << 32;
/* 4,000,000 ns per tick, scaled. */
constexpr u64 NOMINAL_TICK = 4000000ULL * SCALE;
constexpr s64 DAY = 86400;

s32 tai;

/* What the time-keeper's do_adjtimex does around the NTP code, minus the clock step. */
int adjtimex(k::timex &t, s64 sec = 1000, long nsec = 0)
{
	int ret = ntp_validate_timex(&t);
	if (ret)
		return ret;
	k::timespec64 ts = { sec, nsec };
	return __do_adjtimex(&t, &ts, &tai);
}

/* Extra scaled ns per tick above the nominal length. */
s64 tick_extra()
{
	return (s64)(ntp_tick_length() - NOMINAL_TICK);
}

bool log_has(const std::string &text)
{
	for (const std::string &l : host_log_texts())
		if (l == text)
			return true;
	return false;
}

class Ntp : public ::testing::Test {
protected:
	void SetUp() override
	{
		ntp_env::reset();
		tai = 0;
		k::timex t = {};
		/* PLL on and off again: leap state back to OK, no pending leap. */
		t.modes = TX_MODE_STATUS;
		t.status = TX_STA_PLL;
		adjtimex(t);
		/* An offset update at once clears the FLL-mode bit and adds nothing. */
		t = {};
		t.modes = TX_MODE_OFFSET;
		adjtimex(t);
		t = {};
		t.modes = TX_MODE_STATUS;
		t.status = 0;
		adjtimex(t);
		t = {};
		t.modes = TX_MODE_FREQUENCY | TX_MODE_TICK | TX_MODE_TIMECONST | TX_MODE_NANO;
		t.tick = 10000;
		t.constant = 2;
		adjtimex(t);
		t = {};
		t.modes = TX_MODE_MICRO;
		adjtimex(t);
		ntp_clear();
		host_log_reset();
	}

	/* Synchronised, with room for an hour of error growth, in the given extra status bits. */
	void sync(int status, s64 sec = 1000)
	{
		k::timex t = {};
		t.modes = TX_MODE_STATUS | TX_MODE_MAXERROR;
		t.status = status;
		t.maxerror = 0;
		ASSERT_GE(adjtimex(t, sec), 0);
	}
};

/* ---- request validation ---- */

TEST_F(Ntp, RequestsAreCheckedBeforeAnythingChanges)
{
	struct Case {
		unsigned int modes;
		bool capable;
		long tick, freq, usec;
		int result;
	} cases[] = {
		{ 0, false, 0, 0, 0, 0 },
		{ TX_MODE_FREQUENCY, false, 0, 0, 0, -EPERM },
		{ TX_MODE_ADJTIME_SLEW, false, 0, 0, 0, -EPERM },
		{ TX_MODE_ADJTIME_READONLY, false, 0, 0, 0, 0 },
		{ TX_MODE_ADJTIME, true, 0, 0, 0, -EINVAL },
		{ TX_MODE_ADJTIME | TX_MODE_NANO, false, 0, 0, 0, -EINVAL },
		{ TX_MODE_TICK, true, 8999, 0, 0, -EINVAL },
		{ TX_MODE_TICK, true, 9000, 0, 0, 0 },
		{ TX_MODE_TICK, true, 11000, 0, 0, 0 },
		{ TX_MODE_TICK, true, 11001, 0, 0, -EINVAL },
		{ TX_MODE_SETOFFSET, true, 0, 0, 999999, 0 },
		{ TX_MODE_SETOFFSET, true, 0, 0, 1000000, -EINVAL },
		{ TX_MODE_SETOFFSET, true, 0, 0, -1, -EINVAL },
		{ TX_MODE_SETOFFSET | TX_MODE_NANO, true, 0, 0, 999999999, 0 },
		{ TX_MODE_SETOFFSET | TX_MODE_NANO, true, 0, 0, 1000000000, -EINVAL },
		{ TX_MODE_SETOFFSET, false, 0, 0, 0, -EPERM },
		{ TX_MODE_FREQUENCY, true, 0, 140737488355L, 0, 0 },
		{ TX_MODE_FREQUENCY, true, 0, 140737488356L, 0, -EINVAL },
		{ TX_MODE_FREQUENCY, true, 0, -140737488355L, 0, 0 },
		{ TX_MODE_FREQUENCY, true, 0, -140737488356L, 0, -EINVAL },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << "modes 0x" << c.modes << std::dec
						<< " tick " << c.tick << " freq " << c.freq << " usec "
						<< c.usec);
		ntp_env::capable = c.capable;
		k::timex t = {};
		t.modes = c.modes;
		t.tick = c.tick;
		t.freq = c.freq;
		t.time.tv_sec = -5; /* a step back is allowed */
		t.time.tv_usec = c.usec;
		EXPECT_EQ(ntp_validate_timex(&t), c.result);
	}
}

TEST_F(Ntp, ReadOnlyRequestReportsTheState)
{
	ntp_env::capable = false;
	k::timex t = {};
	EXPECT_EQ(adjtimex(t, 100, 123456789), TIME_ERROR); /* unsynchronised after a clear */
	EXPECT_TRUE(t.status & TX_STA_UNSYNC);
	EXPECT_EQ(t.tick, 10000);
	EXPECT_EQ(t.precision, 1);
	EXPECT_EQ(t.tolerance, 32768000);
	EXPECT_EQ(t.maxerror, 16000000);
	EXPECT_EQ(t.esterror, 16000000);
	EXPECT_EQ(t.constant, 2);
	EXPECT_EQ(t.time.tv_sec, 100);
	EXPECT_EQ(t.time.tv_usec, 123456);

	ntp_env::capable = true;
	t = {};
	t.modes = TX_MODE_NANO;
	adjtimex(t, 100, 123456789);
	EXPECT_EQ(t.time.tv_usec, 123456789);
	EXPECT_TRUE(t.status & TX_STA_NANO);
}

/* ---- frequency and tick ---- */

TEST_F(Ntp, FrequencyChangesTheTickLengthAtOnce)
{
	struct {
		long ppm, effective_ppm;
	} cases[] = {
		{ 0, 0 }, { 100, 100 }, { -100, -100 }, { 500, 500 }, { 600, 500 }, { -1000, -500 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.ppm << " ppm");
		k::timex t = {};
		t.modes = TX_MODE_FREQUENCY;
		t.freq = c.ppm * 65536;
		adjtimex(t);
		/* One ppm is 1000 ns per second: 4 ns per tick. */
		EXPECT_EQ(tick_extra(), c.effective_ppm * 4 * (s64)SCALE);
		EXPECT_EQ(tick_nsec, (unsigned long)(4000000 + c.effective_ppm * 4));
		EXPECT_EQ(t.freq, c.effective_ppm * 65536);
	}
}

TEST_F(Ntp, TickModeSetsTheUserTick)
{
	k::timex t = {};
	t.modes = TX_MODE_TICK;
	t.tick = 9000; /* a 10 % shorter second */
	adjtimex(t);
	EXPECT_EQ(t.tick, 9000);
	EXPECT_EQ(ntp_tick_length(), 3600000ULL * SCALE);
	EXPECT_EQ(tick_nsec, 3600000UL);
}

TEST_F(Ntp, TimeConstantIsBiasedInMicrosecondModeAndClamped)
{
	struct {
		long constant;
		bool nano;
		long stored;
	} cases[] = {
		{ 2, false, 6 }, { -10, false, 0 }, { 7, false, 10 }, { 100, false, 10 },
		{ LONG_MAX, false, 10 }, { LONG_MIN, false, 0 }, { 2, true, 2 }, { 11, true, 10 },
	};
	for (auto &c : cases) {
		k::timex t = {};
		t.modes = TX_MODE_TIMECONST | (c.nano ? TX_MODE_NANO : TX_MODE_MICRO);
		t.constant = c.constant;
		adjtimex(t);
		EXPECT_EQ(t.constant, c.stored) << c.constant << (c.nano ? " ns" : " us");
	}
}

TEST_F(Ntp, TaiOffsetIsSetOnlyByAPositiveConstant)
{
	k::timex t = {};
	t.modes = TX_MODE_TAI;
	t.constant = 37;
	adjtimex(t);
	EXPECT_EQ(tai, 37);
	EXPECT_EQ(t.tai, 37);
	t = {};
	t.modes = TX_MODE_TAI;
	t.constant = 0;
	adjtimex(t);
	EXPECT_EQ(tai, 37);
}

/* A constant that does not fit the 32-bit offset is ignored, not truncated into a negative or small one. */
TEST_F(Ntp, TaiOffsetOutOfRangeIsIgnored)
{
	const long cases[] = { 1L << 31, (1L << 32) + 5, LONG_MAX, INT_MAX };
	for (long c : cases) {
		tai = 37;
		k::timex t = {};
		t.modes = TX_MODE_TAI;
		t.constant = c;
		adjtimex(t);
		EXPECT_EQ(tai, 37) << c;
	}
	/* The largest accepted offset leaves room for the leap view's one higher. */
	k::timex t = {};
	t.modes = TX_MODE_TAI;
	t.constant = INT_MAX - 1;
	adjtimex(t);
	EXPECT_EQ(tai, INT_MAX - 1);
}

/* ---- adjtime slews ---- */

TEST_F(Ntp, AdjtimeSlewsAtMostHalfAMillisecondPerSecond)
{
	k::timex t = {};
	t.modes = TX_MODE_ADJTIME_SLEW;
	t.offset = 10000000; /* 10 s: 20,000 seconds of slewing */
	adjtimex(t);
	EXPECT_EQ(t.offset, 0); /* what was left before */

	auto remaining = [] {
		k::timex r = {};
		r.modes = TX_MODE_ADJTIME_READONLY;
		adjtimex(r);
		return r.offset;
	};
	EXPECT_EQ(remaining(), 10000000);
	EXPECT_EQ(remaining(), 10000000); /* reading changes nothing */

	second_overflow(1001);
	EXPECT_EQ(tick_extra(), 2000 * (s64)SCALE); /* 500 µs over 250 ticks */
	EXPECT_EQ(remaining(), 9999500);
	for (s64 s = 1002; s < 1001 + 19999; s++)
		second_overflow(s);
	EXPECT_EQ(remaining(), 500);
	second_overflow(21001);
	EXPECT_EQ(tick_extra(), 2000 * (s64)SCALE);
	EXPECT_EQ(remaining(), 0);
	second_overflow(21002);
	EXPECT_EQ(tick_extra(), 0);
}

TEST_F(Ntp, NegativeAdjtimeSlewsBackAndFinishesWithTheRemainder)
{
	k::timex t = {};
	t.modes = TX_MODE_ADJTIME_SLEW;
	t.offset = -1200;
	adjtimex(t);
	const s64 extras[] = { -2000, -2000, -800, 0 };
	s64 sec = 2000;
	for (s64 e : extras) {
		second_overflow(sec++);
		EXPECT_EQ(tick_extra(), e * (s64)SCALE);
	}
}

/* ---- phase- and frequency-locked loops ---- */

TEST_F(Ntp, PhaseOffsetIsSlewedBySixteenthsWithTimeConstantTwo)
{
	sync(TX_STA_PLL, 1000);
	k::timex t = {};
	t.modes = TX_MODE_OFFSET;
	t.offset = 1000; /* 1 ms, in microseconds */
	adjtimex(t, 1000);
	EXPECT_EQ(t.offset, 1000);
	EXPECT_EQ(t.freq, 0); /* no time has passed since PLL came on */

	/* Each second 1/16 of what is left: 62,500 ns, then 58,593.75 ns, ... */
	double left = 1000000.0;
	for (int s = 1; s <= 3; s++) {
		second_overflow(1000 + s);
		double per_second = (double)tick_extra() * 250 / (double)SCALE;
		EXPECT_DOUBLE_EQ(per_second, left / 16);
		left -= left / 16;
	}
	t = {};
	adjtimex(t, 1003);
	EXPECT_EQ(t.offset, (long)(left / 1000)); /* µs, truncated */
}

TEST_F(Ntp, OffsetsAreClampedAndIgnoredWithoutThePll)
{
	k::timex t = {};
	t.modes = TX_MODE_OFFSET;
	t.offset = 1000;
	adjtimex(t);
	EXPECT_EQ(t.offset, 0);

	sync(TX_STA_PLL);
	t = {};
	t.modes = TX_MODE_OFFSET;
	t.offset = 2000000; /* 2 s in µs: 1 s after the µs clamp, 0.5 s after the phase clamp */
	adjtimex(t);
	EXPECT_EQ(t.offset, 500000);
	t = {};
	t.modes = TX_MODE_OFFSET | TX_MODE_NANO;
	t.offset = -LONG_MAX;
	adjtimex(t);
	EXPECT_EQ(t.offset, -500000000);
}

TEST_F(Ntp, OffsetUpdatesSteerTheFrequency)
{
	/* Nanosecond mode, time constant 2: the PLL interval is capped at 32 s. */
	struct {
		int status;
		s64 interval;
		bool fll;
		double ppm; /* expected frequency change */
	} cases[] = {
		{ 0, 1000, false, 7.8125 },                          /* PLL only: 1e6 ns * 32 s << 20 */
		{ 0, 2048, false, 7.8125 },
		{ 0, 2049, true, 7.8125 + 1e6 / 2049 / 4 / 1000 },   /* long interval: FLL joins in */
		{ TX_STA_FLL, 300, true, 7.8125 + 1e6 / 300.0 / 4 / 1000 },
		{ TX_STA_FLL, 256, true, 7.8125 + 1e6 / 256.0 / 4 / 1000 },
		{ TX_STA_FLL, 255, false, 7.8125 },
		{ TX_STA_FREQHOLD, 1000, false, 0 },
		{ 0, 10, false, 1e6 * 10 / 4096 / 1000 },              /* below the 32 s cap */
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << c.status << std::dec
						<< " after " << c.interval << " s");
		SetUp();
		k::timex t = {};
		t.modes = TX_MODE_NANO | TX_MODE_TIMECONST;
		t.constant = 2;
		adjtimex(t);
		sync(TX_STA_PLL | TX_STA_NANO | c.status, 5000);
		t = {};
		t.modes = TX_MODE_OFFSET;
		t.offset = 1000000;
		adjtimex(t, 5000 + c.interval);
		EXPECT_EQ(!!(t.status & TX_STA_MODE), c.fll);
		EXPECT_NEAR((double)t.freq / 65536.0, c.ppm, 2.0 / 65536);
		/* The tick carries the new frequency: ppm * 4 ns per tick. */
		EXPECT_NEAR((double)tick_extra() / (double)SCALE, c.ppm * 4, 0.01);
	}
}

TEST_F(Ntp, FrequencyFromOffsetsStopsAtTheLimit)
{
	k::timex t = {};
	t.modes = TX_MODE_NANO;
	adjtimex(t);
	sync(TX_STA_PLL | TX_STA_NANO | TX_STA_FLL, 0);
	for (s64 sec = 300; sec <= 3000; sec += 300) {
		t = {};
		t.modes = TX_MODE_OFFSET;
		t.offset = 500000000;
		adjtimex(t, sec);
	}
	EXPECT_EQ(t.freq, 500L << 16);
}

/* ---- once per second ---- */

TEST_F(Ntp, InsertedLeapSecondAtTheNextMidnight)
{
	const s64 eleven_pm = 20000 * DAY + 23 * 3600;
	const s64 midnight = 20001 * DAY;
	sync(TX_STA_PLL | TX_STA_INS, eleven_pm);
	EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX); /* not yet seen by the second processing */

	for (s64 s = eleven_pm; s < midnight; s++)
		ASSERT_EQ(second_overflow(s), 0) << s;
	EXPECT_EQ(ntp_get_next_leap(), midnight * 1000000000LL);
	EXPECT_FALSE(log_has("Clock: inserting leap second 23:59:60 UTC"));

	/* A reading at midnight before the tick applies it is reported as applied. */
	k::timex t = {};
	EXPECT_EQ(adjtimex(t, midnight), TIME_OOP);
	EXPECT_EQ(t.time.tv_sec, midnight - 1);
	EXPECT_EQ(t.tai, 1);

	EXPECT_EQ(second_overflow(midnight), -1);
	EXPECT_TRUE(log_has("Clock: inserting leap second 23:59:60 UTC"));
	/* During the inserted second the clock reads 23:59:59 again: state 3 from the machine. */
	t = {};
	EXPECT_EQ(adjtimex(t, midnight - 1), TIME_OOP);
	EXPECT_EQ(t.tai, 0);
	t = {};
	EXPECT_EQ(adjtimex(t, midnight), TIME_WAIT);

	EXPECT_EQ(second_overflow(midnight), 0); /* OOP -> WAIT */
	t = {};
	EXPECT_EQ(adjtimex(t, midnight + 1), TIME_WAIT);
	EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX);
	EXPECT_EQ(second_overflow(midnight + 1), 0); /* still WAIT while INS is set */
	t = {};
	EXPECT_EQ(adjtimex(t, midnight + 2), TIME_WAIT);

	sync(TX_STA_PLL, midnight + 2);
	second_overflow(midnight + 2);
	t = {};
	EXPECT_EQ(adjtimex(t, midnight + 3), TIME_OK);
}

TEST_F(Ntp, DeletedLeapSecondIsTheLastOfTheDay)
{
	const s64 eleven_pm = 30000 * DAY + 23 * 3600;
	const s64 last = 30001 * DAY - 1;
	sync(TX_STA_PLL | TX_STA_DEL, eleven_pm);
	for (s64 s = eleven_pm; s < last; s++)
		ASSERT_EQ(second_overflow(s), 0) << s;
	EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX); /* deletions are not announced */

	k::timex t = {};
	EXPECT_EQ(adjtimex(t, last), TIME_WAIT);
	EXPECT_EQ(t.time.tv_sec, last + 1);
	EXPECT_EQ(t.tai, -1);

	EXPECT_EQ(second_overflow(last), 1);
	EXPECT_TRUE(log_has("Clock: deleting leap second 23:59:59 UTC"));
	t = {};
	EXPECT_EQ(adjtimex(t, last + 2), TIME_WAIT);
}

TEST_F(Ntp, PendingLeapIsDroppedWithItsStatusBitOrThePll)
{
	const s64 eleven_pm = 20000 * DAY + 23 * 3600;
	struct {
		int new_status;
		int state_before_next_second; /* PLL off resets at once; a cleared bit at the next second */
	} cases[] = { { TX_STA_PLL, TIME_INS }, { 0, TIME_OK } };
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "status " << c.new_status);
		SetUp();
		sync(TX_STA_PLL | TX_STA_INS, eleven_pm);
		second_overflow(eleven_pm);
		ASSERT_NE(ntp_get_next_leap(), KTIME_MAX);
		k::timex t = {};
		t.modes = TX_MODE_STATUS;
		t.status = c.new_status;
		EXPECT_EQ(adjtimex(t, eleven_pm + 1), c.state_before_next_second);
		EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX);
		/* Midnight passes without a leap. */
		for (s64 s = eleven_pm + 1; s <= 20001 * DAY; s++)
			ASSERT_EQ(second_overflow(s), 0);
		t = {};
		EXPECT_EQ(adjtimex(t, 20001 * DAY + 1), TIME_OK);
	}
}

TEST_F(Ntp, ErrorGrowsUntilTheClockIsUnsynchronised)
{
	k::timex t = {};
	t.modes = TX_MODE_STATUS | TX_MODE_MAXERROR;
	t.status = TX_STA_PLL;
	t.maxerror = 15999000;
	EXPECT_EQ(adjtimex(t), TIME_OK);
	second_overflow(1001);
	t = {};
	EXPECT_EQ(adjtimex(t), TIME_OK);
	EXPECT_EQ(t.maxerror, 15999500);
	second_overflow(1002);
	t = {};
	EXPECT_EQ(adjtimex(t), TIME_OK); /* exactly at the limit is still synchronised */
	EXPECT_EQ(t.maxerror, 16000000);
	second_overflow(1003);
	t = {};
	EXPECT_EQ(adjtimex(t), TIME_ERROR);
	EXPECT_EQ(t.maxerror, 16000000);
	EXPECT_TRUE(t.status & TX_STA_UNSYNC);
}

/* A maxerror set near the largest value grows into the limit, not past the top of a long. */
TEST_F(Ntp, HugeMaxerrorIsClampedNotWrapped)
{
	const long cases[] = { LONG_MAX, LONG_MAX - 499, 16000000 - 499 };
	for (long c : cases) {
		k::timex t = {};
		t.modes = TX_MODE_STATUS | TX_MODE_MAXERROR;
		t.status = TX_STA_PLL;
		t.maxerror = c;
		adjtimex(t);
		second_overflow(1001);
		t = {};
		EXPECT_EQ(adjtimex(t), TIME_ERROR) << c;
		EXPECT_EQ(t.maxerror, 16000000) << c;
		EXPECT_TRUE(t.status & TX_STA_UNSYNC) << c;
	}
}

TEST_F(Ntp, StatusKeepsItsReadOnlyByte)
{
	k::timex t = {};
	t.modes = TX_MODE_STATUS;
	t.status = 0xffff & ~TX_STA_UNSYNC;
	adjtimex(t);
	/* Only the low byte was taken; NANO, MODE and CLOCKERR stay as the kernel has them. */
	EXPECT_EQ(t.status & 0xff00, 0);
	EXPECT_EQ(t.status & 0xff, 0xff & ~TX_STA_UNSYNC);
}

TEST_F(Ntp, ClearCancelsSlewsOffsetsAndLeaps)
{
	sync(TX_STA_PLL | TX_STA_INS, 5000);
	k::timex t = {};
	t.modes = TX_MODE_OFFSET;
	t.offset = 1000;
	adjtimex(t, 5000);
	t = {};
	t.modes = TX_MODE_ADJTIME_SLEW;
	t.offset = 5000;
	adjtimex(t, 5000);
	second_overflow(5001);
	ASSERT_NE(tick_extra(), 0);
	ASSERT_NE(ntp_get_next_leap(), KTIME_MAX);

	ntp_clear();
	EXPECT_EQ(tick_extra(), 0);
	EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX);
	second_overflow(5002);
	EXPECT_EQ(tick_extra(), 0);
	t = {};
	EXPECT_EQ(adjtimex(t, 5002), TIME_ERROR);
	EXPECT_EQ(t.offset, 0);
}

/* ---- CMOS synchronisation ---- */

class NtpCmos : public Ntp {
protected:
	void SetUp() override
	{
		Ntp::SetUp();
		create_cmos_delay_thread();
	}

	/* adjtimex's notification, through the simple-work thread to the work item. */
	void run_sync(s64 sec, long nsec)
	{
		ntp_env::now = { sec, nsec };
		ntp_notify_cmos_timer();
		ASSERT_NE(ntp_env::swork, nullptr);
		int queued = ntp_env::dwork_queued;
		ntp_env::swork->func(ntp_env::swork);
		ASSERT_EQ(ntp_env::dwork_queued, queued + 1);
		EXPECT_EQ(ntp_env::dwork_delay, 0u);
		ntp_env::dwork->work.func(&ntp_env::dwork->work);
	}
};

TEST_F(NtpCmos, WritesNearTheHalfSecondAndRearms)
{
	sync(TX_STA_PLL);
	struct {
		long nsec;
		int cmos_result;
		int rtc_result;
		bool writes;
		bool rtc_writes;
		s64 next_sec;
		long next_nsec;
	} cases[] = {
		/* At the half second: write, then again in 659 s, half a tick before a half second. */
		{ 500000000, 0, 0, true, false, 659, 998000000 },
		{ 520000000, 0, 0, true, false, 659, 978000000 },  /* 5 ticks late is still close enough */
		{ 520000001, 0, 0, false, false, 0, 977999999 },   /* beyond: retry at the next half second */
		{ 300000000, 0, 0, false, false, 0, 198000000 },
		{ 500000000, -EIO, 0, true, false, 0, 998000000 }, /* a failed write retries soon */
		/* No CMOS writer: rtc0 is set instead; without either, only now and then. */
		{ 500000000, -ENODEV, 0, true, true, 659, 998000000 },
		{ 500000000, -ENODEV, -EIO, true, true, 0, 998000000 },
		{ 500000000, -ENODEV, -ENODEV, true, true, 659, 998000000 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.nsec << " ns, writer " << c.cmos_result << ", rtc0 "
						<< c.rtc_result);
		ntp_env::cmos_writes.clear();
		ntp_env::rtc_writes.clear();
		ntp_env::cmos_result = c.cmos_result;
		ntp_env::rtc_result = c.rtc_result;
		run_sync(100, c.nsec);
		EXPECT_EQ(ntp_env::cmos_writes.size(), c.writes ? 1u : 0u);
		if (c.writes) {
			EXPECT_EQ(ntp_env::cmos_writes[0].tv_sec, 100);
			EXPECT_EQ(ntp_env::cmos_writes[0].tv_nsec, c.nsec);
		}
		ASSERT_EQ(ntp_env::rtc_writes.size(), c.rtc_writes ? 1u : 0u);
		if (c.rtc_writes)
			EXPECT_EQ(ntp_env::rtc_writes[0].tv_sec, 100);
		EXPECT_EQ(ntp_env::dwork_delay_ts.tv_sec, c.next_sec);
		EXPECT_EQ(ntp_env::dwork_delay_ts.tv_nsec, c.next_nsec);
	}
}

TEST_F(NtpCmos, LocalTimeCmosGetsTheZoneOffsetAndUnsyncedClocksAreNotWritten)
{
	sync(TX_STA_PLL);
	k::persistent_clock_is_local = 1;
	k::sys_tz.tz_minuteswest = 60;
	run_sync(7200, 500000000);
	ASSERT_EQ(ntp_env::cmos_writes.size(), 1u);
	EXPECT_EQ(ntp_env::cmos_writes[0].tv_sec, 3600);

	ntp_clear();
	int queued = ntp_env::dwork_queued;
	ntp_env::dwork->work.func(&ntp_env::dwork->work);
	EXPECT_EQ(ntp_env::cmos_writes.size(), 1u);
	EXPECT_EQ(ntp_env::dwork_queued, queued); /* the cycle ends */
}

} // namespace
