/*
 * The System V IPC limits under /proc/sys/kernel. Every handler works on a
 * copy of its row whose data points into the caller's IPC namespace
 * instead of the initial one.
 */
#include "util.h"
#include <varno/sysctl.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/kernel.h>

namespace {

/* The same field of the caller's namespace as the row's field of init_ipc_ns. */
void *get_ipc(struct ctl_table *table)
{
	// The row's address minus that of init_ipc_ns is the field's offset, which is then applied to
	// the caller's namespace: a field 64 bytes into init_ipc_ns gives the address 64 bytes into
	// ipc_ns. This works for rows whose data lies inside init_ipc_ns, so a row with NULL data,
	// like auto_msgmni, must not come through here.
	char *which = static_cast<char *>(table->data);
	struct ipc_namespace *ipc_ns = current->nsproxy->ipc_ns;

	return which - reinterpret_cast<char *>(&init_ipc_ns) + reinterpret_cast<char *>(ipc_ns);
}

int proc_ipc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	// The copy is on the stack because the table is shared by all namespaces; changing the row
	// itself would let concurrent callers redirect one another.
	struct ctl_table ipc_table = *table;
	ipc_table.data = get_ipc(table);
	return proc_dointvec(&ipc_table, write, buffer, lenp, ppos);
}

int proc_ipc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			     loff_t *ppos)
{
	// extra1 and extra2 come along with the copy, so the bounds are common to all namespaces while
	// the value is separate.
	struct ctl_table ipc_table = *table;
	ipc_table.data = get_ipc(table);
	return proc_dointvec_minmax(&ipc_table, write, buffer, lenp, ppos);
}

int proc_ipc_dointvec_minmax_orphans(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				     loff_t *ppos)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	// The write has to land first, since shm_rmid_forced is tested after it: storing 1 thus also
	// sweeps segments orphaned earlier. The test looks at the value alone, so a read while the
	// setting is 1 runs the sweep too.
	int err = proc_ipc_dointvec_minmax(table, write, buffer, lenp, ppos);

	if (err < 0)
		return err;
	if (ns->shm_rmid_forced)
		shm_destroy_orphaned(ns);
	return err;
}

int proc_ipc_doulongvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			       loff_t *ppos)
{
	struct ctl_table ipc_table = *table;
	// The rows using this handler leave extra1 and extra2 NULL, which the helper takes as no
	// bound.
	ipc_table.data = get_ipc(table);
	return proc_doulongvec_minmax(&ipc_table, write, buffer, lenp, ppos);
}

/* A write is checked and then ignored; the limit no longer follows the memory size. */
int proc_ipc_auto_msgmni(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	// One flag for all namespaces, so the notice marks the first write since boot and not the
	// first in each namespace.
	static bool warned;
	// A read therefore shows 0. A written 0 or 1 passes the range check and lands in this
	// variable, which is dropped on return; a 2 is refused because of extra2.
	int dummy = 0;
	struct ctl_table ipc_table = *table;
	ipc_table.data = &dummy;

	if (write && !warned) {
		warned = true;
		pr_info("writing to auto_msgmni has no effect\n");
	}
	return proc_dointvec_minmax(&ipc_table, write, buffer, lenp, ppos);
}

// The helpers take their bounds by address, hence variables instead of constants.
int zero = 0;
int one = 1;
int int_max = INT_MAX;

// The addresses in .data serve as templates for get_ipc. The .maxlen value decides how many
// elements a helper handles: 4 * sizeof(int) makes sem a row of four numbers. The empty row ends
// the table.
struct ctl_table ipc_kern_table[] = {
	{ .procname = "shmmax", .data = &init_ipc_ns.shm_ctlmax, .maxlen = sizeof(init_ipc_ns.shm_ctlmax),
	  .mode = 0644, .proc_handler = proc_ipc_doulongvec_minmax },
	{ .procname = "shmall", .data = &init_ipc_ns.shm_ctlall, .maxlen = sizeof(init_ipc_ns.shm_ctlall),
	  .mode = 0644, .proc_handler = proc_ipc_doulongvec_minmax },
	{ .procname = "shmmni", .data = &init_ipc_ns.shm_ctlmni, .maxlen = sizeof(init_ipc_ns.shm_ctlmni),
	  .mode = 0644, .proc_handler = proc_ipc_dointvec },
	{ .procname = "shm_rmid_forced", .data = &init_ipc_ns.shm_rmid_forced,
	  .maxlen = sizeof(init_ipc_ns.shm_rmid_forced), .mode = 0644,
	  .proc_handler = proc_ipc_dointvec_minmax_orphans, .extra1 = &zero, .extra2 = &one },
	{ .procname = "msgmax", .data = &init_ipc_ns.msg_ctlmax, .maxlen = sizeof(init_ipc_ns.msg_ctlmax),
	  .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max },
	{ .procname = "msgmni", .data = &init_ipc_ns.msg_ctlmni, .maxlen = sizeof(init_ipc_ns.msg_ctlmni),
	  .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max },
	{ .procname = "auto_msgmni", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_ipc_auto_msgmni, .extra1 = &zero, .extra2 = &one },
	{ .procname = "msgmnb", .data = &init_ipc_ns.msg_ctlmnb, .maxlen = sizeof(init_ipc_ns.msg_ctlmnb),
	  .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max },
	{ .procname = "sem", .data = &init_ipc_ns.sem_ctls, .maxlen = 4 * sizeof(int), .mode = 0644,
	  .proc_handler = proc_ipc_dointvec },
	{ .procname = "sem_next_id", .data = &init_ipc_ns.ids[IPC_SEM_IDS].next_id,
	  .maxlen = sizeof(init_ipc_ns.ids[IPC_SEM_IDS].next_id), .mode = 0644,
	  .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max },
	{ .procname = "msg_next_id", .data = &init_ipc_ns.ids[IPC_MSG_IDS].next_id,
	  .maxlen = sizeof(init_ipc_ns.ids[IPC_MSG_IDS].next_id), .mode = 0644,
	  .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max },
	{ .procname = "shm_next_id", .data = &init_ipc_ns.ids[IPC_SHM_IDS].next_id,
	  .maxlen = sizeof(init_ipc_ns.ids[IPC_SHM_IDS].next_id), .mode = 0644,
	  .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max },
	{}
};

int __init ipc_sysctl_init(void)
{
	// One registration is enough, as the handlers pick the namespace at each access.
	register_sysctl("kernel", ipc_kern_table);
	return 0;
}
device_initcall(ipc_sysctl_init);

} // namespace
