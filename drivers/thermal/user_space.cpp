/* The user-space governor: every trip becomes a "change" event of the zone for a daemon to act on. */
#include "thermal_core.h"
#include <varno/kobject.h>
#include <varno/slab.h>
#include <varno/string_helpers.h>

namespace {

// Sends the zone's name, temperature, trip and pending event to user space and starts no cooling
// itself. It is the throttle callback of the governor defined below, which the last two functions
// register and unregister.
int notify_user_space(struct thermal_zone_device *tz, int trip)
{
	char *thermal_prop[5];

	MutexGuard guard(tz->lock);
	thermal_prop[0] = kasprintf(GFP_KERNEL, "NAME=%s", tz->type);
	thermal_prop[1] = kasprintf(GFP_KERNEL, "TEMP=%d", tz->temperature);
	thermal_prop[2] = kasprintf(GFP_KERNEL, "TRIP=%d", trip);
	thermal_prop[3] = kasprintf(GFP_KERNEL, "EVENT=%d", tz->notify_event);
	thermal_prop[4] = nullptr;
	// The event goes out complete or not at all; a failed allocation drops it, and the caller
	// still gets 0.
	if (thermal_prop[0] && thermal_prop[1] && thermal_prop[2] && thermal_prop[3])
		kobject_uevent_env(&tz->device.kobj, KOBJ_CHANGE, thermal_prop);
	for (int i = 0; i < 4; ++i)
		kfree(thermal_prop[i]);
	return 0;
}

constinit struct thermal_governor thermal_gov_user_space = {
	.name = "user_space",
	.throttle = notify_user_space,
};

} // namespace

int thermal_gov_user_space_register(void)
{
	return thermal_register_governor(&thermal_gov_user_space);
}

void thermal_gov_user_space_unregister(void)
{
	thermal_unregister_governor(&thermal_gov_user_space);
}
