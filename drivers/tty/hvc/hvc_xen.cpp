/*
 * The consoles of a Xen guest over the hypervisor-console layer: the first
 * console (terminal "Xen", 0x58656E) talks to the hypervisor directly in the
 * initial domain and to a shared ring elsewhere; further consoles are
 * xenbus front ends with a ring page of their own. Beside them: the boot
 * console "xenboot", its early console, and a raw write for start-up code
 * before anything else works.
 *
 * The ring's indices come from the other side of the ring: a peer that
 * moves them further apart than the ring holds gets -EIO instead of bytes
 * read or written out of place.
 */
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/events.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/page.h>
#include <varno/xen/xenbus.h>
#include <varno/atomic.h>
#include <varno/console.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/hvc_console.h>
#include <varno/init.h>
#include <varno/irq.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/serial_core.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <asm/io.h>
#include <asm/page.h>
#include <stdarg.h>

/* The letters "Xen". */
constexpr uint32_t HVC_COOKIE = 0x58656e;
/* The port Xen (and QEMU, when asked for one) prints bytes written to. */
constexpr u16 XEN_HVM_DEBUGCONS_IOPORT = 0xe9;

// One console's state. xbdev is set for consoles made by xencons_probe and null for the first
// console, and xen_console_remove relies on that to choose how to release the ring. intf stays
// null in the initial domain, which has no ring. An irq of 0 means the terminal is polled.
struct xencons_info {
	struct list_head list;
	struct xenbus_device *xbdev;
	struct xencons_interface *intf;
	unsigned int evtchn;
	struct hvc_struct *hvc;
	int irq;
	int vtermno;
	grant_ref_t gntref;
};

static LIST_HEAD(xenconsoles);
// Guards the links of xenconsoles. Taken with interrupts off, since console input can be looked up
// from an interrupt handler.
static DEFINE_SPINLOCK(xencons_lock);

// Finds the record for a terminal number, or null if none is listed. The lock covers the walk and
// not the record, which callers go on using after it is released.
static struct xencons_info *vtermno_to_xencons(int vtermno)
{
	struct xencons_info *entry, *ret = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&xencons_lock, flags);
	list_for_each_entry(entry, &xenconsoles, list) {
		if (entry->vtermno == vtermno) {
			ret = entry;
			break;
		}
	}
	spin_unlock_irqrestore(&xencons_lock, flags);
	return ret;
}

// Device numbers follow on from the first console's number: device 3 becomes 0x58656e + 3 =
// 0x586571.
static inline int xenbus_devid_to_vtermno(int devid)
{
	return devid + (int)HVC_COOKIE;
}

static inline void notify_daemon(struct xencons_info *cons)
{
	notify_remote_via_evtchn(cons->evtchn);
}

// Places as many bytes as fit and returns that count, which is 0 when the ring is full. The
// indices run freely and are masked only on access, so the unsigned difference stays right across
// a wrap: prod 5 and cons 0xfffffffb give 10 bytes pending. In a 2048-byte ring, 20 bytes from
// prod 2040 fill slots 2040 to 2047, then 0 to 11.
static int __write_console(struct xencons_info *xencons, const char *data, int len)
{
	struct xencons_interface *intf = xencons->intf;
	XENCONS_RING_IDX cons = READ_ONCE(intf->out_cons);
	XENCONS_RING_IDX prod = intf->out_prod;
	int sent = 0;

	// The consumer's index must be read before its freed slots are overwritten, or bytes not yet
	// taken could be lost.
	smp_mb();
	if (prod - cons > sizeof(intf->out))
		return -EIO;
	while (sent < len && prod - cons < sizeof(intf->out))
		intf->out[prod++ & (sizeof(intf->out) - 1)] = data[sent++];
	// The bytes must be visible before the index that announces them; otherwise the peer could
	// read stale slots.
	smp_wmb();
	intf->out_prod = prod;
	if (sent)
		notify_daemon(xencons);
	return sent;
}

// Returns len once all of it is in the ring. An error from the ring ends the loop at once, even if
// earlier bytes were already placed.
static int domU_write_console(uint32_t vtermno, const char *data, int len)
{
	struct xencons_info *cons = vtermno_to_xencons((int)vtermno);
	int ret = len;

	if (!cons)
		return -EINVAL;
	/*
	 * Everything is placed, by polling with yields to the hypervisor: the
	 * console may be written before interrupts work, and a ring's peer is
	 * the console daemon, which drains it without being woken.
	 */
	while (len) {
		int sent = __write_console(cons, data, len);
		if (sent < 0)
			return sent;
		data += sent;
		len -= sent;
		if (len)
			HYPERVISOR_sched_op(SCHEDOP_yield, nullptr);
	}
	return ret;
}

// Takes up to len waiting bytes and returns the count, 0 when the ring is empty. Bytes beyond len
// stay in the ring for the next call, as in_cons moves only past those copied.
static int domU_read_console(uint32_t vtermno, char *buf, int len)
{
	struct xencons_info *xencons = vtermno_to_xencons((int)vtermno);
	if (!xencons)
		return -EINVAL;

	struct xencons_interface *intf = xencons->intf;
	XENCONS_RING_IDX cons = intf->in_cons;
	XENCONS_RING_IDX prod = READ_ONCE(intf->in_prod);
	int recv = 0;

	// Orders the read of in_prod before the reads of the bytes it covers.
	smp_mb();
	if (prod - cons > sizeof(intf->in))
		return -EIO;
	while (cons != prod && recv < len)
		buf[recv++] = intf->in[cons++ & (sizeof(intf->in) - 1)];
	// The copies must be finished before in_cons moves, because that hands the slots back to the
	// peer for new input.
	smp_mb();
	intf->in_cons = cons;
	// Tells the peer that there is room again, in case it was waiting on a full ring.
	notify_daemon(xencons);
	return recv;
}

static const struct hv_ops domU_hvc_ops = {
	.get_chars = domU_read_console,
	.put_chars = domU_write_console,
	.notifier_add = notifier_add_irq,
	.notifier_del = notifier_del_irq,
	.notifier_hangup = notifier_hangup_irq,
};

// Passes the hypercall's result straight through: a byte count or a negative error. vtermno is not
// used, so this works before a record is listed.
static int dom0_read_console(uint32_t vtermno, char *buf, int len)
{
	return (int)HYPERVISOR_console_io(CONSOLEIO_read, len, buf);
}

// On success the whole length is reported as written, whatever non-negative value the hypercall
// gave.
static int dom0_write_console(uint32_t vtermno, const char *str, int len)
{
	long rc = HYPERVISOR_console_io(CONSOLEIO_write, len, str);
	if (rc < 0)
		return (int)rc;
	return len;
}

static const struct hv_ops dom0_hvc_ops = {
	.get_chars = dom0_read_console,
	.put_chars = dom0_write_console,
	.notifier_add = notifier_add_irq,
	.notifier_del = notifier_del_irq,
	.notifier_hangup = notifier_hangup_irq,
};

// Asks the hypervisor for one of this guest's own parameters. *value is written only on success,
// so callers preset it to 0.
static int xen_hvm_param(unsigned int idx, u64 *value)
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

// Both xen_cons_init and xen_hvc_init come here; the later call finds intf already set and returns
// 0 without mapping the ring again.
static int xen_hvm_console_init(void)
{
	struct xencons_info *info = vtermno_to_xencons((int)HVC_COOKIE);
	bool fresh = false;

	if (!info) {
		info = static_cast<struct xencons_info *>(kzalloc(sizeof(*info), GFP_KERNEL));
		if (!info)
			return -ENOMEM;
		fresh = true;
	} else if (info->intf) {
		return 0;
	}

	u64 v = 0, pfn = 0;
	// A parameter that reads as 0 counts as no console, the same as a failed query.
	if (xen_hvm_param(HVM_PARAM_CONSOLE_EVTCHN, &v) < 0 || v == 0 ||
	    xen_hvm_param(HVM_PARAM_CONSOLE_PFN, &pfn) < 0 || pfn == 0)
		goto err;
	info->evtchn = (unsigned int)v;
	info->intf = static_cast<struct xencons_interface *>(
		ioremap((resource_size_t)pfn << PAGE_SHIFT, 4096));
	if (!info->intf)
		goto err;
	info->vtermno = (int)HVC_COOKIE;

	{
		unsigned long flags;
		spin_lock_irqsave(&xencons_lock, flags);
		// A new record is listed only once its port, ring and number are filled in, so a lookup
		// can't return a half-built one.
		if (fresh)
			list_add_tail(&info->list, &xenconsoles);
		spin_unlock_irqrestore(&xencons_lock, flags);
	}
	return 0;
err:
	// A fresh record is not on the list yet and can simply be freed. One found by lookup is still
	// listed, so it is kept and just loses its port.
	if (fresh)
		kfree(info);
	else
		info->evtchn = 0;
	return -ENODEV;
}

/* The console of the start information: its port and ring page. */
static int xencons_info_pv_init(struct xencons_info *info, int vtermno)
{
	info->evtchn = xen_start_info->console.domU.evtchn;
	unsigned long pfn = gfn_to_pfn((unsigned long)xen_start_info->console.domU.mfn);
	/* A frame the guest does not own would be a wild pointer. */
	if (pfn == INVALID_P2M_ENTRY)
		return -ENODEV;
	// The page is part of the guest's own memory, so its direct-map address serves and nothing has
	// to be mapped or later unmapped.
	info->intf = static_cast<struct xencons_interface *>(__va(pfn << PAGE_SHIFT));
	info->vtermno = vtermno;
	return 0;
}

// Like the HVM variant, may run twice; a record that already has its ring is left as it is. A port
// of 0 in the start information means that no console was provided.
static int xen_pv_console_init(void)
{
	if (!xen_start_info->console.domU.evtchn)
		return -ENODEV;

	struct xencons_info *info = vtermno_to_xencons((int)HVC_COOKIE);
	if (info && info->intf)
		return 0;
	bool fresh = !info;
	if (fresh) {
		info = static_cast<struct xencons_info *>(kzalloc(sizeof(*info), GFP_KERNEL));
		if (!info)
			return -ENOMEM;
	}

	unsigned long flags;
	spin_lock_irqsave(&xencons_lock, flags);
	int err = xencons_info_pv_init(info, (int)HVC_COOKIE);
	if (!err && fresh)
		list_add_tail(&info->list, &xenconsoles);
	spin_unlock_irqrestore(&xencons_lock, flags);
	if (err && fresh)
		kfree(info);
	return err;
}

// Sets up no ring or event channel, as the dom0 operations use hypercalls. A failed interrupt
// binding is not an error here: the negative irq is stored and xen_hvc_init turns it into polling.
static int xen_initial_domain_console_init(void)
{
	struct xencons_info *info = vtermno_to_xencons((int)HVC_COOKIE);
	bool fresh = !info;
	if (fresh) {
		info = static_cast<struct xencons_info *>(kzalloc(sizeof(*info), GFP_KERNEL));
		if (!info)
			return -ENOMEM;
	}
	info->irq = bind_virq_to_irq(VIRQ_CONSOLE, 0, false);
	info->vtermno = (int)HVC_COOKIE;

	if (fresh) {
		unsigned long flags;
		spin_lock_irqsave(&xencons_lock, flags);
		list_add_tail(&info->list, &xenconsoles);
		spin_unlock_irqrestore(&xencons_lock, flags);
	}
	return 0;
}

static void xen_console_update_evtchn(struct xencons_info *info)
{
	if (xen_hvm_domain()) {
		u64 v = 0;
		if (xen_hvm_param(HVM_PARAM_CONSOLE_EVTCHN, &v) == 0 && v != 0)
			info->evtchn = (unsigned int)v;
	} else {
		info->evtchn = xen_start_info->console.domU.evtchn;
	}
}

// After a resume the console's port may differ, so it is fetched again and tied to the existing
// irq number. The terminal keeps that number and needs no new registration. A polled console has
// nothing to rebind.
extern "C" void xen_console_resume(void)
{
	struct xencons_info *info = vtermno_to_xencons((int)HVC_COOKIE);
	if (info && info->irq) {
		if (!xen_initial_domain())
			xen_console_update_evtchn(info);
		rebind_evtchn_irq(info->evtchn, info->irq);
	}
}

// Undoes xencons_connect_backend as far as it got: each resource is released only if its field is
// set, and the field is then cleared. That lets a failed probe, a resume and a removal share it.
static void xencons_disconnect_backend(struct xencons_info *info)
{
	if (info->irq > 0)
		unbind_from_irqhandler((unsigned int)info->irq, nullptr);
	info->irq = 0;
	if (info->evtchn > 0)
		xenbus_free_evtchn(info->xbdev, (int)info->evtchn);
	info->evtchn = 0;
	/*
	 * The block's one reference grants the peer the ring page: the grant
	 * ends before the reference goes back, or the peer could keep writing a
	 * page that is freed, or a reference handed out again. While the peer
	 * still maps the page, the reference waits on the grant table's deferred
	 * list until it lets go, the page is left to the peer (never freed nor
	 * reused), and a fresh page takes the ring's place; the terminal keeps
	 * the old page until it is removed.
	 */
	bool page_kept_by_peer = false;
	if (info->gntref > 0) {
		if (gnttab_end_foreign_access_ref(info->gntref, 0)) {
			gnttab_free_grant_references(info->gntref);
		} else {
			gnttab_end_foreign_access(info->gntref, 0, 0);
			page_kept_by_peer = true;
		}
	}
	info->gntref = 0;
	if (info->hvc)
		hvc_remove(info->hvc);
	info->hvc = nullptr;
	if (page_kept_by_peer)
		info->intf = nullptr;
}

static void xencons_free(struct xencons_info *info)
{
	// intf is null here if the page was left to the peer or was never allocated.
	if (info->intf)
		__free_page(virt_to_page(info->intf));
	info->intf = nullptr;
	info->vtermno = 0;
	kfree(info);
}

static int xen_console_remove(struct xencons_info *info)
{
	xencons_disconnect_backend(info);
	unsigned long flags;
	spin_lock_irqsave(&xencons_lock, flags);
	list_del(&info->list);
	spin_unlock_irqrestore(&xencons_lock, flags);
	// A bus console owns its ring page and frees it. The first console's ring was only mapped: HVM
	// undoes the ioremap, while a PV guest has no mapping to drop.
	if (info->xbdev)
		xencons_free(info);
	else {
		if (xen_hvm_domain())
			iounmap(info->intf);
		kfree(info);
	}
	return 0;
}

static int xencons_remove(struct xenbus_device *dev)
{
	return xen_console_remove(static_cast<struct xencons_info *>(dev_get_drvdata(&dev->dev)));
}

// Builds the port, interrupt, terminal and grant, then announces them in xenstore. Errors return
// without cleanup, so the resources gained so far stay recorded in info; xencons_probe releases
// them through xencons_disconnect_backend.
static int xencons_connect_backend(struct xenbus_device *dev, struct xencons_info *info)
{
	int ret, evtchn, devid, ref, irq;
	struct xenbus_transaction xbt;
	grant_ref_t gref_head;

	ret = xenbus_alloc_evtchn(dev, &evtchn);
	if (ret)
		return ret;
	info->evtchn = (unsigned int)evtchn;
	irq = bind_evtchn_to_irq((evtchn_port_t)evtchn);
	if (irq < 0)
		return irq;
	info->irq = irq;
	// The device number is the last character of the node name: a name ending in "/2" gives 2.
	devid = (int)(dev->nodename[strlen(dev->nodename) - 1] - '0');
	info->hvc = hvc_alloc((uint32_t)xenbus_devid_to_vtermno(devid), irq, &domU_hvc_ops, 256);
	if (IS_ERR(info->hvc)) {
		ret = (int)PTR_ERR(info->hvc);
		// An error pointer left here would be taken for a live terminal and passed to hvc_remove.
		info->hvc = nullptr;
		return ret;
	}
	ret = gnttab_alloc_grant_references(1, &gref_head);
	if (ret < 0)
		return ret;
	// Saved before the claim, which advances gref_head. With a block of one, the head is itself
	// the reference that is claimed next.
	info->gntref = gref_head;
	ref = gnttab_claim_grant_reference(&gref_head);
	if (ref < 0)
		return ref;
	// The final 0 grants write access as well: the peer must store input bytes and move its
	// indices.
	gnttab_grant_foreign_access_ref((grant_ref_t)ref, (domid_t)info->xbdev->otherend_id,
					pfn_to_gfn(virt_to_pfn(info->intf)), 0);

again:
	// Both keys go into one transaction, so the back end can't see a ring reference without its
	// port. -EAGAIN means that another change to the store got in between, and both writes are
	// repeated from a new transaction.
	ret = xenbus_transaction_start(&xbt);
	if (ret) {
		xenbus_dev_fatal(dev, ret, "starting transaction");
		return ret;
	}
	ret = xenbus_printf(xbt, dev->nodename, "ring-ref", "%d", ref);
	if (ret)
		goto error_xenbus;
	ret = xenbus_printf(xbt, dev->nodename, "port", "%u", (unsigned int)evtchn);
	if (ret)
		goto error_xenbus;
	ret = xenbus_transaction_end(xbt, 0);
	if (ret) {
		if (ret == -EAGAIN)
			goto again;
		xenbus_dev_fatal(dev, ret, "completing transaction");
		return ret;
	}
	// Comes after the commit, because this state tells the back end that the keys are ready to
	// read.
	xenbus_switch_state(dev, XenbusStateInitialised);
	return 0;

error_xenbus:
	// The 1 aborts the transaction, discarding a key that was already written.
	xenbus_transaction_end(xbt, 1);
	xenbus_dev_fatal(dev, ret, "writing xenstore");
	return ret;
}

static int xencons_probe(struct xenbus_device *dev, const struct xenbus_device_id *id)
{
	int ret, devid;
	struct xencons_info *info;

	devid = (int)(dev->nodename[strlen(dev->nodename) - 1] - '0');
	/* Device 0 is the first console, reached without the bus. */
	if (devid == 0)
		return -ENODEV;

	info = static_cast<struct xencons_info *>(kzalloc(sizeof(*info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	// xencons_remove and xencons_resume get the record back from here.
	dev_set_drvdata(&dev->dev, info);
	info->xbdev = dev;
	info->vtermno = xenbus_devid_to_vtermno(devid);
	{
		struct page *page = alloc_page(GFP_KERNEL);
		if (!page) {
			ret = -ENOMEM;
			xenbus_dev_fatal(dev, ret, "allocating device memory");
			goto error;
		}
		info->intf = static_cast<struct xencons_interface *>(page_address(page));
		// Zeroed indices make both directions start out empty.
		memset(info->intf, 0, 4096);
	}

	ret = xencons_connect_backend(dev, info);
	if (ret < 0)
		goto error;
	{
		unsigned long flags;
		spin_lock_irqsave(&xencons_lock, flags);
		// From here on the read and write operations can find the console by number; before this
		// they return -EINVAL.
		list_add_tail(&info->list, &xenconsoles);
		spin_unlock_irqrestore(&xencons_lock, flags);
	}
	return 0;

error:
	// Must precede xencons_free: it ends the peer's grant and decides whether the page may be
	// freed at all.
	xencons_disconnect_backend(info);
	xencons_free(info);
	dev_set_drvdata(&dev->dev, nullptr);
	return ret;
}

// Connects again from scratch with a new port, grant and terminal. The record stays listed under
// the same number, so it is not added again.
static int xencons_resume(struct xenbus_device *dev)
{
	struct xencons_info *info = static_cast<struct xencons_info *>(dev_get_drvdata(&dev->dev));

	xencons_disconnect_backend(info);
	if (!info->intf) {
		struct page *page = alloc_page(GFP_KERNEL);
		if (!page) {
			xenbus_dev_fatal(dev, -ENOMEM, "allocating device memory");
			return -ENOMEM;
		}
		info->intf = static_cast<struct xencons_interface *>(page_address(page));
	}
	// Indices from before the suspend would otherwise be taken for pending bytes.
	memset(info->intf, 0, 4096);
	return xencons_connect_backend(dev, info);
}

static void xencons_backend_changed(struct xenbus_device *dev, enum xenbus_state backend_state)
{
	switch (backend_state) {
	case XenbusStateConnected:
		xenbus_switch_state(dev, XenbusStateConnected);
		break;
	case XenbusStateClosed:
		// If this end is already closed there is nothing left to do. Otherwise the peer went to
		// Closed without Closing being handled here, and the same shutdown is run.
		if (dev->state == XenbusStateClosed)
			break;
		[[fallthrough]];
	case XenbusStateClosing:
		xenbus_frontend_closed(dev);
		break;
	default:
		break;
	}
}

static const struct xenbus_device_id xencons_ids[] = {
	{ "console" },
	{ "" },
};

static struct xenbus_driver xencons_driver = {
	.name = "xenconsole",
	.ids = xencons_ids,
	.probe = xencons_probe,
	.otherend_changed = xencons_backend_changed,
	.remove = xencons_remove,
	.resume = xencons_resume,
};

// Gives the first console its interrupt and terminal, then registers the driver for further ones.
// The record may already exist from xen_cons_init, so it is looked up by number and not returned
// by the init helpers.
extern "C" int __init xen_hvc_init(void)
{
	int r;
	struct xencons_info *info;
	const struct hv_ops *ops;

	if (!xen_domain())
		return -ENODEV;

	if (xen_initial_domain()) {
		ops = &dom0_hvc_ops;
		r = xen_initial_domain_console_init();
		if (r < 0)
			return r;
		info = vtermno_to_xencons((int)HVC_COOKIE);
	} else {
		ops = &domU_hvc_ops;
		r = xen_hvm_domain() ? xen_hvm_console_init() : xen_pv_console_init();
		if (r < 0)
			return r;
		info = vtermno_to_xencons((int)HVC_COOKIE);
		info->irq = bind_evtchn_to_irq(info->evtchn);
	}
	if (info->irq < 0)
		info->irq = 0;	/* polled */
	else
		irq_set_noprobe((unsigned int)info->irq);

	// The irq is passed as the channel's data, which notifier_add_irq later requests; 0 makes it
	// skip the request.
	info->hvc = hvc_alloc(HVC_COOKIE, info->irq, ops, 256);
	if (IS_ERR(info->hvc)) {
		r = (int)PTR_ERR(info->hvc);
		unsigned long flags;
		spin_lock_irqsave(&xencons_lock, flags);
		// Unlisted before it is freed, so that no lookup can reach freed memory.
		list_del(&info->list);
		spin_unlock_irqrestore(&xencons_lock, flags);
		if (info->irq)
			unbind_from_irqhandler((unsigned int)info->irq, nullptr);
		kfree(info);
		return r;
	}

	return __xenbus_register_frontend(&xencons_driver, nullptr, "hvc_xen");
}
device_initcall(xen_hvc_init);

// Makes the first console usable for kernel messages without an interrupt. The initial domain
// needs no record at this point, since its operations ignore the terminal number.
extern "C" int __init xen_cons_init(void)
{
	const struct hv_ops *ops;

	if (!xen_domain())
		return 0;

	if (xen_initial_domain()) {
		ops = &dom0_hvc_ops;
	} else {
		ops = &domU_hvc_ops;
		int r = xen_hvm_domain() ? xen_hvm_console_init() : xen_pv_console_init();
		if (r < 0)
			return r;
	}
	hvc_instantiate(HVC_COOKIE, 0, ops);
	return 0;
}
console_initcall(xen_cons_init);

/* The boot console: before the ring's tty exists, and in the initial domain. */

static struct xencons_info xenboot_cons;

static bool xen_cpuid_signature(void)
{
	return xen_cpuid_base() != 0;
}

static void xen_hvm_early_write(const char *str, size_t len)
{
	/* Only a hypervisor that says it is Xen has the debug port. */
	if (!xen_cpuid_signature())
		return;
	for (size_t i = 0; i < len; i++)
		outb((u8)str[i], XEN_HVM_DEBUGCONS_IOPORT);
}

// The initial domain is accepted without a ring, as its output goes by hypercall. A PV guest fills
// in xenboot_cons, a second record for the same ring page that xen_pv_console_init uses.
static int __init xenboot_setup_console(struct console *console, char *string)
{
	if (!xen_domain())
		return -ENODEV;
	if (xen_initial_domain())
		return 0;
	if (!xen_pv_domain())
		return -ENODEV;
	return xencons_info_pv_init(&xenboot_cons, 0);
}

// A PV guest's text goes to the hypervisor's console and also to its own ring, where one is set
// up. Other guests get the debug port alone.
static void xenboot_write_console(struct console *console, const char *string, unsigned len)
{
	if (!xen_pv_domain()) {
		xen_hvm_early_write(string, len);
		return;
	}
	(void)dom0_write_console(0, string, (int)len);
	if (xen_initial_domain() || !xenboot_cons.intf)
		return;

	/* The ring's terminal 0 is the boot console's private record, not on the list. */
	auto ring_write = [](const char *s, int n) {
		while (n > 0) {
			int sent = __write_console(&xenboot_cons, s, n);
			// A ring in a bad state drops the rest of the text; the boot console has nobody to
			// report to.
			if (sent < 0)
				return;
			s += sent;
			n -= sent;
			if (n)
				HYPERVISOR_sched_op(SCHEDOP_yield, nullptr);
		}
	};
	// Added once per call, not per line: "a\nb" is sent as "(early) a\r\nb".
	ring_write("(early) ", 8);
	const char *p = string, *end = string + len;
	while (p < end) {
		auto *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
		if (!nl) {
			ring_write(p, (int)(end - p));
			break;
		}
		// An empty line gives length 0, for which ring_write does nothing.
		ring_write(p, (int)(nl - p));
		ring_write("\r\n", 2);
		p = nl + 1;
	}
}

extern "C" {
struct console xenboot_console = {
	.name = "xenboot",
	.write = xenboot_write_console,
	.setup = xenboot_setup_console,
	.flags = CONSOLE_REPLAY | CONSOLE_BOOT | CONSOLE_ANYTIME,
	.index = -1,
};
}

static void xenboot_earlycon_write(struct console *console, const char *s, unsigned n)
{
	(void)dom0_write_console(0, s, (int)n);
}

static int __init xenboot_earlycon_setup(struct earlycon_device *device, const char *opt)
{
	device->con->write = xenboot_earlycon_write;
	return 0;
}
EARLYCON_DECLARE(xenboot, xenboot_earlycon_setup);

extern "C" void xen_raw_console_write(const char *str)
{
	size_t len = strlen(str);
	if (xen_domain()) {
		long rc = HYPERVISOR_console_io(CONSOLEIO_write, (int)len, str);
		// Falls back to the debug port only for an HVM guest whose hypervisor lacks the console
		// hypercall. Other errors are dropped. Outside a Xen domain the port is tried too, subject
		// to the CPUID check.
		if (rc != -ENOSYS || !xen_hvm_domain())
			return;
	}
	xen_hvm_early_write(str, len);
}

extern "C" void xen_raw_printk(const char *fmt, ...)
{
	static char buf[512];
	va_list ap;
	va_start(ap, fmt);
	// Output is cut to 511 characters plus the terminator.
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	xen_raw_console_write(buf);
}
