/*
 * STAND-IN for the internal proc instance of a pid namespace until proc
 * exists: no instance is mounted, but the namespace reference the mount
 * would hold is taken when the namespace's init is created and dropped by
 * the clean-up work after its last number is gone, so the namespace lives
 * as long as it would with proc.
 */
#include <varno/pid_namespace.h>

extern "C" {

int pid_ns_prepare_proc(struct pid_namespace *ns)
{
	get_pid_ns(ns);
	return 0;
}

void pid_ns_release_proc(struct pid_namespace *ns)
{
	put_pid_ns(ns);
}

} // extern "C"
