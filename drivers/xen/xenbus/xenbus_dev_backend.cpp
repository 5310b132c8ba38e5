/*
 * /dev/xen/xenbus_backend, in the initial domain only: a store daemon of
 * this domain maps the store page, learns the store's event channel, or
 * hands the store to another domain (a store domain) with a fresh channel.
 * Every operation needs CAP_SYS_ADMIN.
 */
#include "xenbus.h"
#include <varno/xen/xen.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/page.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/miscdevice.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mm_space.h>
#include <varno/printk.h>
#include <uapi/varno/xenbus_dev.h>

#undef pr_fmt
#define pr_fmt(fmt) "xenbus_dev_backend: " fmt

/* The grant reference kept for the store page. */
constexpr grant_ref_t GNTTAB_RESERVED_XENSTORE = 1;

static int xenbus_backend_open(struct inode *inode, struct file *filp)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return nonseekable_open(inode, filp);
}

static long xenbus_alloc(domid_t domid)
{
	xs_suspend();

	/* A store that already answered belongs to the daemon that runs it. */
	if (xenstored_ready) {
		xs_suspend_cancel();
		return -EEXIST;
	}

	gnttab_grant_foreign_access_ref(GNTTAB_RESERVED_XENSTORE, domid,
					pfn_to_gfn(virt_to_pfn(xen_store_interface)), 0);

	struct evtchn_alloc_unbound arg = { .dom = DOMID_SELF, .remote_dom = domid, .port = 0 };
	int err = (int)xen_evtchn_op(EVTCHNOP_alloc_unbound, &arg);
	if (err) {
		xs_suspend_cancel();
		return err;
	}

	if (xen_store_evtchn > 0)
		xb_deinit_comms();
	xen_store_evtchn = (int)arg.port;
	xs_resume();
	return arg.port;
}

static long xenbus_backend_ioctl(struct file *file, unsigned int cmd, unsigned long data)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	switch (cmd) {
	case IOCTL_XENBUS_BACKEND_EVTCHN:
		if (xen_store_evtchn > 0)
			return xen_store_evtchn;
		return -ENODEV;
	case IOCTL_XENBUS_BACKEND_SETUP:
		return xenbus_alloc((domid_t)(data & 0xffff));
	default:
		return -ENOTTY;
	}
}

static int xenbus_backend_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	unsigned long size = vma->vm_end - vma->vm_start;
	if (size > PAGE_SIZE || vma->vm_pgoff != 0)
		return -EINVAL;
	if (remap_pfn_range(vma, vma->vm_start, virt_to_pfn(xen_store_interface), size,
			    vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

extern "C" const struct file_operations xenbus_backend_fops = {
	.unlocked_ioctl = xenbus_backend_ioctl,
	.mmap = xenbus_backend_mmap,
	.open = xenbus_backend_open,
};

static struct miscdevice xenbus_backend_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "xen/xenbus_backend",
	.fops = &xenbus_backend_fops,
};

static int __init xenbus_backend_init(void)
{
	if (!xen_initial_domain())
		return -ENODEV;
	int err = misc_register(&xenbus_backend_dev);
	if (err)
		pr_err("Could not register xenbus backend device\n");
	return err;
}
device_initcall(xenbus_backend_init);
