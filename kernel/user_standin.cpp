/*
 * STAND-IN for the core-dump-mode and process-connector services that
 * credentials use, until their own work is built.
 */
#include <varno/cred.h>
#include <varno/user_namespace.h>
#include <varno/sched/user.h>
#include <varno/sched/coredump.h>
#include <varno/sched/mm.h>
#include <varno/cn_proc.h>
#include <varno/errno.h>
#include <varno/bug.h>

extern "C" {

int suid_dumpable = SUID_DUMP_DISABLE;

void set_dumpable(struct mm_struct *mm, int value)
{
	/* No user address spaces exist yet. */
}

void proc_id_connector(struct task_struct *task, int which_id)
{
	/* No process-connector listeners exist yet. */
}

int get_dumpable(struct mm_struct *mm)
{
	/* Address spaces keep no dump mode yet: each is dumpable for its user. */
	return SUID_DUMP_USER;
}

void proc_ptrace_connector(struct task_struct *task, int which_id)
{
	/* No process-connector listeners exist yet. */
}

} // extern "C"
