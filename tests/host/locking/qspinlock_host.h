/* The slow paths under test (the host asm/qspinlock.h declares only the inline forms). */
#pragma once
#include <asm/qspinlock_types.h>

extern "C" {
void native_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
void __pv_init_lock_hash(void);
void __pv_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
void __pv_queued_spin_unlock(struct qspinlock *lock);
void queued_spin_unlock_wait(struct qspinlock *lock);
void queued_read_lock_slowpath(struct qrwlock *lock, u32 cnts);
void queued_write_lock_slowpath(struct qrwlock *lock);
extern unsigned int pv_lock_hash_bits;
}
