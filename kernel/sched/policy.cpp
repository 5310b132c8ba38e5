/*
 * Scheduling policies and priorities: changing a task's policy, nice value
 * or inherited boost, and the scheduling system calls.
 *
 * Every change dequeues the task, applies the new parameters, requeues it
 * and tells the old and new class, all under the task's pi_lock and its run
 * queue's lock, so a task is never seen half-changed. Errors leave the task
 * untouched.
 */
#include "sched.h"
#include <varno/syscalls.h>
#include <varno/sched.h>
#include <varno/trace_events_sched.h>
#include <varno/sched/policy.h>
#include <varno/sched/prio.h>
#include <varno/sched/signal.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/rtmutex.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <varno/jiffies.h>
#include <uapi/varno/sched.h>
#include "pid_lookup.h"

namespace {

/* Bits of the preempt count that mean interrupt context. */
constexpr unsigned long IRQ_CONTEXT_MASK = 0x1fff00;

inline bool fair_policy(int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_BATCH;
}

inline bool idle_policy(int policy)
{
	return policy == SCHED_IDLE;
}

inline bool rt_policy(int policy)
{
	return policy == SCHED_FIFO || policy == SCHED_RR;
}

inline bool dl_policy(int policy)
{
	return policy == SCHED_DEADLINE;
}

inline bool task_has_rt_policy(const struct task_struct *p)
{
	return rt_policy((int)p->policy);
}

inline bool task_has_dl_policy(const struct task_struct *p)
{
	return dl_policy((int)p->policy);
}

/* Priority from policy and parameters alone, without inheritance. */
int __normal_prio(const struct task_struct *p)
{
	if (task_has_dl_policy(p))
		return MAX_DL_PRIO - 1;
	if (task_has_rt_policy(p))
		return MAX_RT_PRIO - 1 - (int)p->rt_priority;
	return p->static_prio;
}

const struct sched_class *class_for_prio(int prio)
{
	if (dl_prio(prio))
		return &dl_sched_class;
	if (rt_prio(prio))
		return &rt_sched_class;
	return &fair_sched_class;
}

/* The boosted priority: newprio, or the top waiter's when more urgent. */
int rt_effective_prio(const struct task_struct *p, int prio)
{
	const struct task_struct *pi_task = p->pi_top_task;
	if (!pi_task)
		return prio;
	return pi_task->prio < prio ? pi_task->prio : prio;
}

void check_class_changed(struct rq *rq, struct task_struct *p,
			 const struct sched_class *prev_class, int oldprio)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		p->sched_class->switched_to(rq, p);
	} else if (oldprio != p->prio || dl_prio(p->prio)) {
		p->sched_class->prio_changed(rq, p, oldprio);
	}
}

void __setparam_dl(struct task_struct *p, const struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;

	dl_se->dl_runtime = attr->sched_runtime;
	dl_se->dl_deadline = attr->sched_deadline;
	dl_se->dl_period = attr->sched_period ? attr->sched_period : dl_se->dl_deadline;
	dl_se->flags = (unsigned int)attr->sched_flags;
	dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
}

void __setscheduler(struct task_struct *p, const struct sched_attr *attr, bool keep_boost)
{
	int policy = (int)attr->sched_policy;

	if (policy == -1)
		policy = (int)p->policy;
	p->policy = (unsigned int)policy;

	if (dl_policy(policy))
		__setparam_dl(p, attr);
	else if (fair_policy(policy))
		p->static_prio = NICE_TO_PRIO(attr->sched_nice);

	p->rt_priority = attr->sched_priority;
	p->normal_prio = __normal_prio(p);
	set_load_weight(p);

	p->prio = p->normal_prio;
	if (keep_boost)
		p->prio = rt_effective_prio(p, p->prio);
	if (!dl_prio(p->prio)) {
		p->dl.dl_boosted = 0;
	} else if (!dl_prio(p->normal_prio) && !p->dl.dl_boosted) {
		/*
		 * A deadline task leaving its policy while a deadline task
		 * waits for a lock it holds: it stays in the class, boosted,
		 * until it lets go, with the waiter's parameters (or, while
		 * they cannot be read, its own last ones).
		 */
		if (!dl_donor_params(p->pi_top_task, &p->dl.pi_params))
			p->dl.pi_params = dl_params_of(&p->dl);
		p->dl.dl_boosted = 1;
	}
	p->sched_class = class_for_prio(p->prio);
}

/* Would applying attr change nothing? */
bool sched_params_unchanged(const struct task_struct *p, const struct sched_attr *attr, int policy)
{
	if (policy != (int)p->policy)
		return false;
	if (fair_policy(policy) && attr->sched_nice != task_nice(p))
		return false;
	if (rt_policy(policy) && attr->sched_priority != p->rt_priority)
		return false;
	if (dl_policy(policy)) {
		const struct sched_dl_entity *dl_se = &p->dl;
		if (dl_se->dl_runtime != attr->sched_runtime ||
		    dl_se->dl_deadline != attr->sched_deadline ||
		    dl_se->dl_period != attr->sched_period ||
		    dl_se->flags != attr->sched_flags)
			return false;
	}
	return true;
}

int check_permission(struct task_struct *p, const struct sched_attr *attr, int policy,
		     bool reset_on_fork)
{
	if (capable(CAP_SYS_NICE))
		return 0;

	if (fair_policy(policy) && attr->sched_nice < task_nice(p) &&
	    !can_nice(p, attr->sched_nice))
		return -EPERM;

	if (rt_policy(policy)) {
		unsigned long rlim_rtprio = task_rlimit_cur(p, RLIMIT_RTPRIO);
		/* A task without the limit may not enter a real-time policy... */
		if (policy != (int)p->policy && !rlim_rtprio)
			return -EPERM;
		/* ...nor rise above both its current priority and the limit. */
		if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
			return -EPERM;
	}

	/* Deadline bandwidth is a system resource: privileged callers only. */
	if (dl_policy(policy))
		return -EPERM;

	/* Leaving the idle policy is a priority raise. */
	if (idle_policy((int)p->policy) && !idle_policy(policy) && !can_nice(p, task_nice(p)))
		return -EPERM;

	if (!check_same_owner(p))
		return -EPERM;

	/* Only privileged callers may clear reset-on-fork. */
	if (p->sched_reset_on_fork && !reset_on_fork)
		return -EPERM;
	return 0;
}

int _sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param,
			bool check)
{
	struct sched_attr attr = {};

	attr.sched_policy = (u32)policy;
	attr.sched_priority = (u32)param->sched_priority;
	attr.sched_nice = PRIO_TO_NICE(p->static_prio);

	/* Legacy interface: reset-on-fork travels in the policy number. */
	if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
		policy &= ~SCHED_RESET_ON_FORK;
		attr.sched_policy = (u32)policy;
	}
	return __sched_setscheduler(p, &attr, check, true);
}

/* Copy a sched_attr in from user memory, with the size rules of the ABI. */
int sched_copy_attr(struct sched_attr __user *uattr, struct sched_attr *attr)
{
	u32 size;

	if (!access_ok(VERIFY_WRITE, uattr, SCHED_ATTR_SIZE_VER0))
		return -EFAULT;

	memset(attr, 0, sizeof(*attr));

	if (copy_from_user(&size, &uattr->size, sizeof(size)))
		return -EFAULT;

	if (size > 4096)
		goto err_size;
	if (!size)
		size = SCHED_ATTR_SIZE_VER0;
	if (size < SCHED_ATTR_SIZE_VER0)
		goto err_size;

	/* A newer caller's extra fields are accepted only while all zero. */
	if (size > sizeof(*attr)) {
		const unsigned char __user *addr = (const unsigned char __user *)uattr + sizeof(*attr);
		const unsigned char __user *end = (const unsigned char __user *)uattr + size;
		for (; addr < end; addr++) {
			unsigned char val;
			if (copy_from_user(&val, addr, 1))
				return -EFAULT;
			if (val)
				goto err_size;
		}
	}

	if (copy_from_user(attr, uattr, sizeof(*attr)))
		return -EFAULT;

	if (attr->sched_nice < MIN_NICE)
		attr->sched_nice = MIN_NICE;
	if (attr->sched_nice > MAX_NICE)
		attr->sched_nice = MAX_NICE;
	return 0;

err_size:
	size = sizeof(*attr);
	if (copy_to_user(&uattr->size, &size, sizeof(size)))
		return -EFAULT;
	return -E2BIG;
}

long do_sched_setscheduler(pid_t pid, int policy, struct sched_param __user *param)
{
	struct sched_param lparam;

	if (!param || pid < 0)
		return -EINVAL;
	if (copy_from_user(&lparam, param, sizeof(lparam)))
		return -EFAULT;

	/* The change may sleep: hold the task, not the read lock. */
	struct task_struct *p = get_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	int ret = sched_setscheduler(p, policy, &lparam);
	put_task_struct(p);
	return ret;
}

/* The 16-byte time value of sched_rr_get_interval: seconds, nanoseconds. */
struct rr_interval_value {
	s64 tv_sec;
	s64 tv_nsec;
};

#ifndef NSEC_PER_SEC
constexpr u64 NSEC_PER_SEC = 1000000000ULL;
#endif

} // namespace

extern "C" {

int task_prio(const struct task_struct *p)
{
	return p->prio - MAX_RT_PRIO;
}

int task_nice(const struct task_struct *p)
{
	return PRIO_TO_NICE(p->static_prio);
}

void __dl_clear_params(struct task_struct *p)
{
	dl_params_clear(p);
}

void set_load_weight(struct task_struct *p)
{
	struct load_weight *load = &p->se.load;

	if (idle_policy((int)p->policy)) {
		load->weight = 3UL * 1024;
		load->inv_weight = 0x55555555;
		return;
	}
	int prio = p->static_prio - MAX_RT_PRIO;
	load->weight = (unsigned long)sched_prio_to_weight[prio] * 1024;
	load->inv_weight = sched_prio_to_wmult[prio];
}

int can_nice(const struct task_struct *p, const int nice)
{
	/* The nice limit counts 1 (nice 19) up to 40 (nice -20). */
	unsigned long nice_rlim = (unsigned long)nice_to_rlimit(nice);
	return nice_rlim <= task_rlimit_cur(p, RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

/*
 * The change itself. Without a user request (no permission or security
 * checks) and without priority-inheritance adjustment it takes only the
 * task's pi_lock and run-queue lock, with interrupts off, so it may run in
 * interrupt context (normalize_rt_tasks, from the system-request key).
 */
int sched_setscheduler_any_context(struct task_struct *p, const struct sched_attr *attr, bool user,
				   bool pi)
{
	int newprio = dl_policy((int)attr->sched_policy) ? MAX_DL_PRIO - 1
							   : MAX_RT_PRIO - 1 - (int)attr->sched_priority;
	int oldpolicy = -1, policy = (int)attr->sched_policy;
	int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE;
	bool reset_on_fork;
	unsigned long flags;
	struct rq *rq;
	int retval;

recheck:
	if (policy < 0) {
		reset_on_fork = p->sched_reset_on_fork;
		policy = oldpolicy = (int)p->policy;
	} else {
		reset_on_fork = attr->sched_flags & SCHED_FLAG_RESET_ON_FORK;
	}

	retval = sched_attr_check(attr, policy);
	if (retval)
		return retval;

	if (user) {
		retval = check_permission(p, attr, policy, reset_on_fork);
		if (retval)
			return retval;
		retval = security_task_setscheduler(p);
		if (retval)
			return retval;
	}

	rq = task_rq_lock(p, &flags);

	/* The stop task is the machine's, not the user's. */
	if (p == rq->stop) {
		task_rq_unlock(rq, p, &flags);
		return -EINVAL;
	}

	if (sched_params_unchanged(p, attr, policy)) {
		p->sched_reset_on_fork = reset_on_fork;
		task_rq_unlock(rq, p, &flags);
		return 0;
	}

	if (user && dl_policy(policy) && sysctl_sched_rt_runtime >= 0) {
		/* Admission is per root domain: the task must be able to use all of it. */
		if (!cpumask_subset(&rq->rd->span, &p->cpus_allowed) || rq->rd->dl_bw.bw == 0) {
			task_rq_unlock(rq, p, &flags);
			return -EPERM;
		}
	}

	/* The policy we checked against changed while we were not locked. */
	if (unlikely(oldpolicy != -1 && oldpolicy != (int)p->policy)) {
		policy = oldpolicy = -1;
		task_rq_unlock(rq, p, &flags);
		goto recheck;
	}

	if ((dl_policy(policy) || dl_prio(p->prio)) && sched_dl_overflow(p, policy, attr)) {
		task_rq_unlock(rq, p, &flags);
		return -EBUSY;
	}

	p->sched_reset_on_fork = reset_on_fork;
	int oldprio = p->prio;

	if (pi) {
		/*
		 * A boosted task keeps its boost; when the effective priority
		 * does not change, it keeps its place in its queue too.
		 */
		int new_effective_prio = rt_effective_prio(p, newprio);
		if (new_effective_prio == oldprio)
			queue_flags &= ~DEQUEUE_MOVE;
	}

	int queued = task_on_rq_queued(p);
	int running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, queue_flags);
	if (running)
		put_prev_task(rq, p);

	const struct sched_class *prev_class = p->sched_class;
	__setscheduler(p, attr, pi);

	if (queued) {
		/* A task whose priority got worse goes first among its new peers. */
		if (oldprio < p->prio)
			queue_flags |= ENQUEUE_HEAD;
		enqueue_task(rq, p, queue_flags);
	}
	if (running)
		set_curr_task(rq, p);

	check_class_changed(rq, p, prev_class, oldprio);

	preempt_disable();
	task_rq_unlock(rq, p, &flags);
	if (pi)
		rt_mutex_adjust_pi(p);
	__balance_callback(rq);
	preempt_enable();
	return 0;
}

int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user, bool pi)
{
	BUG_ON(preempt_count() & IRQ_CONTEXT_MASK);
	return sched_setscheduler_any_context(p, attr, user, pi);
}

int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param, false);
}

int sched_setattr(struct task_struct *p, const struct sched_attr *attr)
{
	return __sched_setscheduler(p, attr, true, true);
}

DEFINE_TRACE(sched_pi_setprio);

void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task)
{
	int prio = p->normal_prio;
	if (pi_task && pi_task->prio < prio)
		prio = pi_task->prio;

	struct dl_params donor = {};
	const bool have_donor = dl_prio(prio) && pi_task && dl_prio(pi_task->prio) &&
				dl_donor_params(pi_task, &donor);
	/*
	 * A task of another class cannot run in the deadline class without
	 * parameters: while the donor has none to give (it is leaving the
	 * class, and its change walks the chain again after), p keeps the
	 * boost it has, or stays as it is.
	 */
	if (dl_prio(prio) && !dl_prio(p->normal_prio) && !have_donor && !p->dl.dl_boosted)
		prio = p->normal_prio;

	/* Nothing to do when neither the waiter nor the priority changes. */
	if (p->pi_top_task == pi_task && prio == p->prio && !dl_prio(prio))
		return;

	struct rq *rq = __task_rq_lock(p);
	/* Written under both locks, so either one is enough to read it. */
	p->pi_top_task = pi_task;

	if (prio == p->prio && !dl_prio(prio))
		goto out_unlock;

	/*
	 * The idle task is never boosted: it cannot block on a lock, and
	 * blocking it would leave the processor with nothing to run.
	 */
	if (unlikely(p == rq->idle)) {
		WARN_ON(p != rq->curr);
		WARN_ON(p->pi_blocked_on);
		goto out_unlock;
	}

	{
		/* Only a change of priority (or of deadline donor) is reported. */
		trace_sched_pi_setprio(p, pi_task);
		int oldprio = p->prio;
		int queue_flag = DEQUEUE_SAVE | DEQUEUE_MOVE;
		if (oldprio == prio)
			queue_flag &= ~DEQUEUE_MOVE;

		const struct sched_class *prev_class = p->sched_class;
		int queued = task_on_rq_queued(p);
		int running = task_current(rq, p);
		if (queued)
			dequeue_task(rq, p, queue_flag);
		if (running)
			put_prev_task(rq, p);

		if (dl_prio(prio)) {
			if (!dl_prio(p->normal_prio) ||
			    (have_donor && dl_time_before(pi_task->dl.deadline, p->dl.deadline))) {
				/*
				 * The donor's parameters are copied: a donor that is
				 * itself only boosted has none of its own, and the
				 * owner's server must outlive a donor leaving the class.
				 * Without a donor to read, a task of another class keeps
				 * the copy of its present boost.
				 */
				if (have_donor)
					p->dl.pi_params = donor;
				p->dl.dl_boosted = 1;
				queue_flag |= ENQUEUE_REPLENISH;
			} else {
				p->dl.dl_boosted = 0;
			}
			p->sched_class = &dl_sched_class;
		} else if (rt_prio(prio)) {
			if (dl_prio(oldprio))
				p->dl.dl_boosted = 0;
			if (oldprio < prio)
				queue_flag |= ENQUEUE_HEAD;
			p->sched_class = &rt_sched_class;
		} else {
			if (dl_prio(oldprio))
				p->dl.dl_boosted = 0;
			if (rt_prio(oldprio))
				p->rt.timeout = 0;
			p->sched_class = &fair_sched_class;
		}

		p->prio = prio;
		if (queued)
			enqueue_task(rq, p, queue_flag);
		if (running)
			set_curr_task(rq, p);
		check_class_changed(rq, p, prev_class, oldprio);
	}

out_unlock:
	preempt_disable();
	__task_rq_unlock(rq);
	__balance_callback(rq);
	preempt_enable();
}

void set_user_nice(struct task_struct *p, long nice)
{
	unsigned long flags;

	if (task_nice(p) == nice || nice < MIN_NICE || nice > MAX_NICE)
		return;

	struct rq *rq = task_rq_lock(p, &flags);

	/* Real-time and deadline tasks keep the value for their return to fair. */
	if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
		p->static_prio = NICE_TO_PRIO(nice);
		task_rq_unlock(rq, p, &flags);
		return;
	}

	int queued = task_on_rq_queued(p);
	int running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, DEQUEUE_SAVE);
	if (running)
		put_prev_task(rq, p);

	p->static_prio = NICE_TO_PRIO(nice);
	set_load_weight(p);
	int old_prio = p->prio;
	p->normal_prio = __normal_prio(p);
	/* A boosted task keeps its boost; only its weight changes now. */
	if (!rt_prio(p->prio))
		p->prio = p->normal_prio;
	int delta = p->prio - old_prio;

	if (queued) {
		enqueue_task(rq, p, ENQUEUE_RESTORE);
		if (delta < 0 || (delta > 0 && task_running(rq, p)))
			resched_curr(rq);
	}
	if (running)
		set_curr_task(rq, p);
	task_rq_unlock(rq, p, &flags);
}

void sched_set_stop_task(int cpu, struct task_struct *stop)
{
	struct sched_param param = { MAX_RT_PRIO - 1 };
	struct task_struct *old_stop = cpu_rq(cpu)->stop;

	if (stop) {
		/* FIFO 99 so that it looks like the most urgent real-time task. */
		sched_setscheduler_nocheck(stop, SCHED_FIFO, &param);
		stop->sched_class = &stop_sched_class;
	}
	cpu_rq(cpu)->stop = stop;

	/* The old stop task must be able to exit like any real-time task. */
	if (old_stop)
		old_stop->sched_class = &rt_sched_class;
}

/* ------------------------------------------------------------ system calls */

SYSCALL_DEFINE1(nice, int, increment)
{
	/* Clamp first: a huge increment must not overflow the sum. */
	if (increment < -40)
		increment = -40;
	if (increment > 40)
		increment = 40;

	long nice = task_nice(current) + increment;
	if (nice < MIN_NICE)
		nice = MIN_NICE;
	if (nice > MAX_NICE)
		nice = MAX_NICE;

	if (increment < 0 && !can_nice(current, (int)nice))
		return -EPERM;

	int retval = security_task_setnice(current, (int)nice);
	if (retval)
		return retval;
	set_user_nice(current, nice);
	return 0;
}

SYSCALL_DEFINE3(sched_setscheduler, pid_t, pid, int, policy, struct sched_param __user *, param)
{
	if (policy < 0)
		return -EINVAL;
	return do_sched_setscheduler(pid, policy, param);
}

SYSCALL_DEFINE2(sched_setparam, pid_t, pid, struct sched_param __user *, param)
{
	return do_sched_setscheduler(pid, -1, param);
}

SYSCALL_DEFINE3(sched_setattr, pid_t, pid, struct sched_attr __user *, uattr, unsigned int, flags)
{
	struct sched_attr attr;

	if (!uattr || pid < 0 || flags)
		return -EINVAL;

	int retval = sched_copy_attr(uattr, &attr);
	if (retval)
		return retval;
	if ((int)attr.sched_policy < 0)
		return -EINVAL;

	struct task_struct *p = get_process_by_pid(pid);
	if (!p)
		return -ESRCH;
	retval = sched_setattr(p, &attr);
	put_task_struct(p);
	return retval;
}

SYSCALL_DEFINE1(sched_getscheduler, pid_t, pid)
{
	if (pid < 0)
		return -EINVAL;

	struct task_struct *p = find_readable_process(pid);
	if (IS_ERR(p))
		return PTR_ERR(p);
	long retval = (long)p->policy | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
	rcu_read_unlock();
	return retval;
}

SYSCALL_DEFINE2(sched_getparam, pid_t, pid, struct sched_param __user *, param)
{
	struct sched_param lp = { 0 };

	if (!param || pid < 0)
		return -EINVAL;

	struct task_struct *p = find_readable_process(pid);
	if (IS_ERR(p))
		return PTR_ERR(p);
	if (task_has_rt_policy(p))
		lp.sched_priority = (s32)p->rt_priority;
	rcu_read_unlock();

	if (copy_to_user(param, &lp, sizeof(lp)))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE4(sched_getattr, pid_t, pid, struct sched_attr __user *, uattr, unsigned int, size,
		unsigned int, flags)
{
	struct sched_attr attr = {};

	if (!uattr || pid < 0 || size > 4096 || size < SCHED_ATTR_SIZE_VER0 || flags)
		return -EINVAL;

	struct task_struct *p = find_readable_process(pid);
	if (IS_ERR(p))
		return PTR_ERR(p);

	attr.size = SCHED_ATTR_SIZE_VER0;
	attr.sched_policy = p->policy;
	if (p->sched_reset_on_fork)
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
	if (task_has_dl_policy(p)) {
		const struct sched_dl_entity *dl_se = &p->dl;
		attr.sched_priority = p->rt_priority;
		attr.sched_runtime = dl_se->dl_runtime;
		attr.sched_deadline = dl_se->dl_deadline;
		attr.sched_period = dl_se->dl_period;
		attr.sched_flags = dl_se->flags;
	} else if (task_has_rt_policy(p)) {
		attr.sched_priority = p->rt_priority;
	} else {
		attr.sched_nice = task_nice(p);
	}
	rcu_read_unlock();

	if (!access_ok(VERIFY_WRITE, uattr, size))
		return -EFAULT;
	if (copy_to_user(uattr, &attr, sizeof(attr)))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE0(sched_yield)
{
	local_irq_disable();
	struct rq *rq = this_rq();
	raw_spin_lock(&rq->lock);
	if (schedstat_on())
		rq->yld_count++;
	current->sched_class->yield_task(rq);

	/*
	 * Drop the lock without re-enabling interrupts or testing for
	 * preemption: schedule() is about to run anyway.
	 */
	arch_spin_unlock(&rq->lock.raw_lock);
	preempt_enable_no_resched();
	schedule();
	return 0;
}

void yield(void)
{
	__set_current_state(TASK_RUNNING);
	sys_sched_yield();
}

int yield_to(struct task_struct *p, bool preempt)
{
	struct task_struct *curr = current;
	struct rq *rq, *p_rq;
	unsigned long flags;
	int yielded = 0;

	local_irq_save(flags);
	rq = this_rq();

again:
	p_rq = task_rq(p);
	/* Nothing else could run on either processor: yielding is pointless. */
	if (rq->nr_running == 1 && p_rq->nr_running == 1) {
		yielded = -ESRCH;
		goto out_irq;
	}

	double_rq_lock(rq, p_rq);
	if (task_rq(p) != p_rq) {
		double_rq_unlock(rq, p_rq);
		goto again;
	}

	if (!curr->sched_class->yield_to_task || curr->sched_class != p->sched_class ||
	    task_running(p_rq, p) || p->state)
		goto out_unlock;

	yielded = curr->sched_class->yield_to_task(rq, p, preempt);
	if (yielded) {
		if (schedstat_on())
			rq->yld_count++;
		if (preempt && rq != p_rq)
			resched_curr(p_rq);
	}

out_unlock:
	double_rq_unlock(rq, p_rq);
out_irq:
	local_irq_restore(flags);

	if (yielded > 0)
		schedule();
	return yielded;
}

SYSCALL_DEFINE1(sched_get_priority_max, int, policy)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return MAX_USER_RT_PRIO - 1;
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
	case SCHED_DEADLINE:
		return 0;
	default:
		return -EINVAL;
	}
}

SYSCALL_DEFINE1(sched_get_priority_min, int, policy)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return 1;
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
	case SCHED_DEADLINE:
		return 0;
	default:
		return -EINVAL;
	}
}

SYSCALL_DEFINE2(sched_rr_get_interval, pid_t, pid, struct timespec __user *, interval)
{
	if (pid < 0)
		return -EINVAL;

	struct task_struct *p = find_readable_process(pid);
	if (IS_ERR(p))
		return PTR_ERR(p);

	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	unsigned int ticks = 0;
	if (p->sched_class->get_rr_interval)
		ticks = p->sched_class->get_rr_interval(rq, p);
	task_rq_unlock(rq, p, &flags);
	rcu_read_unlock();

	u64 ns = (u64)ticks * (NSEC_PER_SEC / HZ);
	struct rr_interval_value t = { (s64)(ns / NSEC_PER_SEC), (s64)(ns % NSEC_PER_SEC) };
	if (copy_to_user(interval, &t, sizeof(t)))
		return -EFAULT;
	return 0;
}

} // extern "C"
