/*
 * Where a fair task runs next: on a wake-up, the waker's CPU or the
 * wakee's previous one (wake-affine), then an idle CPU sharing that CPU's
 * last-level cache; on fork and exec, the least loaded group and CPU found
 * by descending the scheduling domains.
 *
 * Everything here runs with preemption off and under RCU for the domain
 * pointers but without any run-queue lock: loads, idle states and hints
 * are racy snapshots, which is all placement needs.
 */
#include <varno/cpuidle.h>
#include <varno/types.h>
#include <varno/cpumask.h>
#include <varno/jiffies.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/topology.h>
#include "sched.h"
#include "cfs.h"
#include "fair_lb.h"
#include "task_group.h"

#ifndef WF_SYNC
#define WF_SYNC 0x01
#endif

/* Scratch set of the idle-core search; used with preemption off. */
DEFINE_PER_CPU(struct cpumask, select_idle_mask);

/* ---- wake-up pattern tracking ------------------------------------------- */

/* Run by the waker: counts how often it switches between wakees. */
static void record_wakee(struct task_struct *p)
{
	struct task_struct *waker = current;

	if (time_after(jiffies, waker->wakee_flip_decay_ts + HZ)) {
		waker->wakee_flips >>= 1;
		waker->wakee_flip_decay_ts = jiffies;
	}
	if (waker->last_wakee != p) {
		waker->last_wakee = p;
		waker->wakee_flips++;
	}
}

/*
 * One waker feeding many wakees (and those wakees switching partners
 * themselves) would pile them all onto the waker's cache domain: spread
 * them instead.
 */
static int wake_wide(struct task_struct *p)
{
	unsigned int master = current->wakee_flips;
	unsigned int slave = p->wakee_flips;
	unsigned int factor = (unsigned int)this_cpu_read(sd_llc_size);

	if (master < slave) {
		unsigned int t = master;
		master = slave;
		slave = t;
	}
	if (slave < factor || master < slave * factor)
		return 0;
	return 1;
}

/* The task would not fit the smaller of two CPUs of clearly different capacity. */
static int wake_cap(struct task_struct *p, int cpu, int prev_cpu)
{
	unsigned long min_cap = capacity_orig_of(prev_cpu);
	unsigned long max_cap = cpu_rq(cpu)->rd->max_cpu_capacity;

	if (capacity_orig_of(cpu) < min_cap)
		min_cap = capacity_orig_of(cpu);
	if (max_cap - min_cap < max_cap >> 3)
		return 0;
	return min_cap * 1024 < p->se.avg.util_avg * capacity_margin;
}

/* ---- wake-affine --------------------------------------------------------- */

/*
 * The change of cpu's root-level weight when wl joins the group's queue on
 * cpu and wg the group's total. At the root a weight change is seen as it
 * is; inside a group it changes the group entity's share of the group's
 * weight, and that change is what the next level up sees.
 */
extern "C" long effective_load(struct task_group *tg, int cpu, long wl, long wg)
{
	if (!tg || !tg->parent)
		return wl;

	for (struct sched_entity *se = tg->se[cpu]; se; se = se->parent) {
		struct cfs_rq *cfs_rq = se->my_q;
		long w = (long)cfs_rq->avg.load_avg;
		struct task_group *gtg = cfs_rq->tg;

		/* The group's weight, with this CPU's stale part replaced by what it queues now. */
		long W = wg + atomic_long_read(&gtg->load_avg) - (long)cfs_rq->tg_load_avg_contrib + w;
		w += wl;

		if (W > 0 && w < W)
			wl = (w * (long)scale_load_down(gtg->shares)) / W;
		else
			wl = (long)scale_load_down(gtg->shares);
		if (wl < (long)MIN_SHARES)
			wl = (long)MIN_SHARES;

		wl -= (long)se->avg.load_avg;
		/* Above the first level only the entity's weight changes, not the group's total. */
		wg = 0;
	}
	return wl;
}

static int wake_affine(struct sched_domain *sd, struct task_struct *p, int prev_cpu, int sync)
{
	int idx = (int)sd->wake_idx;
	int this_cpu = smp_processor_id();
	s64 load = (s64)source_load(prev_cpu, idx);
	s64 this_load = (s64)target_load(this_cpu, idx);
	s64 this_eff_load, prev_eff_load;
	long weight;

	if (sync) {
		/* The waker is about to sleep: its load leaves this CPU. */
		weight = (long)current->se.avg.load_avg;
		this_load += effective_load(current->sched_task_group, this_cpu, -weight, -weight);
		load += effective_load(current->sched_task_group, prev_cpu, 0, -weight);
	}

	weight = (long)p->se.avg.load_avg;
	this_eff_load = 100 * (s64)capacity_of(prev_cpu);
	prev_eff_load = (100 + ((s64)sd->imbalance_pct - 100) / 2) * (s64)capacity_of(this_cpu);

	if (this_load > 0) {
		this_eff_load *= this_load + effective_load(p->sched_task_group, this_cpu, weight, weight);
		prev_eff_load *= load + effective_load(p->sched_task_group, prev_cpu, 0, weight);
	}

	if (sched_schedstats_enabled > 0)
		p->se.statistics.nr_wakeups_affine_attempts++;
	if (this_eff_load > prev_eff_load)
		return 0;
	if (sched_schedstats_enabled > 0) {
		sd->ttwu_move_affine++;
		p->se.statistics.nr_wakeups_affine++;
	}
	return 1;
}

/* ---- idle CPUs in a cache domain ----------------------------------------- */

static inline void set_idle_cores(int cpu, int val)
{
	struct sched_domain_shared *sds = rcu_dereference(per_cpu(sd_llc_shared, cpu));

	if (sds)
		WRITE_ONCE(sds->has_idle_cores, val);
}

static inline bool test_idle_cores(int cpu, bool def)
{
	struct sched_domain_shared *sds = rcu_dereference(per_cpu(sd_llc_shared, cpu));

	if (sds)
		return READ_ONCE(sds->has_idle_cores);
	return def;
}

/* Called when the idle task is picked: note a fully idle core for wake-ups. */
extern "C" void update_idle_core(struct rq *rq)
{
	int core = cpu_of(rq);
	int cpu;

	rcu_read_lock();
	if (test_idle_cores(core, true))
		goto unlock;
	for_each_cpu(cpu, cpu_smt_mask(core)) {
		if (cpu == core)
			continue;
		if (!idle_cpu(cpu))
			goto unlock;
	}
	set_idle_cores(core, 1);
unlock:
	rcu_read_unlock();
}

static int select_idle_core(struct task_struct *p, struct sched_domain *sd, int target)
{
	struct cpumask *cpus = this_cpu_ptr(&select_idle_mask);
	int core, cpu;

	if (!test_idle_cores(target, false))
		return -1;

	cpumask_and(cpus, sched_domain_span(sd), tsk_cpus_allowed(p));
	for_each_cpu_wrap(core, cpus, target) {
		bool idle = true;

		for_each_cpu(cpu, cpu_smt_mask(core)) {
			cpumask_clear_cpu(cpu, cpus);
			if (!idle_cpu(cpu))
				idle = false;
		}
		if (idle)
			return core;
	}
	/* None found: stop searching until a core goes fully idle again. */
	set_idle_cores(target, 0);
	return -1;
}

static int select_idle_smt(struct task_struct *p, struct sched_domain *sd, int target)
{
	int cpu;

	(void)sd;
	for_each_cpu(cpu, cpu_smt_mask(target)) {
		if (!cpumask_test_cpu(cpu, tsk_cpus_allowed(p)))
			continue;
		if (idle_cpu(cpu))
			return cpu;
	}
	return -1;
}

static int select_idle_cpu(struct task_struct *p, struct sched_domain *sd, int target)
{
	struct sched_domain *this_sd = rcu_dereference(*this_cpu_ptr(&sd_llc));
	u64 avg_cost, avg_idle, time;
	int cpu;

	if (!this_sd)
		return -1;
	avg_cost = this_sd->avg_scan_cost;
	avg_idle = this_rq()->avg_idle;

	/* Do not scan longer than this CPU is expected to stay idle. */
	if (sched_feat(SIS_AVG_CPU) && avg_idle / 512 < avg_cost)
		return -1;

	time = local_clock();
	for_each_cpu_wrap(cpu, sched_domain_span(sd), target) {
		if (!cpumask_test_cpu(cpu, tsk_cpus_allowed(p)))
			continue;
		if (idle_cpu(cpu))
			break;
	}
	time = local_clock() - time;
	this_sd->avg_scan_cost = (u64)((s64)this_sd->avg_scan_cost +
				       ((s64)time - (s64)this_sd->avg_scan_cost) / 8);
	return cpu;
}

extern "C" int select_idle_sibling(struct task_struct *p, int prev, int target)
{
	struct sched_domain *sd;
	int i;

	if (idle_cpu(target))
		return target;
	if (prev != target && cpus_share_cache(prev, target) && idle_cpu(prev))
		return prev;

	sd = rcu_dereference(per_cpu(sd_llc, target));
	if (!sd)
		return target;

	i = select_idle_core(p, sd, target);
	if ((unsigned int)i < nr_cpumask_bits)
		return i;
	i = select_idle_cpu(p, sd, target);
	if ((unsigned int)i < nr_cpumask_bits)
		return i;
	i = select_idle_smt(p, sd, target);
	if ((unsigned int)i < nr_cpumask_bits)
		return i;
	return target;
}

/* ---- fork and exec placement --------------------------------------------- */

static struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p,
					     int this_cpu, int sd_flag)
{
	struct sched_group *idlest = nullptr, *group = sd->groups;
	unsigned long min_load = ~0UL, this_load = 0;
	int load_idx = (int)sd->forkexec_idx;
	unsigned long imbalance = 100 + (sd->imbalance_pct - 100) / 2;

	if (sd_flag & SD_BALANCE_WAKE)
		load_idx = (int)sd->wake_idx;

	do {
		unsigned long load, avg_load;
		bool local_group;
		int i;

		if (!cpumask_intersects(sched_group_cpus(group), tsk_cpus_allowed(p)))
			continue;

		local_group = cpumask_test_cpu(this_cpu, sched_group_cpus(group));
		avg_load = 0;
		for_each_cpu(i, sched_group_cpus(group)) {
			load = local_group ? source_load(i, load_idx) : target_load(i, load_idx);
			avg_load += load;
		}
		avg_load = avg_load * SCHED_CAPACITY_SCALE / group->sgc->capacity;

		if (local_group) {
			this_load = avg_load;
		} else if (avg_load < min_load) {
			min_load = avg_load;
			idlest = group;
		}
	} while (group = group->next, group != sd->groups);

	if (!idlest || 100 * this_load < imbalance * min_load)
		return nullptr;
	return idlest;
}

static int find_idlest_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
	unsigned long load, min_load = ~0UL;
	unsigned int min_exit_latency = UINT_MAX;
	u64 latest_idle_timestamp = 0;
	int least_loaded_cpu = this_cpu;
	int shallowest_idle_cpu = -1;
	int i;

	if (group->group_weight == 1)
		return cpumask_first(sched_group_cpus(group));

	for_each_cpu(i, sched_group_cpus(group)) {
		if (!cpumask_test_cpu(i, tsk_cpus_allowed(p)))
			continue;
		if (idle_cpu(i)) {
			struct rq *rq = cpu_rq(i);
			struct cpuidle_state *idle = idle_cpu_state(rq);

			/*
			 * The shallowest idle state wakes soonest; among equals
			 * (or without idle states) the processor idle the shortest
			 * has the warmest cache.
			 */
			if (idle && idle->exit_latency < min_exit_latency) {
				min_exit_latency = idle->exit_latency;
				latest_idle_timestamp = rq->idle_stamp;
				shallowest_idle_cpu = i;
			} else if ((!idle || idle->exit_latency == min_exit_latency) &&
				   rq->idle_stamp > latest_idle_timestamp) {
				latest_idle_timestamp = rq->idle_stamp;
				shallowest_idle_cpu = i;
			}
		} else if (shallowest_idle_cpu == -1) {
			load = weighted_cpuload(i);
			if (load < min_load || (load == min_load && i == this_cpu)) {
				min_load = load;
				least_loaded_cpu = i;
			}
		}
	}
	return shallowest_idle_cpu != -1 ? shallowest_idle_cpu : least_loaded_cpu;
}

/* ---- the class's select_task_rq ------------------------------------------ */

extern "C" int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags)
{
	struct sched_domain *tmp, *affine_sd = nullptr, *sd = nullptr;
	int cpu = smp_processor_id();
	int new_cpu = prev_cpu;
	int want_affine = 0;
	int sync = wake_flags & WF_SYNC;

	if (sd_flag & SD_BALANCE_WAKE) {
		record_wakee(p);
		want_affine = !wake_wide(p) && !wake_cap(p, cpu, prev_cpu) &&
			      cpumask_test_cpu(cpu, tsk_cpus_allowed(p));
	}

	rcu_read_lock();
	for_each_domain(cpu, tmp) {
		if (!(tmp->flags & SD_LOAD_BALANCE))
			break;
		/* Both CPUs in one domain that allows affine wake-ups: choose between them. */
		if (want_affine && (tmp->flags & SD_AFFINE_WAKEUP) &&
		    cpumask_test_cpu(prev_cpu, sched_domain_span(tmp))) {
			affine_sd = tmp;
			break;
		}
		if (tmp->flags & sd_flag)
			sd = tmp;
		else if (!want_affine)
			break;
	}

	if (affine_sd) {
		sd = nullptr;
		if (cpu != prev_cpu && wake_affine(affine_sd, p, prev_cpu, sync))
			new_cpu = cpu;
	}

	if (!sd) {
		if (sd_flag & SD_BALANCE_WAKE)
			new_cpu = select_idle_sibling(p, prev_cpu, new_cpu);
	} else {
		while (sd) {
			struct sched_group *group;
			unsigned int weight;

			if (!(sd->flags & sd_flag)) {
				sd = sd->child;
				continue;
			}
			group = find_idlest_group(sd, p, cpu, sd_flag);
			if (!group) {
				sd = sd->child;
				continue;
			}
			new_cpu = find_idlest_cpu(group, p, cpu);
			if (new_cpu == -1 || new_cpu == cpu) {
				sd = sd->child;
				continue;
			}

			/* Go on below the CPU found, at the level under the one just searched. */
			cpu = new_cpu;
			weight = sd->span_weight;
			sd = nullptr;
			for_each_domain(cpu, tmp) {
				if (weight <= tmp->span_weight)
					break;
				if (tmp->flags & sd_flag)
					sd = tmp;
			}
		}
	}
	rcu_read_unlock();
	return new_cpu;
}
