/*
 * The uncontended sleeping-spinlock acquire and release, inline for the few
 * hot paths that take such a lock once per operation (the page-fault pte
 * lock): the migration pin and one exchange each, exactly as
 * rt_spin_lock() and rt_spin_unlock(), which are built from these; every
 * other turn goes to the out-of-line rest.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/spinlock.h>
#include <varno/preempt.h>
#include <varno/migrate_disable.h>
#include <varno/sched/migrate_pin.h>

#if VARNO_SLEEPING_SPINLOCKS
extern "C" {
void rt_spin_lock_rest(spinlock_t *lock, int pinned);
void rt_spin_unlock_rest(spinlock_t *lock);
}

static __always_inline void rt_spin_lock_inline(spinlock_t *lock)
{
	struct task_struct *self = current;
	enum migrate_fast pinned = migrate_disable_try(self);
	struct task_struct *none = nullptr;

	if (likely(pinned == MIGRATE_FAST_DONE) &&
	    likely(__atomic_compare_exchange_n(&lock->lock.owner, &none, self, false, __ATOMIC_ACQUIRE,
					       __ATOMIC_RELAXED)))
		return;
	rt_spin_lock_rest(lock, pinned);
}

static __always_inline void rt_spin_unlock_inline(spinlock_t *lock)
{
	struct task_struct *const self = current;
	struct task_struct *held = self;

	if (unlikely(!__atomic_compare_exchange_n(&lock->lock.owner, &held, (struct task_struct *)nullptr, false,
						  __ATOMIC_RELEASE, __ATOMIC_RELAXED)))
		return rt_spin_unlock_rest(lock);
	enum migrate_fast unpinned = migrate_enable_try(self);
	if (unlikely(unpinned == MIGRATE_FAST_NO))
		return migrate_enable();
	if (unlikely(unpinned == MIGRATE_FAST_RESCHED))
		return preempt_schedule();
}
#else
static __always_inline void rt_spin_lock_inline(spinlock_t *lock) { spin_lock(lock); }
static __always_inline void rt_spin_unlock_inline(spinlock_t *lock) { spin_unlock(lock); }
#endif
