/* A supply's property files and the environment of its change events. */
#include "power_supply.h"
#include <varno/capability.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

constexpr const char *const type_text[] = { "Unknown", "Battery", "UPS",    "Mains",  "USB",       "USB_DCP",
					     "USB_CDP", "USB_ACA", "USB_C", "USB_PD", "USB_PD_DRP" };
constexpr const char *const status_text[] = { "Unknown", "Charging", "Discharging", "Not charging", "Full" };
constexpr const char *const charge_type[] = { "Unknown", "N/A", "Trickle", "Fast" };
constexpr const char *const health_text[] = { "Unknown",	  "Good",	   "Overheat",
					       "Dead",		  "Over voltage",   "Unspecified failure",
					       "Cold",		  "Watchdog timer expire", "Safety timer expire" };
constexpr const char *const technology_text[] = { "Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn" };
constexpr const char *const capacity_level_text[] = { "Unknown", "Critical", "Low", "Normal", "High", "Full" };
constexpr const char *const scope_text[] = { "Unknown", "System", "Device" };

#define PSY_ATTR(_name) __ATTR(_name, 0444, power_supply_show_property, power_supply_store_property)

ssize_t power_supply_store_property(struct device *dev, struct device_attribute *attr, const char *buf,
				    size_t count);

/* One attribute per property, in the properties' order; the file name is the property's. */
constinit struct device_attribute power_supply_attrs[] = {
	PSY_ATTR(status), PSY_ATTR(charge_type), PSY_ATTR(health), PSY_ATTR(present), PSY_ATTR(online),
	PSY_ATTR(authentic), PSY_ATTR(technology), PSY_ATTR(cycle_count), PSY_ATTR(voltage_max),
	PSY_ATTR(voltage_min), PSY_ATTR(voltage_max_design), PSY_ATTR(voltage_min_design), PSY_ATTR(voltage_now),
	PSY_ATTR(voltage_avg), PSY_ATTR(voltage_ocv), PSY_ATTR(voltage_boot), PSY_ATTR(current_max),
	PSY_ATTR(current_now), PSY_ATTR(current_avg), PSY_ATTR(current_boot), PSY_ATTR(power_now),
	PSY_ATTR(power_avg), PSY_ATTR(charge_full_design), PSY_ATTR(charge_empty_design), PSY_ATTR(charge_full),
	PSY_ATTR(charge_empty), PSY_ATTR(charge_now), PSY_ATTR(charge_avg), PSY_ATTR(charge_counter),
	PSY_ATTR(constant_charge_current), PSY_ATTR(constant_charge_current_max), PSY_ATTR(constant_charge_voltage),
	PSY_ATTR(constant_charge_voltage_max), PSY_ATTR(charge_control_limit), PSY_ATTR(charge_control_limit_max),
	PSY_ATTR(input_current_limit), PSY_ATTR(energy_full_design), PSY_ATTR(energy_empty_design),
	PSY_ATTR(energy_full), PSY_ATTR(energy_empty), PSY_ATTR(energy_now), PSY_ATTR(energy_avg),
	PSY_ATTR(capacity), PSY_ATTR(capacity_alert_min), PSY_ATTR(capacity_alert_max), PSY_ATTR(capacity_level),
	PSY_ATTR(temp), PSY_ATTR(temp_max), PSY_ATTR(temp_min), PSY_ATTR(temp_alert_min), PSY_ATTR(temp_alert_max),
	PSY_ATTR(temp_ambient), PSY_ATTR(temp_ambient_alert_min), PSY_ATTR(temp_ambient_alert_max),
	PSY_ATTR(time_to_empty_now), PSY_ATTR(time_to_empty_avg), PSY_ATTR(time_to_full_now),
	PSY_ATTR(time_to_full_avg), PSY_ATTR(type), PSY_ATTR(scope), PSY_ATTR(charge_term_current),
	PSY_ATTR(calibrate), PSY_ATTR(model_name), PSY_ATTR(manufacturer), PSY_ATTR(serial_number),
};
static_assert(sizeof(power_supply_attrs) / sizeof(power_supply_attrs[0]) == POWER_SUPPLY_PROP_COUNT);

constinit struct attribute *__power_supply_attrs[POWER_SUPPLY_PROP_COUNT + 1];

enum power_supply_property property_of(struct device_attribute *attr)
{
	return (enum power_supply_property)(attr - power_supply_attrs);
}

const char *text_of(const char *const *texts, size_t n, int v)
{
	return v >= 0 && (size_t)v < n ? texts[v] : "Unknown";
}

ssize_t power_supply_store_property(struct device *dev, struct device_attribute *attr, const char *buf,
				    size_t count)
{
	auto *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
	union power_supply_propval value;
	/* A value the driver's int cannot hold is refused, not cut to its low bits. */
	const int ret = kstrtoint(buf, 10, &value.intval);

	if (ret < 0)
		return ret;
	const int err = power_supply_set_property(psy, property_of(attr), &value);
	return err < 0 ? err : (ssize_t)count;
}

umode_t power_supply_attr_is_visible(struct kobject *kobj, struct attribute *attr, int attrno)
{
	struct device *dev = container_of(kobj, struct device, kobj);
	auto *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
	umode_t mode = 0444;

	if (attrno == POWER_SUPPLY_PROP_TYPE)
		return mode;
	(void)attr;
	for (size_t i = 0; i < psy->desc->num_properties; i++) {
		if ((int)psy->desc->properties[i] != attrno)
			continue;
		if (psy->desc->property_is_writeable && psy->desc->property_is_writeable(psy, psy->desc->properties[i]) > 0)
			mode |= 0200;
		return mode;
	}
	return 0;
}

constinit struct attribute_group power_supply_attr_group = {
	.is_visible = power_supply_attr_is_visible,
	.attrs = __power_supply_attrs,
};

constinit const struct attribute_group *power_supply_attr_groups[] = {
	&power_supply_attr_group,
	nullptr,
};

} // namespace

ssize_t power_supply_show_property(struct device *dev, struct device_attribute *attr, char *buf)
{
	auto *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
	const enum power_supply_property psp = property_of(attr);
	union power_supply_propval value;

	if (psp == POWER_SUPPLY_PROP_TYPE) {
		value.intval = psy->desc->type;
	} else {
		const int ret = power_supply_get_property(psy, psp, &value);

		if (ret < 0) {
			if (ret == -ENODATA)
				dev_dbg(dev, "driver has no data for `%s' property\n", attr->attr.name);
			else if (ret != -ENODEV && ret != -EAGAIN)
				dev_err(dev, "driver failed to report `%s' property: %zd\n", attr->attr.name,
					(ssize_t)ret);
			return ret;
		}
	}
	switch (psp) {
	case POWER_SUPPLY_PROP_STATUS:
		return sprintf(buf, "%s\n", text_of(status_text, ARRAY_SIZE(status_text), value.intval));
	case POWER_SUPPLY_PROP_CHARGE_TYPE:
		return sprintf(buf, "%s\n", text_of(charge_type, ARRAY_SIZE(charge_type), value.intval));
	case POWER_SUPPLY_PROP_HEALTH:
		return sprintf(buf, "%s\n", text_of(health_text, ARRAY_SIZE(health_text), value.intval));
	case POWER_SUPPLY_PROP_TECHNOLOGY:
		return sprintf(buf, "%s\n", text_of(technology_text, ARRAY_SIZE(technology_text), value.intval));
	case POWER_SUPPLY_PROP_CAPACITY_LEVEL:
		return sprintf(buf, "%s\n", text_of(capacity_level_text, ARRAY_SIZE(capacity_level_text), value.intval));
	case POWER_SUPPLY_PROP_TYPE:
		return sprintf(buf, "%s\n", text_of(type_text, ARRAY_SIZE(type_text), value.intval));
	case POWER_SUPPLY_PROP_SCOPE:
		return sprintf(buf, "%s\n", text_of(scope_text, ARRAY_SIZE(scope_text), value.intval));
	case POWER_SUPPLY_PROP_MODEL_NAME:
	case POWER_SUPPLY_PROP_MANUFACTURER:
	case POWER_SUPPLY_PROP_SERIAL_NUMBER:
		/* A text the device reported, of any length: cut at the page the file and the event give. */
		return scnprintf(buf, PAGE_SIZE, "%s\n", value.strval);
	default:
		return sprintf(buf, "%d\n", value.intval);
	}
}

void power_supply_init_attrs(struct device_type *dev_type)
{
	dev_type->groups = power_supply_attr_groups;
	for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++)
		__power_supply_attrs[i] = &power_supply_attrs[i].attr;
}

int power_supply_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	auto *psy = static_cast<struct power_supply *>(dev_get_drvdata(dev));
	int ret = 0;

	dev_dbg(dev, "uevent\n");
	if (!psy || !psy->desc) {
		dev_dbg(dev, "No power supply yet\n");
		return ret;
	}
	dev_dbg(dev, "POWER_SUPPLY_NAME=%s\n", psy->desc->name);
	ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->desc->name);
	if (ret)
		return ret;
	auto *prop_buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!prop_buf)
		return -ENOMEM;
	for (size_t j = 0; j < psy->desc->num_properties; j++) {
		struct device_attribute *attr = &power_supply_attrs[psy->desc->properties[j]];
		char *line, *attrname;

		ret = (int)power_supply_show_property(dev, attr, prop_buf);
		if (ret == -ENODEV || ret == -ENODATA) {
			/* No value now: left out, the others still go. */
			ret = 0;
			continue;
		}
		if (ret < 0)
			break;
		ret = 0;
		line = strchr(prop_buf, '\n');
		if (line)
			*line = 0;
		attrname = kstrdup(attr->attr.name, GFP_KERNEL);
		if (!attrname) {
			ret = -ENOMEM;
			break;
		}
		for (char *c = attrname; *c; c++)
			*c = (char)toupper(*c);
		dev_dbg(dev, "prop %s=%s\n", attrname, prop_buf);
		ret = add_uevent_var(env, "POWER_SUPPLY_%s=%s", attrname, prop_buf);
		kfree(attrname);
		if (ret)
			break;
	}
	kfree(prop_buf);
	return ret;
}
