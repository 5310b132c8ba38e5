/*
 * The line-discipline semaphore: a reader/writer lock that favours writers.
 *
 * Every user of a tty's discipline (read, write, poll, ioctl, the flip-buffer
 * work) holds it for reading; a discipline change or hangup holds it for
 * writing. The read fast path is a single atomic add. The count packs the
 * active holders in its low 32 bits and one wait bias per writer (holding or
 * queued) and per queued reader in its upper part, so a negative count tells
 * a newcomer that it has to queue. Queued readers are granted in one batch;
 * at release a queued writer is woken before any reader.
 *
 * Waits are uninterruptible and bounded by a timeout in ticks.
 */
#include <varno/lockdep.h>
#include <varno/tty_ldisc.h>
#include <varno/atomic.h>
#include <varno/spinlock.h>
#include <varno/sched.h>
#include <varno/export.h>
#include <varno/list.h>

namespace {

/* Lives on the waiting task's stack. */
struct ldsem_waiter {
	struct list_head list;
	struct task_struct *task;
};

long ldsem_update(long delta, struct ld_semaphore *sem)
{
	return AtomicRef(sem->count).add_fetch(delta);
}

/* Replaces *old by newv when the count still holds *old; else *old gets the count seen. */
bool ldsem_cmpxchg(long *old, long newv, struct ld_semaphore *sem)
{
	return AtomicRef(sem->count).compare_exchange(*old, newv);
}

long active_part(long count)
{
	return count & LDSEM_ACTIVE_MASK;
}

/* Grant every queued reader at once, unless a writer got in first. */
void ldsem_wake_readers_locked(struct ld_semaphore *sem)
{
	lockdep_assert_held(&sem->wait_lock);
	long adjust = long(sem->wait_readers) * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
	long count = ldsem_update(adjust, sem);
	while (count <= 0) {
		/* A writer is active: take the grant back; its release wakes us. */
		if (ldsem_cmpxchg(&count, count - adjust, sem))
			return;
	}

	struct ldsem_waiter *waiter, *next;
	list_for_each_entry_safe(waiter, next, &sem->read_wait, list) {
		struct task_struct *tsk = waiter->task;
		smp_mb();
		/* The waiter may return (and its frame go) as soon as this is seen. */
		AtomicRef(waiter->task).store(nullptr, MemoryOrder::Release);
		wake_up_process(tsk);
		put_task_struct(tsk);
	}
	INIT_LIST_HEAD(&sem->read_wait);
	sem->wait_readers = 0;
}

/* The first queued writer tries the lock itself once it runs. */
void ldsem_wake_writer_locked(struct ld_semaphore *sem)
{
	lockdep_assert_held(&sem->wait_lock);
	struct ldsem_waiter *waiter = list_first_entry(&sem->write_wait, struct ldsem_waiter, list);
	wake_up_process(waiter->task);
}

void ldsem_wake_locked(struct ld_semaphore *sem)
{
	lockdep_assert_held(&sem->wait_lock);
	if (!list_empty(&sem->write_wait))
		ldsem_wake_writer_locked(sem);
	else if (!list_empty(&sem->read_wait))
		ldsem_wake_readers_locked(sem);
}

void ldsem_wake(struct ld_semaphore *sem)
{
	RawSpinLockIrqSave guard(sem->wait_lock);
	ldsem_wake_locked(sem);
}

/* Called with wait_lock held by a queued writer: 1 when the lock became its own. */
int writer_trylock_locked(struct ld_semaphore *sem)
{
	lockdep_assert_held(&sem->wait_lock);
	long count = ldsem_update(LDSEM_ACTIVE_BIAS, sem);
	for (;;) {
		if (active_part(count) == LDSEM_ACTIVE_BIAS)
			return 1;
		if (ldsem_cmpxchg(&count, count - LDSEM_ACTIVE_BIAS, sem))
			return 0;
	}
}

int down_read_failed(struct ld_semaphore *sem, long count, long timeout)
{
	long adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
	struct ldsem_waiter waiter;

	RawSpinLockIrq guard(sem->wait_lock);
	/* Trade the read bias for a wait bias, unless the writer has gone meanwhile. */
	for (;;) {
		if (ldsem_cmpxchg(&count, count + adjust, sem)) {
			count += adjust;
			break;
		}
		if (count > 0)
			return 1;
	}

	list_add_tail(&waiter.list, &sem->read_wait);
	sem->wait_readers++;
	waiter.task = current;
	get_task_struct(current);

	/* Nobody active any more: whoever left did not see our wait bias. */
	if (active_part(count) == 0)
		ldsem_wake_locked(sem);
	guard.unlock();

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!AtomicRef(waiter.task).load(MemoryOrder::Acquire))
			break;
		if (!timeout)
			break;
		timeout = schedule_timeout(timeout);
	}
	__set_current_state(TASK_RUNNING);

	if (!timeout) {
		raw_spin_lock_irq(&sem->wait_lock);
		if (waiter.task) {
			/*
			 * Still unserved: withdraw. The reader leaves the batch
			 * count too, or the next grant would make a phantom
			 * holder that is never released.
			 */
			ldsem_update(-LDSEM_WAIT_BIAS, sem);
			sem->wait_readers--;
			list_del(&waiter.list);
			raw_spin_unlock_irq(&sem->wait_lock);
			put_task_struct(waiter.task);
			return 0;
		}
		raw_spin_unlock_irq(&sem->wait_lock);
	}
	return 1;
}

int down_write_failed(struct ld_semaphore *sem, long count, long timeout)
{
	long adjust = -LDSEM_ACTIVE_BIAS;
	struct ldsem_waiter waiter;
	int locked = 0;

	raw_spin_lock_irq(&sem->wait_lock);
	/* Keep the wait bias, give the active one back, unless the holders left meanwhile. */
	for (;;) {
		if (ldsem_cmpxchg(&count, count + adjust, sem))
			break;
		if (active_part(count) == LDSEM_ACTIVE_BIAS) {
			raw_spin_unlock_irq(&sem->wait_lock);
			return 1;
		}
	}

	list_add_tail(&waiter.list, &sem->write_wait);
	waiter.task = current;

	set_current_state(TASK_UNINTERRUPTIBLE);
	while (timeout) {
		raw_spin_unlock_irq(&sem->wait_lock);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irq(&sem->wait_lock);
		set_current_state(TASK_UNINTERRUPTIBLE);
		locked = writer_trylock_locked(sem);
		if (locked)
			break;
	}

	if (!locked)
		ldsem_update(-LDSEM_WAIT_BIAS, sem);
	list_del(&waiter.list);
	/*
	 * A writer that gave up may have been all that kept the readers
	 * queued behind it out while other readers hold the lock: grant
	 * them now, or they would wait for the last of those holders (a
	 * reader blocked for input can hold it for ever).
	 */
	if (!locked && list_empty(&sem->write_wait) && !list_empty(&sem->read_wait))
		ldsem_wake_readers_locked(sem);
	raw_spin_unlock_irq(&sem->wait_lock);
	__set_current_state(TASK_RUNNING);
	return locked;
}

} // namespace

extern "C" void __init_ldsem(struct ld_semaphore *sem, const char *name, void *key)
{
	sem->count = LDSEM_UNLOCKED;
	sem->wait_readers = 0;
	raw_spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->read_wait);
	INIT_LIST_HEAD(&sem->write_wait);
	sem->name = name;
}
EXPORT_SYMBOL(__init_ldsem);

/* 1 when the lock was got, 0 when the timeout expired. */
extern "C" int ldsem_down_read(struct ld_semaphore *sem, long timeout)
{
	long count = ldsem_update(LDSEM_READ_BIAS, sem);
	if (count > 0)
		return 1;
	return down_read_failed(sem, count, timeout);
}
EXPORT_SYMBOL(ldsem_down_read);

extern "C" int ldsem_down_read_trylock(struct ld_semaphore *sem)
{
	long count = AtomicRef(sem->count).load(MemoryOrder::Relaxed);
	while (count >= 0) {
		if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem))
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL(ldsem_down_read_trylock);

extern "C" int ldsem_down_write(struct ld_semaphore *sem, long timeout)
{
	long count = ldsem_update(LDSEM_WRITE_BIAS, sem);
	if (active_part(count) == LDSEM_ACTIVE_BIAS)
		return 1;
	return down_write_failed(sem, count, timeout);
}
EXPORT_SYMBOL(ldsem_down_write);

extern "C" int ldsem_down_write_trylock(struct ld_semaphore *sem)
{
	long count = AtomicRef(sem->count).load(MemoryOrder::Relaxed);
	while (active_part(count) == 0) {
		if (ldsem_cmpxchg(&count, count + LDSEM_WRITE_BIAS, sem))
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL(ldsem_down_write_trylock);

extern "C" void ldsem_up_read(struct ld_semaphore *sem)
{
	long count = ldsem_update(-LDSEM_READ_BIAS, sem);
	if (count < 0 && active_part(count) == 0)
		ldsem_wake(sem);
}
EXPORT_SYMBOL(ldsem_up_read);

extern "C" void ldsem_up_write(struct ld_semaphore *sem)
{
	long count = ldsem_update(-LDSEM_WRITE_BIAS, sem);
	if (count < 0)
		ldsem_wake(sem);
}
EXPORT_SYMBOL(ldsem_up_write);
