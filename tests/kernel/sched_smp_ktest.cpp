/*
 * The scheduler across CPUs with real threads: a woken real-time thread
 * goes to a CPU running only lower-priority work instead of waiting behind
 * an equal one, a thread with migration disabled stays on its CPU across a
 * preemption while others idle, and a wake-up of a thread on another CPU
 * gets it running there. A thread with migration disabled can be given a
 * processor that is online but not yet active, as workqueues do with their
 * workers while the processor comes up. Affinity changes racing a thread's
 * own pin and unpin leave it inside its new mask once it is unpinned; one
 * deferred to a pinned thread whose new processors all went down meanwhile
 * places it by the fallback choice when it unpins.
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/migrate_disable.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/clock.h>
#include <varno/sched/policy.h>
#include <uapi/varno/sched.h>
#include <asm/processor.h>
#include "ktest_threads.h"

namespace {

using ktest_threads::is_asleep;
using ktest_threads::yield_until;

constexpr u64 WAIT_NS = 2000000000ULL;

struct fifo_pair {
	bool stop;
	int running[2]; /* CPU each spinner last ran on, -1 before it ran */
};

struct spinner_arg {
	struct fifo_pair *pair;
	int idx;
};

int fifo_spinner_fn(void *arg)
{
	auto *a = static_cast<struct spinner_arg *>(arg);

	while (!READ_ONCE(a->pair->stop)) {
		WRITE_ONCE(a->pair->running[a->idx], (int)raw_smp_processor_id());
		cpu_relax();
	}
	return ktest_threads::park_until_stopped();
}

void set_fifo(struct task_struct *p, int prio)
{
	struct sched_param param = { .sched_priority = prio };

	sched_setscheduler_nocheck(p, SCHED_FIFO, &param);
}

/*
 * Two FIFO spinners of one priority that last ran on CPU 1: the second one
 * woken is placed on a CPU where it can run now instead of waiting behind
 * the first. The test itself stays on CPU 0, which they may not use.
 */
void rt_wakeup_goes_to_a_free_cpu(struct ktest *t)
{
	static struct fifo_pair pair;
	static struct spinner_arg args[2];
	struct task_struct *p[2];
	struct cpumask others;

	if (num_online_cpus() < 3)
		KTEST_SKIP(t, "needs three CPUs");

	set_cpus_allowed_ptr(current, cpumask_of(0));
	cpumask_copy(&others, cpu_online_mask);
	cpumask_clear_cpu(0, &others);

	pair.stop = false;
	pair.running[0] = pair.running[1] = -1;
	for (int i = 0; i < 2; i++) {
		args[i] = { &pair, i };
		p[i] = kthread_create(fifo_spinner_fn, &args[i], "smp_fifo%d", i);
		KTEST_ASSERT(t, !IS_ERR(p[i]));
		kthread_bind(p[i], 1);
		p[i]->flags &= ~PF_NO_SETAFFINITY;
		set_cpus_allowed_ptr(p[i], &others);
		set_fifo(p[i], 40);
	}
	wake_up_process(p[0]);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(pair.running[0]) >= 0; }, WAIT_NS));
	wake_up_process(p[1]);

	/* Both run at once, on different CPUs. */
	bool both = yield_until([&] {
		int a = READ_ONCE(pair.running[0]), b = READ_ONCE(pair.running[1]);
		return a >= 0 && b >= 0 && a != b && task_curr(p[0]) && task_curr(p[1]);
	}, WAIT_NS);
	KTEST_EXPECT(t, both);

	WRITE_ONCE(pair.stop, true);
	kthread_stop(p[0]);
	kthread_stop(p[1]);
	set_cpus_allowed_ptr(current, cpu_possible_mask);
}

struct pin_run {
	bool preempted;   /* the FIFO thread ran on the pinned thread's CPU */
	int cpu_before;
	int cpu_after;
	bool done;
};

int pinned_fn(void *arg)
{
	auto *r = static_cast<struct pin_run *>(arg);

	migrate_disable();
	r->cpu_before = (int)raw_smp_processor_id();
	/* Busy until a FIFO thread has preempted us on this CPU. */
	while (!READ_ONCE(r->preempted))
		cpu_relax();
	r->cpu_after = (int)raw_smp_processor_id();
	migrate_enable();
	ktest_threads::set_done(r->done);
	return ktest_threads::park_until_stopped();
}

struct burst_arg {
	struct pin_run *run;
	int cpu;
};

int fifo_burst_fn(void *arg)
{
	auto *b = static_cast<struct burst_arg *>(arg);
	u64 start = sched_clock();

	/* Hold the CPU for 20 ms: a movable task would be pulled elsewhere meanwhile. */
	while (sched_clock() - start < 20000000ULL)
		cpu_relax();
	WRITE_ONCE(b->run->preempted, true);
	return ktest_threads::park_until_stopped();
}

void migrate_disable_pins_across_preemption(struct ktest *t)
{
	static struct pin_run run;
	static struct burst_arg burst;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs more than one CPU");

	run = {};
	run.cpu_before = run.cpu_after = -1;
	struct task_struct *pinned = kthread_create(pinned_fn, &run, "smp_pinned");
	KTEST_ASSERT(t, !IS_ERR(pinned));
	kthread_bind(pinned, 1);
	wake_up_process(pinned);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(run.cpu_before) == 1; }, WAIT_NS));
	/* It may now go anywhere, but has migration disabled. */
	pinned->flags &= ~PF_NO_SETAFFINITY;
	set_cpus_allowed_ptr(pinned, cpu_possible_mask);

	burst = { &run, 1 };
	struct task_struct *fifo = kthread_create(fifo_burst_fn, &burst, "smp_burst");
	KTEST_ASSERT(t, !IS_ERR(fifo));
	set_fifo(fifo, 60);
	kthread_bind(fifo, 1);
	wake_up_process(fifo);

	KTEST_EXPECT(t, yield_until([&] { return ktest_threads::is_done(run.done); }, WAIT_NS));
	KTEST_EXPECT_EQ(t, run.cpu_before, 1);
	KTEST_EXPECT_EQ(t, run.cpu_after, 1);
	/* With migration enabled again the affinity change took effect. */
	KTEST_EXPECT(t, cpumask_equal(&pinned->cpus_allowed, cpu_possible_mask));

	kthread_stop(fifo);
	kthread_stop(pinned);
}

struct remote_run {
	int wakeups;
	int cpu_seen;
};

int remote_sleeper_fn(void *arg)
{
	auto *r = static_cast<struct remote_run *>(arg);

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
		__set_current_state(TASK_RUNNING);
		WRITE_ONCE(r->cpu_seen, (int)raw_smp_processor_id());
		WRITE_ONCE(r->wakeups, r->wakeups + 1);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

void remote_wakeup_runs_on_the_sleepers_cpu(struct ktest *t)
{
	static struct remote_run run;
	unsigned int last = cpumask_last(cpu_online_mask);

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs more than one CPU");

	run = {};
	run.cpu_seen = -1;
	struct task_struct *p = kthread_create(remote_sleeper_fn, &run, "smp_remote");
	KTEST_ASSERT(t, !IS_ERR(p));
	kthread_bind(p, last);
	set_cpus_allowed_ptr(current, cpumask_of(0));
	/* The first wake-up only starts it; it then goes to sleep. */
	wake_up_process(p);

	for (int i = 1; i <= 100; i++) {
		KTEST_EXPECT(t, yield_until([&] { return is_asleep(p); }, WAIT_NS));
		wake_up_process(p);
		if (!yield_until([&] { return READ_ONCE(run.wakeups) == i; }, WAIT_NS)) {
			KTEST_EXPECT_EQ(t, READ_ONCE(run.wakeups), i);
			break;
		}
	}
	KTEST_EXPECT_EQ(t, run.cpu_seen, (int)last);
	kthread_stop(p);
	set_cpus_allowed_ptr(current, cpu_possible_mask);
}

struct pinned_rebind {
	struct task_struct *pinned;
	int target;		/* the processor coming up */
	bool pinned_in;		/* the thread has migration disabled */
	bool release;
	int cpu_after;		/* where it ran after migrate_enable, -1 before */
	bool inactive_seen;	/* the callback ran with the target online, not active */
	int set_ret;
};

struct pinned_rebind rebind;

int rebind_pinned_fn(void *)
{
	migrate_disable();
	WRITE_ONCE(rebind.pinned_in, true);
	while (!READ_ONCE(rebind.release))
		cpu_relax();
	migrate_enable();
	WRITE_ONCE(rebind.cpu_after, (int)raw_smp_processor_id());
	return ktest_threads::park_until_stopped();
}

int rebind_on_cpu_online(unsigned int cpu)
{
	if ((int)cpu != rebind.target)
		return 0;
	rebind.inactive_seen = cpu_online(cpu) && !cpu_active(cpu);
	rebind.set_ret = set_cpus_allowed_ptr(rebind.pinned, cpumask_of(cpu));
	return 0;
}

/*
 * While a processor comes up, a kernel thread with migration disabled
 * elsewhere is bound to it: no warning, and at migrate_enable the thread
 * moves there with a one-processor mask.
 */
void pinned_thread_bound_to_an_incoming_cpu(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs more than one CPU");

	bool warned_before = test_taint(TAINT_WARN);
	rebind = {};
	rebind.target = (int)cpumask_last(cpu_online_mask);
	rebind.cpu_after = -1;
	rebind.set_ret = 1;
	struct task_struct *pinned = kthread_create(rebind_pinned_fn, nullptr, "smp_rebind");
	KTEST_ASSERT(t, !IS_ERR(pinned));
	/* Anywhere but the target, so that its count of processors is not 1. */
	struct cpumask others;
	cpumask_copy(&others, cpu_possible_mask);
	cpumask_clear_cpu(rebind.target, &others);
	set_cpus_allowed_ptr(pinned, &others);
	rebind.pinned = pinned;
	wake_up_process(pinned);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(rebind.pinned_in); }, WAIT_NS));

	int state = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:rebind",
					      rebind_on_cpu_online, nullptr);
	KTEST_ASSERT(t, state >= CPUHP_AP_ONLINE_DYN);
	int down = cpu_down((unsigned int)rebind.target);
	if (down == 0)
		KTEST_EXPECT_EQ(t, cpu_up((unsigned int)rebind.target), 0);
	cpuhp_remove_state_nocalls((enum cpuhp_state)state);
	if (down) {
		WRITE_ONCE(rebind.release, true);
		kthread_stop(pinned);
		KTEST_SKIP(t, "the processor cannot be taken down");
	}

	KTEST_EXPECT(t, rebind.inactive_seen);
	KTEST_EXPECT_EQ(t, rebind.set_ret, 0);
	if (!warned_before)
		KTEST_EXPECT(t, !test_taint(TAINT_WARN));

	WRITE_ONCE(rebind.release, true);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(rebind.cpu_after) >= 0; }, WAIT_NS));
	KTEST_EXPECT_EQ(t, rebind.cpu_after, rebind.target);
	KTEST_EXPECT_EQ(t, pinned->nr_cpus_allowed, 1);
	kthread_stop(pinned);
}

/* ---- Affinity changes racing the target's pin and unpin ---- */

struct pin_race {
	unsigned long gen; /* odd while the test changes the target's mask */
	int rounds;        /* unpinned stretches the target checked */
	int stray;         /* ... of them spent outside its settled mask */
	bool stop;
};

/* Pins and unpins itself, checking where it runs between the pins. */
int pin_cycler_fn(void *arg)
{
	auto *r = static_cast<struct pin_race *>(arg);

	while (!READ_ONCE(r->stop)) {
		migrate_disable();
		for (int i = 0; i < 20; i++)
			cpu_relax();
		migrate_enable();
		unsigned long gen = READ_ONCE(r->gen);
		smp_rmb();
		for (int i = 0; i < 200; i++)
			cpu_relax();
		bool allowed = cpumask_test_cpu((int)raw_smp_processor_id(), &current->cpus_allowed);
		smp_rmb();
		if (!(gen & 1) && READ_ONCE(r->gen) == gen) {
			r->rounds++;
			if (!allowed)
				r->stray++;
		}
	}
	return ktest_threads::park_until_stopped();
}

/*
 * Affinity changes land while the target pins or unpins itself: once a
 * change has returned, the target, unpinned, runs only inside the new
 * mask (a change seen while it was pinned is applied at its unpin, and
 * one it unpinned past is finished by the stopper).
 */
void affinity_change_racing_pin_and_unpin(struct ktest *t)
{
	static struct pin_race race;
	constexpr int CHANGES = 3000;

	if (num_online_cpus() < 4)
		KTEST_SKIP(t, "needs four CPUs");
	set_cpus_allowed_ptr(current, cpumask_of(0));
	race = {};
	struct task_struct *p = kthread_create(pin_cycler_fn, &race, "smp_pin_race");
	KTEST_ASSERT(t, !IS_ERR(p));
	set_cpus_allowed_ptr(p, cpumask_of(1));
	wake_up_process(p);

	for (int i = 0; i < CHANGES; i++) {
		WRITE_ONCE(race.gen, race.gen + 1);
		smp_wmb();
		KTEST_ASSERT(t, set_cpus_allowed_ptr(p, cpumask_of(1 + i % 3)) == 0);
		smp_wmb();
		WRITE_ONCE(race.gen, race.gen + 1);
		for (int j = 0; j < (i * 37) % 400; j++)
			cpu_relax();
	}
	WRITE_ONCE(race.stop, true);
	kthread_stop(p);
	set_cpus_allowed_ptr(current, cpu_possible_mask);

	KTEST_EXPECT(t, race.rounds > 0);
	KTEST_EXPECT_EQ(t, race.stray, 0);
}

/* ---- A deferred affinity change whose processors all went down ---- */

struct stranded_run {
	bool pinned_in;
	bool release;
	int cpu_after;
};

int stranded_fn(void *arg)
{
	auto *r = static_cast<struct stranded_run *>(arg);

	migrate_disable();
	WRITE_ONCE(r->pinned_in, true);
	while (!READ_ONCE(r->release))
		cpu_relax();
	migrate_enable();
	WRITE_ONCE(r->cpu_after, (int)raw_smp_processor_id());
	return ktest_threads::park_until_stopped();
}

/*
 * A thread pinned on CPU 1 is given CPUs 2 and 3, which then go down
 * before it unpins: its migrate_enable finds no processor of its mask to
 * go to and it is placed by the fallback choice on a processor it may
 * use, as a wake-up would place it.
 */
void deferred_change_to_processors_gone_down(struct ktest *t)
{
	static struct stranded_run run;
	struct cpumask two_three;

	if (num_online_cpus() < 4)
		KTEST_SKIP(t, "needs four CPUs");
	set_cpus_allowed_ptr(current, cpumask_of(0));
	run = {};
	run.cpu_after = -1;
	struct task_struct *p = kthread_create(stranded_fn, &run, "smp_stranded");
	KTEST_ASSERT(t, !IS_ERR(p));
	set_cpus_allowed_ptr(p, cpumask_of(1));
	wake_up_process(p);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(run.pinned_in); }, WAIT_NS));

	cpumask_clear(&two_three);
	cpumask_set_cpu(2, &two_three);
	cpumask_set_cpu(3, &two_three);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &two_three), 0);
	KTEST_EXPECT_EQ(t, task_cpu(p), 1U);
	int down3 = cpu_down(3);
	int down2 = down3 ? -1 : cpu_down(2);
	if (down3 || down2) {
		if (!down3)
			cpu_up(3);
		WRITE_ONCE(run.release, true);
		kthread_stop(p);
		set_cpus_allowed_ptr(current, cpu_possible_mask);
		KTEST_SKIP(t, "the processors cannot be taken down");
	}

	WRITE_ONCE(run.release, true);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(run.cpu_after) >= 0; }, WAIT_NS));
	int cpu = READ_ONCE(run.cpu_after);
	KTEST_EXPECT(t, cpu >= 0 && cpu_online(cpu));
	KTEST_EXPECT(t, cpu >= 0 && cpumask_test_cpu(cpu, &p->cpus_allowed));
	KTEST_EXPECT_EQ(t, p->migrate_disable_update, 0);

	KTEST_EXPECT_EQ(t, cpu_up(2), 0);
	KTEST_EXPECT_EQ(t, cpu_up(3), 0);
	kthread_stop(p);
	set_cpus_allowed_ptr(current, cpu_possible_mask);
}

} // namespace

KTEST_SUITE(sched_smp,
	    KTEST_CASE(rt_wakeup_goes_to_a_free_cpu),
	    KTEST_CASE(migrate_disable_pins_across_preemption),
	    KTEST_CASE(remote_wakeup_runs_on_the_sleepers_cpu),
	    KTEST_CASE(pinned_thread_bound_to_an_incoming_cpu),
	    KTEST_CASE(affinity_change_racing_pin_and_unpin),
	    KTEST_CASE(deferred_change_to_processors_gone_down));
