/*
 * What the vsyscall emulation needs from signals, the system-call filter,
 * task exit and getcpu (vsyscall_standin.cpp until signal delivery and the
 * filter exist); the page-fault path sends the signal of a user access that
 * faults inside an emulated call through it too.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

#ifndef SIGBUS
#define SIGBUS  7
#endif
#ifndef SIGSEGV
#define SIGSEGV 11
#endif
#ifndef SIGSYS
#define SIGSYS  31
#endif
#ifndef SEGV_MAPERR
#define SEGV_MAPERR 0x30001
#endif

#ifdef __cplusplus
extern "C" {
#endif
/* Non-zero: bad accesses that user mode causes are reported on the console. */
extern int show_unhandled_signals;

/* Force sig on the current task. */
void vsyscall_force_sig(int sig);
/* Force sig with a fault's code and address on the current task. */
void vsyscall_force_sig_fault(int sig, int code, unsigned long addr);
bool vsyscall_signal_pending(int sig);
/* The current task's system-call filter on the frame's call: non-zero skips the call. */
int vsyscall_secure_computing(void);
__noreturn void vsyscall_do_exit(long code);
long vsyscall_sys_getcpu(unsigned __user *cpu, unsigned __user *node);
#ifdef __cplusplus
}
#endif
