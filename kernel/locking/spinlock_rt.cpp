/*
 * Sleeping spinlocks and rwlocks on rt_mutex.
 *
 * A contender blocks in the uninterruptible state with its previous state
 * put aside in saved_state: a wake-up meant for that earlier state (the
 * caller set it before taking the lock, about to wait for an event) turns
 * the saved state into running instead of being lost, and the lock code
 * restores it once the lock is taken. Only the lock's own wake-up
 * (wake_up_lock_sleeper) ends the uninterruptible wait.
 */
/* Lock functions among others: sites test their own address (site_in_lock_text). */
#define VARNO_LOCK_TEXT_MIXED 1
#include <varno/export.h>
#include <varno/types.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/rcupdate.h>
#include <varno/bottom_half.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/migrate_disable.h>
#include <varno/sched/migrate_pin.h>
#include "rtmutex_common.h"
#include <varno/spinlock_rt_inline.h>
#include <varno/atomic.h>

/*
 * Spin while the owner runs on a CPU and still holds the lock: it is likely
 * to release soon, and two context switches are dearer. True: sleep.
 */
static bool adaptive_wait(struct rt_mutex *lock, struct task_struct *owner)
{
	bool sleep = false;

	if (!owner)
		return false;
	rcu_read_lock();
	for (;;) {
		if (owner != rt_mutex_owner(lock))
			break;
		barrier();
		if (!AtomicRef(owner->on_cpu).load(MemoryOrder::Relaxed)) {
			sleep = true;
			break;
		}
		cpu_relax();
	}
	rcu_read_unlock();
	return sleep;
}

/*
 * A waiter woken in the slow path pins its processor again; where that
 * processor's take-down has closed its gate, the pin would sleep on the
 * take-down's lock, which a task blocked on this one cannot do. It leaves
 * the lock's queue (handing a wake-up meant for it to the next waiter),
 * waits for the pin with nothing held, and queues again. True: the lock
 * was free by then and is taken, the waiter in no tree.
 */
static bool rt_spin_lock_repin(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	struct task_struct *self = current;
	unsigned long flags;
	bool taken;
	int ret;

	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	remove_waiter(lock, waiter);
	if (!rt_mutex_owner(lock) && rt_mutex_has_waiters(lock))
		wake_up_lock_sleeper(rt_mutex_top_waiter(lock)->task);
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);

	migrate_disable();

	/*
	 * As on the first queueing, a take attempt comes first: it sets the
	 * has-waiters bit (the removal above may have cleared it), without
	 * which the holder would release through its fast path and leave
	 * this waiter in its inherited-priority tree.
	 */
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	taken = __try_to_take_rt_mutex(lock, self, nullptr, STEAL_LATERAL);
	if (!taken) {
		ret = task_blocks_on_rt_mutex(lock, waiter, self, RT_MUTEX_MIN_CHAINWALK);
		BUG_ON(ret);
	}
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return taken;
}

static void rt_spin_lock_slowlock(struct rt_mutex *lock, bool mg_off)
{
	struct task_struct *self = current;
	struct rt_mutex_waiter waiter;
	unsigned long flags;
	int ret;

	rt_mutex_init_waiter(&waiter, true);

	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	if (__try_to_take_rt_mutex(lock, self, nullptr, STEAL_LATERAL)) {
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		return;
	}

	BUG_ON(rt_mutex_owner(lock) == self);

	raw_spin_lock(&self->pi_lock);
	self->saved_state = self->state;
	self->state = TASK_UNINTERRUPTIBLE;
	raw_spin_unlock(&self->pi_lock);

	ret = task_blocks_on_rt_mutex(lock, &waiter, self, RT_MUTEX_MIN_CHAINWALK);
	BUG_ON(ret);

	for (;;) {
		if (__try_to_take_rt_mutex(lock, self, &waiter, STEAL_LATERAL))
			break;

		struct rt_mutex_waiter *top_waiter = rt_mutex_top_waiter(lock);
		struct task_struct *lock_owner = rt_mutex_owner(lock);

		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);

		/* Only the top waiter spins: at most one spinner per lock. */
		if (top_waiter != &waiter || adaptive_wait(lock, lock_owner)) {
			if (mg_off)
				migrate_enable();
			schedule();
			if (mg_off && !migrate_disable_nowait() && rt_spin_lock_repin(lock, &waiter)) {
				raw_spin_lock_irqsave(&lock->wait_lock, flags);
				break;
			}
		}

		raw_spin_lock_irqsave(&lock->wait_lock, flags);
		raw_spin_lock(&self->pi_lock);
		self->state = TASK_UNINTERRUPTIBLE;
		raw_spin_unlock(&self->pi_lock);
	}

	raw_spin_lock(&self->pi_lock);
	self->state = self->saved_state;
	self->saved_state = TASK_RUNNING;
	raw_spin_unlock(&self->pi_lock);

	fixup_rt_mutex_waiters(lock);
	BUG_ON(rt_mutex_has_waiters(lock) && &waiter == rt_mutex_top_waiter(lock));
	BUG_ON(!RB_EMPTY_NODE(&waiter.tree_entry));
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
}

static void rt_spin_lock_slowunlock(struct rt_mutex *lock)
{
	unsigned long flags;
	WAKE_Q(wake_q);
	WAKE_Q(wake_sleeper_q);

	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	if (!rt_mutex_has_waiters(lock)) {
		/* The has-waiters bit alone sent us here; nobody is queued. */
		lock->owner = nullptr;
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		return;
	}
	mark_wakeup_next_waiter(&wake_q, &wake_sleeper_q, lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	rt_mutex_postunlock(&wake_q, &wake_sleeper_q);
}

static inline bool rt_spin_fastlock(struct rt_mutex *lock)
{
	return rt_spin_fastlock_by(lock, current);
}

static inline bool rt_spin_fastunlock(struct rt_mutex *lock)
{
	return rt_spin_fastunlock_by(lock, current);
}

/*
 * Taking and releasing without the migration pin: one exchange, the slow
 * path on contention. Inline in every such entry point, so that none of
 * them calls another on its way to the exchange.
 */
static __always_inline void rt_spin_lock_unpinned(struct rt_mutex *lock)
{
	if (unlikely(!rt_spin_fastlock(lock)))
		rt_spin_lock_slowlock(lock, false);
}

static __always_inline void rt_spin_unlock_unpinned(struct rt_mutex *lock)
{
	if (unlikely(!rt_spin_fastunlock(lock)))
		rt_spin_lock_slowunlock(lock);
}

extern "C" {

__lockfunc void __rt_spin_lock__no_mg(struct rt_mutex *lock)
{
	rt_spin_lock_unpinned(lock);
}

__lockfunc void __rt_spin_lock(struct rt_mutex *lock)
{
	migrate_disable();
	if (!rt_spin_fastlock(lock))
		rt_spin_lock_slowlock(lock, true);
}

__lockfunc void __rt_spin_unlock(struct rt_mutex *lock)
{
	rt_spin_unlock_unpinned(lock);
}

}

#if VARNO_SLEEPING_SPINLOCKS
/*
 * The rarer turns of rt_spin_lock()/rt_spin_unlock(), out of line so that
 * the common paths call nothing and save no registers.
 */
static noinline __lockfunc void rt_spin_lock_unusual(spinlock_t *lock, enum migrate_fast pinned)
{
	if (pinned == MIGRATE_FAST_RESCHED)
		preempt_schedule();
	else
		migrate_disable();
	if (unlikely(!rt_spin_fastlock(&lock->lock)))
		rt_spin_lock_slowlock(&lock->lock, true);
}

static noinline __lockfunc void rt_spin_unlock_unusual(spinlock_t *lock)
{
	rt_spin_lock_slowunlock(&lock->lock);
	migrate_enable();
}
#endif

extern "C" {

#if VARNO_SLEEPING_SPINLOCKS
/* The uncontended lock and unlock are the pin and one exchange each (spinlock_rt_inline.h). */
__lockfunc void rt_spin_lock(spinlock_t *lock)
{
	rt_spin_lock_inline(lock);
}

/* The rest of rt_spin_lock() after the inline pin and exchange: pinned is what the pin gave. */
__lockfunc void rt_spin_lock_rest(spinlock_t *lock, int pinned)
{
	if (unlikely(pinned != MIGRATE_FAST_DONE))
		return rt_spin_lock_unusual(lock, (enum migrate_fast)pinned);
	rt_spin_lock_slowlock(&lock->lock, true);
}

/* Every socket-lock and local-lock section comes here. */
__lockfunc void rt_spin_lock__no_mg(spinlock_t *lock)
{
	rt_spin_lock_unpinned(&lock->lock);
}

__lockfunc void rt_spin_unlock(spinlock_t *lock)
{
	rt_spin_unlock_inline(lock);
}

/* A release that found waiters (or an owner field not its own): the slow release, then the unpin. */
__lockfunc void rt_spin_unlock_rest(spinlock_t *lock)
{
	rt_spin_unlock_unusual(lock);
}

__lockfunc void rt_spin_unlock__no_mg(spinlock_t *lock)
{
	rt_spin_unlock_unpinned(&lock->lock);
}

__lockfunc int rt_spin_trylock(spinlock_t *lock)
{
	migrate_disable();
	if (rt_mutex_trylock(&lock->lock))
		return 1;
	migrate_enable();
	return 0;
}

__lockfunc int rt_spin_trylock__no_mg(spinlock_t *lock)
{
	return rt_mutex_trylock(&lock->lock);
}

__lockfunc int rt_spin_trylock_bh(spinlock_t *lock)
{
	__local_bh_disable();
	if (rt_mutex_trylock(&lock->lock)) {
		migrate_disable();
		return 1;
	}
	__local_bh_enable();
	return 0;
}

__lockfunc int rt_spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags)
{
	*flags = 0;
	if (rt_mutex_trylock(&lock->lock)) {
		migrate_disable();
		return 1;
	}
	return 0;
}

__lockfunc void rt_spin_unlock_wait(spinlock_t *lock)
{
	rt_spin_lock(lock);
	rt_spin_unlock(lock);
}

void __rt_spin_lock_init(spinlock_t *lock, const char *name, void *key)
{
}

int atomic_dec_and_spin_lock(atomic_t *atomic, spinlock_t *lock)
{
	/* Not the last reference: drop it without the lock. */
	for (int old = atomic_read(atomic); old != 1;) {
		int seen = atomic_cmpxchg(atomic, old, old - 1);
		if (seen == old)
			return 0;
		old = seen;
	}
	rt_spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	rt_spin_unlock(lock);
	return 0;
}

/* rwlock_t: one rt_mutex; the owner may nest read holds. */

/* The uncontended turns are the pin and one exchange each (spinlock_rt_inline.h). */
__lockfunc void rt_write_lock(rwlock_t *rwlock)
{
	rt_write_lock_inline(rwlock);
}

/* The rest of rt_write_lock() after the inline pin and exchange: pinned is what the pin gave. */
__lockfunc void rt_write_lock_rest(rwlock_t *rwlock, int pinned)
{
	if (unlikely(pinned != MIGRATE_FAST_DONE)) {
		if (pinned == MIGRATE_FAST_RESCHED)
			preempt_schedule();
		else
			migrate_disable();
		if (likely(rt_spin_fastlock(&rwlock->lock)))
			return;
	}
	rt_spin_lock_slowlock(&rwlock->lock, true);
}

__lockfunc unsigned long rt_write_lock_irqsave(rwlock_t *rwlock)
{
	rt_write_lock(rwlock);
	return 0;
}

__lockfunc int rt_write_trylock(rwlock_t *rwlock)
{
	migrate_disable();
	if (rt_mutex_trylock(&rwlock->lock))
		return 1;
	migrate_enable();
	return 0;
}

__lockfunc int rt_write_trylock_irqsave(rwlock_t *rwlock, unsigned long *flags)
{
	*flags = 0;
	return rt_write_trylock(rwlock);
}

__lockfunc void rt_write_unlock(rwlock_t *rwlock)
{
	rt_write_unlock_inline(rwlock);
}

/* A release that found waiters: the slow release, then the unpin. */
__lockfunc void rt_write_unlock_rest(rwlock_t *rwlock)
{
	rt_spin_lock_slowunlock(&rwlock->lock);
	migrate_enable();
}

__lockfunc void rt_read_lock(rwlock_t *rwlock)
{
	rt_read_lock_inline(rwlock);
}

__lockfunc unsigned long rt_read_lock_irqsave(rwlock_t *rwlock)
{
	rt_read_lock(rwlock);
	return 0;
}

__lockfunc int rt_read_trylock(rwlock_t *rwlock)
{
	if (rt_mutex_owner(&rwlock->lock) == current) {
		/* Held for writing (with or without read holds inside): no read hold on top. */
		if (rwlock->read_depth <= 0)
			return 0;
		rwlock->read_depth++;
		return 1;
	}
	migrate_disable();
	if (rt_mutex_trylock(&rwlock->lock)) {
		rwlock->read_depth++;
		return 1;
	}
	migrate_enable();
	return 0;
}

__lockfunc void rt_read_unlock(rwlock_t *rwlock)
{
	rt_read_unlock_inline(rwlock);
}

void __rt_rwlock_init(rwlock_t *rwlock, const char *name, void *key)
{
	rwlock->lock.save_state = 1;
	rwlock->read_depth = 0;
}
#endif

} // extern "C"
EXPORT_SYMBOL(rt_spin_lock);
EXPORT_SYMBOL(rt_spin_unlock);
EXPORT_SYMBOL(__rt_spin_lock_init);
