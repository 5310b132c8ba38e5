/*
 * Processor topology: hyper-thread siblings, processors of one package,
 * memory nodes.
 *
 * Sibling, cache and package masks are kept as processors come up
 * (arch/x86/kernel/smpboot_topology.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>
#ifndef __VARNO_HOST_TEST
#include <asm/numa.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

const struct cpumask *topology_sibling_cpumask(unsigned int cpu);
const struct cpumask *topology_core_cpumask(unsigned int cpu);
/* Processors sharing the last-level cache (the scheduler's "MC" level). */
const struct cpumask *cpu_coregroup_mask(int cpu);
int cpu_to_node(int cpu);
const struct cpumask *cpumask_of_node(int node);
/* Distance between two memory nodes: 10 within a node, 20 (or the firmware's value) across. */
int __node_distance(int from, int to);

#ifdef __cplusplus
}
#endif

#define LOCAL_DISTANCE  10
#define REMOTE_DISTANCE 20
#define node_distance(a, b) __node_distance(a, b)

/* The node of the running processor; with no memory-less nodes also its memory node. */
#ifndef __VARNO_HOST_TEST
/* This processor's copy of what cpu_to_node() reads: one load. */
static inline int numa_node_id(void) { return this_cpu_read(numa_node); }
#else
static inline int numa_node_id(void) { return cpu_to_node(raw_smp_processor_id()); }
#endif
static inline int numa_mem_id(void) { return numa_node_id(); }
static inline int cpu_to_mem(int cpu) { return cpu_to_node(cpu); }
static inline int node_to_mem_node(int node) { return node; }
