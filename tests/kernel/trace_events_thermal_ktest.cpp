/*
 * The "thermal" events fired by hand on a zone and a cooling device of the
 * suite's own: a temperature, trip types in and out of the table, a
 * cooling state; and the power events with a bitmask as long as the
 * possible CPUs need (whole words), loads and no loads (empty braces inside
 * the format's), a device load with and without elapsed time, and a
 * frequency cut to 32 bits.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/devfreq.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/thermal.h>
#include <varno/trace_events_thermal.h>
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t SIZE = 65536;

void expect_in_order(struct ktest *t, const char *buf, const char *const *frags, size_t n)
{
	const char *at = buf;
	for (size_t i = 0; i < n; i++) {
		const char *hit = strstr(at, frags[i]);
		if (!hit) {
			ktest_fail(t, __FILE__, __LINE__, "missing (in order): %s", frags[i]);
			return;
		}
		at = hit + strlen(frags[i]);
	}
}

void zone_cooling_and_power_lines(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	auto *tz = static_cast<struct thermal_zone_device *>(kzalloc(sizeof(struct thermal_zone_device), GFP_KERNEL));
	auto *cdev = static_cast<struct thermal_cooling_device *>(kzalloc(sizeof(struct thermal_cooling_device), GFP_KERNEL));
	KTEST_ASSERT(t, buf && tz && cdev);
	strscpy(tz->type, "kt-zone", sizeof(tz->type));
	tz->id = 3;
	tz->last_temperature = 41000;
	tz->temperature = -500;
	strscpy(cdev->type, "kt-fan", sizeof(cdev->type));
	static struct cpumask cpus;
	cpumask_clear(&cpus);
	cpumask_set_cpu(0, &cpus);
	static u32 loads[] = { 5, 100 };
	static struct devfreq_dev_status busy = { 400, 100, 0, nullptr }, idle = {};

	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("events/thermal/enable", "1"), 1L);
	trace_thermal_temperature(tz);
	trace_thermal_zone_trip(tz, 1, THERMAL_TRIP_CRITICAL);
	trace_thermal_zone_trip(tz, 2, (enum thermal_trip_type)7);
	trace_cdev_update(cdev, 4);
	trace_thermal_power_cpu_get_power(&cpus, 800000, loads, ARRAY_SIZE(loads), 300, 20);
	trace_thermal_power_cpu_get_power(&cpus, 600000, loads, 0, 0xffffffffU, 0);
	trace_thermal_power_cpu_limit(&cpus, 700000, 2, 150);
	trace_thermal_power_devfreq_get_power(cdev, &busy, 500, 10, 11);
	trace_thermal_power_devfreq_get_power(cdev, &idle, 500, 10, 11);
	trace_thermal_power_devfreq_limit(cdev, 0x100000010UL, 1, 9);
	ktest_tracefs::write("events/thermal/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);

	/* The CPUs as a bitmask of whole 8-byte words for the possible CPUs. */
	const unsigned int n = num_possible_cpus();
	const int bits = (int)(((n + 7) / 8 + 7) / 8 * 8 * 8);
	char mask[160];
	snprintf(mask, sizeof(mask), "%*pb", bits, cpumask_bits(&cpus));
	char with_loads[256], no_loads[256], limit[256];
	snprintf(with_loads, sizeof(with_loads),
		 "thermal_power_cpu_get_power: cpus=%s freq=800000 load={{0x5,0x64}} dynamic_power=300 static_power=20\n",
		 mask);
	snprintf(no_loads, sizeof(no_loads),
		 "thermal_power_cpu_get_power: cpus=%s freq=600000 load={{}} dynamic_power=-1 static_power=0\n", mask);
	snprintf(limit, sizeof(limit), "thermal_power_cpu_limit: cpus=%s freq=700000 cdev_state=2 power=150\n", mask);
	const char *const lines[] = {
		"thermal_temperature: thermal_zone=kt-zone id=3 temp_prev=41000 temp=-500\n",
		"thermal_zone_trip: thermal_zone=kt-zone id=3 trip=1 trip_type=CRITICAL\n",
		"thermal_zone_trip: thermal_zone=kt-zone id=3 trip=2 trip_type=0x7\n",
		"cdev_update: type=kt-fan target=4\n",
		with_loads,
		no_loads,
		limit,
		/* 100 * 100 / 400; no elapsed time: no load. */
		"thermal_power_devfreq_get_power: type=kt-fan freq=500 load=25 dynamic_power=10 static_power=11\n",
		"thermal_power_devfreq_get_power: type=kt-fan freq=500 load=0 dynamic_power=10 static_power=11\n",
		"thermal_power_devfreq_limit: type=kt-fan freq=16 cdev_state=1 power=9\n",
	};
	expect_in_order(t, buf, lines, ARRAY_SIZE(lines));

	ktest_tracefs::read("events/thermal/thermal_power_cpu_get_power/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:__data_loc unsigned long[] cpumask;\toffset:16;\tsize:4;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:__data_loc u32[] load;\toffset:32;\tsize:4;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "__print_array(__get_dynamic_array(load), REC->load_len, 4)") != nullptr);
	ktest_tracefs::read("events/thermal/thermal_zone_trip/format", buf, SIZE);
	/* The trip types are numbers in the format file. */
	KTEST_EXPECT(t, strstr(buf, "__print_symbolic(REC->trip_type, { 3, \"CRITICAL\"}, { 2, \"HOT\"}") != nullptr);
	kfree(cdev);
	kfree(tz);
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_thermal, KTEST_CASE(zone_cooling_and_power_lines));
