/*
 * The "power" directory of every device: runtime and sleep state, and the
 * knobs user space steers them with. Six groups share the directory name;
 * the first creates it, the others are merged in and out as the device's
 * capabilities change.
 */
#include <varno/pm.h>
#include <varno/pm_qos.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include "power.h"

// Turns reads and writes of a device's power files into text and back: show methods format fields
// of dev->power, while store methods parse a word or a number and hand it to the runtime PM,
// wakeup or QoS calls. The DEVICE_ATTR macros bind the methods by name, the attribute arrays
// collect the results, and dpm_sysfs_add picks the groups that fit the device. The resume latency
// and flags groups come and go through entry points of their own. dpm_sysfs_add has to run before
// those, because merging needs the directory it creates.
const char power_group_name[] = "power";

/* The input up to the first newline equals word exactly. */
static bool sysfs_word_eq(const char *buf, size_t n, const char *word)
{
	// The search is bounded by n, and without a newline the whole input is the word. "auto\n" with
	// n = 5 gives len 4 and matches "auto", while "aut" gives 3 and fails. Text after the first
	// newline is ignored.
	const char *cp = (const char *)memchr(buf, '\n', n);
	size_t len = cp ? (size_t)(cp - buf) : n;

	// The length is compared first, so a mere prefix does not match and strncmp stays within the
	// input.
	return len == strlen(word) && !strncmp(buf, word, len);
}

static ssize_t control_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// runtime_auto is what control_store steers: "auto" leaves the device to runtime PM, "on"
	// keeps it powered.
	return sprintf(buf, dev->power.runtime_auto ? "auto\n" : "on\n");
}

static ssize_t control_store(struct device *dev, struct device_attribute *attr, const char *buf,
			     size_t n)
{
	// Held across both the choice and the call, so that two writers cannot interleave. The invalid
	// case also runs on to the one unlock below.
	device_lock(dev);
	if (sysfs_word_eq(buf, n, "auto"))
		pm_runtime_allow(dev);
	else if (sysfs_word_eq(buf, n, "on"))
		pm_runtime_forbid(dev);
	else
		n = -EINVAL;
	device_unlock(dev);
	// n may hold -EINVAL here. Converting the size_t back to ssize_t restores the negative value,
	// so one return serves both outcomes.
	return n;
}

static DEVICE_ATTR_RW(control);

static ssize_t rtpm_time_show(struct device *dev, char *buf, bool active)
{
	int ret;

	// Updating the accounting and reading the counter share one locked section, so the value
	// printed is the one just brought up to date.
	SpinLockIrq guard(dev->power.lock);
	update_pm_runtime_accounting(dev);
	ret = sprintf(buf, "%i\n",
		      jiffies_to_msecs(active ? dev->power.active_jiffies : dev->power.suspended_jiffies));
	return ret;
}

static ssize_t runtime_active_time_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return rtpm_time_show(dev, buf, true);
}

static DEVICE_ATTR_RO(runtime_active_time);

static ssize_t runtime_suspended_time_show(struct device *dev, struct device_attribute *attr,
					   char *buf)
{
	return rtpm_time_show(dev, buf, false);
}

static DEVICE_ATTR_RO(runtime_suspended_time);

// The order of the tests sets the precedence: a recorded error hides everything else, and a
// nonzero disable_depth hides the status. With runtime_error set and disable_depth 1 the file
// reads "error", not "unsupported".
static ssize_t runtime_status_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const char *p;

	if (dev->power.runtime_error) {
		p = "error\n";
	} else if (dev->power.disable_depth) {
		p = "unsupported\n";
	} else {
		switch (dev->power.runtime_status) {
		case RPM_SUSPENDED:
			p = "suspended\n";
			break;
		case RPM_SUSPENDING:
			p = "suspending\n";
			break;
		case RPM_RESUMING:
			p = "resuming\n";
			break;
		case RPM_ACTIVE:
			p = "active\n";
			break;
		// A value outside the four states fails the read instead of leaving p unset.
		default:
			return -EIO;
		}
	}
	return sprintf(buf, "%s", p);
}

static DEVICE_ATTR_RO(runtime_status);

static ssize_t autosuspend_delay_ms_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// The delay has no meaning while autosuspend is not in use, so both reading and writing it
	// fail with -EIO.
	if (!dev->power.use_autosuspend)
		return -EIO;
	return sprintf(buf, "%d\n", dev->power.autosuspend_delay);
}

static ssize_t autosuspend_delay_ms_store(struct device *dev, struct device_attribute *attr,
					  const char *buf, size_t n)
{
	long long delay;

	if (!dev->power.use_autosuspend)
		return -EIO;
	// Parsed as 64 bits, then compared with its int truncation to reject what does not fit:
	// 3000000000 truncates to -1294967296, differs and gives -EINVAL. Negative delays that fit an
	// int are accepted.
	if (kstrtoll(buf, 10, &delay) || delay != (int)delay)
		return -EINVAL;
	device_lock(dev);
	pm_runtime_set_autosuspend_delay(dev, (int)delay);
	device_unlock(dev);
	return n;
}

static DEVICE_ATTR_RW(autosuspend_delay_ms);

static ssize_t runtime_usage_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", atomic_read(&dev->power.usage_count));
}

static DEVICE_ATTR_RO(runtime_usage);

static ssize_t runtime_active_kids_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// A device that ignores its children reports 0 whatever child_count holds, since the count
	// does not keep it active.
	return sprintf(buf, "%d\n",
		       dev->power.ignore_children ? 0 : atomic_read(&dev->power.child_count));
}

static DEVICE_ATTR_RO(runtime_active_kids);

// Two independent conditions make four answers: disable_depth is the kernel's side, runtime_auto
// the choice made through the control file. The combined case has to be tested first, or
// "disabled" would hide that the device is also forbidden.
static ssize_t runtime_enabled_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	if (dev->power.disable_depth && !dev->power.runtime_auto)
		return sprintf(buf, "disabled & forbidden\n");
	if (dev->power.disable_depth)
		return sprintf(buf, "disabled\n");
	if (!dev->power.runtime_auto)
		return sprintf(buf, "forbidden\n");
	return sprintf(buf, "enabled\n");
}

static DEVICE_ATTR_RO(runtime_enabled);

static ssize_t async_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%s\n", dev->power.async_suspend ? "enabled" : "disabled");
}

// Accepts the two words async_show prints, so a value read from the file can be written back
// unchanged.
static ssize_t async_store(struct device *dev, struct device_attribute *attr, const char *buf,
			   size_t n)
{
	if (sysfs_word_eq(buf, n, "enabled"))
		device_enable_async_suspend(dev);
	else if (sysfs_word_eq(buf, n, "disabled"))
		device_disable_async_suspend(dev);
	else
		return -EINVAL;
	return n;
}

static DEVICE_ATTR_RW(async);

/* ---- Wakeup. ---- */

static ssize_t wakeup_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// A device that cannot wake the system reads as an empty line, which tells it apart from one
	// that can but is "disabled".
	return sprintf(buf, "%s\n",
		       device_can_wakeup(dev) ? (device_may_wakeup(dev) ? "enabled" : "disabled") : "");
}

// User space can switch wakeup only on a device already marked capable. The result of
// device_set_wakeup_enable is not passed on: a second "enabled" returns n although
// device_wakeup_enable answers -EEXIST when a source is attached.
static ssize_t wakeup_store(struct device *dev, struct device_attribute *attr, const char *buf,
			    size_t n)
{
	if (!device_can_wakeup(dev))
		return -EINVAL;
	if (sysfs_word_eq(buf, n, "enabled"))
		device_set_wakeup_enable(dev, true);
	else if (sysfs_word_eq(buf, n, "disabled"))
		device_set_wakeup_enable(dev, false);
	else
		return -EINVAL;
	return n;
}

static DEVICE_ATTR_RW(wakeup);

/* A statistic of the device's wakeup source, or a bare newline when it has none. */
template <typename Show>
static ssize_t wakeup_stat_show(struct device *dev, char *buf, Show show)
{
	ssize_t ret;

	// device_wakeup_detach clears the pointer under this same lock before the source is freed, so
	// holding it keeps the source alive while show reads it.
	SpinLockIrq guard(dev->power.lock);
	if (dev->power.wakeup)
		ret = show(dev->power.wakeup, buf);
	else
		ret = sprintf(buf, "\n");
	return ret;
}

// Generates one read-only statistic file. The expression refers to the source as ws, the lambda's
// parameter name, and the fname##_show name is the one DEVICE_ATTR_RO looks for.
#define WAKEUP_STAT_ATTR(fname, fmt, expr)                                                        \
	static ssize_t fname##_show(struct device *dev, struct device_attribute *attr, char *buf) \
	{                                                                                         \
		return wakeup_stat_show(dev, buf, [](struct wakeup_source *ws, char *b) {         \
			return (ssize_t)sprintf(b, fmt, expr);                                    \
		});                                                                               \
	}                                                                                         \
	static DEVICE_ATTR_RO(fname)

// The file names differ from the field names: wakeup_count shows event_count, the number of events
// reported.
WAKEUP_STAT_ATTR(wakeup_count, "%lu\n", ws->event_count);
WAKEUP_STAT_ATTR(wakeup_active_count, "%lu\n", ws->active_count);
// The field wakeup_count appears under this name. It grows when an event arrives while a suspend
// is checking for events.
WAKEUP_STAT_ATTR(wakeup_abort_count, "%lu\n", ws->wakeup_count);
WAKEUP_STAT_ATTR(wakeup_expire_count, "%lu\n", ws->expire_count);
WAKEUP_STAT_ATTR(wakeup_active, "%u\n", (unsigned int)ws->active);
WAKEUP_STAT_ATTR(wakeup_total_time_ms, "%lld\n", (long long)ktime_to_ms(ws->total_time));
WAKEUP_STAT_ATTR(wakeup_max_time_ms, "%lld\n", (long long)ktime_to_ms(ws->max_time));
// This is the time of the last change, either activation or deactivation, not the length of an
// activation.
WAKEUP_STAT_ATTR(wakeup_last_time_ms, "%lld\n", (long long)ktime_to_ms(ws->last_time));

/* ---- QoS. ---- */

static ssize_t pm_qos_resume_latency_us_show(struct device *dev, struct device_attribute *attr,
					     char *buf)
{
	// Needs dev->power.qos and its resume_latency_req to be set, so they must exist before
	// pm_qos_sysfs_add_resume_latency exposes the file.
	return sprintf(buf, "%d\n", dev->power.qos->resume_latency_req->data.pnode.prio);
}

static ssize_t pm_qos_resume_latency_us_store(struct device *dev, struct device_attribute *attr,
					      const char *buf, size_t n)
{
	s32 value;
	int ret;

	// Base 0 takes the radix from the prefix: "0x10" is 16 and "010" is 8. Negative latencies are
	// refused.
	if (kstrtoint(buf, 0, &value) || value < 0)
		return -EINVAL;
	ret = dev_pm_qos_update_request(dev->power.qos->resume_latency_req, value);
	// Only a negative result is an error. A positive one must not be returned, as it would be
	// taken for the number of bytes consumed.
	return ret < 0 ? ret : (ssize_t)n;
}

static DEVICE_ATTR_RW(pm_qos_resume_latency_us);

static ssize_t pm_qos_latency_tolerance_us_show(struct device *dev, struct device_attribute *attr,
						char *buf)
{
	s32 value = dev_pm_qos_get_user_latency_tolerance(dev);

	// Negative values stand for "no user constraint" and print as "auto". This test and the next
	// keep the special values from appearing as raw numbers.
	if (value < 0)
		return sprintf(buf, "auto\n");
	if (value == PM_QOS_LATENCY_ANY)
		return sprintf(buf, "any\n");
	return sprintf(buf, "%d\n", value);
}

static ssize_t pm_qos_latency_tolerance_us_store(struct device *dev, struct device_attribute *attr,
						 const char *buf, size_t n)
{
	s32 value;
	int ret;

	// Numbers are tried first and the words are looked at only when parsing fails. A number too
	// large for an int also lands here, matches no word and gives -EINVAL.
	if (kstrtoint(buf, 0, &value)) {
		// Both spellings are compared because the input may or may not end in a newline, and
		// strcmp needs the whole string to match.
		if (!strcmp(buf, "auto") || !strcmp(buf, "auto\n"))
			value = PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
		else if (!strcmp(buf, "any") || !strcmp(buf, "any\n"))
			value = PM_QOS_LATENCY_ANY;
		else
			return -EINVAL;
	}
	ret = dev_pm_qos_update_user_latency_tolerance(dev, value);
	return ret < 0 ? ret : (ssize_t)n;
}

static DEVICE_ATTR_RW(pm_qos_latency_tolerance_us);

static ssize_t qos_flag_show(struct device *dev, char *buf, s32 flag)
{
	// The double negation reduces the masked bit to 0 or 1, whatever its position in flags.
	return sprintf(buf, "%d\n", !!(dev->power.qos->flags_req->data.flr.flags & flag));
}

static ssize_t qos_flag_store(struct device *dev, const char *buf, size_t n, s32 flag)
{
	int value, ret;

	// Limited to 0 and 1, the two values qos_flag_show prints. Here value says whether to set or
	// clear the flag; it is not a mask.
	if (kstrtoint(buf, 0, &value) || value < 0 || value > 1)
		return -EINVAL;
	ret = dev_pm_qos_update_flags(dev, flag, value);
	return ret < 0 ? ret : (ssize_t)n;
}

static ssize_t pm_qos_no_power_off_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return qos_flag_show(dev, buf, PM_QOS_FLAG_NO_POWER_OFF);
}

static ssize_t pm_qos_no_power_off_store(struct device *dev, struct device_attribute *attr,
					 const char *buf, size_t n)
{
	return qos_flag_store(dev, buf, n, PM_QOS_FLAG_NO_POWER_OFF);
}

static DEVICE_ATTR_RW(pm_qos_no_power_off);

static ssize_t pm_qos_remote_wakeup_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return qos_flag_show(dev, buf, PM_QOS_FLAG_REMOTE_WAKEUP);
}

static ssize_t pm_qos_remote_wakeup_store(struct device *dev, struct device_attribute *attr,
					  const char *buf, size_t n)
{
	return qos_flag_store(dev, buf, n, PM_QOS_FLAG_REMOTE_WAKEUP);
}

static DEVICE_ATTR_RW(pm_qos_remote_wakeup);

/* ---- The groups. ---- */

static struct attribute *power_attrs[] = {
	&dev_attr_async.attr,
	&dev_attr_runtime_status.attr,
	&dev_attr_runtime_usage.attr,
	&dev_attr_runtime_active_kids.attr,
	&dev_attr_runtime_enabled.attr,
	nullptr,
};
// Present on each device that dpm_sysfs_add succeeds for. This group is created and not merged, so
// its removal takes the directory with it.
static const struct attribute_group pm_attr_group = {
	.name = power_group_name,
	.attrs = power_attrs,
};

static struct attribute *wakeup_attrs[] = {
	&dev_attr_wakeup.attr,
	&dev_attr_wakeup_count.attr,
	&dev_attr_wakeup_active_count.attr,
	&dev_attr_wakeup_abort_count.attr,
	&dev_attr_wakeup_expire_count.attr,
	&dev_attr_wakeup_active.attr,
	&dev_attr_wakeup_total_time_ms.attr,
	&dev_attr_wakeup_max_time_ms.attr,
	&dev_attr_wakeup_last_time_ms.attr,
	nullptr,
};
static const struct attribute_group pm_wakeup_attr_group = {
	.name = power_group_name,
	.attrs = wakeup_attrs,
};

// Merged only for devices with runtime PM callbacks, while the status files in the base group are
// there regardless.
static struct attribute *runtime_attrs[] = {
	&dev_attr_control.attr,
	&dev_attr_runtime_suspended_time.attr,
	&dev_attr_runtime_active_time.attr,
	&dev_attr_autosuspend_delay_ms.attr,
	nullptr,
};
static const struct attribute_group pm_runtime_attr_group = {
	.name = power_group_name,
	.attrs = runtime_attrs,
};

static struct attribute *pm_qos_resume_latency_attrs[] = {
	&dev_attr_pm_qos_resume_latency_us.attr,
	nullptr,
};
static const struct attribute_group pm_qos_resume_latency_attr_group = {
	.name = power_group_name,
	.attrs = pm_qos_resume_latency_attrs,
};

static struct attribute *pm_qos_latency_tolerance_attrs[] = {
	&dev_attr_pm_qos_latency_tolerance_us.attr,
	nullptr,
};
static const struct attribute_group pm_qos_latency_tolerance_attr_group = {
	.name = power_group_name,
	.attrs = pm_qos_latency_tolerance_attrs,
};

static struct attribute *pm_qos_flags_attrs[] = {
	&dev_attr_pm_qos_no_power_off.attr,
	&dev_attr_pm_qos_remote_wakeup.attr,
	nullptr,
};
static const struct attribute_group pm_qos_flags_attr_group = {
	.name = power_group_name,
	.attrs = pm_qos_flags_attrs,
};

// Creates the directory, then merges the optional groups. On failure the labels undo the steps in
// reverse order, and the device is left without a power directory.
extern "C" int dpm_sysfs_add(struct device *dev)
{
	int rc;

	rc = sysfs_create_group(&dev->kobj, &pm_attr_group);
	if (rc)
		return rc;

	if (pm_runtime_callbacks_present(dev)) {
		rc = sysfs_merge_group(&dev->kobj, &pm_runtime_attr_group);
		if (rc)
			goto err_out;
	}
	// Covers a device marked capable before it was registered; device_set_wakeup_capable merges
	// the group itself for later changes.
	if (device_can_wakeup(dev)) {
		rc = sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group);
		if (rc)
			goto err_runtime;
	}
	if (dev->power.set_latency_tolerance) {
		rc = sysfs_merge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
		if (rc)
			goto err_wakeup;
	}
	return 0;

// The labels fall through without recalling which groups were merged. A device without runtime
// callbacks whose wakeup merge fails still unmerges the runtime group, so unmerging has to
// tolerate an absent group.
err_wakeup:
	sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
err_runtime:
	sysfs_unmerge_group(&dev->kobj, &pm_runtime_attr_group);
err_out:
	sysfs_remove_group(&dev->kobj, &pm_attr_group);
	return rc;
}

// Called by device_set_wakeup_capable, which leaves can_wakeup unchanged if this fails.
extern "C" int wakeup_sysfs_add(struct device *dev)
{
	return sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group);
}

extern "C" void wakeup_sysfs_remove(struct device *dev)
{
	sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
}

extern "C" int pm_qos_sysfs_add_resume_latency(struct device *dev)
{
	return sysfs_merge_group(&dev->kobj, &pm_qos_resume_latency_attr_group);
}

extern "C" void pm_qos_sysfs_remove_resume_latency(struct device *dev)
{
	sysfs_unmerge_group(&dev->kobj, &pm_qos_resume_latency_attr_group);
}

extern "C" int pm_qos_sysfs_add_flags(struct device *dev)
{
	return sysfs_merge_group(&dev->kobj, &pm_qos_flags_attr_group);
}

extern "C" void pm_qos_sysfs_remove_flags(struct device *dev)
{
	sysfs_unmerge_group(&dev->kobj, &pm_qos_flags_attr_group);
}

// The same group is merged by dpm_sysfs_add when set_latency_tolerance is already set, so this
// entry is for a device that gains the callback later.
extern "C" int pm_qos_sysfs_add_latency_tolerance(struct device *dev)
{
	return sysfs_merge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
}

extern "C" void pm_qos_sysfs_remove_latency_tolerance(struct device *dev)
{
	sysfs_unmerge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
}

// Takes away the runtime controls but leaves the status files of the base group readable.
extern "C" void rpm_sysfs_remove(struct device *dev)
{
	sysfs_unmerge_group(&dev->kobj, &pm_runtime_attr_group);
}

extern "C" void dpm_sysfs_remove(struct device *dev)
{
	// The tolerance file goes before the constraints are destroyed, so that no read or write of it
	// reaches them afterwards.
	sysfs_unmerge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
	dev_pm_qos_constraints_destroy(dev);
	rpm_sysfs_remove(dev);
	sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
	// Last, since the merged groups live in the directory that this removes.
	sysfs_remove_group(&dev->kobj, &pm_attr_group);
}
