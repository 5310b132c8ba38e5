/*
 * High-resolution timer costs: arming and cancelling a timer, and how long
 * after its expiry a timer's callback runs (median and worst of 10,000).
 */
#include <varno/hrtimer.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/timekeeping.h>
#include <varno/slab.h>
#include <varno/sort.h>

namespace {

// Two measurements live here: a loop that averages start-and-cancel pairs, and a run in which the
// task spins until a timer callback has written its lateness into a probe on the stack. The sorted
// results go to one static record without a lock, from which the median and maximum benchmarks
// both report, so those two must not run concurrently.
constexpr int START_CANCEL_ROUNDS = 20000;
constexpr int LATENCY_TIMERS = 10000;

enum hrtimer_restart never_runs(struct hrtimer *) { return HRTIMER_NORESTART; }

void bench_start_cancel(const struct kbench *b)
{
	struct hrtimer t;
	hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	t.function = never_runs;
	u64 start = kbench_clock_ns();
	for (int i = 0; i < START_CANCEL_ROUNDS; i++) {
		hrtimer_start(&t, NSEC_PER_SEC, HRTIMER_MODE_REL);
		hrtimer_cancel(&t);
	}
	kbench_report(b, "ns", (kbench_clock_ns() - start) / START_CANCEL_ROUNDS);
}

struct latency_probe {
	struct hrtimer timer;
	volatile bool fired;
	ktime_t late;
};

enum hrtimer_restart record_latency(struct hrtimer *t)
{
	struct latency_probe *p = container_of(t, struct latency_probe, timer);
	// Stored before the flag is set, because the waiter reads it as soon as it sees the flag.
	p->late = ktime_get() - hrtimer_get_softexpires(t);
	WRITE_ONCE(p->fired, true);
	return HRTIMER_NORESTART;
}

int cmp_ktime(const void *a, const void *b)
{
	ktime_t x = *static_cast<const ktime_t *>(a), y = *static_cast<const ktime_t *>(b);
	// Compared, not subtracted: a 64-bit difference might not fit the int result.
	return x < y ? -1 : (x > y ? 1 : 0);
}

/* One run of 10,000 timers serves both reports, whichever comes first. */
struct latency_result {
	bool measured;
	int reported;
	ktime_t median;
	ktime_t max;
};
constinit struct latency_result latency;

/* Expiry to callback, for irq-safe timers 20 to 120 us ahead, one at a time. */
bool measure_latency(void)
{
	auto *late = static_cast<ktime_t *>(kmalloc(sizeof(ktime_t) * LATENCY_TIMERS, GFP_KERNEL));
	if (!late)
		return false;
	struct latency_probe p;
	hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p.timer.function = record_latency;
	p.timer.irqsafe = 1;

	int n = 0;
	for (; n < LATENCY_TIMERS; n++) {
		p.fired = false;
		// The delay cycles: n = 0 gives 20 us, n = 99 gives 119 us, n = 100 gives 20 us again.
		hrtimer_start(&p.timer, (20 + n % 100) * NSEC_PER_USEC, HRTIMER_MODE_REL);
		u64 give_up = kbench_clock_ns() + NSEC_PER_SEC;
		while (!READ_ONCE(p.fired) && kbench_clock_ns() < give_up)
			cpu_relax();
		// A timer silent for a second ends the run; n then counts just the samples already stored.
		if (!p.fired)
			break;
		late[n] = p.late;
	}
	// The probe is on this stack, so the timer must be neither queued nor running on return.
	hrtimer_cancel(&p.timer);
	if (n) {
		sort(late, (size_t)n, sizeof(late[0]), cmp_ktime, nullptr);
		// With all 10,000 samples this is index 5000, the upper of the two middle values.
		latency.median = late[n / 2];
		latency.max = late[n - 1];
	}
	kfree(late);
	return n != 0;
}

void bench_latency(const struct kbench *b, bool report_max)
{
	if (!latency.measured) {
		if (!measure_latency())
			return;
		latency.measured = true;
		latency.reported = 0;
	}
	kbench_report(b, "ns", (u64)(report_max ? latency.max : latency.median));
	// The second report, from either benchmark, uses up the run, so the next call measures afresh.
	if (++latency.reported == 2)
		latency.measured = false;
}

void bench_latency_median(const struct kbench *b) { bench_latency(b, false); }
void bench_latency_max(const struct kbench *b) { bench_latency(b, true); }

} // namespace

KBENCH(hrtimer_start_cancel, bench_start_cancel);
KBENCH(hrtimer_latency_median, bench_latency_median);
KBENCH(hrtimer_latency_max, bench_latency_max);
