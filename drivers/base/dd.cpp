/*
 * Binding devices to drivers: matching, the probe sequence and its unwind,
 * unbinding, asynchronous probing, deferred probing with its pending and
 * active lists, and the barrier that waits for all probing.
 */
#include "base_bus.h"
#include <varno/lockdep.h>
#include <varno/async.h>
#include <varno/atomic.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/pinctrl/devinfo.h>
#include <varno/pm.h>
#include <varno/pm_runtime.h>
#include <varno/printk.h>
#include <varno/sysfs.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

namespace {

DEFINE_MUTEX(deferred_probe_mutex);
LIST_HEAD(deferred_probe_pending_list);
LIST_HEAD(deferred_probe_active_list);
constinit atomic_t deferred_trigger_count = ATOMIC_INIT(0);
constinit bool driver_deferred_probe_enable = false;
constinit bool defer_all_probes = false;

constinit atomic_t probe_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

void deferred_probe_work_func(struct work_struct *);
DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);

/* The retry pass: probe every device on the active list, one at a time. */
void deferred_probe_work_func(struct work_struct *)
{
	mutex_lock(&deferred_probe_mutex);
	while (!list_empty(&deferred_probe_active_list)) {
		struct device_private *priv =
			list_first_entry(&deferred_probe_active_list, struct device_private, deferred_probe);
		struct device *dev = priv->device;
		list_del_init(&priv->deferred_probe);

		get_device(dev);
		/* Probing adds to and removes from the lists: never probe under the mutex. */
		mutex_unlock(&deferred_probe_mutex);

		/*
		 * A device probed late must suspend before the devices it now
		 * depends on. One deleted meanwhile has left the PM list for good
		 * (its removal from it takes this lock after the mark is set).
		 */
		device_pm_lock();
		if (!READ_ONCE(priv->dead))
			device_pm_move_last(dev);
		device_pm_unlock();

		dev_dbg(dev, "Retrying from deferred list\n");
		bus_probe_device(dev);

		mutex_lock(&deferred_probe_mutex);
		put_device(dev);
	}
	mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_trigger(void)
{
	if (!driver_deferred_probe_enable)
		return;

	mutex_lock(&deferred_probe_mutex);
	atomic_inc(&deferred_trigger_count);
	list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
	mutex_unlock(&deferred_probe_mutex);

	queue_work(system_wq, &deferred_probe_work);
}

void driver_bound(struct device *dev)
{
	if (klist_node_attached(&dev->p->knode_driver)) {
		pr_warn("%s: device %s already bound\n", __func__, kobject_name(&dev->kobj));
		return;
	}

	pr_debug("driver: '%s': %s: bound to device '%s'\n", dev->driver->name, __func__, dev_name(dev));

	klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
	device_pm_check_callbacks(dev);

	/* A device bound: whatever deferred may now find what it waited for. */
	driver_deferred_probe_del(dev);
	driver_deferred_probe_trigger();

	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BOUND_DRIVER, dev);
}

int driver_sysfs_add(struct device *dev)
{
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BIND_DRIVER, dev);

	int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (ret == 0) {
		ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
		if (ret)
			sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
	}
	return ret;
}

void driver_sysfs_remove(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	if (drv) {
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

/* One attempt of one driver on one device; 1 bound, 0 not bound, -EPROBE_DEFER all probes blocked. */
int really_probe(struct device *dev, struct device_driver *drv)
{
	int ret = -EPROBE_DEFER;
	int local_trigger_count = atomic_read(&deferred_trigger_count);

	if (defer_all_probes) {
		/* Sleep transitions block probing: park the device without calling the driver. */
		dev_dbg(dev, "Driver %s force probe deferral\n", drv->name);
		driver_deferred_probe_add(dev);
		return ret;
	}

	atomic_inc(&probe_count);
	pr_debug("bus: '%s': %s: probing driver %s with device %s\n", drv->bus->name, __func__,
		 drv->name, dev_name(dev));
	WARN_ON(!list_empty(&dev->devres_head));

	dev->driver = drv;

	ret = pinctrl_bind_pins(dev);
	if (ret)
		goto pinctrl_bind_failed;

	if (driver_sysfs_add(dev)) {
		pr_err("%s: driver_sysfs_add(%s) failed\n", __func__, dev_name(dev));
		goto probe_failed;
	}

	if (dev->pm_domain && dev->pm_domain->activate) {
		ret = dev->pm_domain->activate(dev);
		if (ret)
			goto probe_failed;
	}

	devices_kset_move_last(dev);

	if (dev->bus->probe) {
		ret = dev->bus->probe(dev);
		if (ret)
			goto probe_failed;
	} else if (drv->probe) {
		ret = drv->probe(dev);
		if (ret)
			goto probe_failed;
	}

	pinctrl_init_done(dev);

	if (dev->pm_domain && dev->pm_domain->sync)
		dev->pm_domain->sync(dev);

	driver_bound(dev);
	ret = 1;
	pr_debug("bus: '%s': %s: bound device %s to driver %s\n", drv->bus->name, __func__,
		 dev_name(dev), drv->name);
	goto done;

probe_failed:
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DRIVER_NOT_BOUND, dev);
pinctrl_bind_failed:
	devres_release_all(dev);
	/* The pin record was managed: it went with the resources. */
	dev->pins = nullptr;
	driver_sysfs_remove(dev);
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	if (dev->pm_domain && dev->pm_domain->dismiss)
		dev->pm_domain->dismiss(dev);
	pm_runtime_reinit(dev);

	switch (ret) {
	case -EPROBE_DEFER:
		dev_dbg(dev, "Driver %s requests probe deferral\n", drv->name);
		driver_deferred_probe_add(dev);
		/* A device bound while this probe ran: that trigger found nothing to retry. */
		if (local_trigger_count != atomic_read(&deferred_trigger_count))
			driver_deferred_probe_trigger();
		break;
	case -ENODEV:
	case -ENXIO:
		pr_debug("%s: probe of %s rejects match %d\n", drv->name, dev_name(dev), ret);
		break;
	default:
		pr_warn("%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
	}
	/* Not bound: the caller goes on with the next driver, or a later trigger retries. */
	ret = 0;
done:
	atomic_dec(&probe_count);
	wake_up_all(&probe_waitqueue);
	return ret;
}

struct device_attach_data {
	struct device *dev;
	bool check_async;	/* probe only drivers whose preference is want_async */
	bool want_async;
	bool have_async;	/* some matching driver prefers asynchronous probing */
};

int __device_attach_driver(struct device_driver *drv, void *_data)
{
	auto *data = static_cast<struct device_attach_data *>(_data);
	struct device *dev = data->dev;

	if (dev->driver)
		return -EBUSY;

	int ret = driver_match_device(drv, dev);
	if (ret == 0) {
		return 0;
	} else if (ret == -EPROBE_DEFER) {
		dev_dbg(dev, "Device match requests probe deferral\n");
		driver_deferred_probe_add(dev);
	} else if (ret < 0) {
		dev_dbg(dev, "Bus failed to match device: %d", ret);
		return ret;
	}

	bool async_allowed = driver_allows_async_probing(drv);
	if (async_allowed)
		data->have_async = true;
	if (data->check_async && async_allowed != data->want_async)
		return 0;

	return driver_probe_device(drv, dev);
}

void __device_attach_async_helper(void *_dev, async_cookie_t)
{
	auto *dev = static_cast<struct device *>(_dev);
	struct device_attach_data data = {
		.dev = dev,
		.check_async = true,
		.want_async = true,
		.have_async = false,
	};

	device_lock(dev);
	if (dev->parent)
		pm_runtime_get_sync(dev->parent);
	bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
	dev_dbg(dev, "async probe completed\n");
	pm_request_idle(dev);
	if (dev->parent)
		pm_runtime_put(dev->parent);
	device_unlock(dev);
	put_device(dev);
}

int __device_attach(struct device *dev, bool allow_async)
{
	int ret = 0;

	device_lock(dev);
	if (dev->driver) {
		if (klist_node_attached(&dev->p->knode_driver)) {
			ret = 1;
			goto out_unlock;
		}
		ret = device_bind_driver(dev);
		if (ret == 0)
			ret = 1;
		else {
			dev->driver = nullptr;
			ret = 0;
		}
	} else {
		struct device_attach_data data = {
			.dev = dev,
			.check_async = allow_async,
			.want_async = false,
			.have_async = false,
		};

		if (dev->parent)
			pm_runtime_get_sync(dev->parent);

		ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
		if (!ret && allow_async && data.have_async) {
			/* An asynchronous driver matched: probe it in a worker; the device stays referenced. */
			dev_dbg(dev, "scheduling asynchronous probe\n");
			get_device(dev);
			async_schedule(__device_attach_async_helper, dev);
		} else {
			pm_request_idle(dev);
		}

		if (dev->parent)
			pm_runtime_put(dev->parent);
	}
out_unlock:
	device_unlock(dev);
	return ret;
}

int __driver_attach(struct device *dev, void *data)
{
	auto *drv = static_cast<struct device_driver *>(data);

	int ret = driver_match_device(drv, dev);
	if (ret == 0) {
		return 0;
	} else if (ret == -EPROBE_DEFER) {
		dev_dbg(dev, "Device match requests probe deferral\n");
		driver_deferred_probe_add(dev);
	} else if (ret < 0) {
		dev_dbg(dev, "Bus failed to match device: %d", ret);
		return ret;
	}

	if (dev->parent)
		device_lock(dev->parent);
	device_lock(dev);
	if (!dev->driver)
		driver_probe_device(drv, dev);
	device_unlock(dev);
	if (dev->parent)
		device_unlock(dev->parent);
	return 0;
}

/* Unbind with the device lock held. */
void __device_release_driver(struct device *dev)
{
	struct device_driver *drv = dev->driver;

	lockdep_assert_held(&dev->mutex);
	if (!drv)
		return;

	/* The callers waited for asynchronous probes before they took the locks. */
	pm_runtime_get_sync(dev);

	driver_sysfs_remove(dev);

	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBIND_DRIVER, dev);

	pm_runtime_put_sync(dev);

	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (drv->remove)
		drv->remove(dev);

	devres_release_all(dev);
	dev->pins = nullptr;
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	if (dev->pm_domain && dev->pm_domain->dismiss)
		dev->pm_domain->dismiss(dev);
	pm_runtime_reinit(dev);

	klist_remove(&dev->p->knode_driver);
	device_pm_check_callbacks(dev);
	if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBOUND_DRIVER, dev);
}

} // namespace

void driver_deferred_probe_add(struct device *dev)
{
	MutexGuard guard(deferred_probe_mutex);
	/* A device being deleted has left the lists for good. */
	if (dev->p->dead)
		return;
	if (list_empty(&dev->p->deferred_probe)) {
		dev_dbg(dev, "Added to deferred list\n");
		list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
	}
}

void driver_deferred_probe_del(struct device *dev)
{
	MutexGuard guard(deferred_probe_mutex);
	if (!list_empty(&dev->p->deferred_probe)) {
		dev_dbg(dev, "Removed from deferred list\n");
		list_del_init(&dev->p->deferred_probe);
	}
}

void device_block_probing(void)
{
	defer_all_probes = true;
	/* No probe may still be running once blocking is reported done. */
	wait_for_device_probe();
}

void device_unblock_probing(void)
{
	defer_all_probes = false;
	driver_deferred_probe_trigger();
}

int deferred_probe_initcall(void)
{
	driver_deferred_probe_enable = true;
	driver_deferred_probe_trigger();
	/* The devices parked during start-up are retried before user space starts. */
	flush_work(&deferred_probe_work);
	return 0;
}
late_initcall(deferred_probe_initcall);

bool device_is_bound(struct device *dev)
{
	return dev->p && klist_node_attached(&dev->p->knode_driver);
}

int device_bind_driver(struct device *dev)
{
	int ret = driver_sysfs_add(dev);
	if (!ret)
		driver_bound(dev);
	else if (dev->bus)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DRIVER_NOT_BOUND, dev);
	return ret;
}

int driver_probe_done(void)
{
	int local_probe_count = atomic_read(&probe_count);

	pr_debug("%s: probe_count = %d\n", __func__, local_probe_count);
	return local_probe_count ? -EBUSY : 0;
}

void wait_for_device_probe(void)
{
	flush_work(&deferred_probe_work);
	wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
	async_synchronize_full();
}

int driver_probe_device(struct device_driver *drv, struct device *dev)
{
	if (!device_is_registered(dev) || READ_ONCE(dev->p->dead))
		return -ENODEV;

	pr_debug("bus: '%s': %s: matched device %s with driver %s\n", drv->bus->name, __func__,
		 dev_name(dev), drv->name);

	if (dev->parent)
		pm_runtime_get_sync(dev->parent);
	pm_runtime_barrier(dev);

	int ret = really_probe(dev, drv);

	pm_request_idle(dev);
	if (dev->parent)
		pm_runtime_put(dev->parent);
	return ret;
}

bool driver_allows_async_probing(struct device_driver *drv)
{
	switch (drv->probe_type) {
	case PROBE_PREFER_ASYNCHRONOUS:
		return true;
	case PROBE_FORCE_SYNCHRONOUS:
		return false;
	default:
		return drv->owner && drv->owner->async_probe_requested;
	}
}

int device_attach(struct device *dev)
{
	return __device_attach(dev, false);
}

void device_initial_probe(struct device *dev)
{
	__device_attach(dev, true);
}

int driver_attach(struct device_driver *drv)
{
	return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach);
}

void driver_attach_async(void *_drv, async_cookie_t)
{
	auto *drv = static_cast<struct device_driver *>(_drv);
	int ret = driver_attach(drv);
	pr_debug("bus: '%s': driver %s async attach completed: %d\n", drv->bus->name, drv->name, ret);
}

void wait_for_async_attach(struct device_driver *drv)
{
	if (drv && driver_allows_async_probing(drv))
		async_synchronize_full();
}

void device_release_driver_nowait(struct device *dev)
{
	device_lock(dev);
	__device_release_driver(dev);
	device_unlock(dev);
}

void device_release_driver(struct device *dev)
{
	wait_for_async_attach(READ_ONCE(dev->driver));
	device_release_driver_nowait(dev);
}

bool device_release_driver_of(struct device *dev, struct device_driver *drv)
{
	device_lock(dev);
	const bool ours = dev->driver == drv;
	if (ours)
		__device_release_driver(dev);
	device_unlock(dev);
	return ours;
}

/* The device bound to drv most recently, referenced; NULL when none is left. */
static struct device *last_bound_device(struct device_driver *drv)
{
	SpinLock guard(drv->p->klist_devices.k_lock);
	if (list_empty(&drv->p->klist_devices.k_list))
		return nullptr;
	struct device_private *dev_prv = list_entry(drv->p->klist_devices.k_list.prev,
						    struct device_private, knode_driver.n_node);
	return get_device(dev_prv->device);
}

void driver_detach(struct device_driver *drv)
{
	/*
	 * An attach scheduled at registration may not have run yet: it would
	 * bind devices to the driver after the detach, through a private part
	 * that is gone once the driver is unregistered. Let it finish first.
	 */
	wait_for_async_attach(drv);
	for (;;) {
		/* The most recently bound first. */
		struct device *dev = last_bound_device(drv);

		if (!dev)
			break;

		if (dev->parent)
			device_lock(dev->parent);
		device_release_driver_of(dev, drv);
		if (dev->parent)
			device_unlock(dev->parent);
		put_device(dev);
	}
}
