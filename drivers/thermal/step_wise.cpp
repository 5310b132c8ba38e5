/*
 * The step-wise governor (the default): each reading moves a bound
 * device's target one step with the temperature's trend, within the
 * binding's limits, and releases it once the zone has cooled below the trip.
 */
#include "thermal_core.h"
#include <varno/printk.h>

namespace {

unsigned long get_target_state(struct thermal_instance *instance, enum thermal_trend trend, bool throttle)
{
	struct thermal_cooling_device *cdev = instance->cdev;
	unsigned long cur_state, next_target;

	cdev->ops->get_cur_state(cdev, &cur_state);
	next_target = instance->target;
	dev_dbg(&cdev->device, "cur_state=%ld\n", cur_state);

	if (!instance->initialized) {
		if (throttle) {
			next_target = cur_state + 1 >= instance->upper ? instance->upper
				      : cur_state + 1 < instance->lower ? instance->lower
									 : cur_state + 1;
		} else {
			next_target = THERMAL_NO_TARGET;
		}
		return next_target;
	}

	switch (trend) {
	case THERMAL_TREND_RAISING:
		if (throttle) {
			next_target = cur_state < instance->upper ? cur_state + 1 : instance->upper;
			if (next_target < instance->lower)
				next_target = instance->lower;
		}
		break;
	case THERMAL_TREND_RAISE_FULL:
		if (throttle)
			next_target = instance->upper;
		break;
	case THERMAL_TREND_DROPPING:
		if (cur_state <= instance->lower) {
			if (!throttle)
				next_target = THERMAL_NO_TARGET;
		} else if (!throttle) {
			next_target = cur_state - 1;
			if (next_target > instance->upper)
				next_target = instance->upper;
		}
		break;
	case THERMAL_TREND_DROP_FULL:
		if (cur_state == instance->lower) {
			if (!throttle)
				next_target = THERMAL_NO_TARGET;
		} else {
			next_target = instance->lower;
		}
		break;
	default:
		break;
	}
	return next_target;
}

void update_passive_instance(struct thermal_zone_device *tz, int type, int value)
{
	/* Passive cooling: the zone polls at its passive delay while any is active. */
	if (type == THERMAL_TRIP_PASSIVE || type == THERMAL_TRIPS_NONE)
		tz->passive += value;
}

void thermal_zone_trip_update(struct thermal_zone_device *tz, int trip)
{
	int trip_temp;
	enum thermal_trip_type trip_type;
	struct thermal_instance *instance;

	if (trip == THERMAL_TRIPS_NONE) {
		trip_temp = (int)tz->forced_passive;
		trip_type = (enum thermal_trip_type)THERMAL_TRIPS_NONE;
	} else if (tz->ops->get_trip_temp(tz, trip, &trip_temp) || tz->ops->get_trip_type(tz, trip, &trip_type)) {
		/* Nothing to compare with: the targets stay as they are. */
		return;
	}
	const enum thermal_trend trend = get_tz_trend(tz, trip);
	const bool throttle = tz->temperature >= trip_temp;

	if (throttle)
		trace_thermal_zone_trip(tz, trip, trip_type);
	dev_dbg(&tz->device, "Trip%d[type=%d,temp=%d]:trend=%d,throttle=%d\n", trip, trip_type, trip_temp, trend,
		throttle);

	MutexGuard guard(tz->lock);
	list_for_each_entry(instance, &tz->thermal_instances, tz_node) {
		if (instance->trip != trip)
			continue;
		const unsigned long old_target = instance->target;

		instance->target = get_target_state(instance, trend, throttle);
		dev_dbg(&instance->cdev->device, "old_target=%d, target=%d\n", (int)old_target,
			(int)instance->target);
		if (instance->initialized && old_target == instance->target)
			continue;
		if (old_target == THERMAL_NO_TARGET && instance->target != THERMAL_NO_TARGET)
			update_passive_instance(tz, trip_type, 1);
		else if (old_target != THERMAL_NO_TARGET && instance->target == THERMAL_NO_TARGET)
			update_passive_instance(tz, trip_type, -1);
		instance->initialized = true;
		MutexGuard cdev_guard(instance->cdev->lock);
		instance->cdev->updated = false;
	}
}

int step_wise_throttle(struct thermal_zone_device *tz, int trip)
{
	struct thermal_instance *instance;

	thermal_zone_trip_update(tz, trip);
	if (tz->forced_passive)
		thermal_zone_trip_update(tz, THERMAL_TRIPS_NONE);
	MutexGuard guard(tz->lock);
	list_for_each_entry(instance, &tz->thermal_instances, tz_node)
		thermal_cdev_update(instance->cdev);
	return 0;
}

constinit struct thermal_governor thermal_gov_step_wise = {
	.name = "step_wise",
	.throttle = step_wise_throttle,
};

} // namespace

int thermal_gov_step_wise_register(void)
{
	return thermal_register_governor(&thermal_gov_step_wise);
}

void thermal_gov_step_wise_unregister(void)
{
	thermal_unregister_governor(&thermal_gov_step_wise);
}
