/*
 * Wheel timers on processors that keep going idle and coming back: sleepers
 * sleep a few jiffies at a time (bound ones on every processor, and free
 * real-time and fair ones that wander between processors as the grace-period
 * thread does, now and then resting long enough for a processor to empty its
 * wheel and stop its tick), while irq-safe and soft high-resolution timers
 * fire on every processor, and, in the last case, short-lived threads come and
 * go as start-up's test threads do. Every sleep must end within a bound far
 * above any host stall: a timer left on a wheel whose softirq never runs, or
 * a tick that an idle processor never programs, shows as a sleeper that stops,
 * reported with where it sleeps.
 *
 * A soak, run only by name (VARNO_QEMU_SOAK): "timer_idle_stress=<seconds>"
 * sets each case's length, 3 s by default.
 */
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/timer.h>
#include <varno/cpumask.h>
#include <varno/atomic.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <uapi/varno/sched.h>

namespace {

constexpr int MAX_SLEEPERS = 16;
/* Far above any host stall of a loaded machine, far below a stall report. */
constexpr s64 STUCK_NS = 3LL * NSEC_PER_SEC;

struct sleeper {
	struct task_struct *task;
	int cpu;              /* bound to this processor, or -1 */
	bool fifo;
	unsigned long rounds;
	s64 last_ns;          /* when the last sleep ended */
	s64 worst_ns;         /* longest sleep */
	u32 seed;
};

struct pinger {
	struct hrtimer timer;
	u32 seed;
	unsigned long fired;
	bool stop;
};

constinit struct sleeper sleepers[MAX_SLEEPERS];
/* A stuck sleeper is left where it sleeps: later cases would share its slot. */
constinit bool stress_failed;
constinit struct pinger pingers[2][NR_CPUS];

u32 next_rand(u32 *s)
{
	*s = *s * 1103515245U + 12345U;
	return *s >> 8;
}

int sleeper_fn(void *data)
{
	auto *s = static_cast<struct sleeper *>(data);

	if (s->fifo) {
		struct sched_param param = { .sched_priority = 1 };
		sched_setscheduler(current, SCHED_FIFO, &param);
	}
	while (!kthread_should_stop()) {
		s64 before = ktime_get();
		/* 1 to 3 jiffies on the wheel, as the grace-period thread waits. */
		schedule_timeout_interruptible(1 + (long)(next_rand(&s->seed) % 3));
		s64 now = ktime_get();
		if (now - before > AtomicRef(s->worst_ns).load(MemoryOrder::Relaxed))
			AtomicRef(s->worst_ns).store(now - before, MemoryOrder::Relaxed);
		AtomicRef(s->last_ns).store(now, MemoryOrder::Release);
		AtomicRef(s->rounds).fetch_add(1);
		/* Now and then a longer rest, so that the processor stops its tick. */
		u32 r = next_rand(&s->seed);
		if (r % 8 == 0)
			schedule_timeout_interruptible(5 + (long)(next_rand(&s->seed) % 20));
		else if (s->cpu < 0 && r % 8 == 1)
			/* Long enough for a processor to empty its wheel and stop its device. */
			schedule_timeout_interruptible(25 + (long)(next_rand(&s->seed) % 75));
	}
	return 0;
}

enum hrtimer_restart ping(struct hrtimer *t)
{
	struct pinger *p = container_of(t, struct pinger, timer);

	p->fired++;
	if (READ_ONCE(p->stop))
		return HRTIMER_NORESTART;
	hrtimer_forward_now(t, (ktime_t)(50000 + next_rand(&p->seed) % 900000));
	return HRTIMER_RESTART;
}

void start_pinger(void *data)
{
	auto *irqsafe = static_cast<int *>(data);
	struct pinger *p = &pingers[*irqsafe][smp_processor_id()];

	hrtimer_init(&p->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p->timer.function = ping;
	p->timer.irqsafe = *irqsafe ? 1 : 0;
	p->seed = 77 + (u32)smp_processor_id() * 13 + (u32)*irqsafe;
	p->stop = false;
	hrtimer_start_range_ns(&p->timer, (ktime_t)(100000 * (1 + smp_processor_id())), 0,
			       HRTIMER_MODE_REL_PINNED);
}

void dump_stuck(struct sleeper *s)
{
	pr_err("timer_idle_stress: sleeper %s/%d (cpu %d) stuck: state %lx on cpu %u\n", s->task->comm,
	       s->task->pid, s->cpu, (unsigned long)s->task->state, task_cpu(s->task));
	sched_show_task(s->task);
}

int brief_fn(void *data)
{
	/* One short wheel sleep, then gone: the churn of start-up's test threads. */
	schedule_timeout_uninterruptible(1 + (long)((unsigned long)data % 2));
	return 0;
}

int churn_fn(void *data)
{
	unsigned long n = 0;

	while (!kthread_should_stop()) {
		struct task_struct *k = kthread_run(brief_fn, (void *)n, "tichurn");
		n++;
		if (IS_ERR(k))
			schedule_timeout_uninterruptible(1);
		else if (n % 4 == 0)
			schedule_timeout_uninterruptible(1);
	}
	return 0;
}

void run_stress(struct ktest *t, unsigned int seconds, bool bound, int wanderers, bool churn = false)
{
	int n = 0, cpu;
	static int on[2] = { 0, 1 };

	if (!ktest_named("timer_idle_stress"))
		KTEST_SKIP(t, "a soak: run it by name");
	if (stress_failed)
		KTEST_SKIP(t, "an earlier case left a sleeper stuck");

	for_each_online_cpu(cpu) {
		if (!bound || n + 2 > MAX_SLEEPERS)
			break;
		sleepers[n++] = { nullptr, cpu, false, 0, 0, 0, (u32)cpu * 7 + 1 };
		sleepers[n++] = { nullptr, cpu, true, 0, 0, 0, (u32)cpu * 7 + 3 };
	}
	/* Free sleepers that wander between processors: two real-time, one fair. */
	for (int i = 0; i < wanderers && n < MAX_SLEEPERS; i++)
		sleepers[n++] = { nullptr, -1, i % 3 != 2, 0, 0, 0, (u32)i * 11 + 5 };

	on_each_cpu(start_pinger, &on[1], 1);
	on_each_cpu(start_pinger, &on[0], 1);

	s64 start = ktime_get();
	for (int i = 0; i < n; i++) {
		struct sleeper *s = &sleepers[i];
		s->last_ns = start;
		s->task = kthread_create(sleeper_fn, s, "tistress/%d", i);
		KTEST_ASSERT(t, !IS_ERR(s->task));
		get_task_struct(s->task);
		if (s->cpu >= 0)
			kthread_bind(s->task, (unsigned int)s->cpu);
		wake_up_process(s->task);
	}

	struct task_struct *churner = churn ? kthread_run(churn_fn, nullptr, "tichurner") : nullptr;
	if (IS_ERR(churner))
		churner = nullptr;

	bool stuck = false;
	while (!stuck && ktime_get() - start < (s64)seconds * NSEC_PER_SEC) {
		/* The watch itself sleeps on a high-resolution timer, off the wheel. */
		ktime_t wait = (ktime_t)(20 * NSEC_PER_MSEC);
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_hrtimeout(&wait, HRTIMER_MODE_REL);
		s64 now = ktime_get();
		for (int i = 0; i < n; i++) {
			struct sleeper *s = &sleepers[i];
			if (now - AtomicRef(s->last_ns).load(MemoryOrder::Acquire) > STUCK_NS) {
				dump_stuck(s);
				stuck = true;
			}
		}
	}
	KTEST_EXPECT(t, !stuck);
	stress_failed = stuck;

	if (churner && !stuck)
		kthread_stop(churner);
	for (int i = 0; i < n; i++) {
		if (!stuck)
			kthread_stop(sleepers[i].task);
		put_task_struct(sleepers[i].task);
	}
	for_each_online_cpu(cpu) {
		for (int k = 0; k < 2; k++) {
			WRITE_ONCE(pingers[k][cpu].stop, true);
			hrtimer_cancel(&pingers[k][cpu].timer);
		}
	}
	unsigned long rounds = 0;
	s64 worst = 0;
	for (int i = 0; i < n; i++) {
		rounds += sleepers[i].rounds;
		if (sleepers[i].worst_ns > worst)
			worst = sleepers[i].worst_ns;
	}
	pr_info("timer_idle_stress: %d sleepers, %lu sleeps, longest %lld us\n", n, rounds,
		(long long)(worst / 1000));
}

constinit unsigned int stress_secs = 3;

int __init stress_secs_setup(char *str)
{
	unsigned int v;
	if (!kstrtouint(str, 10, &v) && v)
		stress_secs = v;
	return 1;
}

void sleepers_keep_waking(struct ktest *t)
{
	run_stress(t, stress_secs, true, 2);
}

void wanderers_keep_waking(struct ktest *t)
{
	run_stress(t, stress_secs, false, 3);
}

void wanderers_with_thread_churn(struct ktest *t)
{
	run_stress(t, stress_secs, false, 3, true);
}

} // namespace

__setup("timer_idle_stress=", stress_secs_setup);

KTEST_SUITE(timer_idle_stress, KTEST_CASE(sleepers_keep_waking), KTEST_CASE(wanderers_keep_waking),
	    KTEST_CASE(wanderers_with_thread_churn));
