/*
 * STAND-IN for the NUMA node masks of include/varno/topology.h: the node's
 * processor set comes straight from the node map. (Sibling and package
 * masks are kept by arch/x86/kernel/smpboot_topology.cpp.)
 */
#include <varno/topology.h>

extern "C" {

const struct cpumask *cpumask_of_node(int node)
{
	return node_to_cpumask_map[node];
}

} // extern "C"
