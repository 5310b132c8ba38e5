/*
 * Finding the store at start-up. Outside a Xen domain xenbus_init() returns
 * at once and nothing of the store is ever touched.
 */
#include "xenbus.h"
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/page.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <asm/io.h>
#include <asm/page.h>

#undef pr_fmt
#define pr_fmt(fmt) "xenbus: " fmt

static int hvm_get_parameter(unsigned int idx, u64 *value)
{
	struct xen_hvm_param xhv = { .domid = DOMID_SELF, .index = idx, .value = 0 };
	int r = (int)HYPERVISOR_hvm_op(HVMOP_get_param, &xhv);
	if (r < 0) {
		pr_err("Cannot get hvm parameter %s (%d): %d!\n", xen_hvm_param_name(idx), idx, r);
		return r;
	}
	*value = xhv.value;
	return 0;
}

static int xenbus_local_init(void)
{
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;

	xen_store_gfn = pfn_to_gfn(virt_to_pfn((void *)page));
	xen_start_info->store_mfn = xen_store_gfn;

	struct evtchn_alloc_unbound alloc = { .dom = DOMID_SELF, .remote_dom = DOMID_SELF, .port = 0 };
	int err = (int)xen_evtchn_op(EVTCHNOP_alloc_unbound, &alloc);
	if (err) {
		free_page(page);
		return err;
	}
	xen_store_evtchn = (int)alloc.port;
	xen_start_info->store_evtchn = alloc.port;
	xen_store_interface = reinterpret_cast<struct xenstore_domain_interface *>(page);
	return 0;
}

/* After a resume the store's event channel may have changed: take it again. */
extern "C" int xenbus_resume_cb(struct notifier_block *nb, unsigned long action, void *data)
{
	int err = 0;
	if (xen_hvm_domain()) {
		u64 v = 0;
		err = hvm_get_parameter(HVM_PARAM_STORE_EVTCHN, &v);
		if (!err && v)
			xen_store_evtchn = (int)v;
		else
			pr_warn("Cannot update xenstore event channel: %d\n", err);
	} else {
		xen_store_evtchn = (int)xen_start_info->store_evtchn;
	}
	return err;
}

static struct notifier_block xenbus_resume_nb = {
	.notifier_call = xenbus_resume_cb,
	.next = nullptr,
	.priority = 0,
};

static int __init xenbus_init(void)
{
	xen_store_domain_type = XS_UNKNOWN;
	if (!xen_domain())
		return -ENODEV;

	xenbus_ring_ops_init();

	if (xen_pv_domain())
		xen_store_domain_type = XS_PV;
	if (xen_hvm_domain())
		xen_store_domain_type = XS_HVM;
	if (xen_hvm_domain() && xen_initial_domain())
		xen_store_domain_type = XS_LOCAL;
	if (xen_pv_domain() && !xen_start_info->store_evtchn)
		xen_store_domain_type = XS_LOCAL;
	if (xen_pv_domain() && xen_start_info->store_evtchn)
		xenstored_ready = 1;

	int err = 0;
	switch (xen_store_domain_type) {
	case XS_LOCAL:
		err = xenbus_local_init();
		if (err)
			return err;
		break;
	case XS_PV:
		xen_store_evtchn = (int)xen_start_info->store_evtchn;
		xen_store_gfn = xen_start_info->store_mfn;
		{
			unsigned long pfn = gfn_to_pfn(xen_store_gfn);
			/* A frame the guest does not own would be a wild pointer. */
			if (pfn == INVALID_P2M_ENTRY)
				return -ENODEV;
			xen_store_interface = static_cast<struct xenstore_domain_interface *>(
				__va(pfn << PAGE_SHIFT));
		}
		break;
	case XS_HVM: {
		u64 v = 0;
		err = hvm_get_parameter(HVM_PARAM_STORE_EVTCHN, &v);
		if (err)
			return err;
		xen_store_evtchn = (int)v;
		err = hvm_get_parameter(HVM_PARAM_STORE_PFN, &v);
		if (err)
			return err;
		xen_store_gfn = (unsigned long)v;
		xen_store_interface = static_cast<struct xenstore_domain_interface *>(
			ioremap_cache((resource_size_t)xen_store_gfn << PAGE_SHIFT, 4096));
		if (!xen_store_interface)
			return -ENOMEM;
		break;
	}
	default:
		pr_warn("Xenstore state unknown\n");
		break;
	}

	err = xs_init();
	if (err) {
		pr_warn("Error initializing xenstore comms: %i\n", err);
		return err;
	}

	if (xen_store_domain_type == XS_PV || xen_store_domain_type == XS_HVM)
		xen_resume_notifier_register(&xenbus_resume_nb);
	proc_mkdir("xen", nullptr);
	return 0;
}
postcore_initcall(xenbus_init);
