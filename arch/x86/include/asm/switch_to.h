/*
 * The processor half of a task switch.
 *
 * A switched-out task's thread.sp points at its inactive_task_frame: the
 * callee-saved registers and the address it resumes at. A task that has
 * never run has a fork_frame instead, whose ret_addr is ret_from_fork and
 * whose user register frame sits right above it at the top of the stack.
 */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>
#include <asm/ptrace.h>

struct task_struct;
struct tss_struct;
struct thread_struct;

struct inactive_task_frame {
	unsigned long r15;
	unsigned long r14;
	unsigned long r13;
	unsigned long r12;
	unsigned long bx;
	unsigned long bp;
	unsigned long ret_addr;
};

struct fork_frame {
	struct inactive_task_frame frame;
	struct pt_regs regs;
};

static_assert(sizeof(struct inactive_task_frame) == 56);
static_assert(sizeof(struct fork_frame) == 56 + 168);

/* Per-processor stack-protector canary. */
struct irq_stack_union {
	unsigned long stack_canary;
};

#ifdef __cplusplus
extern "C" {
#endif
DECLARE_PER_CPU(struct irq_stack_union, irq_stack_union);

/*
 * Called with interrupts off and preemption disabled, after the address
 * space switch; returns in next's context with the task that ran before it.
 */
struct task_struct *__switch_to_asm(struct task_struct *prev, struct task_struct *next);
/* Reached only by the jump at the end of __switch_to_asm, on next's stack. */
struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next);
void __switch_to_xtra(struct task_struct *prev, struct task_struct *next, struct tss_struct *tss);
/* The first instructions of every new task; never called. */
void ret_from_fork(void);

/* Native forms of the paravirtual thread-state loads. */
void native_load_tls(struct thread_struct *t, unsigned int cpu);
void native_load_sp0(struct tss_struct *tss, struct thread_struct *thread);
#ifdef __cplusplus
}
#endif

/*
 * last receives the task that ran before prev resumes; callers read one
 * byte of next's stack first so a fault there happens before the switch.
 */
#define switch_to(prev, next, last)                          \
	do {                                                 \
		((last) = __switch_to_asm((prev), (next)));  \
	} while (0)
