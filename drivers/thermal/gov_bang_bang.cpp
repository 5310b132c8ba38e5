/*
 * The bang-bang governor, for two-state devices such as fans: on at the
 * trip temperature, off again only below it by the trip's hysteresis.
 */
#include "thermal_core.h"
#include <varno/printk.h>

namespace {

/* The missing hysteresis is reported once per boot. */
constinit bool warned_no_hyst;

void thermal_zone_trip_update(struct thermal_zone_device *tz, int trip)
{
	int trip_temp, trip_hyst = 0;
	struct thermal_instance *instance;

	tz->ops->get_trip_temp(tz, trip, &trip_temp);
	if (tz->ops->get_trip_hyst)
		tz->ops->get_trip_hyst(tz, trip, &trip_hyst);
	else if (!warned_no_hyst) {
		warned_no_hyst = true;
		pr_warn("Undefined get_trip_hyst for thermal zone %s - running with default hysteresis zero\n",
			tz->type);
	}
	dev_dbg(&tz->device, "Trip%d[temp=%d]:temp=%d:hyst=%d\n", trip, trip_temp, tz->temperature, trip_hyst);

	MutexGuard guard(tz->lock);
	list_for_each_entry(instance, &tz->thermal_instances, tz_node) {
		if (instance->trip != trip)
			continue;
		if (instance->target == THERMAL_NO_TARGET)
			instance->target = 0;
		if (instance->target != 0 && instance->target != 1) {
			pr_warn("Thermal instance %s controlled by bang-bang has unexpected state: %ld\n",
				instance->name, (long)instance->target);
			instance->target = 1;
		}
		if (instance->target == 0 && tz->temperature >= trip_temp)
			instance->target = 1;
		else if (instance->target == 1 && tz->temperature <= (s64)trip_temp - trip_hyst)
			instance->target = 0;
		dev_dbg(&instance->cdev->device, "target=%d\n", (int)instance->target);
		MutexGuard cdev_guard(instance->cdev->lock);
		instance->cdev->updated = false;
	}
}

int bang_bang_control(struct thermal_zone_device *tz, int trip)
{
	struct thermal_instance *instance;

	thermal_zone_trip_update(tz, trip);
	MutexGuard guard(tz->lock);
	list_for_each_entry(instance, &tz->thermal_instances, tz_node)
		thermal_cdev_update(instance->cdev);
	return 0;
}

constinit struct thermal_governor thermal_gov_bang_bang = {
	.name = "bang_bang",
	.throttle = bang_bang_control,
};

} // namespace

int thermal_gov_bang_bang_register(void)
{
	return thermal_register_governor(&thermal_gov_bang_bang);
}

void thermal_gov_bang_bang_unregister(void)
{
	thermal_unregister_governor(&thermal_gov_bang_bang);
}
