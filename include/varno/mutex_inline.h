/*
 * The uncontended turns of a mutex in line, for a hot path that takes the
 * same mutex once or twice per operation (a unix stream reader's lock):
 * the owner word's compare-and-exchange, exactly as mutex_lock() and
 * mutex_unlock() begin; a mutex that is held or has waiters goes to those
 * calls, which try the exchange once more and then take their slow paths.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/mutex.h>

#if VARNO_SLEEPING_MUTEX
#include <varno/atomic.h>
#include <asm/current.h>

static __always_inline void mutex_lock_inline(struct mutex *m)
{
	struct task_struct *none = nullptr;

	if (likely(AtomicRef(m->lock.owner).compare_exchange(none, current, MemoryOrder::Acquire,
							     MemoryOrder::Relaxed)))
		return;
	_mutex_lock(m);
}

static __always_inline void mutex_unlock_inline(struct mutex *m)
{
	struct task_struct *self = current;

	if (likely(AtomicRef(m->lock.owner).compare_exchange(self, (struct task_struct *)nullptr,
							     MemoryOrder::Release, MemoryOrder::Relaxed)))
		return;
	_mutex_unlock(m);
}
#else
static __always_inline void mutex_lock_inline(struct mutex *m) { mutex_lock(m); }
static __always_inline void mutex_unlock_inline(struct mutex *m) { mutex_unlock(m); }
#endif
