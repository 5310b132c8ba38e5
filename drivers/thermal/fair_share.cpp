/*
 * The fair-share governor: the deeper the zone is into its trips, the more
 * of each bound device's range it asks for, shared by the bindings' weights.
 */
#include "thermal_core.h"

namespace {

/* How many leading trips the zone temperature has reached. */
int get_trip_level(struct thermal_zone_device *tz)
{
	int count = 0;
	int trip_temp;
	enum thermal_trip_type trip_type;

	if (tz->trips == 0 || !tz->ops->get_trip_temp)
		return 0;
	for (count = 0; count < tz->trips; count++) {
		/* A trip that cannot be read counts as not reached. */
		if (tz->ops->get_trip_temp(tz, count, &trip_temp) || tz->temperature < trip_temp)
			break;
	}
	/* The event names the trip's type: none when it cannot be read now. */
	if (count > 0 && !tz->ops->get_trip_type(tz, count - 1, &trip_type))
		trace_thermal_zone_trip(tz, count - 1, trip_type);
	return count;
}

/* The instance's share of the device's states at @level; false when the device's maximum can't be read. */
bool get_target_state(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev, int percentage, int level,
		      unsigned long *target)
{
	unsigned long max_state;

	if (cdev->ops->get_max_state(cdev, &max_state))
		return false;
	*target = (unsigned long)(((s64)percentage * level * (s64)max_state) / (100 * tz->trips));
	return true;
}

int fair_share_throttle(struct thermal_zone_device *tz, int trip)
{
	struct thermal_instance *instance;
	/*
	 * The weights come from the instances' files: their sum and each
	 * weight times 100 are taken in 64 bits, so that no share can exceed
	 * 100 % and no target the device's maximum.
	 */
	u64 total_weight = 0;
	int total_instance = 0;
	const int cur_trip_level = get_trip_level(tz);

	/* Held over both walks: an instance unbound meanwhile is freed. */
	MutexGuard guard(tz->lock);
	list_for_each_entry(instance, &tz->thermal_instances, tz_node) {
		if (instance->trip != trip)
			continue;
		total_weight += instance->weight;
		total_instance++;
	}
	list_for_each_entry(instance, &tz->thermal_instances, tz_node) {
		struct thermal_cooling_device *cdev = instance->cdev;
		int percentage;

		if (instance->trip != trip)
			continue;
		if (!total_weight)
			percentage = 100 / total_instance;
		else
			percentage = (int)(((u64)instance->weight * 100) / total_weight);
		/* A device whose range can't be read now keeps its target. */
		if (!get_target_state(tz, cdev, percentage, cur_trip_level, &instance->target))
			continue;
		{
			MutexGuard cdev_guard(cdev->lock);
			cdev->updated = false;
		}
		thermal_cdev_update(cdev);
	}
	return 0;
}

constinit struct thermal_governor thermal_gov_fair_share = {
	.name = "fair_share",
	.throttle = fair_share_throttle,
};

} // namespace

int thermal_gov_fair_share_register(void)
{
	return thermal_register_governor(&thermal_gov_fair_share);
}

void thermal_gov_fair_share_unregister(void)
{
	thermal_unregister_governor(&thermal_gov_fair_share);
}
