/*
 * Processors and memory nodes registered with the device model at start-up,
 * with the rule that decides whether CPU 0 may be taken offline: only on
 * Intel, only when asked for ("cpu0_hotplug"), and only while no legacy
 * interrupt that bypasses the IO-APIC depends on it.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/cpu_device.h>
#include <varno/cpumask.h>
#include <varno/interrupt.h>
#include <varno/irqdesc.h>
#include <varno/nodemask.h>
#include <varno/percpu.h>
#include <asm/io_apic.h>
#include <asm/processor.h>
#include <asm/topology.h>

struct x86_cpu {
	struct cpu cpu;
};

extern "C" {
DEFINE_PER_CPU(struct x86_cpu, cpu_devices);
}

extern "C" {
int cpu0_hotpluggable;
}

static int __init enable_cpu0_hotplug(char *str)
{
	cpu0_hotpluggable = 1;
	return 1;
}
__setup("cpu0_hotplug", enable_cpu0_hotplug);

/* A legacy interrupt with a handler that reaches CPU 0 outside the IO-APIC. */
static bool cpu0_serves_legacy_irq(void)
{
	for (unsigned int irq = 0; irq < 16; irq++) {
		if (io_apic_irqs & (1UL << irq))
			continue;
		if (irq_to_desc(irq) && irq_has_action(irq))
			return true;
	}
	return false;
}

extern "C" int arch_register_cpu(int num)
{
	struct cpuinfo_x86 *c = &cpu_data(num);

	if (c->x86_vendor != X86_VENDOR_INTEL)
		cpu0_hotpluggable = 0;
	if (num == 0 && cpu0_hotpluggable && cpu0_serves_legacy_irq())
		cpu0_hotpluggable = 0;

	per_cpu(cpu_devices, num).cpu.hotpluggable = num != 0 || cpu0_hotpluggable;
	return register_cpu(&per_cpu(cpu_devices, num).cpu, num);
}

extern "C" void arch_unregister_cpu(int num)
{
	unregister_cpu(&per_cpu(cpu_devices, num).cpu);
}

static int __init topology_init(void)
{
	int node;
	unsigned int cpu;

	for_each_online_node(node)
		register_one_node(node);
	for_each_present_cpu(cpu)
		arch_register_cpu((int)cpu);
	return 0;
}
subsys_initcall(topology_init);
