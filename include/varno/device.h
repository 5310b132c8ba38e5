/*
 * Devices: the object behind every hardware or logical device the kernel
 * knows, its place under /sys/devices, its attribute files, its events and
 * the messages drivers write about it. drivers/base/core.cpp (objects,
 * attributes, events), drivers/base/dev_printk.cpp (messages).
 *
 * A device is embedded in a larger bus- or class-specific structure; it is
 * prepared with device_initialize, made visible with device_add, taken
 * down with device_del and freed by its release callback when the last
 * reference goes.
 */
#pragma once
#include <varno/types.h>
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/err.h>
#include <varno/kdev_t.h>
#include <varno/klist.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/sysfs.h>
#include <varno/uidgid.h>
#include <varno/dynamic_debug.h>
#include <varno/device/devres.h>
#include <varno/device/bus.h>
#include <varno/device/class.h>
#include <varno/pm.h>
#include <stdarg.h>

struct device;
struct device_private;
struct device_driver;
struct bus_type;
struct class_;
struct dma_map_ops;
struct dma_coherent_mem;
struct fwnode_handle;
struct irq_domain;
struct iommu_group;
struct iommu_fwspec;
struct dev_pin_info;
struct module;

/* A kind of device within a bus or class, shared by all devices of that kind. */
struct device_type {
	const char *name; /* reported as DEVTYPE */
	const struct attribute_group **groups;
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	/* The node name under /dev (allocated) and its mode and owner, or null. */
	char *(*devnode)(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
	void (*release)(struct device *dev);
	const struct dev_pm_ops *pm;
};

/* Limits of a device's DMA segments (owned by the DMA-mapping layer). */
struct device_dma_parameters {
	unsigned int max_segment_size;
	unsigned long segment_boundary_mask;
};

/* Architecture data of a device. */
struct dev_archdata {
	/* The DMA operations of the device; null: the system-wide table. */
	const struct dma_map_ops *dma_ops;
	void *iommu; /* owned by the IOMMU driver */
};

struct device {
	struct device *parent;
	struct device_private *p;
	struct kobject kobj;
	const char *init_name; /* consumed by device_add */
	const struct device_type *type;
	struct mutex mutex; /* serialises probe, remove, shutdown, online/offline */
	struct bus_type *bus;
	struct device_driver *driver;
	void *platform_data;
	void *driver_data;
	struct dev_pm_info power;
	struct dev_pm_domain *pm_domain;
	struct irq_domain *msi_domain;
	struct dev_pin_info *pins;
	struct list_head msi_list;
	int numa_node; /* -1: none */
	u64 *dma_mask;
	u64 coherent_dma_mask;
	unsigned long dma_pfn_offset;
	struct device_dma_parameters *dma_parms;
	struct list_head dma_pools;
	struct dma_coherent_mem *dma_mem;
	struct dev_archdata archdata;
	void *of_node;
	struct fwnode_handle *fwnode;
	dev_t devt; /* a device node exactly when MAJOR is non-zero */
	u32 id;     /* instance number after the bus's dev_name prefix */
	spinlock_t devres_lock;
	struct list_head devres_head;
	struct klist_node knode_class;
	struct class_ *class_;
	const struct attribute_group **groups;
	void (*release)(struct device *dev);
	struct iommu_group *iommu_group;
	struct iommu_fwspec *iommu_fwspec;
	bool offline_disabled : 1;
	bool offline : 1;
};

/* The core's part of a device, allocated at device_add. */
struct device_private {
	struct klist klist_children;
	struct klist_node knode_parent;
	struct klist_node knode_driver;
	struct klist_node knode_bus;
	struct list_head deferred_probe;
	struct device *device;
	/* Set when device_del starts: no driver may bind, defer or be told of it any more. */
	bool dead;
};

static inline struct device *kobj_to_dev(struct kobject *kobj)
{
	return container_of(kobj, struct device, kobj);
}

/* A device registered as a plain directory directly under /sys/devices. */
struct root_device {
	struct device dev;
	struct module *owner;
};

/* Where device_move puts the device in the power-management order. */
enum dpm_order {
	DPM_ORDER_NONE = 0,
	DPM_ORDER_DEV_AFTER_PARENT = 1,
	DPM_ORDER_PARENT_BEFORE_DEV = 2,
	DPM_ORDER_DEV_LAST = 3,
};

/* Attribute files of a device directory; buffers are one page. */
struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t count);
};

/* An attribute whose generic show/store read and write *var. */
struct dev_ext_attribute {
	struct device_attribute attr;
	void *var;
};

#define DEVICE_ATTR(_name, _mode, _show, _store) \
	struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RW(_name) struct device_attribute dev_attr_##_name = __ATTR_RW(_name)
#define DEVICE_ATTR_RO(_name) struct device_attribute dev_attr_##_name = __ATTR_RO(_name)
#define DEVICE_ATTR_WO(_name) struct device_attribute dev_attr_##_name = __ATTR_WO(_name)
/* A read-only file whose name is not an identifier. */
#define DEVICE_ATTR_RO_NAMED(var, fname, fn) \
	struct device_attribute var = { { fname, 0444 }, fn, nullptr }
#define DEVICE_ULONG_ATTR(_name, _mode, _var)                                                \
	struct dev_ext_attribute dev_attr_##_name = {                                       \
		__ATTR(_name, _mode, device_show_ulong, device_store_ulong), &(_var) }
#define DEVICE_INT_ATTR(_name, _mode, _var)                                                  \
	struct dev_ext_attribute dev_attr_##_name = {                                       \
		__ATTR(_name, _mode, device_show_int, device_store_int), &(_var) }
#define DEVICE_BOOL_ATTR(_name, _mode, _var)                                                 \
	struct dev_ext_attribute dev_attr_##_name = {                                       \
		__ATTR(_name, _mode, device_show_bool, device_store_bool), &(_var) }

#ifdef __cplusplus
extern "C" {
#endif

/* The set behind /sys/devices, and /sys/dev with its "block" and "char". */
extern struct kset *devices_kset;
extern struct kobject *dev_kobj;
extern struct kobject *sysfs_dev_block_kobj;
extern struct kobject *sysfs_dev_char_kobj;
/* Called for every device on add and delete when set (firmware glue). */
extern int (*platform_notify)(struct device *dev);
extern int (*platform_notify_remove)(struct device *dev);
/* The kobject type of every device. */
extern const struct kobj_type device_ktype;

int devices_init(void);

void device_initialize(struct device *dev);
int device_add(struct device *dev);
int device_register(struct device *dev);
void device_del(struct device *dev);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
__printf(2, 3) int dev_set_name(struct device *dev, const char *name, ...);
int device_rename(struct device *dev, const char *new_name);
int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order);

/* The first non-zero result of fn over the children, or 0. */
int device_for_each_child(struct device *parent, void *data,
			  int (*fn)(struct device *dev, void *data));
int device_for_each_child_reverse(struct device *parent, void *data,
				  int (*fn)(struct device *dev, void *data));
/* The first child match accepts, with a reference taken, or null. */
struct device *device_find_child(struct device *parent, void *data,
				 int (*match)(struct device *dev, void *data));

__printf(5, 6) struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt,
					    void *drvdata, const char *fmt, ...);
__printf(5, 0) struct device *device_create_vargs(struct class_ *cls, struct device *parent,
						  dev_t devt, void *drvdata, const char *fmt,
						  va_list args);
__printf(6, 7) struct device *device_create_with_groups(struct class_ *cls, struct device *parent,
							dev_t devt, void *drvdata,
							const struct attribute_group **groups,
							const char *fmt, ...);
void device_destroy(struct class_ *cls, dev_t devt);

struct device *__root_device_register(const char *name, struct module *owner);
void root_device_unregister(struct device *root);

void device_shutdown(void);

/* 0, 1 when already in that state, or a negative error. */
int device_online(struct device *dev);
int device_offline(struct device *dev);
void lock_device_hotplug(void);
void unlock_device_hotplug(void);
/* 0, or -513 (the writer's system call restarts) when the lock is busy. */
int lock_device_hotplug_sysfs(void);

void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode);

/* The device's node in devtmpfs, made and removed as the device comes and goes. */
int devtmpfs_create_node(struct device *dev);
int devtmpfs_delete_node(struct device *dev);
/* Drops the built-in properties attached to the device (device_del). */
void device_remove_properties(struct device *dev);

/* Moves the device to the end of devices_kset's list (the shutdown order). */
void devices_kset_move_last(struct device *dev);

/* The "virtual" directory under /sys/devices (made on first use). */
struct kobject *virtual_device_parent(struct device *dev);

/* Attribute files. */
int device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr);
int device_create_bin_file(struct device *dev, const struct bin_attribute *attr);
void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr);
int device_add_groups(struct device *dev, const struct attribute_group **groups);
void device_remove_groups(struct device *dev, const struct attribute_group **groups);

ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf,
			   size_t count);
ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t count);
ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf,
			  size_t count);

/*
 * The node path of the device relative to /dev, or null; *tmp receives an
 * allocated copy to kfree when the path is not the device name itself.
 */
const char *device_get_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
			       const char **tmp);

/* The bound driver's name, else the bus name, else the class name, else "". */
const char *dev_driver_string(const struct device *dev);

/*
 * Messages about a device: "driver name: message", stored with a
 * dictionary naming its subsystem and the device ("SUBSYSTEM=...",
 * "DEVICE=...") so readers of the log can find it.
 */
__printf(3, 0) int dev_vprintk_emit(int level, const struct device *dev, const char *fmt,
				    va_list args);
__printf(3, 4) int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...);
/* level: a level prefix string (KERN_ERR, ...). */
__printf(3, 4) __cold void dev_printk(const char *level, const struct device *dev,
				      const char *fmt, ...);
__printf(2, 3) __cold void dev_emerg(const struct device *dev, const char *fmt, ...);
__printf(2, 3) __cold void dev_alert(const struct device *dev, const char *fmt, ...);
__printf(2, 3) __cold void dev_crit(const struct device *dev, const char *fmt, ...);
__printf(2, 3) __cold void dev_err(const struct device *dev, const char *fmt, ...);
__printf(2, 3) __cold void dev_warn(const struct device *dev, const char *fmt, ...);
__printf(2, 3) __cold void dev_notice(const struct device *dev, const char *fmt, ...);
__printf(2, 3) __cold void _dev_info(const struct device *dev, const char *fmt, ...);

#ifdef __cplusplus
}
#endif

#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
/* A warning (with back trace) whose text names the device. */
#define dev_WARN(dev, format, ...) \
	WARN(1, "%s %s: " format, dev_driver_string(dev), dev_name(dev), ##__VA_ARGS__)
#define dev_WARN_ONCE(dev, condition, format, ...) \
	WARN_ONCE(condition, "%s %s: " format, dev_driver_string(dev), dev_name(dev), ##__VA_ARGS__)
#define dev_dbg(dev, fmt, ...) dynamic_dev_dbg(dev, fmt, ##__VA_ARGS__)

static inline const char *dev_name(const struct device *dev)
{
	/* Until device_add moves it into the kobject, the initial name. */
	if (dev->init_name)
		return dev->init_name;
	return kobject_name(&dev->kobj);
}

static inline int dev_to_node(const struct device *dev) { return dev->numa_node; }
static inline void set_dev_node(struct device *dev, int node) { dev->numa_node = node; }

static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline void *dev_get_platdata(const struct device *dev) { return dev->platform_data; }

static inline bool device_is_registered(struct device *dev) { return dev->kobj.state_in_sysfs; }

static inline void device_lock(struct device *dev) { mutex_lock(&dev->mutex); }
static inline int device_trylock(struct device *dev) { return mutex_trylock(&dev->mutex); }
static inline void device_unlock(struct device *dev) { mutex_unlock(&dev->mutex); }

static inline void dev_set_uevent_suppress(struct device *dev, int val)
{
	dev->kobj.uevent_suppress = val;
}

static inline bool device_supports_offline(const struct device *dev)
{
	return dev->bus && dev->bus->online && dev->bus->offline;
}

#define root_device_register(name) __root_device_register(name, nullptr)
