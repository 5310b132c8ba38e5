/*
 * STAND-IN for the processor and node devices of the device model until it
 * lands: registering keeps the device of each processor (no sysfs
 * directory, no online file), and a node registers without a device.
 */
#include <varno/cpu_device.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/topology.h>

static struct cpu *cpu_sys_devices[NR_CPUS];

extern "C" int register_cpu(struct cpu *cpu, int num)
{
	if (num < 0 || num >= (int)NR_CPUS)
		return -EINVAL;
	cpu->node_id = cpu_to_node(num);
	device_initialize(&cpu->dev);
	cpu->dev.numa_node = cpu->node_id;
	cpu_sys_devices[num] = cpu;
	return 0;
}

extern "C" void unregister_cpu(struct cpu *cpu)
{
	for (auto &slot : cpu_sys_devices)
		if (slot == cpu)
			slot = nullptr;
}

extern "C" struct device *get_cpu_device(unsigned int cpu)
{
	if (cpu >= nr_cpu_ids || !cpu_sys_devices[cpu])
		return nullptr;
	return &cpu_sys_devices[cpu]->dev;
}

extern "C" int register_one_node(int nid)
{
	return 0;
}
