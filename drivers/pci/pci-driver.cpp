/*
 * The PCI bus type: drivers registered with their ID tables, matched to
 * devices (a per-device override first), probed with the device resumed
 * and unbound again on removal and shutdown.
 */
#include "pci.h"
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/pm_runtime.h>
#include <varno/device/bus.h>

static const struct pci_device_id pci_device_id_any = {
	.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,
	.class_ = 0, .class_mask = 0, .driver_data = 0,
};

static struct pci_driver pci_compat_driver = {.name = "compat"};

static bool pci_match_one_device(const struct pci_device_id *id, const struct pci_dev *dev)
{
	return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
	       (id->device == PCI_ANY_ID || id->device == dev->device) &&
	       (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
	       (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
	       !((id->class_ ^ dev->class_) & id->class_mask);
}

extern "C" const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
	if (!ids)
		return nullptr;
	for (; ids->vendor || ids->subvendor || ids->class_mask; ids++)
		if (pci_match_one_device(ids, dev))
			return ids;
	return nullptr;
}

static const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev)
{
	if (dev->driver_override && strcmp(dev->driver_override, drv->name))
		return nullptr;
	const struct pci_device_id *found_id = pci_match_id(drv->id_table, dev);
	if (found_id)
		return found_id;
	if (dev->driver_override)
		return &pci_device_id_any;
	return nullptr;
}

#define to_pci_driver(d) container_of((d), struct pci_driver, driver)

static int pci_bus_match(struct device *dev, struct device_driver *drv)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	if (!pci_dev->match_driver)
		return 0;
	return pci_match_device(to_pci_driver(drv), pci_dev) != nullptr;
}

static int local_pci_probe(struct pci_driver *drv, struct pci_dev *dev, const struct pci_device_id *id)
{
	pm_runtime_get_sync(&dev->dev);
	dev->driver = drv;
	int rc = drv->probe(dev, id);
	if (!rc)
		return 0;
	if (rc < 0) {
		dev->driver = nullptr;
		pm_runtime_put_sync(&dev->dev);
		return rc;
	}
	dev_warn(&dev->dev, "Driver probe function unexpectedly returned %d\n", rc);
	return 0;
}

static int pci_device_probe(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = to_pci_driver(dev->driver);
	pci_dev_get(pci_dev);
	int error = 0;
	if (!pci_dev->driver && drv->probe) {
		const struct pci_device_id *id = pci_match_device(drv, pci_dev);
		error = id ? local_pci_probe(drv, pci_dev, id) : -ENODEV;
	}
	if (error < 0)
		pci_dev_put(pci_dev);
	return error;
}

static int pci_device_remove(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	if (drv) {
		if (drv->remove) {
			pm_runtime_get_sync(dev);
			drv->remove(pci_dev);
			pm_runtime_put_noidle(dev);
		}
		pci_dev->driver = nullptr;
	}
	pm_runtime_put_sync(dev);
	if (pci_dev->current_state == PCI_D0)
		pci_dev->current_state = PCI_UNKNOWN;
	pci_dev_put(pci_dev);
	return 0;
}

static void pci_device_shutdown(struct device *dev)
{
	struct pci_dev *pci_dev = to_pci_dev(dev);
	struct pci_driver *drv = pci_dev->driver;
	pm_runtime_resume(dev);
	if (drv && drv->shutdown)
		drv->shutdown(pci_dev);
}

struct bus_type pci_bus_type = {
	.name = "pci",
	.dev_name = nullptr,
	.dev_root = nullptr,
	.dev_attrs = nullptr,
	.bus_groups = pci_bus_attr_groups,
	.dev_groups = nullptr,
	.drv_groups = nullptr,
	.match = pci_bus_match,
	.uevent = nullptr,
	.probe = pci_device_probe,
	.remove = pci_device_remove,
	.shutdown = pci_device_shutdown,
	.online = nullptr,
	.offline = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.pm = nullptr,
	.iommu_ops = nullptr,
	.p = nullptr,
	.lock_key = nullptr,
};

extern "C" int pci_register_driver(struct pci_driver *drv)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pci_bus_type;
	return driver_register(&drv->driver);
}

extern "C" void pci_unregister_driver(struct pci_driver *drv)
{
	driver_unregister(&drv->driver);
}

extern "C" struct pci_driver *pci_dev_driver(const struct pci_dev *dev)
{
	if (dev->driver)
		return dev->driver;
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		if (dev->resource[i].flags & IORESOURCE_BUSY)
			return &pci_compat_driver;
	return nullptr;
}

static int pci_driver_init(void)
{
	return bus_register(&pci_bus_type);
}
postcore_initcall(pci_driver_init);

EXPORT_SYMBOL(pci_register_driver);
EXPORT_SYMBOL(pci_unregister_driver);
EXPORT_SYMBOL(pci_match_id);
