/*
 * Telling the rest of the system when the store answers, and the device
 * model both xenbus buses share: matching drivers by device type, probing,
 * following the peer's state and the store's additions and removals.
 */
#include "xenbus.h"
#include <varno/xen/xen.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/completion.h>
#include <varno/jiffies.h>

#undef pr_fmt
#define pr_fmt(fmt) "xenbus: " fmt

static BLOCKING_NOTIFIER_HEAD(xenstore_chain);

extern "C" int register_xenstore_notifier(struct notifier_block *nb)
{
	if (xenstored_ready > 0)
		nb->notifier_call(nb, 0, nullptr);
	else
		blocking_notifier_chain_register(&xenstore_chain, nb);
	return 0;
}
EXPORT_SYMBOL_GPL(register_xenstore_notifier);

extern "C" void unregister_xenstore_notifier(struct notifier_block *nb)
{
	blocking_notifier_chain_unregister(&xenstore_chain, nb);
}
EXPORT_SYMBOL_GPL(unregister_xenstore_notifier);

extern "C" void xenbus_probe(struct work_struct *)
{
	xenstored_ready = 1;
	blocking_notifier_call_chain(&xenstore_chain, 0, nullptr);
}


/* The device model common to both buses. */

extern "C" int xenbus_match(struct device *_dev, struct device_driver *_drv)
{
	struct xenbus_driver *drv = to_xenbus_driver(_drv);
	if (!drv->ids)
		return 0;
	struct xenbus_device *dev = to_xenbus_device(_dev);
	for (const struct xenbus_device_id *id = drv->ids; id->devicetype[0]; id++)
		if (strcmp(id->devicetype, dev->devicetype) == 0)
			return 1;
	return 0;
}

static const struct xenbus_device_id *match_device(const struct xenbus_device_id *arr,
						   struct xenbus_device *dev)
{
	for (; arr && arr->devicetype[0]; arr++)
		if (strcmp(arr->devicetype, dev->devicetype) == 0)
			return arr;
	return nullptr;
}

static void free_otherend_details(struct xenbus_device *dev)
{
	kfree(dev->otherend);
	dev->otherend = nullptr;
}

static void free_otherend_watch(struct xenbus_device *dev)
{
	if (dev->otherend_watch.node) {
		unregister_xenbus_watch(&dev->otherend_watch);
		kfree(dev->otherend_watch.node);
		dev->otherend_watch.node = nullptr;
	}
}

static int talk_to_otherend(struct xenbus_device *dev)
{
	struct xenbus_driver *drv = to_xenbus_driver(dev->dev.driver);
	free_otherend_watch(dev);
	free_otherend_details(dev);
	return drv->read_otherend_details(dev);
}

static int watch_otherend(struct xenbus_device *dev)
{
	struct xen_bus_type *bus = container_of(dev->dev.bus, struct xen_bus_type, bus);
	return xenbus_watch_pathfmt(dev, &dev->otherend_watch, bus->otherend_changed, "%s/%s",
				    dev->otherend, "state");
}

extern "C" int xenbus_read_otherend_details(struct xenbus_device *xendev, const char *id_node,
					    const char *path_node)
{
	char *otherend = nullptr;
	int err = xenbus_gather(XBT_NIL, xendev->nodename, id_node, "%i", &xendev->otherend_id,
				path_node, nullptr, &otherend, nullptr);
	if (err) {
		xenbus_dev_fatal(xendev, err, "reading other end details from %s", xendev->nodename);
		return err;
	}
	xendev->otherend = otherend;
	if (strlen(otherend) == 0 || !xenbus_exists(XBT_NIL, otherend, "")) {
		xenbus_dev_fatal(xendev, -ENOENT, "unable to read other end from %s.  missing or inaccessible.",
				 xendev->nodename);
		free_otherend_details(xendev);
		return -ENOENT;
	}
	return 0;
}

extern "C" void xenbus_otherend_changed(struct xenbus_watch *watch, const char **vec,
					unsigned int len, int ignore_on_shutdown)
{
	struct xenbus_device *dev = container_of(watch, struct xenbus_device, otherend_watch);
	struct xenbus_driver *drv = dev->dev.driver ? to_xenbus_driver(dev->dev.driver) : nullptr;

	/* Only the peer's own subtree, never a path that merely shares its prefix. */
	if (!dev->otherend || len <= XS_WATCH_PATH ||
	    strncmp(dev->otherend, vec[XS_WATCH_PATH], strlen(dev->otherend)) != 0) {
		pr_debug("Ignoring watch at %s\n", len > XS_WATCH_PATH ? vec[XS_WATCH_PATH] : "");
		return;
	}

	enum xenbus_state state = xenbus_read_driver_state(dev->otherend);
	pr_debug("state is %d, (%s), %s, %s\n", state, xenbus_strstate(state),
		 dev->otherend_watch.node, vec[XS_WATCH_PATH]);

	if (system_state > SYSTEM_RUNNING) {
		if (ignore_on_shutdown && state == XenbusStateClosing)
			xenbus_frontend_closed(dev);
		return;
	}
	if (drv && drv->otherend_changed)
		drv->otherend_changed(dev, state);
}

extern "C" int xenbus_dev_probe(struct device *_dev)
{
	struct xenbus_device *dev = to_xenbus_device(_dev);
	struct xenbus_driver *drv = to_xenbus_driver(_dev->driver);
	const struct xenbus_device_id *id;
	int err;

	if (!drv->probe) {
		err = -ENODEV;
		goto fail;
	}
	id = match_device(drv->ids, dev);
	if (!id) {
		err = -ENODEV;
		goto fail;
	}

	err = talk_to_otherend(dev);
	if (err) {
		pr_warn("talk_to_otherend on %s failed.\n", dev->nodename);
		return err;
	}

	err = drv->probe(dev, id);
	if (err)
		goto fail;

	err = watch_otherend(dev);
	if (err) {
		pr_warn("watch_otherend on %s failed.\n", dev->nodename);
		/*
		 * The device stays without a driver, so nothing would ever call
		 * remove: what the driver's probe set up is undone here.
		 */
		if (drv->remove)
			drv->remove(dev);
		return err;
	}
	return 0;
fail:
	xenbus_dev_error(dev, err, "xenbus_dev_probe on %s", dev->nodename);
	xenbus_switch_state(dev, XenbusStateClosed);
	return err;
}

extern "C" int xenbus_dev_remove(struct device *_dev)
{
	struct xenbus_device *dev = to_xenbus_device(_dev);
	struct xenbus_driver *drv = to_xenbus_driver(_dev->driver);

	free_otherend_watch(dev);
	if (drv->remove)
		drv->remove(dev);
	free_otherend_details(dev);
	xenbus_switch_state(dev, XenbusStateClosed);
	return 0;
}

extern "C" void xenbus_dev_shutdown(struct device *_dev)
{
	struct xenbus_device *dev = to_xenbus_device(_dev);

	get_device(&dev->dev);
	if (dev->state != XenbusStateConnected) {
		pr_info("%s: %s: %s != Connected, skipping\n", "xenbus_dev_shutdown", dev->nodename,
			xenbus_strstate(dev->state));
		put_device(&dev->dev);
		return;
	}
	/* A close signalled before (the peer closed once, then reconnected) is not this one. */
	reinit_completion(&dev->down);
	xenbus_switch_state(dev, XenbusStateClosing);
	if (!wait_for_completion_timeout(&dev->down, 5 * HZ))
		pr_info("%s: %s timeout closing device\n", "xenbus_dev_shutdown", dev->nodename);
	put_device(&dev->dev);
}

extern "C" int xenbus_dev_suspend(struct device *dev)
{
	struct xenbus_device *xdev = to_xenbus_device(dev);
	if (!dev->driver)
		return 0;
	struct xenbus_driver *drv = to_xenbus_driver(dev->driver);
	if (drv->suspend) {
		const int err = drv->suspend(xdev);
		if (err)
			pr_warn("suspend %s failed: %i\n", dev_name(dev), err);
	}
	return 0;
}

extern "C" int xenbus_dev_resume(struct device *dev)
{
	struct xenbus_device *xdev = to_xenbus_device(dev);
	if (!dev->driver)
		return 0;
	struct xenbus_driver *drv = to_xenbus_driver(dev->driver);

	int err = talk_to_otherend(xdev);
	if (err) {
		pr_warn("resume (talk_to_otherend) %s failed: %i\n", dev_name(dev), err);
		return err;
	}
	xdev->state = XenbusStateInitialising;
	if (drv->resume) {
		err = drv->resume(xdev);
		if (err) {
			pr_warn("resume %s failed: %i\n", dev_name(dev), err);
			return err;
		}
	}
	err = watch_otherend(xdev);
	if (err) {
		pr_warn("resume (watch_otherend) %s failed: %d.\n", dev_name(dev), err);
		return err;
	}
	return 0;
}

extern "C" int xenbus_dev_cancel(struct device *dev)
{
	/* Nothing was torn down for a freeze: there is nothing to undo. */
	pr_debug("cancel %s\n", dev_name(dev));
	return 0;
}

/* What every device shows of itself. */
static ssize_t nodename_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%s\n", to_xenbus_device(dev)->nodename);
}
static DEVICE_ATTR_RO(nodename);

static ssize_t devtype_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%s\n", to_xenbus_device(dev)->devicetype);
}
static DEVICE_ATTR_RO(devtype);

static ssize_t modalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%s:%s\n", dev->bus->name, to_xenbus_device(dev)->devicetype);
}
static DEVICE_ATTR_RO(modalias);

static struct attribute *xenbus_dev_attrs[] = {
	&dev_attr_nodename.attr,
	&dev_attr_devtype.attr,
	&dev_attr_modalias.attr,
	nullptr,
};

static const struct attribute_group xenbus_dev_group = {
	.attrs = xenbus_dev_attrs,
};

const struct attribute_group *xenbus_dev_groups[] = { &xenbus_dev_group, nullptr };

extern "C" int xenbus_dev_is_online(struct xenbus_device *dev)
{
	int rc, val;
	rc = xenbus_scanf(XBT_NIL, dev->nodename, "online", "%d", &val);
	return rc == 1 ? val : 0;
}
EXPORT_SYMBOL_GPL(xenbus_dev_is_online);

extern "C" int xenbus_register_driver_common(struct xenbus_driver *drv, struct xen_bus_type *bus,
					     struct module *owner, const char *mod_name)
{
	drv->driver.name = drv->name ? drv->name : drv->ids[0].devicetype;
	drv->driver.bus = &bus->bus;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	return driver_register(&drv->driver);
}

extern "C" void xenbus_unregister_driver(struct xenbus_driver *drv)
{
	driver_unregister(&drv->driver);
}
EXPORT_SYMBOL_GPL(xenbus_unregister_driver);

static void xenbus_dev_release(struct device *dev)
{
	struct xenbus_device *xendev = to_xenbus_device(dev);
	/* A device whose probe failed after reading its peer was never removed: the path is still owned. */
	kfree(xendev->otherend);
	kfree(xendev);
}

extern "C" int xenbus_probe_node(struct xen_bus_type *bus, const char *type, const char *nodename)
{
	char devname[20];
	if (xenbus_read_driver_state(nodename) != XenbusStateInitialising)
		return 0;

	size_t stringlen = strlen(nodename) + 1 + strlen(type) + 1;
	struct xenbus_device *xendev =
		static_cast<struct xenbus_device *>(kzalloc(sizeof(*xendev) + stringlen, GFP_KERNEL));
	if (!xendev)
		return -ENOMEM;
	xendev->state = XenbusStateInitialising;

	/* The node and type strings live right after the record, freed with it. */
	char *tmpstring = reinterpret_cast<char *>(xendev + 1);
	strcpy(tmpstring, nodename);
	xendev->nodename = tmpstring;
	tmpstring += strlen(tmpstring) + 1;
	strcpy(tmpstring, type);
	xendev->devicetype = tmpstring;
	init_completion(&xendev->down);
	xendev->dev.bus = &bus->bus;
	xendev->dev.release = xenbus_dev_release;

	int err = bus->get_bus_id(devname, xendev->nodename);
	if (err) {
		kfree(xendev);
		return err;
	}
	dev_set_name(&xendev->dev, "%s", devname);

	err = device_register(&xendev->dev);
	if (err) {
		put_device(&xendev->dev);
		return err;
	}
	return 0;
}

static int xenbus_probe_device_type(struct xen_bus_type *bus, const char *type)
{
	unsigned int dir_n = 0;
	char **dir = xenbus_directory(XBT_NIL, bus->root, type, &dir_n);
	if (IS_ERR(dir))
		return (int)PTR_ERR(dir);
	int err = 0;
	for (unsigned int i = 0; i < dir_n && err == 0; i++)
		err = bus->probe(bus, type, dir[i]);
	kfree(dir);
	return err;
}

extern "C" int xenbus_probe_devices(struct xen_bus_type *bus)
{
	unsigned int dir_n = 0;
	char **dir = xenbus_directory(XBT_NIL, bus->root, "", &dir_n);
	if (IS_ERR(dir))
		return (int)PTR_ERR(dir);
	int err = 0;
	for (unsigned int i = 0; i < dir_n && err == 0; i++)
		err = xenbus_probe_device_type(bus, dir[i]);
	kfree(dir);
	return err;
}

static unsigned int char_count(const char *str, char c)
{
	unsigned int ret = 0;
	for (; *str; str++)
		if (*str == c)
			ret++;
	return ret;
}

static int strsep_len(const char *str, char c, unsigned int len)
{
	for (unsigned int i = 0; str[i]; i++)
		if (str[i] == c) {
			if (len == 0)
				return (int)i;
			len--;
		}
	return len == 0 ? (int)strlen(str) : -ERANGE;
}

struct find_node {
	const char *nodename;
	bool below;
};

static int cmp_dev(struct device *dev, void *data)
{
	struct find_node *f = static_cast<struct find_node *>(data);
	const char *n = to_xenbus_device(dev)->nodename;
	if (!f->below)
		return strcmp(n, f->nodename) == 0;
	size_t len = strlen(f->nodename);
	return strncmp(n, f->nodename, len) == 0 && (n[len] == '\0' || n[len] == '/');
}

extern "C" void xenbus_dev_changed(const char *node, struct xen_bus_type *bus)
{
	if (char_count(node, '/') < 2)
		return;

	if (!xenbus_exists(XBT_NIL, node, "")) {
		/* Gone from the store: every device at or below the node goes too. */
		struct find_node f = { node, true };
		struct device *dev;
		while ((dev = bus_find_device(&bus->bus, nullptr, &f, cmp_dev)) != nullptr) {
			device_unregister(dev);
			put_device(dev);
		}
		return;
	}

	/* The type is the second component, the device the first `levels` of them. */
	const char *p = strchr(node, '/') + 1;
	char type[20];
	snprintf(type, sizeof(type), "%.*s", (int)strcspn(p, "/"), p);

	int rootlen = strsep_len(node, '/', bus->levels);
	if (rootlen < 0)
		return;
	char *root = kasprintf(GFP_KERNEL, "%.*s", rootlen, node);
	if (!root)
		return;

	struct find_node f = { root, false };
	struct device *dev = bus_find_device(&bus->bus, nullptr, &f, cmp_dev);
	if (dev)
		put_device(dev);
	else
		(void)xenbus_probe_node(bus, type, root);
	kfree(root);
}
