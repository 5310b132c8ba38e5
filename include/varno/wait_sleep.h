/*
 * prepare_to_wait(), finish_wait() and the synchronous wake-up as inline
 * bodies, for a sleep loop that runs on every turn of a hot path (a pipe's
 * reader or writer waiting for the other side, and the other side's
 * wake-up at the end of its call): the exported calls of
 * kernel/sched/wait_queue.cpp are these same bodies.
 */
#pragma once
#include <varno/wait.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#if VARNO_SLEEPING_SPINLOCKS
#include <varno/spinlock_rt_inline.h>
#endif
#include <varno/lock_guard.h>

/*
 * The queue lock as these bodies take it: the same sleeping lock as
 * spin_lock_irqsave() and spin_unlock_irqrestore() (whose saved flags are
 * 0 for a sleeping lock), its uncontended turn in line instead of a call.
 * The busy-waiting form of host builds keeps its interrupt save.
 */
struct WaitQueueLockOps {
	using State = unsigned long;
	static __always_inline void lock(spinlock_t &l, State &flags)
	{
#if VARNO_SLEEPING_SPINLOCKS
		flags = 0;
		rt_spin_lock_inline(&l);
#else
		spin_lock_irqsave(&l, flags);
#endif
	}
	static __always_inline void unlock(spinlock_t &l, State &flags)
	{
#if VARNO_SLEEPING_SPINLOCKS
		(void)flags;
		rt_spin_unlock_inline(&l);
#else
		spin_unlock_irqrestore(&l, flags);
#endif
	}
};
using WaitQueueLock = LockGuard<spinlock_t, WaitQueueLockOps>;

/*
 * The queue lock taken inside the hold of another sleeping lock, which
 * pins the task to its processor already: the turns are the owner exchange
 * alone.
 */
#if VARNO_SLEEPING_SPINLOCKS
struct PinnedWaitQueueLockOps {
	using State = unsigned long;
	static __always_inline void lock(spinlock_t &l, State &flags)
	{
		flags = 0;
		rt_spin_lock_pinned_inline(&l);
	}
	static __always_inline void unlock(spinlock_t &l, State &) { rt_spin_unlock_pinned_inline(&l); }
};
using PinnedWaitQueueLock = LockGuard<spinlock_t, PinnedWaitQueueLockOps>;
#else
using PinnedWaitQueueLock = WaitQueueLock;
#endif

/*
 * The bodies below take the queue lock with Guard: by default the turn in
 * line above; a caller whose own frame is already crowded passes
 * SpinLockIrqSave, the same lock through the call.
 */

/*
 * The state is set after queueing, with a full barrier, so the waiter's
 * later test of its condition cannot pass the waker's store unseen.
 */
template <typename Guard = WaitQueueLock>
static __always_inline void prepare_to_wait_inline(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	wait->flags &= ~WAIT_FLAG_EXCLUSIVE;
	Guard guard{ q->lock };
	/* __add_wait_queue() with the list checks inline. */
	if (list_empty(&wait->task_list))
		__list_add_inline(&wait->task_list, &q->task_list, q->task_list.next);
	set_current_state(state);
}

template <typename Guard = WaitQueueLock>
static __always_inline void finish_wait_inline(wait_queue_head_t *q, wait_queue_t *wait)
{
	__set_current_state(TASK_RUNNING);
	/*
	 * Both links are compared: an auto-removing wake function on another
	 * processor may be unlinking the entry right now. If it is done, the
	 * entry is self-linked and no lock is needed.
	 */
	if (!list_empty_careful(&wait->task_list)) {
		Guard guard{ q->lock };

		list_del_init(&wait->task_list);
	}
}

/*
 * autoremove_wake_function(), inline in the walk below. The default wake
 * function is the wake-up of the entry's task, called here directly.
 */
static __always_inline int autoremove_wake_inline(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	int ret = try_to_wake_up(static_cast<struct task_struct *>(wait->private_data), mode, sync);

	if (ret)
		list_del_init_inline(&wait->task_list);
	return ret;
}

/*
 * The walk of every wake-up (__wake_up_common), under the queue's lock.
 * Walks from the front, remembering each successor first: a callback may
 * unlink (or free) its own entry. Only exclusive entries whose callback
 * actually woke something count against nr_exclusive. The entry of a plain
 * sleeper (DEFINE_WAIT) is woken without the call through its pointer.
 */
static __always_inline void wake_up_common_inline(wait_queue_head_t *q, unsigned int mode, int nr_exclusive,
						  int wake_flags, void *key)
{
	wait_queue_t *curr, *next;

	list_for_each_entry_safe(curr, next, &q->task_list, task_list) {
		const unsigned int flags = curr->flags;
		const int woke = curr->func == autoremove_wake_function
					 ? autoremove_wake_inline(curr, mode, wake_flags, key)
					 : curr->func(curr, mode, wake_flags, key);

		if (woke && (flags & WAIT_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
}

/*
 * __wake_up_sync_key(): the waker is about to sleep itself, a hint for the
 * wake-up not to move the woken task elsewhere; only meaningful when one
 * task is woken.
 */
template <typename Guard = WaitQueueLock>
static __always_inline void wake_up_sync_key_inline(wait_queue_head_t *q, unsigned int mode, int nr_exclusive,
						    void *key)
{
	int wake_flags = 1;

	if (unlikely(!q))
		return;
	if (unlikely(nr_exclusive != 1))
		wake_flags = 0;
	Guard guard{ q->lock };
	wake_up_common_inline(q, mode, nr_exclusive, wake_flags, key);
}
