/*
 * STAND-IN for the user-namespace, core-dump-mode and process-connector
 * services that credentials use, until their own work is built. Only the
 * initial user namespace exists; nothing creates another, so it is never
 * released.
 */
#include <varno/cred.h>
#include <varno/user_namespace.h>
#include <varno/sched/user.h>
#include <varno/sched/coredump.h>
#include <varno/sched/mm.h>
#include <varno/cn_proc.h>
#include <varno/errno.h>
#include <varno/bug.h>

namespace {

constexpr struct uid_gid_map identity_map()
{
	struct uid_gid_map map{};
	map.nr_extents = 1;
	map.extent[0] = { .first = 0, .lower_first = 0, .count = 4294967295U };
	return map;
}

} // namespace

extern "C" {

constinit struct user_namespace init_user_ns = {
	.uid_map = identity_map(),
	.gid_map = identity_map(),
	.projid_map = identity_map(),
	.count = ATOMIC_INIT(3),
	.parent = nullptr,
	.level = 0,
	.owner = GLOBAL_ROOT_UID,
	.group = GLOBAL_ROOT_GID,
	.ns = {},
	.flags = USERNS_INIT_FLAGS,
};

int suid_dumpable = SUID_DUMP_DISABLE;

void __put_user_ns(struct user_namespace *ns)
{
	WARN_ONCE(1, "user namespace %p released\n", ns);
}

int create_user_ns(struct cred *new_cred)
{
	/* New user namespaces are not supported yet. */
	return -EINVAL;
}

void set_dumpable(struct mm_struct *mm, int value)
{
	/* No user address spaces exist yet. */
}

void proc_id_connector(struct task_struct *task, int which_id)
{
	/* No process-connector listeners exist yet. */
}

int get_dumpable(struct mm_struct *mm)
{
	/* Address spaces keep no dump mode yet: each is dumpable for its user. */
	return SUID_DUMP_USER;
}

struct user_namespace *mm_user_ns(struct mm_struct *mm)
{
	/* Only the initial user namespace exists. */
	return &init_user_ns;
}

void proc_ptrace_connector(struct task_struct *task, int which_id)
{
	/* No process-connector listeners exist yet. */
}

} // extern "C"
