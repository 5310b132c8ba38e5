/* VMware guests: detection, the backdoor's clock and APIC facts. */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/jiffies.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/x86_init.h>
#include <asm/hypervisor.h>
#include "cpu.h"

#define VMWARE_HYPERVISOR_MAGIC    0x564d5868
#define VMWARE_CMD_GETVERSION      10
#define VMWARE_CMD_GETHZ           45
#define VMWARE_CMD_GETVCPU_INFO    68
#define VMWARE_VCPU_INFO_LEGACY_X2APIC (1U << 3)
#define VMWARE_VCPU_INFO_RESERVED  (1U << 31)

/* The TSC frequency as the host states it, in kHz; calibration trusts it. */
static unsigned long vmware_get_tsc_khz(void)
{
	cpuid_regs r = cpu_vmware_backdoor(VMWARE_CMD_GETHZ);
	u64 tsc_hz = ((u64)r.ebx << 32) | r.eax;
	u64 khz = tsc_hz / 1000;

	BUG_ON(khz >> 32);
	pr_info("TSC freq read from hypervisor : %lu.%03lu MHz\n", (unsigned long)khz / 1000,
		(unsigned long)khz % 1000);
	if (!preset_lpj)
		preset_lpj = (unsigned long)(khz * 1000 / HZ);
	return (unsigned long)khz;
}

static void __init vmware_platform_setup(void)
{
	cpuid_regs r = cpu_vmware_backdoor(VMWARE_CMD_GETHZ);

	if (r.ebx != 0xffffffff) {
		x86_platform.calibrate_tsc = vmware_get_tsc_khz;
		lapic_timer_frequency = r.ecx / HZ;
		pr_info("Host bus clock speed read from hypervisor : %u Hz\n", r.ecx);
	} else {
		pr_warn("Failed to get TSC freq from the hypervisor\n");
	}
	/* The host delivers the timer interrupt the way the tables say. */
	no_timer_check = 1;
}

/* The version command: a VMware host answers with a version and its magic number. */
static bool __init vmware_backdoor_answers(void)
{
	cpuid_regs r = cpu_vmware_backdoor(VMWARE_CMD_GETVERSION);

	return r.eax != 0xffffffff && r.ebx == VMWARE_HYPERVISOR_MAGIC;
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
	 * The hypervisor bit can be hidden from the guest: then the firmware's
	 * serial number names VMware, and the backdoor, asked only on that
	 * hint, has to answer.
	 */
	if (dmi_available && dmi_name_in_serial("VMware") && vmware_backdoor_answers())
		return 1;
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
