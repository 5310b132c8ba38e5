/*
 * The running time-keeper through a system sleep, driven as the system-core
 * sequence drives it (one CPU, interrupts off), with the platform's
 * persistent clock replaced by one the suite sets: monotonic time does not
 * jump, realtime lands on the persistent clock, boot time advances by the
 * sleep, the NMI-safe readers stand still while suspended, and the sleep is
 * counted in debugfs's "sleep_time".
 */
#include <varno/ktest.h>
#include <varno/clocksource.h>
#include <varno/delay.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/timekeeper_internal.h>
#include <asm/x86_init.h>
#include "../../kernel/time/timekeeping_internal.h"
#include "ktest_debugfs.h"
#include "ktest_user_page.h"

namespace {

constexpr s64 NS = 1000000000LL;

struct timespec64 fake_wallclock;

void fake_get_wallclock(struct timespec64 *ts)
{
	*ts = fake_wallclock;
}

struct Readings {
	s64 mono, boot, real;

	static Readings now()
	{
		return { ktime_get(), ktime_get_boottime(), ktime_get_real() };
	}
};

/* How far boot time runs ahead of monotonic time, bracketed by two monotonic reads: [lo, hi]. */
struct Bracket {
	s64 lo, hi;

	static Bracket now()
	{
		const s64 m0 = ktime_get(), b = ktime_get_boottime(), m1 = ktime_get();
		return { b - m1, b - m0 };
	}
};

inline s64 abs64(s64 v)
{
	return v < 0 ? -v : v;
}

/* The sleep_time listing; its length or -1. */
long read_sleep_time(char *buf, size_t size)
{
	return ktest_debugfs::read_all("sleep_time", buf, size);
}

} // namespace

static void sleep_moves_realtime_and_boottime_not_monotonic(struct ktest *t)
{
	/* It suspends the time-keeper of a running machine: only in its own boots, where nothing else runs. */
	if (!ktest_named("tk_suspend"))
		KTEST_SKIP(t, "suspends the time-keeper: runs when the suite is named (ktest=tk_suspend)");
	if (tk_core.timekeeper.tkr_mono.clock->flags & CS_FLAG_SUSPEND_NONSTOP)
		KTEST_SKIP(t, "the clock source counts through suspend; the persistent clock is not used");

	constexpr time64_t SLEEP = 42;
	auto *const saved = x86_platform.get_wallclock;
	const unsigned int bin6 = sleep_time_bin[6];
	unsigned long flags;

	local_irq_save(flags);
	const Readings before = Readings::now();
	const time64_t p = before.real / NS;

	x86_platform.get_wallclock = fake_get_wallclock;
	fake_wallclock = { p, 0 };
	KTEST_EXPECT_EQ(t, timekeeping_suspend(), 0);
	KTEST_EXPECT_EQ(t, timekeeping_suspended, 1);

	/* The NMI-safe readers give the suspend instant, however long the suspend lasts. */
	const u64 fast = ktime_get_mono_fast_ns();
	udelay(2000);
	KTEST_EXPECT_EQ(t, ktime_get_mono_fast_ns(), fast);

	fake_wallclock = { p + SLEEP, 0 };
	timekeeping_resume();
	x86_platform.get_wallclock = saved;
	const Readings after = Readings::now();
	local_irq_restore(flags);

	KTEST_EXPECT_EQ(t, timekeeping_suspended, 0);
	KTEST_EXPECT(t, sleeptime_injected);
	KTEST_EXPECT(t, timekeeping_rtc_skipresume());
	/* Monotonic time went on by the few milliseconds of the calls, not by the sleep. */
	const s64 mono_step = after.mono - before.mono;
	KTEST_EXPECT(t, mono_step >= 0 && mono_step < NS / 2);
	/* The persistent clock's sub-second lag was corrected: realtime is its resume time. */
	KTEST_EXPECT(t, abs64(after.real - (p + SLEEP) * NS - mono_step) < NS / 100);
	/* Boot time moved by the sleep: exactly as far as realtime did beyond monotonic. */
	const s64 slept = (after.boot - before.boot) - mono_step;
	KTEST_EXPECT(t, slept > (SLEEP - 1) * NS && slept <= SLEEP * NS);
	KTEST_EXPECT(t, abs64((after.boot - before.boot) - (after.real - before.real)) < NS / 1000);
	KTEST_EXPECT(t, ktime_get_mono_fast_ns() > fast);
	KTEST_EXPECT_EQ(t, sleep_time_bin[6], bin6 + 1);

	/* The tick device was resumed: jiffies move on. */
	const unsigned long j = jiffies;
	mdelay(50);
	KTEST_EXPECT(t, time_after(jiffies, j));

	/* The listing names the range 32..64 s with its count. */
	char buf[1024];
	KTEST_ASSERT(t, read_sleep_time(buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "      time (secs)        count\n------------------------------\n", 62));
	char line[64];
	snprintf(line, sizeof(line), "        32 - 64         %4u\n", sleep_time_bin[6]);
	KTEST_EXPECT(t, strstr(buf, line) != nullptr);

	/* Later suites in this boot expect realtime near the host's clock: take the sleep back. */
	struct timespec64 back = ktime_to_timespec64(ktime_get_real() - SLEEP * NS);
	KTEST_EXPECT_EQ(t, do_settimeofday64(&back), 0);
}

static void rtc_injected_sleep_reaches_boottime(struct ktest *t)
{
	/* It suspends the time-keeper of a running machine: only in its own boots, where nothing else runs. */
	if (!ktest_named("tk_suspend"))
		KTEST_SKIP(t, "suspends the time-keeper: runs when the suite is named (ktest=tk_suspend)");
	struct timespec64 delta = { 3, 500000000 };

	/* The offsets move by the sleep exactly; the clocks read around the call add their step. */
	const struct timekeeper *tk = &tk_core.timekeeper;
	const s64 offs_boot = tk->offs_boot, offs_real = tk->offs_real;
	const Readings before = Readings::now();
	const Bracket b0 = Bracket::now();
	timekeeping_inject_sleeptime64(&delta);
	const Bracket b1 = Bracket::now();
	const Readings after = Readings::now();

	KTEST_EXPECT_EQ(t, tk->offs_boot - offs_boot, 3500000000LL);
	KTEST_EXPECT_EQ(t, tk->offs_real - offs_real, 3500000000LL);
	const s64 mono_step = after.mono - before.mono;
	KTEST_EXPECT(t, mono_step >= 0 && mono_step < NS / 2);
	/*
	 * Boot time now runs ahead of monotonic time by the sleep more: each
	 * offset is bracketed by monotonic reads on both sides of its boot-time
	 * read, so that a stall between the reads cannot move the verdict.
	 */
	KTEST_EXPECT(t, b1.lo - b0.hi <= 3500000000LL && b1.hi - b0.lo >= 3500000000LL);

	struct timespec64 back = ktime_to_timespec64(ktime_get_real() - 3500000000LL);
	KTEST_EXPECT_EQ(t, do_settimeofday64(&back), 0);
}

KTEST_SUITE(tk_suspend, KTEST_CASE(sleep_moves_realtime_and_boottime_not_monotonic),
	    KTEST_CASE(rtc_injected_sleep_reaches_boottime));
