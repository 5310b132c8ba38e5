/*
 * The same image as a fully virtualised (HVM) Xen guest: Xen is found
 * through CPUID, and the paravirtual interfaces that help such a guest are
 * switched on: the hypercall page, the shared-info page (a page of the
 * guest's own RAM that Xen is asked to place the shared page at, once, and
 * again after each resume), event-channel IPIs and timers.
 */
#include "xen-ops.h"

#include <varno/xen/hypercall.h>
#include <varno/xen/events.h>
#include <varno/xen/xen.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/smp.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface_x86.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/cpufeature.h>
#include <asm/hypervisor.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/reboot.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

extern "C" {
struct shared_info *shared_info_page;
}

extern "C" void xen_hvm_init_shared_info(void)
{
	if (!shared_info_page)
		shared_info_page = static_cast<struct shared_info *>(extend_brk(PAGE_SIZE, PAGE_SIZE));

	struct xen_add_to_physmap xatp = {};
	xatp.domid = DOMID_SELF;
	xatp.idx = 0;
	xatp.space = XENMAPSPACE_shared_info;
	xatp.gpfn = __pa(shared_info_page) >> PAGE_SHIFT;
	if (HYPERVISOR_memory_op(XENMEM_add_to_physmap, &xatp))
		BUG();

	HYPERVISOR_shared_info = shared_info_page;

	/* Until a CPU registers a record of its own, it uses its slot of the page. */
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (xen_vcpu_nr((int)cpu) < XEN_LEGACY_MAX_VCPUS)
			per_cpu(xen_vcpu, cpu) = &HYPERVISOR_shared_info->vcpu_info[xen_vcpu_nr((int)cpu)];
	}
}

/* Detection and start-up of an HVM guest. */

extern "C" {
/* "xen_nopv": run as a plain HVM guest, without Xen's paravirtual interfaces. */
bool xen_nopv;
}

static int __init xen_parse_nopv(char *arg)
{
	xen_nopv = true;
	return 0;
}
early_param("xen_nopv", xen_parse_nopv);

static void hv_cpuid(u32 leaf, u32 *ax, u32 *bx, u32 *cx, u32 *dx)
{
	*ax = leaf;
	*cx = 0;
	pv_cpu_ops.cpuid(ax, bx, cx, dx);
}

extern "C" u32 xen_cpuid_scan(void (*cpuid)(u32 *ax, u32 *bx, u32 *cx, u32 *dx))
{
	for (u32 base = 0x40000000; base < 0x40010000; base += 0x100) {
		u32 ax = base, bx, cx = 0, dx;
		cpuid(&ax, &bx, &cx, &dx);
		char sig[12];
		memcpy(sig, &bx, 4);
		memcpy(sig + 4, &cx, 4);
		memcpy(sig + 8, &dx, 4);
		/* EAX is the highest leaf of the range: one below base is no range at all. */
		if (!memcmp(sig, "XenVMMXenVMM", 12) && ax >= base + 2)
			return base;
	}
	return 0;
}

extern "C" u32 xen_platform(void)
{
	if (xen_nopv)
		return 0;
	return xen_cpuid_scan(pv_cpu_ops.cpuid);
}

extern "C" bool xen_hvm_need_lapic(void)
{
	if (xen_nopv || xen_pv_domain() || !xen_hvm_domain())
		return false;
	if (!xen_feature(XENFEAT_hvm_pirqs))
		return true;
	return !xen_have_vector_callback;
}
EXPORT_SYMBOL_GPL(xen_hvm_need_lapic);

static bool xen_x2apic_para_available(void)
{
	return xen_hvm_need_lapic();
}

extern "C" void xen_set_cpu_features(struct cpuinfo_x86 *c)
{
	if (!xen_pv_domain())
		return;
	clear_cpu_bug(c, X86_BUG_SYSRET_SS_ATTRS);
	set_cpu_cap(c, X86_FEATURE_XENPV);
}

static bool disable_pinning;

extern "C" void xen_pin_vcpu(int cpu)
{
	if (disable_pinning)
		return;

	struct sched_pin_override pin = { .pcpu = cpu };
	long ret = HYPERVISOR_sched_op(SCHEDOP_pin_override, &pin);
	/* Ending a pinning: whatever Xen says, there is nothing to undo. */
	if (cpu < 0)
		return;

	switch (ret) {
	case 0:
		break;
	case -ENOSYS:
		pr_warn("Unable to pin on physical cpu %d. In case of problems consider vcpu pinning.\n", cpu);
		disable_pinning = true;
		break;
	case -EINVAL:
	case -EBUSY:
		pr_warn("Physical cpu %d not available for pinning. Check Xen cpu configuration.\n", cpu);
		break;
	case -EPERM:
		WARN(1, "Trying to pin vcpu without having privilege to do so\n");
		disable_pinning = true;
		break;
	default:
		WARN(1, "rc %ld while trying to pin vcpu\n", ret);
		disable_pinning = true;
		break;
	}
}

extern "C" void __init xen_hvm_guest_init(void)
{
	if (xen_pv_domain())
		return;

	u32 ax, bx, cx, dx;
	u32 base = xen_cpuid_scan(pv_cpu_ops.cpuid);
	hv_cpuid(base + 1, &ax, &bx, &cx, &dx);
	pr_info("Xen version %d.%d.\n", (int)(ax >> 16), (int)(ax & 0xffff));

	/* The MSR through which Xen fills the hypercall page. */
	hv_cpuid(base + 2, &ax, &bx, &cx, &dx);
	u64 pfn = __pa(hypercall_page);
	pv_cpu_ops.write_msr_safe(bx, (u32)pfn, (u32)(pfn >> 32));

	xen_setup_features();

	hv_cpuid(base + 4, &ax, &bx, &cx, &dx);
	this_cpu_write(xen_vcpu_id, (ax & 8) ? bx : (u32)smp_processor_id());

	pv_info.name = "Xen HVM";
	xen_domain_type = XEN_HVM_DOMAIN;

	xen_hvm_init_shared_info();
	(void)xen_panic_handler_init();

	if (xen_feature(XENFEAT_hvm_callback_vector))
		xen_have_vector_callback = 1;

	xen_hvm_smp_init();
	WARN_ON(xen_cpuhp_setup());
	xen_unplug_emulated_devices();
	x86_init.irqs.intr_init = xen_init_IRQ;
	xen_hvm_init_time_ops();
	xen_hvm_init_mmu_ops();

	machine_ops.shutdown = xen_hvm_shutdown;
	machine_ops.crash_shutdown = xen_hvm_crash_shutdown;
}

extern "C" {
const struct hypervisor_x86 x86_hyper_xen = {
	.name = "Xen",
	.detect = xen_platform,
	.set_cpu_features = xen_set_cpu_features,
	.init_platform = xen_hvm_guest_init,
	.x2apic_available = xen_x2apic_para_available,
	.pin_vcpu = xen_pin_vcpu,
};
}
EXPORT_SYMBOL(x86_hyper_xen);
