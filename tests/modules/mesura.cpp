/*
 * STAND-IN for the data-acquisition framework "mesura", which is not part of
 * this system: just the four calls the 6174 driver makes, with the results
 * it relies on, and a way for the tests to configure (attach) and remove
 * (detach) a device with a driver.
 *
 * A failed attach is followed by the driver's detach, as the framework does:
 * whatever the driver reserved and cannot find again it must give back
 * itself.
 */
#include "mesura_standin.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ioport.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

DEFINE_MUTEX(mesura_lock);
struct mesura_driver *mesura_drivers;
/* Refuse the next driver registration with this error (0: none). */
int fail_register;

} // namespace

module_param(fail_register, int, 0644);

extern "C" int mesura_driver_register(struct mesura_driver *driver)
{
	if (fail_register)
		return fail_register;
	MutexGuard g(mesura_lock);
	for (struct mesura_driver *d = mesura_drivers; d; d = d->next)
		if (!strcmp(d->driver_name, driver->driver_name))
			return -EBUSY;
	driver->next = mesura_drivers;
	mesura_drivers = driver;
	return 0;
}
EXPORT_SYMBOL(mesura_driver_register);

extern "C" void mesura_driver_unregister(struct mesura_driver *driver)
{
	MutexGuard g(mesura_lock);
	for (struct mesura_driver **p = &mesura_drivers; *p; p = &(*p)->next)
		if (*p == driver) {
			*p = driver->next;
			return;
		}
}
EXPORT_SYMBOL(mesura_driver_unregister);

extern "C" int mesura_alloc_subdevices(struct mesura_device *dev, int num_subdevices)
{
	if (num_subdevices < 1)
		return -EINVAL;
	auto *s = (struct mesura_subdevice *)kcalloc(num_subdevices, sizeof(struct mesura_subdevice), GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	for (int i = 0; i < num_subdevices; i++)
		s[i].device = dev;
	dev->subdevices = s;
	dev->n_subdevices = num_subdevices;
	return 0;
}
EXPORT_SYMBOL(mesura_alloc_subdevices);

extern "C" int __mesura_request_region(struct mesura_device *dev, unsigned long start, unsigned long len)
{
	if (!request_region(start, len, dev->board_name)) {
		pr_warn("%s: I/O port conflict (%#lx,%lu)\n", dev->board_name, start, len);
		return -EIO;
	}
	return 0;
}
EXPORT_SYMBOL(__mesura_request_region);

namespace {

void free_device(struct mesura_device *dev)
{
	for (int i = 0; i < dev->n_subdevices; i++)
		kfree(dev->subdevices[i].private_);
	kfree(dev->subdevices);
	kfree(dev);
}

} // namespace

/* Configures a device named board with the driver's attach; the device or an error pointer. */
extern "C" struct mesura_device *mesura_standin_attach(const char *driver_name, const char *board,
							 const int *options, int n_options)
{
	auto *it = (struct mesura_devconfig *)kzalloc(sizeof(struct mesura_devconfig), GFP_KERNEL);
	auto *dev = (struct mesura_device *)kzalloc(sizeof(struct mesura_device), GFP_KERNEL);
	if (!it || !dev) {
		kfree(it);
		kfree(dev);
		return (struct mesura_device *)ERR_PTR(-ENOMEM);
	}
	strscpy(it->board_name, board, sizeof(it->board_name));
	for (int i = 0; i < n_options && i < MESURA_NDEVCONFOPTS; i++)
		it->options[i] = options[i];
	dev->board_name = board;

	struct mesura_driver *drv;
	int ret = -EIO;
	{
		MutexGuard g(mesura_lock);
		for (drv = mesura_drivers; drv; drv = drv->next)
			if (!strcmp(drv->driver_name, driver_name))
				break;
		if (drv && !try_module_get(drv->module))
			drv = nullptr;
	}
	if (drv) {
		ret = drv->attach(dev, it);
		if (ret < 0) {
			drv->detach(dev);
			module_put(drv->module);
		} else {
			dev->private_ = drv;
		}
	}
	kfree(it);
	if (ret < 0) {
		free_device(dev);
		return (struct mesura_device *)ERR_PTR(ret);
	}
	return dev;
}
EXPORT_SYMBOL(mesura_standin_attach);

extern "C" void mesura_standin_detach(struct mesura_device *dev)
{
	auto *drv = (struct mesura_driver *)dev->private_;
	drv->detach(dev);
	module_put(drv->module);
	free_device(dev);
}
EXPORT_SYMBOL(mesura_standin_detach);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test stand-in of the mesura data-acquisition framework");
