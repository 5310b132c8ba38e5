/*
 * The initial UTS namespace: the names uname reports until a process
 * changes its host or domain name.
 */
#include <varno/utsname.h>
#include <varno/rwsem.h>
#include <varno/user_namespace.h>
#include <varno/export.h>

extern "C" {

constinit struct uts_namespace init_uts_ns = {
	.name = {
		.sysname = "Varno",
		.nodename = "(none)",
		.release = VARNO_RELEASE,
		.version = VARNO_BUILD_REV,
		.machine = "x86_64",
		.domainname = "(none)",
	},
	.user_ns = &init_user_ns,
};
EXPORT_SYMBOL(init_uts_ns);

constinit DECLARE_RWSEM(uts_sem);

/*
 * STAND-IN until namespaces of processes exist: every task shares the
 * initial UTS namespace.
 */
struct uts_namespace *current_uts_ns(void)
{
	return &init_uts_ns;
}

/* STAND-IN until the sysctl files exist: nobody polls the names yet. */
void uts_proc_notify(enum uts_proc proc)
{
}

} // extern "C"
