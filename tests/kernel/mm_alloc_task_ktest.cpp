/*
 * What the page allocator's slow path reads of the allocating task: the
 * reclaim mark belongs to the task that set it (not to its processor), the
 * work-queue and real-time states come from the task, core dumps and
 * no-I/O scopes mark only their task, and the one-jiffy back-off really
 * sleeps.
 */
#include <varno/ktest.h>
#include <varno/backing-dev.h>
#include <varno/coredump.h>
#include <varno/gfp.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/smp.h>
#include <varno/workqueue.h>
#include <uapi/varno/sched.h>
#include "ktest_jiffies.h"
#include "ktest_threads.h"
#include "../../mm/page_alloc_internal.h"

namespace {

struct state_probe {
	unsigned int state;
	bool reserves; /* gfp_pfmemalloc_allowed(GFP_KERNEL) */
	bool done;
};

void probe_state(struct state_probe *p)
{
	p->state = alloc_task_state();
	p->reserves = gfp_pfmemalloc_allowed(GFP_KERNEL);
	ktest_threads::set_done(p->done);
}

int probe_thread(void *data)
{
	probe_state(static_cast<struct state_probe *>(data));
	return ktest_threads::park_until_stopped();
}

/* Runs the probe in a new thread on the given processor and waits for it. */
bool probe_in_thread(struct state_probe *p, unsigned int cpu)
{
	struct task_struct *k = kthread_create(probe_thread, p, "alloc_probe");

	if (IS_ERR(k))
		return false;
	kthread_bind(k, cpu);
	wake_up_process(k);
	bool done = ktest_threads::yield_until([&] { return ktest_threads::is_done(p->done); });
	kthread_stop(k);
	return done;
}

/*
 * A task in reclaim (it may sleep there) shares its processor with other
 * tasks: none of them may use the reserves or skip reclaim on its account,
 * and the task keeps its mark wherever it runs next.
 */
void memalloc_mark_is_the_tasks(struct ktest *t)
{
	ktest_threads::OnBootCpu on_cpu0;
	bool was = alloc_task_set_memalloc(true);

	KTEST_EXPECT(t, !was);
	KTEST_EXPECT(t, alloc_task_state() & ALLOC_TASK_MEMALLOC);
	KTEST_EXPECT(t, gfp_pfmemalloc_allowed(GFP_KERNEL));

	struct state_probe other = {};
	KTEST_EXPECT(t, probe_in_thread(&other, 0));
	KTEST_EXPECT_EQ(t, other.state & ALLOC_TASK_MEMALLOC, 0u);
	KTEST_EXPECT(t, !other.reserves);

	/* Still marked after sleeping, and after moving when there is somewhere to go. */
	schedule_timeout_uninterruptible(1);
	KTEST_EXPECT(t, alloc_task_state() & ALLOC_TASK_MEMALLOC);
	if (num_online_cpus() > 1) {
		unsigned int to = cpumask_next(0, cpu_online_mask);

		set_cpus_allowed_ptr(current, cpumask_of(to));
		KTEST_EXPECT_EQ(t, smp_processor_id(), to);
		KTEST_EXPECT(t, alloc_task_state() & ALLOC_TASK_MEMALLOC);
	}

	KTEST_EXPECT(t, alloc_task_set_memalloc(false));
	KTEST_EXPECT_EQ(t, alloc_task_state() & ALLOC_TASK_MEMALLOC, 0u);
	KTEST_EXPECT(t, !gfp_pfmemalloc_allowed(GFP_KERNEL));
}

struct work_probe {
	struct work_struct work;
	struct state_probe probe;
};

void probe_work(struct work_struct *work)
{
	probe_state(&container_of(work, struct work_probe, work)->probe);
}

int rt_probe_thread(void *data)
{
	struct sched_param fifo = { .sched_priority = 10 };

	sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo);
	return probe_thread(data);
}

/* The states that come from what the task is: a work-queue worker, a real-time task. */
void task_kinds(struct ktest *t)
{
	struct state_probe plain = {};
	KTEST_ASSERT(t, probe_in_thread(&plain, 0));
	KTEST_EXPECT_EQ(t, plain.state & (ALLOC_TASK_WQ_WORKER | ALLOC_TASK_RT), 0u);

	struct work_probe w = {};
	INIT_WORK(&w.work, probe_work);
	schedule_work(&w.work);
	flush_work(&w.work);
	KTEST_EXPECT(t, w.probe.done);
	KTEST_EXPECT_EQ(t, w.probe.state & (ALLOC_TASK_WQ_WORKER | ALLOC_TASK_RT),
			(unsigned int)ALLOC_TASK_WQ_WORKER);

	struct state_probe rt = {};
	struct task_struct *k = kthread_run(rt_probe_thread, &rt, "alloc_probe_rt");
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(rt.done); }));
	kthread_stop(k);
	KTEST_EXPECT_EQ(t, rt.state & (ALLOC_TASK_WQ_WORKER | ALLOC_TASK_RT),
			(unsigned int)ALLOC_TASK_RT);
}

struct marked_probe {
	unsigned int task_flags;
	struct state_probe probe;
};

int marked_probe_thread(void *data)
{
	auto *m = static_cast<struct marked_probe *>(data);

	current->flags |= m->task_flags;
	probe_state(&m->probe);
	current->flags &= ~m->task_flags;
	return ktest_threads::park_until_stopped();
}

/*
 * The states a task is marked with for a while: writing a core dump (the
 * out-of-memory step then gives up instead of killing) and a no-I/O scope
 * (the slow path then neither writes back nor enters file systems). Only
 * the marked task reads them.
 */
void marked_tasks(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int task_flags, state;
	} cases[] = {
		{ "dumping core", PF_DUMPCORE, ALLOC_TASK_DUMPCORE },
		{ "no-I/O scope", PF_ALLOC_NO_IO, ALLOC_TASK_NOIO },
		{ "both", PF_DUMPCORE | PF_ALLOC_NO_IO, ALLOC_TASK_DUMPCORE | ALLOC_TASK_NOIO },
	};
	for (const auto &c : cases) {
		struct marked_probe m = { c.task_flags, {} };
		struct task_struct *k = kthread_run(marked_probe_thread, &m, "alloc_probe_mark");
		KTEST_ASSERT(t, !IS_ERR(k));
		KTEST_CASE_EQ(t, c.what,
			      ktest_threads::yield_until([&] { return ktest_threads::is_done(m.probe.done); }), true);
		kthread_stop(k);
		KTEST_CASE_EQ(t, c.what, m.probe.state & (ALLOC_TASK_DUMPCORE | ALLOC_TASK_NOIO), c.state);
	}
	KTEST_EXPECT_EQ(t, alloc_task_state() & (ALLOC_TASK_DUMPCORE | ALLOC_TASK_NOIO), 0u);
}

/* The back-off of the retry and out-of-memory steps gives the processor away for a jiffy. */
void backoff_sleeps_a_jiffy(struct ktest *t)
{
	ktest_jiffies::Stamp before = ktest_jiffies::read_stamp();

	alloc_task_sleep_one_jiffy();
	KTEST_EXPECT(t, time_after(jiffies, before.jiffies));
}

/* Jiffies the sleeper waits: long enough that a loaded host still finds it asleep. */
constexpr long kCongestionTimeout = 50;

struct congestion_sleeper {
	long left;
	bool done;
};

int congestion_thread(void *data)
{
	auto *s = static_cast<struct congestion_sleeper *>(data);

	s->left = congestion_wait(BLK_RW_ASYNC, kCongestionTimeout);
	ktest_threads::set_done(s->done);
	return ktest_threads::park_until_stopped();
}

/*
 * The write-back wait of the retry step: with nothing to wake it, the task
 * sleeps its whole timeout, counted as waiting for I/O, and has none left.
 */
void congestion_wait_sleeps_its_timeout(struct ktest *t)
{
	ktest_threads::OnBootCpu on_cpu0;
	struct congestion_sleeper s = {};
	unsigned long iowait_before = nr_iowait();
	ktest_jiffies::Stamp before = ktest_jiffies::read_stamp();
	struct task_struct *k = kthread_create(congestion_thread, &s, "congestion_wait");

	KTEST_ASSERT(t, !IS_ERR(k));
	ktest_threads::OnBootCpu::pin(k);
	wake_up_process(k);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(k); }));
	bool sleeping = !ktest_threads::is_done(s.done);
	unsigned long iowait = nr_iowait();

	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(s.done); }));
	kthread_stop(k);
	KTEST_EXPECT(t, sleeping);
	KTEST_EXPECT(t, iowait > iowait_before);
	KTEST_EXPECT_EQ(t, s.left, 0L);
	KTEST_EXPECT(t, time_after_eq(jiffies, before.jiffies + kCongestionTimeout));
}

} // namespace

KTEST_SUITE(page_alloc_task, KTEST_CASE(memalloc_mark_is_the_tasks), KTEST_CASE(task_kinds), KTEST_CASE(marked_tasks),
	    KTEST_CASE(backoff_sleeps_a_jiffy), KTEST_CASE(congestion_wait_sleeps_its_timeout));
