/*
 * Thermal zones and cooling devices of the test's own (a sensor whose
 * temperature the test sets, trips from a table, counting devices):
 * registration refusals, disabled and hot trips, the trip window, binding
 * limits and refusals, the highest target winning, the step-wise,
 * fair-share and bang-bang governors, lookups by name, and the sysfs files
 * from user space.
 */
#include "../../drivers/thermal/thermal_core.h"
#include "ktest_sysfs_files.h"
#include "ktest_threads.h"
#include "ktest_uprog.h"
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_events_thermal.h>

namespace {

struct Sensor {
	int temp;
	int ntrips;
	int trip_temp[THERMAL_MAX_TRIPS];
	int trip_hyst[THERMAL_MAX_TRIPS];
	enum thermal_trip_type trip_type[THERMAL_MAX_TRIPS];
	int set_trips_calls, low, high;
	int notified[THERMAL_MAX_TRIPS];
	int trip_temp_error; /* returned by every trip-temperature read (the value is written all the same) */
	int trip_type_error[THERMAL_MAX_TRIPS]; /* returned by that trip's type read, which then writes nothing */
};

Sensor *sensor_of(struct thermal_zone_device *tz)
{
	return static_cast<Sensor *>(tz->devdata);
}

int s_get_temp(struct thermal_zone_device *tz, int *t)
{
	*t = sensor_of(tz)->temp;
	return 0;
}

int s_trip_type(struct thermal_zone_device *tz, int trip, enum thermal_trip_type *type)
{
	if (sensor_of(tz)->trip_type_error[trip])
		return sensor_of(tz)->trip_type_error[trip];
	*type = sensor_of(tz)->trip_type[trip];
	return 0;
}

int s_trip_temp(struct thermal_zone_device *tz, int trip, int *t)
{
	*t = sensor_of(tz)->trip_temp[trip];
	return sensor_of(tz)->trip_temp_error;
}

int s_set_trip_temp(struct thermal_zone_device *tz, int trip, int t)
{
	sensor_of(tz)->trip_temp[trip] = t;
	return 0;
}

int s_trip_hyst(struct thermal_zone_device *tz, int trip, int *h)
{
	*h = sensor_of(tz)->trip_hyst[trip];
	return 0;
}

int s_set_trips(struct thermal_zone_device *tz, int low, int high)
{
	Sensor *s = sensor_of(tz);
	s->set_trips_calls++;
	s->low = low;
	s->high = high;
	return 0;
}

int s_notify(struct thermal_zone_device *tz, int trip, enum thermal_trip_type)
{
	sensor_of(tz)->notified[trip]++;
	return 0;
}

struct thermal_zone_device_ops sensor_ops = {
	.get_temp = s_get_temp,
	.get_trip_type = s_trip_type,
	.get_trip_temp = s_trip_temp,
	.set_trip_temp = s_set_trip_temp,
	.get_trip_hyst = s_trip_hyst,
	.notify = s_notify,
};

struct thermal_zone_device_ops windowed_ops = {
	.get_temp = s_get_temp,
	.set_trips = s_set_trips,
	.get_trip_type = s_trip_type,
	.get_trip_temp = s_trip_temp,
	.get_trip_hyst = s_trip_hyst,
};

/* A device with states 0..max that remembers what it was set to. */
struct Fan {
	unsigned long max, cur;
	int sets;
	int max_error; /* returned by every max_state read (the value is written all the same) */
};

int f_max(struct thermal_cooling_device *c, unsigned long *s)
{
	*s = static_cast<Fan *>(c->devdata)->max;
	return static_cast<Fan *>(c->devdata)->max_error;
}

int f_cur(struct thermal_cooling_device *c, unsigned long *s)
{
	*s = static_cast<Fan *>(c->devdata)->cur;
	return 0;
}

int f_set(struct thermal_cooling_device *c, unsigned long s)
{
	Fan *f = static_cast<Fan *>(c->devdata);
	f->cur = s;
	f->sets++;
	return 0;
}

constinit const struct thermal_cooling_device_ops fan_ops = {
	.get_max_state = f_max,
	.get_cur_state = f_cur,
	.set_cur_state = f_set,
};

struct thermal_zone_device *make_zone(const char *type, Sensor *s, struct thermal_zone_device_ops *ops,
				      struct thermal_zone_params *tzp = nullptr, int mask = 0)
{
	return thermal_zone_device_register(type, s->ntrips, mask, s, ops, tzp, 0, 0);
}

void registration_refusals(struct ktest *t)
{
	Sensor s = {};
	struct thermal_zone_device_ops no_trip_type = { .get_temp = s_get_temp, .get_trip_temp = s_trip_temp };
	struct Row {
		const char *name, *type;
		int trips, mask;
		struct thermal_zone_device_ops *ops;
	};
	const Row rows[] = {
		{ "13 trips", "kt", 13, 0, &sensor_ops },
		{ "mask beyond the trips", "kt", 2, 0x4, &sensor_ops },
		{ "no operations", "kt", 0, 0, nullptr },
		{ "trips without their type", "kt", 1, 0, &no_trip_type },
		{ "a type of 20 characters", "abcdefghijklmnopqrst", 0, 0, &sensor_ops },
		{ "negative trips", "kt", -1, 0, &sensor_ops },
	};
	for (const Row &r : rows) {
		struct thermal_zone_device *tz = thermal_zone_device_register(r.type, r.trips, r.mask, &s, r.ops,
									      nullptr, 0, 0);
		KTEST_CASE_EQ(t, r.name, PTR_ERR(tz), -EINVAL);
	}
	Fan f = {};
	const struct thermal_cooling_device_ops half = { .get_max_state = f_max, .get_cur_state = f_cur };
	KTEST_EXPECT_EQ(t, PTR_ERR(thermal_cooling_device_register("kt", &f, &half)), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(thermal_cooling_device_register("abcdefghijklmnopqrst", &f, &fan_ops)), -EINVAL);
}

void trips_handled(struct ktest *t)
{
	Sensor s = {};
	s.ntrips = 3;
	s.trip_type[0] = THERMAL_TRIP_HOT;
	s.trip_temp[0] = 0; /* disabled: never handled */
	s.trip_type[1] = THERMAL_TRIP_HOT;
	s.trip_temp[1] = 100000;
	s.trip_type[2] = THERMAL_TRIP_CRITICAL;
	s.trip_temp[2] = 0; /* a critical trip at 0 never powers off */
	s.temp = 99999;
	struct thermal_zone_device *tz = make_zone("kt-hot", &s, &sensor_ops);
	KTEST_ASSERT(t, !IS_ERR(tz));
	KTEST_EXPECT_EQ(t, tz->trips_disabled, 0x5UL);
	KTEST_EXPECT_EQ(t, tz->temperature, 99999);
	KTEST_EXPECT_EQ(t, s.notified[1], 0);
	s.temp = 100000;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	KTEST_EXPECT_EQ(t, s.notified[1], 1);
	KTEST_EXPECT_EQ(t, tz->last_temperature, 99999);
	KTEST_EXPECT_EQ(t, s.notified[0] + s.notified[2], 0);
	thermal_zone_device_unregister(tz);

	/* The window around the temperature, programmed only when it moves. */
	Sensor w = {};
	w.ntrips = 2;
	w.trip_type[0] = w.trip_type[1] = THERMAL_TRIP_ACTIVE;
	w.trip_temp[0] = 50000;
	w.trip_hyst[0] = 2000;
	w.trip_temp[1] = 70000;
	w.temp = 60000;
	tz = make_zone("kt-window", &w, &windowed_ops);
	KTEST_ASSERT(t, !IS_ERR(tz));
	KTEST_EXPECT_EQ(t, w.set_trips_calls, 1);
	KTEST_EXPECT_EQ(t, w.low, 48000);
	KTEST_EXPECT_EQ(t, w.high, 70000);
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	KTEST_EXPECT_EQ(t, w.set_trips_calls, 1);
	w.temp = 80000;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	KTEST_EXPECT_EQ(t, w.set_trips_calls, 2);
	KTEST_EXPECT_EQ(t, w.low, 70000);
	KTEST_EXPECT_EQ(t, w.high, INT_MAX);
	/* A hysteresis of INT_MIN puts a trip's low end far above any temperature (no wrap below it). */
	w.trip_hyst[0] = w.trip_hyst[1] = INT_MIN;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	KTEST_EXPECT_EQ(t, w.low, -INT_MAX);
	KTEST_EXPECT_EQ(t, w.high, INT_MAX);
	thermal_zone_device_unregister(tz);
}

void lookups_by_name(struct ktest *t)
{
	Sensor a = {}, b = {};
	struct thermal_zone_device *za = make_zone("KtLookup", &a, &sensor_ops);
	KTEST_ASSERT(t, !IS_ERR(za));
	KTEST_EXPECT(t, thermal_zone_get_zone_by_name("ktlookup") == za);
	struct thermal_zone_device *zb = make_zone("ktlookup", &b, &sensor_ops);
	KTEST_ASSERT(t, !IS_ERR(zb));
	KTEST_EXPECT_EQ(t, PTR_ERR(thermal_zone_get_zone_by_name("KTLOOKUP")), -EEXIST);
	KTEST_EXPECT_EQ(t, PTR_ERR(thermal_zone_get_zone_by_name("kt-none")), -ENODEV);
	KTEST_EXPECT_EQ(t, PTR_ERR(thermal_zone_get_zone_by_name(nullptr)), -EINVAL);
	KTEST_EXPECT_EQ(t, thermal_zone_get_slope(za), 1);
	KTEST_EXPECT_EQ(t, thermal_zone_get_offset(za), 0);
	/* The netlink event: refused without a zone; with nobody listening the send fails. */
	KTEST_EXPECT_EQ(t, thermal_generate_netlink_event(nullptr, THERMAL_CRITICAL), -EINVAL);
	KTEST_EXPECT(t, thermal_generate_netlink_event(za, THERMAL_AUX0) < 0);
	thermal_zone_device_unregister(zb);
	thermal_zone_device_unregister(za);
}

void bindings_and_targets(struct ktest *t)
{
	Sensor s = {};
	s.ntrips = 1;
	s.trip_type[0] = THERMAL_TRIP_ACTIVE;
	s.trip_temp[0] = 90000;
	s.temp = 20000;
	struct thermal_zone_device *tz = make_zone("kt-bind", &s, &sensor_ops);
	KTEST_ASSERT(t, !IS_ERR(tz));
	Fan f = { .max = 3, .cur = 0, .sets = 0 };
	struct thermal_cooling_device *cdev = thermal_cooling_device_register("kt-fan", &f, &fan_ops);
	KTEST_ASSERT(t, !IS_ERR(cdev));

	KTEST_EXPECT_EQ(t, thermal_zone_bind_cooling_device(tz, 0, cdev, 1, 2, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, thermal_zone_bind_cooling_device(tz, 0, cdev, 4, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, thermal_zone_bind_cooling_device(tz, 1, cdev, 1, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, thermal_zone_bind_cooling_device(tz, -2, cdev, 1, 0, 0), -EINVAL);
	KTEST_ASSERT(t, thermal_zone_bind_cooling_device(tz, 0, cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0) == 0);
	struct thermal_instance *inst = get_thermal_instance(tz, cdev, 0);
	KTEST_ASSERT(t, inst);
	KTEST_EXPECT_EQ(t, inst->lower, 0UL);
	KTEST_EXPECT_EQ(t, inst->upper, 3UL);
	KTEST_EXPECT_EQ(t, inst->target, THERMAL_NO_TARGET);
	KTEST_EXPECT_EQ(t, thermal_zone_bind_cooling_device(tz, 0, cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0),
			-EEXIST);
	/* The refused second binding left no id behind: the next one is cdev1. */
	KTEST_ASSERT(t, thermal_zone_bind_cooling_device(tz, -1, cdev, 2, 1, 0) == 0);
	struct thermal_instance *pseudo = get_thermal_instance(tz, cdev, -1);
	KTEST_ASSERT(t, pseudo);
	KTEST_EXPECT_STREQ(t, pseudo->name, "cdev1");

	/* The highest target wins; none anywhere means state 0. */
	inst->target = 1;
	pseudo->target = 3;
	cdev->updated = false;
	thermal_cdev_update(cdev);
	KTEST_EXPECT_EQ(t, f.cur, 3UL);
	pseudo->target = THERMAL_NO_TARGET;
	inst->target = THERMAL_NO_TARGET;
	cdev->updated = false;
	thermal_cdev_update(cdev);
	KTEST_EXPECT_EQ(t, f.cur, 0UL);
	/* Nothing changed since: no call. */
	const int sets = f.sets;
	thermal_cdev_update(cdev);
	KTEST_EXPECT_EQ(t, f.sets, sets);

	KTEST_EXPECT_EQ(t, thermal_zone_unbind_cooling_device(tz, -1, cdev), 0);
	KTEST_EXPECT_EQ(t, thermal_zone_unbind_cooling_device(tz, -1, cdev), -ENODEV);
	KTEST_EXPECT_EQ(t, thermal_zone_unbind_cooling_device(tz, 0, cdev), 0);
	thermal_cooling_device_unregister(cdev);
	thermal_zone_device_unregister(tz);
}

/* A zone whose parameters bind any "kt-param" device to trip 1 only. */
int match_param(struct thermal_zone_device *, struct thermal_cooling_device *cdev)
{
	return strcmp(cdev->type, "kt-param") ? 1 : 0;
}

void step_wise_and_parameters(struct ktest *t)
{
	Sensor s = {};
	s.ntrips = 2;
	s.trip_type[0] = THERMAL_TRIP_ACTIVE;
	s.trip_temp[0] = 95000;
	s.trip_type[1] = THERMAL_TRIP_PASSIVE;
	s.trip_temp[1] = 60000;
	s.temp = 30000;
	struct thermal_bind_params tbp = { .cdev = nullptr, .weight = 0, .trip_mask = 0x2, .binding_limits = nullptr,
					   .match = match_param };
	struct thermal_zone_params tzp = {};
	tzp.num_tbps = 1;
	tzp.tbp = &tbp;
	struct thermal_zone_device *tz = make_zone("kt-step", &s, &sensor_ops, &tzp);
	KTEST_ASSERT(t, !IS_ERR(tz));
	KTEST_EXPECT_STREQ(t, tz->governor->name, "step_wise");
	Fan f = { .max = 4, .cur = 0, .sets = 0 };
	struct thermal_cooling_device *cdev = thermal_cooling_device_register("kt-param", &f, &fan_ops);
	KTEST_ASSERT(t, !IS_ERR(cdev));
	KTEST_EXPECT(t, tbp.cdev == cdev);
	KTEST_EXPECT(t, !get_thermal_instance(tz, cdev, 0));
	struct thermal_instance *inst = get_thermal_instance(tz, cdev, 1);
	KTEST_ASSERT(t, inst);

	struct Step {
		int temp;
		unsigned long want_cur;
		int want_passive;
	};
	static constexpr Step steps[] = {
		{ 50000, 0, 0 },  /* below the trip: no target yet */
		{ 61000, 1, 1 },  /* first crossing: one step, a passive instance */
		{ 65000, 2, 1 },  /* rising above */
		{ 70000, 3, 1 },  /* rising above */
		{ 70000, 3, 1 },  /* stable: kept */
		{ 68000, 3, 1 },  /* dropping but still above: kept */
		{ 55000, 2, 1 },  /* dropping below: one step down */
		{ 54000, 1, 1 },
		{ 53000, 0, 1 },
		{ 52000, 0, 0 },  /* at the lower limit: released */
	};
	int i = 0;
	for (const Step &st : steps) {
		s.temp = st.temp;
		thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
		if (f.cur != st.want_cur || tz->passive != st.want_passive)
			ktest_fail(t, __FILE__, __LINE__, "step %d at %d: state %lu passive %d, expected %lu and %d", i,
				   st.temp, f.cur, tz->passive, st.want_cur, st.want_passive);
		i++;
	}
	thermal_cooling_device_unregister(cdev);
	KTEST_EXPECT(t, !tbp.cdev);
	thermal_zone_device_unregister(tz);
}

void fair_share_and_bang_bang(struct ktest *t)
{
	Sensor s = {};
	s.ntrips = 4;
	for (int i = 0; i < 4; i++) {
		s.trip_type[i] = THERMAL_TRIP_ACTIVE;
		s.trip_temp[i] = 40000 + i * 10000;
	}
	s.temp = 20000;
	struct thermal_zone_params tzp = {};
	strscpy(tzp.governor_name, "FAIR_SHARE", sizeof(tzp.governor_name));
	struct thermal_zone_device *tz = make_zone("kt-fair", &s, &sensor_ops, &tzp);
	KTEST_ASSERT(t, !IS_ERR(tz));
	KTEST_EXPECT_STREQ(t, tz->governor->name, "fair_share");
	Fan a = { .max = 10, .cur = 0, .sets = 0 }, b = { .max = 10, .cur = 0, .sets = 0 };
	struct thermal_cooling_device *ca = thermal_cooling_device_register("kt-a", &a, &fan_ops);
	struct thermal_cooling_device *cb = thermal_cooling_device_register("kt-b", &b, &fan_ops);
	KTEST_ASSERT(t, !IS_ERR(ca) && !IS_ERR(cb));
	KTEST_ASSERT(t, thermal_zone_bind_cooling_device(tz, 1, ca, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 1) == 0);
	KTEST_ASSERT(t, thermal_zone_bind_cooling_device(tz, 1, cb, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 3) == 0);
	/* Level 2 of 4 (40 and 50 degrees reached): 25 % and 75 % of 2/4 of 10. */
	s.temp = 55000;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	KTEST_EXPECT_EQ(t, a.cur, 1UL);
	KTEST_EXPECT_EQ(t, b.cur, 3UL);
	/* All weights 0: an even share, 100/2 % of 4/4 of 10. */
	get_thermal_instance(tz, ca, 1)->weight = 0;
	get_thermal_instance(tz, cb, 1)->weight = 0;
	s.temp = 75000;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	KTEST_EXPECT_EQ(t, a.cur, 5UL);
	KTEST_EXPECT_EQ(t, b.cur, 5UL);
	/*
	 * A weight written as -99 is stored as 4294967197: no share may pass
	 * 100 % and no target the maximum (the sum in 32 bits came to 1).
	 */
	get_thermal_instance(tz, ca, 1)->weight = 100;
	get_thermal_instance(tz, cb, 1)->weight = (unsigned int)-99;
	s.temp = 76000;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	KTEST_EXPECT_EQ(t, a.cur, 0UL);
	KTEST_EXPECT_EQ(t, b.cur, 9UL);
	thermal_cooling_device_unregister(cb);
	thermal_cooling_device_unregister(ca);
	thermal_zone_device_unregister(tz);

	/* Bang-bang: on at 60 degrees, off only at 55 or below. */
	Sensor fs = {};
	fs.ntrips = 1;
	fs.trip_type[0] = THERMAL_TRIP_ACTIVE;
	fs.trip_temp[0] = 60000;
	fs.trip_hyst[0] = 5000;
	fs.temp = 20000;
	struct thermal_zone_params bp = {};
	strscpy(bp.governor_name, "bang_bang", sizeof(bp.governor_name));
	tz = make_zone("kt-bang", &fs, &sensor_ops, &bp);
	KTEST_ASSERT(t, !IS_ERR(tz));
	Fan fan = { .max = 1, .cur = 0, .sets = 0 };
	struct thermal_cooling_device *cf = thermal_cooling_device_register("kt-onoff", &fan, &fan_ops);
	KTEST_ASSERT(t, !IS_ERR(cf));
	KTEST_ASSERT(t, thermal_zone_bind_cooling_device(tz, 0, cf, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0) == 0);
	struct Step {
		int temp;
		unsigned long want;
	};
	static constexpr Step steps[] = { { 59999, 0 }, { 60000, 1 }, { 57000, 1 }, { 55001, 1 }, { 55000, 0 },
					  { 59000, 0 } };
	for (const Step &st : steps) {
		fs.temp = st.temp;
		thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
		KTEST_CASE_EQ(t, "bang-bang", fan.cur, st.want);
	}
	/* With a hysteresis of INT_MIN the off point is far above the trip (no wrap below it). */
	fs.trip_hyst[0] = INT_MIN;
	fs.temp = 60000;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	KTEST_CASE_EQ(t, "bang-bang on", fan.cur, 1UL);
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	KTEST_CASE_EQ(t, "bang-bang off at any temperature", fan.cur, 0UL);
	thermal_cooling_device_unregister(cf);
	thermal_zone_device_unregister(tz);
}

void user_program_thermal_sysfs(struct ktest *t)
{
	Sensor s = {};
	s.ntrips = 2;
	s.trip_type[0] = THERMAL_TRIP_ACTIVE;
	s.trip_temp[0] = 80000;
	s.trip_hyst[0] = 1500;
	s.trip_type[1] = THERMAL_TRIP_CRITICAL;
	s.trip_temp[1] = 120000;
	s.temp = 42000;
	struct thermal_zone_params tzp = {};
	tzp.slope = 3;
	struct thermal_zone_device *tz = make_zone("kt-sysfs", &s, &sensor_ops, &tzp, 0x1);
	KTEST_ASSERT(t, !IS_ERR(tz));
	Fan f = { .max = 7, .cur = 2, .sets = 0 };
	struct thermal_cooling_device *cdev = thermal_cooling_device_register("kt-cdev", &f, &fan_ops);
	KTEST_ASSERT(t, !IS_ERR(cdev));
	KTEST_ASSERT(t, thermal_zone_bind_cooling_device(tz, 0, cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 4) == 0);

	char zone[16], dev[16];
	snprintf(zone, sizeof(zone), "%d", tz->id);
	snprintf(dev, sizeof(dev), "%d", cdev->id);
	const char *const args[] = { zone, dev, nullptr };
	static const char *const lines[] = { "thermal_sysfs: zone files", "thermal_sysfs: trips and binding",
					     "thermal_sysfs: cooling device", "thermal_sysfs: passed", nullptr };
	ktest_uprog::check_run(t, { "thermal_sysfs", args, lines });
	KTEST_EXPECT_EQ(t, s.trip_temp[0], 81000);
	KTEST_EXPECT_EQ(t, f.cur, 5UL);
	KTEST_EXPECT_EQ(t, get_thermal_instance(tz, cdev, 0)->weight, 16U);
	KTEST_EXPECT_EQ(t, tzp.slope, -2);
	thermal_cooling_device_unregister(cdev);
	thermal_zone_device_unregister(tz);
}

/*
 * A trip that cannot be read when it is handled is left alone: a hot trip
 * does not reach the driver, step-wise does not throttle its device (the
 * failing read writes a value that would cross the trip).
 */
/* The trips the zone_trip event named for the watched zone. */
struct thermal_zone_device *trip_watched;
int trips_named[THERMAL_MAX_TRIPS];

void name_trip(void *, struct thermal_zone_device *tz, int trip, enum thermal_trip_type)
{
	if (tz == trip_watched && trip >= 0 && trip < THERMAL_MAX_TRIPS)
		trips_named[trip]++;
}

void unreadable_trips_left_alone(struct ktest *t)
{
	Sensor s = {};
	s.ntrips = 2;
	s.trip_type[0] = THERMAL_TRIP_HOT;
	s.trip_temp[0] = 50000;
	s.trip_type[1] = THERMAL_TRIP_ACTIVE;
	s.trip_temp[1] = 50000;
	s.temp = 40000;
	struct thermal_zone_device *tz = make_zone("kt-unreadable", &s, &sensor_ops);
	KTEST_ASSERT(t, !IS_ERR(tz));
	Fan f = { .max = 3, .cur = 0, .sets = 0 };
	struct thermal_cooling_device *cdev = thermal_cooling_device_register("kt-unreadable", &f, &fan_ops);
	KTEST_ASSERT(t, !IS_ERR(cdev));
	KTEST_ASSERT(t, thermal_zone_bind_cooling_device(tz, 1, cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0) == 0);

	s.temp = 60000;
	s.trip_temp_error = -EIO;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	KTEST_EXPECT_EQ(t, s.notified[0], 0);
	KTEST_EXPECT_EQ(t, f.cur, 0UL);
	/* Readable again: both trips are handled. */
	s.trip_temp_error = 0;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	KTEST_EXPECT_EQ(t, s.notified[0], 1);
	KTEST_EXPECT_EQ(t, f.cur, 1UL);
	thermal_cooling_device_unregister(cdev);
	thermal_zone_device_unregister(tz);

	/*
	 * Fair-share: a trip that cannot be read is not reached, and a device
	 * whose maximum cannot be read keeps its target.
	 */
	Sensor fs = {};
	fs.ntrips = 2;
	fs.trip_type[0] = fs.trip_type[1] = THERMAL_TRIP_ACTIVE;
	fs.trip_temp[0] = 50000;
	fs.trip_temp[1] = 70000;
	fs.temp = 40000;
	struct thermal_zone_params tzp = {};
	strscpy(tzp.governor_name, "fair_share", sizeof(tzp.governor_name));
	tz = make_zone("kt-unreadable-fair", &fs, &sensor_ops, &tzp);
	KTEST_ASSERT(t, !IS_ERR(tz));
	Fan g = { .max = 10, .cur = 0, .sets = 0, .max_error = 0 };
	cdev = thermal_cooling_device_register("kt-unreadable-fair", &g, &fan_ops);
	KTEST_ASSERT(t, !IS_ERR(cdev));
	KTEST_ASSERT(t, thermal_zone_bind_cooling_device(tz, 0, cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0) == 0);
	fs.temp = 60000;
	fs.trip_temp_error = -EIO;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	KTEST_EXPECT_EQ(t, g.cur, 0UL);
	fs.trip_temp_error = 0;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	KTEST_EXPECT_EQ(t, g.cur, 5UL); /* level 1 of 2 trips, all of 10 states */
	g.max = 100;
	g.max_error = -EIO;
	fs.temp = 75000;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	KTEST_EXPECT_EQ(t, g.cur, 5UL);
	g.max = 10;
	g.max_error = 0;
	/*
	 * The highest trip reached has a type that cannot be read: it still
	 * counts for the level (all of 10 states at level 2 of 2), but no
	 * event names it with a type never read.
	 */
	trip_watched = tz;
	memset(trips_named, 0, sizeof(trips_named));
	KTEST_ASSERT(t, register_trace_thermal_zone_trip(name_trip, nullptr) == 0);
	fs.trip_type_error[1] = -EIO;
	fs.temp = 76000;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	unregister_trace_thermal_zone_trip(name_trip, nullptr);
	trip_watched = nullptr;
	KTEST_EXPECT_EQ(t, g.cur, 10UL);
	KTEST_EXPECT_EQ(t, trips_named[1], 0);
	thermal_cooling_device_unregister(cdev);
	thermal_zone_device_unregister(tz);
}

/* Whether some instance of the list links the given zone or device (compared as pointers only). */
bool instance_names(struct mutex *lock, struct list_head *list, bool zone_side, const void *other)
{
	struct thermal_instance *pos;
	MutexGuard guard(*lock);
	if (zone_side) {
		list_for_each_entry(pos, list, tz_node)
			if (pos->cdev == other)
				return true;
	} else {
		list_for_each_entry(pos, list, cdev_node)
			if (pos->tz == other)
				return true;
	}
	return false;
}

/*
 * What a zone's "passive" file binds (every "Processor" device, to the
 * pseudo-trip) is undone when that device or the zone goes, though neither
 * the zone's driver nor its parameters know of it.
 */
void forced_passive_bindings_undone(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	Sensor s = {};
	s.ntrips = 1;
	s.trip_type[0] = THERMAL_TRIP_ACTIVE;
	s.trip_temp[0] = 90000;
	s.temp = 30000;
	struct thermal_zone_device *tz = make_zone("kt-forced", &s, &sensor_ops);
	KTEST_ASSERT(t, !IS_ERR(tz));
	char passive[64];
	snprintf(passive, sizeof(passive), "class/thermal/thermal_zone%d/passive", tz->id);
	Fan f = { .max = 2, .cur = 0, .sets = 0 };

	struct thermal_cooling_device *cdev = thermal_cooling_device_register("Processor", &f, &fan_ops);
	KTEST_ASSERT(t, !IS_ERR(cdev));
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(passive, "50000", 5), 5);
	KTEST_EXPECT_EQ(t, tz->passive_delay, 1000);
	KTEST_ASSERT(t, get_thermal_instance(tz, cdev, THERMAL_TRIPS_NONE));
	const void *gone_cdev = cdev;
	thermal_cooling_device_unregister(cdev);
	KTEST_EXPECT(t, !instance_names(&tz->lock, &tz->thermal_instances, true, gone_cdev));

	/* Bound again (off, then on), and now the zone goes first. */
	cdev = thermal_cooling_device_register("Processor", &f, &fan_ops);
	KTEST_ASSERT(t, !IS_ERR(cdev));
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(passive, "0", 1), 1);
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(passive, "50000", 5), 5);
	KTEST_ASSERT(t, get_thermal_instance(tz, cdev, THERMAL_TRIPS_NONE));
	const void *gone_tz = tz;
	thermal_zone_device_unregister(tz);
	KTEST_EXPECT(t, !instance_names(&cdev->lock, &cdev->thermal_instances, false, gone_tz));
	thermal_cooling_device_unregister(cdev);
}

/* A polling read the test holds up, to remove the zone while its polling work runs. */
struct PollGate {
	bool block, inside;
	int calls;
	struct completion go;
};
PollGate gate;

int gated_get_temp(struct thermal_zone_device *tz, int *t)
{
	WRITE_ONCE(gate.calls, READ_ONCE(gate.calls) + 1);
	if (READ_ONCE(gate.block)) {
		ktest_threads::set_done(gate.inside);
		wait_for_completion(&gate.go);
	}
	*t = sensor_of(tz)->temp;
	return 0;
}

struct thermal_zone_device_ops gated_ops = {
	.get_temp = gated_get_temp,
	.get_trip_type = s_trip_type,
	.get_trip_temp = s_trip_temp,
};

/* One call made on a thread of its own, with its end marked. */
struct Job {
	void (*fn)(Job *);
	struct thermal_zone_device *tz;
	struct thermal_cooling_device *cdev;
	bool done;
};

int job_fn(void *arg)
{
	auto *j = static_cast<Job *>(arg);
	j->fn(j);
	ktest_threads::set_done(j->done);
	return ktest_threads::park_until_stopped();
}

/* Runs the job on a thread of its own, which the caller stops with kthread_stop(). */
struct task_struct *start_job(Job *j)
{
	return kthread_run(job_fn, j, "kt_thermal_job");
}

/* Removing a zone waits for an update its polling work is running, and nothing polls it afterwards. */
void unregister_waits_for_polling(struct ktest *t)
{
	Sensor s = {};
	s.ntrips = 1;
	s.trip_type[0] = THERMAL_TRIP_ACTIVE;
	s.trip_temp[0] = 90000;
	s.temp = 30000;
	gate = {};
	init_completion(&gate.go);
	struct thermal_zone_device *tz = thermal_zone_device_register("kt-poll", 1, 0, &s, &gated_ops, nullptr, 0, 10);
	KTEST_ASSERT(t, !IS_ERR(tz));
	WRITE_ONCE(gate.block, true);
	KTEST_ASSERT(t, ktest_threads::yield_until([] { return ktest_threads::is_done(gate.inside); }));

	Job u = { [](Job *j) { thermal_zone_device_unregister(j->tz); }, tz, nullptr, false };
	struct task_struct *k = start_job(&u);
	KTEST_ASSERT(t, !IS_ERR(k));
	msleep(50);
	KTEST_EXPECT(t, !ktest_threads::is_done(u.done));
	WRITE_ONCE(gate.block, false);
	complete(&gate.go);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(u.done); }));
	kthread_stop(k);
	const int calls = READ_ONCE(gate.calls);
	msleep(50);
	KTEST_EXPECT_EQ(t, READ_ONCE(gate.calls), calls);
}

/* A device whose max_state read the test holds up, inside the fair-share governor's walk. */
PollGate fan_gate;

int gated_max(struct thermal_cooling_device *c, unsigned long *s)
{
	if (READ_ONCE(fan_gate.block)) {
		ktest_threads::set_done(fan_gate.inside);
		wait_for_completion(&fan_gate.go);
	}
	*s = static_cast<Fan *>(c->devdata)->max;
	return 0;
}

constinit const struct thermal_cooling_device_ops gated_fan_ops = {
	.get_max_state = gated_max,
	.get_cur_state = f_cur,
	.set_cur_state = f_set,
};

/* An instance unbound while fair-share walks the zone's instances waits for the walk (it is freed). */
void fair_share_walk_excludes_unbinding(struct ktest *t)
{
	Sensor s = {};
	s.ntrips = 1;
	s.trip_type[0] = THERMAL_TRIP_ACTIVE;
	s.trip_temp[0] = 50000;
	s.temp = 30000;
	struct thermal_zone_params tzp = {};
	strscpy(tzp.governor_name, "fair_share", sizeof(tzp.governor_name));
	struct thermal_zone_device *tz = make_zone("kt-fair-walk", &s, &sensor_ops, &tzp);
	KTEST_ASSERT(t, !IS_ERR(tz));
	Fan f = { .max = 4, .cur = 0, .sets = 0, .max_error = 0 };
	struct thermal_cooling_device *cdev = thermal_cooling_device_register("kt-gated", &f, &gated_fan_ops);
	KTEST_ASSERT(t, !IS_ERR(cdev));
	KTEST_ASSERT(t, thermal_zone_bind_cooling_device(tz, 0, cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0) == 0);

	fan_gate = {};
	init_completion(&fan_gate.go);
	WRITE_ONCE(fan_gate.block, true);
	s.temp = 60000;
	Job update = { [](Job *j) { thermal_zone_device_update(j->tz, THERMAL_EVENT_UNSPECIFIED); }, tz, cdev, false };
	struct task_struct *ku = start_job(&update);
	KTEST_ASSERT(t, !IS_ERR(ku));
	KTEST_ASSERT(t, ktest_threads::yield_until([] { return ktest_threads::is_done(fan_gate.inside); }));
	Job unbind = { [](Job *j) { thermal_zone_unbind_cooling_device(j->tz, 0, j->cdev); }, tz, cdev, false };
	struct task_struct *kb = start_job(&unbind);
	KTEST_ASSERT(t, !IS_ERR(kb));
	msleep(50);
	KTEST_EXPECT(t, !ktest_threads::is_done(unbind.done));
	WRITE_ONCE(fan_gate.block, false);
	complete(&fan_gate.go);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] {
			     return ktest_threads::is_done(update.done) && ktest_threads::is_done(unbind.done);
		     }));
	kthread_stop(ku);
	kthread_stop(kb);
	KTEST_EXPECT(t, !get_thermal_instance(tz, cdev, 0));
	thermal_cooling_device_unregister(cdev);
	thermal_zone_device_unregister(tz);
}

/*
 * A trip written through the zone's own file while the zone is still
 * registering (here from the critical-temperature read its hwmon mirror
 * makes, after the files exist), as user space may at that moment: the
 * update it runs arms the polling, which must already be set up.
 */
struct EarlyWrite {
	bool tried, work_ready;
	ssize_t written;
	int reads;
};
EarlyWrite early;

int early_get_temp(struct thermal_zone_device *tz, int *t)
{
	WRITE_ONCE(early.reads, READ_ONCE(early.reads) + 1);
	*t = sensor_of(tz)->temp;
	return 0;
}

int early_crit(struct thermal_zone_device *tz, int *t)
{
	if (!early.tried) {
		early.tried = true;
		early.work_ready = tz->poll_queue.work.func != nullptr;
		/* Written only where it is safe, so that the test reports the fault rather than corrupting timers. */
		if (early.work_ready) {
			char path[64];
			snprintf(path, sizeof(path), "class/thermal/thermal_zone%d/trip_point_0_temp", tz->id);
			early.written = ktest_sysfs::write_at(path, "81000", 5);
		}
	}
	*t = 120000;
	return 0;
}

struct thermal_zone_device_ops early_ops = {
	.get_temp = early_get_temp,
	.get_trip_type = s_trip_type,
	.get_trip_temp = s_trip_temp,
	.set_trip_temp = s_set_trip_temp,
	.get_crit_temp = early_crit,
};

void files_written_while_registering(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	Sensor s = {};
	s.ntrips = 1;
	s.trip_type[0] = THERMAL_TRIP_ACTIVE;
	s.trip_temp[0] = 80000;
	s.temp = 30000;
	early = {};
	struct thermal_zone_device *tz = thermal_zone_device_register("kt-early", 1, 0x1, &s, &early_ops, nullptr, 0, 20);
	KTEST_ASSERT(t, !IS_ERR(tz));
	KTEST_EXPECT(t, early.work_ready);
	KTEST_EXPECT_EQ(t, early.written, 5);
	KTEST_EXPECT_EQ(t, s.trip_temp[0], 81000);
	/* And the zone polls. */
	const int reads = READ_ONCE(early.reads);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] {
			     msleep(5);
			     return READ_ONCE(early.reads) > reads + 1;
		     }));
	thermal_zone_device_unregister(tz);
}

} // namespace

KTEST_SUITE(thermal, KTEST_CASE(registration_refusals), KTEST_CASE(trips_handled), KTEST_CASE(lookups_by_name),
	    KTEST_CASE(bindings_and_targets), KTEST_CASE(step_wise_and_parameters),
	    KTEST_CASE(fair_share_and_bang_bang), KTEST_CASE(user_program_thermal_sysfs),
	    KTEST_CASE(unreadable_trips_left_alone), KTEST_CASE(forced_passive_bindings_undone),
	    KTEST_CASE(unregister_waits_for_polling), KTEST_CASE(fair_share_walk_excludes_unbinding),
	    KTEST_CASE(files_written_while_registering));
