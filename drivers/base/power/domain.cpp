/*
 * Generic PM domains: power islands that a platform driver describes with
 * two callbacks. Members run their runtime and system-sleep callbacks
 * through the domain, which switches itself off when its last member has
 * suspended and no subdomain is on, and on (masters first) before a member
 * resumes.
 */
#include <varno/lockdep.h>
#include <varno/pm_domain.h>
#include <varno/pm_clock.h>
#include <varno/pm_qos.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/device.h>
#include <varno/bug.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ktime.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/timekeeping.h>
#include "power.h"

// Links devices and domains into a graph and decides when a domain may be off. A member's runtime
// suspend stops the device and then tries to switch off its domain; a domain that goes off lowers
// its masters' subdomain counts and queues work that tries them in turn. Resume goes the other
// way, counting and powering the masters before the domain itself. System sleep has its own
// counters and switches, and while members are prepared for it the run-time power-off does
// nothing. Locks nest in the order list, subdomain, master.
static LIST_HEAD(gpd_list);
// Guards gpd_list and is taken before a domain's lock. Adding a device or a subdomain holds it
// throughout, so no domain is unregistered meanwhile.
static DEFINE_MUTEX(gpd_list_lock);
static bool pd_ignore_unused;

extern "C" {
struct dentry *pm_genpd_debugfs_dir;
}

/* ---- small helpers ---- */

static struct generic_pm_domain *dev_to_genpd(struct device *dev)
{
	// Gives an error pointer rather than null, as the callers test with IS_ERR. The kind of domain
	// isn't checked, so the device's pm_domain must be a generic one; genpd_lookup_dev does check.
	if (IS_ERR_OR_NULL(dev) || IS_ERR_OR_NULL(dev->pm_domain))
		return static_cast<struct generic_pm_domain *>(ERR_PTR(-EINVAL));
	return pd_to_genpd(dev->pm_domain);
}

/* The domain of dev when it is a registered generic domain, else an error. */
static struct generic_pm_domain *genpd_lookup_dev(struct device *dev)
{
	struct generic_pm_domain *genpd = nullptr, *gpd;

	if (IS_ERR_OR_NULL(dev) || IS_ERR_OR_NULL(dev->pm_domain))
		return static_cast<struct generic_pm_domain *>(ERR_PTR(-EINVAL));

	MutexGuard guard(gpd_list_lock);
	list_for_each_entry(gpd, &gpd_list, gpd_list_node) {
		if (&gpd->domain == dev->pm_domain) {
			genpd = gpd;
			break;
		}
	}
	// Null when the domain isn't registered. The caller compares the result with its own domain,
	// so null and the error pointer both count as a mismatch.
	return genpd;
}

// Null for a device that is no member of a generic domain, since genpd_alloc_dev_data sets
// domain_data on joining.
extern "C" struct generic_pm_domain_data *dev_gpd_data(struct device *dev)
{
	struct pm_subsys_data *psd = dev->power.subsys_data;

	return psd && psd->domain_data ? to_gpd_data(psd->domain_data) : nullptr;
}

// Only for members: the record is used without a test for null.
static struct gpd_timing_data *dev_gpd_td(struct device *dev)
{
	return &dev_gpd_data(dev)->td;
}

static int genpd_stop_dev(struct generic_pm_domain *genpd, struct device *dev)
{
	// A missing callback counts as success, so domains without stop and start still go through the
	// whole suspend and resume.
	return genpd->dev_ops.stop ? genpd->dev_ops.stop(dev) : 0;
}

static int genpd_start_dev(struct generic_pm_domain *genpd, struct device *dev)
{
	return genpd->dev_ops.start ? genpd->dev_ops.start(dev) : 0;
}

static bool genpd_dev_active_wakeup(struct generic_pm_domain *genpd, struct device *dev)
{
	return genpd->dev_ops.active_wakeup ? genpd->dev_ops.active_wakeup(dev) : false;
}

static bool genpd_sd_counter_dec(struct generic_pm_domain *genpd)
{
	bool ret = false;

	// A count already at 0 is warned about and left there, so it can't turn negative. True comes
	// back only when this call brought it to 0.
	if (!WARN_ON(atomic_read(&genpd->sd_count) == 0))
		ret = !!atomic_dec_and_test(&genpd->sd_count);
	return ret;
}

static void genpd_sd_counter_inc(struct generic_pm_domain *genpd)
{
	atomic_inc(&genpd->sd_count);
	// Makes the raised count visible to other processors before what follows, above all to the
	// last check in genpd_poweroff.
	smp_mb();
}

static void genpd_queue_power_off_work(struct generic_pm_domain *genpd)
{
	// The work takes the domain's lock itself, so this may be called with that lock or another
	// domain's held. Queuing work that is already pending adds nothing: several requests can end
	// in one attempt.
	queue_work(pm_wq, &genpd->power_off_work);
}

/* ---- the platform callbacks, timed against the current state's latencies ---- */

static s64 elapsed_ns_since(ktime_t start)
{
	return ktime_to_ns(ktime_sub(ktime_get(), start));
}

static void genpd_latency_exceeded(struct generic_pm_domain *genpd, s64 *latency, s64 elapsed,
				   const char *which)
{
	*latency = elapsed;
	// The stored latency is the largest seen so far: with 1000 ns stored, a switch of 1500 ns
	// raises it to 1500, and a later one of 1200 ns changes nothing. The flag is also set when
	// members or their constraints change.
	genpd->max_off_time_changed = true;
	pr_debug("%s: Power-%s latency exceeded, new value %lld ns\n", genpd->name, which,
		 (long long)elapsed);
}

static int genpd_power_on(struct generic_pm_domain *genpd, bool timed)
{
	// Read before the callback, so the measured time is booked to the state the domain is leaving.
	unsigned int idx = genpd->state_idx;
	ktime_t start;
	int ret;

	if (!genpd->power_on)
		return 0;
	// The system-sleep switches come this way and read no clock, as timekeeping may be suspended
	// by then.
	if (!timed)
		return genpd->power_on(genpd);

	start = ktime_get();
	ret = genpd->power_on(genpd);
	if (ret)
		return ret;
	s64 elapsed = elapsed_ns_since(start);
	if (elapsed > genpd->states[idx].power_on_latency_ns)
		genpd_latency_exceeded(genpd, &genpd->states[idx].power_on_latency_ns, elapsed, "on");
	return ret;
}

static int genpd_power_off(struct generic_pm_domain *genpd, bool timed)
{
	unsigned int idx = genpd->state_idx;
	ktime_t start;
	int ret;

	if (!genpd->power_off)
		return 0;
	if (!timed)
		return genpd->power_off(genpd);

	start = ktime_get();
	ret = genpd->power_off(genpd);
	// A refusal isn't a switch, so its duration is not recorded. Other errors are timed and then
	// returned.
	if (ret == -EBUSY)
		return ret;
	s64 elapsed = elapsed_ns_since(start);
	if (elapsed > genpd->states[idx].power_off_latency_ns)
		genpd_latency_exceeded(genpd, &genpd->states[idx].power_off_latency_ns, elapsed, "off");
	return ret;
}

/* ---- run-time power off and on ---- */

static bool irq_safe_dev(struct device *dev)
{
	return pm_runtime_is_irq_safe(dev);
}

/*
 * Switches the domain off when nothing needs it. A synchronous call comes
 * from a member's own runtime suspend, while that member still counts as
 * not suspended. The caller holds the domain's lock.
 */
static int genpd_poweroff(struct generic_pm_domain *genpd, bool is_async)
{
	struct pm_domain_data *pdd;
	struct gpd_link *link;
	unsigned int not_suspended = 0;

	lockdep_assert_held(&genpd->lock);
	// With members prepared for system sleep the noirq callbacks do the switching. A result of 0
	// therefore doesn't prove that the domain is off.
	if (genpd->status == GPD_STATE_POWER_OFF || genpd->prepared_count > 0)
		return 0;
	if (atomic_read(&genpd->sd_count) > 0)
		return -EBUSY;

	list_for_each_entry(pdd, &genpd->dev_list, list_node) {
		enum pm_qos_flags_status stat =
			dev_pm_qos_flags(pdd->dev, PM_QOS_FLAG_NO_POWER_OFF | PM_QOS_FLAG_REMOTE_WAKEUP);

		// One member whose flags forbid power-off or ask for remote wake-up keeps the domain on,
		// even if that member is suspended.
		if (stat > PM_QOS_FLAGS_NONE)
			return -EBUSY;
		// An irq-safe member counts as not suspended whatever its status, because its own resume
		// doesn't power the domain on and would find it off.
		if (!pm_runtime_suspended(pdd->dev) || irq_safe_dev(pdd->dev))
			not_suspended++;
	}
	// The one member allowed in a synchronous call is the caller. If A suspends while B is
	// suspended, the count is 1 and the domain may go off; with B active it is 2. For the queued
	// work nobody is halfway through suspending, so a count of 1 is a real user.
	if (not_suspended > 1 || (not_suspended == 1 && is_async))
		return -EBUSY;

	// Asked only after the other conditions hold; a refusal leaves the domain on with -EAGAIN.
	if (genpd->gov && genpd->gov->power_down_ok && !genpd->gov->power_down_ok(&genpd->domain))
		return -EAGAIN;

	if (genpd->power_off) {
		/* A subdomain may have come on while the checks ran. */
		if (atomic_read(&genpd->sd_count) > 0)
			return -EBUSY;
		int ret = genpd_power_off(genpd, true);
		if (ret)
			return ret;
	}

	// Reached only if the callback succeeded or there is none. The masters were counted when this
	// domain came on, so each is released now and tries to go off in its own work, without its
	// lock being taken here.
	genpd->status = GPD_STATE_POWER_OFF;
	list_for_each_entry(link, &genpd->slave_links, slave_node) {
		genpd_sd_counter_dec(link->master);
		genpd_queue_power_off_work(link->master);
	}
	return 0;
}

/* Switches the domain on, its masters first. The caller holds the domain's lock. */
static int genpd_poweron(struct generic_pm_domain *genpd, unsigned int depth)
{
	struct gpd_link *link, *failed = nullptr;
	int ret = 0;

	lockdep_assert_held(&genpd->lock);
	// A domain that is on already holds a count on its masters, so they aren't counted twice.
	if (genpd->status == GPD_STATE_ACTIVE)
		return 0;

	list_for_each_entry(link, &genpd->slave_links, slave_node) {
		struct generic_pm_domain *master = link->master;

		// Counted before the master's lock is taken: a power-off of the master already running
		// under that lock can still see the count in its last check and give up.
		genpd_sd_counter_inc(master);
		// Domain locks look alike to lockdep, so the depth marks the nesting as intended: the
		// first domain at 0, its master at 1, the master's master at 2.
		mutex_lock_nested(&master->lock, depth + 1);
		ret = genpd_poweron(master, depth + 1);
		mutex_unlock(&master->lock);
		if (ret) {
			// This master didn't come up, so its own count is undone here; the loop below covers
			// only those before it.
			genpd_sd_counter_dec(master);
			failed = link;
			goto err;
		}
	}

	ret = genpd_power_on(genpd, true);
	if (ret)
		goto err;
	genpd->status = GPD_STATE_ACTIVE;
	return 0;

err:
	/* Release the masters already counted, the last one first. */
	{
		// With masters M1, M2, M3 and a failure at M2, the walk starts at M1. When the domain's
		// own callback fails, all three were counted, failed is null and the walk starts at M3.
		// Without masters it ends at once.
		struct list_head *pos = failed ? failed->slave_node.prev : genpd->slave_links.prev;

		for (; pos != &genpd->slave_links; pos = pos->prev) {
			struct gpd_link *l = list_entry(pos, struct gpd_link, slave_node);

			genpd_sd_counter_dec(l->master);
			// The master may have been switched on just for this attempt, so it gets a chance to
			// go off again.
			genpd_queue_power_off_work(l->master);
		}
	}
	return ret;
}

static void genpd_power_off_work_fn(struct work_struct *work)
{
	struct generic_pm_domain *genpd = container_of(work, struct generic_pm_domain, power_off_work);

	MutexGuard guard(genpd->lock);
	genpd_poweroff(genpd, true);
}

/* ---- the member's own runtime callbacks: type, class or bus first, else the driver's ---- */

template <typename Pick>
static int genpd_run_dev_callback(struct device *dev, Pick pick)
{
	pm_callback_t cb = dev_pm_pick(dev, nullptr, pick);

	// A device without a callback counts as handled, and the caller goes on to stop or start it.
	return cb ? cb(dev) : 0;
}

static int __genpd_runtime_suspend(struct device *dev)
{
	return genpd_run_dev_callback(dev, [](const struct dev_pm_ops *o) { return o->runtime_suspend; });
}

static int __genpd_runtime_resume(struct device *dev)
{
	return genpd_run_dev_callback(dev, [](const struct dev_pm_ops *o) { return o->runtime_resume; });
}

extern "C" int genpd_runtime_suspend(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);
	// False when pm_runtime_force_suspend calls in, since it disables runtime PM first. The
	// governor isn't asked then and nothing is timed.
	bool runtime_pm = pm_runtime_enabled(dev);
	ktime_t start = 0;
	int ret;

	if (IS_ERR(genpd))
		return -EINVAL;
	dev_dbg(dev, "%s()\n", __func__);

	// Asked before the driver is touched, so a refusal leaves nothing to undo.
	if (runtime_pm && genpd->gov && genpd->gov->suspend_ok && !genpd->gov->suspend_ok(dev))
		return -EBUSY;

	if (runtime_pm)
		start = ktime_get();

	ret = __genpd_runtime_suspend(dev);
	if (ret)
		return ret;

	// The device is stopped only after its driver has suspended, as the driver's callback may
	// still need what stop turns off, such as the clocks under GENPD_FLAG_PM_CLK.
	ret = genpd_stop_dev(genpd, dev);
	if (ret) {
		// The driver has already suspended, so it is resumed again to leave the device working.
		__genpd_runtime_resume(dev);
		return ret;
	}

	if (runtime_pm) {
		struct gpd_timing_data *td = dev_gpd_td(dev);
		s64 elapsed = elapsed_ns_since(start);

		// Covers the driver's callback and the stop together; only a new maximum is stored.
		if (elapsed > td->suspend_latency_ns) {
			td->suspend_latency_ns = elapsed;
			dev_dbg(dev, "suspend latency exceeded, %lld ns\n", (long long)elapsed);
			genpd->max_off_time_changed = true;
			td->constraint_changed = true;
		}
	}

	/* Runtime PM of an irq-safe member can't sleep: its domain stays on. */
	if (irq_safe_dev(dev))
		return 0;

	MutexGuard guard(genpd->lock);
	// The result is dropped on purpose: the device is suspended even if its domain has to stay on
	// for others.
	genpd_poweroff(genpd, false);
	return 0;
}

extern "C" int genpd_runtime_resume(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);
	bool timed = false;
	ktime_t start = 0;
	int ret;

	if (IS_ERR(genpd))
		return -EINVAL;
	dev_dbg(dev, "%s()\n", __func__);

	// An irq-safe member may resume in atomic context, where the domain's mutex can't be taken.
	if (!irq_safe_dev(dev)) {
		mutex_lock(&genpd->lock);
		ret = genpd_poweron(genpd, 0);
		mutex_unlock(&genpd->lock);
		if (ret)
			return ret;
		timed = pm_runtime_enabled(dev);
		// Timed from here, so the member's latency leaves out the domain's, which genpd_power_on
		// records by itself.
		if (timed)
			start = ktime_get();
	}

	// The reverse of suspend: the domain is on, then the device is started, and only then does its
	// driver run.
	ret = genpd_start_dev(genpd, dev);
	if (ret)
		goto err_poweroff;

	ret = __genpd_runtime_resume(dev);
	if (ret)
		goto err_stop;

	if (timed) {
		struct gpd_timing_data *td = dev_gpd_td(dev);
		s64 elapsed = elapsed_ns_since(start);

		if (elapsed > td->resume_latency_ns) {
			td->resume_latency_ns = elapsed;
			dev_dbg(dev, "resume latency exceeded, %lld ns\n", (long long)elapsed);
			genpd->max_off_time_changed = true;
			td->constraint_changed = true;
		}
	}
	return 0;

// Falls through to err_poweroff, so a failed driver resume stops the device and then tries the
// domain.
err_stop:
	genpd_stop_dev(genpd, dev);
err_poweroff:
	if (!irq_safe_dev(dev)) {
		MutexGuard guard(genpd->lock);
		// The member still counts as not suspended while its resume fails, so the synchronous form
		// is needed to let the domain go off.
		genpd_poweroff(genpd, false);
	}
	return ret;
}

/* ---- resume-latency changes of a member or its descendants ---- */

static int genpd_dev_pm_qos_notifier(struct notifier_block *nb, unsigned long val, void *ptr)
{
	struct generic_pm_domain_data *gpd_data = container_of(nb, struct generic_pm_domain_data, nb);
	struct device *dev = gpd_data->base.dev;

	// A changed constraint also matters to the device's ancestors. The walk marks each member on
	// the way up and ends at the root or at a parent that ignores its children.
	for (;;) {
		struct generic_pm_domain *genpd = nullptr;
		struct generic_pm_domain_data *data;

		// Holds off genpd_free_dev_data, which clears the record under this lock. The domain's
		// mutex may sleep, so it is taken only after the spinlock is released.
		spin_lock_irq(&dev->power.lock);
		data = dev_gpd_data(dev);
		if (data) {
			data->td.constraint_changed = true;
			genpd = dev_to_genpd(dev);
		}
		spin_unlock_irq(&dev->power.lock);

		if (!IS_ERR_OR_NULL(genpd)) {
			MutexGuard guard(genpd->lock);
			genpd->max_off_time_changed = true;
		}

		dev = dev->parent;
		if (!dev || dev->power.ignore_children)
			break;
	}
	return 0;
}

/*
 * ---- system sleep: no domain locks in the noirq phases ----
 *
 * The synchronous power switches below assume one caller at a time, but
 * asynchronous members run their noirq callbacks in parallel: the
 * callbacks' counting and switching is serialised by genpd_sleep_lock (the
 * system-core switches run with one processor and interrupts off).
 */
static DEFINE_MUTEX(genpd_sleep_lock);

static void genpd_sync_poweroff(struct generic_pm_domain *genpd)
{
	struct gpd_link *link;

	if (genpd->status == GPD_STATE_POWER_OFF)
		return;
	// With three members, the first two to suspend bring the count to 1 and 2 and return here; the
	// third makes it 3 and goes on. A member kept on for wake-up isn't counted, so the domain
	// stays on.
	if (genpd->suspended_count != genpd->device_count || atomic_read(&genpd->sd_count) > 0)
		return;

	/* The deepest state: the system is going to sleep. */
	genpd->state_idx = genpd->state_count - 1;
	genpd_power_off(genpd, false);
	genpd->status = GPD_STATE_POWER_OFF;

	list_for_each_entry(link, &genpd->slave_links, slave_node) {
		genpd_sd_counter_dec(link->master);
		// The masters are tried at once instead of through queued work; each goes off only if its
		// own members have suspended and no other subdomain is on.
		genpd_sync_poweroff(link->master);
	}
}

static void genpd_sync_poweron(struct generic_pm_domain *genpd)
{
	struct gpd_link *link;

	if (genpd->status == GPD_STATE_ACTIVE)
		return;

	list_for_each_entry(link, &genpd->slave_links, slave_node) {
		// Each master is on before the domain that depends on it. Counting it afterwards is enough
		// here, as no other switch runs at the same time.
		genpd_sync_poweron(link->master);
		genpd_sd_counter_inc(link->master);
	}
	genpd_power_on(genpd, false);
	genpd->status = GPD_STATE_ACTIVE;
}

/*
 * Whether dev must be resumed before the system sleeps: a wake-up device
 * whose domain keeps wake-up devices powered when wake-up is enabled, and
 * one whose domain doesn't when it is disabled.
 */
static bool resume_needed(struct device *dev, struct generic_pm_domain *genpd)
{
	bool active_wakeup;

	if (!device_can_wakeup(dev))
		return false;
	active_wakeup = genpd_dev_active_wakeup(genpd, dev);
	// With wake-up enabled, the device is resumed if the domain keeps wake-up devices active; with
	// wake-up disabled, it is resumed if the domain doesn't.
	return device_may_wakeup(dev) ? active_wakeup : !active_wakeup;
}

extern "C" int pm_genpd_prepare(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);
	int ret;

	if (IS_ERR(genpd))
		return -EINVAL;
	dev_dbg(dev, "%s()\n", __func__);

	// Comes before the domain's lock is taken, because the resume ends in genpd_runtime_resume,
	// which takes that lock itself.
	if (resume_needed(dev, genpd))
		pm_runtime_resume(dev);

	mutex_lock(&genpd->lock);
	// The first member to prepare opens a new sleep cycle and clears the count left by the last
	// one. While prepared_count is above 0, run-time power-off, attaching and detaching are held
	// back.
	if (genpd->prepared_count++ == 0)
		genpd->suspended_count = 0;
	mutex_unlock(&genpd->lock);

	ret = pm_generic_prepare(dev);
	if (ret) {
		MutexGuard guard(genpd->lock);
		genpd->prepared_count--;
	}
	return ret;
}

static bool genpd_has_start_stop(struct generic_pm_domain *genpd)
{
	// Both are needed: a device that could be stopped but not started again isn't forced into
	// suspend.
	return genpd->dev_ops.stop && genpd->dev_ops.start;
}

/* A member on a wake-up path stays powered when its domain says so. */
static bool genpd_keeps_for_wakeup(struct generic_pm_domain *genpd, struct device *dev)
{
	return dev->power.wakeup_path && genpd_dev_active_wakeup(genpd, dev);
}

extern "C" int pm_genpd_suspend_noirq(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);

	if (IS_ERR(genpd))
		return -EINVAL;
	dev_dbg(dev, "%s()\n", __func__);

	// Leaves without being counted, which keeps the domain on. Resume makes the same test, so the
	// count isn't lowered for such a member.
	if (genpd_keeps_for_wakeup(genpd, dev))
		return 0;

	if (genpd_has_start_stop(genpd)) {
		// Runs the device's runtime suspend callback, and with it the domain's stop. It must come
		// before the counting below, after which the domain may lose power.
		int ret = pm_runtime_force_suspend(dev);
		if (ret)
			return ret;
	}

	MutexGuard guard(genpd_sleep_lock);
	genpd->suspended_count++;
	genpd_sync_poweroff(genpd);
	return 0;
}

extern "C" int pm_genpd_resume_noirq(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);

	if (IS_ERR(genpd))
		return -EINVAL;
	dev_dbg(dev, "%s()\n", __func__);

	if (genpd_keeps_for_wakeup(genpd, dev))
		return 0;

	mutex_lock(&genpd_sleep_lock);
	// The first member to resume powers the domain, and the others find it on. It has to be on
	// before pm_runtime_force_resume reaches the device.
	genpd_sync_poweron(genpd);
	genpd->suspended_count--;
	mutex_unlock(&genpd_sleep_lock);

	return genpd_has_start_stop(genpd) ? pm_runtime_force_resume(dev) : 0;
}

extern "C" int pm_genpd_freeze_noirq(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);

	if (IS_ERR(genpd))
		return -EINVAL;
	dev_dbg(dev, "%s()\n", __func__);

	// Freezing only quiets the device: the domain stays on and suspended_count isn't touched, so
	// thawing has only the device to resume.
	return genpd_has_start_stop(genpd) ? pm_runtime_force_suspend(dev) : 0;
}

extern "C" int pm_genpd_thaw_noirq(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);

	if (IS_ERR(genpd))
		return -EINVAL;
	dev_dbg(dev, "%s()\n", __func__);

	return genpd_has_start_stop(genpd) ? pm_runtime_force_resume(dev) : 0;
}

extern "C" int pm_genpd_restore_noirq(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);

	if (IS_ERR(genpd))
		return -EINVAL;
	dev_dbg(dev, "%s()\n", __func__);

	/*
	 * The image's kernel may have left the domain in any state: the first
	 * member restored takes it for off and powers it on.
	 */
	mutex_lock(&genpd_sleep_lock);
	// The count rises here, unlike in resume, just to tell the first member from the later ones:
	// it sees 0 and marks the domain off, the next sees 1 and leaves the status alone. The next
	// sleep cycle starts from 0 again in pm_genpd_prepare.
	if (genpd->suspended_count++ == 0)
		genpd->status = GPD_STATE_POWER_OFF;
	genpd_sync_poweron(genpd);
	mutex_unlock(&genpd_sleep_lock);

	return genpd_has_start_stop(genpd) ? pm_runtime_force_resume(dev) : 0;
}

extern "C" void pm_genpd_complete(struct device *dev)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);

	if (IS_ERR(genpd))
		return;
	dev_dbg(dev, "%s()\n", __func__);

	pm_generic_complete(dev);

	MutexGuard guard(genpd->lock);
	genpd->prepared_count--;
	// Run-time power-off did nothing during the sleep cycle, so once the last member is done the
	// domain is tried again, in case all members are suspended.
	if (!genpd->prepared_count)
		genpd_queue_power_off_work(genpd);
}

static bool pm_genpd_present(const struct generic_pm_domain *genpd)
{
	const struct generic_pm_domain *gpd;

	if (IS_ERR_OR_NULL(genpd))
		return false;
	// Walks the list without gpd_list_lock, which the system-core callers can't take with
	// interrupts off.
	list_for_each_entry(gpd, &gpd_list, gpd_list_node)
		if (gpd == genpd)
			return true;
	return false;
}

/* For devices that stay on until the system-core phase: interrupts are off, one processor runs. */
static void genpd_syscore_switch(struct device *dev, bool suspend)
{
	struct generic_pm_domain *genpd = dev_to_genpd(dev);

	// Also turns away the error pointer that dev_to_genpd gives for a device without a domain.
	if (!pm_genpd_present(genpd))
		return;

	if (suspend) {
		// The same order as in the noirq callbacks: counted before trying to switch off, and
		// uncounted after switching on.
		genpd->suspended_count++;
		genpd_sync_poweroff(genpd);
	} else {
		genpd_sync_poweron(genpd);
		genpd->suspended_count--;
	}
}

extern "C" void pm_genpd_syscore_poweroff(struct device *dev)
{
	genpd_syscore_switch(dev, true);
}

extern "C" void pm_genpd_syscore_poweron(struct device *dev)
{
	genpd_syscore_switch(dev, false);
}

/* ---- members ---- */

static struct generic_pm_domain_data *genpd_alloc_dev_data(struct device *dev,
							   struct gpd_timing_data *td)
{
	struct generic_pm_domain_data *gpd_data;
	int ret;

	// Each membership holds its own reference to the subsystem data, which genpd_free_dev_data
	// gives back. The clock list may hold another, so leaving the domain needn't free the data.
	ret = dev_pm_get_subsys_data(dev);
	if (ret)
		return static_cast<struct generic_pm_domain_data *>(ERR_PTR(ret));

	gpd_data = static_cast<struct generic_pm_domain_data *>(kzalloc(sizeof(*gpd_data), GFP_KERNEL));
	if (!gpd_data) {
		ret = -ENOMEM;
		goto err_put;
	}
	if (td)
		gpd_data->td = *td;
	gpd_data->base.dev = dev;
	// Set after the caller's timing data is copied, so these two fields start the same whatever td
	// holds.
	gpd_data->td.constraint_changed = true;
	gpd_data->td.effective_constraint_ns = -1;
	gpd_data->nb.notifier_call = genpd_dev_pm_qos_notifier;

	{
		SpinLockIrq guard(dev->power.lock);
		// A device belongs to one generic domain at most: a record already in place makes the call
		// fail with -EINVAL, and the new record is freed along with its reference.
		if (!dev->power.subsys_data->domain_data) {
			dev->power.subsys_data->domain_data = &gpd_data->base;
			return gpd_data;
		}
	}
	ret = -EINVAL;
	kfree(gpd_data);
err_put:
	dev_pm_put_subsys_data(dev);
	return static_cast<struct generic_pm_domain_data *>(ERR_PTR(ret));
}

static void genpd_free_dev_data(struct device *dev, struct generic_pm_domain_data *gpd_data)
{
	spin_lock_irq(&dev->power.lock);
	// Cleared under the lock before the record is freed, so the QoS notifier finds either a whole
	// record or none.
	dev->power.subsys_data->domain_data = nullptr;
	spin_unlock_irq(&dev->power.lock);
	kfree(gpd_data);
	dev_pm_put_subsys_data(dev);
}

/* dev joins genpd's members, unless the domain is being prepared for sleep or refuses it. */
static int genpd_attach_member(struct generic_pm_domain *genpd, struct device *dev,
			       struct generic_pm_domain_data *gpd_data)
{
	MutexGuard guard(genpd->lock);
	if (genpd->prepared_count > 0)
		return -EAGAIN;
	// The platform may refuse the device; asking first means that a refusal leaves nothing to undo
	// in the domain.
	int ret = genpd->attach_dev ? genpd->attach_dev(genpd, dev) : 0;
	if (ret)
		return ret;

	dev_pm_domain_set(dev, &genpd->domain);
	genpd->device_count++;
	genpd->max_off_time_changed = true;
	list_add_tail(&gpd_data->base.list_node, &genpd->dev_list);
	return 0;
}

/* dev leaves genpd's members, unless the domain is being prepared for sleep. */
static int genpd_detach_member(struct generic_pm_domain *genpd, struct device *dev,
			       struct pm_domain_data *pdd)
{
	MutexGuard guard(genpd->lock);
	if (genpd->prepared_count > 0)
		return -EAGAIN;
	genpd->device_count--;
	genpd->max_off_time_changed = true;
	// Called while the device's pm_domain still points to this domain, and under the domain's
	// lock.
	if (genpd->detach_dev)
		genpd->detach_dev(genpd, dev);
	dev_pm_domain_set(dev, nullptr);
	list_del_init(&pdd->list_node);
	return 0;
}

extern "C" int __pm_genpd_add_device(struct generic_pm_domain *genpd, struct device *dev,
				     struct gpd_timing_data *td)
{
	struct generic_pm_domain_data *gpd_data;
	int ret;

	if (IS_ERR_OR_NULL(genpd) || IS_ERR_OR_NULL(dev))
		return -EINVAL;
	dev_dbg(dev, "%s()\n", "genpd_add_device");

	MutexGuard list_guard(gpd_list_lock);
	// Allocated before the domain's lock is taken; the record is the device's claim to a single
	// domain.
	gpd_data = genpd_alloc_dev_data(dev, td);
	if (IS_ERR(gpd_data))
		return PTR_ERR(gpd_data);

	ret = genpd_attach_member(genpd, dev, gpd_data);
	// The notifier goes in only for a device that has joined, so this failure path has none to
	// remove before freeing the record.
	if (ret)
		genpd_free_dev_data(dev, gpd_data);
	else
		dev_pm_qos_add_notifier(dev, &gpd_data->nb);
	return ret;
}

extern "C" int pm_genpd_remove_device(struct generic_pm_domain *genpd, struct device *dev)
{
	struct generic_pm_domain_data *gpd_data;
	struct pm_domain_data *pdd;
	int ret;

	// The device must be a member of this very domain, and the domain must be registered.
	if (IS_ERR_OR_NULL(genpd) || IS_ERR_OR_NULL(dev) || !dev->pm_domain ||
	    genpd_lookup_dev(dev) != genpd)
		return -EINVAL;
	dev_dbg(dev, "%s()\n", "genpd_remove_device");

	pdd = dev->power.subsys_data->domain_data;
	gpd_data = to_gpd_data(pdd);
	// The notifier block lies inside the record freed below, so it goes first. If the domain
	// refuses because it is being prepared for sleep, the block is put back and the membership
	// stays whole.
	dev_pm_qos_remove_notifier(dev, &gpd_data->nb);

	ret = genpd_detach_member(genpd, dev, pdd);
	if (ret) {
		dev_pm_qos_add_notifier(dev, &gpd_data->nb);
		return ret;
	}
	genpd_free_dev_data(dev, gpd_data);
	return 0;
}

/* ---- subdomains ---- */

/* Links subdomain below genpd; the subdomain's lock is taken before its master's. */
static int genpd_link_subdomain(struct generic_pm_domain *genpd, struct generic_pm_domain *subdomain,
				struct gpd_link *link)
{
	struct gpd_link *itr;

	MutexGuard sub_guard(subdomain->lock);
	MutexGuard guard(genpd->lock);
	// A subdomain that is on needs its master on, so this pairing is refused instead of switching
	// the master on here.
	if (genpd->status == GPD_STATE_POWER_OFF && subdomain->status != GPD_STATE_POWER_OFF)
		return -EINVAL;
	list_for_each_entry(itr, &genpd->master_links, master_node) {
		if (itr->slave == subdomain && itr->master == genpd)
			return -EINVAL;
	}

	link->master = genpd;
	list_add_tail(&link->master_node, &genpd->master_links);
	link->slave = subdomain;
	list_add_tail(&link->slave_node, &subdomain->slave_links);
	// A subdomain already on is counted at once, so that its next power-off has a count to drop;
	// one that is off is counted when it comes on.
	if (subdomain->status != GPD_STATE_POWER_OFF)
		genpd_sd_counter_inc(genpd);
	return 0;
}

extern "C" int pm_genpd_add_subdomain(struct generic_pm_domain *genpd, struct generic_pm_domain *subdomain)
{
	struct gpd_link *link;
	int ret;

	if (IS_ERR_OR_NULL(genpd) || IS_ERR_OR_NULL(subdomain) || genpd == subdomain)
		return -EINVAL;

	MutexGuard list_guard(gpd_list_lock);
	link = static_cast<struct gpd_link *>(kzalloc(sizeof(*link), GFP_KERNEL));
	if (!link)
		return -ENOMEM;
	ret = genpd_link_subdomain(genpd, subdomain, link);
	// Once linked, the entry belongs to the two lists and is freed when the subdomain or its link
	// is removed.
	if (ret)
		kfree(link);
	return ret;
}

extern "C" int pm_genpd_remove_subdomain(struct generic_pm_domain *genpd,
					 struct generic_pm_domain *subdomain)
{
	struct gpd_link *link;

	if (IS_ERR_OR_NULL(genpd) || IS_ERR_OR_NULL(subdomain))
		return -EINVAL;

	/* The subdomain's lock before its master's. */
	MutexGuard sub_guard(subdomain->lock);
	MutexGuard guard(genpd->lock);

	// The subdomain must have no members and no subdomains of its own, so a tree is taken apart
	// from the leaves up.
	if (!list_empty(&subdomain->master_links) || subdomain->device_count) {
		pr_warn("%s: unable to remove subdomain %s\n", genpd->name, subdomain->name);
		return -EBUSY;
	}

	list_for_each_entry(link, &genpd->master_links, master_node) {
		if (link->slave != subdomain)
			continue;
		list_del(&link->master_node);
		list_del(&link->slave_node);
		kfree(link);
		// Gives back the count that an active subdomain holds on its master. The return below ends
		// the walk, since link is already freed.
		if (subdomain->status != GPD_STATE_POWER_OFF)
			genpd_sd_counter_dec(genpd);
		return 0;
	}
	return -EINVAL;
}

/* ---- domains ---- */

extern "C" int pm_genpd_init(struct generic_pm_domain *genpd, struct dev_power_governor *gov, bool is_off)
{
	if (IS_ERR_OR_NULL(genpd))
		return -EINVAL;

	// master_links holds the links in which this domain is the master, slave_links those in which
	// it is the subdomain.
	INIT_LIST_HEAD(&genpd->master_links);
	INIT_LIST_HEAD(&genpd->slave_links);
	INIT_LIST_HEAD(&genpd->dev_list);
	mutex_init(&genpd->lock);
	genpd->gov = gov;
	INIT_WORK(&genpd->power_off_work, genpd_power_off_work_fn);
	atomic_set(&genpd->sd_count, 0);
	// The caller's word is taken for the hardware's state: a domain declared off is switched on by
	// its first resume, while one declared on is not.
	genpd->status = is_off ? GPD_STATE_POWER_OFF : GPD_STATE_ACTIVE;
	genpd->device_count = 0;
	genpd->max_off_time_ns = -1;
	genpd->max_off_time_changed = true;
	genpd->provider = nullptr;
	genpd->has_provider = false;

	genpd->domain.ops.runtime_suspend = genpd_runtime_suspend;
	genpd->domain.ops.runtime_resume = genpd_runtime_resume;
	genpd->domain.ops.prepare = pm_genpd_prepare;
	genpd->domain.ops.suspend_noirq = pm_genpd_suspend_noirq;
	genpd->domain.ops.resume_noirq = pm_genpd_resume_noirq;
	genpd->domain.ops.freeze_noirq = pm_genpd_freeze_noirq;
	genpd->domain.ops.thaw_noirq = pm_genpd_thaw_noirq;
	genpd->domain.ops.poweroff_noirq = pm_genpd_suspend_noirq;
	genpd->domain.ops.restore_noirq = pm_genpd_restore_noirq;
	genpd->domain.ops.complete = pm_genpd_complete;

	// The members' PM clocks become the domain's way to stop and start them, replacing callbacks
	// the caller may have set.
	if (genpd->flags & GENPD_FLAG_PM_CLK) {
		genpd->dev_ops.stop = pm_clk_suspend;
		genpd->dev_ops.start = pm_clk_resume;
	}

	if (genpd->state_idx >= GENPD_MAX_NUM_STATES) {
		pr_warn("Initial state index out of bounds.\n");
		genpd->state_idx = GENPD_MAX_NUM_STATES - 1;
	}
	// Keeps state_count - 1, which genpd_sync_poweroff uses as an index, inside the states array.
	if (genpd->state_count > GENPD_MAX_NUM_STATES) {
		pr_warn("Limiting states to  %d\n", GENPD_MAX_NUM_STATES);
		genpd->state_count = GENPD_MAX_NUM_STATES;
	}
	/* Without states the domain has one, with zero latencies. */
	if (genpd->state_count == 0) {
		genpd->state_count = 1;
		genpd->states[0].power_off_latency_ns = 0;
		genpd->states[0].power_on_latency_ns = 0;
	}

	MutexGuard guard(gpd_list_lock);
	// Comes last, so that whoever finds the domain on the list sees it fully set up.
	list_add(&genpd->gpd_list_node, &gpd_list);
	return 0;
}

extern "C" int pm_genpd_remove(struct generic_pm_domain *genpd)
{
	struct gpd_link *l, *link;

	if (IS_ERR_OR_NULL(genpd))
		return -EINVAL;

	MutexGuard list_guard(gpd_list_lock);
	MutexGuard guard(genpd->lock);

	if (genpd->has_provider) {
		pr_err("Provider present, unable to remove %s\n", genpd->name);
		return -EBUSY;
	}
	// Subdomains and members must be gone first; links to this domain's own masters are dropped
	// below.
	if (!list_empty(&genpd->master_links) || genpd->device_count) {
		pr_err("%s: unable to remove %s\n", "genpd_remove", genpd->name);
		return -EBUSY;
	}

	// Each link sits on two lists and must leave both before it is freed; the safe walk has
	// fetched the next one already.
	list_for_each_entry_safe(link, l, &genpd->slave_links, slave_node) {
		list_del(&link->master_node);
		list_del(&link->slave_node);
		kfree(link);
	}
	list_del(&genpd->gpd_list_node);
	/* The power-off work takes genpd->lock: released before waiting for it. */
	guard.unlock();
	// Waits for a running attempt to finish, so the work no longer uses the domain when this
	// returns. Keeping gpd_list_lock is fine, as the work doesn't take it.
	cancel_work_sync(&genpd->power_off_work);
	list_guard.unlock();
	pr_debug("%s: removed %s\n", __func__, genpd->name);
	return 0;
}

/* Switches off, once start-up is done, the domains that no member keeps on. */
static int __init genpd_poweroff_unused(void)
{
	struct generic_pm_domain *genpd;

	if (pd_ignore_unused) {
		pr_warn("genpd: Not disabling unused power domains\n");
		return 0;
	}
	MutexGuard guard(gpd_list_lock);
	// Queued for every domain without a test: genpd_poweroff itself leaves those alone that still
	// have users.
	list_for_each_entry(genpd, &gpd_list, gpd_list_node)
		genpd_queue_power_off_work(genpd);
	return 0;
}
late_initcall(genpd_poweroff_unused);

static int __init pd_ignore_unused_setup(char *str)
{
	pd_ignore_unused = true;
	// Tells the start-up code that the option has been handled.
	return 1;
}
__setup("pd_ignore_unused", pd_ignore_unused_setup);

/* ---- the summary file ---- */

static const char *const rpm_status_lookup[] = {
	[RPM_ACTIVE] = "active",
	[RPM_RESUMING] = "resuming",
	[RPM_SUSPENDED] = "suspended",
	[RPM_SUSPENDING] = "suspending",
};

static void rtpm_status_str(struct seq_file *s, struct device *dev)
{
	const char *p = "";

	// An error or disabled runtime PM is shown before the status, which means little in either
	// case.
	if (dev->power.runtime_error)
		p = "error";
	else if (dev->power.disable_depth)
		p = "unsupported";
	else if ((unsigned int)dev->power.runtime_status < ARRAY_SIZE(rpm_status_lookup))
		p = rpm_status_lookup[dev->power.runtime_status];
	else
		WARN_ON(1);
	seq_puts(s, p);
}

static int pm_genpd_summary_one(struct seq_file *s, struct generic_pm_domain *genpd)
{
	struct pm_domain_data *pm_data;
	struct gpd_link *link;
	char state[16];
	int ret;

	/* Explicit calls: the wait for the lock may be interrupted. */
	ret = mutex_lock_interruptible(&genpd->lock);
	if (ret)
		return -ERESTARTSYS;

	// A domain in an unknown state is warned about and left out; the 0 returned lets the listing
	// go on with the next one.
	if (WARN_ON(genpd->status != GPD_STATE_ACTIVE && genpd->status != GPD_STATE_POWER_OFF))
		goto exit;
	if (genpd->status == GPD_STATE_POWER_OFF)
		snprintf(state, sizeof(state), "%s-%u", "off", genpd->state_idx);
	else
		snprintf(state, sizeof(state), "%s", "on");
	// The line starts with the name and the state: a domain off in state 1 shows off-1, one that
	// is on shows just on.
	seq_printf(s, "%-30s  %-15s ", genpd->name, state);

	list_for_each_entry(link, &genpd->master_links, master_node) {
		seq_printf(s, "%s", link->slave->name);
		if (!list_is_last(&link->master_node, &genpd->master_links))
			seq_puts(s, ", ");
	}

	list_for_each_entry(pm_data, &genpd->dev_list, list_node) {
		// The path is allocated for each member and freed after printing; if that fails, only this
		// member is left out.
		char *path = kobject_get_path(&pm_data->dev->kobj, GFP_KERNEL);

		if (!path)
			continue;
		seq_printf(s, "\n    %-50s  ", path);
		rtpm_status_str(s, pm_data->dev);
		kfree(path);
	}
	seq_puts(s, "\n");
exit:
	mutex_unlock(&genpd->lock);
	return 0;
}

static int pm_genpd_summary_show(struct seq_file *s, void *data)
{
	struct generic_pm_domain *genpd;
	int ret = 0;

	seq_puts(s, "domain                          status          slaves\n");
	seq_puts(s, "    /device                                             runtime status\n");
	seq_puts(s, "----------------------------------------------------------------------\n");

	/* Explicit calls: the wait for the lock may be interrupted. */
	ret = mutex_lock_interruptible(&gpd_list_lock);
	if (ret)
		return -ERESTARTSYS;

	list_for_each_entry(genpd, &gpd_list, gpd_list_node) {
		// Takes the domain's lock under the list's lock, the same order as in pm_genpd_remove. A
		// signal during the wait ends the listing with -ERESTARTSYS.
		ret = pm_genpd_summary_one(s, genpd);
		if (ret)
			break;
	}
	mutex_unlock(&gpd_list_lock);
	return ret;
}

static int pm_genpd_summary_open(struct inode *inode, struct file *file)
{
	return single_open(file, pm_genpd_summary_show, nullptr);
}

static const struct file_operations pm_genpd_summary_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pm_genpd_summary_open,
	.release = single_release,
};

static int __init pm_genpd_debug_init(void)
{
	struct dentry *d;

	pm_genpd_debugfs_dir = debugfs_create_dir("pm_genpd", nullptr);
	if (IS_ERR_OR_NULL(pm_genpd_debugfs_dir)) {
		// An error pointer isn't kept, so pm_genpd_debug_exit passes either a real directory or
		// null, which debugfs_remove_recursive accepts.
		pm_genpd_debugfs_dir = nullptr;
		return -ENOMEM;
	}
	d = debugfs_create_file("pm_genpd_summary", 0444, pm_genpd_debugfs_dir, nullptr,
				&pm_genpd_summary_fops);
	if (IS_ERR_OR_NULL(d))
		return -ENOMEM;
	return 0;
}
late_initcall(pm_genpd_debug_init);

extern "C" void pm_genpd_debug_exit(void)
{
	debugfs_remove_recursive(pm_genpd_debugfs_dir);
	// Forgets the removed directory, so a second call does nothing.
	pm_genpd_debugfs_dir = nullptr;
}
