/*
 * The timer softirqs raised from hard interrupts on every processor while
 * that processor's "ktimersoftd/%u" keeps going to sleep. An irq-safe
 * high-resolution timer fires on each processor and, from the hard
 * interrupt, hands the timer thread three kinds of work as soon as the last
 * of its kind is done: interrupt work (its self-interrupt raises the timer
 * softirq), a soft high-resolution timer (the timer interrupt raises
 * HRTIMER_SOFTIRQ) and a wheel timer a few jiffies ahead on this processor
 * (the tick raises the timer softirq, or the stopped tick is programmed for
 * it). Once every 50 to 300 us the raises land anywhere in the thread's
 * loop, its test for work before sleeping among them; once every 2 to 40 ms
 * the processors stop their ticks in between. Every piece must be done on
 * its own processor within a bound far above any host stall: a raise that
 * sets the pending bit but leaves the thread asleep shows as work left
 * undone.
 *
 * "softirq_stress=<seconds>" sets each case's length, 2 s by default.
 */
#include <varno/ktest.h>
#include <varno/hrtimer.h>
#include <varno/irq_work.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include <varno/sched.h>
#include <varno/atomic.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/prandom.h>
#include <asm/hardirq.h>
#include <varno/interrupt.h>
#include <varno/kthread.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/sched/affinity.h>
#include <varno/timekeeping.h>
#include <varno/bottom_half.h>
#include "../../kernel/softirq.h"

namespace {

/* Far above any host stall of a loaded machine, far below a stall report. */
constexpr s64 STUCK_NS = 3LL * NSEC_PER_SEC;

enum probe_kind { PROBE_IRQ_WORK, PROBE_SOFT_HRTIMER, PROBE_WHEEL, NR_PROBES };
const char *const probe_names[NR_PROBES] = { "interrupt work", "soft hrtimer", "wheel timer" };

struct probe {
	s64 armed_ns;          /* when handed out; 0 while none is outstanding */
	unsigned long served;
	s64 worst_ns;
	unsigned long wrong_cpu; /* done on another processor */
};

struct cpu_load {
	struct hrtimer driver; /* irq-safe: hands the work out */
	struct irq_work work;
	struct hrtimer soft;
	struct timer_list wheel;
	struct probe probes[NR_PROBES];
	struct rnd_state rnd;
	int cpu;
	bool stop;
};

/*
 * How fast work is handed out and how far ahead it is due. Busy: the raises
 * come faster than the thread can fall asleep. Idle: the processors idle
 * between them long enough to stop their ticks, so the wheel timer is armed
 * from the interrupt that woke a processor with its tick stopped.
 */
struct pace {
	u32 drive_min_ns, drive_span_ns; /* the driver's period */
	u32 soft_span_ns;                /* the soft hrtimer is due within this */
	u32 wheel_span;                  /* the wheel timer is due 1 to this many jiffies ahead */
};
constexpr struct pace busy_pace = { 50000, 250000, 200000, 1 };
constexpr struct pace idle_pace = { 2000000, 38000000, 5000000, 25 };

constinit struct cpu_load loads[NR_CPUS];
constinit const struct pace *pace = &busy_pace;
/* Work left undone stays queued where it is: a later run must not reuse it. */
constinit bool stress_failed;

void probe_done(struct cpu_load *l, enum probe_kind k)
{
	struct probe *p = &l->probes[k];
	s64 took = ktime_get() - AtomicRef(p->armed_ns).load(MemoryOrder::Acquire);

	if (smp_processor_id() != l->cpu)
		p->wrong_cpu++;
	if (took > p->worst_ns)
		p->worst_ns = took;
	p->served++;
	AtomicRef(p->armed_ns).store(0, MemoryOrder::Release);
}

void work_fn(struct irq_work *w)
{
	probe_done(container_of(w, struct cpu_load, work), PROBE_IRQ_WORK);
}

enum hrtimer_restart soft_fn(struct hrtimer *t)
{
	probe_done(container_of(t, struct cpu_load, soft), PROBE_SOFT_HRTIMER);
	return HRTIMER_NORESTART;
}

void wheel_fn(unsigned long data)
{
	probe_done(reinterpret_cast<struct cpu_load *>(data), PROBE_WHEEL);
}

/* Hands out, from the hard interrupt, each kind of work none of which is outstanding. */
enum hrtimer_restart driver_fn(struct hrtimer *t)
{
	struct cpu_load *l = container_of(t, struct cpu_load, driver);
	s64 now = ktime_get();

	if (READ_ONCE(l->stop))
		return HRTIMER_NORESTART;
	for (int k = 0; k < NR_PROBES; k++) {
		struct probe *p = &l->probes[k];
		if (AtomicRef(p->armed_ns).load(MemoryOrder::Acquire))
			continue;
		AtomicRef(p->armed_ns).store(now, MemoryOrder::Release);
		switch (k) {
		case PROBE_IRQ_WORK:
			irq_work_queue(&l->work);
			break;
		case PROBE_SOFT_HRTIMER:
			hrtimer_start_range_ns(&l->soft, (ktime_t)(prandom_u32_state(&l->rnd) % pace->soft_span_ns), 0,
					       HRTIMER_MODE_REL_PINNED);
			break;
		default:
			l->wheel.expires = jiffies + 1 + prandom_u32_state(&l->rnd) % pace->wheel_span;
			add_timer_on(&l->wheel, l->cpu);
			break;
		}
	}
	hrtimer_forward_now(t, (ktime_t)(pace->drive_min_ns + prandom_u32_state(&l->rnd) % pace->drive_span_ns));
	return HRTIMER_RESTART;
}

void start_load(void *)
{
	struct cpu_load *l = &loads[smp_processor_id()];

	*l = {};
	l->cpu = smp_processor_id();
	/* Each component above its generator's minimum, different on every processor. */
	u32 c = (u32)l->cpu;
	l->rnd = { 2 + c, 8 + c, 16 + c, 128 + c };
	prandom_warmup(&l->rnd);
	init_irq_work(&l->work, work_fn);
	hrtimer_init(&l->soft, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	l->soft.function = soft_fn;
	setup_pinned_timer(&l->wheel, wheel_fn, reinterpret_cast<unsigned long>(l));
	hrtimer_init(&l->driver, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	l->driver.function = driver_fn;
	l->driver.irqsafe = 1;
	hrtimer_start_range_ns(&l->driver, (ktime_t)(50000 * (1 + l->cpu)), 0, HRTIMER_MODE_REL_PINNED);
}

constinit unsigned int stress_secs = 2;

int __init stress_secs_setup(char *str)
{
	unsigned int v;
	if (!kstrtouint(str, 10, &v) && v)
		stress_secs = v;
	return 1;
}

void run_stress(struct ktest *t, const struct pace *p)
{
	int cpu;

	if (stress_failed)
		KTEST_SKIP(t, "an earlier case left work undone");
	pace = p;
	on_each_cpu(start_load, nullptr, 1);

	s64 start = ktime_get();
	bool stuck = false, stopped = false;
	for (;;) {
		/* The watch sleeps on a high-resolution timer, off the wheel and the softirqs. */
		ktime_t wait = (ktime_t)(20 * NSEC_PER_MSEC);
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_hrtimeout(&wait, HRTIMER_MODE_REL);
		s64 now = ktime_get();
		int outstanding = 0;
		for_each_online_cpu(cpu) {
			for (int k = 0; k < NR_PROBES; k++) {
				s64 armed = AtomicRef(loads[cpu].probes[k].armed_ns).load(MemoryOrder::Acquire);
				if (!armed)
					continue;
				outstanding++;
				if (now - armed <= STUCK_NS)
					continue;
				struct task_struct *kt = per_cpu(ktimer_softirqd, cpu);
				pr_err("softirq_stress: cpu%d %s undone for %lld ms; pending %#x, %s state %ld on_rq %d raised %#x\n",
				       cpu, probe_names[k], (long long)((now - armed) / NSEC_PER_MSEC),
				       READ_ONCE(per_cpu(irq_stat, cpu).__softirq_pending), kt->comm,
				       (long)READ_ONCE(kt->state), READ_ONCE(kt->on_rq), READ_ONCE(kt->softirqs_raised));
				stuck = true;
			}
		}
		if (stuck || (stopped && !outstanding))
			break;
		/* Time is up: no more work is handed out, and what is out must still be done. */
		if (!stopped && now - start >= (s64)stress_secs * NSEC_PER_SEC) {
			for_each_online_cpu(cpu) {
				WRITE_ONCE(loads[cpu].stop, true);
				hrtimer_cancel(&loads[cpu].driver);
			}
			stopped = true;
		}
	}
	KTEST_EXPECT(t, !stuck);
	stress_failed = stuck;

	for_each_online_cpu(cpu) {
		struct cpu_load *l = &loads[cpu];
		WRITE_ONCE(l->stop, true);
		hrtimer_cancel(&l->driver);
		if (stuck)
			continue;
		irq_work_sync(&l->work);
		hrtimer_cancel(&l->soft);
		del_timer_sync(&l->wheel);
		for (int k = 0; k < NR_PROBES; k++) {
			struct probe *p = &l->probes[k];
			KTEST_EXPECT_EQ(t, p->wrong_cpu, 0UL);
			/* Each kind was handed out and done over and over on every processor. */
			KTEST_EXPECT(t, p->served > 10);
			pr_info("softirq_stress: cpu%d %s: %lu done, longest %lld us\n", cpu, probe_names[k],
				p->served, (long long)(p->worst_ns / 1000));
		}
	}
}

void raised_while_busy_all_run(struct ktest *t)
{
	run_stress(t, &busy_pace);
}

void raised_while_idle_all_run(struct ktest *t)
{
	run_stress(t, &idle_pace);
}

/*
 * A tasklet found disabled when due while another processor enables it: the
 * runner reads the count, then marks the tasklet PENDING; an enable that
 * lands in between finds no PENDING bit, and the due run was lost. The
 * enabler waits a different number of pauses each round so that its enable
 * sweeps across the runner's path; every round's run must happen.
 */
struct enable_race {
	struct tasklet_struct tasklet;
	int runs;
	int go;   /* round the enabler is to enable in */
	int done; /* round it enabled in */
	bool stop;
};

void enable_race_fn(unsigned long data)
{
	auto *r = reinterpret_cast<struct enable_race *>(data);
	AtomicRef(r->runs).fetch_add(1);
}

int enable_race_enabler(void *data)
{
	auto *r = static_cast<struct enable_race *>(data);

	for (int round = 1;; round++) {
		int go;
		while ((go = AtomicRef(r->go).load(MemoryOrder::Acquire)) < round && !READ_ONCE(r->stop))
			cpu_relax();
		if (READ_ONCE(r->stop))
			break;
		for (int i = (round * 37) % 512; i > 0; i--)
			barrier();
		/* An enable that queues the tasklet runs it here, not in a thread this one would hold off. */
		local_bh_disable();
		tasklet_enable(&r->tasklet);
		local_bh_enable();
		AtomicRef(r->done).store(round, MemoryOrder::Release);
	}
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void enable_while_found_disabled_loses_no_run(struct ktest *t)
{
	static struct enable_race r;
	int other = -1, cpu;

	for_each_online_cpu(cpu)
		if (cpu != (int)raw_smp_processor_id())
			other = cpu;
	if (other < 0)
		KTEST_SKIP(t, "one processor");

	memset(&r, 0, sizeof(r));
	tasklet_init(&r.tasklet, enable_race_fn, (unsigned long)&r);
	struct cpumask here;
	cpumask_copy(&here, &current->cpus_allowed);
	set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));

	struct task_struct *enabler = kthread_create(enable_race_enabler, &r, "ktest/enable_race");
	KTEST_ASSERT(t, !IS_ERR(enabler));
	kthread_bind(enabler, (unsigned int)other);
	wake_up_process(enabler);

	int lost = 0, rounds = 0;
	s64 start = ktime_get();
	for (int round = 1; ktime_get() - start < (s64)NSEC_PER_SEC && round <= 20000; round++) {
		tasklet_disable_nosync(&r.tasklet);
		AtomicRef(r.go).store(round, MemoryOrder::Release);
		local_bh_disable();
		tasklet_schedule(&r.tasklet);
		local_bh_enable();
		while (AtomicRef(r.done).load(MemoryOrder::Acquire) < round)
			cpu_relax();
		/* The run happened here, or in the enabler when the enable queued it. */
		s64 wait = ktime_get();
		while (AtomicRef(r.runs).load(MemoryOrder::Acquire) < round && ktime_get() - wait < 200 * NSEC_PER_MSEC)
			schedule();
		if (AtomicRef(r.runs).load(MemoryOrder::Acquire) < round) {
			lost++;
			/* Left PENDING with the count at 0: a new schedule runs it. */
			tasklet_schedule(&r.tasklet);
			while (AtomicRef(r.runs).load(MemoryOrder::Acquire) < round)
				schedule();
		}
		tasklet_unlock_wait(&r.tasklet);
		rounds = round;
	}
	WRITE_ONCE(r.stop, true);
	kthread_stop(enabler);
	tasklet_kill(&r.tasklet);
	set_cpus_allowed_ptr(current, &here);
	pr_info("softirq_stress: %d rounds of enable against a disabled run, %d runs lost\n", rounds, lost);
	KTEST_EXPECT_EQ(t, lost, 0);
	KTEST_EXPECT_EQ(t, AtomicRef(r.runs).load(MemoryOrder::Acquire), rounds);
}

} // namespace

__setup("softirq_stress=", stress_secs_setup);

KTEST_SUITE(softirq_stress, KTEST_CASE(raised_while_busy_all_run), KTEST_CASE(raised_while_idle_all_run),
	    KTEST_CASE(enable_while_found_disabled_loses_no_run));
