/*
 * Host version of per-processor local locks. Host per-CPU data is one copy
 * shared by every thread, so every local lock maps to one process-wide
 * recursive mutex (tests/host/common/locallock_host.cpp): threads using a
 * preload pool are serialised as processors are in the kernel, and a holder
 * may take it again, as the kernel's nesting count allows.
 */
#pragma once
#include <varno/percpu.h>

struct local_irq_lock {
	int nestcnt;
};

#define DEFINE_LOCAL_IRQ_LOCK(lvar)  DEFINE_PER_CPU(struct local_irq_lock, lvar) = { 0 }
#define DECLARE_LOCAL_IRQ_LOCK(lvar) DECLARE_PER_CPU(struct local_irq_lock, lvar)

#ifdef __cplusplus
extern "C" {
#endif
void local_lock_host_acquire(struct local_irq_lock *lv);
void local_lock_host_release(struct local_irq_lock *lv);
#ifdef __cplusplus
}
#endif

#define local_lock(lvar)   local_lock_host_acquire(&(lvar))
#define local_unlock(lvar) local_lock_host_release(&(lvar))

/* Another processor's instance: the same process-wide lock. */
#define local_lock_on(lvar, cpu)   local_lock_host_acquire(&per_cpu(lvar, cpu))
#define local_unlock_on(lvar, cpu) local_lock_host_release(&per_cpu(lvar, cpu))
#define local_irq_lock_init(lvar)  do { } while (0)
