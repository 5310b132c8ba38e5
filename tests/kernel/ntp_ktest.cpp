/*
 * adjtimex in the running kernel: requests with bad modes or out-of-range
 * values are refused with nothing changed, and a frequency offset changes
 * the rate of the real-time clock against the raw monotonic clock by as
 * much as it says.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/timekeeping.h>
#include <varno/timex.h>
#include "../../kernel/time/clocksource_internal.h"

namespace {

void bad_requests_are_refused(struct ktest *t)
{
	struct timex before = {};
	KTEST_ASSERT(t, do_adjtimex(&before) >= 0);

	struct {
		unsigned int modes;
		long tick, freq, usec;
		int result;
	} cases[] = {
		{ TX_MODE_ADJTIME, 0, 0, 0, -EINVAL },                  /* adjtime without the offset bit */
		{ TX_MODE_TICK, 8999, 0, 0, -EINVAL },
		{ TX_MODE_TICK, 11001, 0, 0, -EINVAL },
		{ TX_MODE_FREQUENCY, 0, 140737488356L, 0, -EINVAL },
		{ TX_MODE_FREQUENCY, 0, -140737488356L, 0, -EINVAL },
		{ TX_MODE_SETOFFSET, 0, 0, 1000000, -EINVAL },
		{ TX_MODE_SETOFFSET | TX_MODE_NANO, 0, 0, 1000000000, -EINVAL },
		/* A bad tick spoils the whole request: the frequency is not taken either. */
		{ TX_MODE_TICK | TX_MODE_FREQUENCY, 12000, 100L << 16, 0, -EINVAL },
	};
	for (auto &c : cases) {
		struct timex tx = {};
		tx.modes = c.modes;
		tx.tick = c.tick;
		tx.freq = c.freq;
		tx.time.tv_usec = c.usec;
		KTEST_EXPECT_EQ(t, do_adjtimex(&tx), c.result);
	}

	struct timex after = {};
	KTEST_ASSERT(t, do_adjtimex(&after) >= 0);
	KTEST_EXPECT_EQ(t, after.freq, before.freq);
	KTEST_EXPECT_EQ(t, after.tick, before.tick);
}

void read_pair(ktime_t *real, ktime_t *raw)
{
	unsigned long flags;

	local_irq_save(flags);
	*real = ktime_get_real();
	*raw = ktime_get_raw();
	local_irq_restore(flags);
}

/*
 * Real-time minus raw over about two seconds, in ns per second of raw time, at
 * ppm. A clocksource switch inside the window (the TSC's late registration
 * and validation happen in the first seconds of boot) restarts it.
 */
s64 drift_at(struct ktest *t, long ppm)
{
	struct timex tx = {};
	tx.modes = TX_MODE_FREQUENCY;
	tx.freq = ppm * 65536;
	KTEST_EXPECT(t, do_adjtimex(&tx) >= 0);

	s64 per_sec = 0;
	for (int attempt = 0; attempt < 5; attempt++) {
		struct clocksource *cs = clocksource_current();
		/*
		 * The time-keeper steers its multiplier toward the new tick
		 * length over about a second: measure the rate after that.
		 */
		msleep(1500);

		ktime_t r0, w0, r1, w1;
		read_pair(&r0, &w0);
		msleep(2000);
		read_pair(&r1, &w1);

		s64 raw = w1 - w0;
		s64 diff = (r1 - r0) - raw;
		per_sec = raw > 0 ? diff * 1000000000LL / raw : 0;
		if (clocksource_current() == cs)
			break;
	}
	return per_sec;
}

void frequency_offset_changes_the_realtime_rate(struct ktest *t)
{
	struct timex saved = {};
	KTEST_ASSERT(t, do_adjtimex(&saved) >= 0);

	struct {
		long ppm;
	} cases[] = { { 500 }, { -500 }, { 0 } };
	for (auto &c : cases) {
		s64 want = (s64)c.ppm * 1000; /* ns per second */
		s64 per_sec = 0;
		/*
		 * Generous: the emulator's timer is coarse, but 500 ppm is 500 µs/s.
		 * A host that stalls the guest for long stretches upsets the
		 * time-keeper's steering for a while; a rate that is really wrong
		 * is wrong on every try.
		 */
		for (int attempt = 0; attempt < 3; attempt++) {
			per_sec = drift_at(t, c.ppm);
			if (per_sec >= want - 150000 && per_sec <= want + 150000)
				break;
		}
		if (per_sec < want - 150000 || per_sec > want + 150000)
			ktest_fail(t, __FILE__, __LINE__, "%ld ppm: real-time gained %lld ns/s, want %lld",
				   c.ppm, (long long)per_sec, (long long)want);
	}

	struct timex tx = {};
	tx.modes = TX_MODE_FREQUENCY;
	tx.freq = saved.freq;
	do_adjtimex(&tx);
}

} // namespace

KTEST_SUITE(ntp, KTEST_CASE(bad_requests_are_refused),
	    KTEST_CASE(frequency_offset_changes_the_realtime_rate));
