/*
 * Thermal zones mirrored into hwmon: all zones of one type share a hwmon
 * device showing each zone's temperature (tempN_input) and critical
 * temperature (tempN_crit). N counts every zone the device ever had.
 */
#include "thermal_core.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/hwmon.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

// Gives each thermal zone read-only temperature files on an hwmon device that zones of the same
// type share. thermal_add_hwmon_sysfs finds or makes the device, creates the files and only then
// links the entries into the lists; thermal_remove_hwmon_sysfs looks those entries up again,
// removes the files and frees the device along with its last zone. A read goes from the attribute
// back to its thermal_hwmon_temp and from there to the zone. thermal_hwmon_list_lock covers the
// device list and the zone list of each device.
struct thermal_hwmon_device {
	char type[THERMAL_NAME_LENGTH];
	struct device *device;
	int count;
	struct list_head tz_list;
	struct list_head node;
};

struct thermal_hwmon_attr {
	struct device_attribute attr;
	// Sixteen bytes hold "temp", up to five digits, "_input" and the terminator: 4 + 5 + 6 + 1.
	char name[16];
};

// Ties one zone to its files. Both attributes are embedded here, so the struct must stay allocated
// until their files are removed.
struct thermal_hwmon_temp {
	struct list_head hwmon_node;
	struct thermal_zone_device *tz;
	struct thermal_hwmon_attr temp_input;
	struct thermal_hwmon_attr temp_crit;
	bool has_crit; /* temp_crit was created: removed by this, not by what the driver answers now */
};

LIST_HEAD(thermal_hwmon_list);
DEFINE_MUTEX(thermal_hwmon_list_lock);

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	auto *hwmon = static_cast<struct thermal_hwmon_device *>(dev_get_drvdata(dev));

	return sprintf(buf, "%s\n", hwmon->type);
}

DEVICE_ATTR_RO(name);

ssize_t temp_input_show(struct device *, struct device_attribute *attr, char *buf)
{
	auto *hwmon_attr = container_of(attr, struct thermal_hwmon_attr, attr);
	// The second step must name the member this handler was installed on: temp_crit sits at
	// another offset and would give a wrong struct address.
	auto *temp = container_of(hwmon_attr, struct thermal_hwmon_temp, temp_input);
	int temperature;
	const int ret = thermal_zone_get_temp(temp->tz, &temperature);

	return ret ? ret : sprintf(buf, "%d\n", temperature);
}

ssize_t temp_crit_show(struct device *, struct device_attribute *attr, char *buf)
{
	auto *hwmon_attr = container_of(attr, struct thermal_hwmon_attr, attr);
	auto *temp = container_of(hwmon_attr, struct thermal_hwmon_temp, temp_crit);
	struct thermal_zone_device *tz = temp->tz;
	int temperature;
	const int ret = tz->ops->get_crit_temp(tz, &temperature);

	return ret ? ret : sprintf(buf, "%d\n", temperature);
}

struct thermal_hwmon_device *thermal_hwmon_lookup_by_type(const struct thermal_zone_device *tz)
{
	struct thermal_hwmon_device *hwmon;

	MutexGuard guard(thermal_hwmon_list_lock);
	list_for_each_entry(hwmon, &thermal_hwmon_list, node)
		if (!strcmp(hwmon->type, tz->type))
			return hwmon;
	return nullptr;
}

struct thermal_hwmon_temp *thermal_hwmon_lookup_temp(const struct thermal_hwmon_device *hwmon,
						     const struct thermal_zone_device *tz)
{
	struct thermal_hwmon_temp *temp;

	MutexGuard guard(thermal_hwmon_list_lock);
	list_for_each_entry(temp, &hwmon->tz_list, hwmon_node)
		if (temp->tz == tz)
			return temp;
	return nullptr;
}

bool thermal_zone_crit_temp_valid(struct thermal_zone_device *tz)
{
	int temp;

	// A missing op and one that returns an error both mean that no tempN_crit file is made; the
	// value read is dropped.
	return tz->ops->get_crit_temp && !tz->ops->get_crit_temp(tz, &temp);
}

} // namespace

int thermal_add_hwmon_sysfs(struct thermal_zone_device *tz)
{
	struct thermal_hwmon_device *hwmon;
	struct thermal_hwmon_temp *temp;
	int new_hwmon_device = 1;
	int result;

	hwmon = thermal_hwmon_lookup_by_type(tz);
	if (hwmon) {
		new_hwmon_device = 0;
		goto register_sys_interface;
	}
	hwmon = static_cast<struct thermal_hwmon_device *>(kzalloc(sizeof(struct thermal_hwmon_device), GFP_KERNEL));
	if (!hwmon)
		return -ENOMEM;
	INIT_LIST_HEAD(&hwmon->tz_list);
	strscpy(hwmon->type, tz->type, THERMAL_NAME_LENGTH);
	hwmon->device = hwmon_device_register(nullptr);
	if (IS_ERR(hwmon->device)) {
		result = (int)PTR_ERR(hwmon->device);
		goto free_mem;
	}
	dev_set_drvdata(hwmon->device, hwmon);
	result = device_create_file(hwmon->device, &dev_attr_name);
	if (result)
		goto unregister_hwmon_device;

register_sys_interface:
	temp = static_cast<struct thermal_hwmon_temp *>(kzalloc(sizeof(struct thermal_hwmon_temp), GFP_KERNEL));
	if (!temp) {
		result = -ENOMEM;
		goto unregister_name;
	}
	temp->tz = tz;
	// The count only ever goes up, also when a later step fails, so a number is not reused while
	// the device lives: if the zone that took 3 fails or leaves, the next one still gets
	// temp4_input.
	hwmon->count++;
	snprintf(temp->temp_input.name, sizeof(temp->temp_input.name), "temp%d_input", hwmon->count);
	temp->temp_input.attr.attr.name = temp->temp_input.name;
	temp->temp_input.attr.attr.mode = 0444;
	temp->temp_input.attr.show = temp_input_show;
	result = device_create_file(hwmon->device, &temp->temp_input.attr);
	if (result)
		goto free_temp_mem;
	if (thermal_zone_crit_temp_valid(tz)) {
		snprintf(temp->temp_crit.name, sizeof(temp->temp_crit.name), "temp%d_crit", hwmon->count);
		temp->temp_crit.attr.attr.name = temp->temp_crit.name;
		temp->temp_crit.attr.attr.mode = 0444;
		temp->temp_crit.attr.show = temp_crit_show;
		result = device_create_file(hwmon->device, &temp->temp_crit.attr);
		if (result)
			goto unregister_input;
		temp->has_crit = true;
	}
	{
		// Linking comes last, when nothing can fail any more, so the error paths below have no
		// list entries to undo.
		MutexGuard guard(thermal_hwmon_list_lock);
		if (new_hwmon_device)
			list_add_tail(&hwmon->node, &thermal_hwmon_list);
		list_add_tail(&temp->hwmon_node, &hwmon->tz_list);
	}
	return 0;

unregister_input:
	device_remove_file(hwmon->device, &temp->temp_input.attr);
free_temp_mem:
	kfree(temp);
unregister_name:
	// From here on the steps undo the device itself, which is allowed only if this call made it;
	// an existing one still serves other zones.
	if (new_hwmon_device)
		device_remove_file(hwmon->device, &dev_attr_name);
unregister_hwmon_device:
	if (new_hwmon_device)
		hwmon_device_unregister(hwmon->device);
free_mem:
	if (new_hwmon_device)
		kfree(hwmon);
	return result;
}

void thermal_remove_hwmon_sysfs(struct thermal_zone_device *tz)
{
	struct thermal_hwmon_device *hwmon = thermal_hwmon_lookup_by_type(tz);
	struct thermal_hwmon_temp *temp;

	if (unlikely(!hwmon)) {
		dev_dbg(&tz->device, "hwmon device lookup failed!\n");
		return;
	}
	temp = thermal_hwmon_lookup_temp(hwmon, tz);
	if (unlikely(!temp)) {
		dev_dbg(&tz->device, "temperature input lookup failed!\n");
		return;
	}
	device_remove_file(hwmon->device, &temp->temp_input.attr);
	if (temp->has_crit)
		device_remove_file(hwmon->device, &temp->temp_crit.attr);
	{
		MutexGuard guard(thermal_hwmon_list_lock);
		list_del(&temp->hwmon_node);
		kfree(temp);
		// With other zones left the device stays, and the return releases the lock. Otherwise it
		// is unlinked under the same lock, so that later lookups no longer find it, before it is
		// torn down.
		if (!list_empty(&hwmon->tz_list))
			return;
		list_del(&hwmon->node);
	}
	device_remove_file(hwmon->device, &dev_attr_name);
	hwmon_device_unregister(hwmon->device);
	kfree(hwmon);
}
