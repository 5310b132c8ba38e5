/*
 * Reader/writer semaphores on rt_mutex (see rwsem.h for the scheme).
 *
 * readers: READER_BIAS + n while open to readers; the plain count n while
 * a writer holding the rt_mutex waits for n readers to leave; exactly
 * WRITER_BIAS while a writer owns the semaphore. Transitions involving a
 * writer happen under the rt_mutex's wait_lock, which also orders the last
 * reader's wake-up of the writer against the writer's test.
 */
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/rwsem.h>
#include <varno/blkdev.h>
#include "rtmutex_common.h"

extern "C" {

void __rwsem_init(struct rw_semaphore *sem, const char *name, void *key)
{
	atomic_set(&sem->readers, (int)READER_BIAS);
}

int __down_read_trylock(struct rw_semaphore *sem)
{
	int r = atomic_read(&sem->readers);

	/*
	 * Only while the reader bias is there (the word is negative). The
	 * first test comes before the loop, so that the common case runs
	 * straight through to its exchange.
	 */
	if (unlikely(r >= 0))
		return 0;
	for (;;) {
		const int seen = atomic_cmpxchg(&sem->readers, r, r + 1);
		if (likely(seen == r))
			return 1;
		if (seen >= 0)
			return 0;
		r = seen;
	}
}

void __down_read(struct rw_semaphore *sem)
{
	struct rt_mutex *m = &sem->rtmutex;
	struct rt_mutex_waiter waiter;

	if (__down_read_trylock(sem))
		return;

	/*
	 * The task may block on the rt_mutex below, and the scheduler leaves
	 * the plug of a task blocked on a lock alone: its plugged requests go
	 * out now, or the writer could wait on them for as long as this
	 * reader waits for the writer.
	 */
	if (unlikely(blk_needs_flush_plug(current)))
		blk_schedule_flush_plug(current);

	raw_spin_lock_irq(&m->wait_lock);
	/* No writer owns it yet (one may be draining): admit this reader too. */
	if (atomic_read(&sem->readers) != (int)WRITER_BIAS) {
		atomic_inc(&sem->readers);
		raw_spin_unlock_irq(&m->wait_lock);
		return;
	}

	/* A writer owns it: block on its rt_mutex, boosting it. */
	rt_mutex_init_waiter(&waiter, false);
	rt_mutex_slowlock_locked(m, TASK_UNINTERRUPTIBLE, nullptr, RT_MUTEX_MIN_CHAINWALK, nullptr,
				 &waiter);
	/* The rt_mutex is ours, so the writer is gone and the bias is back. */
	atomic_inc(&sem->readers);
	raw_spin_unlock_irq(&m->wait_lock);
	rt_mutex_unlock(m);
}

/* The last reader out, with the bias removed: a writer waits. */
static noinline void up_read_wake_writer(struct rw_semaphore *sem)
{
	struct rt_mutex *m = &sem->rtmutex;

	RawSpinLockIrq guard{ m->wait_lock };
	struct task_struct *writer = rt_mutex_owner(m);
	if (writer)
		wake_up_process(writer);
}

/* Inline in up_read() too: a reader's release is one decrement. */
static __always_inline void up_read_inline(struct rw_semaphore *sem)
{
	if (atomic_dec_and_test(&sem->readers))
		up_read_wake_writer(sem);
}

void __up_read(struct rw_semaphore *sem) { up_read_inline(sem); }

static void __up_write_unlock(struct rw_semaphore *sem, int bias, unsigned long flags)
{
	struct rt_mutex *m = &sem->rtmutex;

	atomic_add((int)(READER_BIAS - (unsigned int)bias), &sem->readers);
	raw_spin_unlock_irqrestore_inline(&m->wait_lock, flags);
	rt_mutex_unlock(m);
}

static int __down_write_common(struct rw_semaphore *sem, int state)
{
	struct rt_mutex *m = &sem->rtmutex;
	unsigned long flags;

	if (rt_mutex_lock_state(m, state))
		return -EINTR;

	/* Close the reader fast path; readers now counts the active readers. */
	atomic_sub((int)READER_BIAS, &sem->readers);

	set_current_state(state);
	for (;;) {
		raw_spin_lock_irqsave_inline(&m->wait_lock, flags);
		if (atomic_read(&sem->readers) == 0) {
			atomic_set(&sem->readers, (int)WRITER_BIAS);
			__set_current_state(TASK_RUNNING);
			raw_spin_unlock_irqrestore_inline(&m->wait_lock, flags);
			return 0;
		}
		if (signal_pending_state(state, current)) {
			__set_current_state(TASK_RUNNING);
			__up_write_unlock(sem, 0, flags);
			return -EINTR;
		}
		raw_spin_unlock_irqrestore_inline(&m->wait_lock, flags);

		if (atomic_read(&sem->readers) != 0)
			schedule();
		set_current_state(state);
	}
}

void __down_write(struct rw_semaphore *sem)
{
	__down_write_common(sem, TASK_UNINTERRUPTIBLE);
}

int __down_write_killable(struct rw_semaphore *sem)
{
	return __down_write_common(sem, TASK_KILLABLE);
}

int __down_write_trylock(struct rw_semaphore *sem)
{
	struct rt_mutex *m = &sem->rtmutex;
	unsigned long flags;

	if (!rt_mutex_trylock(m))
		return 0;

	atomic_sub((int)READER_BIAS, &sem->readers);
	raw_spin_lock_irqsave(&m->wait_lock, flags);
	if (atomic_read(&sem->readers) == 0) {
		atomic_set(&sem->readers, (int)WRITER_BIAS);
		raw_spin_unlock_irqrestore(&m->wait_lock, flags);
		return 1;
	}
	__up_write_unlock(sem, 0, flags);
	return 0;
}

void __up_write(struct rw_semaphore *sem)
{
	unsigned long flags;

	raw_spin_lock_irqsave_inline(&sem->rtmutex.wait_lock, flags);
	__up_write_unlock(sem, (int)WRITER_BIAS, flags);
}

void __downgrade_write(struct rw_semaphore *sem)
{
	unsigned long flags;

	/* Open to readers again, with the former writer counted as one. */
	raw_spin_lock_irqsave(&sem->rtmutex.wait_lock, flags);
	__up_write_unlock(sem, (int)WRITER_BIAS - 1, flags);
}

void down_read(struct rw_semaphore *sem) { __down_read(sem); }
int down_read_trylock(struct rw_semaphore *sem) { return __down_read_trylock(sem); }
void down_write(struct rw_semaphore *sem) { __down_write(sem); }
int down_write_killable(struct rw_semaphore *sem)
{
	return __down_write_killable(sem) ? -EINTR : 0;
}
int down_write_trylock(struct rw_semaphore *sem) { return __down_write_trylock(sem); }
void up_read(struct rw_semaphore *sem) { up_read_inline(sem); }
void up_write(struct rw_semaphore *sem) { __up_write(sem); }
void downgrade_write(struct rw_semaphore *sem) { __downgrade_write(sem); }

} // extern "C"
