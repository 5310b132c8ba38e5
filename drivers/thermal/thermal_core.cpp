/*
 * Thermal zones: each reading is compared with the zone's trips; critical
 * and hot trips go to the driver (a critical one powers the machine off),
 * the others to the zone's governor, and the zone is polled again at its
 * passive or normal delay. Also the governor registry, the suspend
 * notifier and the "thermal_event" netlink family.
 *
 * Lock order: thermal_governor_lock, thermal_list_lock, a zone's lock, a
 * cooling device's lock.
 */
#include "thermal_core.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genetlink.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/suspend.h>
#include <varno/timer.h>

// These definitions give the tracepoints their storage, and a tracepoint may be defined in just
// one source file. Of the seven, the code here fires thermal_temperature and thermal_zone_trip.
DEFINE_TRACE(thermal_temperature);
DEFINE_TRACE(thermal_zone_trip);
DEFINE_TRACE(cdev_update);
DEFINE_TRACE(thermal_power_cpu_get_power);
DEFINE_TRACE(thermal_power_cpu_limit);
DEFINE_TRACE(thermal_power_devfreq_get_power);
DEFINE_TRACE(thermal_power_devfreq_limit);

// thermal_list_lock guards the zone and cooling device lists, thermal_governor_lock guards the
// governor list, and thermal_idr_lock is handed to get_idr() and release_idr() for the zone ids.
LIST_HEAD(thermal_tz_list);
LIST_HEAD(thermal_cdev_list);
LIST_HEAD(thermal_governor_list);
DEFINE_MUTEX(thermal_list_lock);
DEFINE_MUTEX(thermal_governor_lock);
DEFINE_MUTEX(thermal_idr_lock);
DEFINE_IDR(thermal_tz_idr);
DEFINE_IDR(thermal_cdev_idr);

namespace {

// Set by thermal_pm_notify() before the system sleeps and cleared after it wakes. While it is 1,
// thermal_zone_device_update() returns at once, so no sensor is read and no trip is handled.
constinit atomic_t in_suspend = ATOMIC_INIT(0);
// Stands in wherever a zone names no governor or has none bound. It stays null until a governor
// named "step_wise" registers, so users must cope with null.
constinit struct thermal_governor *def_governor;

// Runs when the last reference to a device is dropped, and frees the structure the device is
// embedded in. After device_register() a zone must therefore be given up with put_device(), not
// kfree().
void thermal_release(struct device *dev)
{
	// The device name is the only clue to the enclosing type. The "- 1" leaves the terminating NUL
	// out of the comparison, so "thermal_zone3" matches the prefix "thermal_zone"; renaming the
	// devices would break the freeing.
	if (!strncmp(dev_name(dev), "thermal_zone", sizeof("thermal_zone") - 1))
		kfree(container_of(dev, struct thermal_zone_device, device));
	else if (!strncmp(dev_name(dev), "cooling_device", sizeof("cooling_device") - 1))
		kfree(container_of(dev, struct thermal_cooling_device, device));
}

} // namespace

constinit struct class_ thermal_class = {
	.name = "thermal",
	.dev_release = thermal_release,
};

/* ---- governors ---- */

struct thermal_governor *thermal_default_governor(void)
{
	return def_governor;
}

// Looks a governor up by name, ignoring case. A null or empty name yields the default governor,
// while an unknown name yields null, and callers treat these differently. The caller holds
// thermal_governor_lock, since the list is walked without further locking.
struct thermal_governor *__find_governor(const char *name)
{
	struct thermal_governor *pos;

	if (!name || !name[0])
		return def_governor;
	list_for_each_entry(pos, &thermal_governor_list, governor_list)
		if (!strncasecmp(name, pos->name, THERMAL_NAME_LENGTH))
			return pos;
	return nullptr;
}

// Unbinds the current governor, then binds the new one; the caller holds thermal_governor_lock. A
// null new_gov just unbinds and leaves the zone without a governor. tz->governor changes only
// after a successful bind, so on an error it still names the old one unless that one could not be
// bound again.
int thermal_set_governor(struct thermal_zone_device *tz, struct thermal_governor *new_gov)
{
	int ret = 0;

	if (tz->governor && tz->governor->unbind_from_tz)
		tz->governor->unbind_from_tz(tz);
	if (new_gov && new_gov->bind_to_tz) {
		ret = new_gov->bind_to_tz(tz);
		if (ret) {
			/* Back to the old one if it binds again; else none at all. */
			if (tz->governor && tz->governor->bind_to_tz && tz->governor->bind_to_tz(tz)) {
				dev_err(&tz->device,
					"governor %s failed to bind and the previous one (%s) failed to bind again, thermal zone %s has no governor\n",
					new_gov->name, tz->governor->name, tz->type);
				// With neither governor bound, a stale pointer would let throttle() and a later
				// unbind_from_tz() run on a zone the governor has not set up.
				tz->governor = nullptr;
			}
			return ret;
		}
	}
	tz->governor = new_gov;
	return ret;
}

extern "C" int thermal_register_governor(struct thermal_governor *governor)
{
	struct thermal_zone_device *pos;
	int err = -EBUSY;

	if (!governor)
		return -EINVAL;
	MutexGuard guard(thermal_governor_lock);
	// Null means that the name is still free. A name already on the list, in whatever case, leaves
	// err at -EBUSY and the list as it was.
	if (!__find_governor(governor->name)) {
		err = 0;
		list_add(&governor->governor_list, &thermal_governor_list);
		// The first governor named exactly "step_wise" becomes the default; unlike the lookup,
		// this comparison is case-sensitive.
		if (!def_governor && !strncmp(governor->name, "step_wise", THERMAL_NAME_LENGTH))
			def_governor = governor;
	}
	// Taken while thermal_governor_lock is still held, which is the documented order. Both guards
	// last until the return, so no zone can join or leave the list during the walk.
	MutexGuard list_guard(thermal_list_lock);
	list_for_each_entry(pos, &thermal_tz_list, node) {
		/* Zones waiting for a governor of this name get it now. */
		if (pos->governor || !pos->tzp)
			continue;
		if (!strncasecmp(pos->tzp->governor_name, governor->name, THERMAL_NAME_LENGTH)) {
			// A failed bind is logged for that zone alone; it does not stop the walk or change the
			// value returned.
			const int ret = thermal_set_governor(pos, governor);

			if (ret)
				dev_err(&pos->device, "Failed to set governor %s for thermal zone %s: %d\n",
					governor->name, pos->type, ret);
		}
	}
	return err;
}

extern "C" void thermal_unregister_governor(struct thermal_governor *governor)
{
	struct thermal_zone_device *pos;

	if (!governor)
		return;
	MutexGuard guard(thermal_governor_lock);
	if (!__find_governor(governor->name))
		return;
	{
		// The zones let go of the governor before it leaves the list, so that none still points to
		// it when its owner discards it. Setting null cannot fail, so the result is ignored.
		MutexGuard list_guard(thermal_list_lock);
		list_for_each_entry(pos, &thermal_tz_list, node)
			if (pos->governor && !strncasecmp(pos->governor->name, governor->name, THERMAL_NAME_LENGTH))
				thermal_set_governor(pos, nullptr);
	}
	list_del(&governor->governor_list);
}

/* ---- id allocation ---- */

int get_idr(struct idr *idr, struct mutex *lock, int *id)
{
	int ret;

	if (lock)
		mutex_lock(lock);
	// An end of 0 means no upper limit. The stored pointer is null because the idr serves only to
	// number things, not to look them up.
	ret = idr_alloc(idr, nullptr, 0, 0, GFP_KERNEL);
	if (lock)
		mutex_unlock(lock);
	if (unlikely(ret < 0))
		return ret;
	*id = ret;
	return 0;
}

void release_idr(struct idr *idr, struct mutex *lock, int id)
{
	if (lock)
		mutex_lock(lock);
	idr_remove(idr, id);
	if (lock)
		mutex_unlock(lock);
}

/* ---- updates ---- */

bool thermal_zone_listed(struct thermal_zone_device *tz)
{
	struct thermal_zone_device *pos;

	list_for_each_entry(pos, &thermal_tz_list, node)
		if (pos == tz)
			return true;
	return false;
}

// Takes the delay in milliseconds; 0 stops the polling. mod_delayed_work() moves a pending run
// instead of queueing a second one, so repeated calls leave one timer. The freezable workqueue
// holds the work back while tasks are frozen. The cancel must not wait, because this also runs
// from inside the polling work itself, which would then wait for its own end.
void thermal_zone_device_set_polling(struct thermal_zone_device *tz, int delay)
{
	if (delay > 1000)
		mod_delayed_work(system_freezable_wq, &tz->poll_queue,
				 round_jiffies(msecs_to_jiffies((unsigned int)delay)));
	else if (delay)
		mod_delayed_work(system_freezable_wq, &tz->poll_queue, msecs_to_jiffies((unsigned int)delay));
	else
		cancel_delayed_work(&tz->poll_queue);
}

namespace {

// Chooses the next delay: the passive one while tz->passive is non-zero, else the normal one, else
// none. With passive_delay 250 and polling_delay 1000, a zone being passively cooled is polled
// four times a second instead of once. It takes the zone's lock, so callers must not hold it.
void monitor_thermal_zone(struct thermal_zone_device *tz)
{
	MutexGuard guard(tz->lock);

	if (tz->passive)
		thermal_zone_device_set_polling(tz, tz->passive_delay);
	else if (tz->polling_delay)
		thermal_zone_device_set_polling(tz, tz->polling_delay);
	else
		thermal_zone_device_set_polling(tz, 0);
}

// The governor is called without the zone's lock held. A zone whose own governor is null falls
// back to the default, and with no default either the trip is passed over.
void handle_non_critical_trips(struct thermal_zone_device *tz, int trip)
{
	struct thermal_governor *gov = tz->governor ? tz->governor : def_governor;

	if (gov)
		gov->throttle(tz, trip);
}

void handle_critical_trips(struct thermal_zone_device *tz, int trip, enum thermal_trip_type trip_type)
{
	int trip_temp;

	/* A trip that cannot be read now is not acted on (above all, no power-off). */
	if (tz->ops->get_trip_temp(tz, trip, &trip_temp))
		return;
	/* A trip at 0 or below means a broken table, not a cold machine. */
	if (trip_temp <= 0 || tz->temperature < trip_temp)
		return;
	// From here on the trip has been reached, a temperature equal to the trip counting as reached.
	// The driver's notify runs before any power-off so that it can still act; a hot trip ends
	// there.
	trace_thermal_zone_trip(tz, trip, trip_type);
	if (tz->ops->notify)
		tz->ops->notify(tz, trip, trip_type);
	if (trip_type == THERMAL_TRIP_CRITICAL) {
		dev_emerg(&tz->device, "critical temperature reached(%d C),shutting down\n", tz->temperature / 1000);
		// Asks user space for an orderly shutdown; the true argument forces the power-off if that
		// request fails.
		orderly_poweroff(true);
	}
}

// Deals with one trip and then sets the next poll. It works from tz->temperature as last stored
// and reads no sensor. It must be entered without the zone's lock, which monitor_thermal_zone()
// takes.
void handle_thermal_trip(struct thermal_zone_device *tz, int trip)
{
	enum thermal_trip_type type;

	// The bit is set at registration for trips that could not be read or stood at 0.
	if (test_bit(trip, &tz->trips_disabled))
		return;
	/* A type that cannot be read now leaves the trip alone this time; the polling goes on. */
	if (!tz->ops->get_trip_type(tz, trip, &type)) {
		if (type == THERMAL_TRIP_CRITICAL || type == THERMAL_TRIP_HOT)
			handle_critical_trips(tz, trip, type);
		else
			handle_non_critical_trips(tz, trip);
	}
	monitor_thermal_zone(tz);
}

void update_temperature(struct thermal_zone_device *tz)
{
	int temp;
	// Read before the guard below, because thermal_zone_get_temp() takes the same lock and a mutex
	// cannot be taken twice by one task.
	const int ret = thermal_zone_get_temp(tz, &temp);

	if (ret) {
		if (ret != -EAGAIN)
			dev_warn(&tz->device, "failed to read out thermal zone (%d)\n", ret);
		// On a failed read both stored temperatures stay as they were, and the rest of the update
		// goes on with the old value. -EAGAIN is not logged, as it only means no reading is ready
		// yet.
		return;
	}
	MutexGuard guard(tz->lock);
	tz->last_temperature = tz->temperature;
	tz->temperature = temp;
	trace_thermal_temperature(tz);
	if (tz->last_temperature == THERMAL_TEMP_INVALID)
		dev_dbg(&tz->device, "last_temperature N/A, current_temperature=%d\n", tz->temperature);
	else
		dev_dbg(&tz->device, "last_temperature=%d, current_temperature=%d\n", tz->last_temperature,
			tz->temperature);
}

// Forgets everything learned from earlier readings. The invalid temperature marks the next reading
// as the first, and clearing initialized on the instances tells that their cooling state has not
// been settled since.
void thermal_zone_device_reset(struct thermal_zone_device *tz)
{
	struct thermal_instance *pos;

	tz->temperature = THERMAL_TEMP_INVALID;
	tz->passive = 0;
	list_for_each_entry(pos, &tz->thermal_instances, tz_node)
		pos->initialized = false;
}

// The body of the polling work. The update it runs re-arms the work through
// monitor_thermal_zone(), which is what keeps the polling going.
void thermal_zone_device_check(struct work_struct *work)
{
	struct thermal_zone_device *tz = container_of(work, struct thermal_zone_device, poll_queue.work);

	thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
}

} // namespace

// Finds the nearest trip boundaries around the current temperature and gives them to the driver.
// At 50000 with trips at 45000 and 60000, both with hysteresis 2000, the low candidates are 43000
// and 58000; only 43000 lies below the temperature, so the window is 43000 to 60000.
void thermal_zone_set_trips(struct thermal_zone_device *tz)
{
	// These limits mean no boundary on that side, and they stay if no trip lies there.
	int low = -INT_MAX, high = INT_MAX;

	MutexGuard guard(tz->lock);
	if (!tz->ops->set_trips || !tz->ops->get_trip_hyst)
		return;
	for (int i = 0; i < tz->trips; i++) {
		int trip_temp, hysteresis;

		/* A trip that cannot be read takes no part in the window. */
		if (tz->ops->get_trip_temp(tz, i, &trip_temp) || tz->ops->get_trip_hyst(tz, i, &hysteresis))
			continue;
		/* In 64 bits: the hysteresis is written from user space and may be any int. */
		const s64 trip_low = (s64)trip_temp - hysteresis;

		// Passing both tests puts trip_low between two int values, so the narrowing cast below
		// loses nothing.
		if (trip_low < tz->temperature && trip_low > low)
			low = (int)trip_low;
		if (trip_temp > tz->temperature && trip_temp < high)
			high = trip_temp;
	}
	// An unchanged window is not sent again, which spares the driver a call on each poll.
	if (tz->prev_low_trip == low && tz->prev_high_trip == high)
		return;
	tz->prev_low_trip = low;
	tz->prev_high_trip = high;
	dev_dbg(&tz->device, "new temperature boundaries: %d < x < %d\n", low, high);
	const int ret = tz->ops->set_trips(tz, low, high);
	if (ret)
		dev_err(&tz->device, "Failed to set trips: %d\n", ret);
}

// Reads the sensor under the zone's lock, so the caller must not hold it. A null or error pointer,
// or a zone without get_temp, gives -EINVAL.
extern "C" int thermal_zone_get_temp(struct thermal_zone_device *tz, int *temp)
{
	if (!tz || IS_ERR(tz) || !tz->ops->get_temp)
		return -EINVAL;
	MutexGuard guard(tz->lock);
	return tz->ops->get_temp(tz, temp);
}
EXPORT_SYMBOL_GPL(thermal_zone_get_temp);

// One full round: read the temperature, move the trip window, then handle the trips in index
// order. The order matters, since the later steps use the temperature stored by the first. Each
// step takes the zone's lock for itself, so the caller must not hold it.
extern "C" void thermal_zone_device_update(struct thermal_zone_device *tz, enum thermal_notify_event event)
{
	if (atomic_read(&in_suspend) || !tz->ops->get_temp)
		return;
	update_temperature(tz);
	thermal_zone_set_trips(tz);
	tz->notify_event = event;
	for (int count = 0; count < tz->trips; count++)
		handle_thermal_trip(tz, count);
}
EXPORT_SYMBOL_GPL(thermal_zone_device_update);

// For a driver that already knows which trip was crossed: handles that trip alone, against the
// temperature stored by the last update.
extern "C" void thermal_notify_framework(struct thermal_zone_device *tz, int trip)
{
	handle_thermal_trip(tz, trip);
}
EXPORT_SYMBOL_GPL(thermal_notify_framework);

extern "C" enum thermal_trend get_tz_trend(struct thermal_zone_device *tz, int trip)
{
	enum thermal_trend trend;

	// The driver's own trend is used only if it has get_trend and the call succeeds. An emulated
	// temperature rules it out, because the driver would judge by the real sensor. Otherwise the
	// last two readings decide: 41000 followed by 43000 is raising.
	if (tz->emul_temperature || !tz->ops->get_trend || tz->ops->get_trend(tz, trip, &trend)) {
		if (tz->temperature > tz->last_temperature)
			trend = THERMAL_TREND_RAISING;
		else if (tz->temperature < tz->last_temperature)
			trend = THERMAL_TREND_DROPPING;
		else
			trend = THERMAL_TREND_STABLE;
	}
	return trend;
}
EXPORT_SYMBOL(get_tz_trend);

// Type names need not be unique, so the whole list is walked to count matches. Two zones of type
// "cpu" give -EEXIST rather than an arbitrary one of them, no match gives -ENODEV and a null name
// -EINVAL. No reference is taken on the zone returned.
extern "C" struct thermal_zone_device *thermal_zone_get_zone_by_name(const char *name)
{
	struct thermal_zone_device *pos, *ref = static_cast<struct thermal_zone_device *>(ERR_PTR(-EINVAL));
	unsigned int found = 0;

	if (!name)
		return ref;
	MutexGuard guard(thermal_list_lock);
	list_for_each_entry(pos, &thermal_tz_list, node) {
		if (!strncasecmp(name, pos->type, THERMAL_NAME_LENGTH)) {
			found++;
			ref = pos;
		}
	}
	if (found == 0)
		return static_cast<struct thermal_zone_device *>(ERR_PTR(-ENODEV));
	if (found > 1)
		return static_cast<struct thermal_zone_device *>(ERR_PTR(-EEXIST));
	return ref;
}
EXPORT_SYMBOL_GPL(thermal_zone_get_zone_by_name);

// Without parameters the slope is 1 and the offset below is 0, which together leave a reading
// unchanged.
extern "C" int thermal_zone_get_slope(struct thermal_zone_device *tz)
{
	return tz && tz->tzp ? tz->tzp->slope : 1;
}
EXPORT_SYMBOL_GPL(thermal_zone_get_slope);

extern "C" int thermal_zone_get_offset(struct thermal_zone_device *tz)
{
	return tz && tz->tzp ? tz->tzp->offset : 0;
}
EXPORT_SYMBOL_GPL(thermal_zone_get_offset);

/* ---- registration ---- */

extern "C" struct thermal_zone_device *thermal_zone_device_register(const char *type, int trips, int mask,
								    void *devdata,
								    struct thermal_zone_device_ops *ops,
								    struct thermal_zone_params *tzp,
								    int passive_delay, int polling_delay)
{
	struct thermal_zone_device *tz;
	enum thermal_trip_type trip_type;
	int trip_temp;
	int result;
	bool passive = false;

	if (type && strlen(type) >= THERMAL_NAME_LENGTH)
		return static_cast<struct thermal_zone_device *>(ERR_PTR(-EINVAL));
	// The mask has one bit per trip, and bits beyond the last trip are refused: with 3 trips, mask
	// 0x8 shifted right by 3 leaves 1. The range of trips is checked first, so the shift count is
	// never negative.
	if (trips > THERMAL_MAX_TRIPS || trips < 0 || (mask >> trips))
		return static_cast<struct thermal_zone_device *>(ERR_PTR(-EINVAL));
	if (!ops)
		return static_cast<struct thermal_zone_device *>(ERR_PTR(-EINVAL));
	if (trips > 0 && (!ops->get_trip_type || !ops->get_trip_temp))
		return static_cast<struct thermal_zone_device *>(ERR_PTR(-EINVAL));

	tz = static_cast<struct thermal_zone_device *>(kzalloc(sizeof(struct thermal_zone_device), GFP_KERNEL));
	if (!tz)
		return static_cast<struct thermal_zone_device *>(ERR_PTR(-ENOMEM));
	INIT_LIST_HEAD(&tz->thermal_instances);
	idr_init(&tz->idr);
	mutex_init(&tz->lock);
	/*
	 * Any update re-arms the polling: from the zone's files as soon as
	 * they exist, from a cooling device's registration as soon as the
	 * zone is listed.
	 */
	INIT_DELAYED_WORK(&tz->poll_queue, thermal_zone_device_check);
	result = get_idr(&thermal_tz_idr, &thermal_idr_lock, &tz->id);
	if (result) {
		// A plain kfree() is right only here, before device_register() has given the device a
		// reference count.
		kfree(tz);
		return static_cast<struct thermal_zone_device *>(ERR_PTR(result));
	}
	strscpy(tz->type, type ? type : "", sizeof(tz->type));
	tz->ops = ops;
	tz->tzp = tzp;
	tz->device.class_ = &thermal_class;
	tz->devdata = devdata;
	tz->trips = trips;
	tz->passive_delay = passive_delay;
	tz->polling_delay = polling_delay;
	// Marks the first update as still owed; the exchange at the end of registration settles it.
	atomic_set(&tz->need_update, 1);
	// The name needs the id, hence its early allocation, and its prefix is what thermal_release()
	// goes by.
	dev_set_name(&tz->device, "thermal_zone%d", tz->id);
	result = device_register(&tz->device);
	if (result) {
		// The id goes back first, because put_device() may free tz and tz->id with it.
		release_idr(&thermal_tz_idr, &thermal_idr_lock, tz->id);
		put_device(&tz->device);
		return static_cast<struct thermal_zone_device *>(ERR_PTR(result));
	}

	for (int count = 0; count < trips; count++) {
		// Preset for each trip, so that a failed type read does not carry over the previous trip's
		// type and count as passive.
		trip_type = THERMAL_TRIP_ACTIVE;
		if (tz->ops->get_trip_type(tz, count, &trip_type) || tz->ops->get_trip_temp(tz, count, &trip_temp) ||
		    !trip_temp)
			set_bit(count, &tz->trips_disabled);
		if (trip_type == THERMAL_TRIP_PASSIVE)
			passive = true;
	}
	result = create_trip_attrs(tz, mask);
	if (!result)
		result = create_zone_attrs(tz, passive);
	if (result)
		goto unregister;

	{
		// Lookup and binding share one hold of the lock, so the governor cannot be unregistered in
		// between. A named governor that is not registered yet gives null, which is no error: the
		// zone waits, and thermal_register_governor() binds it later.
		MutexGuard guard(thermal_governor_lock);
		struct thermal_governor *governor =
			tz->tzp ? __find_governor(tz->tzp->governor_name) : def_governor;

		result = thermal_set_governor(tz, governor);
	}
	if (result)
		goto unregister;
	if (!tz->tzp || !tz->tzp->no_hwmon) {
		result = thermal_add_hwmon_sysfs(tz);
		if (result)
			goto unregister;
	}

	{
		MutexGuard guard(thermal_list_lock);
		// Listed only after its files, governor and hwmon part are set up, since from here on list
		// walkers such as the wake-up handler may update the zone.
		list_add_tail(&tz->node, &thermal_tz_list);
	}
	bind_tz(tz);

	thermal_zone_device_reset(tz);
	// The exchange lets just one party run the first update: if something else has already turned
	// the flag from 1 to 0, it is skipped here.
	if (atomic_cmpxchg(&tz->need_update, 1, 0))
		thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	return tz;

unregister:
	/* A write to the zone's files meanwhile may have armed the polling. */
	device_del(&tz->device);
	cancel_delayed_work_sync(&tz->poll_queue);
	release_idr(&thermal_tz_idr, &thermal_idr_lock, tz->id);
	put_device(&tz->device);
	return static_cast<struct thermal_zone_device *>(ERR_PTR(result));
}
EXPORT_SYMBOL_GPL(thermal_zone_device_register);

extern "C" void thermal_zone_device_unregister(struct thermal_zone_device *tz)
{
	struct thermal_cooling_device *cdev;

	if (!tz)
		return;
	{
		MutexGuard guard(thermal_list_lock);
		// A zone already taken off the list is left alone, so a repeated call does not tear it
		// down twice.
		if (!thermal_zone_listed(tz))
			return;
		list_del(&tz->node);
		list_for_each_entry(cdev, &thermal_cdev_list, node) {
			// The test does not depend on cdev, so it either skips the whole loop or never breaks
			// it.
			if (!tz->ops->unbind && !(tz->tzp && tz->tzp->tbp))
				break;
			unbind_cdev_from_tz(tz, cdev);
		}
		/* The driver knows nothing of what the "passive" file bound. */
		list_for_each_entry(cdev, &thermal_cdev_list, node)
			thermal_zone_unbind_cooling_device(tz, THERMAL_TRIPS_NONE, cdev);
	}
	/*
	 * An update already running in the polling work would go on using
	 * the zone (and re-arm the work) after it is freed: wait for it.
	 */
	cancel_delayed_work_sync(&tz->poll_queue);
	remove_zone_attrs(tz);
	remove_trip_attrs(tz);
	{
		// Taken only after thermal_list_lock has been dropped, since the documented order puts the
		// governor lock first. Setting null gives the governor its unbind call while the zone
		// still exists.
		MutexGuard guard(thermal_governor_lock);
		thermal_set_governor(tz, nullptr);
	}
	thermal_remove_hwmon_sysfs(tz);
	/*
	 * Gone from sysfs (its writers drained), the zone can be updated by
	 * nobody any more; a write that ran meanwhile may have re-armed the
	 * polling, so it is cancelled once more before the zone goes.
	 */
	device_del(&tz->device);
	cancel_delayed_work_sync(&tz->poll_queue);
	// The id is released after device_del(), so a new zone can reuse the number without clashing
	// with the old device name in sysfs.
	release_idr(&thermal_tz_idr, &thermal_idr_lock, tz->id);
	idr_destroy(&tz->idr);
	mutex_destroy(&tz->lock);
	// Comes last, as it may free the zone through thermal_release().
	put_device(&tz->device);
}
EXPORT_SYMBOL_GPL(thermal_zone_device_unregister);

/* ---- netlink ---- */

namespace {

// The payload of the event attribute, copied as it is to user space, so its layout is part of the
// interface: orig carries the zone's id.
struct thermal_genl_event {
	u32 orig;
	enum events event;
};

enum {
	THERMAL_GENL_ATTR_UNSPEC,
	THERMAL_GENL_ATTR_EVENT,
};

enum {
	THERMAL_GENL_CMD_UNSPEC,
	THERMAL_GENL_CMD_EVENT,
};

constexpr unsigned int THERMAL_GENL_VERSION = 1;

constinit const struct genl_multicast_group thermal_event_mcgrps[] = {
	{ "thermal_mc_grp" },
};

constinit struct genl_family thermal_event_genl_family = {
	.name = "thermal_event",
	.version = THERMAL_GENL_VERSION,
	.maxattr = THERMAL_GENL_ATTR_EVENT,
	.mcgrps = thermal_event_mcgrps,
	.n_mcgrps = 1,
};

constinit unsigned int thermal_event_seqnum;

} // namespace

// Builds one message with a single attribute and multicasts it. The allocations use GFP_ATOMIC, so
// they do not sleep. Until the broadcast the buffer belongs to this function, and each failure
// after its allocation frees it.
extern "C" int thermal_generate_netlink_event(struct thermal_zone_device *tz, enum events event)
{
	if (!tz)
		return -EINVAL;
	const int size = (int)(nla_total_size(sizeof(struct thermal_genl_event)) + nla_total_size(0));
	struct sk_buff *skb = genlmsg_new((size_t)size, GFP_ATOMIC);

	if (!skb)
		return -ENOMEM;
	void *msg_header = genlmsg_put(skb, 0, thermal_event_seqnum++, &thermal_event_genl_family, 0,
				       THERMAL_GENL_CMD_EVENT);
	if (!msg_header) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	struct nlattr *attr = nla_reserve(skb, THERMAL_GENL_ATTR_EVENT, sizeof(struct thermal_genl_event));
	if (!attr) {
		kfree_skb(skb);
		return -EINVAL;
	}
	auto *thermal_event = static_cast<struct thermal_genl_event *>(nla_data(attr));
	// Clears the whole reserved area, including any padding, so that no stale memory goes out with
	// the message.
	memset(thermal_event, 0, sizeof(*thermal_event));
	thermal_event->orig = (u32)tz->id;
	thermal_event->event = event;
	genlmsg_end(skb, msg_header);
	/* The initial namespace's listeners only. */
	const unsigned int group = thermal_event_genl_family.mcgrp_offset;

	NETLINK_CB(skb).dst_group = group;
	// netlink_broadcast() consumes the buffer whether or not it succeeds, so it is not freed here
	// even on an error.
	const int result = netlink_broadcast(genl_sock_of(&init_net), skb, 0, group, GFP_ATOMIC);
	if (result)
		dev_err(&tz->device, "Failed to send netlink event:%d", result);
	return result;
}
EXPORT_SYMBOL_GPL(thermal_generate_netlink_event);

/* ---- start-up and sleep ---- */

namespace {

// Stops updates before the system sleeps and restarts them afterwards. It always returns 0, so it
// never holds up a transition.
int thermal_pm_notify(struct notifier_block *, unsigned long mode, void *)
{
	struct thermal_zone_device *tz;

	switch (mode) {
	case PM_EV_HIBERNATE_PREPARE:
	case PM_EV_RESTORE_PREPARE:
	case PM_EV_SUSPEND_PREPARE:
		atomic_set(&in_suspend, 1);
		break;
	case PM_EV_HIBERNATE_POST:
	case PM_EV_RESTORE_POST:
	case PM_EV_SUSPEND_POST:
		// Cleared before the walk, or the updates below would return at once.
		atomic_set(&in_suspend, 0);
		{
			/* Tasks run again: zones may be registered and removed meanwhile. */
			MutexGuard guard(thermal_list_lock);
			list_for_each_entry(tz, &thermal_tz_list, node) {
				// Readings from before the sleep say nothing about the present, so each zone
				// starts afresh. The update that follows also re-arms its polling.
				thermal_zone_device_reset(tz);
				thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
			}
		}
		break;
	default:
		break;
	}
	return 0;
}

constinit struct notifier_block thermal_pm_nb = {
	.notifier_call = thermal_pm_notify,
};

// Registers the governors in turn and stops at the first error, which it returns. step_wise goes
// first, so the default exists before the others arrive.
int thermal_register_governors(void)
{
	int result = thermal_gov_step_wise_register();

	if (!result)
		result = thermal_gov_fair_share_register();
	if (!result)
		result = thermal_gov_bang_bang_register();
	if (!result)
		result = thermal_gov_user_space_register();
	return result;
}

void thermal_unregister_governors(void)
{
	thermal_gov_step_wise_unregister();
	thermal_gov_fair_share_unregister();
	thermal_gov_bang_bang_unregister();
	thermal_gov_user_space_unregister();
}

// Sets up governors, then the device class, then the netlink family; the labels at the end undo
// the completed steps in reverse order.
int __init thermal_init(void)
{
	int result = thermal_register_governors();

	if (result)
		goto error;
	result = class_register(&thermal_class);
	if (result)
		goto unregister_governors;
	result = genl_register_family(&thermal_event_genl_family);
	if (result)
		goto unregister_class;
	result = register_pm_notifier(&thermal_pm_nb);
	// Not fatal: the zones work without the notifier, only without the pause and reset around
	// sleep.
	if (result)
		pr_warn("thermal_sys: Thermal: Can not register suspend notifier, return %d\n", result);
	return 0;

unregister_class:
	class_unregister(&thermal_class);
unregister_governors:
	thermal_unregister_governors();
error:
	idr_destroy(&thermal_tz_idr);
	idr_destroy(&thermal_cdev_idr);
	return result;
}
// This initcall level runs before the ordinary device one, so the class and the governors exist
// when built-in drivers of that level register their zones.
fs_initcall(thermal_init);

} // namespace
