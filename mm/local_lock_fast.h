/*
 * A local lock on the memory manager's per-page paths (the per-CPU page
 * lists, the LRU add batch, the page-cache insertion's tree-node preload):
 * the migration pin's common case inline (the full migrate_disable/
 * migrate_enable for everything else), then the lock itself; the lock
 * instance comes back for the release, or a hold that ends in another call
 * is released through the per-CPU variable (local_unlock_fast_var). A
 * task pinned already takes the lock alone (local_lock_fast_pinned).
 */
#pragma once
#include <varno/compiler.h>
#include <varno/locallock.h>
#include <varno/percpu.h>
#ifndef __VARNO_HOST_TEST
#include <varno/sched/migrate_pin.h>
#endif

#ifdef __VARNO_HOST_TEST
static inline struct local_irq_lock *local_lock_fast(struct local_irq_lock *lvar)
{
	local_lock_host_acquire(lvar);
	return lvar;
}
static inline void local_unlock_fast(struct local_irq_lock *lv) { local_lock_host_release(lv); }
static inline void local_unlock_fast_var(struct local_irq_lock *lvar) { local_lock_host_release(lvar); }
static inline struct local_irq_lock *local_lock_fast_pinned(struct local_irq_lock *lvar)
{
	return local_lock_fast(lvar);
}
static inline void local_unlock_fast_pinned(struct local_irq_lock *lv) { local_unlock_fast(lv); }
static inline bool local_lock_run_begin(void) { return false; }
static inline void local_lock_run_end(bool) {}
#else
#if VARNO_SLEEPING_SPINLOCKS
/*
 * The lock's uncontended exchange inline; a taken lock (or waiters to wake
 * on release) goes to the out-of-line lock, which tries the exchange again
 * and then blocks or hands the lock on.
 */
static __always_inline void local_lock_fast_acquire(struct local_irq_lock *lv, struct task_struct *self)
{
	if (lv->owner != self) {
		struct task_struct *none = nullptr;

		if (unlikely(!__atomic_compare_exchange_n(&lv->lock.lock.owner, &none, self, false,
							  __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)))
			rt_spin_lock__no_mg(&lv->lock);
		lv->owner = self;
	}
	lv->nestcnt++;
}

static __always_inline void local_lock_fast_release(struct local_irq_lock *lv, struct task_struct *self)
{
	if (--lv->nestcnt)
		return;
	lv->owner = nullptr;
	struct task_struct *held = self;
	if (unlikely(!__atomic_compare_exchange_n(&lv->lock.lock.owner, &held, (struct task_struct *)nullptr,
						  false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)))
		rt_spin_unlock__no_mg(&lv->lock);
}
#else
static __always_inline void local_lock_fast_acquire(struct local_irq_lock *lv, struct task_struct *)
{
	__local_lock(lv);
}
static __always_inline void local_lock_fast_release(struct local_irq_lock *lv, struct task_struct *)
{
	__local_unlock(lv);
}
#endif

/*
 * lvar: the per-CPU variable; this processor's instance is taken. The
 * running task is read once for the pin and the lock (the compiler reads it
 * again in each block otherwise): it is the same task after any call between.
 */
static __always_inline struct local_irq_lock *local_lock_fast(struct local_irq_lock *lvar)
{
	struct task_struct *self = current;

	if (unlikely(!migrate_disable_fast_by(self)))
		migrate_disable();
	struct local_irq_lock *lv = this_cpu_ptr(lvar);
	local_lock_fast_acquire(lv, self);
	return lv;
}
static __always_inline void local_unlock_fast(struct local_irq_lock *lv)
{
	struct task_struct *self = current;

	local_lock_fast_release(lv, self);
	migrate_enable_inline_by(self);
}
/* lvar: the per-CPU variable; the hold pinned the task, so this processor's instance is the one taken. */
static __always_inline void local_unlock_fast_var(struct local_irq_lock *lvar)
{
	local_unlock_fast(this_cpu_ptr(lvar));
}

/*
 * The same lock for a task that holds a migration pin already (its
 * processor cannot change under it): the lock alone, no pin of its own
 * nested in that one.
 */
static __always_inline struct local_irq_lock *local_lock_fast_pinned(struct local_irq_lock *lvar)
{
	struct local_irq_lock *lv = this_cpu_ptr(lvar);

	local_lock_fast_acquire(lv, current);
	return lv;
}
static __always_inline void local_unlock_fast_pinned(struct local_irq_lock *lv)
{
	local_lock_fast_release(lv, current);
}

/*
 * A run of pinned turns (local_lock_fast_pinned) by a caller that may hold
 * no pin: one pin for the whole run, none when the task is pinned already.
 * The answer goes to the run's end, which drops the pin taken here.
 */
static __always_inline bool local_lock_run_begin(void) { return migrate_disable_unless_pinned(); }
static __always_inline void local_lock_run_end(bool pinned_here) { migrate_enable_if_pinned_here(pinned_here); }
#endif
