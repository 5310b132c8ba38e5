/*
 * The attributes of a clock's class device (/sys/class/rtc/rtcN): name,
 * date, time, seconds since 1970, the users' frequency limit, whether the
 * system clock was set from it, the wake-up alarm and the frequency offset.
 */
#include <varno/rtc_device.h>
#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/pm_wakeup.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/timekeeping.h>

namespace {

ssize_t name_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%s\n", to_rtc_device(dev)->name);
}

ssize_t date_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct rtc_time tm;

	int retval = rtc_read_time(to_rtc_device(dev), &tm);
	if (retval)
		return retval;
	return sprintf(buf, "%04d-%02d-%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

ssize_t time_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct rtc_time tm;

	int retval = rtc_read_time(to_rtc_device(dev), &tm);
	if (retval)
		return retval;
	return sprintf(buf, "%02d:%02d:%02d\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

ssize_t since_epoch_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct rtc_time tm;

	int retval = rtc_read_time(to_rtc_device(dev), &tm);
	if (retval)
		return retval;
	return sprintf(buf, "%lu\n", (unsigned long)rtc_tm_to_time64(&tm));
}

ssize_t max_user_freq_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", to_rtc_device(dev)->max_user_freq);
}

ssize_t max_user_freq_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
	unsigned long val;

	int err = kstrtoul(buf, 0, &val);
	if (err)
		return err;
	if (val >= 4096 || val == 0)
		return -EINVAL;
	to_rtc_device(dev)->max_user_freq = (int)val;
	return (ssize_t)n;
}

ssize_t hctosys_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	if (rtc_hctosys_ret == 0 && !strcmp(dev_name(dev), "rtc0"))
		return sprintf(buf, "1\n");
	return sprintf(buf, "0\n");
}

ssize_t wakealarm_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct rtc_wkalrm alm;

	/* Only an enabled alarm is shown; a disabled one reads as empty. */
	int retval = rtc_read_alarm(to_rtc_device(dev), &alm);
	if (retval == 0 && alm.enabled)
		return sprintf(buf, "%lu\n", (unsigned long)rtc_tm_to_time64(&alm.time));
	return retval;
}

ssize_t wakealarm_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	struct rtc_wkalrm alm;
	bool adjust = false;
	unsigned long push = 0;
	time64_t alarm, now;

	int retval = rtc_read_time(rtc, &alm.time);
	if (retval < 0)
		return retval;
	now = rtc_tm_to_time64(&alm.time);

	const char *p = skip_spaces(buf);
	if (*p == '+') {
		p++;
		if (*p == '=') {
			p++;
			adjust = true;
		}
		push = 1;
	}
	unsigned long long value;
	retval = kstrtoull(p, 0, &value);
	if (retval)
		return retval;
	/*
	 * Timers count nanoseconds in 64 bits: a later target cannot be held,
	 * and a larger number would wrap to a time in the past, turning the
	 * alarm off instead.
	 */
	if (value >= (unsigned long long)KTIME_SEC_MAX)
		return -ERANGE;
	alarm = push ? now + (time64_t)value : (time64_t)value;

	if (alarm > now || adjust) {
		/* An active alarm is never overwritten silently; "+=" extends it. */
		retval = rtc_read_alarm(rtc, &alm);
		if (retval < 0)
			return retval;
		if (alm.enabled) {
			if (!adjust)
				return -EBUSY;
			alarm = rtc_tm_to_time64(&alm.time) + (time64_t)value;
		} else if (adjust) {
			return -EINVAL;
		}
		if (alarm >= KTIME_SEC_MAX)
			return -ERANGE;
		alm.enabled = 1;
	} else {
		alm.enabled = 0;
		/* A time in the past disables; park the time well ahead. */
		alarm = now + 300;
	}
	rtc_time64_to_tm(alarm, &alm.time);

	retval = rtc_set_alarm(rtc, &alm);
	return (retval < 0) ? retval : (ssize_t)n;
}

ssize_t offset_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	long offset;

	int retval = rtc_read_offset(to_rtc_device(dev), &offset);
	if (retval == 0)
		return sprintf(buf, "%ld\n", offset);
	return retval;
}

ssize_t offset_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
	long offset;

	int retval = kstrtol(buf, 10, &offset);
	if (retval == 0)
		retval = rtc_set_offset(to_rtc_device(dev), offset);
	return (retval < 0) ? retval : (ssize_t)n;
}

DEVICE_ATTR_RO(name);
DEVICE_ATTR_RO(date);
DEVICE_ATTR_RO(time);
DEVICE_ATTR_RO(since_epoch);
DEVICE_ATTR_RW(max_user_freq);
DEVICE_ATTR_RO(hctosys);
DEVICE_ATTR_RW(wakealarm);
DEVICE_ATTR_RW(offset);

struct attribute *rtc_attrs[] = {
	&dev_attr_name.attr,
	&dev_attr_date.attr,
	&dev_attr_time.attr,
	&dev_attr_since_epoch.attr,
	&dev_attr_max_user_freq.attr,
	&dev_attr_hctosys.attr,
	&dev_attr_wakealarm.attr,
	&dev_attr_offset.attr,
	nullptr,
};

/* wakealarm needs a parent that may wake the system and an alarm; offset a driver that sets it. */
umode_t rtc_attr_is_visible(struct kobject *kobj, struct attribute *attr, int n)
{
	struct device *dev = container_of(kobj, struct device, kobj);
	struct rtc_device *rtc = to_rtc_device(dev);
	umode_t mode = attr->mode;

	if (attr == &dev_attr_wakealarm.attr) {
		if (!device_can_wakeup(dev->parent) || !rtc->ops->set_alarm)
			mode = 0;
	} else if (attr == &dev_attr_offset.attr) {
		if (!rtc->ops->set_offset)
			mode = 0;
	}
	return mode;
}

struct attribute_group rtc_attr_group = {
	.name = nullptr,
	.is_visible = rtc_attr_is_visible,
	.is_bin_visible = nullptr,
	.attrs = rtc_attrs,
	.bin_attrs = nullptr,
};

const struct attribute_group *rtc_attr_groups[] = { &rtc_attr_group, nullptr };

} // namespace

extern "C" const struct attribute_group **rtc_get_dev_attribute_groups(void)
{
	return rtc_attr_groups;
}
