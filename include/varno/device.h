/*
 * Devices.
 *
 * STAND-IN until the device model lands: only what DMA pools need of a
 * device -- a name for messages, its node, its DMA operations, its list of
 * pools, the list of its managed resources (drivers/base/devres.cpp), and
 * attribute files recorded by name (no sysfs yet).
 * drivers/base/device_standin.cpp.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/device/devres.h>

struct device;
struct dma_map_ops;

struct device_attribute {
	const char *name;
	unsigned short mode;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	/* Writable files (backing devices): the count taken, or an error; null when read-only. */
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};

#define DEVICE_ATTR_RO_NAMED(var, fname, fn) \
	struct device_attribute var = { fname, 0444, fn }

#define DEVICE_MAX_ATTRS 8

/* The bound driver and the bus of a device: names that messages show. */
struct device_driver {
	const char *name;
};

struct bus_type {
	const char *name;
};

struct device {
	const char *init_name;
	int numa_node;
	const struct dma_map_ops *dma_ops;
	struct list_head dma_pools;
	spinlock_t devres_lock;
	struct list_head devres_head;
	/* Attribute files the device has; stands for its sysfs directory. */
	const struct device_attribute *attrs[DEVICE_MAX_ATTRS];
	/* The device messages about this one are attributed to (may be null). */
	struct device *parent;
	const struct device_driver *driver;
	const struct bus_type *bus;
};

extern "C" {
void device_initialize(struct device *dev);
int device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
/* The attribute file of that name, or null. */
const struct device_attribute *device_find_file(struct device *dev, const char *name);

/* The bound driver's name, else the bus name, else "". */
const char *dev_driver_string(const struct device *dev);
/*
 * A message about the device: stored with a dictionary naming its subsystem
 * and the device ("SUBSYSTEM=bus", "DEVICE=+bus:name") when it has a bus.
 */
__printf(3, 0) int dev_vprintk_emit(int level, const struct device *dev, const char *fmt,
				    va_list args);
__printf(3, 4) int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...);
}

static inline const char *dev_name(const struct device *dev)
{
	return dev->init_name ? dev->init_name : "(unnamed)";
}

static inline int dev_to_node(const struct device *dev) { return dev->numa_node; }

#define dev_err(dev, fmt, ...) printk(KERN_ERR "%s: " fmt, dev_name(dev), ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) printk(KERN_WARNING "%s: " fmt, dev_name(dev), ##__VA_ARGS__)
