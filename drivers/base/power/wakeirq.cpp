/*
 * Wake interrupts of devices: the device's own interrupt, or a dedicated
 * one that is armed as a system wake-up line during system sleep and, at
 * run time, resumes the device when it fires while the device is suspended.
 */
#include <varno/pm_wakeup.h>
#include <varno/pm_runtime.h>
#include <varno/device.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/slab.h>
#include "power.h"

static int dev_pm_attach_wake_irq(struct device *dev, int irq, struct wake_irq *wirq)
{
	int err;

	if (!dev || !wirq)
		return -EINVAL;

	SpinLockIrq guard(dev->power.lock);
	if (dev->power.wakeirq) {
		guard.unlock();
		WARN_ONCE(true, "%s %s: wake irq already initialized\n", dev_driver_string(dev), dev_name(dev));
		return -EEXIST;
	}
	err = device_wakeup_attach_irq(dev, wirq);
	if (!err)
		dev->power.wakeirq = wirq;
	return err;
}

extern "C" int dev_pm_set_wake_irq(struct device *dev, int irq)
{
	struct wake_irq *wirq;
	int err;

	if (irq < 0)
		return -EINVAL;
	wirq = (struct wake_irq *)kzalloc(sizeof(*wirq), GFP_KERNEL);
	if (!wirq)
		return -ENOMEM;
	wirq->dev = dev;
	wirq->irq = irq;
	err = dev_pm_attach_wake_irq(dev, irq, wirq);
	if (err)
		kfree(wirq);
	return err;
}

extern "C" void dev_pm_clear_wake_irq(struct device *dev)
{
	struct wake_irq *wirq = dev->power.wakeirq;

	if (!wirq)
		return;
	spin_lock_irq(&dev->power.lock);
	device_wakeup_detach_irq(dev);
	dev->power.wakeirq = nullptr;
	spin_unlock_irq(&dev->power.lock);

	dev_pm_disarm_wake_irq(wirq);
	if (wirq->status & WAKE_IRQ_DEDICATED_ALLOCATED) {
		free_irq(wirq->irq, wirq);
		wirq->status &= ~WAKE_IRQ_DEDICATED_MASK;
	}
	kfree(wirq);
}

/*
 * The dedicated interrupt's thread: during system sleep (a wake-up line)
 * it reports a wakeup event; at run time it resumes the device.
 */
static irqreturn_t handle_threaded_wake_irq(int irq, void *_wirq)
{
	struct wake_irq *wirq = (struct wake_irq *)_wirq;
	int res;

	if (irqd_is_wakeup_set(irq_get_irq_data(irq))) {
		pm_wakeup_event(wirq->dev, 0);
		return IRQ_HANDLED;
	}
	res = __pm_runtime_resume(wirq->dev, 0);
	if (res < 0)
		dev_warn(wirq->dev, "wake IRQ with no resume: %i\n", res);
	return IRQ_HANDLED;
}

extern "C" int dev_pm_set_dedicated_wake_irq(struct device *dev, int irq)
{
	struct wake_irq *wirq;
	int err;

	if (irq < 0)
		return -EINVAL;
	wirq = (struct wake_irq *)kzalloc(sizeof(*wirq), GFP_KERNEL);
	if (!wirq)
		return -ENOMEM;
	wirq->dev = dev;
	wirq->irq = irq;

	/* Enabled only when runtime PM (or system sleep) wants it. */
	irq_set_status_flags(irq, IRQ_NOAUTOEN);
	err = request_threaded_irq(irq, nullptr, handle_threaded_wake_irq, IRQ_REQ_ONESHOT,
				   dev_name(dev), wirq);
	if (err)
		goto err_free;
	err = dev_pm_attach_wake_irq(dev, irq, wirq);
	if (err)
		goto err_free_irq;
	wirq->status = WAKE_IRQ_DEDICATED_ALLOCATED;
	return 0;

err_free_irq:
	free_irq(irq, wirq);
err_free:
	kfree(wirq);
	return err;
}

extern "C" void dev_pm_enable_wake_irq(struct device *dev)
{
	struct wake_irq *wirq = dev->power.wakeirq;

	if (wirq && (wirq->status & WAKE_IRQ_DEDICATED_ALLOCATED))
		enable_irq(wirq->irq);
}

extern "C" void dev_pm_disable_wake_irq(struct device *dev)
{
	struct wake_irq *wirq = dev->power.wakeirq;

	if (wirq && (wirq->status & WAKE_IRQ_DEDICATED_ALLOCATED))
		disable_irq_nosync(wirq->irq);
}

extern "C" void dev_pm_enable_wake_irq_check(struct device *dev, bool can_change_status)
{
	struct wake_irq *wirq = dev->power.wakeirq;

	if (!wirq || !(wirq->status & WAKE_IRQ_DEDICATED_MASK))
		return;
	if (!(wirq->status & WAKE_IRQ_DEDICATED_MANAGED)) {
		if (!can_change_status)
			return;
		wirq->status |= WAKE_IRQ_DEDICATED_MANAGED;
	}
	enable_irq(wirq->irq);
}

extern "C" void dev_pm_disable_wake_irq_check(struct device *dev)
{
	struct wake_irq *wirq = dev->power.wakeirq;

	if (!wirq || !(wirq->status & WAKE_IRQ_DEDICATED_MASK))
		return;
	if (wirq->status & WAKE_IRQ_DEDICATED_MANAGED)
		disable_irq_nosync(wirq->irq);
}

/*
 * Arming and disarming pair up by what was done, not by whether the device
 * may wake the system now: a driver may turn wakeup on or off between the
 * two, and the line's wake count must neither leak nor underflow.
 */
extern "C" void dev_pm_arm_wake_irq(struct wake_irq *wirq)
{
	if (wirq && !wirq->armed && device_may_wakeup(wirq->dev))
		wirq->armed = !enable_irq_wake(wirq->irq);
}

extern "C" void dev_pm_disarm_wake_irq(struct wake_irq *wirq)
{
	if (wirq && wirq->armed) {
		disable_irq_wake(wirq->irq);
		wirq->armed = false;
	}
}
