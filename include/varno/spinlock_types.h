/*
 * Lock types: raw_spinlock_t always busy-waits; spinlock_t and rwlock_t are
 * the sleeping, priority-inheriting locks built on rt_mutex once
 * VARNO_SLEEPING_SPINLOCKS is 1, and thin wrappers of the raw lock before.
 */
#pragma once
#include <varno/spinlock_types_raw.h>

/*
 * spinlock_t and rwlock_t sleep (rt_mutex) in the kernel. Host tests keep
 * the busy-waiting form: they have no scheduler to sleep in.
 */
#if !defined(__VARNO_HOST_TEST)
#define VARNO_SLEEPING_SPINLOCKS 1
#else
#define VARNO_SLEEPING_SPINLOCKS 0
#endif

#if VARNO_SLEEPING_SPINLOCKS
#include <varno/rtmutex.h>

typedef struct spinlock {
	struct rt_mutex lock;
	u32 break_lock;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name) { __RT_MUTEX_INITIALIZER_SAVE_STATE(name.lock), 0 }

typedef struct rwlock {
	struct rt_mutex lock;
	int read_depth;
	u32 break_lock;
} rwlock_t;

#define __RW_LOCK_UNLOCKED(name) { __RT_MUTEX_INITIALIZER_SAVE_STATE(name.lock), 0, 0 }
#else
typedef struct spinlock {
	raw_spinlock_t rlock;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name) { __RAW_SPIN_LOCK_UNLOCKED(name.rlock) }

/* Exclusive, like the sleeping form: one holder whether reading or writing. */
typedef struct rwlock {
	raw_spinlock_t rlock;
} rwlock_t;

#define __RW_LOCK_UNLOCKED(name) { __RAW_SPIN_LOCK_UNLOCKED(name.rlock) }
#endif

#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)
#define DEFINE_RWLOCK(name) rwlock_t name = __RW_LOCK_UNLOCKED(name)
