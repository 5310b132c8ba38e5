/*
 * The uncontended turns of a local lock (varno/locallock.h) in line, for
 * the takers that hold one once per operation (the batched random words of
 * every new task's stack canary): the migration pin's common case, then the
 * owner exchange of the lock's sleeping spinlock without a pin of its own,
 * exactly as local_lock() and local_unlock(); every other turn goes to the
 * out-of-line pin and lock calls.
 */
#pragma once
#include <varno/locallock.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/sched/migrate_pin.h>

static __always_inline void __local_lock_inline(struct local_irq_lock *lv)
{
	__local_lock_with<rt_spin_lock_pinned_inline>(lv);
}

static __always_inline void __local_unlock_inline(struct local_irq_lock *lv)
{
	__local_unlock_with<rt_spin_unlock_pinned_inline>(lv);
}

#define local_lock_inline(lvar)                                            \
	do {                                                               \
		migrate_disable_inline();                                  \
		__local_lock_inline(this_cpu_ptr(&(lvar)));                \
	} while (0)

#define local_unlock_inline(lvar)                                          \
	do {                                                               \
		__local_unlock_inline(this_cpu_ptr(&(lvar)));              \
		migrate_enable_inline();                                   \
	} while (0)
