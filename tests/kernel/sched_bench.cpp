/*
 * Scheduler latencies: how late a real-time FIFO thread runs after the
 * high-resolution timer that wakes it expires, while fair CPU hogs keep
 * every CPU busy (median and worst of 10,000 wake-ups), and how long a
 * wake-up takes to get a sleeping thread running on another CPU.
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/hrtimer.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/sched/affinity.h>
#include <varno/slab.h>
#include <varno/sort.h>
#include <varno/timekeeping.h>
#include <uapi/varno/sched.h>
#include <asm/processor.h>
#include "ktest_threads.h"

namespace {

constexpr int WAKEUPS = 10000;

struct hog_set {
	bool stop;
	struct task_struct *task[NR_CPUS];
};

int hog_fn(void *arg)
{
	auto *h = static_cast<struct hog_set *>(arg);

	while (!READ_ONCE(h->stop))
		cpu_relax();
	return ktest_threads::park_until_stopped();
}

/* One fair CPU hog bound to each online CPU. */
void start_hogs(struct hog_set *h)
{
	unsigned int cpu;

	h->stop = false;
	for_each_online_cpu(cpu) {
		struct task_struct *p = kthread_create(hog_fn, h, "kbench-hog/%u", cpu);

		h->task[cpu] = IS_ERR(p) ? nullptr : p;
		if (!h->task[cpu])
			continue;
		kthread_bind(p, cpu);
		wake_up_process(p);
	}
}

void stop_hogs(struct hog_set *h)
{
	unsigned int cpu;

	WRITE_ONCE(h->stop, true);
	for_each_online_cpu(cpu) {
		if (h->task[cpu])
			kthread_stop(h->task[cpu]);
	}
}

struct wake_probe {
	s64 *late;
	int done;
	struct completion finished;
};

/* Sleeps until a timer 100 to 199 us ahead, and notes how late it got the CPU back. */
int fifo_sleeper_fn(void *arg)
{
	auto *w = static_cast<struct wake_probe *>(arg);

	for (int i = 0; i < WAKEUPS; i++) {
		ktime_t expires = ktime_add_ns(ktime_get(), (u64)(100 + i % 100) * NSEC_PER_USEC);
		ktime_t to = expires;

		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_hrtimeout(&to, HRTIMER_MODE_ABS);
		w->late[i] = ktime_get() - expires;
		w->done = i + 1;
	}
	complete(&w->finished);
	return ktest_threads::park_until_stopped();
}

int cmp_s64(const void *a, const void *b)
{
	s64 x = *static_cast<const s64 *>(a), y = *static_cast<const s64 *>(b);
	return x < y ? -1 : (x > y ? 1 : 0);
}

struct latency_result {
	bool measured;
	int reported;
	s64 median;
	s64 max;
};
constinit struct latency_result fifo_latency;

bool measure_fifo_latency(void)
{
	static struct hog_set hogs;
	struct wake_probe w = {};
	struct sched_param param = { .sched_priority = 50 };
	struct task_struct *p;

	w.late = static_cast<s64 *>(kmalloc(sizeof(s64) * WAKEUPS, GFP_KERNEL));
	if (!w.late)
		return false;
	init_completion(&w.finished);

	start_hogs(&hogs);
	p = kthread_create(fifo_sleeper_fn, &w, "kbench-fifo");
	if (IS_ERR(p)) {
		stop_hogs(&hogs);
		kfree(w.late);
		return false;
	}
	sched_setscheduler_nocheck(p, SCHED_FIFO, &param);
	kthread_bind(p, 0);
	wake_up_process(p);
	wait_for_completion(&w.finished);
	kthread_stop(p);
	stop_hogs(&hogs);

	sort(w.late, (size_t)w.done, sizeof(w.late[0]), cmp_s64, nullptr);
	fifo_latency.median = w.late[w.done / 2];
	fifo_latency.max = w.late[w.done - 1];
	kfree(w.late);
	return true;
}

void bench_fifo_latency(const struct kbench *b, bool report_max)
{
	if (!fifo_latency.measured) {
		if (!measure_fifo_latency())
			return;
		fifo_latency.measured = true;
		fifo_latency.reported = 0;
	}
	kbench_report(b, "ns", (u64)(report_max ? fifo_latency.max : fifo_latency.median));
	if (++fifo_latency.reported == 2)
		fifo_latency.measured = false;
}

void bench_fifo_latency_median(const struct kbench *b) { bench_fifo_latency(b, false); }
void bench_fifo_latency_max(const struct kbench *b) { bench_fifo_latency(b, true); }

/* ---- cross-CPU wake-up ---- */

constexpr int CROSS_ROUNDS = 2000;

struct cross_probe {
	u64 woken_at;     /* set by the waker just before the wake-up */
	u64 total_ns;
	int rounds;
	int ran; /* rounds the sleeper has seen */
};

int cross_sleeper_fn(void *arg)
{
	auto *c = static_cast<struct cross_probe *>(arg);

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		if (READ_ONCE(c->woken_at)) {
			__set_current_state(TASK_RUNNING);
			c->total_ns += kbench_clock_ns() - c->woken_at;
			WRITE_ONCE(c->woken_at, 0);
			WRITE_ONCE(c->ran, c->ran + 1);
			continue;
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

void bench_cross_cpu_wakeup(const struct kbench *b)
{
	struct cross_probe c = {};
	struct task_struct *p;
	int other = cpumask_next(0, cpu_online_mask);

	if ((unsigned int)other >= nr_cpu_ids)
		return; /* one CPU: nothing to measure */

	p = kthread_create(cross_sleeper_fn, &c, "kbench-xwake");
	if (IS_ERR(p))
		return;
	kthread_bind(p, (unsigned int)other);
	wake_up_process(p);

	set_cpus_allowed_ptr(current, cpumask_of(0));
	for (int i = 0; i < CROSS_ROUNDS; i++) {
		/* Wait for it to be asleep again before the next round. */
		while (!ktest_threads::is_asleep(p))
			cpu_relax();
		WRITE_ONCE(c.woken_at, kbench_clock_ns());
		wake_up_process(p);
		while (READ_ONCE(c.ran) != i + 1)
			cpu_relax();
	}
	kthread_stop(p);
	set_cpus_allowed_ptr(current, cpu_possible_mask);
	kbench_report(b, "ns", c.total_ns / CROSS_ROUNDS);
}

} // namespace

KBENCH(sched_fifo_timer_wake_median, bench_fifo_latency_median);
KBENCH(sched_fifo_timer_wake_max, bench_fifo_latency_max);
KBENCH(sched_cross_cpu_wakeup, bench_cross_cpu_wakeup);
