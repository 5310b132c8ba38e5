/*
 * Thermal zones (temperature sensors with trip points), cooling devices
 * bound to their trips, and the governors that choose cooling states.
 * Temperatures are millidegrees Celsius.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/device.h>
#include <varno/idr.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/workqueue.h>

/* Sensor drivers, cooling drivers and governors meet here through tables of callbacks. A driver
   passes its table and a private devdata pointer to a register function and gets back the zone or
   cooling device that the other calls take. Binding ties a cooling device to one trip of a zone
   within a range of states. The zone holds the temperatures, the trip bookkeeping and the chosen
   governor, whose throttle callback works on one zone and one trip. Zones and cooling devices have
   a mutex each. */
#define THERMAL_NAME_LENGTH	20
/* A mask with one bit per trip needs only bits 0 to 11, so it fits the int masks used here. */
#define THERMAL_MAX_TRIPS	12
/* A limit that is no limit: 0 as lower, the device's maximum as upper. */
#define THERMAL_NO_LIMIT	((u32)~0)
/* An instance without a target state. */
#define THERMAL_NO_TARGET	(~0UL)
/* Not read yet. */
#define THERMAL_TEMP_INVALID	-274000

/* Drivers report these values through get_trip_type and receive them in notify, so inserting one
   in the middle renumbers those after it for both sides. */
enum thermal_trip_type {
	THERMAL_TRIP_ACTIVE = 0,
	THERMAL_TRIP_PASSIVE,
	THERMAL_TRIP_HOT,
	THERMAL_TRIP_CRITICAL,
};

enum thermal_device_mode {
	THERMAL_DEVICE_DISABLED = 0,
	THERMAL_DEVICE_ENABLED,
};

enum thermal_trend {
	THERMAL_TREND_STABLE,
	THERMAL_TREND_RAISING,
	THERMAL_TREND_DROPPING,
	THERMAL_TREND_RAISE_FULL,
	THERMAL_TREND_DROP_FULL,
};

enum thermal_notify_event {
	THERMAL_EVENT_UNSPECIFIED,
	THERMAL_EVENT_TEMP_SAMPLE,
	THERMAL_TRIP_VIOLATED,
	THERMAL_TRIP_CHANGED,
	THERMAL_DEVICE_DOWN,
	THERMAL_DEVICE_UP,
	THERMAL_DEVICE_POWER_CAPABILITY_CHANGED,
};

/* Events of the "thermal_event" generic-netlink family. */
enum events {
	THERMAL_AUX0,
	THERMAL_AUX1,
	THERMAL_CRITICAL,
	THERMAL_DEV_FAULT,
};

/* The callback tables below take pointers to both types before either is defined. */
struct thermal_zone_device;
struct thermal_cooling_device;

/* Getters return a status and store the result through the last pointer, since a negative
   temperature could not be told from an error code. Where a callback takes two ints by value, as
   set_trip_temp does with trip and temperature, the compiler cannot catch a swap. */
struct thermal_zone_device_ops {
	int (*bind)(struct thermal_zone_device *, struct thermal_cooling_device *);
	int (*unbind)(struct thermal_zone_device *, struct thermal_cooling_device *);
	int (*get_temp)(struct thermal_zone_device *, int *);
	int (*set_trips)(struct thermal_zone_device *, int, int);
	int (*get_mode)(struct thermal_zone_device *, enum thermal_device_mode *);
	int (*set_mode)(struct thermal_zone_device *, enum thermal_device_mode);
	int (*get_trip_type)(struct thermal_zone_device *, int, enum thermal_trip_type *);
	int (*get_trip_temp)(struct thermal_zone_device *, int, int *);
	int (*set_trip_temp)(struct thermal_zone_device *, int, int);
	int (*get_trip_hyst)(struct thermal_zone_device *, int, int *);
	int (*set_trip_hyst)(struct thermal_zone_device *, int, int);
	int (*get_crit_temp)(struct thermal_zone_device *, int *);
	int (*set_emul_temp)(struct thermal_zone_device *, int);
	int (*get_trend)(struct thermal_zone_device *, int, enum thermal_trend *);
	int (*notify)(struct thermal_zone_device *, int, enum thermal_trip_type);
};

struct thermal_cooling_device_ops {
	int (*get_max_state)(struct thermal_cooling_device *, unsigned long *);
	int (*get_cur_state)(struct thermal_cooling_device *, unsigned long *);
	int (*set_cur_state)(struct thermal_cooling_device *, unsigned long);
	int (*get_requested_power)(struct thermal_cooling_device *, struct thermal_zone_device *, u32 *);
	/* The state goes in by value and the power comes back through the pointer; power2state is the
	   reverse. Both also take the zone, so the answer may depend on it. */
	int (*state2power)(struct thermal_cooling_device *, struct thermal_zone_device *, unsigned long, u32 *);
	int (*power2state)(struct thermal_cooling_device *, struct thermal_zone_device *, u32, unsigned long *);
};

struct thermal_cooling_device {
	int id;
	char type[THERMAL_NAME_LENGTH];
	/* Embedded and reference counted, so the memory around it must last until the final reference
	   is dropped. */
	struct device device;
	struct device_node *np;
	void *devdata;
	const struct thermal_cooling_device_ops *ops;
	bool updated; /* false while some instance target changed since the last update */
	struct mutex lock;
	struct list_head thermal_instances;
	struct list_head node;
};

/* Keeping the name buffer beside the attribute lets a name built for one trip live exactly as long
   as the attribute. */
struct thermal_attr {
	struct device_attribute attr;
	char name[THERMAL_NAME_LENGTH];
};

/* A cooling device to bind through a zone's parameters. */
struct thermal_bind_params {
	struct thermal_cooling_device *cdev;
	int weight;
	int trip_mask;
	/* Trip n uses entries 2n and 2n+1: for trip 2, entry 4 is the lower limit and entry 5 the
	   upper. */
	unsigned long *binding_limits; /* lower, upper per trip */
	int (*match)(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev);
};

struct thermal_zone_params {
	char governor_name[THERMAL_NAME_LENGTH];
	bool no_hwmon;
	int num_tbps;
	/* Points to num_tbps entries; the two must change together. */
	struct thermal_bind_params *tbp;
	u32 sustainable_power;
	s32 k_po;
	s32 k_pu;
	s32 k_i;
	s32 k_d;
	s32 integral_cutoff;
	int slope;
	int offset;
};

struct thermal_governor;

struct thermal_zone_device {
	int id;
	char type[THERMAL_NAME_LENGTH];
	struct device device;
	struct thermal_attr *trip_temp_attrs;
	struct thermal_attr *trip_type_attrs;
	struct thermal_attr *trip_hyst_attrs;
	void *devdata;
	int trips;
	unsigned long trips_disabled;
	int passive_delay;
	int polling_delay;
	/* A reading of 25 degrees is stored as 25000. THERMAL_TEMP_INVALID cannot clash with a real
	   one, as -274000 lies below absolute zero, -273150. */
	int temperature;
	int last_temperature;
	int emul_temperature;
	int passive;
	int prev_low_trip;
	int prev_high_trip;
	unsigned int forced_passive;
	/* Atomic, so it can be changed or tested without holding the zone's lock. */
	atomic_t need_update;
	struct thermal_zone_device_ops *ops;
	struct thermal_zone_params *tzp;
	struct thermal_governor *governor;
	/* Untyped, so its layout is known only to the governor that set it; another governor must not
	   inherit it. */
	void *governor_data;
	struct list_head thermal_instances;
	struct idr idr;
	struct mutex lock;
	struct list_head node;
	/* Part of the zone itself, so pending work must be cancelled before the zone is freed. */
	struct delayed_work poll_queue;
	/* The throttle callback gets only a zone and a trip, so a governor can learn the reason for an
	   update here. */
	enum thermal_notify_event notify_event;
};

struct thermal_governor {
	char name[THERMAL_NAME_LENGTH];
	int (*bind_to_tz)(struct thermal_zone_device *tz);
	void (*unbind_from_tz)(struct thermal_zone_device *tz);
	int (*throttle)(struct thermal_zone_device *tz, int trip);
	/* The link sits inside the governor, so the structure must stay in place while it is
	   registered. */
	struct list_head governor_list;
};

extern "C" {
struct thermal_zone_device *thermal_zone_device_register(const char *type, int trips, int mask, void *devdata,
							 struct thermal_zone_device_ops *ops,
							 struct thermal_zone_params *tzp, int passive_delay,
							 int polling_delay);
void thermal_zone_device_unregister(struct thermal_zone_device *tz);
void thermal_zone_device_update(struct thermal_zone_device *tz, enum thermal_notify_event event);
void thermal_notify_framework(struct thermal_zone_device *tz, int trip);
int thermal_zone_get_temp(struct thermal_zone_device *tz, int *temp);
struct thermal_zone_device *thermal_zone_get_zone_by_name(const char *name);
int thermal_zone_get_slope(struct thermal_zone_device *tz);
int thermal_zone_get_offset(struct thermal_zone_device *tz);
int thermal_generate_netlink_event(struct thermal_zone_device *tz, enum events event);
enum thermal_trend get_tz_trend(struct thermal_zone_device *tz, int trip);

struct thermal_cooling_device *thermal_cooling_device_register(const char *type, void *devdata,
							       const struct thermal_cooling_device_ops *ops);
struct thermal_cooling_device *thermal_of_cooling_device_register(struct device_node *np, const char *type,
								  void *devdata,
								  const struct thermal_cooling_device_ops *ops);
void thermal_cooling_device_unregister(struct thermal_cooling_device *cdev);
/* The upper limit comes before the lower, the opposite of binding_limits, and a swap compiles
   silently. Pass THERMAL_NO_LIMIT for an open end, not ~0UL: with 64-bit longs the two differ, the
   first being 4294967295. */
int thermal_zone_bind_cooling_device(struct thermal_zone_device *tz, int trip, struct thermal_cooling_device *cdev,
				     unsigned long upper, unsigned long lower, unsigned int weight);
int thermal_zone_unbind_cooling_device(struct thermal_zone_device *tz, int trip,
				       struct thermal_cooling_device *cdev);
void thermal_cdev_update(struct thermal_cooling_device *cdev);
int power_actor_get_max_power(struct thermal_cooling_device *cdev, struct thermal_zone_device *tz, u32 *max_power);
int power_actor_get_min_power(struct thermal_cooling_device *cdev, struct thermal_zone_device *tz, u32 *min_power);

int thermal_register_governor(struct thermal_governor *governor);
void thermal_unregister_governor(struct thermal_governor *governor);
}
