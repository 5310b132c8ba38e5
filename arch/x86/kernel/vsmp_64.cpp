/*
 * vSMP platforms: several boxes joined into one machine by firmware that
 * shows itself as a PCI control device. On such a machine the APIC driver
 * takes packages from the hardware APIC id, interrupts may go to any CPU
 * when the platform routes them itself, the CPUs brought up stop at the
 * first node, and -- when offered -- the interrupt flag is shadowed in AC.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include <varno/pci.h>
#include <varno/interrupt.h>
#include <varno/early_ioremap.h>
#include <asm/apic.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>
#include <asm/pci-direct.h>
#include <asm/x86_init.h>
#include <asm/vsmp.h>
#include "vsmp_internal.h"

using namespace vsmp_detail;

namespace {

/* -1 not yet probed, 0 no, 1 yes. */
constinit int is_vsmp = -1;

/* The low flag bits of a memory BAR are not part of the address. */
constexpr u32 BAR_MEM_ADDR_MASK = ~0xfu;

u32 ctl_base(void)
{
	return read_pci_config(0, CTL_SLOT, 0, PCI_BASE_ADDRESS_0) & BAR_MEM_ADDR_MASK;
}

void __init detect_vsmp_box(void)
{
	is_vsmp = is_ctl_device(early_pci_allowed(), read_pci_config) ? 1 : 0;
}

int apicid_phys_pkg_id(int initial_apic_id, int index_msb)
{
	return (int)(read_apic_id() >> index_msb);
}

/* Any CPU may take any interrupt: the platform forwards it. */
void fill_vector_allocation_domain(int cpu, struct cpumask *retmask, const struct cpumask *mask)
{
	cpumask_setall(retmask);
}

void __init vsmp_cap_cpus(void)
{
	if (setup_max_cpus != NR_CPUS)
		return;

	void *topology = early_ioremap(ctl_base() + CTL_TOPOLOGY, 4);
	if (WARN_ON(!topology))
		return;
	unsigned int cpus = first_node_cpus(readl(topology));
	pr_info("vSMP CTL: Capping CPUs to %d (CONFIG_X86_VSMP is unset)\n", cpus);
	setup_max_cpus = cpus;
	early_iounmap(topology, 4);
}

/* Patch types of the four interrupt-flag operation slots. */
constexpr u8 PATCH_SAVE_FL = 40;
constexpr u8 PATCH_IRQ_ENABLE = 43;

unsigned vsmp_patch(u8 type, u16 clobbers, void *ibuf, unsigned long addr, unsigned len)
{
	if (type >= PATCH_SAVE_FL && type <= PATCH_IRQ_ENABLE)
		return paravirt_patch_default(type, clobbers, ibuf, addr, len);
	return native_patch(type, clobbers, ibuf, addr, len);
}

} // namespace

/*
 * The operations as the call sites expect them: every register but rax
 * preserved. The thunks keep the stack 16-byte aligned for the C body.
 */
#define VSMP_CALLEE_SAVE(func) asm(".pushsection .text, \"ax\"\n" PV_CALLEE_SAVE_THUNK_TEXT(func) ".popsection\n")

extern "C" {

unsigned long vsmp_save_fl(void)
{
	return save_fl(native_save_fl());
}

void vsmp_restore_fl(unsigned long flags)
{
	native_restore_fl(restore_fl(flags));
}

void vsmp_irq_disable(void)
{
	native_restore_fl(irq_disable(native_save_fl()));
}

void vsmp_irq_enable(void)
{
	native_restore_fl(irq_enable(native_save_fl()));
}

void __raw_callee_save_vsmp_save_fl(void);
void __raw_callee_save_vsmp_restore_fl(void);
void __raw_callee_save_vsmp_irq_disable(void);
void __raw_callee_save_vsmp_irq_enable(void);

} // extern "C"

VSMP_CALLEE_SAVE(vsmp_save_fl);
VSMP_CALLEE_SAVE(vsmp_restore_fl);
VSMP_CALLEE_SAVE(vsmp_irq_disable);
VSMP_CALLEE_SAVE(vsmp_irq_enable);

namespace {

void __init set_vsmp_pv_ops(void)
{
	void *ctl = early_ioremap(ctl_base(), 8);
	if (WARN_ON(!ctl))
		return;

	u32 caps = readl((u8 *)ctl + CTL_CAPS);
	u32 control = readl((u8 *)ctl + CTL_CONTROL);
	pr_info("vSMP CTL: capabilities:0x%08x  control:0x%08x\n", caps, control);

	ctl_plan plan = plan_control(caps, control);
	if (plan.free_routing) {
		irq_routing_comply = 0;
		/* Affinity set through /proc would be overridden by the platform anyway. */
		no_irq_affinity = 1;
	}
	if (plan.irq_flag_pv) {
		pv_irq_ops.save_fl.func = (void *)__raw_callee_save_vsmp_save_fl;
		pv_irq_ops.restore_fl.func = (void *)__raw_callee_save_vsmp_restore_fl;
		pv_irq_ops.irq_disable.func = (void *)__raw_callee_save_vsmp_irq_disable;
		pv_irq_ops.irq_enable.func = (void *)__raw_callee_save_vsmp_irq_enable;
		pv_init_ops.patch = vsmp_patch;
	}
	writel(plan.control, (u8 *)ctl + CTL_CONTROL);
	control = readl((u8 *)ctl + CTL_CONTROL);
	pr_info("vSMP CTL: control set to:0x%08x\n", control);
	early_iounmap(ctl, 8);
}

} // namespace

extern "C" {

constinit int irq_routing_comply = 1;

int is_vsmp_box(void)
{
	WARN_ONCE(is_vsmp == -1, "vSMP: asked before the platform was probed\n");
	return is_vsmp == 1;
}

void vsmp_apic_post_init(void)
{
	apic->phys_pkg_id = apicid_phys_pkg_id;
	if (!irq_routing_comply)
		apic->vector_allocation_domain = fill_vector_allocation_domain;
}

void __init vsmp_init(void)
{
	detect_vsmp_box();
	if (!is_vsmp_box())
		return;

	x86_platform.apic_post_init = vsmp_apic_post_init;
	vsmp_cap_cpus();
	set_vsmp_pv_ops();
}

} // extern "C"
