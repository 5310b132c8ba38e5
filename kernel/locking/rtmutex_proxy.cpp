/*
 * rt_mutex operations on behalf of another task, for the priority-
 * inheritance futexes: a requeuer enqueues a sleeping futex waiter on the
 * kernel mirror of a user-space lock (proxy start), the waiter finishes the
 * acquisition itself when it wakes (proxy wait) or takes itself off again
 * (proxy clean-up); and the unlock and trylock forms the futex code runs
 * under its own locks.
 *
 * A task being enqueued by a proxy is marked BLOCKED_ON_REQUEUING in
 * pi_blocked_on; a requeue-PI waiter that woke on its own marks itself
 * BLOCKED_ON_WAKING, and a proxy then leaves it alone.
 */
#include <varno/types.h>
#include <varno/lockdep.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/sched.h>
#include <varno/sched/wake_q.h>
#include <varno/hrtimer.h>
#include <varno/rtmutex.h>
#include <varno/atomic.h>
#include "rtmutex_common.h"

/* The mirror is released for good: no owner, and the has-waiters bit for whoever still waits. */
extern "C" void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *)
{
	unsigned long val = rt_mutex_has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0;

	AtomicRef(lock->owner).store((struct task_struct *)val, MemoryOrder::Relaxed);
}

/*
 * wait_lock held with interrupts off. 1: task owns the lock now; 0: task
 * is queued on it; -EAGAIN: task woke or blocked elsewhere and was left
 * alone; -EDEADLK: queueing it would close a cycle.
 */
extern "C" int __rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
					   struct task_struct *task)
{
	int ret;

	lockdep_assert_held(&lock->wait_lock);

	if (__try_to_take_rt_mutex(lock, task, nullptr, STEAL_NORMAL))
		return 1;

	RawSpinLock pi_guard{ task->pi_lock };
	if (task->pi_blocked_on)
		return -EAGAIN;
	task->pi_blocked_on = BLOCKED_ON_REQUEUING;
	pi_guard.unlock();

	/* Futex users get every deadlock reported. */
	ret = task_blocks_on_rt_mutex(lock, waiter, task, RT_MUTEX_FULL_CHAINWALK);

	/* The owner let go while the chain was walked: the waiter stays queued and gets it. */
	if (ret && !rt_mutex_owner(lock))
		ret = 0;

	if (ret) {
		/*
		 * The task, when it wakes, sees no requeue. A task that woke and
		 * blocked on another lock meanwhile keeps that wait. This comes
		 * before the removal, which may drop wait_lock for its own chain
		 * walk: a walk through the task (a priority change of it) that
		 * still found the waiter in pi_blocked_on would queue it again.
		 */
		raw_spin_lock(&task->pi_lock);
		if (task->pi_blocked_on == waiter || task->pi_blocked_on == BLOCKED_ON_REQUEUING)
			task->pi_blocked_on = nullptr;
		raw_spin_unlock(&task->pi_lock);
		/*
		 * The waiter may be in no tree: never queued (the task owns the
		 * lock), or the task woke meanwhile and took the lock itself.
		 */
		if (rt_mutex_has_waiters(lock) && !RB_EMPTY_NODE(&waiter->tree_entry))
			remove_waiter(lock, waiter);
	}
	return ret;
}

extern "C" int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
					 struct task_struct *task)
{
	int ret;

	RawSpinLockIrq guard{ lock->wait_lock };
	ret = __rt_mutex_start_proxy_lock(lock, waiter, task);
	return ret;
}

/*
 * The queued waiter's own task waits for the lock: 0 once it owns it,
 * -EINTR or -ETIMEDOUT with the waiter still queued (the caller removes it
 * with rt_mutex_cleanup_proxy_lock). The timer, if any, is already running.
 */
extern "C" int rt_mutex_wait_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to,
					struct rt_mutex_waiter *waiter)
{
	int ret;

	/* Explicit calls: __rt_mutex_slowlock drops and retakes wait_lock while it sleeps. */
	raw_spin_lock_irq(&lock->wait_lock);
	set_current_state(TASK_INTERRUPTIBLE);
	ret = __rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, to, waiter, nullptr);
	fixup_rt_mutex_waiters(lock);
	if (ret) {
		raw_spin_lock(&current->pi_lock);
		current->pi_blocked_on = nullptr;
		raw_spin_unlock(&current->pi_lock);
	}
	raw_spin_unlock_irq(&lock->wait_lock);
	return ret;
}

/*
 * After a failed proxy wait: true when the waiter was taken off the lock;
 * false when the lock was handed to it in between, so the wait succeeded
 * after all.
 */
extern "C" bool rt_mutex_cleanup_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	bool cleanup = false;

	RawSpinLockIrq guard{ lock->wait_lock };
	__try_to_take_rt_mutex(lock, current, waiter, STEAL_NORMAL);
	if (rt_mutex_owner(lock) != current) {
		remove_waiter(lock, waiter);
		cleanup = true;
	}
	fixup_rt_mutex_waiters(lock);
	return cleanup;
}

/* The slow trylock without the fast path and without the interrupt-context refusal. */
extern "C" int rt_mutex_futex_trylock(struct rt_mutex *lock)
{
	int ret;

	if (rt_mutex_owner(lock))
		return 0;
	RawSpinLockIrqSave guard{ lock->wait_lock };
	ret = __try_to_take_rt_mutex(lock, current, nullptr, STEAL_NORMAL);
	fixup_rt_mutex_waiters(lock);
	return ret;
}

/*
 * wait_lock held. True when a waiter was picked to be woken: the caller
 * runs rt_mutex_postunlock once it has dropped its locks.
 */
extern "C" bool __rt_mutex_futex_unlock(struct rt_mutex *lock, struct wake_q_head *wake_q,
					struct wake_q_head *wake_sleeper_q)
{
	lockdep_assert_held(&lock->wait_lock);
	if (!rt_mutex_has_waiters(lock)) {
		AtomicRef(lock->owner).store((struct task_struct *)nullptr, MemoryOrder::Release);
		return false;
	}
	mark_wakeup_next_waiter(wake_q, wake_sleeper_q, lock);
	return true;
}

extern "C" void rt_mutex_futex_unlock(struct rt_mutex *lock)
{
	WAKE_Q(wake_q);
	WAKE_Q(wake_sleeper_q);
	unsigned long flags;
	bool postunlock;

	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	postunlock = __rt_mutex_futex_unlock(lock, &wake_q, &wake_sleeper_q);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	if (postunlock)
		rt_mutex_postunlock(&wake_q, &wake_sleeper_q);
}
