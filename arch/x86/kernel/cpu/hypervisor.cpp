/*
 * The hypervisor platform the kernel runs on: every known platform is asked
 * how sure it is; the surest one is kept for good.
 */
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <asm/hypervisor.h>
#include "cpu.h"

/* Platforms in order of preference on equal priority. */
static const struct hypervisor_x86 *const hypervisors[] = {
	&x86_hyper_xen,
	&x86_hyper_vmware,
	&x86_hyper_ms_hyperv,
	&x86_hyper_kvm,
};

extern "C" {
const struct hypervisor_x86 *x86_hyper;
}
EXPORT_SYMBOL(x86_hyper);

static const struct hypervisor_x86 *__init detect_hypervisor_vendor(void)
{
	const struct hypervisor_x86 *h = nullptr;
	u32 pri, max_pri = 0;

	for (const struct hypervisor_x86 *p : hypervisors) {
		pri = p->detect();
		if (pri > max_pri) {
			max_pri = pri;
			h = p;
		}
	}
	return h;
}

extern "C" void init_hypervisor(struct cpuinfo_x86 *c)
{
	if (x86_hyper && x86_hyper->set_cpu_features)
		x86_hyper->set_cpu_features(c);
}

extern "C" void __init init_hypervisor_platform(void)
{
	x86_hyper = detect_hypervisor_vendor();
	if (!x86_hyper)
		return;

	pr_info("Hypervisor detected: %s\n", x86_hyper->name);
	init_hypervisor(&boot_cpu_data);
	if (x86_hyper->init_platform)
		x86_hyper->init_platform();
}

extern "C" bool hypervisor_x2apic_available(void)
{
	return x86_hyper && x86_hyper->x2apic_available && x86_hyper->x2apic_available();
}

extern "C" void hypervisor_pin_vcpu(int cpu)
{
	if (!x86_hyper)
		return;
	if (x86_hyper->pin_vcpu)
		x86_hyper->pin_vcpu(cpu);
	else
		WARN_ONCE(1, "vcpu pinning requested but not supported!\n");
}
EXPORT_SYMBOL_GPL(hypervisor_pin_vcpu);
