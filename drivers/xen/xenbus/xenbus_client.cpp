/*
 * What every front and back end does with its xenbus device: switch its
 * "state" node, report errors into the store, watch a path, grant its ring
 * pages to the peer and open event channels to it.
 */
#include <varno/xen/xenbus.h>
#include <varno/xen/page.h>
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/grant_table.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/kernel.h>
#include <stdarg.h>

#undef pr_fmt
#define pr_fmt(fmt) "xenbus: " fmt

constexpr unsigned int PRINTF_BUFFER_SIZE = 4096;

extern "C" const char *xenbus_strstate(enum xenbus_state state)
{
	static constexpr const char *const name[] = {
		"Unknown", "Initialising", "InitWait", "Initialised", "Connected",
		"Closing", "Closed", "Reconfiguring", "Reconfigured",
	};
	return (unsigned int)state < sizeof(name) / sizeof(name[0]) ? name[state] : "INVALID";
}
EXPORT_SYMBOL_GPL(xenbus_strstate);

extern "C" enum xenbus_state xenbus_read_driver_state(const char *path)
{
	int result;
	if (xenbus_scanf(XBT_NIL, path, "state", "%d", &result) != 1)
		return XenbusStateUnknown;
	return (enum xenbus_state)result;
}
EXPORT_SYMBOL_GPL(xenbus_read_driver_state);

__printf(3, 0) static void xenbus_va_dev_error(struct xenbus_device *dev, int err,
					       const char *fmt, va_list ap)
{
	char *printf_buffer = static_cast<char *>(kmalloc(PRINTF_BUFFER_SIZE, GFP_KERNEL));
	if (!printf_buffer)
		return;

	unsigned int len = (unsigned int)snprintf(printf_buffer, PRINTF_BUFFER_SIZE, "%i ", -err);
	if (len < PRINTF_BUFFER_SIZE)
		vsnprintf(printf_buffer + len, PRINTF_BUFFER_SIZE - len, fmt, ap);

	pr_err("%s: %s\n", dev->nodename, printf_buffer);

	char *path_buffer = kasprintf(GFP_KERNEL, "error/%s", dev->nodename);
	if (!path_buffer || xenbus_write(XBT_NIL, path_buffer, "error", printf_buffer))
		pr_err("failed to write error node for %s (%s)\n", dev->nodename, printf_buffer);
	kfree(path_buffer);
	kfree(printf_buffer);
}

extern "C" void xenbus_dev_error(struct xenbus_device *dev, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	xenbus_va_dev_error(dev, err, fmt, ap);
	va_end(ap);
}
EXPORT_SYMBOL_GPL(xenbus_dev_error);

extern "C" void xenbus_dev_fatal(struct xenbus_device *dev, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	xenbus_va_dev_error(dev, err, fmt, ap);
	va_end(ap);
	xenbus_switch_state(dev, XenbusStateClosing);
}
EXPORT_SYMBOL_GPL(xenbus_dev_fatal);

static int __xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state state, int depth);

/* Reports a failed switch; only the outermost failure tries to close the device. */
static void xenbus_switch_fatal(struct xenbus_device *dev, int depth, int err, const char *fmt, ...)
	__printf(4, 5);
static void xenbus_switch_fatal(struct xenbus_device *dev, int depth, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	xenbus_va_dev_error(dev, err, fmt, ap);
	va_end(ap);
	if (!depth)
		__xenbus_switch_state(dev, XenbusStateClosing, 1);
}

static int __xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state state, int depth)
{
	if (state == dev->state)
		return 0;

	for (;;) {
		struct xenbus_transaction xbt;
		int abort = 0;
		int err = xenbus_transaction_start(&xbt);
		if (err) {
			xenbus_switch_fatal(dev, depth, err, "starting transaction");
			return 0;
		}

		int current_state;
		err = xenbus_scanf(xbt, dev->nodename, "state", "%d", &current_state);
		if (err != 1) {
			abort = 1;
		} else {
			err = xenbus_printf(xbt, dev->nodename, "state", "%d", (int)state);
			if (err) {
				xenbus_switch_fatal(dev, depth, err, "writing new state");
				abort = 1;
			}
		}

		err = xenbus_transaction_end(xbt, abort);
		if (err == -EAGAIN && !abort)
			continue;
		if (err) {
			xenbus_switch_fatal(dev, depth, err, "ending transaction");
			return 0;
		}
		dev->state = state;
		return 0;
	}
}

extern "C" int xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state state)
{
	return __xenbus_switch_state(dev, state, 0);
}
EXPORT_SYMBOL_GPL(xenbus_switch_state);

extern "C" int xenbus_frontend_closed(struct xenbus_device *dev)
{
	xenbus_switch_state(dev, XenbusStateClosed);
	complete(&dev->down);
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_frontend_closed);

extern "C" int xenbus_watch_path(struct xenbus_device *dev, const char *path,
				 struct xenbus_watch *watch,
				 void (*callback)(struct xenbus_watch *, const char **, unsigned int))
{
	watch->node = path;
	watch->callback = callback;
	int err = register_xenbus_watch(watch);
	if (err) {
		watch->node = nullptr;
		watch->callback = nullptr;
		xenbus_dev_fatal(dev, err, "adding watch on %s", path);
	}
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_watch_path);

extern "C" int xenbus_watch_pathfmt(struct xenbus_device *dev, struct xenbus_watch *watch,
				    void (*callback)(struct xenbus_watch *, const char **, unsigned int),
				    const char *pathfmt, ...)
{
	va_list ap;
	va_start(ap, pathfmt);
	char *path = kvasprintf(GFP_NOIO | __GFP_HIGH, pathfmt, ap);
	va_end(ap);
	if (!path) {
		xenbus_dev_fatal(dev, -ENOMEM, "allocating path for watch");
		return -ENOMEM;
	}
	int err = xenbus_watch_path(dev, path, watch, callback);
	if (err)
		kfree(path);
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_watch_pathfmt);

static unsigned long virt_to_gfn(void *vaddr)
{
	return pfn_to_gfn(virt_to_pfn(vaddr));
}

extern "C" int xenbus_grant_ring(struct xenbus_device *dev, void *vaddr, unsigned int nr_pages,
				 grant_ref_t *grefs)
{
	for (unsigned int i = 0; i < nr_pages; i++) {
		int err = gnttab_grant_foreign_access((domid_t)dev->otherend_id,
						      virt_to_gfn(static_cast<char *>(vaddr) + i * 4096UL), 0);
		if (err < 0) {
			xenbus_dev_fatal(dev, err, "granting access to ring page");
			while (i-- > 0)
				gnttab_end_foreign_access_ref(grefs[i], 0);
			return err;
		}
		grefs[i] = (grant_ref_t)err;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_grant_ring);

extern "C" int xenbus_alloc_evtchn(struct xenbus_device *dev, int *port)
{
	struct evtchn_alloc_unbound alloc_unbound = {
		.dom = DOMID_SELF, .remote_dom = (domid_t)dev->otherend_id, .port = 0,
	};
	int err = (int)xen_evtchn_op(EVTCHNOP_alloc_unbound, &alloc_unbound);
	if (err)
		xenbus_dev_fatal(dev, err, "allocating event channel");
	else
		*port = (int)alloc_unbound.port;
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_alloc_evtchn);

extern "C" int xenbus_free_evtchn(struct xenbus_device *dev, int port)
{
	struct evtchn_close close = { .port = (evtchn_port_t)port };
	int err = (int)xen_evtchn_op(EVTCHNOP_close, &close);
	if (err)
		xenbus_dev_error(dev, err, "freeing event channel %d", port);
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_free_evtchn);
