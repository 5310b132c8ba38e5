/*
 * Load balancing on a live machine: CPU-bound fair threads started on one
 * CPU spread over all of them once they may run anywhere, a thread pinned
 * by affinity stays put, and the scheduling domains the first build made
 * span the online CPUs with their capacities filled in.
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/clock.h>
#include <asm/processor.h>
#include "../../kernel/sched/sched.h"
#include "ktest_threads.h"

namespace {

using ktest_threads::yield_until;

constexpr int SPINNERS = 8;
constexpr u64 SETTLE_NS = 3000000000ULL; /* generous: TCG CPUs share a busy host */

struct spin_run {
	bool stop;
	atomic_t started;
};

/* Busy until told to stop; the tick preempts it like any CPU hog. */
int spinner_fn(void *arg)
{
	auto *run = static_cast<struct spin_run *>(arg);

	atomic_inc(&run->started);
	while (!READ_ONCE(run->stop))
		cpu_relax();
	return ktest_threads::park_until_stopped();
}

void count_per_cpu(struct task_struct *const *tasks, int n, int *per_cpu_count)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		per_cpu_count[cpu] = 0;
	for (int i = 0; i < n; i++)
		per_cpu_count[task_cpu(tasks[i])]++;
}

bool spread_evenly(struct task_struct *const *tasks, int n)
{
	int counts[NR_CPUS];
	unsigned int online = num_online_cpus();
	unsigned int cpu;

	count_per_cpu(tasks, n, counts);
	for_each_online_cpu(cpu) {
		/* Every CPU busy, none with more than its share plus one. */
		if (counts[cpu] < 1 || (unsigned int)counts[cpu] > (unsigned int)n / online + 1)
			return false;
	}
	return true;
}

void busy_threads_spread_over_all_cpus(struct ktest *t)
{
	static struct spin_run run;
	struct task_struct *tasks[SPINNERS];
	int counts[NR_CPUS];
	int i;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs more than one CPU");

	run.stop = false;
	atomic_set(&run.started, 0);
	for (i = 0; i < SPINNERS; i++) {
		tasks[i] = kthread_create(spinner_fn, &run, "lb_spin%d", i);
		KTEST_ASSERT(t, !IS_ERR(tasks[i]));
		/* All start on CPU 0... */
		kthread_bind(tasks[i], 0);
		wake_up_process(tasks[i]);
	}
	KTEST_EXPECT(t, yield_until([&] { return atomic_read(&run.started) == SPINNERS; }));

	/* ...and may then run anywhere: only balancing moves them. */
	for (i = 0; i < SPINNERS; i++) {
		tasks[i]->flags &= ~PF_NO_SETAFFINITY;
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(tasks[i], cpu_possible_mask), 0);
	}

	bool spread = yield_until([&] { return spread_evenly(tasks, SPINNERS); }, SETTLE_NS);
	count_per_cpu(tasks, SPINNERS, counts);
	pr_info("sched_balance: %d spinners per CPU: %d %d %d %d\n", SPINNERS, counts[0],
		nr_cpu_ids > 1 ? counts[1] : 0, nr_cpu_ids > 2 ? counts[2] : 0, nr_cpu_ids > 3 ? counts[3] : 0);
	KTEST_EXPECT(t, spread);

	WRITE_ONCE(run.stop, true);
	for (i = 0; i < SPINNERS; i++)
		kthread_stop(tasks[i]);
}

void pinned_thread_is_never_pulled(struct ktest *t)
{
	static struct spin_run run;
	struct task_struct *a, *b;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs more than one CPU");

	run.stop = false;
	atomic_set(&run.started, 0);
	a = kthread_create(spinner_fn, &run, "lb_pin_a");
	KTEST_ASSERT(t, !IS_ERR(a));
	b = kthread_create(spinner_fn, &run, "lb_pin_b");
	KTEST_ASSERT(t, !IS_ERR(b));
	kthread_bind(a, 1);
	kthread_bind(b, 1);
	wake_up_process(a);
	wake_up_process(b);
	KTEST_EXPECT(t, yield_until([&] { return atomic_read(&run.started) == 2; }));

	/* Two hogs on CPU 1 while others idle: affinity keeps both there. */
	u64 start = local_clock();
	bool stayed = true;
	while (local_clock() - start < 300000000ULL) {
		if (task_cpu(a) != 1 || task_cpu(b) != 1)
			stayed = false;
		schedule();
	}
	KTEST_EXPECT(t, stayed);

	WRITE_ONCE(run.stop, true);
	kthread_stop(a);
	kthread_stop(b);
}

void domains_span_the_online_cpus(struct ktest *t)
{
	unsigned int cpu;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs more than one CPU");

	rcu_read_lock();
	for_each_online_cpu(cpu) {
		struct sched_domain *sd, *top = nullptr;

		for_each_domain(cpu, sd) {
			top = sd;
			KTEST_EXPECT(t, cpumask_test_cpu(cpu, sched_domain_span(sd)));
			KTEST_EXPECT(t, sd->groups->sgc->capacity > 0);
		}
		KTEST_EXPECT(t, top != nullptr);
		if (top)
			KTEST_EXPECT(t, cpumask_equal(sched_domain_span(top), cpu_online_mask));
		KTEST_EXPECT(t, cpu_rq(cpu)->cpu_capacity > 0 &&
				   cpu_rq(cpu)->cpu_capacity <= cpu_rq(cpu)->cpu_capacity_orig);
	}
	rcu_read_unlock();
}

} // namespace

KTEST_SUITE(sched_balance,
	    KTEST_CASE(domains_span_the_online_cpus),
	    KTEST_CASE(busy_threads_spread_over_all_cpus),
	    KTEST_CASE(pinned_thread_is_never_pulled));
