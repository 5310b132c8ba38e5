/*
 * Queued spinlock operations.
 *
 * The uncontended lock is one compare-and-exchange of the word from 0 to 1;
 * anything else goes to the slow path selected by pv_lock_ops (native
 * queueing, or the paravirtual form whose waiters halt). The unlock is a
 * patchable call site that becomes a single byte store of 0 when native.
 */
#pragma once
#include <varno/types.h>
#include <asm/qspinlock_types.h>
#include <asm/paravirt.h>

#ifdef __cplusplus
extern "C" {
#endif
void native_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
void __pv_init_lock_hash(void);
void __pv_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
void __pv_queued_spin_unlock_slowpath(struct qspinlock *lock, u8 locked);
void __pv_queued_spin_unlock(struct qspinlock *lock);
void __raw_callee_save___pv_queued_spin_unlock(struct qspinlock *lock);
void queued_spin_unlock_wait(struct qspinlock *lock);
extern unsigned int pv_lock_hash_bits;
#ifdef __cplusplus
}
#endif

static __always_inline u32 queued_spin_read(const struct qspinlock *lock)
{
	return __atomic_load_n(&lock->val, __ATOMIC_RELAXED);
}

static __always_inline bool queued_spin_is_locked(const struct qspinlock *lock)
{
	return queued_spin_read(lock) != 0;
}

static __always_inline bool queued_spin_value_unlocked(struct qspinlock lock)
{
	return lock.val == 0;
}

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
	u32 val = 0;

	if (__builtin_expect(__atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false,
							 __ATOMIC_ACQUIRE, __ATOMIC_RELAXED), 1))
		return;
	PVOP_VCALL2(pv_lock_ops.queued_spin_lock_slowpath, lock, val);
}

static __always_inline void native_queued_spin_unlock(struct qspinlock *lock)
{
	__atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

static __always_inline void queued_spin_unlock(struct qspinlock *lock)
{
	paravirt_queued_spin_unlock(lock);
}
