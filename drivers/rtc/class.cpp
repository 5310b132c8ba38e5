/*
 * The RTC class: drivers register their hardware clocks here and get an
 * "rtc%d" class device with a character device, sysfs attributes and, for
 * rtc0, /proc/driver/rtc. Other subsystems find a clock by name. rtc0
 * measures the time a system sleep lasts when the time-keeper cannot.
 */
#include <varno/rtc_device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/numa.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timekeeping.h>

extern "C" {
struct class_ *rtc_class;
/* How setting the system clock from rtc0 went; -ENODEV until it was tried. */
int rtc_hctosys_ret = -ENODEV;
}

namespace {

DEFINE_IDA(rtc_ida);

void rtc_device_release(struct device *dev)
{
	struct rtc_device *rtc = to_rtc_device(dev);

	ida_simple_remove(&rtc_ida, (unsigned int)rtc->id);
	kfree(rtc);
}

int rtc_name_match(struct device *dev, const void *data)
{
	return !strcmp(dev_name(dev), (const char *)data);
}

struct rtc_devres {
	struct rtc_device *rtc;
};

void devm_rtc_device_release(struct device *dev, void *res)
{
	rtc_device_unregister(((struct rtc_devres *)res)->rtc);
}

int devm_rtc_device_match(struct device *dev, void *res, void *data)
{
	return ((struct rtc_devres *)res)->rtc == data;
}

/*
 * Sleep time measured by rtc0, for a time-keeper without a clock of its own
 * that runs through a system sleep: the system time and the clock's seconds
 * at suspend, and their difference at the suspend before.
 */
struct timespec64 old_rtc, old_system, old_delta;
/* This sleep's suspend took the readings above: resume may measure against them. */
bool sleep_measured;

bool is_hctosys_device(struct rtc_device *rtc)
{
	return !strcmp(dev_name(&rtc->dev), "rtc0");
}

int rtc_suspend(struct device *dev)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	struct rtc_time tm;

	if (timekeeping_rtc_skipsuspend())
		return 0;
	if (!is_hctosys_device(rtc))
		return 0;
	if (rtc_read_time(rtc, &tm)) {
		pr_debug("rtc_core: %s:  fail to read rtc time\n", dev_name(&rtc->dev));
		return 0;
	}
	getnstimeofday64(&old_system);
	old_rtc.tv_sec = rtc_tm_to_time64(&tm);
	old_rtc.tv_nsec = 0;

	/*
	 * The clock counts whole seconds: measured against it alone, every
	 * sleep would lose up to a second. Keeping the difference to the
	 * system time as it was at the last suspend stops that drift; a jump
	 * of two seconds or more is a clock setting instead.
	 */
	const struct timespec64 delta = timespec64_sub(old_system, old_rtc);
	const struct timespec64 delta_delta = timespec64_sub(delta, old_delta);
	if (delta_delta.tv_sec < -2 || delta_delta.tv_sec >= 2)
		old_delta = delta;
	else
		old_system = timespec64_sub(old_system, delta_delta);
	sleep_measured = true;
	return 0;
}

int rtc_resume(struct device *dev)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	struct timespec64 new_system, new_rtc;
	struct rtc_time tm;

	if (timekeeping_rtc_skipresume())
		return 0;
	/*
	 * Without readings rtc0's suspend took for this sleep there is nothing
	 * to measure against (the time-keeper has a clock of its own, or the
	 * clock could not be read): as if the time-keeper had measured it.
	 */
	if (!sleep_measured)
		return 0;
	rtc_hctosys_ret = -ENODEV;
	if (!is_hctosys_device(rtc))
		return 0;
	sleep_measured = false;

	getnstimeofday64(&new_system);
	if (rtc_read_time(rtc, &tm)) {
		pr_debug("rtc_core: %s:  fail to read rtc time\n", dev_name(&rtc->dev));
		return 0;
	}
	new_rtc.tv_sec = rtc_tm_to_time64(&tm);
	new_rtc.tv_nsec = 0;
	if (new_rtc.tv_sec < old_rtc.tv_sec) {
		pr_debug("rtc_core: %s:  time travel!\n", dev_name(&rtc->dev));
		return 0;
	}

	/* The clock's time asleep, less what the system time itself went on counting. */
	struct timespec64 sleep_time = timespec64_sub(new_rtc, old_rtc);
	sleep_time = timespec64_sub(sleep_time, timespec64_sub(new_system, old_system));
	if (sleep_time.tv_sec >= 0)
		timekeeping_inject_sleeptime64(&sleep_time);
	rtc_hctosys_ret = 0;
	return 0;
}

constinit const struct dev_pm_ops rtc_class_dev_pm_ops = {
	.suspend = rtc_suspend,
	.resume = rtc_resume,
	.freeze = rtc_suspend,
	.thaw = rtc_resume,
	.poweroff = rtc_suspend,
	.restore = rtc_resume,
};

} // namespace

extern "C" {

struct rtc_device *rtc_device_register(const char *name, struct device *dev, const struct rtc_class_ops *ops,
				       struct module *owner)
{
	struct rtc_device *rtc;
	struct rtc_wkalrm alrm;
	int of_id, err;

	of_id = ida_simple_get(&rtc_ida, 0, 0, GFP_KERNEL);
	if (of_id < 0) {
		err = of_id;
		goto exit;
	}

	rtc = (struct rtc_device *)kzalloc(sizeof(*rtc), GFP_KERNEL);
	if (rtc == nullptr) {
		err = -ENOMEM;
		goto exit_ida;
	}

	device_initialize(&rtc->dev);
	rtc->id = of_id;
	rtc->ops = ops;
	rtc->owner = owner;
	rtc->irq_freq = 1;
	rtc->max_user_freq = 64;
	rtc->dev.parent = dev;
	rtc->dev.class_ = rtc_class;
	rtc->dev.groups = rtc_get_dev_attribute_groups();
	rtc->dev.release = rtc_device_release;

	mutex_init(&rtc->ops_lock);
	spin_lock_init(&rtc->irq_lock);
	spin_lock_init(&rtc->irq_task_lock);
	init_waitqueue_head(&rtc->irq_queue);
	timerqueue_init_head(&rtc->timerqueue);
	INIT_WORK(&rtc->irqwork, rtc_timer_do_work);
	rtc_timer_init(&rtc->aie_timer, rtc_aie_update_irq, rtc);
	rtc_timer_init(&rtc->uie_rtctimer, rtc_uie_update_irq, rtc);
	hrtimer_init(&rtc->pie_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rtc->pie_timer.function = rtc_pie_update_irq;
	rtc->pie_enabled = 0;

	strlcpy(rtc->name, name, RTC_DEVICE_NAME_SIZE);
	dev_set_name(&rtc->dev, "rtc%d", of_id);

	/* An alarm the hardware already holds becomes the alarm timer. */
	err = __rtc_read_alarm(rtc, &alrm);
	if (!err && !rtc_valid_tm(&alrm.time))
		rtc_initialize_alarm(rtc, &alrm);

	rtc_dev_prepare(rtc);

	err = device_add(&rtc->dev);
	if (err) {
		/* The release function gives back the number and the memory. */
		put_device(&rtc->dev);
		goto exit;
	}

	rtc_dev_add_device(rtc);
	rtc_proc_add_device(rtc);
	dev_info(dev, "rtc core: registered %s as %s\n", name, dev_name(&rtc->dev));
	return rtc;

exit_ida:
	ida_simple_remove(&rtc_ida, (unsigned int)of_id);
exit:
	dev_err(dev, "rtc core: unable to register %s, err = %d\n", name, err);
	return (struct rtc_device *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(rtc_device_register);

void rtc_device_unregister(struct rtc_device *rtc)
{
	mutex_lock(&rtc->ops_lock);
	/* Holders of references get -ENODEV from now on. */
	rtc_dev_del_device(rtc);
	rtc_proc_del_device(rtc);
	device_del(&rtc->dev);
	rtc->ops = nullptr;
	mutex_unlock(&rtc->ops_lock);
	/*
	 * Nothing queues work or starts the periodic timer once the
	 * operations are gone; what is still pending would run on a device
	 * that the last reference may free at any moment.
	 */
	if (cancel_work_sync(&rtc->irqwork))
		pm_relax(rtc->dev.parent);
	hrtimer_cancel(&rtc->pie_timer);
	put_device(&rtc->dev);
}
EXPORT_SYMBOL_GPL(rtc_device_unregister);

struct rtc_device *devm_rtc_device_register(struct device *dev, const char *name, const struct rtc_class_ops *ops,
					    struct module *owner)
{
	auto *res = (struct rtc_devres *)devres_alloc_node(devm_rtc_device_release, sizeof(struct rtc_devres),
							    GFP_KERNEL, NUMA_NO_NODE);
	if (!res)
		return (struct rtc_device *)ERR_PTR(-ENOMEM);

	struct rtc_device *rtc = rtc_device_register(name, dev, ops, owner);
	if (IS_ERR(rtc)) {
		devres_free(res);
		return rtc;
	}
	res->rtc = rtc;
	devres_add(dev, res);
	return rtc;
}
EXPORT_SYMBOL_GPL(devm_rtc_device_register);

void devm_rtc_device_unregister(struct device *dev, struct rtc_device *rtc)
{
	WARN_ON(devres_release(dev, devm_rtc_device_release, devm_rtc_device_match, rtc));
}
EXPORT_SYMBOL_GPL(devm_rtc_device_unregister);

struct rtc_device *rtc_class_open(const char *name)
{
	struct rtc_device *rtc = nullptr;

	struct device *dev = class_find_device(rtc_class, nullptr, name, rtc_name_match);
	if (dev) {
		rtc = to_rtc_device(dev);
		if (!try_module_get(rtc->owner)) {
			put_device(dev);
			rtc = nullptr;
		}
	}
	return rtc;
}
EXPORT_SYMBOL_GPL(rtc_class_open);

void rtc_class_close(struct rtc_device *rtc)
{
	module_put(rtc->owner);
	put_device(&rtc->dev);
}
EXPORT_SYMBOL_GPL(rtc_class_close);

} // extern "C"

namespace {

int __init rtc_init(void)
{
	rtc_class = class_create(THIS_MODULE, "rtc");
	if (IS_ERR(rtc_class)) {
		pr_err("rtc_core: couldn't create class\n");
		return (int)PTR_ERR(rtc_class);
	}
	rtc_class->pm = &rtc_class_dev_pm_ops;
	rtc_dev_init();
	return 0;
}
subsys_initcall(rtc_init);

} // namespace
