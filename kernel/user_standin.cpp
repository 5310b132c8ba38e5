/*
 * STAND-IN for the process-connector services that credentials use, until
 * the connector (which needs netlink sockets) is built.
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

void proc_id_connector(struct task_struct *task, int which_id)
{
	/* No process-connector listeners exist yet. */
}

void proc_ptrace_connector(struct task_struct *task, int which_id)
{
	/* No process-connector listeners exist yet. */
}

} // extern "C"
