/*
 * Cgroup namespaces: a namespace records the css set of the task that made
 * it, and cgroup paths shown to its members (/proc/<pid>/cgroup,
 * /proc/<pid>/cpuset, mount roots) start at that set's cgroup on each
 * hierarchy. The creator's later moves do not change the namespace's root.
 */
#include "cgroup-internal.h"
#include <varno/cgroup.h>
#include <varno/nsproxy.h>
#include <varno/proc_ns.h>
#include <varno/user_namespace.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/sched/task.h>
#include <varno/slab.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <uapi/varno/sched.h>

extern "C" {

/* Never freed: the initial namespace set holds one reference and nothing drops the other. */
constinit struct cgroup_namespace init_cgroup_ns = {
	.count = ATOMIC_INIT(2),
	.ns = { .stashed = {}, .ops = &cgroupns_operations, .inum = PROC_CGROUP_INIT_INO },
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.root_cset = &init_css_set,
};

} // extern "C"

namespace {

struct cgroup_namespace *to_cg_ns(struct ns_common *ns)
{
	return container_of(ns, struct cgroup_namespace, ns);
}

struct ns_common *cgroupns_get(struct task_struct *task)
{
	struct cgroup_namespace *ns = nullptr;

	task_lock(task);
	struct nsproxy *nsproxy = task->nsproxy;
	if (nsproxy) {
		ns = nsproxy->cgroup_ns;
		get_cgroup_ns(ns);
	}
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

void cgroupns_put(struct ns_common *ns)
{
	put_cgroup_ns(to_cg_ns(ns));
}

int cgroupns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct cgroup_namespace *cgroup_ns = to_cg_ns(ns);

	if (!ns_capable(current_user_ns(), CAP_SYS_ADMIN) || !ns_capable(cgroup_ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (cgroup_ns == nsproxy->cgroup_ns)
		return 0;
	get_cgroup_ns(cgroup_ns);
	put_cgroup_ns(nsproxy->cgroup_ns);
	nsproxy->cgroup_ns = cgroup_ns;
	return 0;
}

struct user_namespace *cgroupns_owner(struct ns_common *ns)
{
	return to_cg_ns(ns)->user_ns;
}

int __init cgroup_namespaces_init(void)
{
	return 0;
}
subsys_initcall(cgroup_namespaces_init);

} // namespace

extern "C" {

const struct proc_ns_operations cgroupns_operations = {
	.name = "cgroup",
	.type = CLONE_NEWCGROUP,
	.get = cgroupns_get,
	.put = cgroupns_put,
	.install = cgroupns_install,
	.owner = cgroupns_owner,
	.get_parent = nullptr,
};

struct cgroup_namespace *copy_cgroup_ns(unsigned long flags, struct user_namespace *user_ns,
					struct cgroup_namespace *old_ns)
{
	struct cgroup_namespace *new_ns;
	struct ucounts *ucounts;
	struct css_set *cset;
	int ret;

	BUG_ON(!old_ns);
	if (!(flags & CLONE_NEWCGROUP)) {
		get_cgroup_ns(old_ns);
		return old_ns;
	}
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return static_cast<struct cgroup_namespace *>(ERR_PTR(-EPERM));
	ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_CGROUP_NAMESPACES);
	if (!ucounts)
		return static_cast<struct cgroup_namespace *>(ERR_PTR(-ENOSPC));

	/* The set stays referenced by the namespace: cgroup_mutex is not needed. */
	spin_lock_irq(&css_set_lock);
	cset = task_css_set(current);
	get_css_set(cset);
	spin_unlock_irq(&css_set_lock);

	ret = -ENOMEM;
	new_ns = static_cast<struct cgroup_namespace *>(kzalloc(sizeof(*new_ns), GFP_KERNEL));
	if (!new_ns)
		goto fail;
	ret = ns_alloc_inum(&new_ns->ns);
	if (ret)
		goto fail_free;
	atomic_set(&new_ns->count, 1);
	new_ns->ns.ops = &cgroupns_operations;
	new_ns->user_ns = get_user_ns(user_ns);
	new_ns->ucounts = ucounts;
	new_ns->root_cset = cset;
	return new_ns;

fail_free:
	kfree(new_ns);
fail:
	put_css_set(cset);
	dec_ucount(ucounts, UCOUNT_CGROUP_NAMESPACES);
	return static_cast<struct cgroup_namespace *>(ERR_PTR(ret));
}

void free_cgroup_ns(struct cgroup_namespace *ns)
{
	put_css_set(ns->root_cset);
	dec_ucount(ns->ucounts, UCOUNT_CGROUP_NAMESPACES);
	put_user_ns(ns->user_ns);
	ns_free_inum(&ns->ns);
	kfree(ns);
}
EXPORT_SYMBOL(free_cgroup_ns);

} // extern "C"
