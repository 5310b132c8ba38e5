/*
 * The guest memory map of a PV guest: the extra-memory regions above the
 * populated frames, which have no memory yet and are kept for ballooning;
 * and the rest of a PV guest's architecture set-up: the hypervisor's
 * assists, the event, failsafe and system-call entry points, and the
 * settings a guest under Xen runs with.
 * FIXME: the memory map from Xen (xen_memory_setup), releasing and
 * remapping non-RAM frames.
 */
#include <varno/xen/page.h>
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/acpi.h>
#include <varno/bug.h>
#include <varno/cpufreq.h>
#include <varno/cpuidle.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/cpufeature.h>
#include <asm/idle.h>
#include <asm/numa.h>
#include "xen-ops.h"

#undef pr_fmt
#define pr_fmt(fmt) "xen: " fmt

extern "C" {

struct xen_memory_region xen_extra_mem[XEN_EXTRA_MEM_MAX_REGIONS];
/* Frames given back to Xen while the memory map was set up. */
unsigned long xen_released_pages;

} // extern "C"

EXPORT_SYMBOL_GPL(xen_extra_mem);
EXPORT_SYMBOL_GPL(xen_released_pages);

extern "C" unsigned long xen_chk_extra_mem(unsigned long pfn)
{
	for (const struct xen_memory_region &r : xen_extra_mem)
		if (pfn >= r.start_pfn && pfn < r.start_pfn + r.n_pfns)
			return INVALID_P2M_ENTRY;
	return IDENTITY_FRAME(pfn);
}

/* Xen enters these with events masked, as the processor's own entries would run with interrupts off. */
static int register_callback(u16 type, void (*func)(void))
{
	struct callback_register callback = {};
	callback.type = type;
	callback.flags = CALLBACKF_mask_events;
	callback.address = (unsigned long)func;
	return (int)HYPERVISOR_callback_op(CALLBACKOP_register, &callback);
}

extern "C" void xen_enable_sysenter(void)
{
	if (!boot_cpu_has(X86_FEATURE_SYSENTER32))
		return;
	if (register_callback(CALLBACKTYPE_sysenter, xen_sysenter_target))
		setup_clear_cpu_cap(X86_FEATURE_SYSENTER32);
}

extern "C" void xen_enable_syscall(void)
{
	const int ret = register_callback(CALLBACKTYPE_syscall, xen_syscall_target);
	if (ret)
		pr_err("Failed to set syscall callback: %d\n", ret);

	if (!boot_cpu_has(X86_FEATURE_SYSCALL32))
		return;
	if (register_callback(CALLBACKTYPE_syscall32, xen_syscall32_target))
		setup_clear_cpu_cap(X86_FEATURE_SYSCALL32);
}

static void __init xen_pvmmu_arch_setup(void)
{
	(void)HYPERVISOR_vm_assist(VMASST_CMD_enable, VMASST_TYPE_4gb_segments);
	(void)HYPERVISOR_vm_assist(VMASST_CMD_enable, VMASST_TYPE_writable_pagetables);
	(void)HYPERVISOR_vm_assist(VMASST_CMD_enable, VMASST_TYPE_pae_extended_cr3);

	if (register_callback(CALLBACKTYPE_event, xen_hypervisor_callback) ||
	    register_callback(CALLBACKTYPE_failsafe, xen_failsafe_callback))
		BUG();

	xen_enable_sysenter();
	xen_enable_syscall();
}

extern "C" void __init xen_arch_setup(void)
{
	(void)xen_panic_handler_init();

	if (!xen_feature(XENFEAT_auto_translated_physmap))
		xen_pvmmu_arch_setup();

	if (!xen_initial_domain()) {
		pr_info("ACPI in unprivileged domain disabled\n");
		disable_acpi();
	}

	memcpy(boot_command_line, xen_start_info->cmd_line,
	       MAX_GUEST_CMDLINE > COMMAND_LINE_SIZE ? COMMAND_LINE_SIZE : MAX_GUEST_CMDLINE);

	/* Xen schedules the vCPUs: idle by halting, at the frequency Xen chose. */
	disable_cpuidle();
	disable_cpufreq();
	WARN_ON(xen_set_default_idle());
	numa_off = 1;
}
