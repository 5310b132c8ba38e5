/*
 * STAND-IN for the pid-namespace and proc services the process-id code
 * calls, until nested pid namespaces and the proc file system exist. Only
 * the initial namespace exists: it is never freed and has no proc instance
 * to mount; destroying another namespace is left to the namespace work.
 */
#include <varno/pid_namespace.h>
#include <varno/bug.h>

extern "C" {

void put_pid_ns(struct pid_namespace *ns)
{
	/* The initial namespace is never freed, and nothing creates another yet. */
	if (ns != &init_pid_ns)
		WARN_ON_ONCE(atomic_dec_and_test(&ns->kref.refcount));
}

int pid_ns_prepare_proc(struct pid_namespace *ns)
{
	return 0;
}

} // extern "C"
