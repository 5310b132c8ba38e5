/*
 * Host version of read-copy-update for host tests: real read-side semantics
 * across threads. A grace period (synchronize_rcu) waits until every reader
 * that was inside rcu_read_lock() when it started has left; callbacks from
 * call_rcu()/kfree_rcu() run after a grace period on a background thread, and
 * rcu_barrier() waits for all callbacks queued before it.
 *
 * Readers do not touch the preemption count here: on the host it is one plain
 * word shared by every thread (see percpu.h), so updating it from several
 * threads would be a data race rather than a model of anything.
 *
 * The accessors and the kfree_rcu() encoding are the kernel header's.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/rcu_reader_state.h>

#ifdef __cplusplus
extern "C" {
#endif
void call_rcu(struct callback_head *head, void (*func)(struct callback_head *head));
void synchronize_rcu(void);
void rcu_barrier(void);
void rcu_standin_quiescent(void);
void kfree_call_rcu(struct callback_head *head, void (*func)(struct callback_head *head));
void rcu_host_read_lock(void);
void rcu_host_read_unlock(void);
bool rcu_host_read_lock_held(void);
/* Ends this thread's read-side sections: a test that jumped out of them (a
 * panic that never returns) leaves the thread a reader no more. */
void rcu_host_abandon_reader(void);
/* The tick's report to RCU: a test that runs the tick fakes it. */
void rcu_check_callbacks(int user);
#ifdef __cplusplus
}
#endif

static __always_inline void rcu_read_lock(void) { rcu_host_read_lock(); }
static __always_inline void rcu_read_unlock(void) { rcu_host_read_unlock(); }
static __always_inline bool rcu_read_lock_held(void) { return rcu_host_read_lock_held(); }
#define rcu_read_lock_fresh()    rcu_read_lock()
#define rcu_read_unlock_fresh()  rcu_read_unlock()
#define rcu_read_lock_bh()       rcu_read_lock()
#define rcu_read_unlock_bh()     rcu_read_unlock()
#define rcu_read_lock_sched()    rcu_read_lock()
#define rcu_read_unlock_sched()  rcu_read_unlock()
#define synchronize_sched()      synchronize_rcu()
#define synchronize_rcu_expedited() synchronize_rcu()
#define call_rcu_sched(h, f)     call_rcu(h, f)
#define rcu_barrier_sched()      rcu_barrier()

#define rcu_dereference(p)              __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
#define rcu_dereference_raw(p)          __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
#define rcu_dereference_check(p, c)     __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_bh(p)           __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
#define rcu_dereference_sched(p)        __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
#define rcu_access_pointer(p)           __atomic_load_n(&(p), __ATOMIC_RELAXED)
#define rcu_assign_pointer(p, v)        __atomic_store_n(&(p), (__typeof__(p))(v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v)          __atomic_store_n(&(p), (__typeof__(p))(v), __ATOMIC_RELAXED)
#define RCU_POINTER_INITIALIZER(p, v)   .p = (v)
#define __rcu

#define kfree_rcu(ptr, field) \
	kfree_call_rcu(&(ptr)->field, (void (*)(struct callback_head *))(unsigned long)__builtin_offsetof(__typeof__(*(ptr)), field))
