/*
 * STAND-IN for the control-group namespaces until control groups exist:
 * every task shares the initial one (no object stands for it yet, so the
 * set holds NULL), and a new one cannot be made.
 */
#include <varno/err.h>
#include <varno/errno.h>
#include <uapi/varno/sched.h>
#include "nsproxy_standin.h"

extern "C" {

struct cgroup_namespace *copy_cgroup_ns(unsigned long flags, struct user_namespace *user_ns,
					struct cgroup_namespace *old_ns)
{
	if (flags & CLONE_NEWCGROUP)
		return static_cast<struct cgroup_namespace *>(ERR_PTR(-EINVAL));
	return old_ns;
}

void put_cgroup_ns(struct cgroup_namespace *ns) {}

} // extern "C"
