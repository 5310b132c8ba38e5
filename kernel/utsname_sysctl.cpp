/*
 * The identification sysctls under "kernel": each shows and changes the
 * string of the caller's own UTS namespace. Host and domain name carry a
 * poll object, so pollers of those files are woken when they change.
 */
#include <varno/utsname.h>
#include <varno/sysctl.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/nsproxy.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/kernel.h>

namespace {

/* The same field of the caller's namespace as the entry's field of init_uts_ns. */
char *get_uts(struct ctl_table *table)
{
	char *which = (char *)table->data;
	struct uts_namespace *uts_ns = current->nsproxy->uts_ns;

	return (which - (char *)&init_uts_ns) + (char *)uts_ns;
}

int proc_do_uts_string(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		       loff_t *ppos)
{
	struct ctl_table uts_table;
	char tmp_data[__NEW_UTS_LEN + 1];
	int r;

	/* The handler copies through a private buffer: it may fault on the user's. */
	uts_table = *table;
	uts_table.data = tmp_data;
	down_read(&uts_sem);
	memcpy(tmp_data, get_uts(table), sizeof(tmp_data));
	up_read(&uts_sem);
	r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
	if (write && !r) {
		down_write(&uts_sem);
		memcpy(get_uts(table), tmp_data, sizeof(tmp_data));
		up_write(&uts_sem);
		proc_sys_poll_notify(table->poll);
	}
	return r;
}

DEFINE_CTL_TABLE_POLL(hostname_poll);
DEFINE_CTL_TABLE_POLL(domainname_poll);

struct ctl_table uts_kern_table[] = {
	{
		.procname = "ostype",
		.data = init_uts_ns.name.sysname,
		.maxlen = sizeof(init_uts_ns.name.sysname),
		.mode = 0444,
		.proc_handler = proc_do_uts_string,
	},
	{
		.procname = "osrelease",
		.data = init_uts_ns.name.release,
		.maxlen = sizeof(init_uts_ns.name.release),
		.mode = 0444,
		.proc_handler = proc_do_uts_string,
	},
	{
		.procname = "version",
		.data = init_uts_ns.name.version,
		.maxlen = sizeof(init_uts_ns.name.version),
		.mode = 0444,
		.proc_handler = proc_do_uts_string,
	},
	{
		.procname = "hostname",
		.data = init_uts_ns.name.nodename,
		.maxlen = sizeof(init_uts_ns.name.nodename),
		.mode = 0644,
		.proc_handler = proc_do_uts_string,
		.poll = &hostname_poll,
	},
	{
		.procname = "domainname",
		.data = init_uts_ns.name.domainname,
		.maxlen = sizeof(init_uts_ns.name.domainname),
		.mode = 0644,
		.proc_handler = proc_do_uts_string,
		.poll = &domainname_poll,
	},
	{}
};

int __init utsname_sysctl_init(void)
{
	register_sysctl("kernel", uts_kern_table);
	return 0;
}
device_initcall(utsname_sysctl_init);

} // namespace

extern "C" void uts_proc_notify(enum uts_proc proc)
{
	struct ctl_table *table = &uts_kern_table[proc];

	proc_sys_poll_notify(table->poll);
}
