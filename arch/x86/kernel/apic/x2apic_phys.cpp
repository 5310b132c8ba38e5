/*
 * Physical x2APIC: every IPI names one CPU by its 32-bit APIC ID. Chosen with
 * "x2apic_phys", when the firmware asks for physical destinations, or when
 * x2APIC runs without interrupt remapping under a hypervisor.
 */
#include <varno/init.h>
#include <varno/types.h>
#include <varno/printk.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include <varno/irqflags.h>
#include <asm/apic.h>
#include <asm/ipi.h>
#include <asm/x2apic.h>
#include "x2apic_ipi.h"

extern "C" {
int x2apic_phys;
}

extern "C" int __init set_x2apic_phys_mode(char *arg)
{
	x2apic_phys = 1;
	return 0;
}
early_param("x2apic_phys", set_x2apic_phys_mode);

static bool x2apic_fadt_phys(void)
{
	if (acpi_fadt_apic_physical()) {
		printk(KERN_DEBUG "System requires x2apic physical mode\n");
		return true;
	}
	return false;
}

static int x2apic_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
	if (!x2apic_enabled())
		return 0;
	return x2apic_phys || x2apic_fadt_phys();
}

static int x2apic_phys_probe(void)
{
	if (x2apic_mode && (x2apic_phys || x2apic_fadt_phys()))
		return 1;
	return apic == &apic_x2apic_phys;
}

static void x2apic_send_IPI(int cpu, int vector)
{
	u32 dest = apic_per_cpu(x86_cpu_to_apicid, cpu);

	x2apic_wrmsr_fence();
	__x2apic_send_IPI_dest(dest, vector, APIC_DEST_PHYSICAL);
}

static void __x2apic_send_IPI_mask(const struct cpumask *mask, int vector, int apic_dest)
{
	unsigned long flags;
	unsigned int cpu, this_cpu;

	x2apic_wrmsr_fence();
	local_irq_save(flags);
	this_cpu = (unsigned int)smp_processor_id();
	for_each_cpu(cpu, mask) {
		if (apic_dest == APIC_DEST_ALLBUT && cpu == this_cpu)
			continue;
		__x2apic_send_IPI_dest(apic_per_cpu(x86_cpu_to_apicid, cpu), vector, APIC_DEST_PHYSICAL);
	}
	local_irq_restore(flags);
}

using x2apic_ipi = x2apic_ipi_senders<__x2apic_send_IPI_mask>;

static const struct cpumask *x2apic_phys_target_cpus(void)
{
	return cpu_online_mask;
}

static void x2apic_phys_init_apic_ldr(void)
{
}

extern "C" {
struct apic apic_x2apic_phys = {
	.name = "physical x2apic",
	.probe = x2apic_phys_probe,
	.acpi_madt_oem_check = x2apic_acpi_madt_oem_check,
	.apic_id_valid = x2apic_apic_id_valid,
	.apic_id_registered = x2apic_apic_id_registered,

	.irq_delivery_mode = 0, /* fixed */
	.irq_dest_mode = 0,	/* physical */

	.target_cpus = x2apic_phys_target_cpus,
	.disable_esr = 0,
	.dest_logical = 0,
	.check_apicid_used = nullptr,

	.vector_allocation_domain = default_vector_allocation_domain,
	.init_apic_ldr = x2apic_phys_init_apic_ldr,

	.ioapic_phys_id_map = nullptr,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = default_cpu_present_to_apicid,
	.apicid_to_cpu_present = nullptr,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = x2apic_phys_pkg_id,

	.get_apic_id = x2apic_get_apic_id,
	.set_apic_id = x2apic_set_apic_id,

	.cpu_mask_to_apicid_and = default_cpu_mask_to_apicid_and,

	.send_IPI = x2apic_send_IPI,
	.send_IPI_mask = x2apic_ipi::mask,
	.send_IPI_mask_allbutself = x2apic_ipi::mask_allbutself,
	.send_IPI_allbutself = x2apic_ipi::allbutself,
	.send_IPI_all = x2apic_ipi::all,
	.send_IPI_self = x2apic_send_IPI_self,

	.wakeup_secondary_cpu = nullptr,
	.inquire_remote_apic = nullptr,

	.read = native_apic_msr_read,
	.write = native_apic_msr_write,
	.eoi_write = native_apic_msr_eoi_write,
	.icr_read = native_x2apic_icr_read,
	.icr_write = native_x2apic_icr_write,
	.wait_icr_idle = x2apic_wait_icr_idle,
	.safe_wait_icr_idle = x2apic_safe_wait_icr_idle,
};
}
