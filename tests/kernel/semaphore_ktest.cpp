/*
 * Counting semaphores with real sleepers: units handed to waiters in
 * arrival order, the inverted try result, and waits that end without a
 * unit (signal, kill, time limit) leaving the count and the list as they
 * were.
 */
#include <varno/ktest.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/list.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/semaphore.h>
#include <varno/err.h>

namespace {

/* The signal code is not built yet: mark and clear a pending SIGKILL by hand. */
void set_sigkill(struct task_struct *p, bool on)
{
	unsigned long bit = 1UL << ((SIGKILL - 1) % _NSIG_BPW);
	if (on)
		p->pending.signal.sig[(SIGKILL - 1) / _NSIG_BPW] |= bit;
	else
		p->pending.signal.sig[(SIGKILL - 1) / _NSIG_BPW] &= ~bit;
}

struct Sleeper {
	struct semaphore *sem;
	int (*take)(struct semaphore *sem);
	int result;
	int *order;        /* shared arrival log */
	int *next_slot;
	int id;
	struct completion done;
};

int take_down(struct semaphore *sem)
{
	down(sem);
	return 0;
}

int sleeper_fn(void *arg)
{
	Sleeper *s = static_cast<Sleeper *>(arg);

	s->result = s->take(s->sem);
	if (s->order)
		s->order[(*s->next_slot)++] = s->id;
	complete(&s->done);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

size_t nr_waiters(struct semaphore *sem)
{
	size_t n = 0;
	struct list_head *pos;
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->lock, flags);
	list_for_each(pos, &sem->wait_list)
		n++;
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return n;
}

/* Lets the other threads run until sem has n sleepers (bounded, so a bug fails instead of hanging). */
bool wait_for_waiters(struct semaphore *sem, size_t n)
{
	for (int i = 0; i < 100000; i++) {
		if (nr_waiters(sem) >= n)
			return true;
		yield();
	}
	return false;
}

struct task_struct *start_sleeper(Sleeper *s, struct semaphore *sem, int (*take)(struct semaphore *),
				  int id)
{
	s->sem = sem;
	s->take = take;
	s->result = 1;
	s->id = id;
	init_completion(&s->done);
	struct task_struct *p = kthread_create(sleeper_fn, s, "sem_sleeper%d", id);
	if (IS_ERR(p))
		return nullptr;
	wake_up_process(p);
	return p;
}

void trylock_counts_units(struct ktest *t)
{
	struct semaphore sem;
	sema_init(&sem, 2);

	KTEST_EXPECT_EQ(t, down_trylock(&sem), 0);
	KTEST_EXPECT_EQ(t, down_trylock(&sem), 0);
	KTEST_EXPECT_EQ(t, down_trylock(&sem), 1);   /* none left: 1, count untouched */
	KTEST_EXPECT_EQ(t, sem.count, 0);
	up(&sem);
	KTEST_EXPECT_EQ(t, sem.count, 1);
	KTEST_EXPECT_EQ(t, down_timeout(&sem, 0), 0); /* a free unit is taken even with no time */
	KTEST_EXPECT_EQ(t, down_timeout(&sem, 0), -ETIME);
	KTEST_EXPECT_EQ(t, sem.count, 0);
	KTEST_EXPECT(t, list_empty(&sem.wait_list));
	up(&sem);
	down(&sem);                                   /* a free unit: no sleep */
	KTEST_EXPECT_EQ(t, sem.count, 0);
}

void units_go_to_sleepers_in_order(struct ktest *t)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	static Sleeper s[3];
	struct task_struct *p[3] = {};
	int order[3] = { -1, -1, -1 };
	int next = 0;

	for (int i = 0; i < 3; i++) {
		s[i].order = order;
		s[i].next_slot = &next;
		p[i] = start_sleeper(&s[i], &sem, take_down, i);
		KTEST_ASSERT(t, p[i]);
		KTEST_ASSERT(t, wait_for_waiters(&sem, (size_t)i + 1));
	}
	KTEST_EXPECT_EQ(t, sem.count, 0);

	for (int i = 0; i < 3; i++) {
		up(&sem);
		/* Handed over, not counted: no one else may take this unit meanwhile. */
		KTEST_EXPECT_EQ(t, sem.count, 0);
		KTEST_EXPECT_EQ(t, down_trylock(&sem), 1);
		wait_for_completion(&s[i].done);
	}
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, order[i], i);
	KTEST_EXPECT(t, list_empty(&sem.wait_list));
	up(&sem);
	KTEST_EXPECT_EQ(t, sem.count, 1);
	for (int i = 0; i < 3; i++)
		kthread_stop(p[i]);
}

void interrupted_waits_take_nothing(struct ktest *t)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	static Sleeper si, sk;

	/* Any signal ends an interruptible wait. */
	si.order = nullptr;
	struct task_struct *pi = start_sleeper(&si, &sem, down_interruptible, 0);
	KTEST_ASSERT(t, pi);
	KTEST_ASSERT(t, wait_for_waiters(&sem, 1));
	set_tsk_thread_flag(pi, TIF_SIGPENDING);
	wake_up_process(pi);
	wait_for_completion(&si.done);
	KTEST_EXPECT_EQ(t, si.result, -EINTR);
	clear_tsk_thread_flag(pi, TIF_SIGPENDING);
	KTEST_EXPECT(t, list_empty(&sem.wait_list));
	KTEST_EXPECT_EQ(t, sem.count, 0);

	/* A killable wait ignores other signals and ends on SIGKILL. */
	sk.order = nullptr;
	struct task_struct *pk = start_sleeper(&sk, &sem, down_killable, 1);
	KTEST_ASSERT(t, pk);
	KTEST_ASSERT(t, wait_for_waiters(&sem, 1));
	set_tsk_thread_flag(pk, TIF_SIGPENDING);
	wake_up_process(pk);
	for (int i = 0; i < 100; i++)
		yield();
	KTEST_EXPECT_EQ(t, nr_waiters(&sem), 1);
	KTEST_EXPECT_EQ(t, sk.result, 1);
	set_sigkill(pk, true);
	wake_up_process(pk);
	wait_for_completion(&sk.done);
	KTEST_EXPECT_EQ(t, sk.result, -EINTR);
	set_sigkill(pk, false);
	clear_tsk_thread_flag(pk, TIF_SIGPENDING);
	KTEST_EXPECT(t, list_empty(&sem.wait_list));
	KTEST_EXPECT_EQ(t, sem.count, 0);

	kthread_stop(pi);
	kthread_stop(pk);
}

} // namespace

KTEST_SUITE(semaphore,
	KTEST_CASE(trylock_counts_units),
	KTEST_CASE(units_go_to_sleepers_in_order),
	KTEST_CASE(interrupted_waits_take_nothing));
