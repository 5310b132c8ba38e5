/*
 * Domain partitions, NUMA levels and the scheduler's CPU-hotplug callbacks.
 */
#pragma once
#include <varno/types.h>
#include <varno/sched/hotplug.h>

struct cpumask;
struct sched_domain_attr;
struct task_struct;

enum numa_topology_type {
	NUMA_DIRECT = 0,
	NUMA_GLUELESS_MESH = 1,
	NUMA_BACKPLANE = 2,
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct cpumask cpu_isolated_map;
extern int sched_max_numa_distance;
extern enum numa_topology_type sched_numa_topology_type;

void partition_sched_domains(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new);
struct cpumask *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(struct cpumask *doms, unsigned int ndoms);
bool find_numa_distance(int distance);
void sched_domains_numa_masks_set(unsigned int cpu);
void sched_domains_numa_masks_clear(unsigned int cpu);
/* The cpuset controller (kernel/cgroup/cpuset.cpp) hears of changes of the active set. */
void cpuset_update_active_cpus(bool cpu_online);
void cpuset_force_rebuild(void);
int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial);
int task_can_attach(struct task_struct *p, const struct cpumask *cs_cpus_allowed);
/*
 * task_can_attach that also names the CPU of the pool it admitted p's
 * deadline bandwidth to (-1 when it admitted none), and the give-back of
 * such bandwidth for a move that does not happen.
 */
int task_can_attach_dl(struct task_struct *p, const struct cpumask *cs_cpus_allowed, int *dl_cpu);
void task_cancel_attach_dl(int dl_cpu, u64 dl_bw);
/* /proc/sys/kernel/sched_domain (kernel/sched/debug.cpp): under sched_domains_mutex. */
void register_sched_domain_sysctl(void);
void unregister_sched_domain_sysctl(void);


#ifdef __cplusplus
}
#endif
