/*
 * The task a scheduling system call names: pid 0 is the caller. Shared by
 * the policy and affinity calls, which look tasks up the same two ways and
 * ask the same owner question.
 */
#pragma once
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/rcupdate.h>
#include <varno/security.h>

/* The caller's effective user is p's effective or real user. */
static inline bool check_same_owner(struct task_struct *p)
{
	const struct cred *cred = current_cred();

	rcu_read_lock();
	const struct cred *pcred = __task_cred(p);
	bool match = uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid);
	rcu_read_unlock();
	return match;
}

/* Under rcu_read_lock. */
static inline struct task_struct *find_process_by_pid(pid_t pid)
{
	return pid ? find_task_by_vpid(pid) : current;
}

/* A reference to the task for a change that may sleep; nullptr when there is none. */
static inline struct task_struct *get_process_by_pid(pid_t pid)
{
	rcu_read_lock();
	struct task_struct *p = find_process_by_pid(pid);
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	return p;
}

/*
 * The task whose scheduling state the caller may read: on success the read
 * lock is held and the caller drops it once done with the task; on failure
 * it is already dropped and the error comes back as the pointer.
 */
static inline struct task_struct *find_readable_process(pid_t pid)
{
	rcu_read_lock();
	struct task_struct *p = find_process_by_pid(pid);
	if (!p) {
		rcu_read_unlock();
		return (struct task_struct *)ERR_PTR(-ESRCH);
	}
	int retval = security_task_getscheduler(p);
	if (retval) {
		rcu_read_unlock();
		return (struct task_struct *)ERR_PTR(retval);
	}
	return p;
}
