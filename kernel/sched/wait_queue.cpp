/*
 * Wait queues. Non-exclusive entries sit at the front and exclusive ones at
 * the back, so one wake-up meets every non-exclusive entry before the first
 * exclusive one. The queue lock is a spinlock_t (a sleeping lock in this
 * build): wake-ups run in task context.
 */
#include <varno/wait.h>
#include <varno/wait_sleep.h>
#include <varno/sched.h>
#include <varno/kthread.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/atomic.h>

namespace {

/*
 * Inline in each wake-up: the walk is short, and a call would save and
 * restore the caller's registers around it once more.
 */
__always_inline void __wake_up_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int wake_flags, void *key)
{
	wake_up_common_inline(q, mode, nr_exclusive, wake_flags, key);
}

} // namespace

extern "C" {

void __init_waitqueue_head(wait_queue_head_t *q, const char *name, void *key)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}
EXPORT_SYMBOL(__init_waitqueue_head);

void init_waitqueue_head(wait_queue_head_t *q)
{
	__init_waitqueue_head(q, "q", nullptr);
}

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	wait->flags &= ~WAIT_FLAG_EXCLUSIVE;
	WaitQueueLock guard{ q->lock };
	__add_wait_queue(q, wait);
}
EXPORT_SYMBOL(add_wait_queue);

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
	wait->flags |= WAIT_FLAG_EXCLUSIVE;
	WaitQueueLock guard{ q->lock };
	__add_wait_queue_tail(q, wait);
}
EXPORT_SYMBOL(add_wait_queue_exclusive);

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	WaitQueueLock guard{ q->lock };
	__remove_wait_queue(q, wait);
}
EXPORT_SYMBOL(remove_wait_queue);

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	WaitQueueLock guard{ q->lock };
	__wake_up_common(q, mode, nr_exclusive, 0, key);
}
EXPORT_SYMBOL(__wake_up);

/*
 * The caller serialises the queue: with q->lock, or with a lock of its own
 * that guards every change of the queue (epoll's ep->lock), so there is no
 * one lock to assert here.
 */
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr)
{
	__wake_up_common(q, mode, nr, 0, nullptr);
}
EXPORT_SYMBOL_GPL(__wake_up_locked);

void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key)
{
	__wake_up_common(q, mode, 1, 0, key);
}
EXPORT_SYMBOL_GPL(__wake_up_locked_key);

/*
 * The waker is about to sleep itself: a hint for the wake-up not to move
 * the woken task elsewhere. Only meaningful when one task is woken.
 */
void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	wake_up_sync_key_inline<WaitQueueLock>(q, mode, nr_exclusive, key);
}
EXPORT_SYMBOL_GPL(__wake_up_sync_key);

/* __wake_up_sync_key() without a key, its body in line rather than a second call. */
void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive)
{
	wake_up_sync_key_inline<WaitQueueLock>(q, mode, nr_exclusive, nullptr);
}
EXPORT_SYMBOL_GPL(__wake_up_sync);

/* The bodies of these two are in <varno/wait_sleep.h>, inline in the sleep loops of pipes. */
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	prepare_to_wait_inline<WaitQueueLock>(q, wait, state);
}
EXPORT_SYMBOL(prepare_to_wait);

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	wait->flags |= WAIT_FLAG_EXCLUSIVE;
	WaitQueueLock guard{ q->lock };
	if (list_empty(&wait->task_list))
		__add_wait_queue_tail(q, wait);
	set_current_state(state);
}
EXPORT_SYMBOL(prepare_to_wait_exclusive);

void init_wait_entry(wait_queue_t *wait, int flags)
{
	wait->flags = (unsigned int)flags;
	wait->private_data = current;
	wait->func = autoremove_wake_function;
	INIT_LIST_HEAD(&wait->task_list);
}
EXPORT_SYMBOL(init_wait_entry);

long prepare_to_wait_event(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	long ret = 0;

	WaitQueueLock guard{ q->lock };
	if (unlikely(signal_pending_state(state, current))) {
		/*
		 * Leave the queue too: an exclusive waiter that stays queued
		 * after giving up could swallow a wake-up meant for another.
		 */
		list_del_init(&wait->task_list);
		ret = -ERESTARTSYS;
	} else {
		if (list_empty(&wait->task_list)) {
			if (wait->flags & WAIT_FLAG_EXCLUSIVE)
				__add_wait_queue_tail(q, wait);
			else
				__add_wait_queue(q, wait);
		}
		set_current_state(state);
	}
	return ret;
}
EXPORT_SYMBOL(prepare_to_wait_event);

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
	finish_wait_inline<WaitQueueLock>(q, wait);
}
EXPORT_SYMBOL(finish_wait);

int autoremove_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	return autoremove_wake_inline(wait, mode, sync, key);
}
EXPORT_SYMBOL(autoremove_wake_function);

int woken_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	/* Pairs with the exchange in wait_woken: the flag is visible before the task runs. */
	smp_wmb();
	AtomicRef(wait->flags).or_fetch(WAIT_FLAG_WOKEN, MemoryOrder::SeqCst);
	return default_wake_function(wait, mode, sync, key);
}
EXPORT_SYMBOL(woken_wake_function);

/*
 * For waiters that test their condition without holding any lock:
 *
 *	add_wait_queue(&q, &wait);	(func = woken_wake_function)
 *	for (;;) {
 *		if (condition)
 *			break;
 *		timeout = wait_woken(&wait, state, timeout);
 *	}
 *	remove_wait_queue(&q, &wait);
 *
 * A wake-up between the test and the sleep leaves WAIT_FLAG_WOKEN set, and
 * the sleep is skipped.
 */
long wait_woken(wait_queue_t *wait, unsigned int mode, long timeout)
{
	set_current_state(mode);
	if (!(AtomicRef(wait->flags).load(MemoryOrder::Acquire) & WAIT_FLAG_WOKEN) && !kthread_should_stop())
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	/* The exchange is the full barrier against the waker's setting of the flag. */
	AtomicRef(wait->flags).and_fetch(~WAIT_FLAG_WOKEN, MemoryOrder::SeqCst);
	return timeout;
}
EXPORT_SYMBOL(wait_woken);

} // extern "C"
