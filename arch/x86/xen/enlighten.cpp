/*
 * The state every Xen driver reads: the kind of domain, the start-info and
 * shared-info pages, the hypervisor's feature bits, and the per-CPU vCPU
 * records. It is written once at start-up and read-only afterwards; on a
 * native boot it stays XEN_NATIVE and no Xen driver does anything.
 */
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/string.h>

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

struct xen_feature_info {
	unsigned int submap_idx;
	u32 submap;
};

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

	struct evtchn_op op = {};
	if (size > sizeof(op.u))
		return rc;
	op.cmd = (u32)cmd;
	memcpy(&op.u, arg, size);
	rc = HYPERVISOR_event_channel_op_compat(&op);
	if (rc == 0)
		memcpy(arg, &op.u, size);
	return rc;
}
EXPORT_SYMBOL_GPL(xen_event_channel_op);
