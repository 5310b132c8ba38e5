/*
 * UTS namespaces: the names uname reports, shared by the tasks of a
 * namespace and copied into a new one on clone or unshare with
 * CLONE_NEWUTS, and the "uts" kind of namespace operations.
 */
#include <varno/utsname.h>
#include <varno/rwsem.h>
#include <varno/user_namespace.h>
#include <varno/proc_ns.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <uapi/varno/sched.h>

namespace {

// Manages the lifetime of UTS namespaces by reference count. A clone starts as a copy of the old
// names with a count of one, and free_uts_ns() gives back what the clone acquired. The operations
// table lets generic namespace code reach the same objects through their embedded ns_common, which
// this helper maps back to the container. Names are copied under uts_sem, the lock sysctl writers
// take exclusively.
struct uts_namespace *to_uts_ns(struct ns_common *ns)
{
	return container_of(ns, struct uts_namespace, ns);
}

struct uts_namespace *clone_uts_ns(struct user_namespace *user_ns, struct uts_namespace *old_ns)
{
	struct uts_namespace *ns;
	struct ucounts *ucounts;
	int err;

	// Each err is set before the step it describes, and the labels unwind in reverse order, so a
	// failed allocation returns the charged count.
	err = -ENOSPC;
	ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_UTS_NAMESPACES);
	if (!ucounts)
		goto fail;

	err = -ENOMEM;
	ns = static_cast<struct uts_namespace *>(kmalloc(sizeof(*ns), GFP_KERNEL));
	if (!ns)
		goto fail_dec;
	kref_init(&ns->kref);

	err = ns_alloc_inum(&ns->ns);
	if (err)
		goto fail_free;

	ns->ucounts = ucounts;
	ns->ns.ops = &utsns_operations;

	down_read(&uts_sem);
	memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
	// Taken after the last step that can fail, so no error path has to drop this reference.
	ns->user_ns = get_user_ns(user_ns);
	up_read(&uts_sem);
	return ns;

fail_free:
	kfree(ns);
fail_dec:
	dec_ucount(ucounts, UCOUNT_UTS_NAMESPACES);
fail:
	return static_cast<struct uts_namespace *>(ERR_PTR(err));
}

struct ns_common *utsns_get(struct task_struct *task)
{
	struct uts_namespace *ns = nullptr;

	// The lock keeps the task's nsproxy in place until the reference is taken; a task without one
	// yields null.
	task_lock(task);
	struct nsproxy *nsproxy = task->nsproxy;
	if (nsproxy) {
		ns = nsproxy->uts_ns;
		get_uts_ns(ns);
	}
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

void utsns_put(struct ns_common *ns)
{
	put_uts_ns(to_uts_ns(ns));
}

int utsns_install(struct nsproxy *nsproxy, struct ns_common *new_ns)
{
	struct uts_namespace *ns = to_uts_ns(new_ns);

	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;

	// Get before put: if both are the same namespace, putting first could free it.
	get_uts_ns(ns);
	put_uts_ns(nsproxy->uts_ns);
	nsproxy->uts_ns = ns;
	return 0;
}

struct user_namespace *utsns_owner(struct ns_common *ns)
{
	return to_uts_ns(ns)->user_ns;
}

} // namespace

extern "C" {

const struct proc_ns_operations utsns_operations = {
	.name = "uts",
	.type = CLONE_NEWUTS,
	.get = utsns_get,
	.put = utsns_put,
	.install = utsns_install,
	.owner = utsns_owner,
	.get_parent = nullptr,
};

/* Never freed: the initial namespace set holds one reference and nothing drops the other. */
constinit struct uts_namespace init_uts_ns = {
	.kref = { .refcount = ATOMIC_INIT(2) },
	.name = {
		.sysname = "Varno",
		.nodename = "(none)",
		.release = VARNO_RELEASE,
		.version = VARNO_BUILD_REV,
		.machine = "x86_64",
		.domainname = "(none)",
	},
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.ns = { .stashed = {}, .ops = &utsns_operations, .inum = PROC_UTS_INIT_INO },
};
EXPORT_SYMBOL(init_uts_ns);

constinit DECLARE_RWSEM(uts_sem);

struct uts_namespace *current_uts_ns(void)
{
	// Borrowed pointer: no reference is taken for the caller.
	return current->nsproxy->uts_ns;
}

struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns,
				   struct uts_namespace *old_ns)
{
	BUG_ON(!old_ns);
	// Without CLONE_NEWUTS this reference passes to the caller; otherwise it only pins the source
	// while it is copied.
	get_uts_ns(old_ns);
	if (!(flags & CLONE_NEWUTS))
		return old_ns;

	struct uts_namespace *new_ns = clone_uts_ns(user_ns, old_ns);
	put_uts_ns(old_ns);
	return new_ns;
}

void free_uts_ns(struct kref *kref)
{
	struct uts_namespace *ns = container_of(kref, struct uts_namespace, kref);

	// The charge and owner are read from ns, so both are released before kfree().
	dec_ucount(ns->ucounts, UCOUNT_UTS_NAMESPACES);
	put_user_ns(ns->user_ns);
	ns_free_inum(&ns->ns);
	kfree(ns);
}

} // extern "C"
