/*
 * Signals: numbers and classes, signal sets, queue entries, the generation
 * and delivery interfaces and the job-control bits.
 *
 * Every change of a task's pending sets, queues, blocked mask, jobctl and
 * the signal fields of its signal_struct and sighand_struct happens under
 * the siglock of its sighand_struct.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/signal_types.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>

/* Gives the kernel its signal vocabulary: numbers, si_code values, flag bits, one-word signal sets
   and the inline tests built on them, along with the prototypes of the signal code. Nearly all set
   and class tests come down to sigmask, which maps signal n to bit n - 1. The prototypes follow a
   signal's path: the sending functions generate it, get_signal fills a ksignal for the
   architecture's frame builder, and signal_setup_done takes that same record with the outcome. The
   small helpers at the end cover handler changes, the siglock, wakeups and the alternate stack. */
struct user_struct;
struct pt_regs;

/* SIGKILL, SIGSTOP, SIGCONT and SIGCHLD are used by the class masks below but are not in this
   list; they come from the included headers. */
#define SIGINT    2
#define SIGQUIT   3
#define SIGILL    4
#define SIGTRAP   5
#define SIGABRT   6
#define SIGBUS    7
#define SIGFPE    8
#define SIGUSR1   10
#ifndef SIGSEGV
#define SIGSEGV   11
#endif
#define SIGUSR2   12
#define SIGPIPE   13
#define SIGALRM   14
#define SIGTERM   15
#define SIGSTKFLT 16
#define SIGTSTP   20
#define SIGTTIN   21
#define SIGTTOU   22
#define SIGURG    23
#define SIGXCPU   24
#define SIGXFSZ   25
#define SIGVTALRM 26
#define SIGPROF   27
#define SIGWINCH  28
#define SIGIO     29
#define SIGPWR    30
#define SIGSYS    31
/* The class masks below cover only numbers under this one; siginmask answers false from here on. */
#define SIGRTMIN  32
#define SIGRTMAX  _NSIG

/* The class of a kernel si_code lives in its upper 16 bits. */
#define __SI_KILL    (0 << 16)
#define __SI_TIMER   (1 << 16)
#define __SI_POLL    (2 << 16)
#define __SI_FAULT   (3 << 16)
#define __SI_CHLD    (4 << 16)
#define __SI_RT      (5 << 16)
#define __SI_MESGQ   (6 << 16)
#define __SI_SYS     (7 << 16)
/* The code is cut to 16 bits so that a negative one cannot overwrite the class: SI_TIMER is
   0x10000 | 0xfffe = 0x1fffe. Such a value is positive, so si_fromuser does not take it for a
   user's signal, while the plain negative SI_QUEUE does count as one. */
#define __SI_CODE(cls, code) ((cls) | ((code) & 0xffff))

#define SI_USER    0
#define SI_KERNEL  0x80
#define SI_QUEUE   (-1)
#define SI_TIMER   __SI_CODE(__SI_TIMER, -2)
#define SI_MESGQ   __SI_CODE(__SI_MESGQ, -3)
#define SI_ASYNCIO (-4)
#define SI_SIGIO   (-5)
#define SI_TKILL   (-6)

/* Code numbers repeat between signals: ILL_ILLOPC, FPE_INTDIV, SEGV_MAPERR, BUS_ADRALN and
   TRAP_BRKPT are all 0x30001. A si_code of this class has a meaning only together with its signal
   number. */
#define ILL_ILLOPC __SI_CODE(__SI_FAULT, 1)
#define ILL_ILLOPN __SI_CODE(__SI_FAULT, 2)
#define ILL_PRVOPC __SI_CODE(__SI_FAULT, 5)
#define ILL_BADSTK __SI_CODE(__SI_FAULT, 8)
#define FPE_INTDIV __SI_CODE(__SI_FAULT, 1)
#define FPE_FLTDIV __SI_CODE(__SI_FAULT, 3)
#define SEGV_MAPERR __SI_CODE(__SI_FAULT, 1)
#define SEGV_ACCERR __SI_CODE(__SI_FAULT, 2)
#define SEGV_BNDERR __SI_CODE(__SI_FAULT, 3)
#define SEGV_PKUERR __SI_CODE(__SI_FAULT, 4)
#define BUS_ADRALN __SI_CODE(__SI_FAULT, 1)
#define BUS_ADRERR __SI_CODE(__SI_FAULT, 2)
#define BUS_MCEERR_AR __SI_CODE(__SI_FAULT, 4)
#define BUS_MCEERR_AO __SI_CODE(__SI_FAULT, 5)
#define TRAP_BRKPT __SI_CODE(__SI_FAULT, 1)
#define TRAP_TRACE __SI_CODE(__SI_FAULT, 2)
#define TRAP_BRANCH __SI_CODE(__SI_FAULT, 3)
#define TRAP_HWBKPT __SI_CODE(__SI_FAULT, 4)
#define POLL_IN    __SI_CODE(__SI_POLL, 1)
#define SYS_SECCOMP __SI_CODE(__SI_SYS, 1)

#define CLD_EXITED    __SI_CODE(__SI_CHLD, 1)
#define CLD_KILLED    __SI_CODE(__SI_CHLD, 2)
#define CLD_DUMPED    __SI_CODE(__SI_CHLD, 3)
#define CLD_TRAPPED   __SI_CODE(__SI_CHLD, 4)
#define CLD_STOPPED   __SI_CODE(__SI_CHLD, 5)
#define CLD_CONTINUED __SI_CODE(__SI_CHLD, 6)

/* Markers in place of a siginfo pointer, told apart by value. */
#define SEND_SIG_NOINFO ((struct siginfo *)0)
#define SEND_SIG_PRIV   ((struct siginfo *)1)
#define SEND_SIG_FORCED ((struct siginfo *)2)
/* Must be asked before info is dereferenced, since the values 0, 1 and 2 are markers and not
   addresses. A null pointer is therefore special too: it is SEND_SIG_NOINFO. */
static inline bool is_si_special(const struct siginfo *info)
{
	return (unsigned long)info <= 2;
}
/* SEND_SIG_NOINFO counts as coming from a user, the other two markers do not. For a real siginfo
   the sign decides: SI_USER (0) and SI_TKILL (-6) give true, SI_KERNEL (0x80) and every code with
   a class above 0 give false. The marker test comes first and keeps si_code from being read
   through a marker. */
static inline bool si_fromuser(const struct siginfo *info)
{
	return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

/* sa_flags. */
#define SA_NOCLDSTOP_F 0x00000001UL
#define SA_SIGINFO   0x00000004UL
#define SA_IA32_ABI  0x02000000UL
#define SA_X32_ABI   0x01000000UL
#define SA_RESTORER  0x04000000UL
#define SA_ONSTACK   0x08000000UL
#define SA_RESTART   0x10000000UL
#define SA_NODEFER   0x40000000UL
#define SA_RESETHAND 0x80000000UL

/* Alternate stack flags. */
#define SS_ONSTACK    1
#ifndef SS_DISABLE
#define SS_DISABLE    2
#endif
/* Unsigned, because bit 31 does not fit a signed int. It is a modifier that is combined with a
   mode, so compare modes only after masking out SS_FLAG_BITS. */
#define SS_AUTODISARM (1U << 31)
#define SS_FLAG_BITS  SS_AUTODISARM
#define MINSIGSTKSZ   2048

/* sigprocmask's how. */
#define SIG_BLOCK   0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

/* task_struct.jobctl. */
#define JOBCTL_STOP_SIGMASK   0xffffUL
/* The flag bits start at 16 because the low 16 bits, JOBCTL_STOP_SIGMASK, hold a signal number. A
   new flag has to stay clear of that field. */
#define JOBCTL_STOP_DEQUEUED  (1UL << 16)
#define JOBCTL_STOP_PENDING   (1UL << 17)
#define JOBCTL_STOP_CONSUME   (1UL << 18)
#define JOBCTL_TRAP_STOP      (1UL << 19)
#define JOBCTL_TRAP_NOTIFY    (1UL << 20)
#define JOBCTL_TRAPPING       (1UL << 21)
#define JOBCTL_LISTENING      (1UL << 22)
#define JOBCTL_TRAP_MASK      (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
/* Bits 17, 19 and 20, that is 0x1a0000. JOBCTL_TRAPPING and JOBCTL_LISTENING are not part of it,
   nor are the dequeued and consume bits. */
#define JOBCTL_PENDING_MASK   (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)
/* The bit number of JOBCTL_TRAPPING, for interfaces that take a number and not a mask; the two
   must change together. */
#define JOBCTL_TRAPPING_BIT   21

/* task_struct.ptrace. */
#define PT_PTRACED 0x00000001
#define PT_SEIZED  0x00010000

/* Process flag: the task was killed by a signal. */
#define PF_SIGNALED 0x00000400

/* signal_struct.flags beyond those exit and wait use. */
#define SIGNAL_GROUP_COREDUMP 0x00000008
#define SIGNAL_CLD_STOPPED    0x00000010
#define SIGNAL_CLD_CONTINUED  0x00000020
#define SIGNAL_CLD_MASK       (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
/* Covers the stop and continue states as well as the CLD bits, so clearing this mask drops all
   four at once and leaves SIGNAL_GROUP_COREDUMP alone. */
#define SIGNAL_STOP_MASK      (SIGNAL_CLD_MASK | SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED)

/* One queued signal. */
#define SIGQUEUE_PREALLOC 1
/* The list member links the entry into a queue, such as the one in struct sigpending, so an entry
   can be on only one queue at a time. SIGQUEUE_PREALLOC is a bit of flags. */
struct sigqueue {
	struct list_head list;
	int flags;
	siginfo_t info;
	struct user_struct *user;
};

/* What get_signal hands to the architecture's frame builder. */
struct ksignal {
	/* Held by value, not as a pointer into the handler table, so a later change of the table does
	   not alter what the frame builder sees. */
	struct k_sigaction ka;
	siginfo_t info;
	int sig;
};

/* Signal sets: one word. */
static inline unsigned long sigmask(int sig) { return 1UL << (sig - 1); }
/* sig must be at least 1: SIGINT (2) is bit 1, but 0 would shift by -1, which is undefined. These
   updates are plain reads and writes, not atomic, so a shared set needs its lock held. */
static inline void sigaddset(sigset_t *set, int sig) { set->sig[0] |= sigmask(sig); }
static inline void sigdelset(sigset_t *set, int sig) { set->sig[0] &= ~sigmask(sig); }
static inline void sigemptyset(sigset_t *set) { set->sig[0] = 0; }
static inline void sigfillset(sigset_t *set) { set->sig[0] = ~0UL; }
static inline bool sigisemptyset(const sigset_t *set) { return set->sig[0] == 0; }
static inline void sigaddsetmask(sigset_t *set, unsigned long mask) { set->sig[0] |= mask; }
static inline void sigdelsetmask(sigset_t *set, unsigned long mask) { set->sig[0] &= ~mask; }
static inline void siginitset(sigset_t *set, unsigned long mask) { set->sig[0] = mask; }
/* Sets every signal except those in mask, which suits "block all but these" sets. */
static inline void siginitsetinv(sigset_t *set, unsigned long mask) { set->sig[0] = ~mask; }
/* In this and the next two functions r may be the same set as a or b, as the single word is
   computed before it is stored. */
static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig[0] = a->sig[0] | b->sig[0]; }
static inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig[0] = a->sig[0] & b->sig[0]; }
static inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig[0] = a->sig[0] & ~b->sig[0]; }
static inline bool sigequalsets(const sigset_t *a, const sigset_t *b) { return a->sig[0] == b->sig[0]; }
static inline void init_sigpending(struct sigpending *sig)
{
	/* The bit set and the queue describe the same pending signals and start out empty together.
	   The list head must point to itself before anything is added or walked. */
	sigemptyset(&sig->signal);
	INIT_LIST_HEAD(&sig->list);
}
/* Signal 0 passes, so a caller must sort it out before using sigmask or sig_action. A negative int
   turns into a huge unsigned value and is refused. */
static inline bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

/* Classes of the legacy signals. */
#define SIG_KERNEL_ONLY_MASK (sigmask(SIGKILL) | sigmask(SIGSTOP))
#define SIG_KERNEL_STOP_MASK (sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU))
#define SIG_KERNEL_COREDUMP_MASK                                                                    \
	(sigmask(SIGQUIT) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGABRT) | sigmask(SIGFPE) | \
	 sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGSYS) | sigmask(SIGXCPU) | sigmask(SIGXFSZ))
/* Signals whose default action is to do nothing. sig_handler_ignored treats them as ignored under
   SIG_DFL, and sig_fatal never reports them. */
#define SIG_KERNEL_IGNORE_MASK (sigmask(SIGCONT) | sigmask(SIGCHLD) | sigmask(SIGWINCH) | sigmask(SIGURG))
/* All six are also in the core dump mask; SIGQUIT, SIGABRT, SIGXCPU and SIGXFSZ are the ones found
   only there. */
#define SYNCHRONOUS_MASK                                                                          \
	(sigmask(SIGSEGV) | sigmask(SIGBUS) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGFPE) | \
	 sigmask(SIGSYS))

/* The range test has to come first: a mask describes legacy signals only, so a signal such as 40
   belongs to no class. sig must not be 0. */
static inline bool siginmask(int sig, unsigned long mask) { return sig < SIGRTMIN && (sigmask(sig) & mask); }
static inline bool sig_kernel_only(int sig) { return siginmask(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_coredump(int sig) { return siginmask(sig, SIG_KERNEL_COREDUMP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return siginmask(sig, SIG_KERNEL_IGNORE_MASK); }
static inline bool sig_kernel_stop(int sig) { return siginmask(sig, SIG_KERNEL_STOP_MASK); }

static inline struct k_sigaction *sig_action(struct task_struct *t, int sig)
{
	/* The table starts at signal 1, hence the - 1. The result points into the live table, and t
	   must still have its sighand. */
	return &t->sighand->action[sig - 1];
}
static inline __sighandler_t sig_handler(struct task_struct *t, int sig)
{
	return sig_action(t, sig)->sa.sa_handler;
}
static inline bool sig_handler_ignored(__sighandler_t handler, int sig)
{
	/* Explicit SIG_IGN works for any number, SIG_DFL only for the ignore class: SIGCHLD with
	   SIG_DFL gives true, SIGTERM with SIG_DFL gives false. */
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}
/* The default action kills the whole group. */
static inline bool sig_fatal(struct task_struct *t, int sig)
{
	/* Signals outside the masks are fatal when left at SIG_DFL, including the core dump ones and
	   the real-time ones, for which siginmask is false. SIGTERM at SIG_DFL gives true; SIGTSTP
	   gives false whatever its handler. */
	return !siginmask(sig, SIG_KERNEL_IGNORE_MASK | SIG_KERNEL_STOP_MASK) &&
	       sig_handler(t, sig) == SIG_DFL;
}

/* A bit test and not a comparison, so a state that combines __TASK_STOPPED with other bits matches
   as well. */
static inline bool task_is_stopped(const struct task_struct *t) { return (t->state & __TASK_STOPPED) != 0; }
/* A traced task blocked on a sleeping lock keeps its traced state aside until it has the lock. */
static inline bool task_is_traced(const struct task_struct *t)
{
	/* Testing state alone would miss a tracee while it waits for such a lock. */
	return ((t->state | t->saved_state) & __TASK_TRACED) != 0;
}
static inline bool task_is_stopped_or_traced(const struct task_struct *t)
{
	return (t->state & (__TASK_STOPPED | __TASK_TRACED)) != 0;
}

#ifdef __cplusplus
extern "C" {
#endif

extern int print_fatal_signals;

/* Generation. */
int send_signal(int sig, struct siginfo *info, struct task_struct *t, int group);
int __send_signal(int sig, struct siginfo *info, struct task_struct *t, int group, int from_ancestor_ns);
int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group);
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int force_sig_info(int sig, struct siginfo *info, struct task_struct *t);
void force_sig(int sig, struct task_struct *p);
int force_sigsegv(int sig, struct task_struct *p);
int kill_pid_info(int sig, struct siginfo *info, struct pid *pid);
int kill_pid(struct pid *pid, int sig, int priv);
int kill_proc_info(int sig, struct siginfo *info, pid_t pid);
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp);
int kill_pgrp(struct pid *pid, int sig, int priv);
int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid, const struct cred *cred, u32 secid);
int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t);
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);
void signal_wake_up_state(struct task_struct *t, unsigned int state);
int recalc_sigpending_tsk(struct task_struct *t);
void recalc_sigpending(void);
void recalc_sigpending_and_wake(struct task_struct *t);
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group);
void signals_init(void);
/* Sends a delayed forced signal (forced_info) on the way back to user mode. */
void send_forced_sig_info(void);

/* Delivery, job control and group exit. */
int get_signal(struct ksignal *ksig);
int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info);
int next_signal(struct sigpending *pending, sigset_t *mask);
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
bool do_notify_parent(struct task_struct *tsk, int sig);
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why);
void exit_signals(struct task_struct *tsk);
int zap_other_threads(struct task_struct *p);
bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(struct task_struct *task);
void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask);
void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
void set_current_blocked(sigset_t *newset);
void flush_sigqueue(struct sigpending *queue);
int flush_sigqueue_mask(sigset_t *mask, struct sigpending *s);
/* Job control: the task takes part in its group's stop; true when it completes the stop. */
bool task_participate_group_stop(struct task_struct *task);
void flush_signals(struct task_struct *t);
void flush_task_sigqueue(struct task_struct *tsk);
void flush_itimer_signals(void);
void flush_signal_handlers(struct task_struct *t, int force_default);
int unhandled_signal(struct task_struct *tsk, int sig);

/* The system-call side. */
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
void kernel_sigaction(int sig, __sighandler_t action);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
int sigsuspend(sigset_t *set);
int do_sigtimedwait(const sigset_t *which, siginfo_t *info, const struct timespec *ts);
int copy_siginfo_to_user(siginfo_t *to, const siginfo_t *from);
int do_sigaltstack(const void *uss, void *uoss, unsigned long sp);
int restore_altstack(const void *uss);
int __save_altstack(void *uss, unsigned long sp);
int compat_restore_altstack(const void *uss);
int __compat_save_altstack(void *uss, unsigned long sp);
long do_no_restart_syscall(struct restart_block *param);
int do_send_specific(pid_t tgid, pid_t pid, int sig, struct siginfo *info);

/* The architecture's half. */
void do_signal(struct pt_regs *regs);
void sigaction_compat_abi(struct k_sigaction *act, struct k_sigaction *oact);

/*
 * Process tracing's stops that signal delivery reaches. They belong to the
 * tracing code; a task is never traced until that code attaches one.
 */
void ptrace_stop(int exit_code, int why, int clear_code, siginfo_t *info);
void ptrace_do_notify(int signr, int exit_code, int why);
void ptrace_trap_notify(struct task_struct *t);
void ptrace_notify(int exit_code);

#ifdef __cplusplus
}
#endif

static inline void allow_signal(int sig)
{
	/* A kernel thread's handler table holds ignore; any other value makes the signal wanted. */
	kernel_sigaction(sig, (__sighandler_t)2);
}
static inline void disallow_signal(int sig)
{
	kernel_sigaction(sig, SIG_IGN);
}

static inline struct sighand_struct *lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	/* The interrupt flags saved through this pointer have to reach unlock_task_sighand unchanged. */
	return __lock_task_sighand(tsk, flags);
}
static inline void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	/* sighand is read again from tsk here, so it must still be the one whose siglock was taken. */
	spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}

static inline void signal_wake_up(struct task_struct *t, bool resume)
{
	/* TASK_WAKEKILL extends the wakeup to killable sleeps; 0 names no extra state. Pass resume
	   only when the signal must get through to such a sleeper. */
	signal_wake_up_state(t, resume ? TASK_WAKEKILL : 0);
}

static inline bool on_sig_stack(unsigned long sp)
{
	/* An auto-disarming stack is never reported as in use, so sas_ss_flags gives 0 for it even
	   when sp lies inside. */
	if (current->sas_ss_flags & SS_AUTODISARM)
		return false;
	/* The stack grows down, so the top address counts as on it and the base does not: with base
	   0x1000 and size 0x2000, sp 0x3000 is on the stack and 0x1000 is not. The first test also
	   keeps the subtraction from wrapping. */
	return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}
static inline int sas_ss_flags(unsigned long sp)
{
	/* A size of 0 is the mark of no alternate stack and must be tested before the address. */
	if (!current->sas_ss_size)
		return SS_DISABLE;
	return on_sig_stack(sp) ? SS_ONSTACK : 0;
}
static inline void sas_ss_reset(struct task_struct *p)
{
	p->sas_ss_sp = 0;
	p->sas_ss_size = 0;
	/* Overwrites the whole field, so an SS_AUTODISARM bit goes too. The zero size above is what
	   sas_ss_flags looks at. */
	p->sas_ss_flags = SS_DISABLE;
}
