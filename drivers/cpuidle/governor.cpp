/* The registered idle governors and the choice of the current one. */
#include "cpuidle.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/string.h>

// Keeps governors in registration order and makes the highest rated one current. A switch happens
// under cpuidle_lock with the idle handler down, moving the registered devices from the old
// governor to the new.
LIST_HEAD(cpuidle_governors);
constinit struct cpuidle_governor *cpuidle_curr_governor;

namespace {

struct cpuidle_governor *__cpuidle_find_governor(const char *str)
{
	struct cpuidle_governor *gov;

	// Case is ignored, so names differing only in case count as duplicates.
	list_for_each_entry(gov, &cpuidle_governors, governor_list)
		if (!strncasecmp(str, gov->name, CPUIDLE_NAME_LEN))
			return gov;
	return nullptr;
}

} // namespace

/* Caller holds cpuidle_lock. */
int cpuidle_switch_governor(struct cpuidle_governor *gov)
{
	struct cpuidle_device *dev;

	if (gov == cpuidle_curr_governor)
		return 0;
	cpuidle_uninstall_idle_handler();
	if (cpuidle_curr_governor) {
		// The old governor's disable operation runs here, so its module reference is dropped only
		// afterwards.
		list_for_each_entry(dev, &cpuidle_detected_devices, device_list)
			cpuidle_disable_device(dev);
		module_put(cpuidle_curr_governor->owner);
	}
	cpuidle_curr_governor = gov;
	if (gov) {
		if (!try_module_get(cpuidle_curr_governor->owner))
			return -EINVAL;
		list_for_each_entry(dev, &cpuidle_detected_devices, device_list)
			cpuidle_enable_device(dev);
		cpuidle_install_idle_handler();
		pr_info("cpuidle: using governor %s\n", gov->name);
	}
	return 0;
}

extern "C" int cpuidle_register_governor(struct cpuidle_governor *gov)
{
	if (!gov || !gov->select)
		return -EINVAL;
	if (cpuidle_disabled())
		return -ENODEV;

	MutexGuard guard(cpuidle_lock);
	if (__cpuidle_find_governor(gov->name))
		return -EEXIST;
	list_add_tail(&gov->governor_list, &cpuidle_governors);
	// Only a strictly higher rating takes over: with a governor rated 20 in place, the ladder's 10
	// is merely listed, while its 25 without tickless mode wins.
	if (!cpuidle_curr_governor || cpuidle_curr_governor->rating < gov->rating)
		cpuidle_switch_governor(gov);
	return 0;
}
EXPORT_SYMBOL_GPL(cpuidle_register_governor);
