/*
 * Watchdog registration: ids, the early-registration list of watchdogs
 * registered before the framework starts, the reboot notifier that stops an
 * active watchdog and the restart handler of drivers that can restart the
 * machine.
 */
#include <varno/watchdog.h>
#include <varno/device.h>
#include <varno/idr.h>
#include <varno/numa.h>
#include <varno/mutex.h>
#include <varno/reboot.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/export.h>
#include "watchdog_core.h"

#undef pr_fmt
// Decides when a watchdog is handed to the device side and hooks it into reboot and restart. Until
// watchdog_init has run, registrations are parked on a list; that call then sets a flag and
// registers the parked ones in the order they came, and later callers go straight through. One
// mutex covers the flag and the list. Registration takes an id, creates the device nodes and then
// adds the notifiers, and unregistration undoes this in reverse.
#define pr_fmt(fmt) "watchdog: " fmt

namespace {

DEFINE_IDA(watchdog_ida);

/* Watchdogs registered before the framework started; registered when it does. */
constinit LIST_HEAD(wtd_deferred_reg_list);
DEFINE_MUTEX(wtd_deferred_reg_mutex);
// Guarded by the mutex above; it turns true once, in watchdog_init, and is not reset.
constinit bool wtd_deferred_reg_done;

// An inverted range is dropped rather than refused: min 10 with max 5 becomes 0 and 0, and so does
// min 1 with max left at 0. With max_hw_heartbeat_ms set the range is left as it is.
void watchdog_check_min_max_timeout(struct watchdog_device *wdd)
{
	if (!wdd->max_hw_heartbeat_ms && wdd->min_timeout > wdd->max_timeout) {
		pr_info("Invalid min and max timeout values, resetting to 0!\n");
		wdd->min_timeout = 0;
		wdd->max_timeout = 0;
	}
}

int watchdog_reboot_notifier(struct notifier_block *nb, unsigned long code, void *data)
{
	struct watchdog_device *wdd = container_of(nb, struct watchdog_device, reboot_nb);

	if ((code == REBOOT_EVENT_RESTART || code == REBOOT_EVENT_HALT) && watchdog_active(wdd)) {
		if (wdd->ops->stop(wdd))
			return NOTIFIER_RESULT_BAD;
	}
	return NOTIFIER_RESULT_DONE;
}

int watchdog_restart_notifier(struct notifier_block *nb, unsigned long action, void *data)
{
	struct watchdog_device *wdd = container_of(nb, struct watchdog_device, restart_nb);

	if (wdd->ops->restart(wdd, action, data))
		return NOTIFIER_RESULT_BAD;
	return NOTIFIER_RESULT_DONE;
}

// Runs with wtd_deferred_reg_mutex held by its callers. On failure the id and the nodes taken so
// far are given back before the error is returned.
int __watchdog_register_device(struct watchdog_device *wdd)
{
	if (!wdd->info || !wdd->ops || !wdd->ops->start)
		return -EINVAL;
	/* A watchdog that cannot be stopped is fed by the framework instead. */
	if (!wdd->ops->stop && !wdd->max_hw_heartbeat_ms)
		return -EINVAL;

	watchdog_check_min_max_timeout(wdd);

	// The upper bound is exclusive, so ids run from 0 to MAX_DOGS - 1, matching the minors
	// reserved by watchdog_dev_init.
	int id = ida_simple_get(&watchdog_ida, 0, MAX_DOGS, GFP_KERNEL);
	if (id < 0)
		return id;
	wdd->id = id;

	int ret = watchdog_dev_register(wdd);
	if (ret) {
		ida_simple_remove(&watchdog_ida, id);
		// Id 0 alone also claims the misc minor, so -EBUSY is worth a second try just there; with
		// another id the same error is final.
		if (!(id == 0 && ret == -EBUSY))
			return ret;

		/* A legacy driver holds /dev/watchdog: take another id without it. */
		id = ida_simple_get(&watchdog_ida, 1, MAX_DOGS, GFP_KERNEL);
		if (id < 0)
			return id;
		wdd->id = id;
		ret = watchdog_dev_register(wdd);
		if (ret) {
			ida_simple_remove(&watchdog_ida, id);
			return ret;
		}
	}

	if (test_bit(WDOG_STOP_ON_REBOOT, &wdd->status)) {
		wdd->reboot_nb.notifier_call = watchdog_reboot_notifier;
		ret = register_reboot_notifier(&wdd->reboot_nb);
		if (ret) {
			pr_err("watchdog%d: Cannot register reboot notifier (%d)\n", wdd->id, ret);
			watchdog_dev_unregister(wdd);
			ida_simple_remove(&watchdog_ida, wdd->id);
			return ret;
		}
	}

	if (wdd->ops->restart) {
		wdd->restart_nb.notifier_call = watchdog_restart_notifier;
		ret = register_restart_handler(&wdd->restart_nb);
		// A missing restart handler leaves a working watchdog, so this failure is logged and
		// registration still succeeds.
		if (ret)
			pr_warn("watchdog%d: Cannot register restart handler (%d)\n", wdd->id, ret);
	}
	return 0;
}

void __watchdog_unregister_device(struct watchdog_device *wdd)
{
	if (!wdd)
		return;
	if (wdd->ops->restart)
		unregister_restart_handler(&wdd->restart_nb);
	if (test_bit(WDOG_STOP_ON_REBOOT, &wdd->status))
		unregister_reboot_notifier(&wdd->reboot_nb);
	watchdog_dev_unregister(wdd);
	ida_simple_remove(&watchdog_ida, wdd->id);
}

} // namespace

int watchdog_init_timeout(struct watchdog_device *wdd, unsigned int timeout_parm, struct device *dev)
{
	watchdog_check_min_max_timeout(wdd);

	// A parameter of 0 means not given: wdd->timeout keeps its value. With a range of 1 to 30, a
	// parameter of 20 is stored, while 45 leaves the timeout alone and yields -EINVAL.
	if (!watchdog_timeout_invalid(wdd, timeout_parm) && timeout_parm) {
		wdd->timeout = timeout_parm;
		return 0;
	}
	/* No firmware timeout property is read in this system. */
	if (dev && dev->fwnode)
		return -EINVAL;
	return timeout_parm ? -EINVAL : 0;
}
EXPORT_SYMBOL_GPL(watchdog_init_timeout);

void watchdog_set_restart_priority(struct watchdog_device *wdd, int priority)
{
	// Set this before registering, since the handler takes its place in the restart chain when it
	// is added.
	wdd->restart_nb.priority = priority;
}
EXPORT_SYMBOL_GPL(watchdog_set_restart_priority);

// Before the framework starts, 0 means just that the watchdog was queued: its id and nodes do not
// exist yet, and a later failure does not reach this caller.
int watchdog_register_device(struct watchdog_device *wdd)
{
	MutexGuard guard(wtd_deferred_reg_mutex);
	if (wtd_deferred_reg_done)
		return __watchdog_register_device(wdd);
	INIT_LIST_HEAD(&wdd->deferred);
	list_add_tail(&wdd->deferred, &wtd_deferred_reg_list);
	return 0;
}
EXPORT_SYMBOL_GPL(watchdog_register_device);

void watchdog_unregister_device(struct watchdog_device *wdd)
{
	MutexGuard guard(wtd_deferred_reg_mutex);
	if (wtd_deferred_reg_done) {
		__watchdog_unregister_device(wdd);
		return;
	}
	struct watchdog_device *w, *n;
	list_for_each_entry_safe(w, n, &wtd_deferred_reg_list, deferred) {
		if (w == wdd) {
			list_del(&w->deferred);
			break;
		}
	}
}
EXPORT_SYMBOL_GPL(watchdog_unregister_device);

namespace {

void devm_watchdog_unregister_device(struct device *dev, void *res)
{
	watchdog_unregister_device(*static_cast<struct watchdog_device **>(res));
}

} // namespace

int devm_watchdog_register_device(struct device *dev, struct watchdog_device *wdd)
{
	// Allocated before registering, so that once the watchdog is registered no step is left that
	// could fail.
	auto **rcwdd = static_cast<struct watchdog_device **>(
		devres_alloc_node(devm_watchdog_unregister_device, sizeof(struct watchdog_device *), GFP_KERNEL, NUMA_NO_NODE));
	if (!rcwdd)
		return -ENOMEM;

	int ret = watchdog_register_device(wdd);
	if (ret) {
		devres_free(rcwdd);
		return ret;
	}
	*rcwdd = wdd;
	devres_add(dev, rcwdd);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_watchdog_register_device);

namespace {

int __init watchdog_init(void)
{
	int err = watchdog_dev_init();
	if (err < 0)
		return err;

	MutexGuard guard(wtd_deferred_reg_mutex);
	wtd_deferred_reg_done = true;
	while (!list_empty(&wtd_deferred_reg_list)) {
		struct watchdog_device *wdd =
			list_first_entry(&wtd_deferred_reg_list, struct watchdog_device, deferred);
		// Unlinked before registering, so the loop ends even if the registration fails.
		list_del(&wdd->deferred);
		__watchdog_register_device(wdd);
	}
	return 0;
}

} // namespace
// Runs after the plain subsys initcalls and before device initcalls, the level ib700wdt registers
// from.
subsys_initcall_sync(watchdog_init);
