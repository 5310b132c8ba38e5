/*
 * Buses, drivers and subsystems; binding devices to drivers.
 *
 * A bus groups devices matched to drivers by one rule; a driver registers on
 * one bus and binds to its devices. A "subsystem" is a bus without drivers
 * that gives a set of system devices a home (/sys/devices/system/<name>).
 * drivers/base/bus.cpp (buses, subsystem interfaces), driver.cpp (driver
 * registration), dd.cpp (matching, probing, unbinding, deferred probing).
 *
 * Included by <varno/device.h>, which holds struct device.
 */
#pragma once
#include <varno/types.h>
#include <varno/kobject.h>
#include <varno/klist.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/notifier.h>

struct device;
struct device_driver;
struct device_attribute;
struct device_type;
struct attribute_group;
struct dev_pm_ops;
struct iommu_ops;
struct module;
struct module_kobject;
struct lock_class_key;
struct class_;
struct of_device_id;
struct acpi_device_id;
typedef struct pm_message pm_message_t;

/*
 * The private part of a bus, and of a class (which uses the same record:
 * `glue_dirs` and `class` are for classes only).
 */
struct subsys_private {
	struct kset subsys;		/* /sys/bus/<name> or /sys/class/<name> */
	struct kset *devices_kset;	/* /sys/bus/<name>/devices (links only) */
	struct list_head interfaces;	/* subsys_interface or class_interface */
	struct mutex mutex;		/* guards interfaces (and class members) */
	struct kset *drivers_kset;	/* /sys/bus/<name>/drivers */
	struct klist klist_devices;	/* nodes: device_private.knode_bus / device.knode_class */
	struct klist klist_drivers;	/* nodes: driver_private.knode_bus */
	struct blocking_notifier_head bus_notifier;
	unsigned int drivers_autoprobe : 1;
	struct bus_type *bus;
	struct kset glue_dirs;
	struct class_ *class_;
};

#define to_subsys_private(obj) container_of(obj, struct subsys_private, subsys.kobj)

struct bus_type {
	const char *name;
	const char *dev_name;		/* prefix for unnamed devices: "%s%u" with dev->id */
	struct device *dev_root;	/* set by subsys_*_register */
	struct device_attribute *dev_attrs; /* ended by an entry with no name */
	const struct attribute_group **bus_groups;
	const struct attribute_group **dev_groups;
	const struct attribute_group **drv_groups;

	int (*match)(struct device *dev, struct device_driver *drv);
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*online)(struct device *dev);
	int (*offline)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);

	const struct dev_pm_ops *pm;
	const struct iommu_ops *iommu_ops;
	struct subsys_private *p;
	struct lock_class_key *lock_key;
};

enum probe_type {
	PROBE_DEFAULT_STRATEGY = 0,
	PROBE_PREFER_ASYNCHRONOUS = 1,
	PROBE_FORCE_SYNCHRONOUS = 2,
};

struct driver_private;

struct device_driver {
	const char *name;
	struct bus_type *bus;
	struct module *owner;
	const char *mod_name;		/* built-in module name, for /sys/module links */
	bool suppress_bind_attrs;	/* no "bind"/"unbind" files */
	enum probe_type probe_type;
	const struct of_device_id *of_match_table;
	const struct acpi_device_id *acpi_match_table;

	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);

	const struct attribute_group **groups;
	const struct dev_pm_ops *pm;
	struct driver_private *p;
};

struct driver_private {
	struct kobject kobj;		/* /sys/bus/<bus>/drivers/<name> */
	struct klist klist_devices;	/* bound devices; nodes: device_private.knode_driver */
	struct klist_node knode_bus;	/* in the bus's klist_drivers */
	struct module_kobject *mkobj;
	struct device_driver *driver;
};

#define to_driver(obj) container_of(obj, struct driver_private, kobj)

/* Told about every device of the bus, present and future. */
struct subsys_interface {
	const char *name;
	struct bus_type *subsys;
	struct list_head node;
	int (*add_dev)(struct device *dev, struct subsys_interface *sif);
	void (*remove_dev)(struct device *dev, struct subsys_interface *sif);
};

struct bus_attribute {
	struct attribute attr;
	ssize_t (*show)(struct bus_type *bus, char *buf);
	ssize_t (*store)(struct bus_type *bus, const char *buf, size_t count);
};

struct driver_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device_driver *driver, char *buf);
	ssize_t (*store)(struct device_driver *driver, const char *buf, size_t count);
};

#define BUS_ATTR(_name, _mode, _show, _store) \
	struct bus_attribute bus_attr_##_name = { { #_name, _mode }, _show, _store }
#define DRIVER_ATTR_RW(_name) \
	struct driver_attribute driver_attr_##_name = { { #_name, 0644 }, _name##_show, _name##_store }
#define DRIVER_ATTR_RO(_name) \
	struct driver_attribute driver_attr_##_name = { { #_name, 0444 }, _name##_show, nullptr }
#define DRIVER_ATTR_WO(_name) \
	struct driver_attribute driver_attr_##_name = { { #_name, 0200 }, nullptr, _name##_store }

struct subsys_dev_iter {
	struct klist_iter ki;
	const struct device_type *type;
};

/* Events on a bus's notifier chain; the data argument is the device. */
#define BUS_NOTIFY_ADD_DEVICE		0x00000001 /* device added */
#define BUS_NOTIFY_DEL_DEVICE		0x00000002 /* device about to be removed */
#define BUS_NOTIFY_REMOVED_DEVICE	0x00000003 /* device removed */
#define BUS_NOTIFY_BIND_DRIVER		0x00000004 /* driver about to be bound */
#define BUS_NOTIFY_BOUND_DRIVER		0x00000005 /* driver bound */
#define BUS_NOTIFY_UNBIND_DRIVER	0x00000006 /* driver about to be unbound */
#define BUS_NOTIFY_UNBOUND_DRIVER	0x00000007 /* driver unbound */
#define BUS_NOTIFY_DRIVER_NOT_BOUND	0x00000008 /* probe failed */

#ifdef __cplusplus
extern "C" {
#endif
extern struct kset *bus_kset;		/* /sys/bus */
extern struct kset *system_kset;	/* /sys/devices/system */

/* Buses and subsystems. */
int bus_register(struct bus_type *bus);
void bus_unregister(struct bus_type *bus);
int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups);
int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups);
int bus_create_file(struct bus_type *bus, struct bus_attribute *attr);
void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr);
int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb);
int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb);
struct kset *bus_get_kset(struct bus_type *bus);
struct klist *bus_get_device_klist(struct bus_type *bus);
int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
		     int (*fn)(struct device *dev, void *data));
struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
			       int (*match)(struct device *dev, void *data));
struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name);
struct device *subsys_find_device_by_id(struct bus_type *subsys, unsigned int id, struct device *hint);
int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *drv, void *data));
int bus_rescan_devices(struct bus_type *bus);
int device_reprobe(struct device *dev);
void bus_sort_breadthfirst(struct bus_type *bus, int (*compare)(const struct device *a,
								const struct device *b));
void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys,
			  struct device *start, const struct device_type *type);
struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter);
void subsys_dev_iter_exit(struct subsys_dev_iter *iter);
int subsys_interface_register(struct subsys_interface *sif);
void subsys_interface_unregister(struct subsys_interface *sif);

/* Called by the device core (device_add / device_del). */
int bus_add_device(struct device *dev);
void bus_probe_device(struct device *dev);
void bus_remove_device(struct device *dev);

/* Drivers. */
int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
struct device_driver *driver_find(const char *name, struct bus_type *bus);
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *dev, void *data));
struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
				  int (*match)(struct device *dev, void *data));
int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr);
void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr);
int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups);
void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups);
int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);
void module_add_driver(struct module *mod, struct device_driver *drv);
void module_remove_driver(struct device_driver *drv);

/* Binding and probing. */
int driver_probe_device(struct device_driver *drv, struct device *dev);
int device_attach(struct device *dev);
void device_initial_probe(struct device *dev);
int driver_attach(struct device_driver *drv);
int device_bind_driver(struct device *dev);
void device_release_driver(struct device *dev);
void driver_detach(struct device_driver *drv);
bool device_is_bound(struct device *dev);
bool driver_allows_async_probing(struct device_driver *drv);
void wait_for_device_probe(void);
int driver_probe_done(void);
void device_block_probing(void);
void device_unblock_probing(void);
void driver_deferred_probe_add(struct device *dev);
void driver_deferred_probe_del(struct device *dev);
int deferred_probe_initcall(void);

/* Start-up. */
int buses_init(void);
void driver_init(void);
#ifdef __cplusplus
}
#endif
