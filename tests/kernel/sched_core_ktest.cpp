/*
 * The scheduler core with real threads on one processor: sleeping and
 * waking, wake-ups of running tasks and of sleeping-lock waiters, wake
 * queues, a wake-up preemption held off by preempt_disable, the switch
 * counter, the statistics counters against their run-time switch, what a
 * forked child inherits of its parent's policy, the reschedule interrupt,
 * the dump of blocked tasks; a suite run by name for the report of a task
 * that sleeps with preemption disabled; and a benchmark of one context
 * switch between two threads.
 */
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/wake_q.h>
#include <varno/sched/policy.h>
#include <varno/sched/clock.h>
#include <varno/preempt.h>
#include <varno/kernel.h>
#include <varno/irqflags.h>
#include <varno/llist.h>
#include <varno/rtmutex.h>
#include <varno/spinlock.h>
#include <varno/kallsyms.h>
#include <varno/perf_event.h>
#include <varno/cpumask.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/workqueue.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/sched/debug.h>
#include <varno/process_calls.h>
#include <varno/migrate_disable.h>
#include <varno/sched/migrate_pin.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <uapi/varno/sched.h>
#include "../../kernel/sched/sched.h"
#include "ktest_threads.h"
#include "ktest_child.h"
#include "ktest_log.h"

namespace {

using ktest_threads::is_asleep;
using ktest_threads::yield_until;

/* A thread that counts how often it was woken, sleeping in `sleep_state` in between. */
struct sleeper {
	volatile long wakeups;
	long sleep_state;
	struct task_struct *task;
};

int sleeper_fn(void *arg)
{
	auto *s = static_cast<struct sleeper *>(arg);
	for (;;) {
		set_current_state(s->sleep_state);
		if (kthread_should_stop())
			break;
		schedule();
		s->wakeups = s->wakeups + 1;
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

bool start_sleeper(struct ktest *t, struct sleeper *s, long state, const char *name)
{
	s->wakeups = 0;
	s->sleep_state = state;
	s->task = kthread_create(sleeper_fn, s, "%s", name);
	if (IS_ERR(s->task)) {
		ktest_fail(t, __FILE__, __LINE__, "kthread_create: %ld", PTR_ERR(s->task));
		return false;
	}
	ktest_threads::OnBootCpu::pin(s->task);
	wake_up_process(s->task);
	if (!yield_until([&] { return is_asleep(s->task); })) {
		ktest_fail(t, __FILE__, __LINE__, "%s never went to sleep", name);
		return false;
	}
	return true;
}

void stop_sleeper(struct sleeper *s)
{
	if (!IS_ERR_OR_NULL(s->task))
		kthread_stop(s->task);
}

void sleepers_are_woken(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	static const long states[] = { TASK_INTERRUPTIBLE, TASK_UNINTERRUPTIBLE };
	for (long st : states) {
		struct sleeper s;
		if (!start_sleeper(t, &s, st, "ktest-sleeper"))
			return;
		KTEST_EXPECT_EQ(t, s.task->state, st);
		KTEST_EXPECT_EQ(t, s.wakeups, 0);
		for (long round = 1; round <= 3; round++) {
			KTEST_EXPECT_EQ(t, wake_up_process(s.task), 1);
			KTEST_EXPECT(t, yield_until([&] { return s.wakeups == round && is_asleep(s.task); }));
		}
		/* The state mask must match: an interruptible-only wake-up leaves a D sleeper alone. */
		if (st == TASK_UNINTERRUPTIBLE) {
			KTEST_EXPECT_EQ(t, wake_up_state(s.task, TASK_INTERRUPTIBLE), 0);
			KTEST_EXPECT(t, is_asleep(s.task));
		}
		stop_sleeper(&s);
	}
}

void waking_a_running_task_does_nothing(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	unsigned long nvcsw = current->nvcsw;
	KTEST_EXPECT_EQ(t, wake_up_process(current), 0);
	KTEST_EXPECT_EQ(t, current->state, TASK_RUNNING);
	KTEST_EXPECT_EQ(t, current->nvcsw, nvcsw);

	/* Woken twice before it ran: the second wake-up finds it running. */
	struct sleeper s;
	if (!start_sleeper(t, &s, TASK_INTERRUPTIBLE, "ktest-twice"))
		return;
	preempt_disable();
	KTEST_EXPECT_EQ(t, wake_up_process(s.task), 1);
	KTEST_EXPECT_EQ(t, s.task->state, TASK_RUNNING);
	KTEST_EXPECT_EQ(t, s.task->on_rq, 1);
	KTEST_EXPECT_EQ(t, wake_up_process(s.task), 0);
	preempt_enable();
	KTEST_EXPECT(t, yield_until([&] { return s.wakeups == 1 && is_asleep(s.task); }));
	stop_sleeper(&s);
}

/* A sleeping-lock waiter: its own sleep state waits in saved_state. */
struct lock_waiter {
	volatile int phase;
	volatile long saved_after;
	struct task_struct *task;
};

int lock_waiter_fn(void *arg)
{
	auto *w = static_cast<struct lock_waiter *>(arg);
	unsigned long flags;
	raw_spin_lock_irqsave(&current->pi_lock, flags);
	current->saved_state = TASK_INTERRUPTIBLE;
	current->state = TASK_UNINTERRUPTIBLE;
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);
	w->phase = 1;
	/* Sleeps until the "lock" is handed over; spurious wake-ups go back to sleep. */
	while (w->phase != 2) {
		schedule();
		set_current_state(TASK_UNINTERRUPTIBLE);
	}
	raw_spin_lock_irqsave(&current->pi_lock, flags);
	w->saved_after = current->saved_state;
	current->state = current->saved_state;
	current->saved_state = TASK_RUNNING;
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);
	w->phase = 3;
	return ktest_threads::park_until_stopped();
}

void sleeping_lock_waiter_keeps_wakeup(struct ktest *t)
{
	struct lock_waiter w = {};
	w.task = kthread_run(lock_waiter_fn, &w, "ktest-lockwait");
	KTEST_ASSERT(t, !IS_ERR(w.task));
	KTEST_ASSERT(t, yield_until([&] { return w.phase == 1 && is_asleep(w.task); }));

	/* An ordinary wake-up of its real (saved) state: succeeds, the task stays asleep. */
	KTEST_EXPECT_EQ(t, wake_up_state(w.task, TASK_INTERRUPTIBLE), 1);
	KTEST_EXPECT_EQ(t, w.task->saved_state, TASK_RUNNING);
	KTEST_EXPECT(t, is_asleep(w.task));

	/* The lock hand-over: only the lock sleeper wake-up matches, saved_state untouched. */
	w.phase = 2;
	KTEST_EXPECT_EQ(t, wake_up_lock_sleeper(w.task), 1);
	KTEST_EXPECT(t, yield_until([&] { return w.phase == 3; }));
	KTEST_EXPECT_EQ(t, w.saved_after, TASK_RUNNING);

	/* A lock-sleeper wake-up of a task that is not in D does nothing. */
	KTEST_EXPECT(t, yield_until([&] { return is_asleep(w.task); }));
	w.task->saved_state = TASK_INTERRUPTIBLE;
	KTEST_EXPECT_EQ(t, wake_up_lock_sleeper(w.task), 0);
	KTEST_EXPECT_EQ(t, w.task->saved_state, TASK_INTERRUPTIBLE);
	w.task->saved_state = TASK_RUNNING;
	kthread_stop(w.task);
}

/*
 * A task with migration disabled is placed on its own processor by a
 * wake-up, whatever its affinity says: an affinity change made while it
 * was pinned (a cpuset update during a take-down) waits for its
 * migrate_enable. Shown on this thread, a user task for the moment, its
 * affinity without this processor and the processor on its way down
 * (online, no longer active), all with interrupts off so nothing else
 * sees it.
 */
void pinned_wakeup_keeps_its_processor(struct ktest *t)
{
	struct task_struct *p = current;
	struct cpumask saved_mask;

	migrate_disable();
	const int cpu = (int)smp_processor_id();
	local_irq_disable();
	raw_spin_lock(&p->pi_lock);
	cpumask_copy(&saved_mask, &p->cpus_allowed);
	const unsigned int saved_flags = p->flags;
	cpumask_andnot(&p->cpus_allowed, cpu_possible_mask, cpumask_of(cpu));
	p->flags &= ~PF_KTHREAD;
	set_cpu_active((unsigned int)cpu, false);

	const int chosen = select_task_rq(p, p->wake_cpu, SD_BALANCE_WAKE, 0);

	set_cpu_active((unsigned int)cpu, true);
	p->flags = saved_flags;
	cpumask_copy(&p->cpus_allowed, &saved_mask);
	raw_spin_unlock(&p->pi_lock);
	local_irq_enable();
	migrate_enable();
	KTEST_EXPECT_EQ(t, chosen, cpu);
}

void wake_queue_wakes_each_once(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	struct sleeper a, b;
	if (!start_sleeper(t, &a, TASK_INTERRUPTIBLE, "ktest-wq-a"))
		return;
	if (!start_sleeper(t, &b, TASK_INTERRUPTIBLE, "ktest-wq-b")) {
		stop_sleeper(&a);
		return;
	}
	int usage_a = atomic_read(&a.task->usage);

	WAKE_Q(q1);
	WAKE_Q(q2);
	KTEST_EXPECT(t, wake_q_empty(&q1));
	wake_q_add(&q1, a.task);
	wake_q_add(&q1, a.task);  /* already queued: ignored */
	wake_q_add(&q2, a.task);  /* queued on another queue of the same kind: ignored */
	wake_q_add(&q1, b.task);
	KTEST_EXPECT_EQ(t, atomic_read(&a.task->usage), usage_a + 1);
	KTEST_EXPECT(t, wake_q_empty(&q2));
	/* Collected, not yet woken. */
	KTEST_EXPECT(t, is_asleep(a.task));
	KTEST_EXPECT(t, is_asleep(b.task));

	wake_up_q(&q1);
	KTEST_EXPECT_EQ(t, atomic_read(&a.task->usage), usage_a);
	KTEST_EXPECT(t, a.task->wake_q.next == nullptr);
	KTEST_EXPECT(t, yield_until([&] { return a.wakeups == 1 && b.wakeups == 1; }));

	/* Emptied nodes can be queued again. */
	KTEST_EXPECT(t, yield_until([&] { return is_asleep(a.task); }));
	WAKE_Q(q3);
	wake_q_add(&q3, a.task);
	wake_up_q(&q3);
	KTEST_EXPECT(t, yield_until([&] { return a.wakeups == 2; }));
	stop_sleeper(&a);
	stop_sleeper(&b);
}

void preempt_disable_holds_off_wakeup_preemption(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	struct sleeper s;
	if (!start_sleeper(t, &s, TASK_INTERRUPTIBLE, "ktest-fifo"))
		return;
	struct sched_param param = { 50 };
	int err = sched_setscheduler_nocheck(s.task, SCHED_FIFO, &param);
	if (err) {
		ktest_fail(t, __FILE__, __LINE__, "sched_setscheduler_nocheck: %d", err);
		stop_sleeper(&s);
		return;
	}

	preempt_disable();
	KTEST_EXPECT_EQ(t, wake_up_process(s.task), 1);
	/* The real-time thread outranks us: a reschedule is pending, but not taken. */
	KTEST_EXPECT(t, test_tsk_need_resched(current));
	KTEST_EXPECT_EQ(t, s.wakeups, 0);
	unsigned long before = current->nivcsw;
	preempt_enable();
	/* preempt_enable itself switched: the thread ran and slept again before we continue. */
	KTEST_EXPECT_EQ(t, s.wakeups, 1);
	KTEST_EXPECT(t, is_asleep(s.task));
	/* At least that switch; a thread woken by the tick may also run first on a busy host. */
	KTEST_EXPECT(t, current->nivcsw >= before + 1);
	KTEST_EXPECT(t, !test_tsk_need_resched(current));
	stop_sleeper(&s);
}

/*
 * What the atomic-sleep report names as the code that disabled preemption:
 * the site of the outermost disable, inside the function that made it (a
 * nested disable keeps it); a raw spinlock's out-of-line lock function
 * records 0, leaving its caller to the report.
 */
void preempt_disable_site_is_recorded(struct ktest *t)
{
	preempt_disable();
	unsigned long site = current->thread_info.preempt_disable_ip;
	preempt_disable();
	unsigned long nested = current->thread_info.preempt_disable_ip;
	preempt_enable();
	preempt_enable();
	unsigned long size = 0, offset = 0;
	KTEST_EXPECT(t, kallsyms_lookup_size_offset(site, &size, &offset));
	KTEST_EXPECT_EQ(t, site - offset, (unsigned long)&preempt_disable_site_is_recorded);
	KTEST_EXPECT_EQ(t, nested, site);

	raw_spinlock_t lock;
	raw_spin_lock_init(&lock);
	unsigned long flags;
	raw_spin_lock_irqsave(&lock, flags);
	unsigned long in_lock_function = current->thread_info.preempt_disable_ip;
	raw_spin_unlock_irqrestore(&lock, flags);
	KTEST_EXPECT_EQ(t, in_lock_function, 0UL);
}

/*
 * A work item that blocks on a contended sleeping lock goes to sleep in
 * schedule() like any other: its pool hears of it and runs the next item
 * while the lock stays held.
 */
struct lock_blocked_items {
	struct work_struct a, b;
	struct rt_mutex lock;
	struct completion a_started, b_done;
	struct task_struct *a_task;
};

void lock_blocked_item(struct work_struct *w)
{
	auto *c = container_of(w, struct lock_blocked_items, a);

	WRITE_ONCE(c->a_task, current);
	complete(&c->a_started);
	rt_mutex_lock(&c->lock);
	rt_mutex_unlock(&c->lock);
}

void item_after_blocked(struct work_struct *w)
{
	complete(&container_of(w, struct lock_blocked_items, b)->b_done);
}

void worker_blocked_on_lock_lets_pool_run_next(struct ktest *t)
{
	constexpr unsigned long wait = 5 * HZ;
	struct lock_blocked_items c = {};

	INIT_WORK(&c.a, lock_blocked_item);
	INIT_WORK(&c.b, item_after_blocked);
	rt_mutex_init(&c.lock);
	init_completion(&c.a_started);
	init_completion(&c.b_done);

	rt_mutex_lock(&c.lock);
	queue_work_on(0, system_wq, &c.a);
	bool started = wait_for_completion_timeout(&c.a_started, wait);
	bool blocked = false;
	for (unsigned long end = jiffies + wait; started && !blocked && time_before(jiffies, end);) {
		blocked = tsk_is_pi_blocked(READ_ONCE(c.a_task)) && READ_ONCE(c.a_task->state) != TASK_RUNNING;
		if (!blocked)
			msleep(1);
	}
	/* Settle into its sleep: off the CPU, its pool told. */
	msleep(10);
	queue_work_on(0, system_wq, &c.b);
	bool ran = wait_for_completion_timeout(&c.b_done, wait);
	rt_mutex_unlock(&c.lock);
	flush_work(&c.a);
	flush_work(&c.b);

	KTEST_EXPECT(t, started);
	KTEST_EXPECT(t, blocked);
	KTEST_EXPECT(t, ran);
}

void switches_are_counted(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	struct sleeper s;
	if (!start_sleeper(t, &s, TASK_INTERRUPTIBLE, "ktest-count"))
		return;
	unsigned long long before = nr_context_switches();
	unsigned long pcount = s.task->sched_info.pcount;
	for (long round = 1; round <= 5; round++) {
		wake_up_process(s.task);
		KTEST_EXPECT(t, yield_until([&] { return s.wakeups == round && is_asleep(s.task); }));
	}
	/* At least one switch to the thread and one back per round. */
	KTEST_EXPECT(t, nr_context_switches() >= before + 10);
	/* An arrival per wake-up; a tick may preempt the thread once in a round and add one. */
	KTEST_EXPECT(t, s.task->sched_info.pcount >= pcount + 5 && s.task->sched_info.pcount <= pcount + 10);
	KTEST_EXPECT(t, nr_running() >= 1);
	stop_sleeper(&s);
}

/*
 * The run queue's statistics counters follow the "sched_schedstats" switch
 * as it is at run time: still while it is off, counting while it is on.
 * Sleep profiling switches them on from a running system.
 */
struct rq_stats {
	unsigned int sched_count, sched_goidle, yld_count;
};

rq_stats rq_stats_now(struct rq *rq)
{
	return { READ_ONCE(rq->sched_count), READ_ONCE(rq->sched_goidle), READ_ONCE(rq->yld_count) };
}

/* Switches to the idle task (sleeps) and yields, on the boot processor. */
rq_stats counted_while(struct rq *rq, int on)
{
	sched_schedstats_enabled = on;
	rq_stats before = rq_stats_now(rq);
	for (int i = 0; i < 3; i++) {
		msleep(1);
		yield();
	}
	rq_stats after = rq_stats_now(rq);
	return { after.sched_count - before.sched_count, after.sched_goidle - before.sched_goidle,
		 after.yld_count - before.yld_count };
}

void statistics_follow_the_switch(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	const int saved = sched_schedstats_enabled;
	struct rq *rq = cpu_rq(0);

	rq_stats off = counted_while(rq, 0);
	rq_stats on = counted_while(rq, 1);
	static const char *const names[] = { "sched_count", "sched_goidle", "yld_count" };
	const unsigned int off_counts[] = { off.sched_count, off.sched_goidle, off.yld_count };
	const unsigned int on_counts[] = { on.sched_count, on.sched_goidle, on.yld_count };
	for (int i = 0; i < 3; i++) {
		KTEST_CASE_EQ(t, names[i], off_counts[i], 0U);
		KTEST_CASE_EQ(t, names[i], on_counts[i] > 0, true);
	}

	sched_schedstats_enabled = 0;
	force_schedstat_enabled();
	KTEST_EXPECT_EQ(t, sched_schedstats_enabled, 1);
	sched_schedstats_enabled = saved;
}

/*
 * What a forked child inherits of its parent's scheduling: the policy and
 * priority, unless the parent asked for reset on fork, which gives the
 * child the normal policy, takes back a negative nice (a positive one
 * stays) and is not passed on itself. A deadline task may fork only with
 * reset on fork.
 */
struct sched_seen {
	unsigned int policy, rt_priority, reset_on_fork;
	int nice;
	bool rt_class;
};

void forked_child_scheduling(struct ktest *t)
{
	constexpr u64 MS = 1000000ULL;
	struct fork_case {
		const char *name;
		unsigned int policy;
		int level; /* real-time priority, or nice */
		bool reset;
		long fork_ret; /* 0: the fork succeeds */
		sched_seen want;
	};
	static const fork_case cases[] = {
		{ "FIFO 50 with reset", SCHED_FIFO, 50, true, 0, { SCHED_NORMAL, 0, 0, 0, false } },
		{ "FIFO 50", SCHED_FIFO, 50, false, 0, { SCHED_FIFO, 50, 0, 0, true } },
		{ "nice -5 with reset", SCHED_NORMAL, -5, true, 0, { SCHED_NORMAL, 0, 0, 0, false } },
		{ "nice 5 with reset", SCHED_NORMAL, 5, true, 0, { SCHED_NORMAL, 0, 0, 5, false } },
		{ "nice 5", SCHED_NORMAL, 5, false, 0, { SCHED_NORMAL, 0, 0, 5, false } },
		{ "deadline with reset", SCHED_DEADLINE, 0, true, 0, { SCHED_NORMAL, 0, 0, 0, false } },
		{ "deadline", SCHED_DEADLINE, 0, false, -EAGAIN, {} },
	};
	for (const fork_case &c : cases) {
		sched_seen seen = {};
		long set_ret = 0, fork_ret = 0;
		int code = ktest_child::run_in_child([&] {
			struct sched_attr attr = {};
			attr.size = sizeof(attr);
			attr.sched_policy = c.policy;
			attr.sched_flags = c.reset ? SCHED_FLAG_RESET_ON_FORK : 0;
			if (c.policy == SCHED_NORMAL)
				attr.sched_nice = c.level;
			else
				attr.sched_priority = (u32)c.level;
			if (c.policy == SCHED_DEADLINE) {
				attr.sched_runtime = 1 * MS;
				attr.sched_deadline = attr.sched_period = 100 * MS;
				/* A deadline task's affinity must span its root domain. */
				set_cpus_allowed_ptr(current, cpu_active_mask);
			}
			set_ret = sched_setattr(current, &attr);
			if (set_ret)
				return 1;
			int child = ktest_child::run_in_child([&] {
				seen = { current->policy, current->rt_priority, current->sched_reset_on_fork,
					 task_nice(current), current->sched_class == &rt_sched_class };
				return 0;
			});
			if (child < 0)
				fork_ret = kernel_thread([](void *) -> int { do_exit(0); }, nullptr, SIGCHLD);
			return 0;
		});
		KTEST_CASE_EQ(t, c.name, set_ret, 0);
		KTEST_CASE_EQ(t, c.name, code, 0);
		if (c.fork_ret) {
			KTEST_CASE_EQ(t, c.name, fork_ret, c.fork_ret);
			continue;
		}
		KTEST_CASE_EQ(t, c.name, fork_ret, 0);
		KTEST_CASE_EQ(t, c.name, seen.policy, c.want.policy);
		KTEST_CASE_EQ(t, c.name, seen.rt_priority, c.want.rt_priority);
		KTEST_CASE_EQ(t, c.name, seen.reset_on_fork, 0U);
		KTEST_CASE_EQ(t, c.name, seen.nice, c.want.nice);
		KTEST_CASE_EQ(t, c.name, seen.rt_class, c.want.rt_class);
	}
}

/*
 * The switch's performance-event hooks: a counter of a task's switches
 * sees each of its switches out, one of its moves to another processor
 * sees the move when the task next runs there.
 */
u64 event_count(struct perf_event *event)
{
	u64 enabled, running;
	return perf_event_read_value(event, &enabled, &running);
}

void switch_events_are_counted(struct ktest *t)
{
	ktest_threads::OnBootCpu one_cpu;
	struct sleeper s;
	if (!start_sleeper(t, &s, TASK_INTERRUPTIBLE, "ktest-swevent"))
		return;
	static const u64 configs[] = { PERF_COUNT_SW_CONTEXT_SWITCHES, PERF_COUNT_SW_CPU_MIGRATIONS };
	struct perf_event *events[2] = {};
	for (int i = 0; i < 2; i++) {
		struct perf_event_attr attr = {};
		attr.type = PERF_TYPE_SOFTWARE;
		attr.size = sizeof(attr);
		attr.config = configs[i];
		events[i] = perf_event_create_kernel_counter(&attr, -1, s.task, nullptr, nullptr);
		KTEST_EXPECT(t, !IS_ERR(events[i]));
	}
	if (!IS_ERR(events[0]) && !IS_ERR(events[1])) {
		for (long round = 1; round <= 5; round++) {
			wake_up_process(s.task);
			KTEST_EXPECT(t, yield_until([&] { return s.wakeups == round && is_asleep(s.task); }));
		}
		/* Each sleep is a switch out; a tick may preempt the thread once in a round and add one. */
		const u64 switches = event_count(events[0]);
		KTEST_EXPECT(t, switches >= 5 && switches <= 10);
		KTEST_EXPECT_EQ(t, event_count(events[1]), 0ULL);
		if (num_online_cpus() >= 2 && cpu_online(1)) {
			set_cpus_allowed_ptr(s.task, cpumask_of(1));
			wake_up_process(s.task);
			KTEST_EXPECT(t, yield_until([&] { return s.wakeups == 6 && is_asleep(s.task); }));
			KTEST_EXPECT_EQ(t, event_count(events[1]), 1ULL);
			KTEST_EXPECT(t, event_count(events[0]) > switches);
		}
	}
	for (struct perf_event *e : events)
		if (!IS_ERR_OR_NULL(e))
			perf_event_release_kernel_counter(e);
	stop_sleeper(&s);
}

/* ---- The reschedule interrupt ---- */

bool apic_accepts_self_ipi(void)
{
	return !disable_apic && boot_cpu_has(X86_FEATURE_APIC) && apic != &apic_noop &&
	       (apic_read(APIC_SPIV) & APIC_SPIV_APIC_ENABLED);
}

unsigned int resched_irqs(int cpu)
{
	return READ_ONCE(per_cpu(irq_stat, cpu).irq_resched_count);
}

/*
 * Sends the reschedule vector to this processor and waits for it with
 * interrupts on. Another processor may send one at the same moment, so
 * the count may grow by more than one.
 */
bool self_reschedule_ipi(int cpu, unsigned long flags)
{
	unsigned int before = resched_irqs(cpu);
	apic->send_IPI_self(RESCHEDULE_VECTOR);
	apic_wait_icr_idle();
	local_irq_restore(flags);
	for (int i = 0; i < 1000000 && resched_irqs(cpu) == before; i++)
		cpu_relax();
	return resched_irqs(cpu) != before;
}

/*
 * A wake-up another processor queued on this one's wake list runs when the
 * reschedule interrupt arrives; a reschedule requested of the current task
 * reaches its preemption count.
 */
void reschedule_ipi_runs_queued_wakeup(struct ktest *t)
{
	if (!apic_accepts_self_ipi())
		KTEST_SKIP(t, "no local APIC");
	/* The wake-up is queued on this processor's list: the sleeper must belong to it. */
	ktest_threads::OnBootCpu one_cpu;
	struct sleeper s;
	if (!start_sleeper(t, &s, TASK_INTERRUPTIBLE, "ktest-resched"))
		return;
	struct task_struct *p = s.task;

	/* What try_to_wake_up() does on a processor that shares no cache with ours. */
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	int cpu = smp_processor_id();
	p->sched_contributes_to_load = task_contributes_to_load(p);
	p->state = TASK_WAKING;
	p->sched_remote_wakeup = 0;
	llist_add(&p->wake_entry, &this_rq()->wake_list);
	raw_spin_unlock(&p->pi_lock);

	bool handled = self_reschedule_ipi(cpu, flags);
	KTEST_EXPECT(t, handled);
	if (!handled) {
		/* Leave no task stranded in TASK_WAKING for the next cases. */
		local_irq_save(flags);
		sched_ttwu_pending();
		local_irq_restore(flags);
	}
	KTEST_EXPECT(t, yield_until([&] { return s.wakeups == 1 && is_asleep(p); }));
	stop_sleeper(&s);

	/* Only the thread flag set: the interrupt folds it into the preemption count. */
	preempt_disable();
	local_irq_save(flags);
	cpu = smp_processor_id();
	set_tsk_need_resched(current);
	clear_preempt_need_resched();
	KTEST_EXPECT(t, !test_preempt_need_resched());
	KTEST_EXPECT(t, self_reschedule_ipi(cpu, flags));
	KTEST_EXPECT(t, test_preempt_need_resched());
	/* preempt_enable() now enters the scheduler, which takes the request. */
	preempt_enable();
	KTEST_EXPECT(t, !test_tsk_need_resched(current));
}

/* ---- Sleeping with preemption disabled (reports by design) ---- */

/*
 * Disables preemption, then sleeps: blocks on the rt_mutex when one is
 * given (the test holds it), otherwise calls schedule(). Records the
 * preemption count it finds afterwards.
 */
struct atomic_sleeper {
	struct rt_mutex *lock;
	volatile int phase;
	volatile int count_after;
};

int atomic_sleeper_fn(void *arg)
{
	auto *a = static_cast<struct atomic_sleeper *>(arg);
	preempt_disable();
	a->phase = 1;
	if (a->lock) {
		rt_mutex_lock(a->lock);
		rt_mutex_unlock(a->lock);
	} else {
		schedule();
	}
	a->count_after = preempt_count();
	a->phase = 2;
	return ktest_threads::park_until_stopped();
}

void sleeping_while_atomic_is_reported(struct ktest *t)
{
	static const struct {
		const char *name;
		bool contended_lock;
	} cases[] = {
		{ "ktest-atomic-s", false },
		{ "ktest-atomic-m", true },
	};

	if (!ktest_named("sched_atomic"))
		KTEST_SKIP(t, "reports by design: run it by name");
	for (const auto &c : cases) {
		struct rt_mutex m;
		struct atomic_sleeper a = {};
		rt_mutex_init(&m);
		if (c.contended_lock) {
			rt_mutex_lock(&m);
			a.lock = &m;
		}
		struct task_struct *p = kthread_run(atomic_sleeper_fn, &a, "%s", c.name);
		if (IS_ERR(p)) {
			ktest_fail(t, __FILE__, __LINE__, "kthread_run: %ld", PTR_ERR(p));
			if (c.contended_lock)
				rt_mutex_unlock(&m);
			return;
		}
		if (c.contended_lock) {
			/* Blocked on the lock although preemption is off: the report, then a real sleep. */
			KTEST_EXPECT(t, yield_until([&] { return a.phase == 1 && is_asleep(p); }));
			rt_mutex_unlock(&m);
		}
		KTEST_EXPECT(t, yield_until([&] { return a.phase == 2; }));
		/* The scheduler dropped the leaked count: the thread runs on preemptible. */
		KTEST_EXPECT_EQ(t, a.count_after, 0);
		kthread_stop(p);
	}
	KTEST_EXPECT(t, test_taint(TAINT_WARN));
}

/*
 * A migrate_enable without its migrate_disable warns and changes nothing:
 * neither the processor's count of pins held against its take-down (one
 * of which may be another task's) nor the lazy-preemption count.
 */
void unbalanced_migrate_enable_drops_nothing(struct ktest *t)
{
	if (!ktest_named("sched_atomic"))
		KTEST_SKIP(t, "warns by design: run it by name");
	ktest_threads::OnBootCpu one_cpu;
	struct task_struct *p = current;
	KTEST_ASSERT(t, p->migrate_disable == 0);

	preempt_disable();
	const int pins = this_cpu_ptr(&cpu_pin)->refcount;
	preempt_enable();
	const int lazy = p->thread_info.preempt_lazy_count;
	migrate_enable();
	preempt_disable();
	const int pins_after = this_cpu_ptr(&cpu_pin)->refcount;
	preempt_enable();

	KTEST_EXPECT_EQ(t, p->migrate_disable, 0);
	KTEST_EXPECT_EQ(t, pins_after, pins);
	KTEST_EXPECT_EQ(t, p->thread_info.preempt_lazy_count, lazy);
	KTEST_EXPECT(t, test_taint(TAINT_WARN));
}

/* ---- The task dump ---- */

/* A thread group of two kernel threads, both asleep uninterruptibly until let go. */
struct blocked_group {
	struct completion member_started, release_leader;
	struct task_struct *member;
	volatile bool release_member;
};

int blocked_member_fn(void *arg)
{
	auto *g = static_cast<struct blocked_group *>(arg);
	__set_task_comm(current, "kt_dmember", false);
	get_task_struct(current);
	g->member = current;
	complete(&g->member_started);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(g->release_member))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	do_exit(0);
}

int blocked_leader_fn(void *arg)
{
	auto *g = static_cast<struct blocked_group *>(arg);
	__set_task_comm(current, "kt_dleader", false);
	if (kernel_thread(blocked_member_fn, g, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_FS | CLONE_FILES) <= 0)
		complete(&g->member_started);
	wait_for_completion(&g->release_leader);
	do_exit(0);
}

/*
 * The dump of blocked tasks lists every blocked thread, not only group
 * leaders, and leaves out the run-queue dump that only the full one has.
 */
void blocked_task_dump_lists_every_thread(struct ktest *t)
{
	struct blocked_group g = {};
	init_completion(&g.member_started);
	init_completion(&g.release_leader);
	pid_t leader = kernel_thread(blocked_leader_fn, &g, CLONE_FS | CLONE_FILES | SIGCHLD);
	KTEST_ASSERT(t, leader > 0);
	wait_for_completion(&g.member_started);
	KTEST_ASSERT(t, g.member);
	KTEST_EXPECT(t, yield_until([&] { return is_asleep(g.member); }, ktest_threads::DEFAULT_WAIT_NS));
	KTEST_EXPECT(t, !thread_group_leader(g.member));

	constexpr size_t TEXT_SIZE = 64 * 1024, DICT_SIZE = 4096;
	char *text = static_cast<char *>(kmalloc(TEXT_SIZE, GFP_KERNEL));
	char *dict = static_cast<char *>(kmalloc(DICT_SIZE, GFP_KERNEL));
	if (text && dict) {
		u64 seq = ktest_log::seq_now();
		show_state_filter(TASK_UNINTERRUPTIBLE);
		ktest_log::since(seq, text, TEXT_SIZE, dict, DICT_SIZE);
		KTEST_EXPECT(t, strstr(text, "kt_dleader      D") != nullptr);
		KTEST_EXPECT(t, strstr(text, "kt_dmember      D") != nullptr);
		KTEST_EXPECT(t, strstr(text, "Sched Debug Version") == nullptr);
	}
	kfree(text);
	kfree(dict);

	WRITE_ONCE(g.release_member, true);
	wake_up_process(g.member);
	complete(&g.release_leader);
	KTEST_EXPECT_EQ(t, kernel_wait4(leader, nullptr, 0, nullptr), (long)leader);
	put_task_struct(g.member);
}

/* ---- Benchmark: one context switch between two threads ---- */

constexpr long PING_PONG_ROUNDS = 20000;

struct pingpong {
	volatile int turn;
	struct task_struct *peer[2];
};

/*
 * A move hands the turn over and, but for the last one of the run, blocks
 * until the turn comes back: the peer's wake-up never preempts the waker,
 * so every switch is one thread going to sleep and the woken one taking
 * over. (Left to wake-up preemption, the pattern would follow the gap
 * between the two threads' virtual run times, which drifts over a run and
 * depends on what ran before: some switches would come at the wake-up and
 * leave the waker queued, others not.)
 */
void pass_turn(struct pingpong *pp, int me, bool then_wait)
{
	if (!then_wait) {
		pp->turn = 1 - me;
		wake_up_process(pp->peer[1 - me]);
		return;
	}
	set_current_state(TASK_UNINTERRUPTIBLE);
	pp->turn = 1 - me;
	/* (The untraced forms: the harness's own cost stays out of the figure.) */
	preempt_disable_notrace();
	wake_up_process(pp->peer[1 - me]);
	preempt_enable_no_resched_notrace();
	schedule();
	if (READ_ONCE(pp->turn) != me)
		ktest_threads::wait_for_turn(&pp->turn, me);
}

/* The thread moves first, so the caller's last move ends the run. */
void pingpong_play(struct pingpong *pp, int me, long rounds)
{
	ktest_threads::wait_for_turn(&pp->turn, me);
	for (long i = 0; i < rounds; i++)
		pass_turn(pp, me, me == 1 || i + 1 < rounds);
}

int pingpong_fn(void *arg)
{
	pingpong_play(static_cast<struct pingpong *>(arg), 1, PING_PONG_ROUNDS);
	return ktest_threads::park_until_stopped();
}

void bench_context_switch(const struct kbench *b)
{
	struct pingpong pp = {};
	pp.turn = 1;  /* the thread's turn first: it waits for us after its first move */
	pp.peer[0] = current;
	pp.peer[1] = kthread_create(pingpong_fn, &pp, "kbench-pingpong");
	if (IS_ERR(pp.peer[1]))
		return;
	u64 start = kbench_clock_ns();
	wake_up_process(pp.peer[1]);
	pingpong_play(&pp, 0, PING_PONG_ROUNDS);
	u64 elapsed = kbench_clock_ns() - start;
	kthread_stop(pp.peer[1]);
	kbench_report(b, "ns", elapsed / (2 * PING_PONG_ROUNDS));
}

} // namespace

KTEST_SUITE(sched_core,
	    KTEST_CASE(sleepers_are_woken),
	    KTEST_CASE(waking_a_running_task_does_nothing),
	    KTEST_CASE(sleeping_lock_waiter_keeps_wakeup),
	    KTEST_CASE(pinned_wakeup_keeps_its_processor),
	    KTEST_CASE(wake_queue_wakes_each_once),
	    KTEST_CASE(preempt_disable_holds_off_wakeup_preemption),
	    KTEST_CASE(preempt_disable_site_is_recorded),
	    KTEST_CASE(worker_blocked_on_lock_lets_pool_run_next),
	    KTEST_CASE(switches_are_counted),
	    KTEST_CASE(statistics_follow_the_switch),
	    KTEST_CASE(forked_child_scheduling),
	    KTEST_CASE(switch_events_are_counted),
	    KTEST_CASE(reschedule_ipi_runs_queued_wakeup),
	    KTEST_CASE(blocked_task_dump_lists_every_thread));

/* Reports "scheduling while atomic" and warns on purpose: only when named. */
KTEST_SUITE(sched_atomic, KTEST_CASE(sleeping_while_atomic_is_reported),
	    KTEST_CASE(unbalanced_migrate_enable_drops_nothing));

KBENCH(sched_context_switch, bench_context_switch);
