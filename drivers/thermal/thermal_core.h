/* What the thermal core's files and its governors share. */
#pragma once
#include <varno/thermal.h>

/* One binding of a cooling device to one trip of one zone. */
struct thermal_instance {
	int id;
	char name[THERMAL_NAME_LENGTH];
	struct thermal_zone_device *tz;
	struct thermal_cooling_device *cdev;
	int trip; /* -1: the pseudo-trip of forced passive cooling */
	/* Cleared for all of a zone's instances by thermal_zone_device_reset(), at registration and
	   after wake-up. */
	bool initialized;
	unsigned long upper;
	unsigned long lower;
	unsigned long target;
	char attr_name[THERMAL_NAME_LENGTH];
	struct device_attribute attr;
	char weight_attr_name[THERMAL_NAME_LENGTH];
	struct device_attribute weight_attr;
	/* Links the instance into its zone's thermal_instances list. */
	struct list_head tz_node;
	struct list_head cdev_node;
	unsigned int weight;
};

/* Passed in place of a trip index for bindings that belong to no real trip. Unregistering a zone
   uses it to undo what the "passive" file bound. It must never be used as an index or a bit
   number. */
#define THERMAL_TRIPS_NONE (-1)

extern struct list_head thermal_tz_list;
extern struct list_head thermal_cdev_list;
extern struct list_head thermal_governor_list;
extern struct mutex thermal_list_lock;
extern struct mutex thermal_governor_lock;
extern struct mutex thermal_idr_lock;
extern struct idr thermal_tz_idr;
extern struct idr thermal_cdev_idr;
extern struct class_ thermal_class;

/* Call with thermal_governor_lock held. */
int thermal_set_governor(struct thermal_zone_device *tz, struct thermal_governor *new_gov);
/* Call with thermal_governor_lock held. Null means an unknown name, whereas an empty name gives
   the default governor. */
struct thermal_governor *__find_governor(const char *name);
struct thermal_governor *thermal_default_governor(void);
/* Returns 0 or a negative errno; pass a null lock only if access to the idr is already serialised. */
int get_idr(struct idr *idr, struct mutex *lock, int *id);
void release_idr(struct idr *idr, struct mutex *lock, int id);
void thermal_zone_device_set_polling(struct thermal_zone_device *tz, int delay);
/* Takes the zone's lock itself, so call it without that lock. */
void thermal_zone_set_trips(struct thermal_zone_device *tz);
bool thermal_cdev_listed(struct thermal_cooling_device *cdev);
/* Call with thermal_list_lock held. */
bool thermal_zone_listed(struct thermal_zone_device *tz);
struct thermal_instance *get_thermal_instance(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev,
					      int trip);
int power_actor_set_power(struct thermal_cooling_device *cdev, struct thermal_instance *instance, u32 power);
/* Binds the cooling devices a zone's parameters or bind operation name (zone side, or device side). */
void bind_tz(struct thermal_zone_device *tz);
void bind_cdev(struct thermal_cooling_device *cdev);
void unbind_cdev_from_tz(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev);

/* sysfs */
int create_trip_attrs(struct thermal_zone_device *tz, int mask);
void remove_trip_attrs(struct thermal_zone_device *tz);
/* has_passive_trip is true if at least one trip reported the passive type at registration. */
int create_zone_attrs(struct thermal_zone_device *tz, bool has_passive_trip);
void remove_zone_attrs(struct thermal_zone_device *tz);
extern const struct attribute_group *cooling_device_attr_groups[];
ssize_t trip_point_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t weight_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t weight_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);

/* The hwmon mirror of zones. */
int thermal_add_hwmon_sysfs(struct thermal_zone_device *tz);
/* Called for each zone being unregistered, including those registered with no_hwmon, so it has to
   accept a zone that was never mirrored. */
void thermal_remove_hwmon_sysfs(struct thermal_zone_device *tz);

/* The built-in governors. */
int thermal_gov_step_wise_register(void);
void thermal_gov_step_wise_unregister(void);
int thermal_gov_fair_share_register(void);
void thermal_gov_fair_share_unregister(void);
int thermal_gov_bang_bang_register(void);
void thermal_gov_bang_bang_unregister(void);
int thermal_gov_user_space_register(void);
void thermal_gov_user_space_unregister(void);

#include <varno/trace_events_thermal.h>
