/*
 * Processor devices: every possible processor is a device on the "cpu"
 * subsystem (/sys/devices/system/cpu/cpuN), taken off and on line through the
 * device core's "online" file. The subsystem's root shows which processors
 * are possible, present, online, offline and isolated, the largest processor
 * number, the boot processor's module alias, and the processor flaws.
 */
#include <varno/cpu_device.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kexec.h>
#include <varno/node.h>
#include <varno/nodemask.h>
#include <varno/numa.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>
#include <varno/topology.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/speculation.h>
#include "base_bus.h"
#include "cpu_text.h"

DEFINE_PER_CPU(struct device *, cpu_sys_devices);

static int cpu_subsys_match(struct device *dev, struct device_driver *drv)
{
	/*
	 * A processor driver binds through its ACPI match table; processor
	 * devices have no ACPI companion here, so none matches.
	 */
	return 0;
}

static void change_cpu_under_node(struct cpu *cpu, unsigned int from_nid, unsigned int to_nid)
{
	unsigned int cpuid = cpu->dev.id;

	unregister_cpu_under_node(cpuid, from_nid);
	register_cpu_under_node(cpuid, to_nid);
	cpu->node_id = (int)to_nid;
}

static int cpu_subsys_online(struct device *dev)
{
	struct cpu *cpu = container_of(dev, struct cpu, dev);
	unsigned int cpuid = dev->id;
	int from_nid, to_nid;
	int ret;

	from_nid = cpu_to_node(cpuid);
	if (from_nid == NUMA_NO_NODE)
		return -ENODEV;

	ret = cpu_up(cpuid);
	/* Bringing the processor up may have moved it to another node. */
	to_nid = cpu_to_node(cpuid);
	if (from_nid != to_nid)
		change_cpu_under_node(cpu, (unsigned int)from_nid, (unsigned int)to_nid);
	return ret;
}

static int cpu_subsys_offline(struct device *dev)
{
	return cpu_down(dev->id);
}

struct bus_type cpu_subsys = {
	.name = "cpu",
	.dev_name = "cpu",
	.match = cpu_subsys_match,
	.online = cpu_subsys_online,
	.offline = cpu_subsys_offline,
};

/* ---- per-processor files ---- */

static ssize_t crash_notes_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%Lx\n", (unsigned long long)crash_notes_paddr((int)dev->id));
}
static struct device_attribute dev_attr_crash_notes = __ATTR(crash_notes, 0400,
							      crash_notes_show, nullptr);

static ssize_t crash_notes_size_show(struct device *dev, struct device_attribute *attr,
				     char *buf)
{
	return sprintf(buf, "%zu\n", (size_t)CRASH_NOTE_BYTES);
}
static struct device_attribute dev_attr_crash_notes_size =
	__ATTR(crash_notes_size, 0400, crash_notes_size_show, nullptr);

static struct attribute *crash_note_cpu_attrs[] = {
	&dev_attr_crash_notes.attr,
	&dev_attr_crash_notes_size.attr,
	nullptr,
};

static const struct attribute_group crash_note_cpu_attr_group = {
	.attrs = crash_note_cpu_attrs,
};

static const struct attribute_group *common_cpu_attr_groups[] = {
	&crash_note_cpu_attr_group,
	nullptr,
};

/* ---- root files ---- */

struct cpu_attr {
	struct device_attribute attr;
	const struct cpumask *const map;
};

static ssize_t show_cpus_attr(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct cpu_attr *ca = container_of(attr, struct cpu_attr, attr);

	return sprintf(buf, "%*pbl\n", cpumask_pr_args(ca->map));
}

#define CPU_ATTR(name, map) { __ATTR(name, 0444, show_cpus_attr, nullptr), map }

static struct cpu_attr cpu_attrs[] = {
	CPU_ATTR(online, &__cpu_online_mask),
	CPU_ATTR(possible, &__cpu_possible_mask),
	CPU_ATTR(present, &__cpu_present_mask),
};

static ssize_t print_cpus_kernel_max(struct device *dev, struct device_attribute *attr,
				     char *buf)
{
	return sprintf(buf, "%d\n", NR_CPUS - 1);
}
static struct device_attribute dev_attr_kernel_max =
	__ATTR(kernel_max, 0444, print_cpus_kernel_max, nullptr);

/*
 * Possible but not online processors, then the processors the platform
 * describes beyond the ones this kernel can use.
 */
extern "C" ssize_t cpu_offline_text(char *buf, const struct cpumask *possible,
				    const struct cpumask *online, unsigned int described,
				    unsigned int limit)
{
	constexpr size_t TEXT_LIMIT = PAGE_SIZE - 2;
	cpumask_t offline;
	int n;

	cpumask_andnot(&offline, possible, online);
	/* Over the whole mask: nothing past the processor-id limit is set in real masks. */
	n = scnprintf(buf, TEXT_LIMIT, "%*pbl", (int)nr_cpumask_bits, cpumask_bits(&offline));

	if (described && described > limit) {
		if (n && n < (int)TEXT_LIMIT)
			buf[n++] = ',';
		if (described - limit == 1)
			n += scnprintf(&buf[n], TEXT_LIMIT - n, "%u", limit);
		else
			n += scnprintf(&buf[n], TEXT_LIMIT - n, "%u-%u", limit, described - 1);
	}
	n += scnprintf(&buf[n], TEXT_LIMIT - n, "\n");
	return n;
}

static ssize_t print_cpus_offline(struct device *dev, struct device_attribute *attr, char *buf)
{
	return cpu_offline_text(buf, cpu_possible_mask, cpu_online_mask, total_cpus, nr_cpu_ids);
}
static struct device_attribute dev_attr_offline =
	__ATTR(offline, 0444, print_cpus_offline, nullptr);

static ssize_t print_cpus_isolated(struct device *dev, struct device_attribute *attr, char *buf)
{
	/* No processor is set apart from the scheduler's balancing here. */
	cpumask_t isolated;

	cpumask_clear(&isolated);
	return sprintf(buf, "%*pbl\n", cpumask_pr_args(&isolated));
}
static struct device_attribute dev_attr_isolated =
	__ATTR(isolated, 0444, print_cpus_isolated, nullptr);

/* The module alias of a processor: vendor, family, model and feature numbers. */
extern "C" ssize_t cpu_modalias_text(char *buf, const struct cpuinfo_x86 *c)
{
	constexpr unsigned int FEATURE_BITS = NCAPINTS * 32;
	ssize_t n = sprintf(buf, "cpu:type:x86,ven%04Xfam%04Xmod%04X:feature:",
			    (unsigned int)c->x86_vendor, (unsigned int)c->x86,
			    (unsigned int)c->x86_model);

	for (unsigned int i = 0; i < FEATURE_BITS; i++) {
		if (!test_bit(i, (const unsigned long *)c->x86_capability))
			continue;
		if (n + 7 > (ssize_t)PAGE_SIZE) {
			WARN(1, "CPU features overflow page\n");
			break;
		}
		n += sprintf(buf + n, ",%04X", i);
	}
	buf[n++] = '\n';
	return n;
}

static ssize_t print_cpu_modalias(struct device *dev, struct device_attribute *attr, char *buf)
{
	return cpu_modalias_text(buf, &boot_cpu_data);
}
static struct device_attribute dev_attr_modalias =
	__ATTR(modalias, 0444, print_cpu_modalias, nullptr);

static int cpu_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));

	if (buf) {
		print_cpu_modalias(nullptr, nullptr, buf);
		add_uevent_var(env, "MODALIAS=%s", buf);
		kfree(buf);
	}
	return 0;
}

static struct attribute *cpu_root_attrs[] = {
	&cpu_attrs[0].attr.attr,
	&cpu_attrs[1].attr.attr,
	&cpu_attrs[2].attr.attr,
	&dev_attr_kernel_max.attr,
	&dev_attr_offline.attr,
	&dev_attr_isolated.attr,
	&dev_attr_modalias.attr,
	nullptr,
};

static const struct attribute_group cpu_root_attr_group = {
	.attrs = cpu_root_attrs,
};

static const struct attribute_group *cpu_root_attr_groups[] = {
	&cpu_root_attr_group,
	nullptr,
};

static struct device_attribute dev_attr_meltdown =
	__ATTR(meltdown, 0444, cpu_show_meltdown, nullptr);
static struct device_attribute dev_attr_spectre_v1 =
	__ATTR(spectre_v1, 0444, cpu_show_spectre_v1, nullptr);
static struct device_attribute dev_attr_spectre_v2 =
	__ATTR(spectre_v2, 0444, cpu_show_spectre_v2, nullptr);

static struct attribute *cpu_root_vulnerabilities_attrs[] = {
	&dev_attr_meltdown.attr,
	&dev_attr_spectre_v1.attr,
	&dev_attr_spectre_v2.attr,
	nullptr,
};

static const struct attribute_group cpu_root_vulnerabilities_group = {
	.name = "vulnerabilities",
	.attrs = cpu_root_vulnerabilities_attrs,
};

/* ---- registration ---- */

static void cpu_device_release(struct device *dev)
{
	/* The processor records are the architecture's and live for ever. */
}

extern "C" int register_cpu(struct cpu *cpu, int num)
{
	int error;

	cpu->node_id = cpu_to_node(num);
	memset(&cpu->dev, 0, sizeof(struct device));
	cpu->dev.id = (u32)num;
	cpu->dev.bus = &cpu_subsys;
	cpu->dev.release = cpu_device_release;
	cpu->dev.offline_disabled = !cpu->hotpluggable;
	cpu->dev.offline = !cpu_online(num);
	cpu->dev.numa_node = cpu->node_id;
	cpu->dev.groups = common_cpu_attr_groups;
	cpu_subsys.uevent = cpu_uevent;
	error = device_register(&cpu->dev);
	if (error)
		return error;
	per_cpu(cpu_sys_devices, num) = &cpu->dev;
	register_cpu_under_node((unsigned int)num, (unsigned int)cpu_to_node(num));
	return 0;
}

extern "C" void unregister_cpu(struct cpu *cpu)
{
	int logical_cpu = (int)cpu->dev.id;

	unregister_cpu_under_node((unsigned int)logical_cpu,
				  (unsigned int)cpu_to_node(logical_cpu));
	device_unregister(&cpu->dev);
	per_cpu(cpu_sys_devices, logical_cpu) = nullptr;
}

extern "C" struct device *get_cpu_device(unsigned int cpu)
{
	if (cpu < nr_cpu_ids && cpu_possible(cpu))
		return per_cpu(cpu_sys_devices, cpu);
	return nullptr;
}

extern "C" bool cpu_is_hotpluggable(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);

	return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

extern "C" struct device *cpu_device_create(struct device *parent, void *drvdata,
					    const struct attribute_group **groups,
					    const char *fmt, ...)
{
	va_list vargs;

	va_start(vargs, fmt);
	struct device *dev =
		device_create_groups_vargs_unchecked(nullptr, parent, 0, drvdata, groups, fmt, vargs);
	va_end(vargs);
	return dev;
}

extern "C" void cpu_dev_init(void)
{
	if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
		panic("Failed to register CPU subsystem");

	if (sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpu_root_vulnerabilities_group))
		pr_err("Unable to register CPU vulnerabilities\n");
}
