/*
 * Warden: narrows who may attach to a process with ptrace, steered by
 * kernel.warden.ptrace_scope:
 *  0  nothing beyond the ordinary ptrace rules;
 *  1  only descendants, declared tracers (PR_SET_PTRACER) and holders of
 *     CAP_SYS_PTRACE may attach;
 *  2  attaching and PTRACE_TRACEME need CAP_SYS_PTRACE;
 *  3  no attaching at all; once set it cannot be lowered until reboot.
 *
 * A declaration is a relation (tracer, tracee leader) on one list, newest
 * first, at most one valid relation per tracee. Lookups walk it under RCU;
 * additions and unlinking take ptracer_relations_lock; invalidation only
 * sets a flag (it runs where task structures are freed) and leaves the
 * unlinking to a work item.
 *
 * The tracer is held by its pid, not by its task structure: a task is freed
 * in the same RCU callback that would invalidate the relation, so a lookup
 * starting after that callback was queued could still find the relation
 * valid and read the freed task. The pid is referenced by the relation, and
 * names the tracer only while it is hashed; a task found through it stays
 * readable for the rest of the RCU read section. A tracer that has gone
 * names nothing: its relation grants nothing and is invalidated when found
 * so, and when any task is freed.
 */
#define pr_fmt(fmt) fmt

#include <varno/lsm_hooks.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/lock_guard.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/ratelimit.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/slab.h>
#include <varno/string_helpers.h>
#include <varno/sysctl.h>
#include <varno/task_work.h>
#include <varno/user_namespace.h>
#include <varno/workqueue.h>

/* The prctl option that declares an allowed tracer, and its "any tracer" argument. */
#define PR_SET_PTRACER 0x59616d61
#define PR_SET_PTRACER_ANY ((unsigned long)-1)

#define WARDEN_SCOPE_DISABLED 0
#define WARDEN_SCOPE_RELATIONAL 1
#define WARDEN_SCOPE_CAPABILITY 2
#define WARDEN_SCOPE_NO_ATTACH 3

namespace {

constinit int ptrace_scope = WARDEN_SCOPE_DISABLED;
constinit int zero = 0;
constinit int max_scope = WARDEN_SCOPE_NO_ATTACH;
constinit DEFINE_MUTEX(ptrace_scope_lock);

struct ptrace_relation {
	struct pid *tracer; /* referenced; NULL: any tracer */
	struct task_struct *tracee; /* only compared, never read */
	bool invalid;
	struct list_head node;
	struct rcu_head rcu;
};

constinit LIST_HEAD(ptracer_relations);
constinit DEFINE_MUTEX(ptracer_relations_lock);

void warden_relation_cleanup(struct work_struct *work);
constinit DECLARE_WORK(warden_relation_work, warden_relation_cleanup);

/* Ten reports per five seconds for user tasks, and as many for kernel threads. */
constinit DEFINE_RATELIMIT_STATE(report_rs, 5 * HZ, 10);
constinit DEFINE_RATELIMIT_STATE(report_kthread_rs, 5 * HZ, 10);

struct access_report_info {
	struct callback_head work;
	const char *access;
	struct task_struct *target;
	struct task_struct *agent;
};

/* The deferred part of a report: current's own context, where fetching command lines may sleep. */
void __report_access(struct callback_head *work)
{
	struct access_report_info *info = container_of(work, struct access_report_info, work);
	char *target_cmd = kstrdup_quotable_cmdline(info->target, GFP_KERNEL);
	char *agent_cmd = kstrdup_quotable_cmdline(info->agent, GFP_KERNEL);

	if (___ratelimit(&report_rs, "__report_access"))
		pr_notice("ptrace %s of \"%s\"[%d] was attempted by \"%s\"[%d]\n", info->access,
				     target_cmd, info->target->pid, agent_cmd, info->agent->pid);
	kfree(agent_cmd);
	kfree(target_cmd);
	put_task_struct(info->agent);
	put_task_struct(info->target);
	kfree(info);
}

/* Called with the target's task lock held. */
void report_access(const char *access, struct task_struct *target, struct task_struct *agent)
{
	if (current->flags & PF_KTHREAD) {
		if (___ratelimit(&report_kthread_rs, "report_access"))
			pr_notice("ptrace %s of \"%s\"[%d] was attempted by \"%s\"[%d]\n", access,
				  target->comm, target->pid, agent->comm, agent->pid);
		return;
	}

	auto *info = static_cast<struct access_report_info *>(kmalloc(sizeof(struct access_report_info),
								      GFP_ATOMIC));
	if (!info)
		return;
	init_task_work(&info->work, __report_access);
	get_task_struct(target);
	get_task_struct(agent);
	info->access = access;
	info->target = target;
	info->agent = agent;
	if (task_work_add(current, &info->work, true) == 0)
		return;

	WARN(1, "report_access called from exiting task");
	put_task_struct(target);
	put_task_struct(agent);
	kfree(info);
}

void relation_free_rcu(struct rcu_head *head)
{
	struct ptrace_relation *relation = container_of(head, struct ptrace_relation, rcu);

	put_pid(relation->tracer);
	kfree(relation);
}

/* Frees an unlinked relation once the readers that may stand on it are gone. */
void relation_free(struct ptrace_relation *relation)
{
	call_rcu(&relation->rcu, relation_free_rcu);
}

/* Called in an RCU read section: a declared tracer whose task has gone (its pid names no task). */
bool relation_tracer_gone(struct ptrace_relation *relation)
{
	return relation->tracer && !pid_task(relation->tracer, PIDTYPE_PID);
}

void warden_relation_cleanup(struct work_struct *work)
{
	struct ptrace_relation *relation, *next;

	MutexGuard guard(ptracer_relations_lock);
	rcu_read_lock();
	list_for_each_entry_safe(relation, next, &ptracer_relations, node) {
		if (READ_ONCE(relation->invalid)) {
			list_del_rcu(&relation->node);
			relation_free(relation);
		}
	}
	rcu_read_unlock();
}

/* Declares tracer (NULL: anyone) an allowed tracer of tracee, replacing its earlier declaration. */
int warden_ptracer_add(struct task_struct *tracer, struct task_struct *tracee)
{
	auto *added = static_cast<struct ptrace_relation *>(kmalloc(sizeof(struct ptrace_relation), GFP_KERNEL));
	struct ptrace_relation *relation;

	if (!added)
		return -ENOMEM;
	added->tracee = tracee;
	added->tracer = nullptr;
	added->invalid = false;
	if (tracer) {
		added->tracer = get_task_pid(tracer, PIDTYPE_PID);
		/* Released since it was found: no such task, and never "anyone". */
		if (!added->tracer) {
			kfree(added);
			return -EINVAL;
		}
	}

	MutexGuard guard(ptracer_relations_lock);
	rcu_read_lock();
	list_for_each_entry_rcu(relation, &ptracer_relations, node) {
		if (READ_ONCE(relation->invalid))
			continue;
		if (relation->tracee == tracee) {
			list_replace_rcu(&relation->node, &added->node);
			relation_free(relation);
			rcu_read_unlock();
			return 0;
		}
	}
	list_add_rcu(&added->node, &ptracer_relations);
	rcu_read_unlock();
	return 0;
}

/*
 * Invalidates the relations of tracee and, when tracer is given, those
 * whose tracer has gone: tracer's among them, as a task is freed only
 * after it stopped being hashed.
 */
void warden_ptracer_del(struct task_struct *tracer, struct task_struct *tracee)
{
	struct ptrace_relation *relation;
	bool marked = false;

	rcu_read_lock();
	list_for_each_entry_rcu(relation, &ptracer_relations, node) {
		if (READ_ONCE(relation->invalid))
			continue;
		if (relation->tracee == tracee || (tracer && relation_tracer_gone(relation))) {
			WRITE_ONCE(relation->invalid, true);
			marked = true;
		}
	}
	rcu_read_unlock();

	if (marked)
		schedule_work(&warden_relation_work);
}

/* 1 when child is parent or one of its descendants, thread groups counting as one. */
int task_is_descendant(struct task_struct *parent, struct task_struct *child)
{
	int rc = 0;
	struct task_struct *walker = child;

	if (!parent || !child)
		return 0;

	rcu_read_lock();
	if (!thread_group_leader(parent))
		parent = rcu_dereference(parent->group_leader);
	while (walker->pid > 0) {
		if (!thread_group_leader(walker))
			walker = rcu_dereference(walker->group_leader);
		if (walker == parent) {
			rc = 1;
			break;
		}
		walker = rcu_dereference(walker->real_parent);
	}
	rcu_read_unlock();
	return rc;
}

/* Called in an RCU read section: did tracee declare tracer (or a task tracer descends from)? */
int ptracer_exception_found(struct task_struct *tracer, struct task_struct *tracee)
{
	int rc = 0;
	struct ptrace_relation *relation;
	struct task_struct *parent = nullptr;
	bool found = false;

	rcu_read_lock();
	if (!thread_group_leader(tracee))
		tracee = rcu_dereference(tracee->group_leader);
	list_for_each_entry_rcu(relation, &ptracer_relations, node) {
		if (READ_ONCE(relation->invalid))
			continue;
		if (relation->tracee == tracee) {
			found = true;
			if (!relation->tracer)
				break;
			parent = pid_task(relation->tracer, PIDTYPE_PID);
			/* The declared tracer has gone: the relation has ended. */
			if (!parent) {
				WRITE_ONCE(relation->invalid, true);
				schedule_work(&warden_relation_work);
				found = false;
			}
			break;
		}
	}
	if (found && (parent == nullptr || task_is_descendant(parent, tracer)))
		rc = 1;
	rcu_read_unlock();
	return rc;
}

bool child_ns_capable(struct task_struct *child)
{
	rcu_read_lock();
	bool ok = ns_capable(__task_cred(child)->user_ns, CAP_SYS_PTRACE);
	rcu_read_unlock();
	return ok;
}

int warden_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table table_copy;

	if (write && !capable(CAP_SYS_PTRACE))
		return -EPERM;

	/*
	 * Writers are serialised: one that found the scope below 3 must not
	 * store its value after another has raised it to 3 meanwhile.
	 */
	MutexGuard guard(ptrace_scope_lock);
	/* The highest scope is final: its own value becomes the lower bound. */
	table_copy = *table;
	if (*static_cast<int *>(table_copy.extra2) == *static_cast<int *>(table_copy.data))
		table_copy.extra1 = table_copy.extra2;

	return proc_dointvec_minmax(&table_copy, write, buffer, lenp, ppos);
}

constinit struct ctl_path warden_sysctl_path[] = {
	{ .procname = "kernel" },
	{ .procname = "warden" },
	{},
};

constinit struct ctl_table warden_sysctl_table[] = {
	{
		.procname = "ptrace_scope",
		.data = &ptrace_scope,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = warden_dointvec_minmax,
		.extra1 = &zero,
		.extra2 = &max_scope,
	},
	{},
};

int warden_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	int rc = 0;

	if (!(mode & PTRACE_MODE_ATTACH))
		return 0;

	switch (READ_ONCE(ptrace_scope)) {
	case WARDEN_SCOPE_DISABLED:
		break;
	case WARDEN_SCOPE_RELATIONAL:
		rcu_read_lock();
		if (!task_is_descendant(current, child) && !ptracer_exception_found(current, child) &&
		    !ns_capable(__task_cred(child)->user_ns, CAP_SYS_PTRACE))
			rc = -EPERM;
		rcu_read_unlock();
		break;
	case WARDEN_SCOPE_CAPABILITY:
		if (!child_ns_capable(child))
			rc = -EPERM;
		break;
	default:
		rc = -EPERM;
		break;
	}

	if (rc && !(mode & PTRACE_MODE_NOAUDIT))
		report_access("attach", child, current);
	return rc;
}

int warden_ptrace_traceme(struct task_struct *parent)
{
	int rc = 0;

	switch (READ_ONCE(ptrace_scope)) {
	case WARDEN_SCOPE_CAPABILITY:
		if (!has_ns_capability(parent, current_user_ns(), CAP_SYS_PTRACE))
			rc = -EPERM;
		break;
	case WARDEN_SCOPE_NO_ATTACH:
		rc = -EPERM;
		break;
	default:
		break;
	}

	if (rc) {
		task_lock(current);
		report_access("traceme", current, parent);
		task_unlock(current);
	}
	return rc;
}

int warden_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
		      unsigned long arg5)
{
	if (option != PR_SET_PTRACER)
		return -ENOSYS;

	int rc = 0;
	struct task_struct *myself;

	rcu_read_lock();
	myself = current->group_leader;
	get_task_struct(myself);
	rcu_read_unlock();

	if (arg2 == 0) {
		warden_ptracer_del(nullptr, myself);
	} else if (arg2 == PR_SET_PTRACER_ANY || (int)arg2 == -1) {
		rc = warden_ptracer_add(nullptr, myself);
	} else {
		struct task_struct *tracer;

		rcu_read_lock();
		tracer = find_task_by_vpid((pid_t)arg2);
		if (tracer)
			get_task_struct(tracer);
		rcu_read_unlock();

		if (!tracer) {
			rc = -EINVAL;
		} else {
			rc = warden_ptracer_add(tracer, myself);
			put_task_struct(tracer);
		}
	}

	put_task_struct(myself);
	return rc;
}

void warden_task_free(struct task_struct *task)
{
	warden_ptracer_del(task, task);
}

/* Entries live for the life of the system. */
constinit struct security_hook_list warden_hooks[] = {
	LSM_HOOK_INIT(ptrace_access_check, warden_ptrace_access_check),
	LSM_HOOK_INIT(ptrace_traceme, warden_ptrace_traceme),
	LSM_HOOK_INIT(task_prctl, warden_task_prctl),
	LSM_HOOK_INIT(task_free, warden_task_free),
};

} // namespace

void __init warden_add_hooks(void)
{
	pr_info("Warden: disabled by default; enable with sysctl kernel.warden.*\n");
	security_add_hooks(warden_hooks, ARRAY_SIZE(warden_hooks));
	if (!register_sysctl_paths(warden_sysctl_path, warden_sysctl_table))
		panic("Warden: sysctl registration failed.\n");
}
