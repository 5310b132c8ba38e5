/*
 * The LED class "leds": every registered LED is a class device with
 * "brightness", "max_brightness" and "trigger" files. Names that collide
 * get a numeric suffix; LEDs that ask for it go dark over system sleep.
 */
#include "leds.h"
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
// Gives LEDs their sysfs files and ties them to the driver model. leds_init creates the class;
// led_classdev_register then finds a free name, creates the device, puts the LED on leds_list and
// hands it to the core and its default trigger, and led_classdev_unregister takes that apart. A
// brightness write holds led_access, the mutex under which LED_UNREGISTERING is set, so it either
// finishes before teardown starts or gets -ENODEV. System sleep arrives through the class's PM
// callbacks, which ask for a dark LED while led_cdev->brightness keeps the value to restore.
constinit struct class_ *leds_class;
}

namespace {

constexpr size_t LED_NAME_SIZE = 64;

ssize_t brightness_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	auto *led_cdev = static_cast<struct led_classdev *>(dev_get_drvdata(dev));

	/* The hardware may have changed it. */
	led_update_brightness(led_cdev);
	return scnprintf(buf, PAGE_SIZE, "%u\n", (unsigned int)led_cdev->brightness);
}

ssize_t brightness_store(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t size)
{
	auto *led_cdev = static_cast<struct led_classdev *>(dev_get_drvdata(dev));

	MutexGuard guard(led_cdev->led_access);

	if (led_cdev->flags & LED_UNREGISTERING)
		return -ENODEV;
	if (led_cdev->flags & LED_SYSFS_DISABLE)
		return -EBUSY;

	unsigned long state;
	int ret = kstrtoul(buf, 10, &state);
	if (ret)
		return ret;

	// Writing 0 also detaches the trigger, which could otherwise light the LED again at its next
	// event. A nonzero value leaves the trigger attached.
	if (state == LED_OFF)
		led_trigger_remove(led_cdev);
	// With a 64-bit long, 4294967296 would become 0 when narrowed to 32 bits and switch the LED
	// off. Capped to 4294967295 it stays a large request, which the core cuts to max_brightness.
	led_set_brightness(led_cdev, (enum led_brightness)min(state, 0xffffffffUL));
	return (ssize_t)size;
}

ssize_t max_brightness_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	auto *led_cdev = static_cast<struct led_classdev *>(dev_get_drvdata(dev));
	return scnprintf(buf, PAGE_SIZE, "%u\n", (unsigned int)led_cdev->max_brightness);
}

DEVICE_ATTR_RW(brightness);
DEVICE_ATTR_RO(max_brightness);
DEVICE_ATTR(trigger, 0644, led_trigger_show, led_trigger_store);

constinit struct attribute *led_class_attrs[] = {
	&dev_attr_brightness.attr,
	&dev_attr_max_brightness.attr,
	nullptr,
};

constinit const struct attribute_group led_group = {
	.attrs = led_class_attrs,
};

constinit struct attribute *led_trigger_attrs[] = {
	&dev_attr_trigger.attr,
	nullptr,
};

constinit const struct attribute_group led_trigger_group = {
	.attrs = led_trigger_attrs,
};

constinit const struct attribute_group *led_groups[] = {
	&led_group,
	&led_trigger_group,
	nullptr,
};

int match_name(struct device *dev, const void *data)
{
	return !strcmp(dev_name(dev), static_cast<const char *>(data));
}

/* The requested name, or name_1, name_2, ... when taken; the count of tries or an error. */
int led_classdev_next_name(const char *init_name, char *name, size_t len)
{
	unsigned int i = 0;
	int ret = 0;

	strlcpy(name, init_name, len);

	struct device *dev;
	// With "led" and "led_1" taken, the passes try "led_1", then "led_2", and the result is 2. A
	// candidate that does not fit makes ret reach len, which ends the loop before a cut-off name
	// is looked up.
	while ((ret < (int)len) && (dev = class_find_device(leds_class, nullptr, name, match_name))) {
		// class_find_device returns the device with a reference held; just its existence matters
		// here.
		put_device(dev);
		ret = snprintf(name, len, "%s_%u", init_name, ++i);
	}

	if (ret >= (int)len)
		return -ENOMEM;
	return (int)i;
}

int led_suspend(struct device *dev)
{
	auto *led_cdev = static_cast<struct led_classdev *>(dev_get_drvdata(dev));
	if (led_cdev->flags & LED_CORE_SUSPENDRESUME)
		led_classdev_suspend(led_cdev);
	return 0;
}

int led_resume(struct device *dev)
{
	auto *led_cdev = static_cast<struct led_classdev *>(dev_get_drvdata(dev));
	if (led_cdev->flags & LED_CORE_SUSPENDRESUME)
		led_classdev_resume(led_cdev);
	return 0;
}

constinit const struct dev_pm_ops leds_class_dev_pm_ops = {
	.suspend = led_suspend,
	.resume = led_resume,
	.freeze = led_suspend,
	.thaw = led_resume,
	.poweroff = led_suspend,
	.restore = led_resume,
};

void devm_led_classdev_release(struct device *dev, void *res)
{
	led_classdev_unregister(*static_cast<struct led_classdev **>(res));
}

// Compares the LED pointer stored in the resource with data, so devres_release finds this LED's
// entry among others the device may own.
int devm_led_classdev_match(struct device *dev, void *res, void *data)
{
	auto **p = static_cast<struct led_classdev **>(res);
	if (WARN_ON(!p || !*p))
		return 0;
	return *p == data;
}

} // namespace

extern "C" {

void led_classdev_suspend(struct led_classdev *led_cdev)
{
	// Set first, so that led_set_brightness_nosleep stops writing to the hardware. The nopm call
	// ignores the flag and leaves led_cdev->brightness alone for led_classdev_resume.
	led_cdev->flags |= LED_SUSPENDED;
	led_set_brightness_nopm(led_cdev, LED_OFF);
}
EXPORT_SYMBOL_GPL(led_classdev_suspend);

void led_classdev_resume(struct led_classdev *led_cdev)
{
	// Goes through nopm because LED_SUSPENDED is still set. A brightness requested during sleep
	// was stored as well, so the newest value comes back.
	led_set_brightness_nopm(led_cdev, led_cdev->brightness);

	if (led_cdev->flash_resume)
		led_cdev->flash_resume(led_cdev);

	led_cdev->flags &= ~LED_SUSPENDED;
}
EXPORT_SYMBOL_GPL(led_classdev_resume);

int led_classdev_register(struct device *parent, struct led_classdev *led_cdev)
{
	char name[LED_NAME_SIZE];

	int ret = led_classdev_next_name(led_cdev->name, name, sizeof(name));
	if (ret < 0)
		return ret;

	led_cdev->dev = device_create_with_groups(leds_class, parent, 0, led_cdev,
						  led_cdev->groups, "%s", name);
	if (IS_ERR(led_cdev->dev)) {
		int err = (int)PTR_ERR(led_cdev->dev);
		led_cdev->dev = nullptr;
		return err;
	}

	if (ret)
		dev_warn(parent, "Led %s renamed to %s due to name collision", led_cdev->name,
			 dev_name(led_cdev->dev));

	init_rwsem(&led_cdev->trigger_lock);
	mutex_init(&led_cdev->led_access);

	down_write(&leds_list_lock);
	list_add_tail(&led_cdev->node, &leds_list);
	up_write(&leds_list_lock);

	// Zero means the driver gave no maximum. Left at zero, the core's clamp would turn any request
	// into off.
	if (!led_cdev->max_brightness)
		led_cdev->max_brightness = LED_FULL;

	led_update_brightness(led_cdev);
	// Sets up the work item and the blink timer, which the default trigger attached next may use
	// as soon as it is activated.
	led_init_core(led_cdev);
	led_trigger_set_default(led_cdev);

	dev_dbg(led_cdev->dev, "Registered led device: %s\n", led_cdev->name);
	return 0;
}
EXPORT_SYMBOL_GPL(led_classdev_register);

void led_classdev_unregister(struct led_classdev *led_cdev)
{
	/*
	 * Refuse sysfs writers first: one landing after the trigger is
	 * detached would attach a trigger or queue brightness work on an LED
	 * about to be freed.
	 */
	mutex_lock(&led_cdev->led_access);
	led_cdev->flags |= LED_UNREGISTERING;
	mutex_unlock(&led_cdev->led_access);

	// The trigger goes before the blink is stopped, since its events could start a new one.
	down_write(&led_cdev->trigger_lock);
	if (led_cdev->trigger)
		led_trigger_set(led_cdev, nullptr);
	up_write(&led_cdev->trigger_lock);

	/* Stop blinking and switch off. */
	led_stop_software_blink(led_cdev);
	// LED_BLINK_SW is clear by now, so this takes the plain brightness path instead of asking the
	// work item to end a blink.
	led_set_brightness(led_cdev, LED_OFF);

	// The off request may still be queued. It has to run while the device exists and before the
	// caller can free led_cdev.
	flush_work(&led_cdev->set_brightness_work);

	device_unregister(led_cdev->dev);

	down_write(&leds_list_lock);
	list_del(&led_cdev->node);
	up_write(&leds_list_lock);
}
EXPORT_SYMBOL_GPL(led_classdev_unregister);

int devm_led_classdev_register(struct device *parent, struct led_classdev *led_cdev)
{
	auto **dr = static_cast<struct led_classdev **>(
		devres_alloc(devm_led_classdev_release, sizeof(struct led_classdev *), GFP_KERNEL));
	if (!dr)
		return -ENOMEM;

	int rc = led_classdev_register(parent, led_cdev);
	if (rc) {
		devres_free(dr);
		return rc;
	}

	*dr = led_cdev;
	devres_add(parent, dr);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_led_classdev_register);

void devm_led_classdev_unregister(struct device *dev, struct led_classdev *led_cdev)
{
	// devres_release runs the release function, which unregisters the LED. It returns an error
	// when no entry matches, and that is what the warning reports.
	WARN_ON(devres_release(dev, devm_led_classdev_release, devm_led_classdev_match, led_cdev));
}
EXPORT_SYMBOL_GPL(devm_led_classdev_unregister);

} // extern "C"

namespace {

int __init leds_init(void)
{
	leds_class = class_create(nullptr, "leds");
	if (IS_ERR(leds_class)) {
		int err = (int)PTR_ERR(leds_class);
		leds_class = nullptr;
		return err;
	}
	leds_class->pm = &leds_class_dev_pm_ops;
	leds_class->dev_groups = led_groups;
	return 0;
}

} // namespace

// The subsystem level runs before the device level, where built-in drivers usually start, so the
// class exists when they register LEDs.
subsys_initcall(leds_init);
