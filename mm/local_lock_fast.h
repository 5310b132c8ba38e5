/*
 * A local lock on the memory manager's per-page paths (the per-CPU page
 * lists, the LRU add batch): the migration pin's common case inline (the
 * full migrate_disable/migrate_enable for everything else), then the lock
 * itself; the lock instance comes back for the release.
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
#else
/* lvar: the per-CPU variable; this processor's instance is taken. */
static __always_inline struct local_irq_lock *local_lock_fast(struct local_irq_lock *lvar)
{
	if (unlikely(!migrate_disable_fast()))
		migrate_disable();
	struct local_irq_lock *lv = this_cpu_ptr(lvar);
	__local_lock(lv);
	return lv;
}
static __always_inline void local_unlock_fast(struct local_irq_lock *lv)
{
	__local_unlock(lv);
	if (unlikely(!migrate_enable_fast()))
		migrate_enable();
}
#endif
