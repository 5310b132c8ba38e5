/*
 * The cpuset answers the page allocator asks, for the host: no cpusets,
 * so every node is allowed and nothing changes underneath.
 */
#include "host_prefix.h"
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/nodemask.h>
#include <varno/topology.h>
#include "host_unprefix.h"

extern "C" {
bool cpusets_in_use;
bool __cpuset_node_allowed(int node, gfp_t gfp_mask) { return true; }
nodemask_t *cpuset_current_mems_allowed(void) { return &node_states[N_MEMORY]; }
unsigned int read_mems_allowed_begin(void) { return 0; }
bool read_mems_allowed_retry(unsigned int seq) { return false; }
void cpuset_memory_pressure_bump(void) {}
bool cpuset_do_page_mem_spread(void) { return false; }
int cpuset_mem_spread_node(void) { return 0; }
}
