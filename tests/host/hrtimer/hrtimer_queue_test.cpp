/*
 * The timer-queue half of the high-resolution timers, on a hand-built CPU
 * base: which clock a timer lands on, the soft/hard expiry range, the
 * saturating addition, forwarding with its overrun count, and the next event
 * over the four trees (offsets applied, parked timers left out).
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "common/printk_host.h"
#include "host_prefix.h"
#include "hrtimer_queue.h"
#include "host_unprefix.h"

namespace {

constexpr ktime_t MAX = KTIME_MAX;

/* A CPU base as hrtimers_prepare_cpu() leaves it, with chosen clock offsets. */
struct CpuBase {
	struct hrtimer_cpu_base cb {};

	CpuBase(ktime_t off_real = 0, ktime_t off_boot = 0, ktime_t off_tai = 0)
	{
		const ktime_t offsets[HRTIMER_MAX_CLOCK_BASES] = { 0, off_real, off_boot, off_tai };
		for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
			cb.clock_base[i].cpu_base = &cb;
			cb.clock_base[i].index = i;
			cb.clock_base[i].offset = offsets[i];
			timerqueue_init_head(&cb.clock_base[i].active);
			INIT_LIST_HEAD(&cb.clock_base[i].expired);
		}
		cb.expires_next = MAX;
	}
	struct hrtimer_clock_base *base(int i) { return &cb.clock_base[i]; }
};

enum hrtimer_restart no_callback(struct hrtimer *) { return HRTIMER_NORESTART; }

class HrtimerQueue : public ::testing::Test {
protected:
	void SetUp() override { host_log_reset(); }
};

/* ---- Clock base selection ---- */

struct InitCase {
	clockid_t clock;
	enum hrtimer_mode mode;
	int base;
	bool warns;
};

TEST_F(HrtimerQueue, InitFilesTimerOnClockBase)
{
	const InitCase cases[] = {
		{ CLOCK_REALTIME, HRTIMER_MODE_ABS, HRTIMER_BASE_REALTIME, false },
		/* Relative real-time sleeps must not move when the clock is set. */
		{ CLOCK_REALTIME, HRTIMER_MODE_REL, HRTIMER_BASE_MONOTONIC, false },
		{ CLOCK_REALTIME, HRTIMER_MODE_ABS_PINNED, HRTIMER_BASE_MONOTONIC, false },
		{ CLOCK_REALTIME, HRTIMER_MODE_REL_PINNED, HRTIMER_BASE_MONOTONIC, false },
		{ CLOCK_MONOTONIC, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC, false },
		{ CLOCK_BOOTTIME, HRTIMER_MODE_REL, HRTIMER_BASE_BOOTTIME, false },
		{ CLOCK_TAI, HRTIMER_MODE_ABS, HRTIMER_BASE_TAI, false },
		{ 5, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC, true },
		{ 15, HRTIMER_MODE_REL, HRTIMER_BASE_MONOTONIC, true },
		{ 16, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC, true },
		{ -1, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("clock " + std::to_string(c.clock) + " mode " + std::to_string(c.mode));
		host_log_reset();
		CpuBase cpu;
		struct hrtimer t;
		memset(&t, 0xa5, sizeof(t));
		__hrtimer_init(&t, &cpu.cb, c.clock, c.mode);

		EXPECT_EQ(t.base, cpu.base(c.base));
		EXPECT_EQ(t.state, HRTIMER_STATE_INACTIVE);
		EXPECT_EQ(t.function, nullptr);
		EXPECT_EQ(t.irqsafe, 0);
		EXPECT_TRUE(RB_EMPTY_NODE(&t.node.node));
		EXPECT_TRUE(list_empty(&t.cb_entry));
		if (c.warns) {
			ASSERT_EQ(host_warnings().size(), 1u);
			EXPECT_EQ(host_warnings()[0],
				  "Invalid clockid " + std::to_string(c.clock) + ". Using MONOTONIC\n");
		} else {
			EXPECT_TRUE(host_warnings().empty());
		}
	}
}

/* ---- Saturating arithmetic and expiry ranges ---- */

TEST_F(HrtimerQueue, AddSafeSaturates)
{
	const struct { ktime_t a, b, sum; } cases[] = {
		{ 0, 0, 0 },
		{ 1000, 234, 1234 },
		{ MAX - 5, 4, MAX - 1 },
		{ MAX - 5, 5, MAX },
		{ MAX - 5, 6, MAX },
		{ MAX, MAX, MAX },
		{ 1, MAX, MAX },
		/* A result below either operand is taken as an overflow too, so a negative operand saturates. */
		{ 10, -3, MAX },
		{ -10, 3, MAX },
		{ -10, 30, MAX },
		{ 10, -30, MAX },
		{ -10, -3, MAX },
		{ 0, -1, MAX },
		{ -1, 0, MAX },
		/* Two negatives that wrap to a sum of 0 or more are below neither: that sum is returned. */
		{ INT64_MIN, INT64_MIN, 0 },
		{ INT64_MIN, -2, MAX - 1 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(ktime_add_safe(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

TEST_F(HrtimerQueue, ExpiryRange)
{
	const struct { ktime_t soft; u64 delta; ktime_t hard; } cases[] = {
		{ 1000, 0, 1000 },
		{ 1000, 50000, 51000 },
		{ MAX - 10, 10, MAX },
		{ MAX - 10, 100, MAX },
		{ MAX, ~0ULL >> 1, MAX },
	};
	for (const auto &c : cases) {
		CpuBase cpu;
		struct hrtimer t;
		__hrtimer_init(&t, &cpu.cb, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		hrtimer_set_expires_range_ns(&t, c.soft, c.delta);
		EXPECT_EQ(hrtimer_get_softexpires(&t), c.soft);
		EXPECT_EQ(hrtimer_get_expires(&t), c.hard) << c.soft << " + " << c.delta;
	}
}

/* ---- Forwarding ---- */

TEST_F(HrtimerQueue, ForwardCountsOverruns)
{
	const struct {
		const char *what;
		ktime_t expires, now, interval, resolution;
		u64 orun;
		ktime_t new_expires;
	} cases[] = {
		{ "now before expiry", 100, 99, 10, 1, 0, 100 },
		{ "now at expiry", 100, 100, 10, 1, 1, 110 },
		{ "within one interval", 100, 105, 10, 1, 1, 110 },
		{ "exactly three intervals late", 100, 130, 10, 1, 4, 140 },
		{ "three and a half late", 100, 135, 10, 1, 4, 140 },
		{ "one interval less one", 100, 109, 10, 1, 1, 110 },
		{ "interval raised to resolution", 100, 105, 1, 4, 2, 108 },
		{ "low resolution tick", 0, 10000000, 1000, 4000000, 3, 12000000 },
		{ "saturates at the maximum", MAX - 5, MAX - 1, 10, 1, 1, MAX },
		{ "large overrun", 0, 1000000000000LL, 3, 1, 333333333334ULL, 1000000000002LL },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		CpuBase cpu;
		struct hrtimer t;
		__hrtimer_init(&t, &cpu.cb, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		/* A range of 50 ns that forwarding must keep. */
		const ktime_t width = c.expires > MAX - 50 ? 0 : 50;
		t._softexpires = c.expires;
		t.node.expires = c.expires + width;
		/* Forward looks at the hard expiry. */
		const ktime_t now = c.now + width;

		EXPECT_EQ(__hrtimer_forward(&t, now, c.interval, c.resolution), c.orun);
		if (c.new_expires == MAX) {
			EXPECT_EQ(hrtimer_get_expires(&t), MAX);
			continue;
		}
		EXPECT_EQ(hrtimer_get_softexpires(&t), c.new_expires);
		EXPECT_EQ(hrtimer_get_expires(&t), c.new_expires + width);
		if (c.orun)
			EXPECT_GT(hrtimer_get_expires(&t), now);
	}
}

/* ---- Queues and the next event ---- */

struct Timer {
	struct hrtimer t;
	Timer(CpuBase &cpu, clockid_t clock, ktime_t expires, ktime_t width = 0)
	{
		__hrtimer_init(&t, &cpu.cb, clock, HRTIMER_MODE_ABS);
		t.function = no_callback;
		hrtimer_set_expires_range_ns(&t, expires, (u64)width);
	}
};

TEST_F(HrtimerQueue, EnqueueReportsNewEarliest)
{
	CpuBase cpu;
	Timer a(cpu, CLOCK_MONOTONIC, 5000), b(cpu, CLOCK_MONOTONIC, 7000), c(cpu, CLOCK_MONOTONIC, 3000),
		d(cpu, CLOCK_MONOTONIC, 3000);

	EXPECT_TRUE(enqueue_hrtimer(&a.t, a.t.base));
	EXPECT_FALSE(enqueue_hrtimer(&b.t, b.t.base));
	EXPECT_TRUE(enqueue_hrtimer(&c.t, c.t.base));
	/* Equal expiry queues behind: the first armed runs first. */
	EXPECT_FALSE(enqueue_hrtimer(&d.t, d.t.base));
	EXPECT_EQ(cpu.cb.active_bases, 1u << HRTIMER_BASE_MONOTONIC);
	for (auto *t : { &a.t, &b.t, &c.t, &d.t })
		EXPECT_TRUE(hrtimer_is_queued(t));
	EXPECT_EQ(__hrtimer_get_next_event(&cpu.cb), 3000);
	EXPECT_EQ(cpu.cb.next_timer, &c.t);
}

TEST_F(HrtimerQueue, NextEventAcrossClocksUsesOffsets)
{
	/* Real time runs 1000 ns ahead of monotonic, boot time 500, TAI 1037. */
	CpuBase cpu(1000, 500, 1037);
	Timer mono(cpu, CLOCK_MONOTONIC, 5000);
	Timer real(cpu, CLOCK_REALTIME, 5500);   /* 4500 monotonic */
	Timer boot(cpu, CLOCK_BOOTTIME, 5300);   /* 4800 monotonic */
	Timer tai(cpu, CLOCK_TAI, 7000);         /* 5963 monotonic */

	for (auto *t : { &mono.t, &real.t, &boot.t, &tai.t })
		enqueue_hrtimer(t, t->base);
	EXPECT_EQ(cpu.cb.active_bases, 0xfu);

	const struct { struct hrtimer *remove; ktime_t next; struct hrtimer *next_timer; } steps[] = {
		{ nullptr, 4500, &real.t },
		{ &real.t, 4800, &boot.t },
		{ &boot.t, 5000, &mono.t },
		{ &mono.t, 5963, &tai.t },
		{ &tai.t, MAX, nullptr },
	};
	for (const auto &s : steps) {
		if (s.remove) {
			/* Removing the timer the device is set for asks for a reprogram. */
			EXPECT_TRUE(__remove_hrtimer(s.remove, s.remove->base, HRTIMER_STATE_INACTIVE));
			EXPECT_FALSE(hrtimer_is_queued(s.remove));
			EXPECT_FALSE(cpu.cb.active_bases & (1u << s.remove->base->index));
		}
		EXPECT_EQ(__hrtimer_get_next_event(&cpu.cb), s.next);
		EXPECT_EQ(cpu.cb.next_timer, s.next_timer);
	}
}

TEST_F(HrtimerQueue, RemovingOtherThanNextTimerNeedsNoReprogram)
{
	CpuBase cpu;
	Timer early(cpu, CLOCK_MONOTONIC, 1000), late(cpu, CLOCK_MONOTONIC, 2000);
	enqueue_hrtimer(&early.t, early.t.base);
	enqueue_hrtimer(&late.t, late.t.base);
	ASSERT_EQ(__hrtimer_get_next_event(&cpu.cb), 1000);

	EXPECT_FALSE(__remove_hrtimer(&late.t, late.t.base, HRTIMER_STATE_INACTIVE));
	/* The base still has a timer: its bit stays. */
	EXPECT_EQ(cpu.cb.active_bases, 1u << HRTIMER_BASE_MONOTONIC);
	/* Removing an inactive timer is a no-op. */
	EXPECT_FALSE(__remove_hrtimer(&late.t, late.t.base, HRTIMER_STATE_INACTIVE));
	EXPECT_EQ(__hrtimer_get_next_event(&cpu.cb), 1000);
}

TEST_F(HrtimerQueue, RemoveKeepingStateForRearm)
{
	CpuBase cpu;
	Timer t(cpu, CLOCK_MONOTONIC, 1000);
	enqueue_hrtimer(&t.t, t.t.base);
	__remove_hrtimer(&t.t, t.t.base, HRTIMER_STATE_ENQUEUED);
	/* Still reported active, but out of the tree. */
	EXPECT_TRUE(hrtimer_is_queued(&t.t));
	EXPECT_TRUE(RB_EMPTY_NODE(&t.t.node.node));
	EXPECT_EQ(__hrtimer_get_next_event(&cpu.cb), MAX);
}

TEST_F(HrtimerQueue, ParkedSoftTimersLeaveTheNextEvent)
{
	CpuBase cpu(1000);
	Timer soft(cpu, CLOCK_MONOTONIC, 2000);
	Timer hard(cpu, CLOCK_MONOTONIC, 3000);
	Timer real(cpu, CLOCK_REALTIME, 4500); /* 3500 monotonic */
	for (auto *t : { &soft.t, &hard.t, &real.t })
		enqueue_hrtimer(t, t->base);

	/* The interrupt parks the due soft timer for the softirq. */
	hrtimer_park_expired(&soft.t, soft.t.base);
	EXPECT_TRUE(hrtimer_is_queued(&soft.t));
	EXPECT_FALSE(list_empty(&cpu.base(HRTIMER_BASE_MONOTONIC)->expired));
	EXPECT_EQ(__hrtimer_get_next_event(&cpu.cb), 3000);
	EXPECT_EQ(cpu.cb.next_timer, &hard.t);

	/* Parking the last timer of a clock clears that clock's bit. */
	hrtimer_park_expired(&real.t, real.t.base);
	EXPECT_EQ(cpu.cb.active_bases, 1u << HRTIMER_BASE_MONOTONIC);
	hrtimer_park_expired(&hard.t, hard.t.base);
	EXPECT_EQ(cpu.cb.active_bases, 0u);
	EXPECT_EQ(__hrtimer_get_next_event(&cpu.cb), MAX);

	/* Cancelling a parked timer takes it off the expired list. */
	EXPECT_FALSE(__remove_hrtimer(&soft.t, soft.t.base, HRTIMER_STATE_INACTIVE));
	EXPECT_FALSE(hrtimer_is_queued(&soft.t));
	EXPECT_TRUE(list_empty(&soft.t.cb_entry));
	ASSERT_FALSE(list_empty(&cpu.base(HRTIMER_BASE_MONOTONIC)->expired));
	EXPECT_EQ(list_first_entry(&cpu.base(HRTIMER_BASE_MONOTONIC)->expired, struct hrtimer, cb_entry),
		  &hard.t);

	/* A parked timer armed again goes back into the tree. */
	__remove_hrtimer(&hard.t, hard.t.base, HRTIMER_STATE_ENQUEUED);
	EXPECT_TRUE(list_empty(&cpu.base(HRTIMER_BASE_MONOTONIC)->expired));
	hrtimer_set_expires(&hard.t, 9000);
	EXPECT_TRUE(enqueue_hrtimer(&hard.t, hard.t.base));
	EXPECT_EQ(__hrtimer_get_next_event(&cpu.cb), 9000);
}

TEST_F(HrtimerQueue, NextEventBeforeMonotonicZeroIsDueNow)
{
	/* The real-time clock was set far ahead: an old absolute timer is long due. */
	CpuBase cpu(1000000);
	Timer real(cpu, CLOCK_REALTIME, 5000);
	enqueue_hrtimer(&real.t, real.t.base);
	EXPECT_EQ(__hrtimer_get_next_event(&cpu.cb), 0);
	EXPECT_EQ(cpu.cb.next_timer, &real.t);
}

TEST_F(HrtimerQueue, NextEventUsesHardExpiry)
{
	CpuBase cpu;
	/* Soft 1000, hard 6000 sorts after soft 4000, hard 4000. */
	Timer wide(cpu, CLOCK_MONOTONIC, 1000, 5000);
	Timer narrow(cpu, CLOCK_MONOTONIC, 4000);
	enqueue_hrtimer(&wide.t, wide.t.base);
	enqueue_hrtimer(&narrow.t, narrow.t.base);
	EXPECT_EQ(__hrtimer_get_next_event(&cpu.cb), 4000);
	EXPECT_EQ(cpu.cb.next_timer, &narrow.t);
}

} // namespace
