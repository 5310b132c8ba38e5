/*
 * The architecture's part of handing the domain to Xen for a suspend and
 * taking it back: before, the page tables pinned and the start-info frame
 * numbers made guest frames (a new domain has other machine frames); after,
 * the shared page and the vCPUs set up again, or, when the suspend was
 * cancelled, everything put back as it was.
 */
#include "xen-ops.h"
#include "mmu.h"
#include <varno/xen/xen-ops.h>
#include <varno/xen/xen_pmu.h>
#include <varno/xen/events.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/xen/page.h>
#include <varno/xen/xen.h>
#include <asm/fixmap.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/irqflags.h>
#include <varno/smp.h>
#include <varno/tick.h>

static void xen_pv_pre_suspend(void)
{
	xen_mm_pin_all();

	if (!xen_feature(XENFEAT_auto_translated_physmap)) {
		xen_start_info->store_mfn = mfn_to_pfn(xen_start_info->store_mfn);
		xen_start_info->console.domU.mfn = mfn_to_pfn(xen_start_info->console.domU.mfn);
	}

	BUG_ON(!irqs_disabled());

	/* The shared page belongs to this domain only: a new one gets another. */
	HYPERVISOR_shared_info = &xen_dummy_shared_info;
	if (HYPERVISOR_update_va_mapping(fix_to_virt(FIX_PARAVIRT_BOOTMAP), 0, 0))
		BUG();
}

extern "C" void xen_arch_pre_suspend(void)
{
	if (xen_pv_domain())
		xen_pv_pre_suspend();
}

/* A new domain: every vCPU is brought down and up again with its records re-registered. */
extern "C" void xen_vcpu_restore(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		const bool other_cpu = (int)cpu != smp_processor_id();
		const bool is_up = HYPERVISOR_vcpu_op(VCPUOP_is_up, (int)xen_vcpu_nr((int)cpu), nullptr) > 0;

		if (other_cpu && is_up && HYPERVISOR_vcpu_op(VCPUOP_down, (int)xen_vcpu_nr((int)cpu), nullptr))
			BUG();

		xen_setup_runstate_info((int)cpu);
		if (have_vcpu_info_placement)
			(void)xen_vcpu_setup((int)cpu);

		if (other_cpu && is_up && HYPERVISOR_vcpu_op(VCPUOP_up, (int)xen_vcpu_nr((int)cpu), nullptr))
			BUG();
	}
}

static void xen_pv_post_suspend(int suspend_cancelled)
{
	/* The new domain's frames differ: the tools' frame list is built again. */
	xen_build_mfn_list_list();
	xen_setup_shared_info();

	if (suspend_cancelled) {
		xen_start_info->store_mfn = pfn_to_mfn(xen_start_info->store_mfn);
		xen_start_info->console.domU.mfn = pfn_to_mfn(xen_start_info->console.domU.mfn);
	} else {
		cpumask_copy(xen_cpu_initialized_map, cpu_online_mask);
		xen_vcpu_restore();
	}
	xen_mm_unpin_all();
}

static void xen_hvm_post_suspend(int suspend_cancelled)
{
	if (!suspend_cancelled)
		xen_hvm_init_shared_info();
	xen_callback_vector();
	xen_unplug_emulated_devices();
	if (xen_feature(XENFEAT_hvm_safe_pvclock)) {
		unsigned int cpu;
		for_each_online_cpu(cpu)
			xen_setup_runstate_info((int)cpu);
	}
}

extern "C" void xen_arch_post_suspend(int suspend_cancelled)
{
	if (xen_pv_domain())
		xen_pv_post_suspend(suspend_cancelled);
	else
		xen_hvm_post_suspend(suspend_cancelled);
}

static void xen_vcpu_notify_suspend(void *data)
{
	tick_suspend_local();
}

static void xen_vcpu_notify_restore(void *data)
{
	/* CPU 0's clock is started again by the resume of the timekeeping itself. */
	if (smp_processor_id() == 0)
		return;
	tick_resume_local();
}

extern "C" void xen_arch_suspend(void)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		xen_pmu_finish((int)cpu);
	on_each_cpu(xen_vcpu_notify_suspend, nullptr, 1);
}

extern "C" void xen_arch_resume(void)
{
	on_each_cpu(xen_vcpu_notify_restore, nullptr, 1);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		xen_pmu_init((int)cpu);
}
