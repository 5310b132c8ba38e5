/*
 * The local APIC of a PV guest: there is none. This driver stands in for
 * it: IPIs are event channels, the registers the kernel still reads answer
 * as an APIC of version 0x10 would (the initial domain learns its APIC ID
 * from Xen), and the IO-APIC registers are read through Xen.
 */
#include "xen-ops.h"
#include <varno/xen/xen_pmu.h>

#include <varno/xen/hypercall.h>
#include <varno/xen/interface_x86.h>
#include <varno/xen/xen.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/io_apic.h>
#include <asm/processor.h>
#include <asm/x86_init.h>
#include <varno/init.h>

extern "C" u32 xen_apic_read(u32 reg)
{
	if (!xen_initial_domain() || smp_processor_id())
		return 0;
	if (reg == APIC_LVR)
		return 0x10;
	if (reg != APIC_ID)
		return 0;

	struct xen_platform_op op = {};
	op.cmd = XENPF_get_cpuinfo;
	auto *info = reinterpret_cast<struct xenpf_pcpuinfo *>(op.u.pad);
	info->xen_cpuid = 0;
	if (HYPERVISOR_platform_op(&op))
		return 0xff000000;
	return info->apic_id << 24;
}

extern "C" void xen_apic_write(u32 reg, u32 val)
{
	if (reg == APIC_LVTPC) {
		(void)pmu_apic_update(val);
		return;
	}
	WARN(1, "register: %x, value: %x\n", reg, val);
}

static u64 xen_apic_icr_read(void)
{
	return 0;
}

static void xen_apic_icr_write(u32 low, u32 id)
{
	/* IPIs are event channels: nothing may reach an ICR. */
	WARN_ON(1);
}

static u32 xen_safe_apic_wait_icr_idle(void)
{
	return 0;
}

static int xen_apic_probe_pv(void)
{
	return xen_pv_domain();
}

static int xen_madt_oem_check(char *oem_id, char *oem_table_id)
{
	return xen_pv_domain();
}

static int xen_id_always_valid(int apicid)
{
	return 1;
}

static int xen_id_always_registered(void)
{
	return 1;
}

static int xen_phys_pkg_id(int initial_apic_id, int index_msb)
{
	return initial_apic_id >> index_msb;
}

static unsigned int xen_get_apic_id(unsigned long x)
{
	return (unsigned int)((x >> 24) & 0xFFu);
}

static unsigned long xen_set_apic_id(unsigned int x)
{
	/* The APIC ID is Xen's to choose. */
	WARN_ON(1);
	return x;
}

static int xen_cpu_present_to_apicid(int cpu)
{
	if (cpu_present((unsigned int)cpu))
		return cpu_data(cpu).apicid;
	return BAD_APICID;
}

static void xen_noop(void) {}

static void xen_silent_inquire(int apicid) {}

/* CPUs 0-7, as a flat logical APIC would have them. */
static void xen_vector_allocation_domain(int cpu, struct cpumask *retmask, const struct cpumask *mask)
{
	cpumask_clear(retmask);
	cpumask_bits(retmask)[0] = 0xff;
}

extern "C" {

struct apic xen_pv_apic = {
	.name = "Xen PV",
	.probe = xen_apic_probe_pv,
	.acpi_madt_oem_check = xen_madt_oem_check,
	.apic_id_valid = xen_id_always_valid,
	.apic_id_registered = xen_id_always_registered,

	.irq_delivery_mode = 0,
	.irq_dest_mode = 0,

	.target_cpus = default_target_cpus,
	.disable_esr = 0,
	.dest_logical = 0,
	.check_apicid_used = default_check_apicid_used,

	.vector_allocation_domain = xen_vector_allocation_domain,
	.init_apic_ldr = xen_noop,

	.ioapic_phys_id_map = default_ioapic_phys_id_map,
	.setup_apic_routing = nullptr,
	.cpu_present_to_apicid = xen_cpu_present_to_apicid,
	.apicid_to_cpu_present = physid_set_mask_of_physid,
	.check_phys_apicid_present = default_check_phys_apicid_present,
	.phys_pkg_id = xen_phys_pkg_id,

	.get_apic_id = xen_get_apic_id,
	.set_apic_id = xen_set_apic_id,

	.cpu_mask_to_apicid_and = flat_cpu_mask_to_apicid_and,

	.send_IPI = nullptr,
	.send_IPI_mask = xen_send_IPI_mask,
	.send_IPI_mask_allbutself = xen_send_IPI_mask_allbutself,
	.send_IPI_allbutself = xen_send_IPI_allbutself,
	.send_IPI_all = xen_send_IPI_all,
	.send_IPI_self = xen_send_IPI_self,

	.wakeup_secondary_cpu = nullptr,
	.inquire_remote_apic = xen_silent_inquire,

	.read = xen_apic_read,
	.write = xen_apic_write,
	.eoi_write = xen_apic_write,
	.icr_read = xen_apic_icr_read,
	.icr_write = xen_apic_icr_write,
	.wait_icr_idle = xen_noop,
	.safe_wait_icr_idle = xen_safe_apic_wait_icr_idle,
};

} // extern "C"

extern "C" unsigned int xen_io_apic_read(unsigned int apic_idx, unsigned int reg)
{
	struct physdev_apic apic_op = {};
	apic_op.apic_physbase = mpc_ioapic_addr((int)apic_idx);
	apic_op.reg = reg;
	if (!xen_physdev(PHYSDEVOP_apic_read, &apic_op))
		return apic_op.value;

	/* Xen would not say: what an IO-APIC of version 0x20 with 24 pins answers. */
	if (reg == 0x1)
		return 0x00170020;
	if (reg == 0x0)
		return apic_idx << 24;
	return 0xfd;
}

extern "C" void xen_apic_check(void)
{
	if (apic == &xen_pv_apic)
		return;
	pr_info("Switched APIC routing from %s to %s.\n", apic->name, xen_pv_apic.name);
	apic = &xen_pv_apic;
}

extern "C" void __init xen_init_apic(void)
{
	x86_io_apic_ops.read = xen_io_apic_read;
	/* The initial domain drives the real IO-APICs; its APIC driver is chosen later. */
	if (!xen_initial_domain())
		apic = &xen_pv_apic;
	x86_platform.apic_post_init = xen_apic_check;
}
