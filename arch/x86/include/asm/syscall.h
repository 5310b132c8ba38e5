/*
 * Reading the system call a task entered from its saved user registers
 * (the frame at the top of its kernel stack), and the system-call tables
 * (generated when the image is linked, from arch/x86/entry/syscalls).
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

/* Every handler is called with six register-sized arguments. */
typedef long (*sys_call_ptr_t)(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
			       unsigned long);

/* Native calls below 512, x32 variants from 512 up; bit 30 marks an x32 call. */
#define NR_syscalls_native 512
#define NR_syscalls_64     548
#define NR_syscalls_ia32   383
#define __X32_SYSCALL_BIT  0x40000000UL

/* The audit standard's architecture values. */
#define AUDIT_ARCH_I386   0x40000003U
#define AUDIT_ARCH_X86_64 0xc000003eU

extern "C" const sys_call_ptr_t sys_call_table[NR_syscalls_64];
extern "C" const sys_call_ptr_t ia32_sys_call_table[NR_syscalls_ia32];

/* The x32 switch ("syscall.x32"), off unless enabled at boot. */
struct static_key_false;
extern "C" struct static_key_false x32_enabled_skey;
/* The 64-bit dispatch's side of turning the switch on. */
void syscall64_enable_x32(void);

extern "C" int audit_classify_arch(u32 arch);
extern "C" int audit_classify_syscall(u32 arch, unsigned int syscall);
extern "C" int ia32_classify_syscall(unsigned int syscall);
