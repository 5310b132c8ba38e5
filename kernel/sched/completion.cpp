/*
 * Completions: `done` counts the signalled, not yet consumed completions and
 * is changed only under the lock of the simple wait queue that holds the
 * waiters, so complete() is safe from any context.
 */
#include <varno/completion.h>
#include <varno/sched.h>
#include <varno/errno.h>
#include <varno/export.h>

/*
 * Half the unsigned range: every later wait finds done non-zero. The count
 * stops at the top of the range instead of wrapping: two complete_all()
 * calls and two complete() calls would otherwise bring it back to 0.
 */
#define COMPLETE_ALL_DONE 2147483647U

namespace {

using sleep_fn = long (*)(long);

/*
 * The sleep state and the sleep call are fixed per caller; the wait itself
 * is one loop. Each round re-tests `done` under the lock, so the state can
 * be set with a plain store.
 */
[[gnu::always_inline]] inline long do_wait_for_common(struct completion *x, sleep_fn action, long timeout,
						      int state)
{
	if (!x->done) {
		struct swait_queue wait = { .task = current, .task_list = LIST_HEAD_INIT(wait.task_list) };

		do {
			if (signal_pending_state(state, current)) {
				timeout = -ERESTARTSYS;
				break;
			}
			__prepare_to_swait(&x->wait, &wait);
			__set_current_state(state);
			raw_spin_unlock_irq(&x->wait.lock);
			timeout = action(timeout);
			raw_spin_lock_irq(&x->wait.lock);
		} while (!x->done && timeout);
		__finish_swait(&x->wait, &wait);
		if (!x->done)
			return timeout;
	}
	x->done--;
	return timeout ? timeout : 1;
}

[[gnu::always_inline]] inline long wait_for_common(struct completion *x, sleep_fn action, long timeout, int state)
{
	/* Explicit calls: do_wait_for_common drops and retakes the lock while it sleeps. */
	raw_spin_lock_irq(&x->wait.lock);
	timeout = do_wait_for_common(x, action, timeout, state);
	raw_spin_unlock_irq(&x->wait.lock);
	return timeout;
}

} // namespace

extern "C" {

void complete(struct completion *x)
{
	RawSpinLockIrqSave guard{ x->wait.lock };
	if (x->done != UINT_MAX)
		x->done++;
	swake_up_locked(&x->wait);
}
EXPORT_SYMBOL(complete);

void complete_all(struct completion *x)
{
	RawSpinLockIrqSave guard{ x->wait.lock };
	x->done = x->done > UINT_MAX - COMPLETE_ALL_DONE ? UINT_MAX : x->done + COMPLETE_ALL_DONE;
	swake_up_all_locked(&x->wait);
}
EXPORT_SYMBOL(complete_all);

__sched void wait_for_completion(struct completion *x)
{
	wait_for_common(x, schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion);

__sched unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, schedule_timeout, (long)timeout, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion_timeout);

__sched void wait_for_completion_io(struct completion *x)
{
	wait_for_common(x, io_schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion_io);

__sched unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, io_schedule_timeout, (long)timeout, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion_io_timeout);

__sched int wait_for_completion_interruptible(struct completion *x)
{
	long t = wait_for_common(x, schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);

	return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}
EXPORT_SYMBOL(wait_for_completion_interruptible);

__sched long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, schedule_timeout, (long)timeout, TASK_INTERRUPTIBLE);
}
EXPORT_SYMBOL(wait_for_completion_interruptible_timeout);

__sched int wait_for_completion_killable(struct completion *x)
{
	long t = wait_for_common(x, schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);

	return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}
EXPORT_SYMBOL(wait_for_completion_killable);

__sched long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, schedule_timeout, (long)timeout, TASK_KILLABLE);
}
EXPORT_SYMBOL(wait_for_completion_killable_timeout);

bool try_wait_for_completion(struct completion *x)
{
	bool ret = true;

	/* A lockless look first: failing is the common case for pollers. */
	if (!READ_ONCE(x->done))
		return false;
	RawSpinLockIrqSave guard{ x->wait.lock };
	if (!x->done)
		ret = false;
	else
		x->done--;
	return ret;
}
EXPORT_SYMBOL(try_wait_for_completion);

bool completion_done(struct completion *x)
{
	if (!READ_ONCE(x->done))
		return false;
	/*
	 * A complete() may still be inside its critical section: wait until it
	 * has left, so the caller may free the completion.
	 */
	raw_spin_unlock_wait(&x->wait.lock);
	return true;
}
EXPORT_SYMBOL(completion_done);

} // extern "C"
