/*
 * Softirqs and interrupt work in the running kernel: a softirq raised by a
 * task inside a bottom-half-disabled section runs in that task when it
 * leaves its outermost section (through the exported calls or the in-line
 * forms alike); one raised in a hard interrupt is left to the
 * softirq threads; interrupt work queued with interrupts off runs once
 * interrupts allow.
 */
#include <varno/ktest.h>
#include <varno/interrupt.h>
#include <varno/irq_work.h>
#include <varno/tasklet_hrtimer.h>
#include <varno/delay.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/hardirq.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/workqueue.h>
#include <varno/string.h>
#include <uapi/varno/sched.h>
#include <varno/bottom_half_inline.h>
#include <varno/sched/migrate_pin.h>
#include "../../kernel/softirq.h"
#include "ktest_threads.h"
#include <varno/kthread.h>
#include <varno/rtmutex.h>
#include <varno/err.h>
#include <varno/timekeeping.h>
#include <varno/printk.h>
#include <varno/sched/policy.h>

static int tasklet_runs;
static bool ran_in_softirq;
static struct task_struct *ran_by;

static void count_tasklet(unsigned long data)
{
	tasklet_runs += (int)data;
	ran_in_softirq = in_serving_softirq();
	ran_by = current;
}

/* The exported section calls and the in-line forms of the hot paths. */
static void bh_disable_out_of_line() { local_bh_disable(); }
static void bh_enable_out_of_line() { local_bh_enable(); }
static void bh_disable_in_line() { local_bh_disable_inline(); }
static void bh_enable_in_line() { local_bh_enable_inline(); }

static void raised_in_section_runs_at_bh_enable(struct ktest *t)
{
	static const struct {
		const char *name;
		void (*disable)();
		void (*enable)();
	} forms[] = {
		{ "out of line", bh_disable_out_of_line, bh_enable_out_of_line },
		{ "in line", bh_disable_in_line, bh_enable_in_line },
	};

	for (const auto &f : forms) {
		struct tasklet_struct tl;
		tasklet_init(&tl, count_tasklet, 1);
		tasklet_runs = 0;

		/*
		 * "ksoftirqd/0" holds the raised bit too and may take it first if it
		 * runs: keep it off this processor until the section is left.
		 */
		preempt_disable();
		f.disable();
		tasklet_schedule(&tl);
		f.disable();
		f.enable();
		KTEST_CASE_EQ(t, f.name, tasklet_runs, 0);
		f.enable();
		preempt_enable();

		KTEST_CASE_EQ(t, f.name, tasklet_runs, 1);
		KTEST_CASE_EQ(t, f.name, ran_in_softirq, true);
		KTEST_CASE_EQ(t, f.name, ran_by == current, true);
		KTEST_CASE_EQ(t, f.name, in_serving_softirq(), false);
		KTEST_CASE_EQ(t, f.name, tl.state, 0UL);
		KTEST_CASE_EQ(t, f.name, current->softirq_nestcnt, 0);
	}
}

static void raised_in_hard_interrupt_is_not_run_on_exit(struct ktest *t)
{
	struct tasklet_struct tl;
	tasklet_init(&tl, count_tasklet, 1);
	tasklet_runs = 0;

	unsigned long flags;
	local_irq_save(flags);
	irq_enter();
	KTEST_EXPECT(t, in_irq());
	tasklet_hi_schedule(&tl);
	irq_exit();
	KTEST_EXPECT(t, !in_irq());
	KTEST_EXPECT_EQ(t, tasklet_runs, 0);
	local_irq_restore(flags);

	/* irq_exit() woke this processor's "ksoftirqd/%u", which runs it. */
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(tasklet_runs) == 1; }));
	KTEST_EXPECT(t, ran_by == this_cpu_read(ksoftirqd));
	KTEST_EXPECT(t, ran_in_softirq);
}

/*
 * A softirq run keeps its task on the processor whatever the task held:
 * one raised in a section opened with preemption on (the section pins the
 * task), in such a section inside a pin of the caller's, or in a hard
 * interrupt (the thread runs it). The handler runs pinned on the processor
 * it was raised on, and the task leaves with the pin depth it came with.
 */
static bool ran_pinned;
static int ran_on_cpu;

static void note_pinned_tasklet(unsigned long)
{
	tasklet_runs++;
	ran_pinned = task_migrate_pinned(current);
	ran_on_cpu = (int)raw_smp_processor_id();
}

static void softirq_runs_pinned_whatever_the_caller_holds(struct ktest *t)
{
	enum class Raiser { section, pinned_section, hard_interrupt };
	static const struct {
		const char *name;
		Raiser raiser;
	} cases[] = {
		{ "a section", Raiser::section },
		{ "a section inside a pin", Raiser::pinned_section },
		{ "a hard interrupt", Raiser::hard_interrupt },
	};

	for (const auto &c : cases) {
		struct tasklet_struct tl;
		tasklet_init(&tl, note_pinned_tasklet, 0);
		tasklet_runs = 0;
		ran_pinned = false;
		ran_on_cpu = -1;

		if (c.raiser == Raiser::pinned_section)
			migrate_disable();
		const int depth = READ_ONCE(current->migrate_disable);
		int cpu;
		if (c.raiser == Raiser::hard_interrupt) {
			unsigned long flags;
			local_irq_save(flags);
			cpu = (int)raw_smp_processor_id();
			irq_enter();
			tasklet_schedule(&tl);
			irq_exit();
			local_irq_restore(flags);
		} else {
			local_bh_disable_inline();
			cpu = (int)raw_smp_processor_id();
			tasklet_schedule(&tl);
			local_bh_enable_inline();
		}
		KTEST_CASE_EQ(t, c.name, READ_ONCE(current->migrate_disable), depth);
		if (c.raiser == Raiser::pinned_section)
			migrate_enable();
		KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([] { return READ_ONCE(tasklet_runs) == 1; }), true);
		KTEST_CASE_EQ(t, c.name, ran_pinned, true);
		KTEST_CASE_EQ(t, c.name, ran_on_cpu, cpu);
		KTEST_CASE_EQ(t, c.name, current->softirq_nestcnt, 0);
	}
}

/*
 * The end of an outermost section gives up its pin whatever state the
 * section reaches it in: interrupts on, interrupts turned off inside it
 * (the enable turns them on), inside a pin of the caller's, nested in a
 * section of its own, with a softirq to run, and with a lazy request to
 * preempt made inside it (held off by the pin, met as the pin goes). The
 * task is pinned inside; it leaves with its pin depth, lazy count and
 * preempt count as it came, interrupts on, and no request left pending.
 */
static void note_tasklet(unsigned long) { tasklet_runs++; }

static void bh_enable_leaves_the_task_as_it_came(struct ktest *t)
{
	enum class Inside { nothing, irqs_off, caller_pin, nested, softirq, lazy_request };
	static const struct {
		const char *name;
		Inside inside;
	} cases[] = {
		{ "interrupts on", Inside::nothing },
		{ "interrupts off at the enable", Inside::irqs_off },
		{ "inside a pin of the caller's", Inside::caller_pin },
		{ "nested in a section", Inside::nested },
		{ "a softirq raised", Inside::softirq },
		{ "a lazy request to preempt", Inside::lazy_request },
	};

	for (const auto &c : cases) {
		struct tasklet_struct tl;
		tasklet_init(&tl, note_tasklet, 0);
		tasklet_runs = 0;

		if (c.inside == Inside::caller_pin)
			migrate_disable();
		const int depth = READ_ONCE(current->migrate_disable);
		const int lazy = READ_ONCE(current->thread_info.preempt_lazy_count);
		const int count = preempt_count();

		local_bh_disable_inline();
		if (c.inside == Inside::nested) {
			local_bh_disable_inline();
			local_bh_enable_inline();
			KTEST_CASE_EQ(t, c.name, current->softirq_nestcnt, 1);
		}
		KTEST_CASE_EQ(t, c.name, task_migrate_pinned(current), true);
		if (c.inside == Inside::softirq)
			tasklet_schedule(&tl);
		if (c.inside == Inside::lazy_request)
			set_tsk_thread_flag(current, TIF_NEED_RESCHED_LAZY);
		if (c.inside == Inside::irqs_off)
			local_irq_disable();
		local_bh_enable_inline();

		KTEST_CASE_EQ(t, c.name, irqs_disabled(), false);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(current->migrate_disable), depth);
		KTEST_CASE_EQ(t, c.name, READ_ONCE(current->thread_info.preempt_lazy_count), lazy);
		KTEST_CASE_EQ(t, c.name, preempt_count(), count);
		KTEST_CASE_EQ(t, c.name, current->softirq_nestcnt, 0);
		if (c.inside == Inside::caller_pin) {
			migrate_enable();
			KTEST_CASE_EQ(t, c.name, READ_ONCE(current->migrate_disable), 0);
		}
		if (c.inside == Inside::lazy_request)
			KTEST_CASE_EQ(t, c.name, test_tsk_need_resched_lazy(current), false);
		if (c.inside == Inside::softirq)
			KTEST_CASE_EQ(t, c.name, READ_ONCE(tasklet_runs), 1);
		tasklet_kill(&tl);
	}
}

/* Each processor has both threads, the timer one at real-time priority 1. */
static void threads_run_with_their_names_and_policies(struct ktest *t)
{
	struct task_struct *ks = this_cpu_read(ksoftirqd);
	struct task_struct *kt = this_cpu_read(ktimer_softirqd);

	KTEST_ASSERT(t, ks && kt);
	KTEST_EXPECT_EQ(t, strcmp(ks->comm, "ksoftirqd/0"), 0);
	KTEST_EXPECT_EQ(t, strcmp(kt->comm, "ktimersoftd/0"), 0);
	KTEST_EXPECT_EQ(t, ks->policy, SCHED_NORMAL);
	KTEST_EXPECT_EQ(t, kt->policy, SCHED_FIFO);
	KTEST_EXPECT_EQ(t, kt->rt_priority, 1U);
}

static void disabled_tasklet_runs_after_enable(struct ktest *t)
{
	struct tasklet_struct tl;
	tasklet_init(&tl, count_tasklet, 1);
	tasklet_runs = 0;

	tasklet_disable(&tl);
	local_bh_disable();
	tasklet_schedule(&tl);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, tasklet_runs, 0);
	tasklet_enable(&tl);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(tasklet_runs) == 1; }));
	tasklet_kill(&tl);
	KTEST_EXPECT_EQ(t, tl.state, 0UL);
}

/*
 * The idle entry's check of the pending softirqs. A sender runs the
 * tasklet softirq and blocks in it; a second task, with the scheduler
 * softirq raised after it, queues on the tasklet softirq's local lock
 * behind the sender. While the sender waits on a priority-inheriting lock,
 * both softirqs are in hand (the queued task runs its own once it has the
 * lock) and the check finds nothing to report. While the sender sleeps
 * otherwise, nothing moves, and both are reported.
 */
namespace idle_check {
namespace {

DEFINE_RT_MUTEX(gate);
bool via_gate;
bool released;
struct task_struct *sleeper;

void blocking_tasklet(unsigned long)
{
	if (via_gate) {
		rt_mutex_lock(&gate);
		rt_mutex_unlock(&gate);
		return;
	}
	WRITE_ONCE(sleeper, current);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(released))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

struct tasklet_struct tl;
bool sender_done, queued_done;

int sender_fn(void *)
{
	local_bh_disable();
	tasklet_schedule(&tl);
	local_bh_enable();
	ktest_threads::set_done(sender_done);
	return ktest_threads::park_until_stopped();
}

int queued_fn(void *)
{
	/*
	 * "ksoftirqd/0" holds both bits too; should it run first, it takes the
	 * lower one first and queues on the same lock.
	 */
	local_bh_disable();
	raise_softirq(TASKLET_SOFTIRQ);
	raise_softirq(SCHED_SOFTIRQ);
	local_bh_enable();
	ktest_threads::set_done(queued_done);
	return ktest_threads::park_until_stopped();
}

struct task_struct *start(int (*fn)(void *), const char *name)
{
	struct task_struct *p = kthread_create(fn, nullptr, "%s", name);
	if (IS_ERR(p))
		return nullptr;
	ktest_threads::OnBootCpu::pin(p);
	wake_up_process(p);
	return p;
}

/* Blocked and switched out, and the runner of the tasklet softirq. */
bool runner_blocked(void)
{
	struct task_struct *r = READ_ONCE(per_cpu(softirq_runners, 0).runner[TASKLET_SOFTIRQ]);
	return r && ktest_threads::is_asleep(r) && (!via_gate || READ_ONCE(r->pi_blocked_on));
}

} // namespace
} // namespace idle_check

static void idle_check_counts_tasks_queued_behind_a_busy_runner(struct ktest *t)
{
	using namespace idle_check;
	static const struct {
		const char *name;
		bool via_gate;
		unsigned int reported;
	} cases[] = {
		{ "runner waits on a lock", true, 0 },
		{ "runner sleeps", false, (1U << TASKLET_SOFTIRQ) | (1U << SCHED_SOFTIRQ) },
	};
	const unsigned int watched = (1U << TASKLET_SOFTIRQ) | (1U << SCHED_SOFTIRQ);
	ktest_threads::OnBootCpu on_cpu0;

	for (const auto &c : cases) {
		via_gate = c.via_gate;
		released = false;
		sleeper = nullptr;
		sender_done = queued_done = false;
		tasklet_init(&tl, blocking_tasklet, 0);
		if (via_gate)
			rt_mutex_lock(&gate);

		struct task_struct *sender = start(sender_fn, "softirq_sender");
		KTEST_ASSERT(t, sender);
		KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until(runner_blocked), true);
		struct task_struct *runner = per_cpu(softirq_runners, 0).runner[TASKLET_SOFTIRQ];
		struct task_struct *queued = start(queued_fn, "softirq_queued");
		KTEST_ASSERT(t, queued);
		KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([queued] {
			return READ_ONCE(queued->pi_blocked_on) && ktest_threads::is_asleep(queued);
		}), true);

		local_irq_disable();
		unsigned int left = softirq_pending_not_in_hand();
		local_irq_enable();
		KTEST_CASE_EQ(t, c.name, left & watched, c.reported);

		if (via_gate) {
			rt_mutex_unlock(&gate);
		} else {
			WRITE_ONCE(released, true);
			wake_up_process(runner);
		}
		KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([] {
			return ktest_threads::is_done(sender_done) && ktest_threads::is_done(queued_done);
		}), true);
		kthread_stop(sender);
		kthread_stop(queued);
		tasklet_kill(&tl);
	}
}

static struct tasklet_hrtimer *tt_timer;
static int tt_runs;
static bool tt_ran_in_tasklet;

/* Restarts once, one millisecond on: the tasklet re-arms the timer at the forwarded expiry. */
static enum hrtimer_restart tt_expired(struct hrtimer *timer)
{
	tt_runs++;
	tt_ran_in_tasklet = in_serving_softirq() && test_bit(TASKLET_STATE_RUN, &tt_timer->tasklet.state) &&
			    timer == &tt_timer->timer;
	if (tt_runs > 1)
		return HRTIMER_NORESTART;
	hrtimer_forward_now(timer, (ktime_t)NSEC_PER_MSEC);
	return HRTIMER_RESTART;
}

static void tasklet_hrtimer_runs_its_function_in_a_tasklet(struct ktest *t)
{
	struct tasklet_hrtimer tt;

	tt_timer = &tt;
	tt_runs = 0;
	tasklet_hrtimer_init(&tt, tt_expired, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hrtimer_start_range_ns(&tt.timer, (ktime_t)NSEC_PER_MSEC, 0, HRTIMER_MODE_REL);

	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(tt_runs) >= 2; }));
	KTEST_EXPECT(t, tt_ran_in_tasklet);
	/* The second run asked for no restart: nothing is armed or queued any more. */
	msleep(10);
	KTEST_EXPECT_EQ(t, READ_ONCE(tt_runs), 2);
	KTEST_EXPECT(t, !hrtimer_is_queued(&tt.timer));
	hrtimer_cancel(&tt.timer);
	tasklet_kill(&tt.tasklet);
	KTEST_EXPECT_EQ(t, tt.tasklet.state, 0UL);
}

KTEST_SUITE(softirq, KTEST_CASE(raised_in_section_runs_at_bh_enable),
	    KTEST_CASE(raised_in_hard_interrupt_is_not_run_on_exit),
	    KTEST_CASE(disabled_tasklet_runs_after_enable),
	    KTEST_CASE(threads_run_with_their_names_and_policies),
	    KTEST_CASE(idle_check_counts_tasks_queued_behind_a_busy_runner),
	    KTEST_CASE(softirq_runs_pinned_whatever_the_caller_holds),
	    KTEST_CASE(bh_enable_leaves_the_task_as_it_came),
	    KTEST_CASE(tasklet_hrtimer_runs_its_function_in_a_tasklet));

static int work_runs;
static bool work_irqs_were_off;

static void count_work(struct irq_work *w)
{
	work_runs++;
	work_irqs_were_off = irqs_disabled();
}

static void queued_with_interrupts_off_runs(struct ktest *t)
{
	struct irq_work plain, hard;
	init_irq_work(&plain, count_work);
	init_irq_work(&hard, count_work);
	hard.flags = IRQ_WORK_HARD;
	work_runs = 0;

	unsigned long flags;
	local_irq_save(flags);
	KTEST_EXPECT(t, irq_work_queue(&hard));
	KTEST_EXPECT(t, !irq_work_queue(&hard));
	KTEST_EXPECT(t, irq_work_needs_cpu());
	KTEST_EXPECT_EQ(t, work_runs, 0);
	local_irq_restore(flags);

	/*
	 * The self-interrupt runs hard items with interrupts off: at once when
	 * the local APIC delivers it, else at the next quiescent point.
	 */
	if (!work_runs)
		flush_scheduled_work();
	/* A self-interrupt the emulator delivers late still comes: wait for it. */
	irq_work_sync(&hard);
	KTEST_EXPECT_EQ(t, work_runs, 1);
	KTEST_EXPECT(t, work_irqs_were_off);

	local_irq_save(flags);
	KTEST_EXPECT(t, irq_work_queue(&plain));
	local_irq_restore(flags);
	/* The interrupt hands it on, then the timer softirq's turn runs it. */
	flush_scheduled_work();
	flush_scheduled_work();
	KTEST_EXPECT_EQ(t, work_runs, 2);
	KTEST_EXPECT(t, !work_irqs_were_off);
	irq_work_sync(&plain);
	KTEST_EXPECT_EQ(t, plain.flags, 0UL);
	KTEST_EXPECT(t, !irq_work_needs_cpu());
}

/* With the local APIC up, the raise is a real self-IPI on the irq_work vector. */
static void raised_through_the_apic(struct ktest *t)
{
	if (!arch_irq_work_has_interrupt() || !(apic_read(APIC_SPIV) & APIC_SPIV_APIC_ENABLED))
		KTEST_SKIP(t, "no local APIC set up");

	struct irq_work hard;
	init_irq_work(&hard, count_work);
	hard.flags = IRQ_WORK_HARD;
	work_runs = 0;
	unsigned int before = this_cpu_read(irq_stat.apic_irq_work_irqs);

	unsigned long flags;
	local_irq_save(flags);
	KTEST_EXPECT(t, irq_work_queue(&hard));
	local_irq_restore(flags);

	/* Delivered as soon as interrupts were on again, before any quiescent point. */
	KTEST_EXPECT_EQ(t, work_runs, 1);
	KTEST_EXPECT(t, work_irqs_were_off);
	KTEST_EXPECT_EQ(t, this_cpu_read(irq_stat.apic_irq_work_irqs), before + 1);
	irq_work_sync(&hard);
}

/*
 * A real-time caller that waits for an item that is not hard: the item runs
 * in this processor's "ktimersoftd/%u", below the caller's priority, so the
 * wait must leave the processor to it instead of spinning it away (which
 * ended only when real-time throttling let "ksoftirqd/%u" take the timer
 * softirq over, most of a second later).
 */
static void realtime_caller_syncs_with_a_soft_item(struct ktest *t)
{
	struct irq_work plain;
	init_irq_work(&plain, count_work);
	work_runs = 0;

	int policy = current->policy;
	struct sched_param before = { .sched_priority = (int)current->rt_priority };
	struct sched_param rt = { .sched_priority = 10 };
	KTEST_ASSERT(t, sched_setscheduler(current, SCHED_FIFO, &rt) == 0);

	migrate_disable();
	s64 start = ktime_get();
	KTEST_EXPECT(t, irq_work_queue(&plain));
	irq_work_sync(&plain);
	s64 waited = ktime_get() - start;
	migrate_enable();

	sched_setscheduler(current, policy, &before);
	KTEST_EXPECT_EQ(t, work_runs, 1);
	KTEST_EXPECT(t, !work_irqs_were_off);
	KTEST_EXPECT_EQ(t, plain.flags, 0UL);
	if (waited >= (s64)(200 * NSEC_PER_MSEC))
		pr_info("irq_work_sync waited %lld ms\n", (long long)(waited / NSEC_PER_MSEC));
	KTEST_EXPECT(t, waited < (s64)(200 * NSEC_PER_MSEC));
}

KTEST_SUITE(irq_work, KTEST_CASE(queued_with_interrupts_off_runs), KTEST_CASE(raised_through_the_apic),
	    KTEST_CASE(realtime_caller_syncs_with_a_soft_item));
