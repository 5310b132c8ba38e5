/*
 * Pins and sleeping-lock turns for the I/O completion path. A request
 * issued from a plug flush or a synchronous queue run completes inside
 * that run, where the task is pinned to its processor already; a pin of
 * its own would only nest under that one and be dropped before it. Such a
 * task takes the lock's owner exchange alone (the pinned turns), and a
 * section that only needs the processor kept takes no pin of its own. A
 * task that is not pinned takes the full turns. The caller keeps what the
 * lock or the pin answered and hands it to the matching release: the
 * outer pin outlives the section, so both ends see the same answer.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/sched/migrate_pin.h>

/* Whether the running task holds a migration pin already. */
static __always_inline bool blk_task_pinned(const struct task_struct *self)
{
	return __atomic_load_n(&self->migrate_disable, __ATOMIC_RELAXED) > 0;
}

/* Takes lock; true when the task was pinned already and took the owner exchange alone. */
static __always_inline bool blk_spin_lock_pinned_or_full(spinlock_t *lock)
{
#if VARNO_SLEEPING_SPINLOCKS
	if (blk_task_pinned(current)) {
		rt_spin_lock_pinned_inline(lock);
		return true;
	}
#endif
	rt_spin_lock_inline(lock);
	return false;
}

static __always_inline void blk_spin_unlock_pinned_or_full(spinlock_t *lock, bool pinned)
{
#if VARNO_SLEEPING_SPINLOCKS
	if (pinned) {
		rt_spin_unlock_pinned_inline(lock);
		return;
	}
#endif
	(void)pinned;
	rt_spin_unlock_inline(lock);
}

/* migrate_disable() unless the task is pinned already; true when it pinned itself here. */
static __always_inline bool blk_pin_unless_pinned(void)
{
	if (blk_task_pinned(current))
		return false;
	migrate_disable_inline();
	return true;
}

static __always_inline void blk_unpin_if_pinned_here(bool pinned_here)
{
	if (pinned_here)
		migrate_enable_inline();
}
