#include "sched_rt_env.h"

extern "C" {
struct cpumask __cpu_possible_mask = { { (1UL << SCHED_RT_HOST_CPUS) - 1 } };
/* One processor online: every host "processor" shares the one run queue. */
struct cpumask __cpu_online_mask = { { 1UL } };
unsigned int nr_cpu_ids = SCHED_RT_HOST_CPUS;
}

/* What lib/cpumask.cpp refers to beyond the masks themselves. */
extern "C" {
cpumask_var_t node_to_cpumask_map[MAX_NUMNODES];
unsigned int get_random_int(void) { return 4; }
}
