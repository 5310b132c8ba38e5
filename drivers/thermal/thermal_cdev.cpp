/*
 * Cooling devices and their bindings (instances) to the trips of thermal
 * zones: a device takes the highest target state any of its instances
 * asks for.
 */
#include "thermal_core.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

bool thermal_cdev_listed(struct thermal_cooling_device *cdev)
{
	struct thermal_cooling_device *pos;

	list_for_each_entry(pos, &thermal_cdev_list, node)
		if (pos == cdev)
			return true;
	return false;
}

extern "C" int thermal_zone_bind_cooling_device(struct thermal_zone_device *tz, int trip,
						struct thermal_cooling_device *cdev, unsigned long upper,
						unsigned long lower, unsigned int weight)
{
	struct thermal_instance *dev, *pos;
	unsigned long max_state;
	int result, ret;

	if (trip >= tz->trips || (trip < 0 && trip != THERMAL_TRIPS_NONE))
		return -EINVAL;
	if (!thermal_zone_listed(tz) || !thermal_cdev_listed(cdev))
		return -EINVAL;
	ret = cdev->ops->get_max_state(cdev, &max_state);
	if (ret)
		return ret;
	lower = lower == THERMAL_NO_LIMIT ? 0 : lower;
	upper = upper == THERMAL_NO_LIMIT ? max_state : upper;
	if (lower > upper || upper > max_state)
		return -EINVAL;

	dev = static_cast<struct thermal_instance *>(kzalloc(sizeof(struct thermal_instance), GFP_KERNEL));
	if (!dev)
		return -ENOMEM;
	dev->tz = tz;
	dev->cdev = cdev;
	dev->trip = trip;
	dev->upper = upper;
	dev->lower = lower;
	dev->target = THERMAL_NO_TARGET;
	dev->weight = weight;

	result = get_idr(&tz->idr, &tz->lock, &dev->id);
	if (result)
		goto free_mem;
	snprintf(dev->name, sizeof(dev->name), "cdev%d", dev->id);
	result = sysfs_create_link(&tz->device.kobj, &cdev->device.kobj, dev->name);
	if (result)
		goto release_idr;

	snprintf(dev->attr_name, sizeof(dev->attr_name), "cdev%d_trip_point", dev->id);
	dev->attr.attr.name = dev->attr_name;
	dev->attr.attr.mode = 0444;
	dev->attr.show = trip_point_show;
	result = device_create_file(&tz->device, &dev->attr);
	if (result)
		goto remove_symbol_link;

	snprintf(dev->weight_attr_name, sizeof(dev->weight_attr_name), "cdev%d_weight", dev->id);
	dev->weight_attr.attr.name = dev->weight_attr_name;
	dev->weight_attr.attr.mode = 0644;
	dev->weight_attr.show = weight_show;
	dev->weight_attr.store = weight_store;
	result = device_create_file(&tz->device, &dev->weight_attr);
	if (result)
		goto remove_trip_file;

	result = -EEXIST;
	{
		MutexGuard tz_guard(tz->lock);
		MutexGuard cdev_guard(cdev->lock);
		bool exists = false;

		list_for_each_entry(pos, &tz->thermal_instances, tz_node) {
			if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev) {
				exists = true;
				break;
			}
		}
		if (!exists) {
			list_add_tail(&dev->tz_node, &tz->thermal_instances);
			list_add_tail(&dev->cdev_node, &cdev->thermal_instances);
			atomic_set(&tz->need_update, 1);
			result = 0;
		}
	}
	if (!result)
		return 0;

	device_remove_file(&tz->device, &dev->weight_attr);
remove_trip_file:
	device_remove_file(&tz->device, &dev->attr);
remove_symbol_link:
	sysfs_remove_link(&tz->device.kobj, dev->name);
release_idr:
	release_idr(&tz->idr, &tz->lock, dev->id);
free_mem:
	kfree(dev);
	return result;
}
EXPORT_SYMBOL_GPL(thermal_zone_bind_cooling_device);

extern "C" int thermal_zone_unbind_cooling_device(struct thermal_zone_device *tz, int trip,
						  struct thermal_cooling_device *cdev)
{
	struct thermal_instance *pos, *next, *found = nullptr;

	{
		MutexGuard tz_guard(tz->lock);
		MutexGuard cdev_guard(cdev->lock);

		list_for_each_entry_safe(pos, next, &tz->thermal_instances, tz_node) {
			if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev) {
				list_del(&pos->tz_node);
				list_del(&pos->cdev_node);
				found = pos;
				break;
			}
		}
	}
	if (!found)
		return -ENODEV;
	device_remove_file(&tz->device, &found->weight_attr);
	device_remove_file(&tz->device, &found->attr);
	sysfs_remove_link(&tz->device.kobj, found->name);
	release_idr(&tz->idr, &tz->lock, found->id);
	kfree(found);
	return 0;
}
EXPORT_SYMBOL_GPL(thermal_zone_unbind_cooling_device);

struct thermal_instance *get_thermal_instance(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev,
					      int trip)
{
	struct thermal_instance *pos;

	MutexGuard tz_guard(tz->lock);
	MutexGuard cdev_guard(cdev->lock);
	list_for_each_entry(pos, &tz->thermal_instances, tz_node)
		if (pos->tz == tz && pos->trip == trip && pos->cdev == cdev)
			return pos;
	return nullptr;
}

namespace {

void print_bind_err_msg(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev, int ret)
{
	dev_err(&tz->device, "binding zone %s with cdev %s failed:%d\n", tz->type, cdev->type, ret);
}

void __bind(struct thermal_zone_device *tz, int mask, struct thermal_cooling_device *cdev, unsigned long *limits,
	    unsigned int weight)
{
	for (int i = 0; i < tz->trips; i++) {
		if (!(mask & (1 << i)))
			continue;
		unsigned long upper = THERMAL_NO_LIMIT, lower = THERMAL_NO_LIMIT;

		if (limits) {
			lower = limits[i * 2];
			upper = limits[i * 2 + 1];
		}
		const int ret = thermal_zone_bind_cooling_device(tz, i, cdev, upper, lower, weight);

		if (ret)
			print_bind_err_msg(tz, cdev, ret);
	}
}

/* A zone's bind operation, or its parameter entries that match the device. */
void bind_pair(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev)
{
	if (tz->ops->bind) {
		const int ret = tz->ops->bind(tz, cdev);

		if (ret)
			print_bind_err_msg(tz, cdev, ret);
		return;
	}
	if (!tz->tzp || !tz->tzp->tbp)
		return;
	for (int i = 0; i < tz->tzp->num_tbps; i++) {
		struct thermal_bind_params *tbp = &tz->tzp->tbp[i];

		if (tbp->cdev || !tbp->match || tbp->match(tz, cdev))
			continue;
		tbp->cdev = cdev;
		__bind(tz, tbp->trip_mask, cdev, tbp->binding_limits, (unsigned int)tbp->weight);
	}
}

} // namespace

void bind_cdev(struct thermal_cooling_device *cdev)
{
	struct thermal_zone_device *pos;

	MutexGuard guard(thermal_list_lock);
	list_for_each_entry(pos, &thermal_tz_list, node) {
		if (!pos->tzp && !pos->ops->bind)
			continue;
		bind_pair(pos, cdev);
	}
}

void bind_tz(struct thermal_zone_device *tz)
{
	struct thermal_cooling_device *pos;

	if (!tz->tzp && !tz->ops->bind)
		return;
	MutexGuard guard(thermal_list_lock);
	list_for_each_entry(pos, &thermal_cdev_list, node)
		bind_pair(tz, pos);
}

/* The caller holds thermal_list_lock. */
void unbind_cdev_from_tz(struct thermal_zone_device *tz, struct thermal_cooling_device *cdev)
{
	if (tz->ops->unbind) {
		tz->ops->unbind(tz, cdev);
		return;
	}
	if (!tz->tzp || !tz->tzp->tbp)
		return;
	for (int i = 0; i < tz->tzp->num_tbps; i++) {
		struct thermal_bind_params *tbp = &tz->tzp->tbp[i];

		if (tbp->cdev != cdev)
			continue;
		for (int j = 0; j < tz->trips; j++)
			if (tbp->trip_mask & (1 << j))
				thermal_zone_unbind_cooling_device(tz, j, cdev);
		tbp->cdev = nullptr;
	}
}

namespace {

struct thermal_cooling_device *__thermal_cooling_device_register(struct device_node *np, const char *type,
								 void *devdata,
								 const struct thermal_cooling_device_ops *ops)
{
	struct thermal_cooling_device *cdev;
	struct thermal_zone_device *pos;
	int result;

	if (type && strlen(type) >= THERMAL_NAME_LENGTH)
		return static_cast<struct thermal_cooling_device *>(ERR_PTR(-EINVAL));
	if (!ops || !ops->get_max_state || !ops->get_cur_state || !ops->set_cur_state)
		return static_cast<struct thermal_cooling_device *>(ERR_PTR(-EINVAL));
	cdev = static_cast<struct thermal_cooling_device *>(
		kzalloc(sizeof(struct thermal_cooling_device), GFP_KERNEL));
	if (!cdev)
		return static_cast<struct thermal_cooling_device *>(ERR_PTR(-ENOMEM));
	result = get_idr(&thermal_cdev_idr, &thermal_idr_lock, &cdev->id);
	if (result) {
		kfree(cdev);
		return static_cast<struct thermal_cooling_device *>(ERR_PTR(result));
	}
	strscpy(cdev->type, type ? type : "", sizeof(cdev->type));
	mutex_init(&cdev->lock);
	INIT_LIST_HEAD(&cdev->thermal_instances);
	cdev->np = np;
	cdev->ops = ops;
	cdev->updated = false;
	cdev->device.class_ = &thermal_class;
	cdev->device.groups = cooling_device_attr_groups;
	cdev->devdata = devdata;
	dev_set_name(&cdev->device, "cooling_device%d", cdev->id);
	result = device_register(&cdev->device);
	if (result) {
		release_idr(&thermal_cdev_idr, &thermal_idr_lock, cdev->id);
		put_device(&cdev->device);
		return static_cast<struct thermal_cooling_device *>(ERR_PTR(result));
	}
	{
		MutexGuard guard(thermal_list_lock);
		list_add(&cdev->node, &thermal_cdev_list);
	}
	bind_cdev(cdev);

	MutexGuard guard(thermal_list_lock);
	list_for_each_entry(pos, &thermal_tz_list, node)
		if (atomic_cmpxchg(&pos->need_update, 1, 0))
			thermal_zone_device_update(pos, THERMAL_EVENT_UNSPECIFIED);
	return cdev;
}

} // namespace

extern "C" struct thermal_cooling_device *
thermal_cooling_device_register(const char *type, void *devdata, const struct thermal_cooling_device_ops *ops)
{
	return __thermal_cooling_device_register(nullptr, type, devdata, ops);
}
EXPORT_SYMBOL_GPL(thermal_cooling_device_register);

extern "C" struct thermal_cooling_device *
thermal_of_cooling_device_register(struct device_node *np, const char *type, void *devdata,
				   const struct thermal_cooling_device_ops *ops)
{
	return __thermal_cooling_device_register(np, type, devdata, ops);
}
EXPORT_SYMBOL_GPL(thermal_of_cooling_device_register);

extern "C" void thermal_cooling_device_unregister(struct thermal_cooling_device *cdev)
{
	struct thermal_zone_device *tz;

	if (!cdev)
		return;
	{
		MutexGuard guard(thermal_list_lock);
		if (!thermal_cdev_listed(cdev))
			return;
		list_del(&cdev->node);
		list_for_each_entry(tz, &thermal_tz_list, node) {
			unbind_cdev_from_tz(tz, cdev);
			/* A zone's "passive" file bound it to the pseudo-trip: no driver undoes that. */
			thermal_zone_unbind_cooling_device(tz, THERMAL_TRIPS_NONE, cdev);
		}
	}
	release_idr(&thermal_cdev_idr, &thermal_idr_lock, cdev->id);
	device_unregister(&cdev->device);
}
EXPORT_SYMBOL_GPL(thermal_cooling_device_unregister);

extern "C" void thermal_cdev_update(struct thermal_cooling_device *cdev)
{
	struct thermal_instance *instance;
	unsigned long target = 0;

	{
		MutexGuard guard(cdev->lock);
		if (cdev->updated)
			return;
		/* The deepest cooling any binding asks for. */
		list_for_each_entry(instance, &cdev->thermal_instances, cdev_node) {
			dev_dbg(&cdev->device, "zone%d->target=%lu\n", instance->tz->id, instance->target);
			if (instance->target == THERMAL_NO_TARGET)
				continue;
			if (instance->target > target)
				target = instance->target;
		}
		cdev->ops->set_cur_state(cdev, target);
		cdev->updated = true;
	}
	trace_cdev_update(cdev, target);
	dev_dbg(&cdev->device, "set to state %lu\n", target);
}
EXPORT_SYMBOL(thermal_cdev_update);

namespace {

bool cdev_is_power_actor(struct thermal_cooling_device *cdev)
{
	return cdev->ops->get_requested_power && cdev->ops->state2power && cdev->ops->power2state;
}

} // namespace

extern "C" int power_actor_get_max_power(struct thermal_cooling_device *cdev, struct thermal_zone_device *tz,
					 u32 *max_power)
{
	if (!cdev_is_power_actor(cdev))
		return -EINVAL;
	return cdev->ops->state2power(cdev, tz, 0, max_power);
}

extern "C" int power_actor_get_min_power(struct thermal_cooling_device *cdev, struct thermal_zone_device *tz,
					 u32 *min_power)
{
	unsigned long max_state;

	if (!cdev_is_power_actor(cdev))
		return -EINVAL;
	const int ret = cdev->ops->get_max_state(cdev, &max_state);
	if (ret)
		return ret;
	return cdev->ops->state2power(cdev, tz, max_state, min_power);
}

int power_actor_set_power(struct thermal_cooling_device *cdev, struct thermal_instance *instance, u32 power)
{
	unsigned long state;

	if (!cdev_is_power_actor(cdev))
		return -EINVAL;
	const int ret = cdev->ops->power2state(cdev, instance->tz, power, &state);
	if (ret)
		return ret;
	instance->target = state;
	{
		MutexGuard guard(cdev->lock);
		cdev->updated = false;
	}
	thermal_cdev_update(cdev);
	return 0;
}
