/*
 * The power-capping class: control types (one kind of capping mechanism)
 * with trees of zones (power domains), each zone with up to ten power
 * limits over time windows, shown in /sys/class/powercap. Energy in
 * microjoules, power in microwatts, time in microseconds.
 */
#pragma once
#include <varno/types.h>
#include <varno/device.h>
#include <varno/idr.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/sysfs.h>

#define POWERCAP_CONSTRAINTS_MAX 10

struct powercap_control_type;
struct powercap_zone;

/* Callbacks for a whole control type. The int return reports success or failure, so get_enable
   delivers its answer through the bool pointer. */
struct powercap_control_type_ops {
	int (*set_enable)(struct powercap_control_type *, bool mode);
	int (*get_enable)(struct powercap_control_type *, bool *mode);
	int (*release)(struct powercap_control_type *);
};

struct powercap_control_type {
	struct device dev;
	struct idr idr;
	int nr_zones;
	const struct powercap_control_type_ops *ops;
	struct mutex lock;
	/* Registration accepts a caller's control_type structure, so release must know whether the
	   class allocated the memory; only then may it free it. */
	bool allocated;
	struct list_head node;
};

struct powercap_zone_ops {
	/* Energy is 64-bit because microjoules add up fast: at 60 W, a 32-bit count would be full
	   after about 71 seconds. */
	int (*get_max_energy_range_uj)(struct powercap_zone *, u64 *);
	int (*get_energy_uj)(struct powercap_zone *, u64 *);
	int (*reset_energy_uj)(struct powercap_zone *);
	int (*get_max_power_range_uw)(struct powercap_zone *, u64 *);
	int (*get_power_uw)(struct powercap_zone *, u64 *);
	int (*set_enable)(struct powercap_zone *, bool mode);
	int (*get_enable)(struct powercap_zone *, bool *mode);
	int (*release)(struct powercap_zone *);
};

/* The int argument selects the constraint within the zone, so one table serves all of a zone's
   limits. */
struct powercap_zone_constraint_ops {
	int (*set_power_limit_uw)(struct powercap_zone *, int, u64);
	int (*get_power_limit_uw)(struct powercap_zone *, int, u64 *);
	int (*set_time_window_us)(struct powercap_zone *, int, u64);
	int (*get_time_window_us)(struct powercap_zone *, int, u64 *);
	int (*get_max_power_uw)(struct powercap_zone *, int, u64 *);
	int (*get_min_power_uw)(struct powercap_zone *, int, u64 *);
	int (*get_max_time_window_us)(struct powercap_zone *, int, u64 *);
	int (*get_min_time_window_us)(struct powercap_zone *, int, u64 *);
	const char *(*get_name)(struct powercap_zone *, int);
};

struct powercap_zone_constraint {
	int id;
	struct powercap_zone *power_zone;
	const struct powercap_zone_constraint_ops *ops;
};

struct powercap_zone {
	int id;
	char *name;
	/* Untyped, so the compiler does not check the conversion back to struct powercap_control_type. */
	void *control_type_inst;
	const struct powercap_zone_ops *ops;
	struct device dev;
	int const_id_cnt;
	struct idr idr;
	/* Refers to the id allocator that issued this zone's id, as opposed to idr, which the zone
	   itself holds. The id must be returned to the former. */
	struct idr *parent_idr;
	void *private_data;
	struct attribute **zone_dev_attrs;
	int zone_attr_count;
	struct attribute_group dev_zone_attr_group;
	/* Two slots for one group: sysfs walks the array until a NULL entry, so the second must stay
	   NULL. */
	const struct attribute_group *dev_attr_groups[2];
	bool allocated;
	struct powercap_zone_constraint *constraints;
};

extern "C" {
struct powercap_control_type *powercap_register_control_type(struct powercap_control_type *control_type,
							     const char *name,
							     const struct powercap_control_type_ops *ops);
int powercap_unregister_control_type(struct powercap_control_type *instance);
struct powercap_zone *powercap_register_zone(struct powercap_zone *power_zone,
					     struct powercap_control_type *control_type, const char *name,
					     struct powercap_zone *parent, const struct powercap_zone_ops *ops,
					     int nr_constraints, const struct powercap_zone_constraint_ops *const_ops);
/* Unregister child zones before their parent, and all zones before their control type. */
int powercap_unregister_zone(struct powercap_control_type *control_type, struct powercap_zone *power_zone);
}
