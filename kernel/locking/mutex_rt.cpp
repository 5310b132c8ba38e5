/*
 * The mutex and the wound/wait mutex on rt_mutex: every mutex holder
 * inherits the priority of its waiters.
 */
/* Lock functions among others: sites test their own address (site_in_lock_text). */
#define VARNO_LOCK_TEXT_MIXED 1
#include <varno/export.h>
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include "rtmutex_common.h"

#if VARNO_SLEEPING_MUTEX
extern "C" {

void __mutex_do_init(struct mutex *mutex, const char *name, void *key)
{
	mutex->lock.save_state = 0;
}

/* The entry points take and release a free mutex themselves: the common case makes no second call. */
__lockfunc void _mutex_lock(struct mutex *lock)
{
	rt_mutex_fastlock(&lock->lock, TASK_UNINTERRUPTIBLE);
}

__lockfunc int _mutex_lock_interruptible(struct mutex *lock)
{
	return rt_mutex_fastlock(&lock->lock, TASK_INTERRUPTIBLE);
}

__lockfunc int _mutex_lock_killable(struct mutex *lock)
{
	return rt_mutex_fastlock(&lock->lock, TASK_KILLABLE);
}

__lockfunc int _mutex_trylock(struct mutex *lock)
{
	return rt_mutex_trylock(&lock->lock);
}

__lockfunc void _mutex_unlock(struct mutex *lock)
{
	rt_mutex_fastunlock(&lock->lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
	/* Not the last reference: drop it without the mutex. */
	for (int old = atomic_read(cnt); old != 1;) {
		int seen = atomic_cmpxchg(cnt, old, old - 1);
		if (seen == old)
			return 0;
		old = seen;
	}
	rt_mutex_lock(&lock->lock);
	if (atomic_dec_and_test(cnt))
		return 1;
	rt_mutex_unlock(&lock->lock);
	return 0;
}

int __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return rt_mutex_slowlock(&lock->base.lock, TASK_UNINTERRUPTIBLE, nullptr,
				 RT_MUTEX_MIN_CHAINWALK, ctx);
}

int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return rt_mutex_slowlock(&lock->base.lock, TASK_INTERRUPTIBLE, nullptr,
				 RT_MUTEX_MIN_CHAINWALK, ctx);
}

void ww_mutex_unlock(struct ww_mutex *lock)
{
	if (lock->ctx) {
		if (lock->ctx->acquired > 0)
			lock->ctx->acquired--;
		lock->ctx = nullptr;
	}
	rt_mutex_unlock(&lock->base.lock);
}

} // extern "C"
#endif
EXPORT_SYMBOL(__mutex_do_init);
EXPORT_SYMBOL(_mutex_lock);
EXPORT_SYMBOL(_mutex_unlock);
