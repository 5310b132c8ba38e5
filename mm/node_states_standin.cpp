/*
 * STAND-IN for the page allocator's node state sets until it lands (it
 * defines node_states and nr_online_nodes itself; delete this file then):
 * boot starts with every node possible and node 0 online with memory and
 * processors, and NUMA set-up rewrites the sets.
 */
#include <varno/nodemask.h>

extern "C" {
constinit nodemask_t node_states[NR_NODE_STATES] = {
	[N_POSSIBLE] = { { ~0UL } },
	[N_ONLINE] = { { 1UL } },
	[N_NORMAL_MEMORY] = { { 1UL } },
	[N_CPU] = { { 1UL } },
};
constinit int nr_online_nodes = 1;
}
