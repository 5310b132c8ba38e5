/*
 * The POSIX message-queue limits under /proc/sys/fs/mqueue, each the field
 * of the caller's IPC namespace.
 */
#include "util.h"
#include <varno/sysctl.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>

namespace {

// Gives each IPC namespace its own queue limits behind a single sysctl table. get_mq turns a row's
// address inside init_ipc_ns into the same offset inside the current task's namespace, and the two
// handlers put that address into a stack copy of the row before running the generic integer
// helper. A row added to mq_sysctls must therefore point into init_ipc_ns.
void *get_mq(struct ctl_table *table)
{
	char *which = static_cast<char *>(table->data);
	struct ipc_namespace *ipc_ns = current->nsproxy->ipc_ns;

	return which - reinterpret_cast<char *>(&init_ipc_ns) + reinterpret_cast<char *>(ipc_ns);
}

int proc_mq_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table mq_table = *table;
	mq_table.data = get_mq(table);
	return proc_dointvec(&mq_table, write, buffer, lenp, ppos);
}

int proc_mq_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table mq_table = *table;
	mq_table.data = get_mq(table);
	return proc_dointvec_minmax(&mq_table, write, buffer, lenp, ppos);
}

// These bind writers in all namespaces. The HARD_ values also cap mq_attr_ok for callers with
// CAP_SYS_RESOURCE.
int msg_max_limit_min = MIN_MSGMAX;
int msg_max_limit_max = HARD_MSGMAX;
int msg_maxsize_limit_min = MIN_MSGSIZEMAX;
int msg_maxsize_limit_max = HARD_MSGSIZEMAX;

// A maximum and its default are not checked against each other: msg_max 10 with msg_default 50 is
// accepted if both are in range, and queue creation then uses the smaller, 10.
struct ctl_table mq_sysctls[] = {
	{ .procname = "queues_max", .data = &init_ipc_ns.mq_queues_max, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_mq_dointvec },
	{ .procname = "msg_max", .data = &init_ipc_ns.mq_msg_max, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_mq_dointvec_minmax, .extra1 = &msg_max_limit_min, .extra2 = &msg_max_limit_max },
	{ .procname = "msgsize_max", .data = &init_ipc_ns.mq_msgsize_max, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_mq_dointvec_minmax, .extra1 = &msg_maxsize_limit_min,
	  .extra2 = &msg_maxsize_limit_max },
	{ .procname = "msg_default", .data = &init_ipc_ns.mq_msg_default, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_mq_dointvec_minmax, .extra1 = &msg_max_limit_min, .extra2 = &msg_max_limit_max },
	{ .procname = "msgsize_default", .data = &init_ipc_ns.mq_msgsize_default, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_mq_dointvec_minmax, .extra1 = &msg_maxsize_limit_min,
	  .extra2 = &msg_maxsize_limit_max },
	{}
};

} // namespace

void mq_register_sysctl_table(void)
{
	register_sysctl("fs/mqueue", mq_sysctls);
}
