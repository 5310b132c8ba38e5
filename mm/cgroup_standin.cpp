/*
 * STAND-IN for cpusets and memory cgroups, which the page allocator asks
 * on every allocation but which do not exist yet: every node is allowed,
 * nothing changes underneath and nothing is charged. Delete each piece when
 * its subsystem lands.
 */
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include "page_alloc_internal.h"

/* STAND-IN: no cpusets: every node is allowed and nothing changes underneath. */
bool cpusets_enabled(void) { return false; }
bool __cpuset_node_allowed(int node, gfp_t gfp_mask) { return true; }
nodemask_t *cpuset_current_mems_allowed(void) { return &node_states[N_MEMORY]; }
unsigned int read_mems_allowed_begin(void) { return 0; }
bool read_mems_allowed_retry(unsigned int seq) { return false; }
void cpuset_memory_pressure_bump(void) {}

/* STAND-IN: no memory cgroups: nothing is charged. */
bool memcg_kmem_enabled(void) { return false; }
int memcg_kmem_charge(struct page *page, gfp_t gfp, int order) { return 0; }
void memcg_kmem_uncharge(struct page *page, int order) {}
