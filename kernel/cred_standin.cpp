/*
 * STAND-IN for the security hooks of the scheduling system calls; see
 * include/varno/cred_standin.h.
 */
#include <varno/cred_standin.h>

extern "C" {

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
