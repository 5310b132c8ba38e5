/*
 * IPC namespaces: creation on clone and unshare with CLONE_NEWIPC, the
 * last reference's tear-down (the mqueue mount, then every semaphore set,
 * message queue and segment), and the "ipc" kind of namespace files.
 */
#include "util.h"
#include <varno/lock_guard.h>
#include <varno/nsproxy.h>
#include <varno/proc_ns.h>
#include <varno/user_namespace.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sem.h>
#include <varno/shm.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/slab.h>
#include <varno/init.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <uapi/varno/sched.h>

extern "C" {
/* The mqueue file system's global lock, held for the final decrement (ipc/mqueue.cpp). */
extern spinlock_t mq_lock;
}

namespace {

struct ipc_namespace *to_ipc_ns(struct ns_common *ns)
{
	return container_of(ns, struct ipc_namespace, ns);
}

struct ipc_namespace *create_ipc_ns(struct user_namespace *user_ns)
{
	struct ucounts *ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_IPC_NAMESPACES);
	if (!ucounts)
		return static_cast<struct ipc_namespace *>(ERR_PTR(-ENOSPC));

	int err = -ENOMEM;
	struct ipc_namespace *ns = static_cast<struct ipc_namespace *>(kzalloc(sizeof(*ns), GFP_KERNEL));
	if (!ns)
		goto fail_dec;
	err = ns_alloc_inum(&ns->ns);
	if (err)
		goto fail_free;
	ns->ns.ops = &ipcns_operations;
	atomic_set(&ns->count, 1);
	ns->user_ns = get_user_ns(user_ns);
	ns->ucounts = ucounts;

	err = mq_init_ns(ns);
	if (err)
		goto fail_put;

	sem_init_ns(ns);
	msg_init_ns(ns);
	shm_init_ns(ns);
	return ns;

fail_put:
	put_user_ns(ns->user_ns);
	ns_free_inum(&ns->ns);
fail_free:
	kfree(ns);
fail_dec:
	dec_ucount(ucounts, UCOUNT_IPC_NAMESPACES);
	return static_cast<struct ipc_namespace *>(ERR_PTR(err));
}

void free_ipc_ns(struct ipc_namespace *ns)
{
	sem_exit_ns(ns);
	msg_exit_ns(ns);
	shm_exit_ns(ns);
	dec_ucount(ns->ucounts, UCOUNT_IPC_NAMESPACES);
	put_user_ns(ns->user_ns);
	ns_free_inum(&ns->ns);
	kfree(ns);
}

struct ns_common *ipcns_get(struct task_struct *task)
{
	struct ipc_namespace *ns = nullptr;

	task_lock(task);
	struct nsproxy *nsproxy = task->nsproxy;
	if (nsproxy)
		ns = get_ipc_ns(nsproxy->ipc_ns);
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

void ipcns_put(struct ns_common *ns)
{
	put_ipc_ns(to_ipc_ns(ns));
}

int ipcns_install(struct nsproxy *nsproxy, struct ns_common *new_ns)
{
	struct ipc_namespace *ns = to_ipc_ns(new_ns);

	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	/* Pending adjustments belong to the old namespace: apply them there. */
	exit_sem(current);
	/*
	 * The segments this task created belong to the old namespace: orphan
	 * them (or destroy them) there now, as unshare does, so that no later
	 * exit works on them with the new namespace's registry and switch.
	 */
	if (ns != current->nsproxy->ipc_ns)
		exit_shm(current);
	put_ipc_ns(nsproxy->ipc_ns);
	nsproxy->ipc_ns = get_ipc_ns(ns);
	return 0;
}

struct user_namespace *ipcns_owner(struct ns_common *ns)
{
	return to_ipc_ns(ns)->user_ns;
}

} // namespace

extern "C" {

const struct proc_ns_operations ipcns_operations = {
	.name = "ipc",
	.type = CLONE_NEWIPC,
	.get = ipcns_get,
	.put = ipcns_put,
	.install = ipcns_install,
	.owner = ipcns_owner,
	.get_parent = nullptr,
};

/* The registries and limits are set up by ipc_ns_init and the kinds' start-up. */
constinit struct ipc_namespace init_ipc_ns = {
	.count = ATOMIC_INIT(1),
	.ids = {},
	.sem_ctls = {},
	.used_sems = 0,
	.msg_ctlmax = 0,
	.msg_ctlmnb = 0,
	.msg_ctlmni = 0,
	.msg_bytes = ATOMIC_INIT(0),
	.msg_hdrs = ATOMIC_INIT(0),
	.shm_ctlmax = 0,
	.shm_ctlall = 0,
	.shm_tot = 0,
	.shm_ctlmni = 0,
	.shm_rmid_forced = 0,
	.mq_mnt = nullptr,
	.mq_queues_count = 0,
	.mq_queues_max = 0,
	.mq_msg_max = 0,
	.mq_msgsize_max = 0,
	.mq_msg_default = 0,
	.mq_msgsize_default = 0,
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.ns = { .stashed = {}, .ops = &ipcns_operations, .inum = PROC_IPC_INIT_INO },
};

struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns, struct ipc_namespace *ns)
{
	if (!(flags & CLONE_NEWIPC))
		return get_ipc_ns(ns);
	return create_ipc_ns(user_ns);
}

void put_ipc_ns(struct ipc_namespace *ns)
{
	/* The last decrement under mq_lock: the mqueue paths then see a live namespace or none. */
	SpinLock guard(mq_lock);
	if (!atomic_dec_and_test(&ns->count))
		return;
	mq_clear_sbinfo(ns);
	guard.unlock();
	mq_put_mnt(ns);
	free_ipc_ns(ns);
}

} // extern "C"

namespace {

/* Level 0: the initial namespace's shared-memory registry (its segments may be made early). */
int __init ipc_ns_init(void)
{
	shm_init_ns(&init_ipc_ns);
	return 0;
}
pure_initcall(ipc_ns_init);

} // namespace
