/* VMware guests: detection, the backdoor's clock and APIC facts. */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <asm/hypervisor.h>
#include "cpu.h"

#define VMWARE_CMD_GETHZ           45
#define VMWARE_CMD_GETVCPU_INFO    68
#define VMWARE_VCPU_INFO_LEGACY_X2APIC (1U << 3)
#define VMWARE_VCPU_INFO_RESERVED  (1U << 31)

static void __init vmware_platform_setup(void)
{
	cpuid_regs r = cpu_vmware_backdoor(VMWARE_CMD_GETHZ);

	if (r.ebx != 0xffffffff) {
		/*
		 * FIXME: x86_platform.calibrate_tsc := vmware_get_tsc_khz (the
		 * backdoor's TSC frequency) and lapic_timer_frequency := ECX /
		 * HZ -- the platform operations, the TSC calibration and
		 * the local-APIC timer are not built.
		 */
		pr_info("Host bus clock speed read from hypervisor : %u Hz\n", r.ecx);
	} else {
		pr_warn("Failed to get TSC freq from the hypervisor\n");
	}
	/* FIXME: no_timer_check := 1 -- the I/O-APIC timer check is not built. */
}

static u32 __init vmware_platform(void)
{
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR)) {
		cpuid_regs r = cpu_cpuid(0x40000000);
		char sig[13] = {};

		memcpy(sig + 0, &r.ebx, 4);
		memcpy(sig + 4, &r.ecx, 4);
		memcpy(sig + 8, &r.edx, 4);
		if (!strcmp(sig, "VMwareVMware"))
			return 0x40000000;
		return 0;
	}
	/*
	 * FIXME: with the hypervisor bit hidden, a DMI serial number naming
	 * "VMware" (dmi_name_in_serial) and a working backdoor mean priority 1
	 * -- the DMI scan is not built, so the backdoor is never probed blind.
	 */
	return 0;
}

static void vmware_set_cpu_features(struct cpuinfo_x86 *c)
{
	set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_TSC_RELIABLE);
}

static bool __init vmware_legacy_x2apic_available(void)
{
	cpuid_regs r = cpu_vmware_backdoor(VMWARE_CMD_GETVCPU_INFO);
	return (r.eax & VMWARE_VCPU_INFO_RESERVED) == 0 && (r.eax & VMWARE_VCPU_INFO_LEGACY_X2APIC) != 0;
}

constinit const struct hypervisor_x86 x86_hyper_vmware = {
	.name = "VMware",
	.detect = vmware_platform,
	.set_cpu_features = vmware_set_cpu_features,
	.init_platform = vmware_platform_setup,
	.x2apic_available = vmware_legacy_x2apic_available,
	.pin_vcpu = nullptr,
};
