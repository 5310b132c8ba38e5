/*
 * The back-end bus "xen-backend": one device per store directory
 * backend/<type>/<frontend-domid>/<id> this domain serves, bound to its
 * driver by type and kept informed of its front end's state.
 */
#include "xenbus.h"
#include <varno/xen/xen.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/sprintf.h>

#undef pr_fmt
#define pr_fmt(fmt) "xenbus: " fmt

/* backend/<type>/<frontend-domid>/<id> is known as <type>-<the front end's "frontend-id">-<id>. */
static int backend_bus_id(char bus_id[20], const char *nodename)
{
	const char *type = strchr(nodename, '/');
	if (!type)
		return -EINVAL;
	type++;
	const char *end = strchr(type, '/');
	if (!end || end == type)
		return -EINVAL;
	const int typelen = (int)(end - type);
	const char *devid = strrchr(nodename, '/') + 1;

	int domid;
	char *frontend = nullptr;
	int err = xenbus_gather(XBT_NIL, nodename, "frontend-id", "%i", &domid, "frontend", nullptr, &frontend,
				nullptr);
	if (err)
		return err;
	if (strlen(frontend) == 0)
		err = -ERANGE;
	if (!err && !xenbus_exists(XBT_NIL, frontend, ""))
		err = -ENOENT;
	kfree(frontend);
	if (err)
		return err;

	if (snprintf(bus_id, 20, "%.*s-%i-%s", typelen, type, domid, devid) >= 20)
		return -ENOSPC;
	return 0;
}

static int xenbus_probe_backend_unit(struct xen_bus_type *bus, const char *dir, const char *type,
				     const char *name)
{
	char *nodename = kasprintf(GFP_KERNEL, "%s/%s", dir, name);
	if (!nodename)
		return -ENOMEM;
	pr_debug("%s\n", nodename);
	const int err = xenbus_probe_node(bus, type, nodename);
	kfree(nodename);
	return err;
}

/* One front-end domain's directory: every device id in it. */
static int xenbus_probe_backend(struct xen_bus_type *bus, const char *type, const char *domid)
{
	char *nodename = kasprintf(GFP_KERNEL, "%s/%s/%s", bus->root, type, domid);
	if (!nodename)
		return -ENOMEM;

	unsigned int dir_n = 0;
	char **dir = xenbus_directory(XBT_NIL, nodename, "", &dir_n);
	if (IS_ERR(dir)) {
		kfree(nodename);
		return (int)PTR_ERR(dir);
	}
	int err = 0;
	for (unsigned int i = 0; i < dir_n; i++) {
		err = xenbus_probe_backend_unit(bus, nodename, type, dir[i]);
		if (err)
			break;
	}
	kfree(dir);
	kfree(nodename);
	return err;
}

static int read_frontend_details(struct xenbus_device *xendev)
{
	return xenbus_read_otherend_details(xendev, "frontend-id", "frontend");
}

static void frontend_changed(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
	xenbus_otherend_changed(watch, vec, len, 0);
}

static int xenbus_uevent_backend(struct device *dev, struct kobj_uevent_env *env);

static struct xen_bus_type xenbus_backend = {
	.root = "backend",
	.levels = 3,
	.get_bus_id = backend_bus_id,
	.probe = xenbus_probe_backend,
	.otherend_changed = frontend_changed,
	.bus = {
		.name = "xen-backend",
		.dev_groups = xenbus_dev_groups,
		.match = xenbus_match,
		.uevent = xenbus_uevent_backend,
		.probe = xenbus_dev_probe,
		.remove = xenbus_dev_remove,
		.shutdown = xenbus_dev_shutdown,
	},
};

static int xenbus_uevent_backend(struct device *dev, struct kobj_uevent_env *env)
{
	if (dev == nullptr)
		return -ENODEV;
	struct xenbus_device *xdev = to_xenbus_device(dev);

	if (add_uevent_var(env, "MODALIAS=xen-backend:%s", xdev->devicetype) ||
	    add_uevent_var(env, "XENBUS_TYPE=%s", xdev->devicetype) ||
	    add_uevent_var(env, "XENBUS_PATH=%s", xdev->nodename) ||
	    add_uevent_var(env, "XENBUS_BASE_PATH=%s", xenbus_backend.root))
		return -ENOMEM;

	if (dev->driver) {
		struct xenbus_driver *drv = to_xenbus_driver(dev->driver);
		if (drv->uevent)
			return drv->uevent(xdev, env);
	}
	return 0;
}

static void backend_changed(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
	if (len > XS_WATCH_PATH)
		xenbus_dev_changed(vec[XS_WATCH_PATH], &xenbus_backend);
}

static struct xenbus_watch be_watch = {
	.list = LIST_HEAD_INIT(be_watch.list),
	.node = "backend",
	.callback = backend_changed,
};

static int backend_probe_and_watch(struct notifier_block *, unsigned long, void *)
{
	/* What is there now, then what comes. */
	(void)xenbus_probe_devices(&xenbus_backend);
	(void)register_xenbus_watch(&be_watch);
	return 0;
}

extern "C" int __xenbus_register_backend(struct xenbus_driver *drv, struct module *owner, const char *mod_name)
{
	drv->read_otherend_details = read_frontend_details;
	return xenbus_register_driver_common(drv, &xenbus_backend, owner, mod_name);
}
EXPORT_SYMBOL_GPL(__xenbus_register_backend);

static struct notifier_block xenstore_notifier = {
	.notifier_call = backend_probe_and_watch,
};

extern "C" int xenbus_probe_backend_init(void)
{
	if (!xen_domain())
		return -ENODEV;
	const int err = bus_register(&xenbus_backend.bus);
	if (err)
		return err;
	register_xenstore_notifier(&xenstore_notifier);
	return 0;
}

static int __init xenbus_probe_backend_initcall(void)
{
	return xenbus_probe_backend_init();
}
subsys_initcall(xenbus_probe_backend_initcall);
