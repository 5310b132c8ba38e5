/*
 * Sleeping mutual exclusion.
 *
 * STAND-IN until the priority-inheriting rt_mutex family lands: with no
 * scheduler there is no one to sleep for, so a mutex is a flag taken by
 * spinning. The specified interface stays.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>

struct mutex {
	int locked;
};

#define __MUTEX_INITIALIZER(name) { 0 }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

static inline void mutex_init(struct mutex *m) { m->locked = 0; }
static inline bool mutex_trylock(struct mutex *m)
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
#define lockdep_assert_held(l) do { (void)(l); } while (0)

#ifdef __cplusplus
class [[nodiscard]] MutexGuard {
public:
	explicit MutexGuard(struct mutex &m) : m_(m) { mutex_lock(&m_); }
	~MutexGuard() { mutex_unlock(&m_); }
	MutexGuard(const MutexGuard &) = delete;
	MutexGuard &operator=(const MutexGuard &) = delete;
private:
	struct mutex &m_;
};
#endif
