/*
 * The priority-inheriting locks in the running kernel, on one processor:
 * priority inversion is bounded by boosting the holder (also through a
 * chain of two locks), a lock cycle is reported with the full chain walk,
 * trylock and interruptible waits, waiter order and stealing, a sleeping
 * spinlock holder stays preemptible and its lazy reschedule requests wait
 * for the last unlock, the rw-semaphore counter states, migrate_disable
 * nesting and the raw lock turns' interrupt and preemption state.
 *
 * The thread cases run the test task as SCHED_FIFO 90 and the actors below
 * it; the test task sleeps on a completion while the actors play out the
 * scenario in priority order, and reads the event log afterwards.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/sched.h>
#include <varno/sched/prio.h>
#include <varno/sched/policy.h>
#include <varno/sched/clock.h>
#include <varno/sched/affinity.h>
#include <varno/rtmutex.h>
#include <varno/rwsem.h>
#include <varno/signal.h>
#include <varno/mutex.h>
#include <varno/mutex_inline.h>
#include <varno/spinlock.h>
#include <varno/irqflags.h>
#include <varno/kallsyms.h>
#include <uapi/varno/sched.h>
#include "../../kernel/locking/rtmutex_common.h"
#include "ktest_threads.h"
#include <varno/atomic.h>

namespace {

constexpr u64 SPIN_LIMIT_NS = 2000000000ULL; /* an actor never spins longer than this */

enum event : int {
	EV_NONE,
	EV_LOW_LOCKED,
	EV_LOW_BOOSTED,
	EV_LOW_RELEASED,
	EV_MID_START,
	EV_HIGH_TRY,
	EV_HIGH_GOT,
	EV_OTHER_RAN,
};

struct scenario {
	struct rt_mutex l1, l2;
	struct mutex m;
	struct completion ready, done;
	int events[16];
	int nr_events;
	int boost_seen;        /* prio the low actor saw itself at */
	int want_prio;         /* prio the low actor waits to be boosted to */
	int ret_a, ret_b;
	int finished;
	int expected_finish;
};

void ev(struct scenario *s, int e)
{
	int i = AtomicRef(s->nr_events).fetch_add(1, MemoryOrder::SeqCst);
	if (i < 16)
		s->events[i] = e;
}

int ev_pos(const struct scenario *s, int e)
{
	for (int i = 0; i < s->nr_events && i < 16; i++)
		if (s->events[i] == e)
			return i;
	return -1;
}

void finish(struct scenario *s)
{
	if (AtomicRef(s->finished).add_fetch(1, MemoryOrder::SeqCst) == s->expected_finish)
		complete(&s->done);
}

using ktest_threads::park_until_stopped;

/* An actor's end: counts itself finished, then waits for kthread_stop. */
int actor_done(struct scenario *s)
{
	finish(s);
	return park_until_stopped();
}

int fifo_prio(int rtprio) { return MAX_RT_PRIO - 1 - rtprio; }

void set_fifo(struct task_struct *p, int rtprio)
{
	struct sched_param sp = { rtprio };
	sched_setscheduler_nocheck(p, rtprio ? SCHED_FIFO : SCHED_NORMAL, &sp);
}

/*
 * Created, at its priority, and not yet woken. kthreadd forks threads at
 * the normal policy: a scenario whose real-time actors hog the processor
 * makes all its actors before it wakes the first.
 */
struct task_struct *make_actor(int (*fn)(void *), struct scenario *s, int rtprio, const char *name)
{
	struct task_struct *p = kthread_create(fn, s, "%s", name);
	if (IS_ERR(p))
		return nullptr;
	set_fifo(p, rtprio);
	return p;
}

void wake_actor(struct task_struct *p)
{
	if (p)
		wake_up_process(p);
}

struct task_struct *start_actor(int (*fn)(void *), struct scenario *s, int rtprio, const char *name)
{
	struct task_struct *p = make_actor(fn, s, rtprio, name);
	wake_actor(p);
	return p;
}

bool threads_usable(void)
{
	return scheduler_running && current != &init_task;
}

void init_scenario(struct scenario *s, int expected_finish)
{
	*s = {};
	rt_mutex_init(&s->l1);
	rt_mutex_init(&s->l2);
	mutex_init(&s->m);
	init_completion(&s->ready);
	init_completion(&s->done);
	s->expected_finish = expected_finish;
}

/* Spins until the current task runs at want_prio (or the limit passes). */
bool spin_until_prio(int want_prio)
{
	u64 end = local_clock() + SPIN_LIMIT_NS;
	while (current->prio != want_prio) {
		if (local_clock() > end)
			return false;
		cpu_relax();
	}
	return true;
}

/* Classic inversion: low holds l1, high blocks on it, mid would hog the CPU. */

int inv_low(void *arg)
{
	auto *s = (struct scenario *)arg;
	rt_mutex_lock(&s->l1);
	ev(s, EV_LOW_LOCKED);
	complete(&s->ready);
	spin_until_prio(s->want_prio);
	s->boost_seen = current->prio;
	ev(s, EV_LOW_RELEASED);
	rt_mutex_unlock(&s->l1);
	return actor_done(s);
}

int inv_mid(void *arg)
{
	auto *s = (struct scenario *)arg;
	ev(s, EV_MID_START);
	/* A processor hog that gives up once high has had the lock (or at the limit). */
	u64 end = local_clock() + SPIN_LIMIT_NS;
	while (ev_pos(s, EV_HIGH_GOT) < 0 && local_clock() < end)
		cpu_relax();
	return actor_done(s);
}

int inv_high(void *arg)
{
	auto *s = (struct scenario *)arg;
	ev(s, EV_HIGH_TRY);
	rt_mutex_lock(&s->l1);
	ev(s, EV_HIGH_GOT);
	rt_mutex_unlock(&s->l1);
	return actor_done(s);
}

void stop_all(struct task_struct **ts, int n)
{
	for (int i = 0; i < n; i++)
		if (ts[i])
			kthread_stop(ts[i]);
}

void inversion_boosts_the_holder(struct ktest *t)
{
	static struct scenario s;
	struct task_struct *ts[3] = {};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ktest_threads::OnBootCpu one_cpu;
	init_scenario(&s, 3);
	s.want_prio = fifo_prio(30);
	set_fifo(current, 90);

	ts[0] = make_actor(inv_low, &s, 10, "rtm-low");
	ts[1] = make_actor(inv_mid, &s, 20, "rtm-mid");
	ts[2] = make_actor(inv_high, &s, 30, "rtm-high");
	for (struct task_struct *p : ts)
		if (p)
			ktest_threads::OnBootCpu::pin(p);
	wake_actor(ts[0]);
	wait_for_completion(&s.ready);
	wake_actor(ts[1]);
	wake_actor(ts[2]);
	wait_for_completion(&s.done);
	set_fifo(current, 0);

	KTEST_EXPECT(t, ts[0] && ts[1] && ts[2]);
	KTEST_EXPECT_EQ(t, s.boost_seen, fifo_prio(30));
	KTEST_EXPECT(t, ev_pos(&s, EV_HIGH_TRY) < ev_pos(&s, EV_LOW_RELEASED));
	KTEST_EXPECT(t, ev_pos(&s, EV_HIGH_GOT) >= 0);
	KTEST_EXPECT(t, ev_pos(&s, EV_HIGH_GOT) < ev_pos(&s, EV_MID_START));
	if (ts[0])
		KTEST_EXPECT_EQ(t, ts[0]->prio, fifo_prio(10));
	KTEST_EXPECT(t, !rt_mutex_is_locked(&s.l1));
	stop_all(ts, 3);
}

/* Chain: low holds l2; mid holds l1 and blocks on l2; high blocks on l1. */

int chain_low(void *arg)
{
	auto *s = (struct scenario *)arg;
	rt_mutex_lock(&s->l2);
	complete(&s->ready);
	/* Mid blocked on l2 once this task runs at mid's priority. */
	spin_until_prio(fifo_prio(20));
	complete(&s->ready);
	spin_until_prio(s->want_prio);
	s->boost_seen = current->prio;
	ev(s, EV_LOW_RELEASED);
	rt_mutex_unlock(&s->l2);
	return actor_done(s);
}

int chain_mid(void *arg)
{
	auto *s = (struct scenario *)arg;
	rt_mutex_lock(&s->l1);
	rt_mutex_lock(&s->l2);
	rt_mutex_unlock(&s->l2);
	rt_mutex_unlock(&s->l1);
	return actor_done(s);
}

int chain_high(void *arg)
{
	auto *s = (struct scenario *)arg;
	ev(s, EV_HIGH_TRY);
	rt_mutex_lock(&s->l1);
	ev(s, EV_HIGH_GOT);
	rt_mutex_unlock(&s->l1);
	return actor_done(s);
}

void chain_of_two_locks_boosts_through(struct ktest *t)
{
	static struct scenario s;
	struct task_struct *ts[3] = {};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	init_scenario(&s, 3);
	s.want_prio = fifo_prio(30);
	set_fifo(current, 90);

	/*
	 * All three exist before low starts spinning: made later, each would
	 * wait for kthreadd, a normal task, to get the processor from a
	 * spinning real-time actor.
	 */
	ts[0] = make_actor(chain_low, &s, 10, "rtm-clow");
	ts[1] = make_actor(chain_mid, &s, 20, "rtm-cmid");
	ts[2] = make_actor(chain_high, &s, 30, "rtm-chigh");
	wake_actor(ts[0]);
	wait_for_completion(&s.ready);
	reinit_completion(&s.ready);
	wake_actor(ts[1]);
	wait_for_completion(&s.ready);
	/* Now mid is blocked on l2 while holding l1: high's boost must walk the chain. */
	wake_actor(ts[2]);
	wait_for_completion(&s.done);
	set_fifo(current, 0);

	KTEST_EXPECT(t, ts[0] && ts[1] && ts[2]);
	KTEST_EXPECT_EQ(t, s.boost_seen, fifo_prio(30));
	KTEST_EXPECT(t, ev_pos(&s, EV_HIGH_GOT) > ev_pos(&s, EV_LOW_RELEASED));
	if (ts[0] && ts[1]) {
		KTEST_EXPECT_EQ(t, ts[0]->prio, fifo_prio(10));
		KTEST_EXPECT_EQ(t, ts[1]->prio, fifo_prio(20));
	}
	stop_all(ts, 3);
}

/* ABBA: a holds l1 and wants l2; b holds l2 and wants l1; the full walk reports the cycle. */

int abba_a(void *arg)
{
	auto *s = (struct scenario *)arg;
	rt_mutex_lock(&s->l1);
	s->ret_a = rt_mutex_slowlock(&s->l2, TASK_UNINTERRUPTIBLE, nullptr,
				     RT_MUTEX_FULL_CHAINWALK, nullptr);
	if (!s->ret_a)
		rt_mutex_unlock(&s->l2);
	rt_mutex_unlock(&s->l1);
	return actor_done(s);
}

int abba_b(void *arg)
{
	auto *s = (struct scenario *)arg;
	rt_mutex_lock(&s->l2);
	complete(&s->ready);
	/* Runs on only once a, of higher priority, blocked on l2 and boosted this task. */
	s->ret_b = rt_mutex_slowlock(&s->l1, TASK_UNINTERRUPTIBLE, nullptr,
				     RT_MUTEX_FULL_CHAINWALK, nullptr);
	if (!s->ret_b)
		rt_mutex_unlock(&s->l1);
	rt_mutex_unlock(&s->l2);
	return actor_done(s);
}

void abba_cycle_returns_edeadlk(struct ktest *t)
{
	static struct scenario s;
	struct task_struct *ts[2] = {};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ktest_threads::OnBootCpu one_cpu;
	init_scenario(&s, 2);
	set_fifo(current, 90);
	ts[1] = make_actor(abba_b, &s, 10, "rtm-b");
	ts[0] = make_actor(abba_a, &s, 20, "rtm-a");
	for (struct task_struct *p : ts)
		if (p)
			ktest_threads::OnBootCpu::pin(p);
	wake_actor(ts[1]);
	wait_for_completion(&s.ready);
	wake_actor(ts[0]);
	wait_for_completion(&s.done);
	set_fifo(current, 0);
	stop_all(ts, 2);

	KTEST_ASSERT(t, ts[0] && ts[1]);
	KTEST_EXPECT_EQ(t, s.ret_b, -EDEADLK);
	KTEST_EXPECT_EQ(t, s.ret_a, 0);
	KTEST_EXPECT(t, !rt_mutex_is_locked(&s.l1));
	KTEST_EXPECT(t, !rt_mutex_is_locked(&s.l2));
}

/* An interruptible wait ends with -EINTR once a signal is pending. */

int intr_waiter(void *arg)
{
	auto *s = (struct scenario *)arg;
	complete(&s->ready);
	s->ret_a = mutex_lock_interruptible(&s->m);
	if (!s->ret_a)
		mutex_unlock(&s->m);
	/* No signal code consumes it: a pending "signal" would keep this task from sleeping. */
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	return actor_done(s);
}

void interruptible_lock_ends_on_signal(struct ktest *t)
{
	static struct scenario s;
	struct task_struct *w;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	init_scenario(&s, 1);
	mutex_lock(&s.m);
	/* Below the test task: it blocks on l1 when this task sleeps. */
	w = start_actor(intr_waiter, &s, 10, "rtm-intr");
	KTEST_ASSERT(t, w);
	set_fifo(current, 5);
	wait_for_completion(&s.ready);
	/* Let the waiter queue itself: it is boosting this task once it waits. */
	spin_until_prio(fifo_prio(10));
	KTEST_EXPECT(t, rt_mutex_has_waiters(&s.m.lock));

	set_tsk_thread_flag(w, TIF_SIGPENDING);
	wake_up_state(w, TASK_INTERRUPTIBLE);
	wait_for_completion(&s.done);

	KTEST_EXPECT_EQ(t, s.ret_a, -EINTR);
	KTEST_EXPECT(t, !rt_mutex_has_waiters(&s.m.lock));
	KTEST_EXPECT_EQ(t, rt_mutex_owner(&s.m.lock), current);
	KTEST_EXPECT_EQ(t, current->prio, fifo_prio(5));
	mutex_unlock(&s.m);
	set_fifo(current, 0);
	kthread_stop(w);
}

/*
 * The in-line mutex turns leave a held mutex to the calls: a second taker
 * sleeps as a waiter, and the holder's in-line release, finding the waiter,
 * hands the mutex over instead of clearing its owner.
 */

int inline_waiter(void *arg)
{
	auto *s = (struct scenario *)arg;
	complete(&s->ready);
	mutex_lock_member(s, m);
	s->ret_a = rt_mutex_owner(&s->m.lock) == current;
	mutex_unlock_member(s, m);
	return actor_done(s);
}

void inline_mutex_turns_hand_over_to_a_waiter(struct ktest *t)
{
	static struct scenario s;
	struct task_struct *w;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	init_scenario(&s, 1);
	mutex_lock_member(&s, m);
	KTEST_EXPECT_EQ(t, rt_mutex_owner(&s.m.lock), current);
	w = start_actor(inline_waiter, &s, 10, "rtm-inline");
	KTEST_ASSERT(t, w);
	set_fifo(current, 5);
	wait_for_completion(&s.ready);
	/* The waiter has queued itself once it boosts this task. */
	spin_until_prio(fifo_prio(10));
	KTEST_EXPECT(t, rt_mutex_has_waiters(&s.m.lock));
	mutex_unlock_member(&s, m);
	wait_for_completion(&s.done);

	KTEST_EXPECT_EQ(t, s.ret_a, 1);
	KTEST_EXPECT(t, !rt_mutex_has_waiters(&s.m.lock));
	KTEST_EXPECT(t, !rt_mutex_owner(&s.m.lock));
	KTEST_EXPECT_EQ(t, current->prio, fifo_prio(5));
	set_fifo(current, 0);
	kthread_stop(w);
}

/* A sleeping-spinlock holder is preemptible: a higher task runs while it holds the lock. */

int spin_holder(void *arg)
{
	auto *s = (struct scenario *)arg;
	__rt_spin_lock(&s->l1);
	ev(s, EV_LOW_LOCKED);
	complete(&s->ready);
	u64 end = local_clock() + SPIN_LIMIT_NS;
	while (ev_pos(s, EV_OTHER_RAN) < 0 && local_clock() < end)
		cpu_relax();
	ev(s, EV_LOW_RELEASED);
	__rt_spin_unlock(&s->l1);
	migrate_enable();
	return actor_done(s);
}

int spin_other(void *arg)
{
	auto *s = (struct scenario *)arg;
	ev(s, EV_OTHER_RAN);
	return actor_done(s);
}

void sleeping_spinlock_holder_is_preemptible(struct ktest *t)
{
	static struct scenario s;
	struct task_struct *ts[2] = {};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	init_scenario(&s, 2);
	set_fifo(current, 90);
	ts[0] = make_actor(spin_holder, &s, 10, "rtm-sholder");
	ts[1] = make_actor(spin_other, &s, 20, "rtm-sother");
	wake_actor(ts[0]);
	wait_for_completion(&s.ready);
	wake_actor(ts[1]);
	wait_for_completion(&s.done);
	set_fifo(current, 0);

	KTEST_EXPECT(t, ts[0] && ts[1]);
	KTEST_EXPECT(t, ev_pos(&s, EV_OTHER_RAN) >= 0);
	KTEST_EXPECT(t, ev_pos(&s, EV_OTHER_RAN) < ev_pos(&s, EV_LOW_RELEASED));
	if (ts[0])
		KTEST_EXPECT_EQ(t, ts[0]->migrate_disable, 0);
	stop_all(ts, 2);
}

/*
 * The saved-state protocol: a task about to wait for an event (state
 * interruptible) that blocks on a sleeping spinlock keeps that state aside.
 * The event's wake-up during the lock wait (interruptible mask) is kept as
 * a running saved state without ending the wait; an ordinary wake-up ends
 * the sleep, the task sleeps on the lock again, and also ends running;
 * without either the task leaves the lock in the state it had.
 */
struct saved_state_scene {
	spinlock_t lock;
	struct completion done;
	long state_after;
};

int saved_state_waiter(void *arg)
{
	auto *s = (struct saved_state_scene *)arg;
	set_current_state(TASK_INTERRUPTIBLE);
	spin_lock(&s->lock);
	s->state_after = current->state;
	spin_unlock(&s->lock);
	__set_current_state(TASK_RUNNING);
	complete(&s->done);
	return park_until_stopped();
}

void sleeping_spinlock_keeps_the_wait_state(struct ktest *t)
{
	static struct saved_state_scene s;
	static const struct {
		const char *name;
		int wake; /* 0 none, 1 the event's (interruptible), 2 an ordinary one */
		long state_after;
	} cases[] = {
		{ "no wake-up", 0, TASK_INTERRUPTIBLE },
		{ "event wake-up while blocked", 1, TASK_RUNNING },
		{ "ordinary wake-up while blocked", 2, TASK_RUNNING },
	};

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	ktest_threads::OnBootCpu one_cpu;
	for (const auto &c : cases) {
		s.state_after = -1;
		spin_lock_init(&s.lock);
		init_completion(&s.done);
		spin_lock(&s.lock);
		struct task_struct *w = kthread_create(saved_state_waiter, &s, "rtm-saved");
		KTEST_ASSERT(t, !IS_ERR(w));
		ktest_threads::OnBootCpu::pin(w);
		wake_up_process(w);
		auto blocked = [&] { return rt_mutex_has_waiters(&s.lock.lock) && ktest_threads::is_asleep(w); };
		KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until(blocked), true);
		KTEST_CASE_EQ(t, c.name, w->state, TASK_UNINTERRUPTIBLE);
		KTEST_CASE_EQ(t, c.name, w->saved_state, TASK_INTERRUPTIBLE);
		if (c.wake == 1) {
			KTEST_CASE_EQ(t, c.name, wake_up_state(w, TASK_INTERRUPTIBLE), 1);
			/* Still asleep on the lock. */
			KTEST_CASE_EQ(t, c.name, ktest_threads::is_asleep(w), true);
		} else if (c.wake == 2) {
			KTEST_CASE_EQ(t, c.name, wake_up_process(w), 1);
			/* Back to sleep on the lock, which this task still holds. */
			KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until(blocked), true);
			KTEST_CASE_EQ(t, c.name, w->state, TASK_UNINTERRUPTIBLE);
		}
		KTEST_CASE_EQ(t, c.name, rt_mutex_owner(&s.lock.lock) == current, true);
		if (c.wake)
			KTEST_CASE_EQ(t, c.name, w->saved_state, TASK_RUNNING);
		spin_unlock(&s.lock);
		wait_for_completion(&s.done);
		KTEST_CASE_EQ(t, c.name, s.state_after, c.state_after);
		KTEST_CASE_EQ(t, c.name, w->saved_state, TASK_RUNNING);
		kthread_stop(w);
	}
}

/* Single-task cases. */

/*
 * The rwlock's owner nests read holds, pinned once for the outermost; a
 * writer's read trylock fails; the trylock forms report no interrupt state;
 * the decrement that takes the lock only for the last reference.
 */
void sleeping_lock_forms(struct ktest *t)
{
	static DEFINE_RWLOCK(rw);
	static DEFINE_SPINLOCK(sl);
	struct task_struct *p = current;
	const int pins = p->migrate_disable;

	for (int i = 0; i < 3; i++)
		read_lock(&rw);
	KTEST_EXPECT_EQ(t, rw.read_depth, 3);
	KTEST_EXPECT_EQ(t, p->migrate_disable, pins + 1);
	read_unlock(&rw);
	read_unlock(&rw);
	KTEST_EXPECT_EQ(t, rt_mutex_owner(&rw.lock), current);
	KTEST_EXPECT_EQ(t, p->migrate_disable, pins + 1);
	read_unlock(&rw);
	KTEST_EXPECT(t, !rt_mutex_is_locked(&rw.lock));
	KTEST_EXPECT_EQ(t, rw.read_depth, 0);
	KTEST_EXPECT_EQ(t, p->migrate_disable, pins);

	write_lock(&rw);
	KTEST_EXPECT_EQ(t, read_trylock(&rw), 0);
	KTEST_EXPECT_EQ(t, rw.read_depth, 0);
	KTEST_EXPECT_EQ(t, rt_mutex_owner(&rw.lock), current);
	KTEST_EXPECT_EQ(t, p->migrate_disable, pins + 1);
	/* Read holds inside the write hold: their release leaves the writer holding it. */
	read_lock(&rw);
	read_lock(&rw);
	KTEST_EXPECT_EQ(t, read_trylock(&rw), 0);
	read_unlock(&rw);
	read_unlock(&rw);
	KTEST_EXPECT_EQ(t, rt_mutex_owner(&rw.lock), current);
	KTEST_EXPECT_EQ(t, rw.read_depth, 0);
	KTEST_EXPECT_EQ(t, p->migrate_disable, pins + 1);
	write_unlock(&rw);
	KTEST_EXPECT(t, !rt_mutex_is_locked(&rw.lock));
	KTEST_EXPECT_EQ(t, p->migrate_disable, pins);

	unsigned long flags = ~0UL;
	KTEST_EXPECT_EQ(t, spin_trylock_irqsave(&sl, flags), 1);
	KTEST_EXPECT_EQ(t, flags, 0UL);
	spin_unlock_irqrestore(&sl, flags);
	if (current != &init_task) {
		/* Held by another task: refused, flags 0 all the same, no pin left. */
		sl.lock.owner = &init_task;
		flags = ~0UL;
		KTEST_EXPECT_EQ(t, spin_trylock_irqsave(&sl, flags), 0);
		KTEST_EXPECT_EQ(t, flags, 0UL);
		KTEST_EXPECT_EQ(t, p->migrate_disable, pins);
		sl.lock.owner = nullptr;
	}

	atomic_t cnt;
	atomic_set(&cnt, 2);
	KTEST_EXPECT_EQ(t, atomic_dec_and_spin_lock(&cnt, &sl), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&cnt), 1);
	KTEST_EXPECT(t, !rt_mutex_is_locked(&sl.lock));
	KTEST_EXPECT_EQ(t, atomic_dec_and_spin_lock(&cnt, &sl), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&cnt), 0);
	KTEST_EXPECT_EQ(t, rt_mutex_owner(&sl.lock), current);
	spin_unlock(&sl);
	KTEST_EXPECT_EQ(t, p->migrate_disable, pins);
}


void trylock_semantics(struct ktest *t)
{
	struct rt_mutex m;
	rt_mutex_init(&m);

	KTEST_EXPECT_EQ(t, rt_mutex_trylock(&m), 1);
	KTEST_EXPECT_EQ(t, rt_mutex_owner(&m), current);
	/* Not recursive: the owner's second try fails and changes nothing. */
	KTEST_EXPECT_EQ(t, rt_mutex_trylock(&m), 0);
	KTEST_EXPECT_EQ(t, rt_mutex_owner(&m), current);
	rt_mutex_unlock(&m);
	KTEST_EXPECT(t, !rt_mutex_is_locked(&m));

	/* Held by another task. */
	m.owner = &init_task == current ? nullptr : &init_task;
	if (m.owner) {
		KTEST_EXPECT_EQ(t, rt_mutex_trylock(&m), 0);
		KTEST_EXPECT_EQ(t, rt_mutex_owner(&m), &init_task);
		m.owner = nullptr;
	}

	/* A stale has-waiters bit with nobody queued: trylock takes it and clears the bit. */
	m.owner = (struct task_struct *)RT_MUTEX_HAS_WAITERS;
	KTEST_EXPECT_EQ(t, rt_mutex_trylock(&m), 1);
	KTEST_EXPECT_EQ(t, (unsigned long)m.owner, (unsigned long)current);
	rt_mutex_unlock(&m);
	KTEST_EXPECT_EQ(t, (unsigned long)m.owner, 0UL);
}

void mutex_counter_and_trylock(struct ktest *t)
{
	struct mutex m;
	atomic_t cnt;

	mutex_init(&m);
	KTEST_EXPECT_EQ(t, mutex_trylock(&m), 1);
	KTEST_EXPECT(t, mutex_is_locked(&m));
	KTEST_EXPECT_EQ(t, mutex_trylock(&m), 0);
	mutex_unlock(&m);
	KTEST_EXPECT(t, !mutex_is_locked(&m));

	/* Not the last reference: dropped without the mutex. */
	atomic_set(&cnt, 2);
	KTEST_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&cnt), 1);
	KTEST_EXPECT(t, !mutex_is_locked(&m));
	/* The last one: returns holding the mutex. */
	KTEST_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&cnt), 0);
	KTEST_EXPECT_EQ(t, rt_mutex_owner(&m.lock), current);
	mutex_unlock(&m);
}

void ww_mutex_stamp_rules(struct ktest *t)
{
	struct ww_mutex a, b;
	struct ww_acquire_ctx older, younger;

	ww_mutex_init(&a);
	ww_mutex_init(&b);
	ww_acquire_init(&older, current, 1);
	ww_acquire_init(&younger, current, 2);

	KTEST_EXPECT_EQ(t, ww_mutex_lock(&a, &younger), 0);
	KTEST_EXPECT_EQ(t, younger.acquired, 1U);
	KTEST_EXPECT(t, a.ctx == &younger);
	/* The same context again: already held. */
	KTEST_EXPECT_EQ(t, ww_mutex_lock(&a, &younger), -EALREADY);

	/* A younger context holding another lock backs off from an older holder. */
	KTEST_EXPECT_EQ(t, ww_mutex_lock(&b, &older), 0);
	KTEST_EXPECT_EQ(t, ww_mutex_lock(&b, &younger), -EDEADLK);
	KTEST_EXPECT(t, !rt_mutex_has_waiters(&b.base.lock));

	ww_mutex_unlock(&b);
	KTEST_EXPECT_EQ(t, older.acquired, 0U);
	KTEST_EXPECT(t, b.ctx == nullptr);
	ww_mutex_unlock(&a);
	KTEST_EXPECT_EQ(t, younger.acquired, 0U);
	KTEST_EXPECT(t, !rt_mutex_is_locked(&a.base.lock));
}

void waiter_order(struct ktest *t)
{
	struct rt_mutex_waiter a = {}, b = {};
	static const struct {
		int pa; u64 da; int pb; u64 db; bool less; bool equal;
	} cases[] = {
		{ 10, 0, 20, 0, true, false },
		{ 20, 0, 10, 0, false, false },
		{ 120, 5, 120, 1, false, true },          /* deadlines matter only for deadline prio */
		{ -1, 100, -1, 200, true, false },
		{ -1, 200, -1, 100, false, false },
		{ -1, 7, -1, 7, false, true },
		{ -1, ~0ULL - 5, -1, 10, true, false },    /* wrap-around: ~0-5 is before 10 */
		{ -1, 10, 0, 0, true, false },             /* deadline before real-time */
	};

	for (const auto &c : cases) {
		a.prio = c.pa; a.deadline = c.da;
		b.prio = c.pb; b.deadline = c.db;
		KTEST_EXPECT_EQ(t, rt_mutex_waiter_less(&a, &b), c.less);
		KTEST_EXPECT_EQ(t, rt_mutex_waiter_equal(&a, &b), c.equal);
	}
}

void steal_rules(struct ktest *t)
{
	struct rt_mutex m;
	struct rt_mutex_waiter top, cand;
	static const struct {
		int task_rtprio; int top_prio_delta; int mode; bool pass;
	} cases[] = {
		/* normal task, equal priority: only the lateral mode steals */
		{ 0, 0, STEAL_NORMAL, false },
		{ 0, 0, STEAL_LATERAL, true },
		/* better than the top waiter: steals in both modes */
		{ 0, 1, STEAL_NORMAL, true },
		{ 0, 1, STEAL_LATERAL, true },
		/* worse: never */
		{ 0, -1, STEAL_LATERAL, false },
		/* real-time task of equal priority never steals laterally */
		{ 50, 0, STEAL_LATERAL, false },
		{ 50, 1, STEAL_LATERAL, true },
	};

	if (!threads_usable())
		KTEST_SKIP(t, "needs the scheduler");
	for (const auto &c : cases) {
		set_fifo(current, c.task_rtprio);
		rt_mutex_init(&m);
		rt_mutex_init_waiter(&top, false);
		rt_mutex_init_waiter(&cand, true);
		top.lock = &m;
		top.prio = current->prio + c.top_prio_delta;
		rb_link_node(&top.tree_entry, nullptr, &m.waiters.rb_node);
		rb_insert_color(&top.tree_entry, &m.waiters);
		m.waiters_leftmost = &top.tree_entry;
		cand.task = current;
		cand.prio = current->prio;
		cand.lock = &m;
		KTEST_EXPECT_EQ(t, rt_mutex_steal(&m, &cand, c.mode), c.pass);
	}
	set_fifo(current, 0);
}

void rwsem_counter_states(struct ktest *t)
{
	struct rw_semaphore sem;
	init_rwsem(&sem);

	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&sem.readers), READER_BIAS);
	down_write(&sem);
	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&sem.readers), WRITER_BIAS);
	KTEST_EXPECT_EQ(t, down_read_trylock(&sem), 0);
	downgrade_write(&sem);
	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&sem.readers), READER_BIAS + 1);
	KTEST_EXPECT(t, !rt_mutex_is_locked(&sem.rtmutex));
	up_read(&sem);
	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&sem.readers), READER_BIAS);

	/* One active reader: a write trylock fails and puts everything back. */
	down_read(&sem);
	KTEST_EXPECT_EQ(t, down_write_trylock(&sem), 0);
	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&sem.readers), READER_BIAS + 1);
	KTEST_EXPECT(t, !rt_mutex_is_locked(&sem.rtmutex));
	up_read(&sem);

	KTEST_EXPECT_EQ(t, down_write_trylock(&sem), 1);
	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&sem.readers), WRITER_BIAS);
	up_write(&sem);
	KTEST_EXPECT_EQ(t, (unsigned int)atomic_read(&sem.readers), READER_BIAS);
	KTEST_EXPECT_EQ(t, down_write_killable(&sem), 0);
	up_write(&sem);
}

/*
 * An rw-semaphore writer draining real readers: a reader arriving while
 * it waits is admitted and counted with the others, the writer gets in
 * only when the last of them leaves; a killable writer ended by SIGKILL
 * while it waits puts the reader bias back and lets the rt_mutex go, and
 * the readers inside keep their count.
 */
struct rw_writer {
	struct rw_semaphore *sem;
	bool killable;
	int ret;
	bool holding;
	bool done;
	struct completion release;
};

int rw_writer_fn(void *arg)
{
	auto *w = static_cast<struct rw_writer *>(arg);

	if (w->killable) {
		w->ret = down_write_killable(w->sem);
		/* No signal code consumes the kill: a pending one would keep this task from sleeping. */
		sigdelset(&current->pending.signal, SIGKILL);
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
	} else {
		down_write(w->sem);
		w->ret = 0;
	}
	if (!w->ret) {
		WRITE_ONCE(w->holding, true);
		wait_for_completion(&w->release);
		WRITE_ONCE(w->holding, false);
		up_write(w->sem);
	}
	ktest_threads::set_done(w->done);
	return ktest_threads::park_until_stopped();
}

unsigned int rw_word(struct rw_semaphore *sem)
{
	return (unsigned int)atomic_read(&sem->readers);
}

struct task_struct *start_rw_writer(struct rw_writer *w, struct rw_semaphore *sem, bool killable)
{
	w->sem = sem;
	w->killable = killable;
	w->ret = 1;
	w->holding = false;
	w->done = false;
	init_completion(&w->release);
	struct task_struct *p = kthread_run(rw_writer_fn, w, "rwsem_wr");
	return IS_ERR(p) ? nullptr : p;
}

void rwsem_writer_drains_real_readers(struct ktest *t)
{
	using ktest_threads::is_asleep;
	using ktest_threads::is_done;
	using ktest_threads::yield_until;
	static struct rw_semaphore sem;
	static struct rw_writer w;
	struct task_struct *p;

	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");

	/* Two readers in, a writer waiting for them: a third reader is admitted. */
	init_rwsem(&sem);
	down_read(&sem);
	down_read(&sem);
	p = start_rw_writer(&w, &sem, false);
	KTEST_ASSERT(t, p);
	KTEST_EXPECT(t, yield_until([&] { return is_asleep(p) && rw_word(&sem) == 2; }));
	down_read(&sem);
	KTEST_EXPECT_EQ(t, rw_word(&sem), 3U);
	KTEST_EXPECT(t, !READ_ONCE(w.holding));
	up_read(&sem);
	up_read(&sem);
	KTEST_EXPECT_EQ(t, rw_word(&sem), 1U);
	for (int i = 0; i < 20; i++)
		yield();
	KTEST_EXPECT(t, !READ_ONCE(w.holding));
	/* The last one out wakes the writer, which then holds the semaphore alone. */
	up_read(&sem);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(w.holding); }));
	KTEST_EXPECT_EQ(t, rw_word(&sem), WRITER_BIAS);
	KTEST_EXPECT_EQ(t, down_read_trylock(&sem), 0);
	complete(&w.release);
	KTEST_EXPECT(t, yield_until([&] { return is_done(w.done); }));
	KTEST_EXPECT_EQ(t, rw_word(&sem), READER_BIAS);
	KTEST_EXPECT(t, !rt_mutex_is_locked(&sem.rtmutex));
	kthread_stop(p);

	/* A killable writer waiting for two readers, killed: they stay in, counted. */
	init_rwsem(&sem);
	down_read(&sem);
	down_read(&sem);
	p = start_rw_writer(&w, &sem, true);
	KTEST_ASSERT(t, p);
	KTEST_EXPECT(t, yield_until([&] { return is_asleep(p) && rw_word(&sem) == 2; }));
	sigaddset(&p->pending.signal, SIGKILL);
	set_tsk_thread_flag(p, TIF_SIGPENDING);
	wake_up_state(p, TASK_WAKEKILL);
	KTEST_EXPECT(t, yield_until([&] { return is_done(w.done); }));
	KTEST_EXPECT_EQ(t, w.ret, -EINTR);
	KTEST_EXPECT_EQ(t, rw_word(&sem), READER_BIAS + 2);
	KTEST_EXPECT(t, !rt_mutex_is_locked(&sem.rtmutex));
	/* Open to readers again, and the two inside leave as usual. */
	KTEST_EXPECT_EQ(t, down_read_trylock(&sem), 1);
	up_read(&sem);
	up_read(&sem);
	up_read(&sem);
	KTEST_EXPECT_EQ(t, rw_word(&sem), READER_BIAS);
	KTEST_EXPECT_EQ(t, down_write_trylock(&sem), 1);
	up_write(&sem);
	kthread_stop(p);
}

void migrate_disable_nesting(struct ktest *t)
{
	struct task_struct *p = current;
	unsigned long flags;

	KTEST_ASSERT(t, p->migrate_disable == 0);
	migrate_disable();
	migrate_disable();
	KTEST_EXPECT_EQ(t, p->migrate_disable, 2);
	migrate_enable();
	KTEST_EXPECT_EQ(t, p->migrate_disable, 1);

	/* Atomic context only counts. */
	local_irq_save(flags);
	migrate_disable();
	KTEST_EXPECT_EQ(t, p->migrate_disable_atomic, 1);
	KTEST_EXPECT_EQ(t, p->migrate_disable, 1);
	migrate_enable();
	KTEST_EXPECT_EQ(t, p->migrate_disable_atomic, 0);
	local_irq_restore(flags);

	migrate_enable();
	KTEST_EXPECT_EQ(t, p->migrate_disable, 0);
}

/*
 * A lazy reschedule request waits while the task holds a sleeping
 * spinlock (its lazy count is raised) and is acted on when the last pin
 * goes: the request's flag is cleared by the switch that serves it.
 */
void lazy_request_waits_for_the_last_unlock(struct ktest *t)
{
	static DEFINE_SPINLOCK(outer);
	static DEFINE_SPINLOCK(inner);
	static const struct {
		const char *name;
		int locks;         /* sleeping spinlocks held, nested */
		bool pinned_first; /* a migrate_disable() taken before them */
		bool lazy_first;   /* the lazy count raised before them (no pin) */
	} cases[] = {
		{ "one lock", 1, false, false },
		{ "two nested locks", 2, false, false },
		{ "a lock inside a pinned section", 1, true, false },
		{ "a lock inside a lazy-disabled section", 1, false, true },
	};
	struct task_struct *p = current;

	auto switches = [p]() { return p->nvcsw + p->nivcsw; };

	KTEST_ASSERT(t, p->migrate_disable == 0 && p->thread_info.preempt_lazy_count == 0);
	for (const auto &c : cases) {
		/*
		 * An immediate request (a woken real-time thread) may preempt the
		 * task while it holds the locks, which serves the lazy request
		 * too: such a round proves nothing and is run again.
		 */
		bool held[3] = {}, after = true;
		int attempt;
		for (attempt = 0; attempt < 20; attempt++) {
			const unsigned long before = switches();
			if (c.pinned_first)
				migrate_disable();
			if (c.lazy_first)
				preempt_lazy_disable();
			spin_lock(&outer);
			if (c.locks == 2)
				spin_lock(&inner);
			set_tsk_thread_flag(p, TIF_NEED_RESCHED_LAZY);
			/* An enable with the lazy count raised leaves the request pending. */
			preempt_disable();
			preempt_enable();
			held[0] = test_tsk_need_resched_lazy(p);
			held[1] = true;
			if (c.locks == 2) {
				spin_unlock(&inner);
				held[1] = test_tsk_need_resched_lazy(p);
			}
			held[2] = true;
			if (c.pinned_first || c.lazy_first) {
				/* The lock goes; the outer pin or the lazy count still holds the request off. */
				spin_unlock(&outer);
				held[2] = test_tsk_need_resched_lazy(p);
			}
			const bool undisturbed = switches() == before;
			if (c.pinned_first)
				migrate_enable();
			else if (c.lazy_first)
				preempt_lazy_enable();
			else
				spin_unlock(&outer);
			after = test_tsk_need_resched_lazy(p);
			if (undisturbed)
				break;
		}
		KTEST_CASE_EQ(t, c.name, attempt < 20, true);
		KTEST_CASE_EQ(t, c.name, held[0], true);
		KTEST_CASE_EQ(t, c.name, held[1], true);
		KTEST_CASE_EQ(t, c.name, held[2], true);
		KTEST_CASE_EQ(t, c.name, after, false);
		KTEST_CASE_EQ(t, c.name, p->migrate_disable, 0);
		KTEST_CASE_EQ(t, c.name, p->thread_info.preempt_lazy_count, 0);
	}
}

void affinity_mask_checks(struct ktest *t)
{
	struct task_struct *p = current;
	struct cpumask saved, none, same;

	if (!threads_usable())
		KTEST_SKIP(t, "needs the scheduler");
	cpumask_copy(&saved, &p->cpus_allowed);
	cpumask_copy(&same, &saved);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &same), 0);

	/* Only processors that are not online: refused, nothing changes. */
	cpumask_clear(&none);
	cpumask_set_cpu(nr_cpu_ids < NR_CPUS ? nr_cpu_ids : NR_CPUS - 1, &none);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &none), -EINVAL);
	KTEST_EXPECT(t, cpumask_equal(&p->cpus_allowed, &saved));

	/*
	 * Pinned: the new mask (the present one with an offline processor
	 * added or taken away) is recorded at once and reaches the class only
	 * at migrate_enable.
	 */
	struct cpumask other;
	cpumask_xor(&other, &saved, &none);
	int nr_before = p->nr_cpus_allowed;
	migrate_disable();
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &other), 0);
	KTEST_EXPECT(t, cpumask_equal(&p->cpus_allowed, &other));
	KTEST_EXPECT_EQ(t, p->migrate_disable_update, 1);
	KTEST_EXPECT_EQ(t, p->nr_cpus_allowed, nr_before);
	migrate_enable();
	KTEST_EXPECT_EQ(t, p->migrate_disable_update, 0);
	KTEST_EXPECT_EQ(t, p->nr_cpus_allowed, (int)cpumask_weight(&other));

	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &saved), 0);
	KTEST_EXPECT(t, cpumask_equal(&p->cpus_allowed, &saved));

	/* The system-call layer: lookup, length checks, the mask read back. */
	struct cpumask out;
	KTEST_EXPECT_EQ(t, sched_setaffinity(0, &saved), 0);
	KTEST_EXPECT_EQ(t, sched_getaffinity(0, &out), 0);
	struct cpumask want;
	cpumask_and(&want, &saved, cpu_active_mask);
	KTEST_EXPECT(t, cpumask_equal(&out, &want));
	KTEST_EXPECT_EQ(t, sched_setaffinity(0, &none), -EINVAL);
	KTEST_EXPECT_EQ(t, sched_getaffinity(0x7ffffff0, &out), -ESRCH);
	KTEST_EXPECT_EQ(t, sys_sched_getaffinity(0, 4, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_sched_getaffinity(0, 0, nullptr), -EINVAL);
}

void lock_text_range(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_lock_functions((unsigned long)_raw_spin_lock_irqsave), 1);
	KTEST_EXPECT_EQ(t, in_lock_functions((unsigned long)__rt_spin_lock), 1);
	KTEST_EXPECT_EQ(t, in_lock_functions((unsigned long)_mutex_lock), 1);
	KTEST_EXPECT_EQ(t, in_lock_functions((unsigned long)queued_spin_unlock_wait), 0);
	KTEST_EXPECT_EQ(t, in_lock_functions((unsigned long)rt_mutex_lock), 0);
}

/*
 * The interrupt-saving raw turns, out of line and in line: from either
 * interrupt state, the lock held with interrupts off and one more level of
 * preemption disabled, the state found returned and put back, the count
 * back where it was. The entry point records no disabling site (its caller
 * is what an atomic-sleep report wants); the in-line turn records its
 * caller's own site, outside the lock text.
 */
struct raw_irqsave_turn {
	const char *what;
	unsigned long (*lock)(raw_spinlock_t *l);
	void (*unlock)(raw_spinlock_t *l, unsigned long flags);
	bool in_line;
};

noinline unsigned long raw_irqsave_inline_lock(raw_spinlock_t *l)
{
	unsigned long flags;
	raw_spin_lock_irqsave_inline(l, flags);
	return flags;
}

noinline void raw_irqsave_inline_unlock(raw_spinlock_t *l, unsigned long flags)
{
	raw_spin_unlock_irqrestore_inline(l, flags);
}

void raw_irqsave_turns_in_and_out_of_line(struct ktest *t)
{
	const struct raw_irqsave_turn turns[] = {
		{ "entry points", _raw_spin_lock_irqsave, _raw_spin_unlock_irqrestore, false },
		{ "in line", raw_irqsave_inline_lock, raw_irqsave_inline_unlock, true },
	};
	raw_spinlock_t lock;
	raw_spin_lock_init(&lock);

	for (const auto &turn : turns) {
		for (int irqs_off_before = 0; irqs_off_before < 2; irqs_off_before++) {
			unsigned long outer;
			local_irq_save(outer);
			if (!irqs_off_before)
				local_irq_enable();
			else
				local_irq_disable();
			unsigned long found;
			local_save_flags(found);
			int count = preempt_count();

			unsigned long flags = turn.lock(&lock);
			/* The interrupt state; the arithmetic flags differ from read to read. */
			KTEST_CASE_EQ(t, turn.what, irqs_disabled_flags(flags), irqs_disabled_flags(found));
			KTEST_CASE_EQ(t, turn.what, irqs_disabled(), true);
			KTEST_CASE_EQ(t, turn.what, raw_spin_is_locked(&lock), true);
			KTEST_CASE_EQ(t, turn.what, preempt_count(), count + 1);
			unsigned long site = current->thread_info.preempt_disable_ip;
			turn.unlock(&lock, flags);

			unsigned long after;
			local_save_flags(after);
			KTEST_CASE_EQ(t, turn.what, irqs_disabled_flags(after), irqs_disabled_flags(found));
			KTEST_CASE_EQ(t, turn.what, preempt_count(), count);
			KTEST_CASE_EQ(t, turn.what, raw_spin_is_locked(&lock), false);
			local_irq_restore(outer);
			/* A site is recorded only where preemption was enabled before. */
			if (count != 0)
				continue;
			if (!turn.in_line) {
				KTEST_CASE_EQ(t, turn.what, site, 0UL);
				continue;
			}
			unsigned long size = 0, offset = 0;
			KTEST_CASE_EQ(t, turn.what, kallsyms_lookup_size_offset(site, &size, &offset) != 0, true);
			KTEST_CASE_EQ(t, turn.what, site - offset, (unsigned long)raw_irqsave_inline_lock);
			KTEST_CASE_EQ(t, turn.what, in_lock_functions(site), 0);
		}
	}
}

/*
 * The bottom-half raw turns hold a spinning lock too: disabling bottom
 * halves only pins the task, so the lock, the try on a free lock and the
 * try on a held one must each leave preemption off exactly while the lock
 * is held, beside the one bottom-half level.
 */
void raw_bh_turns_hold_off_preemption(struct ktest *t)
{
	raw_spinlock_t lock, other;
	raw_spin_lock_init(&lock);
	raw_spin_lock_init(&other);
	struct task_struct *p = current;
	const int count = preempt_count();
	const int bh = p->softirq_nestcnt;

	raw_spin_lock_bh(&lock);
	KTEST_EXPECT(t, raw_spin_is_locked(&lock));
	KTEST_EXPECT_EQ(t, preempt_count(), count + 1);
	KTEST_EXPECT_EQ(t, p->softirq_nestcnt, bh + 1);
	/* A held lock: the try fails and takes nothing back but what it gave. */
	KTEST_EXPECT_EQ(t, raw_spin_trylock_bh(&lock), 0);
	KTEST_EXPECT_EQ(t, preempt_count(), count + 1);
	KTEST_EXPECT_EQ(t, p->softirq_nestcnt, bh + 1);
	/* A free one nested inside: one more level of each. */
	KTEST_EXPECT_EQ(t, raw_spin_trylock_bh(&other), 1);
	KTEST_EXPECT_EQ(t, preempt_count(), count + 2);
	KTEST_EXPECT_EQ(t, p->softirq_nestcnt, bh + 2);
	raw_spin_unlock_bh(&other);
	KTEST_EXPECT_EQ(t, preempt_count(), count + 1);
	raw_spin_unlock_bh(&lock);
	KTEST_EXPECT(t, !raw_spin_is_locked(&lock) && !raw_spin_is_locked(&other));
	KTEST_EXPECT_EQ(t, preempt_count(), count);
	KTEST_EXPECT_EQ(t, p->softirq_nestcnt, bh);
}

} // namespace

KTEST_SUITE(rtmutex,
	KTEST_CASE(waiter_order),
	KTEST_CASE(steal_rules),
	KTEST_CASE(trylock_semantics),
	KTEST_CASE(mutex_counter_and_trylock),
	KTEST_CASE(ww_mutex_stamp_rules),
	KTEST_CASE(rwsem_counter_states),
	KTEST_CASE(rwsem_writer_drains_real_readers),
	KTEST_CASE(migrate_disable_nesting),
	KTEST_CASE(lazy_request_waits_for_the_last_unlock),
	KTEST_CASE(affinity_mask_checks),
	KTEST_CASE(lock_text_range),
	KTEST_CASE(raw_irqsave_turns_in_and_out_of_line),
	KTEST_CASE(raw_bh_turns_hold_off_preemption),
	KTEST_CASE(inversion_boosts_the_holder),
	KTEST_CASE(chain_of_two_locks_boosts_through),
	KTEST_CASE(abba_cycle_returns_edeadlk),
	KTEST_CASE(interruptible_lock_ends_on_signal),
	KTEST_CASE(sleeping_spinlock_holder_is_preemptible),
	KTEST_CASE(inline_mutex_turns_hand_over_to_a_waiter),
	KTEST_CASE(sleeping_spinlock_keeps_the_wait_state),
	KTEST_CASE(sleeping_lock_forms));

/* Uncontended costs. */

static void bench_rt_mutex(const struct kbench *b)
{
	static struct rt_mutex m;
	constexpr int N = 100000;

	rt_mutex_init(&m);
	u64 start = kbench_clock_ns();
	for (int i = 0; i < N; i++) {
		rt_mutex_lock(&m);
		rt_mutex_unlock(&m);
	}
	kbench_report(b, "ns", (kbench_clock_ns() - start) / N);
}
KBENCH(rt_mutex_lock_unlock, bench_rt_mutex);

static void bench_spin_lock(const struct kbench *b)
{
	static DEFINE_SPINLOCK(l);
	constexpr int N = 100000;

	u64 start = kbench_clock_ns();
	for (int i = 0; i < N; i++) {
		spin_lock(&l);
		spin_unlock(&l);
	}
	kbench_report(b, "ns", (kbench_clock_ns() - start) / N);
}
KBENCH(spin_lock_unlock, bench_spin_lock);

/* Lock misuse reports: each warns by design, so the suite runs only by name. */

namespace {

void trylock_in_hardirq_is_refused(struct ktest *t)
{
	struct rt_mutex m;

	if (!ktest_named("rtmutex_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	rt_mutex_init(&m);
	preempt_count_add(HARDIRQ_OFFSET);
	int first = rt_mutex_trylock(&m);
	int second = rt_mutex_trylock(&m);
	preempt_count_sub(HARDIRQ_OFFSET);
	KTEST_EXPECT_EQ(t, first, 0);
	KTEST_EXPECT_EQ(t, second, 0);
	KTEST_EXPECT(t, !rt_mutex_is_locked(&m));
	/* Outside interrupt context it works again. */
	KTEST_EXPECT_EQ(t, rt_mutex_trylock(&m), 1);
	rt_mutex_unlock(&m);
}

void unlock_by_non_owner_is_refused(struct ktest *t)
{
	struct rt_mutex m;

	if (!ktest_named("rtmutex_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	if (current == &init_task)
		KTEST_SKIP(t, "needs a task other than the boot task");
	rt_mutex_init(&m);
	m.owner = &init_task;
	rt_mutex_unlock(&m);
	KTEST_EXPECT_EQ(t, rt_mutex_owner(&m), &init_task);
	m.owner = nullptr;
}

void destroy_of_held_lock_warns(struct ktest *t)
{
	struct rt_mutex m;

	if (!ktest_named("rtmutex_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	rt_mutex_init(&m);
	rt_mutex_lock(&m);
	rt_mutex_destroy(&m);
	KTEST_EXPECT_EQ(t, rt_mutex_owner(&m), current);
	rt_mutex_unlock(&m);
	rt_mutex_destroy(&m);
}

int depth_low(void *arg)
{
	auto *s = (struct scenario *)arg;
	rt_mutex_lock(&s->l2);
	complete(&s->ready);
	spin_until_prio(fifo_prio(20));
	complete(&s->ready);
	u64 end = local_clock() + SPIN_LIMIT_NS;
	while (ev_pos(s, EV_HIGH_GOT) < 0 && local_clock() < end)
		cpu_relax();
	s->boost_seen = current->prio;
	rt_mutex_unlock(&s->l2);
	return actor_done(s);
}

int depth_high(void *arg)
{
	auto *s = (struct scenario *)arg;
	s->ret_a = rt_mutex_slowlock(&s->l1, TASK_UNINTERRUPTIBLE, nullptr,
				     RT_MUTEX_FULL_CHAINWALK, nullptr);
	if (!s->ret_a)
		rt_mutex_unlock(&s->l1);
	ev(s, EV_HIGH_GOT);
	return actor_done(s);
}

/* A chain longer than max_lock_depth: the walk stops with -EDEADLK, later owners keep their boost. */
void depth_limit_stops_the_walk(struct ktest *t)
{
	static struct scenario s;
	struct task_struct *ts[3] = {};

	if (!ktest_named("rtmutex_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	if (!threads_usable())
		KTEST_SKIP(t, "needs kernel threads");
	init_scenario(&s, 3);
	set_fifo(current, 90);
	int saved_depth = max_lock_depth;

	ts[0] = make_actor(depth_low, &s, 10, "rtm-dlow");
	ts[1] = make_actor(chain_mid, &s, 20, "rtm-dmid");
	ts[2] = make_actor(depth_high, &s, 30, "rtm-dhigh");
	wake_actor(ts[0]);
	wait_for_completion(&s.ready);
	reinit_completion(&s.ready);
	wake_actor(ts[1]);
	wait_for_completion(&s.ready);
	/*
	 * Below every depth: the walk stops at the first owner. (0 would too,
	 * but the warning is printed only for a limit other than the last
	 * reported one, which starts as 0.)
	 */
	max_lock_depth = -1;
	wake_actor(ts[2]);
	wait_for_completion(&s.done);
	max_lock_depth = saved_depth;
	set_fifo(current, 0);

	KTEST_EXPECT(t, ts[0] && ts[1] && ts[2]);
	KTEST_EXPECT_EQ(t, s.ret_a, -EDEADLK);
	KTEST_EXPECT_EQ(t, s.boost_seen, fifo_prio(20));
	stop_all(ts, 3);
}

} // namespace

KTEST_SUITE(rtmutex_warn,
	KTEST_CASE(trylock_in_hardirq_is_refused),
	KTEST_CASE(unlock_by_non_owner_is_refused),
	KTEST_CASE(destroy_of_held_lock_warns),
	KTEST_CASE(depth_limit_stops_the_walk));
