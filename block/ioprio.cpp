/*
 * I/O priorities of tasks and the ioprio_set / ioprio_get system calls.
 * The value lives in the task's I/O context, shared by the tasks that
 * share the context.
 */
#include <varno/ioprio.h>
#include <varno/iocontext.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <varno/sched/policy.h>
#include <varno/sched/user.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/syscalls.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <uapi/varno/sched.h>
#include <varno/numa.h>

namespace {

/* Every thread of every task in a process group. */
template <typename Fn>
void for_each_pgrp_thread(struct pid *pgrp, Fn fn)
{
	struct task_struct *p;

	// The callers pass what find_vpid() returned, which is null for an unknown group; fn then
	// never runs and their result stays -ESRCH.
	if (!pgrp)
		return;
	// The group's list holds thread group leaders, so the inner loop goes round each leader's
	// threads until next_thread() comes back to it.
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
		struct task_struct *t = p;
		do {
			// A false return ends the whole walk, not just this process.
			if (!fn(t))
				return;
		} while ((t = next_thread(t)) != p);
	}
}

/* Folds one task's value into a group result: errors are skipped, the first value taken as it is. */
void fold_ioprio(int &ret, int tmpio)
{
	if (tmpio < 0)
		return;
	// -ESRCH doubles as the "nothing folded yet" mark the caller starts with. Results of -EPERM,
	// best-effort 5 and best-effort 2 leave ret at -ESRCH, then 5, then 2; if every task fails,
	// -ESRCH is what the caller returns.
	if (ret == -ESRCH)
		ret = tmpio;
	else
		ret = ioprio_best((unsigned short)ret, (unsigned short)tmpio);
}

} // namespace

extern "C" {

// Maps nice -20..19 onto levels 0..7 by integer division: -20 gives 0, 0 gives 4 and 19 gives 39 /
// 5 = 7.
int task_nice_ioprio(struct task_struct *task) { return (task_nice(task) + 20) / 5; }

int task_nice_ioclass(struct task_struct *task)
{
	if (task->policy == SCHED_IDLE)
		return IOPRIO_CLASS_IDLE;
	if (task->policy == SCHED_FIFO || task->policy == SCHED_RR)
		return IOPRIO_CLASS_RT;
	return IOPRIO_CLASS_BE;
}

int get_task_ioprio(struct task_struct *p)
{
	int ret = security_task_getioprio(p);

	if (ret)
		return ret;
	// Reported for a task that has no I/O context yet.
	ret = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, IOPRIO_NORM);
	// The lock keeps io_context from changing between the test and the read.
	task_lock(p);
	if (p->io_context)
		ret = p->io_context->ioprio;
	task_unlock(p);
	return ret;
}

int set_task_ioprio(struct task_struct *task, int ioprio)
{
	int err;
	const struct cred *cred = current_cred(), *tcred;

	// The target's credentials are only looked at inside this read section; both ways out of the
	// check must leave it.
	rcu_read_lock();
	tcred = __task_cred(task);
	if (!uid_eq(tcred->uid, cred->euid) && !uid_eq(tcred->uid, cred->uid) && !capable(CAP_SYS_NICE)) {
		rcu_read_unlock();
		return -EPERM;
	}
	rcu_read_unlock();
	err = security_task_setioprio(task, ioprio);
	if (err)
		return err;
	// Creates the context if the task has none. The allocation must not sleep, since ioprio_set
	// calls here under rcu_read_lock().
	struct io_context *ioc = get_task_io_context(task, GFP_ATOMIC, NUMA_NO_NODE);
	if (ioc) {
		ioc->ioprio = (unsigned short)ioprio;
		put_io_context(ioc);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(set_task_ioprio);

// The lower number wins, first by class and then by value: real-time 7 beats best-effort 0, and
// best-effort 2 beats best-effort 5. A value without a class competes as best-effort at
// IOPRIO_NORM.
int ioprio_best(unsigned short aprio, unsigned short bprio)
{
	unsigned short aclass, bclass;

	if (IOPRIO_PRIO_CLASS(aprio) == IOPRIO_CLASS_NONE)
		aprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
	if (IOPRIO_PRIO_CLASS(bprio) == IOPRIO_CLASS_NONE)
		bprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
	aclass = (unsigned short)IOPRIO_PRIO_CLASS(aprio);
	bclass = (unsigned short)IOPRIO_PRIO_CLASS(bprio);
	if (aclass == bclass)
		return aprio < bprio ? aprio : bprio;
	return aclass < bclass ? aprio : bprio;
}

} // extern "C"

SYSCALL_DEFINE3(ioprio_set, int, which, int, who, int, ioprio)
{
	const int iclass = IOPRIO_PRIO_CLASS(ioprio);
	const int data = IOPRIO_PRIO_DATA(ioprio);
	struct task_struct *p;
	int ret;

	switch (iclass) {
	case IOPRIO_CLASS_RT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// Real-time levels have the same range as best-effort ones.
		[[fallthrough]];
	case IOPRIO_CLASS_BE:
		if (data >= IOPRIO_BE_NR || data < 0)
			return -EINVAL;
		break;
	case IOPRIO_CLASS_IDLE:
		break;
	case IOPRIO_CLASS_NONE:
		// Without a class a level has no meaning, so only zero is accepted.
		if (data)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}

	ret = -ESRCH;
	// Held across the lookup and the use of the tasks, as no reference is taken on them.
	rcu_read_lock();
	switch (which) {
	case IOPRIO_WHO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p)
			ret = set_task_ioprio(p, ioprio);
		break;
	case IOPRIO_WHO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		for_each_pgrp_thread(pgrp, [&](struct task_struct *t) {
			ret = set_task_ioprio(t, ioprio);
			// Stops at the first failure; threads already changed keep the new priority.
			return !ret;
		});
		break;
	}
	case IOPRIO_WHO_USER: {
		kuid_t uid = make_kuid(current_user_ns(), (uid_t)who);
		struct user_struct *user = nullptr;

		if (!uid_valid(uid))
			break;
		if (!who) {
			uid = current_uid();
		} else {
			user = find_user(uid);
			if (!user)
				break;
		}
		struct task_struct *g, *t;
		for_each_process_thread(g, t) {
			// A zero task_pid_vnr() means the task is not visible in the caller's pid namespace.
			if (!uid_eq(task_uid(t), uid) || !task_pid_vnr(t))
				continue;
			ret = set_task_ioprio(t, ioprio);
			// The macro is two nested loops, so a break would leave only the inner one.
			if (ret)
				goto free_uid;
		}
free_uid:
		// Drops the reference find_user() took; user is null when who was 0.
		free_uid(user);
		break;
	}
	default:
		ret = -EINVAL;
	}
	rcu_read_unlock();
	return ret;
}

SYSCALL_DEFINE2(ioprio_get, int, which, int, who)
{
	struct task_struct *p;
	int ret = -ESRCH;

	rcu_read_lock();
	switch (which) {
	case IOPRIO_WHO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p)
			ret = get_task_ioprio(p);
		break;
	case IOPRIO_WHO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		for_each_pgrp_thread(pgrp, [&](struct task_struct *t) {
			// Unlike the set call, a task that can't be read doesn't stop the walk.
			fold_ioprio(ret, get_task_ioprio(t));
			return true;
		});
		break;
	}
	case IOPRIO_WHO_USER: {
		kuid_t uid = make_kuid(current_user_ns(), (uid_t)who);
		struct user_struct *user = nullptr;

		if (!who) {
			uid = current_uid();
		} else {
			user = find_user(uid);
			if (!user)
				break;
		}
		struct task_struct *g, *t;
		for_each_process_thread(g, t) {
			if (uid_eq(task_uid(t), uid) && task_pid_vnr(t))
				fold_ioprio(ret, get_task_ioprio(t));
		}
		free_uid(user);
		break;
	}
	default:
		ret = -EINVAL;
	}
	rcu_read_unlock();
	return ret;
}
