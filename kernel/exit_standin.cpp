/*
 * STAND-IN services exit and wait call in subsystems that are not built
 * yet: address-space release, terminals, profiling and resource usage.
 */
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/uaccess.h>
#include <varno/sched/cputime.h>
#include <varno/time.h>
#include <uapi/varno/resource.h>
#include "fork_internal.h"

extern "C" {

/* STAND-IN: the profiler has no exit hook yet. */
void profile_task_exit(struct task_struct *task) {}

/*
 * STAND-IN for the address-space release: no task has an address space
 * yet, so there is no child tid to clear in user memory; the vfork (and
 * kernel-thread) completion is signalled as the real release does.
 */
void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	tsk->clear_child_tid = nullptr;
	if (tsk->vfork_done)
		complete_vfork_done(tsk);
}

/* STAND-IN: terminals do not exist; every group's tty is NULL. */
void fork_tty_put(struct tty_struct *tty)
{
	WARN_ON_ONCE(tty);
}

/*
 * STAND-IN for the user-namespace mapping: only the initial user namespace
 * exists, where every id maps to itself; an invalid id shows as overflowuid.
 */
uid_t fork_uid_in_current_ns(struct task_struct *p)
{
	uid_t uid;

	rcu_read_lock();
	uid = __kuid_val(__task_cred(p)->uid);
	rcu_read_unlock();
	return uid == (uid_t)-1 ? 65534 : uid;
}

/*
 * STAND-IN for getrusage until the resource-usage call exists: the times,
 * faults and switches of p's group (its live threads and the dead ones'
 * totals) and of its reaped children, for RUSAGE_BOTH as the waiters ask.
 */
int getrusage(struct task_struct *p, int who, struct rusage *ru)
{
	struct signal_struct *sig = p->signal;
	struct rusage r = {};
	struct task_struct *t;
	u64 utime = 0, stime = 0;

	if (who != RUSAGE_BOTH)
		return -EINVAL;
	utime = sig->utime + sig->cutime;
	stime = sig->stime + sig->cstime;
	r.ru_minflt = (long)(sig->min_flt + sig->cmin_flt);
	r.ru_majflt = (long)(sig->maj_flt + sig->cmaj_flt);
	r.ru_nvcsw = (long)(sig->nvcsw + sig->cnvcsw);
	r.ru_nivcsw = (long)(sig->nivcsw + sig->cnivcsw);
	r.ru_inblock = (long)(sig->inblock + sig->cinblock);
	r.ru_oublock = (long)(sig->oublock + sig->coublock);
	r.ru_maxrss = (long)(sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss);
	rcu_read_lock();
	for_each_thread(p, t) {
		utime += t->utime;
		stime += t->stime;
		r.ru_minflt += (long)t->min_flt;
		r.ru_majflt += (long)t->maj_flt;
		r.ru_nvcsw += (long)t->nvcsw;
		r.ru_nivcsw += (long)t->nivcsw;
	}
	rcu_read_unlock();
	r.ru_utime = ns_to_timeval((s64)cputime_to_nsecs((cputime_t)utime));
	r.ru_stime = ns_to_timeval((s64)cputime_to_nsecs((cputime_t)stime));
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

}
