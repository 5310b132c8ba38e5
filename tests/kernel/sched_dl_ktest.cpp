/*
 * The deadline class with real threads on one processor: admission against
 * the root domain's bandwidth, preemption of real-time and fair tasks,
 * earliest-deadline-first order, and the throttle/replenish cycle of a task
 * that yields (its timer run by hand, so that its moment is the test's).
 * Priority inheritance from deadline tasks, directly and through a chain of
 * two locks, on one processor and on several. Also the root domain and
 * domain build of a one-processor partition.
 */
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/policy.h>
#include <varno/preempt.h>
#include <varno/hrtimer.h>
#include <varno/timekeeping.h>
#include <varno/errno.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/rtmutex.h>
#include <varno/slab.h>
#include <varno/topology.h>
#include <varno/init.h>
#include <varno/string.h>
#include <varno/cpumask.h>
#include <varno/cpu.h>
#include <asm/processor.h>
#include <uapi/varno/sched.h>
#include "../../kernel/sched/sched.h"
#include "../../kernel/sched/partition.h"
#include "ktest_threads.h"
#include <varno/printk.h>
#include <varno/sched/debug.h>

namespace {

constexpr u64 MS = 1000000;

using ktest_threads::is_asleep;
using ktest_threads::yield_until;

/* Order in which woken threads ran. */
struct run_log {
	int ids[8];
	volatile int n;
};

struct dl_thread {
	int id;
	volatile int runs;
	volatile int yield_next;
	volatile int yielded;
	struct run_log *log;
	struct task_struct *task;
};

int dl_thread_fn(void *arg)
{
	auto *d = static_cast<struct dl_thread *>(arg);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
		if (kthread_should_stop())
			break;
		d->runs = d->runs + 1;
		if (d->log && d->log->n < 8) {
			d->log->ids[d->log->n] = d->id;
			d->log->n = d->log->n + 1;
		}
		if (d->yield_next) {
			d->yield_next = 0;
			yield();
			d->yielded = 1;
		}
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

bool start(struct ktest *t, struct dl_thread *d, int id, struct run_log *log = nullptr)
{
	d->id = id;
	d->runs = 0;
	d->yield_next = 0;
	d->yielded = 0;
	d->log = log;
	d->task = kthread_run(dl_thread_fn, d, "ktest-dl/%d", id);
	if (IS_ERR(d->task)) {
		ktest_fail(t, __FILE__, __LINE__, "kthread_run: %ld", PTR_ERR(d->task));
		d->task = nullptr;
		return false;
	}
	if (!yield_until([&] { return is_asleep(d->task); })) {
		ktest_fail(t, __FILE__, __LINE__, "thread %d never went to sleep", id);
		return false;
	}
	return true;
}

void stop(struct dl_thread *d)
{
	if (!d->task)
		return;
	/*
	 * A thread that overran its budget (the host may stall the machine
	 * while it runs) waits for a replenishment timer that cannot fire
	 * yet: play the timer so that it can run to its end.
	 */
	if (d->task->dl.dl_throttled && hrtimer_try_to_cancel(&d->task->dl.dl_timer) == 1)
		dl_task_timer(&d->task->dl.dl_timer);
	kthread_stop(d->task);
	d->task = nullptr;
}

/* A replenished deadline lies whole periods after the old one; an overrun costs more than one. */
bool periods_later(u64 deadline, u64 old_deadline, u64 period)
{
	return deadline > old_deadline && (deadline - old_deadline) % period == 0;
}

int set_dl_ns(struct task_struct *p, u64 runtime, u64 deadline, u64 period)
{
	struct sched_attr attr = {};
	attr.size = sizeof(attr);
	attr.sched_policy = SCHED_DEADLINE;
	attr.sched_runtime = runtime;
	attr.sched_deadline = deadline;
	attr.sched_period = period;
	return sched_setattr(p, &attr);
}

int set_dl(struct task_struct *p, u64 runtime_ms, u64 deadline_ms, u64 period_ms)
{
	return set_dl_ns(p, runtime_ms * MS, deadline_ms * MS, period_ms * MS);
}

u64 total_bw(void)
{
	struct dl_bw *dl_b = dl_bw_of((int)smp_processor_id());
	unsigned long flags;
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	u64 total = dl_b->total_bw;
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	return total;
}

u64 ratio(u64 runtime_ms, u64 period_ms) { return (runtime_ms << 20) / period_ms; }

/*
 * Runs the replenishment timer's function as its expiry would, but only for
 * an armed timer: the callback drops the task reference arming took.
 */
bool expire_dl_timer(struct ktest *t, struct task_struct *p)
{
	if (hrtimer_try_to_cancel(&p->dl.dl_timer) != 1) {
		ktest_fail(t, __FILE__, __LINE__, "replenishment timer not armed");
		return false;
	}
	dl_task_timer(&p->dl.dl_timer);
	return true;
}

void admission_follows_bandwidth(struct ktest *t)
{
	/*
	 * The bounds below are one processor's share; a root domain of several
	 * has several. The sched_deadline boot test runs this on one.
	 */
	if (num_online_cpus() > 1)
		KTEST_SKIP(t, "bandwidth figures for one processor");
	const u64 base = total_bw();
	struct dl_thread a = {}, b = {}, c = {};
	if (!start(t, &a, 1) || !start(t, &b, 2) || !start(t, &c, 3))
		goto out;

	/* 0.4 + 0.4 fit under the default 95%; another 0.3 does not. */
	KTEST_EXPECT_EQ(t, set_dl(a.task, 400, 1000, 1000), 0);
	KTEST_EXPECT_EQ(t, set_dl(b.task, 400, 1000, 1000), 0);
	KTEST_EXPECT_EQ(t, total_bw(), base + 2 * ratio(400, 1000));
	KTEST_EXPECT_EQ(t, set_dl(c.task, 300, 1000, 1000), -EBUSY);
	KTEST_EXPECT_EQ(t, c.task->policy, (unsigned int)SCHED_NORMAL);
	KTEST_EXPECT_EQ(t, total_bw(), base + 2 * ratio(400, 1000));

	/* A task shrinking its share makes room. */
	KTEST_EXPECT_EQ(t, set_dl(a.task, 100, 1000, 1000), 0);
	KTEST_EXPECT_EQ(t, total_bw(), base + ratio(100, 1000) + ratio(400, 1000));
	KTEST_EXPECT_EQ(t, set_dl(c.task, 300, 1000, 1000), 0);

	/* Leaving the class gives the share back. */
	{
		struct sched_param param = {};
		KTEST_EXPECT_EQ(t, sched_setscheduler(b.task, SCHED_NORMAL, &param), 0);
		KTEST_EXPECT_EQ(t, total_bw(), base + ratio(100, 1000) + ratio(300, 1000));
	}

	/*
	 * Runtimes of hours: the share is that of the whole runtime, not of
	 * what is left of it after scaling by 2^20 in 64 bits.
	 */
	{
		const u64 long_rt = 1ULL << 44;
		const u64 before = total_bw();
		KTEST_EXPECT_EQ(t, set_dl_ns(b.task, long_rt, long_rt, long_rt), -EBUSY);
		KTEST_EXPECT_EQ(t, total_bw(), before);
		KTEST_EXPECT_EQ(t, set_dl_ns(b.task, long_rt, 4 * long_rt, 4 * long_rt), 0);
		KTEST_EXPECT_EQ(t, b.task->dl.dl_bw, BW_UNIT / 4);
		KTEST_EXPECT_EQ(t, total_bw(), before + BW_UNIT / 4);
	}
out:
	stop(&a);
	stop(&b);
	stop(&c);
	/* Exiting deadline tasks release theirs. */
	KTEST_EXPECT_EQ(t, total_bw(), base);
}

/*
 * Rebuilds every root domain (a relax level, then the default again): the
 * new pools start empty, as after a processor went offline or a cpuset
 * partition changed.
 */
void rebuild_root_domains(void)
{
	struct cpumask *doms = alloc_sched_domains(1);
	auto *attr = static_cast<struct sched_domain_attr *>(kmalloc(sizeof(struct sched_domain_attr), GFP_KERNEL));
	if (!doms || !attr) {
		free_sched_domains(doms, 1);
		kfree(attr);
		return;
	}
	cpumask_andnot(doms, cpu_active_mask, &cpu_isolated_map);
	attr->relax_domain_level = 1;
	partition_sched_domains(1, doms, attr);
	partition_sched_domains(1, nullptr, nullptr);
}

void exits_after_a_root_domain_rebuild(struct ktest *t)
{
	struct dl_thread a = {}, b = {};
	if (!start(t, &a, 1) || !start(t, &b, 2))
		goto out;
	KTEST_EXPECT_EQ(t, set_dl(a.task, 300, 1000, 1000), 0);
	rebuild_root_domains();

	/* a's share leaves a pool that never held it: the total stays in range. */
	stop(&a);
	KTEST_EXPECT(t, total_bw() <= BW_UNIT * num_online_cpus());
	/* Admission still works. */
	KTEST_EXPECT_EQ(t, set_dl(b.task, 300, 1000, 1000), 0);
out:
	stop(&a);
	stop(&b);
}

void deadline_preempts_fair_and_rt(struct ktest *t)
{
	/* Deadline tasks may not be pinned; with several processors the woken one may run elsewhere at once. */
	if (num_online_cpus() > 1)
		KTEST_SKIP(t, "preemption on one processor");
	struct dl_thread d = {};
	if (!start(t, &d, 1))
		return;
	KTEST_ASSERT(t, set_dl(d.task, 200, 1000, 1000) == 0);

	/* Woken by a fair task: runs before wake_up_process returns. */
	int before = d.runs;
	KTEST_EXPECT_EQ(t, wake_up_process(d.task), 1);
	KTEST_EXPECT_EQ(t, d.runs, before + 1);
	KTEST_EXPECT(t, yield_until([&] { return is_asleep(d.task); }));

	/* Woken by a FIFO task: the same. */
	struct sched_param fifo = {};
	fifo.sched_priority = 50;
	KTEST_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo) == 0);
	before = d.runs;
	KTEST_EXPECT_EQ(t, wake_up_process(d.task), 1);
	KTEST_EXPECT_EQ(t, d.runs, before + 1);
	struct sched_param normal = {};
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal), 0);

	KTEST_EXPECT(t, yield_until([&] { return is_asleep(d.task); }));
	stop(&d);
}

void earliest_deadline_runs_first(struct ktest *t)
{
	/* Deadline tasks may not be pinned; with several processors both run at once. */
	if (num_online_cpus() > 1)
		KTEST_SKIP(t, "run order on one processor");
	/* Both orders of waking: the shorter relative deadline must run first. */
	static const bool short_first[] = { false, true };
	for (bool sf : short_first) {
		struct run_log log = {};
		struct dl_thread far = {}, near = {};
		if (!start(t, &far, 1, &log) || !start(t, &near, 2, &log)) {
			stop(&far);
			stop(&near);
			return;
		}
		KTEST_EXPECT_EQ(t, set_dl(far.task, 100, 800, 800), 0);
		KTEST_EXPECT_EQ(t, set_dl(near.task, 100, 400, 400), 0);

		preempt_disable();
		wake_up_process(sf ? near.task : far.task);
		wake_up_process(sf ? far.task : near.task);
		preempt_enable();

		KTEST_EXPECT(t, yield_until([&] { return log.n == 2; }));
		KTEST_EXPECT_EQ(t, log.ids[0], 2);
		KTEST_EXPECT_EQ(t, log.ids[1], 1);
		stop(&far);
		stop(&near);
	}
}

void yield_throttles_until_replenished(struct ktest *t)
{
	/* On one processor the yield has finished whenever the test runs again; elsewhere it may not have. */
	if (num_online_cpus() > 1)
		KTEST_SKIP(t, "yield state on one processor");
	struct dl_thread d = {};
	if (!start(t, &d, 1))
		return;
	KTEST_ASSERT(t, set_dl(d.task, 200, 1000, 1000) == 0);

	d.yield_next = 1;
	wake_up_process(d.task);
	/* It ran, gave up its budget and now waits, runnable but throttled. */
	KTEST_EXPECT(t, yield_until([&] { return d.runs == 1; }));
	struct sched_dl_entity *dl = &d.task->dl;
	KTEST_EXPECT_EQ(t, dl->dl_throttled, 1);
	KTEST_EXPECT_EQ(t, d.yielded, 0);
	KTEST_EXPECT(t, hrtimer_active(&dl->dl_timer));
	u64 old_deadline = dl->deadline;

	/* Expire the replenishment timer as the timer core would. */
	if (!expire_dl_timer(t, d.task)) {
		stop(&d);
		return;
	}

	KTEST_EXPECT(t, yield_until([&] { return d.yielded == 1; }));
	KTEST_EXPECT_EQ(t, dl->dl_throttled, 0);
	KTEST_EXPECT(t, periods_later(dl->deadline, old_deadline, 1000 * MS));
	KTEST_EXPECT(t, dl->runtime > 0 && dl->runtime <= (s64)(200 * MS));
	stop(&d);
}

void longest_period_keeps_the_throttle(struct ktest *t)
{
	/*
	 * A period just below 2^63 ns: its next boundary lies beyond the
	 * timer clock's range. The task that gave up its budget must wait
	 * (for the end of the range), not be refilled early by a timer whose
	 * expiry wrapped into the past: the timer core files such a timer
	 * last but fires it whenever it comes first in its queue, its soft
	 * expiry being long gone. The budget is ample: a host stall that used
	 * it up before the thread counted its run would throttle it there,
	 * for good.
	 */
	const u64 longest = (1ULL << 63) - 1;
	struct dl_thread d = {};
	if (!start(t, &d, 1))
		return;
	KTEST_ASSERT(t, set_dl_ns(d.task, 200 * MS, longest, longest) == 0);
	struct sched_dl_entity *dl = &d.task->dl;

	d.yield_next = 1;
	wake_up_process(d.task);
	KTEST_EXPECT(t, yield_until([&] { return d.runs == 1 && dl->dl_throttled == 1; }));
	msleep(20);
	KTEST_EXPECT_EQ(t, dl->dl_throttled, 1);
	KTEST_EXPECT_EQ(t, d.yielded, 0);
	KTEST_EXPECT(t, hrtimer_active(&dl->dl_timer));
	KTEST_EXPECT(t, hrtimer_get_softexpires(&dl->dl_timer) > ktime_get() + (1LL << 62));
	KTEST_EXPECT(t, hrtimer_get_expires(&dl->dl_timer) > ktime_get() + (1LL << 62));
	stop(&d);
}

void constrained_wakeup_after_deadline_waits_for_period(struct ktest *t)
{
	/* Deadline 30 ms, period 1 s: woken 40 ms after its release it must wait. */
	struct dl_thread d = {};
	if (!start(t, &d, 1))
		return;
	KTEST_ASSERT(t, set_dl(d.task, 25, 30, 1000) == 0);

	wake_up_process(d.task);
	KTEST_EXPECT(t, yield_until([&] { return d.runs == 1 && is_asleep(d.task); }));
	struct sched_dl_entity *dl = &d.task->dl;
	u64 first_deadline = dl->deadline;

	/* Past its deadline by the run-queue clock (the scheduler clock), well before the period ends. */
	while (local_clock() < first_deadline + 10 * MS)
		cpu_relax();
	wake_up_process(d.task);
	KTEST_EXPECT_EQ(t, d.runs, 1);
	KTEST_EXPECT_EQ(t, dl->dl_throttled, 1);
	KTEST_EXPECT(t, dl->runtime <= 0);
	KTEST_EXPECT(t, hrtimer_active(&dl->dl_timer));

	/* At the period boundary: a full budget and the next period's deadline. */
	if (!expire_dl_timer(t, d.task)) {
		stop(&d);
		return;
	}
	KTEST_EXPECT(t, yield_until([&] { return d.runs == 2; }));
	KTEST_EXPECT(t, periods_later(dl->deadline, first_deadline, 1000 * MS));
	KTEST_EXPECT_EQ(t, dl->dl_throttled, 0);
	stop(&d);
}

/* ---- priority inheritance from deadline tasks ---- */

constexpr u64 US = 1000;
constexpr u64 PI_SPIN_LIMIT_NS = 2000000000ULL;

/*
 * The owner holds a lock a deadline task waits for, directly or through a
 * middle task that holds l1 and waits for the owner's l2. The actors
 * record what they saw of themselves.
 */
struct pi_scene {
	struct rt_mutex l1, l2;
	struct completion owner_ready, owner_go, owner_go2, mid_ready, first_done, done;
	atomic_t finished;
	int expected;
	bool chain;
	u64 run_before_sleep_ns; /* the owner runs this long before it sleeps holding its lock */
	int boost_prio;        /* the owner's priority once boosted; 0: never seen */
	int boost_flag;        /* its dl_boosted then */
	s64 boost_runtime;     /* its budget then */
	s64 boost_to_deadline; /* its absolute deadline then, from its run queue's clock */
	int prio_after;        /* its priority right after letting go */
	int mid_prio_after;
	int waiter_got;
};

void init_pi_scene(struct pi_scene *s, int expected, bool chain)
{
	*s = {};
	rt_mutex_init(&s->l1);
	rt_mutex_init(&s->l2);
	init_completion(&s->owner_ready);
	init_completion(&s->owner_go);
	init_completion(&s->owner_go2);
	init_completion(&s->mid_ready);
	init_completion(&s->first_done);
	init_completion(&s->done);
	atomic_set(&s->finished, 0);
	s->expected = expected;
	s->chain = chain;
}

int pi_finish(struct pi_scene *s)
{
	if (atomic_inc_return(&s->finished) == s->expected)
		complete(&s->done);
	return ktest_threads::park_until_stopped();
}

/* Spins until the current task runs at a deadline priority: false at the limit. */
bool spin_until_deadline_prio(void)
{
	u64 end = local_clock() + PI_SPIN_LIMIT_NS;
	while (!dl_prio(READ_ONCE(current->prio))) {
		if (local_clock() > end)
			return false;
		cpu_relax();
	}
	return true;
}

/* Under the run-queue lock: the boost may be still going on, from another processor. */
void note_boost(struct pi_scene *s)
{
	unsigned long flags;
	struct rq *rq = task_rq_lock(current, &flags);
	s->boost_prio = current->prio;
	s->boost_flag = current->dl.dl_boosted;
	s->boost_runtime = current->dl.runtime;
	s->boost_to_deadline = (s64)(current->dl.deadline - rq_clock(rq));
	task_rq_unlock(rq, current, &flags);
}

int pi_owner(void *arg)
{
	auto *s = static_cast<struct pi_scene *>(arg);
	struct rt_mutex *mine = s->chain ? &s->l2 : &s->l1;

	rt_mutex_lock(mine);
	complete(&s->owner_ready);
	for (u64 end = local_clock() + s->run_before_sleep_ns; local_clock() < end;)
		cpu_relax();
	wait_for_completion(&s->owner_go);
	if (spin_until_deadline_prio())
		note_boost(s);
	rt_mutex_unlock(mine);
	s->prio_after = current->prio;
	return pi_finish(s);
}

int pi_mid(void *arg)
{
	auto *s = static_cast<struct pi_scene *>(arg);

	rt_mutex_lock(&s->l1);
	complete(&s->mid_ready);
	rt_mutex_lock(&s->l2);
	rt_mutex_unlock(&s->l2);
	rt_mutex_unlock(&s->l1);
	s->mid_prio_after = current->prio;
	return pi_finish(s);
}

int pi_waiter_on(struct pi_scene *s, struct rt_mutex *lock)
{
	rt_mutex_lock(lock);
	s->waiter_got++;
	rt_mutex_unlock(lock);
	return pi_finish(s);
}

int pi_waiter_l1(void *arg)
{
	auto *s = static_cast<struct pi_scene *>(arg);
	return pi_waiter_on(s, &s->l1);
}

int pi_waiter_l2(void *arg)
{
	auto *s = static_cast<struct pi_scene *>(arg);
	return pi_waiter_on(s, &s->l2);
}

/* The first waiter of the overrun scene: a budget shorter than the owner's run. */
constexpr u64 TINY_RUNTIME = 100 * US, TINY_PERIOD = 100 * MS;

/*
 * Holds l2 throughout. Boosted through l1 by a deadline task of a tiny
 * budget, it runs on past that budget before it lets l1 go, so that its
 * budget has run out when the boost is taken away while the deadline it
 * borrowed is still ahead; then it sleeps until it is woken boosted again,
 * through l2. Having no deadline of its own, it gets a fresh instance at
 * every replenishment (at the boost, and at each tick that finds the
 * budget spent): it runs on until a millisecond after the last one.
 */
int pi_overrun_owner(void *arg)
{
	auto *s = static_cast<struct pi_scene *>(arg);

	rt_mutex_lock(&s->l2);
	rt_mutex_lock(&s->l1);
	complete(&s->owner_ready);
	wait_for_completion(&s->owner_go);
	if (spin_until_deadline_prio()) {
		note_boost(s);
		u64 end = local_clock() + PI_SPIN_LIMIT_NS;
		while (local_clock() < READ_ONCE(current->dl.deadline) - TINY_PERIOD + MS &&
		       local_clock() < end)
			cpu_relax();
	}
	rt_mutex_unlock(&s->l1);
	s->prio_after = current->prio;
	complete(&s->first_done);
	wait_for_completion(&s->owner_go2);
	rt_mutex_unlock(&s->l2);
	return pi_finish(s);
}

/* A thread of the scene, made but not yet woken; rtprio 0 is the normal policy. */
struct task_struct *pi_actor(struct ktest *t, int (*fn)(void *), struct pi_scene *s, int rtprio,
			     const char *name)
{
	struct task_struct *p = kthread_create(fn, s, "%s", name);
	if (IS_ERR(p)) {
		ktest_fail(t, __FILE__, __LINE__, "kthread_create %s: %ld", name, PTR_ERR(p));
		return nullptr;
	}
	if (rtprio) {
		struct sched_param sp = {};
		sp.sched_priority = rtprio;
		sched_setscheduler_nocheck(p, SCHED_FIFO, &sp);
	}
	return p;
}

/* The same as a deadline task whose relative deadline is its period. */
struct task_struct *pi_dl_actor(struct ktest *t, int (*fn)(void *), struct pi_scene *s, u64 runtime_ns,
				u64 period_ns, const char *name)
{
	struct task_struct *p = pi_actor(t, fn, s, 0, name);
	if (!p)
		return nullptr;
	struct sched_attr attr = {};
	attr.size = sizeof(attr);
	attr.sched_policy = SCHED_DEADLINE;
	attr.sched_runtime = runtime_ns;
	attr.sched_deadline = period_ns;
	attr.sched_period = period_ns;
	int ret = sched_setattr(p, &attr);
	if (ret) {
		ktest_fail(t, __FILE__, __LINE__, "sched_setattr %s: %d", name, ret);
		kthread_stop(p);
		return nullptr;
	}
	return p;
}

void set_self_fifo(int rtprio)
{
	struct sched_param sp = {};
	sp.sched_priority = rtprio;
	sched_setscheduler_nocheck(current, rtprio ? SCHED_FIFO : SCHED_NORMAL, &sp);
}

/* Sleeps until somebody waits for lock: false after two seconds. */
bool wait_for_waiter(struct rt_mutex *lock)
{
	for (int i = 0; i < 2000; i++) {
		if (rt_mutex_has_waiters(lock))
			return true;
		msleep(1);
	}
	return false;
}

/* Sleeps until p is asleep: false after two seconds. */
bool sleep_until_asleep(struct task_struct *p)
{
	for (int i = 0; i < 2000; i++) {
		if (is_asleep(p))
			return true;
		msleep(1);
	}
	return false;
}

/*
 * Plays the armed replenishment timer of each scene thread that waits
 * throttled, as stop() does: a host stall while a thread of a tiny budget
 * runs is charged to it, and the overrun is paid back over as many
 * periods as it took budgets (a 5 ms stall at 100 us per 100 ms is five
 * seconds). A throttle that no timer lifts stays: that is a fault.
 */
void replenish_waiting_threads(struct task_struct *const *ts, int n)
{
	for (int i = 0; i < n; i++) {
		struct task_struct *p = ts[i];
		if (p && READ_ONCE(p->dl.dl_throttled) && hrtimer_try_to_cancel(&p->dl.dl_timer) == 1)
			dl_task_timer(&p->dl.dl_timer);
	}
}

/*
 * Waits for the scene's end and stops its threads, as normal tasks (a
 * deadline thread of a tiny budget would wait a period for each slice of
 * its exit). Past a second, far beyond the scenes' periods, a thread still
 * paying back an overrun gets its replenishment early. A scene that never
 * ended leaves its threads: one that cannot run would hold kthread_stop
 * for good.
 */
bool end_scene(struct ktest *t, const char *name, struct pi_scene *s, struct task_struct *const *ts, int n)
{
	bool ended = wait_for_completion_timeout(&s->done, msecs_to_jiffies(1000)) != 0;
	for (int i = 0; i < 40 && !ended; i++) {
		replenish_waiting_threads(ts, n);
		ended = wait_for_completion_timeout(&s->done, msecs_to_jiffies(100)) != 0;
	}
	set_self_fifo(0);
	KTEST_CASE_EQ(t, name, ended, true);
	if (!ended) {
		/* Where the scene stands: the threads it waits for. */
		static char desc[256];
		for (int i = 0; i < n; i++) {
			if (!ts[i])
				continue;
			struct task_struct *p = ts[i];
			struct hrtimer *timer = &p->dl.dl_timer;
			sched_describe_task(p, desc, sizeof(desc));
			printk(KERN_ERR "ktest:   scene thread %d: %s; deadline in %lld us,"
					" replenishment timer %s, due in %lld us\n",
			       i, desc, (long long)(p->dl.deadline - rq_clock(task_rq(p))) / 1000,
			       hrtimer_active(timer) ? "armed" : "idle",
			       (long long)(hrtimer_get_expires(timer) - hrtimer_cb_get_time(timer)) / 1000);
			sched_show_task(p);
		}
		return false;
	}
	for (int i = 0; i < n; i++) {
		if (!ts[i])
			continue;
		struct sched_param normal = {};
		sched_setscheduler_nocheck(ts[i], SCHED_NORMAL, &normal);
		kthread_stop(ts[i]);
	}
	return true;
}

/*
 * A fair or FIFO task holding a lock a deadline task waits for runs in the
 * deadline class with the waiter's budget and deadline until it lets go,
 * whether it is boosted running, queued or asleep, directly or through a
 * fair task that waits for it in turn.
 */
void pi_boosts_owner_with_deadline_parameters(struct ktest *t)
{
	static const struct {
		const char *name;
		int owner_rtprio; /* 0: the normal policy */
		bool chain;       /* through a fair task holding l1 and waiting for l2 */
		bool asleep;      /* boosted while it sleeps, woken boosted */
	} cases[] = {
		{ "fair owner", 0, false, false },
		{ "fair owner asleep", 0, false, true },
		{ "FIFO owner", 10, false, false },
		{ "fair owner through a fair task", 0, true, false },
		{ "fair owner through a fair task, asleep", 0, true, true },
		{ "FIFO owner through a fair task", 10, true, false },
		{ "FIFO owner through a fair task, asleep", 10, true, true },
	};
	constexpr u64 RUNTIME = 10 * MS, PERIOD = 100 * MS;
	static struct pi_scene s;

	for (const auto &c : cases) {
		init_pi_scene(&s, c.chain ? 3 : 2, c.chain);
		struct task_struct *ts[3] = {};
		ts[0] = pi_actor(t, pi_owner, &s, c.owner_rtprio, "ktest-dlpi-own");
		ts[1] = pi_dl_actor(t, pi_waiter_l1, &s, RUNTIME, PERIOD, "ktest-dlpi-dl");
		if (c.chain)
			ts[2] = pi_actor(t, pi_mid, &s, 0, "ktest-dlpi-mid");
		if (!ts[0] || !ts[1] || (c.chain && !ts[2])) {
			for (struct task_struct *p : ts)
				if (p)
					kthread_stop(p);
			return;
		}
		struct task_struct *owner = ts[0], *waiter = ts[1], *mid = ts[2];

		wake_up_process(owner);
		wait_for_completion(&s.owner_ready);
		if (mid) {
			wake_up_process(mid);
			wait_for_completion(&s.mid_ready);
			KTEST_CASE_EQ(t, c.name, wait_for_waiter(&s.l2), true);
		}
		/*
		 * Above the owner meanwhile: on one processor the owner, let go
		 * first, is only queued when the deadline task blocks.
		 */
		set_self_fifo(90);
		if (c.asleep) {
			KTEST_CASE_EQ(t, c.name, sleep_until_asleep(owner), true);
			wake_up_process(waiter);
			KTEST_CASE_EQ(t, c.name, wait_for_waiter(&s.l1), true);
			complete(&s.owner_go);
		} else {
			complete(&s.owner_go);
			wake_up_process(waiter);
		}
		if (!end_scene(t, c.name, &s, ts, 3))
			return;

		const int normal = c.owner_rtprio ? MAX_RT_PRIO - 1 - c.owner_rtprio : DEFAULT_PRIO;
		KTEST_CASE_EQ(t, c.name, dl_prio(s.boost_prio), true);
		KTEST_CASE_EQ(t, c.name, s.boost_flag, 1);
		KTEST_CASE_EQ(t, c.name, s.boost_runtime > 0 && s.boost_runtime <= (s64)RUNTIME, true);
		KTEST_CASE_EQ(t, c.name, s.boost_to_deadline > 0 && s.boost_to_deadline <= (s64)(2 * PERIOD),
			      true);
		KTEST_CASE_EQ(t, c.name, s.prio_after, normal);
		KTEST_CASE_EQ(t, c.name, s.waiter_got, 1);
		if (c.chain)
			KTEST_CASE_EQ(t, c.name, s.mid_prio_after, DEFAULT_PRIO);
	}
}

/*
 * A deadline task holding a lock, asleep: a waiter with an earlier deadline
 * boosts it, one with a later deadline does not; one that leaves the
 * deadline policy while a deadline task waits keeps running in the class,
 * boosted, until it lets go. One that went to sleep with its budget
 * overrun (throttled, its replenishment timer armed for its next period)
 * and is boosted meanwhile wakes and runs: the boost overrides the throttle.
 */
void pi_between_deadline_tasks(struct ktest *t)
{
	static const struct {
		const char *name;
		u64 owner_runtime, owner_period; /* deadline = period */
		u64 run_before_sleep;            /* past a tiny budget: asleep throttled */
		u64 waiter_period;               /* budget 10 ms, deadline = period */
		bool leaves;                     /* the owner is set to the normal policy meanwhile */
		int want_boosted;
		int want_prio_after;
	} cases[] = {
		{ "earlier waiter boosts", 10 * MS, 1000 * MS, 0, 100 * MS, false, 1, MAX_DL_PRIO - 1 },
		{ "later waiter does not", 10 * MS, 100 * MS, 0, 1000 * MS, false, 0, MAX_DL_PRIO - 1 },
		{ "owner leaving the policy", 10 * MS, 100 * MS, 0, 1000 * MS, true, 1, DEFAULT_PRIO },
		{ "owner leaving the policy, earlier waiter", 10 * MS, 1000 * MS, 0, 100 * MS, true, 1,
		  DEFAULT_PRIO },
		{ "owner asleep out of budget, earlier waiter", 100 * US, 100 * MS, 150 * US, 20 * MS, false,
		  1, MAX_DL_PRIO - 1 },
	};
	static struct pi_scene s;

	for (const auto &c : cases) {
		init_pi_scene(&s, 2, false);
		s.run_before_sleep_ns = c.run_before_sleep;
		struct task_struct *ts[2] = {};
		ts[0] = pi_dl_actor(t, pi_owner, &s, c.owner_runtime, c.owner_period, "ktest-dlpi-own");
		ts[1] = pi_dl_actor(t, pi_waiter_l1, &s, 10 * MS, c.waiter_period, "ktest-dlpi-dl");
		if (!ts[0] || !ts[1]) {
			for (struct task_struct *p : ts)
				if (p)
					kthread_stop(p);
			return;
		}
		struct task_struct *owner = ts[0], *waiter = ts[1];

		wake_up_process(owner);
		wait_for_completion(&s.owner_ready);
		KTEST_CASE_EQ(t, c.name, sleep_until_asleep(owner), true);
		wake_up_process(waiter);
		KTEST_CASE_EQ(t, c.name, wait_for_waiter(&s.l1), true);
		if (c.leaves) {
			struct sched_param normal = {};
			KTEST_CASE_EQ(t, c.name, sched_setscheduler(owner, SCHED_NORMAL, &normal), 0);
			KTEST_CASE_EQ(t, c.name, dl_prio(owner->prio), true);
		}
		complete(&s.owner_go);
		if (!end_scene(t, c.name, &s, ts, 2))
			return;

		KTEST_CASE_EQ(t, c.name, dl_prio(s.boost_prio), true);
		KTEST_CASE_EQ(t, c.name, s.boost_flag, c.want_boosted);
		KTEST_CASE_EQ(t, c.name, s.prio_after, c.want_prio_after);
		KTEST_CASE_EQ(t, c.name, s.waiter_got, 1);
	}
}

/*
 * A fair owner whose borrowed budget ran out just as its boost was taken
 * away, boosted again while it sleeps: woken, it runs (the overrun left no
 * throttle behind that no timer would lift).
 */
void pi_reboost_after_overrun_runs(struct ktest *t)
{
	static struct pi_scene s;
	init_pi_scene(&s, 3, false);
	struct task_struct *ts[3] = {};
	ts[0] = pi_actor(t, pi_overrun_owner, &s, 0, "ktest-dlpi-own");
	ts[1] = pi_dl_actor(t, pi_waiter_l1, &s, TINY_RUNTIME, TINY_PERIOD, "ktest-dlpi-tiny");
	ts[2] = pi_dl_actor(t, pi_waiter_l2, &s, 10 * MS, 100 * MS, "ktest-dlpi-dl");
	if (!ts[0] || !ts[1] || !ts[2]) {
		for (struct task_struct *p : ts)
			if (p)
				kthread_stop(p);
		return;
	}

	wake_up_process(ts[0]);
	wait_for_completion(&s.owner_ready);
	set_self_fifo(90);
	complete(&s.owner_go);
	wake_up_process(ts[1]);
	KTEST_EXPECT(t, wait_for_completion_timeout(&s.first_done, msecs_to_jiffies(5000)) != 0);
	KTEST_EXPECT_EQ(t, dl_prio(s.boost_prio), true);
	KTEST_EXPECT_EQ(t, s.prio_after, DEFAULT_PRIO);

	/* Asleep before it is boosted again. */
	KTEST_EXPECT(t, sleep_until_asleep(ts[0]));
	wake_up_process(ts[2]);
	KTEST_EXPECT(t, wait_for_waiter(&s.l2));
	complete(&s.owner_go2);
	if (end_scene(t, "reboost", &s, ts, 3))
		KTEST_EXPECT_EQ(t, s.waiter_got, 2);
}

/*
 * The priority-inheritance scenes over and over, for timing faults that
 * one pass rarely meets (a host stall at the wrong moment): run by name
 * only, a soak.
 */
constexpr int PI_SOAK_ROUNDS = 150;

void pi_scenes_repeated(struct ktest *t)
{
	if (!ktest_named("sched_dl_soak"))
		KTEST_SKIP(t, "a soak: run it by name");
	for (int i = 0; i < PI_SOAK_ROUNDS && !t->failures; i++) {
		pi_boosts_owner_with_deadline_parameters(t);
		pi_between_deadline_tasks(t);
		pi_reboost_after_overrun_runs(t);
	}
}

/*
 * The cpuset controller's attach check: a deadline task headed for a set
 * with no active processor has no pool to be admitted to and is refused,
 * without touching any pool; a set that meets its root domain needs no
 * admission, and a task whose affinity is fixed may not move at all.
 */
void attach_check_of_a_deadline_task(struct ktest *t)
{
	struct dl_thread a = {};
	if (!start(t, &a, 1))
		return;
	if (set_dl(a.task, 100, 1000, 1000) != 0) {
		ktest_fail(t, __FILE__, __LINE__, "deadline parameters refused");
		stop(&a);
		return;
	}

	struct cpumask none = {}, here = {};
	rcu_read_lock_sched();
	cpumask_copy(&here, &task_rq(a.task)->rd->span);
	rcu_read_unlock_sched();
	const u64 before = total_bw();
	int dl_cpu = 0;

	KTEST_EXPECT_EQ(t, task_can_attach_dl(a.task, &none, &dl_cpu), -EBUSY);
	KTEST_EXPECT_EQ(t, dl_cpu, -1);
	KTEST_EXPECT_EQ(t, total_bw(), before);
	dl_cpu = 0;
	KTEST_EXPECT_EQ(t, task_can_attach_dl(a.task, &here, &dl_cpu), 0);
	KTEST_EXPECT_EQ(t, dl_cpu, -1);
	KTEST_EXPECT_EQ(t, total_bw(), before);
	/* The stopper is bound to its processor. */
	KTEST_EXPECT_EQ(t, task_can_attach(cpu_rq(smp_processor_id())->stop, &here), -EINVAL);

	stop(&a);
}

/*
 * A processor may not go down while the others of its root domain could
 * not carry the deadline bandwidth admitted there: the take-down is
 * refused with -EBUSY and rolled back, the processor active and online in
 * its root domain as before. With the bandwidth gone it goes down.
 */
void down_refused_while_deadline_bandwidth_needs_the_cpu(struct ktest *t)
{
	const int n = (int)num_online_cpus();
	if (n < 2 || n > 8)
		KTEST_SKIP(t, "needs two to eight processors");
	int victim = -1, cpu;
	for_each_online_cpu(cpu) {
		if (cpu != __boot_cpu_id && cpumask_test_cpu(cpu, &this_rq()->rd->span))
			victim = cpu;
	}
	if (victim < 0)
		KTEST_SKIP(t, "no other processor in this root domain");

	/* 0.9 per processor fits under 0.95 each, not on one processor fewer. */
	struct dl_thread d[8] = {};
	int admitted = 0, down = 1, later = 1;
	bool active = false, online = false, in_span = false;
	for (int i = 0; i < n; i++) {
		if (!start(t, &d[i], i + 1))
			goto out;
		if (set_dl(d[i].task, 900, 1000, 1000) == 0)
			admitted++;
	}
	KTEST_EXPECT_EQ(t, admitted, n);
	if (admitted != n)
		goto out;

	down = cpu_down((unsigned int)victim);
	active = cpu_active(victim);
	online = cpu_rq(victim)->online && cpumask_test_cpu(victim, &cpu_rq(victim)->rd->online);
	in_span = cpumask_test_cpu(victim, &cpu_rq(victim)->rd->span);
	KTEST_EXPECT_EQ(t, down, -EBUSY);
	KTEST_EXPECT(t, cpu_online(victim));
	KTEST_EXPECT(t, active);
	KTEST_EXPECT(t, online);
	KTEST_EXPECT(t, in_span);
out:
	for (int i = 0; i < n; i++)
		stop(&d[i]);
	if (down == -EBUSY) {
		later = cpu_down((unsigned int)victim);
		KTEST_EXPECT_EQ(t, later, 0);
		if (later == 0)
			KTEST_EXPECT_EQ(t, cpu_up((unsigned int)victim), 0);
	}
}

KTEST_SUITE(sched_dl_soak, KTEST_CASE(pi_scenes_repeated));

KTEST_SUITE(sched_dl,
	    KTEST_CASE(admission_follows_bandwidth),
	    KTEST_CASE(exits_after_a_root_domain_rebuild),
	    KTEST_CASE(deadline_preempts_fair_and_rt),
	    KTEST_CASE(earliest_deadline_runs_first),
	    KTEST_CASE(yield_throttles_until_replenished),
	    KTEST_CASE(longest_period_keeps_the_throttle),
	    KTEST_CASE(constrained_wakeup_after_deadline_waits_for_period),
	    KTEST_CASE(pi_boosts_owner_with_deadline_parameters),
	    KTEST_CASE(pi_between_deadline_tasks),
	    KTEST_CASE(pi_reboost_after_overrun_runs),
	    KTEST_CASE(attach_check_of_a_deadline_task),
	    KTEST_CASE(down_refused_while_deadline_bandwidth_needs_the_cpu));

/* ---- root domains and domains of a one-processor partition ---- */

void one_cpu_partition_attaches_no_domain(struct ktest *t)
{
	int cpu = (int)smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct cpumask map = {};
	cpumask_set_cpu(cpu, &map);

	/* Start from the state before the first domain build: no domains, the default root domain. */
	mutex_lock(&sched_domains_mutex);
	rcu_read_lock();
	cpu_attach_domain(nullptr, &def_root_domain, cpu);
	rcu_read_unlock();
	mutex_unlock(&sched_domains_mutex);
	synchronize_rcu();
	KTEST_ASSERT(t, rq->rd == &def_root_domain);
	int def_refs = atomic_read(&def_root_domain.refcount);

	mutex_lock(&sched_domains_mutex);
	int ret = build_sched_domains(&map, nullptr);
	mutex_unlock(&sched_domains_mutex);
	KTEST_ASSERT(t, ret == 0);

	/* Every level spans one processor: all pruned, a new root domain. */
	struct root_domain *rd = rq->rd;
	KTEST_EXPECT(t, rd != &def_root_domain);
	KTEST_EXPECT(t, rq->sd == nullptr);
	KTEST_EXPECT_EQ(t, per_cpu(sd_llc_id, cpu), cpu);
	KTEST_EXPECT_EQ(t, per_cpu(sd_llc_size, cpu), 1);
	KTEST_EXPECT(t, per_cpu(sd_llc, cpu) == nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&rd->refcount), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&def_root_domain.refcount), def_refs - 1);
	KTEST_EXPECT(t, cpumask_test_cpu(cpu, &rd->span));
	KTEST_EXPECT_EQ(t, rq->online, 1);
	KTEST_EXPECT(t, cpumask_test_cpu(cpu, &rd->online));
	/* The deadline class came online in it: the processor is free for deadline work. */
	KTEST_EXPECT(t, cpumask_test_cpu(cpu, &rd->cpudl.free_cpus));
	KTEST_EXPECT_EQ(t, rd->max_cpu_capacity, rq->cpu_capacity_orig);
	KTEST_EXPECT(t, cpus_share_cache(cpu, cpu));

	/* Back to the default root domain; the built one goes away. */
	rq_attach_root(rq, &def_root_domain);
	KTEST_EXPECT(t, rq->rd == &def_root_domain);
	KTEST_EXPECT_EQ(t, atomic_read(&def_root_domain.refcount), def_refs);
	KTEST_EXPECT_EQ(t, rq->online, 1);
	KTEST_EXPECT(t, cpumask_test_cpu(cpu, &def_root_domain.cpudl.free_cpus));
	synchronize_rcu();
	/* The system's own partition again. */
	partition_sched_domains(1, nullptr, nullptr);
}

void root_domain_online_offline(struct ktest *t)
{
	int cpu = (int)smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	raw_spin_lock_irqsave(&rq->lock, flags);
	set_rq_offline(rq);
	bool off_ok = !rq->online && !cpumask_test_cpu(cpu, &rq->rd->online) &&
		      !cpumask_test_cpu(cpu, &rq->rd->cpudl.free_cpus);
	set_rq_offline(rq); /* already offline: nothing */
	set_rq_online(rq);
	bool on_ok = rq->online && cpumask_test_cpu(cpu, &rq->rd->online) &&
		     cpumask_test_cpu(cpu, &rq->rd->cpudl.free_cpus);
	raw_spin_unlock_irqrestore(&rq->lock, flags);

	KTEST_EXPECT(t, off_ok);
	KTEST_EXPECT(t, on_ok);
}

/*
 * A four-processor machine of two two-processor packages, each package its
 * own last-level cache and node: the partition of all four builds "MC" over
 * each pair and "ALL" over everything; "DIE", equal to "MC", is pruned.
 */
const struct cpumask *pair_mask(int cpu)
{
	static struct cpumask pairs[2];
	struct cpumask *m = &pairs[cpu / 2];
	cpumask_clear(m);
	cpumask_set_cpu(cpu & ~1, m);
	cpumask_set_cpu(cpu | 1, m);
	return m;
}

const struct cpumask *single_mask(int cpu)
{
	static struct cpumask singles[4];
	cpumask_clear(&singles[cpu]);
	cpumask_set_cpu(cpu, &singles[cpu]);
	return &singles[cpu];
}

const struct cpumask *all_mask(int cpu)
{
	static struct cpumask all;
	cpumask_clear(&all);
	for (int i = 0; i < 4; i++)
		cpumask_set_cpu(i, &all);
	return &all;
}

struct sched_domain_topology_level two_package_topology[] = {
	{ single_mask, cpu_smt_flags, 0, 0, {}, "SMT" },
	{ pair_mask, cpu_core_flags, 0, 0, {}, "MC" },
	{ pair_mask, nullptr, 0, 0, {}, "DIE" },
	{ all_mask, nullptr, 0, 0, {}, "ALL" },
	{ nullptr, nullptr, 0, 0, {}, nullptr },
};

int ring_length(struct sched_group *sg)
{
	int n = 0;
	struct sched_group *g = sg;
	do {
		n++;
		g = g->next;
	} while (g != sg && n < 16);
	return n;
}

void four_cpus_build_pruned_chain(struct ktest *t)
{
	if (nr_cpu_ids < 4)
		KTEST_SKIP(t, "needs four possible processors");

	struct cpumask map = *all_mask(0);
	struct sched_domain_topology_level *saved = sched_domain_topology;

	/* After start-up the table may only change under the mutex, for a build like this one. */
	mutex_lock(&sched_domains_mutex);
	sched_domain_topology = two_package_topology;
	int ret = build_sched_domains(&map, nullptr);
	sched_domain_topology = saved;

	/* Read the result before anything else may walk these domains. */
	struct sched_domain *sd = cpu_rq(1)->sd;
	bool mc_ok = sd && sd->name && sd->name[0] == 'M' && sd->flags == 0x122f &&
		     sd->level == 1 && sd->span_weight == 2 && sd->child == nullptr &&
		     ring_length(sd->groups) == 2 && sd->imbalance_pct == 117 &&
		     sd->groups->sgc->capacity > 0 && sd->groups->sgc->capacity <= SCHED_CAPACITY_SCALE;
	struct sched_domain *top = sd ? sd->parent : nullptr;
	bool all_ok = top && top->name[0] == 'A' && top->flags == 0x102f && top->level == 3 &&
		      top->span_weight == 4 && ring_length(top->groups) == 2 &&
		      top->parent == nullptr && top->child == sd &&
		      cpumask_test_cpu(1, sched_group_cpus(top->groups)) &&
		      top->groups->group_weight == 2 &&
		      top->groups->sgc->capacity > SCHED_CAPACITY_SCALE / 2 &&
		      top->groups->sgc->capacity <= 2 * SCHED_CAPACITY_SCALE;
	bool shared_rd = cpu_rq(0)->rd == cpu_rq(3)->rd && cpu_rq(0)->rd != &def_root_domain;
	int llc_size = per_cpu(sd_llc_size, 1), llc_id = per_cpu(sd_llc_id, 3);
	bool cache = cpus_share_cache(0, 1) && !cpus_share_cache(1, 2);

	/*
	 * The first package's processors leave on their own: the second's
	 * domains still walk a ring through the first package's group, which
	 * must outlive their release (its balancers run on meanwhile).
	 */
	rcu_read_lock();
	cpu_attach_domain(nullptr, &def_root_domain, 0);
	cpu_attach_domain(nullptr, &def_root_domain, 1);
	rcu_read_unlock();
	rcu_barrier();
	bool ring_kept = false;
	rcu_read_lock();
	struct sched_domain *top2 = cpu_rq(2)->sd ? cpu_rq(2)->sd->parent : nullptr;
	if (top2 && ring_length(top2->groups) == 2) {
		struct sched_group *other = top2->groups->next;
		ring_kept = cpumask_test_cpu(0, sched_group_cpus(other)) && other->group_weight == 2 &&
			    atomic_read(&other->ref) == 2 && other->sgc && other->sgc->capacity > 0;
	}
	rcu_read_unlock();

	/* Back to no domains on the default root domain, then to the system's own partition. */
	rcu_read_lock();
	for (int cpu = 0; cpu < 4; cpu++)
		cpu_attach_domain(nullptr, &def_root_domain, cpu);
	rcu_read_unlock();
	bool cpu2_detached = cpu_rq(2)->rd == &def_root_domain && cpu_rq(2)->sd == nullptr;
	mutex_unlock(&sched_domains_mutex);
	synchronize_rcu();
	partition_sched_domains(1, nullptr, nullptr);

	KTEST_ASSERT(t, ret == 0);
	KTEST_EXPECT(t, mc_ok);
	KTEST_EXPECT(t, all_ok);
	KTEST_EXPECT(t, ring_kept);
	KTEST_EXPECT(t, shared_rd);
	KTEST_EXPECT_EQ(t, llc_size, 2);
	KTEST_EXPECT_EQ(t, llc_id, 2);
	KTEST_EXPECT(t, cache);
	KTEST_EXPECT(t, cpu2_detached);
}

/* Two-thread cores, each its own cache; all four processors above them. */
struct sched_domain_topology_level smt_pair_topology[] = {
	{ pair_mask, cpu_smt_flags, 0, 0, {}, "SMT" },
	{ pair_mask, cpu_core_flags, 0, 0, {}, "MC" },
	{ all_mask, nullptr, 0, 0, {}, "ALL" },
	{ nullptr, nullptr, 0, 0, {}, nullptr },
};

struct chain_shape {
	int depth;
	int flags[3];
	int level[3];
	unsigned int weight[3];
};

/* Builds map with the table and attribute, reads processor 1's chain, and detaches the map again. */
int build_and_read(const struct cpumask *map, struct sched_domain_attr *attr, struct chain_shape *shape)
{
	struct sched_domain_topology_level *saved = sched_domain_topology;
	mutex_lock(&sched_domains_mutex);
	sched_domain_topology = smt_pair_topology;
	int ret = build_sched_domains(map, attr);
	sched_domain_topology = saved;
	*shape = {};
	for (struct sched_domain *sd = cpu_rq(1)->sd; sd && shape->depth < 3; sd = sd->parent) {
		shape->flags[shape->depth] = sd->flags;
		shape->level[shape->depth] = sd->level;
		shape->weight[shape->depth] = sd->span_weight;
		shape->depth++;
	}
	rcu_read_lock();
	int cpu;
	for_each_cpu(cpu, map)
		cpu_attach_domain(nullptr, &def_root_domain, cpu);
	rcu_read_unlock();
	mutex_unlock(&sched_domains_mutex);
	synchronize_rcu();
	return ret;
}

/*
 * Pruning and the relax level on two-thread cores: "MC" equal to "SMT" goes
 * and "SMT" keeps its own flags; a relax level of 0 gives level 0 idle and
 * wake-up balancing and takes both from every level above; a partition of
 * one core stops at "SMT".
 */
void smt_cores_pruned_and_relaxed(struct ktest *t)
{
	if (nr_cpu_ids < 4 || num_online_cpus() < 4)
		KTEST_SKIP(t, "needs four processors");

	struct cpumask all = *all_mask(0), core = *pair_mask(0);
	struct sched_domain_attr relax0 = { 0 }, relax_none = { -1 };
	struct {
		const struct cpumask *map;
		struct sched_domain_attr *attr;
		struct chain_shape want;
	} cases[] = {
		{ &all, nullptr, { 2, { 0x12af, 0x102f }, { 0, 2 }, { 2, 4 } } },
		{ &all, &relax_none, { 2, { 0x12af, 0x102f }, { 0, 2 }, { 2, 4 } } },
		{ &all, &relax0, { 2, { 0x12bf, 0x102d }, { 0, 2 }, { 2, 4 } } },
		{ &core, nullptr, { 1, { 0x12af }, { 0 }, { 2 } } },
	};
	for (auto &c : cases) {
		struct chain_shape got;
		KTEST_EXPECT_EQ(t, build_and_read(c.map, c.attr, &got), 0);
		KTEST_EXPECT_EQ(t, got.depth, c.want.depth);
		for (int i = 0; i < c.want.depth && i < got.depth; i++) {
			KTEST_EXPECT_EQ(t, got.flags[i], c.want.flags[i]);
			KTEST_EXPECT_EQ(t, got.level[i], c.want.level[i]);
			KTEST_EXPECT_EQ(t, got.weight[i], c.want.weight[i]);
		}
	}
	partition_sched_domains(1, nullptr, nullptr);
}

/*
 * The NUMA levels of start-up against the distance table: one level per
 * distinct distance of node 0's row, ascending (with scheduler debugging
 * every row is scanned and the levels may go on past them, never beyond
 * one per node), each appended to the topology table as a "NUMA" entry; a
 * machine of one node has none.
 */
void numa_levels_follow_the_distance_table(struct ktest *t)
{
	int levels = sched_domains_numa_levels;
	int numa_entries = 0, bad_entries = 0;
	for (int i = 0; sched_domain_topology[i].mask; i++) {
		const struct sched_domain_topology_level *tl = &sched_domain_topology[i];
		if (tl->mask != sd_numa_mask)
			continue;
		if (tl->numa_level != numa_entries || tl->flags != SDTL_OVERLAPPING_GROUPS ||
		    tl->sd_flags != cpu_numa_flags || strcmp(tl->name, "NUMA") != 0)
			bad_entries++;
		numa_entries++;
	}
	KTEST_EXPECT_EQ(t, bad_entries, 0);
	KTEST_EXPECT_EQ(t, numa_entries, levels);

	if (nr_node_ids == 1) {
		KTEST_EXPECT_EQ(t, levels, 0);
		KTEST_EXPECT_EQ(t, (int)sched_numa_topology_type, (int)NUMA_DIRECT);
		return;
	}

	KTEST_ASSERT(t, levels >= 1 && levels <= nr_node_ids);
	int row0 = 0; /* distinct distances of node 0's row, local one aside */
	for (int k = 0; k < nr_node_ids; k++) {
		int d = node_distance(0, k), seen = 0;
		for (int m = 0; m < k; m++)
			seen |= node_distance(0, m) == d;
		if (!seen && d != node_distance(0, 0))
			row0++;
	}
	int ascending = 1, in_row0 = 0;
	for (int i = 0; i < levels; i++) {
		int d = sched_domains_numa_distance[i];
		int prev = i ? sched_domains_numa_distance[i - 1] : node_distance(0, 0);
		ascending &= d > prev;
		for (int k = 0; k < nr_node_ids; k++) {
			if (node_distance(0, k) == d) {
				in_row0++;
				break;
			}
		}
	}
	KTEST_EXPECT(t, ascending);
	/* Node 0's row comes first, whole; only debugging adds more. */
	KTEST_EXPECT_EQ(t, in_row0, row0);
	if (!sched_debug_enabled)
		KTEST_EXPECT_EQ(t, levels, row0);
	KTEST_EXPECT_EQ(t, sched_max_numa_distance, sched_domains_numa_distance[levels - 1]);
	KTEST_EXPECT(t, find_numa_distance(sched_max_numa_distance));

	/* Up to distance 30 a level keeps exec, fork and affine wake-up balancing; beyond, it loses them. */
	int numa_domains = 0, wrong_flags = 0;
	rcu_read_lock();
	int cpu;
	for_each_online_cpu(cpu) {
		for (struct sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd); sd; sd = sd->parent) {
			if (!(sd->flags & SD_NUMA_LEVEL))
				continue;
			auto *tl = container_of(static_cast<struct sd_data *>(sd->private_),
						struct sched_domain_topology_level, data);
			int d = sched_domains_numa_distance[tl->numa_level];
			int want = (d > 30 ? 0x4403 : 0x442f) | SD_OVERLAPPING_GROUPS;
			numa_domains++;
			if (sd->flags != want) {
				wrong_flags++;
				ktest_fail(t, __FILE__, __LINE__, "cpu %d numa level %d (distance %d): flags %#x, want %#x",
					   cpu, tl->numa_level, d, sd->flags, want);
			}
		}
	}
	rcu_read_unlock();
	KTEST_EXPECT(t, numa_domains > 0);
	KTEST_EXPECT_EQ(t, wrong_flags, 0);
}

/*
 * "isolcpus=" as the command line gave it: a list that parses is the
 * isolated set, one refused anywhere isolates nothing (not even the part
 * before the fault). Isolated processors sit on the default root domain
 * without domains and outside every other processor's root domain.
 */
void isolcpus_applied_whole_or_not_at_all(struct ktest *t)
{
	struct cpumask expect = {};
	const char *opt = nullptr;
	for (const char *p = saved_command_line; (p = strstr(p, "isolcpus=")); p++) {
		if (p == saved_command_line || p[-1] == ' ')
			opt = p + strlen("isolcpus=");
	}
	if (opt) {
		char list[64];
		size_t n = strcspn(opt, " ");
		KTEST_ASSERT(t, n < sizeof(list));
		memcpy(list, opt, n);
		list[n] = '\0';
		if (cpulist_parse(list, &expect))
			cpumask_clear(&expect);
	}
	KTEST_EXPECT(t, cpumask_equal(&cpu_isolated_map, &expect));

	int misplaced = 0;
	mutex_lock(&sched_domains_mutex);
	int cpu;
	for_each_cpu(cpu, &cpu_isolated_map) {
		if (!cpu_active(cpu))
			continue;
		if (cpu_rq(cpu)->rd != &def_root_domain || cpu_rq(cpu)->sd)
			misplaced++;
		int other;
		for_each_cpu(other, cpu_active_mask) {
			if (!cpumask_test_cpu(other, &cpu_isolated_map) &&
			    cpumask_test_cpu(cpu, &cpu_rq(other)->rd->span))
				misplaced++;
		}
	}
	mutex_unlock(&sched_domains_mutex);
	KTEST_EXPECT_EQ(t, misplaced, 0);
}

/*
 * Every domain of the live partition is paced by the size of its level's
 * own mask at its processor (before the partition cuts it down): NUMA
 * levels included, whose mask depends on the level being built.
 */
void domain_intervals_follow_their_level_mask(struct ktest *t)
{
	int checked = 0, wrong = 0;
	mutex_lock(&sched_domains_mutex);
	const int saved_level = sched_domains_curr_level;
	rcu_read_lock();
	int cpu;
	for_each_online_cpu(cpu) {
		for (struct sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd); sd; sd = sd->parent) {
			/* A live domain still names the level that built it. */
			auto *tl = container_of(static_cast<struct sd_data *>(sd->private_),
						struct sched_domain_topology_level, data);
			sched_domains_curr_level = tl->numa_level;
			unsigned long w = cpumask_weight(tl->mask(cpu));
			checked++;
			if (sd->min_interval != w || sd->max_interval != 2 * w) {
				wrong++;
				ktest_fail(t, __FILE__, __LINE__, "cpu %d %s (numa level %d): intervals %lu, %lu for a mask of %lu",
					   cpu, sd->name, tl->numa_level, sd->min_interval, sd->max_interval, w);
			}
		}
	}
	rcu_read_unlock();
	sched_domains_curr_level = saved_level;
	mutex_unlock(&sched_domains_mutex);
	KTEST_EXPECT_EQ(t, wrong, 0);
	if (num_online_cpus() > 1 && cpumask_weight(&cpu_isolated_map) + 1 < num_online_cpus())
		KTEST_EXPECT(t, checked > 0);
}

/* A real-time thread that spins until told to stop. */
struct rt_spinner {
	volatile int stop;
	struct task_struct *task;
};

int rt_spinner_fn(void *arg)
{
	auto *s = static_cast<struct rt_spinner *>(arg);
	while (!READ_ONCE(s->stop))
		cpu_relax();
	return ktest_threads::park_until_stopped();
}

/*
 * A processor going down moves its own tasks away and takes nobody
 * else's: with two real-time spinners on an isolated processor (one
 * running, one waiting, both allowed on the victim too) and
 * pulls done directly rather than through the push chain, the take-down
 * of another processor leaves both where they are.
 */
void dying_cpu_pulls_no_task(struct ktest *t)
{
	int iso = -1, victim = -1, cpu;
	for_each_cpu(cpu, &cpu_isolated_map) {
		if (cpu_active(cpu) && cpu != __boot_cpu_id) {
			iso = cpu;
			break;
		}
	}
	for_each_cpu(cpu, cpu_active_mask) {
		if (cpu != __boot_cpu_id && !cpumask_test_cpu(cpu, &cpu_isolated_map))
			victim = cpu;
	}
	if (iso < 0 || victim < 0)
		KTEST_SKIP(t, "needs an isolated processor and another that can go down");

	const unsigned int saved_features = sysctl_sched_features;
	struct rt_spinner a = {}, b = {};
	struct rt_spinner *spinners[2] = { &a, &b };
	struct sched_param param = { 10 };
	struct cpumask only_iso = {}, wide = {};
	/*
	 * Not on the boot processor, where this test runs: the take-down's
	 * rebuild detaches it into the default root domain for a moment too,
	 * and a spinner it pulled then would starve the test for good.
	 */
	cpumask_set_cpu(iso, &only_iso);
	cpumask_set_cpu(iso, &wide);
	cpumask_set_cpu(victim, &wide);
	bool placed = false;
	int down = -1, up = -1;

	for (struct rt_spinner *s : spinners) {
		s->task = kthread_create(rt_spinner_fn, s, "ktest-rtspin");
		if (IS_ERR(s->task)) {
			ktest_fail(t, __FILE__, __LINE__, "kthread_create: %ld", PTR_ERR(s->task));
			s->task = nullptr;
			goto out;
		}
		set_cpus_allowed_ptr(s->task, &only_iso);
		sched_setscheduler_nocheck(s->task, SCHED_FIFO, &param);
		wake_up_process(s->task);
	}
	placed = yield_until([&] {
		return task_cpu(a.task) == (unsigned int)iso && task_cpu(b.task) == (unsigned int)iso &&
		       task_on_rq_queued(a.task) && task_on_rq_queued(b.task);
	});
	KTEST_EXPECT(t, placed);
	if (!placed)
		goto out;
	/* Allowed elsewhere too, but nothing in their root domain to push to. */
	set_cpus_allowed_ptr(a.task, &wide);
	set_cpus_allowed_ptr(b.task, &wide);

	sysctl_sched_features &= ~(1U << __SCHED_FEAT_RT_PUSH_IPI);
	down = cpu_down((unsigned int)victim);
	sysctl_sched_features = saved_features;
	KTEST_EXPECT_EQ(t, down, 0);
	KTEST_EXPECT_EQ(t, (int)task_cpu(a.task), iso);
	KTEST_EXPECT_EQ(t, (int)task_cpu(b.task), iso);
	if (down == 0) {
		up = cpu_up((unsigned int)victim);
		KTEST_EXPECT_EQ(t, up, 0);
	}
out:
	sysctl_sched_features = saved_features;
	for (struct rt_spinner *s : spinners)
		WRITE_ONCE(s->stop, 1);
	for (struct rt_spinner *s : spinners) {
		if (s->task)
			kthread_stop(s->task);
	}
}

KTEST_SUITE(sched_topology,
	    KTEST_CASE(one_cpu_partition_attaches_no_domain),
	    KTEST_CASE(root_domain_online_offline),
	    KTEST_CASE(four_cpus_build_pruned_chain),
	    KTEST_CASE(smt_cores_pruned_and_relaxed),
	    KTEST_CASE(numa_levels_follow_the_distance_table),
	    KTEST_CASE(isolcpus_applied_whole_or_not_at_all),
	    KTEST_CASE(domain_intervals_follow_their_level_mask),
	    KTEST_CASE(dying_cpu_pulls_no_task));

} // namespace
