/*
 * The balloon as users see it: /sys/devices/system/xen_memory/xen_memory0
 * shows the domain's target and current size and the back-off, and lets an
 * administrator set the target; the store's "memory/target" is watched once
 * the store is up.
 */
#include <varno/xen/balloon.h>
#include <varno/xen/xen.h>
#include <varno/capability.h>
#include <varno/cmdline.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/sysfs.h>
#include <asm/page.h>

#undef pr_fmt
#define pr_fmt(fmt) "xen_balloon: " fmt

static struct bus_type balloon_subsys = {
	.name = "xen_memory",
	.dev_name = "xen_memory",
};

static ssize_t show_ulong_kb(char *buf, unsigned long pages)
{
	return sprintf(buf, "%lu\n", pages << (PAGE_SHIFT - 10));
}

static ssize_t current_kb_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return show_ulong_kb(buf, balloon_stats.current_pages);
}
static ssize_t low_kb_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return show_ulong_kb(buf, balloon_stats.balloon_low);
}
static ssize_t high_kb_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return show_ulong_kb(buf, balloon_stats.balloon_high);
}
static DEVICE_ATTR_RO(current_kb);
static DEVICE_ATTR_RO(low_kb);
static DEVICE_ATTR_RO(high_kb);

static ssize_t target_kb_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return show_ulong_kb(buf, balloon_stats.target_pages);
}

static ssize_t target_kb_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	char *endchar;
	const unsigned long long target_kb = simple_strtoull(buf, &endchar, 0);
	/* Past what a byte count holds the size would wrap to a small target and give the memory away. */
	if (target_kb > ULLONG_MAX / 1024)
		return -EINVAL;
	balloon_set_new_target((unsigned long)((target_kb * 1024) >> PAGE_SHIFT));
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(target_kb);

static ssize_t target_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)balloon_stats.target_pages << PAGE_SHIFT);
}

static ssize_t target_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	char *endchar;
	const unsigned long long target_bytes = memparse(buf, &endchar);
	balloon_set_new_target((unsigned long)(target_bytes >> PAGE_SHIFT));
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(target);

static ssize_t show_hex(char *buf, unsigned long value)
{
	return sprintf(buf, "%lx\n", value);
}

static ssize_t store_number(unsigned long *field, const char *buf, size_t count)
{
	char *endchar;
	const unsigned long long value = simple_strtoull(buf, &endchar, 0);
	if (endchar == buf)
		return -EINVAL;
	*field = (unsigned long)value;
	return (ssize_t)count;
}

static ssize_t schedule_delay_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return show_hex(buf, balloon_stats.schedule_delay);
}
static ssize_t retry_count_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return show_hex(buf, balloon_stats.retry_count);
}
static ssize_t max_schedule_delay_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return show_hex(buf, balloon_stats.max_schedule_delay);
}
static ssize_t max_schedule_delay_store(struct device *dev, struct device_attribute *attr, const char *buf,
					size_t count)
{
	return store_number(&balloon_stats.max_schedule_delay, buf, count);
}
static ssize_t max_retry_count_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return show_hex(buf, balloon_stats.max_retry_count);
}
static ssize_t max_retry_count_store(struct device *dev, struct device_attribute *attr, const char *buf,
				     size_t count)
{
	return store_number(&balloon_stats.max_retry_count, buf, count);
}
static DEVICE_ATTR_RO(schedule_delay);
static DEVICE_ATTR_RW(max_schedule_delay);
static DEVICE_ATTR_RO(retry_count);
static DEVICE_ATTR_RW(max_retry_count);

static struct attribute *balloon_attrs[] = {
	&dev_attr_target_kb.attr,
	&dev_attr_target.attr,
	&dev_attr_schedule_delay.attr,
	&dev_attr_max_schedule_delay.attr,
	&dev_attr_retry_count.attr,
	&dev_attr_max_retry_count.attr,
	nullptr,
};

static const struct attribute_group balloon_group = {
	.attrs = balloon_attrs,
};

static struct attribute *balloon_info_attrs[] = {
	&dev_attr_current_kb.attr,
	&dev_attr_low_kb.attr,
	&dev_attr_high_kb.attr,
	nullptr,
};

static const struct attribute_group balloon_info_group = {
	.name = "info",
	.attrs = balloon_info_attrs,
};

static const struct attribute_group *balloon_groups[] = { &balloon_group, &balloon_info_group, nullptr };

static struct device balloon_dev;

static int register_balloon(struct device *dev)
{
	int error = subsys_system_register(&balloon_subsys, nullptr);
	if (error)
		return error;
	dev->id = 0;
	dev->bus = &balloon_subsys;
	dev->groups = balloon_groups;
	error = device_register(dev);
	if (error) {
		bus_unregister(&balloon_subsys);
		return error;
	}
	return 0;
}

extern "C" int xen_balloon_interface_init(void)
{
	if (!xen_domain())
		return -ENODEV;
	pr_info("Initialising balloon driver\n");
	(void)register_balloon(&balloon_dev);
	xen_balloon_init_watcher();
	return 0;
}

static int __init balloon_interface_init(void)
{
	return xen_balloon_interface_init();
}
subsys_initcall(balloon_interface_init);
