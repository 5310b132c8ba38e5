/*
 * STAND-IN for the ptrace access check until the ptrace code provides it:
 * the same thread group always may; otherwise the caller's (real or file
 * system) uid and gid must match all of the target's ids, or the caller
 * holds CAP_SYS_PTRACE over the target's credentials. The address space's
 * dumpable mode and the security modules are not consulted yet.
 */
#include <varno/ptrace_access.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/cred.h>
#include <varno/capability.h>

extern "C" bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	const struct cred *cred = current_cred(), *tcred;
	kuid_t caller_uid;
	kgid_t caller_gid;
	bool ok;

	if (same_thread_group(task, current))
		return true;
	if (mode & PTRACE_MODE_FSCREDS) {
		caller_uid = cred->fsuid;
		caller_gid = cred->fsgid;
	} else {
		caller_uid = cred->uid;
		caller_gid = cred->gid;
	}
	rcu_read_lock();
	tcred = __task_cred(task);
	ok = (uid_eq(caller_uid, tcred->euid) && uid_eq(caller_uid, tcred->suid) && uid_eq(caller_uid, tcred->uid) &&
	      gid_eq(caller_gid, tcred->egid) && gid_eq(caller_gid, tcred->sgid) && gid_eq(caller_gid, tcred->gid)) ||
	     ns_capable(tcred->user_ns, CAP_SYS_PTRACE);
	rcu_read_unlock();
	return ok;
}
