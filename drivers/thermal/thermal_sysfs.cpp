/* The files of zones ("thermal_zone%d"), cooling devices ("cooling_device%d") and their bindings. */
#include "thermal_core.h"
#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

// Turns reads and writes of sysfs files into calls on the ops or fields of a zone, cooling device
// or binding. Handlers get from the embedded device or attribute back to the owning object with
// container_of; trip handlers also take the trip number from the file name, so create_trip_attrs
// and trip_of must agree on its format. An absent mode or trip op is answered with -EPERM, absent
// zone parameters with -EIO. The fixed zone attributes are static and shared between zones, while
// the trip attributes are allocated per zone and freed by remove_trip_attrs.
struct thermal_zone_device *to_zone(struct device *dev)
{
	return container_of(dev, struct thermal_zone_device, device);
}

struct thermal_cooling_device *to_cdev(struct device *dev)
{
	return container_of(dev, struct thermal_cooling_device, device);
}

ssize_t type_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_zone(dev)->type);
}

ssize_t temp_show(struct device *dev, struct device_attribute *, char *buf)
{
	int temperature;
	const int ret = thermal_zone_get_temp(to_zone(dev), &temperature);

	return ret ? ret : sprintf(buf, "%d\n", temperature);
}

ssize_t mode_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct thermal_zone_device *tz = to_zone(dev);
	enum thermal_device_mode mode;

	if (!tz->ops->get_mode)
		return -EPERM;
	const int result = tz->ops->get_mode(tz, &mode);
	if (result)
		return result;
	return sprintf(buf, "%s\n", mode == THERMAL_DEVICE_ENABLED ? "enabled" : "disabled");
}

ssize_t mode_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct thermal_zone_device *tz = to_zone(dev);
	int result;

	if (!tz->ops->set_mode)
		return -EPERM;
	// The length leaves out the terminator, so only the start of the input is compared:
	// "enabled\n", as echo writes it, matches on its first 7 bytes.
	if (!strncmp(buf, "enabled", sizeof("enabled") - 1))
		result = tz->ops->set_mode(tz, THERMAL_DEVICE_ENABLED);
	else if (!strncmp(buf, "disabled", sizeof("disabled") - 1))
		result = tz->ops->set_mode(tz, THERMAL_DEVICE_DISABLED);
	else
		result = -EINVAL;
	return result ? result : (ssize_t)count;
}

/* The trip number from the file's own name, "trip_point_<n>_<what>". */
int trip_of(struct device_attribute *attr, const char *what, int *trip)
{
	constexpr char prefix[] = "trip_point_";
	const char *p = attr->attr.name;
	// Room for three digits and the terminator. With a fourth digit the loop stops at n = 3, finds
	// a digit where '_' is expected, and the name is refused.
	char digits[4];
	size_t n = 0;

	if (strncmp(p, prefix, sizeof(prefix) - 1))
		return -EINVAL;
	p += sizeof(prefix) - 1;
	while (n < sizeof(digits) - 1 && p[n] >= '0' && p[n] <= '9') {
		digits[n] = p[n];
		n++;
	}
	digits[n] = '\0';
	// For "trip_point_12_temp" p is now "12_temp", n is 2, p[2] is '_' and p + 3 is compared with
	// what. The whole remainder must match, so a handler refuses a file of another kind.
	if (!n || p[n] != '_' || strcmp(p + n + 1, what))
		return -EINVAL;
	return kstrtoint(digits, 10, trip);
}

ssize_t trip_point_type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct thermal_zone_device *tz = to_zone(dev);
	enum thermal_trip_type type;
	int trip;

	if (!tz->ops->get_trip_type)
		return -EPERM;
	if (trip_of(attr, "type", &trip))
		return -EINVAL;
	const int result = tz->ops->get_trip_type(tz, trip, &type);
	if (result)
		return result;
	switch (type) {
	case THERMAL_TRIP_CRITICAL:
		return sprintf(buf, "critical\n");
	case THERMAL_TRIP_HOT:
		return sprintf(buf, "hot\n");
	case THERMAL_TRIP_PASSIVE:
		return sprintf(buf, "passive\n");
	case THERMAL_TRIP_ACTIVE:
		return sprintf(buf, "active\n");
	// A type outside the four above is still a successful read; it only shows as "unknown".
	default:
		return sprintf(buf, "unknown\n");
	}
}

ssize_t trip_point_temp_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct thermal_zone_device *tz = to_zone(dev);
	int trip, temperature;

	if (!tz->ops->get_trip_temp)
		return -EPERM;
	if (trip_of(attr, "temp", &trip))
		return -EINVAL;
	const int ret = tz->ops->get_trip_temp(tz, trip, &temperature);
	return ret ? ret : sprintf(buf, "%d\n", temperature);
}

// Takes a decimal int, with one trailing newline allowed, and passes it to the driver. Only after
// the driver has accepted it is the zone updated, so that the moved trip is acted on now and not
// at some later reading; on an error nothing is updated.
ssize_t trip_point_temp_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct thermal_zone_device *tz = to_zone(dev);
	int trip, temperature;

	if (!tz->ops->set_trip_temp)
		return -EPERM;
	if (trip_of(attr, "temp", &trip))
		return -EINVAL;
	if (kstrtoint(buf, 10, &temperature))
		return -EINVAL;
	const int ret = tz->ops->set_trip_temp(tz, trip, temperature);
	if (ret)
		return ret;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	return (ssize_t)count;
}

ssize_t trip_point_hyst_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct thermal_zone_device *tz = to_zone(dev);
	int trip, temperature;

	if (!tz->ops->get_trip_hyst)
		return -EPERM;
	if (trip_of(attr, "hyst", &trip))
		return -EINVAL;
	const int ret = tz->ops->get_trip_hyst(tz, trip, &temperature);
	return ret ? ret : sprintf(buf, "%d\n", temperature);
}

ssize_t trip_point_hyst_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct thermal_zone_device *tz = to_zone(dev);
	int trip, temperature;

	if (!tz->ops->set_trip_hyst)
		return -EPERM;
	if (trip_of(attr, "hyst", &trip))
		return -EINVAL;
	if (kstrtoint(buf, 10, &temperature))
		return -EINVAL;
	const int ret = tz->ops->set_trip_hyst(tz, trip, temperature);
	if (ret)
		return ret;
	/* Only the window moves; the trips are handled at the next reading. */
	thermal_zone_set_trips(tz);
	return (ssize_t)count;
}

// Zero turns the forced passive limit off, 1000 or more sets it, and anything else, negative
// numbers included, gives -EINVAL. Writing 85000 to a zone whose limit is 0 binds the "Processor"
// cooling devices and sets passive_delay to 1000 if it was 0; writing 90000 next only replaces the
// limit, because the devices are already bound; writing 0 unbinds them and clears the delay.
ssize_t passive_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct thermal_zone_device *tz = to_zone(dev);
	int state;

	if (sscanf(buf, "%d\n", &state) != 1)
		return -EINVAL;
	/* Not a temperature anybody means: below one degree. */
	if (state && state < 1000)
		return -EINVAL;
	// The old forced_passive tells whether the devices are bound, so binding happens only on the
	// step from zero to nonzero, and unbinding only on the way back.
	if (state && !tz->forced_passive) {
		struct thermal_cooling_device *cdev;

		{
			MutexGuard guard(thermal_list_lock);
			// Here sizeof counts the terminator too, so 10 bytes are compared and only the exact
			// type "Processor" matches, not "Processor1". The unbind loop must use the same test
			// to reach the same devices.
			list_for_each_entry(cdev, &thermal_cdev_list, node)
				if (!strncmp("Processor", cdev->type, sizeof("Processor")))
					thermal_zone_bind_cooling_device(tz, THERMAL_TRIPS_NONE, cdev, THERMAL_NO_LIMIT,
									 THERMAL_NO_LIMIT, 0);
		}
		if (!tz->passive_delay)
			tz->passive_delay = 1000;
	} else if (!state && tz->forced_passive) {
		struct thermal_cooling_device *cdev;

		{
			MutexGuard guard(thermal_list_lock);
			list_for_each_entry(cdev, &thermal_cdev_list, node)
				if (!strncmp("Processor", cdev->type, sizeof("Processor")))
					thermal_zone_unbind_cooling_device(tz, THERMAL_TRIPS_NONE, cdev);
		}
		tz->passive_delay = 0;
	}
	// Stored only now because the branches above test the old value, and before the update so that
	// the update sees the new one.
	tz->forced_passive = (unsigned int)state;
	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	return (ssize_t)count;
}

ssize_t passive_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_zone(dev)->forced_passive);
}

ssize_t policy_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct thermal_zone_device *tz = to_zone(dev);
	char name[THERMAL_NAME_LENGTH];
	int ret = -EINVAL;

	// strim writes into its argument and buf is const, so it works on a copy. Input longer than
	// the buffer is cut to THERMAL_NAME_LENGTH - 1 characters.
	snprintf(name, sizeof(name), "%s", buf);
	// The governor lock is taken first and the zone lock second; code that needs both must keep
	// this order or it can deadlock with this one. The first lock is held over both the search and
	// the switch, so the governor found cannot leave the list in between.
	MutexGuard guard(thermal_governor_lock);
	MutexGuard zone_guard(tz->lock);
	struct thermal_governor *gov = __find_governor(strim(name));
	// An unknown name leaves ret at -EINVAL and the zone keeps its governor.
	if (gov)
		ret = thermal_set_governor(tz, gov);
	return ret ? ret : (ssize_t)count;
}

ssize_t policy_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct thermal_zone_device *tz = to_zone(dev);

	return sprintf(buf, "%s\n", tz->governor ? tz->governor->name : "(null)");
}

ssize_t available_policies_show(struct device *, struct device_attribute *, char *buf)
{
	struct thermal_governor *pos;
	ssize_t count = 0;
	const ssize_t size = PAGE_SIZE;

	MutexGuard guard(thermal_governor_lock);
	// scnprintf returns what it really stored, without the terminator, so count stays below size
	// and the space left never reaches zero. Once the page is full, further names add nothing.
	list_for_each_entry(pos, &thermal_governor_list, governor_list)
		count += scnprintf(buf + count, (size_t)(size - count), "%s ", pos->name);
	count += scnprintf(buf + count, (size_t)(size - count), "\n");
	return count;
}

ssize_t sustainable_power_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct thermal_zone_device *tz = to_zone(dev);

	// The parameters are optional: a zone without them still has this file, but reading it gives
	// -EIO.
	return tz->tzp ? sprintf(buf, "%u\n", tz->tzp->sustainable_power) : -EIO;
}

ssize_t sustainable_power_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct thermal_zone_device *tz = to_zone(dev);
	unsigned int sustainable_power;

	if (!tz->tzp)
		return -EIO;
	if (kstrtouint(buf, 10, &sustainable_power))
		return -EINVAL;
	// The new value is only stored; no zone update is started from here.
	tz->tzp->sustainable_power = sustainable_power;
	return (ssize_t)count;
}

/* The signed power-allocation constants and the sensor calibration. */
#define CREATE_S32_TZP_ATTR(name)                                                                   \
	ssize_t name##_show(struct device *dev, struct device_attribute *, char *buf)               \
	{                                                                                           \
		struct thermal_zone_device *tz = to_zone(dev);                                      \
		return tz->tzp ? sprintf(buf, "%d\n", (int)tz->tzp->name) : -EIO;                   \
	}                                                                                           \
	ssize_t name##_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) \
	{                                                                                           \
		struct thermal_zone_device *tz = to_zone(dev);                                      \
		int value;                                                                          \
		if (!tz->tzp)                                                                       \
			return -EIO;                                                                \
		if (kstrtoint(buf, 10, &value))                                                     \
			return -EINVAL;                                                             \
		tz->tzp->name = value;                                                              \
		return (ssize_t)count;                                                              \
	}                                                                                           \
	DEVICE_ATTR(name, 0644, name##_show, name##_store)

// The one argument names the tzp field, the file and both handlers, so it must be spelled exactly
// like the field, and renaming a field renames its file. Each use defines a show and a store
// function and the attribute that joins them.
CREATE_S32_TZP_ATTR(k_po);
CREATE_S32_TZP_ATTR(k_pu);
CREATE_S32_TZP_ATTR(k_i);
CREATE_S32_TZP_ATTR(k_d);
CREATE_S32_TZP_ATTR(integral_cutoff);
CREATE_S32_TZP_ATTR(slope);
CREATE_S32_TZP_ATTR(offset);

DEVICE_ATTR(type, 0444, type_show, nullptr);
DEVICE_ATTR(temp, 0444, temp_show, nullptr);
// The file is writable on every zone that has it, and a driver without set_mode is caught only at
// the write, with -EPERM.
DEVICE_ATTR(mode, 0644, mode_show, mode_store);
DEVICE_ATTR(passive, 0644, passive_show, passive_store);
DEVICE_ATTR(policy, 0644, policy_show, policy_store);
DEVICE_ATTR(available_policies, 0444, available_policies_show, nullptr);
DEVICE_ATTR(sustainable_power, 0644, sustainable_power_show, sustainable_power_store);

// create_zone_attrs makes these files for each zone without looking at tzp; the handlers check it
// on each access.
struct device_attribute *const tz_param_attrs[] = {
	&dev_attr_sustainable_power, &dev_attr_k_po, &dev_attr_k_pu,  &dev_attr_k_i,
	&dev_attr_k_d,		     &dev_attr_integral_cutoff, &dev_attr_slope, &dev_attr_offset,
};

/* ---- cooling devices ---- */

ssize_t cdev_type_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", to_cdev(dev)->type);
}

ssize_t max_state_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct thermal_cooling_device *cdev = to_cdev(dev);
	unsigned long state;
	const int ret = cdev->ops->get_max_state(cdev, &state);

	return ret ? ret : sprintf(buf, "%ld\n", (long)state);
}

ssize_t cur_state_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct thermal_cooling_device *cdev = to_cdev(dev);
	unsigned long state;
	const int ret = cdev->ops->get_cur_state(cdev, &state);

	return ret ? ret : sprintf(buf, "%ld\n", (long)state);
}

ssize_t cur_state_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct thermal_cooling_device *cdev = to_cdev(dev);
	unsigned long max_state;
	long state;

	// Parsed as signed so that "-1" is refused here; read as unsigned it would turn into a huge
	// state.
	if (sscanf(buf, "%ld\n", &state) != 1 || state < 0)
		return -EINVAL;
	/* The governors keep within the device's states; what user space writes is held to them too. */
	int result = cdev->ops->get_max_state(cdev, &max_state);
	if (result)
		return result;
	// The maximum itself is a valid state: with max_state 3, writing 3 passes and 4 gives -EINVAL.
	if ((unsigned long)state > max_state)
		return -EINVAL;
	result = cdev->ops->set_cur_state(cdev, (unsigned long)state);
	return result ? result : (ssize_t)count;
}

// Written out by hand because DEVICE_ATTR(type, ...) would define dev_attr_type a second time, a
// name the zone attribute already has. The file is still called "type".
constinit struct device_attribute dev_attr_cdev_type = __ATTR(type, 0444, cdev_type_show, nullptr);
DEVICE_ATTR(max_state, 0444, max_state_show, nullptr);
DEVICE_ATTR(cur_state, 0644, cur_state_show, cur_state_store);

// The list has no length, so the closing null must stay last; a new attribute goes before it.
constinit struct attribute *cooling_device_attrs[] = {
	&dev_attr_cdev_type.attr,
	&dev_attr_max_state.attr,
	&dev_attr_cur_state.attr,
	nullptr,
};

constinit const struct attribute_group cooling_device_attr_group = {
	.attrs = cooling_device_attrs,
};

} // namespace

// Stands outside the unnamed namespace so that other files can link to it; it too ends with a
// null.
constinit const struct attribute_group *cooling_device_attr_groups[] = {
	&cooling_device_attr_group,
	nullptr,
};

/* ---- bindings ---- */

ssize_t trip_point_show(struct device *, struct device_attribute *attr, char *buf)
{
	// A binding holds two attributes, and each handler must name its own one, attr here and
	// weight_attr for the weight, to arrive at the right instance.
	struct thermal_instance *instance = container_of(attr, struct thermal_instance, attr);

	// User space sees -1 for a binding that belongs to no trip, whatever number THERMAL_TRIPS_NONE
	// has.
	return sprintf(buf, "%d\n", instance->trip == THERMAL_TRIPS_NONE ? -1 : instance->trip);
}

ssize_t weight_show(struct device *, struct device_attribute *attr, char *buf)
{
	struct thermal_instance *instance = container_of(attr, struct thermal_instance, weight_attr);

	return sprintf(buf, "%d\n", instance->weight);
}

ssize_t weight_store(struct device *, struct device_attribute *attr, const char *buf, size_t count)
{
	struct thermal_instance *instance = container_of(attr, struct thermal_instance, weight_attr);
	int weight;
	// Base 0 takes the base from the prefix, unlike the decimal files above: "16" and "0x10" both
	// give 16, while "010" gives 8. The parser's own error code is passed on.
	const int ret = kstrtoint(buf, 0, &weight);

	if (ret)
		return ret;
	instance->weight = (unsigned int)weight;
	return (ssize_t)count;
}

/* ---- zone files ---- */

int create_trip_attrs(struct thermal_zone_device *tz, int mask)
{
	const size_t size = sizeof(struct thermal_attr) * (size_t)tz->trips;

	if (!tz->trips)
		return 0;
	tz->trip_type_attrs = static_cast<struct thermal_attr *>(kzalloc(size, GFP_KERNEL));
	tz->trip_temp_attrs = static_cast<struct thermal_attr *>(kzalloc(size, GFP_KERNEL));
	if (tz->ops->get_trip_hyst)
		tz->trip_hyst_attrs = static_cast<struct thermal_attr *>(kzalloc(size, GFP_KERNEL));
	// All arrays or none: if one allocation fails the others are freed, which works because kfree
	// ignores null. The pointers are cleared so that remove_trip_attrs finds nothing to do. A
	// missing hysteresis array is an error only if the driver can report hysteresis.
	if (!tz->trip_type_attrs || !tz->trip_temp_attrs || (tz->ops->get_trip_hyst && !tz->trip_hyst_attrs)) {
		kfree(tz->trip_type_attrs);
		kfree(tz->trip_temp_attrs);
		kfree(tz->trip_hyst_attrs);
		tz->trip_type_attrs = tz->trip_temp_attrs = tz->trip_hyst_attrs = nullptr;
		return -ENOMEM;
	}
	for (int indx = 0; indx < tz->trips; indx++) {
		struct thermal_attr *a = &tz->trip_type_attrs[indx];

		snprintf(a->name, THERMAL_NAME_LENGTH, "trip_point_%d_type", indx);
		// The attribute points at the name stored beside it, so the array must not be moved or
		// freed while the file exists. trip_of later reads the trip number from this same string.
		a->attr.attr.name = a->name;
		a->attr.attr.mode = 0444;
		a->attr.show = trip_point_type_show;
		device_create_file(&tz->device, &a->attr);

		a = &tz->trip_temp_attrs[indx];
		snprintf(a->name, THERMAL_NAME_LENGTH, "trip_point_%d_temp", indx);
		a->attr.attr.name = a->name;
		a->attr.attr.mode = 0444;
		a->attr.show = trip_point_temp_show;
		// Bit n of mask makes the temperature of trip n writable: with mask 5, trips 0 and 2 get a
		// store handler and mode 0644, while trip 1 stays read-only.
		if (mask & (1 << indx)) {
			a->attr.attr.mode |= 0200;
			a->attr.store = trip_point_temp_store;
		}
		device_create_file(&tz->device, &a->attr);

		if (!tz->ops->get_trip_hyst)
			continue;
		a = &tz->trip_hyst_attrs[indx];
		snprintf(a->name, THERMAL_NAME_LENGTH, "trip_point_%d_hyst", indx);
		a->attr.attr.name = a->name;
		a->attr.attr.mode = 0444;
		a->attr.show = trip_point_hyst_show;
		// Hysteresis does not use mask: having the setter op makes it writable for each trip of
		// the zone.
		if (tz->ops->set_trip_hyst) {
			a->attr.attr.mode |= 0200;
			a->attr.store = trip_point_hyst_store;
		}
		device_create_file(&tz->device, &a->attr);
	}
	return 0;
}

void remove_trip_attrs(struct thermal_zone_device *tz)
{
	// A null type array means that creation failed, that there were no trips, or that removal has
	// already run; the loop is then skipped and the kfree calls get null pointers.
	for (int indx = 0; indx < tz->trips && tz->trip_type_attrs; indx++) {
		device_remove_file(&tz->device, &tz->trip_type_attrs[indx].attr);
		device_remove_file(&tz->device, &tz->trip_temp_attrs[indx].attr);
		if (tz->trip_hyst_attrs)
			device_remove_file(&tz->device, &tz->trip_hyst_attrs[indx].attr);
	}
	// Freed only after the loop, since the files removed there use the attributes and names in
	// these arrays.
	kfree(tz->trip_type_attrs);
	kfree(tz->trip_temp_attrs);
	kfree(tz->trip_hyst_attrs);
	tz->trip_type_attrs = tz->trip_temp_attrs = tz->trip_hyst_attrs = nullptr;
}

// Creates the files one after another; after the first failure the remaining steps are skipped and
// that error is returned. Files made before it are left in place, so undoing them is up to the
// caller.
int create_zone_attrs(struct thermal_zone_device *tz, bool has_passive_trip)
{
	int result = 0;

	if (tz->type[0])
		result = device_create_file(&tz->device, &dev_attr_type);
	if (!result)
		result = device_create_file(&tz->device, &dev_attr_temp);
	if (!result && tz->ops->get_mode)
		result = device_create_file(&tz->device, &dev_attr_mode);
	// A forced passive limit is offered only to zones that have no passive trip of their own.
	if (!result && !has_passive_trip)
		result = device_create_file(&tz->device, &dev_attr_passive);
	if (!result)
		result = device_create_file(&tz->device, &dev_attr_policy);
	for (struct device_attribute *a : tz_param_attrs)
		if (!result)
			result = device_create_file(&tz->device, a);
	if (!result)
		result = device_create_file(&tz->device, &dev_attr_available_policies);
	return result;
}

void remove_zone_attrs(struct thermal_zone_device *tz)
{
	// Tests the type just as create_zone_attrs does, so its first byte must not change between the
	// two calls.
	if (tz->type[0])
		device_remove_file(&tz->device, &dev_attr_type);
	device_remove_file(&tz->device, &dev_attr_temp);
	if (tz->ops->get_mode)
		device_remove_file(&tz->device, &dev_attr_mode);
	device_remove_file(&tz->device, &dev_attr_policy);
	device_remove_file(&tz->device, &dev_attr_available_policies);
}
