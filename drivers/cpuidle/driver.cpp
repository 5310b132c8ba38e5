/*
 * The one registered CPU idle driver. State 0 of every driver is the
 * core's polling state, written over whatever the driver put there.
 */
#include "cpuidle.h"
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/tick.h>

// Keeps a single slot for the current driver. Registration checks the driver, fills in its
// defaults and publishes it, and unregistration empties the slot; both run under the spinlock, as
// does the reference count. The getters take no lock, which is why the counting functions can call
// them while holding it.
DEFINE_SPINLOCK(cpuidle_driver_lock);
constinit struct cpuidle_driver *cpuidle_curr_driver;

namespace {

void cpuidle_setup_broadcast_timer(void *arg)
{
	// The mode travels inside the pointer argument itself; nothing is dereferenced.
	tick_broadcast_control((enum tick_broadcast_mode)(unsigned long)arg);
}

void poll_idle_init(struct cpuidle_driver *drv)
{
	struct cpuidle_state *state = &drv->states[0];

	strscpy(state->name, "POLL", CPUIDLE_NAME_LEN);
	strscpy(state->desc, "CPUIDLE CORE POLL IDLE", CPUIDLE_DESC_LEN);
	state->exit_latency = 0;
	state->target_residency = 0;
	state->power_usage = -1;
	state->enter = poll_idle;
	state->disabled = false;
}

int __cpuidle_register_driver(struct cpuidle_driver *drv)
{
	/* The states and each device's per-state records hold CPUIDLE_STATE_MAX entries. */
	if (!drv || drv->state_count <= 0 || drv->state_count > CPUIDLE_STATE_MAX)
		return -EINVAL;
	if (cpuidle_disabled())
		return -ENODEV;
	if (cpuidle_curr_driver)
		return -EBUSY;

	drv->refcnt = 0;
	// Without a mask the driver serves every possible processor. The cast drops const, so the mask
	// must not be written through this field.
	if (!drv->cpumask)
		drv->cpumask = (struct cpumask *)cpu_possible_mask;
	// One state that stops the local timer is enough to need broadcast on all the driver's
	// processors.
	for (int i = drv->state_count - 1; i >= 0; i--) {
		if (drv->states[i].flags & CPUIDLE_STATE_TIMER_STOPS) {
			drv->bctimer = 1;
			break;
		}
	}
	cpuidle_curr_driver = drv;
	if (drv->bctimer)
		on_each_cpu_mask(drv->cpumask, cpuidle_setup_broadcast_timer, (void *)TICK_BROADCAST_ON, true);
	poll_idle_init(drv);
	return 0;
}

} // namespace

extern "C" int cpuidle_register_driver(struct cpuidle_driver *drv)
{
	SpinLock guard(cpuidle_driver_lock);
	return __cpuidle_register_driver(drv);
}
EXPORT_SYMBOL_GPL(cpuidle_register_driver);

extern "C" void cpuidle_unregister_driver(struct cpuidle_driver *drv)
{
	SpinLock guard(cpuidle_driver_lock);

	// With references outstanding the driver stays registered, and the caller is told only by the
	// warning.
	if (WARN_ON(drv->refcnt > 0))
		return;
	if (drv->bctimer) {
		drv->bctimer = 0;
		on_each_cpu_mask(drv->cpumask, cpuidle_setup_broadcast_timer, (void *)TICK_BROADCAST_OFF, true);
	}
	// Unregistering a driver that is not the current one leaves the slot alone.
	if (drv == cpuidle_curr_driver)
		cpuidle_curr_driver = nullptr;
}
EXPORT_SYMBOL_GPL(cpuidle_unregister_driver);

extern "C" struct cpuidle_driver *cpuidle_get_driver(void)
{
	struct cpuidle_driver *drv;

	preempt_disable();
	drv = READ_ONCE(cpuidle_curr_driver);
	preempt_enable();
	return drv;
}
EXPORT_SYMBOL_GPL(cpuidle_get_driver);

// The device only decides between null and the current driver; all processors share that driver.
extern "C" struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev)
{
	if (!dev)
		return nullptr;
	return READ_ONCE(cpuidle_curr_driver);
}
EXPORT_SYMBOL_GPL(cpuidle_get_cpu_driver);

extern "C" struct cpuidle_driver *cpuidle_driver_ref(void)
{
	SpinLock guard(cpuidle_driver_lock);
	struct cpuidle_driver *drv = cpuidle_get_driver();

	if (drv)
		drv->refcnt++;
	return drv;
}

extern "C" void cpuidle_driver_unref(void)
{
	SpinLock guard(cpuidle_driver_lock);
	struct cpuidle_driver *drv = cpuidle_get_driver();

	// WARN_ON yields its condition, so an unmatched call warns and leaves the count at zero.
	if (drv && !WARN_ON(drv->refcnt <= 0))
		drv->refcnt--;
}
