/*
 * x86 processor topology: which logical CPUs are threads of one core,
 * share a last-level cache or sit in one package, the dense logical
 * package numbers and the scheduler's topology tables built from them.
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>
#include <asm/processor.h>

struct sched_domain_topology_level;

#ifdef __cplusplus
extern "C" {
#endif

extern bool x86_has_numa_in_package;
extern int __max_smt_threads;
extern unsigned int __max_logical_packages;
extern unsigned int logical_packages;
extern unsigned int max_physical_pkg_id;

int topology_update_package_map(unsigned int pkg, unsigned int cpu);
int topology_phys_to_logical_pkg(unsigned int phys_pkg);
/* Allocates the package tables; part of smp_store_boot_cpu_info. */
void smp_init_package_map(struct cpuinfo_x86 *c, unsigned int cpu);

void set_cpu_sibling_map(int cpu);
void remove_siblinginfo(int cpu);

const struct cpumask *cpu_smt_mask(int cpu);
const struct cpumask *cpu_coregroup_mask(int cpu);
const struct cpumask *cpu_cpu_mask(int cpu);
int cpu_smt_flags(void);
int cpu_core_flags(void);

extern struct sched_domain_topology_level x86_topology[];
extern struct sched_domain_topology_level x86_numa_in_package_topology[];

/* CPU devices (arch/x86/kernel/topology.cpp). */
extern int cpu0_hotpluggable;
int arch_register_cpu(int num);
void arch_unregister_cpu(int num);

#ifdef __cplusplus
}
#endif

#define topology_logical_package_id(cpu)  (cpu_data(cpu).logical_proc_id)
#define topology_physical_package_id(cpu) (cpu_data(cpu).phys_proc_id)
#define topology_core_id(cpu)             (cpu_data(cpu).cpu_core_id)
#define topology_max_packages()           (__max_logical_packages)
#define topology_max_smt_threads()        (__max_smt_threads)
