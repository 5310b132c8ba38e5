/*
 * What the fair class's placement and balancing code share: the load
 * measures of a CPU as the balancer sees them, and the entry points the
 * tick, the idle path and the tickless code call.
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>
#include <varno/sched/nohz.h>
#include "sched.h"

/* Idle state of the CPU a balancing pass runs for. */
enum cpu_idle_type {
	CPU_IDLE = 0,
	CPU_NOT_IDLE = 1,
	CPU_NEWLY_IDLE = 2,
	CPU_MAX_IDLE_TYPES
};

/* A CPU fits a task when its capacity * 1024 >= the task's utilisation * capacity_margin. */
constexpr unsigned long capacity_margin = 1280;

static inline unsigned long weighted_cpuload(int cpu)
{
	return cpu_rq(cpu)->cfs.runnable_load_avg;
}

/* A remote CPU's load, biased low: the smaller of now and its history at type. */
static inline unsigned long source_load(int cpu, int type)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long total = weighted_cpuload(cpu);

	if (type == 0 || !sched_feat(LB_BIAS))
		return total;
	return rq->cpu_load[type - 1] < total ? rq->cpu_load[type - 1] : total;
}

/* The local CPU's load, biased high. */
static inline unsigned long target_load(int cpu, int type)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long total = weighted_cpuload(cpu);

	if (type == 0 || !sched_feat(LB_BIAS))
		return total;
	return rq->cpu_load[type - 1] > total ? rq->cpu_load[type - 1] : total;
}

static inline unsigned long capacity_of(int cpu)
{
	return cpu_rq(cpu)->cpu_capacity;
}

static inline unsigned long capacity_orig_of(int cpu)
{
	return cpu_rq(cpu)->cpu_capacity_orig;
}

static inline unsigned long cpu_avg_load_per_task(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long nr = rq->cfs.h_nr_running;

	return nr ? rq->cfs.runnable_load_avg / nr : 0;
}

/* Real-time, deadline or interrupt work has taken a noticeable part of the CPU. */
static inline bool check_cpu_capacity(struct rq *rq, struct sched_domain *sd)
{
	return rq->cpu_capacity * sd->imbalance_pct < rq->cpu_capacity_orig * 100;
}

#ifdef __cplusplus
extern "C" {
#endif

/* In jiffies: 0.1 s per online CPU. */
extern unsigned long max_load_balance_interval;
extern unsigned int sysctl_sched_nr_migrate;

/* Placement */
int select_idle_sibling(struct task_struct *p, int prev, int target);
long effective_load(struct task_group *tg, int cpu, long wl, long wg);
void update_idle_core(struct rq *rq);

/* Balancing between CPUs */
int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd,
		 enum cpu_idle_type idle, int *continue_balancing);
void update_group_capacity(struct sched_domain *sd, int cpu);
int active_load_balance_cpu_stop(void *data);
void attach_task(struct rq *rq, struct task_struct *p);

/* When balancing runs */
void trigger_load_balance(struct rq *rq);
void rebalance_domains(struct rq *rq, enum cpu_idle_type idle);
int idle_balance(struct rq *this_rq);
void nohz_balance_exit_idle(int cpu);
void update_max_interval(void);
void cpu_load_update_active(struct rq *rq);
unsigned long decay_load_missed(unsigned long load, unsigned long missed_updates, int idx);
void cpu_load_update(struct rq *rq, unsigned long this_load, unsigned long pending_updates);
void cpu_load_update_idle(struct rq *this_rq);
void init_sched_balancing(void);

#ifdef __cplusplus
}
#endif
