/*
 * The device-model object of a network device. Its release frees the
 * record's memory, so a reference to the embedded device keeps the record.
 */
#include "dev_internal.h"
#include <varno/slab.h>

namespace {

void netdev_release(struct device *d)
{
	struct net_device *dev = container_of(d, struct net_device, dev);

	BUG_ON(dev->reg_state != NETREG_RELEASED);
	kfree(dev->ifalias);
	kvfree(netdev_freemem(dev));
}

} // namespace

extern "C" {

int netdev_register_kobject(struct net_device *dev)
{
	struct device *d = &dev->dev;

	device_initialize(d);
	d->release = netdev_release;
	/* STAND-IN: the "net" class directory under /sys is not built; the object
	 * only carries the device's lifetime. */
	return dev_set_name(d, "%s", dev->name);
}

void netdev_unregister_kobject(struct net_device *dev)
{
	/* The todo list's reference, dropped once unregistration completes. */
	kobject_get(&dev->dev.kobj);
}

} // extern "C"
