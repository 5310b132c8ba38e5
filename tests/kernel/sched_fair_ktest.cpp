/*
 * The fair class on a live run queue. There is no periodic tick yet, so
 * CPU-bound threads drive scheduler_tick() themselves between slices of
 * busy work and switch when the tick asks them to; the time the class gives
 * each of them must follow their weights. Wake-up preemption is checked at
 * the wake-up itself: a sleeper that is far enough behind in virtual time
 * gets the CPU through a lazy reschedule request, one that is ahead does not.
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/irqflags.h>
#include <varno/kthread.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/policy.h>
#include <asm/processor.h>
#include "../../kernel/sched/sched.h"
#include "ktest_threads.h"

namespace {

void burn_ns(u64 ns)
{
	u64 start = local_clock();
	while (local_clock() - start < ns)
		cpu_relax();
}

using ktest_threads::park_until_stopped;

struct hog_run {
	atomic_t ticks;
	int tick_budget;
	bool stop;
	struct completion done;
};

constexpr u64 TICK_EVERY_NS = 100000;

/* Busy work with a scheduler tick every 100 us, until the shared budget is spent. */
int hog_fn(void *arg)
{
	struct hog_run *run = static_cast<struct hog_run *>(arg);

	while (!READ_ONCE(run->stop)) {
		burn_ns(TICK_EVERY_NS);

		local_irq_disable();
		scheduler_tick();
		local_irq_enable();

		if (atomic_inc_return(&run->ticks) >= run->tick_budget) {
			WRITE_ONCE(run->stop, true);
			complete(&run->done);
			break;
		}
		if (need_resched())
			schedule();
	}
	park_until_stopped();
	return 0;
}

void cpu_time_follows_weights(struct ktest *t)
{
	static struct hog_run run;
	atomic_set(&run.ticks, 0);
	run.tick_budget = 3000; /* about 300 ms of busy work in all */
	run.stop = false;
	init_completion(&run.done);

	struct task_struct *light = kthread_create(hog_fn, &run, "fair_hog0");
	KTEST_ASSERT(t, !IS_ERR(light));
	struct task_struct *heavy = kthread_create(hog_fn, &run, "fair_hog-3");
	if (IS_ERR(heavy)) {
		kthread_stop(light);
		KTEST_ASSERT(t, !IS_ERR(heavy));
	}
	/* Weights share one run queue: both on the same processor. */
	ktest_threads::OnBootCpu::pin(light);
	ktest_threads::OnBootCpu::pin(heavy);
	set_user_nice(heavy, -3);
	KTEST_EXPECT_EQ(t, heavy->se.load.weight, 1991UL << 10);
	KTEST_EXPECT_EQ(t, light->se.load.weight, 1024UL << 10);

	wake_up_process(light);
	wake_up_process(heavy);
	wait_for_completion(&run.done);

	u64 light_ns = READ_ONCE(light->se.sum_exec_runtime);
	u64 heavy_ns = READ_ONCE(heavy->se.sum_exec_runtime);
	kthread_stop(light);
	kthread_stop(heavy);

	KTEST_ASSERT(t, light_ns > 0);
	/* 1991 / 1024 = 1.944; allow 15% either way (as parts per thousand). */
	u64 ratio_permille = heavy_ns * 1000 / light_ns;
	pr_info("sched_fair: nice -3 / nice 0 run time %llu/1000 (%llu ns, %llu ns)\n",
		(unsigned long long)ratio_permille, (unsigned long long)heavy_ns, (unsigned long long)light_ns);
	KTEST_EXPECT(t, ratio_permille >= 1653 && ratio_permille <= 2236);
}

struct sleeper_run {
	int wakeups;
	u64 busy_ns; /* work done after each wake-up before sleeping again */
	struct completion asleep;
};

int sleeper_fn(void *arg)
{
	struct sleeper_run *run = static_cast<struct sleeper_run *>(arg);

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		complete(&run->asleep);
		schedule();
		__set_current_state(TASK_RUNNING);
		if (kthread_should_stop())
			break;
		run->wakeups++;
		burn_ns(run->busy_ns);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/* Lets the sleeper run until it is off the run queue again. */
void let_sleeper_settle(struct sleeper_run *run, struct task_struct *p)
{
	wait_for_completion(&run->asleep);
	while (READ_ONCE(p->on_rq))
		schedule();
}

/*
 * A sleeper of run started beside this thread (the caller holds it on the
 * boot CPU) and settled asleep; an error pointer if it could not be made.
 */
struct task_struct *start_sleeper(struct sleeper_run *run, u64 busy_ns)
{
	run->wakeups = 0;
	run->busy_ns = busy_ns;
	init_completion(&run->asleep);
	struct task_struct *p = kthread_create(sleeper_fn, run, "fair_sleeper");
	if (IS_ERR(p))
		return p;
	ktest_threads::OnBootCpu::pin(p);
	wake_up_process(p);
	let_sleeper_settle(run, p);
	return p;
}

/*
 * With interrupts off, returns once no reschedule request is pending, so the
 * flags read after a wake-up are that wake-up's: the tick or a softirq
 * thread's wake-up may have asked for one just before.
 */
void flags_settled(void)
{
	while (test_tsk_need_resched(current) || test_tsk_need_resched_lazy(current)) {
		local_irq_enable();
		schedule();
		local_irq_disable();
	}
}

void wakeup_preemption_is_lazy(struct ktest *t)
{
	/* Its verdict depends on time: it runs in its own boot under -icount, not among all suites. */
	if (!ktest_named("sched_fair"))
		KTEST_SKIP(t, "timed: runs when the suite is named (ktest=sched_fair)");
	static struct sleeper_run run;
	ktest_threads::OnBootCpu one_cpu;
	/*
	 * Long enough that the sleeper ends far ahead of this thread: a host that
	 * stalls this virtual CPU for a few milliseconds in between must not
	 * hand this thread the lead back before the second wake-up.
	 */
	struct task_struct *p = start_sleeper(&run, 30000000);
	KTEST_ASSERT(t, !IS_ERR(p));

	/* Far ahead of the sleeper in virtual time: its wake-up asks for the CPU. */
	burn_ns(10000000);
	reinit_completion(&run.asleep);
	local_irq_disable();
	flags_settled();
	wake_up_process(p);
	bool lazy = test_tsk_need_resched_lazy(current);
	bool now = test_tsk_need_resched(current);
	bool next_buddy = this_rq()->cfs.next == &p->se;
	local_irq_enable();
	KTEST_EXPECT(t, lazy);
	KTEST_EXPECT(t, !now);
	KTEST_EXPECT(t, next_buddy);
	/* The sleeper runs its 30 ms before this thread gets the CPU back. */
	let_sleeper_settle(&run, p);
	KTEST_EXPECT_EQ(t, run.wakeups, 1);

	/*
	 * Now the sleeper is level with this thread or ahead (the two shared the
	 * CPU while it ran its 30 ms, after its credit): no preemption. A host
	 * that stalls this virtual CPU while this thread runs charges the stall
	 * to it and may put it ahead; then the sleeper runs again first (on a
	 * saturated host, many times).
	 */
	bool ahead = false;
	int wakeups = 1;
	for (int attempt = 0; attempt < 20 && !ahead; attempt++) {
		reinit_completion(&run.asleep);
		local_irq_disable();
		flags_settled();
		ahead = (s64)(p->se.vruntime - current->se.vruntime) >= 0;
		if (ahead) {
			run.busy_ns = 0;
			wake_up_process(p);
			lazy = test_tsk_need_resched_lazy(current);
			now = test_tsk_need_resched(current);
		} else {
			wake_up_process(p);
		}
		local_irq_enable();
		let_sleeper_settle(&run, p);
		wakeups++;
	}
	KTEST_EXPECT(t, ahead);
	KTEST_EXPECT(t, !lazy);
	KTEST_EXPECT(t, !now);
	KTEST_EXPECT_EQ(t, run.wakeups, wakeups);

	kthread_stop(p);
}

int wake_interruptible(struct task_struct *p)
{
	return wake_up_state(p, TASK_INTERRUPTIBLE);
}

/*
 * The wake-up entries do the same preemption test: wake_up_process and the
 * general wake-up (wait queues and wake_up_state) each ask the waker for the
 * CPU, lazily, when the woken task is far behind it in virtual time.
 */
void every_wakeup_entry_tests_preemption(struct ktest *t)
{
	if (!ktest_named("sched_fair"))
		KTEST_SKIP(t, "timed: runs when the suite is named (ktest=sched_fair)");
	static const struct {
		const char *name;
		int (*wake)(struct task_struct *p);
	} entries[] = {
		{ "wake_up_process", wake_up_process },
		{ "wake_up_state", wake_interruptible },
	};
	static struct sleeper_run run;
	ktest_threads::OnBootCpu one_cpu;
	/* It sleeps again at once: each round's lead is this thread's burn alone. */
	struct task_struct *p = start_sleeper(&run, 0);
	KTEST_ASSERT(t, !IS_ERR(p));

	int wakeups = 0;
	for (const auto &e : entries) {
		/*
		 * An immediate request from another processor (a real-time
		 * thread woken onto this one) hides the lazy one: that round
		 * says nothing, and is made again.
		 */
		bool judged = false;
		for (int attempt = 0; attempt < 5 && !judged; attempt++) {
			burn_ns(10000000);
			reinit_completion(&run.asleep);
			local_irq_disable();
			flags_settled();
			int woken = e.wake(p);
			bool lazy = test_tsk_need_resched_lazy(current);
			bool now = test_tsk_need_resched(current);
			bool next_buddy = this_rq()->cfs.next == &p->se;
			local_irq_enable();
			KTEST_CASE_EQ(t, e.name, woken, 1);
			KTEST_CASE_EQ(t, e.name, next_buddy, true);
			if (!now) {
				KTEST_CASE_EQ(t, e.name, lazy, true);
				judged = true;
			}
			let_sleeper_settle(&run, p);
			wakeups++;
		}
		KTEST_CASE_EQ(t, e.name, judged, true);
	}
	KTEST_EXPECT_EQ(t, run.wakeups, wakeups);

	kthread_stop(p);
}

} // namespace

KTEST_SUITE(sched_fair,
	KTEST_CASE(cpu_time_follows_weights),
	KTEST_CASE(wakeup_preemption_is_lazy),
	KTEST_CASE(every_wakeup_entry_tests_preemption));
