/*
 * The state every Xen driver reads: the kind of domain, the start-info and
 * shared-info pages, the hypervisor's feature bits, and the per-CPU vCPU
 * records. It is written once at start-up and read-only afterwards; on a
 * native boot it stays XEN_NATIVE and no Xen driver does anything.
 */
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include "xen-ops.h"
#include "mmu.h"
#include <varno/xen/xenbus.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/smp.h>
#include <asm/page.h>
#include <asm/paravirt.h>

extern "C" {

enum xen_domain_type xen_domain_type = XEN_NATIVE;
struct start_info *xen_start_info;
/* Read through HYPERVISOR_shared_info until the real page is mapped. */
struct shared_info xen_dummy_shared_info;
struct shared_info *HYPERVISOR_shared_info = &xen_dummy_shared_info;
int xen_have_vector_callback;
u8 xen_features[XENFEAT_NR_SUBMAPS * 32];

} // extern "C"

EXPORT_SYMBOL_GPL(xen_domain_type);
EXPORT_SYMBOL(xen_start_info);
EXPORT_SYMBOL_GPL(HYPERVISOR_shared_info);
EXPORT_SYMBOL_GPL(xen_have_vector_callback);
EXPORT_SYMBOL_GPL(xen_features);

DEFINE_PER_CPU(struct vcpu_info *, xen_vcpu);
DEFINE_PER_CPU(u32, xen_vcpu_id);
/* Each CPU's own vcpu_info, registered with Xen when it accepts that. */
DEFINE_PER_CPU(struct vcpu_info, xen_vcpu_info) __attribute__((aligned(64)));

extern "C" {
/* Cleared for good at the first refusal: the shared page's 32 slots are used. */
int have_vcpu_info_placement = 1;
}

extern "C" int xen_vcpu_setup(int cpu)
{
	BUG_ON(HYPERVISOR_shared_info == &xen_dummy_shared_info);

	/* Run at boot and at CPU hot-add: an HVM vCPU registers once. */
	if (xen_hvm_domain() && per_cpu(xen_vcpu, cpu) == &per_cpu(xen_vcpu_info, cpu))
		return 0;

	if (xen_vcpu_nr(cpu) < XEN_LEGACY_MAX_VCPUS)
		per_cpu(xen_vcpu, cpu) = &HYPERVISOR_shared_info->vcpu_info[xen_vcpu_nr(cpu)];

	if (!have_vcpu_info_placement) {
		if (cpu >= (int)XEN_LEGACY_MAX_VCPUS && setup_max_cpus > XEN_LEGACY_MAX_VCPUS)
			setup_max_cpus = XEN_LEGACY_MAX_VCPUS;
		return 0;
	}

	struct vcpu_info *vcpup = &per_cpu(xen_vcpu_info, cpu);
	struct vcpu_register_vcpu_info info = {};
	info.mfn = arbitrary_virt_to_mfn(vcpup);
	info.offset = (u32)((unsigned long)vcpup & ~PAGE_MASK);
	int err = (int)HYPERVISOR_vcpu_op(VCPUOP_register_vcpu_info, (int)xen_vcpu_nr(cpu), &info);
	if (err) {
		pr_debug("register_vcpu_info failed: err=%d\n", err);
		have_vcpu_info_placement = 0;
		if (setup_max_cpus > XEN_LEGACY_MAX_VCPUS)
			setup_max_cpus = XEN_LEGACY_MAX_VCPUS;
	} else {
		per_cpu(xen_vcpu, cpu) = vcpup;
	}
	return 0;
}

extern "C" void xen_setup_vcpu_info_placement(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		per_cpu(xen_vcpu_id, cpu) = cpu;
		(void)xen_vcpu_setup((int)cpu);
	}
	/* Registered records: the operations that reach them through GS directly. */
	if (have_vcpu_info_placement && !xen_pvh_domain()) {
		pv_irq_ops.save_fl = { (void *)xen_save_fl_direct };
		pv_irq_ops.restore_fl = { (void *)xen_restore_fl_direct };
		pv_irq_ops.irq_disable = { (void *)xen_irq_disable_direct };
		pv_irq_ops.irq_enable = { (void *)xen_irq_enable_direct };
		pv_mmu_ops.read_cr2 = xen_read_cr2_direct;
	}
}


extern "C" void xen_setup_features(void)
{
	for (unsigned int i = 0; i < XENFEAT_NR_SUBMAPS; i++) {
		struct xen_feature_info fi = { .submap_idx = i, .submap = 0 };
		if (HYPERVISOR_xen_version(XENVER_get_features, &fi) < 0)
			break;
		for (unsigned int j = 0; j < 32; j++)
			xen_features[i * 32 + j] = (fi.submap >> j) & 1;
	}
}

extern "C" bool xen_running_on_version_or_later(unsigned int major, unsigned int minor)
{
	if (!xen_domain())
		return false;
	long version = HYPERVISOR_xen_version(XENVER_version, nullptr);
	unsigned int maj = (unsigned long)version >> 16, min = version & 0xffff;
	return maj > major || (maj == major && min >= minor);
}

extern "C" const char *xen_hvm_param_name(unsigned int index)
{
	static constexpr const char *names[] = {
		"CALLBACK_IRQ", "STORE_PFN", "STORE_EVTCHN", "reserved", "PAE_ENABLED",
		"IOREQ_PFN", "BUFIOREQ_PFN", "reserved", "reserved", "reserved",
		"TIMER_MODE", "HPET_ENABLED", "IDENT_PT", "DM_DOMAIN", "ACPI_S_STATE",
		"VM86_TSS", "VPT_ALIGN", "CONSOLE_PFN", "CONSOLE_EVTCHN",
	};
	return index < sizeof(names) / sizeof(names[0]) ? names[index] : "unknown";
}

extern "C" void xen_banner(void)
{
	long version = HYPERVISOR_xen_version(XENVER_version, nullptr);
	char extra[16] = {};

	(void)HYPERVISOR_xen_version(XENVER_extraversion, extra);
	extra[sizeof(extra) - 1] = '\0';
	pr_info("Booting paravirtualized kernel %son %s\n",
		xen_feature(XENFEAT_auto_translated_physmap) ? "with PVH extensions " : "", "Xen");
	pr_info("Xen version: %d.%d%s%s\n", (int)((unsigned long)version >> 16), (int)(version & 0xffff),
		extra, xen_feature(XENFEAT_mmu_pt_update_preserve_ad) ? " (preserve-AD)" : "");
}

extern "C" long xen_event_channel_op(int cmd, void *arg, unsigned long size)
{
	long rc = HYPERVISOR_event_channel_op(cmd, arg);
	if (rc != -ENOSYS)
		return rc;
	return xen_event_channel_op_compat(cmd, arg);
}
EXPORT_SYMBOL_GPL(xen_event_channel_op);

/* Bytes of the argument the hypervisor writes back, by physdev_op command. */
static unsigned long physdev_copy_back(int cmd)
{
	switch (cmd) {
	case 5:		/* PHYSDEVOP_irq_status_query */
	case 10:	/* PHYSDEVOP_alloc_irq_vector */
		return 8;
	case 8:		/* PHYSDEVOP_apic_read */
		return 16;
	default:
		return 0;
	}
}

extern "C" long xen_physdev_op_compat(int cmd, void *arg, unsigned long size)
{
	struct physdev_op op = {};

	if (size > sizeof(op.u))
		return -ENOSYS;
	op.cmd = (u32)cmd;
	memcpy(&op.u, arg, size);
	long rc = HYPERVISOR_physdev_op_compat(&op);
	unsigned long back = physdev_copy_back(cmd);
	switch (cmd) {
	case 4: case 5: case 6: case 7: case 8: case 9: case 10:
		break;
	default:
		WARN_ON(rc != -ENOSYS);
		break;
	}
	if (back > size)
		back = size;
	memcpy(arg, &op.u, back);
	return rc;
}
EXPORT_SYMBOL_GPL(xen_physdev_op_compat);

extern "C" long xen_physdev_op(int cmd, void *arg, unsigned long size)
{
	long rc = HYPERVISOR_physdev_op(cmd, arg);
	if (rc == -ENOSYS)
		rc = xen_physdev_op_compat(cmd, arg, size);
	return rc;
}
EXPORT_SYMBOL_GPL(xen_physdev_op);
