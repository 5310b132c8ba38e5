/*
 * The signal system calls: sending (kill, tkill, tgkill and the queueing
 * calls), handlers (rt_sigaction and its old forms), the blocked mask,
 * pending signals, waiting (sigsuspend, pause, sigtimedwait), the alternate
 * signal stack and the user layout of siginfo.
 */
#include <varno/signal.h>
#include <varno/syscalls.h>
#include <varno/signal_syscalls.h>
#include <varno/sched/task.h>
#include <varno/cred.h>
#include <varno/pid_namespace.h>
#include <varno/freezer.h>
#include <varno/hrtimer.h>
#include <varno/time.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <asm/ptrace.h>
#include <asm/thread_struct.h>
#include <asm/signal.h>
#include "signal_internal.h"

namespace {

// Reads the user stack pointer from the registers saved on kernel entry. The sigaltstack paths
// compare it with the alternate stack to tell whether the caller is running on it now.
inline unsigned long current_user_stack_pointer(void)
{
	return current_pt_regs()->sp;
}

/* The current thread-group id and real user id as the caller itself sees them. */
void fill_sender(siginfo_t *info)
{
	info->si_pid = task_tgid_vnr(current);
	info->si_uid = signal_uid_seen(current_cred()->uid);
}

/* kill(-1): every process but init and the caller's own group. */
int kill_something_info(int sig, struct siginfo *info, pid_t pid)
{
	int ret;

	// The sign of pid picks the target: above 0 one process, 0 the caller's own group, -1 every
	// process, below -1 the group -pid, so -50 means group 50. The RCU section keeps the looked-up
	// pid alive until kill_pid_info has used it.
	if (pid > 0) {
		rcu_read_lock();
		ret = kill_pid_info(sig, info, find_vpid(pid));
		rcu_read_unlock();
		return ret;
	}
	/* -INT_MIN cannot be negated. */
	if (pid == INT_MIN)
		return -ESRCH;

	read_lock(&tasklist_lock);
	if (pid != -1) {
		/*
		 * tasklist_lock keeps a group's members linked, but not a pid that
		 * no task uses any more: its last put frees it after a grace
		 * period, and this sleeping lock is no RCU reader. The lookup and
		 * the walk of its list need the read section.
		 */
		rcu_read_lock();
		ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
		rcu_read_unlock();
	} else {
		// count tells "nobody to signal" (-ESRCH) from "somebody was found". A target that refuses
		// with -EPERM is counted but leaves retval alone, so results of 0 and -EPERM give 0, and
		// so does a walk in which every target refuses.
		int retval = 0, count = 0;
		struct task_struct *p;

		for_each_process(p) {
			// Ids are taken as the caller's namespace numbers them. The test for more than 1 drops
			// that namespace's init, and also tasks that have no number there and read as 0.
			if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
				int err = group_send_sig_info(sig, info, p);

				++count;
				if (err != -EPERM)
					retval = err;
			}
		}
		ret = count ? retval : -ESRCH;
	}
	read_unlock(&tasklist_lock);
	return ret;
}

// Common body of tkill and tgkill. The record is cleared first so that the fields not set here
// hold zeros and not old stack contents. A tgid of 0 means the thread's group is not checked.
int do_tkill(pid_t tgid, pid_t pid, int sig)
{
	struct siginfo info;

	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_code = SI_TKILL;
	fill_sender(&info);
	return do_send_specific(tgid, pid, sig, &info);
}

// The id compared is the caller's thread id, not its group id: thread 101 of process 100 that
// names pid 100 with a code of 0 or more gets -EPERM. Negative codes other than SI_TKILL pass for
// any target, subject to the later permission check.
int do_rt_sigqueueinfo(pid_t pid, int sig, siginfo_t *info)
{
	/* Kernel and kill codes may only be claimed towards oneself. */
	if ((info->si_code >= 0 || info->si_code == SI_TKILL) && task_pid_vnr(current) != pid)
		return -EPERM;
	// The caller's si_signo is overwritten so that the record cannot disagree with the signal
	// actually sent.
	info->si_signo = sig;
	return kill_proc_info(sig, info, pid);
}

// The thread-directed form of do_rt_sigqueueinfo with the same rule on codes. Both ids must be
// positive, since do_send_specific would take a tgid of 0 or less as "any group".
int do_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, siginfo_t *info)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	if ((info->si_code >= 0 || info->si_code == SI_TKILL) && task_pid_vnr(current) != pid)
		return -EPERM;
	info->si_signo = sig;
	return do_send_specific(tgid, pid, sig, info);
}

// Drops every queued instance of sig from the shared queue and from each thread's own queue. The
// caller must hold the siglock, as do_sigaction does: it guards the queues, and it keeps the
// thread list stable during the walk.
void sigaction_flush_ignored(int sig)
{
	struct task_struct *p = current, *t;
	sigset_t mask;

	sigemptyset(&mask);
	sigaddset(&mask, sig);
	flush_sigqueue_mask(&mask, &p->signal->shared_pending);
	for_each_thread(p, t)
		flush_sigqueue_mask(&mask, &t->pending);
}

int do_sigpending(sigset_t *set)
{
	// The lock gives one consistent view of the thread's own queue and the group's shared queue.
	// With 0x1 pending in one, 0x4 in the other and 0x4 blocked, the union is 0x5 and the reported
	// set 0x4.
	spin_lock_irq(&current->sighand->siglock);
	sigorsets(set, &current->pending.signal, &current->signal->shared_pending.signal);
	spin_unlock_irq(&current->sighand->siglock);
	/* Only blocked signals stay pending long enough to be reported. */
	sigandsets(set, &current->blocked, set);
	return 0;
}

} // namespace

extern "C" {

// The restart function for a call that must not be resumed: restart_syscall then simply reports
// the interruption.
long do_no_restart_syscall(struct restart_block *param)
{
	return -EINTR;
}

// Sends to one thread, not to its group. The RCU section must cover lookup, permission check and
// send, because nothing else keeps p from being freed. A wrong tgid gives the same -ESRCH as a
// missing thread, which protects tgkill callers from an id that was reused by another process.
int do_send_specific(pid_t tgid, pid_t pid, int sig, struct siginfo *info)
{
	struct task_struct *p;
	int error = -ESRCH;

	rcu_read_lock();
	p = find_task_by_vpid(pid);
	if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
		error = check_kill_permission(sig, info, p);
		// Signal 0 stops after the permission check, so it probes whether the thread exists and
		// may be signalled without sending anything.
		if (!error && sig) {
			error = do_send_sig_info(sig, info, p, false);
			/* The thread lost its handler table in between: it is exiting, count it sent. */
			if (unlikely(error == -ESRCH))
				error = 0;
		}
	}
	rcu_read_unlock();
	return error;
}

// Writes a record in the 64-bit user layout: three ints at offsets 0, 4 and 8, then the class
// fields from 16 on. Returns 0 or -EFAULT. The offsets are part of the user interface and must not
// move.
int copy_siginfo_to_user(siginfo_t *to, const siginfo_t *from)
{
	u8 *u = reinterpret_cast<u8 *>(to);
	int err = 0;

	// This range check covers the whole record once, because the __put_user and __copy_to_user
	// calls below do no check of their own.
	if (!access_ok(VERIFY_WRITE, to, sizeof(siginfo_t)))
		return -EFAULT;
	// Negative codes carry no class in their upper bits, so the record is copied whole. That makes
	// its creator responsible for every byte, which is why do_tkill clears the record first.
	if (from->si_code < 0)
		return __copy_to_user(to, from, sizeof(siginfo_t)) ? -EFAULT : 0;

	/* Only the fields of the record's class: nothing of kernel memory leaks through padding. */
	err |= __put_user(from->si_signo, reinterpret_cast<int *>(u));
	err |= __put_user(from->si_errno, reinterpret_cast<int *>(u + 4));
	// Inside the kernel the upper 16 bits of si_code hold the class and the lower 16 the code that
	// users know. The cast to short strips the class: 0x30001 is stored as 1, while the switch
	// below works on 0x30000.
	err |= __put_user((int)(short)from->si_code, reinterpret_cast<int *>(u + 8));
	switch (from->si_code & ~0xffff) {
	case __SI_KILL:
	default:
		err |= __put_user(from->si_pid, reinterpret_cast<int *>(u + 16));
		err |= __put_user(from->si_uid, reinterpret_cast<u32 *>(u + 20));
		break;
	case __SI_TIMER:
		err |= __put_user(from->si_tid, reinterpret_cast<int *>(u + 16));
		err |= __put_user(from->si_overrun, reinterpret_cast<int *>(u + 20));
		err |= __put_user(from->si_ptr, reinterpret_cast<void **>(u + 24));
		break;
	case __SI_POLL:
		err |= __put_user(from->si_band, reinterpret_cast<long *>(u + 16));
		err |= __put_user(from->si_fd, reinterpret_cast<int *>(u + 24));
		break;
	case __SI_FAULT:
		err |= __put_user(from->si_addr, reinterpret_cast<void **>(u + 16));
		// The optional fault fields are written only for the codes that define them. The bounds
		// pair and the protection key share offset 32, so at most one of the two may be stored.
		if (from->si_signo == SIGBUS && (from->si_code == BUS_MCEERR_AR || from->si_code == BUS_MCEERR_AO))
			err |= __put_user(from->si_addr_lsb, reinterpret_cast<short *>(u + 24));
		if (from->si_signo == SIGSEGV && from->si_code == SEGV_BNDERR) {
			err |= __put_user(from->si_lower, reinterpret_cast<void **>(u + 32));
			err |= __put_user(from->si_upper, reinterpret_cast<void **>(u + 40));
		}
		if (from->si_signo == SIGSEGV && from->si_code == SEGV_PKUERR)
			err |= __put_user(from->si_pkey, reinterpret_cast<u32 *>(u + 32));
		break;
	case __SI_CHLD:
		err |= __put_user(from->si_pid, reinterpret_cast<int *>(u + 16));
		err |= __put_user(from->si_uid, reinterpret_cast<u32 *>(u + 20));
		err |= __put_user(from->si_status, reinterpret_cast<int *>(u + 24));
		err |= __put_user(from->si_utime, reinterpret_cast<long *>(u + 32));
		err |= __put_user(from->si_stime, reinterpret_cast<long *>(u + 40));
		break;
	case __SI_RT:
	case __SI_MESGQ:
		err |= __put_user(from->si_pid, reinterpret_cast<int *>(u + 16));
		err |= __put_user(from->si_uid, reinterpret_cast<u32 *>(u + 20));
		err |= __put_user(from->si_ptr, reinterpret_cast<void **>(u + 24));
		break;
	case __SI_SYS:
		err |= __put_user(from->si_call_addr, reinterpret_cast<void **>(u + 16));
		err |= __put_user(from->si_syscall, reinterpret_cast<int *>(u + 24));
		err |= __put_user(from->si_arch, reinterpret_cast<u32 *>(u + 28));
		break;
	}
	// Faults were gathered with OR, so one failed store is enough for -EFAULT, though other fields
	// may already have been written.
	return err ? -EFAULT : 0;
}

// Shared end of all the handler calls. Either pointer may be null: without act it only reads,
// which is allowed even for SIGKILL and SIGSTOP, whose action cannot be changed. The set in *act
// is modified, so the caller must pass its own kernel copy.
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	struct task_struct *p = current;
	struct k_sigaction *k;

	if (!valid_signal((unsigned long)sig) || sig < 1 || (act && sig_kernel_only(sig)))
		return -EINVAL;

	// Signals count from 1 and the table from 0, so signal 1 uses entry 0. The range check above
	// must come first.
	k = &p->sighand->action[sig - 1];

	// The old action is read, the new one stored and the queues flushed under one hold of the
	// siglock, so no sender sees the new action with the old queue state. The ignore test reads
	// the table back, so it has to follow the store.
	spin_lock_irq(&p->sighand->siglock);
	if (oact)
		*oact = *k;
	sigaction_compat_abi(act, oact);
	if (act) {
		sigdelsetmask(&act->sa.sa_mask, SIG_KERNEL_ONLY_MASK);
		*k = *act;
		/* A signal that becomes ignored goes from every queue, blocked or not. */
		if (sig_handler_ignored(sig_handler(p, sig), sig))
			sigaction_flush_ignored(sig);
	}
	spin_unlock_irq(&p->sighand->siglock);
	return 0;
}

// Sets a handler from kernel code for the current task. Only the handler field changes, flags and
// mask stay. sig is not checked here, so it must already be a valid signal number of at least 1.
void kernel_sigaction(int sig, __sighandler_t action)
{
	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[sig - 1].sa.sa_handler = action;
	if (action == SIG_IGN) {
		sigset_t mask;

		sigemptyset(&mask);
		sigaddset(&mask, sig);
		flush_sigqueue_mask(&mask, &current->signal->shared_pending);
		flush_sigqueue_mask(&mask, &current->pending);
		// The flush may have removed the last deliverable signal, so the pending flag is worked
		// out again while the siglock is still held.
		recalc_sigpending();
	}
	spin_unlock_irq(&current->sighand->siglock);
}

// Changes the current task's mask. SIGKILL and SIGSTOP are not stripped here, so the
// rt_sigprocmask calls delete them from the user's set first. set must not be null; oldset may be,
// and it is filled even when how turns out to be invalid.
int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
	struct task_struct *tsk = current;
	sigset_t newset;

	if (oldset)
		*oldset = tsk->blocked;

	// With 0x6 blocked and a set of 0x4, SIG_BLOCK leaves 0x6, SIG_UNBLOCK gives 0x2 and
	// SIG_SETMASK gives 0x4.
	switch (how) {
	case SIG_BLOCK:
		sigorsets(&newset, &tsk->blocked, set);
		break;
	case SIG_UNBLOCK:
		sigandnsets(&newset, &tsk->blocked, set);
		break;
	case SIG_SETMASK:
		newset = *set;
		break;
	default:
		return -EINVAL;
	}
	__set_current_blocked(&newset);
	return 0;
}

// Swaps in a temporary mask and sleeps until a signal is pending. The old mask must be saved
// before the new one is set, or it would be lost.
int sigsuspend(sigset_t *set)
{
	current->saved_sigmask = current->blocked;
	set_current_blocked(set);

	// The loop guards against wakeups that bring no signal. A signal that arrives between the test
	// and schedule() is not missed, since an interruptible task with a signal pending is not put
	// to sleep.
	while (!signal_pending(current)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	// The temporary mask stays in force on return so that the awaited signal can still be
	// delivered. This flag asks the signal exit path to put saved_sigmask back afterwards.
	current->restore_sigmask = 1;
	return -ERESTARTNOHAND;
}

// Takes one signal of the set off the queue and returns its number with its record in info. A null
// ts waits without limit, a zero one only polls. Returns -EAGAIN when the time runs out and -EINTR
// when something else ends the wait.
int do_sigtimedwait(const sigset_t *which, siginfo_t *info, const struct timespec *ts)
{
	ktime_t *to = nullptr, timeout = KTIME_MAX;
	struct task_struct *tsk = current;
	sigset_t mask = *which;
	int sig, ret = 0;

	if (ts) {
		if (!timespec_valid(ts))
			return -EINVAL;
		timeout = timespec_to_ktime(*ts);
		to = &timeout;
	}

	/* SIGKILL and SIGSTOP are never waited for. */
	sigdelsetmask(&mask, SIG_KERNEL_ONLY_MASK);
	// dequeue_signal takes the set to leave alone, so the mask is inverted. Waiting for signal 10
	// alone turns 0x200 into ~0x200, and with 0x600 blocked the AND below leaves 0x400: only
	// signal 10 is unblocked while sleeping.
	siginitsetinv(&mask, mask.sig[0]);

	spin_lock_irq(&tsk->sighand->siglock);
	// A signal that is already queued is taken at once, without touching the blocked mask or
	// sleeping.
	sig = dequeue_signal(tsk, &mask, info);
	if (!sig && timeout) {
		/* The awaited signals count as blocked for the ignore test while unblocked here. */
		tsk->real_blocked = tsk->blocked;
		sigandsets(&tsk->blocked, &tsk->blocked, &mask);
		recalc_sigpending();
		spin_unlock_irq(&tsk->sighand->siglock);

		__set_current_state(TASK_INTERRUPTIBLE);
		freezer_do_not_count();
		ret = schedule_hrtimeout_range(to, tsk->timer_slack_ns, HRTIMER_MODE_REL);
		freezer_count();
		spin_lock_irq(&tsk->sighand->siglock);
		// The original mask must be back before the second dequeue and before the lock is dropped,
		// so that an awaited signal is collected here and not delivered to a handler. An empty
		// real_blocked marks the wait as over.
		__set_task_blocked(tsk, &tsk->real_blocked);
		sigemptyset(&tsk->real_blocked);
		sig = dequeue_signal(tsk, &mask, info);
	}
	spin_unlock_irq(&tsk->sighand->siglock);

	if (sig)
		return sig;
	// A nonzero ret means the sleep ended before its timeout. It stays 0 when the time ran out and
	// when a zero timeout skipped the sleep.
	return ret ? -EINTR : -EAGAIN;
}

// Reads and optionally replaces the alternate stack. sp is the caller's user stack pointer. Both
// pointers go through the user copy functions, so a caller that passes kernel buffers must widen
// the address limit first, as the compat paths do.
int do_sigaltstack(const void *uss_ptr, void *uoss_ptr, unsigned long sp)
{
	struct task_struct *t = current;
	struct user_sigaltstack oss = {};

	// The old settings are collected before any change, so a call that passes both pointers gets
	// the previous stack back.
	oss.ss_sp = reinterpret_cast<void *>(t->sas_ss_sp);
	oss.ss_size = t->sas_ss_size;
	oss.ss_flags = sas_ss_flags(sp) | (int)(t->sas_ss_flags & SS_FLAG_BITS);

	if (uss_ptr) {
		struct user_sigaltstack ss;
		unsigned int ss_mode;

		if (copy_from_user(&ss, uss_ptr, sizeof(ss)))
			return -EFAULT;
		// The stack cannot be replaced while the caller is running on it, since the next signal
		// would then be placed by settings that do not match the frames in use.
		if (on_sig_stack(sp))
			return -EPERM;

		// Flag bits are set apart from the mode. Both 0 and SS_ONSTACK enable the stack;
		// SS_DISABLE clears address and size, so the minimum size is not asked of it.
		ss_mode = (unsigned int)ss.ss_flags & ~SS_FLAG_BITS;
		if (ss_mode != SS_DISABLE && ss_mode != SS_ONSTACK && ss_mode != 0)
			return -EINVAL;

		if (ss_mode == SS_DISABLE) {
			ss.ss_size = 0;
			ss.ss_sp = nullptr;
		} else if (ss.ss_size < MINSIGSTKSZ) {
			return -ENOMEM;
		}

		t->sas_ss_sp = (unsigned long)ss.ss_sp;
		t->sas_ss_size = ss.ss_size;
		t->sas_ss_flags = (unsigned int)ss.ss_flags;
	}

	if (uoss_ptr && copy_to_user(uoss_ptr, &oss, sizeof(oss)))
		return -EFAULT;
	return 0;
}

// Puts back the settings that __save_altstack stored in the signal frame. Errors such as -EPERM or
// -ENOMEM come before any field is changed, so dropping them leaves the current stack settings as
// they were.
int restore_altstack(const void *uss)
{
	int err = do_sigaltstack(uss, nullptr, current_user_stack_pointer());

	/* Only a fault fails sigreturn. */
	return err == -EFAULT ? err : 0;
}

// Stores the alternate stack settings in a signal frame. __put_user does no range check, so the
// caller must have checked the frame with access_ok.
int __save_altstack(void *uss_ptr, unsigned long sp)
{
	struct task_struct *t = current;
	struct user_sigaltstack *uss = static_cast<struct user_sigaltstack *>(uss_ptr);
	int err = __put_user(reinterpret_cast<void *>(t->sas_ss_sp), &uss->ss_sp) |
		  __put_user((int)t->sas_ss_flags, &uss->ss_flags) | __put_user(t->sas_ss_size, &uss->ss_size);

	if (err)
		return err;
	// Auto-disarm may reset the settings only once the copy in the frame is complete, because
	// restore_altstack gets them back from there.
	if (t->sas_ss_flags & SS_AUTODISARM)
		sas_ss_reset(t);
	return 0;
}

// The 32-bit form of restore_altstack: widens the record to the native layout and hands over the
// kernel copy.
int compat_restore_altstack(const void *uss_ptr)
{
	struct compat_user_sigaltstack css;
	struct user_sigaltstack ss = {};
	mm_segment_t old;
	int err;

	if (copy_from_user(&css, uss_ptr, sizeof(css)))
		return -EFAULT;
	ss.ss_sp = reinterpret_cast<void *>((unsigned long)css.ss_sp);
	ss.ss_flags = css.ss_flags;
	ss.ss_size = css.ss_size;
	// ss lives on the kernel stack, and copy_from_user would refuse it under the user limit. The
	// limit is widened only around this call, after the real user pointer was read, and must be
	// put back on every path.
	old = get_fs();
	set_fs(KERNEL_DS);
	err = do_sigaltstack(&ss, nullptr, current_user_stack_pointer());
	set_fs(old);
	return err == -EFAULT ? err : 0;
}

// As __save_altstack, with address and size cut to the 32 bits that a compat task uses.
int __compat_save_altstack(void *uss_ptr, unsigned long sp)
{
	struct task_struct *t = current;
	struct compat_user_sigaltstack *uss = static_cast<struct compat_user_sigaltstack *>(uss_ptr);
	int err = __put_user((u32)t->sas_ss_sp, &uss->ss_sp) | __put_user((int)t->sas_ss_flags, &uss->ss_flags) |
		  __put_user((u32)t->sas_ss_size, &uss->ss_size);

	if (err)
		return err;
	if (t->sas_ss_flags & SS_AUTODISARM)
		sas_ss_reset(t);
	return 0;
}

} // extern "C"

SYSCALL_DEFINE2(kill, pid_t, pid, int, sig)
{
	struct siginfo info;

	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_code = SI_USER;
	fill_sender(&info);
	return kill_something_info(sig, &info, pid);
}

// Names a thread without its group, so the 0 passed on switches off the group check in
// do_send_specific.
SYSCALL_DEFINE2(tkill, pid_t, pid, int, sig)
{
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, sig);
}

SYSCALL_DEFINE3(tgkill, pid_t, tgid, pid_t, pid, int, sig)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, sig);
}

SYSCALL_DEFINE3(rt_sigqueueinfo, pid_t, pid, int, sig, siginfo_t *, uinfo)
{
	siginfo_t info;

	if (copy_from_user(&info, uinfo, sizeof(siginfo_t)))
		return -EFAULT;
	return do_rt_sigqueueinfo(pid, sig, &info);
}

SYSCALL_DEFINE4(rt_tgsigqueueinfo, pid_t, tgid, pid_t, pid, int, sig, siginfo_t *, uinfo)
{
	siginfo_t info;

	if (copy_from_user(&info, uinfo, sizeof(siginfo_t)))
		return -EFAULT;
	return do_rt_tgsigqueueinfo(tgid, pid, sig, &info);
}

COMPAT_SYSCALL_DEFINE3(rt_sigqueueinfo, pid_t, pid, int, sig, void *, uinfo)
{
	// Zeroed first, so that anything the conversion from the 32-bit layout does not set reads as
	// zero and not as stack contents.
	siginfo_t info = {};

	if (copy_siginfo_from_user32(&info, uinfo))
		return -EFAULT;
	return do_rt_sigqueueinfo(pid, sig, &info);
}

COMPAT_SYSCALL_DEFINE4(rt_tgsigqueueinfo, pid_t, tgid, pid_t, pid, int, sig, void *, uinfo)
{
	siginfo_t info = {};

	if (copy_siginfo_from_user32(&info, uinfo))
		return -EFAULT;
	return do_rt_tgsigqueueinfo(tgid, pid, sig, &info);
}

// Translates between the user's structure and the kernel's around do_sigaction. The set size must
// match exactly. The old action is copied out last, so a fault there is reported although the new
// action is already installed.
SYSCALL_DEFINE4(rt_sigaction, int, sig, const struct user_sigaction *, act, struct user_sigaction *, oact,
		size_t, sigsetsize)
{
	struct k_sigaction new_ka, old_ka;
	int ret;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (act) {
		struct user_sigaction ua;

		if (copy_from_user(&ua, act, sizeof(ua)))
			return -EFAULT;
		new_ka.sa.sa_handler = reinterpret_cast<__sighandler_t>(ua.handler);
		new_ka.sa.sa_flags = ua.sa_flags;
		new_ka.sa.sa_restorer = reinterpret_cast<void (*)(void)>(ua.sa_restorer);
		new_ka.sa.sa_mask.sig[0] = ua.sa_mask;
	}
	ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		struct user_sigaction ua;

		ua.handler = reinterpret_cast<void *>(old_ka.sa.sa_handler);
		ua.sa_flags = old_ka.sa.sa_flags;
		ua.sa_restorer = reinterpret_cast<void *>(old_ka.sa.sa_restorer);
		ua.sa_mask = old_ka.sa.sa_mask.sig[0];
		if (copy_to_user(oact, &ua, sizeof(ua)))
			return -EFAULT;
	}
	return ret;
}

COMPAT_SYSCALL_DEFINE4(rt_sigaction, int, sig, const struct compat_user_sigaction *, act,
		       struct compat_user_sigaction *, oact, u32, sigsetsize)
{
	struct k_sigaction new_ka, old_ka;
	int ret;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (act) {
		struct compat_user_sigaction ua;

		if (copy_from_user(&ua, act, sizeof(ua)))
			return -EFAULT;
		new_ka.sa.sa_handler = reinterpret_cast<__sighandler_t>((unsigned long)ua.handler);
		new_ka.sa.sa_flags = ua.sa_flags;
		new_ka.sa.sa_restorer = reinterpret_cast<void (*)(void)>((unsigned long)ua.sa_restorer);
		// The 64-bit set arrives as two words, low one first. Signal 33 is bit 0 of the second
		// word and lands on bit 32.
		new_ka.sa.sa_mask.sig[0] = ua.sa_mask[0] | ((u64)ua.sa_mask[1] << 32);
	}
	ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		struct compat_user_sigaction ua;

		ua.handler = (u32)(unsigned long)old_ka.sa.sa_handler;
		ua.sa_flags = (u32)old_ka.sa.sa_flags;
		ua.sa_restorer = (u32)(unsigned long)old_ka.sa.sa_restorer;
		ua.sa_mask[0] = (u32)old_ka.sa.sa_mask.sig[0];
		ua.sa_mask[1] = (u32)(old_ka.sa.sa_mask.sig[0] >> 32);
		if (copy_to_user(oact, &ua, sizeof(ua)))
			return -EFAULT;
	}
	return ret;
}

COMPAT_SYSCALL_DEFINE3(sigaction, int, sig, const struct compat_old_sigaction *, act,
		       struct compat_old_sigaction *, oact)
{
	struct k_sigaction new_ka, old_ka;
	int ret;

	if (act) {
		struct compat_old_sigaction ua;

		if (copy_from_user(&ua, act, sizeof(ua)))
			return -EFAULT;
		new_ka.sa.sa_handler = reinterpret_cast<__sighandler_t>((unsigned long)ua.handler);
		new_ka.sa.sa_flags = ua.sa_flags;
		new_ka.sa.sa_restorer = reinterpret_cast<void (*)(void)>((unsigned long)ua.sa_restorer);
		// The old layout has one 32-bit mask word, so it names only signals 1 to 32. Higher ones
		// are left out of the new mask, and are dropped from the old mask on the way back.
		siginitset(&new_ka.sa.sa_mask, ua.sa_mask);
	}
	ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		struct compat_old_sigaction ua;

		ua.handler = (u32)(unsigned long)old_ka.sa.sa_handler;
		ua.sa_mask = (u32)old_ka.sa.sa_mask.sig[0];
		ua.sa_flags = (u32)old_ka.sa.sa_flags;
		ua.sa_restorer = (u32)(unsigned long)old_ka.sa.sa_restorer;
		if (copy_to_user(oact, &ua, sizeof(ua)))
			return -EFAULT;
	}
	return ret;
}

// One-shot handler semantics: the action falls back to the default once the handler is entered,
// and the signal is not blocked while it runs. Returns the previous handler, or a negative error.
SYSCALL_DEFINE2(signal, int, sig, __sighandler_t, handler)
{
	struct k_sigaction new_sa, old_sa;
	int ret;

	new_sa.sa.sa_handler = handler;
	new_sa.sa.sa_flags = SA_RESETHAND | SA_NODEFER;
	new_sa.sa.sa_restorer = nullptr;
	sigemptyset(&new_sa.sa.sa_mask);

	ret = do_sigaction(sig, &new_sa, &old_sa);
	return ret ? ret : (long)old_sa.sa.sa_handler;
}

SYSCALL_DEFINE4(rt_sigprocmask, int, how, sigset_t *, nset, sigset_t *, oset, size_t, sigsetsize)
{
	sigset_t old_set, new_set;
	int error;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;

	// Taken before the change, so oset receives the previous mask even when it points to the same
	// memory as nset.
	old_set = current->blocked;
	if (nset) {
		if (copy_from_user(&new_set, nset, sizeof(sigset_t)))
			return -EFAULT;
		sigdelsetmask(&new_set, SIG_KERNEL_ONLY_MASK);
		error = sigprocmask(how, &new_set, nullptr);
		if (error)
			return error;
	}
	if (oset && copy_to_user(oset, &old_set, sizeof(sigset_t)))
		return -EFAULT;
	return 0;
}

/* The 32-bit set layout: two words, low word first (the same bytes as the 64-bit set). */
COMPAT_SYSCALL_DEFINE4(rt_sigprocmask, int, how, u32 *, nset, u32 *, oset, u32, sigsetsize)
{
	sigset_t old_set = current->blocked, new_set;
	u32 words[2];
	int error;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (nset) {
		if (copy_from_user(words, nset, sizeof(words)))
			return -EFAULT;
		siginitset(&new_set, words[0] | ((u64)words[1] << 32));
		sigdelsetmask(&new_set, SIG_KERNEL_ONLY_MASK);
		error = sigprocmask(how, &new_set, nullptr);
		if (error)
			return error;
	}
	if (oset) {
		words[0] = (u32)old_set.sig[0];
		words[1] = (u32)(old_set.sig[0] >> 32);
		if (copy_to_user(oset, words, sizeof(words)))
			return -EFAULT;
	}
	return 0;
}

// Joins the two 32-bit words into one set before sleeping, with the same word order as the compat
// rt_sigprocmask.
COMPAT_SYSCALL_DEFINE2(rt_sigsuspend, u32 *, unewset, u32, sigsetsize)
{
	sigset_t newset;
	u32 words[2];

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(words, unewset, sizeof(words)))
		return -EFAULT;
	siginitset(&newset, words[0] | ((u64)words[1] << 32));
	return sigsuspend(&newset);
}

/* The old call: one word, which on this machine holds every signal. */
SYSCALL_DEFINE3(sigprocmask, int, how, unsigned long *, nset, unsigned long *, oset)
{
	unsigned long old_set = current->blocked.sig[0], new_set;
	sigset_t new_blocked;

	// Without nset the call only reads the mask, and how is not looked at.
	if (nset) {
		if (copy_from_user(&new_set, nset, sizeof(new_set)))
			return -EFAULT;
		new_blocked = current->blocked;
		switch (how) {
		case SIG_BLOCK:
			sigaddsetmask(&new_blocked, new_set);
			break;
		case SIG_UNBLOCK:
			sigdelsetmask(&new_blocked, new_set);
			break;
		case SIG_SETMASK:
			siginitset(&new_blocked, new_set);
			break;
		default:
			return -EINVAL;
		}
		set_current_blocked(&new_blocked);
	}
	if (oset && copy_to_user(oset, &old_set, sizeof(old_set)))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE2(rt_sigpending, sigset_t *, uset, size_t, sigsetsize)
{
	sigset_t set;

	// Unlike the other calls, a smaller size is accepted here, and only that many bytes are copied
	// out.
	if (sigsetsize > sizeof(sigset_t))
		return -EINVAL;
	do_sigpending(&set);
	if (copy_to_user(uset, &set, sigsetsize))
		return -EFAULT;
	return 0;
}

COMPAT_SYSCALL_DEFINE2(rt_sigpending, u32 *, uset, u32, sigsetsize)
{
	sigset_t set;
	u32 words[2];

	if (sigsetsize > sizeof(sigset_t))
		return -EINVAL;
	do_sigpending(&set);
	// Split low word first, so a caller that passes a size of 4 gets exactly signals 1 to 32.
	words[0] = (u32)set.sig[0];
	words[1] = (u32)(set.sig[0] >> 32);
	if (copy_to_user(uset, words, sigsetsize))
		return -EFAULT;
	return 0;
}

// The old call reports one 32-bit word, so pending signals above 32 do not show up.
SYSCALL_DEFINE1(sigpending, u32 *, uset)
{
	sigset_t set;
	u32 word;

	do_sigpending(&set);
	word = (u32)set.sig[0];
	return copy_to_user(uset, &word, sizeof(word)) ? -EFAULT : 0;
}

SYSCALL_DEFINE2(rt_sigsuspend, sigset_t *, unewset, size_t, sigsetsize)
{
	sigset_t newset;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(&newset, unewset, sizeof(newset)))
		return -EFAULT;
	return sigsuspend(&newset);
}

// The first two arguments are ignored. The 32-bit mask is zero-extended, so signals 33 to 64 are
// unblocked during the wait, unlike in ssetmask, which extends the sign.
SYSCALL_DEFINE3(sigsuspend, int, unused1, int, unused2, u32, mask)
{
	sigset_t blocked;

	siginitset(&blocked, mask);
	return sigsuspend(&blocked);
}

// Waits like sigsuspend but leaves the blocked mask alone, so there is nothing to save or restore.
SYSCALL_DEFINE0(pause)
{
	while (!signal_pending(current)) {
		__set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	return -ERESTARTNOHAND;
}

SYSCALL_DEFINE4(rt_sigtimedwait, const sigset_t *, uthese, siginfo_t *, uinfo, const struct timespec *, uts,
		size_t, sigsetsize)
{
	sigset_t these;
	struct timespec ts;
	siginfo_t info;
	int ret;

	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (copy_from_user(&these, uthese, sizeof(these)))
		return -EFAULT;
	if (uts && copy_from_user(&ts, uts, sizeof(ts)))
		return -EFAULT;

	ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
	// Only a positive result means that info was filled in; on a timeout or an interruption it
	// must not be copied out.
	if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
		ret = -EFAULT;
	return ret;
}

SYSCALL_DEFINE2(sigaltstack, const void *, uss, void *, uoss)
{
	return do_sigaltstack(uss, uoss, current_user_stack_pointer());
}

COMPAT_SYSCALL_DEFINE2(sigaltstack, const struct compat_user_sigaltstack *, uss_ptr,
		       struct compat_user_sigaltstack *, uoss_ptr)
{
	struct user_sigaltstack uss, uoss;
	mm_segment_t old;
	int ret;

	if (uss_ptr) {
		struct compat_user_sigaltstack css;

		if (copy_from_user(&css, uss_ptr, sizeof(css)))
			return -EFAULT;
		uss.ss_sp = reinterpret_cast<void *>((unsigned long)css.ss_sp);
		uss.ss_flags = css.ss_flags;
		uss.ss_size = css.ss_size;
	}
	// Both structures passed below are kernel copies, so the limit is widened for this one call.
	// The user's own pointers are accessed only before and after it, under the normal limit.
	old = get_fs();
	set_fs(KERNEL_DS);
	ret = do_sigaltstack(uss_ptr ? &uss : nullptr, &uoss, current_user_stack_pointer());
	set_fs(old);
	// uoss is filled only when do_sigaltstack succeeds, so a failed call must not copy it out.
	if (ret >= 0 && uoss_ptr) {
		struct compat_user_sigaltstack css;

		css.ss_sp = (u32)(unsigned long)uoss.ss_sp;
		css.ss_flags = uoss.ss_flags;
		css.ss_size = (u32)uoss.ss_size;
		if (copy_to_user(uoss_ptr, &css, sizeof(css)))
			ret = -EFAULT;
	}
	return ret;
}

SYSCALL_DEFINE0(sgetmask)
{
	return (long)current->blocked.sig[0];
}

// Replaces the whole mask and returns the low 32 bits of the old one. A newmask with only bit 31
// set becomes 0xffffffff80000000, which blocks signals 32 to 64.
SYSCALL_DEFINE1(ssetmask, int, newmask)
{
	int old = (int)current->blocked.sig[0];
	sigset_t newset;

	/* The 32-bit word is sign-extended: bit 31 also blocks the upper signals. */
	siginitset(&newset, (unsigned long)(long)newmask);
	set_current_blocked(&newset);
	return old;
}

// Resumes an interrupted call through the function recorded in the task's restart block. With
// do_no_restart_syscall recorded there, the result is -EINTR.
SYSCALL_DEFINE0(restart_syscall)
{
	struct restart_block *restart = &current->restart_block;

	return restart->fn(restart);
}
