/*
 * The Xen virtual keyboard and pointer: a "vkbd" front end that takes key,
 * motion and position events from the back end's ring on a shared page and
 * reports them on two input devices.
 *
 * The ring's indices come from the other domain: every slot is taken modulo
 * the ring's length, so an index however far off never reaches outside the
 * page, and no more than one ring's worth of slots is read per interrupt; a
 * key code is checked against the key space before it is looked up.
 */
#include "xen-kbdfront.h"
#include <varno/xen/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/kbdif.h>
#include <varno/xen/page.h>
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/input.h>
#include <varno/interrupt.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/atomic.h>

#undef pr_fmt
#define pr_fmt(fmt) "xen_kbdfront: " fmt

/* The second block of keyboard codes (KEY_OK upwards), after the buttons. */
constexpr unsigned int XENKBD_KEY_OK = 0x160;

// One per vkbd device. A gref or irq of -1 and a null pointer mean "not held", so teardown also
// works after a probe that failed halfway.
struct xenkbd_info {
	struct input_dev *kbd;
	struct input_dev *ptr;
	struct xenkbd_page *page;
	int gref;
	int irq;
	struct xenbus_device *xbdev;
	char phys[32];
};

static int xenkbd_remove(struct xenbus_device *dev);
static int xenkbd_connect_backend(struct xenbus_device *dev, struct xenkbd_info *info);
static void xenkbd_disconnect_backend(struct xenkbd_info *info);

// Drains the ring from in_cons up to the in_prod sampled at entry, then signals the back end.
// Events queued after the sample wait for a later run.
static irqreturn_t input_handler(int rq, void *dev_id)
{
	struct xenkbd_info *info = static_cast<struct xenkbd_info *>(dev_id);
	struct xenkbd_page *page = info->page;

	u32 prod = READ_ONCE(page->in_prod);
	if (prod == page->in_cons)
		return IRQ_HANDLED;
	// Orders the index before the slots: otherwise a slot could be read ahead of in_prod and show
	// old contents.
	smp_rmb();
	u32 cons = page->in_cons;
	/*
	 * The ring holds no more than its slots: indices further apart are the
	 * back end's error, and only the newest ring's worth can be events. The
	 * bound also keeps a wild index from holding this handler for billions
	 * of rounds.
	 */
	if (prod - cons > XENKBD_IN_RING_LEN)
		cons = prod - XENKBD_IN_RING_LEN;
	// Indices run freely through u32 and wrap, hence the test for inequality: from cons 0xfffffffe
	// to prod 3 takes five slots.
	for (; cons != prod; cons++) {
		union xenkbd_in_event *event = XENKBD_IN_RING_REF(page, cons);
		struct input_dev *dev = nullptr;
		switch (event->type) {
		case XENKBD_TYPE_MOTION:
			dev = info->ptr;
			input_report_rel(dev, REL_X, event->motion.rel_x);
			input_report_rel(dev, REL_Y, event->motion.rel_y);
			if (event->motion.rel_z)
				input_report_rel(dev, REL_WHEEL, -event->motion.rel_z);
			break;
		case XENKBD_TYPE_KEY: {
			u32 code = event->key.keycode;
			if (code < KEY_CNT) {
				// The pointer is asked first and has only mouse buttons, so BTN_LEFT goes there
				// and KEY_ESC to the keyboard. A code neither claims leaves dev null, which also
				// skips the sync below.
				if (test_bit(code, info->ptr->keybit))
					dev = info->ptr;
				else if (test_bit(code, info->kbd->keybit))
					dev = info->kbd;
			}
			if (dev)
				input_report_key(dev, code, event->key.pressed);
			else
				pr_warn("unhandled keycode 0x%x\n", code);
			break;
		}
		case XENKBD_TYPE_POS:
			dev = info->ptr;
			input_report_abs(dev, ABS_X, event->pos.abs_x);
			input_report_abs(dev, ABS_Y, event->pos.abs_y);
			if (event->pos.rel_z)
				input_report_rel(dev, REL_WHEEL, -event->pos.rel_z);
			break;
		// An unknown type reports nothing, but its slot is still consumed.
		default:
			dev = info->ptr;
			break;
		}
		if (dev)
			input_sync(dev);
	}
	// The slots may be overwritten once in_cons moves, so all reads of them must be finished
	// before it does.
	smp_mb();
	page->in_cons = prod;
	notify_remote_via_irq(info->irq);
	return IRQ_HANDLED;
}

/* Asks the back end for absolute positions when it offers them; false means relative motion. */
static bool xenkbd_request_abs(struct xenbus_device *dev)
{
	int abs = 0;
	if (xenbus_scanf(XBT_NIL, dev->otherend, "feature-abs-pointer", "%d", &abs) <= 0 || !abs)
		return false;
	if (xenbus_printf(XBT_NIL, dev->nodename, "request-abs-pointer", "1")) {
		pr_warn("xenkbd: can't request abs-pointer\n");
		return false;
	}
	return true;
}

// Builds the page and both input devices before connecting, because the interrupt handler uses
// them without checking. After the first allocation, failures leave through xenkbd_remove, which
// undoes what was done so far.
static int xenkbd_probe(struct xenbus_device *dev, const struct xenbus_device_id *id)
{
	int ret;
	struct xenkbd_info *info =
		static_cast<struct xenkbd_info *>(kzalloc(sizeof(*info), GFP_KERNEL));
	if (!info) {
		xenbus_dev_fatal(dev, -ENOMEM, "allocating info structure");
		return -ENOMEM;
	}
	dev_set_drvdata(&dev->dev, info);
	info->xbdev = dev;
	// The zero left by kzalloc would count as held in xenkbd_disconnect_backend, which tests for
	// >= 0.
	info->irq = -1;
	info->gref = -1;
	snprintf(info->phys, sizeof(info->phys), "xenbus/%s", dev->nodename);

	{
		// Zeroed so that both ring indices start equal, meaning empty, and no old kernel data is
		// shown to the other domain.
		struct page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!pg)
			goto error_nomem;
		info->page = static_cast<struct xenkbd_page *>(page_address(pg));
	}

	{
		// Asked before the pointer is set up, since its event bits depend on the answer and are
		// set before registration.
		bool abs = xenkbd_request_abs(dev);

		struct input_dev *kbd = input_allocate_device();
		if (!kbd)
			goto error_nomem;
		kbd->name = "Xen Virtual Keyboard";
		kbd->phys = info->phys;
		kbd->id.bustype = BUS_PCI;
		kbd->id.vendor = 0x5853;
		kbd->id.product = 0xffff;
		__set_bit(EV_KEY, kbd->evbit);
		// Codes stop short of KEY_UNKNOWN and resume at 0x160; the buttons in between are left to
		// the pointer.
		for (unsigned int i = KEY_ESC; i < KEY_UNKNOWN; i++)
			__set_bit(i, kbd->keybit);
		for (unsigned int i = XENKBD_KEY_OK; i < KEY_MAX; i++)
			__set_bit(i, kbd->keybit);
		ret = input_register_device(kbd);
		if (ret) {
			input_free_device(kbd);
			xenbus_dev_fatal(dev, ret, "input_register_device(kbd)");
			goto error;
		}
		// Stored only once registered: xenkbd_remove unregisters whatever it finds here, so a
		// device that failed to register is freed above instead.
		info->kbd = kbd;

		struct input_dev *ptr = input_allocate_device();
		if (!ptr)
			goto error_nomem;
		ptr->name = "Xen Virtual Pointer";
		ptr->phys = info->phys;
		ptr->id.bustype = BUS_PCI;
		ptr->id.vendor = 0x5853;
		ptr->id.product = 0xfffe;
		if (abs) {
			__set_bit(EV_ABS, ptr->evbit);
			// Provisional ranges; xenkbd_backend_changed replaces them with the back end's width
			// and height.
			input_set_abs_params(ptr, ABS_X, 0, 800, 0, 0);
			input_set_abs_params(ptr, ABS_Y, 0, 600, 0, 0);
		} else {
			input_set_capability(ptr, EV_REL, REL_X);
			input_set_capability(ptr, EV_REL, REL_Y);
		}
		// Set in both modes, since position events carry a wheel step too.
		input_set_capability(ptr, EV_REL, REL_WHEEL);
		__set_bit(EV_KEY, ptr->evbit);
		for (unsigned int i = BTN_LEFT; i <= BTN_TASK; i++)
			__set_bit(i, ptr->keybit);
		ret = input_register_device(ptr);
		if (ret) {
			input_free_device(ptr);
			xenbus_dev_fatal(dev, ret, "input_register_device(ptr)");
			goto error;
		}
		info->ptr = ptr;
	}

	// On failure irq and gref are already back at -1, so xenkbd_remove does not release them a
	// second time.
	ret = xenkbd_connect_backend(dev, info);
	if (ret < 0)
		goto error;
	return 0;

error_nomem:
	ret = -ENOMEM;
	xenbus_dev_fatal(dev, ret, "allocating device memory");
error:
	xenkbd_remove(dev);
	return ret;
}

// Keeps the input devices and the page; the grant, the event channel and the store entries are
// made anew.
static int xenkbd_resume(struct xenbus_device *dev)
{
	struct xenkbd_info *info = static_cast<struct xenkbd_info *>(dev_get_drvdata(&dev->dev));
	xenkbd_disconnect_backend(info);
	// Cleared while no interrupt is bound, so the handler cannot meet half-cleared indices and the
	// ring restarts empty.
	memset(info->page, 0, PAGE_SIZE);
	return xenkbd_connect_backend(dev, info);
}

static int xenkbd_remove(struct xenbus_device *dev)
{
	struct xenkbd_info *info = static_cast<struct xenkbd_info *>(dev_get_drvdata(&dev->dev));
	// Comes first so that no interrupt can report into devices or a page about to be freed.
	xenkbd_disconnect_backend(info);
	if (info->kbd)
		input_unregister_device(info->kbd);
	if (info->ptr)
		input_unregister_device(info->ptr);
	if (info->page)
		__free_page(virt_to_page(info->page));
	kfree(info);
	dev_set_drvdata(&dev->dev, nullptr);
	return 0;
}

// Grants the page, binds an event channel and publishes both in xenstore. On error the labels at
// the end undo the steps taken, in reverse order.
static int xenkbd_connect_backend(struct xenbus_device *dev, struct xenkbd_info *info)
{
	unsigned long frame = pfn_to_gfn(virt_to_pfn(info->page));
	int ret = gnttab_grant_foreign_access((domid_t)dev->otherend_id, frame, 0);
	if (ret < 0)
		return ret;
	info->gref = ret;

	int evtchn;
	ret = xenbus_alloc_evtchn(dev, &evtchn);
	if (ret)
		goto error_grant;
	ret = bind_evtchn_to_irqhandler((evtchn_port_t)evtchn, input_handler, 0, dev->devicetype, info);
	if (ret < 0) {
		xenbus_dev_fatal(dev, ret, "bind_evtchn_to_irqhandler");
		goto error_evtchan;
	}
	info->irq = ret;

	// The transaction makes the three entries appear together. -EAGAIN at its end means it did not
	// take effect, so all three are written again in a new one.
	for (;;) {
		struct xenbus_transaction xbt;
		const char *message;
		ret = xenbus_transaction_start(&xbt);
		if (ret) {
			xenbus_dev_fatal(dev, ret, "starting transaction");
			goto error_irqh;
		}
		ret = xenbus_printf(xbt, dev->nodename, "page-ref", "%lu", frame);
		if (!ret)
			ret = xenbus_printf(xbt, dev->nodename, "page-gref", "%u", info->gref);
		if (!ret)
			ret = xenbus_printf(xbt, dev->nodename, "event-channel", "%u", evtchn);
		if (ret) {
			message = "writing xenstore";
			xenbus_transaction_end(xbt, 1);
			xenbus_dev_fatal(dev, ret, "%s", message);
			goto error_irqh;
		}
		ret = xenbus_transaction_end(xbt, 0);
		if (ret == -EAGAIN)
			continue;
		if (ret) {
			xenbus_dev_fatal(dev, ret, "completing transaction");
			goto error_irqh;
		}
		break;
	}
	// Comes after the commit, so a back end that reacts to the state finds all the entries.
	xenbus_switch_state(dev, XenbusStateInitialised);
	return 0;

error_irqh:
	unbind_from_irqhandler((unsigned int)info->irq, info);
	info->irq = -1;
	/* Unbinding closed the channel. */
	goto error_grant;
error_evtchan:
	xenbus_free_evtchn(dev, evtchn);
error_grant:
	gnttab_end_foreign_access((grant_ref_t)info->gref, 0, 0UL);
	info->gref = -1;
	return ret;
}

// Setting both fields to -1 makes a second call do nothing. The page stays allocated: resume
// reuses it and remove frees it.
static void xenkbd_disconnect_backend(struct xenkbd_info *info)
{
	if (info->irq >= 0)
		unbind_from_irqhandler((unsigned int)info->irq, info);
	info->irq = -1;
	if (info->gref >= 0)
		gnttab_end_foreign_access((grant_ref_t)info->gref, 0, 0UL);
	info->gref = -1;
}

static void xenkbd_backend_changed(struct xenbus_device *dev, enum xenbus_state backend_state)
{
	struct xenkbd_info *info = static_cast<struct xenkbd_info *>(dev_get_drvdata(&dev->dev));

	switch (backend_state) {
	case XenbusStateInitialising:
	case XenbusStateInitialised:
	case XenbusStateReconfiguring:
	case XenbusStateReconfigured:
	case XenbusStateUnknown:
		break;
	case XenbusStateInitWait:
	init_wait:
		(void)xenkbd_request_abs(dev);
		xenbus_switch_state(dev, XenbusStateConnected);
		break;
	// If this side is not connected yet, the InitWait step was not acted on and is made up for
	// here.
	case XenbusStateConnected:
		if (dev->state != XenbusStateConnected)
			goto init_wait;
		{
			int val;
			if (xenbus_scanf(XBT_NIL, info->xbdev->otherend, "width", "%d", &val) > 0)
				input_set_abs_params(info->ptr, ABS_X, 0, val, 0, 0);
			if (xenbus_scanf(XBT_NIL, info->xbdev->otherend, "height", "%d", &val) > 0)
				input_set_abs_params(info->ptr, ABS_Y, 0, val, 0, 0);
		}
		break;
	// A back end that went straight to Closed is handled like Closing, unless this side is closed
	// already.
	case XenbusStateClosed:
		if (dev->state == XenbusStateClosed)
			break;
		[[fallthrough]];
	case XenbusStateClosing:
		xenbus_frontend_closed(dev);
		break;
	}
}

static const struct xenbus_device_id xenkbd_ids[] = { { "vkbd" }, { "" } };

struct xenbus_driver xenkbd_driver = {
	.name = "vkbd",
	.ids = xenkbd_ids,
	.probe = xenkbd_probe,
	.otherend_changed = xenkbd_backend_changed,
	.remove = xenkbd_remove,
	.resume = xenkbd_resume,
};

static int __init xenkbd_init(void)
{
	if (!xen_domain() || xen_initial_domain() || !xen_has_pv_devices())
		return -ENODEV;
	return __xenbus_register_frontend(&xenkbd_driver, THIS_MODULE, "xen_kbdfront");
}

/* Takes the driver off the front-end bus again. */
void xenkbd_cleanup(void)
{
	xenbus_unregister_driver(&xenkbd_driver);
}

device_initcall(xenkbd_init);
