/*
 * lockdep_assert_held(lock): a helper that must be called with a lock held
 * (the `_locked` functions) states it, and a debug build checks it.
 *
 * There is no lock-order validator. With VARNO_DEBUG_LOCKS (a CMake option,
 * on by default) the assertion is compiled in and runs where
 * lockdep_assert_enabled is set: in the test image, not in the production
 * image (kernel/locking/lockdep_enabled.cpp is built once per image). It
 * checks what the lock records:
 *   raw_spinlock_t                 the lock word is locked (by someone);
 *   spinlock_t, rwlock_t, mutex    the rt_mutex underneath is owned by current;
 *   rw_semaphore                   it is held, for reading or writing.
 * A failed check is a WARNING naming the lock and the asserting line.
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock_types.h>
#if VARNO_SLEEPING_SPINLOCKS
#include <asm/current.h>
#endif

struct mutex;
struct rw_semaphore;

/*
 * A lock class is named by the address of its key. With no order
 * validator the key carries nothing but that address.
 */
struct lock_class_key {
	char unused;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Whether this image checks lockdep_assert_held(). */
extern const bool lockdep_assert_enabled;
__cold void lockdep_assert_failed(const char *lock, const char *file, int line);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/*
 * Whether the caller holds the lock, as far as the lock can tell. A raw
 * lock tells by its word alone: the check is one load, made in place (the
 * timer and scheduler paths assert their base and run-queue locks).
 */
static __always_inline bool lockdep_is_held(const raw_spinlock_t *lock)
{
	return __atomic_load_n(&lock->raw_lock.val, __ATOMIC_RELAXED) != 0;
}
#if VARNO_SLEEPING_SPINLOCKS
/* The rt_mutex's owner word, without the has-waiters bit, names current. */
static __always_inline bool lockdep_rt_owned_by_current(const struct rt_mutex *lock)
{
	unsigned long owner = (unsigned long)__atomic_load_n(&lock->owner, __ATOMIC_RELAXED);

	return (struct task_struct *)(owner & ~RT_MUTEX_HAS_WAITERS) == current;
}
#endif
/*
 * A sleeping spin lock and a sleeping rwlock tell by their rt_mutex's owner
 * word: one load and a compare, made in place as well (the socket paths
 * assert their slock once a segment, the task-life paths tasklist_lock
 * several times a fork and exit).
 */
static __always_inline bool lockdep_is_held(const spinlock_t *lock)
{
#if VARNO_SLEEPING_SPINLOCKS
	return lockdep_rt_owned_by_current(&lock->lock);
#else
	return lockdep_is_held(&lock->rlock);
#endif
}
static __always_inline bool lockdep_is_held(const rwlock_t *lock)
{
#if VARNO_SLEEPING_SPINLOCKS
	return lockdep_rt_owned_by_current(&lock->lock);
#else
	return lockdep_is_held(&lock->rlock);
#endif
}
bool lockdep_is_held(const struct mutex *lock);
bool lockdep_is_held(const struct rw_semaphore *lock);
#endif

#if defined(VARNO_DEBUG_LOCKS) && VARNO_DEBUG_LOCKS && !defined(__VARNO_HOST_TEST)
/* The barrier keeps the call from becoming a tail call: the WARNING names the asserting function. */
#define lockdep_assert_held(l)                                                 \
	do {                                                                   \
		if (unlikely(lockdep_assert_enabled) && !lockdep_is_held(l)) { \
			lockdep_assert_failed(#l, __FILE__, __LINE__);         \
			barrier();                                             \
		}                                                              \
	} while (0)
#else
#define lockdep_assert_held(l) do { (void)(l); } while (0)
#endif
