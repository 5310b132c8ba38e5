/*
 * Runtime power management: the per-device state machine (active,
 * suspending, suspended, resuming), usage and active-children counts, idle
 * checks, the request worker on the "pm" work queue, the suspend timer and
 * autosuspend, and the time accounting.
 *
 * Everything runs under the device's power.lock, which is dropped around
 * every callback so that callbacks may sleep. The memalloc_noio marks are
 * kept along the ancestry: the suspend and resume callbacks of a marked
 * device run with the task's no-I/O allocation mark, so that the memory
 * they ask for is never got by I/O to the device being powered.
 */
#include <varno/pm_runtime.h>
#include <varno/pm_qos.h>
#include <varno/device.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/timer.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <varno/errno.h>
#include <varno/trace_events_rpm.h>
#include <varno/trace_printk.h>
#include "power.h"

DEFINE_TRACE(rpm_idle);
EXPORT_SYMBOL_GPL(__tracepoint_rpm_idle);
DEFINE_TRACE(rpm_suspend);
EXPORT_SYMBOL_GPL(__tracepoint_rpm_suspend);
DEFINE_TRACE(rpm_resume);
EXPORT_SYMBOL_GPL(__tracepoint_rpm_resume);
DEFINE_TRACE(rpm_return_int);
EXPORT_SYMBOL_GPL(__tracepoint_rpm_return_int);

struct workqueue_struct *pm_wq;

static int rpm_resume(struct device *dev, int rpmflags);
static int rpm_suspend(struct device *dev, int rpmflags);

/* Picks a member of the table that applies: domain, type, class, bus, then the driver's. */
template <typename Pick>
static pm_callback_t rpm_pick(struct device *dev, Pick pick)
{
	return dev_pm_pick(dev, dev->pm_domain ? &dev->pm_domain->ops : nullptr, pick);
}

pm_callback_t rpm_pick_suspend(struct device *dev)
{
	return rpm_pick(dev, [](const struct dev_pm_ops *o) { return o->runtime_suspend; });
}

pm_callback_t rpm_pick_resume(struct device *dev)
{
	return rpm_pick(dev, [](const struct dev_pm_ops *o) { return o->runtime_resume; });
}

pm_callback_t rpm_pick_idle(struct device *dev)
{
	return rpm_pick(dev, [](const struct dev_pm_ops *o) { return o->runtime_idle; });
}

/* Adds the time since the last update to the active or the suspended total. */
extern "C" void update_pm_runtime_accounting(struct device *dev)
{
	unsigned long now = jiffies;
	unsigned long delta = now - dev->power.accounting_timestamp;

	dev->power.accounting_timestamp = now;
	if (dev->power.disable_depth > 0)
		return;
	if (dev->power.runtime_status == RPM_SUSPENDED)
		dev->power.suspended_jiffies += delta;
	else
		dev->power.active_jiffies += delta;
}

static void __update_runtime_status(struct device *dev, enum rpm_status status)
{
	update_pm_runtime_accounting(dev);
	dev->power.runtime_status = status;
}

/* Stops the suspend timer and forgets the queued request. */
static void pm_runtime_deactivate_timer(struct device *dev)
{
	if (dev->power.timer_expires > 0) {
		del_timer(&dev->power.suspend_timer);
		dev->power.timer_expires = 0;
	}
}

static void pm_runtime_cancel_pending(struct device *dev)
{
	pm_runtime_deactivate_timer(dev);
	/* A worker already queued finds nothing to do. */
	dev->power.request = RPM_REQ_NONE;
}

extern "C" unsigned long pm_runtime_autosuspend_expiration(struct device *dev)
{
	int autosuspend_delay;
	unsigned long last_busy, expires = 0, elapsed = jiffies;

	if (!dev->power.use_autosuspend)
		return 0;
	autosuspend_delay = READ_ONCE(dev->power.autosuspend_delay);
	if (autosuspend_delay < 0)
		return 0;
	last_busy = READ_ONCE(dev->power.last_busy);
	elapsed -= last_busy;
	if ((long)elapsed < 0)
		return 0; /* the tick counter wrapped */

	expires = last_busy + msecs_to_jiffies(autosuspend_delay);
	if (autosuspend_delay >= 1000)
		expires = round_jiffies(expires);
	expires += !expires;
	if (elapsed >= expires - last_busy)
		expires = 0; /* already expired */
	return expires;
}

/* Why the device may not be suspended now (negative), 1 when already suspended, else 0. */
static int rpm_check_suspend_allowed(struct device *dev)
{
	if (dev->power.runtime_error)
		return -EINVAL;
	if (dev->power.disable_depth > 0)
		return -EACCES;
	if (atomic_read(&dev->power.usage_count) > 0)
		return -EAGAIN;
	if (!dev->power.ignore_children && atomic_read(&dev->power.child_count))
		return -EBUSY;
	if ((dev->power.deferred_resume && dev->power.runtime_status == RPM_SUSPENDING) ||
	    (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME))
		return -EAGAIN;
	if (__dev_pm_qos_read_value(dev) < 0)
		return -EPERM;
	if (dev->power.runtime_status == RPM_SUSPENDED)
		return 1;
	return 0;
}

/* power.lock held: runs a callback with the lock dropped. */
static int __rpm_callback(pm_callback_t cb, struct device *dev)
{
	int retval;

	lockdep_assert_held(&dev->power.lock);
	spin_unlock(&dev->power.lock);
	retval = cb(dev);
	spin_lock(&dev->power.lock);
	return retval;
}

static int rpm_callback(pm_callback_t cb, struct device *dev)
{
	int retval;

	if (!cb)
		return -ENOSYS;
	if (dev->power.memalloc_noio) {
		const unsigned int had = current->flags & PF_ALLOC_NO_IO;

		current->flags |= PF_ALLOC_NO_IO;
		retval = __rpm_callback(cb, dev);
		current->flags = (current->flags & ~PF_ALLOC_NO_IO) | had;
	} else {
		retval = __rpm_callback(cb, dev);
	}
	dev->power.runtime_error = retval;
	return retval != -EACCES ? retval : -EIO;
}

/* power.lock held: sleeps on the device's wait queue (the lock dropped) until cond holds. */
template <typename Cond>
static void rpm_wait(struct device *dev, Cond cond)
{
	DEFINE_WAIT(wait);

	lockdep_assert_held(&dev->power.lock);
	for (;;) {
		prepare_to_wait(&dev->power.wait_queue, &wait, TASK_UNINTERRUPTIBLE);
		if (cond())
			break;
		spin_unlock_irq(&dev->power.lock);
		schedule();
		spin_lock_irq(&dev->power.lock);
	}
	finish_wait(&dev->power.wait_queue, &wait);
}

static void rpm_queue(struct device *dev, enum rpm_request req)
{
	dev->power.request = req;
	if (!dev->power.request_pending) {
		dev->power.request_pending = true;
		queue_work(pm_wq, &dev->power.work);
	}
}

/* power.lock held (dropped around the callback), as for rpm_suspend and rpm_resume. */
/* An operation's result, recorded with its point of return. */
static int rpm_return(struct device *dev, unsigned long ip, int ret)
{
	trace_rpm_return_int(dev, ip, ret);
	return ret;
}

static int rpm_idle(struct device *dev, int rpmflags)
{
	pm_callback_t callback;
	int retval;

	lockdep_assert_held(&dev->power.lock);
	trace_rpm_idle(dev, rpmflags);
	retval = rpm_check_suspend_allowed(dev);
	if (retval < 0)
		return rpm_return(dev, _THIS_IP_, retval);
	if (dev->power.runtime_status != RPM_ACTIVE)
		return rpm_return(dev, _THIS_IP_, -EAGAIN);
	if (dev->power.request_pending && dev->power.request > RPM_REQ_IDLE)
		return rpm_return(dev, _THIS_IP_, -EAGAIN);
	if (dev->power.idle_notification)
		return rpm_return(dev, _THIS_IP_, -EINPROGRESS);

	dev->power.request = RPM_REQ_NONE;
	if (dev->power.no_callbacks)
		goto out;

	if (rpmflags & RPM_ASYNC) {
		rpm_queue(dev, RPM_REQ_IDLE);
		return rpm_return(dev, _THIS_IP_, 0);
	}

	dev->power.idle_notification = true;
	callback = rpm_pick_idle(dev);
	if (callback)
		retval = __rpm_callback(callback, dev);
	dev->power.idle_notification = false;
	wake_up_all(&dev->power.wait_queue);
out:
	trace_rpm_return_int(dev, _THIS_IP_, retval);
	return retval ? retval : rpm_suspend(dev, rpmflags | RPM_AUTO);
}

/* power.lock held (dropped around the callback and the waits). */
static int rpm_suspend(struct device *dev, int rpmflags)
{
	pm_callback_t callback;
	struct device *parent = nullptr;
	int retval;

	lockdep_assert_held(&dev->power.lock);
	trace_rpm_suspend(dev, rpmflags);
repeat:
	retval = rpm_check_suspend_allowed(dev);
	if (retval < 0)
		goto out;
	if (dev->power.runtime_status == RPM_RESUMING && !(rpmflags & RPM_ASYNC)) {
		retval = -EAGAIN;
		goto out;
	}
	if (retval)
		goto out;

	/* Autosuspend: wait for the delay to pass. */
	if ((rpmflags & RPM_AUTO) && dev->power.runtime_status != RPM_SUSPENDING) {
		unsigned long expires = pm_runtime_autosuspend_expiration(dev);

		if (expires != 0) {
			dev->power.request = RPM_REQ_NONE;
			if (!(dev->power.timer_expires &&
			      time_before_eq(dev->power.timer_expires, expires))) {
				dev->power.timer_expires = expires;
				mod_timer(&dev->power.suspend_timer, expires);
			}
			dev->power.timer_autosuspends = 1;
			goto out;
		}
	}

	pm_runtime_cancel_pending(dev);

	if (dev->power.runtime_status == RPM_SUSPENDING) {
		if (rpmflags & (RPM_ASYNC | RPM_NOWAIT)) {
			retval = -EINPROGRESS;
			goto out;
		}
		if (dev->power.irq_safe) {
			spin_unlock(&dev->power.lock);
			cpu_relax();
			spin_lock(&dev->power.lock);
			goto repeat;
		}
		rpm_wait(dev, [dev] { return dev->power.runtime_status != RPM_SUSPENDING; });
		goto repeat;
	}

	if (dev->power.no_callbacks)
		goto no_callback;

	if (rpmflags & RPM_ASYNC) {
		rpm_queue(dev, (rpmflags & RPM_AUTO) ? RPM_REQ_AUTOSUSPEND : RPM_REQ_SUSPEND);
		retval = 0;
		goto out;
	}

	__update_runtime_status(dev, RPM_SUSPENDING);
	callback = rpm_pick_suspend(dev);
	dev_pm_enable_wake_irq_check(dev, true);
	retval = rpm_callback(callback, dev);
	if (retval)
		goto fail;

no_callback:
	__update_runtime_status(dev, RPM_SUSPENDED);
	pm_runtime_deactivate_timer(dev);

	if (dev->parent) {
		parent = dev->parent;
		atomic_add_unless(&parent->power.child_count, -1, 0);
	}
	wake_up_all(&dev->power.wait_queue);

	if (dev->power.deferred_resume) {
		dev->power.deferred_resume = false;
		rpm_resume(dev, 0);
		retval = -EAGAIN;
		goto out;
	}

	/* Perhaps the parent can go too. */
	if (parent && !parent->power.ignore_children && !dev->power.irq_safe) {
		spin_unlock(&dev->power.lock);
		spin_lock(&parent->power.lock);
		rpm_idle(parent, RPM_ASYNC);
		spin_unlock(&parent->power.lock);
		spin_lock(&dev->power.lock);
	}
out:
	return rpm_return(dev, _THIS_IP_, retval);

fail:
	dev_pm_disable_wake_irq_check(dev);
	__update_runtime_status(dev, RPM_ACTIVE);
	dev->power.deferred_resume = false;
	wake_up_all(&dev->power.wait_queue);

	if (retval == -EAGAIN || retval == -EBUSY) {
		dev->power.runtime_error = 0;
		/* Marked busy meanwhile: try again when the delay has passed. */
		if ((rpmflags & RPM_AUTO) && pm_runtime_autosuspend_expiration(dev) != 0)
			goto repeat;
	} else {
		pm_runtime_cancel_pending(dev);
	}
	goto out;
}

/* power.lock held (dropped around the callback, the waits and the parent's resume). */
static int rpm_resume(struct device *dev, int rpmflags)
{
	pm_callback_t callback;
	struct device *parent = nullptr;
	/*
	 * Whether this call took a usage reference on the parent: the exit
	 * drops exactly that one, even when the device was marked irq-safe
	 * while its lock was dropped for the parent's resume.
	 */
	bool parent_held = false;
	int retval = 0;

	lockdep_assert_held(&dev->power.lock);
	trace_rpm_resume(dev, rpmflags);
repeat:
	if (dev->power.runtime_error)
		retval = -EINVAL;
	else if (dev->power.disable_depth == 1 && dev->power.is_suspended &&
		 dev->power.runtime_status == RPM_ACTIVE)
		retval = 1;
	else if (dev->power.disable_depth > 0)
		retval = -EACCES;
	if (retval)
		goto out;

	/* A resume cancels any queued request, but an autosuspend timer keeps running. */
	dev->power.request = RPM_REQ_NONE;
	if (!dev->power.timer_autosuspends)
		pm_runtime_deactivate_timer(dev);

	if (dev->power.runtime_status == RPM_ACTIVE) {
		retval = 1;
		goto out;
	}

	if (dev->power.runtime_status == RPM_RESUMING ||
	    dev->power.runtime_status == RPM_SUSPENDING) {
		if (rpmflags & (RPM_ASYNC | RPM_NOWAIT)) {
			if (dev->power.runtime_status == RPM_SUSPENDING)
				dev->power.deferred_resume = true;
			else
				retval = -EINPROGRESS;
			goto out;
		}
		if (dev->power.irq_safe) {
			spin_unlock(&dev->power.lock);
			cpu_relax();
			spin_lock(&dev->power.lock);
			goto repeat;
		}
		rpm_wait(dev, [dev] {
			return dev->power.runtime_status != RPM_RESUMING &&
			       dev->power.runtime_status != RPM_SUSPENDING;
		});
		goto repeat;
	}

	/* A device without callbacks whose parent is active (or does not care) just follows it. */
	if (dev->power.no_callbacks && !parent && dev->parent) {
		spin_lock_nested(&dev->parent->power.lock, SINGLE_DEPTH_NESTING);
		if (dev->parent->power.disable_depth > 0 || dev->parent->power.ignore_children ||
		    dev->parent->power.runtime_status == RPM_ACTIVE) {
			atomic_inc(&dev->parent->power.child_count);
			spin_unlock(&dev->parent->power.lock);
			retval = 1;
			goto no_callback;
		}
		spin_unlock(&dev->parent->power.lock);
	}

	if (rpmflags & RPM_ASYNC) {
		rpm_queue(dev, RPM_REQ_RESUME);
		retval = 0;
		goto out;
	}

	if (!parent && dev->parent) {
		parent = dev->parent;
		if (dev->power.irq_safe)
			goto skip_parent;
		spin_unlock(&dev->power.lock);
		pm_runtime_get_noresume(parent);
		parent_held = true;
		spin_lock(&parent->power.lock);
		if (!parent->power.disable_depth && !parent->power.ignore_children) {
			rpm_resume(parent, 0);
			if (parent->power.runtime_status != RPM_ACTIVE)
				retval = -EBUSY;
		}
		spin_unlock(&parent->power.lock);
		spin_lock(&dev->power.lock);
		if (retval)
			goto out;
		goto repeat;
	}
skip_parent:

	if (dev->power.no_callbacks)
		goto no_callback;

	__update_runtime_status(dev, RPM_RESUMING);
	callback = rpm_pick_resume(dev);
	dev_pm_disable_wake_irq_check(dev);
	retval = rpm_callback(callback, dev);
	if (retval) {
		__update_runtime_status(dev, RPM_SUSPENDED);
		pm_runtime_cancel_pending(dev);
		dev_pm_enable_wake_irq_check(dev, false);
	} else {
no_callback:
		__update_runtime_status(dev, RPM_ACTIVE);
		pm_runtime_mark_last_busy(dev);
		if (parent)
			atomic_inc(&parent->power.child_count);
	}
	wake_up_all(&dev->power.wait_queue);

	if (retval >= 0)
		rpm_idle(dev, RPM_ASYNC);

out:
	if (parent_held) {
		spin_unlock_irq(&dev->power.lock);
		pm_runtime_put(parent);
		spin_lock_irq(&dev->power.lock);
	}
	return rpm_return(dev, _THIS_IP_, retval);
}

/* Runs the request that was queued for the device. */
static void pm_runtime_work(struct work_struct *work)
{
	struct device *dev = container_of(work, struct device, power.work);
	enum rpm_request req;

	SpinLockIrq guard(dev->power.lock);
	if (!dev->power.request_pending)
		return;
	req = dev->power.request;
	dev->power.request = RPM_REQ_NONE;
	dev->power.request_pending = false;

	switch (req) {
	case RPM_REQ_NONE:
		break;
	case RPM_REQ_IDLE:
		rpm_idle(dev, RPM_NOWAIT);
		break;
	case RPM_REQ_SUSPEND:
		rpm_suspend(dev, RPM_NOWAIT);
		break;
	case RPM_REQ_AUTOSUSPEND:
		rpm_suspend(dev, RPM_NOWAIT | RPM_AUTO);
		break;
	case RPM_REQ_RESUME:
		rpm_resume(dev, RPM_NOWAIT);
		break;
	}
}

/* The suspend timer: carries out the delayed suspend, unless it fired early. */
static void pm_suspend_timer_fn(unsigned long data)
{
	struct device *dev = (struct device *)data;
	unsigned long expires;

	SpinLock guard(dev->power.lock);
	expires = dev->power.timer_expires;
	if (expires > 0 && !time_after(expires, jiffies)) {
		dev->power.timer_expires = 0;
		rpm_suspend(dev, dev->power.timer_autosuspends ? (RPM_ASYNC | RPM_AUTO) : RPM_ASYNC);
	}
}

extern "C" int pm_schedule_suspend(struct device *dev, unsigned int delay)
{
	int retval;

	SpinLockIrq guard(dev->power.lock);
	if (!delay)
		return rpm_suspend(dev, RPM_ASYNC);
	retval = rpm_check_suspend_allowed(dev);
	if (retval)
		return retval;

	pm_runtime_cancel_pending(dev);
	dev->power.timer_expires = jiffies + msecs_to_jiffies(delay);
	dev->power.timer_expires += !dev->power.timer_expires;
	dev->power.timer_autosuspends = 0;
	mod_timer(&dev->power.suspend_timer, dev->power.timer_expires);
	return 0;
}

/*
 * Drops one usage reference, never below zero: an unbalanced drop would
 * leave the count negative, and a later reference would then not hold the
 * device active. The references left, or -EINVAL when there was none.
 */
static int rpm_drop_usage_count(struct device *dev)
{
	int old = atomic_read(&dev->power.usage_count);

	while (old > 0) {
		const int seen = atomic_cmpxchg(&dev->power.usage_count, old, old - 1);

		if (seen == old)
			return old - 1;
		old = seen;
	}
	return -EINVAL;
}

/* The reference handling of the idle and suspend entries: 0 to go on, else the result. */
static int rpm_put_first(struct device *dev, int rpmflags)
{
	int left;

	if (!(rpmflags & RPM_GET_PUT))
		return 0;
	left = rpm_drop_usage_count(dev);
	return left < 0 ? left : left > 0 ? 1 : 0;
}

extern "C" int __pm_runtime_idle(struct device *dev, int rpmflags)
{
	int retval = rpm_put_first(dev, rpmflags);

	if (retval)
		return retval < 0 ? retval : 0;
	SpinLockIrq guard(dev->power.lock);
	retval = rpm_idle(dev, rpmflags);
	return retval;
}

extern "C" int __pm_runtime_suspend(struct device *dev, int rpmflags)
{
	int retval = rpm_put_first(dev, rpmflags);

	if (retval)
		return retval < 0 ? retval : 0;
	SpinLockIrq guard(dev->power.lock);
	retval = rpm_suspend(dev, rpmflags);
	return retval;
}

extern "C" int __pm_runtime_resume(struct device *dev, int rpmflags)
{
	int retval;

	if (rpmflags & RPM_GET_PUT)
		atomic_inc(&dev->power.usage_count);
	SpinLockIrq guard(dev->power.lock);
	retval = rpm_resume(dev, rpmflags);
	return retval;
}

extern "C" int pm_runtime_get_if_in_use(struct device *dev)
{
	int retval;

	SpinLockIrq guard(dev->power.lock);
	retval = dev->power.disable_depth > 0 ? -EINVAL :
		 dev->power.runtime_status == RPM_ACTIVE &&
			 atomic_inc_not_zero(&dev->power.usage_count);
	return retval;
}

extern "C" int __pm_runtime_set_status(struct device *dev, unsigned int status)
{
	struct device *parent = dev->parent;
	bool notify_parent = false;
	int error = 0;

	if (status != RPM_ACTIVE && status != RPM_SUSPENDED)
		return -EINVAL;

	SpinLockIrq guard(dev->power.lock);
	if (!dev->power.runtime_error && !dev->power.disable_depth) {
		error = -EAGAIN;
		goto out;
	}
	if (dev->power.runtime_status == status)
		goto out_set;

	if (status == RPM_SUSPENDED) {
		/* Always allowed; the parent may now be idle. */
		if (parent) {
			atomic_add_unless(&parent->power.child_count, -1, 0);
			notify_parent = !parent->power.ignore_children;
		}
		goto out_set;
	}

	if (parent) {
		spin_lock_nested(&parent->power.lock, SINGLE_DEPTH_NESTING);
		if (!parent->power.disable_depth && !parent->power.ignore_children &&
		    parent->power.runtime_status != RPM_ACTIVE) {
			dev_err(dev, "runtime PM trying to activate child device %s but parent (%s) is not active\n",
				dev_name(dev), dev_name(parent));
			error = -EBUSY;
		} else if (dev->power.runtime_status == RPM_SUSPENDED) {
			atomic_inc(&parent->power.child_count);
		}
		spin_unlock(&parent->power.lock);
		if (error)
			goto out;
	}

out_set:
	__update_runtime_status(dev, (enum rpm_status)status);
	dev->power.runtime_error = 0;
out:
	guard.unlock();
	if (notify_parent)
		pm_request_idle(parent);
	return error;
}

/* power.lock held: flushes the timer and queued work and waits for a transition in progress to end. */
static void __pm_runtime_barrier(struct device *dev)
{
	lockdep_assert_held(&dev->power.lock);
	pm_runtime_deactivate_timer(dev);

	if (dev->power.request_pending) {
		dev->power.request = RPM_REQ_NONE;
		spin_unlock_irq(&dev->power.lock);
		cancel_work_sync(&dev->power.work);
		spin_lock_irq(&dev->power.lock);
		dev->power.request_pending = false;
	}

	if (dev->power.runtime_status == RPM_SUSPENDING ||
	    dev->power.runtime_status == RPM_RESUMING || dev->power.idle_notification)
		rpm_wait(dev, [dev] {
			return dev->power.runtime_status != RPM_SUSPENDING &&
			       dev->power.runtime_status != RPM_RESUMING &&
			       !dev->power.idle_notification;
		});
}

extern "C" int pm_runtime_barrier(struct device *dev)
{
	int retval = 0;

	pm_runtime_get_noresume(dev);
	spin_lock_irq(&dev->power.lock);
	if (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
		rpm_resume(dev, 0);
		retval = 1;
	}
	__pm_runtime_barrier(dev);
	spin_unlock_irq(&dev->power.lock);
	pm_runtime_put_noidle(dev);
	return retval;
}

/* The deepest nesting the three-bit disable_depth holds. */
#define RPM_MAX_DISABLE_DEPTH 7

extern "C" void __pm_runtime_disable(struct device *dev, bool check_resume)
{
	SpinLockIrq guard(dev->power.lock);
	if (dev->power.disable_depth > 0) {
		/* One more would wrap the count to zero and enable runtime PM. */
		if (dev->power.disable_depth == RPM_MAX_DISABLE_DEPTH)
			dev_warn(dev, "%s: disabled too deeply!\n", __func__);
		else
			dev->power.disable_depth++;
		return;
	}

	/* A queued resume means I/O is waiting: carry it out before disabling. */
	if (check_resume && dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
		pm_runtime_get_noresume(dev);
		rpm_resume(dev, 0);
		pm_runtime_put_noidle(dev);
	}

	if (!dev->power.disable_depth++)
		__pm_runtime_barrier(dev);
}

extern "C" void pm_runtime_enable(struct device *dev)
{
	SpinLockIrq guard(dev->power.lock);
	if (dev->power.disable_depth > 0)
		dev->power.disable_depth--;
	else
		dev_warn(dev, "Unbalanced %s!\n", __func__);
}

extern "C" void pm_runtime_forbid(struct device *dev)
{
	SpinLockIrq guard(dev->power.lock);
	if (!dev->power.runtime_auto)
		return;
	dev->power.runtime_auto = false;
	atomic_inc(&dev->power.usage_count);
	rpm_resume(dev, 0);
}

extern "C" void pm_runtime_allow(struct device *dev)
{
	SpinLockIrq guard(dev->power.lock);
	if (dev->power.runtime_auto)
		return;
	dev->power.runtime_auto = true;
	if (rpm_drop_usage_count(dev) == 0)
		rpm_idle(dev, RPM_AUTO | RPM_ASYNC);
}

extern "C" void pm_runtime_no_callbacks(struct device *dev)
{
	spin_lock_irq(&dev->power.lock);
	dev->power.no_callbacks = 1;
	spin_unlock_irq(&dev->power.lock);
	if (device_is_registered(dev))
		rpm_sysfs_remove(dev);
}

extern "C" void pm_runtime_irq_safe(struct device *dev)
{
	bool already;

	if (dev->parent)
		pm_runtime_get_sync(dev->parent);
	spin_lock_irq(&dev->power.lock);
	already = dev->power.irq_safe;
	dev->power.irq_safe = 1;
	spin_unlock_irq(&dev->power.lock);
	/* The parent is held once, as the flag is cleared once. */
	if (already && dev->parent)
		pm_runtime_put(dev->parent);
}

/* Applies a change of the autosuspend delay or of its use (lock held). */
static void update_autosuspend(struct device *dev, int old_delay, int old_use)
{
	int delay = dev->power.autosuspend_delay;

	lockdep_assert_held(&dev->power.lock);
	if (dev->power.use_autosuspend && delay < 0) {
		/* Runtime suspend is to be prevented. */
		if (!old_use || old_delay >= 0) {
			atomic_inc(&dev->power.usage_count);
			rpm_resume(dev, 0);
		}
	} else {
		if (old_use && old_delay < 0)
			pm_runtime_put_noidle(dev);
		rpm_idle(dev, RPM_AUTO);
	}
}

extern "C" void pm_runtime_set_autosuspend_delay(struct device *dev, int delay)
{
	int old_delay, old_use;

	SpinLockIrq guard(dev->power.lock);
	old_delay = dev->power.autosuspend_delay;
	old_use = dev->power.use_autosuspend;
	dev->power.autosuspend_delay = delay;
	update_autosuspend(dev, old_delay, old_use);
}

extern "C" void __pm_runtime_use_autosuspend(struct device *dev, bool use)
{
	int old_delay, old_use;

	SpinLockIrq guard(dev->power.lock);
	old_delay = dev->power.autosuspend_delay;
	old_use = dev->power.use_autosuspend;
	dev->power.use_autosuspend = use;
	update_autosuspend(dev, old_delay, old_use);
}

static DEFINE_MUTEX(dev_hotplug_mutex);

static bool dev_memalloc_noio(struct device *dev, void *data)
{
	return dev->power.memalloc_noio;
}

extern "C" void pm_runtime_set_memalloc_noio(struct device *dev, bool enable)
{
	MutexGuard guard(dev_hotplug_mutex);
	for (;;) {
		bool enabled;

		spin_lock_irq(&dev->power.lock);
		enabled = dev->power.memalloc_noio;
		dev->power.memalloc_noio = enable;
		spin_unlock_irq(&dev->power.lock);

		/* The ancestors already have it. */
		if (enabled && enable)
			break;
		dev = dev->parent;
		/* Stop at the root, or (disabling) at an ancestor another child still needs. */
		if (!dev || (!enable && device_for_each_child(dev, nullptr, [](struct device *d, void *) {
				      return dev_memalloc_noio(d, nullptr) ? 1 : 0;
			      })))
			break;
	}
}

extern "C" void pm_runtime_init(struct device *dev)
{
	dev->power.runtime_status = RPM_SUSPENDED;
	dev->power.idle_notification = false;
	dev->power.disable_depth = 1;
	atomic_set(&dev->power.usage_count, 0);
	dev->power.runtime_error = 0;
	atomic_set(&dev->power.child_count, 0);
	pm_suspend_ignore_children(dev, false);
	dev->power.runtime_auto = true;
	dev->power.request_pending = false;
	dev->power.request = RPM_REQ_NONE;
	dev->power.deferred_resume = false;
	dev->power.accounting_timestamp = jiffies;
	INIT_WORK(&dev->power.work, pm_runtime_work);
	dev->power.timer_expires = 0;
	setup_timer(&dev->power.suspend_timer, pm_suspend_timer_fn, (unsigned long)dev);
	init_waitqueue_head(&dev->power.wait_queue);
}

extern "C" void pm_runtime_reinit(struct device *dev)
{
	if (pm_runtime_enabled(dev))
		return;
	if (dev->power.runtime_status == RPM_ACTIVE)
		pm_runtime_set_suspended(dev);
	if (dev->power.irq_safe) {
		spin_lock_irq(&dev->power.lock);
		dev->power.irq_safe = 0;
		spin_unlock_irq(&dev->power.lock);
		if (dev->parent)
			pm_runtime_put(dev->parent);
	}
}

extern "C" void pm_runtime_remove(struct device *dev)
{
	__pm_runtime_disable(dev, false);
	/*
	 * The disable stopped the suspend timer and waited for a transition in
	 * progress, but a run of the timer that had already fired may still be
	 * waiting for power.lock, and the request worker goes on after its
	 * transition (the parent's idle check, the parent reference) and then
	 * retakes the lock. The device may be freed once it is removed: wait
	 * for both to finish. Disabled, nothing arms or queues them again.
	 */
	del_timer_sync(&dev->power.suspend_timer);
	cancel_work_sync(&dev->power.work);
	pm_runtime_reinit(dev);
}

extern "C" int pm_runtime_force_suspend(struct device *dev)
{
	pm_callback_t callback;
	int ret;

	pm_runtime_disable(dev);
	if (pm_runtime_status_suspended(dev))
		return 0;
	callback = rpm_pick_suspend(dev);
	if (!callback) {
		ret = -ENOSYS;
		goto err;
	}
	ret = callback(dev);
	if (ret)
		goto err;
	pm_runtime_set_suspended(dev);
	return 0;
err:
	pm_runtime_enable(dev);
	return ret;
}

extern "C" int pm_runtime_force_resume(struct device *dev)
{
	pm_callback_t callback;
	int ret = 0;

	callback = rpm_pick_resume(dev);
	if (!callback) {
		ret = -ENOSYS;
		goto out;
	}
	if (!pm_runtime_status_suspended(dev))
		goto out;
	ret = pm_runtime_set_active(dev);
	if (ret)
		goto out;
	ret = callback(dev);
	if (ret) {
		pm_runtime_set_suspended(dev);
		goto out;
	}
	pm_runtime_mark_last_busy(dev);
out:
	pm_runtime_enable(dev);
	return ret;
}

/* The freezable work queue that runs queued runtime requests. */
static int __init pm_start_workqueue(void)
{
	pm_wq = alloc_workqueue("pm", WQ_FREEZABLE, 0);
	return pm_wq ? 0 : -ENOMEM;
}
core_initcall(pm_start_workqueue);
