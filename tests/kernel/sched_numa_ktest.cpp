/*
 * The scheduler core's operations for NUMA balancing on real threads:
 * moving a task to a processor, exchanging two tasks' processors (refused
 * for one processor, a disallowed exchange; a sleeping pair only gets its
 * wake-up processors exchanged), and changing the preferred node with the
 * run queue's per-node counts kept right.
 */
#include <varno/delay.h>
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/numa_balancing.h>
#include <varno/topology.h>
#include <asm/processor.h>
#include "../../kernel/sched/sched.h"
#include "ktest_threads.h"

namespace {

struct spin_run {
	int stop;
};

int spinner_fn(void *arg)
{
	auto *run = static_cast<struct spin_run *>(arg);
	while (!READ_ONCE(run->stop))
		cpu_relax();
	return ktest_threads::park_until_stopped();
}

int sleeper_fn(void *) { return ktest_threads::park_until_stopped(); }

/*
 * A thread that has run on cpu and is allowed on the given set (NULL: cpu
 * only). A spinner is left running there; a sleeper is asleep there.
 */
struct task_struct *make_thread(struct spin_run *run, int cpu, const struct cpumask *allowed, const char *name)
{
	struct task_struct *p = kthread_create(run ? spinner_fn : sleeper_fn, run, "%s", name);
	if (IS_ERR(p))
		return nullptr;
	kthread_bind(p, (unsigned int)cpu);
	wake_up_process(p);
	if (!run && !ktest_threads::yield_until([p]() { return ktest_threads::is_asleep(p); })) {
		kthread_stop(p);
		return nullptr;
	}
	if (allowed)
		set_cpus_allowed_ptr(p, allowed);
	return p;
}

/* Exchanges that must be refused with -EINVAL, on sleeping threads. */
void swap_refusals(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two CPUs");
	struct Case {
		const char *what;
		int cpu_a, cpu_b;
		bool a_pinned;
	} cases[] = {
		{ "both on one processor", 0, 0, false },
		{ "the first may not run on the second's processor", 0, 1, true },
	};
	for (const Case &c : cases) {
		struct task_struct *a = make_thread(nullptr, c.cpu_a, c.a_pinned ? nullptr : cpu_possible_mask, "nm_a");
		struct task_struct *b = make_thread(nullptr, c.cpu_b, cpu_possible_mask, "nm_b");
		KTEST_ASSERT(t, a && b);
		const int rc = migrate_swap(a, b);
		if (rc != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d", c.what, rc);
		KTEST_EXPECT_EQ(t, (int)task_cpu(a), c.cpu_a);
		KTEST_EXPECT_EQ(t, (int)task_cpu(b), c.cpu_b);
		kthread_stop(a);
		kthread_stop(b);
	}
}

/* Two sleeping tasks: only their wake-up processors are exchanged. */
void swap_sleeping(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two CPUs");
	struct task_struct *a = make_thread(nullptr, 0, cpu_possible_mask, "nm_sa");
	struct task_struct *b = make_thread(nullptr, 1, cpu_possible_mask, "nm_sb");
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_EQ(t, migrate_swap(a, b), 0);
	KTEST_EXPECT_EQ(t, a->wake_cpu, 1);
	KTEST_EXPECT_EQ(t, b->wake_cpu, 0);
	KTEST_EXPECT_EQ(t, (int)task_cpu(a), 0);
	KTEST_EXPECT_EQ(t, (int)task_cpu(b), 1);
	kthread_stop(a);
	kthread_stop(b);
}

/*
 * A running task moves to an allowed processor (to its own: nothing to
 * do), never to a disallowed one; two running tasks exchange processors.
 * The test's own thread watches from a third processor, so that each of the
 * two has a processor to itself and the balancer has nothing to even out.
 */
void move_and_swap_running(struct ktest *t)
{
	/* Busy threads of other suites would take the places it counts on: its own boot runs it. */
	if (!ktest_named("sched_numa"))
		KTEST_SKIP(t, "needs the processors to itself: runs in its own boot (ktest=sched_numa)");
	if (num_online_cpus() < 3)
		KTEST_SKIP(t, "needs three CPUs");
	struct cpumask first_two;
	cpumask_clear(&first_two);
	cpumask_set_cpu(0, &first_two);
	cpumask_set_cpu(1, &first_two);
	set_cpus_allowed_ptr(current, cpumask_of(2));
	static struct spin_run run;
	run.stop = 0;
	struct task_struct *a = make_thread(&run, 0, &first_two, "nm_ra");
	struct task_struct *b = make_thread(&run, 1, &first_two, "nm_rb");
	KTEST_ASSERT(t, a && b);

	KTEST_EXPECT_EQ(t, migrate_task_to(a, (int)task_cpu(a)), 0);
	const int a_cpu = (int)task_cpu(a);
	set_cpus_allowed_ptr(a, cpumask_of(a_cpu));
	KTEST_EXPECT_EQ(t, migrate_task_to(a, 1 - a_cpu), -EINVAL);
	KTEST_EXPECT_EQ(t, (int)task_cpu(a), a_cpu);
	set_cpus_allowed_ptr(a, &first_two);

	/*
	 * Both busy on processors of their own, then exchanged in one step.
	 * While a is moved, b may share its processor, and the balancer may
	 * move one of them before b is moved too: a few tries.
	 */
	bool placed = false;
	for (int i = 0; i < 5 && !placed; i++) {
		KTEST_EXPECT_EQ(t, migrate_task_to(a, 0), 0);
		KTEST_EXPECT_EQ(t, migrate_task_to(b, 1), 0);
		placed = task_cpu(a) == 0 && task_cpu(b) == 1;
		if (!placed)
			msleep(10);
	}
	KTEST_EXPECT(t, placed);
	const int rc = migrate_swap(a, b);
	/* -EAGAIN only if the balancer moved one of them in between. */
	if (rc == 0) {
		KTEST_EXPECT_EQ(t, (int)task_cpu(a), 1);
		KTEST_EXPECT_EQ(t, (int)task_cpu(b), 0);
	} else {
		KTEST_EXPECT_EQ(t, rc, -EAGAIN);
	}

	WRITE_ONCE(run.stop, 1);
	kthread_stop(a);
	kthread_stop(b);
}

/* A queued task's new preferred node is counted by its run queue; -1 takes it out again. */
void preferred_node_counts(struct ktest *t)
{
	static struct spin_run run;
	run.stop = 0;
	const int cpu = (int)num_online_cpus() - 1;
	struct task_struct *p = make_thread(&run, cpu, nullptr, "nm_pref");
	KTEST_ASSERT(t, p);
	struct rq *rq = cpu_rq(cpu);
	const unsigned int numa_before = READ_ONCE(rq->nr_numa_running);
	const unsigned int preferred_before = READ_ONCE(rq->nr_preferred_running);
	const int node = cpu_to_node(cpu);

	sched_setnuma(p, node);
	KTEST_EXPECT_EQ(t, p->numa_preferred_nid, node);
	KTEST_EXPECT_EQ(t, READ_ONCE(rq->nr_numa_running), numa_before + 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(rq->nr_preferred_running), preferred_before + 1);
	sched_setnuma(p, -1);
	KTEST_EXPECT_EQ(t, p->numa_preferred_nid, -1);
	KTEST_EXPECT_EQ(t, READ_ONCE(rq->nr_numa_running), numa_before);
	KTEST_EXPECT_EQ(t, READ_ONCE(rq->nr_preferred_running), preferred_before);

	WRITE_ONCE(run.stop, 1);
	kthread_stop(p);
}

/*
 * Without a NUMA domain, placement makes a queued task's own node its
 * preferred one: its run queue counts the change, as for any other, so that
 * the task's dequeue takes out what its enqueue put in.
 */
void placement_without_domain_keeps_the_counts(struct ktest *t)
{
	if (nr_online_nodes > 1)
		KTEST_SKIP(t, "one node only: with two, the NUMA domain exists");
	static struct spin_run run;
	run.stop = 0;
	const int cpu = (int)num_online_cpus() - 1;
	struct task_struct *p = make_thread(&run, cpu, nullptr, "nm_nodom");
	KTEST_ASSERT(t, p);
	struct rq *rq = cpu_rq(cpu);
	const unsigned int numa_before = READ_ONCE(rq->nr_numa_running);
	const unsigned int preferred_before = READ_ONCE(rq->nr_preferred_running);
	const int node = cpu_to_node(cpu);

	/* Preferring a node it is not on: counted, but not as on its preferred node. */
	sched_setnuma(p, node ? 0 : 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(rq->nr_preferred_running), preferred_before);
	KTEST_EXPECT_EQ(t, task_numa_migrate(p), -EINVAL);
	KTEST_EXPECT_EQ(t, p->numa_preferred_nid, node);
	KTEST_EXPECT_EQ(t, READ_ONCE(rq->nr_numa_running), numa_before + 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(rq->nr_preferred_running), preferred_before + 1);
	sched_setnuma(p, -1);
	KTEST_EXPECT_EQ(t, READ_ONCE(rq->nr_numa_running), numa_before);
	KTEST_EXPECT_EQ(t, READ_ONCE(rq->nr_preferred_running), preferred_before);

	WRITE_ONCE(run.stop, 1);
	kthread_stop(p);
}

} // namespace

KTEST_SUITE(sched_numa, KTEST_CASE(swap_refusals), KTEST_CASE(swap_sleeping), KTEST_CASE(move_and_swap_running),
	    KTEST_CASE(preferred_node_counts), KTEST_CASE(placement_without_domain_keeps_the_counts));
