/*
 * What every kind of PM domain shares: the per-device subsystem data
 * record, and attaching, detaching and setting a device's PM domain.
 */
#include <varno/pm_clock.h>
#include <varno/pm_domain.h>
#include <varno/device.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/slab.h>

extern "C" int dev_pm_get_subsys_data(struct device *dev)
{
	struct pm_subsys_data *psd;

	psd = (struct pm_subsys_data *)kzalloc(sizeof(*psd), GFP_KERNEL);
	if (!psd)
		return -ENOMEM;

	spin_lock_irq(&dev->power.lock);
	if (dev->power.subsys_data) {
		dev->power.subsys_data->refcount++;
	} else {
		spin_lock_init(&psd->lock);
		psd->refcount = 1;
		INIT_LIST_HEAD(&psd->clock_list);
		dev->power.subsys_data = psd;
		psd = nullptr;
	}
	spin_unlock_irq(&dev->power.lock);

	/* Not needed: the device already had one. */
	kfree(psd);
	return 0;
}

extern "C" void dev_pm_put_subsys_data(struct device *dev)
{
	struct pm_subsys_data *psd;

	{
		SpinLockIrq guard(dev->power.lock);
		psd = dev->power.subsys_data;
		if (!psd)
			return;
		if (--psd->refcount == 0)
			dev->power.subsys_data = nullptr;
		else
			psd = nullptr;
	}
	kfree(psd);
}

/*
 * STAND-IN for the ACPI PM-domain layer, which is not built: no device is
 * attached to a PM domain by its firmware description, so the answer is
 * always that there is no PM domain for the device.
 */
extern "C" int dev_pm_domain_attach(struct device *dev, bool power_on)
{
	return -ENODEV;
}

extern "C" void dev_pm_domain_detach(struct device *dev, bool power_off)
{
	if (dev->pm_domain && dev->pm_domain->detach)
		dev->pm_domain->detach(dev, power_off);
}

extern "C" void dev_pm_domain_set(struct device *dev, struct dev_pm_domain *pd)
{
	if (dev->pm_domain == pd)
		return;
	WARN(device_is_bound(dev), "PM domains can only be changed for unbound devices\n");
	dev->pm_domain = pd;
	device_pm_check_callbacks(dev);
}
