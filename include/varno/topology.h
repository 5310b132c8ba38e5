/*
 * Processor topology: hyper-thread siblings, processors of one package,
 * memory nodes.
 *
 * STAND-IN until topology detection lands (kernel/topology_standin.cpp):
 * every processor is its own core and package, and all are on node 0.
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>

#ifdef __cplusplus
extern "C" {
#endif

const struct cpumask *topology_sibling_cpumask(unsigned int cpu);
const struct cpumask *topology_core_cpumask(unsigned int cpu);
int cpu_to_node(int cpu);
const struct cpumask *cpumask_of_node(int node);

#ifdef __cplusplus
}
#endif
