/*
 * Sleeping mutual exclusion.
 *
 * With VARNO_SLEEPING_MUTEX a mutex is a bare rt_mutex: its holder inherits
 * the priority of the tasks waiting for it. Without it (host tests, which
 * have no scheduler) a mutex is a flag taken by spinning.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/lockdep.h>
#include <varno/lock_guard.h>

#if !defined(__VARNO_HOST_TEST)
#define VARNO_SLEEPING_MUTEX 1
#else
#define VARNO_SLEEPING_MUTEX 0
#endif

struct task_struct;

/* One multi-lock operation of the wound/wait mutex; the smaller stamp is older. */
struct ww_acquire_ctx {
	struct task_struct *task;
	unsigned long stamp;
	unsigned int acquired;
};

#if VARNO_SLEEPING_MUTEX
#include <varno/rtmutex.h>

struct mutex {
	struct rt_mutex lock;
};

#define __MUTEX_INITIALIZER(mutexname) { __RT_MUTEX_INITIALIZER(mutexname.lock) }

struct ww_acquire_ctx;
struct ww_mutex;

#ifdef __cplusplus
extern "C" {
#endif
void __mutex_do_init(struct mutex *lock, const char *name, void *key);
void _mutex_lock(struct mutex *lock);
int _mutex_lock_interruptible(struct mutex *lock);
int _mutex_lock_killable(struct mutex *lock);
int _mutex_trylock(struct mutex *lock);
void _mutex_unlock(struct mutex *lock);
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);
int __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);
#ifdef __cplusplus
}
#endif

static inline void mutex_init(struct mutex *m)
{
	rt_mutex_init(&m->lock);
	__mutex_do_init(m, nullptr, nullptr);
}
#define mutex_lock(m)                 _mutex_lock(m)
#define mutex_lock_nested(m, sub)     _mutex_lock(m)
#define mutex_lock_interruptible(m)   _mutex_lock_interruptible(m)
#define mutex_lock_killable(m)        _mutex_lock_killable(m)
#define mutex_trylock(m)              _mutex_trylock(m)
#define mutex_unlock(m)               _mutex_unlock(m)
static inline bool mutex_is_locked(struct mutex *m) { return rt_mutex_is_locked(&m->lock); }
static inline void mutex_destroy(struct mutex *m) { rt_mutex_destroy(&m->lock); }

#else
/* Spinning flag: the form for builds without a scheduler to sleep in. */
struct mutex {
	int locked;
};

#define __MUTEX_INITIALIZER(name) { 0 }

static inline void mutex_init(struct mutex *m) { m->locked = 0; }
static inline int mutex_trylock(struct mutex *m)
{
	return !__atomic_exchange_n(&m->locked, 1, __ATOMIC_ACQUIRE);
}
static inline void mutex_lock(struct mutex *m)
{
	while (!mutex_trylock(m))
		cpu_relax();
}
static inline int mutex_lock_interruptible(struct mutex *m) { mutex_lock(m); return 0; }
static inline int mutex_lock_killable(struct mutex *m) { mutex_lock(m); return 0; }
static inline void mutex_lock_nested(struct mutex *m, unsigned int subclass) { mutex_lock(m); }
static inline void mutex_unlock(struct mutex *m) { __atomic_store_n(&m->locked, 0, __ATOMIC_RELEASE); }
static inline bool mutex_is_locked(struct mutex *m) { return __atomic_load_n(&m->locked, __ATOMIC_RELAXED); }
static inline void mutex_destroy(struct mutex *m) {}
#endif

struct ww_mutex {
	struct mutex base;
	struct ww_acquire_ctx *ctx;
};

/* A family of wound/wait mutexes taken together: the source of acquire stamps, and the names. */
struct ww_class {
	atomic_long_t stamp;
	const char *acquire_name;
	const char *mutex_name;
};

#define DEFINE_WW_CLASS(classname) \
	struct ww_class classname = { { 0 }, #classname "_acquire", #classname "_mutex" }

#if VARNO_SLEEPING_MUTEX
static inline void ww_mutex_init(struct ww_mutex *lock)
{
	mutex_init(&lock->base);
	lock->ctx = nullptr;
}
static inline void ww_acquire_init(struct ww_acquire_ctx *ctx, struct task_struct *task,
				   unsigned long stamp)
{
	ctx->task = task;
	ctx->stamp = stamp;
	ctx->acquired = 0;
}
static inline int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return __ww_mutex_lock(lock, ctx);
}
static inline int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return __ww_mutex_lock_interruptible(lock, ctx);
}
#endif

#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)
#ifdef __cplusplus
/* Scoped mutex holder (varno/lock_guard.h): MutexGuard guard(slab_mutex); */
struct MutexGuardOps {
	using State = LockGuardNoState;
	static void lock(struct mutex &m, State &) { mutex_lock(&m); }
	static void unlock(struct mutex &m, State &) { mutex_unlock(&m); }
};
using MutexGuard = LockGuard<struct mutex, MutexGuardOps>;
#endif
