/*
 * Host version of the queued spinlock operations: host threads share the
 * one copy of static per-CPU data, so the queue nodes cannot be used; a
 * contended lock is taken by compare-and-exchange retries instead, which
 * keeps the lock word's layout and the uncontended path the kernel's.
 */
#pragma once
#include <varno/types.h>
#include <asm/qspinlock_types.h>

static __always_inline u32 queued_spin_read(const struct qspinlock *lock)
{
	return __atomic_load_n(&lock->val, __ATOMIC_RELAXED);
}
static __always_inline bool queued_spin_is_locked(const struct qspinlock *lock)
{
	return queued_spin_read(lock) != 0;
}
static __always_inline bool queued_spin_value_unlocked(struct qspinlock lock) { return lock.val == 0; }
static __always_inline bool queued_spin_is_contended(const struct qspinlock *lock)
{
	return (queued_spin_read(lock) & ~_Q_LOCKED_MASK) != 0;
}
static __always_inline bool queued_spin_trylock(struct qspinlock *lock)
{
	u32 val = 0;

	if (queued_spin_read(lock) != 0)
		return false;
	return __atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
static __always_inline void queued_spin_lock(struct qspinlock *lock)
{
	while (!queued_spin_trylock(lock))
		__builtin_ia32_pause();
}
static __always_inline void queued_spin_unlock(struct qspinlock *lock)
{
	__atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}
