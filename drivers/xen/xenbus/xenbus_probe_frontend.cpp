/*
 * The front-end bus "xen": one device per store directory device/<type>/<id>
 * of this domain, bound to its driver by type and kept informed of its back
 * end's state.
 */
#include "xenbus.h"
#include <varno/xen/xen.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/notifier.h>

#undef pr_fmt
#define pr_fmt(fmt) "xenbus: " fmt

static int frontend_bus_id(char bus_id[20], const char *nodename)
{
	const char *rest = strchr(nodename, '/');
	if (!rest || strlen(rest + 1) >= 20) {
		pr_warn("xenbus_probe_frontend: bad frontend %s\n", nodename);
		return -EINVAL;
	}
	strscpy(bus_id, rest + 1, 20);
	char *slash = strchr(bus_id, '/');
	if (!slash) {
		pr_warn("xenbus_probe_frontend: bus_id %s no slash\n", bus_id);
		return -EINVAL;
	}
	*slash = '-';
	return 0;
}

static int xenbus_probe_frontend(struct xen_bus_type *bus, const char *type, const char *name)
{
	if (strcmp(type, "console") == 0 && name[0] == '0') {
		pr_debug("Ignoring buggy device entry console/%s\n", name);
		return 0;
	}
	char *nodename = kasprintf(GFP_KERNEL, "%s/%s/%s", bus->root, type, name);
	if (!nodename)
		return -ENOMEM;
	int err = xenbus_probe_node(bus, type, nodename);
	kfree(nodename);
	return err;
}

static int read_backend_details(struct xenbus_device *xendev)
{
	return xenbus_read_otherend_details(xendev, "backend-id", "backend");
}

static void backend_changed(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
	xenbus_otherend_changed(watch, vec, len, 1);
}

static int xenbus_frontend_dev_probe(struct device *dev)
{
	/* FIXME: the deferred resume of a device with a local store comes with suspend support. */
	return xenbus_dev_probe(dev);
}

static struct xen_bus_type xenbus_frontend = {
	.root = "device",
	.levels = 2,
	.get_bus_id = frontend_bus_id,
	.probe = xenbus_probe_frontend,
	.otherend_changed = backend_changed,
	.bus = {
		.name = "xen",
		.match = xenbus_match,
		.probe = xenbus_frontend_dev_probe,
		.remove = xenbus_dev_remove,
		.shutdown = xenbus_dev_shutdown,
	},
};

static void frontend_changed(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
	if (len > XS_WATCH_PATH)
		xenbus_dev_changed(vec[XS_WATCH_PATH], &xenbus_frontend);
}

static struct xenbus_watch fe_watch = {
	.list = LIST_HEAD_INIT(fe_watch.list),
	.node = "device",
	.callback = frontend_changed,
};

static int frontend_probe_and_watch(struct notifier_block *, unsigned long, void *)
{
	/* FIXME: an HVM guest first resets the front ends an earlier kernel left connected. */
	xenbus_probe_devices(&xenbus_frontend);
	register_xenbus_watch(&fe_watch);
	return 0;
}

extern "C" int __xenbus_register_frontend(struct xenbus_driver *drv, struct module *owner,
					  const char *mod_name)
{
	drv->read_otherend_details = read_backend_details;
	/* FIXME: waiting at boot for the driver's devices to connect is not built yet. */
	return xenbus_register_driver_common(drv, &xenbus_frontend, owner, mod_name);
}
EXPORT_SYMBOL_GPL(__xenbus_register_frontend);

static struct notifier_block xenstore_notifier = {
	.notifier_call = frontend_probe_and_watch,
};

extern "C" int xenbus_probe_frontend_init(void)
{
	if (!xen_domain())
		return -ENODEV;
	int err = bus_register(&xenbus_frontend.bus);
	if (err)
		return err;
	register_xenstore_notifier(&xenstore_notifier);
	return 0;
}

static int __init xenbus_probe_frontend_initcall(void)
{
	return xenbus_probe_frontend_init();
}
subsys_initcall(xenbus_probe_frontend_initcall);

static int __init xenbus_probe_initcall(void)
{
	if (!xen_domain())
		return -ENODEV;
	if (xen_initial_domain() || xen_hvm_domain())
		return 0;
	xenbus_probe(nullptr);
	return 0;
}
device_initcall(xenbus_probe_initcall);
