/*
 * The tick in the running kernel: the boot CPU has a working tick device
 * and the do-timer duty, jiffies advances at HZ against the scheduler
 * clock, the tick charges the running task, and a CPU-bound fair thread
 * that never calls into the scheduler itself is preempted by the tick.
 * Run once with the default one-shot tick and once with the periodic one
 * ("highres=off nohz=off").
 */
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/jiffies.h>
#include <varno/clockchips.h>
#include <varno/tick.h>
#include <varno/err.h>
#include <varno/printk.h>
#include "../../kernel/time/tick-internal.h"
#include "ktest_threads.h"

namespace {

using ktest_threads::park_until_stopped;

/* Spins with interrupts on until the scheduler clock has moved by ns. */
void spin_ns(u64 ns)
{
	u64 start = local_clock();
	while (local_clock() - start < ns)
		cpu_relax();
}

void boot_cpu_has_tick_device(struct ktest *t)
{
	struct tick_device *td = tick_get_device(0);
	struct clock_event_device *dev = td->evtdev;

	KTEST_ASSERT(t, dev != nullptr);
	pr_info("clockevents: CPU 0 ticks with \"%s\" (rating %d, %s mode)\n", dev->name, dev->rating,
		td->mode == TICKDEV_MODE_ONESHOT ? "one-shot" : "periodic");
	KTEST_EXPECT(t, tick_device_is_functional(dev));
	KTEST_EXPECT(t, clockevent_state_periodic(dev) || clockevent_state_oneshot(dev) ||
				clockevent_state_oneshot_stopped(dev));
	KTEST_EXPECT(t, dev->event_handler != nullptr && dev->event_handler != clockevents_handle_noop);
	/* Without high-resolution timers and tickless idle the CPU keeps the periodic tick. */
	if (td->mode == TICKDEV_MODE_PERIODIC)
		KTEST_EXPECT(t, dev->event_handler == tick_handle_periodic);
	else
		KTEST_EXPECT(t, dev->event_handler != tick_handle_periodic);
	KTEST_EXPECT(t, cpumask_test_cpu(0, dev->cpumask));
	KTEST_EXPECT_EQ(t, tick_period, (ktime_t)4000000);
	/*
	 * One CPU: it holds the duty, unless it gave it up while idle without a
	 * tick. With more, another CPU may have taken the duty over meanwhile.
	 */
	if (num_online_cpus() == 1)
		KTEST_EXPECT(t, tick_do_timer_cpu == 0 || tick_do_timer_cpu == TICK_DO_TIMER_NONE);
}

void jiffies_advance_at_hz(struct ktest *t)
{
	/* Start on a tick boundary so that one second holds whole ticks. */
	unsigned long j0 = jiffies;
	u64 limit = local_clock() + 100000000ULL;
	while (jiffies == j0 && local_clock() < limit)
		cpu_relax();
	KTEST_ASSERT(t, jiffies != j0);

	unsigned long start = jiffies;
	u64 t0 = local_clock();
	spin_ns(1000000000ULL);
	unsigned long ticks = jiffies - start;
	u64 elapsed = local_clock() - t0;
	u64 per_second = (u64)ticks * 1000000000ULL / elapsed;

	pr_info("clockevents: %lu ticks in %llu ns\n", ticks, (unsigned long long)elapsed);
	/*
	 * 250 expected. Never noticeably more; fewer only in periodic mode,
	 * where an interrupt the emulator drops on a loaded host is a tick lost
	 * for good, while the one-shot tick catches jiffies up from the clock.
	 */
	bool periodic = tick_get_device(0)->mode == TICKDEV_MODE_PERIODIC;
	KTEST_EXPECT(t, per_second <= 300);
	KTEST_EXPECT(t, per_second >= (periodic ? 50u : 200u));
	KTEST_EXPECT_EQ(t, (u64)jiffies, get_jiffies_64());
}

void tick_charges_running_task(struct ktest *t)
{
	/* Ticks against run time: a host stall in plain emulation moves one and not the other. */
	if (!ktest_named("clockevents"))
		KTEST_SKIP(t, "timed: runs when the suite is named (ktest=clockevents)");
	unsigned long j0 = jiffies;
	u64 before = current->utime + current->stime;
	u64 ran0 = current->se.sum_exec_runtime;
	spin_ns(100000000ULL);
	u64 ran_ticks = (current->se.sum_exec_runtime - ran0) / TICK_NSEC;
	u64 charged = current->utime + current->stime - before;
	unsigned long ticks = jiffies - j0;

	/*
	 * CPU time counts in ticks: this task is charged about one for every
	 * tick period it actually ran (threads left by other suites may run
	 * too), never more than the ticks that happened. A late one-shot tick
	 * on a loaded emulator advances jiffies by more than the one tick it
	 * charges, hence the loose lower bound.
	 */
	pr_info("clockevents: %llu ticks charged for %llu ticks run, %lu ticks in 100 ms\n",
		(unsigned long long)charged, (unsigned long long)ran_ticks, ticks);
	KTEST_EXPECT(t, ticks >= 3);
	KTEST_EXPECT(t, charged >= 1 && charged + 2 >= ran_ticks / 4);
	KTEST_EXPECT(t, charged <= ticks + 1);
}

struct spinner {
	volatile unsigned long count;
	volatile unsigned long seen_other; /* times the other spinner moved while this one spun */
	struct spinner *other;
	u64 until;
	volatile bool finished;
};

constinit struct spinner spinners[2];

/* Never calls schedule(): only the tick can take the CPU away from it. */
int spinner_fn(void *arg)
{
	struct spinner *s = static_cast<struct spinner *>(arg);
	unsigned long last = READ_ONCE(s->other->count);

	while (local_clock() < s->until) {
		WRITE_ONCE(s->count, s->count + 1);
		unsigned long now = READ_ONCE(s->other->count);
		if (now != last) {
			WRITE_ONCE(s->seen_other, s->seen_other + 1);
			last = now;
		}
	}
	ktest_threads::set_done(s->finished);
	return park_until_stopped();
}

void cpu_bound_thread_is_preempted(struct ktest *t)
{
	/*
	 * Its verdict depends on time (a host stall inside a spinner's 400 ms
	 * leaves the other no tick to run in): it runs in its own boots under
	 * -icount, not among all suites.
	 */
	if (!ktest_named("clockevents"))
		KTEST_SKIP(t, "timed: runs when the suite is named (ktest=clockevents)");
	spinners[0] = {};
	spinners[1] = {};
	spinners[0].other = &spinners[1];
	spinners[1].other = &spinners[0];
	spinners[0].until = spinners[1].until = local_clock() + 400000000ULL;

	struct task_struct *a = kthread_create(spinner_fn, &spinners[0], "ce_spin0");
	KTEST_ASSERT(t, !IS_ERR(a));
	struct task_struct *b = kthread_create(spinner_fn, &spinners[1], "ce_spin1");
	if (IS_ERR(b)) {
		kthread_stop(a);
		KTEST_ASSERT(t, !IS_ERR(b));
	}
	kthread_bind(a, 0);
	kthread_bind(b, 0);
	wake_up_process(a);
	wake_up_process(b);

	bool done = ktest_threads::yield_until(
		[] { return READ_ONCE(spinners[0].finished) && READ_ONCE(spinners[1].finished); },
		5000000000ULL);
	kthread_stop(a);
	kthread_stop(b);
	KTEST_ASSERT(t, done);

	pr_info("clockevents: spinners saw each other run %lu and %lu times\n", spinners[0].seen_other,
		spinners[1].seen_other);
	/*
	 * Without preemption by the tick the first spinner would run its whole
	 * 400 ms before the second ever started, and neither would see the
	 * other move while it spins.
	 */
	KTEST_EXPECT(t, spinners[0].seen_other >= 3);
	KTEST_EXPECT(t, spinners[1].seen_other >= 3);
}

} // namespace

KTEST_SUITE(clockevents, KTEST_CASE(boot_cpu_has_tick_device), KTEST_CASE(jiffies_advance_at_hz),
	    KTEST_CASE(tick_charges_running_task), KTEST_CASE(cpu_bound_thread_is_preempted));
