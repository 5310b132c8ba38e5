/*
 * Processor-to-node maps that need the zone set-up: every possible
 * processor gets its node, and a processor's node without memory is still
 * brought up (with empty zones) so the processor has a home. A node with
 * too little memory for its node data stays down.
 */
#include <asm/numa.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/mminit.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/topology.h>

extern "C" {

/* The boot processor is on node 0 until the firmware's tables say otherwise. */
constinit cpumask_var_t node_to_cpumask_map[MAX_NUMNODES] = { { { { 1UL } } } };

void __init init_cpu_to_node(void)
{
	unsigned int cpu;

	BUG_ON(!x86_cpu_to_node_map_early_ptr);
	for_each_possible_cpu(cpu) {
		int node = numa_cpu_node((int)cpu);

		if (node == NUMA_NO_NODE)
			continue;
		if (!node_online(node)) {
			unsigned long start_pfn, end_pfn;

			/*
			 * A node whose memory was too small for its node data
			 * stays offline (its memory stays with the boot
			 * allocator): its processors keep the default node.
			 */
			get_pfn_range_for_nid((unsigned int)node, &start_pfn, &end_pfn);
			if (start_pfn < end_pfn)
				continue;
			unsigned long zones_size[MAX_NR_ZONES] = {};
			unsigned long zholes_size[MAX_NR_ZONES] = {};

			alloc_node_data(node);
			/* No room for the node data: the node stays down, as a too-small one does. */
			if (!node_online(node))
				continue;
			free_area_init_node(node, zones_size, 0, zholes_size);
		}
		numa_set_node((int)cpu, node);
	}
}

/* The processors of a node, kept as they come and go (numa_add_cpu, numa_remove_cpu). */
const struct cpumask *cpumask_of_node(int node)
{
	return node_to_cpumask_map[node];
}

/* The node-to-processor masks are embedded arrays: only the node count needs fixing. */
void __init setup_node_to_cpumask_map(void)
{
	if (nr_node_ids == MAX_NUMNODES) {
		/* Node ids run up to the highest possible node. */
		int nid, highest = 0;

		for_each_node(nid)
			highest = nid;
		nr_node_ids = highest + 1;
	}
	printk(KERN_DEBUG "Node to cpumask map for %d nodes\n", nr_node_ids);
}

} // extern "C"
