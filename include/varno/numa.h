/* Memory-node numbering limits. */
#pragma once

#define NODES_SHIFT 6
#ifndef MAX_NUMNODES
#define MAX_NUMNODES 64
#endif
#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif
