/*
 * Generic PM callbacks: each runs the bound driver's member of the same
 * name, for PM domains and buses with nothing else to do in that phase.
 */
#include <varno/pm.h>
#include <varno/device.h>
#include <varno/pm_clock.h>
#include <varno/pm_runtime.h>
#include <varno/suspend.h>

/* The driver's member, or null. */
template <typename Cb>
static Cb driver_pm_member(struct device *dev, Cb dev_pm_ops::*member)
{
	const struct dev_pm_ops *pm = dev->driver ? dev->driver->pm : nullptr;

	return pm ? pm->*member : nullptr;
}

static int run_driver_pm(struct device *dev, int (*dev_pm_ops::*member)(struct device *))
{
	int (*cb)(struct device *) = driver_pm_member(dev, member);

	return cb ? cb(dev) : 0;
}

#define PM_GENERIC(fn, member)                                      \
	extern "C" int pm_generic_##fn(struct device *dev)          \
	{                                                           \
		return run_driver_pm(dev, &dev_pm_ops::member);     \
	}

PM_GENERIC(runtime_suspend, runtime_suspend)
PM_GENERIC(runtime_resume, runtime_resume)
PM_GENERIC(prepare, prepare)
PM_GENERIC(suspend_noirq, suspend_noirq)
PM_GENERIC(suspend_late, suspend_late)
PM_GENERIC(suspend, suspend)
PM_GENERIC(freeze_noirq, freeze_noirq)
PM_GENERIC(freeze_late, freeze_late)
PM_GENERIC(freeze, freeze)
PM_GENERIC(thaw_noirq, thaw_noirq)
PM_GENERIC(thaw_early, thaw_early)
PM_GENERIC(thaw, thaw)
PM_GENERIC(poweroff_noirq, poweroff_noirq)
PM_GENERIC(poweroff_late, poweroff_late)
PM_GENERIC(poweroff, poweroff)
PM_GENERIC(resume_noirq, resume_noirq)
PM_GENERIC(resume_early, resume_early)
PM_GENERIC(resume, resume)
PM_GENERIC(restore_noirq, restore_noirq)
PM_GENERIC(restore_early, restore_early)
PM_GENERIC(restore, restore)

extern "C" void pm_generic_complete(struct device *dev)
{
	void (*cb)(struct device *) = driver_pm_member(dev, &dev_pm_ops::complete);

	if (cb)
		cb(dev);
}

extern "C" void pm_complete_with_resume_check(struct device *dev)
{
	pm_generic_complete(dev);
	/*
	 * A device left suspended through the direct-complete path needs a
	 * resume when the platform firmware, not the kernel, woke the system.
	 */
	if (dev->power.direct_complete && (pm_suspend_global_flags & PM_SUSPEND_FLAG_FW_RESUME))
		pm_request_resume(dev);
}
