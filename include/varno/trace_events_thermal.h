/*
 * The thermal core's tracepoints (system "thermal"): a zone's temperature
 * read, a trip point reached, a cooling device set; and the power of CPU
 * and device cooling, which no cooling driver of the tree reports yet.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/thermal.h>
#include <varno/types.h>

struct cpumask;
struct devfreq_dev_status;

DECLARE_TRACE(thermal_temperature, TP_PROTO(struct thermal_zone_device *tz), TP_ARGS(tz))
DECLARE_TRACE(thermal_zone_trip, TP_PROTO(struct thermal_zone_device *tz, int trip, enum thermal_trip_type type),
	      TP_ARGS(tz, trip, type))
DECLARE_TRACE(cdev_update, TP_PROTO(struct thermal_cooling_device *cdev, unsigned long target),
	      TP_ARGS(cdev, target))
DECLARE_TRACE(thermal_power_cpu_get_power,
	      TP_PROTO(const struct cpumask *cpus, unsigned long freq, u32 *load, size_t load_len, u32 dynamic_power,
		       u32 static_power),
	      TP_ARGS(cpus, freq, load, load_len, dynamic_power, static_power))
DECLARE_TRACE(thermal_power_cpu_limit,
	      TP_PROTO(const struct cpumask *cpus, unsigned int freq, unsigned long cdev_state, u32 power),
	      TP_ARGS(cpus, freq, cdev_state, power))
DECLARE_TRACE(thermal_power_devfreq_get_power,
	      TP_PROTO(struct thermal_cooling_device *cdev, struct devfreq_dev_status *status, unsigned long freq,
		       u32 dynamic_power, u32 static_power),
	      TP_ARGS(cdev, status, freq, dynamic_power, static_power))
DECLARE_TRACE(thermal_power_devfreq_limit,
	      TP_PROTO(struct thermal_cooling_device *cdev, unsigned long freq, unsigned long cdev_state, u32 power),
	      TP_ARGS(cdev, freq, cdev_state, power))
