/*
 * Cache information of every processor: the leaves the architecture reads,
 * the sets of processors sharing each cache, and their sysfs directories
 * /sys/devices/system/cpu/cpuN/cache/indexM, which follow processors as they
 * come and go.
 */
#include <varno/cacheinfo.h>
#include <varno/cpu.h>
#include <varno/cpu_device.h>
#include <varno/device.h>
#include <varno/acpi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>

DEFINE_PER_CPU(struct cpu_cacheinfo, ci_cpu_cacheinfo);
DEFINE_PER_CPU(struct device *, ci_cache_dev);
DEFINE_PER_CPU(struct device **, ci_index_dev);
static cpumask_t cache_dev_map;

extern "C" struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu)
{
	return &per_cpu(ci_cpu_cacheinfo, cpu);
}

static struct cacheinfo *leaf_of(unsigned int cpu, unsigned int index)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);

	if (!ci->info_list || index >= ci->num_leaves)
		return nullptr;
	return &ci->info_list[index];
}

/*
 * The architecture gave no sharing masks: every cache but level 1 (private
 * to a processor) is taken as shared with every online processor.
 */
static int cache_shared_cpu_map_setup(unsigned int cpu)
{
	struct cpu_cacheinfo *this_ci = get_cpu_cacheinfo(cpu);
	unsigned int index, i;

	if (this_ci->cpu_map_populated)
		return 0;
	if (!acpi_disabled) {
		pr_warn("Unable to detect cache hierarchy for CPU %d\n", cpu);
		return -EOPNOTSUPP;
	}
	for (index = 0; index < this_ci->num_leaves; index++) {
		struct cacheinfo *this_leaf = &this_ci->info_list[index];

		if (!cpumask_empty(&this_leaf->shared_cpu_map))
			continue;
		cpumask_set_cpu(cpu, &this_leaf->shared_cpu_map);
		for_each_online_cpu(i) {
			struct cacheinfo *sib_leaf = leaf_of(i, index);

			if (i == cpu || !sib_leaf || this_leaf->level == 1)
				continue;
			cpumask_set_cpu(cpu, &sib_leaf->shared_cpu_map);
			cpumask_set_cpu(i, &this_leaf->shared_cpu_map);
		}
	}
	return 0;
}

static void cache_shared_cpu_map_remove(unsigned int cpu)
{
	struct cpu_cacheinfo *this_ci = get_cpu_cacheinfo(cpu);
	unsigned int index, sibling;

	for (index = 0; index < this_ci->num_leaves; index++) {
		struct cacheinfo *this_leaf = &this_ci->info_list[index];

		for_each_cpu(sibling, &this_leaf->shared_cpu_map) {
			if (sibling == cpu)
				continue;
			struct cacheinfo *sib_leaf = leaf_of(sibling, index);
			if (sib_leaf)
				cpumask_clear_cpu((int)cpu, &sib_leaf->shared_cpu_map);
			cpumask_clear_cpu((int)sibling, &this_leaf->shared_cpu_map);
		}
	}
}

extern "C" void free_cache_attributes(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);

	if (!ci->info_list)
		return;
	cache_shared_cpu_map_remove(cpu);
	kfree(ci->info_list);
	ci->info_list = nullptr;
	ci->num_leaves = 0;
	ci->num_levels = 0;
	ci->cpu_map_populated = false;
}

extern "C" int detect_cache_attributes(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	int ret;

	if (init_cache_level(cpu) || !ci->num_leaves)
		return -ENOENT;

	ci->info_list = static_cast<struct cacheinfo *>(
		kcalloc(ci->num_leaves, sizeof(struct cacheinfo), GFP_KERNEL));
	if (!ci->info_list)
		return -ENOMEM;

	ret = populate_cache_leaves(cpu);
	if (ret)
		goto free_ci;
	ret = cache_shared_cpu_map_setup(cpu);
	if (ret)
		goto free_ci;
	return 0;

free_ci:
	free_cache_attributes(cpu);
	return ret;
}

/* ---- the leaf files ---- */

static struct cacheinfo *dev_leaf(struct device *dev)
{
	return static_cast<struct cacheinfo *>(dev_get_drvdata(dev));
}

#define CACHE_UINT_ATTR(field)                                                            \
	static ssize_t field##_show(struct device *dev, struct device_attribute *attr,    \
				    char *buf)                                            \
	{                                                                                 \
		return sprintf(buf, "%u\n", dev_leaf(dev)->field);                        \
	}                                                                                 \
	static struct device_attribute dev_attr_##field = __ATTR_RO(field)

CACHE_UINT_ATTR(level);
CACHE_UINT_ATTR(coherency_line_size);
CACHE_UINT_ATTR(physical_line_partition);
CACHE_UINT_ATTR(ways_of_associativity);
CACHE_UINT_ATTR(number_of_sets);

static ssize_t size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%uK\n", dev_leaf(dev)->size >> 10);
}
static struct device_attribute dev_attr_size = __ATTR_RO(size);

static ssize_t shared_cpu_map_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const struct cpumask *mask = &dev_leaf(dev)->shared_cpu_map;

	return sprintf(buf, "%*pb\n", cpumask_pr_args(mask));
}
static struct device_attribute dev_attr_shared_cpu_map = __ATTR_RO(shared_cpu_map);

static ssize_t shared_cpu_list_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const struct cpumask *mask = &dev_leaf(dev)->shared_cpu_map;

	return sprintf(buf, "%*pbl\n", cpumask_pr_args(mask));
}
static struct device_attribute dev_attr_shared_cpu_list = __ATTR_RO(shared_cpu_list);

static ssize_t type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	switch (dev_leaf(dev)->type) {
	case CACHE_TYPE_DATA:
		return sprintf(buf, "Data\n");
	case CACHE_TYPE_INST:
		return sprintf(buf, "Instruction\n");
	case CACHE_TYPE_UNIFIED:
		return sprintf(buf, "Unified\n");
	default:
		return -EINVAL;
	}
}
static struct device_attribute dev_attr_type = __ATTR_RO(type);

static ssize_t allocation_policy_show(struct device *dev, struct device_attribute *attr,
				      char *buf)
{
	unsigned int ci_attr = dev_leaf(dev)->attributes;

	if ((ci_attr & CACHE_ALLOCATE_POLICY_MASK) == CACHE_ALLOCATE_POLICY_MASK)
		return sprintf(buf, "ReadWriteAllocate\n");
	if (ci_attr & CACHE_READ_ALLOCATE)
		return sprintf(buf, "ReadAllocate\n");
	if (ci_attr & CACHE_WRITE_ALLOCATE)
		return sprintf(buf, "WriteAllocate\n");
	return 0;
}
static struct device_attribute dev_attr_allocation_policy = __ATTR_RO(allocation_policy);

static ssize_t write_policy_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	unsigned int ci_attr = dev_leaf(dev)->attributes;

	if (ci_attr & CACHE_WRITE_THROUGH)
		return sprintf(buf, "WriteThrough\n");
	if (ci_attr & CACHE_WRITE_BACK)
		return sprintf(buf, "WriteBack\n");
	return 0;
}
static struct device_attribute dev_attr_write_policy = __ATTR_RO(write_policy);

static struct attribute *cache_default_attrs[] = {
	&dev_attr_type.attr,
	&dev_attr_level.attr,
	&dev_attr_shared_cpu_map.attr,
	&dev_attr_shared_cpu_list.attr,
	&dev_attr_coherency_line_size.attr,
	&dev_attr_ways_of_associativity.attr,
	&dev_attr_number_of_sets.attr,
	&dev_attr_size.attr,
	&dev_attr_allocation_policy.attr,
	&dev_attr_write_policy.attr,
	&dev_attr_physical_line_partition.attr,
	nullptr,
};

static umode_t cache_default_attrs_is_visible(struct kobject *kobj, struct attribute *attr,
					      int unused)
{
	struct device *dev = kobj_to_dev(kobj);
	struct cacheinfo *leaf = dev_leaf(dev);
	umode_t mode = attr->mode;

	if (attr == &dev_attr_type.attr && leaf->type)
		return mode;
	if (attr == &dev_attr_level.attr && leaf->level)
		return mode;
	if ((attr == &dev_attr_shared_cpu_map.attr || attr == &dev_attr_shared_cpu_list.attr) &&
	    !cpumask_empty(&leaf->shared_cpu_map))
		return mode;
	if (attr == &dev_attr_coherency_line_size.attr && leaf->coherency_line_size)
		return mode;
	/* A cache with a size always shows its ways, 0 included. */
	if (attr == &dev_attr_ways_of_associativity.attr && leaf->size)
		return mode;
	if (attr == &dev_attr_number_of_sets.attr && leaf->number_of_sets)
		return mode;
	if (attr == &dev_attr_size.attr && leaf->size)
		return mode;
	if (attr == &dev_attr_allocation_policy.attr &&
	    (leaf->attributes & CACHE_ALLOCATE_POLICY_MASK))
		return mode;
	if (attr == &dev_attr_write_policy.attr && (leaf->attributes & CACHE_WRITE_POLICY_MASK))
		return mode;
	if (attr == &dev_attr_physical_line_partition.attr && leaf->physical_line_partition)
		return mode;
	return 0;
}

static const struct attribute_group cache_default_group = {
	.is_visible = cache_default_attrs_is_visible,
	.attrs = cache_default_attrs,
};

static const struct attribute_group *cache_default_groups[] = {
	&cache_default_group,
	nullptr,
};

/* The default group and the architecture's private one; built for the first leaf that has one. */
static const struct attribute_group *cache_private_groups[] = {
	&cache_default_group,
	nullptr,
	nullptr,
};

static const struct attribute_group **cache_get_attribute_groups(struct cacheinfo *leaf)
{
	const struct attribute_group *priv_group = cache_get_priv_group(leaf);

	if (!priv_group)
		return cache_default_groups;
	if (!cache_private_groups[1])
		cache_private_groups[1] = priv_group;
	return cache_private_groups;
}

static void cpu_cache_sysfs_exit(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	struct device **index_dev = per_cpu(ci_index_dev, cpu);

	if (index_dev) {
		for (unsigned int i = 0; i < ci->num_leaves; i++)
			if (index_dev[i])
				device_unregister(index_dev[i]);
		kfree(index_dev);
		per_cpu(ci_index_dev, cpu) = nullptr;
	}
	if (per_cpu(ci_cache_dev, cpu)) {
		device_unregister(per_cpu(ci_cache_dev, cpu));
		per_cpu(ci_cache_dev, cpu) = nullptr;
	}
}

static int cache_add_dev(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	struct device *cache_dev;
	struct device **index_dev;

	if (!ci->info_list)
		return -ENOENT;

	cache_dev = cpu_device_create(get_cpu_device(cpu), nullptr, nullptr, "cache");
	if (IS_ERR(cache_dev))
		return (int)PTR_ERR(cache_dev);
	per_cpu(ci_cache_dev, cpu) = cache_dev;

	index_dev = static_cast<struct device **>(
		kcalloc(ci->num_leaves, sizeof(struct device *), GFP_KERNEL));
	if (!index_dev) {
		cpu_cache_sysfs_exit(cpu);
		return -ENOMEM;
	}
	per_cpu(ci_index_dev, cpu) = index_dev;

	for (unsigned int i = 0; i < ci->num_leaves; i++) {
		struct cacheinfo *leaf = &ci->info_list[i];

		if (leaf->disable_sysfs)
			continue;
		struct device *dev = cpu_device_create(cache_dev, leaf,
						       cache_get_attribute_groups(leaf),
						       "index%1u", i);
		if (IS_ERR(dev)) {
			cpu_cache_sysfs_exit(cpu);
			return (int)PTR_ERR(dev);
		}
		index_dev[i] = dev;
	}
	cpumask_set_cpu(cpu, &cache_dev_map);
	return 0;
}

static void cache_remove_dev(unsigned int cpu)
{
	if (!cpumask_test_cpu(cpu, &cache_dev_map))
		return;
	cpumask_clear_cpu((int)cpu, &cache_dev_map);
	cpu_cache_sysfs_exit(cpu);
}

static int cacheinfo_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	int rc = 0;

	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		rc = detect_cache_attributes(cpu);
		if (!rc)
			rc = cache_add_dev(cpu);
		break;
	case CPU_DEAD:
		cache_remove_dev(cpu);
		free_cache_attributes(cpu);
		break;
	}
	return notifier_from_errno(rc);
}

static struct notifier_block cacheinfo_cpu_nb = {
	.notifier_call = cacheinfo_cpu_callback,
};

static int __init cacheinfo_sysfs_init(void)
{
	unsigned int cpu;
	int rc = 0;

	cpu_maps_update_begin();
	for_each_online_cpu(cpu) {
		rc = detect_cache_attributes(cpu);
		if (rc)
			goto out;
		rc = cache_add_dev(cpu);
		if (rc) {
			free_cache_attributes(cpu);
			pr_err("error populating cacheinfo..cpu%d\n", cpu);
			goto out;
		}
	}
	__register_cpu_notifier(&cacheinfo_cpu_nb);
out:
	cpu_maps_update_done();
	return rc;
}
device_initcall(cacheinfo_sysfs_init);
