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
#include <varno/jiffies.h>
#include <varno/timer.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <varno/kobject.h>
#include <varno/pm.h>
#include <varno/sprintf.h>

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

static void xenbus_frontend_delayed_resume(struct work_struct *w)
{
	struct xenbus_device *xdev = container_of(w, struct xenbus_device, work);
	(void)xenbus_dev_resume(&xdev->dev);
}

static int xenbus_frontend_dev_resume(struct device *dev)
{
	/*
	 * A store in this domain resumes after the devices: their resume waits
	 * on the work queue. Only a probed device has its work prepared; one
	 * without a driver has nothing to resume.
	 */
	if (!dev->driver)
		return 0;
	if (xen_store_domain_type == XS_LOCAL) {
		schedule_work(&to_xenbus_device(dev)->work);
		return 0;
	}
	return xenbus_dev_resume(dev);
}

static int xenbus_frontend_dev_probe(struct device *dev)
{
	if (xen_store_domain_type == XS_LOCAL)
		INIT_WORK(&to_xenbus_device(dev)->work, xenbus_frontend_delayed_resume);
	return xenbus_dev_probe(dev);
}

static int xenbus_uevent_frontend(struct device *_dev, struct kobj_uevent_env *env)
{
	if (add_uevent_var(env, "MODALIAS=xen:%s", to_xenbus_device(_dev)->devicetype))
		return -ENOMEM;
	return 0;
}

static const struct dev_pm_ops xenbus_pm_ops = {
	.suspend = xenbus_dev_suspend,
	.resume = xenbus_frontend_dev_resume,
	.freeze = xenbus_dev_suspend,
	.thaw = xenbus_dev_cancel,
	.restore = xenbus_dev_resume,
};

static struct xen_bus_type xenbus_frontend = {
	.root = "device",
	.levels = 2,
	.get_bus_id = frontend_bus_id,
	.probe = xenbus_probe_frontend,
	.otherend_changed = backend_changed,
	.bus = {
		.name = "xen",
		.dev_groups = xenbus_dev_groups,
		.match = xenbus_match,
		.uevent = xenbus_uevent_frontend,
		.probe = xenbus_frontend_dev_probe,
		.remove = xenbus_dev_remove,
		.shutdown = xenbus_dev_shutdown,
		.pm = &xenbus_pm_ops,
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

/*
 * Front ends an earlier kernel of this HVM guest left Connected or Closed
 * are walked back to Initialising with their back ends, so that they can
 * connect afresh.
 */
static int backend_state;
static DECLARE_WAIT_QUEUE_HEAD(backend_state_wq);

static void xenbus_reset_backend_state_changed(struct xenbus_watch *w, const char **v, unsigned int l)
{
	if (xenbus_scanf(XBT_NIL, v[XS_WATCH_PATH], "", "%i", &backend_state) != 1)
		backend_state = XenbusStateUnknown;
	printk(KERN_DEBUG "XENBUS: backend %s %s\n", v[XS_WATCH_PATH],
	       xenbus_strstate((enum xenbus_state)backend_state));
	wake_up(&backend_state_wq);
}

static void xenbus_reset_wait_for_backend(const char *be, int expected)
{
	long timeout = wait_event_interruptible_timeout(backend_state_wq, backend_state == expected, 5 * HZ);
	if (timeout <= 0)
		pr_info("xenbus_probe_frontend: backend %s timed out\n", be);
}

static void xenbus_reset_frontend(const char *fe, const char *be, int be_state)
{
	struct xenbus_watch be_watch = {};

	printk(KERN_DEBUG "XENBUS: backend %s %s\n", be, xenbus_strstate((enum xenbus_state)be_state));
	char *node = kasprintf(GFP_NOIO | __GFP_HIGH, "%s/state", be);
	if (!node)
		return;
	be_watch.node = node;
	be_watch.callback = xenbus_reset_backend_state_changed;
	backend_state = XenbusStateUnknown;

	/* Without the watch no wait could end early, and the unwatch below would find nothing. */
	int err = register_xenbus_watch(&be_watch);
	if (err) {
		pr_warn("xenbus_probe_frontend: cannot watch %s: %d, not reset\n", node, err);
		kfree(node);
		return;
	}
	pr_info("xenbus_probe_frontend: triggering reconnect on %s\n", be);

	switch (be_state) {
	case XenbusStateConnected:
		xenbus_printf(XBT_NIL, fe, "state", "%d", XenbusStateClosing);
		xenbus_reset_wait_for_backend(be, XenbusStateClosing);
		[[fallthrough]];
	case XenbusStateClosing:
		xenbus_printf(XBT_NIL, fe, "state", "%d", XenbusStateClosed);
		xenbus_reset_wait_for_backend(be, XenbusStateClosed);
		[[fallthrough]];
	case XenbusStateClosed:
		xenbus_printf(XBT_NIL, fe, "state", "%d", XenbusStateInitialising);
		xenbus_reset_wait_for_backend(be, XenbusStateInitWait);
		break;
	default:
		break;
	}

	unregister_xenbus_watch(&be_watch);
	pr_info("xenbus_probe_frontend: reconnect done on %s\n", be);
	kfree(node);
}

static void xenbus_check_frontend(const char *cls, const char *dev)
{
	int be_state, fe_state;
	char *frontend = kasprintf(GFP_NOIO | __GFP_HIGH, "device/%s/%s", cls, dev);
	if (!frontend)
		return;

	if (xenbus_scanf(XBT_NIL, frontend, "state", "%i", &fe_state) == 1 &&
	    (fe_state == XenbusStateConnected || fe_state == XenbusStateClosed)) {
		printk(KERN_DEBUG "XENBUS: frontend %s %s\n", frontend,
		       xenbus_strstate((enum xenbus_state)fe_state));
		char *backend = static_cast<char *>(xenbus_read(XBT_NIL, frontend, "backend", nullptr));
		if (!IS_ERR_OR_NULL(backend)) {
			if (xenbus_scanf(XBT_NIL, backend, "state", "%i", &be_state) == 1)
				xenbus_reset_frontend(frontend, backend, be_state);
			kfree(backend);
		}
	}
	kfree(frontend);
}

extern "C" void xenbus_reset_state(void)
{
	unsigned int classes, devs;
	char **devclass = xenbus_directory(XBT_NIL, "device", "", &classes);
	if (IS_ERR(devclass))
		return;
	for (unsigned int i = 0; i < classes; i++) {
		char **dev = xenbus_directory(XBT_NIL, "device", devclass[i], &devs);
		if (IS_ERR(dev))
			continue;
		for (unsigned int j = 0; j < devs; j++)
			xenbus_check_frontend(devclass[i], dev[j]);
		kfree(dev);
	}
	kfree(devclass);
}

static int frontend_probe_and_watch(struct notifier_block *, unsigned long, void *)
{
	if (xen_hvm_domain())
		xenbus_reset_state();
	xenbus_probe_devices(&xenbus_frontend);
	register_xenbus_watch(&fe_watch);
	return 0;
}

/* Boot waits only once the drivers built in have registered (the late initcall). */
static int ready_to_wait_for_devices;

static int is_device_connecting(struct device *dev, void *data, bool ignore_nonessential)
{
	struct xenbus_device *xendev = to_xenbus_device(dev);
	auto *drv = static_cast<struct device_driver *>(data);

	if (!dev->driver)
		return 0;	/* no driver to connect it */
	if (drv && dev->driver != drv)
		return 0;
	/* A keyboard or frame buffer is worth 30 seconds of boot, not more. */
	if (ignore_nonessential && (strncmp(xendev->nodename, "device/vkbd", 11) == 0 ||
				    strncmp(xendev->nodename, "device/vfb", 10) == 0))
		return 0;
	struct xenbus_driver *xendrv = to_xenbus_driver(dev->driver);
	return xendev->state < XenbusStateConnected ||
	       (xendev->state == XenbusStateConnected && xendrv->is_ready && !xendrv->is_ready(xendev));
}

static int essential_device_connecting(struct device *dev, void *data)
{
	return is_device_connecting(dev, data, true);
}

static int non_essential_device_connecting(struct device *dev, void *data)
{
	return is_device_connecting(dev, data, false);
}

static bool exists_essential_connecting_device(struct device_driver *drv)
{
	return bus_for_each_dev(&xenbus_frontend.bus, nullptr, drv, essential_device_connecting) != 0;
}

static bool exists_non_essential_connecting_device(struct device_driver *drv)
{
	return bus_for_each_dev(&xenbus_frontend.bus, nullptr, drv, non_essential_device_connecting) != 0;
}

static int print_device_status(struct device *dev, void *data)
{
	struct xenbus_device *xendev = to_xenbus_device(dev);
	auto *drv = static_cast<struct device_driver *>(data);

	if (drv && dev->driver != drv)
		return 0;
	if (!dev->driver) {
		pr_info("xenbus_probe_frontend: Device with no driver: %s\n", xendev->nodename);
	} else if (xendev->state < XenbusStateConnected) {
		enum xenbus_state rstate = XenbusStateUnknown;
		if (xendev->otherend)
			rstate = xenbus_read_driver_state(xendev->otherend);
		pr_warn("xenbus_probe_frontend: Timeout connecting to device: %s (local state %d, remote state %d)\n",
			xendev->nodename, xendev->state, rstate);
	}
	return 0;
}

/* One step of the wait, reporting every 5 seconds; true when the limit is reached. */
static bool wait_loop(unsigned long start, unsigned int max_delay, unsigned int *seconds_waited)
{
	if (time_after(jiffies, start + (*seconds_waited + 5) * HZ)) {
		if (!*seconds_waited)
			pr_warn("xenbus_probe_frontend: Waiting for devices to initialise: ");
		*seconds_waited += 5;
		pr_cont("%us...", max_delay - *seconds_waited);
		if (*seconds_waited == max_delay) {
			pr_cont("\n");
			return true;
		}
	}
	schedule_timeout_interruptible(HZ / 10);
	return false;
}

static void wait_for_devices(struct xenbus_driver *xendrv)
{
	unsigned long start = jiffies;
	struct device_driver *drv = xendrv ? &xendrv->driver : nullptr;
	unsigned int seconds_waited = 0;

	if (!ready_to_wait_for_devices || !xen_domain())
		return;

	while (exists_non_essential_connecting_device(drv))
		if (wait_loop(start, 30, &seconds_waited))
			break;
	/* The count goes on: essential devices get 270 seconds in all. */
	while (exists_essential_connecting_device(drv))
		if (wait_loop(start, 270, &seconds_waited))
			break;

	if (seconds_waited)
		printk("\n");

	bus_for_each_dev(&xenbus_frontend.bus, nullptr, drv, print_device_status);
}

extern "C" int __xenbus_register_frontend(struct xenbus_driver *drv, struct module *owner,
					  const char *mod_name)
{
	drv->read_otherend_details = read_backend_details;
	int ret = xenbus_register_driver_common(drv, &xenbus_frontend, owner, mod_name);
	if (ret)
		return ret;
	/* A driver registered after boot (a module) waits for its own devices. */
	wait_for_devices(drv);
	return 0;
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

extern "C" int boot_wait_for_devices(void)
{
	if (!xen_has_pv_devices())
		return -ENODEV;
	ready_to_wait_for_devices = 1;
	wait_for_devices(nullptr);
	return 0;
}

static int __init boot_wait_for_devices_initcall(void)
{
	return boot_wait_for_devices();
}
late_initcall(boot_wait_for_devices_initcall);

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
