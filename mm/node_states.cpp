/*
 * The node state sets: boot starts with every node possible and node 0
 * online with memory and processors; NUMA set-up and the zone set-up
 * rewrite them.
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
