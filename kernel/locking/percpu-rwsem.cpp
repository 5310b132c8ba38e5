/*
 * The slow paths of the per-CPU reader/writer semaphore. The reader fast
 * paths are inline (varno/percpu-rwsem.h) and use no atomic instruction:
 * they are safe because a writer waits a full scheduler grace period in
 * rcu_sync_enter() before it looks at the counters, so every reader that
 * took the fast path has finished it, and every later one sees the writer.
 */
#include <varno/percpu-rwsem.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/rtmutex.h>
#include <varno/sched.h>
#include <varno/smp.h>

extern "C" {

int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, void *key)
{
	sem->read_count = static_cast<unsigned int *>(__alloc_percpu(sizeof(unsigned int), sizeof(unsigned int)));
	if (unlikely(!sem->read_count))
		return -ENOMEM;

	rcu_sync_init(&sem->rss, RCU_SCHED_SYNC);
	rt_mutex_init(&sem->rw_sem.rtmutex);
	__rwsem_init(&sem->rw_sem, name, key);
	__init_swait_queue_head(&sem->writer, name, key);
	sem->readers_block = 0;
	sem->handed_off = 0;
	__init_swait_queue_head(&sem->handoff_wait, name, key);
	return 0;
}

void percpu_free_rwsem(struct percpu_rw_semaphore *sem)
{
	/* Also after a failed initialisation, and a second time. */
	if (!sem->read_count)
		return;
	rcu_sync_dtor(&sem->rss);
	free_percpu(sem->read_count);
	sem->read_count = nullptr;
}

} // extern "C"

/*
 * rw_sem taken for reading or writing, and taken again for as long as it is
 * found handed off: held for writing by no task, rw_sem is free while the
 * hold is not (see percpu_rwsem_release).
 */
static void take_rw_sem(struct percpu_rw_semaphore *sem, bool write)
{
	for (;;) {
		if (write)
			down_write(&sem->rw_sem);
		else
			__down_read(&sem->rw_sem);
		if (likely(!READ_ONCE(sem->handed_off)))
			return;
		if (write)
			up_write(&sem->rw_sem);
		else
			__up_read(&sem->rw_sem);
		swait_event(sem->handoff_wait, !READ_ONCE(sem->handed_off));
	}
}

extern "C" {

/* Entered with preemption off and this CPU's count already raised by the caller. */
int __percpu_down_read(struct percpu_rw_semaphore *sem, int try_)
{
	/* Pairs with the writer's barrier after it sets readers_block. */
	smp_mb();
	if (likely(!READ_ONCE(sem->readers_block)))
		return 1;

	/* A writer is in or draining: take the count back and let it see that. */
	__percpu_up_read(sem);
	if (try_)
		return 0;

	preempt_enable_no_resched();
	/* Sleeps until the writer releases rw_sem; the count alone then holds the semaphore. */
	take_rw_sem(sem, false);
	this_cpu_inc(*sem->read_count);
	__up_read(&sem->rw_sem);
	preempt_disable();
	return 1;
}

void __percpu_up_read(struct percpu_rw_semaphore *sem)
{
	/* The critical section's accesses come before the decrement. */
	smp_mb();
	this_cpu_dec(*sem->read_count);
	/*
	 * swake_up looks for a sleeping writer without the queue lock, and the
	 * decrement is a plain per-CPU store that may still sit in this CPU's
	 * store buffer when that look is made: the writer, queued meanwhile,
	 * would then sum the old count and sleep, and this release would find
	 * the queue empty and wake nobody. The barrier makes the decrement
	 * visible before the look (it pairs with the full barrier of the
	 * writer's state change after it queues itself).
	 */
	smp_mb();
	/* Every slow release wakes the writer: it sums the counters again. */
	swake_up(&sem->writer);
}

} // extern "C"

/* Sums the counters of all possible CPUs: wrapped single counts cancel out. */
static bool readers_active_check(struct percpu_rw_semaphore *sem)
{
	unsigned int sum = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		sum += READ_ONCE(*per_cpu_ptr(sem->read_count, cpu));
	if (sum)
		return false;
	/* The writer's following accesses come after the readers' decrements. */
	smp_mb();
	return true;
}

extern "C" {

void percpu_down_write(struct percpu_rw_semaphore *sem)
{
	/* From here on every reader takes the slow paths. */
	rcu_sync_enter(&sem->rss);
	/* Excludes other writers; slow-path readers now block in __down_read. */
	take_rw_sem(sem, true);

	WRITE_ONCE(sem->readers_block, 1);
	smp_mb();

	/* Readers that entered before readers_block was set drain away. */
	swait_event(sem->writer, readers_active_check(sem));
}

void percpu_up_write(struct percpu_rw_semaphore *sem)
{
	WRITE_ONCE(sem->readers_block, 0);
	up_write(&sem->rw_sem);
	/* The fast paths come back once a further grace period passes with no writer. */
	rcu_sync_exit(&sem->rss);
}

/*
 * The writer lets go of the semaphore without opening it: it stays held
 * for writing, by no task, until some task takes it over with
 * percpu_rwsem_acquire and releases it with percpu_up_write. A hold that
 * outlives its task (a file system frozen by one program and thawed by
 * another) must not leave rw_sem's rt_mutex owned: its waiters would lend
 * their priority to a task that may have exited, and only the owner may
 * unlock it. Readers and writers arriving meanwhile find rw_sem free and
 * the hand-off marked, and wait for its end.
 */
void percpu_rwsem_release(struct percpu_rw_semaphore *sem)
{
	WRITE_ONCE(sem->handed_off, 1);
	/* The mark is seen by whoever takes rw_sem next. */
	up_write(&sem->rw_sem);
}

/* The current task takes over a semaphore handed off by percpu_rwsem_release: it then holds it for writing. */
void percpu_rwsem_acquire(struct percpu_rw_semaphore *sem)
{
	/* Readers that found the mark hold rw_sem only to test it: they leave at once. */
	down_write(&sem->rw_sem);
	WRITE_ONCE(sem->handed_off, 0);
	/* The store before the wake's look at the queue; the waiters test after queueing. They now block on rw_sem. */
	smp_mb();
	swake_up_all(&sem->handoff_wait);
}

} // extern "C"
