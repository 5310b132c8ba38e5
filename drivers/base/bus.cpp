/*
 * Buses and subsystems: /sys/bus/<name> with its "devices" and "drivers"
 * sets and control files, the device and driver lists with their
 * iterators, the notifier chain and subsystem interfaces.
 */
#include "base_bus.h"
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/lock_guard.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

constinit struct kset *bus_kset;
constinit struct kset *system_kset;

namespace {

struct bus_type *bus_get(struct bus_type *bus)
{
	if (bus) {
		kset_get(&bus->p->subsys);
		return bus;
	}
	return nullptr;
}

void bus_put(struct bus_type *bus)
{
	if (bus)
		kset_put(&bus->p->subsys);
}

struct bus_attribute *to_bus_attr(struct attribute *a)
{
	return container_of(a, struct bus_attribute, attr);
}

struct driver_attribute *to_drv_attr(struct attribute *a)
{
	return container_of(a, struct driver_attribute, attr);
}

/* ---- driver directories ---- */

ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct driver_attribute *drv_attr = to_drv_attr(attr);
	if (!drv_attr->show)
		return -EIO;
	return drv_attr->show(to_driver(kobj)->driver, buf);
}

ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct driver_attribute *drv_attr = to_drv_attr(attr);
	if (!drv_attr->store)
		return -EIO;
	return drv_attr->store(to_driver(kobj)->driver, buf, count);
}

constinit const struct sysfs_ops driver_sysfs_ops = {
	.show = drv_attr_show,
	.store = drv_attr_store,
};

void driver_release(struct kobject *kobj)
{
	struct driver_private *drv_priv = to_driver(kobj);
	pr_debug("driver: '%s': %s\n", kobject_name(kobj), __func__);
	kfree(drv_priv);
}

constinit const struct kobj_type driver_ktype = {
	.release = driver_release,
	.sysfs_ops = &driver_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

/* ---- bus directories ---- */

ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct bus_attribute *bus_attr = to_bus_attr(attr);
	if (!bus_attr->show)
		return 0;
	return bus_attr->show(to_subsys_private(kobj)->bus, buf);
}

ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct bus_attribute *bus_attr = to_bus_attr(attr);
	if (!bus_attr->store)
		return 0;
	return bus_attr->store(to_subsys_private(kobj)->bus, buf, count);
}

constinit const struct sysfs_ops bus_sysfs_ops = {
	.show = bus_attr_show,
	.store = bus_attr_store,
};

void bus_release(struct kobject *kobj)
{
	struct subsys_private *priv = to_subsys_private(kobj);
	struct bus_type *bus = priv->bus;
	kfree(priv);
	bus->p = nullptr;
}

constinit const struct kobj_type bus_ktype = {
	.release = bus_release,
	.sysfs_ops = &bus_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

int bus_uevent_filter(struct kset *, struct kobject *kobj)
{
	return get_ktype(kobj) == &bus_ktype;
}

constinit const struct kset_uevent_ops bus_uevent_ops = {
	.filter = bus_uevent_filter,
	.name = nullptr,
	.uevent = nullptr,
};

/* ---- control files ---- */

/* An action name written to a "uevent" file: that event for the directory; unknown names are ignored. */
ssize_t uevent_store_kobj(struct kobject *kobj, const char *buf, size_t count)
{
	enum kobject_action action;
	if (kobject_action_type(buf, count, &action) == 0)
		kobject_uevent(kobj, action);
	return count;
}

ssize_t bus_uevent_store(struct bus_type *bus, const char *buf, size_t count)
{
	return uevent_store_kobj(&bus->p->subsys.kobj, buf, count);
}

ssize_t drv_uevent_store(struct device_driver *drv, const char *buf, size_t count)
{
	return uevent_store_kobj(&drv->p->kobj, buf, count);
}

/* Try to bind an unbound device; the result of the attach when it fails, else 0. */
int bus_rescan_devices_helper(struct device *dev, void *)
{
	int ret = 0;

	if (!dev->driver) {
		if (dev->parent)
			device_lock(dev->parent);
		ret = device_attach(dev);
		if (dev->parent)
			device_unlock(dev->parent);
	}
	return ret < 0 ? ret : 0;
}

ssize_t drivers_probe_store(struct bus_type *bus, const char *buf, size_t count)
{
	struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (!dev)
		return -ENODEV;
	ssize_t ret = bus_rescan_devices_helper(dev, nullptr) == 0 ? (ssize_t)count : -EINVAL;
	put_device(dev);
	return ret;
}

ssize_t drivers_autoprobe_show(struct bus_type *bus, char *buf)
{
	return sprintf(buf, "%d\n", bus->p->drivers_autoprobe);
}

ssize_t drivers_autoprobe_store(struct bus_type *bus, const char *buf, size_t count)
{
	bus->p->drivers_autoprobe = buf[0] != '0';
	return count;
}

ssize_t bind_store(struct device_driver *drv, const char *buf, size_t count)
{
	struct bus_type *bus = bus_get(drv->bus);
	ssize_t err = -ENODEV;

	struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (dev && !dev->driver && driver_match_device(drv, dev) > 0) {
		if (dev->parent)
			device_lock(dev->parent);
		device_lock(dev);
		/* Another driver may have bound it since the look-up: never probe over it. */
		if (!dev->driver)
			err = driver_probe_device(drv, dev);
		device_unlock(dev);
		if (dev->parent)
			device_unlock(dev->parent);

		if (err > 0)
			err = count;
		else if (err == 0)
			err = -ENODEV;
	}
	put_device(dev);
	bus_put(bus);
	return err;
}

ssize_t unbind_store(struct device_driver *drv, const char *buf, size_t count)
{
	struct bus_type *bus = bus_get(drv->bus);
	ssize_t err = -ENODEV;

	struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (dev && dev->driver == drv) {
		wait_for_async_attach(drv);
		if (dev->parent)
			device_lock(dev->parent);
		/* Still bound to this driver once locked: else the binding is not ours to undo. */
		if (device_release_driver_of(dev, drv))
			err = count;
		if (dev->parent)
			device_unlock(dev->parent);
	}
	put_device(dev);
	bus_put(bus);
	return err;
}

constinit struct bus_attribute bus_attr_uevent = { { "uevent", 0200 }, nullptr, bus_uevent_store };
constinit struct bus_attribute bus_attr_drivers_probe = { { "drivers_probe", 0200 }, nullptr,
							  drivers_probe_store };
constinit struct bus_attribute bus_attr_drivers_autoprobe = { { "drivers_autoprobe", 0644 },
							      drivers_autoprobe_show,
							      drivers_autoprobe_store };
constinit struct driver_attribute driver_attr_uevent = { { "uevent", 0200 }, nullptr,
							 drv_uevent_store };
constinit struct driver_attribute driver_attr_bind = { { "bind", 0200 }, nullptr, bind_store };
constinit struct driver_attribute driver_attr_unbind = { { "unbind", 0200 }, nullptr, unbind_store };

int add_probe_files(struct bus_type *bus)
{
	int ret = bus_create_file(bus, &bus_attr_drivers_probe);
	if (ret)
		return ret;
	ret = bus_create_file(bus, &bus_attr_drivers_autoprobe);
	if (ret)
		bus_remove_file(bus, &bus_attr_drivers_probe);
	return ret;
}

void remove_probe_files(struct bus_type *bus)
{
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	bus_remove_file(bus, &bus_attr_drivers_probe);
}

int add_bind_files(struct device_driver *drv)
{
	int ret = driver_create_file(drv, &driver_attr_unbind);
	if (ret == 0) {
		ret = driver_create_file(drv, &driver_attr_bind);
		if (ret)
			driver_remove_file(drv, &driver_attr_unbind);
	}
	return ret;
}

void remove_bind_files(struct device_driver *drv)
{
	driver_remove_file(drv, &driver_attr_bind);
	driver_remove_file(drv, &driver_attr_unbind);
}

/* ---- lists ---- */

struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	if (!n)
		return nullptr;
	return container_of(n, struct device_private, knode_bus)->device;
}

struct device_driver *next_driver(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	if (!n)
		return nullptr;
	return container_of(n, struct driver_private, knode_bus)->driver;
}

void klist_devices_get(struct klist_node *n)
{
	get_device(container_of(n, struct device_private, knode_bus)->device);
}

void klist_devices_put(struct klist_node *n)
{
	put_device(container_of(n, struct device_private, knode_bus)->device);
}

int match_name(struct device *dev, void *data)
{
	return sysfs_streq(dev_name(dev), static_cast<const char *>(data));
}

void system_root_device_release(struct device *dev)
{
	kfree(dev);
}

int subsys_register(struct bus_type *subsys, const struct attribute_group **groups,
		    struct kobject *parent_of_root)
{
	int err = bus_register(subsys);
	if (err < 0)
		return err;

	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev) {
		err = -ENOMEM;
		goto err_dev;
	}
	err = dev_set_name(dev, "%s", subsys->name);
	if (err < 0) {
		kfree(dev);
		goto err_dev;
	}
	dev->kobj.parent = parent_of_root;
	dev->groups = groups;
	dev->release = system_root_device_release;
	err = device_register(dev);
	if (err < 0) {
		put_device(dev);
		goto err_dev;
	}
	subsys->dev_root = dev;
	return 0;

err_dev:
	bus_unregister(subsys);
	return err;
}

} // namespace

/* The bus's match, or a match when it has none: >0 matches, 0 no, <0 error. */
int driver_match_device(struct device_driver *drv, struct device *dev)
{
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

int bus_create_file(struct bus_type *bus, struct bus_attribute *attr)
{
	if (!bus_get(bus))
		return -EINVAL;
	int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
	bus_put(bus);
	return error;
}

void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr)
{
	if (bus_get(bus)) {
		sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
		bus_put(bus);
	}
}

int bus_register(struct bus_type *bus)
{
	int retval;
	auto *priv = static_cast<struct subsys_private *>(kzalloc(sizeof(struct subsys_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;

	priv->bus = bus;
	bus->p = priv;
	BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);

	retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
	if (retval)
		goto out;

	priv->subsys.kobj.kset = bus_kset;
	priv->subsys.kobj.ktype = &bus_ktype;
	priv->drivers_autoprobe = 1;

	retval = kset_register(&priv->subsys);
	if (retval)
		goto out;

	retval = bus_create_file(bus, &bus_attr_uevent);
	if (retval)
		goto bus_uevent_fail;

	priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
	if (!priv->devices_kset) {
		retval = -ENOMEM;
		goto bus_devices_fail;
	}
	priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
	if (!priv->drivers_kset) {
		retval = -ENOMEM;
		goto bus_drivers_fail;
	}

	INIT_LIST_HEAD(&priv->interfaces);
	mutex_init(&priv->mutex);
	klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
	klist_init(&priv->klist_drivers, nullptr, nullptr);

	retval = add_probe_files(bus);
	if (retval)
		goto bus_probe_files_fail;

	retval = sysfs_create_groups(&priv->subsys.kobj, bus->bus_groups);
	if (retval)
		goto bus_groups_fail;

	pr_debug("bus: '%s': registered\n", bus->name);
	return 0;

bus_groups_fail:
	remove_probe_files(bus);
bus_probe_files_fail:
	kset_unregister(bus->p->drivers_kset);
bus_drivers_fail:
	kset_unregister(bus->p->devices_kset);
bus_devices_fail:
	bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
	/* The set's release frees the private part and clears bus->p. */
	kset_unregister(&bus->p->subsys);
	return retval;
out:
	kfree(priv->subsys.kobj.name);
	kfree(priv);
	bus->p = nullptr;
	return retval;
}

void bus_unregister(struct bus_type *bus)
{
	pr_debug("bus: '%s': unregistering\n", bus->name);
	if (bus->dev_root) {
		device_unregister(bus->dev_root);
		bus->dev_root = nullptr;
	}
	sysfs_remove_groups(&bus->p->subsys.kobj, bus->bus_groups);
	remove_probe_files(bus);
	kset_unregister(bus->p->drivers_kset);
	kset_unregister(bus->p->devices_kset);
	bus_remove_file(bus, &bus_attr_uevent);
	kset_unregister(&bus->p->subsys);
}

int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups)
{
	return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups)
{
	struct kobject *virtual_dir = virtual_device_parent(nullptr);
	if (!virtual_dir)
		return -ENOMEM;
	return subsys_register(subsys, groups, virtual_dir);
}

int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

struct kset *bus_get_kset(struct bus_type *bus)
{
	return &bus->p->subsys;
}

struct klist *bus_get_device_klist(struct bus_type *bus)
{
	return &bus->p->klist_devices;
}

int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
		     int (*fn)(struct device *dev, void *data))
{
	if (!bus || !bus->p)
		return -EINVAL;

	struct klist_iter i;
	struct device *dev;
	int error = 0;

	klist_iter_init_node(&bus->p->klist_devices, &i, start ? &start->p->knode_bus : nullptr);
	while (!error && (dev = next_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
			       int (*match)(struct device *dev, void *data))
{
	if (!bus || !bus->p)
		return nullptr;

	struct klist_iter i;
	struct device *dev;

	klist_iter_init_node(&bus->p->klist_devices, &i, start ? &start->p->knode_bus : nullptr);
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name)
{
	return bus_find_device(bus, start, const_cast<char *>(name), match_name);
}

struct device *subsys_find_device_by_id(struct bus_type *subsys, unsigned int id, struct device *hint)
{
	if (!subsys)
		return nullptr;

	struct klist_iter i;
	struct device *dev;

	if (hint) {
		klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
		dev = next_device(&i);
		if (dev && dev->id == id && get_device(dev)) {
			klist_iter_exit(&i);
			return dev;
		}
		klist_iter_exit(&i);
	}

	klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
	while ((dev = next_device(&i))) {
		if (dev->id == id && get_device(dev)) {
			klist_iter_exit(&i);
			return dev;
		}
	}
	klist_iter_exit(&i);
	return nullptr;
}

int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *drv, void *data))
{
	if (!bus || !bus->p)
		return -EINVAL;

	struct klist_iter i;
	struct device_driver *drv;
	int error = 0;

	klist_iter_init_node(&bus->p->klist_drivers, &i, start ? &start->p->knode_bus : nullptr);
	while ((drv = next_driver(&i)) && !error)
		error = fn(drv, data);
	klist_iter_exit(&i);
	return error;
}

int bus_rescan_devices(struct bus_type *bus)
{
	return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper);
}

int device_reprobe(struct device *dev)
{
	if (dev->driver) {
		wait_for_async_attach(READ_ONCE(dev->driver));
		if (dev->parent)
			device_lock(dev->parent);
		device_release_driver_nowait(dev);
		if (dev->parent)
			device_unlock(dev->parent);
	}
	return bus_rescan_devices_helper(dev, nullptr);
}

void bus_sort_breadthfirst(struct bus_type *bus,
			   int (*compare)(const struct device *a, const struct device *b))
{
	LIST_HEAD(sorted);
	struct klist *device_klist = bus_get_device_klist(bus);

	SpinLock guard(device_klist->k_lock);
	while (!list_empty(&device_klist->k_list)) {
		struct klist_node *n = list_first_entry(&device_klist->k_list, struct klist_node, n_node);
		struct device *a = container_of(n, struct device_private, knode_bus)->device;
		struct list_head *pos = &sorted;

		struct klist_node *m;
		list_for_each_entry(m, &sorted, n_node) {
			struct device *b = container_of(m, struct device_private, knode_bus)->device;
			if (compare(a, b) < 0) {
				pos = &m->n_node;
				break;
			}
		}
		/*
		 * Before the first device it sorts strictly before, else at the end:
		 * devices that compare equal keep their order.
		 */
		list_move_tail(&n->n_node, pos);
	}
	list_splice(&sorted, &device_klist->k_list);
}

void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys,
			  struct device *start, const struct device_type *type)
{
	klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start ? &start->p->knode_bus : nullptr);
	iter->type = type;
}

struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter)
{
	for (;;) {
		struct klist_node *knode = klist_next(&iter->ki);
		if (!knode)
			return nullptr;
		struct device *dev = container_of(knode, struct device_private, knode_bus)->device;
		if (!iter->type || iter->type == dev->type)
			return dev;
	}
}

void subsys_dev_iter_exit(struct subsys_dev_iter *iter)
{
	klist_iter_exit(&iter->ki);
}

/* Calls fn on every device of the subsystem. */
template <typename Fn>
static void for_each_subsys_dev(struct bus_type *subsys, Fn fn)
{
	struct subsys_dev_iter iter;
	struct device *dev;

	subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
	while ((dev = subsys_dev_iter_next(&iter)))
		fn(dev);
	subsys_dev_iter_exit(&iter);
}

int subsys_interface_register(struct subsys_interface *sif)
{
	if (!sif || !sif->subsys)
		return -ENODEV;
	struct bus_type *subsys = bus_get(sif->subsys);
	if (!subsys)
		return -EINVAL;

	MutexGuard guard(subsys->p->mutex);
	list_add_tail(&sif->node, &subsys->p->interfaces);
	if (sif->add_dev)
		for_each_subsys_dev(subsys, [sif](struct device *dev) { sif->add_dev(dev, sif); });
	return 0;
}

void subsys_interface_unregister(struct subsys_interface *sif)
{
	if (!sif || !sif->subsys)
		return;
	struct bus_type *subsys = sif->subsys;

	{
		MutexGuard guard(subsys->p->mutex);
		list_del_init(&sif->node);
		if (sif->remove_dev)
			for_each_subsys_dev(subsys, [sif](struct device *dev) { sif->remove_dev(dev, sif); });
	}
	bus_put(subsys);
}

/* ---- the device core's side ---- */

int bus_add_device(struct device *dev)
{
	struct bus_type *bus = bus_get(dev->bus);
	int error = 0;
	int i = 0;

	if (!bus)
		return 0;

	pr_debug("bus: '%s': add device %s\n", bus->name, dev_name(dev));
	if (bus->dev_attrs) {
		for (; bus->dev_attrs[i].attr.name; i++) {
			error = device_create_file(dev, &bus->dev_attrs[i]);
			if (error)
				goto out_attrs;
		}
	}
	error = device_add_groups(dev, bus->dev_groups);
	if (error)
		goto out_attrs;
	error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_groups;
	error = sysfs_create_link(&dev->kobj, &dev->bus->p->subsys.kobj, "subsystem");
	if (error)
		goto out_subsys;
	klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
	return 0;

out_subsys:
	sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
	device_remove_groups(dev, bus->dev_groups);
out_attrs:
	while (--i >= 0)
		device_remove_file(dev, &bus->dev_attrs[i]);
	bus_put(dev->bus);
	return error;
}

void bus_probe_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus)
		return;

	if (bus->p->drivers_autoprobe)
		device_initial_probe(dev);

	MutexGuard guard(bus->p->mutex);
	/* The interfaces were told of its removal already (a late deferred retry). */
	if (dev->p->dead)
		return;
	struct subsys_interface *sif;
	list_for_each_entry(sif, &bus->p->interfaces, node)
		if (sif->add_dev)
			sif->add_dev(dev, sif);
}

void bus_remove_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus)
		return;

	{
		MutexGuard guard(bus->p->mutex);
		struct subsys_interface *sif;
		list_for_each_entry(sif, &bus->p->interfaces, node)
			if (sif->remove_dev)
				sif->remove_dev(dev, sif);
	}

	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&dev->bus->p->devices_kset->kobj, dev_name(dev));
	if (bus->dev_attrs)
		for (int i = 0; bus->dev_attrs[i].attr.name; i++)
			device_remove_file(dev, &bus->dev_attrs[i]);
	device_remove_groups(dev, dev->bus->dev_groups);
	if (klist_node_attached(&dev->p->knode_bus))
		klist_del(&dev->p->knode_bus);

	pr_debug("bus: '%s': remove device %s\n", dev->bus->name, dev_name(dev));
	device_release_driver(dev);
	bus_put(dev->bus);
}

/* ---- the driver side ---- */

int bus_add_driver(struct device_driver *drv)
{
	struct bus_type *bus = bus_get(drv->bus);
	if (!bus)
		return -EINVAL;

	pr_debug("bus: '%s': add driver %s\n", bus->name, drv->name);

	auto *priv = static_cast<struct driver_private *>(kzalloc(sizeof(struct driver_private), GFP_KERNEL));
	if (!priv) {
		bus_put(bus);
		return -ENOMEM;
	}
	klist_init(&priv->klist_devices, nullptr, nullptr);
	priv->driver = drv;
	drv->p = priv;
	priv->kobj.kset = bus->p->drivers_kset;
	int error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
	if (error)
		goto out_put;

	klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
	if (drv->bus->p->drivers_autoprobe) {
		if (driver_allows_async_probing(drv)) {
			pr_debug("bus: '%s': probing driver %s asynchronously\n", drv->bus->name, drv->name);
			async_schedule(driver_attach_async, drv);
		} else {
			error = driver_attach(drv);
			if (error)
				goto out_unregister;
		}
	}
	module_add_driver(drv->owner, drv);

	error = driver_create_file(drv, &driver_attr_uevent);
	if (error)
		pr_err("%s: uevent attr (%s) failed\n", __func__, drv->name);
	error = driver_add_groups(drv, bus->drv_groups);
	if (error)
		pr_err("%s: driver_create_groups(%s) failed\n", __func__, drv->name);
	if (!drv->suppress_bind_attrs) {
		error = add_bind_files(drv);
		if (error)
			pr_err("%s: add_bind_files(%s) failed\n", __func__, drv->name);
	}
	return 0;

out_unregister:
	klist_remove(&priv->knode_bus);
	/* The devices bound before the failing match must not keep a driver that goes away. */
	driver_detach(drv);
out_put:
	kobject_put(&priv->kobj);
	drv->p = nullptr;
	bus_put(bus);
	return error;
}

void bus_remove_driver(struct device_driver *drv)
{
	if (!drv->bus)
		return;

	if (!drv->suppress_bind_attrs)
		remove_bind_files(drv);
	driver_remove_groups(drv, drv->bus->drv_groups);
	driver_remove_file(drv, &driver_attr_uevent);
	klist_remove(&drv->p->knode_bus);
	pr_debug("bus: '%s': remove driver %s\n", drv->bus->name, drv->name);
	driver_detach(drv);
	module_remove_driver(drv);
	kobject_put(&drv->p->kobj);
	bus_put(drv->bus);
}

/* ---- start-up ---- */

int __init buses_init(void)
{
	bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
	if (!bus_kset)
		return -ENOMEM;
	system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
	if (!system_kset)
		return -ENOMEM;
	return 0;
}
