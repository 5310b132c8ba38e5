/*
 * Driver registration: the driver directory under its bus, its own
 * attribute files and groups, lookup by name, iteration over the devices
 * bound to it, and its links into /sys/module.
 */
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/klist.h>
#include <varno/kobject.h>
#include <varno/module.h>
#include <varno/module_attrs.h>
#include <varno/mutex.h>
#include <varno/lock_guard.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string_helpers.h>
#include <varno/sysfs.h>

namespace {

// Steps the iterator and turns the list node into its device: the node is embedded in
// device_private as knode_driver, so container_of() finds the private part, whose device pointer
// leads back. Null marks the end of the list.
struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	if (!n)
		return nullptr;
	return container_of(n, struct device_private, knode_driver)->device;
}

/* Creation of a module's "drivers" directory happens once. */
DEFINE_MUTEX(drivers_dir_mutex);

// Returns the module's "drivers" directory, made on first use. Check and creation share the mutex,
// so two drivers of one module cannot both create it; after a failed creation the pointer is still
// null and the next call tries again.
struct kobject *module_create_drivers_dir(struct module_kobject *mk)
{
	if (!mk)
		return nullptr;
	MutexGuard guard(drivers_dir_mutex);
	if (!mk->drivers_dir)
		mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
	return mk->drivers_dir;
}

// An owner module supplies its own kobject; without one, the answer is what module_add_driver()
// stored in drv->p->mkobj.
struct module_kobject *driver_module_kobject(struct module *mod, struct device_driver *drv)
{
	if (mod)
		return &mod->mkobj;
	return drv->p->mkobj;
}

// Driver foo on bus usb becomes "usb:foo", so drivers of equal name on different buses do not
// collide in one directory. The caller frees the string.
char *make_driver_name(struct device_driver *drv)
{
	return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
}

} // namespace

int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *dev, void *data))
{
	if (!drv || !drv->p)
		return -EINVAL;

	struct klist_iter i;
	struct device *dev;
	int error = 0;

	klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
	// A nonzero result from fn ends the walk and becomes the return value; with no devices the
	// result is 0.
	while (!error && (dev = next_device(&i)))
		error = fn(dev, data);
	// Needed after an early stop too, when the iterator still holds its current node.
	klist_iter_exit(&i);
	return error;
}

struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
				  int (*match)(struct device *dev, void *data))
{
	if (!drv || !drv->p)
		return nullptr;

	struct klist_iter i;
	struct device *dev;

	klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
	// When the list runs out dev is null, and that is the result. A match counts only if its
	// reference was obtained; the caller drops it with put_device().
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	if (!drv)
		return -EINVAL;
	return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	if (drv)
		sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups)
{
	return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups)
{
	sysfs_remove_groups(&drv->p->kobj, groups);
}

struct device_driver *driver_find(const char *name, struct bus_type *bus)
{
	struct kobject *k = kset_find_obj(bus->p->drivers_kset, name);
	if (!k)
		return nullptr;
	/* The driver stays usable while its directory exists; no reference is kept. */
	kobject_put(k);
	return to_driver(k)->driver;
}

int driver_register(struct device_driver *drv)
{
	BUG_ON(!drv->bus->p);

	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);

	if (driver_find(drv->name, drv->bus)) {
		pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}

	int ret = bus_add_driver(drv);
	if (ret)
		return ret;
	ret = driver_add_groups(drv, drv->groups);
	if (ret) {
		bus_remove_driver(drv);
		drv->p = nullptr;
		return ret;
	}
	// Announced last, so the driver's own attribute groups exist for whoever reacts to the event.
	kobject_uevent(&drv->p->kobj, KOBJ_ADD);
	return 0;
}

void driver_unregister(struct device_driver *drv)
{
	if (!drv || !drv->p) {
		WARN(1, "Unexpected driver unregister!\n");
		return;
	}
	// Must precede bus_remove_driver(), because removing the groups still goes through drv->p.
	driver_remove_groups(drv, drv->groups);
	bus_remove_driver(drv);
	/* The private part goes with the directory's last reference. */
	drv->p = nullptr;
}

void module_add_driver(struct module *mod, struct device_driver *drv)
{
	if (!drv)
		return;

	struct module_kobject *mk = nullptr;
	if (mod) {
		mk = &mod->mkobj;
	} else if (drv->mod_name) {
		// A driver without a module object may still name one. The directory found is stored in
		// drv->p->mkobj, where module_remove_driver() looks for it again.
		struct kobject *k = module_kset ? kset_find_obj(module_kset, drv->mod_name) : nullptr;
		if (k) {
			/* The module set keeps the directory alive; no reference of our own. */
			kobject_put(k);
			mk = container_of(k, struct module_kobject, kobj);
			drv->p->mkobj = mk;
		}
	}
	if (!mk)
		return;

	int no_warn = sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
	(void)no_warn;
	char *driver_name = make_driver_name(drv);
	if (driver_name) {
		// The second link points back from the module to the driver; without the directory it is
		// left out.
		if (module_create_drivers_dir(mk))
			no_warn = sysfs_create_link(mk->drivers_dir, &drv->p->kobj, driver_name);
		kfree(driver_name);
	}
}

void module_remove_driver(struct device_driver *drv)
{
	if (!drv)
		return;

	sysfs_remove_link(&drv->p->kobj, "module");
	struct module_kobject *mk = driver_module_kobject(drv->owner, drv);
	if (mk && mk->drivers_dir) {
		// Rebuilt from the same bus and driver names as at creation, so neither may change while
		// the link exists.
		char *driver_name = make_driver_name(drv);
		if (driver_name) {
			sysfs_remove_link(mk->drivers_dir, driver_name);
			kfree(driver_name);
		}
	}
}
