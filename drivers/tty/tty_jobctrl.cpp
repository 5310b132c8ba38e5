/*
 * Job control and controlling terminals: the background check before a
 * process reads, writes or changes its terminal, the foreground process
 * group, how a session gets and loses its controlling terminal, and the
 * session side of a hangup.
 *
 * A task group's signal record holds a counted reference to its
 * controlling terminal (signal->tty) and, for a session leader over a
 * hangup, the foreground group it had (tty_old_pgrp); both change under
 * the group's siglock. The terminal's session and pgrp change under its
 * ctrl_lock. Order: tasklist_lock -> siglock -> ctrl_lock.
 */
#include <varno/tty.h>
#include <varno/fs.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/signal.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/capability.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/lock_guard.h>
#include <uapi/varno/ioctls.h>
#include "tty_internal.h"

namespace {

/* Every task of session; caller holds tasklist_lock. */
#define for_each_session_task(session, p) \
	if ((session) != nullptr)         \
		hlist_for_each_entry(p, &(session)->tasks[PIDTYPE_SID], pids[PIDTYPE_SID].node)

bool is_ignored(int sig)
{
	return sigismember(&current->blocked, sig) ||
	       current->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

/* The session of the group pgrp: that of its first member, or of the process of that number. */
struct pid *session_of_pgrp(struct pid *pgrp)
{
	struct task_struct *p;
	struct pid *sid = nullptr;

	p = pid_task(pgrp, PIDTYPE_PGID);
	if (p == nullptr)
		p = pid_task(pgrp, PIDTYPE_PID);
	if (p != nullptr)
		sid = task_session(p);
	return sid;
}

} // namespace

extern "C" {

int __tty_check_change(struct tty_struct *tty, int sig)
{
	unsigned long flags;
	struct pid *pgrp, *tty_pgrp;
	int ret = 0;

	if (current->signal->tty != tty)
		return 0;

	rcu_read_lock();
	pgrp = get_pid(task_pgrp(current));
	rcu_read_unlock();

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	tty_pgrp = tty->pgrp;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);

	if (tty_pgrp && pgrp != tty_pgrp) {
		if (is_ignored(sig)) {
			if (sig == SIGTTIN)
				ret = -EIO;
		} else if (is_current_pgrp_orphaned()) {
			ret = -EIO;
		} else {
			kill_pgrp(pgrp, sig, 1);
			set_thread_flag(TIF_SIGPENDING);
			ret = -ERESTARTSYS;
		}
	}
	put_pid(pgrp);

	if (!tty_pgrp)
		tty_warn(tty, "sig=%d, tty->pgrp == NULL!\n", sig);
	return ret;
}

int tty_check_change(struct tty_struct *tty)
{
	return __tty_check_change(tty, SIGTTOU);
}

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
	struct pid *pgrp;

	SpinLockIrqSave guard(tty->ctrl_lock);
	pgrp = get_pid(tty->pgrp);
	return pgrp;
}

struct tty_struct *get_current_tty(void)
{
	struct tty_struct *tty;

	SpinLockIrqSave guard(current->sighand->siglock);
	tty = tty_kref_get(current->signal->tty);
	return tty;
}

void __proc_set_tty(struct tty_struct *tty)
{
	unsigned long flags;

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	/* The session and foreground group of the terminal become the caller's. */
	put_pid(tty->session);
	put_pid(tty->pgrp);
	tty->pgrp = get_pid(task_pgrp(current));
	tty->session = get_pid(task_session(current));
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	if (current->signal->tty) {
		tty_debug(tty, "current tty %s not NULL!!\n", current->signal->tty->name);
		tty_kref_put(current->signal->tty);
	}
	put_pid(current->signal->tty_old_pgrp);
	current->signal->tty_old_pgrp = nullptr;
	current->signal->tty = tty_kref_get(tty);
}

static void proc_set_tty(struct tty_struct *tty)
{
	SpinLockIrq guard(current->sighand->siglock);
	__proc_set_tty(tty);
}

void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty)
{
	read_lock(&tasklist_lock);
	spin_lock_irq(&current->sighand->siglock);
	if (current->signal->leader && !current->signal->tty && tty->session == nullptr &&
	    (filp->f_mode & FMODE_READ))
		__proc_set_tty(tty);
	spin_unlock_irq(&current->sighand->siglock);
	read_unlock(&tasklist_lock);
}

void proc_clear_tty(struct task_struct *p)
{
	unsigned long flags;
	struct tty_struct *tty;

	spin_lock_irqsave(&p->sighand->siglock, flags);
	tty = p->signal->tty;
	p->signal->tty = nullptr;
	spin_unlock_irqrestore(&p->sighand->siglock, flags);
	tty_kref_put(tty);
}

void session_clear_tty(struct pid *session)
{
	struct task_struct *p;

	for_each_session_task(session, p)
		proc_clear_tty(p);
}

int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
	struct task_struct *p;
	int refs = 0;
	struct pid *tty_pgrp = nullptr;
	struct pid *session;

	read_lock(&tasklist_lock);
	session = tty->session;
	for_each_session_task(session, p) {
		SpinLockIrq guard(p->sighand->siglock);
		if (p->signal->tty == tty) {
			p->signal->tty = nullptr;
			/* The caller drops the reference once the locks are gone. */
			refs++;
		}
		if (!p->signal->leader)
			continue;
		__group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p);
		__group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p);
		put_pid(p->signal->tty_old_pgrp);
		SpinLock ctrl_lock_guard(tty->ctrl_lock);
		put_pid(tty_pgrp);
		tty_pgrp = get_pid(tty->pgrp);
		if (tty->pgrp)
			p->signal->tty_old_pgrp = get_pid(tty->pgrp);
		else
			p->signal->tty_old_pgrp = nullptr;
	}
	read_unlock(&tasklist_lock);

	if (tty_pgrp) {
		if (exit_session)
			kill_pgrp(tty_pgrp, SIGHUP, exit_session);
		put_pid(tty_pgrp);
	}
	return refs;
}

void disassociate_ctty(int on_exit)
{
	struct tty_struct *tty;

	if (!current->signal->leader)
		return;

	tty = get_current_tty();
	if (tty) {
		if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
			tty_vhangup_session(tty);
		} else {
			struct pid *tty_pgrp = tty_get_pgrp(tty);
			if (tty_pgrp) {
				kill_pgrp(tty_pgrp, SIGHUP, on_exit);
				if (!on_exit)
					kill_pgrp(tty_pgrp, SIGCONT, on_exit);
				put_pid(tty_pgrp);
			}
		}
		tty_kref_put(tty);
	} else if (on_exit) {
		struct pid *old_pgrp;

		spin_lock_irq(&current->sighand->siglock);
		old_pgrp = current->signal->tty_old_pgrp;
		current->signal->tty_old_pgrp = nullptr;
		spin_unlock_irq(&current->sighand->siglock);
		if (old_pgrp) {
			kill_pgrp(old_pgrp, SIGHUP, on_exit);
			kill_pgrp(old_pgrp, SIGCONT, on_exit);
			put_pid(old_pgrp);
		}
		return;
	}

	spin_lock_irq(&current->sighand->siglock);
	put_pid(current->signal->tty_old_pgrp);
	current->signal->tty_old_pgrp = nullptr;

	tty = tty_kref_get(current->signal->tty);
	if (tty) {
		unsigned long flags;

		spin_lock_irqsave(&tty->ctrl_lock, flags);
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->session = nullptr;
		tty->pgrp = nullptr;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		tty_kref_put(tty);
	}
	spin_unlock_irq(&current->sighand->siglock);

	/* Now clear the controlling terminal of every task of the session. */
	read_lock(&tasklist_lock);
	session_clear_tty(task_session(current));
	read_unlock(&tasklist_lock);
}

void no_tty(void)
{
	struct task_struct *tsk = current;

	disassociate_ctty(0);
	proc_clear_tty(tsk);
}

/* A controlling-terminal reference carried into a forked group. */
struct tty_struct *fork_tty_get(struct tty_struct *tty)
{
	return tty_kref_get(tty);
}

/* The reference of a group that is released. */
void fork_tty_put(struct tty_struct *tty)
{
	tty_kref_put(tty);
}

} // extern "C"

/* TIOCSCTTY: make tty the caller's controlling terminal; arg 1 steals it (CAP_SYS_ADMIN). */
static int tiocsctty(struct tty_struct *tty, struct file *file, int arg)
{
	int ret = 0;

	tty_lock(tty);
	read_lock(&tasklist_lock);

	if (current->signal->leader && task_session(current) == tty->session)
		goto unlock;

	/* The caller must lead its session and have no controlling terminal. */
	if (!current->signal->leader || current->signal->tty) {
		ret = -EPERM;
		goto unlock;
	}

	if (tty->session) {
		/* Stealing it from another session needs CAP_SYS_ADMIN and arg 1. */
		if (arg == 1 && capable(CAP_SYS_ADMIN)) {
			session_clear_tty(tty->session);
		} else {
			ret = -EPERM;
			goto unlock;
		}
	}

	/* Without read access, only CAP_SYS_ADMIN may take a terminal. */
	if ((file->f_mode & FMODE_READ) == 0 && !capable(CAP_SYS_ADMIN)) {
		ret = -EPERM;
		goto unlock;
	}

	proc_set_tty(tty);
unlock:
	read_unlock(&tasklist_lock);
	tty_unlock(tty);
	return ret;
}

static int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
	struct pid *pid;
	int ret;

	/* A pty master answers for its slave without being a controlling terminal. */
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	pid = tty_get_pgrp(real_tty);
	ret = put_user(pid_vnr(pid), p);
	put_pid(pid);
	return ret;
}

static int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
	struct pid *pgrp;
	pid_t pgrp_nr;
	int retval = tty_check_change(real_tty);

	if (retval == -EIO)
		return -ENOTTY;
	if (retval)
		return retval;
	if (!current->signal->tty || (current->signal->tty != real_tty) ||
	    (real_tty->session != task_session(current)))
		return -ENOTTY;
	if (get_user(pgrp_nr, p))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;

	rcu_read_lock();
	pgrp = find_vpid(pgrp_nr);
	retval = -ESRCH;
	if (!pgrp)
		goto out_unlock;
	retval = -EPERM;
	if (session_of_pgrp(pgrp) != task_session(current))
		goto out_unlock;
	/*
	 * A hangup or the session leader giving the terminal up may have
	 * taken it from the session since the check above; a group stored
	 * now would outlive the session on the line.
	 */
	spin_lock_irq(&real_tty->ctrl_lock);
	if (real_tty->session == task_session(current)) {
		put_pid(real_tty->pgrp);
		real_tty->pgrp = get_pid(pgrp);
		retval = 0;
	} else {
		retval = -ENOTTY;
	}
	spin_unlock_irq(&real_tty->ctrl_lock);
out_unlock:
	rcu_read_unlock();
	return retval;
}

static int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
	pid_t sid;

	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;

	SpinLockIrqSave guard(real_tty->ctrl_lock);
	if (!real_tty->session)
		return -ENOTTY;
	sid = pid_vnr(real_tty->session);
	guard.unlock();
	return put_user(sid, p);
}

extern "C" long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty,
				  struct file *file, unsigned int cmd, unsigned long arg)
{
	void __user *p = reinterpret_cast<void __user *>(arg);

	switch (cmd) {
	case TIOCNOTTY:
		if (current->signal->tty != tty)
			return -ENOTTY;
		no_tty();
		return 0;
	case TIOCSCTTY:
		return tiocsctty(real_tty, file, static_cast<int>(arg));
	case TIOCGPGRP:
		return tiocgpgrp(tty, real_tty, static_cast<pid_t __user *>(p));
	case TIOCSPGRP:
		return tiocspgrp(tty, real_tty, static_cast<pid_t __user *>(p));
	case TIOCGSID:
		return tiocgsid(tty, real_tty, static_cast<pid_t __user *>(p));
	}
	return -ENOIOCTLCMD;
}
