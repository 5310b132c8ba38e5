/*
 * Automatic NUMA balancing, the placement side: when a task runs away from
 * its preferred node, look on that node (and, when needed, the others) for
 * the CPU where its locality gains most without unbalancing the load, and
 * move it there or swap it with the task running there. The load balancer
 * asks here too whether pulling a task would cost it locality.
 */
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/nodemask.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/topology.h>
#include <varno/topology.h>
#include <varno/trace_events_sched.h>
#include "sched.h"
#include "cfs.h"
#include "fair_lb.h"
#include "topology.h"
#include "partition.h"
#include "numa_internal.h"

namespace {

struct numa_stats {
	unsigned long nr_running;
	unsigned long load;
	unsigned long compute_capacity;
	unsigned long task_capacity;
	int has_free_capacity;
};

struct task_numa_env {
	struct task_struct *p;
	int src_cpu, src_nid;
	int dst_cpu, dst_nid;
	struct numa_stats src_stats, dst_stats;
	int imbalance_pct;
	int dist;
	struct task_struct *best_task;
	long best_imp;
	int best_cpu;
};

void update_numa_stats(struct numa_stats *ns, int nid)
{
	int cpu, cpus = 0;

	*ns = {};
	for_each_cpu(cpu, cpumask_of_node(nid)) {
		struct rq *rq = cpu_rq(cpu);

		ns->nr_running += rq->nr_running;
		ns->load += weighted_cpuload(cpu);
		ns->compute_capacity += capacity_of(cpu);
		cpus++;
	}
	/* A node without CPUs (memory only, or all offline) takes no tasks. */
	if (!cpus || !ns->compute_capacity)
		return;

	const unsigned long smt = DIV_ROUND_UP(SCHED_CAPACITY_SCALE * (unsigned long)cpus, ns->compute_capacity);
	const unsigned long cores = (unsigned long)cpus / smt;
	const unsigned long by_capacity = (ns->compute_capacity + SCHED_CAPACITY_SCALE / 2) / SCHED_CAPACITY_SCALE;
	ns->task_capacity = cores < by_capacity ? cores : by_capacity;
	ns->has_free_capacity = ns->nr_running < ns->task_capacity;
}

void task_numa_assign(struct task_numa_env *env, struct task_struct *p, long imp)
{
	if (env->best_task)
		put_task_struct(env->best_task);
	if (p)
		get_task_struct(p);
	env->best_task = p;
	env->best_imp = imp;
	env->best_cpu = env->dst_cpu;
}

bool load_too_imbalanced(long src_load, long dst_load, struct task_numa_env *env)
{
	long imb, old_imb;
	long orig_src_load, orig_dst_load;
	const long src_capacity = (long)env->src_stats.compute_capacity;
	const long dst_capacity = (long)env->dst_stats.compute_capacity;

	/* Measure from the heavier side: only the size of the imbalance matters. */
	if (dst_load < src_load) {
		long t = dst_load;
		dst_load = src_load;
		src_load = t;
	}
	imb = dst_load * src_capacity * 100 - src_load * dst_capacity * env->imbalance_pct;
	if (imb <= 0)
		return false;

	/* Already imbalanced: the move is fine as long as it does not make it worse. */
	orig_src_load = (long)env->src_stats.load;
	orig_dst_load = (long)env->dst_stats.load;
	if (orig_dst_load < orig_src_load) {
		long t = orig_dst_load;
		orig_dst_load = orig_src_load;
		orig_src_load = t;
	}
	old_imb = orig_dst_load * src_capacity * 100 - orig_src_load * dst_capacity * env->imbalance_pct;
	return imb > old_imb;
}

void task_numa_compare(struct task_numa_env *env, long taskimp, long groupimp)
{
	struct rq *src_rq = cpu_rq(env->src_cpu);
	struct rq *dst_rq = cpu_rq(env->dst_cpu);
	struct task_struct *cur;
	long src_load, dst_load, load;
	long imp = env->p->numa_group ? groupimp : taskimp;
	long moveimp = imp;
	const int dist = env->dist;

	rcu_read_lock();
	/*
	 * A task past its signal teardown may have its last reference dropped
	 * while this read section lasts (it can be preempted): it is no
	 * candidate, since the reference the assignment takes would revive a
	 * dead task and free it twice. PF_EXITING read here alone cannot tell.
	 */
	cur = task_rcu_dereference(&dst_rq->curr);
	if (cur && ((cur->flags & PF_EXITING) || is_idle_task(cur)))
		cur = nullptr;

	/* Nothing to gain by swapping with ourselves. */
	if (cur == env->p)
		goto unlock;

	if (cur) {
		/* The swap partner must be allowed on our CPU. */
		if (!cpumask_test_cpu(env->src_cpu, tsk_cpus_allowed(cur)))
			goto unlock;

		if (cur->numa_group == env->p->numa_group) {
			/* In one group (or both in none): what each task gains by itself. */
			imp = taskimp + (long)task_weight(cur, env->src_nid, dist) -
			      (long)task_weight(cur, env->dst_nid, dist);
			/* Members of one group trade places only for a clear gain. */
			if (cur->numa_group)
				imp -= imp / 16;
		} else {
			if (cur->numa_group)
				imp += (long)group_weight(cur, env->src_nid, dist) -
				       (long)group_weight(cur, env->dst_nid, dist);
			else
				imp += (long)task_weight(cur, env->src_nid, dist) -
				       (long)task_weight(cur, env->dst_nid, dist);
		}
	}

	if (imp <= env->best_imp && moveimp <= env->best_imp)
		goto unlock;

	if (!cur) {
		/* An idle CPU: worth it unless the source is not crowded and the destination is full. */
		if (env->src_stats.nr_running <= env->src_stats.task_capacity && !env->dst_stats.has_free_capacity)
			goto unlock;
		goto balance;
	}

	/* One task each side: a swap keeps the load as it is. */
	if (imp > env->best_imp && src_rq->nr_running == 1 && dst_rq->nr_running == 1)
		goto assign;

balance:
	load = (long)task_h_load(env->p);
	dst_load = (long)env->dst_stats.load + load;
	src_load = (long)env->src_stats.load - load;

	if (moveimp > imp && moveimp > env->best_imp) {
		/*
		 * A plain move scores better than the swap. It is recorded one
		 * below its improvement so that a CPU without a current task,
		 * which scores moveimp itself, still wins.
		 */
		if (!load_too_imbalanced(src_load, dst_load, env)) {
			imp = moveimp - 1;
			cur = nullptr;
			goto assign;
		}
	}

	if (imp <= env->best_imp)
		goto unlock;

	if (cur) {
		load = (long)task_h_load(cur);
		dst_load -= load;
		src_load += load;
	}

	if (load_too_imbalanced(src_load, dst_load, env))
		goto unlock;

	/* An idle destination: perhaps an idle CPU sharing cache with the source does as well. */
	if (!cur) {
		unsigned long flags;

		local_irq_save(flags);
		env->dst_cpu = select_idle_sibling(env->p, env->src_cpu, env->dst_cpu);
		local_irq_restore(flags);
	}

assign:
	task_numa_assign(env, cur, imp);
unlock:
	rcu_read_unlock();
}

void task_numa_find_cpu(struct task_numa_env *env, long taskimp, long groupimp)
{
	int cpu;

	for_each_cpu(cpu, cpumask_of_node(env->dst_nid)) {
		if (!cpumask_test_cpu(cpu, tsk_cpus_allowed(env->p)))
			continue;
		env->dst_cpu = cpu;
		task_numa_compare(env, taskimp, groupimp);
	}
}

bool numa_has_capacity(struct task_numa_env *env)
{
	struct numa_stats *src = &env->src_stats;
	struct numa_stats *dst = &env->dst_stats;

	if (src->has_free_capacity && !dst->has_free_capacity)
		return false;
	return src->load * dst->compute_capacity * (unsigned long)env->imbalance_pct >
	       dst->load * src->compute_capacity * 100;
}

} // namespace

extern "C" {

int task_numa_migrate(struct task_struct *p)
{
	struct task_numa_env env = {};
	struct sched_domain *sd;
	unsigned long taskweight, groupweight;
	long taskimp, groupimp;
	struct numa_group *ng;
	int nid, ret, dist;

	env.p = p;
	env.src_cpu = (int)task_cpu(p);
	env.src_nid = cpu_to_node(env.src_cpu);
	env.imbalance_pct = 112;
	env.best_cpu = -1;

	rcu_read_lock();
	sd = rcu_dereference(per_cpu(sd_numa, env.src_cpu));
	if (sd)
		env.imbalance_pct = 100 + ((int)sd->imbalance_pct - 100) / 2;
	rcu_read_unlock();

	/*
	 * No NUMA domain: the task cannot leave its node, so that node is where
	 * it belongs. Changed through sched_setnuma(): the task is queued, and
	 * its run queue counts it by its preferred node.
	 */
	if (unlikely(!sd)) {
		sched_setnuma(p, cpu_to_node((int)task_cpu(p)));
		return -EINVAL;
	}

	env.dst_nid = p->numa_preferred_nid;
	dist = env.dist = node_distance(env.src_nid, env.dst_nid);
	taskweight = task_weight(p, env.src_nid, dist);
	groupweight = group_weight(p, env.src_nid, dist);
	update_numa_stats(&env.src_stats, env.src_nid);
	taskimp = (long)task_weight(p, env.dst_nid, dist) - (long)taskweight;
	groupimp = (long)group_weight(p, env.dst_nid, dist) - (long)groupweight;
	update_numa_stats(&env.dst_stats, env.dst_nid);

	if (numa_has_capacity(&env))
		task_numa_find_cpu(&env, taskimp, groupimp);

	/*
	 * Nothing on the preferred node, or a group spread over several
	 * nodes: the task may do better on another node it uses.
	 */
	ng = p->numa_group;
	if (env.best_cpu == -1 || (ng && ng->active_nodes > 1)) {
		for_each_online_node(nid) {
			if (nid == env.src_nid || nid == p->numa_preferred_nid)
				continue;

			dist = node_distance(env.src_nid, nid);
			if (sched_numa_topology_type == NUMA_BACKPLANE && dist != env.dist) {
				taskweight = task_weight(p, env.src_nid, dist);
				groupweight = group_weight(p, env.src_nid, dist);
			}

			taskimp = (long)task_weight(p, nid, dist) - (long)taskweight;
			groupimp = (long)group_weight(p, nid, dist) - (long)groupweight;
			if (taskimp < 0 && groupimp < 0)
				continue;

			env.dist = dist;
			env.dst_nid = nid;
			update_numa_stats(&env.dst_stats, env.dst_nid);
			if (numa_has_capacity(&env))
				task_numa_find_cpu(&env, taskimp, groupimp);
		}
	}

	/* A spread group: the node found is as good a preference as any of its active ones. */
	if (ng && ng->active_nodes > 1 && numa_is_active_node(env.dst_nid, ng))
		sched_setnuma(p, env.dst_nid);

	if (env.best_cpu == -1)
		return -EAGAIN;

	/* A new home: scan it fast to learn how the move worked out. */
	p->numa_scan_period = task_scan_min(p);

	if (env.best_task == nullptr) {
		ret = migrate_task_to(p, env.best_cpu);
		if (ret != 0)
			trace_sched_stick_numa(p, env.src_cpu, env.best_cpu);
		return ret;
	}

	ret = migrate_swap(p, env.best_task);
	if (ret != 0)
		trace_sched_stick_numa(p, env.src_cpu, (int)task_cpu(env.best_task));
	put_task_struct(env.best_task);
	return ret;
}

void numa_migrate_preferred(struct task_struct *p)
{
	unsigned long interval = HZ;

	if (p->numa_preferred_nid == -1 || !p->numa_faults)
		return;

	/* Retry soon, but not on every fault. */
	interval = msecs_to_jiffies(p->numa_scan_period) / 16;
	if (interval > msecs_to_jiffies(250))
		interval = msecs_to_jiffies(250);
	p->numa_migrate_retry = jiffies + interval;

	if (cpu_to_node((int)task_cpu(p)) == p->numa_preferred_nid)
		return;
	task_numa_migrate(p);
}

int numa_migrate_degrades_locality(struct task_struct *p, int sd_flags, int src_cpu, int dst_cpu)
{
	unsigned long src_faults, dst_faults;
	int src_nid, dst_nid;

	if (!(sched_numa_balancing > 0) || !p->numa_faults || !(sd_flags & SD_NUMA_LEVEL))
		return -1;

	src_nid = cpu_to_node(src_cpu);
	dst_nid = cpu_to_node(dst_cpu);
	if (src_nid == dst_nid)
		return -1;

	/* Leaving the preferred node hurts, unless tasks there are not on their own nodes anyway. */
	if (src_nid == p->numa_preferred_nid) {
		struct rq *src_rq = cpu_rq(src_cpu);
		if (src_rq->nr_running > src_rq->nr_preferred_running)
			return 1;
		return -1;
	}

	if (dst_nid == p->numa_preferred_nid)
		return 0;

	if (p->numa_group) {
		src_faults = group_faults(p, src_nid);
		dst_faults = group_faults(p, dst_nid);
	} else {
		src_faults = task_faults(p, src_nid);
		dst_faults = task_faults(p, dst_nid);
	}
	return dst_faults < src_faults;
}

} // extern "C"

DEFINE_TRACE(sched_stick_numa);
