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
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/kstrtox.h>
#include <varno/kobject.h>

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
	const struct pci_device_id *found_id = nullptr;
	{
		SpinLock guard(drv->dynids.lock);
		struct pci_dynid *dynid;
		list_for_each_entry(dynid, &drv->dynids.list, node)
			if (pci_match_one_device(&dynid->id, dev)) {
				found_id = &dynid->id;
				break;
			}
	}
	if (found_id)
		return found_id;
	found_id = pci_match_id(drv->id_table, dev);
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

/* The platform's interrupt set-up around a driver; x86 routes interrupts when devices are enabled. */
extern "C" int pcibios_alloc_irq(struct pci_dev *)
{
	return 0;
}

extern "C" void pcibios_free_irq(struct pci_dev *) {}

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
		error = id ? pcibios_alloc_irq(pci_dev) : -ENODEV;
		if (!error) {
			error = local_pci_probe(drv, pci_dev, id);
			if (error < 0)
				pcibios_free_irq(pci_dev);
		}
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
		pcibios_free_irq(pci_dev);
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

extern "C" int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
			     unsigned int subdevice, unsigned int class_, unsigned int class_mask,
			     unsigned long driver_data)
{
	auto *dynid = static_cast<struct pci_dynid *>(kzalloc(sizeof(struct pci_dynid), GFP_KERNEL));
	if (!dynid)
		return -ENOMEM;
	dynid->id = {vendor, device, subvendor, subdevice, class_, class_mask, driver_data};
	{
		SpinLock guard(drv->dynids.lock);
		list_add_tail(&dynid->node, &drv->dynids.list);
	}
	return driver_attach(&drv->driver);
}

static void pci_free_dynids(struct pci_driver *drv)
{
	SpinLock guard(drv->dynids.lock);
	struct pci_dynid *dynid, *n;
	list_for_each_entry_safe(dynid, n, &drv->dynids.list, node) {
		list_del(&dynid->node);
		kfree(dynid);
	}
}

/* The fields of a "new_id" or "remove_id" line; the subsystem IDs default to any. */
struct DynidFields {
	u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
	unsigned long driver_data = 0;
};

/*
 * "vendor device [subvendor subdevice [class class_mask [driver_data]]]" in
 * hexadecimal. An ID the static table matches already is refused unless
 * the whole line was given, and driver_data must be one the driver's
 * table uses: it tells the driver which of its entries the device is.
 */
static ssize_t new_id_store(struct device_driver *driver, const char *buf, size_t count)
{
	struct pci_driver *pdrv = to_pci_driver(driver);
	DynidFields f;
	int fields = sscanf(buf, "%x %x %x %x %x %x %lx", &f.vendor, &f.device, &f.subvendor, &f.subdevice, &f.class_,
			    &f.class_mask, &f.driver_data);
	if (fields < 2)
		return -EINVAL;
	if (fields != 7) {
		auto *pdev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
		if (!pdev)
			return -ENOMEM;
		pdev->vendor = static_cast<unsigned short>(f.vendor);
		pdev->device = static_cast<unsigned short>(f.device);
		pdev->subsystem_vendor = static_cast<unsigned short>(f.subvendor);
		pdev->subsystem_device = static_cast<unsigned short>(f.subdevice);
		pdev->class_ = f.class_;
		bool known = pci_match_id(pdrv->id_table, pdev) != nullptr;
		kfree(pdev);
		if (known)
			return -EEXIST;
	}
	if (pdrv->id_table) {
		bool found = false;
		for (const struct pci_device_id *ids = pdrv->id_table; ids->vendor || ids->subvendor || ids->class_mask;
		     ids++)
			if (f.driver_data == ids->driver_data) {
				found = true;
				break;
			}
		if (!found)
			return -EINVAL;
	}
	int retval = pci_add_dynid(pdrv, f.vendor, f.device, f.subvendor, f.subdevice, f.class_, f.class_mask,
				   f.driver_data);
	if (retval)
		return retval;
	return static_cast<ssize_t>(count);
}
static DRIVER_ATTR_WO(new_id);

static ssize_t remove_id_store(struct device_driver *driver, const char *buf, size_t count)
{
	struct pci_driver *pdrv = to_pci_driver(driver);
	DynidFields f;
	int fields = sscanf(buf, "%x %x %x %x %x %x", &f.vendor, &f.device, &f.subvendor, &f.subdevice, &f.class_,
			    &f.class_mask);
	if (fields < 2)
		return -EINVAL;
	struct pci_dynid *dynid, *n;
	SpinLock guard(pdrv->dynids.lock);
	list_for_each_entry_safe(dynid, n, &pdrv->dynids.list, node) {
		struct pci_device_id *id = &dynid->id;
		if (id->vendor == f.vendor && id->device == f.device &&
		    (f.subvendor == PCI_ANY_ID || id->subvendor == f.subvendor) &&
		    (f.subdevice == PCI_ANY_ID || id->subdevice == f.subdevice) &&
		    !((id->class_ ^ f.class_) & f.class_mask)) {
			list_del(&dynid->node);
			kfree(dynid);
			return static_cast<ssize_t>(count);
		}
	}
	return -ENODEV;
}
static DRIVER_ATTR_WO(remove_id);

static struct attribute *pci_drv_attrs[] = {&driver_attr_new_id.attr, &driver_attr_remove_id.attr, nullptr};
static const struct attribute_group pci_drv_group = {
	.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = pci_drv_attrs, .bin_attrs = nullptr,
};
static const struct attribute_group *pci_drv_groups[] = {&pci_drv_group, nullptr};

/* What user space needs to load and bind a driver for the function. */
static int pci_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	if (!dev)
		return -ENODEV;
	struct pci_dev *pdev = to_pci_dev(dev);
	if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device))
		return -ENOMEM;
	if (add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)))
		return -ENOMEM;
	if (add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", pdev->vendor, pdev->device,
			   pdev->subsystem_vendor, pdev->subsystem_device, static_cast<u8>(pdev->class_ >> 16),
			   static_cast<u8>(pdev->class_ >> 8), static_cast<u8>(pdev->class_)))
		return -ENOMEM;
	return 0;
}

struct bus_type pci_bus_type = {
	.name = "pci",
	.dev_name = nullptr,
	.dev_root = nullptr,
	.dev_attrs = nullptr,
	.bus_groups = pci_bus_attr_groups,
	.dev_groups = nullptr,
	.drv_groups = pci_drv_groups,
	.match = pci_bus_match,
	.uevent = pci_uevent,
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

extern "C" int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pci_bus_type;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	spin_lock_init(&drv->dynids.lock);
	INIT_LIST_HEAD(&drv->dynids.list);
	return driver_register(&drv->driver);
}

extern "C" void pci_unregister_driver(struct pci_driver *drv)
{
	driver_unregister(&drv->driver);
	pci_free_dynids(drv);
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

EXPORT_SYMBOL(__pci_register_driver);
EXPORT_SYMBOL(pci_unregister_driver);
EXPORT_SYMBOL(pci_match_id);
EXPORT_SYMBOL(pci_add_dynid);
