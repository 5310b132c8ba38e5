/*
 * Queued reader/writer spinlock: readers add 256 to the count, a writer
 * owns the low byte; whoever cannot enter at once queues on wait_lock so
 * that lockers are admitted in arrival order (interrupt-context readers
 * excepted, see the slow path).
 */
#pragma once
#include <varno/types.h>
#include <asm/qspinlock_types.h>

#ifdef __cplusplus
extern "C" {
#endif
void queued_read_lock_slowpath(struct qrwlock *lock, u32 cnts);
void queued_write_lock_slowpath(struct qrwlock *lock);
#ifdef __cplusplus
}
#endif

static __always_inline bool queued_read_trylock(struct qrwlock *lock)
{
	u32 cnts = __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);

	if (!(cnts & _QW_WMASK)) {
		cnts = __atomic_add_fetch(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);
		if (!(cnts & _QW_WMASK))
			return true;
		__atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELAXED);
	}
	return false;
}

static __always_inline bool queued_write_trylock(struct qrwlock *lock)
{
	u32 cnts = __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);

	if (cnts)
		return false;
	return __atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

static __always_inline void queued_read_lock(struct qrwlock *lock)
{
	u32 cnts = __atomic_add_fetch(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);

	if (__builtin_expect(!(cnts & _QW_WMASK), 1))
		return;
	queued_read_lock_slowpath(lock, cnts);
}

static __always_inline void queued_write_lock(struct qrwlock *lock)
{
	u32 zero = 0;

	if (__atomic_compare_exchange_n(&lock->cnts, &zero, _QW_LOCKED, false,
					__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		return;
	queued_write_lock_slowpath(lock);
}

static __always_inline void queued_read_unlock(struct qrwlock *lock)
{
	__atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELEASE);
}

static __always_inline void queued_write_unlock(struct qrwlock *lock)
{
	__atomic_store_n(&lock->wlocked, 0, __ATOMIC_RELEASE);
}
