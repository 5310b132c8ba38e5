/*
 * The time-keeper driven by a fake counter: start-up from the persistent
 * clock, accumulation of whole intervals, NTP steering of the multiplier,
 * leap seconds, clocksource switches and the readers.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include "tk_env.h"
#include "common/printk_host.h"

namespace {

constexpr s64 NS = 1000000000LL;

/* Clocks outlive every test: the time-keeper keeps a pointer to the last one. */
struct clocksource clk_1ghz = make_fake_clock("fake-1ghz", 1000000000, 24);
struct clocksource clk_tsc = make_fake_clock("fake-tsc", 2893299000ULL, 24);
struct clocksource clk_pm = make_fake_clock("fake-pm", 3579545, 22);
struct clocksource clk_bad = make_fake_clock("fake-bad", 14318180, 22);

bool has_line(const std::string &needle)
{
	for (const std::string &l : host_log_texts())
		if (l.find(needle) != std::string::npos)
			return true;
	return false;
}

class Tk : public testing::Test {
protected:
	void SetUp() override { tk_boot(&clk_1ghz, { 1700000000, 0 }); }

	static u64 interval() { return live_tk().cycle_interval; }
	static void advance(u64 cycles) { fake_counter += cycles; }
	static void tick(u64 cycles)
	{
		advance(cycles);
		update_wall_time();
	}
	static u64 pending() { return fake_counter - live_tk().tkr_mono.cycle_last; }
};

TEST(TkBoot, ClocksStartFromThePersistentClock)
{
	struct Case {
		timespec64 pc;
		ktime_t real;
		bool exists, warns;
	};
	const Case cases[] = {
		{ { 1700000000, 500 }, 1700000000LL * NS + 500, true, false },
		{ { 0, 0 }, 0, false, false },
		{ { KTIME_SEC_MAX - 1, 0 }, (KTIME_SEC_MAX - 1) * NS, true, false },
		{ { 5, 1000000000 }, 0, false, true },
		{ { 5, -1 }, 0, false, true },
		{ { -1, 0 }, 0, false, true },
		{ { KTIME_SEC_MAX, 0 }, 0, false, true },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.pc.tv_sec << "." << c.pc.tv_nsec);
		tk_boot(&clk_1ghz, c.pc);
		EXPECT_EQ(ktime_get(), 0);
		EXPECT_EQ(ktime_get_raw(), 0);
		EXPECT_EQ(ktime_get_boottime(), 0);
		EXPECT_EQ(ktime_get_real(), c.real);
		EXPECT_EQ(ktime_get_clocktai(), c.real + (ktime_t)live_tk().tai_offset * NS);
		timespec64 boot;
		getboottime64(&boot);
		EXPECT_EQ(timespec64_to_ns(&boot), c.real);
		EXPECT_EQ(persistent_clock_exists, c.exists);
		EXPECT_EQ(has_line("WARNING: Persistent clock returned invalid value!"), c.warns);
		EXPECT_EQ(tk_env().ntp_inits, 1);
		EXPECT_EQ(live_tk().tkr_mono.clock, &clk_1ghz);
	}
}

TEST_F(Tk, AccumulatesOnlyWholeIntervals)
{
	const u64 last = live_tk().tkr_mono.cycle_last;
	ASSERT_EQ(interval(), 4000000u); /* one cycle per ns */

	tick(interval() - 1);
	EXPECT_EQ(live_tk().tkr_mono.cycle_last, last);
	EXPECT_EQ(current_kernel_time64().tv_nsec, 0);
	EXPECT_EQ(ktime_get(), 3999999);

	tick(1);
	EXPECT_EQ(live_tk().tkr_mono.cycle_last, last + interval());
	EXPECT_EQ(current_kernel_time64().tv_nsec, 4000000);
	EXPECT_EQ(ktime_get(), 4000000);
}

TEST_F(Tk, LongIdleGapIsConsumedInOneUpdate)
{
	const ktime_t mono0 = ktime_get();
	tick(10 * NS + 1234);

	EXPECT_LT(pending(), interval());
	EXPECT_EQ(pending(), 1234u);
	/* Every whole second went to NTP, in order. */
	std::vector<time64_t> want;
	for (time64_t s = 1700000001; s <= 1700000010; s++)
		want.push_back(s);
	EXPECT_EQ(tk_env().overflow_secs, want);
	EXPECT_EQ(current_kernel_time64().tv_sec, 1700000010);
	EXPECT_EQ(ktime_get() - mono0, 10 * NS + 1234);
	EXPECT_EQ(ktime_get_seconds(), 10);
}

TEST(TkRaw, RawClockKeepsTheSubNanosecondRemainder)
{
	tk_boot(&clk_tsc, { 1700000000, 0 }, 5000);
	const u64 start = fake_counter;
	const u64 iv = live_tk().cycle_interval;
	std::mt19937_64 rng(7);

	for (int i = 0; i < 5000; i++) {
		fake_counter += iv + rng() % (iv / 4);
		update_wall_time();
	}
	fake_counter += iv / 3; /* part of an interval not yet accumulated */

	const u64 exact = (u64)(((unsigned __int128)(fake_counter - start) * clk_tsc.mult) >> clk_tsc.shift);
	EXPECT_EQ((u64)ktime_get_raw(), exact);
	timespec64 ts;
	getrawmonotonic64(&ts);
	EXPECT_EQ((u64)timespec64_to_ns(&ts), exact);
	EXPECT_EQ(ktime_get_raw_fast_ns(), exact);
}

/* NTP's tick length in the time-keeper's units for a frequency offset in ppm. */
u64 ntp_tick_for_ppm(s64 ppm)
{
	return (u64)(4000000 + 4 * ppm) << 32;
}

TEST(TkNtp, ClockFollowsNtpTickLength)
{
	for (s64 ppm : { 100, -100, 500, -500 }) {
		SCOPED_TRACE(ppm);
		tk_boot(&clk_1ghz, { 1700000000, 0 });
		tk_env().tick_length = ntp_tick_for_ppm(ppm);
		const u64 start = fake_counter;
		const ktime_t mono0 = ktime_get();
		const u64 iv = live_tk().cycle_interval;
		std::mt19937_64 rng(ppm + 1000);
		ktime_t prev = mono0;

		for (int i = 0; i < 250 * 60; i++) {
			fake_counter += iv + rng() % (iv / 8);
			ktime_t before = ktime_get();
			update_wall_time();
			ktime_t after = ktime_get();
			ASSERT_GE(before, prev);
			ASSERT_GE(after, before);
			prev = after;
		}

		const s64 nominal = (s64)(fake_counter - start);
		const s64 expected = nominal + nominal / 1000000 * ppm;
		EXPECT_NEAR((double)(ktime_get() - mono0), (double)expected, 5000.0);
		if (ppm > 0)
			EXPECT_GT(live_tk().tkr_mono.mult, clk_1ghz.mult);
		else
			EXPECT_LT(live_tk().tkr_mono.mult, clk_1ghz.mult);
		/* The error NTP still sees stays small; one-unit steps work it off slowly. */
		EXPECT_LT(std::abs(live_tk().ntp_error >> 32), 5000);
		/* The raw clock is never steered. */
		EXPECT_EQ(ktime_get_raw(), nominal);
	}
}

TEST(TkNtp, MultiplierStaysWithinMaxadj)
{
	for (s64 ppm : { 200000, -200000 }) {
		SCOPED_TRACE(ppm);
		tk_boot(&clk_1ghz, { 1700000000, 0 });
		tk_env().tick_length = ntp_tick_for_ppm(ppm);
		const u64 iv = live_tk().cycle_interval;
		ktime_t prev = ktime_get();
		for (int i = 0; i < 3000; i++) {
			fake_counter += iv;
			update_wall_time();
			ASSERT_GE(ktime_get(), prev);
			prev = ktime_get();
		}
		const u32 mult = live_tk().tkr_mono.mult;
		if (ppm > 0) {
			EXPECT_GT(mult, clk_1ghz.mult + clk_1ghz.maxadj / 2);
			EXPECT_LE(mult, clk_1ghz.mult + clk_1ghz.maxadj);
		} else {
			EXPECT_LT(mult, clk_1ghz.mult - clk_1ghz.maxadj / 2);
			EXPECT_GE(mult, clk_1ghz.mult - clk_1ghz.maxadj);
		}
		EXPECT_FALSE(has_line("more than 11%"));
	}
}

TEST(TkLeap, LeapSecondIsAppliedAtTheEndOfTheDay)
{
	const time64_t L = 1700006400; /* a midnight */
	ASSERT_EQ(L % 86400, 0);
	for (int dir : { -1, +1 }) {
		SCOPED_TRACE(dir);
		tk_env_reset();
		tk_env().next_leap = (ktime_t)L * NS;
		tk_env().leap_at = L;
		tk_env().leap_dir = dir;
		tk_start(&clk_1ghz, { L - 2, 0 });
		const s32 tai0 = live_tk().tai_offset;
		const ktime_t offs_real0 = live_tk().offs_real;
		EXPECT_EQ(live_tk().next_leap_ktime, 2 * NS); /* as monotonic time */

		unsigned int cws = live_tk().clock_was_set_seq;
		ktime_t r = 0, b = 0, t = 0;

		/* Just before the leap instant the realtime offset is unchanged... */
		fake_counter += 2 * NS - 1;
		ktime_get_update_offsets_now(&cws, &r, &b, &t);
		EXPECT_EQ(r, 0);
		/* ...and from it on the preview already shows the leap second. */
		fake_counter += 2;
		ktime_get_update_offsets_now(&cws, &r, &b, &t);
		EXPECT_EQ(r, offs_real0 - NS);

		update_wall_time();
		EXPECT_EQ(ktime_get(), 2 * NS + 1);
		EXPECT_EQ(ktime_get_real(), (L + dir) * NS + 1);
		EXPECT_EQ(live_tk().offs_real, offs_real0 + dir * NS);
		EXPECT_EQ(live_tk().tai_offset, tai0 - dir);
		EXPECT_EQ(live_tk().offs_tai, live_tk().offs_real + (ktime_t)(tai0 - dir) * NS);
		EXPECT_EQ(tk_env().clock_was_set_delayed_calls, 1);
		EXPECT_EQ(live_tk().next_leap_ktime, KTIME_MAX);

		for (int i = 0; i < 500; i++) {
			fake_counter += live_tk().cycle_interval;
			update_wall_time();
		}
		EXPECT_EQ(tk_env().clock_was_set_delayed_calls, 1);
		EXPECT_EQ(current_kernel_time64().tv_sec, L + dir + 2);
	}
}

TEST_F(Tk, ClocksourceSwitchKeepsTimeContinuous)
{
	for (int i = 0; i < 300; i++)
		tick(interval());
	advance(interval() / 2 + 12345);

	const ktime_t mono0 = ktime_get(), real0 = ktime_get_real(), raw0 = ktime_get_raw();
	const unsigned int cws0 = live_tk().clock_was_set_seq;
	const u8 csc0 = live_tk().cs_was_changed_seq;

	/* Shift 24 to shift 22: the accumulated nanoseconds are rescaled. */
	ASSERT_EQ(timekeeping_notify(&clk_pm), 0);
	EXPECT_EQ(live_tk().tkr_mono.clock, &clk_pm);
	EXPECT_EQ(live_tk().tkr_mono.shift, 22u);
	EXPECT_NEAR((double)ktime_get(), (double)mono0, 1.0);
	EXPECT_NEAR((double)ktime_get_real(), (double)real0, 1.0);
	EXPECT_NEAR((double)ktime_get_raw(), (double)raw0, 1.0);
	EXPECT_EQ(tk_env().tick_clock_notifies, 1);
	EXPECT_EQ(live_tk().clock_was_set_seq, cws0 + 1);
	EXPECT_EQ((u8)live_tk().cs_was_changed_seq, (u8)(csc0 + 1));

	/* One second of the new counter. */
	fake_counter += 3579545;
	update_wall_time();
	EXPECT_NEAR((double)(ktime_get() - mono0), 1e9, 1000.0);

	/* Already current: nothing to do. */
	EXPECT_EQ(timekeeping_notify(&clk_pm), 0);
	EXPECT_EQ(tk_env().tick_clock_notifies, 1);

	/* A clock that cannot be enabled is not switched to. */
	clk_bad.enable = [](struct clocksource *) { return -ENODEV; };
	const ktime_t mono1 = ktime_get();
	EXPECT_EQ(timekeeping_notify(&clk_bad), -1);
	EXPECT_EQ(live_tk().tkr_mono.clock, &clk_pm);
	EXPECT_EQ(ktime_get(), mono1);
}

TEST(TkMonotonic, NeverGoesBackwardsUnderSteeringAndUnevenUpdates)
{
	tk_boot(&clk_tsc, { 1700000000, 0 });
	std::mt19937_64 rng(99);
	const u64 iv = live_tk().cycle_interval;
	ktime_t mono = ktime_get(), raw = ktime_get_raw(), real = ktime_get_real();

	for (int i = 0; i < 30000; i++) {
		switch (rng() % 8) {
		case 0:
			tk_env().tick_length = ntp_tick_for_ppm((s64)(rng() % 1001) - 500);
			break;
		case 1:
		case 2:
			fake_counter += rng() % (3 * iv);
			break;
		case 3:
			fake_counter += rng() % 64;
			break;
		default:
			fake_counter += rng() % (2 * iv);
			update_wall_time();
			break;
		}
		const ktime_t m = ktime_get(), r = ktime_get_raw(), w = ktime_get_real();
		ASSERT_GE(m, mono) << "step " << i;
		ASSERT_GE(r, raw) << "step " << i;
		ASSERT_GE(w, real) << "step " << i;
		ASSERT_EQ((ktime_t)ktime_get_mono_fast_ns(), m);
		mono = m;
		raw = r;
		real = w;
	}
}

/*
 * A counter read a little behind the last update (another CPU's reading, say)
 * is no progress, not a jump of almost a whole period; a difference of half
 * the period or more counts as behind. A narrow counter shows the wrap.
 */
TEST(TkMonotonic, CounterBehindTheLastUpdateIsNoProgress)
{
	static struct clocksource clk_24bit = make_fake_clock("fake-24bit", 1000000000, 24, 0xffffff);
	const struct {
		const char *what;
		u64 start;
		s64 move;
		s64 ns;
	} cases[] = {
		{ "ahead", 1000, 500, 500 },
		{ "behind the last update", 1000, -5, 0 },
		{ "ahead across the wrap", 0xffffff - 10, 20, 20 },
		{ "behind across the wrap", 5, -10, 0 },
		{ "just short of half the period ahead", 1000, 0x7fffff, 0x7fffff },
		{ "half the period ahead: taken as behind", 1000, 0x800000, 0 },
	};
	for (const auto &c : cases) {
		tk_boot(&clk_24bit, { 1700000000, 0 }, c.start);
		ASSERT_EQ(live_tk().tkr_mono.cycle_last, c.start) << c.what;
		const ktime_t at_last = ktime_get();
		fake_counter = c.start + (u64)c.move;
		EXPECT_EQ(ktime_get() - at_last, c.ns) << c.what;
	}
}

TEST_F(Tk, ReadersAgreeOnOneCounterValue)
{
	for (int i = 0; i < 777; i++)
		tick(interval());
	EXPECT_EQ(ktime_get_seconds(), ktime_get() / NS);
	advance(interval() * 3 / 4);

	const ktime_t mono = ktime_get(), real = ktime_get_real();
	EXPECT_EQ(real - mono, live_tk().offs_real);
	EXPECT_EQ(ktime_mono_to_any(mono, TK_OFFS_REAL), real);
	EXPECT_EQ(ktime_mono_to_real(mono), real);
	EXPECT_EQ(ktime_get_boottime(), mono);
	EXPECT_EQ(ktime_get_clocktai(), real + (ktime_t)live_tk().tai_offset * NS);
	EXPECT_EQ((ktime_t)ktime_get_mono_fast_ns(), mono);
	EXPECT_EQ((ktime_t)ktime_get_raw_fast_ns(), ktime_get_raw());

	timespec64 ts;
	ktime_get_ts64(&ts);
	EXPECT_EQ(timespec64_to_ns(&ts), mono);
	ASSERT_EQ(__getnstimeofday64(&ts), 0);
	EXPECT_EQ(timespec64_to_ns(&ts), real);
	getnstimeofday64(&ts);
	EXPECT_EQ(timespec64_to_ns(&ts), real);
	varno_timeval tv;
	do_gettimeofday(&tv);
	EXPECT_EQ(tv.tv_sec, real / NS);
	EXPECT_EQ(tv.tv_usec, real % NS / 1000);

	/* The coarse readers show the last update, not the counter now. */
	const timespec64 coarse = current_kernel_time64();
	EXPECT_EQ(timespec64_to_ns(&coarse), real - (ktime_t)(interval() * 3 / 4));
	const timespec64 coarse2 = __current_kernel_time();
	EXPECT_EQ(timespec64_to_ns(&coarse2), timespec64_to_ns(&coarse));
	const timespec64 mcoarse = get_monotonic_coarse64();
	EXPECT_EQ(timespec64_to_ns(&mcoarse), mono - (ktime_t)(interval() * 3 / 4));
	EXPECT_EQ(ktime_get_real_seconds(), coarse.tv_sec);
	EXPECT_EQ((time64_t)get_seconds(), coarse.tv_sec);

	getboottime64(&ts);
	EXPECT_EQ(timespec64_to_ns(&ts), real - mono);
	EXPECT_EQ(ktime_get_resolution_ns(), 1u);

	struct system_time_snapshot snap;
	ktime_get_snapshot(&snap);
	EXPECT_EQ(snap.cycles, fake_counter);
	EXPECT_EQ(snap.real, real);
	EXPECT_EQ(snap.raw, ktime_get_raw());
	EXPECT_EQ(snap.clock_was_set_seq, live_tk().clock_was_set_seq);
	EXPECT_TRUE(host_warnings().empty());
}

TEST_F(Tk, SuspendedTimekeepingFreezesUpdatesAndWarnsReaders)
{
	timekeeping_suspended = 1;
	const u64 last = live_tk().tkr_mono.cycle_last;
	tick(5 * interval());
	EXPECT_EQ(live_tk().tkr_mono.cycle_last, last);

	timespec64 ts = { 0, 0 };
	EXPECT_EQ(__getnstimeofday64(&ts), -EAGAIN);
	EXPECT_EQ(ts.tv_sec, 1700000000); /* filled anyway */
	EXPECT_EQ(ts.tv_nsec, (long)(5 * interval()));
	EXPECT_TRUE(host_warnings().empty());
	varno_timeval tv;
	do_gettimeofday(&tv);
	EXPECT_EQ(tv.tv_sec, 1700000000);
	EXPECT_EQ(host_warnings().size(), 1u);
	timekeeping_suspended = 0;
}

/* ---- device cross-timestamps ---- */

struct DeviceReading {
	int err = 0;
	struct clocksource *cs = &clk_1ghz;
	cycle_t cycles = 0;
	ktime_t device = 424242;
};

int device_time(ktime_t *device_time, struct system_counterval_t *sc, void *ctx)
{
	auto *d = static_cast<DeviceReading *>(ctx);
	if (d->err)
		return d->err;
	*device_time = d->device;
	sc->cycles = d->cycles;
	sc->cs = d->cs;
	return 0;
}

TEST_F(Tk, DeviceCrossTimestamps)
{
	for (int i = 0; i < 10; i++)
		tick(interval());
	/* History taken a little into an interval. */
	advance(100);
	struct system_time_snapshot hist;
	ktime_get_snapshot(&hist);
	const u64 ch = hist.cycles;
	/* The next update leaves cycle_last at c0, the interval the device must fall into. */
	tick(3 * interval() - 100);
	const u64 c0 = live_tk().tkr_mono.cycle_last;
	ASSERT_EQ(c0, ch + 3 * interval() - 100);
	advance(50000);

	/* On this linear clock the system times at counter c are history + (c - ch) ns. */
	auto expect_at = [&](const struct system_device_crosststamp &x, u64 c) {
		EXPECT_NEAR((double)x.sys_realtime, (double)(hist.real + (ktime_t)(c - ch)), 1.0);
		EXPECT_NEAR((double)x.sys_monoraw, (double)(hist.raw + (ktime_t)(c - ch)), 1.0);
		EXPECT_EQ(x.device, 424242);
	};

	struct Case {
		const char *what;
		DeviceReading dev;
		bool with_history;
		bool bad_history;
		int ret;
	};
	const Case cases[] = {
		{ "driver error", { -EBUSY, &clk_1ghz, c0 + 10 }, true, false, -EBUSY },
		{ "foreign clocksource", { 0, &clk_pm, c0 + 10 }, true, false, -ENODEV },
		{ "inside the interval", { 0, &clk_1ghz, c0 + 10 }, false, false, 0 },
		{ "at cycle_last, no history", { 0, &clk_1ghz, c0 }, false, false, -EINVAL },
		{ "before the interval, no history", { 0, &clk_1ghz, c0 - 1000 }, false, false, -EINVAL },
		{ "near the interval start", { 0, &clk_1ghz, c0 - 1000 }, true, false, 0 },
		{ "near the history", { 0, &clk_1ghz, ch + 1000 }, true, false, 0 },
		{ "at cycle_last with history", { 0, &clk_1ghz, c0 }, true, false, -EINVAL },
		{ "before the history", { 0, &clk_1ghz, ch - 10 }, true, false, -EINVAL },
		{ "clocksource changed since history", { 0, &clk_1ghz, c0 - 1000 }, true, true, -EINVAL },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		DeviceReading dev = c.dev;
		struct system_time_snapshot h = hist;
		if (c.bad_history)
			h.cs_was_changed_seq++;
		struct system_device_crosststamp x {};
		EXPECT_EQ(get_device_system_crosststamp(device_time, &dev, c.with_history ? &h : nullptr, &x), c.ret);
		if (c.ret == 0)
			expect_at(x, dev.cycles);
	}
}

} // namespace
