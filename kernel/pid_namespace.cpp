/*
 * Nested pid namespaces: their creation and destruction, the pid cache of
 * each level, the teardown run by a namespace's dying init, reboot requests
 * from inside a namespace, and the "pid" kind of namespace operations.
 */
#include <varno/sysctl.h>
#include <varno/pid_namespace.h>
#include <varno/pid.h>
#include <varno/acct.h>
#include <varno/proc_ns.h>
#include <varno/nsproxy.h>
#include <varno/user_namespace.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/signal.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/slab.h>
#include <varno/mutex.h>
#include <varno/list.h>
#include <varno/bitops.h>
#include <varno/rcupdate.h>
#include <varno/sprintf.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/wait.h>

namespace {

struct pid_cache {
	int nr_ids;
	char name[16];
	struct kmem_cache *cachep;
	struct list_head list;
};

constinit LIST_HEAD(pid_caches_lh);
constinit DEFINE_MUTEX(pid_caches_mutex);
constinit struct kmem_cache *pid_ns_cachep;

/* Reboot commands a namespace's init may be asked for. */
constexpr int REBOOT_CMD_RESTART = 0x01234567;
constexpr int REBOOT_CMD_RESTART2 = (int)0xA1B2C3D4;
constexpr int REBOOT_CMD_POWER_OFF = 0x4321FEDC;
constexpr int REBOOT_CMD_HALT = (int)0xCDEF0123;

struct pid_namespace *to_pid_ns(struct ns_common *ns)
{
	return container_of(ns, struct pid_namespace, ns);
}

/* The cache of pid objects with nr_ids numbers, made once and kept. */
struct kmem_cache *create_pid_cachep(int nr_ids)
{
	struct pid_cache *pcache;
	struct kmem_cache *cachep;

	mutex_lock(&pid_caches_mutex);
	list_for_each_entry(pcache, &pid_caches_lh, list) {
		if (pcache->nr_ids == nr_ids)
			goto out;
	}

	pcache = static_cast<struct pid_cache *>(kmalloc(sizeof(*pcache), GFP_KERNEL));
	if (!pcache)
		goto err_alloc;

	snprintf(pcache->name, sizeof(pcache->name), "pid_%d", nr_ids);
	cachep = kmem_cache_create(pcache->name, sizeof(struct pid) + (size_t)(nr_ids - 1) * sizeof(struct upid), 0,
				   SLAB_HWCACHE_ALIGN, nullptr);
	if (!cachep)
		goto err_cachep;

	pcache->nr_ids = nr_ids;
	pcache->cachep = cachep;
	list_add(&pcache->list, &pid_caches_lh);
out:
	mutex_unlock(&pid_caches_mutex);
	return pcache->cachep;

err_cachep:
	kfree(pcache);
err_alloc:
	mutex_unlock(&pid_caches_mutex);
	return nullptr;
}

void proc_cleanup_work(struct work_struct *work)
{
	struct pid_namespace *ns = container_of(work, struct pid_namespace, proc_work);
	pid_ns_release_proc(ns);
}

struct pid_namespace *create_pid_namespace(struct user_namespace *user_ns, struct pid_namespace *parent_pid_ns)
{
	unsigned int level = parent_pid_ns->level + 1;
	struct ucounts *ucounts;
	struct pid_namespace *ns;
	int err;

	if (level > MAX_PID_NS_LEVEL)
		return static_cast<struct pid_namespace *>(ERR_PTR(-ENOSPC));
	ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_PID_NAMESPACES);
	if (!ucounts)
		return static_cast<struct pid_namespace *>(ERR_PTR(-ENOSPC));

	err = -ENOMEM;
	ns = static_cast<struct pid_namespace *>(kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL));
	if (!ns)
		goto out_dec;

	ns->pidmap[0].page = kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!ns->pidmap[0].page)
		goto out_free;

	ns->pid_cachep = create_pid_cachep((int)level + 1);
	if (!ns->pid_cachep)
		goto out_free_map;

	err = ns_alloc_inum(&ns->ns);
	if (err)
		goto out_free_map;
	ns->ns.ops = &pidns_operations;

	kref_init(&ns->kref);
	ns->level = level;
	ns->parent = get_pid_ns(parent_pid_ns);
	ns->user_ns = get_user_ns(user_ns);
	ns->ucounts = ucounts;
	ns->nr_hashed = PIDNS_HASH_ADDING;
	INIT_WORK(&ns->proc_work, proc_cleanup_work);

	/* Number 0 is never handed out in any namespace. */
	set_bit(0, static_cast<unsigned long *>(ns->pidmap[0].page));
	atomic_set(&ns->pidmap[0].nr_free, BITS_PER_PAGE - 1);
	for (int i = 1; i < PIDMAP_ENTRIES; i++)
		atomic_set(&ns->pidmap[i].nr_free, BITS_PER_PAGE);
	return ns;

out_free_map:
	kfree(ns->pidmap[0].page);
out_free:
	kmem_cache_free(pid_ns_cachep, ns);
out_dec:
	dec_ucount(ucounts, UCOUNT_PID_NAMESPACES);
	return static_cast<struct pid_namespace *>(ERR_PTR(err));
}

void delayed_free_pidns(struct callback_head *p)
{
	struct pid_namespace *ns = container_of(p, struct pid_namespace, rcu);

	dec_ucount(ns->ucounts, UCOUNT_PID_NAMESPACES);
	put_user_ns(ns->user_ns);
	kmem_cache_free(pid_ns_cachep, ns);
}

void destroy_pid_namespace(struct pid_namespace *ns)
{
	ns_free_inum(&ns->ns);
	for (auto &map : ns->pidmap)
		kfree(map.page);
	call_rcu(&ns->rcu, delayed_free_pidns);
}

void free_pid_ns(struct kref *kref)
{
	destroy_pid_namespace(container_of(kref, struct pid_namespace, kref));
}

struct ns_common *pidns_get(struct task_struct *task)
{
	rcu_read_lock();
	struct pid_namespace *ns = task_active_pid_ns(task);
	if (ns)
		get_pid_ns(ns);
	rcu_read_unlock();
	return ns ? &ns->ns : nullptr;
}

void pidns_put(struct ns_common *ns)
{
	put_pid_ns(to_pid_ns(ns));
}

int pidns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct pid_namespace *active = task_active_pid_ns(current);
	struct pid_namespace *ancestor, *new_ns = to_pid_ns(ns);

	if (!ns_capable(new_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;

	/* Only the active namespace or one of its descendants may be entered. */
	if (new_ns->level < active->level)
		return -EINVAL;
	ancestor = new_ns;
	while (ancestor->level > active->level)
		ancestor = ancestor->parent;
	if (ancestor != active)
		return -EINVAL;

	put_pid_ns(nsproxy->pid_ns_for_children);
	nsproxy->pid_ns_for_children = get_pid_ns(new_ns);
	return 0;
}

struct ns_common *pidns_get_parent(struct ns_common *ns)
{
	struct pid_namespace *active = task_active_pid_ns(current);
	struct pid_namespace *pid_ns, *p;

	/* The parent must be in the caller's view: the active namespace or below it. */
	pid_ns = p = to_pid_ns(ns)->parent;
	for (;;) {
		if (!p)
			return static_cast<struct ns_common *>(ERR_PTR(-EPERM));
		if (p == active)
			break;
		p = p->parent;
	}
	return &get_pid_ns(pid_ns)->ns;
}

struct user_namespace *pidns_owner(struct ns_common *ns)
{
	return to_pid_ns(ns)->user_ns;
}

} // namespace

extern "C" {

const struct proc_ns_operations pidns_operations = {
	.name = "pid",
	.type = CLONE_NEWPID,
	.get = pidns_get,
	.put = pidns_put,
	.install = pidns_install,
	.owner = pidns_owner,
	.get_parent = pidns_get_parent,
};

struct pid_namespace *copy_pid_ns(unsigned long flags, struct user_namespace *user_ns,
				  struct pid_namespace *old_ns)
{
	if (!(flags & CLONE_NEWPID))
		return get_pid_ns(old_ns);
	/* A task whose children already go elsewhere cannot add another level. */
	if (task_active_pid_ns(current) != old_ns)
		return static_cast<struct pid_namespace *>(ERR_PTR(-EINVAL));
	return create_pid_namespace(user_ns, old_ns);
}

void put_pid_ns(struct pid_namespace *ns)
{
	while (ns != &init_pid_ns) {
		struct pid_namespace *parent = ns->parent;
		if (!kref_put(&ns->kref, free_pid_ns))
			break;
		ns = parent;
	}
}
EXPORT_SYMBOL_GPL(put_pid_ns);

void zap_pid_ns_processes(struct pid_namespace *pid_ns)
{
	struct task_struct *me = current;
	/* The caller's own number stays, and its group leader's if it is not the leader. */
	unsigned int init_pids = thread_group_leader(me) ? 1 : 2;
	long rc;
	int nr;

	/* No fork may enter the namespace any more. */
	disable_pid_allocation(pid_ns);

	/* Children inherited from now on are reaped without being waited for. */
	spin_lock_irq(&me->sighand->siglock);
	me->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
	spin_unlock_irq(&me->sighand->siglock);

	read_lock(&tasklist_lock);
	nr = next_pidmap(pid_ns, 1);
	while (nr > 0) {
		rcu_read_lock();
		struct task_struct *task = pid_task(find_pid_ns(nr, pid_ns), PIDTYPE_PID);
		if (task && !__fatal_signal_pending(task))
			send_sig_info(SIGKILL, SEND_SIG_FORCED, task);
		rcu_read_unlock();
		nr = next_pidmap(pid_ns, (unsigned int)nr);
	}
	read_unlock(&tasklist_lock);

	/* Reap the children, including those that became ours above. */
	do {
		clear_thread_flag(TIF_SIGPENDING);
		rc = kernel_wait4(-1, nullptr, __WALL, nullptr);
	} while (rc != -ECHILD);

	/*
	 * Tasks that entered with setns, or were forked before allocation was
	 * disabled, may still be on their way out: free_pid wakes us when the
	 * count reaches ours.
	 */
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (READ_ONCE(pid_ns->nr_hashed) == init_pids)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);

	if (pid_ns->reboot)
		current->signal->group_exit_code = pid_ns->reboot;
	acct_exit_ns(pid_ns);
}

int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd)
{
	if (pid_ns == &init_pid_ns)
		return 0;

	switch (cmd) {
	case REBOOT_CMD_RESTART2:
	case REBOOT_CMD_RESTART:
		pid_ns->reboot = SIGHUP;
		break;
	case REBOOT_CMD_POWER_OFF:
	case REBOOT_CMD_HALT:
		pid_ns->reboot = SIGINT;
		break;
	default:
		return -EINVAL;
	}

	read_lock(&tasklist_lock);
	force_sig(SIGKILL, pid_ns->child_reaper);
	read_unlock(&tasklist_lock);

	do_exit(0);
}

int pid_ns_ctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(current);
	struct ctl_table tmp = *table;
	int zero = 0;
	int next;
	int ret;

	/* Choosing the next numbers of a namespace is an administration right over it. */
	if (write && !ns_capable(pid_ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;

	/*
	 * Another task may allocate a number while this one reads or writes:
	 * the value is a snapshot, and a write races like any allocation.
	 */
	next = READ_ONCE(pid_ns->last_pid);
	tmp.data = &next;
	tmp.extra1 = &zero;
	tmp.extra2 = &pid_max;
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (!ret && write)
		WRITE_ONCE(pid_ns->last_pid, next);
	return ret;
}

static struct ctl_table pid_ns_ctl_table[] = {
	{
		.procname = "ns_last_pid",
		.maxlen = sizeof(int),
		.mode = 0666, /* permissions are checked in the handler */
		.proc_handler = pid_ns_ctl_handler,
	},
	{}
};

static int __init pid_namespaces_init(void)
{
	pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(struct pid_namespace), 8, SLAB_PANIC, nullptr);
	register_sysctl("kernel", pid_ns_ctl_table);
	return 0;
}
device_initcall(pid_namespaces_init);

} // extern "C"
