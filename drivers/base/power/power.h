/*
 * What the power-management files of the driver core share among
 * themselves: callback choice, the wake-interrupt hooks runtime PM calls,
 * and the sysfs group updates.
 */
#pragma once
#include <varno/device.h>
#include <varno/pm.h>

/* The one runtime callback that applies to the device (domain, type, class, bus, then driver). */
using pm_callback_t = int (*)(struct device *);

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
}
