/*
 * Wakeup sources and wakeup events.
 *
 * combined_event_count holds two counters in one atomic word: the low 16
 * bits count events in progress (active sources), the high 16 bits count
 * registered (finished) events. Activation adds 1; deactivation adds 0xFFFF,
 * which moves one event from in progress to registered in one step. User
 * space reads the registered count, saves it, and a suspend then checks
 * that nothing changed meanwhile (pm_wakeup_pending).
 */
#include <varno/suspend.h>
#include <varno/lockdep.h>
#include <varno/pm_wakeup.h>
#include <varno/pm_runtime.h>
#include <varno/device.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/srcu.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>
#include <varno/wait.h>
#include "power.h"
#include <varno/trace_events_power.h>

// Tracks which wakeup sources are active and lets a suspend find out whether an event arrived
// after user space last looked. Drivers report through a device or a source; activation and
// deactivation update the source's statistics under its lock and the shared counter atomically.
// The suspend side calls pm_get_wakeup_count, then pm_save_wakeup_count, then pm_wakeup_pending as
// it proceeds. The source list is changed under events_lock and walked under SRCU, so a source may
// be freed only after removal and a grace period. Where both are needed, the device's power lock
// is taken before the source's lock.
DEFINE_TRACE(wakeup_source_activate);
DEFINE_TRACE(wakeup_source_deactivate);

// Set by a successful pm_save_wakeup_count and cleared once a check finds a change.
bool events_check_enabled;
// The first interrupt recorded since pm_wakeup_clear; 0 means none yet.
unsigned int pm_wakeup_irq;
// Aborts a suspend independently of the event counters, and stays set until pm_wakeup_clear.
static bool pm_abort_suspend;

static atomic_t combined_event_count = ATOMIC_INIT(0);

// The low half holds at most 65535 active sources; one more would carry into the registered count.
#define IN_PROGRESS_BITS	16
#define MAX_IN_PROGRESS		((1 << IN_PROGRESS_BITS) - 1)

static void split_counters(unsigned int *cnt, unsigned int *inpr)
{
	// One atomic read yields both halves, so they belong to the same moment. With 0x00030002 the
	// results are 3 registered and 2 in progress.
	unsigned int comb = atomic_read(&combined_event_count);

	*cnt = comb >> IN_PROGRESS_BITS;
	*inpr = comb & MAX_IN_PROGRESS;
}

// The registered count that pm_wakeup_pending compares against; it has meaning only while
// events_check_enabled is true.
static unsigned int saved_count;
static DEFINE_SPINLOCK(events_lock);
static LIST_HEAD(wakeup_sources);
static DECLARE_WAIT_QUEUE_HEAD(wakeup_count_wait_queue);
DEFINE_SRCU(wakeup_srcu);

// Not on the wakeup_sources list; the debug file prints it separately after the live sources.
static struct wakeup_source deleted_ws = {
	.name = "deleted",
	.lock = __SPIN_LOCK_UNLOCKED(deleted_ws.lock),
};

extern "C" void wakeup_source_prepare(struct wakeup_source *ws, const char *name)
{
	if (ws) {
		memset(ws, 0, sizeof(*ws));
		ws->name = name;
	}
}

extern "C" struct wakeup_source *wakeup_source_create(const char *name)
{
	struct wakeup_source *ws;
	const char *ws_name = nullptr;

	ws = (struct wakeup_source *)kmalloc(sizeof(*ws), GFP_KERNEL);
	if (!ws)
		return nullptr;
	if (name) {
		// May return the caller's own pointer when the name is a kernel constant, hence
		// kfree_const in wakeup_source_destroy.
		ws_name = kstrdup_const(name, GFP_KERNEL);
		if (!ws_name) {
			kfree(ws);
			return nullptr;
		}
	}
	wakeup_source_prepare(ws, ws_name);
	return ws;
}

extern "C" void wakeup_source_drop(struct wakeup_source *ws)
{
	if (!ws)
		return;
	// Waits for a running timer callback, so none can touch the source once it is freed. The relax
	// that follows ends an event still in progress; otherwise the shared in-progress count would
	// stay raised and block later suspends.
	del_timer_sync(&ws->timer);
	__pm_relax(ws);
}

/* Keeps the statistics of a destroyed source in the "deleted" one. */
static void wakeup_source_record(struct wakeup_source *ws)
{
	SpinLock guard(deleted_ws.lock);
	// A source that reported no event has nothing to add. Times and counts are summed, while
	// max_time keeps the larger of the two.
	if (ws->event_count) {
		deleted_ws.total_time = ktime_add(deleted_ws.total_time, ws->total_time);
		deleted_ws.prevent_sleep_time =
			ktime_add(deleted_ws.prevent_sleep_time, ws->prevent_sleep_time);
		deleted_ws.max_time = ktime_compare(deleted_ws.max_time, ws->max_time) > 0 ?
					      deleted_ws.max_time : ws->max_time;
		deleted_ws.event_count += ws->event_count;
		deleted_ws.active_count += ws->active_count;
		deleted_ws.relax_count += ws->relax_count;
		deleted_ws.expire_count += ws->expire_count;
		deleted_ws.wakeup_count += ws->wakeup_count;
	}
}

extern "C" void wakeup_source_destroy(struct wakeup_source *ws)
{
	if (!ws)
		return;
	wakeup_source_drop(ws);
	wakeup_source_record(ws);
	kfree_const(ws->name);
	kfree(ws);
}

static void pm_wakeup_timer_fn(unsigned long data);

extern "C" void wakeup_source_add(struct wakeup_source *ws)
{
	if (WARN_ON(!ws))
		return;
	spin_lock_init(&ws->lock);
	// wakeup_source_activate compares this function and data to recognise a source that was never
	// added, so both must be set before events are reported.
	setup_timer(&ws->timer, pm_wakeup_timer_fn, (unsigned long)ws);
	ws->active = false;
	ws->last_time = ktime_get();

	SpinLock guard(events_lock);
	list_add_rcu(&ws->entry, &wakeup_sources);
}

extern "C" void wakeup_source_remove(struct wakeup_source *ws)
{
	if (WARN_ON(!ws))
		return;
	spin_lock(&events_lock);
	list_del_rcu(&ws->entry);
	spin_unlock(&events_lock);
	// Waits for list walkers that may still hold the source, which is what makes freeing it
	// afterwards possible. It can sleep, so it runs after the spinlock is released.
	synchronize_srcu(&wakeup_srcu);
}

extern "C" struct wakeup_source *wakeup_source_register(const char *name)
{
	struct wakeup_source *ws = wakeup_source_create(name);

	if (ws)
		wakeup_source_add(ws);
	return ws;
}

extern "C" void wakeup_source_unregister(struct wakeup_source *ws)
{
	if (ws) {
		// Removal comes first: destroying frees the memory, and readers must have let go of it by
		// then.
		wakeup_source_remove(ws);
		wakeup_source_destroy(ws);
	}
}

/* Attaches a source to a device (-EEXIST when it has one). */
static int device_wakeup_attach(struct device *dev, struct wakeup_source *ws)
{
	SpinLockIrq guard(dev->power.lock);
	if (dev->power.wakeup)
		return -EEXIST;
	dev->power.wakeup = ws;
	// The device's wake interrupt outlives a dropped source, so a replacement source picks it up
	// here and is armed like the old one.
	if (dev->power.wakeirq && !ws->wakeirq)
		ws->wakeirq = dev->power.wakeirq;
	return 0;
}

extern "C" int device_wakeup_enable(struct device *dev)
{
	struct wakeup_source *ws;
	int ret;

	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	// Allocation may sleep, so the source is built before the power lock is taken. If the device
	// already has one, attaching fails and the new source is thrown away.
	ws = wakeup_source_register(dev_name(dev));
	if (!ws)
		return -ENOMEM;
	ret = device_wakeup_attach(dev, ws);
	if (ret)
		wakeup_source_unregister(ws);
	return ret;
}

// The caller holds the device's power lock, as dev_pm_attach_wake_irq does, so the source cannot
// be detached meanwhile.
extern "C" int device_wakeup_attach_irq(struct device *dev, struct wake_irq *wakeirq)
{
	struct wakeup_source *ws = dev->power.wakeup;

	if (!ws) {
		dev_err(dev, "forgot to call call device_init_wakeup?\n");
		return -EINVAL;
	}
	if (ws->wakeirq)
		return -EEXIST;
	ws->wakeirq = wakeirq;
	return 0;
}

extern "C" void device_wakeup_detach_irq(struct device *dev)
{
	struct wakeup_source *ws = dev->power.wakeup;

	if (ws)
		ws->wakeirq = nullptr;
}

// One list walk for both directions. Sources without a wake interrupt need no test, because the
// arm and disarm functions ignore a null pointer.
template <bool Arm>
static void device_wakeup_arm_or_disarm(void)
{
	struct wakeup_source *ws;
	int srcuidx = srcu_read_lock(&wakeup_srcu);

	list_for_each_entry_rcu(ws, &wakeup_sources, entry) {
		if (Arm)
			dev_pm_arm_wake_irq(ws->wakeirq);
		else
			dev_pm_disarm_wake_irq(ws->wakeirq);
	}
	srcu_read_unlock(&wakeup_srcu, srcuidx);
}

extern "C" void device_wakeup_arm_wake_irqs(void)
{
	device_wakeup_arm_or_disarm<true>();
}

extern "C" void device_wakeup_disarm_wake_irqs(void)
{
	device_wakeup_arm_or_disarm<false>();
}

static struct wakeup_source *device_wakeup_detach(struct device *dev)
{
	struct wakeup_source *ws;

	// Clearing the pointer under the lock means that just one caller gets the source, and later
	// reports through the device find null and do nothing.
	SpinLockIrq guard(dev->power.lock);
	ws = dev->power.wakeup;
	dev->power.wakeup = nullptr;
	return ws;
}

extern "C" void device_wakeup_drop_source(struct device *dev)
{
	struct wakeup_source *ws = device_wakeup_detach(dev);

	/* Off the list, the source is no longer disarmed after the sleep: do it now. */
	if (ws)
		dev_pm_disarm_wake_irq(ws->wakeirq);
	wakeup_source_unregister(ws);
}

extern "C" int device_wakeup_disable(struct device *dev)
{
	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	device_wakeup_drop_source(dev);
	return 0;
}

extern "C" void device_set_wakeup_capable(struct device *dev, bool capable)
{
	// Both sides are normalised to bool. An unchanged capability stops here, so the sysfs group is
	// not merged or removed twice.
	if (!!dev->power.can_wakeup == !!capable)
		return;
	if (device_is_registered(dev) && !list_empty(&dev->power.entry)) {
		if (capable) {
			// If the files cannot be added the flag stays false, keeping the capability and the
			// files in agreement.
			if (wakeup_sysfs_add(dev))
				return;
		} else {
			wakeup_sysfs_remove(dev);
		}
	}
	dev->power.can_wakeup = capable;
}

extern "C" int device_init_wakeup(struct device *dev, bool enable)
{
	if (!dev)
		return -EINVAL;
	if (enable) {
		// Capability must come first, since device_wakeup_enable refuses a device without it. If
		// setting it failed, that refusal is the -EINVAL returned here.
		device_set_wakeup_capable(dev, true);
		return device_wakeup_enable(dev);
	}
	// The reverse order for the same reason: once the capability is cleared, device_wakeup_disable
	// would refuse and leave the source attached.
	if (dev->power.can_wakeup)
		device_wakeup_disable(dev);
	device_set_wakeup_capable(dev, false);
	return 0;
}

extern "C" int device_set_wakeup_enable(struct device *dev, bool enable)
{
	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	return enable ? device_wakeup_enable(dev) : device_wakeup_disable(dev);
}

extern "C" bool device_can_wakeup(struct device *dev)
{
	return dev->power.can_wakeup;
}

extern "C" bool device_may_wakeup(struct device *dev)
{
	// Capable and enabled: a source is attached exactly while wakeup is enabled.
	return dev->power.can_wakeup && dev->power.wakeup;
}

/* Activation (source lock held). */
static void wakeup_source_activate(struct wakeup_source *ws)
{
	lockdep_assert_held(&ws->lock);
	if (WARN_ONCE(ws->timer.function != pm_wakeup_timer_fn || ws->timer.data != (unsigned long)ws,
		      "unregistered wakeup source\n"))
		return;
	/* A system idling in suspend-to-idle wakes up for it. */
	freeze_wake();
	ws->active = true;
	ws->active_count++;
	// While the source is active, last_time is the start of the activation, from which the
	// duration is computed later.
	ws->last_time = ktime_get();
	if (ws->autosleep_enabled)
		ws->start_prevent_time = ws->last_time;
	// Adds one to the in-progress half: 0x00030000 becomes 0x00030001.
	const unsigned int cec = (unsigned int)atomic_inc_return(&combined_event_count);
	trace_wakeup_source_activate(ws->name, cec);
}

/* Reporting an event (source lock held). */
static void wakeup_source_report_event(struct wakeup_source *ws)
{
	lockdep_assert_held(&ws->lock);
	ws->event_count++;
	/* Approximate: no synchronisation with the check. */
	if (events_check_enabled)
		ws->wakeup_count++;
	// A source that is already active only counts the event; the shared counter rises once per
	// activation, not per report.
	if (!ws->active)
		wakeup_source_activate(ws);
}

extern "C" void __pm_stay_awake(struct wakeup_source *ws)
{
	if (!ws)
		return;
	SpinLock guard(ws->lock);
	wakeup_source_report_event(ws);
	// The event now lasts until an explicit relax, so an earlier timeout must not end it. Zeroing
	// timer_expires also stops a callback that is already waiting for the lock.
	del_timer(&ws->timer);
	ws->timer_expires = 0;
}

extern "C" void pm_stay_awake(struct device *dev)
{
	if (!dev)
		return;
	SpinLockIrq guard(dev->power.lock);
	__pm_stay_awake(dev->power.wakeup);
}

/* Deactivation (source lock held). */
static void wakeup_source_deactivate(struct wakeup_source *ws)
{
	unsigned int cnt, inpr;
	ktime_t duration, now;

	lockdep_assert_held(&ws->lock);
	// relax_count trails active_count by one while the source is active, so after this increment
	// they should match: 4 becomes 5 against 5 activations.
	ws->relax_count++;
	/* An expiry raced with a new activation: the activation wins. */
	if (ws->relax_count != ws->active_count) {
		ws->relax_count--;
		return;
	}
	ws->active = false;

	now = ktime_get();
	duration = ktime_sub(now, ws->last_time);
	ws->total_time = ktime_add(ws->total_time, duration);
	if (ktime_to_ns(duration) > ktime_to_ns(ws->max_time))
		ws->max_time = duration;
	ws->last_time = now;
	del_timer(&ws->timer);
	ws->timer_expires = 0;

	// Adding 0xFFFF is adding 0x10000 and subtracting 1: 0x00030001 becomes 0x00040000. The
	// registered half wraps, so 0xFFFF0001 becomes 0.
	const unsigned int cec = (unsigned int)atomic_add_return(MAX_IN_PROGRESS, &combined_event_count);
	trace_wakeup_source_deactivate(ws->name, cec);
	split_counters(&cnt, &inpr);
	// Waiters in pm_get_wakeup_count want zero events in progress, so only the deactivation that
	// empties the low half wakes them.
	if (!inpr && waitqueue_active(&wakeup_count_wait_queue))
		wake_up(&wakeup_count_wait_queue);
}

extern "C" void __pm_relax(struct wakeup_source *ws)
{
	if (!ws)
		return;
	SpinLock guard(ws->lock);
	if (ws->active)
		wakeup_source_deactivate(ws);
}

extern "C" void pm_relax(struct device *dev)
{
	if (!dev)
		return;
	SpinLockIrq guard(dev->power.lock);
	__pm_relax(dev->power.wakeup);
}

static void pm_wakeup_timer_fn(unsigned long data)
{
	struct wakeup_source *ws = (struct wakeup_source *)data;

	SpinLock guard(ws->lock);
	// The callback may have waited for the lock while the source was relaxed, its deadline
	// cancelled or moved later. All three conditions are rechecked so that a stale expiry ends
	// nothing.
	if (ws->active && ws->timer_expires && time_after_eq(jiffies, ws->timer_expires)) {
		wakeup_source_deactivate(ws);
		ws->expire_count++;
	}
}

extern "C" void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec)
{
	unsigned long expires;

	if (!ws)
		return;
	SpinLock guard(ws->lock);
	wakeup_source_report_event(ws);
	// A momentary event: it activates and deactivates at once, which still raises the registered
	// count and so is seen by pm_wakeup_pending. A source that was already active is ended too.
	if (!msec) {
		wakeup_source_deactivate(ws);
		return;
	}
	expires = jiffies + msecs_to_jiffies(msec);
	// 0 in timer_expires means no deadline, so a sum that wraps to exactly 0 is moved to 1.
	if (!expires)
		expires = 1;
	// A deadline is extended but not shortened: with 500 ms left, a new event of 100 ms keeps the
	// old expiry. time_after copes with jiffies wrapping.
	if (!ws->timer_expires || time_after(expires, ws->timer_expires)) {
		mod_timer(&ws->timer, expires);
		ws->timer_expires = expires;
	}
}

extern "C" void pm_wakeup_event(struct device *dev, unsigned int msec)
{
	if (!dev)
		return;
	SpinLockIrq guard(dev->power.lock);
	__pm_wakeup_event(dev->power.wakeup, msec);
}

extern "C" void pm_print_active_wakeup_sources(void)
{
	struct wakeup_source *ws, *last_activity_ws = nullptr;
	bool active = false;
	int srcuidx = srcu_read_lock(&wakeup_srcu);

	// Prints the active sources. The most recently used idle one is tracked only until an active
	// source turns up, and serves as a hint when there is none.
	list_for_each_entry_rcu(ws, &wakeup_sources, entry) {
		if (ws->active) {
			pr_info("active wakeup source: %s\n", ws->name);
			active = true;
		} else if (!active && (!last_activity_ws ||
				       ktime_to_ns(ws->last_time) > ktime_to_ns(last_activity_ws->last_time))) {
			last_activity_ws = ws;
		}
	}
	if (!active && last_activity_ws)
		pr_info("last active wakeup source: %s\n", last_activity_ws->name);
	srcu_read_unlock(&wakeup_srcu, srcuidx);
}

extern "C" bool pm_wakeup_pending(void)
{
	bool ret = false;

	spin_lock(&events_lock);
	if (events_check_enabled) {
		unsigned int cnt, inpr;

		split_counters(&cnt, &inpr);
		// Compared for inequality because the count can wrap. With 7 saved, either a count of 8 or
		// one event still in progress aborts the suspend.
		ret = (cnt != saved_count || inpr > 0);
		// The check disarms itself on a hit, so a later call reports true only through
		// pm_abort_suspend until a new count is saved.
		events_check_enabled = !ret;
	}
	spin_unlock(&events_lock);

	if (ret) {
		pr_info("PM: Wakeup pending, aborting suspend\n");
		pm_print_active_wakeup_sources();
	}
	return ret || READ_ONCE(pm_abort_suspend);
}

extern "C" void pm_system_wakeup(void)
{
	WRITE_ONCE(pm_abort_suspend, true);
	freeze_wake();
}

extern "C" void pm_wakeup_clear(void)
{
	WRITE_ONCE(pm_abort_suspend, false);
	pm_wakeup_irq = 0;
}

extern "C" void pm_system_irq_wakeup(unsigned int irq_number)
{
	// Only the first interrupt is kept, as the one that woke the system; later ones change nothing
	// until pm_wakeup_clear.
	if (pm_wakeup_irq == 0) {
		pm_wakeup_irq = irq_number;
		pm_system_wakeup();
	}
}

// Returns false while events are in progress, in which case the count is not yet fit to be saved.
// With block set it first waits for them to finish or for a signal.
extern "C" bool pm_get_wakeup_count(unsigned int *count, bool block)
{
	unsigned int cnt, inpr;

	if (block) {
		DEFINE_WAIT(wait);

		for (;;) {
			// Queued before the counters are read, so a deactivation between the read and schedule
			// still wakes this task.
			prepare_to_wait(&wakeup_count_wait_queue, &wait, TASK_INTERRUPTIBLE);
			split_counters(&cnt, &inpr);
			if (inpr == 0 || signal_pending(current))
				break;
			schedule();
		}
		finish_wait(&wakeup_count_wait_queue, &wait);
	}
	// Read again, as this serves the non-blocking case and the state may have changed since the
	// wait ended.
	split_counters(&cnt, &inpr);
	*count = cnt;
	return !inpr;
}

extern "C" bool pm_save_wakeup_count(unsigned int count)
{
	unsigned int cnt, inpr;

	// An earlier check is dropped first, so a failed save leaves no check armed with an old count.
	events_check_enabled = false;
	SpinLock guard(events_lock);
	split_counters(&cnt, &inpr);
	// Armed only if nothing happened since the caller read the count. If it read 7 and an event
	// has made it 8, the save fails and the caller has to read again.
	if (cnt == count && inpr == 0) {
		saved_count = count;
		events_check_enabled = true;
	}
	return events_check_enabled;
}

/* ---- The "wakeup_sources" debug file. ---- */

static int print_wakeup_source_stats(struct seq_file *m, struct wakeup_source *ws)
{
	ktime_t total_time, max_time, prevent_sleep_time;
	unsigned long active_count;
	ktime_t active_time;

	SpinLock guard(ws->lock);
	total_time = ws->total_time;
	max_time = ws->max_time;
	prevent_sleep_time = ws->prevent_sleep_time;
	active_count = ws->active_count;
	// The running activation is added to local copies only; deactivation will add it to the source
	// itself. With total 1000 ms and an activation begun 250 ms ago, 1250 is printed and the
	// stored total stays 1000.
	if (ws->active) {
		ktime_t now = ktime_get();

		active_time = ktime_sub(now, ws->last_time);
		total_time = ktime_add(total_time, active_time);
		if (active_time > max_time)
			max_time = active_time;
		if (ws->autosleep_enabled)
			prevent_sleep_time =
				ktime_add(prevent_sleep_time, ktime_sub(now, ws->start_prevent_time));
	} else {
		active_time = 0;
	}
	seq_printf(m, "%-12s\t%lu\t\t%lu\t\t%lu\t\t%lu\t\t%lld\t\t%lld\t\t%lld\t\t%lld\t\t%lld\n",
		   ws->name, active_count, ws->event_count, ws->wakeup_count, ws->expire_count,
		   (long long)ktime_to_ms(active_time), (long long)ktime_to_ms(total_time),
		   (long long)ktime_to_ms(max_time), (long long)ktime_to_ms(ws->last_time),
		   (long long)ktime_to_ms(prevent_sleep_time));
	return 0;
}

static int wakeup_sources_stats_show(struct seq_file *m, void *unused)
{
	struct wakeup_source *ws;
	int srcuidx;

	seq_puts(m, "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\tactive_since\t"
		    "total_time\tmax_time\tlast_change\tprevent_suspend_time\n");
	srcuidx = srcu_read_lock(&wakeup_srcu);
	list_for_each_entry_rcu(ws, &wakeup_sources, entry)
		print_wakeup_source_stats(m, ws);
	srcu_read_unlock(&wakeup_srcu, srcuidx);
	// The statistics of destroyed sources follow as a final line, outside the SRCU section because
	// this one is static.
	print_wakeup_source_stats(m, &deleted_ws);
	return 0;
}

static int wakeup_sources_stats_open(struct inode *inode, struct file *file)
{
	return single_open(file, wakeup_sources_stats_show, nullptr);
}

static const struct file_operations wakeup_sources_stats_fops = {
	.owner = THIS_MODULE,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = wakeup_sources_stats_open,
	.release = single_release,
};

static int __init wakeup_sources_debugfs_init(void)
{
	debugfs_create_file("wakeup_sources", 0444, nullptr, nullptr, &wakeup_sources_stats_fops);
	return 0;
}
postcore_initcall(wakeup_sources_debugfs_init);
