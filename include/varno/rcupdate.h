/*
 * Read-copy-update.
 *
 * STAND-IN until RCU lands (kernel/rcu_standin.cpp). Only the boot
 * processor runs and nothing preempts it, so a grace period has passed
 * whenever no read-side section is open on it. Readers count their nesting;
 * callbacks queued by call_rcu() run at the next quiescent point: the end of
 * an initcall or an in-kernel test case, synchronize_rcu() and rcu_barrier().
 * The interface is the specified one, so callers do not change.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/preempt.h>

#ifdef __cplusplus
extern "C" {
#endif
DECLARE_PER_CPU(int, rcu_standin_nesting);
void call_rcu(struct callback_head *head, void (*func)(struct callback_head *head));
void synchronize_rcu(void);
void rcu_barrier(void);
void rcu_standin_quiescent(void);
void kfree_call_rcu(struct callback_head *head, void (*func)(struct callback_head *head));
#ifdef __cplusplus
}
#endif

static __always_inline void rcu_read_lock(void)
{
	preempt_disable();
	this_cpu_inc(rcu_standin_nesting);
	barrier();
}
static __always_inline void rcu_read_unlock(void)
{
	barrier();
	this_cpu_dec(rcu_standin_nesting);
	preempt_enable();
}
static __always_inline bool rcu_read_lock_held(void) { return this_cpu_read(rcu_standin_nesting) > 0; }
#define rcu_read_lock_bh()       rcu_read_lock()
#define rcu_read_unlock_bh()     rcu_read_unlock()
#define rcu_read_lock_sched()    rcu_read_lock()
#define rcu_read_unlock_sched()  rcu_read_unlock()
#define synchronize_sched()      synchronize_rcu()
#define synchronize_rcu_expedited() synchronize_rcu()
#define call_rcu_sched(h, f)     call_rcu(h, f)
#define rcu_barrier_sched()      rcu_barrier()

#define rcu_dereference(p)              READ_ONCE(p)
#define rcu_dereference_raw(p)          READ_ONCE(p)
#define rcu_dereference_check(p, c)     READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_bh(p)           READ_ONCE(p)
#define rcu_dereference_sched(p)        READ_ONCE(p)
#define rcu_access_pointer(p)           READ_ONCE(p)
#define rcu_assign_pointer(p, v) \
	do { __atomic_thread_fence(__ATOMIC_RELEASE); WRITE_ONCE(p, v); } while (0)
#define RCU_INIT_POINTER(p, v)          WRITE_ONCE(p, v)
#define RCU_POINTER_INITIALIZER(p, v)   .p = (v)
#define __rcu

#define kfree_rcu(ptr, field) \
	kfree_call_rcu(&(ptr)->field, (void (*)(struct callback_head *))(unsigned long)__builtin_offsetof(__typeof__(*(ptr)), field))
