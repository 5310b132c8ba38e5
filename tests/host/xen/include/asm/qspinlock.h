/*
 * The host queued spinlock, plus the paravirtual slow path the Xen lock
 * operations install (the simulation records them; nothing contends).
 */
#pragma once
#include_next <asm/qspinlock.h>

#ifdef __cplusplus
extern "C" {
#endif
void __pv_init_lock_hash(void);
void __pv_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
void __raw_callee_save___pv_queued_spin_unlock(struct qspinlock *lock);
#ifdef __cplusplus
}
#endif
