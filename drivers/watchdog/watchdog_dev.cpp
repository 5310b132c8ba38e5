/*
 * The watchdog's device side: /dev/watchdogN (and /dev/watchdog, misc
 * minor 130, for watchdog 0), the ioctls, magic close, the attributes of
 * the class "watchdog", and the keep-alive worker that feeds hardware whose
 * longest interval is shorter than the user's timeout, or that runs while
 * nobody has it open.
 */
#include <varno/lockdep.h>
#include <varno/watchdog.h>
#include <varno/miscdevice.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/kref.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/workqueue.h>
#include <varno/jiffies.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/uaccess.h>
#include <varno/printk.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include "watchdog_core.h"

#undef pr_fmt
// Carries user requests from the device nodes to a driver's ops and keeps the hardware fed in
// between. Open starts the watchdog, writes and ioctls ping or configure it, and release stops it
// or leaves it counting. Two clocks are kept apart: the user's last ping, which sets the deadline,
// and the last hardware ping, which sets the spacing. After a change of state or timeout,
// watchdog_update_worker must run so that the delayed work matches. The per-device record outlives
// the driver's watchdog_device, so file operations check under its lock whether the device is
// still there.
#define pr_fmt(fmt) "watchdog: " fmt

struct watchdog_core_data {
	/* The users of the record: its registration, an opener, running hardware. */
	struct kref kref;
	/*
	 * Holds the memory: the parent of cdev, so that an open file's
	 * reference on the cdev keeps the record until that file's last
	 * cdev_put, after the users above are gone.
	 */
	struct kobject kobj;
	struct cdev cdev;
	// Set to null under lock by watchdog_cdev_unregister; an open file must check it after taking
	// the lock.
	struct watchdog_device *wdd;
	// Serializes the driver's ops between file operations, the worker and the attributes that call
	// them, and guards wdd.
	struct mutex lock;
	// Jiffies of the last ping from user space or of the start; the user's timeout counts from
	// here. The worker must not move it.
	unsigned long last_keepalive;
	// Jiffies of the last ping sent through __watchdog_ping, whether for the user or the worker;
	// it enforces min_hw_heartbeat_ms.
	unsigned long last_hw_keepalive;
	struct delayed_work work;
	unsigned long status;
/* Bits of status. */
#define _WDOG_DEV_OPEN		0
// A 'V' was seen in the latest write, so release may stop the watchdog.
#define _WDOG_ALLOW_RELEASE	1
// Set by a ping or start and cleared when the status is read, so each reader learns whether one
// came since the previous read.
#define _WDOG_KEEPALIVE		2
};

namespace {

constinit dev_t watchdog_devt;
// Record of watchdog 0, for opens through the misc node, whose inode does not lead to the record's
// cdev.
constinit struct watchdog_core_data *old_wd_data;
constinit struct workqueue_struct *watchdog_wq;

// Two cases need feeding: an active watchdog whose timeout exceeds what the hardware can count,
// such as 60 s against 8000 ms, and hardware that runs while not active, provided a timeout is
// set.
bool watchdog_need_worker(struct watchdog_device *wdd)
{
	unsigned int hm = wdd->max_hw_heartbeat_ms;
	unsigned int t = wdd->timeout * 1000;

	return (hm && watchdog_active(wdd) && t > hm) ||
	       (t && !watchdog_active(wdd) && watchdog_hw_running(wdd));
}

// Returns the jiffies until the next worker ping; zero or less means no further ping is due. With
// a 60 s timeout and an 8 s hardware limit the interval is 4 s. Fifty seconds after the user's
// ping it shrinks to 2 s, and at 52 s it is 0: the hardware then runs out 8 s later, at the user's
// 60 s.
long watchdog_next_keepalive(struct watchdog_device *wdd)
{
	struct watchdog_core_data *wd_data = wdd->wd_data;
	unsigned int timeout_ms = wdd->timeout * 1000;
	unsigned int hw_heartbeat_ms;

	if (!wdd->max_hw_heartbeat_ms)
		hw_heartbeat_ms = timeout_ms;
	else if (!timeout_ms)
		hw_heartbeat_ms = wdd->max_hw_heartbeat_ms;
	else
		hw_heartbeat_ms = min(timeout_ms, wdd->max_hw_heartbeat_ms);
	// Half the hardware interval leaves room for the worker to run late.
	long keepalive_interval = (long)msecs_to_jiffies(hw_heartbeat_ms / 2);

	// With no user deadline to honour, feeding goes on at the plain interval.
	if (!watchdog_active(wdd))
		return keepalive_interval;

	/* The last framework ping reaches the hardware hw_heartbeat_ms before the user's deadline. */
	unsigned long virt_timeout = wd_data->last_keepalive + msecs_to_jiffies(timeout_ms);
	// The cast to signed turns a moment already past into a negative number, also across a wrap of
	// jiffies.
	long last_heartbeat = (long)(virt_timeout - msecs_to_jiffies(hw_heartbeat_ms) - jiffies);
	return min(last_heartbeat, keepalive_interval);
}

void watchdog_update_worker(struct watchdog_device *wdd)
{
	struct watchdog_core_data *wd_data = wdd->wd_data;

	if (watchdog_need_worker(wdd)) {
		long t = watchdog_next_keepalive(wdd);
		// At zero or below nothing is queued, which is how a silent user space finally lets the
		// hardware expire.
		if (t > 0)
			mod_delayed_work(watchdog_wq, &wd_data->work, (unsigned long)t);
	} else {
		cancel_delayed_work(&wd_data->work);
	}
}

// Shared by user pings and the worker. It leaves last_keepalive alone; if the worker refreshed
// that, the user's deadline would keep moving and a hung user space would go unnoticed.
int __watchdog_ping(struct watchdog_device *wdd)
{
	struct watchdog_core_data *wd_data = wdd->wd_data;
	unsigned long earliest = wd_data->last_hw_keepalive + msecs_to_jiffies(wdd->min_hw_heartbeat_ms);

	/* Too soon for the hardware: ping at the earliest allowed moment. */
	if (time_is_after_jiffies(earliest)) {
		// The ping is postponed, not lost: the worker comes back here at that moment. The caller
		// gets 0 before the hardware has been touched.
		mod_delayed_work(watchdog_wq, &wd_data->work, earliest - jiffies);
		return 0;
	}

	wd_data->last_hw_keepalive = jiffies;
	// Drivers without a ping op, such as ib700wdt, restart the countdown through start.
	int err = wdd->ops->ping ? wdd->ops->ping(wdd) : wdd->ops->start(wdd);
	watchdog_update_worker(wdd);
	return err;
}

// The user's ping: it moves the deadline and then feeds the hardware. On a stopped watchdog it
// does nothing and returns 0, so a write still reports its full length.
int watchdog_ping(struct watchdog_device *wdd)
{
	struct watchdog_core_data *wd_data = wdd->wd_data;

	if (!watchdog_active(wdd) && !watchdog_hw_running(wdd))
		return 0;
	set_bit(_WDOG_KEEPALIVE, &wd_data->status);
	wd_data->last_keepalive = jiffies;
	return __watchdog_ping(wdd);
}

bool watchdog_worker_should_ping(struct watchdog_core_data *wd_data)
{
	struct watchdog_device *wdd = wd_data->wdd;
	return wdd && (watchdog_active(wdd) || watchdog_hw_running(wdd));
}

void watchdog_ping_work(struct work_struct *work)
{
	struct watchdog_core_data *wd_data = container_of(to_delayed_work(work), struct watchdog_core_data, work);

	// Waits for a running file operation; the state is tested after that, because the device may
	// have been stopped or unregistered since the work was queued.
	MutexGuard guard(wd_data->lock);
	if (watchdog_worker_should_ping(wd_data))
		__watchdog_ping(wd_data->wdd);
}

// Does nothing on an active watchdog, so reopening one left counting does not ping it or move its
// deadline.
int watchdog_start(struct watchdog_device *wdd)
{
	struct watchdog_core_data *wd_data = wdd->wd_data;

	if (watchdog_active(wdd))
		return 0;

	set_bit(_WDOG_KEEPALIVE, &wd_data->status);
	// Taken before the driver call, so time spent in the driver counts against the user's timeout
	// instead of extending it.
	unsigned long started_at = jiffies;
	int err;
	if (watchdog_hw_running(wdd) && wdd->ops->ping)
		err = wdd->ops->ping(wdd);
	else
		err = wdd->ops->start(wdd);
	if (err == 0) {
		set_bit(WDOG_ACTIVE, &wdd->status);
		wd_data->last_keepalive = started_at;
		watchdog_update_worker(wdd);
	}
	return err;
}

// Without a stop op the hardware cannot be halted: the watchdog turns inactive but is marked as
// running, and the worker takes over the feeding. If the driver's stop fails, WDOG_ACTIVE stays
// set.
int watchdog_stop(struct watchdog_device *wdd)
{
	if (!watchdog_active(wdd))
		return 0;

	if (test_bit(WDOG_NO_WAY_OUT, &wdd->status)) {
		pr_info("watchdog%d: nowayout prevents watchdog being stopped!\n", wdd->id);
		return -EBUSY;
	}

	int err = 0;
	if (wdd->ops->stop) {
		clear_bit(WDOG_HW_RUNNING, &wdd->status);
		err = wdd->ops->stop(wdd);
	} else {
		set_bit(WDOG_HW_RUNNING, &wdd->status);
	}
	if (err == 0) {
		clear_bit(WDOG_ACTIVE, &wdd->status);
		watchdog_update_worker(wdd);
	}
	return err;
}

// Call with the lock held. Reading has a side effect: the keep-alive flag is consumed, so a second
// read without a ping in between no longer shows WDIOF_KEEPALIVEPING.
unsigned int watchdog_get_status(struct watchdog_device *wdd)
{
	struct watchdog_core_data *wd_data = wdd->wd_data;
	unsigned int status;

	if (wdd->ops->status)
		status = wdd->ops->status(wdd);
	else
		status = wdd->bootstatus & (WDIOF_CARDRESET | WDIOF_OVERHEAT | WDIOF_FANFAULT |
					    WDIOF_EXTERN1 | WDIOF_EXTERN2 | WDIOF_POWERUNDER |
					    WDIOF_POWEROVER);

	if (test_bit(_WDOG_ALLOW_RELEASE, &wd_data->status))
		status |= WDIOF_MAGICCLOSE;
	if (test_and_clear_bit(_WDOG_KEEPALIVE, &wd_data->status))
		status |= WDIOF_KEEPALIVEPING;
	return status;
}

int watchdog_set_timeout(struct watchdog_device *wdd, unsigned int timeout)
{
	int err = 0;

	if (!(wdd->info->options & WDIOF_SETTIMEOUT))
		return -EOPNOTSUPP;
	if (watchdog_timeout_invalid(wdd, timeout))
		return -EINVAL;

	if (wdd->ops->set_timeout) {
		// The driver stores the timeout itself and may round it, as ib700wdt does, so read
		// wdd->timeout afterwards rather than the argument.
		err = wdd->ops->set_timeout(wdd, timeout);
	} else {
		wdd->timeout = timeout;
		/* The pretimeout must stay below the timeout. */
		if (wdd->pretimeout >= wdd->timeout)
			wdd->pretimeout = 0;
	}
	// A new timeout can change whether the worker is needed: with an 8 s hardware limit, going
	// from 5 s to 60 s makes it necessary.
	watchdog_update_worker(wdd);
	return err;
}

int watchdog_set_pretimeout(struct watchdog_device *wdd, unsigned int timeout)
{
	if (!(wdd->info->options & WDIOF_PRETIMEOUT))
		return -EOPNOTSUPP;
	if (watchdog_pretimeout_invalid(wdd, timeout))
		return -EINVAL;
	if (wdd->ops->set_pretimeout)
		return wdd->ops->set_pretimeout(wdd, timeout);
	wdd->pretimeout = timeout;
	return 0;
}

int watchdog_get_timeleft(struct watchdog_device *wdd, unsigned int *timeleft)
{
	*timeleft = 0;
	if (!wdd->ops->get_timeleft)
		return -EOPNOTSUPP;
	*timeleft = wdd->ops->get_timeleft(wdd);
	return 0;
}

/* ---- Attributes of the class device ---- */

struct watchdog_device *attr_wdd(struct device *dev)
{
	// The pointer is the drvdata passed to device_create_with_groups in watchdog_dev_register.
	return static_cast<struct watchdog_device *>(dev_get_drvdata(dev));
}

ssize_t nowayout_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", !!test_bit(WDOG_NO_WAY_OUT, &attr_wdd(dev)->status));
}

// Shares watchdog_get_status with the ioctl, so reading this attribute also clears the keep-alive
// flag that a later WDIOC_GETSTATUS would have reported.
ssize_t status_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct watchdog_device *wdd = attr_wdd(dev);
	struct watchdog_core_data *wd_data = wdd->wd_data;

	MutexGuard guard(wd_data->lock);
	return sprintf(buf, "0x%x\n", watchdog_get_status(wdd));
}

ssize_t bootstatus_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%u\n", attr_wdd(dev)->bootstatus);
}

ssize_t timeleft_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct watchdog_device *wdd = attr_wdd(dev);
	struct watchdog_core_data *wd_data = wdd->wd_data;
	unsigned int val;

	MutexGuard guard(wd_data->lock);
	int status = watchdog_get_timeleft(wdd, &val);
	if (status)
		return status;
	return sprintf(buf, "%u\n", val);
}

ssize_t timeout_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%u\n", attr_wdd(dev)->timeout);
}

ssize_t pretimeout_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%u\n", attr_wdd(dev)->pretimeout);
}

ssize_t identity_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%s\n", attr_wdd(dev)->info->identity);
}

ssize_t state_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%s\n", watchdog_active(attr_wdd(dev)) ? "active" : "inactive");
}

DEVICE_ATTR_RO(nowayout);
DEVICE_ATTR_RO(status);
DEVICE_ATTR_RO(bootstatus);
DEVICE_ATTR_RO(timeleft);
DEVICE_ATTR_RO(timeout);
DEVICE_ATTR_RO(pretimeout);
DEVICE_ATTR_RO(identity);
DEVICE_ATTR_RO(state);

/*
 * The pretimeout governor files: no governor exists in this system, so they
 * are never shown (and would refuse every access).
 */
umode_t wdt_is_visible(struct kobject *kobj, struct attribute *attr, int n)
{
	struct device *dev = kobj_to_dev(kobj);
	struct watchdog_device *wdd = attr_wdd(dev);
	umode_t mode = attr->mode;

	// Mode 0 hides a file the driver cannot back: timeleft without its op would just return
	// -EOPNOTSUPP.
	if (attr == &dev_attr_timeleft.attr && !wdd->ops->get_timeleft)
		mode = 0;
	else if (attr == &dev_attr_pretimeout.attr && !(wdd->info->options & WDIOF_PRETIMEOUT))
		mode = 0;
	return mode;
}

constinit struct attribute *wdt_attrs[] = {
	&dev_attr_state.attr,
	&dev_attr_identity.attr,
	&dev_attr_timeout.attr,
	&dev_attr_pretimeout.attr,
	&dev_attr_timeleft.attr,
	&dev_attr_bootstatus.attr,
	&dev_attr_status.attr,
	&dev_attr_nowayout.attr,
	nullptr,
};

constinit const struct attribute_group wdt_group = {
	.is_visible = wdt_is_visible,
	.attrs = wdt_attrs,
};

constinit const struct attribute_group *wdt_groups[] = { &wdt_group, nullptr };

/* ---- File operations ---- */

ssize_t watchdog_write(struct file *file, const char __user *data, size_t len, loff_t *ppos)
{
	// Set by watchdog_open; it stays valid for the life of the file, even after the driver has
	// unregistered.
	auto *wd_data = static_cast<struct watchdog_core_data *>(file->private_data);

	if (len == 0)
		return 0;

	/* Only a 'V' in the last write allows the close to stop the watchdog. */
	clear_bit(_WDOG_ALLOW_RELEASE, &wd_data->status);
	// The 'V' may stand anywhere in the data, so "V" followed by a newline counts. A later write
	// without one withdraws the permission again.
	for (size_t i = 0; i != len; i++) {
		char c;
		if (get_user(c, data + i))
			return -EFAULT;
		if (c == 'V')
			set_bit(_WDOG_ALLOW_RELEASE, &wd_data->status);
	}

	// Stays the result when the device was unregistered while the file was open.
	int err = -ENODEV;
	MutexGuard guard(wd_data->lock);
	struct watchdog_device *wdd = wd_data->wdd;
	if (wdd)
		err = watchdog_ping(wdd);
	return err < 0 ? err : (ssize_t)len;
}

// Both nodes end up here with the lock held. The driver's own ioctl op goes first and can override
// a command; returning -ENOIOCTLCMD passes it on to the common handling below.
long watchdog_ioctl_locked(struct watchdog_core_data *wd_data, unsigned int cmd, unsigned long arg)
{
	struct watchdog_device *wdd = wd_data->wdd;
	void __user *argp = (void __user *)arg;
	int __user *p = static_cast<int __user *>(argp);
	unsigned int val;
	long err;

	lockdep_assert_held(&wd_data->lock);
	if (!wdd)
		return -ENODEV;

	if (wdd->ops->ioctl) {
		err = wdd->ops->ioctl(wdd, cmd, arg);
		if (err != -ENOIOCTLCMD)
			return err;
	}

	switch (cmd) {
	case WDIOC_GETSUPPORT:
		return copy_to_user(argp, wdd->info, sizeof(struct watchdog_info)) ? -EFAULT : 0;
	case WDIOC_GETSTATUS:
		val = watchdog_get_status(wdd);
		return put_user(val, p);
	case WDIOC_GETBOOTSTATUS:
		return put_user(wdd->bootstatus, p);
	case WDIOC_SETOPTIONS:
		if (get_user(val, p))
			return -EFAULT;
		// With both bits set the watchdog is stopped and then started again. If the stop is
		// refused, for instance by nowayout, the start is not attempted.
		if (val & WDIOS_DISABLECARD) {
			err = watchdog_stop(wdd);
			if (err < 0)
				return err;
		}
		if (val & WDIOS_ENABLECARD)
			return watchdog_start(wdd);
		return 0;
	case WDIOC_KEEPALIVE:
		if (!(wdd->info->options & WDIOF_KEEPALIVEPING))
			return -EOPNOTSUPP;
		return watchdog_ping(wdd);
	case WDIOC_SETTIMEOUT:
		if (get_user(val, p))
			return -EFAULT;
		err = watchdog_set_timeout(wdd, val);
		if (err < 0)
			return err;
		/* The new timeout counts from now. */
		err = watchdog_ping(wdd);
		if (err < 0)
			return err;
		// The caller gets back the timeout in force, not the one asked for: with ib700wdt a
		// request for 25 selects the 26 second step and 26 is returned.
		[[fallthrough]];
	case WDIOC_GETTIMEOUT:
		// Zero stands for no known timeout and is reported as an error, not as a value.
		if (wdd->timeout == 0)
			return -EOPNOTSUPP;
		return put_user(wdd->timeout, p);
	case WDIOC_SETPRETIMEOUT:
		if (get_user(val, p))
			return -EFAULT;
		return watchdog_set_pretimeout(wdd, val);
	case WDIOC_GETPRETIMEOUT:
		return put_user(wdd->pretimeout, p);
	case WDIOC_GETTIMELEFT:
		err = watchdog_get_timeleft(wdd, &val);
		if (err < 0)
			return err;
		return put_user(val, p);
	default:
		return -ENOTTY;
	}
}

long watchdog_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *wd_data = static_cast<struct watchdog_core_data *>(file->private_data);
	MutexGuard guard(wd_data->lock);
	return watchdog_ioctl_locked(wd_data, cmd, arg);
}

// Runs when the last kobject reference is dropped, which may be long after the driver has
// unregistered if a file was still open.
void watchdog_core_data_free(struct kobject *kobj)
{
	kfree(container_of(kobj, struct watchdog_core_data, kobj));
}

constinit const struct kobj_type watchdog_core_data_ktype = {
	.release = watchdog_core_data_free,
	.sysfs_ops = nullptr,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

/* The last user is gone; the memory goes with the cdev's last reference. */
void watchdog_core_data_release(struct kref *kref)
{
	kobject_put(&container_of(kref, struct watchdog_core_data, kref)->kobj);
}

// Claims the record, then starts the watchdog. A successful open ensures one module reference and
// one kref are held, either taken here or already held for running hardware.
int watchdog_open(struct inode *inode, struct file *file)
{
	struct watchdog_core_data *wd_data;

	// Through the misc node this is watchdog 0; otherwise the inode's cdev is embedded in the
	// record.
	if (MAJOR(inode->i_rdev) == MISC_MAJOR)
		wd_data = old_wd_data;
	else
		wd_data = container_of(inode->i_cdev, struct watchdog_core_data, cdev);

	/* One opener at a time. */
	if (test_and_set_bit(_WDOG_DEV_OPEN, &wd_data->status))
		return -EBUSY;

	/*
	 * Under the lock: the keep-alive worker may ping at the same moment,
	 * and an unregistration takes the device away (wdd becomes NULL).
	 */
	mutex_lock(&wd_data->lock);
	struct watchdog_device *wdd = wd_data->wdd;
	bool hw_running = false;
	int err;
	if (!wdd) {
		err = -ENODEV;
		goto out_clear;
	}
	// Sampled before the start and used for the later reference decisions, so that taking and
	// undoing follow the same answer.
	hw_running = watchdog_hw_running(wdd);
	// Running hardware already holds a module reference, taken at registration or left by an
	// earlier release. The attempt fails when the driver is being unloaded.
	if (!hw_running && !try_module_get(wdd->ops->owner)) {
		err = -EBUSY;
		goto out_clear;
	}

	err = watchdog_start(wdd);
	if (err < 0)
		goto out_mod;

	file->private_data = wd_data;
	if (!hw_running)
		kref_get(&wd_data->kref);
	mutex_unlock(&wd_data->lock);
	return nonseekable_open(inode, file);

out_mod:
	if (!hw_running)
		module_put(wdd->ops->owner);
out_clear:
	// The claim must be given up on failure, or later opens would get -EBUSY for good.
	clear_bit(_WDOG_DEV_OPEN, &wd_data->status);
	mutex_unlock(&wd_data->lock);
	return err;
}

// Stops the watchdog if that is permitted, otherwise leaves it counting so that the death of the
// daemon resets the machine. The result is 0 either way.
int watchdog_release(struct inode *inode, struct file *file)
{
	auto *wd_data = static_cast<struct watchdog_core_data *>(file->private_data);
	// Stays in place when the watchdog is active, the driver has magic close and no 'V' was
	// written: that close counts as unexpected.
	int err = -EBUSY;
	bool running;

	mutex_lock(&wd_data->lock);
	struct watchdog_device *wdd = wd_data->wdd;
	if (!wdd)
		goto done;

	/* Stop on a magic close, or always when the driver has no magic close. */
	if (!watchdog_active(wdd))
		err = 0;
	else if (test_and_clear_bit(_WDOG_ALLOW_RELEASE, &wd_data->status) ||
		 !(wdd->info->options & WDIOF_MAGICCLOSE))
		err = watchdog_stop(wdd);

	if (err < 0) {
		pr_crit("watchdog%d: watchdog did not stop!\n", wdd->id);
		// One last ping gives user space a full timeout to reopen the device before the reset.
		watchdog_ping(wdd);
	}
	watchdog_update_worker(wdd);
	clear_bit(_WDOG_DEV_OPEN, &wd_data->status);

done:
	// Read after the stop, which may have changed it. A driver without a stop op is now marked
	// running, so the opener's references stay for the hardware; if a stop cleared the mark, the
	// references held since registration are dropped here.
	running = wdd && watchdog_hw_running(wdd);
	mutex_unlock(&wd_data->lock);
	/* A watchdog that keeps running keeps its driver loaded. */
	if (!running) {
		module_put(wd_data->cdev.owner);
		kref_put(&wd_data->kref, watchdog_core_data_release);
	}
	return 0;
}

constinit const struct file_operations watchdog_fops = {
	.llseek = no_llseek,
	.write = watchdog_write,
	.unlocked_ioctl = watchdog_ioctl,
	.compat_ioctl = watchdog_ioctl,
	.open = watchdog_open,
	.release = watchdog_release,
};

constinit struct miscdevice watchdog_miscdev = {
	.minor = WATCHDOG_MINOR,
	.name = "watchdog",
	.fops = &watchdog_fops,
};

constinit struct class_ watchdog_class = {
	.name = "watchdog",
	.owner = nullptr,
	.dev_groups = wdt_groups,
};

// Builds the record and brings up the nodes. A node can be opened as soon as it is registered, so
// the lock, the wdd pointer and the work are set up first.
int watchdog_cdev_register(struct watchdog_device *wdd, dev_t devno)
{
	auto *wd_data = static_cast<struct watchdog_core_data *>(kzalloc(sizeof(struct watchdog_core_data), GFP_KERNEL));
	if (!wd_data)
		return -ENOMEM;
	// This first count belongs to the registration and is dropped in watchdog_cdev_unregister.
	kref_init(&wd_data->kref);
	kobject_init(&wd_data->kobj, &watchdog_core_data_ktype);
	mutex_init(&wd_data->lock);
	wd_data->wdd = wdd;
	wdd->wd_data = wd_data;

	if (!watchdog_wq) {
		kobject_put(&wd_data->kobj);
		return -ENODEV;
	}
	INIT_DELAYED_WORK(&wd_data->work, watchdog_ping_work);

	int err;
	if (wdd->id == 0) {
		// Set before misc_register, because an open through the misc node may follow at once and
		// reads it.
		old_wd_data = wd_data;
		watchdog_miscdev.parent = wdd->parent;
		err = misc_register(&watchdog_miscdev);
		if (err != 0) {
			pr_err("%s: cannot register miscdev on minor=%d (err=%d).\n", wdd->info->identity,
			       WATCHDOG_MINOR, err);
			// __watchdog_register_device answers this error by retrying with a higher id, which
			// skips the misc node.
			if (err == -EBUSY)
				pr_err("%s: a legacy watchdog module is probably present.\n", wdd->info->identity);
			old_wd_data = nullptr;
			kobject_put(&wd_data->kobj);
			return err;
		}
	}

	cdev_init(&wd_data->cdev, &watchdog_fops);
	wd_data->cdev.owner = wdd->ops->owner;
	/* cdev_add takes a reference on the parent, the cdev's release drops it. */
	wd_data->cdev.kobj.parent = &wd_data->kobj;
	err = cdev_add(&wd_data->cdev, devno, 1);
	if (err) {
		pr_err("watchdog%d unable to add device %d:%d\n", wdd->id, MAJOR(watchdog_devt), wdd->id);
		if (wdd->id == 0) {
			misc_deregister(&watchdog_miscdev);
			old_wd_data = nullptr;
		}
		kref_put(&wd_data->kref, watchdog_core_data_release);
		return err;
	}

	// One tick in the past, so without a minimum interval the first ping goes straight out. Left
	// at 0, the wrapping comparison of jiffies could take it for a moment in the future.
	wd_data->last_hw_keepalive = jiffies - 1;

	/* Hardware that already runs is fed until user space takes over. */
	if (watchdog_hw_running(wdd)) {
		// These two references stand for the running hardware; watchdog_open relies on them and
		// takes none of its own.
		__module_get(wdd->ops->owner);
		kref_get(&wd_data->kref);
		// The first ping is due at once, and __watchdog_ping then schedules the next.
		queue_delayed_work(watchdog_wq, &wd_data->work, 0);
	}
	return 0;
}

// The nodes go first, so that no new open finds the record; files already open keep it and get
// -ENODEV from then on.
void watchdog_cdev_unregister(struct watchdog_device *wdd)
{
	struct watchdog_core_data *wd_data = wdd->wd_data;

	cdev_del(&wd_data->cdev);
	if (wdd->id == 0) {
		misc_deregister(&watchdog_miscdev);
		old_wd_data = nullptr;
	}

	{
		MutexGuard guard(wd_data->lock);
		wd_data->wdd = nullptr;
		wdd->wd_data = nullptr;
	}
	// Must follow the clearing of wdd, after which the worker no longer pings or requeues itself.
	// It must also be outside the lock: the worker takes that lock, and waiting for it while
	// holding the lock would deadlock.
	cancel_delayed_work_sync(&wd_data->work);
	kref_put(&wd_data->kref, watchdog_core_data_release);
}

} // namespace

int watchdog_dev_register(struct watchdog_device *wdd)
{
	dev_t devno = MKDEV(MAJOR(watchdog_devt), wdd->id);

	int ret = watchdog_cdev_register(wdd, devno);
	if (ret)
		return ret;

	// Created after the record, since attributes such as status lock through wdd->wd_data as soon
	// as they are visible.
	struct device *dev = device_create_with_groups(&watchdog_class, wdd->parent, devno, wdd,
						       wdd->groups, "watchdog%d", wdd->id);
	if (IS_ERR(dev)) {
		watchdog_cdev_unregister(wdd);
		return (int)PTR_ERR(dev);
	}
	return 0;
}

void watchdog_dev_unregister(struct watchdog_device *wdd)
{
	// Before the cdev is unregistered: this reads wdd->wd_data, which that step sets to null, and
	// it takes away the attributes that use the same pointer.
	device_destroy(&watchdog_class, wdd->wd_data->cdev.dev);
	watchdog_cdev_unregister(wdd);
}

int __init watchdog_dev_init(void)
{
	// WQ_MEM_RECLAIM provides a rescuer thread, so the feeding can go on when memory is too short
	// to create workers, and WQ_HIGHPRI puts the pings ahead of ordinary work.
	watchdog_wq = alloc_workqueue("watchdogd", WQ_HIGHPRI | WQ_MEM_RECLAIM, 0);
	if (!watchdog_wq) {
		pr_err("Failed to create watchdog workqueue\n");
		return -ENOMEM;
	}

	int err = class_register(&watchdog_class);
	if (err < 0) {
		pr_err("couldn't register class\n");
		goto err_register;
	}

	// Reserves one minor per possible id; watchdog_dev_register adds the id to this major.
	err = alloc_chrdev_region(&watchdog_devt, 0, MAX_DOGS, "watchdog");
	if (err < 0) {
		pr_err("watchdog: unable to allocate char dev region\n");
		goto err_alloc;
	}
	return 0;

err_alloc:
	class_unregister(&watchdog_class);
err_register:
	destroy_workqueue(watchdog_wq);
	// watchdog_cdev_register tests this pointer, so it must not keep pointing at the destroyed
	// queue.
	watchdog_wq = nullptr;
	return err;
}

void watchdog_dev_exit(void)
{
	unregister_chrdev_region(watchdog_devt, MAX_DOGS);
	class_unregister(&watchdog_class);
	destroy_workqueue(watchdog_wq);
}
