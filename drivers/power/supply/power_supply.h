/* What the power-supply class's files share. */
#pragma once
#include <varno/power_supply.h>

struct device_type;
struct kobj_uevent_env;

extern struct class_ *power_supply_class;
extern struct device_type power_supply_dev_type;

void power_supply_init_attrs(struct device_type *dev_type);
int power_supply_uevent(struct device *dev, struct kobj_uevent_env *env);
/* One property as its file shows it (with the newline); the read's error when negative. */
ssize_t power_supply_show_property(struct device *dev, struct device_attribute *attr, char *buf);

void power_supply_update_leds(struct power_supply *psy);
int power_supply_create_triggers(struct power_supply *psy);
void power_supply_remove_triggers(struct power_supply *psy);
