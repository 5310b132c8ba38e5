/*
 * Looking at another task's registers from the kernel side.
 */
#pragma once
#include <varno/signal_types.h>
#include <varno/types.h>
#include <varno/compiler.h>
#ifndef __user
#define __user
#endif

/* Fixes the constants and entry points through which tracer, tracee and architecture code
   cooperate. A tracer's request number reaches ptrace_request() or arch_ptrace() together with the
   child and two untyped words, addr and data, whose meaning depends on the request. The state they
   share is the child's ptrace word: PT_PTRACED, PT_SEIZED and the options, shifted up by
   PT_OPT_FLAG_SHIFT. The tracee reports through ptrace_event(), ptrace_notify() and ptrace_stop().
   The compat forms carry the same calls for 32-bit callers. */
struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif
/*
 * The system call target is blocked in: its number in *callno (-1 when it
 * is in none), the first maxargs (at most 6) arguments in args, its user
 * stack pointer and instruction pointer. 0, -EINVAL for maxargs above 6, or
 * -EAGAIN when target is running or ran while being looked at.
 */
int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6],
			 unsigned int maxargs, unsigned long *sp, unsigned long *pc);
#ifdef __cplusplus
}
#endif

/* Process tracing. */
#include <varno/signal_types.h>

/* Unlike the other requests, this one is made by the future tracee about itself, so no child is
   named and ptrace_traceme() takes no arguments. */
#define PTRACE_TRACEME        0
#define PTRACE_PEEKTEXT       1
#define PTRACE_PEEKDATA       2
#define PTRACE_POKETEXT       4
#define PTRACE_POKEDATA       5
#define PTRACE_CONT           7
#define PTRACE_KILL           8
#define PTRACE_SINGLESTEP     9
#define PTRACE_ATTACH         16
#define PTRACE_DETACH         17
#define PTRACE_OLDSETOPTIONS  21
#define PTRACE_SYSCALL        24
#define PTRACE_SYSEMU         31
#define PTRACE_SYSEMU_SINGLESTEP 32
#define PTRACE_SINGLEBLOCK    33
#define PTRACE_SETOPTIONS     0x4200
#define PTRACE_GETEVENTMSG    0x4201
#define PTRACE_GETSIGINFO     0x4202
#define PTRACE_SETSIGINFO     0x4203
/* For the two register set requests addr selects the set and data points at an iovec, so one pair
   of numbers serves register sets of differing sizes. */
#define PTRACE_GETREGSET      0x4204
#define PTRACE_SETREGSET      0x4205
#define PTRACE_SEIZE          0x4206
#define PTRACE_INTERRUPT      0x4207
#define PTRACE_LISTEN         0x4208
#define PTRACE_PEEKSIGINFO    0x4209
#define PTRACE_GETSIGMASK     0x420a
#define PTRACE_SETSIGMASK     0x420b
#define PTRACE_SECCOMP_GET_FILTER 0x420c

/* The argument of a peek at queued signals: the first entry, the queue, how many. */
struct ptrace_peeksiginfo_args {
	u64 off;
	u32 flags;
	s32 nr;
};
/* Goes in ptrace_peeksiginfo_args.flags: set, it picks the queue shared by the whole thread group;
   clear, the queue private to the thread. */
#define PTRACE_PEEKSIGINFO_SHARED (1 << 0)

/* Options (set-options and seize). */
#define PTRACE_O_TRACESYSGOOD    0x1
#define PTRACE_O_TRACEFORK       0x2
#define PTRACE_O_TRACEVFORK      0x4
#define PTRACE_O_TRACECLONE      0x8
#define PTRACE_O_TRACEEXEC       0x10
#define PTRACE_O_TRACEVFORKDONE  0x20
#define PTRACE_O_TRACEEXIT       0x40
#define PTRACE_O_TRACESECCOMP    0x80
#define PTRACE_O_EXITKILL        0x100000
#define PTRACE_O_SUSPEND_SECCOMP 0x200000
/* Must equal the OR of the option bits above: 0x1 to 0x80 give 0xff, and 0x100000 with 0x200000
   give 0x300000. A new option has to be added here as well, or it falls outside the mask. */
#define PTRACE_O_MASK            0x3000ff

/* The task's ptrace word. */
#define PT_PTRACED        0x00000001
/* Sits at bit 16 of the same word as the shifted options. An option of value 0x2000 would land on
   it (13 + 3 = 16), so that value can't be used for an option. */
#define PT_SEIZED         0x00010000
/* Event n has option bit 1 << n, which the shift moves to bit n + 3. For exec, event 4 gives
   option 0x10 and ptrace word bit 0x80. Event numbers and option values must therefore change
   together. */
#define PT_OPT_FLAG_SHIFT 3
#define PT_TRACESYSGOOD   (PTRACE_O_TRACESYSGOOD << PT_OPT_FLAG_SHIFT)
#define PT_EXITKILL       (PTRACE_O_EXITKILL << PT_OPT_FLAG_SHIFT)
#define PT_SUSPEND_SECCOMP (PTRACE_O_SUSPEND_SECCOMP << PT_OPT_FLAG_SHIFT)

/* Lies far above the events 1 to 7 and has no option bit: a stop with this code is not something a
   tracer switches on through the options. */
#define PTRACE_EVENT_STOP 128

/* Access modes of ptrace_may_access. */
#define PTRACE_MODE_READ     0x01
#define PTRACE_MODE_ATTACH   0x02
#define PTRACE_MODE_NOAUDIT  0x04
/* This bit and the next choose which of the caller's credentials are checked. The combined modes
   below pair one access kind with one credential choice, for example 0x01 | 0x08 = 0x09; build new
   modes the same way. */
#define PTRACE_MODE_FSCREDS  0x08
#define PTRACE_MODE_REALCREDS 0x10
#define PTRACE_MODE_READ_FSCREDS    (PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_READ_REALCREDS  (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)
#define PTRACE_MODE_ATTACH_FSCREDS  (PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)
#define PTRACE_MODE_ATTACH_REALCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS)

struct iovec;
struct pt_regs;

#ifdef __cplusplus
extern "C" {
#endif
/* Yields a bool, so true reads as permitted. The double-underscore form returns an int, so one
   can't be swapped for the other without rereading the caller's test. */
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
int __ptrace_may_access(struct task_struct *task, unsigned int mode);
int ptrace_attach(struct task_struct *task, long request, unsigned long addr, unsigned long flags);
int ptrace_traceme(void);
int ptrace_check_attach(struct task_struct *child, bool ignore_state);
void ptrace_unfreeze_traced(struct task_struct *task);
int ptrace_detach(struct task_struct *child, unsigned int data);
void __ptrace_link(struct task_struct *child, struct task_struct *new_parent);
void __ptrace_unlink(struct task_struct *child);
bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p);
void exit_ptrace(struct task_struct *tracer, struct list_head *dead);
int ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
int compat_ptrace_request(struct task_struct *child, long request, u32 addr, u32 data);
/* src is an address in tsk and dst a buffer of the caller. ptrace_writedata() keeps the
   source-first order but reverses the sides, so there the __user pointer comes first. */
int ptrace_readdata(struct task_struct *tsk, unsigned long src, char __user *dst, int len);
int ptrace_writedata(struct task_struct *tsk, const char __user *src, unsigned long dst, int len);
int ptrace_access_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);

/* The tracee's own stops and reports. */
#define PTRACE_EVENT_FORK       1
#define PTRACE_EVENT_VFORK      2
#define PTRACE_EVENT_CLONE      3
#define PTRACE_EVENT_EXEC       4
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT       6
#define PTRACE_EVENT_SECCOMP    7
struct pid;
void ptrace_stop(int exit_code, int why, int clear_code, siginfo_t *info);
void ptrace_do_notify(int signr, int exit_code, int why);
void ptrace_notify(int exit_code);
void ptrace_trap_notify(struct task_struct *t);
void ptrace_event(int event, unsigned long message);
void ptrace_event_pid(int event, struct pid *pid);
void ptrace_init_task(struct task_struct *child, bool ptrace);

/* The architecture's side. */
long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data);
/* request is signed and the two addresses unsigned: on widening to 64 bits the request keeps its
   sign, while a 32-bit address such as 0xfffff000 stays below 4 GiB. */
long compat_arch_ptrace(struct task_struct *child, s32 request, u32 caddr, u32 cdata);
void ptrace_disable(struct task_struct *child);
void user_single_step_siginfo(struct task_struct *tsk, struct pt_regs *regs, siginfo_t *info);
void send_sigtrap(struct task_struct *tsk, struct pt_regs *regs, int error_code, int si_code);
int regs_query_register_offset(const char *name);
const char *regs_query_register_name(unsigned int offset);
u64 perf_reg_value(struct pt_regs *regs, int idx);
int perf_reg_validate(u64 mask);
u64 perf_reg_abi(struct task_struct *task);

long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);
long compat_sys_ptrace(s32 request, s32 pid, u32 addr, u32 data);

/* Remote access to a task's memory; the bytes accessed. */
#define FOLL_WRITE 0x01
#define FOLL_FORCE 0x10
/* A transfer can stop partway, so compare the result with len instead of testing it for zero.
   gup_flags takes the FOLL_ bits above; leaving out FOLL_WRITE asks for a read. */
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
#ifdef __cplusplus
}
#endif

