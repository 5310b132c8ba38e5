/*
 * The platform bus: devices named by the kernel (legacy PC devices, pseudo
 * devices), their resources claimed in the resource trees, drivers matched
 * by name or by a table of names, and the probe-once registration of legacy
 * drivers.
 */
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/irq.h>
#include <varno/mm.h>
#include <varno/platform_device.h>
#include <varno/pm.h>
#include <varno/pm_domain.h>
#include <varno/acpi_bus.h>
#include <varno/pm_runtime.h>
#include <varno/property.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/string_helpers.h>

/*
 * ACPI companions: none exist until the ACPI device layer is built, so the
 * ACPI uevent variable and the ACPI modalias are not taken. STAND-IN. A
 * companion a caller gives a device itself is matched against drivers'
 * ACPI ID tables.
 */

struct platform_object {
	// platform_device_alloc hands out a pointer to this member, and container_of leads from it
	// back to the whole object.
	struct platform_device pdev;
	/* The DMA mask word of devices registered with one; lives as long as the device. */
	u64 dma_mask;
	// The device's own copy of its name, allocated in one piece with the object, so the caller's
	// string need not outlive the allocation call.
	char name[];
};

namespace {

// Instance numbers for devices added with PLATFORM_DEVID_AUTO.
constinit DEFINE_IDA(platform_devid_ida);

/*
 * Matching reads a device's override without its device lock (a driver's
 * attach and "bind" match before locking), so the store swaps the string
 * under this lock too and the match compares under it.
 */
constinit DEFINE_SPINLOCK(driver_override_lock);

// Set by platform_device_alloc alone, because container_of holds just for a device inside a
// platform_object. The object owns these blocks, and kfree accepts null for those never set.
void platform_device_release(struct device *dev)
{
	auto *pa = container_of(dev, struct platform_object, pdev.dev);

	kfree(pa->pdev.dev.platform_data);
	kfree(pa->pdev.mfd_cell);
	kfree(pa->pdev.resource);
	kfree(pa->pdev.driver_override);
	kfree(pa);
}

void arch_setup_pdev_archdata(struct platform_device *) {}

/* Releases the inserted resources among the first n, newest first. */
void release_resources(struct platform_device *pdev, u32 n)
{
	while (n-- > 0) {
		struct resource *r = &pdev->resource[n];

		// A resource without a parent is in no tree, an interrupt for example, and has nothing to
		// release.
		if (r->parent)
			release_resource(r);
	}
}

/*
 * Takes the device's name back from the resources among the first n that
 * were given it for want of their own: a new add names the device anew and
 * frees the old name.
 */
void unname_resources(struct platform_device *pdev, u32 n)
{
	const char *name = dev_name(&pdev->dev);

	// Pointers are compared, not text: a resource that brought its own name keeps it even if it
	// reads the same.
	for (u32 i = 0; i < n; i++)
		if (pdev->resource[i].name == name)
			pdev->resource[i].name = nullptr;
}

/* Gives an automatically drawn instance number back. */
void put_auto_id(struct platform_device *pdev)
{
	// Putting PLATFORM_DEVID_AUTO back lets the same device be added again with a fresh number.
	// Clearing id_auto keeps a second call from returning the number twice.
	if (pdev->id_auto) {
		ida_simple_remove(&platform_devid_ida, (unsigned int)pdev->id);
		pdev->id = PLATFORM_DEVID_AUTO;
		pdev->id_auto = false;
	}
}

// Walks a table that ends with an empty name. The entry found is kept in id_entry, so the driver
// can tell which of its names matched.
const struct platform_device_id *platform_match_id(const struct platform_device_id *id,
						   struct platform_device *pdev)
{
	while (id->name[0]) {
		if (strcmp(pdev->name, id->name) == 0) {
			pdev->id_entry = id;
			return id;
		}
		id++;
	}
	return nullptr;
}

// Tries the override, the ACPI table, the name table and the driver's name, in that order. A
// driver with a name table is not matched by its own name unless the table lists it.
int platform_match(struct device *dev, struct device_driver *drv)
{
	struct platform_device *pdev = to_platform_device(dev);
	struct platform_driver *pdrv = to_platform_driver(drv);

	{
		SpinLock guard(driver_override_lock);
		// An override decides alone: a device overridden to foo matches the driver foo and no
		// other, even one whose table lists the device.
		if (pdev->driver_override)
			return !strcmp(pdev->driver_override, drv->name);
	}
	if (acpi_match_device(drv->acpi_match_table, dev))
		return 1;
	if (pdrv->id_table)
		return platform_match_id(pdrv->id_table, pdev) != nullptr;
	return strcmp(pdev->name, drv->name) == 0;
}

int platform_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	return add_uevent_var(env, "MODALIAS=%s%s", PLATFORM_MODULE_PREFIX, dev_name(dev));
}

// Attaches the PM domain before the driver's probe and detaches it again if that probe fails.
int platform_drv_probe(struct device *_dev)
{
	struct platform_driver *drv = to_platform_driver(_dev->driver);
	struct platform_device *dev = to_platform_device(_dev);
	int ret;

	ret = dev_pm_domain_attach(_dev, true);
	// Deferral is the one attach result that stops the probe. Any other is dropped, since both
	// branches set ret anew.
	if (ret != -EPROBE_DEFER) {
		if (drv->probe) {
			ret = drv->probe(dev);
			if (ret)
				dev_pm_domain_detach(_dev, true);
		} else {
			// A driver without a probe routine binds all the same.
			ret = 0;
		}
	}
	// A deferred device waits for a later retry, but __platform_driver_probe takes the probe
	// routine away once it has run. The device is therefore refused outright.
	if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
		dev_warn(_dev, "probe deferral not supported\n");
		ret = -ENXIO;
	}
	return ret;
}

// Replaces platform_drv_probe when __platform_driver_probe is done. platform_drv_probe takes a
// null probe routine as success, so leaving it in place would bind later devices without running
// anything.
int platform_drv_probe_fail(struct device *)
{
	return -ENXIO;
}

int platform_drv_remove(struct device *_dev)
{
	struct platform_driver *drv = to_platform_driver(_dev->driver);
	int ret = 0;

	if (drv->remove)
		ret = drv->remove(to_platform_device(_dev));
	// Detached after the driver's remove routine, which may still need the device powered, and
	// also when that routine returns an error.
	dev_pm_domain_detach(_dev, true);
	return ret;
}

void platform_drv_shutdown(struct device *_dev)
{
	struct platform_driver *drv = to_platform_driver(_dev->driver);

	if (drv->shutdown)
		drv->shutdown(to_platform_device(_dev));
}

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	int len = snprintf(buf, PAGE_SIZE, "platform:%s\n", dev_name(dev));

	// snprintf returns the length the full text would have had. A text that was cut is reported as
	// PAGE_SIZE - 1, the number of characters really in the buffer.
	return (len >= (int)PAGE_SIZE) ? (ssize_t)PAGE_SIZE - 1 : len;
}

ssize_t driver_override_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct platform_device *pdev = to_platform_device(dev);
	ssize_t len;

	// Keeps driver_override_store from swapping and freeing the string while it is printed.
	device_lock(dev);
	len = snprintf(buf, PAGE_SIZE, "%s\n", pdev->driver_override);
	device_unlock(dev);
	return len;
}

// Sets the name of the one driver the device may match, or clears it when the text is empty. It
// takes effect at the next match; a driver already bound stays bound.
ssize_t driver_override_store(struct device *dev, struct device_attribute *, const char *buf,
			      size_t count)
{
	struct platform_device *pdev = to_platform_device(dev);
	char *driver_override, *old, *cp;

	// Leaves room for the newline and terminator that driver_override_show adds. With 4096-byte
	// pages the longest write taken is 4094 bytes, and 4094 + 2 fills the page.
	if (count >= PAGE_SIZE - 1)
		return -EINVAL;
	driver_override = kstrndup(buf, count, GFP_KERNEL);
	if (!driver_override)
		return -ENOMEM;
	cp = strchr(driver_override, '\n');
	if (cp)
		*cp = '\0';

	// platform_match takes any non-null override as binding, so an empty string would match no
	// driver. Null is what means no override.
	if (!strlen(driver_override)) {
		kfree(driver_override);
		driver_override = nullptr;
	}
	// The device lock keeps driver_override_show out and the spinlock keeps platform_match out.
	// The copy is made beforehand because a GFP_KERNEL allocation may sleep, which is not allowed
	// under a spinlock.
	device_lock(dev);
	{
		SpinLock guard(driver_override_lock);
		old = pdev->driver_override;
		pdev->driver_override = driver_override;
	}
	device_unlock(dev);
	// Readers use the string under one of the two locks, so after the swap none can still hold the
	// old one. Freeing it needs no lock.
	kfree(old);
	return (ssize_t)count;
}

constinit struct device_attribute dev_attr_modalias = __ATTR(modalias, 0444, modalias_show, nullptr);
constinit struct device_attribute dev_attr_driver_override =
	__ATTR(driver_override, 0644, driver_override_show, driver_override_store);

constinit struct attribute *platform_dev_attrs[] = {
	&dev_attr_modalias.attr,
	&dev_attr_driver_override.attr,
	nullptr,
};

constinit const struct attribute_group platform_dev_group = {
	.attrs = platform_dev_attrs,
};

constinit const struct attribute_group *platform_dev_groups[] = {
	&platform_dev_group,
	nullptr,
};

/*
 * System-sleep forwarding: the driver's callback table when it has one,
 * else its legacy platform callbacks.
 */
template <typename Pick> int platform_pm_call(struct device *dev, Pick pick, int event)
{
	struct device_driver *drv = dev->driver;

	// A device with no driver bound has nothing to forward to, and that is not a failure.
	if (!drv)
		return 0;
	// A driver with a callback table is taken at its word: a missing entry means success, and the
	// legacy routines are not tried.
	if (drv->pm) {
		int (*cb)(struct device *) = pick(drv->pm);

		return cb ? cb(dev) : 0;
	}
	struct platform_driver *pdrv = to_platform_driver(drv);

	// The sign of event picks the legacy routine. The suspend side passes a real PM event, which
	// goes on in the message; the negative RESUMING selects resume, which takes no message.
	if (event >= 0) {
		pm_message_t msg = { .event = event };

		return pdrv->suspend ? pdrv->suspend(to_platform_device(dev), msg) : 0;
	}
	return pdrv->resume ? pdrv->resume(to_platform_device(dev)) : 0;
}

// Passed by resume, thaw and restore, which share the one legacy resume routine.
constexpr int RESUMING = -1;

int platform_pm_suspend(struct device *dev)
{
	return platform_pm_call(dev, [](const struct dev_pm_ops *pm) { return pm->suspend; },
				PM_EVENT_SUSPEND);
}

int platform_pm_resume(struct device *dev)
{
	return platform_pm_call(dev, [](const struct dev_pm_ops *pm) { return pm->resume; }, RESUMING);
}

int platform_pm_freeze(struct device *dev)
{
	return platform_pm_call(dev, [](const struct dev_pm_ops *pm) { return pm->freeze; },
				PM_EVENT_FREEZE);
}

int platform_pm_thaw(struct device *dev)
{
	return platform_pm_call(dev, [](const struct dev_pm_ops *pm) { return pm->thaw; }, RESUMING);
}

int platform_pm_poweroff(struct device *dev)
{
	return platform_pm_call(dev, [](const struct dev_pm_ops *pm) { return pm->poweroff; },
				PM_EVENT_HIBERNATE);
}

int platform_pm_restore(struct device *dev)
{
	return platform_pm_call(dev, [](const struct dev_pm_ops *pm) { return pm->restore; },
				RESUMING);
}

// The system-sleep callbacks go through platform_pm_call for its legacy fallback; runtime power
// management goes straight to the generic routines.
constinit const struct dev_pm_ops platform_dev_pm_ops = [] {
	struct dev_pm_ops ops = {};

	ops.suspend = platform_pm_suspend;
	ops.resume = platform_pm_resume;
	ops.freeze = platform_pm_freeze;
	ops.thaw = platform_pm_thaw;
	ops.poweroff = platform_pm_poweroff;
	ops.restore = platform_pm_restore;
	ops.runtime_suspend = pm_generic_runtime_suspend;
	ops.runtime_resume = pm_generic_runtime_resume;
	return ops;
}();

} // namespace

extern "C" {

// Parent of the platform devices that name none of their own; platform_device_add falls back to
// it.
struct device platform_bus = [] {
	struct device d = {};

	d.init_name = "platform";
	return d;
}();
EXPORT_SYMBOL_GPL(platform_bus);

struct bus_type platform_bus_type = [] {
	struct bus_type b = {};

	b.name = "platform";
	b.dev_groups = platform_dev_groups;
	b.match = platform_match;
	b.uevent = platform_uevent;
	b.pm = &platform_dev_pm_ops;
	return b;
}();
EXPORT_SYMBOL_GPL(platform_bus_type);

// num counts from 0 among resources of the given type. In a list of memory, interrupt, memory,
// asking for memory number 1 gives the third entry.
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type,
				       unsigned int num)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];

		// The type test must stay on the left of &&: num may go down just for resources of the
		// right type.
		if (type == (r->flags & 0x1f00) && num-- == 0)
			return r;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(platform_get_resource);

// Returns the interrupt number, or -ENXIO when there is no such resource or its trigger setting
// cannot be applied.
int platform_get_irq(struct platform_device *dev, unsigned int num)
{
	struct resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);

	if (!r)
		return -ENXIO;
	// A trigger type given in the resource's flags is recorded in the interrupt's own data, where
	// the interrupt code looks for it. Without that data it cannot be kept, and the call fails.
	if (r->flags & 0xff) {
		struct irq_data *irqd = irq_get_irq_data((unsigned int)r->start);

		if (!irqd)
			return -ENXIO;
		irqd_set_trigger_type(irqd, (u32)(r->flags & IRQ_TYPE_SENSE_MASK));
	}
	return (int)r->start;
}
EXPORT_SYMBOL_GPL(platform_get_irq);

// Asks for interrupt 0, 1, 2 and so on until one fails. An interrupt that is listed but refused
// also ends the count, and trigger types are applied along the way as in platform_get_irq.
int platform_irq_count(struct platform_device *dev)
{
	int ret, nr = 0;

	while ((ret = platform_get_irq(dev, (unsigned int)nr)) >= 0)
		nr++;
	if (ret == -EPROBE_DEFER)
		return ret;
	return nr;
}
EXPORT_SYMBOL_GPL(platform_irq_count);

// Finds a resource by type and name. platform_device_add gives unnamed resources the device's
// name, so from then on they can be found by that.
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type,
					      const char *name)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];

		if (!r->name)
			continue;
		if (type == (r->flags & 0x1f00) && !strcmp(r->name, name))
			return r;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(platform_get_resource_byname);

int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
	struct resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);

	return r ? (int)r->start : -ENXIO;
}
EXPORT_SYMBOL_GPL(platform_get_irq_byname);

// All or none: when devs[i] fails, the devices from i - 1 down to 0 are unregistered and the error
// is returned.
int platform_add_devices(struct platform_device **devs, int num)
{
	int i, ret = 0;

	for (i = 0; i < num; i++) {
		ret = platform_device_register(devs[i]);
		if (ret) {
			while (--i >= 0)
				platform_device_unregister(devs[i]);
			break;
		}
	}
	return ret;
}
EXPORT_SYMBOL_GPL(platform_add_devices);

void platform_device_put(struct platform_device *pdev)
{
	if (pdev)
		put_device(&pdev->dev);
}
EXPORT_SYMBOL_GPL(platform_device_put);

// Returns a device with one reference that is not yet on the bus, or null. It must be given up
// through platform_device_put, never kfree, so that the release routine frees what was attached to
// it.
struct platform_device *platform_device_alloc(const char *name, int id)
{
	const size_t len = strlen(name) + 1;
	// sizeof leaves out the flexible name array; len adds room for the name with its terminator.
	auto *pa = static_cast<struct platform_object *>(
		kzalloc(sizeof(struct platform_object) + len, GFP_KERNEL));

	if (!pa)
		return nullptr;
	memcpy(pa->name, name, len);
	pa->pdev.name = pa->name;
	pa->pdev.id = id;
	device_initialize(&pa->pdev.dev);
	pa->pdev.dev.release = platform_device_release;
	arch_setup_pdev_archdata(&pa->pdev);
	return &pa->pdev;
}
EXPORT_SYMBOL_GPL(platform_device_alloc);

// Copies the array, so the caller's may be temporary; a null res clears the list. The old array is
// freed, so this must not be called while platform_device_add has its entries in the resource
// trees.
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
				  unsigned int num)
{
	struct resource *r = nullptr;

	if (res) {
		r = static_cast<struct resource *>(kmemdup(res, sizeof(struct resource) * num, GFP_KERNEL));
		if (!r)
			return -ENOMEM;
	}
	// The copy is made before the old array goes, so a failed allocation leaves the device as it
	// was.
	kfree(pdev->resource);
	pdev->resource = r;
	pdev->num_resources = res ? num : 0;
	return 0;
}
EXPORT_SYMBOL_GPL(platform_device_add_resources);

// Works as platform_device_add_resources does: the data is copied, replaces the old block, and a
// null pointer clears it.
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
	void *d = nullptr;

	if (data) {
		d = kmemdup(data, size, GFP_KERNEL);
		if (!d)
			return -ENOMEM;
	}
	kfree(pdev->dev.platform_data);
	pdev->dev.platform_data = d;
	return 0;
}
EXPORT_SYMBOL_GPL(platform_device_add_data);

int platform_device_add_properties(struct platform_device *pdev,
				   const struct property_entry *properties)
{
	return device_add_properties(&pdev->dev, properties);
}
EXPORT_SYMBOL_GPL(platform_device_add_properties);

// Names the device, claims its resources and adds it to the bus. A failure undoes the claims, the
// borrowed names and the drawn number, but the caller still holds its reference and has to put it.
int platform_device_add(struct platform_device *pdev)
{
	u32 i;
	int ret;

	if (!pdev)
		return -EINVAL;
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;

	// A device foo with id 3 is named foo.3, and with PLATFORM_DEVID_NONE plain foo. With a drawn
	// number 3 it is foo.3.auto, which keeps it apart from one given id 3 by hand.
	switch (pdev->id) {
	default:
		dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
		break;
	case PLATFORM_DEVID_NONE:
		dev_set_name(&pdev->dev, "%s", pdev->name);
		break;
	case PLATFORM_DEVID_AUTO:
		ret = ida_simple_get(&platform_devid_ida, 0, 0, GFP_KERNEL);
		// Nothing has been claimed yet, so there is nothing to undo.
		if (ret < 0)
			return ret;
		pdev->id = ret;
		pdev->id_auto = true;
		dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
		break;
	}

	for (i = 0; i < pdev->num_resources; i++) {
		struct resource *p, *r = &pdev->resource[i];

		// The pointer to the device's name is borrowed, not copied, which is why unname_resources
		// must take it back when the device goes.
		if (!r->name)
			r->name = dev_name(&pdev->dev);
		p = r->parent;
		// A parent set by the caller is kept. Otherwise memory and I/O ranges go under their root,
		// and other types stay out of the trees.
		if (!p) {
			if ((r->flags & 0x1f00) == IORESOURCE_MEM)
				p = &iomem_resource;
			else if ((r->flags & 0x1f00) == IORESOURCE_IO)
				p = &ioport_resource;
		}
		if (p && insert_resource(p, r)) {
			dev_err(&pdev->dev, "failed to claim resource %d\n", (int)i);
			ret = -EBUSY;
			goto failed;
		}
	}

	pr_debug("Registering platform device '%s'. Parent at %s\n", dev_name(&pdev->dev),
		 dev_name(pdev->dev.parent));
	ret = device_add(&pdev->dev);
	if (ret == 0)
		return ret;

failed:
	// i is the number of resources dealt with in full. If the claim at index 2 fails, 0 and 1 are
	// released, but the names of 0 to 2 are taken back, as number 2 was named before its claim. If
	// device_add fails, i equals num_resources and both calls cover the whole list.
	release_resources(pdev, i);
	unname_resources(pdev, i < pdev->num_resources ? i + 1 : i);
	put_auto_id(pdev);
	return ret;
}
EXPORT_SYMBOL_GPL(platform_device_add);

// Undoes platform_device_add but leaves the caller's reference, so the memory stays. device_del
// unbinds the driver and must come before the resources are released, or the driver could use
// regions that others may claim.
void platform_device_del(struct platform_device *pdev)
{
	if (!pdev)
		return;
	device_remove_properties(&pdev->dev);
	device_del(&pdev->dev);
	release_resources(pdev, pdev->num_resources);
	unname_resources(pdev, pdev->num_resources);
	put_auto_id(pdev);
}
EXPORT_SYMBOL_GPL(platform_device_del);

// For a device that did not come from platform_device_alloc, such as a static one. No release
// routine is set here. After a failure the reference from device_initialize is still held.
int platform_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	arch_setup_pdev_archdata(pdev);
	return platform_device_add(pdev);
}
EXPORT_SYMBOL_GPL(platform_device_register);

// The order matters: the put may free the device, which the deletion still needs.
void platform_device_unregister(struct platform_device *pdev)
{
	platform_device_del(pdev);
	platform_device_put(pdev);
}
EXPORT_SYMBOL_GPL(platform_device_unregister);

// Allocates, fills and adds a device from one description. The result is the device or an error
// pointer, never null, so callers must test it with IS_ERR.
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo)
{
	struct platform_device *pdev;
	int ret;

	pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
	if (!pdev)
		return static_cast<struct platform_device *>(ERR_PTR(-ENOMEM));
	pdev->dev.parent = pdevinfo->parent;
	pdev->dev.fwnode = pdevinfo->fwnode;

	// A mask of 0 means none was asked for, and the device's mask pointer stays null.
	if (pdevinfo->dma_mask) {
		/* The mask word goes with the object, not left behind at release. */
		auto *pa = container_of(pdev, struct platform_object, pdev);

		pa->dma_mask = pdevinfo->dma_mask;
		pdev->dev.dma_mask = &pa->dma_mask;
		pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
	}

	ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
	if (ret)
		goto err;
	ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
	if (ret)
		goto err;
	if (pdevinfo->properties) {
		ret = platform_device_add_properties(pdev, pdevinfo->properties);
		if (ret)
			goto err;
	}
	ret = platform_device_add(pdev);
	if (ret) {
// The label stands inside the branch so that failures before the add share its cleanup. The final
// put frees the object with its copies of the resources and data.
err:
		device_remove_properties(&pdev->dev);
		pdev->dev.fwnode = nullptr;
		pdev->dev.dma_mask = nullptr;
		platform_device_put(pdev);
		return static_cast<struct platform_device *>(ERR_PTR(ret));
	}
	return pdev;
}
EXPORT_SYMBOL_GPL(platform_device_register_full);

// The core calls the platform wrappers set here, and they pass each call on to the driver's own
// routines, which take a platform_device.
int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
	drv->driver.owner = owner;
	drv->driver.bus = &platform_bus_type;
	drv->driver.probe = platform_drv_probe;
	drv->driver.remove = platform_drv_remove;
	drv->driver.shutdown = platform_drv_shutdown;
	return driver_register(&drv->driver);
}
EXPORT_SYMBOL_GPL(__platform_driver_register);

void platform_driver_unregister(struct platform_driver *drv)
{
	driver_unregister(&drv->driver);
}
EXPORT_SYMBOL_GPL(platform_driver_unregister);

// Registers the drivers in order, all or none.
int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count,
				struct module *owner)
{
	unsigned int i;
	int err;

	for (i = 0; i < count; i++) {
		pr_debug("registering platform driver %ps\n", drivers[i]);
		err = __platform_driver_register(drivers[i], owner);
		if (err < 0) {
			pr_err("failed to register platform driver %ps: %d\n", drivers[i], err);
			// i is the index of the driver that failed, so the decrement in the test starts the
			// undoing at the one before it and ends at 0.
			while (i--) {
				pr_debug("unregistering platform driver %ps\n", drivers[i]);
				platform_driver_unregister(drivers[i]);
			}
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(__platform_register_drivers);

// Goes from last to first, the reverse of the order of registration.
void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count)
{
	while (count--) {
		pr_debug("unregistering platform driver %ps\n", drivers[count]);
		platform_driver_unregister(drivers[count]);
	}
}
EXPORT_SYMBOL_GPL(platform_unregister_drivers);

// Registers a driver whose probe routine is used for the devices present now and not afterwards.
// If none of them binds, the driver is unregistered again and -ENODEV returned.
int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *),
			    struct module *module)
{
	int retval, code;

	if (drv->driver.probe_type == PROBE_PREFER_ASYNCHRONOUS) {
		pr_err("%s: drivers registered with %s can not be probed asynchronously\n",
		       drv->driver.name, __func__);
		return -EINVAL;
	}
	// Probing must be over when registration returns, because the list of bound devices is
	// examined right after it and the probe routine is taken away.
	drv->driver.probe_type = PROBE_FORCE_SYNCHRONOUS;
	drv->prevent_deferred_probe = true;
	// Without bind and unbind files nobody can ask for a probe by hand once the routine is gone.
	drv->driver.suppress_bind_attrs = true;
	drv->probe = probe;
	retval = code = __platform_driver_register(drv, module);

	/*
	 * Devices added later must not bind: the probe routine may be in
	 * memory that is gone by then.
	 */
	spin_lock(&drv->driver.bus->p->klist_drivers.k_lock);
	drv->probe = nullptr;
	// Registering succeeds even when no device was bound; the empty list shows that case.
	if (code == 0 && list_empty(&drv->driver.p->klist_devices.k_list))
		retval = -ENODEV;
	drv->driver.probe = platform_drv_probe_fail;
	spin_unlock(&drv->driver.bus->p->klist_drivers.k_lock);

	// The two differ just when registration worked but nothing bound. A driver that failed to
	// register must not be unregistered.
	if (code != retval)
		platform_driver_unregister(drv);
	return retval;
}
EXPORT_SYMBOL_GPL(__platform_driver_probe);

// Creates one device together with the driver for it. Since __platform_driver_probe fails when
// nothing binds, a successful return means the driver has a device.
struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *),
						 struct resource *res, unsigned int n_res,
						 const void *data, size_t size, struct module *module)
{
	struct platform_device *pdev;
	int error;

	pdev = platform_device_alloc(driver->driver.name, PLATFORM_DEVID_NONE);
	if (!pdev) {
		error = -ENOMEM;
		goto err_out;
	}
	error = platform_device_add_resources(pdev, res, n_res);
	if (error)
		goto err_pdev_put;
	error = platform_device_add_data(pdev, data, size);
	if (error)
		goto err_pdev_put;
	error = platform_device_add(pdev);
	if (error)
		goto err_pdev_put;
	error = __platform_driver_probe(driver, probe, module);
	if (error)
		goto err_pdev_del;
	return pdev;

// The labels fall through, so a failure after the add deletes the device and then puts it, while
// an earlier one just puts it.
err_pdev_del:
	platform_device_del(pdev);
err_pdev_put:
	platform_device_put(pdev);
err_out:
	return static_cast<struct platform_device *>(ERR_PTR(error));
}
EXPORT_SYMBOL_GPL(__platform_create_bundle);

// Early devices must leave their list first: they are linked through devres_head, which the driver
// core sets up anew when such a device is registered for real. The platform_bus device comes
// before the bus type because it is the default parent.
int __init platform_bus_init(void)
{
	int error;

	early_platform_cleanup();
	error = device_register(&platform_bus);
	if (error)
		return error;
	error = bus_register(&platform_bus_type);
	if (error)
		device_unregister(&platform_bus);
	return error;
}

} // extern "C"

/* Early platform devices and drivers. */

namespace {

// Early probing follows the order of this list, and early_platform_driver_register moves a driver
// named in an option to its front.
constinit LIST_HEAD(early_platform_driver_list);
constinit LIST_HEAD(early_platform_device_list);

/* Early devices borrow their managed-resource list head for the early list. */
struct platform_device *early_pdev(struct list_head *entry)
{
	return container_of(entry, struct platform_device, dev.devres_head);
}

// Uses the bus's matching rules and also asks for the exact id. The first device added wins, and
// null means there is none.
struct platform_device *early_platform_match(struct early_platform_driver *epdrv, int id)
{
	struct list_head *pos;

	list_for_each(pos, &early_platform_device_list) {
		struct platform_device *pd = early_pdev(pos);

		if (platform_match(&pd->dev, &epdrv->pdrv->driver) && pd->id == id)
			return pd;
	}
	return nullptr;
}

// Tells whether a pass with this id or a higher one can still find a device for the driver.
bool early_platform_left(struct early_platform_driver *epdrv, int id)
{
	struct list_head *pos;

	list_for_each(pos, &early_platform_device_list) {
		struct platform_device *pd = early_pdev(pos);

		if (platform_match(&pd->dev, &epdrv->pdrv->driver) && pd->id >= id)
			return true;
	}
	return false;
}

/* Probes up to nr early devices of the class with the given id; the number probed, or an error. */
int early_platform_driver_probe_id(const char *class_str, int id, int nr_probe)
{
	struct early_platform_driver *epdrv;
	struct platform_device *match;
	int match_id;
	int n = 0;
	bool left = false;

	list_for_each_entry(epdrv, &early_platform_driver_list, list) {
		if (strcmp(class_str, epdrv->class_str))
			continue;
		// -2 marks the opening pass, in which each driver of the class is tried with the id
		// requested for it. The later passes go through the ids from -1 upwards.
		if (id == -2) {
			match_id = epdrv->requested_id;
			left = true;
		} else {
			match_id = id;
			left |= early_platform_left(epdrv, id);
			switch (epdrv->requested_id) {
			case EARLY_PLATFORM_ID_ERROR:
			case EARLY_PLATFORM_ID_UNSET:
				break;
			default:
				// The opening pass has tried this driver with this id already, so it is not probed
				// a second time.
				if (epdrv->requested_id == id)
					match_id = EARLY_PLATFORM_ID_UNSET;
			}
		}
		switch (match_id) {
		case EARLY_PLATFORM_ID_ERROR:
			pr_warn("%s: unable to parse %s parameter\n", class_str, epdrv->pdrv->driver.name);
			[[fallthrough]];
		case EARLY_PLATFORM_ID_UNSET:
			match = nullptr;
			break;
		default:
			match = early_platform_match(epdrv, match_id);
		}
		if (match) {
			// A name needs allocated memory, so before the slab allocator is up the device is
			// probed without one. An id of -1 gives the bare name.
			if (!match->dev.init_name && slab_is_available()) {
				if (match->id != -1)
					match->dev.init_name = kasprintf(GFP_KERNEL, "%s.%d", match->name,
									 match->id);
				else
					match->dev.init_name = kasprintf(GFP_KERNEL, "%s", match->name);
				if (!match->dev.init_name)
					return -ENOMEM;
			}
			// Called directly, not through platform_drv_probe, so there is no PM domain and the
			// device is not bound. A failed probe is logged and not counted.
			if (epdrv->pdrv->probe(match))
				pr_warn("%s: unable to probe %s early.\n", class_str, match->name);
			else
				n++;
		}
		if (n >= nr_probe)
			break;
	}
	// 0 means that nothing was probed in this pass; -ENODEV means that higher ids need not be
	// tried.
	return left ? n : -ENODEV;
}

} // namespace

extern "C" {

// Puts the driver on the early list and, if buf starts with its name, takes a request of the form
// name.id,options from it. A malformed id is stored as EARLY_PLATFORM_ID_ERROR for the probe to
// report; the return value stays 0.
int early_platform_driver_register(struct early_platform_driver *epdrv, char *buf)
{
	char *tmp;
	size_t n;

	// A null link means the driver was never listed, so a repeated call does not add it twice.
	if (!epdrv->list.next) {
		INIT_LIST_HEAD(&epdrv->list);
		list_add_tail(&epdrv->list, &early_platform_driver_list);
	}
	n = strlen(epdrv->pdrv->driver.name);
	if (buf && !strncmp(buf, epdrv->pdrv->driver.name, n)) {
		list_move(&epdrv->list, &early_platform_driver_list);

		if (buf[n] == '\0' || buf[n] == ',') {
			// A bare name asks for the device without an instance number, whose id is -1.
			epdrv->requested_id = -1;
		} else {
			unsigned long id = simple_strtoul(&buf[n + 1], &tmp, 10);

			if (buf[n] != '.' || tmp == &buf[n + 1]) {
				epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
				// With no usable number, n goes back to 0 and the whole text, name included, ends
				// up in the buffer.
				n = 0;
			} else {
				epdrv->requested_id = (int)id;
				// For a driver earlyser and the text earlyser.2,opt, n starts at 8. The comma is 1
				// character past the dot's successor, so n becomes 10, and the next test steps
				// over the comma to opt.
				n += (size_t)(strcspn(&buf[n + 1], ",") + 1);
			}
		}
		if (buf[n] == ',')
			n++;
		if (epdrv->buffer && epdrv->bufsize > 0) {
			const size_t len = strlen(&buf[n]) + 1;
			const size_t room = (size_t)epdrv->bufsize;

			// Copies the options with their terminator, cut to the buffer's size. The last byte is
			// then set so that a cut text ends as well.
			memcpy(epdrv->buffer, &buf[n], len < room ? len : room);
			epdrv->buffer[room - 1] = '\0';
		}
	}
	return 0;
}

void early_platform_add_devices(struct platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		struct device *dev = &devs[i]->dev;

		// A null link marks a device that is not listed yet. One that is already on the list is
		// skipped, as linking it again would corrupt the list.
		if (!dev->devres_head.next) {
			device_pm_init(dev);
			INIT_LIST_HEAD(&dev->devres_head);
			list_add_tail(&dev->devres_head, &early_platform_device_list);
		}
	}
}

void early_platform_driver_register_all(char *class_str)
{
	parse_early_options(class_str);
}

// Probes up to nr_probe early devices of a class and returns how many succeeded. With user_only
// set, the opening pass for requested ids is the only one.
int early_platform_driver_probe(char *class_str, int nr_probe, int user_only)
{
	int k, n = 0;

	// With devices of id 0 and 2 and room for more, passes 0 and 2 find them and pass 1 finds
	// none. Pass 3 gets -ENODEV, because no id of 3 or above is left, and ends the loop.
	for (int i = -2; n < nr_probe; i++) {
		k = early_platform_driver_probe_id(class_str, i, nr_probe - n);
		if (k < 0)
			break;
		n += k;
		if (user_only)
			break;
	}
	return n;
}

void early_platform_cleanup(void)
{
	struct list_head *pos, *n;

	// The next entry is fetched in advance, since the body wipes the links of the current one.
	list_for_each_safe(pos, n, &early_platform_device_list) {
		list_del(pos);
		// Leaves the borrowed head as it was before the early phase: a null link is how
		// early_platform_add_devices knows an unlisted device.
		memset(pos, 0, sizeof(*pos));
	}
}

} // extern "C"
