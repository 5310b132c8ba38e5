/*
 * Process tracing: the relation between a tracer and its tracees, the
 * access rules, attach, seize and trace-me, freezing a stopped tracee for
 * a request, detach and the tracer's exit, and the generic requests.
 * The architecture handles the register requests (arch_ptrace).
 */
#include <varno/audit.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/sched/mm.h>
#include <varno/sched/coredump.h>
#include <varno/freezer.h>
#include <varno/hw_breakpoint.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/user_namespace.h>
#include <varno/uaccess.h>
#include <varno/regset.h>
#include <varno/ptrace.h>
#include <varno/signal.h>
#include <varno/pid.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/wait_bit.h>
#include <varno/syscalls.h>
#include <varno/cn_proc.h>
#include <uapi/varno/uio.h>
#include "fork_internal.h"
#include <varno/task_work.h>
#include <varno/pid_namespace.h>
#include <varno/compat.h>
#include <asm/signal.h>

/* Linking and unlinking. */

/* Links child to new_parent's tracees; the tracer's rights are judged by cred from now on. */
static void ptrace_link_cred(struct task_struct *child, struct task_struct *new_parent, const struct cred *cred)
{
	BUG_ON(!list_empty(&child->ptrace_entry));
	list_add(&child->ptrace_entry, &new_parent->ptraced);
	child->parent = new_parent;
	child->ptracer_cred = cred ? get_cred(cred) : nullptr;
}

extern "C" void __ptrace_link(struct task_struct *child, struct task_struct *new_parent)
{
	rcu_read_lock();
	ptrace_link_cred(child, new_parent, __task_cred(new_parent));
	rcu_read_unlock();
}

extern "C" void __ptrace_unlink(struct task_struct *child)
{
	const struct cred *old_cred;

	BUG_ON(!child->ptrace);

	clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
	child->parent = child->real_parent;
	list_del_init(&child->ptrace_entry);
	old_cred = child->ptracer_cred;
	child->ptracer_cred = nullptr;
	put_cred(old_cred);

	spin_lock(&child->sighand->siglock);
	child->ptrace = 0;
	task_clear_jobctl_pending(child, JOBCTL_TRAP_MASK);
	task_clear_jobctl_trapping(child);

	/* A group stop still in force takes this thread back. */
	if (!(child->flags & PF_EXITING) &&
	    (child->signal->flags & SIGNAL_STOP_STOPPED || child->signal->group_stop_count)) {
		child->jobctl |= JOBCTL_STOP_PENDING;
		if (!(child->jobctl & JOBCTL_STOP_SIGMASK))
			child->jobctl |= SIGSTOP;
	}
	if (child->jobctl & JOBCTL_STOP_PENDING || task_is_traced(child))
		signal_wake_up_state(child, __TASK_TRACED);
	spin_unlock(&child->sighand->siglock);
}

/* Access rules. */

/* The caller's credentials in force (those the id checks use) hold CAP_SYS_PTRACE over ns. */
static bool ptrace_has_cap(struct user_namespace *ns, unsigned int mode)
{
	if (mode & PTRACE_MODE_NOAUDIT)
		return security_capable_noaudit(current_cred(), ns, CAP_SYS_PTRACE) == 0;
	return security_capable(current_cred(), ns, CAP_SYS_PTRACE) == 0;
}

extern "C" int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	const struct cred *cred = current_cred(), *tcred;
	struct mm_struct *mm;
	kuid_t caller_uid;
	kgid_t caller_gid;

	if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
		WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
		return -EPERM;
	}

	/* A thread may always look at its own process. */
	if (same_thread_group(task, current))
		return 0;

	if (mode & PTRACE_MODE_FSCREDS) {
		caller_uid = cred->fsuid;
		caller_gid = cred->fsgid;
	} else {
		caller_uid = cred->uid;
		caller_gid = cred->gid;
	}

	rcu_read_lock();
	tcred = __task_cred(task);
	if (uid_eq(caller_uid, tcred->euid) && uid_eq(caller_uid, tcred->suid) &&
	    uid_eq(caller_uid, tcred->uid) && gid_eq(caller_gid, tcred->egid) &&
	    gid_eq(caller_gid, tcred->sgid) && gid_eq(caller_gid, tcred->gid))
		goto ok;
	if (ptrace_has_cap(tcred->user_ns, mode))
		goto ok;
	rcu_read_unlock();
	return -EPERM;
ok:
	rcu_read_unlock();

	mm = task->mm;
	if (mm && get_dumpable(mm) != SUID_DUMP_USER && !ptrace_has_cap(mm_user_ns(mm), mode))
		return -EPERM;

	return security_ptrace_access_check(task, mode);
}

extern "C" bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	int err;

	task_lock(task);
	err = __ptrace_may_access(task, mode);
	task_unlock(task);
	return !err;
}

/* Attach, seize and trace-me. */

/* Only an unconfined administrator may switch a tracee's filters off. */
static int ptrace_check_suspend_seccomp(unsigned long options)
{
	if (likely(!(options & PTRACE_O_SUSPEND_SECCOMP)))
		return 0;
	if (!capable(CAP_SYS_ADMIN) || current->seccomp.mode != SECCOMP_MODE_DISABLED ||
	    (current->ptrace & PT_SUSPEND_SECCOMP))
		return -EPERM;
	return 0;
}

extern "C" int ptrace_attach(struct task_struct *task, long request, unsigned long addr, unsigned long flags)
{
	bool seize = request == PTRACE_SEIZE;
	int retval;

	audit_ptrace(task);

	retval = -EIO;
	if (seize) {
		if (addr != 0)
			goto out;
		if (flags & ~(unsigned long)PTRACE_O_MASK)
			goto out;
		/* Seize takes the options set-options takes, under the same rule. */
		retval = ptrace_check_suspend_seccomp(flags);
		if (retval)
			goto out;
		flags = PT_PTRACED | PT_SEIZED | (flags << PT_OPT_FLAG_SHIFT);
	} else {
		flags = PT_PTRACED;
	}

	retval = -EPERM;
	if (unlikely(task->flags & PF_KTHREAD))
		goto out;
	if (same_thread_group(task, current))
		goto out;

	/* An exec of the target must not compute new credentials meanwhile. */
	retval = -ERESTARTNOINTR;
	if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
		goto out;

	task_lock(task);
	retval = __ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS);
	task_unlock(task);
	if (retval)
		goto unlock_creds;

	write_lock_irq(&tasklist_lock);
	retval = -EPERM;
	if (unlikely(task->exit_state))
		goto unlock_tasklist;
	if (task->ptrace)
		goto unlock_tasklist;

	task->ptrace = (unsigned int)flags;
	__ptrace_link(task, current);

	/* Seize does not stop the tracee. */
	if (!seize)
		send_sig_info(SIGSTOP, SEND_SIG_FORCED, task);

	spin_lock(&task->sighand->siglock);
	/*
	 * Already stopped: re-enter the stop as a tracing stop. Trapping
	 * makes the attacher wait until the transition is complete.
	 */
	if (task_is_stopped(task) && task_set_jobctl_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING))
		signal_wake_up_state(task, __TASK_STOPPED);
	spin_unlock(&task->sighand->siglock);

	retval = 0;
unlock_tasklist:
	write_unlock_irq(&tasklist_lock);
unlock_creds:
	mutex_unlock(&task->signal->cred_guard_mutex);
out:
	if (!retval) {
		wait_on_bit(&task->jobctl, JOBCTL_TRAPPING_BIT, TASK_KILLABLE);
		proc_ptrace_connector(task, PTRACE_ATTACH);
	}
	return retval;
}

extern "C" int ptrace_traceme(void)
{
	int ret = -EPERM;

	write_lock_irq(&tasklist_lock);
	if (!current->ptrace) {
		ret = security_ptrace_traceme(current->parent);
		/* A parent that is exiting cannot trace: succeed without tracing. */
		if (!ret && !(current->real_parent->flags & PF_EXITING)) {
			current->ptrace = PT_PTRACED;
			__ptrace_link(current, current->real_parent);
		}
	}
	write_unlock_irq(&tasklist_lock);
	return ret;
}

/* Freezing a stopped tracee for the duration of a request. */

static bool ptrace_freeze_traced(struct task_struct *task)
{
	bool ret = false;
	unsigned long flags;

	/* A listening tracee is not in a stop a request may use. */
	if (task->jobctl & JOBCTL_LISTENING)
		return ret;

	/*
	 * The state is tested where it is changed, under pi_lock: a tracee whose
	 * stop is called off (its tracer caught in the same core dump) sets itself
	 * running without siglock, and must not be left with a traced saved state.
	 */
	spin_lock_irq(&task->sighand->siglock);
	if (!__fatal_signal_pending(task)) {
		raw_spin_lock_irqsave(&task->pi_lock, flags);
		if (task->state & __TASK_TRACED) {
			task->state = __TASK_TRACED;
			ret = true;
		} else if (task->saved_state & __TASK_TRACED) {
			task->saved_state = __TASK_TRACED;
			ret = true;
		}
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	}
	spin_unlock_irq(&task->sighand->siglock);
	return ret;
}

extern "C" void ptrace_unfreeze_traced(struct task_struct *task)
{
	unsigned long flags;

	if (task->state != __TASK_TRACED && task->saved_state != __TASK_TRACED)
		return;

	WARN_ON(!task->ptrace || task->parent != current);

	spin_lock_irq(&task->sighand->siglock);
	raw_spin_lock_irqsave(&task->pi_lock, flags);
	bool frozen = task->state == __TASK_TRACED || task->saved_state == __TASK_TRACED;
	if (frozen) {
		if (__fatal_signal_pending(task)) {
			raw_spin_unlock_irqrestore(&task->pi_lock, flags);
			wake_up_state(task, __TASK_TRACED);
			spin_unlock_irq(&task->sighand->siglock);
			return;
		}
		if (task->state == __TASK_TRACED)
			task->state = TASK_TRACED;
		else
			task->saved_state = TASK_TRACED;
	}
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	spin_unlock_irq(&task->sighand->siglock);
}

extern "C" int ptrace_check_attach(struct task_struct *child, bool ignore_state)
{
	int ret = -ESRCH;

	read_lock(&tasklist_lock);
	if (child->ptrace && child->parent == current) {
		WARN_ON(child->state == __TASK_TRACED);
		if (ignore_state || ptrace_freeze_traced(child))
			ret = 0;
	}
	read_unlock(&tasklist_lock);

	if (!ret && !ignore_state) {
		if (!wait_task_inactive(child, __TASK_TRACED)) {
			/* Still on its processor in another state: not a stable tracee. */
			WARN_ON(child->state == __TASK_TRACED);
			ret = -ESRCH;
		}
	}
	return ret;
}

/* Detach and the tracer's exit. */

static bool ignoring_children(struct sighand_struct *sigh)
{
	bool ret;

	spin_lock(&sigh->siglock);
	ret = (sigh->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN) ||
	      (sigh->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT);
	spin_unlock(&sigh->siglock);
	return ret;
}

extern "C" bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p)
{
	bool dead;

	__ptrace_unlink(p);

	if (p->exit_state != EXIT_ZOMBIE)
		return false;

	dead = !thread_group_leader(p);

	if (!dead && thread_group_empty(p)) {
		if (!same_thread_group(p->real_parent, tracer))
			dead = do_notify_parent(p, p->exit_signal);
		else if (ignoring_children(tracer->sighand)) {
			__wake_up_parent(p, tracer);
			dead = true;
		}
	}
	if (dead)
		p->exit_state = EXIT_DEAD;
	return dead;
}

extern "C" int ptrace_detach(struct task_struct *child, unsigned int data)
{
	if (!valid_signal(data))
		return -EIO;

	ptrace_disable(child);

	write_lock_irq(&tasklist_lock);
	WARN_ON(!child->ptrace || child->exit_state);
	child->exit_code = (int)data;
	__ptrace_detach(current, child);
	write_unlock_irq(&tasklist_lock);

	proc_ptrace_connector(child, PTRACE_DETACH);
	return 0;
}

extern "C" void exit_ptrace(struct task_struct *tracer, struct list_head *dead)
{
	struct task_struct *p, *n;

	list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
		if (unlikely(p->ptrace & PT_EXITKILL))
			send_sig_info(SIGKILL, SEND_SIG_FORCED, p);
		if (__ptrace_detach(tracer, p))
			list_add(&p->ptrace_entry, dead);
	}
}

/* The tracee's memory. */

extern "C" int ptrace_access_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len,
				unsigned int gup_flags)
{
	struct mm_struct *mm = tsk->mm;
	int ret;

	if (!mm)
		return 0;
	if (!tsk->ptrace || current != tsk->parent)
		return 0;
	if (get_dumpable(mm) != SUID_DUMP_USER) {
		bool capable_tracer;

		rcu_read_lock();
		capable_tracer = tsk->ptracer_cred &&
				 security_capable_noaudit(tsk->ptracer_cred, mm_user_ns(mm), CAP_SYS_PTRACE) == 0;
		rcu_read_unlock();
		if (!capable_tracer)
			return 0;
	}
	ret = access_process_vm(tsk, addr, buf, len, gup_flags | FOLL_FORCE);
	return ret;
}

extern "C" int ptrace_readdata(struct task_struct *tsk, unsigned long src, char __user *dst, int len)
{
	int copied = 0;

	while (len > 0) {
		char buf[128];
		int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		int retval = ptrace_access_vm(tsk, src, buf, this_len, FOLL_FORCE);

		if (!retval) {
			if (copied)
				break;
			return -EIO;
		}
		if (copy_to_user(dst, buf, (unsigned long)retval))
			return -EFAULT;
		copied += retval;
		src += (unsigned long)retval;
		dst += retval;
		len -= retval;
	}
	return copied;
}

extern "C" int ptrace_writedata(struct task_struct *tsk, const char __user *src, unsigned long dst, int len)
{
	int copied = 0;

	while (len > 0) {
		char buf[128];
		int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;

		if (copy_from_user(buf, src, (unsigned long)this_len))
			return -EFAULT;
		int retval = ptrace_access_vm(tsk, dst, buf, this_len, FOLL_FORCE | FOLL_WRITE);
		if (!retval) {
			if (copied)
				break;
			return -EIO;
		}
		copied += retval;
		src += retval;
		dst += (unsigned long)retval;
		len -= retval;
	}
	return copied;
}

static int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	unsigned long tmp;
	int copied = ptrace_access_vm(tsk, addr, &tmp, sizeof(tmp), FOLL_FORCE);

	if (copied != (int)sizeof(tmp))
		return -EIO;
	return put_user(tmp, (unsigned long __user *)data) ? -EFAULT : 0;
}

static int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	int copied = ptrace_access_vm(tsk, addr, &data, sizeof(data), FOLL_FORCE | FOLL_WRITE);

	return copied == (int)sizeof(data) ? 0 : -EIO;
}

/* Requests. */

static int ptrace_setoptions(struct task_struct *child, unsigned long data)
{
	if (data & ~(unsigned long)PTRACE_O_MASK)
		return -EINVAL;

	int ret = ptrace_check_suspend_seccomp(data);
	if (ret)
		return ret;

	unsigned int flags = child->ptrace;
	flags &= ~(PTRACE_O_MASK << PT_OPT_FLAG_SHIFT);
	flags |= (unsigned int)(data << PT_OPT_FLAG_SHIFT);
	child->ptrace = flags;
	return 0;
}

static int ptrace_getsiginfo(struct task_struct *child, siginfo_t *info)
{
	int error = -ESRCH;

	if (!child->sighand)
		return error;
	spin_lock_irq(&child->sighand->siglock);
	error = -EINVAL;
	if (likely(child->last_siginfo != nullptr)) {
		*info = *child->last_siginfo;
		error = 0;
	}
	spin_unlock_irq(&child->sighand->siglock);
	return error;
}

static int ptrace_setsiginfo(struct task_struct *child, const siginfo_t *info)
{
	int error = -ESRCH;

	if (!child->sighand)
		return error;
	spin_lock_irq(&child->sighand->siglock);
	error = -EINVAL;
	if (likely(child->last_siginfo != nullptr)) {
		*child->last_siginfo = *info;
		error = 0;
	}
	spin_unlock_irq(&child->sighand->siglock);
	return error;
}

static bool is_singlestep(long request) { return request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP; }
static bool is_sysemu_singlestep(long request) { return request == PTRACE_SYSEMU_SINGLESTEP; }

static int ptrace_resume(struct task_struct *child, long request, unsigned long data)
{
	if (!valid_signal(data))
		return -EIO;

	if (request == PTRACE_SYSCALL)
		set_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
	else
		clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);

	if (request == PTRACE_SYSEMU || is_sysemu_singlestep(request))
		set_tsk_thread_flag(child, TIF_SYSCALL_EMU);
	else
		clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);

	if (request == PTRACE_SINGLEBLOCK)
		user_enable_block_step(child);
	else if (is_singlestep(request))
		user_enable_single_step(child);
	else
		user_disable_single_step(child);

	/*
	 * With other tracer threads about, the signal and the wake-up go
	 * together. A kill request does not freeze the tracee, which may have
	 * been reaped meanwhile (its sighand gone): nothing is left to resume.
	 */
	unsigned long flags;
	bool need_siglock = data && !thread_group_empty(current);
	if (need_siglock && !lock_task_sighand(child, &flags))
		return 0;
	child->exit_code = (int)data;
	wake_up_state(child, __TASK_TRACED);
	if (need_siglock)
		unlock_task_sighand(child, &flags);
	return 0;
}

static const struct user_regset *find_regset(const struct user_regset_view *view, unsigned int type)
{
	for (unsigned int i = 0; i < view->n; ++i)
		if (view->regsets[i].core_note_type == type)
			return &view->regsets[i];
	return nullptr;
}

static int ptrace_regset(struct task_struct *task, long req, unsigned int type, struct iovec *kiov)
{
	const struct user_regset_view *view = task_user_regset_view(task);
	const struct user_regset *regset = find_regset(view, type);

	if (!regset || (kiov->iov_len % regset->size) != 0)
		return -EINVAL;

	unsigned long max = (unsigned long)regset->n * regset->size;
	if (kiov->iov_len > max)
		kiov->iov_len = max;

	int setno = (int)(regset - view->regsets);
	if (req == PTRACE_GETREGSET)
		return copy_regset_to_user(task, view, (unsigned int)setno, 0, (unsigned int)kiov->iov_len,
					   kiov->iov_base);
	return copy_regset_from_user(task, view, (unsigned int)setno, 0, (unsigned int)kiov->iov_len,
				     kiov->iov_base);
}

static bool seized(const struct task_struct *child) { return child->ptrace & PT_SEIZED; }

static int ptrace_interrupt(struct task_struct *child)
{
	unsigned long flags;

	/* Not frozen: the tracee may exit and be reaped under us, so its sighand is taken with care. */
	if (unlikely(!seized(child) || !lock_task_sighand(child, &flags)))
		return -EIO;

	/* Also out of a listening stop. */
	if (likely(task_set_jobctl_pending(child, JOBCTL_TRAP_STOP)))
		signal_wake_up_state(child, (child->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
	unlock_task_sighand(child, &flags);
	return 0;
}

static int ptrace_listen(struct task_struct *child)
{
	if (unlikely(!seized(child) || !child->sighand))
		return -EIO;

	int ret = -EIO;
	spin_lock_irq(&child->sighand->siglock);
	siginfo_t *si = child->last_siginfo;
	if (likely(si && (si->si_code >> 8) == PTRACE_EVENT_STOP)) {
		child->jobctl |= JOBCTL_LISTENING;
		/* A job-control change already waits: report it at once. */
		if (child->jobctl & JOBCTL_TRAP_NOTIFY)
			signal_wake_up_state(child, __TASK_TRACED);
		ret = 0;
	}
	spin_unlock_irq(&child->sighand->siglock);
	return ret;
}

static int ptrace_sigmask(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	sigset_t __user *datap = (sigset_t __user *)data;

	if (addr != sizeof(sigset_t))
		return -EINVAL;

	if (request == PTRACE_GETSIGMASK)
		return copy_to_user(datap, &child->blocked, sizeof(sigset_t)) ? -EFAULT : 0;

	sigset_t new_set;
	if (copy_from_user(&new_set, datap, sizeof(sigset_t)))
		return -EFAULT;
	new_set.sig[0] &= ~((1UL << (SIGKILL - 1)) | (1UL << (SIGSTOP - 1)));

	/* The tracee recomputes its pending flag when it resumes. */
	spin_lock_irq(&child->sighand->siglock);
	child->blocked = new_set;
	spin_unlock_irq(&child->sighand->siglock);
	return 0;
}

/* A 32-bit or x32 tracer reads signal records in its own layout. */
static bool tracer_is_compat(void)
{
	return (task_thread_info(current)->status & TS_COMPAT) || in_x32_syscall();
}

/*
 * Copies out up to nr queued signal records of the tracee, from position
 * off of its own queue or of the group's; each record keeps the kernel's
 * whole si_code, so that a restorer can queue it again as it was.
 */
static int ptrace_peek_siginfo(struct task_struct *child, unsigned long addr, unsigned long data)
{
	struct ptrace_peeksiginfo_args arg;
	int i;

	if (copy_from_user(&arg, (void __user *)addr, sizeof(arg)))
		return -EFAULT;
	if (arg.flags & ~(u32)PTRACE_PEEKSIGINFO_SHARED)
		return -EINVAL;
	if (arg.nr < 0)
		return -EINVAL;

	struct sigpending *pending =
		(arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending : &child->pending;
	const bool compat = tracer_is_compat();

	for (i = 0; i < arg.nr;) {
		siginfo_t info;
		bool found = false;
		u64 off = arg.off + (u64)i;

		spin_lock_irq(&child->sighand->siglock);
		struct sigqueue *q;
		list_for_each_entry(q, &pending->list, list) {
			if (!off--) {
				info = q->info;
				found = true;
				break;
			}
		}
		spin_unlock_irq(&child->sighand->siglock);
		if (!found)
			break;

		void __user *to = (void __user *)data;
		int ret = compat ? copy_siginfo_to_user32(to, &info)
				 : copy_siginfo_to_user(static_cast<siginfo_t __user *>(to), &info);
		/* The whole kernel si_code, class bits included, over the user one. */
		if (!ret)
			ret = put_user(info.si_code, &static_cast<siginfo_t __user *>(to)->si_code) ? -EFAULT : 0;
		if (ret) {
			if (!i)
				return -EFAULT;
			break;
		}
		data += sizeof(siginfo_t);
		i++;
		/* No explicit yield between entries: this kernel preempts anywhere. */
		if (signal_pending(current))
			break;
	}
	return i;
}

extern "C" int ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	void __user *datavp = (void __user *)data;
	unsigned long __user *datalp = (unsigned long __user *)datavp;
	siginfo_t siginfo;
	int ret = -EIO;

	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		return generic_ptrace_peekdata(child, addr, data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return generic_ptrace_pokedata(child, addr, data);

	case PTRACE_OLDSETOPTIONS:
	case PTRACE_SETOPTIONS:
		return ptrace_setoptions(child, data);
	case PTRACE_GETEVENTMSG:
		return put_user(child->ptrace_message, datalp) ? -EFAULT : 0;

	case PTRACE_GETSIGINFO:
		ret = ptrace_getsiginfo(child, &siginfo);
		if (!ret)
			ret = copy_siginfo_to_user(static_cast<siginfo_t __user *>(datavp), &siginfo);
		return ret;
	case PTRACE_SETSIGINFO:
		if (copy_from_user(&siginfo, datavp, sizeof(siginfo)))
			return -EFAULT;
		return ptrace_setsiginfo(child, &siginfo);

	case PTRACE_PEEKSIGINFO:
		return ptrace_peek_siginfo(child, addr, data);

	case PTRACE_GETSIGMASK:
	case PTRACE_SETSIGMASK:
		return ptrace_sigmask(child, request, addr, data);

	case PTRACE_INTERRUPT:
		return ptrace_interrupt(child);
	case PTRACE_LISTEN:
		return ptrace_listen(child);

	case PTRACE_DETACH:
		return ptrace_detach(child, (unsigned int)data);

	case PTRACE_SINGLESTEP:
	case PTRACE_SINGLEBLOCK:
	case PTRACE_SYSEMU:
	case PTRACE_SYSEMU_SINGLESTEP:
	case PTRACE_SYSCALL:
	case PTRACE_CONT:
		return ptrace_resume(child, request, data);

	case PTRACE_KILL:
		if (child->exit_state)
			return 0;
		return ptrace_resume(child, request, SIGKILL);

	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET: {
		struct iovec kiov;
		struct iovec __user *uiov = (struct iovec __user *)datavp;

		if (copy_from_user(&kiov, uiov, sizeof(kiov)))
			return -EFAULT;
		ret = ptrace_regset(child, request, (unsigned int)addr, &kiov);
		if (!ret)
			ret = put_user(kiov.iov_len, &uiov->iov_len) ? -EFAULT : 0;
		return ret;
	}

	case PTRACE_SECCOMP_GET_FILTER:
		return (int)seccomp_get_filter(child, addr, reinterpret_cast<void __user *>(data));

	default:
		break;
	}
	return ret;
}

extern "C" int compat_ptrace_request(struct task_struct *child, long request, u32 addr, u32 data)
{
	u32 __user *datap = (u32 __user *)(unsigned long)data;
	u32 word;
	int ret;

	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		ret = ptrace_access_vm(child, addr, &word, sizeof(word), FOLL_FORCE);
		if (ret != (int)sizeof(word))
			return -EIO;
		return put_user(word, datap) ? -EFAULT : 0;
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		ret = ptrace_access_vm(child, addr, &data, sizeof(data), FOLL_FORCE | FOLL_WRITE);
		return ret == (int)sizeof(data) ? 0 : -EIO;
	case PTRACE_GETEVENTMSG:
		return put_user((u32)child->ptrace_message, datap) ? -EFAULT : 0;
	case PTRACE_GETSIGINFO: {
		siginfo_t siginfo;
		ret = ptrace_getsiginfo(child, &siginfo);
		if (!ret)
			ret = copy_siginfo_to_user32(datap, &siginfo);
		return ret;
	}
	case PTRACE_SETSIGINFO: {
		siginfo_t siginfo;
		memset(&siginfo, 0, sizeof(siginfo));
		if (copy_siginfo_from_user32(&siginfo, datap))
			return -EFAULT;
		return ptrace_setsiginfo(child, &siginfo);
	}
	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET: {
		struct compat_iovec __user *uiov = (struct compat_iovec __user *)datap;
		struct compat_iovec civ;
		struct iovec kiov;

		if (copy_from_user(&civ, uiov, sizeof(civ)))
			return -EFAULT;
		kiov.iov_base = (void __user *)(unsigned long)civ.iov_base;
		kiov.iov_len = civ.iov_len;
		ret = ptrace_regset(child, request, addr, &kiov);
		if (!ret)
			ret = put_user((u32)kiov.iov_len, &uiov->iov_len) ? -EFAULT : 0;
		return ret;
	}
	default:
		return ptrace_request(child, request, addr, data);
	}
}

/* Stops and event reports of the tracee itself. */

static bool ptrace_reparented(struct task_struct *child) { return !same_thread_group(child->real_parent, child->parent); }

/*
 * Whether a tracing stop may sleep. A task caught in a core dump of the
 * address space its tracer shares is being killed with that tracer: the
 * tracer waits for the dump, the dump for this task, so the stop would never
 * end (the exit event is reported after SIGKILL was already taken).
 */
static bool may_ptrace_stop(void)
{
	struct mm_struct *mm = current->mm;

	if (unlikely(!current->ptrace))
		return false;
	if (unlikely(mm && READ_ONCE(mm->core_state) && mm == current->parent->mm))
		return false;
	return true;
}

extern "C" void ptrace_stop(int exit_code, int why, int clear_code, siginfo_t *info)
{
	bool gstop_done = false;
	unsigned long flags;

	/* Called with siglock held. */
	raw_spin_lock_irqsave(&current->pi_lock, flags);
	current->state = TASK_TRACED;
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);

	current->last_siginfo = info;
	current->exit_code = exit_code;

	/* A tracee in a group stop takes part in it; a completed stop is reported to the real parent too. */
	if (why == CLD_STOPPED && (current->jobctl & JOBCTL_STOP_PENDING))
		gstop_done = task_participate_group_stop(current);

	task_clear_jobctl_pending(current, JOBCTL_TRAP_STOP);
	if (info && (info->si_code >> 8) == PTRACE_EVENT_STOP)
		task_clear_jobctl_pending(current, JOBCTL_TRAP_NOTIFY);
	/* An attacher waiting for the stop may go on. */
	task_clear_jobctl_trapping(current);

	spin_unlock_irq(&current->sighand->siglock);
	read_lock(&tasklist_lock);
	if (likely(may_ptrace_stop())) {
		do_notify_parent_cldstop(current, true, why);
		if (gstop_done && ptrace_reparented(current))
			do_notify_parent_cldstop(current, false, why);
		read_unlock(&tasklist_lock);
		/* A stopped tracee must not hold up the freezer; it freezes once resumed. */
		freezable_schedule();
	} else {
		/* The tracer went away, or the stop could never end: no stop. */
		if (gstop_done)
			do_notify_parent_cldstop(current, false, why);
		__set_current_state(TASK_RUNNING);
		if (clear_code)
			current->exit_code = 0;
		read_unlock(&tasklist_lock);
	}

	spin_lock_irq(&current->sighand->siglock);
	current->last_siginfo = nullptr;
	current->jobctl &= ~JOBCTL_LISTENING;
	recalc_sigpending_tsk(current);
}

extern "C" void ptrace_do_notify(int signr, int exit_code, int why)
{
	siginfo_t info;

	memset(&info, 0, sizeof(info));
	info.si_signo = signr;
	info.si_code = exit_code;
	/* The sender fields: own pid and real uid, each as the task's own namespaces see it. */
	info._sifields._pad[0] = task_pid_vnr(current);
	info._sifields._pad[1] = (int)from_kuid_munged(current_user_ns(), current_uid());
	ptrace_stop(exit_code, why, 1, &info);
}

extern "C" void ptrace_notify(int exit_code)
{
	BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
	if (unlikely(current->task_works))
		task_work_run();

	spin_lock_irq(&current->sighand->siglock);
	ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED);
	spin_unlock_irq(&current->sighand->siglock);
}

extern "C" void ptrace_trap_notify(struct task_struct *t)
{
	WARN_ON_ONCE(!(t->ptrace & PT_SEIZED));
	/* Called with siglock held. */
	task_set_jobctl_pending(t, JOBCTL_TRAP_NOTIFY);
	signal_wake_up_state(t, (t->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
}

static bool ptrace_event_enabled(struct task_struct *t, int event)
{
	return t->ptrace & (1U << (PT_OPT_FLAG_SHIFT + event));
}

extern "C" void ptrace_event(int event, unsigned long message)
{
	if (unlikely(ptrace_event_enabled(current, event))) {
		current->ptrace_message = message;
		ptrace_notify((event << 8) | SIGTRAP);
	} else if (event == PTRACE_EVENT_EXEC) {
		/* A tracee of the old kind without the exec option hears of an exec by a plain SIGTRAP. */
		if ((current->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED)
			send_sig_info(SIGTRAP, nullptr, current);
	}
}

extern "C" void ptrace_event_pid(int event, struct pid *pid)
{
	unsigned long message = 0;

	if (!ptrace_event_enabled(current, event))
		return;
	/* The new task's number as the tracer sees it. */
	rcu_read_lock();
	struct pid_namespace *ns = task_active_pid_ns(rcu_dereference(current->parent));
	if (ns)
		message = (unsigned long)pid_nr_ns(pid, ns);
	rcu_read_unlock();
	ptrace_event(event, message);
}

/* Fork: a child of a tracee with the right options is traced from its start. */
extern "C" void ptrace_init_task(struct task_struct *child, bool ptrace)
{
	INIT_LIST_HEAD(&child->ptrace_entry);
	INIT_LIST_HEAD(&child->ptraced);
	child->jobctl = 0;
	child->ptrace = 0;
	child->parent = child->real_parent;
	child->ptracer_cred = nullptr;
	child->last_siginfo = nullptr;

	if (unlikely(ptrace) && current->ptrace) {
		child->ptrace = current->ptrace;
		/*
		 * The rights the tracer had when it attached to the creator, not
		 * the ones it holds now: a tracer that gained privileges since
		 * must not pass them on to a child it never attached to itself.
		 */
		ptrace_link_cred(child, current->parent, current->ptracer_cred);
		if (child->ptrace & PT_SEIZED) {
			task_set_jobctl_pending(child, JOBCTL_TRAP_STOP);
		} else {
			unsigned long s = SIGSTOP - 1;
			child->pending.signal.sig[s / _NSIG_BPW] |= 1UL << (s % _NSIG_BPW);
		}
		set_tsk_thread_flag(child, TIF_SIGPENDING);
	}
}

/* The system call. */

static struct task_struct *ptrace_get_task_struct(pid_t pid)
{
	struct task_struct *child;

	rcu_read_lock();
	child = find_task_by_vpid(pid);
	if (child)
		get_task_struct(child);
	rcu_read_unlock();
	return child;
}

static long ptrace_common(long request, long pid, unsigned long addr, unsigned long data, bool compat)
{
	struct task_struct *child;
	long ret;

	if (request == PTRACE_TRACEME)
		return ptrace_traceme();

	child = ptrace_get_task_struct((pid_t)pid);
	if (!child)
		return -ESRCH;

	if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
		ret = ptrace_attach(child, request, addr, data);
		goto out_put;
	}

	ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
	if (ret < 0)
		goto out_put;

	if (compat)
		ret = compat_arch_ptrace(child, (s32)request, (u32)addr, (u32)data);
	else
		ret = arch_ptrace(child, request, addr, data);
	if (ret || request != PTRACE_DETACH)
		ptrace_unfreeze_traced(child);
out_put:
	put_task_struct(child);
	return ret;
}

SYSCALL_DEFINE4(ptrace, long, request, long, pid, unsigned long, addr, unsigned long, data)
{
	return ptrace_common(request, pid, addr, data, false);
}

COMPAT_SYSCALL_DEFINE4(ptrace, s32, request, s32, pid, u32, addr, u32, data)
{
	return ptrace_common(request, pid, addr, data, true);
}
