/*
 * Device frequency scaling: instances for devices with a target operation,
 * governors chosen by name, user limits, transition notices and
 * statistics, the polling work of polling governors, and the instances'
 * files in the class "devfreq". Operating-point tables are not supported.
 */
#include <varno/devfreq.h>
#include <varno/device/class.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/srcu.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

// Keeps a list of instances and a list of governors under devfreq_list_lock and ties them together
// by governor name. The main path is update_devfreq, run under the instance lock: the governor
// proposes a frequency, the user limits clamp it, listeners are told before and after, and the
// profile's target callback applies it. The delayed work repeats this step for polling governors,
// and writing a limit file triggers it too. devfreq_add_device registers and lists an instance and
// starts its governor; unregistering it ends in a release callback that takes it apart and frees
// it.
constinit struct class_ *devfreq_class;
constinit struct workqueue_struct *devfreq_wq;
LIST_HEAD(devfreq_governor_list);
LIST_HEAD(devfreq_list);
DEFINE_MUTEX(devfreq_list_lock);

// C++ does not convert the void pointer of ERR_PTR by itself, so the cast is kept in one place.
template <typename T> T *err_ptr(long err)
{
	return static_cast<T *>(ERR_PTR(err));
}

struct devfreq *to_devfreq(struct device *dev)
{
	return container_of(dev, struct devfreq, dev);
}

// Looks up by parent, the device being scaled, not by the embedded class device. The result is
// never null: a miss gives -ENODEV and a bad argument -EINVAL as error pointers, so callers test
// with IS_ERR. A call without the lock warns but still walks the list.
struct devfreq *find_device_devfreq(struct device *dev)
{
	struct devfreq *tmp_devfreq;

	if (IS_ERR_OR_NULL(dev)) {
		pr_err("DEVFREQ: %s: Invalid parameters\n", __func__);
		return err_ptr<struct devfreq>(-EINVAL);
	}
	WARN(!mutex_is_locked(&devfreq_list_lock), "devfreq_list_lock must be locked.");
	list_for_each_entry(tmp_devfreq, &devfreq_list, node)
		if (tmp_devfreq->dev.parent == dev)
			return tmp_devfreq;
	return err_ptr<struct devfreq>(-ENODEV);
}

// Compares at most DEVFREQ_NAME_LEN characters, so names that agree that far count as the same.
// Failures are error pointers, as in find_device_devfreq.
struct devfreq_governor *find_devfreq_governor(const char *name)
{
	struct devfreq_governor *tmp_governor;

	if (IS_ERR_OR_NULL(name)) {
		pr_err("DEVFREQ: %s: Invalid parameters\n", __func__);
		return err_ptr<struct devfreq_governor>(-EINVAL);
	}
	WARN(!mutex_is_locked(&devfreq_list_lock), "devfreq_list_lock must be locked.");
	list_for_each_entry(tmp_governor, &devfreq_governor_list, node)
		if (!strncmp(tmp_governor->name, name, DEVFREQ_NAME_LEN))
			return tmp_governor;
	return err_ptr<struct devfreq_governor>(-ENODEV);
}

/* The table level of @freq, -EINVAL when the table does not list it. */
int devfreq_get_freq_level(struct devfreq *devfreq, unsigned long freq)
{
	// Only an exact match counts, with no rounding to a near level. With max_state 0 the table is
	// not touched.
	for (unsigned int lev = 0; lev < devfreq->profile->max_state; lev++)
		if (freq == devfreq->profile->freq_table[lev])
			return (int)lev;
	return -EINVAL;
}

// Charges the time since the last update to the level of previous_freq, then counts a transition
// if freq lies on another level. Passing previous_freq itself just brings the times up to date.
// Callers hold the instance lock.
int devfreq_update_status(struct devfreq *devfreq, unsigned long freq)
{
	int lev, prev_lev, ret = 0;
	const unsigned long cur_time = jiffies;

	// Without an earlier frequency there is no level to charge; only the time stamp moves on.
	if (!devfreq->previous_freq)
		goto out;
	prev_lev = devfreq_get_freq_level(devfreq, devfreq->previous_freq);
	if (prev_lev < 0) {
		ret = prev_lev;
		goto out;
	}
	devfreq->time_in_state[prev_lev] += cur_time - devfreq->last_stat_updated;
	lev = devfreq_get_freq_level(devfreq, freq);
	if (lev < 0) {
		ret = lev;
		goto out;
	}
	if (lev != prev_lev) {
		// The square table is one flat array with a row per old level and a column per new one.
		// With max_state 3, going from level 1 to level 2 raises entry 1 * 3 + 2 = 5.
		devfreq->trans_table[(unsigned int)prev_lev * devfreq->profile->max_state + (unsigned int)lev]++;
		devfreq->total_trans++;
	}
out:
	// Reached on the error paths too, so no stretch of time is charged twice or carried over to a
	// later level.
	devfreq->last_stat_updated = cur_time;
	return ret;
}

void devfreq_notify_transition(struct devfreq *devfreq, struct devfreq_freqs *freqs, unsigned int state)
{
	srcu_notifier_call_chain(&devfreq->transition_notifier_list, state, freqs);
}

// Runs one scaling step and queues itself again, all under the instance lock. Whoever waits for
// this work with cancel_delayed_work_sync must therefore not hold that lock, or each would wait
// for the other.
void devfreq_monitor(struct work_struct *work)
{
	struct devfreq *devfreq = container_of(work, struct devfreq, work.work);

	MutexGuard guard(devfreq->lock);
	const int err = update_devfreq(devfreq);
	if (err)
		dev_err(&devfreq->dev, "dvfs failed with (%d) error\n", err);
	// A failed step does not end the polling. The period is read afresh each time, which is how a
	// longer interval takes effect.
	queue_delayed_work(devfreq_wq, &devfreq->work, msecs_to_jiffies(devfreq->profile->polling_ms));
}

/* An operating-point change: the frequency is chosen again. */
int devfreq_notifier_call(struct notifier_block *nb, unsigned long, void *)
{
	struct devfreq *devfreq = container_of(nb, struct devfreq, nb);

	MutexGuard guard(devfreq->lock);
	return update_devfreq(devfreq);
}

/*
 * The listeners' counters go with the instance, once the work that ends a
 * grace period of the last removed listener has finished with them.
 */
void devfreq_free(struct devfreq *devfreq)
{
	cleanup_srcu_struct(&devfreq->transition_notifier_list.srcu);
	mutex_destroy(&devfreq->lock);
	kfree(devfreq);
}

// Runs when the last reference to the class device is dropped. The instance leaves the list first,
// so lookups no longer find it while its governor is being stopped. Freeing comes last, because
// the governor and the profile's exit callback still need the instance or its parent.
void devfreq_dev_release(struct device *dev)
{
	struct devfreq *devfreq = to_devfreq(dev);

	mutex_lock(&devfreq_list_lock);
	// An instance that was never listed would only get a warning here, which is why failed
	// creations use devfreq_failed_release.
	if (IS_ERR(find_device_devfreq(devfreq->dev.parent))) {
		mutex_unlock(&devfreq_list_lock);
		dev_warn(&devfreq->dev, "releasing devfreq which doesn't exist\n");
		return;
	}
	list_del(&devfreq->node);
	mutex_unlock(&devfreq_list_lock);
	if (devfreq->governor)
		devfreq->governor->event_handler(devfreq, DEVFREQ_GOV_STOP, nullptr);
	if (devfreq->profile->exit)
		devfreq->profile->exit(devfreq->dev.parent);
	devfreq_free(devfreq);
}

/* The release of an instance whose creation failed: never listed, never started, only freed. */
void devfreq_failed_release(struct device *dev)
{
	devfreq_free(to_devfreq(dev));
}

} // namespace

// Performs one scaling step; the caller holds the instance lock. Without a governor it gives
// -EINVAL. If the governor or the target callback fails, that error is returned and previous_freq
// and the statistics stay as they were.
extern "C" int update_devfreq(struct devfreq *devfreq)
{
	struct devfreq_freqs freqs;
	unsigned long freq, cur_freq;
	int err;
	u32 flags = 0;

	// This sees only that somebody holds the lock, not that the caller does.
	if (!mutex_is_locked(&devfreq->lock)) {
		WARN(true, "devfreq->lock must be locked by the caller.\n");
		return -EINVAL;
	}
	if (!devfreq->governor)
		return -EINVAL;
	err = devfreq->governor->get_target_freq(devfreq, &freq);
	if (err)
		return err;
	/* The user limits win over the governor. */
	if (devfreq->min_freq && freq < devfreq->min_freq) {
		// With a minimum of 300 and a proposal of 200, 300 is requested. A minimum of 0 means no
		// limit.
		freq = devfreq->min_freq;
		flags &= ~DEVFREQ_FLAG_LEAST_UPPER_BOUND;
	}
	if (devfreq->max_freq && freq > devfreq->max_freq) {
		freq = devfreq->max_freq;
		// Only a request cut down to max_freq carries this flag: with a maximum of 500 and a
		// proposal of 800, the target gets 500 and the flag.
		flags |= DEVFREQ_FLAG_LEAST_UPPER_BOUND;
	}
	// The device's own reading is preferred as the old frequency; without the callback, or if it
	// fails, the last frequency set stands in.
	if (!devfreq->profile->get_cur_freq || devfreq->profile->get_cur_freq(devfreq->dev.parent, &cur_freq))
		cur_freq = devfreq->previous_freq;
	freqs.old = cur_freq;
	freqs.new_ = freq;
	devfreq_notify_transition(devfreq, &freqs, DEVFREQ_PRECHANGE);
	// freq is passed by pointer, so the target can replace it with the frequency it really set.
	// The closing notice, the statistics and previous_freq use that value.
	err = devfreq->profile->target(devfreq->dev.parent, &freq, flags);
	if (err) {
		// Listeners that prepared for a change still need the closing notice. If going from 200 to
		// 400 fails, they first hear 200 to 400 and then 200 to 200.
		freqs.new_ = cur_freq;
		devfreq_notify_transition(devfreq, &freqs, DEVFREQ_POSTCHANGE);
		return err;
	}
	freqs.new_ = freq;
	devfreq_notify_transition(devfreq, &freqs, DEVFREQ_POSTCHANGE);
	// The frequency has already changed, so a statistics error is logged but does not fail the
	// step.
	if (devfreq->profile->freq_table && devfreq_update_status(devfreq, freq))
		dev_err(&devfreq->dev, "Couldn't update frequency transition information.\n");
	// Set after the statistics, which read previous_freq as the level being left.
	devfreq->previous_freq = freq;
	return err;
}
EXPORT_SYMBOL(update_devfreq);

// With a period of 0 the work is prepared but not queued; devfreq_interval_update can queue it
// later.
extern "C" void devfreq_monitor_start(struct devfreq *devfreq)
{
	INIT_DEFERRABLE_WORK(&devfreq->work, devfreq_monitor);
	if (devfreq->profile->polling_ms)
		queue_delayed_work(devfreq_wq, &devfreq->work, msecs_to_jiffies(devfreq->profile->polling_ms));
}
EXPORT_SYMBOL(devfreq_monitor_start);

// Waits for a running devfreq_monitor to finish, so it must be called without the instance lock.
extern "C" void devfreq_monitor_stop(struct devfreq *devfreq)
{
	cancel_delayed_work_sync(&devfreq->work);
}
EXPORT_SYMBOL(devfreq_monitor_stop);

// Pauses polling until devfreq_monitor_resume. A second call finds stop_polling set and returns at
// once.
extern "C" void devfreq_monitor_suspend(struct devfreq *devfreq)
{
	{
		MutexGuard guard(devfreq->lock);
		if (devfreq->stop_polling)
			return;
		// Books the time up to now; resuming restarts the time stamp, so the pause itself is
		// charged to no level.
		devfreq_update_status(devfreq, devfreq->previous_freq);
		devfreq->stop_polling = true;
	}
	// Done after the guard's block has ended, because a running devfreq_monitor needs the lock to
	// finish.
	cancel_delayed_work_sync(&devfreq->work);
}
EXPORT_SYMBOL(devfreq_monitor_suspend);

// Undoes devfreq_monitor_suspend and does nothing if polling was not suspended.
extern "C" void devfreq_monitor_resume(struct devfreq *devfreq)
{
	unsigned long freq;

	MutexGuard guard(devfreq->lock);
	if (!devfreq->stop_polling)
		return;
	// Work that is already pending is left alone, and a period of 0 queues nothing.
	if (!delayed_work_pending(&devfreq->work) && devfreq->profile->polling_ms)
		queue_delayed_work(devfreq_wq, &devfreq->work, msecs_to_jiffies(devfreq->profile->polling_ms));
	devfreq->last_stat_updated = jiffies;
	devfreq->stop_polling = false;
	// The device may run at another frequency after the pause. Reading it again lets the next
	// transition start from the right level; if the reading fails, the old value stays.
	if (devfreq->profile->get_cur_freq && !devfreq->profile->get_cur_freq(devfreq->dev.parent, &freq))
		devfreq->previous_freq = freq;
}
EXPORT_SYMBOL(devfreq_monitor_resume);

// Stores the new period and adjusts the queue to it. 0 cancels the work, leaving 0 queues it, and
// a shorter period restarts the wait. From 100 to 20 ms the wait begins anew with 20; from 20 to
// 100 ms the pending run keeps its time and the one after it waits 100.
extern "C" void devfreq_interval_update(struct devfreq *devfreq, unsigned int *delay)
{
	const unsigned int new_delay = *delay;

	mutex_lock(&devfreq->lock);
	/* Read under the lock: a concurrent update may have changed it and left no work queued. */
	const unsigned int cur_delay = devfreq->profile->polling_ms;
	devfreq->profile->polling_ms = new_delay;
	// While polling is suspended the value is only stored; devfreq_monitor_resume queues the work
	// with it.
	if (devfreq->stop_polling)
		goto out;
	if (!new_delay) {
		// devfreq_monitor takes this lock, so it has to be free before the cancel waits for the
		// work.
		mutex_unlock(&devfreq->lock);
		cancel_delayed_work_sync(&devfreq->work);
		return;
	}
	if (!cur_delay) {
		queue_delayed_work(devfreq_wq, &devfreq->work, msecs_to_jiffies(devfreq->profile->polling_ms));
		goto out;
	}
	/* A shorter period starts now; a longer one at the next run. */
	if (cur_delay > new_delay) {
		mutex_unlock(&devfreq->lock);
		cancel_delayed_work_sync(&devfreq->work);
		mutex_lock(&devfreq->lock);
		// Polling may have been suspended while the lock was open, and then no work may be queued.
		if (!devfreq->stop_polling)
			queue_delayed_work(devfreq_wq, &devfreq->work, msecs_to_jiffies(devfreq->profile->polling_ms));
	}
out:
	mutex_unlock(&devfreq->lock);
}
EXPORT_SYMBOL(devfreq_interval_update);

// Creates an instance, registers it under the name of dev, lists it and starts the named governor,
// which must already be registered. The result is an instance or an error pointer, never null.
// Once registered, the memory belongs to the device model and is freed by a release callback, so
// callers end an instance with devfreq_remove_device.
extern "C" struct devfreq *devfreq_add_device(struct device *dev, struct devfreq_dev_profile *profile,
					      const char *governor_name, void *data)
{
	struct devfreq *devfreq;
	struct devfreq_governor *governor;
	int err = 0;

	if (!dev || !profile || !governor_name) {
		dev_err(dev, "%s: Invalid parameters.\n", __func__);
		return err_ptr<struct devfreq>(-EINVAL);
	}
	{
		MutexGuard guard(devfreq_list_lock);
		// Here an error from the lookup is the good case: a parent may have one instance.
		if (!IS_ERR(find_device_devfreq(dev))) {
			dev_err(dev, "%s: Unable to create devfreq for the device. It already has one.\n", __func__);
			return err_ptr<struct devfreq>(-EINVAL);
		}
	}
	devfreq = static_cast<struct devfreq *>(kzalloc(sizeof(struct devfreq), GFP_KERNEL));
	if (!devfreq) {
		dev_err(dev, "%s: Unable to create devfreq for the device\n", __func__);
		return err_ptr<struct devfreq>(-ENOMEM);
	}
	mutex_init(&devfreq->lock);
	/* Before the device: every release cleans it up. */
	srcu_init_notifier_head(&devfreq->transition_notifier_list);
	// Held while device_register makes the files visible. Reading trans_stat or writing a limit
	// takes this lock too, and so waits until the statistics tables below exist.
	mutex_lock(&devfreq->lock);
	devfreq->dev.parent = dev;
	devfreq->dev.class_ = devfreq_class;
	// This release expects a listed instance, so each failure path below replaces it with
	// devfreq_failed_release first.
	devfreq->dev.release = devfreq_dev_release;
	devfreq->profile = profile;
	strscpy(devfreq->governor_name, governor_name, DEVFREQ_NAME_LEN);
	// An initial frequency of 0 means unknown: the first change is then not counted as a
	// transition.
	devfreq->previous_freq = profile->initial_freq;
	devfreq->last_status.current_frequency = profile->initial_freq;
	devfreq->data = data;
	devfreq->nb.notifier_call = devfreq_notifier_call;
	// Prepared for every instance, so that cancelling the work is valid even if its governor never
	// calls devfreq_monitor_start.
	INIT_DEFERRABLE_WORK(&devfreq->work, devfreq_monitor);

	dev_set_name(&devfreq->dev, "%s", dev_name(dev));
	err = device_register(&devfreq->dev);
	if (err) {
		// Unlocked first, because dropping the last reference runs the release, which destroys
		// this mutex. A failed device_register still leaves a reference that put_device must drop.
		mutex_unlock(&devfreq->lock);
		devfreq->dev.release = devfreq_failed_release;
		put_device(&devfreq->dev);
		return err_ptr<struct devfreq>(err);
	}
	// One counter per pair of levels, so max_state 4 takes 16 of them. Both tables are tied to the
	// class device and go with it; no code here frees them.
	devfreq->trans_table = static_cast<unsigned int *>(devm_kcalloc(
		&devfreq->dev, (size_t)devfreq->profile->max_state * devfreq->profile->max_state, sizeof(unsigned int),
		GFP_KERNEL));
	devfreq->time_in_state = static_cast<unsigned long *>(
		devm_kcalloc(&devfreq->dev, devfreq->profile->max_state, sizeof(unsigned long), GFP_KERNEL));
	devfreq->last_stat_updated = jiffies;
	if (!devfreq->trans_table || !devfreq->time_in_state) {
		/* Every frequency change would count into them. */
		mutex_unlock(&devfreq->lock);
		devfreq->dev.release = devfreq_failed_release;
		device_unregister(&devfreq->dev);
		return err_ptr<struct devfreq>(-ENOMEM);
	}
	// Released before the governor is started: helpers such as devfreq_monitor_resume and
	// devfreq_interval_update take this lock themselves, and a mutex cannot be taken twice.
	mutex_unlock(&devfreq->lock);

	mutex_lock(&devfreq_list_lock);
	// Listing, lookup and start happen under one hold of the list lock, so no governor can be
	// added or removed in between.
	list_add(&devfreq->node, &devfreq_list);
	governor = find_devfreq_governor(devfreq->governor_name);
	if (IS_ERR(governor)) {
		dev_err(dev, "%s: Unable to find governor for the device\n", __func__);
		err = (int)PTR_ERR(governor);
		goto err_init;
	}
	devfreq->governor = governor;
	err = devfreq->governor->event_handler(devfreq, DEVFREQ_GOV_START, nullptr);
	if (err) {
		dev_err(dev, "%s: Unable to start governor for the device\n", __func__);
		goto err_init;
	}
	mutex_unlock(&devfreq_list_lock);
	return devfreq;

err_init:
	list_del(&devfreq->node);
	mutex_unlock(&devfreq_list_lock);
	/* Out of the list and not started: the release only frees it. */
	devfreq->governor = nullptr;
	devfreq->dev.release = devfreq_failed_release;
	device_unregister(&devfreq->dev);
	return err_ptr<struct devfreq>(err);
}
EXPORT_SYMBOL(devfreq_add_device);

// The pointer must not be used afterwards: unregistering may drop the last reference and free the
// instance.
extern "C" int devfreq_remove_device(struct devfreq *devfreq)
{
	if (!devfreq)
		return -EINVAL;
	device_unregister(&devfreq->dev);
	return 0;
}
EXPORT_SYMBOL(devfreq_remove_device);

namespace {

// The record stores a pointer to the instance, so it is the stored pointer that is compared with
// data.
int devm_devfreq_dev_match(struct device *, void *res, void *data)
{
	struct devfreq **r = static_cast<struct devfreq **>(res);

	if (WARN_ON(!r || !*r))
		return 0;
	return *r == data;
}

void devm_devfreq_dev_release(struct device *, void *res)
{
	devfreq_remove_device(*static_cast<struct devfreq **>(res));
}

} // namespace

// Ties the instance to dev, so that it is removed together with dev's other managed resources. The
// record is allocated first; once the instance exists, nothing more can fail.
extern "C" struct devfreq *devm_devfreq_add_device(struct device *dev, struct devfreq_dev_profile *profile,
						   const char *governor_name, void *data)
{
	auto **ptr = static_cast<struct devfreq **>(
		devres_alloc(devm_devfreq_dev_release, sizeof(struct devfreq *), GFP_KERNEL));
	if (!ptr)
		return err_ptr<struct devfreq>(-ENOMEM);
	struct devfreq *devfreq = devfreq_add_device(dev, profile, governor_name, data);
	if (IS_ERR(devfreq)) {
		devres_free(ptr);
		return devfreq;
	}
	*ptr = devfreq;
	devres_add(dev, ptr);
	return devfreq;
}
EXPORT_SYMBOL(devm_devfreq_add_device);

extern "C" void devm_devfreq_remove_device(struct device *dev, struct devfreq *devfreq)
{
	// devres_release also runs the record's release callback, which removes the instance. It
	// returns an error if no record matches, hence the warning.
	WARN_ON(devres_release(dev, devm_devfreq_dev_release, devm_devfreq_dev_match, devfreq));
}
EXPORT_SYMBOL(devm_devfreq_remove_device);

// Passes the event on and leaves it to the governor what to stop. An instance without a governor
// has nothing to suspend, so that counts as success.
extern "C" int devfreq_suspend_device(struct devfreq *devfreq)
{
	if (!devfreq)
		return -EINVAL;
	if (!devfreq->governor)
		return 0;
	return devfreq->governor->event_handler(devfreq, DEVFREQ_GOV_SUSPEND, nullptr);
}
EXPORT_SYMBOL(devfreq_suspend_device);

extern "C" int devfreq_resume_device(struct devfreq *devfreq)
{
	if (!devfreq)
		return -EINVAL;
	if (!devfreq->governor)
		return 0;
	return devfreq->governor->event_handler(devfreq, DEVFREQ_GOV_RESUME, nullptr);
}
EXPORT_SYMBOL(devfreq_resume_device);

// Registers a governor and starts it on listed instances that carry its name. An instance whose
// governor was removed keeps governor_name, so registering that governor again picks it up. A
// failed start is logged and does not undo the registration.
extern "C" int devfreq_add_governor(struct devfreq_governor *governor)
{
	struct devfreq *devfreq;

	if (!governor) {
		pr_err("%s: Invalid parameters.\n", __func__);
		return -EINVAL;
	}
	MutexGuard guard(devfreq_list_lock);
	// Finding nothing is the wanted result: names must be unique, as instances refer to governors
	// by name.
	if (!IS_ERR(find_devfreq_governor(governor->name))) {
		pr_err("%s: governor %s already registered\n", __func__, governor->name);
		return -EINVAL;
	}
	list_add(&governor->node, &devfreq_governor_list);
	list_for_each_entry(devfreq, &devfreq_list, node) {
		struct device *dev = devfreq->dev.parent;
		int ret;

		if (strncmp(devfreq->governor_name, governor->name, DEVFREQ_NAME_LEN))
			continue;
		if (devfreq->governor) {
			dev_warn(dev, "%s: Governor %s already present\n", __func__, devfreq->governor->name);
			ret = devfreq->governor->event_handler(devfreq, DEVFREQ_GOV_STOP, nullptr);
			if (ret)
				dev_warn(dev, "%s: Governor %s stop = %d\n", __func__, devfreq->governor->name, ret);
		}
		devfreq->governor = governor;
		ret = devfreq->governor->event_handler(devfreq, DEVFREQ_GOV_START, nullptr);
		if (ret)
			dev_warn(dev, "%s: Governor %s start=%d\n", __func__, devfreq->governor->name, ret);
	}
	return 0;
}
EXPORT_SYMBOL(devfreq_add_governor);

// Stops the governor on each instance that uses it and detaches it. Those instances stay listed,
// but update_devfreq returns -EINVAL for them until they get a governor again.
extern "C" int devfreq_remove_governor(struct devfreq_governor *governor)
{
	struct devfreq *devfreq;

	if (!governor) {
		pr_err("%s: Invalid parameters.\n", __func__);
		return -EINVAL;
	}
	MutexGuard guard(devfreq_list_lock);
	struct devfreq_governor *g = find_devfreq_governor(governor->name);
	if (IS_ERR(g)) {
		pr_err("%s: governor %s not registered\n", __func__, governor->name);
		return (int)PTR_ERR(g);
	}
	list_for_each_entry(devfreq, &devfreq_list, node) {
		struct device *dev = devfreq->dev.parent;

		if (strncmp(devfreq->governor_name, governor->name, DEVFREQ_NAME_LEN))
			continue;
		if (!devfreq->governor) {
			dev_warn(dev, "%s: Governor %s NOT present\n", __func__, governor->name);
			continue;
		}
		const int ret = devfreq->governor->event_handler(devfreq, DEVFREQ_GOV_STOP, nullptr);
		if (ret)
			dev_warn(dev, "%s: Governor %s stop=%d\n", __func__, devfreq->governor->name, ret);
		// Cleared whatever the handler returned, because the governor leaves the list below and
		// must not be called any more.
		devfreq->governor = nullptr;
	}
	list_del(&governor->node);
	return 0;
}
EXPORT_SYMBOL(devfreq_remove_governor);

// Transition notices are the one list offered; another value gives -EINVAL. The chain links nb
// itself, so the block must stay valid until it is unregistered.
extern "C" int devfreq_register_notifier(struct devfreq *devfreq, struct notifier_block *nb, unsigned int list)
{
	if (!devfreq || list != DEVFREQ_TRANSITION_NOTIFIER)
		return -EINVAL;
	return srcu_notifier_chain_register(&devfreq->transition_notifier_list, nb);
}
EXPORT_SYMBOL(devfreq_register_notifier);

extern "C" int devfreq_unregister_notifier(struct devfreq *devfreq, struct notifier_block *nb, unsigned int list)
{
	if (!devfreq || list != DEVFREQ_TRANSITION_NOTIFIER)
		return -EINVAL;
	return srcu_notifier_chain_unregister(&devfreq->transition_notifier_list, nb);
}
EXPORT_SYMBOL(devfreq_unregister_notifier);

namespace {

// Remembers one managed registration. The same three values serve to undo it and to find it again.
struct devfreq_notifier_devres {
	struct devfreq *devfreq;
	struct notifier_block *nb;
	unsigned int list;
};

void devm_devfreq_notifier_release(struct device *, void *res)
{
	auto *this_ = static_cast<struct devfreq_notifier_devres *>(res);

	devfreq_unregister_notifier(this_->devfreq, this_->nb, this_->list);
}

/* The record of that block on that list of that instance, not any record of the instance. */
int devm_devfreq_notifier_match(struct device *, void *res, void *data)
{
	const auto *r = static_cast<const struct devfreq_notifier_devres *>(res);
	const auto *want = static_cast<const struct devfreq_notifier_devres *>(data);

	return r->devfreq == want->devfreq && r->nb == want->nb && r->list == want->list;
}

} // namespace

// Ties the registration to dev. If registering fails, the record is freed with devres_free, which
// does not run the release callback, so nothing is unregistered that never was registered.
extern "C" int devm_devfreq_register_notifier(struct device *dev, struct devfreq *devfreq, struct notifier_block *nb,
					      unsigned int list)
{
	auto *ptr = static_cast<struct devfreq_notifier_devres *>(
		devres_alloc(devm_devfreq_notifier_release, sizeof(struct devfreq_notifier_devres), GFP_KERNEL));
	if (!ptr)
		return -ENOMEM;
	const int ret = devfreq_register_notifier(devfreq, nb, list);
	if (ret) {
		devres_free(ptr);
		return ret;
	}
	ptr->devfreq = devfreq;
	ptr->nb = nb;
	ptr->list = list;
	devres_add(dev, ptr);
	return 0;
}
EXPORT_SYMBOL(devm_devfreq_register_notifier);

extern "C" void devm_devfreq_unregister_notifier(struct device *dev, struct devfreq *devfreq,
						 struct notifier_block *nb, unsigned int list)
{
	// Serves only as the key for devm_devfreq_notifier_match during the call, so it can live on
	// the stack.
	struct devfreq_notifier_devres want = { devfreq, nb, list };

	WARN_ON(devres_release(dev, devm_devfreq_notifier_release, devm_devfreq_notifier_match, &want));
}
EXPORT_SYMBOL(devm_devfreq_unregister_notifier);

/* No operating points in this system. */
extern "C" struct dev_pm_opp *devfreq_recommended_opp(struct device *, unsigned long *, u32)
{
	return err_ptr<struct dev_pm_opp>(-ENOTSUPP);
}
EXPORT_SYMBOL(devfreq_recommended_opp);

extern "C" int devfreq_register_opp_notifier(struct device *, struct devfreq *)
{
	return -ENOTSUPP;
}
EXPORT_SYMBOL(devfreq_register_opp_notifier);

extern "C" int devfreq_unregister_opp_notifier(struct device *, struct devfreq *)
{
	return -ENOTSUPP;
}
EXPORT_SYMBOL(devfreq_unregister_opp_notifier);

// The record is never attached to the device, so its empty callback never runs. The result is
// -ENOMEM or -ENOTSUPP, never success.
extern "C" int devm_devfreq_register_opp_notifier(struct device *, struct devfreq *)
{
	void *ptr = devres_alloc([](struct device *, void *) {}, sizeof(struct devfreq *), GFP_KERNEL);

	if (!ptr)
		return -ENOMEM;
	devres_free(ptr);
	return -ENOTSUPP;
}
EXPORT_SYMBOL(devm_devfreq_register_opp_notifier);

extern "C" struct devfreq *devfreq_get_devfreq_by_phandle(struct device *, int)
{
	return err_ptr<struct devfreq>(-ENODEV);
}
EXPORT_SYMBOL_GPL(devfreq_get_devfreq_by_phandle);

/* ---- the instance files ---- */

namespace {

// Reading gives -EINVAL while no governor is attached, for example after devfreq_remove_governor.
ssize_t governor_show(struct device *dev, struct device_attribute *, char *buf)
{
	const struct devfreq_governor *g = to_devfreq(dev)->governor;

	return g ? sprintf(buf, "%s\n", g->name) : -EINVAL;
}

// Stops the old governor and starts the new one under the list lock, so neither can be
// unregistered midway. Writing the current name succeeds without a restart. An immutable governor
// can be neither left nor chosen through this file.
ssize_t governor_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct devfreq *df = to_devfreq(dev);
	char str_governor[DEVFREQ_NAME_LEN + 1];
	int ret;

	// Up to 16 characters and a terminator are stored, hence the extra byte in the buffer. White
	// space ends the name, so a trailing newline does no harm.
	if (sscanf(buf, "%16s", str_governor) != 1)
		return -EINVAL;
	MutexGuard guard(devfreq_list_lock);
	struct devfreq_governor *governor = find_devfreq_governor(str_governor);
	if (IS_ERR(governor))
		return PTR_ERR(governor);
	if (df->governor == governor)
		return (ssize_t)count;
	if ((df->governor && df->governor->immutable) || governor->immutable)
		return -EINVAL;
	if (df->governor) {
		ret = df->governor->event_handler(df, DEVFREQ_GOV_STOP, nullptr);
		// A governor that refuses to stop stays attached.
		if (ret) {
			dev_warn(dev, "%s: Governor %s not stopped(%d)\n", __func__, df->governor->name, ret);
			return ret;
		}
	}
	df->governor = governor;
	// The name must follow the pointer, because adding and removing governors match instances by
	// governor_name.
	strscpy(df->governor_name, governor->name, DEVFREQ_NAME_LEN);
	ret = df->governor->event_handler(df, DEVFREQ_GOV_START, nullptr);
	if (ret) {
		dev_warn(dev, "%s: Governor %s not started(%d)\n", __func__, df->governor->name, ret);
		return ret;
	}
	return (ssize_t)count;
}

ssize_t available_governors_show(struct device *d, struct device_attribute *, char *buf)
{
	struct devfreq *df = to_devfreq(d);
	ssize_t count = 0;

	{
		MutexGuard guard(devfreq_list_lock);
		if (df->governor && df->governor->immutable) {
			count = scnprintf(&buf[count], DEVFREQ_NAME_LEN, "%s ", df->governor_name);
		} else {
			struct devfreq_governor *governor;

			list_for_each_entry(governor, &devfreq_governor_list, node) {
				// Left out because governor_store would refuse them.
				if (governor->immutable)
					continue;
				count += scnprintf(&buf[count], (size_t)(PAGE_SIZE - count - 2), "%s ", governor->name);
			}
		}
	}
	// The newline takes the place of the last space. An empty list has no space to drop, and a
	// count below 0 would write before the buffer.
	if (count)
		count--;
	count += sprintf(&buf[count], "\n");
	return count;
}

// Asks the device if it can; without the callback, or if it fails, the last recorded frequency is
// shown.
ssize_t cur_freq_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct devfreq *devfreq = to_devfreq(dev);
	unsigned long freq;

	if (devfreq->profile->get_cur_freq && !devfreq->profile->get_cur_freq(devfreq->dev.parent, &freq))
		return sprintf(buf, "%lu\n", freq);
	return sprintf(buf, "%lu\n", devfreq->previous_freq);
}

ssize_t target_freq_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", to_devfreq(dev)->previous_freq);
}

ssize_t polling_interval_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_devfreq(dev)->profile->polling_ms);
}

ssize_t polling_interval_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct devfreq *df = to_devfreq(dev);
	unsigned int value;

	if (sscanf(buf, "%u", &value) != 1)
		return -EINVAL;
	/* The governor may be removed meanwhile: read and called under the lock its removal takes. */
	MutexGuard guard(devfreq_list_lock);
	const struct devfreq_governor *governor = df->governor;
	if (!governor)
		return -EINVAL;
	// The value goes to the governor's handler and is not written to the profile here.
	governor->event_handler(df, DEVFREQ_GOV_INTERVAL, &value);
	return (ssize_t)count;
}

// Serves both limit files; writing 0 removes the limit. With a maximum of 800, a minimum of 900 is
// refused and 800 is accepted.
ssize_t limit_store(struct device *dev, const char *buf, size_t count, bool is_min)
{
	struct devfreq *df = to_devfreq(dev);
	unsigned long value;

	if (sscanf(buf, "%lu", &value) != 1)
		return -EINVAL;
	MutexGuard guard(df->lock);
	const unsigned long other = is_min ? df->max_freq : df->min_freq;
	/* A limit may not cross the other one. */
	if (value && other && (is_min ? value > other : value < other))
		return -EINVAL;
	(is_min ? df->min_freq : df->max_freq) = value;
	// Applies the limit at once instead of at the next poll. The guard above holds the lock this
	// call requires.
	update_devfreq(df);
	return (ssize_t)count;
}

ssize_t min_freq_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return limit_store(dev, buf, count, true);
}

ssize_t max_freq_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return limit_store(dev, buf, count, false);
}

ssize_t min_freq_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", to_devfreq(dev)->min_freq);
}

ssize_t max_freq_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", to_devfreq(dev)->max_freq);
}

ssize_t available_frequencies_show(struct device *, struct device_attribute *, char *buf)
{
	/* Operating points would list them; none exist here. */
	return sprintf(buf, "\n");
}

// Prints the transition table with a row per old level and a column per new one, then the time
// spent in each level. A star marks the row of the current frequency.
ssize_t trans_stat_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct devfreq *devfreq = to_devfreq(dev);
	const unsigned int max_state = devfreq->profile->max_state;
	/* A table of many levels is cut at the page the file gives. */
	const size_t size = PAGE_SIZE;
	size_t len;

	/* The statistics change with every frequency change, under the instance lock. */
	MutexGuard guard(devfreq->lock);
	// Brings the current level's time up to date before printing. This is skipped while polling is
	// suspended, or the pause would be charged to that level.
	if (!devfreq->stop_polling && devfreq_update_status(devfreq, devfreq->previous_freq))
		return 0;
	if (max_state == 0)
		return sprintf(buf, "Not Supported.\n");
	// scnprintf returns what really fitted, so len stays below size and size - len never wraps;
	// once the page is full, further calls add nothing.
	len = scnprintf(buf, size, "     From  :   To\n");
	len += scnprintf(buf + len, size - len, "           :");
	for (unsigned int i = 0; i < max_state; i++)
		len += scnprintf(buf + len, size - len, "%10lu", devfreq->profile->freq_table[i]);
	len += scnprintf(buf + len, size - len, "   time(ms)\n");
	for (unsigned int i = 0; i < max_state; i++) {
		len += scnprintf(buf + len, size - len, "%s",
				 devfreq->profile->freq_table[i] == devfreq->previous_freq ? "*" : " ");
		len += scnprintf(buf + len, size - len, "%10lu:", devfreq->profile->freq_table[i]);
		for (unsigned int j = 0; j < max_state; j++)
			len += scnprintf(buf + len, size - len, "%10u", devfreq->trans_table[i * max_state + j]);
		len += scnprintf(buf + len, size - len, "%10u\n",
				 (unsigned int)jiffies_to_msecs(devfreq->time_in_state[i]));
	}
	len += scnprintf(buf + len, size - len, "Total transition : %u\n", devfreq->total_trans);
	return (ssize_t)len;
}

// These macros find their functions by name, so governor needs governor_show and governor_store;
// renaming one breaks the build.
DEVICE_ATTR_RW(governor);
DEVICE_ATTR_RO(available_governors);
DEVICE_ATTR_RO(cur_freq);
DEVICE_ATTR_RO(available_frequencies);
DEVICE_ATTR_RO(target_freq);
DEVICE_ATTR_RW(polling_interval);
DEVICE_ATTR_RW(min_freq);
DEVICE_ATTR_RW(max_freq);
DEVICE_ATTR_RO(trans_stat);

constinit struct attribute *devfreq_attrs[] = {
	&dev_attr_governor.attr,	 &dev_attr_available_governors.attr, &dev_attr_cur_freq.attr,
	&dev_attr_available_frequencies.attr, &dev_attr_target_freq.attr,    &dev_attr_polling_interval.attr,
	&dev_attr_min_freq.attr,	 &dev_attr_max_freq.attr,		&dev_attr_trans_stat.attr,
	nullptr,
};

constinit const struct attribute_group devfreq_group = {
	.attrs = devfreq_attrs,
};

constinit const struct attribute_group *devfreq_groups[] = {
	&devfreq_group,
	nullptr,
};

int __init devfreq_init(void)
{
	devfreq_class = class_create(nullptr, "devfreq");
	if (IS_ERR(devfreq_class)) {
		pr_err("%s: couldn't create class\n", __FILE__);
		return (int)PTR_ERR(devfreq_class);
	}
	// Work on a freezable queue stands still while the system is frozen for sleep, so no polling
	// step runs then.
	devfreq_wq = create_freezable_workqueue("devfreq_wq");
	if (!devfreq_wq) {
		class_destroy(devfreq_class);
		pr_err("%s: couldn't create workqueue\n", __FILE__);
		return -ENOMEM;
	}
	// The files are created when a device of the class is registered, so the groups must be in
	// place before the first instance is added.
	devfreq_class->dev_groups = devfreq_groups;
	return 0;
}
subsys_initcall(devfreq_init);

} // namespace
