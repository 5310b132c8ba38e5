/*
 * Read-copy-update: the read side, the callback and grace-period calls, and
 * the pointer accessors.
 *
 * Readers of the preemptible flavour (rcu_read_lock) may be preempted and may
 * block on priority-inheriting locks: their nesting is counted in the task,
 * and a task switched out inside a section holds up grace periods from its
 * processor's leaf of the node tree (kernel/rcu/tree_plugin.cpp). The
 * scheduler flavour's readers (rcu_read_lock_sched) are sections with
 * preemption disabled. Bottom-half RCU is served by the preemptible flavour.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/preempt.h>
#include <varno/bottom_half.h>
#include <varno/rcu_reader_state.h>


#ifdef __cplusplus
extern "C" {
#endif
/* Set to 1 once the scheduler starts, 2 once the system runs normally. */
extern int rcu_scheduler_active;
#define RCU_SCHEDULER_INACTIVE 0
#define RCU_SCHEDULER_INIT     1
#define RCU_SCHEDULER_RUNNING  2

void __rcu_read_lock(void);
void __rcu_read_unlock(void);
void rcu_read_unlock_special(struct task_struct *t);
/*
 * rcu_read_unlock_special() behind a call that keeps every register, made
 * from the inline unlock's assembly: the callers of rcu_read_unlock() keep
 * nothing in callee-saved registers, and set up no frame, for its sake.
 */
__attribute__((no_caller_saved_registers)) void rcu_read_unlock_special_saving_regs(struct task_struct *t);
bool rcu_read_lock_held(void);

void call_rcu(struct callback_head *head, void (*func)(struct callback_head *head));
void call_rcu_sched(struct callback_head *head, void (*func)(struct callback_head *head));
void kfree_call_rcu(struct callback_head *head, void (*func)(struct callback_head *head));
void rcu_barrier(void);
void rcu_barrier_sched(void);

void synchronize_rcu(void);
void synchronize_sched(void);
void synchronize_rcu_bh(void);
void synchronize_rcu_expedited(void);
void synchronize_sched_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);

void rcu_init(void);
void rcu_scheduler_starting(void);
void rcu_end_inkernel_boot(void);
void rcu_sched_qs(void);
void rcu_bh_qs(void);
void rcu_check_callbacks(int user);
void exit_rcu(void);
#ifdef __cplusplus
}
#endif

/*
 * The task record keeps its read-side nesting and pending work right after
 * its thread_info (<varno/sched.h> checks it), so the read side is inline
 * here without the record's layout: sections are entered and left on every
 * system call, and the call to __rcu_read_lock()/__rcu_read_unlock() would
 * cost more than the counting.
 */
#define TASK_RCU_NESTING_OFFSET sizeof(struct thread_info)
#define TASK_RCU_SPECIAL_OFFSET (TASK_RCU_NESTING_OFFSET + sizeof(int))

static __always_inline int *rcu_read_lock_nesting_of(struct task_struct *t)
{
	return (int *)((char *)t + TASK_RCU_NESTING_OFFSET);
}

static __always_inline void rcu_read_lock(void)
{
	++*rcu_read_lock_nesting_of(current);
	barrier();
}

/*
 * What __rcu_read_unlock() does; the outermost unlock's special work out of
 * line. The nesting and the special bits are tested and changed in memory
 * (no load into a register first). The task is the running one: a caller
 * that already holds current passes it, and the compiler does not read it
 * again.
 */
static __always_inline void __rcu_read_unlock_current(struct task_struct *t)
{
	int *nesting = rcu_read_lock_nesting_of(t);
	bool outermost, special;

	asm("cmpl $1, %1" : "=@cce"(outermost) : "m"(*nesting));
	if (!outermost) {
		asm("decl %0" : "+m"(*nesting));
	} else {
		barrier();
		/* Marks the special work, so a reader nested in it is recognised. */
		*nesting = -__INT_MAX__ - 1;
		barrier();
		asm volatile("cmpl $0, %1" : "=@ccne"(special) : "m"(*(u32 *)((char *)t + TASK_RCU_SPECIAL_OFFSET)));
		if (unlikely(special)) {
			/*
			 * The call clobbers no register, so the compiler is told of
			 * none; the stack pointer as an operand makes the caller's
			 * frame come first.
			 */
			register unsigned long sp asm("rsp");
			asm volatile("call rcu_read_unlock_special_saving_regs"
				     : "+r"(sp)
				     : "D"(t)
				     : "memory", "cc");
		}
		barrier();
		WRITE_ONCE(*nesting, 0);
	}
}

static __always_inline void rcu_read_unlock(void)
{
	__rcu_read_unlock_current(current);
}

/*
 * The same section with the running task read afresh at its start and at
 * its end (see get_current_fresh): for a section in a long function,
 * which would otherwise keep the one read of current in a spill slot and
 * reload it at each step of the unlock.
 */
static __always_inline void rcu_read_lock_fresh(void)
{
	++*rcu_read_lock_nesting_of(get_current_fresh());
	barrier();
}

static __always_inline void rcu_read_unlock_fresh(void)
{
	__rcu_read_unlock_current(get_current_fresh());
}
static __always_inline void rcu_read_lock_bh(void)
{
	local_bh_disable();
	rcu_read_lock();
}
static __always_inline void rcu_read_unlock_bh(void)
{
	rcu_read_unlock();
	local_bh_enable();
}
static __always_inline void rcu_read_lock_sched(void)
{
	preempt_disable();
}
static __always_inline void rcu_read_unlock_sched(void)
{
	preempt_enable();
}
static __always_inline void rcu_read_lock_sched_notrace(void)
{
	preempt_disable_notrace();
}
static __always_inline void rcu_read_unlock_sched_notrace(void)
{
	preempt_enable_notrace();
}

#define call_rcu_bh(h, f)   call_rcu(h, f)
#define rcu_barrier_bh()    rcu_barrier()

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

/* A "function" below 4096 is the offset of the head in an object to kfree. */
#define __is_kfree_rcu_offset(offset) ((offset) < 4096)
#define kfree_rcu(ptr, field) \
	kfree_call_rcu(&(ptr)->field, (void (*)(struct callback_head *))(unsigned long)__builtin_offsetof(__typeof__(*(ptr)), field))

#include <varno/rcutree.h>
