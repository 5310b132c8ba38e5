/*
 * LEDs: class-device names on collision, the brightness paths and their
 * limits, software blinking and one-shots, suspend and resume, triggers
 * (registration, default triggers, the "trigger" file, events), and the
 * input LED bridge on a made-up keyboard's LEDs.
 */
#include <varno/ktest.h>
#include <varno/leds.h>
#include <varno/input.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/workqueue.h>
#include "../../drivers/leds/leds.h"

namespace {

/* A made-up LED that records what reaches the hardware. */
struct test_led {
	struct led_classdev cdev;
	int hw;	    /* last value written */
	int writes;
};

void test_led_set(struct led_classdev *cdev, enum led_brightness b)
{
	struct test_led *l = container_of(cdev, struct test_led, cdev);
	l->hw = b;
	l->writes++;
}

void init_led(struct test_led *l, const char *name)
{
	memset(l, 0, sizeof(*l));
	l->cdev.name = name;
	l->cdev.brightness_set = test_led_set;
}

void names_and_brightness_limits(struct ktest *t)
{
	static struct test_led a, b, c;
	init_led(&a, "ktest:led");
	init_led(&b, "ktest:led");
	init_led(&c, "ktest:led");
	KTEST_ASSERT(t, led_classdev_register(nullptr, &a.cdev) == 0);
	KTEST_ASSERT(t, led_classdev_register(nullptr, &b.cdev) == 0);
	KTEST_ASSERT(t, led_classdev_register(nullptr, &c.cdev) == 0);
	KTEST_EXPECT_STREQ(t, dev_name(a.cdev.dev), "ktest:led");
	KTEST_EXPECT_STREQ(t, dev_name(b.cdev.dev), "ktest:led_1");
	KTEST_EXPECT_STREQ(t, dev_name(c.cdev.dev), "ktest:led_2");

	/* No maximum given: 255, and brighter values are cut to it. */
	KTEST_EXPECT_EQ(t, (int)a.cdev.max_brightness, 255);
	led_set_brightness(&a.cdev, (enum led_brightness)1000);
	KTEST_EXPECT_EQ(t, (int)a.cdev.brightness, 255);
	KTEST_EXPECT_EQ(t, a.hw, 255);

	/* Without a sleeping setter the synchronous path is not supported. */
	KTEST_EXPECT_EQ(t, led_set_brightness_sync(&a.cdev, LED_HALF), -ENOTSUPP);

	led_classdev_unregister(&c.cdev);
	led_classdev_unregister(&b.cdev);
	led_classdev_unregister(&a.cdev);
	/* Unregistering switches the LED off. */
	KTEST_EXPECT_EQ(t, a.hw, 0);
}

void software_blink_and_oneshot(struct ktest *t)
{
	static struct test_led l;
	init_led(&l, "ktest:blink");
	KTEST_ASSERT(t, led_classdev_register(nullptr, &l.cdev) == 0);

	/* No timing: 1 Hz in software. */
	unsigned long on = 0, off = 0;
	led_blink_set(&l.cdev, &on, &off);
	KTEST_EXPECT_EQ(t, on, 500ul);
	KTEST_EXPECT_EQ(t, off, 500ul);
	KTEST_EXPECT(t, l.cdev.flags & LED_BLINK_SW);
	KTEST_EXPECT(t, timer_pending(&l.cdev.blink_timer));
	KTEST_EXPECT_EQ(t, led_set_brightness_sync(&l.cdev, LED_FULL), -EBUSY);

	/* A non-zero brightness only changes the next on phase. */
	led_set_brightness(&l.cdev, (enum led_brightness)5);
	KTEST_EXPECT_EQ(t, l.cdev.blink_brightness, 5);
	KTEST_EXPECT(t, l.cdev.flags & LED_BLINK_SW);

	/* Zero stops the blinking, through the work item. */
	led_set_brightness(&l.cdev, LED_OFF);
	flush_work(&l.cdev.set_brightness_work);
	KTEST_EXPECT(t, !(l.cdev.flags & LED_BLINK_SW));
	KTEST_EXPECT(t, !timer_pending(&l.cdev.blink_timer));
	KTEST_EXPECT_EQ(t, l.hw, 0);
	KTEST_EXPECT_EQ(t, l.cdev.blink_delay_on, 0ul);

	/* On-delay 0: simply off, no timer. */
	led_set_brightness(&l.cdev, LED_FULL);
	on = 0;
	off = 100;
	led_blink_set(&l.cdev, &on, &off);
	KTEST_EXPECT_EQ(t, l.hw, 0);
	KTEST_EXPECT(t, !timer_pending(&l.cdev.blink_timer));

	/* A second one-shot while one runs is dropped. */
	on = off = 1000;
	led_blink_set_oneshot(&l.cdev, &on, &off, 0);
	KTEST_EXPECT(t, timer_pending(&l.cdev.blink_timer));
	unsigned long on2 = 30, off2 = 30;
	led_blink_set_oneshot(&l.cdev, &on2, &off2, 0);
	KTEST_EXPECT_EQ(t, l.cdev.blink_delay_on, 1000ul);

	led_classdev_unregister(&l.cdev);
	KTEST_EXPECT(t, !timer_pending(&l.cdev.blink_timer));
}

void suspend_darkens_and_resume_restores(struct ktest *t)
{
	static struct test_led l;
	init_led(&l, "ktest:sleepy");
	l.cdev.flags = LED_CORE_SUSPENDRESUME;
	KTEST_ASSERT(t, led_classdev_register(nullptr, &l.cdev) == 0);
	led_set_brightness(&l.cdev, (enum led_brightness)77);

	const struct dev_pm_ops *pm = leds_class->pm;
	KTEST_ASSERT(t, pm && pm->suspend && pm->resume);
	KTEST_EXPECT_EQ(t, pm->suspend(l.cdev.dev), 0);
	KTEST_EXPECT_EQ(t, l.hw, 0);
	KTEST_EXPECT_EQ(t, (int)l.cdev.brightness, 77);
	/* Suspended: recorded, not written. */
	int writes = l.writes;
	led_set_brightness(&l.cdev, (enum led_brightness)80);
	KTEST_EXPECT_EQ(t, l.writes, writes);
	KTEST_EXPECT_EQ(t, pm->resume(l.cdev.dev), 0);
	KTEST_EXPECT_EQ(t, l.hw, 80);

	led_classdev_unregister(&l.cdev);
}

constinit int activations;

void count_activate(struct led_classdev *cdev)
{
	activations++;
}

void triggers_attach_and_drive(struct ktest *t)
{
	static struct test_led a, b;
	static struct led_trigger trig = { .name = "ktest-trig", .activate = count_activate };
	static struct led_trigger dup = { .name = "ktest-trig" };
	static char buf[4096];

	init_led(&a, "ktest:trig-a");
	a.cdev.default_trigger = "ktest-trig";
	init_led(&b, "ktest:trig-b");
	KTEST_ASSERT(t, led_classdev_register(nullptr, &a.cdev) == 0);
	KTEST_ASSERT(t, led_classdev_register(nullptr, &b.cdev) == 0);
	KTEST_EXPECT(t, a.cdev.trigger == nullptr);

	/* The trigger named as a default attaches when it registers. */
	activations = 0;
	KTEST_ASSERT(t, led_trigger_register(&trig) == 0);
	KTEST_EXPECT(t, a.cdev.trigger == &trig);
	KTEST_EXPECT(t, b.cdev.trigger == nullptr);
	KTEST_EXPECT_EQ(t, activations, 1);
	KTEST_EXPECT_EQ(t, led_trigger_register(&dup), -EEXIST);

	/* The "trigger" file: [none] first, then the attached one in brackets. */
	KTEST_ASSERT(t, led_trigger_show(b.cdev.dev, nullptr, buf) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "[none] ", 7));
	KTEST_EXPECT(t, strstr(buf, " ktest-trig ") != nullptr);
	KTEST_EXPECT_EQ(t, led_trigger_store(b.cdev.dev, nullptr, "ktest-trig\n", 11), 11);
	KTEST_EXPECT(t, b.cdev.trigger == &trig);
	KTEST_ASSERT(t, led_trigger_show(b.cdev.dev, nullptr, buf) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "none ", 5));
	KTEST_EXPECT(t, strstr(buf, "[ktest-trig]") != nullptr);
	KTEST_EXPECT_EQ(t, led_trigger_store(b.cdev.dev, nullptr, "no-such-trigger", 15), -EINVAL);
	KTEST_EXPECT(t, b.cdev.trigger == &trig);

	/* An event drives every attached LED. */
	led_trigger_event(&trig, LED_FULL);
	KTEST_EXPECT_EQ(t, a.hw, 255);
	KTEST_EXPECT_EQ(t, b.hw, 255);

	/* Detaching a blinking LED stops it and leaves it off. */
	unsigned long on = 100, off = 100;
	led_trigger_blink(&trig, &on, &off);
	KTEST_EXPECT(t, b.cdev.flags & LED_BLINK_SW);
	KTEST_EXPECT_EQ(t, led_trigger_store(b.cdev.dev, nullptr, "none", 4), 4);
	KTEST_EXPECT(t, b.cdev.trigger == nullptr);
	KTEST_EXPECT(t, !(b.cdev.flags & LED_BLINK_SW));
	KTEST_EXPECT_EQ(t, b.hw, 0);

	led_trigger_unregister(&trig);
	KTEST_EXPECT(t, a.cdev.trigger == nullptr);
	/* Unregistering what never registered changes nothing. */
	led_trigger_unregister(&dup);

	led_classdev_unregister(&b.cdev);
	led_classdev_unregister(&a.cdev);
}

/*
 * A "trigger" write that lands while the LED is being unregistered, after
 * its trigger was detached: it must be refused, or the LED stays on the
 * trigger's list after it is gone.
 */
constinit struct led_trigger late_trig = { .name = "ktest-late" };
constinit ssize_t late_store_result, late_brightness_result;
constinit int late_stores;

/* The class's "brightness" file, the first of its LED group. */
struct device_attribute *brightness_attr(void)
{
	return container_of(leds_class->dev_groups[0]->attrs[0], struct device_attribute, attr);
}

void late_writer_set(struct led_classdev *cdev, enum led_brightness b)
{
	test_led_set(cdev, b);
	if ((cdev->flags & LED_UNREGISTERING) && !late_stores++) {
		late_store_result = led_trigger_store(cdev->dev, nullptr, "ktest-late", 10);
		late_brightness_result = brightness_attr()->store(cdev->dev, brightness_attr(), "7", 1);
	}
}

void trigger_write_during_unregister_is_refused(struct ktest *t)
{
	static struct test_led l;

	init_led(&l, "ktest:late");
	l.cdev.brightness_set = late_writer_set;
	KTEST_ASSERT(t, led_trigger_register(&late_trig) == 0);
	KTEST_ASSERT(t, led_classdev_register(nullptr, &l.cdev) == 0);
	KTEST_ASSERT(t, !strcmp(brightness_attr()->attr.name, "brightness"));
	late_stores = 0;
	led_classdev_unregister(&l.cdev);
	KTEST_EXPECT_EQ(t, late_stores, 1);
	KTEST_EXPECT_EQ(t, late_store_result, -ENODEV);
	KTEST_EXPECT_EQ(t, late_brightness_result, -ENODEV);
	KTEST_EXPECT_EQ(t, l.hw, 0);
	KTEST_EXPECT(t, l.cdev.trigger == nullptr);
	KTEST_EXPECT(t, list_empty(&late_trig.led_cdevs));
	/* Its class device is gone: unlink by hand what a late write left. */
	if (l.cdev.trigger) {
		list_del(&l.cdev.trig_list);
		l.cdev.trigger = nullptr;
	}
	led_trigger_unregister(&late_trig);
}

/* ------------------------------------------------------------ the LED bridge */

constinit int kbd_led_events;

int kbd_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	if (type == EV_LED)
		kbd_led_events++;
	return 0;
}

int match_name(struct device *dev, const void *data)
{
	return !strcmp(dev_name(dev), static_cast<const char *>(data));
}

struct led_classdev *find_led(const char *name)
{
	struct device *d = class_find_device(leds_class, nullptr, name, match_name);
	if (!d)
		return nullptr;
	auto *cdev = static_cast<struct led_classdev *>(dev_get_drvdata(d));
	put_device(d);
	return cdev;
}

void input_leds_bridge(struct ktest *t)
{
	struct input_dev *dev = input_allocate_device();
	KTEST_ASSERT(t, dev);
	dev->name = "ktest keyboard lights";
	dev->id.vendor = 0x7e59;
	dev->event = kbd_event;
	input_set_capability(dev, EV_LED, LED_NUML);
	input_set_capability(dev, EV_LED, LED_CAPSL);
	input_set_capability(dev, EV_LED, 0x0b); /* no name: no LED class device */
	KTEST_ASSERT(t, input_register_device(dev) == 0);

	char name[64];
	snprintf(name, sizeof(name), "%s::capslock", dev_name(&dev->dev));
	struct led_classdev *caps = find_led(name);
	snprintf(name, sizeof(name), "%s::numlock", dev_name(&dev->dev));
	struct led_classdev *num = find_led(name);
	KTEST_ASSERT(t, caps && num);
	KTEST_EXPECT_EQ(t, (int)caps->max_brightness, 1);
	KTEST_EXPECT_STREQ(t, caps->default_trigger, "kbd-capslock");
	KTEST_EXPECT_STREQ(t, num->default_trigger, "kbd-numlock");
	snprintf(name, sizeof(name), "%s::", dev_name(&dev->dev));
	KTEST_EXPECT(t, find_led(name) == nullptr);

	/* Setting the class device reaches the keyboard through the input core. */
	led_trigger_remove(caps);
	kbd_led_events = 0;
	led_set_brightness(caps, LED_FULL);
	KTEST_EXPECT(t, test_bit(LED_CAPSL, dev->led));
	KTEST_EXPECT_EQ(t, kbd_led_events, 1);

	/* Reading follows the input device's LED state. */
	input_event(dev, EV_LED, LED_NUML, 1);
	KTEST_EXPECT_EQ(t, led_update_brightness(num), 0);
	KTEST_EXPECT_EQ(t, (int)num->brightness, 1);
	input_event(dev, EV_LED, LED_NUML, 0);
	KTEST_EXPECT_EQ(t, led_update_brightness(num), 0);
	KTEST_EXPECT_EQ(t, (int)num->brightness, 0);

	/* The class devices go with the input device. */
	snprintf(name, sizeof(name), "%s::capslock", dev_name(&dev->dev));
	input_unregister_device(dev);
	KTEST_EXPECT(t, find_led(name) == nullptr);
}

} // namespace

KTEST_SUITE(leds, KTEST_CASE(names_and_brightness_limits), KTEST_CASE(software_blink_and_oneshot),
	    KTEST_CASE(suspend_darkens_and_resume_restores), KTEST_CASE(triggers_attach_and_drive),
	    KTEST_CASE(trigger_write_during_unregister_is_refused),
	    KTEST_CASE(input_leds_bridge));
