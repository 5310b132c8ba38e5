/*
 * STAND-IN for resource limits, the owner check and security hooks; see
 * include/varno/cred_standin.h for the rule applied.
 */
#include <varno/cred_standin.h>
#include <varno/sched.h>

namespace {

bool is_kernel_thread(const struct task_struct *p)
{
	return p->flags & PF_KTHREAD;
}

} // namespace

extern "C" {

unsigned long task_rlimit(const struct task_struct *task, unsigned int limit)
{
	if (is_kernel_thread(task))
		return RLIM_INFINITY;
	switch (limit) {
	case RLIMIT_NICE:
	case RLIMIT_RTPRIO:
		return 0;
	default:
		return RLIM_INFINITY;
	}
}

unsigned long task_rlimit_max(const struct task_struct *task, unsigned int limit)
{
	return task_rlimit(task, limit);
}

bool cred_standin_same_owner(const struct task_struct *p)
{
	return true;
}

int security_task_setscheduler(struct task_struct *p)
{
	return 0;
}

int security_task_getscheduler(struct task_struct *p)
{
	return 0;
}

int security_task_setnice(struct task_struct *p, int nice)
{
	return 0;
}

} // extern "C"
