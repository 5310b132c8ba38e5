/*
 * The time-keeper on the machine: the wall clock from the CMOS clock (the
 * boot test compares the printed realtime with the host's clock), monotonic
 * time read from several threads at once, the tick advancing jiffies in step
 * with it, and the setters' checks.
 */
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/ktime.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include "ktest_threads.h"
#include <varno/atomic.h>

namespace {

constexpr s64 NS = 1000000000LL;
constexpr int READERS = 4;
constexpr s64 READ_NS = 3 * NS;
/* What a clock read may differ by through rounding and the order of reads. */
constexpr s64 SLACK_NS = 1000000;

void wallclock(struct ktest *t)
{
	struct timespec64 now;
	getnstimeofday64(&now);
	/* The boot test matches this line against the host's clock. */
	pr_info("timekeeping: realtime %lld.%09ld\n", (long long)now.tv_sec, now.tv_nsec);
	KTEST_EXPECT(t, now.tv_sec > 1577836800); /* after 2020: the CMOS clock was read */
	KTEST_EXPECT(t, persistent_clock_exists);

	const ktime_t mono = ktime_get();
	const ktime_t real = ktime_get_real();
	struct timespec64 boot;
	getboottime64(&boot);
	/* Realtime minus uptime is the boot instant, give or take the time between the reads. */
	const s64 skew = real - mono - timespec64_to_ns(&boot);
	KTEST_EXPECT(t, skew >= 0 && skew <= ktime_get() - mono + SLACK_NS);
	KTEST_EXPECT(t, mono > 0);
}

/* Shared by the readers: the latest monotonic value anyone has seen. */
constinit ktime_t seen_max;
constinit int backwards;
constinit int readers_done;
constinit unsigned long reads[READERS + 1];

/* Reads until deadline; each value must not precede any value read before it. */
void read_monotonic(int id, ktime_t deadline)
{
	ktime_t mine = 0;
	unsigned long n = 0;

	while (!kthread_should_stop()) {
		const ktime_t published = AtomicRef(seen_max).load(MemoryOrder::Acquire);
		const ktime_t now = ktime_get();
		if (now < published || now < mine) {
			AtomicRef(backwards).add_fetch(1, MemoryOrder::Relaxed);
			pr_err("timekeeping: reader %d saw %lld after %lld (own %lld)\n", id, (long long)now,
			       (long long)published, (long long)mine);
		}
		mine = now;
		ktime_t cur = published;
		while (cur < now && !AtomicRef(seen_max).compare_exchange(cur, now,
									  MemoryOrder::Release, MemoryOrder::Acquire))
			;
		if ((++n & 1023) == 0)
			schedule();
		if (now >= deadline)
			break;
	}
	reads[id] = n;
}

struct reader_arg {
	int id;
	ktime_t deadline;
};
reader_arg reader_args[READERS];

int reader_thread(void *data)
{
	const reader_arg *a = static_cast<const reader_arg *>(data);
	read_monotonic(a->id, a->deadline);
	AtomicRef(readers_done).add_fetch(1, MemoryOrder::Release);
	while (!kthread_should_stop())
		schedule();
	return 0;
}

void monotonic_concurrent(struct ktest *t)
{
	struct task_struct *threads[READERS] = {};
	const ktime_t start = ktime_get();
	const ktime_t deadline = start + READ_NS;

	seen_max = start;
	backwards = 0;
	readers_done = 0;
	for (int i = 0; i < READERS; i++) {
		reader_args[i] = { i, deadline };
		threads[i] = kthread_run(reader_thread, &reader_args[i], "ktime_rd/%d", i);
		KTEST_ASSERT(t, !IS_ERR(threads[i]));
	}
	read_monotonic(READERS, deadline);

	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(readers_done) == READERS; },
						   5 * NS));
	for (int i = 0; i < READERS; i++)
		kthread_stop(threads[i]);

	KTEST_EXPECT_EQ(t, backwards, 0);
	for (int i = 0; i <= READERS; i++)
		KTEST_EXPECT(t, reads[i] > 0);
	KTEST_EXPECT(t, ktime_get() - start >= READ_NS);
}

/* Over a second of monotonic time the tick advances jiffies by about HZ. */
void jiffies_follow_monotonic(struct ktest *t)
{
	const u64 j0 = get_jiffies_64();
	const ktime_t t0 = ktime_get();
	while (ktime_get() - t0 < NS)
		schedule();
	const u64 dj = get_jiffies_64() - j0;
	KTEST_EXPECT(t, dj >= HZ * 85 / 100 && dj <= HZ * 115 / 100);
	/* jiffies is the same counter (a tick may fall between the two reads). */
	const u64 j64 = get_jiffies_64();
	KTEST_EXPECT(t, jiffies - (unsigned long)j64 <= 1);
}

void setters_refuse_invalid_times(struct ktest *t)
{
	const struct timespec64 bad[] = {
		{ 0, NSEC_PER_SEC }, { 0, -1 }, { -1, 0 }, { KTIME_SEC_MAX, 0 },
	};
	for (const struct timespec64 &ts : bad)
		KTEST_EXPECT_EQ(t, do_settimeofday64(&ts), -EINVAL);

	struct timespec64 off = { 0, -1 };
	KTEST_EXPECT_EQ(t, timekeeping_inject_offset(&off), -EINVAL);

	/*
	 * Before the boot instant: refused, the clock unchanged. The wall
	 * clock may move only as far as the monotonic clock did meanwhile
	 * (a host stall under emulation lengthens both alike).
	 */
	const ktime_t mono = ktime_get();
	const ktime_t real = ktime_get_real();
	struct timespec64 early = { 0, 0 };
	KTEST_EXPECT_EQ(t, do_settimeofday64(&early), -EINVAL);
	const s64 moved = ktime_get_real() - real;
	KTEST_EXPECT(t, moved >= 0 && moved <= ktime_get() - mono + SLACK_NS);

	/* Setting the clock to what it reads keeps it where it was. */
	struct timespec64 now;
	const ktime_t mono_set = ktime_get();
	getnstimeofday64(&now);
	KTEST_EXPECT_EQ(t, do_settimeofday64(&now), 0);
	const s64 after = ktime_get_real() - timespec64_to_ns(&now);
	KTEST_EXPECT(t, after >= 0 && after <= ktime_get() - mono_set + SLACK_NS);
}

KTEST_SUITE(timekeeping, KTEST_CASE(wallclock), KTEST_CASE(monotonic_concurrent),
	    KTEST_CASE(jiffies_follow_monotonic), KTEST_CASE(setters_refuse_invalid_times));

void bench_ktime_get(const struct kbench *b)
{
	constexpr int ROUNDS = 200000;
	ktime_t sink = 0;
	const u64 start = kbench_clock_ns();
	for (int i = 0; i < ROUNDS; i++)
		sink += ktime_get();
	const u64 elapsed = kbench_clock_ns() - start;
	asm volatile("" : : "r"(sink));
	kbench_report(b, "ns", elapsed / ROUNDS);
}

} // namespace

KBENCH(ktime_get, bench_ktime_get);
