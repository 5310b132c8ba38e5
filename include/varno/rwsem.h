/*
 * Reader/writer semaphores on rt_mutex.
 *
 * Readers enter concurrently through a compare-and-exchange on `readers`
 * while the reader bias (bit 31) is present. A writer takes the rt_mutex
 * (competing with other writers under priority inheritance), removes the
 * bias so new readers go to the slow path, and waits for the active readers
 * to drain. Readers that meet a write-locked semaphore block on the
 * rt_mutex and boost the writer; readers themselves cannot be boosted.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/rtmutex.h>
#include <varno/lock_guard.h>

#define READER_BIAS (1U << 31)
#define WRITER_BIAS (1U << 30)

struct rw_semaphore {
	atomic_t readers;
	struct rt_mutex rtmutex;
};

#define __RWSEM_INITIALIZER(name) \
	{ ATOMIC_INIT((int)READER_BIAS), __RT_MUTEX_INITIALIZER(name.rtmutex) }
#define DECLARE_RWSEM(lockname) struct rw_semaphore lockname = __RWSEM_INITIALIZER(lockname)

#ifdef __cplusplus
extern "C" {
#endif
void __rwsem_init(struct rw_semaphore *sem, const char *name, void *key);

void __down_read(struct rw_semaphore *sem);
int __down_read_trylock(struct rw_semaphore *sem);
void __down_write(struct rw_semaphore *sem);
int __down_write_killable(struct rw_semaphore *sem);
int __down_write_trylock(struct rw_semaphore *sem);
void __up_read(struct rw_semaphore *sem);
void __up_write(struct rw_semaphore *sem);
void __downgrade_write(struct rw_semaphore *sem);

void down_read(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_killable(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);
#ifdef __cplusplus
}
#endif

static inline void init_rwsem(struct rw_semaphore *sem)
{
	rt_mutex_init(&sem->rtmutex);
	__rwsem_init(sem, nullptr, nullptr);
}

static inline bool rwsem_is_locked(struct rw_semaphore *sem)
{
	return atomic_read(&sem->readers) != (int)READER_BIAS;
}

#ifdef __cplusplus
/* Scoped holders (varno/lock_guard.h): RwSemReadGuard guard(mm->mmap_sem); */
struct RwSemReadOps {
	using State = LockGuardNoState;
	static void lock(struct rw_semaphore &sem, State &) { down_read(&sem); }
	static void unlock(struct rw_semaphore &sem, State &) { up_read(&sem); }
};
using RwSemReadGuard = LockGuard<struct rw_semaphore, RwSemReadOps>;
struct RwSemWriteOps {
	using State = LockGuardNoState;
	static void lock(struct rw_semaphore &sem, State &) { down_write(&sem); }
	static void unlock(struct rw_semaphore &sem, State &) { up_write(&sem); }
};
using RwSemWriteGuard = LockGuard<struct rw_semaphore, RwSemWriteOps>;
#endif
