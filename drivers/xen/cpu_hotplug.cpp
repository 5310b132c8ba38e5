/*
 * vCPU availability of a PV guest: the toolstack publishes for each vCPU in
 * the store ("cpu/<n>/availability") whether it should be "online" or
 * "offline"; the guest follows it at store start-up and on every change,
 * adding the CPU to or taking it out of the present set.
 */
#include <varno/xen/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/cpu.h>
#include <varno/cpu_device.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/topology.h>

#undef pr_fmt
#define pr_fmt(fmt) "xen:cpu_hotplug: " fmt

extern "C" void xen_arch_register_cpu(int num)
{
	arch_register_cpu(num);
}
EXPORT_SYMBOL(xen_arch_register_cpu);

extern "C" void xen_arch_unregister_cpu(int num)
{
	arch_unregister_cpu(num);
}
EXPORT_SYMBOL(xen_arch_unregister_cpu);

static void enable_hotplug_cpu(int cpu)
{
	if (!cpu_present(cpu))
		xen_arch_register_cpu(cpu);
	set_cpu_present(cpu, true);
}

static void disable_hotplug_cpu(int cpu)
{
	if (cpu_online(cpu)) {
		lock_device_hotplug();
		device_offline(get_cpu_device(cpu));
		unlock_device_hotplug();
	}
	/* Refused (CPU 0, the last CPU): a running CPU keeps its device and stays present. */
	if (cpu_online(cpu))
		return;
	if (cpu_present(cpu))
		xen_arch_unregister_cpu(cpu);
	set_cpu_present(cpu, false);
}

static int vcpu_online(unsigned int cpu)
{
	char dir[16], state[16];

	snprintf(dir, sizeof(dir), "cpu/%u", cpu);
	int err = xenbus_scanf(XBT_NIL, dir, "availability", "%15s", state);
	if (err != 1) {
		if (!xen_initial_domain())
			pr_err("Unable to read cpu state\n");
		return err;
	}
	if (strcmp(state, "online") == 0)
		return 1;
	if (strcmp(state, "offline") == 0)
		return 0;
	pr_err("unknown state(%s) on CPU%d\n", state, cpu);
	return -EINVAL;
}

static void vcpu_hotplug(unsigned int cpu)
{
	if (cpu >= nr_cpu_ids || !cpu_possible(cpu))
		return;
	switch (vcpu_online(cpu)) {
	case 1:
		enable_hotplug_cpu((int)cpu);
		break;
	case 0:
		disable_hotplug_cpu((int)cpu);
		break;
	default:
		break;
	}
}

static void handle_vcpu_hotplug_event(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
	const char *node = vec[XS_WATCH_PATH];
	const char *cpustr = strstr(node, "cpu/");
	if (!cpustr)
		return;
	const char *p = cpustr + 4;
	unsigned int cpu = 0;
	bool digits = false;
	while (*p >= '0' && *p <= '9') {
		if (cpu > (~0u - 9) / 10)
			return;
		cpu = cpu * 10 + (unsigned int)(*p++ - '0');
		digits = true;
	}
	if (!digits)
		return;
	vcpu_hotplug(cpu);
}

static struct xenbus_watch cpu_watch = {
	.node = "cpu",
	.callback = handle_vcpu_hotplug_event,
};

static int setup_cpu_watcher(struct notifier_block *notifier, unsigned long event, void *data)
{
	(void)register_xenbus_watch(&cpu_watch);

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (vcpu_online(cpu) == 0) {
			(void)cpu_down(cpu);
			if (!cpu_online(cpu))
				set_cpu_present(cpu, false);
		}
	}
	return NOTIFIER_RESULT_DONE;
}

static struct notifier_block xsn_cpu = {
	.notifier_call = setup_cpu_watcher,
};

extern "C" int __init setup_vcpu_hotplug_event(void)
{
	if (!xen_pv_domain())
		return -ENODEV;
	register_xenstore_notifier(&xsn_cpu);
	return 0;
}
arch_initcall(setup_vcpu_hotplug_event);
