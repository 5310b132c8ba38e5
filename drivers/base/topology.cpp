/*
 * The "topology" directory of every online processor: its package and core
 * numbers and the processors it shares a core or a package with. Added when a
 * processor is being brought up, removed when it is gone.
 */
#include <varno/cpu.h>
#include <varno/cpu_device.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/notifier.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>
#include <varno/topology.h>
#include <asm/topology.h>

static ssize_t physical_package_id_show(struct device *dev, struct device_attribute *attr,
					char *buf)
{
	return sprintf(buf, "%d\n", (int)topology_physical_package_id(dev->id));
}
static struct device_attribute dev_attr_physical_package_id = __ATTR_RO(physical_package_id);

static ssize_t core_id_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", (int)topology_core_id(dev->id));
}
static struct device_attribute dev_attr_core_id = __ATTR_RO(core_id);

#define SIBLING_ATTRS(name, mask_fn)                                                        \
	static ssize_t name##_show(struct device *dev, struct device_attribute *attr,       \
				   char *buf)                                               \
	{                                                                                   \
		return sprintf(buf, "%*pb\n", cpumask_pr_args(mask_fn(dev->id)));          \
	}                                                                                   \
	static struct device_attribute dev_attr_##name = __ATTR_RO(name);                   \
	static ssize_t name##_list_show(struct device *dev, struct device_attribute *attr,  \
					char *buf)                                          \
	{                                                                                   \
		return sprintf(buf, "%*pbl\n", cpumask_pr_args(mask_fn(dev->id)));         \
	}                                                                                   \
	static struct device_attribute dev_attr_##name##_list = __ATTR_RO(name##_list)

SIBLING_ATTRS(thread_siblings, topology_sibling_cpumask);
SIBLING_ATTRS(core_siblings, topology_core_cpumask);

static struct attribute *default_attrs[] = {
	&dev_attr_physical_package_id.attr,
	&dev_attr_core_id.attr,
	&dev_attr_thread_siblings.attr,
	&dev_attr_thread_siblings_list.attr,
	&dev_attr_core_siblings.attr,
	&dev_attr_core_siblings_list.attr,
	nullptr,
};

static const struct attribute_group topology_attr_group = {
	.name = "topology",
	.attrs = default_attrs,
};

static int topology_add_dev(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);

	if (!dev)
		return 0;
	return sysfs_create_group(&dev->kobj, &topology_attr_group);
}

static void topology_remove_dev(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);

	if (dev)
		sysfs_remove_group(&dev->kobj, &topology_attr_group);
}

static int topology_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	int rc = 0;

	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		rc = topology_add_dev(cpu);
		break;
	case CPU_UP_CANCELED:
	case CPU_DEAD:
		topology_remove_dev(cpu);
		break;
	}
	return notifier_from_errno(rc);
}

static struct notifier_block topology_cpu_nb = {
	.notifier_call = topology_cpu_callback,
};

static int __init topology_sysfs_init(void)
{
	unsigned int cpu;
	int rc = 0;

	cpu_maps_update_begin();
	for_each_online_cpu(cpu) {
		rc = topology_add_dev(cpu);
		if (rc)
			goto out;
	}
	__register_cpu_notifier(&topology_cpu_nb);
out:
	cpu_maps_update_done();
	return rc;
}
device_initcall(topology_sysfs_init);
