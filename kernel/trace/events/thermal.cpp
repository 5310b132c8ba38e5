/*
 * Trace events of the thermal core (system "thermal"): a zone's new
 * temperature, a trip point reached, a cooling device set; and the power
 * of CPU and device cooling. The CPU classes record the CPUs as a bitmask
 * as long as the possible CPUs need, in whole words, and the loads as an
 * array of 32-bit values.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_thermal.h>
#include <varno/cpumask.h>
#include <varno/devfreq.h>
#include <varno/thermal.h>

namespace {

const char THERMAL[] = "thermal";

struct trace_event_raw_thermal_temperature {
	struct trace_entry ent;
	u32 __data_loc_thermal_zone;
	int id;
	int temp_prev;
	int temp;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_thermal_temperature) == 32);

u32 size_thermal_temperature(struct thermal_zone_device *tz) { return trace_dyn_strlen(tz->type); }
void fill_thermal_temperature(trace_event_raw_thermal_temperature *e, trace_dyn_writer &w,
			      struct thermal_zone_device *tz)
{
	w.string(e->__data_loc_thermal_zone, tz->type);
	e->id = tz->id;
	e->temp_prev = tz->last_temperature;
	e->temp = tz->temperature;
}
void output_thermal_temperature(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_thermal_temperature>(ent);
	trace_seq_printf(s, "thermal_zone=%s id=%d temp_prev=%d temp=%d\n", trace_event_str(e, e->__data_loc_thermal_zone),
			 e->id, e->temp_prev, e->temp);
}
const struct ftrace_event_field thermal_temperature_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_thermal_temperature, "char", thermal_zone, 1),
	TRACE_FIELD(trace_event_raw_thermal_temperature, "int", id, 1),
	TRACE_FIELD(trace_event_raw_thermal_temperature, "int", temp_prev, 1),
	TRACE_FIELD(trace_event_raw_thermal_temperature, "int", temp, 1),
};
const char print_fmt_thermal_temperature[] =
	"\"thermal_zone=%s id=%d temp_prev=%d temp=%d\", __get_str(thermal_zone), REC->id, REC->temp_prev, REC->temp";

struct trace_event_raw_thermal_zone_trip {
	struct trace_entry ent;
	u32 __data_loc_thermal_zone;
	int id;
	int trip;
	enum thermal_trip_type trip_type;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_thermal_zone_trip) == 32);

u32 size_thermal_zone_trip(struct thermal_zone_device *tz, int trip, enum thermal_trip_type type)
{
	return trace_dyn_strlen(tz->type);
}
void fill_thermal_zone_trip(trace_event_raw_thermal_zone_trip *e, trace_dyn_writer &w, struct thermal_zone_device *tz,
			    int trip, enum thermal_trip_type type)
{
	w.string(e->__data_loc_thermal_zone, tz->type);
	e->id = tz->id;
	e->trip = trip;
	e->trip_type = type;
}
void output_thermal_zone_trip(struct trace_seq *s, struct trace_entry *ent)
{
	static const trace_symbol trip_types[] = {
		{ THERMAL_TRIP_CRITICAL, "CRITICAL" },
		{ THERMAL_TRIP_HOT, "HOT" },
		{ THERMAL_TRIP_PASSIVE, "PASSIVE" },
		{ THERMAL_TRIP_ACTIVE, "ACTIVE" },
	};
	auto *e = trace_event_rec<trace_event_raw_thermal_zone_trip>(ent);
	trace_symbol_buf buf;
	trace_seq_printf(s, "thermal_zone=%s id=%d trip=%d trip_type=%s\n",
			 trace_event_str(e, e->__data_loc_thermal_zone), e->id, e->trip,
			 trace_symbol_name((unsigned long)(unsigned int)e->trip_type, trip_types, buf));
}
const struct ftrace_event_field thermal_zone_trip_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_thermal_zone_trip, "char", thermal_zone, 1),
	TRACE_FIELD(trace_event_raw_thermal_zone_trip, "int", id, 1),
	TRACE_FIELD(trace_event_raw_thermal_zone_trip, "int", trip, 1),
	TRACE_FIELD(trace_event_raw_thermal_zone_trip, "enum thermal_trip_type", trip_type, 0),
};
char print_fmt_thermal_zone_trip[] =
	"\"thermal_zone=%s id=%d trip=%d trip_type=%s\", __get_str(thermal_zone), REC->id, REC->trip, "
	"__print_symbolic(REC->trip_type, { THERMAL_TRIP_CRITICAL, \"CRITICAL\"}, { THERMAL_TRIP_HOT, \"HOT\"}, "
	"{ THERMAL_TRIP_PASSIVE, \"PASSIVE\"}, { THERMAL_TRIP_ACTIVE, \"ACTIVE\"})";

struct trace_event_raw_cdev_update {
	struct trace_entry ent;
	u32 __data_loc_type;
	unsigned long target;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_cdev_update) == 32);

u32 size_cdev_update(struct thermal_cooling_device *cdev, unsigned long target) { return trace_dyn_strlen(cdev->type); }
void fill_cdev_update(trace_event_raw_cdev_update *e, trace_dyn_writer &w, struct thermal_cooling_device *cdev,
		      unsigned long target)
{
	w.string(e->__data_loc_type, cdev->type);
	e->target = target;
}
void output_cdev_update(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_cdev_update>(ent);
	trace_seq_printf(s, "type=%s target=%lu\n", trace_event_str(e, e->__data_loc_type), e->target);
}
const struct ftrace_event_field cdev_update_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_cdev_update, "char", type, 1),
	TRACE_FIELD(trace_event_raw_cdev_update, "unsigned long", target, 0),
};
const char print_fmt_cdev_update[] = "\"type=%s target=%lu\", __get_str(type), REC->target";

/* The bytes of a CPU bitmask field: the possible CPUs' bits, in whole words. */
u32 cpumask_bytes()
{
	const u32 n = num_possible_cpus();
	return ((n + 7) / 8 + 7) / 8 * 8;
}

struct trace_event_raw_thermal_power_cpu_get_power {
	struct trace_entry ent;
	u32 __data_loc_cpumask;
	unsigned long freq;
	u32 __data_loc_load;
	size_t load_len;
	u32 dynamic_power;
	u32 static_power;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_thermal_power_cpu_get_power) == 56 &&
	      __builtin_offsetof(trace_event_raw_thermal_power_cpu_get_power, load_len) == 40);

u32 size_thermal_power_cpu_get_power(const struct cpumask *cpus, unsigned long freq, u32 *load, size_t load_len,
				     u32 dynamic_power, u32 static_power)
{
	return cpumask_bytes() + (u32)(load_len * sizeof(u32));
}
void fill_thermal_power_cpu_get_power(trace_event_raw_thermal_power_cpu_get_power *e, trace_dyn_writer &w,
				      const struct cpumask *cpus, unsigned long freq, u32 *load, size_t load_len,
				      u32 dynamic_power, u32 static_power)
{
	w.bytes(e->__data_loc_cpumask, cpumask_bits(cpus), cpumask_bytes());
	e->freq = freq;
	w.bytes(e->__data_loc_load, load, (u32)(load_len * sizeof(u32)));
	e->load_len = load_len;
	e->dynamic_power = dynamic_power;
	e->static_power = static_power;
}
void output_thermal_power_cpu_get_power(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_thermal_power_cpu_get_power>(ent);
	trace_seq_puts(s, "cpus=");
	trace_event_put_bitmask(s, e, e->__data_loc_cpumask);
	trace_seq_printf(s, " freq=%lu load={", e->freq);
	trace_event_put_array(s, e, e->__data_loc_load, (int)(u32)e->load_len, sizeof(u32));
	trace_seq_printf(s, "} dynamic_power=%d static_power=%d\n", (int)e->dynamic_power, (int)e->static_power);
}
const struct ftrace_event_field thermal_power_cpu_get_power_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_thermal_power_cpu_get_power, "unsigned long", cpumask, 0),
	TRACE_FIELD(trace_event_raw_thermal_power_cpu_get_power, "unsigned long", freq, 0),
	TRACE_FIELD_DYN(trace_event_raw_thermal_power_cpu_get_power, "u32", load, 0),
	TRACE_FIELD(trace_event_raw_thermal_power_cpu_get_power, "size_t", load_len, 0),
	TRACE_FIELD(trace_event_raw_thermal_power_cpu_get_power, "u32", dynamic_power, 0),
	TRACE_FIELD(trace_event_raw_thermal_power_cpu_get_power, "u32", static_power, 0),
};
const char print_fmt_thermal_power_cpu_get_power[] =
	"\"cpus=%s freq=%lu load={%s} dynamic_power=%d static_power=%d\", __get_bitmask(cpumask), REC->freq, "
	"__print_array(__get_dynamic_array(load), REC->load_len, 4), REC->dynamic_power, REC->static_power";

struct trace_event_raw_thermal_power_cpu_limit {
	struct trace_entry ent;
	u32 __data_loc_cpumask;
	unsigned int freq;
	unsigned long cdev_state;
	u32 power;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_thermal_power_cpu_limit) == 40 &&
	      __builtin_offsetof(trace_event_raw_thermal_power_cpu_limit, __data) == 36);

u32 size_thermal_power_cpu_limit(const struct cpumask *cpus, unsigned int freq, unsigned long cdev_state, u32 power)
{
	return cpumask_bytes();
}
void fill_thermal_power_cpu_limit(trace_event_raw_thermal_power_cpu_limit *e, trace_dyn_writer &w,
				  const struct cpumask *cpus, unsigned int freq, unsigned long cdev_state, u32 power)
{
	w.bytes(e->__data_loc_cpumask, cpumask_bits(cpus), cpumask_bytes());
	e->freq = freq;
	e->cdev_state = cdev_state;
	e->power = power;
}
void output_thermal_power_cpu_limit(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_thermal_power_cpu_limit>(ent);
	trace_seq_puts(s, "cpus=");
	trace_event_put_bitmask(s, e, e->__data_loc_cpumask);
	trace_seq_printf(s, " freq=%u cdev_state=%lu power=%u\n", e->freq, e->cdev_state, e->power);
}
const struct ftrace_event_field thermal_power_cpu_limit_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_thermal_power_cpu_limit, "unsigned long", cpumask, 0),
	TRACE_FIELD(trace_event_raw_thermal_power_cpu_limit, "unsigned int", freq, 0),
	TRACE_FIELD(trace_event_raw_thermal_power_cpu_limit, "unsigned long", cdev_state, 0),
	TRACE_FIELD(trace_event_raw_thermal_power_cpu_limit, "u32", power, 0),
};
const char print_fmt_thermal_power_cpu_limit[] =
	"\"cpus=%s freq=%u cdev_state=%lu power=%u\", __get_bitmask(cpumask), REC->freq, REC->cdev_state, REC->power";

struct trace_event_raw_thermal_power_devfreq_get_power {
	struct trace_entry ent;
	u32 __data_loc_type;
	unsigned long freq;
	u32 load;
	u32 dynamic_power;
	u32 static_power;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_thermal_power_devfreq_get_power) == 48 &&
	      __builtin_offsetof(trace_event_raw_thermal_power_devfreq_get_power, __data) == 44);

u32 size_thermal_power_devfreq_get_power(struct thermal_cooling_device *cdev, struct devfreq_dev_status *status,
					 unsigned long freq, u32 dynamic_power, u32 static_power)
{
	return trace_dyn_strlen(cdev->type);
}
void fill_thermal_power_devfreq_get_power(trace_event_raw_thermal_power_devfreq_get_power *e, trace_dyn_writer &w,
					  struct thermal_cooling_device *cdev, struct devfreq_dev_status *status,
					  unsigned long freq, u32 dynamic_power, u32 static_power)
{
	w.string(e->__data_loc_type, cdev->type);
	e->freq = freq;
	/* A status without elapsed time has no load. */
	e->load = status->total_time ? (u32)((u64)status->busy_time * 100 / status->total_time) : 0;
	e->dynamic_power = dynamic_power;
	e->static_power = static_power;
}
void output_thermal_power_devfreq_get_power(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_thermal_power_devfreq_get_power>(ent);
	trace_seq_printf(s, "type=%s freq=%lu load=%u dynamic_power=%u static_power=%u\n",
			 trace_event_str(e, e->__data_loc_type), e->freq, e->load, e->dynamic_power, e->static_power);
}
const struct ftrace_event_field thermal_power_devfreq_get_power_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_thermal_power_devfreq_get_power, "char", type, 1),
	TRACE_FIELD(trace_event_raw_thermal_power_devfreq_get_power, "unsigned long", freq, 0),
	TRACE_FIELD(trace_event_raw_thermal_power_devfreq_get_power, "u32", load, 0),
	TRACE_FIELD(trace_event_raw_thermal_power_devfreq_get_power, "u32", dynamic_power, 0),
	TRACE_FIELD(trace_event_raw_thermal_power_devfreq_get_power, "u32", static_power, 0),
};
const char print_fmt_thermal_power_devfreq_get_power[] =
	"\"type=%s freq=%lu load=%u dynamic_power=%u static_power=%u\", __get_str(type), REC->freq, REC->load, "
	"REC->dynamic_power, REC->static_power";

struct trace_event_raw_thermal_power_devfreq_limit {
	struct trace_entry ent;
	u32 __data_loc_type;
	unsigned int freq;
	unsigned long cdev_state;
	u32 power;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_thermal_power_devfreq_limit) == 40);

u32 size_thermal_power_devfreq_limit(struct thermal_cooling_device *cdev, unsigned long freq,
				     unsigned long cdev_state, u32 power)
{
	return trace_dyn_strlen(cdev->type);
}
void fill_thermal_power_devfreq_limit(trace_event_raw_thermal_power_devfreq_limit *e, trace_dyn_writer &w,
				      struct thermal_cooling_device *cdev, unsigned long freq, unsigned long cdev_state,
				      u32 power)
{
	w.string(e->__data_loc_type, cdev->type);
	e->freq = (unsigned int)freq;
	e->cdev_state = cdev_state;
	e->power = power;
}
void output_thermal_power_devfreq_limit(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_thermal_power_devfreq_limit>(ent);
	trace_seq_printf(s, "type=%s freq=%u cdev_state=%lu power=%u\n", trace_event_str(e, e->__data_loc_type), e->freq,
			 e->cdev_state, e->power);
}
const struct ftrace_event_field thermal_power_devfreq_limit_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_thermal_power_devfreq_limit, "char", type, 1),
	TRACE_FIELD(trace_event_raw_thermal_power_devfreq_limit, "unsigned int", freq, 0),
	TRACE_FIELD(trace_event_raw_thermal_power_devfreq_limit, "unsigned long", cdev_state, 0),
	TRACE_FIELD(trace_event_raw_thermal_power_devfreq_limit, "u32", power, 0),
};
const char print_fmt_thermal_power_devfreq_limit[] =
	"\"type=%s freq=%u cdev_state=%lu power=%u\", __get_str(type), REC->freq, REC->cdev_state, REC->power";

struct trace_enum_map thermal_maps[] = {
	{ THERMAL, "THERMAL_TRIP_ACTIVE", THERMAL_TRIP_ACTIVE },
	{ THERMAL, "THERMAL_TRIP_PASSIVE", THERMAL_TRIP_PASSIVE },
	{ THERMAL, "THERMAL_TRIP_HOT", THERMAL_TRIP_HOT },
	{ THERMAL, "THERMAL_TRIP_CRITICAL", THERMAL_TRIP_CRITICAL },
};

} // namespace

TRACE_EVENT_CLASS_DYN(THERMAL, thermal_temperature);
TRACE_EVENT_DEFINE(thermal_temperature, thermal_temperature);
TRACE_EVENT_CLASS_DYN(THERMAL, thermal_zone_trip);
TRACE_EVENT_DEFINE(thermal_zone_trip, thermal_zone_trip);
TRACE_EVENT_CLASS_DYN(THERMAL, cdev_update);
TRACE_EVENT_DEFINE(cdev_update, cdev_update);
TRACE_EVENT_CLASS_DYN(THERMAL, thermal_power_cpu_get_power);
TRACE_EVENT_DEFINE(thermal_power_cpu_get_power, thermal_power_cpu_get_power);
TRACE_EVENT_CLASS_DYN(THERMAL, thermal_power_cpu_limit);
TRACE_EVENT_DEFINE(thermal_power_cpu_limit, thermal_power_cpu_limit);
TRACE_EVENT_CLASS_DYN(THERMAL, thermal_power_devfreq_get_power);
TRACE_EVENT_DEFINE(thermal_power_devfreq_get_power, thermal_power_devfreq_get_power);
TRACE_EVENT_CLASS_DYN(THERMAL, thermal_power_devfreq_limit);
TRACE_EVENT_DEFINE(thermal_power_devfreq_limit, thermal_power_devfreq_limit);
TRACE_ENUM_MAPS(thermal_maps);
