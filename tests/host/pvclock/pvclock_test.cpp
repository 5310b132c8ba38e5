/*
 * Tests the paravirtual clock's reader against records built by hand: scaling of TSC cycles, the
 * guard against time running backwards, the flag rules, the guest-stopped notice and the version
 * protocol for records being updated. The reader keeps state between calls, namely the trusted
 * flags and the last time returned, so the fixture resets both before each of its tests. The
 * watchdog hooks are defined here as counters, and two tests run a thread in the host's role.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "host_prefix.h"
#include <varno/time64.h>
#include <asm/pvclock.h>
#include "host_unprefix.h"

/* The clocksource watchdog is told when the host had the guest stopped. */
static int watchdog_touches;
// C linkage lets this definition satisfy the clock code's reference to the hook at link time.
extern "C" void clocksource_touch_watchdog(void) { watchdog_touches++; }
/* So are the soft-lockup detector, the RCU stall warnings and the hung-task detector. */
static int softlockup_syncs, stall_resets, hung_task_resets;
extern "C" void touch_softlockup_watchdog_sync(void) { softlockup_syncs++; }
extern "C" void rcu_cpu_stall_reset(void) { stall_resets++; }
extern "C" void reset_hung_task_detector(void) { hung_task_resets++; }

namespace {

struct PvclockTest : ::testing::Test {
	void SetUp() override
	{
		pvclock_set_flags(0);
		// Forgets the last time returned. Otherwise a 1000 read in one test would hold up a 500
		// read in the next.
		pvclock_resume();
		watchdog_touches = 0;
		softlockup_syncs = 0;
		stall_resets = 0;
		hung_task_resets = 0;
	}
	/* A record whose time does not depend on the TSC: mul 0 leaves system_time. */
	static pvclock_vcpu_time_info fixed(u64 system_time, u8 flags = 0)
	{
		pvclock_vcpu_time_info r{};
		// An even version marks a complete record; with an odd one the reader would wait.
		r.version = 2;
		r.system_time = system_time;
		r.flags = flags;
		return r;
	}
};

// mul is a 32-bit binary fraction of a nanosecond per cycle, then scaled by 2 to the power of
// shift. 0x80000000 is 0.5, and shift 1 makes it 1 ns, hence 1000000 kHz. A mul of 0 must give 0
// and not a division by zero.
TEST(PvclockScale, TscKhzTable)
{
	struct Case {
		u32 mul;
		s8 shift;
		unsigned long khz;
	} cases[] = {
		{ 0x80000000U, 1, 1000000 },   /* 1 GHz */
		{ 0x80000000U, 0, 2000000 },   /* 0.5 ns per cycle */
		{ 0xCCCCCCCCU, -1, 2500000 },  /* 0.4 ns per cycle as 0.8 >> 1 */
		{ 0, 0, 0 },                   /* never filled by the host */
	};
	for (const Case &c : cases) {
		pvclock_vcpu_time_info r{};
		r.tsc_to_system_mul = c.mul;
		r.tsc_shift = c.shift;
		// The fraction for 0.8 is not exact in 32 bits, so the result may be off by 1 kHz.
		EXPECT_NEAR((double)pvclock_tsc_khz(&r), (double)c.khz, 1.0) << std::hex << c.mul;
	}
}

// The time is system_time plus the shifted TSC delta times mul, divided by 2^32. In the first row
// the delta 300 is doubled to 600 and halved by mul, so 5000 becomes 5300. In the third,
// 2500000000 >> 1 times slightly less than 0.8 truncates to 999999999.
TEST(PvclockScale, CyclesToSystemTimeTable)
{
	struct Case {
		u64 tsc_timestamp, system_time;
		u32 mul;
		s8 shift;
		u64 tsc, want;
	} cases[] = {
		{ 1000, 5000, 0x80000000U, 1, 1000 + 300, 5300 },
		{ 1000, 5000, 0x80000000U, 0, 1000 + 300, 5150 },
		{ 0, 0, 0xCCCCCCCCU, -1, 2500000000ULL, 999999999 },
		/* delta × mul needs the 128-bit product */
		{ 0, 7, 0xFFFFFFFFU, 0, 1ULL << 40, 7 + (1ULL << 40) - (1ULL << 8) },
		{ 0, 0, 0x80000000U, 2, 1ULL << 60, 1ULL << 61 },
	};
	for (const Case &c : cases) {
		pvclock_vcpu_time_info r{};
		r.tsc_timestamp = c.tsc_timestamp;
		r.system_time = c.system_time;
		r.tsc_to_system_mul = c.mul;
		r.tsc_shift = c.shift;
		EXPECT_EQ(__pvclock_read_cycles(&r, c.tsc), c.want);
	}
}

TEST_F(PvclockTest, UnstableReadsNeverGoBackwards)
{
	pvclock_vcpu_time_info a = fixed(1000), b = fixed(500);
	EXPECT_EQ(pvclock_clocksource_read(&a), 1000U);
	/* Another CPU's record is behind: the later reading is held. */
	EXPECT_EQ(pvclock_clocksource_read(&b), 1000U);
	a.system_time = 1500;
	EXPECT_EQ(pvclock_clocksource_read(&a), 1500U);
	/* After a resume the guard starts again. */
	pvclock_resume();
	EXPECT_EQ(pvclock_clocksource_read(&b), 500U);
}

TEST_F(PvclockTest, StableBitNeedsBothTheGuestAndTheRecord)
{
	struct Case {
		const char *what;
		u8 valid, record;
		u64 want_second;
	} cases[] = {
		{ "stable in both: the record's time as is", PVCLOCK_TSC_STABLE_BIT, PVCLOCK_TSC_STABLE_BIT, 500 },
		{ "record stable, guest does not trust it", 0, PVCLOCK_TSC_STABLE_BIT, 1000 },
		{ "guest trusts, record not stable", PVCLOCK_TSC_STABLE_BIT, 0, 1000 },
	};
	for (const Case &c : cases) {
		// Starts each row with no time held, so a second reading of 1000 can only come from this
		// row's first read.
		pvclock_resume();
		pvclock_set_flags(c.valid);
		pvclock_vcpu_time_info a = fixed(1000, c.record), b = fixed(500, c.record);
		EXPECT_EQ(pvclock_clocksource_read(&a), 1000U) << c.what;
		EXPECT_EQ(pvclock_clocksource_read(&b), c.want_second) << c.what;
		// A flag counts only when set in both the guest's mask and the record.
		EXPECT_EQ(pvclock_read_flags(&a), (u8)(c.valid & c.record)) << c.what;
	}
}

TEST_F(PvclockTest, GuestStoppedIsClearedAndReportedOnce)
{
	pvclock_vcpu_time_info a = fixed(1000, PVCLOCK_GUEST_STOPPED | PVCLOCK_TSC_STABLE_BIT);
	// This read clears the stopped bit in the record itself, which is why the second read below
	// leaves the counters at 1.
	pvclock_clocksource_read(&a);
	EXPECT_EQ(watchdog_touches, 1);
	EXPECT_EQ(softlockup_syncs, 1);
	EXPECT_EQ(stall_resets, 1);
	EXPECT_EQ(hung_task_resets, 1);
	// Clearing the notice must leave the record's other flags as they were.
	EXPECT_EQ(a.flags, PVCLOCK_TSC_STABLE_BIT);
	pvclock_clocksource_read(&a);
	EXPECT_EQ(watchdog_touches, 1);
	EXPECT_EQ(hung_task_resets, 1);
	/* The stopped bit is never passed on as a trusted flag. */
	a.flags |= PVCLOCK_GUEST_STOPPED;
	pvclock_set_flags(0xff);
	EXPECT_EQ(pvclock_read_flags(&a), 0xff & (PVCLOCK_GUEST_STOPPED | PVCLOCK_TSC_STABLE_BIT));
}

TEST_F(PvclockTest, ReadDuringAnUpdateWaitsForIt)
{
	/* The host is half-way through an update: odd version, torn fields. */
	pvclock_vcpu_time_info r = fixed(111);
	r.version = 3;
	std::atomic<bool> reading{ false };
	std::thread host([&] {
		// Holds the update back until the main thread is about to read; the sleep after it gives
		// the reader time to meet the odd version.
		while (!reading.load())
			;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		__atomic_store_n(&r.system_time, (u64)222, __ATOMIC_SEQ_CST);
		// The version is stored last. If it turned even before system_time changed, the reader
		// could accept the old 111.
		__atomic_store_n(&r.version, (u32)4, __ATOMIC_SEQ_CST);
	});
	reading = true;
	EXPECT_EQ(pvclock_clocksource_read(&r), 222U);
	// The thread uses r and reading by reference, so it has to finish before they go out of scope.
	host.join();
}

// Nanoseconds carry into seconds: 1000 s and 999999999 ns plus 2 ns gives 1001 s and 1 ns.
TEST_F(PvclockTest, WallClockIsBootWallTimePlusSystemTime)
{
	struct Case {
		u32 sec, nsec;
		u64 system_time;
		s64 want_sec;
		long want_nsec;
	} cases[] = {
		{ 1000, 999999999, 2, 1001, 1 },
		{ 1700000000, 0, 3500000000ULL, 1700000003, 500000000 },
		{ 0, 0, 0, 0, 0 },
	};
	for (const Case &c : cases) {
		// system_time falls from 3500000000 to 0 between the last two rows, so the backwards guard
		// is reset to keep an earlier row's time out of a later one.
		pvclock_resume();
		pvclock_wall_clock w{ 2, c.sec, c.nsec };
		pvclock_vcpu_time_info v = fixed(c.system_time);
		struct timespec64 ts {};
		pvclock_read_wallclock(&w, &v, &ts);
		EXPECT_EQ(ts.tv_sec, c.want_sec);
		EXPECT_EQ(ts.tv_nsec, c.want_nsec);
	}
}

TEST_F(PvclockTest, WallClockReadDuringAnUpdateWaitsForIt)
{
	pvclock_wall_clock w{ 5, 1, 1 };
	// A system time of 0 adds nothing, so the result must be exactly the wall clock's new fields.
	pvclock_vcpu_time_info v = fixed(0);
	std::atomic<bool> reading{ false };
	std::thread host([&] {
		while (!reading.load())
			;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		__atomic_store_n(&w.sec, (u32)77, __ATOMIC_SEQ_CST);
		__atomic_store_n(&w.nsec, (u32)5, __ATOMIC_SEQ_CST);
		// Both fields are in place before the version turns even, so a reader that waits sees 77
		// and 5, never one of the initial 1s.
		__atomic_store_n(&w.version, (u32)6, __ATOMIC_SEQ_CST);
	});
	reading = true;
	struct timespec64 ts {};
	pvclock_read_wallclock(&w, &v, &ts);
	EXPECT_EQ(ts.tv_sec, 77);
	EXPECT_EQ(ts.tv_nsec, 5);
	host.join();
}

} // namespace
