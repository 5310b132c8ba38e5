/*
 * Device power management: the sleep lists (parents before children), the
 * choice of the callback that runs for a device in a phase, and the
 * system-sleep phases that carry every device down (prepare, suspend, late,
 * noirq) and back up (noirq, early, resume, complete).
 *
 * dpm_list holds every registered device in registration order. Suspend-side
 * phases take devices from the tail of their source list and put them at
 * the head of the next one, so children go before parents; resume-side
 * phases take from the head and append, so parents go first.
 */
#include <varno/cpuidle.h>
#include <varno/lockdep.h>
#include <varno/pm.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/pm_qos.h>
#include <varno/device.h>
#include <varno/async.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/kallsyms.h>
#include <varno/ktime.h>
#include <varno/mutex.h>
#include <varno/cpufreq.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include "power.h"
#include <varno/trace_events_power.h>

DEFINE_TRACE(device_pm_callback_start);
DEFINE_TRACE(device_pm_callback_end);

#undef pr_fmt
#define pr_fmt(fmt) fmt

LIST_HEAD(dpm_list);
static LIST_HEAD(dpm_prepared_list);
static LIST_HEAD(dpm_suspended_list);
static LIST_HEAD(dpm_late_early_list);
static LIST_HEAD(dpm_noirq_list);

DEFINE_MUTEX(dpm_list_mtx);
static pm_message_t pm_transition;
static int async_error;

/* Shared with the system-sleep core, which owns all but the failure records. */
struct suspend_stats suspend_stats;
int pm_async_enabled = 1;
bool pm_print_times_enabled;

static const char *pm_verb(int event)
{
	switch (event) {
	case PM_EVENT_SUSPEND:
		return "suspend";
	case PM_EVENT_RESUME:
		return "resume";
	case PM_EVENT_FREEZE:
		return "freeze";
	case PM_EVENT_QUIESCE:
		return "quiesce";
	case PM_EVENT_HIBERNATE:
		return "hibernate";
	case PM_EVENT_THAW:
		return "thaw";
	case PM_EVENT_RESTORE:
		return "restore";
	case PM_EVENT_RECOVER:
		return "recover";
	default:
		return "(unknown PM event)";
	}
}

static const char *bus_name_of(struct device *dev)
{
	return dev->bus ? dev->bus->name : "No Bus";
}

static void dpm_save_failed_dev(const char *name)
{
	strlcpy(suspend_stats.failed_devs[suspend_stats.last_failed_dev], name,
		sizeof(suspend_stats.failed_devs[0]));
	suspend_stats.last_failed_dev = (suspend_stats.last_failed_dev + 1) % REC_FAILED_NUM;
}

extern "C" void dpm_save_failed_step(enum suspend_stat_step step)
{
	suspend_stats.failed_steps[suspend_stats.last_failed_step] = step;
	suspend_stats.last_failed_step = (suspend_stats.last_failed_step + 1) % REC_FAILED_NUM;
}

extern "C" void dpm_save_failed_errno(int err)
{
	suspend_stats.errno[suspend_stats.last_failed_errno] = err;
	suspend_stats.last_failed_errno = (suspend_stats.last_failed_errno + 1) % REC_FAILED_NUM;
}

extern "C" void device_pm_sleep_init(struct device *dev)
{
	dev->power.is_prepared = false;
	dev->power.is_suspended = false;
	dev->power.is_noirq_suspended = false;
	dev->power.is_late_suspended = false;
	init_completion(&dev->power.completion);
	complete_all(&dev->power.completion);
	dev->power.wakeup = nullptr;
	INIT_LIST_HEAD(&dev->power.entry);
}

extern "C" void device_pm_init(struct device *dev)
{
	if (!dev->power.early_init) {
		spin_lock_init(&dev->power.lock);
		dev->power.qos = nullptr;
		dev->power.early_init = true;
	}
	device_pm_sleep_init(dev);
	pm_runtime_init(dev);
}

/* Explicit calls: the lock is handed to the caller, for the device_pm_move_* calls. */
extern "C" void device_pm_lock(void)
{
	mutex_lock(&dpm_list_mtx);
}

extern "C" void device_pm_unlock(void)
{
	mutex_unlock(&dpm_list_mtx);
}

extern "C" void device_pm_add(struct device *dev)
{
	pr_debug("PM: Adding info for %s:%s\n", bus_name_of(dev), dev_name(dev));
	device_pm_check_callbacks(dev);
	MutexGuard guard(dpm_list_mtx);
	if (dev->parent && dev->parent->power.is_prepared)
		dev_warn(dev, "parent %s should not be sleeping\n", dev_name(dev->parent));
	list_add_tail(&dev->power.entry, &dpm_list);
}

extern "C" void device_pm_remove(struct device *dev)
{
	pr_debug("PM: Removing info for %s:%s\n", bus_name_of(dev), dev_name(dev));
	complete_all(&dev->power.completion);
	mutex_lock(&dpm_list_mtx);
	list_del_init(&dev->power.entry);
	mutex_unlock(&dpm_list_mtx);
	/*
	 * As device_wakeup_disable, but also for a source left attached after
	 * the device was made not capable (the user enabled wakeup, the driver
	 * then cleared the capability): nothing else would ever drop it.
	 */
	device_wakeup_drop_source(dev);
	pm_runtime_remove(dev);
	device_pm_check_callbacks(dev);
}

/* dpm_list_mtx held (device_pm_lock). */
extern "C" void device_pm_move_before(struct device *deva, struct device *devb)
{
	lockdep_assert_held(&dpm_list_mtx);
	pr_debug("PM: Moving %s:%s before %s:%s\n", bus_name_of(deva), dev_name(deva),
		 bus_name_of(devb), dev_name(devb));
	list_move_tail(&deva->power.entry, &devb->power.entry);
}

/* dpm_list_mtx held (device_pm_lock). */
extern "C" void device_pm_move_after(struct device *deva, struct device *devb)
{
	lockdep_assert_held(&dpm_list_mtx);
	pr_debug("PM: Moving %s:%s after %s:%s\n", bus_name_of(deva), dev_name(deva),
		 bus_name_of(devb), dev_name(devb));
	list_move(&deva->power.entry, &devb->power.entry);
}

/* dpm_list_mtx held (device_pm_lock). */
extern "C" void device_pm_move_last(struct device *dev)
{
	lockdep_assert_held(&dpm_list_mtx);
	pr_debug("PM: Moving %s:%s to end of list\n", bus_name_of(dev), dev_name(dev));
	list_move_tail(&dev->power.entry, &dpm_list);
}

/* A table counts as empty when none of the sleep members that matter is set. */
static bool pm_ops_is_empty(const struct dev_pm_ops *ops)
{
	if (!ops)
		return true;
	return !ops->prepare && !ops->suspend && !ops->suspend_late && !ops->suspend_noirq &&
	       !ops->resume_noirq && !ops->resume_early && !ops->resume && !ops->complete;
}

extern "C" void device_pm_check_callbacks(struct device *dev)
{
	SpinLockIrq guard(dev->power.lock);
	dev->power.no_pm_callbacks =
		(!dev->bus || (pm_ops_is_empty(dev->bus->pm) && !dev->bus->suspend && !dev->bus->resume)) &&
		(!dev->class_ ||
		 (pm_ops_is_empty(dev->class_->pm) && !dev->class_->suspend && !dev->class_->resume)) &&
		(!dev->type || pm_ops_is_empty(dev->type->pm)) &&
		(!dev->pm_domain || pm_ops_is_empty(&dev->pm_domain->ops)) &&
		(!dev->driver ||
		 (pm_ops_is_empty(dev->driver->pm) && !dev->driver->suspend && !dev->driver->resume));
}

extern "C" void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *))
{
	struct device *dev;

	if (!fn)
		return;
	device_pm_lock();
	list_for_each_entry(dev, &dpm_list, power.entry)
		fn(dev, data);
	device_pm_unlock();
}

extern "C" void __suspend_report_result(const char *function, void *fn, int ret)
{
	if (ret)
		pr_err("%s(): %pF returns %d\n", function, fn, ret);
}

extern "C" void device_pm_set_syscore(struct device *dev, bool val)
{
	dev->power.syscore = val;
}

extern "C" void device_enable_async_suspend(struct device *dev)
{
	if (!dev->power.is_prepared)
		dev->power.async_suspend = true;
}

extern "C" void device_disable_async_suspend(struct device *dev)
{
	if (!dev->power.is_prepared)
		dev->power.async_suspend = false;
}

/* Callback choice: which member of a table a phase runs. */
enum class dpm_phase { normal, late, noirq };

static pm_callback_t pm_op(const struct dev_pm_ops *ops, pm_message_t state, dpm_phase phase)
{
	switch (state.event) {
	case PM_EVENT_SUSPEND:
		return phase == dpm_phase::normal ? ops->suspend :
		       phase == dpm_phase::late	  ? ops->suspend_late :
						    ops->suspend_noirq;
	case PM_EVENT_RESUME:
		return phase == dpm_phase::normal ? ops->resume :
		       phase == dpm_phase::late	  ? ops->resume_early :
						    ops->resume_noirq;
	case PM_EVENT_FREEZE:
	case PM_EVENT_QUIESCE:
		return phase == dpm_phase::normal ? ops->freeze :
		       phase == dpm_phase::late	  ? ops->freeze_late :
						    ops->freeze_noirq;
	case PM_EVENT_HIBERNATE:
		return phase == dpm_phase::normal ? ops->poweroff :
		       phase == dpm_phase::late	  ? ops->poweroff_late :
						    ops->poweroff_noirq;
	case PM_EVENT_THAW:
	case PM_EVENT_RECOVER:
		return phase == dpm_phase::normal ? ops->thaw :
		       phase == dpm_phase::late	  ? ops->thaw_early :
						    ops->thaw_noirq;
	case PM_EVENT_RESTORE:
		return phase == dpm_phase::normal ? ops->restore :
		       phase == dpm_phase::late	  ? ops->restore_early :
						    ops->restore_noirq;
	default:
		return nullptr;
	}
}

/*
 * What runs for a device: its chosen callback and the text naming the level
 * it comes from; for the normal phases a legacy bus or class callback instead.
 */
template <typename Cb = pm_callback_t>
struct dpm_choice {
	Cb cb = nullptr;
	int (*legacy_suspend)(struct device *, pm_message_t) = nullptr;
	const char *info = nullptr;
};

/* Legacy bus and class callbacks only stand in for the int-returning members. */
template <typename Cb>
constexpr bool is_int_callback = false;
template <>
constexpr bool is_int_callback<pm_callback_t> = true;

/* The level prefixes: normal phases, then the late, early and noirq ones. */
static const char *level_text(int level, const char *phase_prefix, char *buf, size_t len)
{
	static const char *const names[] = { "power domain ", "type ", "class ", "bus ", "driver " };

	snprintf(buf, len, "%s%s", phase_prefix, names[level]);
	return buf;
}

/*
 * The table comes from the first of domain, type, class and bus that has
 * one (the choice is on the table, not the member); the driver's is used
 * when that table lacks the member. Pick maps a table to its member.
 */
template <typename Pick>
static auto dpm_pick(struct device *dev, const char *prefix, char *buf, size_t len, Pick pick,
			   bool legacy, pm_message_t state, bool resume)
{
	dpm_choice<decltype(pick((const struct dev_pm_ops *)nullptr))> c;

	if (dev->pm_domain) {
		c.cb = pick(&dev->pm_domain->ops);
		c.info = level_text(0, prefix, buf, len);
	} else if (dev->type && dev->type->pm) {
		c.cb = pick(dev->type->pm);
		c.info = level_text(1, prefix, buf, len);
	} else if (dev->class_ && (dev->class_->pm || (legacy && (resume ? !!dev->class_->resume :
									   !!dev->class_->suspend)))) {
		if (dev->class_->pm) {
			c.cb = pick(dev->class_->pm);
			c.info = level_text(2, prefix, buf, len);
		} else {
			c.info = "legacy class ";
			if constexpr (is_int_callback<decltype(c.cb)>) {
				if (resume)
					c.cb = dev->class_->resume;
				else
					c.legacy_suspend = dev->class_->suspend;
			}
			return c;
		}
	} else if (dev->bus && (dev->bus->pm || (legacy && (resume ? !!dev->bus->resume : !!dev->bus->suspend)))) {
		if (dev->bus->pm) {
			c.cb = pick(dev->bus->pm);
			c.info = level_text(3, prefix, buf, len);
		} else {
			c.info = "legacy bus ";
			if constexpr (is_int_callback<decltype(c.cb)>) {
				if (resume)
					c.cb = dev->bus->resume;
				else
					c.legacy_suspend = dev->bus->suspend;
			}
			return c;
		}
	}
	if (!c.cb && dev->driver && dev->driver->pm) {
		c.cb = pick(dev->driver->pm);
		c.info = level_text(4, prefix, buf, len);
	}
	return c;
}

static ktime_t initcall_debug_start(struct device *dev)
{
	if (!pm_print_times_enabled)
		return 0;
	pr_info("calling  %s+ @ %i, parent: %s\n", dev_name(dev), task_pid_nr(current),
		dev->parent ? dev_name(dev->parent) : "none");
	return ktime_get();
}

static void initcall_debug_report(struct device *dev, ktime_t calltime, int error)
{
	if (!pm_print_times_enabled)
		return;
	s64 nsecs = ktime_to_ns(ktime_sub(ktime_get(), calltime));

	pr_info("call %s+ returned %d after %Ld usecs\n", dev_name(dev), error, (long long)(nsecs >> 10));
}

static void pm_dev_dbg(struct device *dev, pm_message_t state, const char *info)
{
	dev_dbg(dev, "%s%s%s\n", info, pm_verb(state.event),
		((state.event & PM_EVENT_SLEEP) && device_may_wakeup(dev)) ? ", may wakeup" : "");
}

static int dpm_run_callback(pm_callback_t cb, struct device *dev, pm_message_t state, const char *info)
{
	ktime_t calltime;
	int error;

	if (!cb)
		return 0;
	calltime = initcall_debug_start(dev);
	pm_dev_dbg(dev, state, info);
	trace_device_pm_callback_start(dev, info, state.event);
	error = cb(dev);
	trace_device_pm_callback_end(dev, error);
	__suspend_report_result("dpm_run_callback", (void *)cb, error);
	initcall_debug_report(dev, calltime, error);
	return error;
}

static int legacy_suspend(struct device *dev, pm_message_t state,
			  int (*cb)(struct device *, pm_message_t), const char *info)
{
	ktime_t calltime;
	int error;

	calltime = initcall_debug_start(dev);
	pm_dev_dbg(dev, state, info);
	trace_device_pm_callback_start(dev, info, state.event);
	error = cb(dev, state);
	trace_device_pm_callback_end(dev, error);
	__suspend_report_result("legacy_suspend", (void *)cb, error);
	initcall_debug_report(dev, calltime, error);
	return error;
}

/* The "PM: ... of devices complete after" message at the end of a phase. */
static void dpm_show_time(ktime_t starttime, pm_message_t state, const char *info)
{
	s64 usecs64 = ktime_to_ns(ktime_sub(ktime_get(), starttime)) / NSEC_PER_USEC;
	int usecs = (int)usecs64;
	if (usecs == 0)
		usecs = 1;
	pr_info("PM: %s%s%s of devices complete after %ld.%03ld msecs\n", info ? info : "",
		info ? " " : "", pm_verb(state.event), (long)(usecs / USEC_PER_MSEC),
		(long)(usecs % USEC_PER_MSEC));
}

static void pm_dev_err(struct device *dev, pm_message_t state, const char *info, int error)
{
	pr_err("PM: Device %s failed to %s%s: error %d\n", dev_name(dev), pm_verb(state.event), info,
	       error);
}

static pm_message_t resume_event(pm_message_t sleep_state)
{
	switch (sleep_state.event) {
	case PM_EVENT_SUSPEND:
		return PMSG_RESUME;
	case PM_EVENT_FREEZE:
	case PM_EVENT_QUIESCE:
		return PMSG_RECOVER;
	case PM_EVENT_HIBERNATE:
		return PMSG_RESTORE;
	}
	return PMSG_ON;
}

static bool is_async(struct device *dev)
{
	return dev->power.async_suspend && pm_async_enabled;
}

static void dpm_wait(struct device *dev, bool async)
{
	if (!dev)
		return;
	if (async || is_async(dev))
		wait_for_completion(&dev->power.completion);
}

static int dpm_wait_fn(struct device *dev, void *async_ptr)
{
	dpm_wait(dev, *((bool *)async_ptr));
	return 0;
}

static void dpm_wait_for_children(struct device *dev, bool async)
{
	device_for_each_child(dev, &async, dpm_wait_fn);
}

extern "C" int device_pm_wait_for_dev(struct device *subordinate, struct device *dev)
{
	dpm_wait(dev, subordinate->power.async_suspend);
	return async_error;
}

/* ---- Resume side. ---- */

/* The noirq and early steps: the phase's callback, for a device whose suspend went through it. */
static int device_resume_noirq_or_early(struct device *dev, pm_message_t state, bool async,
					dpm_phase phase)
{
	const bool late = phase == dpm_phase::late;
	char buf[32];
	dpm_choice<> c;
	int error = 0;

	if (dev->power.syscore || dev->power.direct_complete)
		goto out;
	if (!(late ? dev->power.is_late_suspended : dev->power.is_noirq_suspended))
		goto out;
	dpm_wait(dev->parent, async);
	c = dpm_pick(dev, late ? "early " : "noirq ", buf, sizeof(buf),
		     [state, phase](const struct dev_pm_ops *o) { return pm_op(o, state, phase); },
		     false, state, true);
	error = dpm_run_callback(c.cb, dev, state, c.info);
	if (late)
		dev->power.is_late_suspended = false;
	else
		dev->power.is_noirq_suspended = false;
out:
	if (late)
		pm_runtime_enable(dev);
	complete_all(&dev->power.completion);
	return error;
}

static int device_resume_noirq(struct device *dev, pm_message_t state, bool async)
{
	return device_resume_noirq_or_early(dev, state, async, dpm_phase::noirq);
}

static int device_resume_early(struct device *dev, pm_message_t state, bool async)
{
	return device_resume_noirq_or_early(dev, state, async, dpm_phase::late);
}

static int device_resume(struct device *dev, pm_message_t state, bool async)
{
	char buf[32];
	dpm_choice<> c;
	int error = 0;

	if (dev->power.syscore)
		goto complete;
	if (dev->power.direct_complete) {
		/* Kept suspended through the cycle: undo the disable of the suspend phase. */
		pm_runtime_enable(dev);
		goto complete;
	}
	dpm_wait(dev->parent, async);
	device_lock(dev);
	/* New children may be registered below a resumed device. */
	dev->power.is_prepared = false;
	if (!dev->power.is_suspended)
		goto unlock;
	c = dpm_pick(dev, "", buf, sizeof(buf),
		     [state](const struct dev_pm_ops *o) { return pm_op(o, state, dpm_phase::normal); },
		     true, state, true);
	error = dpm_run_callback(c.cb, dev, state, c.info);
	dev->power.is_suspended = false;
unlock:
	device_unlock(dev);
complete:
	complete_all(&dev->power.completion);
	return error;
}

using dpm_resume_fn = int (*)(struct device *, pm_message_t, bool);

template <dpm_resume_fn Fn>
static void async_resume(void *data, async_cookie_t cookie)
{
	struct device *dev = (struct device *)data;
	int error = Fn(dev, pm_transition, true);

	if (error)
		pm_dev_err(dev, pm_transition, " async", error);
	put_device(dev);
}

/*
 * The noirq and early resume phases: the same walk from one list to the
 * next, with parallel devices handed to workers first.
 */
template <dpm_resume_fn Fn>
static void dpm_resume_walk(struct list_head *from, struct list_head *to, pm_message_t state,
			    int *counter, enum suspend_stat_step step, const char *text)
{
	struct device *dev;

	/* Explicit calls: dropped around each device's callback. */
	mutex_lock(&dpm_list_mtx);
	pm_transition = state;
	list_for_each_entry(dev, from, power.entry) {
		reinit_completion(&dev->power.completion);
		if (is_async(dev)) {
			get_device(dev);
			async_schedule(async_resume<Fn>, dev);
		}
	}
	while (!list_empty(from)) {
		dev = list_first_entry(from, struct device, power.entry);
		get_device(dev);
		list_move_tail(&dev->power.entry, to);
		mutex_unlock(&dpm_list_mtx);
		if (!is_async(dev)) {
			int error = Fn(dev, state, false);

			if (error) {
				(*counter)++;
				dpm_save_failed_step(step);
				dpm_save_failed_dev(dev_name(dev));
				pm_dev_err(dev, state, text, error);
			}
		}
		mutex_lock(&dpm_list_mtx);
		put_device(dev);
	}
	mutex_unlock(&dpm_list_mtx);
	async_synchronize_full();
}

extern "C" void dpm_resume_noirq(pm_message_t state)
{
	ktime_t starttime = ktime_get();

	trace_suspend_resume("dpm_resume_noirq", state.event, true);
	dpm_resume_walk<device_resume_noirq>(&dpm_noirq_list, &dpm_late_early_list, state,
					     &suspend_stats.failed_resume_noirq, SUSPEND_RESUME_NOIRQ,
					     " noirq");
	dpm_show_time(starttime, state, "noirq");
	resume_device_irqs();
	device_wakeup_disarm_wake_irqs();
	cpuidle_resume();
	trace_suspend_resume("dpm_resume_noirq", state.event, false);
}

extern "C" void dpm_resume_early(pm_message_t state)
{
	ktime_t starttime = ktime_get();

	trace_suspend_resume("dpm_resume_early", state.event, true);
	dpm_resume_walk<device_resume_early>(&dpm_late_early_list, &dpm_suspended_list, state,
					     &suspend_stats.failed_resume_early, SUSPEND_RESUME_EARLY,
					     " early");
	dpm_show_time(starttime, state, "early");
	trace_suspend_resume("dpm_resume_early", state.event, false);
}

extern "C" void dpm_resume_start(pm_message_t state)
{
	dpm_resume_noirq(state);
	dpm_resume_early(state);
}

extern "C" void dpm_resume(pm_message_t state)
{
	struct device *dev;
	ktime_t starttime = ktime_get();

	trace_suspend_resume("dpm_resume", state.event, true);
	/* Explicit calls: dropped around each device's callback. */
	mutex_lock(&dpm_list_mtx);
	pm_transition = state;
	async_error = 0;
	list_for_each_entry(dev, &dpm_suspended_list, power.entry) {
		reinit_completion(&dev->power.completion);
		if (is_async(dev)) {
			get_device(dev);
			async_schedule(async_resume<device_resume>, dev);
		}
	}
	while (!list_empty(&dpm_suspended_list)) {
		dev = list_first_entry(&dpm_suspended_list, struct device, power.entry);
		get_device(dev);
		if (!is_async(dev)) {
			int error;

			mutex_unlock(&dpm_list_mtx);
			error = device_resume(dev, state, false);
			if (error) {
				suspend_stats.failed_resume++;
				dpm_save_failed_step(SUSPEND_RESUME);
				dpm_save_failed_dev(dev_name(dev));
				pm_dev_err(dev, state, "", error);
			}
			mutex_lock(&dpm_list_mtx);
		}
		if (!list_empty(&dev->power.entry))
			list_move_tail(&dev->power.entry, &dpm_prepared_list);
		put_device(dev);
	}
	mutex_unlock(&dpm_list_mtx);
	async_synchronize_full();
	dpm_show_time(starttime, state, nullptr);
	/* The devices are back: the frequency governors may act again. */
	cpufreq_resume();
	trace_suspend_resume("dpm_resume", state.event, false);
}

static void device_complete(struct device *dev, pm_message_t state)
{
	char buf[32];
	dpm_choice<> c;

	if (dev->power.syscore)
		return;
	device_lock(dev);
	c = dpm_pick(dev, "completing ", buf, sizeof(buf),
		     [](const struct dev_pm_ops *o) -> pm_callback_t {
			     return (pm_callback_t)(void *)o->complete;
		     },
		     false, state, true);
	if (c.cb) {
		pm_dev_dbg(dev, state, c.info);
		((void (*)(struct device *))(void *)c.cb)(dev);
	}
	device_unlock(dev);
	__pm_runtime_idle(dev, RPM_GET_PUT | RPM_ASYNC);
}

extern "C" void dpm_complete(pm_message_t state)
{
	LIST_HEAD(list);

	trace_suspend_resume("dpm_complete", state.event, true);
	/* Explicit calls: dropped around each device's callback. */
	mutex_lock(&dpm_list_mtx);
	while (!list_empty(&dpm_prepared_list)) {
		struct device *dev = list_last_entry(&dpm_prepared_list, struct device, power.entry);

		get_device(dev);
		dev->power.is_prepared = false;
		list_move(&dev->power.entry, &list);
		mutex_unlock(&dpm_list_mtx);
		trace_device_pm_callback_start(dev, "", state.event);
		device_complete(dev, state);
		trace_device_pm_callback_end(dev, 0);
		mutex_lock(&dpm_list_mtx);
		put_device(dev);
	}
	list_splice(&list, &dpm_list);
	mutex_unlock(&dpm_list_mtx);
	device_unblock_probing();
	trace_suspend_resume("dpm_complete", state.event, false);
}

extern "C" void dpm_resume_end(pm_message_t state)
{
	dpm_resume(state);
	dpm_complete(state);
}

/* ---- Suspend side. ---- */

static int device_suspend_noirq_or_late(struct device *dev, pm_message_t state, bool async,
					dpm_phase phase)
{
	char buf[32];
	dpm_choice<> c;
	int error = 0;

	if (phase == dpm_phase::late)
		__pm_runtime_disable(dev, false);
	dpm_wait_for_children(dev, async);
	if (async_error)
		goto complete;
	if (pm_wakeup_pending()) {
		async_error = -EBUSY;
		goto complete;
	}
	if (dev->power.syscore || dev->power.direct_complete)
		goto complete;
	c = dpm_pick(dev, phase == dpm_phase::late ? "late " : "noirq ", buf, sizeof(buf),
		     [state, phase](const struct dev_pm_ops *o) { return pm_op(o, state, phase); },
		     false, state, false);
	error = dpm_run_callback(c.cb, dev, state, c.info);
	if (!error) {
		if (phase == dpm_phase::late)
			dev->power.is_late_suspended = true;
		else
			dev->power.is_noirq_suspended = true;
	} else {
		async_error = error;
	}
complete:
	complete_all(&dev->power.completion);
	return error;
}

static int __device_suspend_noirq(struct device *dev, pm_message_t state, bool async)
{
	return device_suspend_noirq_or_late(dev, state, async, dpm_phase::noirq);
}

static int __device_suspend_late(struct device *dev, pm_message_t state, bool async)
{
	return device_suspend_noirq_or_late(dev, state, async, dpm_phase::late);
}

static int __device_suspend(struct device *dev, pm_message_t state, bool async)
{
	char buf[32];
	dpm_choice<> c;
	int error = 0;

	/*
	 * A device given up on before the direct-complete check below has not
	 * had runtime PM disabled, but it still goes on the suspended list:
	 * direct_complete is cleared so that its resume does not re-enable
	 * runtime PM it never disabled.
	 */
	dpm_wait_for_children(dev, async);
	if (async_error) {
		dev->power.direct_complete = false;
		goto complete;
	}

	/* A runtime resume flushed here is a wakeup event for a device that can wake the system. */
	if (pm_runtime_barrier(dev) && device_may_wakeup(dev))
		pm_wakeup_event(dev, 0);

	if (pm_wakeup_pending()) {
		dev->power.direct_complete = false;
		async_error = -EBUSY;
		goto complete;
	}
	if (dev->power.syscore)
		goto complete;

	if (dev->power.direct_complete) {
		if (pm_runtime_status_suspended(dev)) {
			pm_runtime_disable(dev);
			if (pm_runtime_status_suspended(dev))
				goto complete;
			pm_runtime_enable(dev);
		}
		dev->power.direct_complete = false;
	}

	device_lock(dev);
	c = dpm_pick(dev, "", buf, sizeof(buf),
		     [state](const struct dev_pm_ops *o) { return pm_op(o, state, dpm_phase::normal); },
		     true, state, false);
	if (c.legacy_suspend)
		error = legacy_suspend(dev, state, c.legacy_suspend, c.info);
	else
		error = dpm_run_callback(c.cb, dev, state, c.info);

	if (!error) {
		struct device *parent = dev->parent;

		dev->power.is_suspended = true;
		if (parent) {
			SpinLockIrq guard(parent->power.lock);
			parent->power.direct_complete = false;
			if (dev->power.wakeup_path && !parent->power.ignore_children)
				parent->power.wakeup_path = true;
		}
	}
	device_unlock(dev);
complete:
	complete_all(&dev->power.completion);
	if (error)
		async_error = error;
	return error;
}

using dpm_suspend_fn = int (*)(struct device *, pm_message_t, bool);

template <dpm_suspend_fn Fn>
static void async_suspend(void *data, async_cookie_t cookie)
{
	struct device *dev = (struct device *)data;
	int error = Fn(dev, pm_transition, true);

	if (error) {
		dpm_save_failed_dev(dev_name(dev));
		pm_dev_err(dev, pm_transition, " async", error);
	}
	put_device(dev);
}

/*
 * One suspend-side walk: from the tail of one list to the head of the next.
 * move_first: the late phase moves a device before looking at its error.
 */
template <dpm_suspend_fn Fn>
static int dpm_suspend_walk(struct list_head *from, struct list_head *to, pm_message_t state,
			    const char *text, bool move_first)
{
	int error = 0;

	/* Explicit calls: dropped around each device's callback. */
	mutex_lock(&dpm_list_mtx);
	pm_transition = state;
	async_error = 0;
	while (!list_empty(from)) {
		struct device *dev = list_last_entry(from, struct device, power.entry);

		get_device(dev);
		mutex_unlock(&dpm_list_mtx);
		reinit_completion(&dev->power.completion);
		if (is_async(dev)) {
			get_device(dev);
			async_schedule(async_suspend<Fn>, dev);
			error = 0;
		} else {
			error = Fn(dev, state, false);
		}
		mutex_lock(&dpm_list_mtx);
		if (move_first && !list_empty(&dev->power.entry))
			list_move(&dev->power.entry, to);
		if (error) {
			pm_dev_err(dev, state, text, error);
			dpm_save_failed_dev(dev_name(dev));
			put_device(dev);
			break;
		}
		if (!move_first && !list_empty(&dev->power.entry))
			list_move(&dev->power.entry, to);
		put_device(dev);
		if (async_error)
			break;
	}
	mutex_unlock(&dpm_list_mtx);
	async_synchronize_full();
	if (!error)
		error = async_error;
	return error;
}

extern "C" int dpm_suspend(pm_message_t state)
{
	ktime_t starttime = ktime_get();
	int error;

	trace_suspend_resume("dpm_suspend", state.event, true);

	/* No frequency change while devices go down. */
	cpufreq_suspend();
	error = dpm_suspend_walk<__device_suspend>(&dpm_prepared_list, &dpm_suspended_list, state, "",
						   false);
	if (error) {
		suspend_stats.failed_suspend++;
		dpm_save_failed_step(SUSPEND_SUSPEND);
	} else {
		dpm_show_time(starttime, state, nullptr);
	}
	trace_suspend_resume("dpm_suspend", state.event, false);
	return error;
}

extern "C" int dpm_suspend_late(pm_message_t state)
{
	ktime_t starttime = ktime_get();
	int error;

	trace_suspend_resume("dpm_suspend_late", state.event, true);

	error = dpm_suspend_walk<__device_suspend_late>(&dpm_suspended_list, &dpm_late_early_list,
							state, " late", true);
	if (error) {
		suspend_stats.failed_suspend_late++;
		dpm_save_failed_step(SUSPEND_SUSPEND_LATE);
		dpm_resume_early(resume_event(state));
	} else {
		dpm_show_time(starttime, state, "late");
	}
	trace_suspend_resume("dpm_suspend_late", state.event, false);
	return error;
}

extern "C" int dpm_suspend_noirq(pm_message_t state)
{
	ktime_t starttime = ktime_get();
	int error;

	trace_suspend_resume("dpm_suspend_noirq", state.event, true);

	cpuidle_pause();
	device_wakeup_arm_wake_irqs();
	suspend_device_irqs();
	error = dpm_suspend_walk<__device_suspend_noirq>(&dpm_late_early_list, &dpm_noirq_list, state,
							 " noirq", false);
	if (error) {
		suspend_stats.failed_suspend_noirq++;
		dpm_save_failed_step(SUSPEND_SUSPEND_NOIRQ);
		dpm_resume_noirq(resume_event(state));
	} else {
		dpm_show_time(starttime, state, "noirq");
	}
	trace_suspend_resume("dpm_suspend_noirq", state.event, false);
	return error;
}

extern "C" int dpm_suspend_end(pm_message_t state)
{
	int error = dpm_suspend_late(state);

	if (error)
		return error;
	error = dpm_suspend_noirq(state);
	if (error) {
		dpm_resume_early(resume_event(state));
		return error;
	}
	return 0;
}

static int device_prepare(struct device *dev, pm_message_t state)
{
	int (*callback)(struct device *) = nullptr;
	int ret = 0;

	if (dev->power.syscore)
		return 0;

	/* Held until the complete phase: no runtime suspend in between. */
	pm_runtime_get_noresume(dev);

	device_lock(dev);
	dev->power.wakeup_path = device_may_wakeup(dev);
	if (dev->power.no_pm_callbacks) {
		ret = 1;
	} else {
		char buf[32];
		auto c = dpm_pick(
			dev, "", buf, sizeof(buf),
			[](const struct dev_pm_ops *o) { return o->prepare; }, false, state, false);

		callback = c.cb;
		if (callback)
			ret = callback(dev);
	}
	device_unlock(dev);

	if (ret < 0) {
		__suspend_report_result("device_prepare", (void *)callback, ret);
		__pm_runtime_idle(dev, RPM_GET_PUT | RPM_ASYNC);
		return ret;
	}
	SpinLockIrq guard(dev->power.lock);
	dev->power.direct_complete = ret > 0 && state.event == PM_EVENT_SUSPEND;
	return 0;
}

extern "C" int dpm_prepare(pm_message_t state)
{
	int error = 0;

	trace_suspend_resume("dpm_prepare", state.event, true);
	wait_for_device_probe();
	device_block_probing();

	/* Explicit calls: dropped around each device's callback. */
	mutex_lock(&dpm_list_mtx);
	while (!list_empty(&dpm_list)) {
		struct device *dev = list_first_entry(&dpm_list, struct device, power.entry);

		get_device(dev);
		mutex_unlock(&dpm_list_mtx);
		trace_device_pm_callback_start(dev, "", state.event);
		error = device_prepare(dev, state);
		trace_device_pm_callback_end(dev, error);
		mutex_lock(&dpm_list_mtx);
		if (error) {
			if (error == -EAGAIN) {
				put_device(dev);
				error = 0;
				continue;
			}
			pr_info("PM: Device %s not prepared for power transition: code %d\n",
				dev_name(dev), error);
			put_device(dev);
			break;
		}
		dev->power.is_prepared = true;
		if (!list_empty(&dev->power.entry))
			list_move_tail(&dev->power.entry, &dpm_prepared_list);
		put_device(dev);
	}
	mutex_unlock(&dpm_list_mtx);
	trace_suspend_resume("dpm_prepare", state.event, false);
	return error;
}

extern "C" int dpm_suspend_start(pm_message_t state)
{
	int error = dpm_prepare(state);

	if (error) {
		suspend_stats.failed_prepare++;
		dpm_save_failed_step(SUSPEND_PREPARE);
		return error;
	}
	return dpm_suspend(state);
}
