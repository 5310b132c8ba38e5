/*
 * Process attributes: nice values, resource limits, resource usage and
 * times, process groups and sessions, the system's names, the system
 * summary, the current processor and the simple id readers.
 */
#include <varno/swap.h>
#include <varno/cn_proc.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/sched/task.h>
#include <varno/sched/policy.h>
#include <varno/sched/prio.h>
#include <varno/sched/cputime.h>
#include <varno/sched/loadavg.h>
#include <varno/sched/user.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/security.h>
#include <varno/sched/autogroup.h>
#include <varno/tty.h>
#include <varno/posix-timers.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/rwsem.h>
#include <varno/utsname.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/sched/mm.h>
#include <varno/mm_tables.h>
#include <varno/jiffies.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/page_services.h>
#include <varno/topology.h>
#include <varno/smp.h>
#include <varno/ctype.h>
#include <varno/personality.h>
#include <varno/syscalls.h>
#include <varno/process_calls.h>
#include <varno/task_io_accounting_ops.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/sysinfo.h>

namespace {

#define for_each_pid_task(pid, type, task) \
	if ((pid) != nullptr)              \
		hlist_for_each_entry(task, &(pid)->tasks[type], pids[type].node)

/* Every thread of every process in the pid's list of kind type. */
template <enum pid_type type, typename Fn>
void for_each_pid_thread(struct pid *pid, Fn fn)
{
	struct task_struct *p;

	for_each_pid_task(pid, type, p) {
		struct task_struct *t = p;
		do {
			fn(t);
		} while ((t = next_thread(t)) != p);
	}
}

/*
 * Whether the caller may change p's nice value: the same user, or
 * CAP_SYS_NICE over p's credentials; lowering it also needs the limit.
 */
bool set_one_prio_perm(struct task_struct *p)
{
	const struct cred *cred = current_cred();
	const struct cred *pcred = __task_cred(p);

	if (uid_eq(pcred->uid, cred->euid) || uid_eq(pcred->euid, cred->euid))
		return true;
	return ns_capable(pcred->user_ns, CAP_SYS_NICE);
}

} // namespace

extern "C" {

int set_one_prio(struct task_struct *p, int niceval, int error)
{
	int no_nice;

	if (!set_one_prio_perm(p)) {
		error = -EPERM;
		goto out;
	}
	if (niceval < task_nice(p) && !can_nice(p, niceval)) {
		error = -EACCES;
		goto out;
	}
	no_nice = security_task_setnice(p, niceval);
	if (no_nice) {
		error = no_nice;
		goto out;
	}
	if (error == -ESRCH)
		error = 0;
	set_user_nice(p, niceval);
out:
	return error;
}

} // extern "C"

SYSCALL_DEFINE3(setpriority, int, which, int, who, int, niceval)
{
	struct task_struct *p;
	int error = -EINVAL;

	if (which > PRIO_USER || which < PRIO_PROCESS)
		return error;

	error = -ESRCH;
	if (niceval < MIN_NICE)
		niceval = MIN_NICE;
	if (niceval > MAX_NICE)
		niceval = MAX_NICE;

	rcu_read_lock();
	read_lock(&tasklist_lock);
	switch (which) {
	case PRIO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p)
			error = set_one_prio(p, niceval, error);
		break;
	case PRIO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		for_each_pid_thread<PIDTYPE_PGID>(pgrp, [&](struct task_struct *t) {
			error = set_one_prio(t, niceval, error);
		});
		break;
	}
	case PRIO_USER: {
		const struct cred *cred = current_cred();
		kuid_t uid = make_kuid(cred->user_ns, (uid_t)who);
		if (!who)
			uid = cred->uid;
		else if (!uid_valid(uid))
			break;
		struct task_struct *g, *t;
		for_each_process_thread(g, t) {
			if (uid_eq(task_uid(t), uid) && task_pid_vnr(t))
				error = set_one_prio(t, niceval, error);
		}
		break;
	}
	}
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return error;
}

/* The best nice value of the matching tasks as 20 - nice (1..40), so that errors stay negative. */
SYSCALL_DEFINE2(getpriority, int, which, int, who)
{
	struct task_struct *p;
	long niceval, retval = -ESRCH;

	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;

	rcu_read_lock();
	read_lock(&tasklist_lock);
	switch (which) {
	case PRIO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p) {
			niceval = nice_to_rlimit(task_nice(p));
			if (niceval > retval)
				retval = niceval;
		}
		break;
	case PRIO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		for_each_pid_thread<PIDTYPE_PGID>(pgrp, [&](struct task_struct *t) {
			long n = nice_to_rlimit(task_nice(t));
			if (n > retval)
				retval = n;
		});
		break;
	}
	case PRIO_USER: {
		const struct cred *cred = current_cred();
		kuid_t uid = make_kuid(cred->user_ns, (uid_t)who);
		struct user_struct *user = nullptr;
		if (!who) {
			uid = cred->uid;
		} else if (!uid_valid(uid)) {
			break;
		} else if (!uid_eq(uid, cred->uid)) {
			/* A user without a record has no processes. */
			user = find_user(uid);
			if (!user)
				break;
		}
		struct task_struct *g, *t;
		for_each_process_thread(g, t) {
			if (uid_eq(task_uid(t), uid) && task_pid_vnr(t)) {
				niceval = nice_to_rlimit(task_nice(t));
				if (niceval > retval)
					retval = niceval;
			}
		}
		/* The record's last reference cannot go here: the user still has tasks or it is ours. */
		free_uid(user);
		break;
	}
	}
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return retval;
}

/* ------------------------------------------------------------ resource limits */

extern "C" {

int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
	       struct rlimit *old_rlim)
{
	struct rlimit *rlim;
	int retval = 0;

	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
			return -EPERM;
	}

	read_lock(&tasklist_lock);
	if (!tsk->sighand) {
		retval = -ESRCH;
		goto out;
	}
	rlim = tsk->signal->rlim + resource;
	task_lock(tsk->group_leader);
	if (new_rlim) {
		if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
			retval = -EPERM;
		if (!retval)
			retval = security_task_setrlimit(tsk, resource, new_rlim);
		/* A CPU-time limit of 0 reads as "never set" to the CPU timer: 1 second is the least. */
		if (resource == RLIMIT_CPU && new_rlim->rlim_cur == 0)
			new_rlim->rlim_cur = 1;
	}
	if (!retval) {
		if (old_rlim)
			*old_rlim = *rlim;
		if (new_rlim)
			*rlim = *new_rlim;
	}
	task_unlock(tsk->group_leader);

	if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
		update_rlimit_cpu(tsk, new_rlim->rlim_cur);
out:
	read_unlock(&tasklist_lock);
	return retval;
}

} // extern "C"

SYSCALL_DEFINE2(getrlimit, unsigned int, resource, struct rlimit __user *, rlim)
{
	struct rlimit value;
	int ret = do_prlimit(current, resource, nullptr, &value);
	if (!ret)
		ret = copy_to_user(rlim, &value, sizeof(*rlim)) ? -EFAULT : 0;
	return ret;
}

/* The old form reports every limit above 0x7fffffff as 0x7fffffff. */
SYSCALL_DEFINE2(old_getrlimit, unsigned int, resource, struct rlimit __user *, rlim)
{
	struct rlimit x;

	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	task_lock(current->group_leader);
	x = current->signal->rlim[resource];
	task_unlock(current->group_leader);
	if (x.rlim_cur > 0x7FFFFFFF)
		x.rlim_cur = 0x7FFFFFFF;
	if (x.rlim_max > 0x7FFFFFFF)
		x.rlim_max = 0x7FFFFFFF;
	return copy_to_user(rlim, &x, sizeof(x)) ? -EFAULT : 0;
}

SYSCALL_DEFINE2(setrlimit, unsigned int, resource, struct rlimit __user *, rlim)
{
	struct rlimit new_rlim;

	if (copy_from_user(&new_rlim, rlim, sizeof(*rlim)))
		return -EFAULT;
	return do_prlimit(current, resource, &new_rlim, nullptr);
}

namespace {

/* Another process's limits: the same user and group in every id, or CAP_SYS_RESOURCE over it. */
bool check_prlimit_permission(struct task_struct *task)
{
	const struct cred *cred = current_cred(), *tcred;

	if (current == task)
		return true;
	tcred = __task_cred(task);
	if (uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) && uid_eq(cred->uid, tcred->uid) &&
	    gid_eq(cred->gid, tcred->egid) && gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid))
		return true;
	return ns_capable(tcred->user_ns, CAP_SYS_RESOURCE);
}

void rlim64_to_rlim(const struct rlimit64 *rlim64, struct rlimit *rlim)
{
	rlim->rlim_cur = rlim64->rlim_cur == RLIM64_INFINITY ? RLIM_INFINITY : (unsigned long)rlim64->rlim_cur;
	rlim->rlim_max = rlim64->rlim_max == RLIM64_INFINITY ? RLIM_INFINITY : (unsigned long)rlim64->rlim_max;
}

void rlim_to_rlim64(const struct rlimit *rlim, struct rlimit64 *rlim64)
{
	rlim64->rlim_cur = rlim->rlim_cur == RLIM_INFINITY ? RLIM64_INFINITY : rlim->rlim_cur;
	rlim64->rlim_max = rlim->rlim_max == RLIM_INFINITY ? RLIM64_INFINITY : rlim->rlim_max;
}

} // namespace

SYSCALL_DEFINE4(prlimit64, pid_t, pid, unsigned int, resource, const struct rlimit64 __user *, new_rlim,
		struct rlimit64 __user *, old_rlim)
{
	struct rlimit64 old64, new64;
	struct rlimit old, new_value;
	struct task_struct *tsk;
	int ret;

	if (new_rlim) {
		if (copy_from_user(&new64, new_rlim, sizeof(new64)))
			return -EFAULT;
		rlim64_to_rlim(&new64, &new_value);
	}

	rcu_read_lock();
	tsk = pid ? find_task_by_vpid(pid) : current;
	if (!tsk) {
		rcu_read_unlock();
		return -ESRCH;
	}
	if (!check_prlimit_permission(tsk)) {
		rcu_read_unlock();
		return -EPERM;
	}
	get_task_struct(tsk);
	rcu_read_unlock();

	ret = do_prlimit(tsk, resource, new_rlim ? &new_value : nullptr, old_rlim ? &old : nullptr);
	if (!ret && old_rlim) {
		rlim_to_rlim64(&old, &old64);
		if (copy_to_user(old_rlim, &old64, sizeof(old64)))
			ret = -EFAULT;
	}
	put_task_struct(tsk);
	return ret;
}

/* ------------------------------------------------------------ usage and times */

namespace {

void accumulate_thread_rusage(struct task_struct *t, struct rusage *r)
{
	r->ru_nvcsw += (long)t->nvcsw;
	r->ru_nivcsw += (long)t->nivcsw;
	r->ru_minflt += (long)t->min_flt;
	r->ru_majflt += (long)t->maj_flt;
	r->ru_inblock += (long)task_io_get_inblock(t);
	r->ru_oublock += (long)task_io_get_oublock(t);
}

} // namespace

extern "C" {

void k_getrusage(struct task_struct *p, int who, struct rusage *r)
{
	struct task_struct *t;
	unsigned long flags;
	cputime_t tgutime, tgstime, utime = 0, stime = 0;
	unsigned long maxrss = 0;

	memset(r, 0, sizeof(*r));

	if (who == RUSAGE_THREAD) {
		task_cputime_adjusted(current, &utime, &stime);
		accumulate_thread_rusage(p, r);
		maxrss = p->signal->maxrss;
		goto out;
	}

	/*
	 * A waiter reporting a stopped child holds only the task, and another
	 * thread may reap the child meanwhile: its handler table goes (and may
	 * be freed) before we get its lock.
	 */
	if (!lock_task_sighand(p, &flags))
		goto out;
	switch (who) {
	case RUSAGE_BOTH:
	case RUSAGE_CHILDREN:
		utime = (cputime_t)p->signal->cutime;
		stime = (cputime_t)p->signal->cstime;
		r->ru_nvcsw = (long)p->signal->cnvcsw;
		r->ru_nivcsw = (long)p->signal->cnivcsw;
		r->ru_minflt = (long)p->signal->cmin_flt;
		r->ru_majflt = (long)p->signal->cmaj_flt;
		r->ru_inblock = (long)p->signal->cinblock;
		r->ru_oublock = (long)p->signal->coublock;
		maxrss = p->signal->cmaxrss;
		if (who == RUSAGE_CHILDREN)
			break;
		[[fallthrough]];
	case RUSAGE_SELF:
		thread_group_cputime_adjusted(p, &tgutime, &tgstime);
		utime += tgutime;
		stime += tgstime;
		r->ru_nvcsw += (long)p->signal->nvcsw;
		r->ru_nivcsw += (long)p->signal->nivcsw;
		r->ru_minflt += (long)p->signal->min_flt;
		r->ru_majflt += (long)p->signal->maj_flt;
		r->ru_inblock += (long)p->signal->inblock;
		r->ru_oublock += (long)p->signal->oublock;
		if (maxrss < p->signal->maxrss)
			maxrss = p->signal->maxrss;
		t = p;
		do {
			accumulate_thread_rusage(t, r);
		} while_each_thread(p, t);
		break;
	default:
		break;
	}
	unlock_task_sighand(p, &flags);

out:
	/* The live map's peak is not in signal->maxrss until the task exits. */
	if (who != RUSAGE_CHILDREN) {
		struct mm_struct *mm = get_task_mm(p);

		if (mm) {
			/* The mark is raised lazily: the pages resident now may be above it. */
			unsigned long hiwater = get_mm_rss(mm);

			if (hiwater < mm->hiwater_rss)
				hiwater = mm->hiwater_rss;
			if (maxrss < hiwater)
				maxrss = hiwater;
			mmput(mm);
		}
	}
	r->ru_utime = ns_to_timeval((s64)cputime_to_nsecs(utime));
	r->ru_stime = ns_to_timeval((s64)cputime_to_nsecs(stime));
	r->ru_maxrss = (long)(maxrss * (PAGE_SIZE / 1024));
}

int getrusage(struct task_struct *p, int who, struct rusage *ru)
{
	struct rusage r;

	k_getrusage(p, who, &r);
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

void do_sys_times(struct tms *tms)
{
	cputime_t tgutime, tgstime, cutime, cstime;

	thread_group_cputime_adjusted(current, &tgutime, &tgstime);
	cutime = (cputime_t)current->signal->cutime;
	cstime = (cputime_t)current->signal->cstime;
	tms->tms_utime = (long)nsec_to_clock_t(cputime_to_nsecs(tgutime));
	tms->tms_stime = (long)nsec_to_clock_t(cputime_to_nsecs(tgstime));
	tms->tms_cutime = (long)nsec_to_clock_t(cputime_to_nsecs(cutime));
	tms->tms_cstime = (long)nsec_to_clock_t(cputime_to_nsecs(cstime));
}

} // extern "C"

SYSCALL_DEFINE2(getrusage, int, who, struct rusage __user *, ru)
{
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	return getrusage(current, who, ru);
}

SYSCALL_DEFINE1(times, struct tms __user *, tbuf)
{
	if (tbuf) {
		struct tms tmp;

		do_sys_times(&tmp);
		if (copy_to_user(tbuf, &tmp, sizeof(struct tms)))
			return -EFAULT;
	}
	return (long)jiffies_64_to_clock_t(get_jiffies_64());
}

/* ------------------------------------------------------------ process groups and sessions */

/*
 * A process may move itself, or a child of its own that has not run a
 * program yet, into a process group of its own session.
 */
SYSCALL_DEFINE2(setpgid, pid_t, pid, pid_t, pgid)
{
	struct task_struct *p;
	struct task_struct *group_leader = current->group_leader;
	struct pid *pgrp;
	int err;

	if (!pid)
		pid = task_pid_vnr(group_leader);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;
	rcu_read_lock();
	write_lock_irq(&tasklist_lock);

	err = -ESRCH;
	p = find_task_by_vpid(pid);
	if (!p)
		goto out;

	err = -EINVAL;
	if (!thread_group_leader(p))
		goto out;

	if (same_thread_group(p->real_parent, group_leader)) {
		err = -EPERM;
		if (task_session(p) != task_session(group_leader))
			goto out;
		err = -EACCES;
		if (!(p->flags & PF_FORKNOEXEC))
			goto out;
	} else {
		err = -ESRCH;
		if (p != group_leader)
			goto out;
	}

	err = -EPERM;
	if (p->signal->leader)
		goto out;

	pgrp = task_pid(p);
	if (pgid != pid) {
		struct task_struct *g;

		pgrp = find_vpid(pgid);
		g = pgrp ? pid_task(pgrp, PIDTYPE_PGID) : nullptr;
		if (!g || task_session(g) != task_session(group_leader))
			goto out;
	}

	err = security_task_setpgid(p, pgid);
	if (err)
		goto out;

	if (task_pgrp(p) != pgrp)
		change_pid(p, PIDTYPE_PGID, pgrp);

	err = 0;
out:
	write_unlock_irq(&tasklist_lock);
	rcu_read_unlock();
	return err;
}

namespace {

long get_pid_of_kind(pid_t pid, enum pid_type type)
{
	struct task_struct *p;
	struct pid *grp;
	long retval;

	rcu_read_lock();
	if (!pid) {
		grp = type == PIDTYPE_PGID ? task_pgrp(current) : task_session(current);
	} else {
		retval = -ESRCH;
		p = find_task_by_vpid(pid);
		if (!p)
			goto out;
		grp = type == PIDTYPE_PGID ? task_pgrp(p) : task_session(p);
		if (!grp)
			goto out;
		retval = type == PIDTYPE_PGID ? security_task_getpgid(p) : security_task_getsid(p);
		if (retval)
			goto out;
	}
	retval = pid_vnr(grp);
out:
	rcu_read_unlock();
	return retval;
}

} // namespace

SYSCALL_DEFINE1(getpgid, pid_t, pid)
{
	return get_pid_of_kind(pid, PIDTYPE_PGID);
}

SYSCALL_DEFINE0(getpgrp)
{
	return sys_getpgid(0);
}

SYSCALL_DEFINE1(getsid, pid_t, pid)
{
	return get_pid_of_kind(pid, PIDTYPE_SID);
}

extern "C" {

void set_special_pids(struct pid *pid)
{
	struct task_struct *curr = current->group_leader;

	if (task_session(curr) != pid)
		change_pid(curr, PIDTYPE_SID, pid);
	if (task_pgrp(curr) != pid)
		change_pid(curr, PIDTYPE_PGID, pid);
}

} // extern "C"

SYSCALL_DEFINE0(setsid)
{
	struct task_struct *group_leader = current->group_leader;
	struct pid *sid = task_pid(group_leader);
	pid_t session = pid_vnr(sid);
	long err = -EPERM;

	write_lock_irq(&tasklist_lock);
	/* Fail if I am already a session leader, or the number already names a group. */
	if (group_leader->signal->leader)
		goto out;
	if (pid_task(sid, PIDTYPE_PGID))
		goto out;

	group_leader->signal->leader = 1;
	set_special_pids(sid);
	proc_clear_tty(group_leader);
	err = session;
out:
	write_unlock_irq(&tasklist_lock);
	if (err > 0) {
		proc_sid_connector(group_leader);
		sched_autogroup_create_attach(group_leader);
	}
	return err;
}

/* ------------------------------------------------------------ names */

namespace {

/*
 * Under the 2.6 personality the release reads 2.6.(minor + 60) followed
 * by whatever follows the real release's numbers.
 */
int override_release(char __user *release, size_t len)
{
	if (!(current->personality & UNAME26))
		return 0;

	const char *rest = VARNO_RELEASE;
	unsigned int minor = 0;
	int ndots = 0;
	char buf[65];

	/* The numbers major.minor.patch; the second is the minor version. */
	while (*rest) {
		if (*rest == '.' && ++ndots >= 3)
			break;
		if (!isdigit(*rest) && *rest != '.')
			break;
		if (ndots == 1 && isdigit(*rest))
			minor = minor * 10 + (unsigned int)(*rest - '0');
		rest++;
	}
	size_t copy = clamp_t(size_t, len, 1, sizeof(buf));
	copy = (size_t)scnprintf(buf, copy, "2.6.%u%s", minor + 60, rest);
	return copy_to_user(release, buf, copy + 1) ? -EFAULT : 0;
}

/*
 * A filled name record of any of the three layouts out to the caller, the
 * release as a legacy personality asks for it, "i686" for a 32-bit one.
 */
template <typename Uts> long put_utsname(Uts __user *name, const Uts *tmp)
{
	if (copy_to_user(name, tmp, sizeof(*tmp)))
		return -EFAULT;
	if (override_release(name->release, sizeof(name->release)))
		return -EFAULT;
	if (personality(current->personality) == PER_NATIVE32 &&
	    copy_to_user(name->machine, "i686", 5))
		return -EFAULT;
	return 0;
}

} // namespace

SYSCALL_DEFINE1(newuname, struct new_utsname __user *, name)
{
	struct new_utsname tmp;

	down_read(&uts_sem);
	memcpy(&tmp, utsname(), sizeof(tmp));
	up_read(&uts_sem);
	return put_utsname(name, &tmp);
}

SYSCALL_DEFINE1(uname, struct old_utsname __user *, name)
{
	struct old_utsname tmp;

	if (!name)
		return -EFAULT;
	down_read(&uts_sem);
	memcpy(&tmp, utsname(), sizeof(tmp));
	up_read(&uts_sem);
	return put_utsname(name, &tmp);
}

SYSCALL_DEFINE1(olduname, struct oldold_utsname __user *, name)
{
	struct oldold_utsname tmp = {};
	const size_t field = sizeof(tmp.sysname) - 1;

	if (!name)
		return -EFAULT;
	down_read(&uts_sem);
	const struct new_utsname *u = utsname();
	memcpy(tmp.sysname, u->sysname, field);
	memcpy(tmp.nodename, u->nodename, field);
	memcpy(tmp.release, u->release, field);
	memcpy(tmp.version, u->version, field);
	memcpy(tmp.machine, u->machine, field);
	up_read(&uts_sem);
	return put_utsname(name, &tmp);
}

namespace {

long set_uts_field(char *(*field)(struct new_utsname *), enum uts_proc which, const char __user *name,
		   int len)
{
	char tmp[__NEW_UTS_LEN];

	if (!ns_capable(current_uts_ns()->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (len < 0 || len > __NEW_UTS_LEN)
		return -EINVAL;
	if (copy_from_user(tmp, name, (size_t)len))
		return -EFAULT;
	down_write(&uts_sem);
	char *dst = field(utsname());
	memcpy(dst, tmp, (size_t)len);
	memset(dst + len, 0, __NEW_UTS_LEN + 1 - (size_t)len);
	up_write(&uts_sem);
	uts_proc_notify(which);
	return 0;
}

char *nodename_of(struct new_utsname *u)
{
	return u->nodename;
}

char *domainname_of(struct new_utsname *u)
{
	return u->domainname;
}

} // namespace

SYSCALL_DEFINE2(sethostname, char __user *, name, int, len)
{
	return set_uts_field(nodename_of, UTS_PROC_HOSTNAME, name, len);
}

SYSCALL_DEFINE2(setdomainname, char __user *, name, int, len)
{
	return set_uts_field(domainname_of, UTS_PROC_DOMAINNAME, name, len);
}

SYSCALL_DEFINE2(gethostname, char __user *, name, int, len)
{
	char tmp[__NEW_UTS_LEN + 1];
	size_t i;

	if (len < 0)
		return -EINVAL;
	down_read(&uts_sem);
	const struct new_utsname *u = utsname();
	i = 1 + strlen(u->nodename);
	if (i > (size_t)len)
		i = (size_t)len;
	memcpy(tmp, u->nodename, i);
	up_read(&uts_sem);
	return copy_to_user(name, tmp, i) ? -EFAULT : 0;
}

/* ------------------------------------------------------------ the system summary */

extern "C" int do_sysinfo(struct sysinfo *info)
{
	unsigned long mem_total, sav_total;
	unsigned int mem_unit, bitcount;
	struct timespec64 tp;

	memset(info, 0, sizeof(struct sysinfo));

	get_monotonic_boottime64(&tp);
	info->uptime = (long)tp.tv_sec + (tp.tv_nsec ? 1 : 0);

	get_avenrun(info->loads, 0, SI_LOAD_SHIFT - FSHIFT);
	info->procs = (unsigned short)nr_threads;

	si_meminfo(info);
	si_swapinfo(info);

	/*
	 * When the totals in bytes fit in an unsigned long, report bytes
	 * (mem_unit 1); otherwise keep the page-sized unit.
	 */
	mem_total = info->totalram + info->totalswap;
	if (mem_total < info->totalram || mem_total < info->totalswap)
		goto out;
	bitcount = 0;
	mem_unit = info->mem_unit;
	while (mem_unit > 1) {
		bitcount++;
		mem_unit >>= 1;
		sav_total = mem_total;
		mem_total <<= 1;
		if (mem_total < sav_total)
			goto out;
	}

	info->mem_unit = 1;
	info->totalram <<= bitcount;
	info->freeram <<= bitcount;
	info->sharedram <<= bitcount;
	info->bufferram <<= bitcount;
	info->totalswap <<= bitcount;
	info->freeswap <<= bitcount;
	info->totalhigh <<= bitcount;
	info->freehigh <<= bitcount;
out:
	return 0;
}

SYSCALL_DEFINE1(sysinfo, struct sysinfo __user *, info)
{
	struct sysinfo val;

	do_sysinfo(&val);
	if (copy_to_user(info, &val, sizeof(struct sysinfo)))
		return -EFAULT;
	return 0;
}

/* ------------------------------------------------------------ processor, ids */

SYSCALL_DEFINE3(getcpu, unsigned __user *, cpup, unsigned __user *, nodep, struct getcpu_cache __user *, unused)
{
	int err = 0;
	int cpu = raw_smp_processor_id();

	if (cpup)
		err |= put_user((unsigned)cpu, cpup);
	if (nodep)
		err |= put_user((unsigned)cpu_to_node(cpu), nodep);
	return err ? -EFAULT : 0;
}

SYSCALL_DEFINE0(getpid)
{
	return task_tgid_vnr(current);
}

SYSCALL_DEFINE0(gettid)
{
	return task_pid_vnr(current);
}

/*
 * The thread-group number of the real parent in the caller's namespace:
 * what task_tgid_vnr() of it gives, inside one read-side section and
 * without the calls around it. The caller is running, so its own pid is
 * attached and names its namespace. The section ends with the caller
 * already at hand, and a parent without its pid is the rare case.
 */
SYSCALL_DEFINE0(getppid)
{
	struct task_struct *me = current;
	pid_t nr = 0;

	rcu_read_lock();
	struct task_struct *parent = rcu_dereference(me->real_parent);
	if (likely(pid_alive(parent))) {
		/*
		 * The caller's namespace is its own pid's deepest; a pid's number
		 * at a level is in the namespace of that level, so the pid's level
		 * is the namespace's.
		 */
		struct pid *mine = task_pid(me);
		unsigned int level = mine->level;
		struct pid_namespace *ns = mine->numbers[level].ns;
		struct pid *pid = rcu_dereference(parent->group_leader->pids[PIDTYPE_PID].pid);
		if (likely(pid && level <= pid->level && pid->numbers[level].ns == ns))
			nr = pid->numbers[level].nr;
	}
	__rcu_read_unlock_current(me);
	return nr;
}
