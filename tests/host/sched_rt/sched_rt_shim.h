/*
 * Kernel-side helpers of the real-time host tests (sched_rt_shim.cpp). The
 * task record and the scheduling ABI records clash with the host C
 * library's names, so tests reach them only through these plain functions.
 */
#pragma once
#include <stdint.h>
#include <stddef.h>

struct task_struct;
struct cpupri;
struct cpumask;

extern "C" {
/* A zeroed task with priority, allowed processors (bit mask) and processor. */
struct task_struct *sched_rt_host_task(int prio, unsigned long allowed, int cpu,
					     int migrate_disable);
void sched_rt_host_free_task(struct task_struct *p);

/* sched_attr_check on a record with these fields. */
int sched_rt_host_attr_check(int attr_policy, uint32_t prio, uint64_t flags,
				   uint64_t runtime, uint64_t deadline, uint64_t period,
				   int policy);
uint64_t to_ratio(uint64_t period, uint64_t runtime);

int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
void cpupri_set(struct cpupri *cp, int cpu, int newpri);
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);
}

/* Real-time class scenarios (rt_class_scenarios.cpp): the failed checks as text, "" when all held. */
extern "C" {
const char *rt_scenario_pick_order();
const char *rt_scenario_overload();
const char *rt_scenario_migrate_disable_accounting();
const char *rt_scenario_round_robin();
const char *rt_scenario_preemption();
const char *rt_scenario_throttle();
const char *rt_scenario_period_timer();
const char *rt_scenario_throttle_arms_timer();
const char *rt_scenario_watchdog();
const char *rt_scenario_zero_runtime_unthrottles();
}

/* Policy-call scenarios (policy_scenarios.cpp), reported the same way. */
extern "C" {
const char *policy_scenario_parameters();
const char *policy_scenario_rights();
const char *policy_scenario_boost();
const char *policy_scenario_system_calls();
}
