/*
 * Processors and memory nodes as devices of the device model.
 */
#pragma once
#include <varno/types.h>
#include <varno/device.h>

struct cpu {
	int node_id;      /* the processor's memory node */
	int hotpluggable; /* may be taken offline */
	struct device dev;
};

#ifdef __cplusplus
extern "C" {
#endif
int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
/* The device of a registered processor, null when it has none. */
struct device *get_cpu_device(unsigned int cpu);
int register_one_node(int nid);
#ifdef __cplusplus
}
#endif
