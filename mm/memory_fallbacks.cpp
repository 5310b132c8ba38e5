/*
 * Weak fallbacks for services the fault and reverse-map code calls in parts
 * of the system not built yet (NUMA balancing in the scheduler). Each is the least its callers need while its subsystem is
 * absent; the real definition overrides it.
 */
#include <varno/compiler.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include "memory_internal.h"

extern "C" {

/* Without NUMA balancing in the scheduler the fault is not recorded. */
__weak void task_numa_fault(int last_cpupid, int mem_node, int pages, int flags) {}

} // extern "C"
