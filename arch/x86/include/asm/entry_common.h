/*
 * The C functions of system-call entry and of the return to user mode,
 * called from the entry code (arch/x86/entry).
 */
#pragma once
#include <varno/types.h>

struct pt_regs;
struct task_struct;

#ifndef X86_EFLAGS_TF
#define X86_EFLAGS_TF 0x100UL
#endif
#define X86_EFLAGS_NT 0x4000UL
#define X86_EFLAGS_RF 0x10000UL

extern "C" {
void do_syscall_64(struct pt_regs *regs);
void do_int80_syscall_32(struct pt_regs *regs);
int do_fast_syscall_32(struct pt_regs *regs);
long syscall_trace_enter(struct pt_regs *regs);
void syscall_slow_exit_work(struct pt_regs *regs, u32 cached_flags);
/* The tracer's stops at system-call entry (non-zero: skip the call) and exit. */
int tracehook_report_syscall_entry(struct pt_regs *regs);
void tracehook_report_syscall_exit(struct pt_regs *regs, int step);
void syscall_return_slowpath(struct pt_regs *regs);
void exit_to_usermode_loop(struct pt_regs *regs, u32 cached_flags);
void prepare_exit_to_usermode(struct pt_regs *regs);

/* Signal delivery on the way out to user mode. */
void do_signal(struct pt_regs *regs);

/*
 * Where the fast 32-bit entries return to: the instruction after the INT
 * 0x80 of the task's 32-bit vDSO.
 */
unsigned long vdso32_int80_landing_pad(struct task_struct *task);

/* The entry points written into the processor's system-call registers. */
void entry_SYSCALL_64(void);
void entry_SYSCALL_compat(void);
void entry_SYSENTER_compat(void);
extern const char __end_entry_SYSENTER_compat[];
void entry_INT80_compat(void);
}
