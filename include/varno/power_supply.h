/*
 * The power-supply class: batteries, mains adapters, USB chargers and UPS
 * devices in /sys/class/power_supply, with change events carrying every
 * property, supplier relations, a thermal zone for a reported temperature
 * and a cooling device for a limitable charging current.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/device.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>

struct notifier_block;
struct device_node;
struct led_trigger;
struct thermal_zone_device;
struct thermal_cooling_device;

/* These constants have no type name of their own, so they travel as plain ints through the intval
   member of union power_supply_propval. Zero is the unknown state, which is what a zero-filled
   value reads as. */
enum {
	POWER_SUPPLY_STATUS_UNKNOWN = 0,
	POWER_SUPPLY_STATUS_CHARGING,
	POWER_SUPPLY_STATUS_DISCHARGING,
	POWER_SUPPLY_STATUS_NOT_CHARGING,
	POWER_SUPPLY_STATUS_FULL,
};

enum {
	POWER_SUPPLY_HEALTH_UNKNOWN = 0,
	POWER_SUPPLY_HEALTH_GOOD,
	POWER_SUPPLY_HEALTH_OVERHEAT,
	POWER_SUPPLY_HEALTH_DEAD,
};

enum {
	POWER_SUPPLY_TECHNOLOGY_UNKNOWN = 0,
	POWER_SUPPLY_TECHNOLOGY_NiMH,
	POWER_SUPPLY_TECHNOLOGY_LION,
};

/* Numbered without gaps from 0, so a value can index an array of POWER_SUPPLY_PROP_COUNT elements.
   Inserting a property in the middle renumbers those after it, and any table laid out in this
   order must change with it. */
enum power_supply_property {
	POWER_SUPPLY_PROP_STATUS = 0,
	POWER_SUPPLY_PROP_CHARGE_TYPE,
	POWER_SUPPLY_PROP_HEALTH,
	POWER_SUPPLY_PROP_PRESENT,
	POWER_SUPPLY_PROP_ONLINE,
	POWER_SUPPLY_PROP_AUTHENTIC,
	POWER_SUPPLY_PROP_TECHNOLOGY,
	POWER_SUPPLY_PROP_CYCLE_COUNT,
	POWER_SUPPLY_PROP_VOLTAGE_MAX,
	POWER_SUPPLY_PROP_VOLTAGE_MIN,
	POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN,
	POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN,
	POWER_SUPPLY_PROP_VOLTAGE_NOW,
	POWER_SUPPLY_PROP_VOLTAGE_AVG,
	POWER_SUPPLY_PROP_VOLTAGE_OCV,
	POWER_SUPPLY_PROP_VOLTAGE_BOOT,
	POWER_SUPPLY_PROP_CURRENT_MAX,
	POWER_SUPPLY_PROP_CURRENT_NOW,
	POWER_SUPPLY_PROP_CURRENT_AVG,
	POWER_SUPPLY_PROP_CURRENT_BOOT,
	POWER_SUPPLY_PROP_POWER_NOW,
	POWER_SUPPLY_PROP_POWER_AVG,
	POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN,
	POWER_SUPPLY_PROP_CHARGE_EMPTY_DESIGN,
	POWER_SUPPLY_PROP_CHARGE_FULL,
	POWER_SUPPLY_PROP_CHARGE_EMPTY,
	POWER_SUPPLY_PROP_CHARGE_NOW,
	POWER_SUPPLY_PROP_CHARGE_AVG,
	POWER_SUPPLY_PROP_CHARGE_COUNTER,
	POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT,
	POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX,
	POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE,
	POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX,
	POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
	POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX,
	POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT,
	POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN,
	POWER_SUPPLY_PROP_ENERGY_EMPTY_DESIGN,
	POWER_SUPPLY_PROP_ENERGY_FULL,
	POWER_SUPPLY_PROP_ENERGY_EMPTY,
	POWER_SUPPLY_PROP_ENERGY_NOW,
	POWER_SUPPLY_PROP_ENERGY_AVG,
	POWER_SUPPLY_PROP_CAPACITY,
	POWER_SUPPLY_PROP_CAPACITY_ALERT_MIN,
	POWER_SUPPLY_PROP_CAPACITY_ALERT_MAX,
	POWER_SUPPLY_PROP_CAPACITY_LEVEL,
	POWER_SUPPLY_PROP_TEMP,
	POWER_SUPPLY_PROP_TEMP_MAX,
	POWER_SUPPLY_PROP_TEMP_MIN,
	POWER_SUPPLY_PROP_TEMP_ALERT_MIN,
	POWER_SUPPLY_PROP_TEMP_ALERT_MAX,
	POWER_SUPPLY_PROP_TEMP_AMBIENT,
	POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN,
	POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX,
	POWER_SUPPLY_PROP_TIME_TO_EMPTY_NOW,
	POWER_SUPPLY_PROP_TIME_TO_EMPTY_AVG,
	POWER_SUPPLY_PROP_TIME_TO_FULL_NOW,
	POWER_SUPPLY_PROP_TIME_TO_FULL_AVG,
	POWER_SUPPLY_PROP_TYPE,
	POWER_SUPPLY_PROP_SCOPE,
	POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT,
	POWER_SUPPLY_PROP_CALIBRATE,
	POWER_SUPPLY_PROP_MODEL_NAME,
	POWER_SUPPLY_PROP_MANUFACTURER,
	POWER_SUPPLY_PROP_SERIAL_NUMBER,
	/* Must stay last: its value is the number of properties, not a property. The last real one,
	   POWER_SUPPLY_PROP_SERIAL_NUMBER, is 64, so this is 65. */
	POWER_SUPPLY_PROP_COUNT,
};

enum power_supply_type {
	POWER_SUPPLY_TYPE_UNKNOWN = 0,
	POWER_SUPPLY_TYPE_BATTERY,
	POWER_SUPPLY_TYPE_UPS,
	POWER_SUPPLY_TYPE_MAINS,
	POWER_SUPPLY_TYPE_USB,
	POWER_SUPPLY_TYPE_USB_DCP,
	POWER_SUPPLY_TYPE_USB_CDP,
	POWER_SUPPLY_TYPE_USB_ACA,
	POWER_SUPPLY_TYPE_USB_TYPE_C,
	POWER_SUPPLY_TYPE_USB_PD,
	POWER_SUPPLY_TYPE_USB_PD_DRP,
};

/* The notifier list's one event: a supply's properties changed. */
#define PSY_EVENT_PROP_CHANGED 0

/* The union carries no tag, so nothing in the value says which member is live. Getter, setter and
   caller must agree on it from the property id alone; reading strval after intval was stored
   yields a meaningless pointer. */
union power_supply_propval {
	int intval;
	const char *strval;
};

struct power_supply;

/* What differs from one supply to the next, kept apart from the constant descriptor so that
   several supplies can share one descriptor. Its four fields have counterparts of the same names
   in struct power_supply. */
struct power_supply_config {
	struct device_node *of_node;
	void *drv_data;
	char **supplied_to;
	/* The length of supplied_to; the two must be set together. */
	size_t num_supplicants;
};

/* The driver's constant side of a supply. Struct power_supply refers to it by pointer rather than
   embedding a copy, so the descriptor and the arrays it points to must stay valid as long as the
   supply does. */
struct power_supply_desc {
	const char *name;
	enum power_supply_type type;
	enum power_supply_property *properties;
	/* Gives the length of properties; the enum has no end marker, as 0 is the valid
	   POWER_SUPPLY_PROP_STATUS. */
	size_t num_properties;
	/* The int return is the status and the result goes through val, so a caller must check the
	   return before it reads val. */
	int (*get_property)(struct power_supply *psy, enum power_supply_property psp,
			    union power_supply_propval *val);
	int (*set_property)(struct power_supply *psy, enum power_supply_property psp,
			    const union power_supply_propval *val);
	int (*property_is_writeable)(struct power_supply *psy, enum power_supply_property psp);
	void (*external_power_changed)(struct power_supply *psy);
	void (*set_charged)(struct power_supply *psy);
	/* Phrased as an opt-out: a descriptor that does not mention it gets false. */
	bool no_thermal;
	int use_for_apm;
};

struct power_supply {
	const struct power_supply_desc *desc;
	/* Supplier relations are kept as names, not pointers, and can be given from either end:
	   supplied_to lists those this supply feeds, supplied_from those that feed it. Each array has
	   its own count. */
	char **supplied_to;
	size_t num_supplicants;
	char **supplied_from;
	size_t num_supplies;
	struct device_node *of_node;
	void *drv_data;
	/* Embedded, not pointed to, so the supply's memory must last until the last reference to this
	   device is dropped, which can be later than the unregistration. */
	struct device dev;
	/* Both work items live inside the supply, so neither may still be queued or running when its
	   memory is freed. */
	struct work_struct changed_work;
	struct delayed_work deferred_register_work;
	/* A spinlock, so code holding it must not sleep; property callbacks that may sleep have to run
	   outside it. */
	spinlock_t changed_lock;
	bool changed;
	bool initialized;
	atomic_t use_cnt;
	struct thermal_zone_device *tzd;
	struct thermal_cooling_device *tcd;
	/* Each LED trigger pointer is paired with the string that names it, and the two should be set
	   up and torn down together. */
	struct led_trigger *charging_full_trig;
	char *charging_full_trig_name;
	struct led_trigger *charging_trig;
	char *charging_trig_name;
	struct led_trigger *full_trig;
	char *full_trig_name;
	struct led_trigger *online_trig;
	char *online_trig_name;
	struct led_trigger *charging_blink_full_solid_trig;
	char *charging_blink_full_solid_trig_name;
};

extern "C" {
/* The caller passes no storage for the supply, only its descriptor and configuration, and gets
   back the object to use in every later call. Balance it with power_supply_unregister(). */
struct power_supply *power_supply_register(struct device *parent, const struct power_supply_desc *desc,
					   const struct power_supply_config *cfg);
struct power_supply *power_supply_register_no_ws(struct device *parent, const struct power_supply_desc *desc,
						 const struct power_supply_config *cfg);
/* The managed form: the registration is tied to parent and undone when that device's driver
   detaches, so the driver does not unregister the supply itself. */
struct power_supply *devm_power_supply_register(struct device *parent, const struct power_supply_desc *desc,
						const struct power_supply_config *cfg);
struct power_supply *devm_power_supply_register_no_ws(struct device *parent,
						      const struct power_supply_desc *desc,
						      const struct power_supply_config *cfg);
void power_supply_unregister(struct power_supply *psy);
void power_supply_changed(struct power_supply *psy);
/* A supply found by name is handed back with power_supply_put() once the caller is done with it. */
struct power_supply *power_supply_get_by_name(const char *name);
void power_supply_put(struct power_supply *psy);
int power_supply_get_property(struct power_supply *psy, enum power_supply_property psp,
			      union power_supply_propval *val);
int power_supply_set_property(struct power_supply *psy, enum power_supply_property psp,
			      const union power_supply_propval *val);
int power_supply_property_is_writeable(struct power_supply *psy, enum power_supply_property psp);
void power_supply_external_power_changed(struct power_supply *psy);
int power_supply_set_battery_charged(struct power_supply *psy);
int power_supply_am_i_supplied(struct power_supply *psy);
int power_supply_is_system_supplied(void);
int power_supply_powers(struct power_supply *psy, struct device *dev);
/* The notifier block is linked into the list rather than copied, so it must stay valid until
   power_supply_unreg_notifier() has returned. */
int power_supply_reg_notifier(struct notifier_block *nb);
void power_supply_unreg_notifier(struct notifier_block *nb);
/* Returns an untyped pointer; the driver must convert it to the same type it stored in drv_data. */
void *power_supply_get_drvdata(struct power_supply *psy);
}
