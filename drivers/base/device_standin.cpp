/*
 * STAND-IN for the pieces of the device model that DMA pools use, until it
 * lands: attribute files are recorded in the device (no sysfs).
 */
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" void device_initialize(struct device *dev)
{
	INIT_LIST_HEAD(&dev->dma_pools);
	INIT_LIST_HEAD(&dev->devres_head);
	spin_lock_init(&dev->devres_lock);
	for (auto &a : dev->attrs)
		a = nullptr;
}

extern "C" int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	for (auto &a : dev->attrs)
		if (a && !strcmp(a->name, attr->name))
			return -EEXIST;
	for (auto &a : dev->attrs)
		if (!a) {
			a = attr;
			return 0;
		}
	return -ENOSPC;
}

extern "C" void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	for (auto &a : dev->attrs)
		if (a == attr)
			a = nullptr;
}

extern "C" const struct device_attribute *device_find_file(struct device *dev, const char *name)
{
	for (auto *a : dev->attrs)
		if (a && !strcmp(a->name, name))
			return a;
	return nullptr;
}
