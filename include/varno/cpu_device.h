/*
 * Processors as devices of the "cpu" subsystem (/sys/devices/system/cpu):
 * one device per possible processor, taken off and on line through its
 * "online" file (drivers/base/cpu.cpp).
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
extern struct bus_type cpu_subsys;

int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
/* The device of a registered processor, null when it has none. */
struct device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
/* A child device of parent for the processor's sysfs directories ("cache", "indexN"). */
__printf(4, 5) struct device *cpu_device_create(struct device *parent, void *drvdata,
						const struct attribute_group **groups,
						const char *fmt, ...);
void cpu_dev_init(void);
#ifdef __cplusplus
}
#endif

/* register_one_node and the rest of the node devices. */
#include <varno/node.h>
