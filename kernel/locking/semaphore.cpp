/*
 * Counting semaphores.
 *
 * A sleeper queues a record on its own stack and the releaser hands it the
 * unit directly (setting its up flag) rather than bumping the count, so a
 * unit can never be stolen between the wake-up and the sleeper running
 * again, and sleepers are served strictly in arrival order.
 */
#include <varno/semaphore.h>
#include <varno/lockdep.h>
#include <varno/errno.h>
#include <varno/list.h>
#include <varno/sched.h>
#include <varno/spinlock.h>

namespace {

struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	bool up;
};

bool sleep_interrupted(long state, struct task_struct *task)
{
	return signal_pending_state(state, task);
}

/*
 * Entered and left with sem->lock held and interrupts off. A waiter that
 * was handed a unit returns 0 even if its time ran out or a signal came
 * meanwhile: otherwise that unit would be lost.
 */
inline int __down_common(struct semaphore *sem, long state, long timeout)
{
	struct task_struct *task = current;
	struct semaphore_waiter waiter;

	lockdep_assert_held(&sem->lock);

	list_add_tail(&waiter.list, &sem->wait_list);
	waiter.task = task;
	waiter.up = false;

	for (;;) {
		if (sleep_interrupted(state, task))
			goto interrupted;
		if (timeout <= 0)
			goto timed_out;
		__set_current_state(state);
		raw_spin_unlock_irq(&sem->lock);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irq(&sem->lock);
		if (waiter.up)
			return 0;
	}

timed_out:
	list_del(&waiter.list);
	return -ETIME;

interrupted:
	list_del(&waiter.list);
	return -EINTR;
}

} // namespace

/* One out-of-line copy per sleep kind, so a sleeping task's stack names how it sleeps. */
static noinline __sched void __down(struct semaphore *sem)
{
	__down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

static noinline __sched int __down_interruptible(struct semaphore *sem)
{
	return __down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

static noinline __sched int __down_killable(struct semaphore *sem)
{
	return __down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

static noinline __sched int __down_timeout(struct semaphore *sem, long timeout)
{
	return __down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
}

static noinline void __up(struct semaphore *sem)
{
	struct semaphore_waiter *waiter =
		list_first_entry(&sem->wait_list, struct semaphore_waiter, list);

	list_del(&waiter->list);
	waiter->up = true;
	wake_up_process(waiter->task);
}

/* The down calls keep explicit lock calls: their sleeping paths drop and retake sem->lock. */
extern "C" void down(struct semaphore *sem)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		__down(sem);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
}

extern "C" int down_interruptible(struct semaphore *sem)
{
	unsigned long flags;
	int result = 0;

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		result = __down_interruptible(sem);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return result;
}

extern "C" int down_killable(struct semaphore *sem)
{
	unsigned long flags;
	int result = 0;

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		result = __down_killable(sem);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return result;
}

/* 0 when a unit was taken, 1 when none was free (inverted sense). */
extern "C" int down_trylock(struct semaphore *sem)
{
	RawSpinLockIrqSave guard{ sem->lock };
	int count = (int)sem->count - 1;
	if (likely(count >= 0))
		sem->count = (unsigned int)count;
	return count < 0;
}

extern "C" int down_timeout(struct semaphore *sem, long timeout)
{
	unsigned long flags;
	int result = 0;

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		result = __down_timeout(sem, timeout);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return result;
}

extern "C" void up(struct semaphore *sem)
{
	RawSpinLockIrqSave guard{ sem->lock };
	if (likely(list_empty(&sem->wait_list)))
		sem->count++;
	else
		__up(sem);
}
