/*
 * What the power-management files of the driver core share among
 * themselves: callback choice, the wake-interrupt hooks runtime PM calls,
 * and the sysfs group updates.
 */
#pragma once
#include <varno/device.h>
#include <varno/pm.h>

using pm_callback_t = int (*)(struct device *);

/*
 * The member Pick maps a table to, from the first of the given table (the
 * device's domain's, or none), type, class and bus that has one, or the
 * driver's when that table lacks the member.
 */
template <typename Pick>
static inline pm_callback_t dev_pm_pick(struct device *dev, const struct dev_pm_ops *ops, Pick pick)
{
	pm_callback_t cb = nullptr;

	if (!ops) {
		if (dev->type && dev->type->pm)
			ops = dev->type->pm;
		else if (dev->class_ && dev->class_->pm)
			ops = dev->class_->pm;
		else if (dev->bus && dev->bus->pm)
			ops = dev->bus->pm;
	}
	if (ops)
		cb = pick(ops);
	if (!cb && dev->driver && dev->driver->pm)
		cb = pick(dev->driver->pm);
	return cb;
}

/* The one runtime callback that applies to the device (domain, type, class, bus, then driver). */

pm_callback_t rpm_pick_suspend(struct device *dev);
pm_callback_t rpm_pick_resume(struct device *dev);
pm_callback_t rpm_pick_idle(struct device *dev);

/* The dpm_list lock (sleep lists); device_pm_lock takes it. */
extern struct mutex dpm_list_mtx;

static inline bool device_pm_initialized(struct device *dev)
{
	return dev->power.early_init;
}

extern "C" {
void dev_pm_enable_wake_irq_check(struct device *dev, bool can_change_status);
void dev_pm_disable_wake_irq_check(struct device *dev);
void dev_pm_arm_wake_irq(struct wake_irq *wirq);
void dev_pm_disarm_wake_irq(struct wake_irq *wirq);
void device_wakeup_arm_wake_irqs(void);
void device_wakeup_disarm_wake_irqs(void);
int device_wakeup_attach_irq(struct device *dev, struct wake_irq *wakeirq);
void device_wakeup_detach_irq(struct device *dev);
/* Detaches and unregisters the device's wakeup source, capable or not. */
void device_wakeup_drop_source(struct device *dev);
}
