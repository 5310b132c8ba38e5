/*
 * Load balancing between CPUs: one pass over a scheduling domain gathers
 * per-group statistics, decides whether and how much weighted load to
 * move, picks the busiest group and run queue, and pulls fair tasks from
 * it to the calling CPU. When nothing can be pulled for long enough, the
 * busiest CPU's stopper thread pushes its running task away.
 *
 * A pass runs with no run-queue lock held at entry. It takes the busiest
 * queue's lock to detach tasks and then the destination's to attach them,
 * never both at once: in between a detached task is marked migrating and
 * nothing else touches it.
 */
#include <varno/types.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/spinlock.h>
#include <varno/stop_machine.h>
#include <varno/topology.h>
#include <varno/irqflags.h>
#include <uapi/varno/sched.h>
#include "sched.h"
#include "cfs.h"
#include "fair_lb.h"
#include "task_group.h"

extern "C" {
/* 0.1 s per online CPU; recomputed when CPUs come and go. */
unsigned long max_load_balance_interval = HZ / 10;
/* Tasks examined per pass at most. */
unsigned int sysctl_sched_nr_migrate = 8;
}

/* The lock is dropped after this many examined tasks, and again after as many more. */
static constexpr unsigned int sched_nr_migrate_break = 32;

/* Eligible source CPUs of the pass running on this CPU. */
DEFINE_PER_CPU(struct cpumask, load_balance_mask);

enum fbq_type { regular = 0, remote = 1, all = 2 };

enum group_type {
	group_other = 0,
	group_imbalanced = 1,
	group_overloaded = 2,
};

#define LB_FLAG_ALL_PINNED  0x01
#define LB_FLAG_NEED_BREAK  0x02
#define LB_FLAG_DST_PINNED  0x04
#define LB_FLAG_SOME_PINNED 0x08

struct lb_env {
	struct sched_domain *sd;
	struct rq *src_rq;
	int src_cpu;
	int dst_cpu;
	struct rq *dst_rq;
	struct cpumask *dst_grpmask;
	int new_dst_cpu;
	enum cpu_idle_type idle;
	long imbalance;
	struct cpumask *cpus;
	unsigned int flags;
	unsigned int loop;
	unsigned int loop_break;
	unsigned int loop_max;
	enum fbq_type fbq_type;
	struct list_head tasks;
};

struct sg_lb_stats {
	unsigned long avg_load;
	unsigned long group_load;
	unsigned long sum_weighted_load;
	unsigned long load_per_task;
	unsigned long group_capacity;
	unsigned long group_util;
	unsigned int sum_nr_running;
	unsigned int idle_cpus;
	unsigned int group_weight;
	enum group_type group_type;
	int group_no_capacity;
	unsigned int nr_numa_running;
	unsigned int nr_preferred_running;
};

struct sd_lb_stats {
	struct sched_group *busiest;
	struct sched_group *local;
	unsigned long total_load;
	unsigned long total_capacity;
	unsigned long avg_load;
	struct sg_lb_stats busiest_stat;
	struct sg_lb_stats local_stat;
};

static inline int group_first_cpu(struct sched_group *group)
{
	return (int)cpumask_first(sched_group_cpus(group));
}

static inline bool schedstats_on(void)
{
	return sched_schedstats_enabled > 0;
}

#define lb_stat_inc(field) do { if (schedstats_on()) (field)++; } while (0)
#define lb_stat_add(field, n) do { if (schedstats_on()) (field) += (n); } while (0)

/* NUMA balancing's opinion of the move: 1 hurts locality, 0 helps, -1 none (cache hotness decides). */
static inline int migrate_degrades_locality(struct task_struct *p, struct lb_env *env)
{
	return numa_migrate_degrades_locality(p, env->sd->flags, env->src_cpu, env->dst_cpu);
}


/* Ran recently enough that its cache footprint is probably still warm. */
static int task_hot(struct task_struct *p, struct lb_env *env)
{
	s64 delta;

	if (p->sched_class != &fair_sched_class)
		return 0;
	if (p->policy == SCHED_IDLE)
		return 0;
	/*
	 * A buddy is about to run again. Buddies are marked on the queue the
	 * entity is on: a task inside a group is its group queue's buddy, the
	 * root queue's is the group's entity.
	 */
	if (sched_feat(CACHE_HOT_BUDDY) && env->dst_rq->nr_running &&
	    (&p->se == p->se.cfs_rq->next || &p->se == p->se.cfs_rq->last))
		return 1;
	if ((int)sysctl_sched_migration_cost == -1)
		return 1;
	if (sysctl_sched_migration_cost == 0)
		return 0;
	delta = (s64)(rq_clock_task(env->src_rq) - p->se.exec_start);
	return delta < (s64)sysctl_sched_migration_cost;
}

static int can_migrate_task(struct task_struct *p, struct lb_env *env)
{
	int tsk_cache_hot;

	/* A task of a group throttled on either side must stay where it is. */
	if (throttled_lb_pair(task_group(p), env->src_cpu, env->dst_cpu))
		return 0;

	if (!cpumask_test_cpu(env->dst_cpu, tsk_cpus_allowed(p))) {
		int cpu;

		lb_stat_inc(p->se.statistics.nr_failed_migrations_affine);
		env->flags |= LB_FLAG_SOME_PINNED;

		/*
		 * Another CPU of the local group may take it: remember the
		 * first one, so the pass can retry there.
		 */
		if (!env->dst_grpmask || (env->flags & LB_FLAG_DST_PINNED))
			return 0;
		for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
			if (cpumask_test_cpu(cpu, tsk_cpus_allowed(p))) {
				env->flags |= LB_FLAG_DST_PINNED;
				env->new_dst_cpu = cpu;
				break;
			}
		}
		return 0;
	}

	env->flags &= ~LB_FLAG_ALL_PINNED;

	if (task_running(env->src_rq, p)) {
		lb_stat_inc(p->se.statistics.nr_failed_migrations_running);
		return 0;
	}

	tsk_cache_hot = migrate_degrades_locality(p, env);
	if (tsk_cache_hot == -1)
		tsk_cache_hot = task_hot(p, env);

	if (tsk_cache_hot <= 0 || env->sd->nr_balance_failed > env->sd->cache_nice_tries) {
		if (tsk_cache_hot == 1) {
			lb_stat_inc(env->sd->lb_hot_gained[env->idle]);
			lb_stat_inc(p->se.statistics.nr_forced_migrations);
		}
		return 1;
	}

	lb_stat_inc(p->se.statistics.nr_failed_migrations_hot);
	return 0;
}

/* Takes p off the source queue; it is ours (migrating) until attached. */
static void detach_task(struct task_struct *p, struct lb_env *env)
{
	p->on_rq = TASK_ON_RQ_MIGRATING;
	deactivate_task(env->src_rq, p, 0);
	set_task_cpu(p, env->dst_cpu);
}

/* The first task active balancing may push; the busiest queue is locked. */
static struct task_struct *detach_one_task(struct lb_env *env)
{
	struct task_struct *p, *n;

	list_for_each_entry_safe(p, n, &env->src_rq->cfs_tasks, se.group_node) {
		if (!can_migrate_task(p, env))
			continue;
		detach_task(p, env);
		lb_stat_inc(env->sd->lb_gained[env->idle]);
		return p;
	}
	return nullptr;
}

static int detach_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->src_rq->cfs_tasks;
	struct task_struct *p;
	unsigned long load;
	int detached = 0;

	if (env->imbalance <= 0)
		return 0;

	while (!list_empty(tasks)) {
		/* An idle destination takes nothing that would leave the source empty. */
		if (env->idle != CPU_NOT_IDLE && env->src_rq->nr_running <= 1)
			break;

		p = list_first_entry(tasks, struct task_struct, se.group_node);

		env->loop++;
		if (env->loop > env->loop_max)
			break;
		if (env->loop > env->loop_break) {
			env->loop_break += sched_nr_migrate_break;
			env->flags |= LB_FLAG_NEED_BREAK;
			break;
		}

		if (!can_migrate_task(p, env))
			goto next;

		load = task_h_load(p);
		if (sched_feat(LB_MIN) && load < 16 && !env->sd->nr_balance_failed)
			goto next;
		if ((long)(load / 2) > env->imbalance)
			goto next;

		detach_task(p, env);
		list_add(&p->se.group_node, &env->tasks);
		detached++;
		env->imbalance -= (long)load;

		/* New-idle balancing runs with preemption held off: one task is enough. */
		if (env->idle == CPU_NEWLY_IDLE)
			break;
		if (env->imbalance <= 0)
			break;
		continue;
next:
		list_move_tail(&p->se.group_node, tasks);
	}

	lb_stat_add(env->sd->lb_gained[env->idle], (unsigned int)detached);
	return detached;
}

extern "C" void attach_task(struct rq *rq, struct task_struct *p)
{
	BUG_ON(task_rq(p) != rq);
	activate_task(rq, p, 0);
	p->on_rq = TASK_ON_RQ_QUEUED;
	check_preempt_curr(rq, p, 0);
}

static void attach_one_task(struct rq *rq, struct task_struct *p)
{
	RawSpinLock guard{ rq->lock };
	attach_task(rq, p);
}

static void attach_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->tasks;
	struct task_struct *p;

	RawSpinLock guard{ env->dst_rq->lock };
	while (!list_empty(tasks)) {
		p = list_first_entry(tasks, struct task_struct, se.group_node);
		list_del_init(&p->se.group_node);
		attach_task(env->dst_rq, p);
	}
}

/* ---- capacities ------------------------------------------------------- */

/* What real-time, deadline and interrupt work leaves of the CPU, out of 1024. */
static unsigned long scale_rt_capacity(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	u64 total, used, age_stamp, avg;
	s64 delta;

	age_stamp = READ_ONCE(rq->age_stamp);
	avg = READ_ONCE(rq->rt_avg);
	delta = (s64)(rq_clock(rq) - age_stamp);
	if (delta < 0)
		delta = 0;

	total = (u64)sysctl_sched_time_avg * 1000000ULL / 2 + (u64)delta;
	used = avg / total;
	if (used < SCHED_CAPACITY_SCALE)
		return SCHED_CAPACITY_SCALE - used;
	return 1;
}

static unsigned long arch_scale_cpu_capacity(struct sched_domain *sd, int cpu)
{
	(void)cpu;
	if (sd && (sd->flags & SD_SHARED_CAPACITY) && sd->span_weight > 1)
		return sd->smt_gain / sd->span_weight;
	return SCHED_CAPACITY_SCALE;
}

static void update_cpu_capacity(struct sched_domain *sd, int cpu)
{
	unsigned long capacity = arch_scale_cpu_capacity(sd, cpu);
	struct sched_group *sdg = sd->groups;

	cpu_rq(cpu)->cpu_capacity_orig = capacity;
	capacity = capacity * scale_rt_capacity(cpu) / SCHED_CAPACITY_SCALE;
	if (!capacity)
		capacity = 1;
	cpu_rq(cpu)->cpu_capacity = capacity;
	sdg->sgc->capacity = (unsigned int)capacity;
}

static unsigned long clamp_interval(unsigned long interval)
{
	if (interval < 1)
		interval = 1;
	if (interval > max_load_balance_interval)
		interval = max_load_balance_interval;
	return interval;
}

extern "C" void update_group_capacity(struct sched_domain *sd, int cpu)
{
	struct sched_domain *child = sd->child;
	struct sched_group *group, *sdg = sd->groups;
	unsigned long capacity;

	sdg->sgc->next_update = jiffies + clamp_interval(msecs_to_jiffies(sd->balance_interval));

	if (!child) {
		update_cpu_capacity(sd, cpu);
		return;
	}

	capacity = 0;
	if (child->flags & SD_OVERLAPPING_GROUPS) {
		/* Overlapping groups: add up each CPU's own lowest-level group. */
		for_each_cpu(cpu, sched_group_cpus(sdg)) {
			struct sched_domain *lowest = rcu_dereference(cpu_rq(cpu)->sd);

			if (!lowest) {
				/* Not attached to domains yet: its own capacity. */
				capacity += capacity_of(cpu);
				continue;
			}
			capacity += lowest->groups->sgc->capacity;
		}
	} else {
		group = child->groups;
		do {
			capacity += group->sgc->capacity;
			group = group->next;
		} while (group != child->groups);
	}
	sdg->sgc->capacity = (unsigned int)capacity;
}

/* ---- statistics ------------------------------------------------------- */

static inline bool group_has_capacity(struct lb_env *env, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running < sgs->group_weight)
		return true;
	if (sgs->group_capacity * 100 > sgs->group_util * env->sd->imbalance_pct)
		return true;
	return false;
}

static inline bool group_is_overloaded(struct lb_env *env, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running <= sgs->group_weight)
		return false;
	if (sgs->group_capacity * 100 < sgs->group_util * env->sd->imbalance_pct)
		return true;
	return false;
}

static inline enum group_type group_classify(struct sched_group *group, struct sg_lb_stats *sgs)
{
	if (sgs->group_no_capacity)
		return group_overloaded;
	if (group->sgc->imbalance)
		return group_imbalanced;
	return group_other;
}

static inline int get_sd_load_idx(struct sched_domain *sd, enum cpu_idle_type idle)
{
	switch (idle) {
	case CPU_NOT_IDLE:
		return (int)sd->busy_idx;
	case CPU_NEWLY_IDLE:
		return (int)sd->newidle_idx;
	default:
		return (int)sd->idle_idx;
	}
}

static void update_sg_lb_stats(struct lb_env *env, struct sched_group *group, int load_idx,
			       int local_group, struct sg_lb_stats *sgs, bool *overload)
{
	unsigned long load;
	int i;

	*sgs = {};

	for_each_cpu_and(i, sched_group_cpus(group), env->cpus) {
		struct rq *rq = cpu_rq(i);
		unsigned long util;

		load = local_group ? target_load(i, load_idx) : source_load(i, load_idx);
		sgs->group_load += load;
		util = rq->cfs.avg.util_avg;
		sgs->group_util += util < capacity_orig_of(i) ? util : capacity_orig_of(i);
		sgs->sum_nr_running += rq->cfs.h_nr_running;
		if (rq->nr_running > 1)
			*overload = true;
		sgs->nr_numa_running += rq->nr_numa_running;
		sgs->nr_preferred_running += rq->nr_preferred_running;
		sgs->sum_weighted_load += weighted_cpuload(i);
		if (!rq->nr_running && idle_cpu(i))
			sgs->idle_cpus++;
	}

	sgs->group_capacity = group->sgc->capacity;
	sgs->avg_load = sgs->group_load * SCHED_CAPACITY_SCALE / sgs->group_capacity;
	if (sgs->sum_nr_running)
		sgs->load_per_task = sgs->sum_weighted_load / sgs->sum_nr_running;
	sgs->group_weight = group->group_weight;
	sgs->group_no_capacity = group_is_overloaded(env, sgs);
	sgs->group_type = group_classify(group, sgs);
}

static bool update_sd_pick_busiest(struct lb_env *env, struct sd_lb_stats *sds,
				   struct sched_group *sg, struct sg_lb_stats *sgs)
{
	struct sg_lb_stats *busiest = &sds->busiest_stat;

	if (sgs->group_type > busiest->group_type)
		return true;
	if (sgs->group_type < busiest->group_type)
		return false;
	if (sgs->avg_load <= busiest->avg_load)
		return false;

	if (!(env->sd->flags & SD_PACK_ASYM) || env->idle == CPU_NOT_IDLE)
		return true;

	/* Asymmetric packing: work moves from the highest-numbered CPUs first. */
	if (sgs->sum_nr_running && env->dst_cpu < group_first_cpu(sg)) {
		if (!sds->busiest)
			return true;
		if (group_first_cpu(sds->busiest) < group_first_cpu(sg))
			return true;
	}
	return false;
}

static inline enum fbq_type fbq_classify_group(struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running > sgs->nr_numa_running)
		return regular;
	if (sgs->sum_nr_running > sgs->nr_preferred_running)
		return remote;
	return all;
}

static inline enum fbq_type fbq_classify_rq(struct rq *rq)
{
	if (rq->nr_running > rq->nr_numa_running)
		return regular;
	if (rq->nr_running > rq->nr_preferred_running)
		return remote;
	return all;
}

static void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sched_domain *child = env->sd->child;
	struct sched_group *sg = env->sd->groups;
	struct sg_lb_stats tmp_sgs;
	int load_idx;
	bool prefer_sibling = child && (child->flags & SD_SPREAD_SIBLINGS);
	bool overload = false;

	load_idx = get_sd_load_idx(env->sd, env->idle);

	do {
		struct sg_lb_stats *sgs = &tmp_sgs;
		int local_group = cpumask_test_cpu(env->dst_cpu, sched_group_cpus(sg));

		if (local_group) {
			sds->local = sg;
			sgs = &sds->local_stat;
			if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->sgc->next_update))
				update_group_capacity(env->sd, env->dst_cpu);
		}

		update_sg_lb_stats(env, sg, load_idx, local_group, sgs, &overload);

		if (!local_group) {
			/*
			 * With siblings preferred, a group running more than one
			 * task is treated as full while the local group has
			 * room: its surplus moves over.
			 */
			if (prefer_sibling && sds->local && group_has_capacity(env, &sds->local_stat) &&
			    sgs->sum_nr_running > 1) {
				sgs->group_no_capacity = 1;
				sgs->group_type = group_classify(sg, sgs);
			}
			if (update_sd_pick_busiest(env, sds, sg, sgs)) {
				sds->busiest = sg;
				sds->busiest_stat = *sgs;
			}
		}

		sds->total_load += sgs->group_load;
		sds->total_capacity += sgs->group_capacity;
		sg = sg->next;
	} while (sg != env->sd->groups);

	if (env->sd->flags & SD_NUMA_LEVEL)
		env->fbq_type = fbq_classify_group(&sds->busiest_stat);

	if (!env->sd->parent) {
		/* The top level tells new-idle balancing whether anything is overloaded. */
		if (env->dst_rq->rd->overload != overload)
			env->dst_rq->rd->overload = overload;
	}
}

static int check_asym_packing(struct lb_env *env, struct sd_lb_stats *sds)
{
	int busiest_cpu;

	if (!(env->sd->flags & SD_PACK_ASYM))
		return 0;
	if (env->idle == CPU_NOT_IDLE)
		return 0;
	if (!sds->busiest)
		return 0;
	busiest_cpu = group_first_cpu(sds->busiest);
	if (env->dst_cpu > busiest_cpu)
		return 0;

	env->imbalance = (long)((sds->busiest_stat.avg_load * sds->busiest_stat.group_capacity +
				 SCHED_CAPACITY_SCALE / 2) / SCHED_CAPACITY_SCALE);
	return 1;
}

static void fix_small_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
	unsigned long tmp, capa_now = 0, capa_move = 0;
	unsigned int imbn = 2;
	unsigned long scaled_busy_load_per_task;
	struct sg_lb_stats *local = &sds->local_stat;
	struct sg_lb_stats *busiest = &sds->busiest_stat;

	if (!local->sum_nr_running)
		local->load_per_task = cpu_avg_load_per_task(env->dst_cpu);
	else if (busiest->load_per_task > local->load_per_task)
		imbn = 1;

	scaled_busy_load_per_task = busiest->load_per_task * SCHED_CAPACITY_SCALE / busiest->group_capacity;

	if (busiest->avg_load + scaled_busy_load_per_task >=
	    local->avg_load + scaled_busy_load_per_task * imbn) {
		env->imbalance = (long)busiest->load_per_task;
		return;
	}

	/* Would moving one task raise the throughput of the two groups? */
	capa_now += busiest->group_capacity * min(busiest->load_per_task, busiest->avg_load);
	capa_now += local->group_capacity * min(local->load_per_task, local->avg_load);
	capa_now /= SCHED_CAPACITY_SCALE;

	if (busiest->avg_load > scaled_busy_load_per_task)
		capa_move += busiest->group_capacity *
			     min(busiest->load_per_task, busiest->avg_load - scaled_busy_load_per_task);

	if (busiest->avg_load * busiest->group_capacity < busiest->load_per_task * SCHED_CAPACITY_SCALE)
		tmp = busiest->avg_load * busiest->group_capacity / local->group_capacity;
	else
		tmp = busiest->load_per_task * SCHED_CAPACITY_SCALE / local->group_capacity;
	capa_move += local->group_capacity * min(local->load_per_task, local->avg_load + tmp);
	capa_move /= SCHED_CAPACITY_SCALE;

	if (capa_move > capa_now)
		env->imbalance = (long)busiest->load_per_task;
}

static void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
	unsigned long max_pull, load_above_capacity = ~0UL;
	struct sg_lb_stats *local = &sds->local_stat;
	struct sg_lb_stats *busiest = &sds->busiest_stat;

	if (busiest->group_type == group_imbalanced) {
		/* Affinity skews the figures: do not count on more than the average per task. */
		busiest->load_per_task = min(busiest->load_per_task, sds->avg_load);
	}

	if (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load) {
		env->imbalance = 0;
		fix_small_imbalance(env, sds);
		return;
	}

	if (busiest->group_type == group_overloaded && local->group_type == group_overloaded) {
		load_above_capacity = (unsigned long)busiest->sum_nr_running * SCHED_CAPACITY_SCALE;
		if (load_above_capacity > busiest->group_capacity) {
			load_above_capacity -= busiest->group_capacity;
			load_above_capacity *= SCHED_CAPACITY_SCALE;
			load_above_capacity /= busiest->group_capacity;
		} else {
			load_above_capacity = ~0UL;
		}
	}

	max_pull = min(busiest->avg_load - sds->avg_load, load_above_capacity);
	env->imbalance = (long)(min(max_pull * busiest->group_capacity,
				    (sds->avg_load - local->avg_load) * local->group_capacity) /
				SCHED_CAPACITY_SCALE);

	if ((unsigned long)env->imbalance < busiest->load_per_task)
		fix_small_imbalance(env, sds);
}

static struct sched_group *find_busiest_group(struct lb_env *env)
{
	struct sg_lb_stats *local, *busiest;
	struct sd_lb_stats sds = {};

	update_sd_lb_stats(env, &sds);
	local = &sds.local_stat;
	busiest = &sds.busiest_stat;

	if (check_asym_packing(env, &sds))
		return sds.busiest;

	if (!sds.busiest || busiest->sum_nr_running == 0)
		goto out_balanced;

	sds.avg_load = SCHED_CAPACITY_SCALE * sds.total_load / sds.total_capacity;

	if (busiest->group_type == group_imbalanced)
		goto force_balance;
	if (env->idle == CPU_NEWLY_IDLE && group_has_capacity(env, local) && busiest->group_no_capacity)
		goto force_balance;

	if (local->avg_load >= busiest->avg_load)
		goto out_balanced;
	if (local->avg_load >= sds.avg_load)
		goto out_balanced;

	if (env->idle == CPU_IDLE) {
		/* Idle CPUs even out by count unless the busiest group is overloaded. */
		if (busiest->group_type != group_overloaded && local->idle_cpus <= busiest->idle_cpus + 1)
			goto out_balanced;
	} else {
		if (100 * busiest->avg_load <= env->sd->imbalance_pct * local->avg_load)
			goto out_balanced;
	}

force_balance:
	calculate_imbalance(env, &sds);
	return sds.busiest;

out_balanced:
	env->imbalance = 0;
	return nullptr;
}

static struct rq *find_busiest_queue(struct lb_env *env, struct sched_group *group)
{
	struct rq *busiest = nullptr;
	unsigned long busiest_load = 0, busiest_capacity = 1;
	int i;

	for_each_cpu_and(i, sched_group_cpus(group), env->cpus) {
		struct rq *rq = cpu_rq(i);
		unsigned long capacity, wl;

		if (fbq_classify_rq(rq) > env->fbq_type)
			continue;

		capacity = capacity_of(i);
		wl = weighted_cpuload(i);

		/* A lone task heavier than the imbalance would only move the imbalance. */
		if (rq->nr_running == 1 && wl > (unsigned long)env->imbalance &&
		    !check_cpu_capacity(rq, env->sd))
			continue;

		if (wl * busiest_capacity > busiest_load * capacity) {
			busiest_load = wl;
			busiest_capacity = capacity;
			busiest = rq;
		}
	}
	return busiest;
}

static int need_active_balance(struct lb_env *env)
{
	struct sched_domain *sd = env->sd;

	if (env->idle == CPU_NEWLY_IDLE && (sd->flags & SD_PACK_ASYM) && env->src_cpu > env->dst_cpu)
		return 1;

	/* A lone task on a CPU squeezed by other classes moves to a roomier one. */
	if (env->idle != CPU_NOT_IDLE && env->src_rq->cfs.h_nr_running == 1 &&
	    check_cpu_capacity(env->src_rq, sd) &&
	    capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_of(env->dst_cpu) * 100)
		return 1;

	return sd->nr_balance_failed > sd->cache_nice_tries + 2;
}

/* Only one CPU of the local group balances a domain: the first idle one, else the balance CPU. */
static int should_we_balance(struct lb_env *env)
{
	struct sched_group *sg = env->sd->groups;
	int cpu, balance_cpu = -1;

	if (env->idle == CPU_NEWLY_IDLE)
		return 1;

	for_each_cpu_and(cpu, sched_group_cpus(sg), env->cpus) {
		if (!cpumask_test_cpu(cpu, sched_group_mask(sg)) || !idle_cpu(cpu))
			continue;
		balance_cpu = cpu;
		break;
	}
	if (balance_cpu == -1)
		balance_cpu = group_balance_cpu(sg);

	return balance_cpu == env->dst_cpu;
}

/*
 * Back off: double the domain's balance interval while it is below limit.
 * The interval is 32 bits of milliseconds and the limits are tunables of
 * any size: it saturates rather than wrapping to 0, which would balance
 * every tick from then on.
 */
static void double_balance_interval(struct sched_domain *sd, unsigned long limit)
{
	unsigned long doubled = 2UL * sd->balance_interval;

	if (sd->balance_interval < limit)
		sd->balance_interval = doubled > UINT_MAX ? UINT_MAX : (unsigned int)doubled;
}

extern "C" int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd,
			    enum cpu_idle_type idle, int *continue_balancing)
{
	int ld_moved, cur_ld_moved, active_balance = 0;
	struct sched_domain *sd_parent = sd->parent;
	struct sched_group *group;
	struct rq *busiest;
	unsigned long flags;
	struct cpumask *cpus = this_cpu_ptr(&load_balance_mask);

	struct lb_env env = {};
	env.sd = sd;
	env.dst_cpu = this_cpu;
	env.dst_rq = this_rq;
	env.dst_grpmask = idle == CPU_NEWLY_IDLE ? nullptr : sched_group_cpus(sd->groups);
	env.idle = idle;
	env.loop_break = sched_nr_migrate_break;
	env.cpus = cpus;
	env.fbq_type = all;
	INIT_LIST_HEAD(&env.tasks);

	/* Sources are the domain's active CPUs: no other CPU can give this pass anything. */
	cpumask_and(cpus, sched_domain_span(sd), cpu_active_mask);

	lb_stat_inc(sd->lb_count[idle]);

redo:
	if (!should_we_balance(&env)) {
		*continue_balancing = 0;
		goto out_balanced;
	}

	group = find_busiest_group(&env);
	if (!group) {
		lb_stat_inc(sd->lb_nobusyg[idle]);
		goto out_balanced;
	}

	busiest = find_busiest_queue(&env, group);
	if (!busiest) {
		lb_stat_inc(sd->lb_nobusyq[idle]);
		goto out_balanced;
	}

	BUG_ON(busiest == env.dst_rq);

	lb_stat_add(sd->lb_imbalance[idle], (unsigned int)env.imbalance);

	env.src_cpu = cpu_of(busiest);
	env.src_rq = busiest;

	ld_moved = 0;
	if (busiest->nr_running > 1) {
		env.flags |= LB_FLAG_ALL_PINNED;
		env.loop_max = min(sysctl_sched_nr_migrate, busiest->nr_running);

more_balance:
		raw_spin_lock_irqsave(&busiest->lock, flags);
		update_rq_clock(busiest);
		cur_ld_moved = detach_tasks(&env);
		raw_spin_unlock(&busiest->lock);

		if (cur_ld_moved) {
			attach_tasks(&env);
			ld_moved += cur_ld_moved;
		}
		local_irq_restore(flags);

		if (env.flags & LB_FLAG_NEED_BREAK) {
			env.flags &= ~LB_FLAG_NEED_BREAK;
			goto more_balance;
		}

		/*
		 * Tasks kept by affinity could go to another CPU of the
		 * local group: retry with that one as the destination.
		 */
		if ((env.flags & LB_FLAG_DST_PINNED) && env.imbalance > 0) {
			cpumask_clear_cpu(env.dst_cpu, env.cpus);
			env.dst_rq = cpu_rq(env.new_dst_cpu);
			env.dst_cpu = env.new_dst_cpu;
			env.flags &= ~LB_FLAG_DST_PINNED;
			env.loop = 0;
			env.loop_break = sched_nr_migrate_break;
			goto more_balance;
		}

		/* Affinity kept this level from balancing: the parent sees the group as imbalanced. */
		if (sd_parent && (env.flags & LB_FLAG_SOME_PINNED) && env.imbalance > 0)
			sd_parent->groups->sgc->imbalance = 1;

		if (unlikely(env.flags & LB_FLAG_ALL_PINNED)) {
			cpumask_clear_cpu(cpu_of(busiest), cpus);
			/*
			 * Retry only while a source outside the local group is
			 * left: the local group's CPUs (the destination among
			 * them) never are one, and were they counted the pass
			 * would always retry and end as balanced, never as
			 * all-pinned.
			 */
			if (!cpumask_subset(cpus, sched_group_cpus(sd->groups))) {
				env.loop = 0;
				env.loop_break = sched_nr_migrate_break;
				goto redo;
			}
			goto out_all_pinned;
		}
	}

	if (!ld_moved) {
		lb_stat_inc(sd->lb_failed[idle]);
		if (idle != CPU_NEWLY_IDLE)
			sd->nr_balance_failed++;

		if (need_active_balance(&env)) {
			raw_spin_lock_irqsave(&busiest->lock, flags);

			/* The running task must be able to run here at all. */
			if (!cpumask_test_cpu(this_cpu, tsk_cpus_allowed(busiest->curr))) {
				raw_spin_unlock_irqrestore(&busiest->lock, flags);
				env.flags |= LB_FLAG_ALL_PINNED;
				goto out_one_pinned;
			}

			if (!busiest->active_balance) {
				busiest->active_balance = 1;
				busiest->push_cpu = this_cpu;
				active_balance = 1;
			}
			raw_spin_unlock_irqrestore(&busiest->lock, flags);

			if (active_balance)
				stop_one_cpu_nowait(cpu_of(busiest), active_load_balance_cpu_stop, busiest,
						    &busiest->active_balance_work);

			/* The next pass may move cache-hot tasks. */
			sd->nr_balance_failed = sd->cache_nice_tries + 1;
		}
	} else {
		sd->nr_balance_failed = 0;
	}

	if (likely(!active_balance)) {
		sd->balance_interval = (unsigned int)sd->min_interval;
	} else {
		/* Give the pushed task time to settle before trying again. */
		double_balance_interval(sd, sd->max_interval);
	}
	return ld_moved;

out_balanced:
	if (sd_parent) {
		int *group_imbalance = &sd_parent->groups->sgc->imbalance;

		if (*group_imbalance)
			*group_imbalance = 0;
	}

out_all_pinned:
	lb_stat_inc(sd->lb_balanced[idle]);
	sd->nr_balance_failed = 0;

out_one_pinned:
	/* Everything pinned: back off up to 512 ms even past the domain's maximum. */
	double_balance_interval(sd, (env.flags & LB_FLAG_ALL_PINNED) ? max(sd->max_interval, 512UL)
								      : sd->max_interval);
	return 0;
}

/*
 * Runs in the stopper thread of the busiest CPU, which thereby is not
 * running the task it pushes: move the first task that may go to the CPU
 * that asked.
 */
extern "C" int active_load_balance_cpu_stop(void *data)
{
	struct rq *busiest_rq = static_cast<struct rq *>(data);
	int busiest_cpu = cpu_of(busiest_rq);
	int target_cpu = busiest_rq->push_cpu;
	struct rq *target_rq = cpu_rq(target_cpu);
	struct sched_domain *sd;
	struct task_struct *p = nullptr;

	raw_spin_lock_irq(&busiest_rq->lock);

	if (unlikely(busiest_cpu != smp_processor_id() || !busiest_rq->active_balance))
		goto out_unlock;
	if (busiest_rq->nr_running <= 1)
		goto out_unlock;

	BUG_ON(busiest_rq == target_rq);

	rcu_read_lock();
	for_each_domain(target_cpu, sd) {
		if ((sd->flags & SD_LOAD_BALANCE) && cpumask_test_cpu(busiest_cpu, sched_domain_span(sd)))
			break;
	}

	if (likely(sd)) {
		struct lb_env env = {};
		env.sd = sd;
		env.dst_cpu = target_cpu;
		env.dst_rq = target_rq;
		env.src_cpu = busiest_rq->cpu;
		env.src_rq = busiest_rq;
		env.idle = CPU_IDLE;
		INIT_LIST_HEAD(&env.tasks);

		lb_stat_inc(sd->alb_count);
		update_rq_clock(busiest_rq);

		p = detach_one_task(&env);
		if (p) {
			lb_stat_inc(sd->alb_pushed);
			sd->nr_balance_failed = 0;
		} else {
			lb_stat_inc(sd->alb_failed);
		}
	}
	rcu_read_unlock();
out_unlock:
	busiest_rq->active_balance = 0;
	raw_spin_unlock(&busiest_rq->lock);

	if (p)
		attach_one_task(target_rq, p);

	local_irq_enable();
	return 0;
}
