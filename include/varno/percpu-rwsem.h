/*
 * Per-CPU reader/writer semaphores: readers only count themselves on their
 * own CPU while no writer is about; a writer first moves every reader onto
 * the slow path with one scheduler grace period, then excludes new readers
 * with an ordinary rw-semaphore and waits for the per-CPU counts to sum to
 * zero.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/rcu_sync.h>
#include <varno/rwsem.h>
#include <varno/swait.h>
#include <varno/percpu-rwsem_types.h>


#ifdef __cplusplus
extern "C" {
#endif
int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, void *key);
void percpu_free_rwsem(struct percpu_rw_semaphore *sem);
int __percpu_down_read(struct percpu_rw_semaphore *sem, int try_);
void __percpu_up_read(struct percpu_rw_semaphore *sem);
void percpu_down_write(struct percpu_rw_semaphore *sem);
void percpu_up_write(struct percpu_rw_semaphore *sem);
void percpu_rwsem_release(struct percpu_rw_semaphore *sem);
void percpu_rwsem_acquire(struct percpu_rw_semaphore *sem);
#ifdef __cplusplus
}
#endif

#define percpu_init_rwsem(sem) __percpu_init_rwsem((sem), #sem, nullptr)

/* A writer is about from its first grace period until one after it left. */
static inline bool percpu_rwsem_writer_about(struct percpu_rw_semaphore *sem)
{
	return READ_ONCE(sem->rss.gp_state) != 0;
}

static inline void percpu_down_read(struct percpu_rw_semaphore *sem)
{
	preempt_disable();
	this_cpu_inc(*sem->read_count);
	if (unlikely(percpu_rwsem_writer_about(sem)))
		__percpu_down_read(sem, 0);
	preempt_enable();
}

static inline int percpu_down_read_trylock(struct percpu_rw_semaphore *sem)
{
	int ret = 1;

	preempt_disable();
	this_cpu_inc(*sem->read_count);
	if (unlikely(percpu_rwsem_writer_about(sem)))
		ret = __percpu_down_read(sem, 1);
	preempt_enable();
	return ret;
}

/* percpu_up_read's body, in line where every fork and exit releases the semaphore. */
static __always_inline void percpu_up_read_inline(struct percpu_rw_semaphore *sem)
{
	preempt_disable();
	if (likely(!percpu_rwsem_writer_about(sem)))
		this_cpu_dec(*sem->read_count);
	else
		__percpu_up_read(sem);
	preempt_enable();
}

static inline void percpu_up_read(struct percpu_rw_semaphore *sem)
{
	percpu_up_read_inline(sem);
}
