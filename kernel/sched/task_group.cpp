/*
 * Task groups and the cpu controller of control groups.
 *
 * Every control group of a hierarchy that has the "cpu" controller gets a
 * task group: a weight ("cpu.shares") and a bandwidth limit
 * ("cpu.cfs_quota_us" per "cpu.cfs_period_us") that the fair class enforces
 * through the group's queue and entity on every CPU (fair_group.cpp). Only
 * fair tasks are grouped; real-time tasks cannot join a group.
 *
 * A group's limit may not exceed its parent's effective limit; a group
 * without a limit of its own inherits its parent's. Every change is checked
 * over the whole tree under cfs_constraints_mutex.
 */
#include <varno/types.h>
#include <varno/bug.h>
#include <varno/cgroup.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernfs.h>
#include <varno/list.h>
#include <varno/lock_guard.h>
#include <varno/mutex.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include "sched.h"
#include "cfs.h"
#include "task_group.h"
#include "autogroup.h"
#include <varno/sched/policy.h>

namespace {

/* The root group's per-CPU queues are the run queues' own; it has no entities. */
struct cfs_rq *root_cfs_rqs[NR_CPUS];
struct sched_entity *root_ses[NR_CPUS];

struct kmem_cache *task_group_cache;
DEFINE_SPINLOCK(task_group_lock);
DEFINE_MUTEX(cfs_constraints_mutex);

constexpr u64 max_cfs_quota_period = 1000000000ULL; /* 1 s */
constexpr u64 min_cfs_quota_period = 1000000ULL;    /* 1 ms */
constexpr u64 NSEC_PER_USEC_U = 1000ULL;

enum { TASK_SET_GROUP = 0, TASK_MOVE_GROUP = 1 };

inline struct task_group *css_tg(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct task_group, css) : nullptr;
}

void sched_free_group_rcu(struct callback_head *rhp)
{
	sched_free_group(container_of(rhp, struct task_group, rcu));
}

/*
 * With the task's run queue locked: the group of its cpu controller state
 * becomes its group. In line in both callers, the group set of every fork
 * and the move of a task.
 */
__always_inline void sched_change_group(struct task_struct *tsk, int type)
{
	struct task_group *tg = css_tg(task_css(tsk, cpu_cgrp_id));

	tg = autogroup_task_group(tsk, tg);
	tsk->sched_task_group = tg;
	/*
	 * Mostly a fair task: a direct call then, not one through the class,
	 * and at fork the set-group case of the fair hook in line.
	 */
	if (likely(tsk->sched_class == &fair_sched_class)) {
		if (type == TASK_SET_GROUP)
			fair_task_set_group(tsk);
		else
			task_change_group_fair(tsk, type);
	} else if (tsk->sched_class->task_change_group) {
		tsk->sched_class->task_change_group(tsk, type);
	} else {
		set_task_rq(tsk, task_cpu(tsk));
	}
}

/* ---- bandwidth over the tree --------------------------------------------- */

struct cfs_schedulable_data {
	struct task_group *tg;
	u64 period, quota; /* microseconds */
};

u64 normalize_cfs_quota(struct task_group *tg, struct cfs_schedulable_data *d)
{
	u64 quota, period;

	if (tg == d->tg) {
		period = d->period;
		quota = d->quota;
	} else {
		period = tg_get_cfs_period(tg);
		quota = (u64)tg_get_cfs_quota(tg);
	}

	/* An unlimited group (-1 read back) has no ratio of its own. */
	if (quota == RUNTIME_INF || quota == (u64)-1)
		return RUNTIME_INF;
	return to_ratio(period, quota);
}

int tg_cfs_schedulable_down(struct task_group *tg, void *data)
{
	auto *d = static_cast<struct cfs_schedulable_data *>(data);
	struct cfs_bandwidth *cfs_b = &tg->cfs_bandwidth;
	s64 quota = 0, parent_quota = -1;

	if (!tg->parent) {
		quota = (s64)RUNTIME_INF;
	} else {
		struct cfs_bandwidth *parent_b = &tg->parent->cfs_bandwidth;

		quota = (s64)normalize_cfs_quota(tg, d);
		parent_quota = parent_b->hierarchical_quota;

		if (quota == (s64)RUNTIME_INF)
			quota = parent_quota;
		else if (parent_quota != (s64)RUNTIME_INF && quota > parent_quota)
			return -EINVAL;
	}
	cfs_b->hierarchical_quota = quota;
	return 0;
}

int __cfs_schedulable(struct task_group *tg, u64 period, u64 quota)
{
	struct cfs_schedulable_data data = {
		.tg = tg,
		.period = period,
		.quota = quota,
	};

	if (quota != RUNTIME_INF) {
		data.period /= NSEC_PER_USEC_U;
		data.quota /= NSEC_PER_USEC_U;
	}

	rcu_read_lock();
	int ret = walk_tg_tree_from(&root_task_group, tg_cfs_schedulable_down, tg_nop, &data);
	rcu_read_unlock();
	return ret;
}

/* Which of the two values a write of one control file leaves as it is. */
enum cfs_keep { KEEP_NONE, KEEP_PERIOD, KEEP_QUOTA };

/*
 * The value kept is read under cfs_constraints_mutex: read before it, a
 * write of the period racing one of the quota would store the quota it
 * read, and the other write, reported done, would be undone.
 */
int tg_change_cfs_bandwidth(struct task_group *tg, u64 period, u64 quota, cfs_keep keep)
{
	int i, ret = 0;
	struct cfs_bandwidth *cfs_b = &tg->cfs_bandwidth;

	if (tg == &root_task_group)
		return -EINVAL;

	get_online_cpus();
	mutex_lock(&cfs_constraints_mutex);
	if (keep == KEEP_PERIOD)
		period = cfs_b->period;
	else if (keep == KEEP_QUOTA)
		quota = cfs_b->quota;

	/* Too short a period or quota costs more in timer work than it limits. */
	if (quota < min_cfs_quota_period || period < min_cfs_quota_period || period > max_cfs_quota_period) {
		ret = -EINVAL;
		goto out_unlock;
	}

	ret = __cfs_schedulable(tg, period, quota);
	if (ret)
		goto out_unlock;

	{
		bool runtime_enabled = quota != RUNTIME_INF;
		bool runtime_was_enabled = cfs_b->quota != RUNTIME_INF;

		if (runtime_enabled && !runtime_was_enabled)
			cfs_bandwidth_usage_inc();

		{
			RawSpinLockIrq guard{ cfs_b->lock };
			cfs_b->period = period;
			cfs_b->quota = quota;
			__refill_cfs_bandwidth_runtime(cfs_b);
			if (runtime_enabled)
				start_cfs_bandwidth(cfs_b);
		}

		for_each_online_cpu(i) {
			struct cfs_rq *cfs_rq = tg->cfs_rq[i];
			struct rq *rq = cfs_rq->rq;

			RawSpinLockIrq guard{ rq->lock };
			cfs_rq->runtime_enabled = runtime_enabled;
			cfs_rq->runtime_remaining = 0;
			if (cfs_rq->throttled)
				unthrottle_cfs_rq(cfs_rq);
		}

		if (runtime_was_enabled && !runtime_enabled)
			cfs_bandwidth_usage_dec();
	}

out_unlock:
	mutex_unlock(&cfs_constraints_mutex);
	put_online_cpus();
	return ret;
}

/* ---- control files ------------------------------------------------------- */

u64 cpu_shares_read_u64(struct cgroup_subsys_state *css, struct cftype *)
{
	return scale_load_down(css_tg(css)->shares);
}

int cpu_shares_write_u64(struct cgroup_subsys_state *css, struct cftype *, u64 shareval)
{
	/* Large values saturate rather than wrap before the clamp. */
	if (shareval > MAX_SHARES)
		shareval = MAX_SHARES;
	return sched_group_set_shares(css_tg(css), scale_load((unsigned long)shareval));
}

s64 cpu_cfs_quota_read_s64(struct cgroup_subsys_state *css, struct cftype *)
{
	return tg_get_cfs_quota(css_tg(css));
}

int cpu_cfs_quota_write_s64(struct cgroup_subsys_state *css, struct cftype *, s64 cfs_quota_us)
{
	return tg_set_cfs_quota(css_tg(css), cfs_quota_us);
}

u64 cpu_cfs_period_read_u64(struct cgroup_subsys_state *css, struct cftype *)
{
	return (u64)tg_get_cfs_period(css_tg(css));
}

int cpu_cfs_period_write_u64(struct cgroup_subsys_state *css, struct cftype *, u64 cfs_period_us)
{
	/* Beyond any valid period: refuse rather than wrap into range. */
	if (cfs_period_us > max_cfs_quota_period)
		return -EINVAL;
	return tg_set_cfs_period(css_tg(css), (long)cfs_period_us);
}

int cpu_stats_show(struct seq_file *sf, void *)
{
	struct task_group *tg = css_tg(of_css(static_cast<struct kernfs_open_file *>(sf->private_)));
	struct cfs_bandwidth *cfs_b = &tg->cfs_bandwidth;

	seq_printf(sf, "nr_periods %d\n", READ_ONCE(cfs_b->nr_periods));
	seq_printf(sf, "nr_throttled %d\n", READ_ONCE(cfs_b->nr_throttled));
	seq_printf(sf, "throttled_time %llu\n", (unsigned long long)READ_ONCE(cfs_b->throttled_time));
	return 0;
}

struct cftype cpu_files[] = {
	{ .name = "shares", .read_u64 = cpu_shares_read_u64, .write_u64 = cpu_shares_write_u64 },
	{ .name = "cfs_quota_us", .read_s64 = cpu_cfs_quota_read_s64, .write_s64 = cpu_cfs_quota_write_s64 },
	{ .name = "cfs_period_us", .read_u64 = cpu_cfs_period_read_u64, .write_u64 = cpu_cfs_period_write_u64 },
	{ .name = "stat", .seq_show = cpu_stats_show },
	{},
};

/* ---- controller callbacks ------------------------------------------------ */

struct cgroup_subsys_state *cpu_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct task_group *parent = css_tg(parent_css);

	if (!parent)
		return &root_task_group.css;

	struct task_group *tg = sched_create_group(parent);
	if (IS_ERR(tg))
		return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
	return &tg->css;
}

int cpu_cgroup_css_online(struct cgroup_subsys_state *css)
{
	struct task_group *tg = css_tg(css);
	struct task_group *parent = css_tg(css->parent);

	if (parent)
		sched_online_group(tg, parent);
	return 0;
}

void cpu_cgroup_css_released(struct cgroup_subsys_state *css)
{
	sched_offline_group(css_tg(css));
}

void cpu_cgroup_css_free(struct cgroup_subsys_state *css)
{
	/* The core calls this after a grace period already. */
	sched_free_group(css_tg(css));
}

void cpu_cgroup_fork(struct task_struct *task)
{
	unsigned long flags;
	/* Once per fork: the locking in line. */
	struct rq *rq = task_rq_lock_inline(task, &flags);

	/* Setting the group reads no clock: the run-queue clock is left to the enqueue that follows. */
	sched_change_group(task, TASK_SET_GROUP);
	task_rq_unlock_inline(rq, task, &flags);
}

/* The policies the fair class serves. */
inline bool fair_class_policy(unsigned int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE;
}

int cpu_cgroup_can_attach(struct cgroup_taskset *tset)
{
	struct task_struct *task;
	struct cgroup_subsys_state *css;

	cgroup_taskset_for_each(task, css, tset) {
		/*
		 * A move that leaves the task's group as it is (a hierarchy where
		 * this controller is bound but not enabled) has nothing to check.
		 */
		rcu_read_lock();
		bool same = task_css(task, cpu_cgrp_id) == css;
		rcu_read_unlock();
		if (same)
			continue;

		/*
		 * Real-time tasks are not grouped. A fair task that a lock waiter
		 * boosted runs in a real-time class only for the while: what it
		 * is set to decides, and the move takes effect in its fair entity.
		 */
		if (task->sched_class != &fair_sched_class && !fair_class_policy(task->policy))
			return -EINVAL;

		/* Not woken yet: its first wake-up places it, with the group it has now. */
		RawSpinLockIrq guard{ task->pi_lock };
		if (task->state == TASK_NEW)
			return -EINVAL;
	}
	return 0;
}

void cpu_cgroup_attach(struct cgroup_taskset *tset)
{
	struct task_struct *task;
	struct cgroup_subsys_state *css;

	cgroup_taskset_for_each(task, css, tset)
		sched_move_task(task);
}

} // namespace

extern "C" {

struct task_group root_task_group;
LIST_HEAD(task_groups);

int tg_nop(struct task_group *, void *)
{
	return 0;
}

/* Depth first in children order: down on entry, up once a group's children are done. */
int walk_tg_tree_from(struct task_group *from, tg_visitor down, tg_visitor up, void *data)
{
	struct task_group *parent, *child;
	int ret;

	parent = from;

down:
	ret = (*down)(parent, data);
	if (ret)
		goto out;
	list_for_each_entry_rcu(child, &parent->children, siblings) {
		parent = child;
		goto down;

up:
		continue;
	}
	ret = (*up)(parent, data);
	if (ret || parent == from)
		goto out;

	child = parent;
	parent = parent->parent;
	if (parent)
		goto up;
out:
	return ret;
}

/* Called from sched_init(), before any task is forked. */
void init_root_task_group(void)
{
	int i;

	root_task_group.cfs_rq = root_cfs_rqs;
	root_task_group.se = root_ses;
	root_task_group.shares = ROOT_TASK_GROUP_LOAD;
	atomic_long_set(&root_task_group.load_avg, 0);
	init_cfs_bandwidth(&root_task_group.cfs_bandwidth);
	INIT_LIST_HEAD(&root_task_group.children);
	INIT_LIST_HEAD(&root_task_group.siblings);

	for_each_possible_cpu(i)
		init_tg_cfs_entry(&root_task_group, &cpu_rq(i)->cfs, nullptr, i, nullptr);

	task_group_cache = kmem_cache_create("task_group", sizeof(struct task_group), 0, 0, nullptr);
}

void sched_free_group(struct task_group *tg)
{
	free_fair_sched_group(tg);
	free_rt_sched_group(tg);
	autogroup_free(tg);
	kmem_cache_free(task_group_cache, tg);
}

struct task_group *sched_create_group(struct task_group *parent)
{
	auto *tg = static_cast<struct task_group *>(kmem_cache_zalloc(task_group_cache, GFP_KERNEL));
	if (!tg)
		return static_cast<struct task_group *>(ERR_PTR(-ENOMEM));

	if (!alloc_fair_sched_group(tg, parent) || !alloc_rt_sched_group(tg, parent)) {
		sched_free_group(tg);
		return static_cast<struct task_group *>(ERR_PTR(-ENOMEM));
	}
	return tg;
}

void sched_online_group(struct task_group *tg, struct task_group *parent)
{
	{
		SpinLockIrqSave guard{ task_group_lock };
		list_add_rcu(&tg->list, &task_groups);
		WARN_ON(!parent);
		tg->parent = parent;
		INIT_LIST_HEAD(&tg->children);
		list_add_rcu(&tg->siblings, &parent->children);
	}
	online_fair_sched_group(tg);
}

void sched_offline_group(struct task_group *tg)
{
	unregister_fair_sched_group(tg);

	SpinLockIrqSave guard{ task_group_lock };
	list_del_rcu(&tg->list);
	list_del_rcu(&tg->siblings);
}

void sched_destroy_group(struct task_group *tg)
{
	call_rcu(&tg->rcu, sched_free_group_rcu);
}

void sched_move_task(struct task_struct *tsk)
{
	unsigned long flags;
	struct rq *rq = task_rq_lock(tsk, &flags);

	update_rq_clock(rq);

	bool running = task_current(rq, tsk);
	bool queued = task_on_rq_queued(tsk);

	if (queued)
		dequeue_task(rq, tsk, DEQUEUE_SAVE | DEQUEUE_MOVE);
	if (unlikely(running))
		put_prev_task(rq, tsk);

	sched_change_group(tsk, TASK_MOVE_GROUP);

	if (queued)
		enqueue_task(rq, tsk, ENQUEUE_RESTORE | ENQUEUE_MOVE);
	if (unlikely(running))
		set_curr_task(rq, tsk);

	task_rq_unlock(rq, tsk, &flags);
}

int tg_set_cfs_bandwidth(struct task_group *tg, u64 period, u64 quota)
{
	return tg_change_cfs_bandwidth(tg, period, quota, KEEP_NONE);
}

int tg_set_cfs_quota(struct task_group *tg, long cfs_quota_us)
{
	u64 quota;

	if (cfs_quota_us < 0)
		quota = RUNTIME_INF;
	else if ((u64)cfs_quota_us > max_cfs_quota_period * 1000)
		return -EINVAL; /* beyond any sensible ratio; the product would wrap */
	else
		quota = (u64)cfs_quota_us * NSEC_PER_USEC_U;
	return tg_change_cfs_bandwidth(tg, 0, quota, KEEP_PERIOD);
}

long tg_get_cfs_quota(struct task_group *tg)
{
	if (tg->cfs_bandwidth.quota == RUNTIME_INF)
		return -1;
	return (long)(tg->cfs_bandwidth.quota / NSEC_PER_USEC_U);
}

int tg_set_cfs_period(struct task_group *tg, long cfs_period_us)
{
	if (cfs_period_us < 0)
		return -EINVAL;
	u64 period = (u64)cfs_period_us * NSEC_PER_USEC_U;
	return tg_change_cfs_bandwidth(tg, period, 0, KEEP_QUOTA);
}

long tg_get_cfs_period(struct task_group *tg)
{
	return (long)(tg->cfs_bandwidth.period / NSEC_PER_USEC_U);
}

} // extern "C"

struct cgroup_subsys cpu_cgrp_subsys = {
	.css_alloc = cpu_cgroup_css_alloc,
	.css_online = cpu_cgroup_css_online,
	.css_released = cpu_cgroup_css_released,
	.css_free = cpu_cgroup_css_free,
	.can_attach = cpu_cgroup_can_attach,
	.attach = cpu_cgroup_attach,
	.fork = cpu_cgroup_fork,
	.early_init = true,
	.legacy_cftypes = cpu_files,
};
