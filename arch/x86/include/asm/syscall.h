/*
 * Reading the system call a task entered from its saved user registers
 * (the frame at the top of its kernel stack).
 */
#pragma once
#include <varno/types.h>
#include <varno/sched.h>
#include <asm/ptrace.h>

/* Number of registers that carry system-call arguments. */
#define SYSCALL_MAX_ARGS 6

/*
 * The number saved at entry: the low 32 bits, sign-extended, so that the
 * -1 of a frame not made by a system call stays -1.
 */
static inline long syscall_get_nr(struct task_struct *task, const struct pt_regs *regs)
{
	return (long)(int)regs->orig_ax;
}

/*
 * The first n (at most SYSCALL_MAX_ARGS) arguments into args. A call made
 * through a 32-bit entry (the task's compat status) passes them in other
 * registers than a 64-bit one.
 */
static inline void syscall_get_arguments(struct task_struct *task, const struct pt_regs *regs,
					 unsigned int n, unsigned long *args)
{
	const unsigned long native[SYSCALL_MAX_ARGS] = { regs->di, regs->si, regs->dx,
							 regs->r10, regs->r8, regs->r9 };
	const unsigned long ia32[SYSCALL_MAX_ARGS] = { regs->bx, regs->cx, regs->dx,
						       regs->si, regs->di, regs->bp };
	const unsigned long *from = (task_thread_info(task)->status & TS_COMPAT) ? ia32 : native;

	for (unsigned int i = 0; i < n && i < SYSCALL_MAX_ARGS; i++)
		args[i] = from[i];
}
