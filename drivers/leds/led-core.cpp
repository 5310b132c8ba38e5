/*
 * LED core: the brightness paths (direct for drivers whose setter does not
 * sleep, through the system work queue for the others), software blinking
 * on a timer when the hardware cannot blink, and one-shot blinks.
 */
#include "leds.h"
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/timer.h>
#include <varno/workqueue.h>

extern "C" {
// Turns brightness and blink requests into calls of the driver's setters. led_set_brightness
// diverts a request while a software blink runs; otherwise the value is clamped, stored in
// led_cdev->brightness, and sent to brightness_set directly or through set_brightness_work for a
// setter that may sleep. A software blink is a timer that rearms itself and flips the LED over the
// same path, steered by the two delays and the LED_BLINK flags. led_init_core has to run before
// the timer or the work item is used.
DECLARE_RWSEM(leds_list_lock);
constinit LIST_HEAD(leds_list);
}

namespace {

void led_apply_brightness(struct led_classdev *led_cdev, enum led_brightness value)
{
	led_set_brightness_nosleep(led_cdev, value);
}

void led_timer_function(unsigned long data)
{
	auto *led_cdev = reinterpret_cast<struct led_classdev *>(data);

	// A zero delay means there is no blink to continue, so the LED goes dark and the timer is not
	// armed again.
	if (!led_cdev->blink_delay_on || !led_cdev->blink_delay_off) {
		led_apply_brightness(led_cdev, LED_OFF);
		led_cdev->flags &= ~LED_BLINK_SW;
		return;
	}

	// Set by the tick that started the last phase. For a dark LED with delays 100 and 200 and no
	// invert: on for 100 ms, then off with the stop flag set, and 200 ms later the blink ends
	// here.
	if (led_cdev->flags & LED_BLINK_ONESHOT_STOP) {
		led_cdev->flags &= ~(LED_BLINK_ONESHOT_STOP | LED_BLINK_SW);
		return;
	}

	int brightness = led_get_brightness(led_cdev);
	unsigned long delay;
	if (!brightness) {
		/* Time to switch the LED on. */
		brightness = led_cdev->blink_brightness;
		delay = led_cdev->blink_delay_on;
	} else {
		/* Keep the on-phase brightness unless a new one arrived meanwhile. */
		if (led_cdev->flags & LED_BLINK_BRIGHTNESS_CHANGE)
			led_cdev->flags &= ~LED_BLINK_BRIGHTNESS_CHANGE;
		else
			led_cdev->blink_brightness = brightness;
		brightness = LED_OFF;
		delay = led_cdev->blink_delay_off;
	}

	led_apply_brightness(led_cdev, (enum led_brightness)brightness);

	/* A one-shot ends when the phase just started expires. */
	if (led_cdev->flags & LED_BLINK_ONESHOT) {
		// Inverted, the lit phase comes last and the LED rests on; otherwise the dark phase comes
		// last.
		if (led_cdev->flags & LED_BLINK_INVERT) {
			if (brightness)
				led_cdev->flags |= LED_BLINK_ONESHOT_STOP;
		} else if (!brightness) {
			led_cdev->flags |= LED_BLINK_ONESHOT_STOP;
		}
	}

	mod_timer(&led_cdev->blink_timer, jiffies + msecs_to_jiffies((unsigned int)delay));
}

void set_brightness_delayed(struct work_struct *ws)
{
	struct led_classdev *led_cdev = container_of(ws, struct led_classdev, set_brightness_work);
	int ret = 0;

	// led_set_brightness raised this flag without storing a value, so off is filled in here.
	// Unlike some callers of led_set_brightness, a work item can wait for the timer callback to
	// finish.
	if (led_cdev->flags & LED_BLINK_DISABLE) {
		led_cdev->delayed_set_value = LED_OFF;
		led_stop_software_blink(led_cdev);
		led_cdev->flags &= ~LED_BLINK_DISABLE;
	}

	auto value = (enum led_brightness)led_cdev->delayed_set_value;
	if (led_cdev->brightness_set)
		led_cdev->brightness_set(led_cdev, value);
	else if (led_cdev->brightness_set_blocking)
		ret = led_cdev->brightness_set_blocking(led_cdev, value);
	else
		ret = -ENOTSUPP;

	/* An unplugged LED that is going away may fail quietly. */
	if (ret < 0 &&
	    !(ret == -ENODEV && (led_cdev->flags & LED_UNREGISTERING) &&
	      (led_cdev->flags & LED_HW_PLUGGABLE)))
		dev_err(led_cdev->dev, "Setting an LED's brightness failed (%d)\n", ret);
}

void led_set_software_blink(struct led_classdev *led_cdev, unsigned long delay_on,
			    unsigned long delay_off)
{
	// A lit LED blinks at its present brightness. A dark one reuses the last blink brightness, or
	// the maximum if there is none.
	int current_brightness = led_get_brightness(led_cdev);
	if (current_brightness)
		led_cdev->blink_brightness = current_brightness;
	if (!led_cdev->blink_brightness)
		led_cdev->blink_brightness = led_cdev->max_brightness;

	led_cdev->blink_delay_on = delay_on;
	led_cdev->blink_delay_off = delay_off;

	/* Never on: just off. */
	if (!delay_on) {
		led_set_brightness_nosleep(led_cdev, LED_OFF);
		return;
	}
	/* Never off: just on. */
	if (!delay_off) {
		led_set_brightness_nosleep(led_cdev, (enum led_brightness)led_cdev->blink_brightness);
		return;
	}

	led_cdev->flags |= LED_BLINK_SW;
	// The first flip comes about one tick from now; after that the timer function sets the length
	// of each phase.
	mod_timer(&led_cdev->blink_timer, jiffies + 1);
}

void led_blink_setup(struct led_classdev *led_cdev, unsigned long *delay_on,
		     unsigned long *delay_off)
{
	// A one-shot skips the hardware, because its stop and invert flags are handled by the timer
	// function. A result of 0 from blink_set means the hardware does the blinking.
	if (!(led_cdev->flags & LED_BLINK_ONESHOT) && led_cdev->blink_set &&
	    !led_cdev->blink_set(led_cdev, delay_on, delay_off))
		return;

	/* 1 Hz when no timing is given. */
	if (!*delay_on && !*delay_off)
		*delay_on = *delay_off = 500;

	// The default of 500 ms on and 500 ms off was written through the pointers, so the caller sees
	// the timing in use.
	led_set_software_blink(led_cdev, *delay_on, *delay_off);
}

} // namespace

extern "C" {

void led_init_core(struct led_classdev *led_cdev)
{
	INIT_WORK(&led_cdev->set_brightness_work, set_brightness_delayed);
	setup_timer(&led_cdev->blink_timer, led_timer_function,
		    reinterpret_cast<unsigned long>(led_cdev));
}
EXPORT_SYMBOL_GPL(led_init_core);

void led_blink_set(struct led_classdev *led_cdev, unsigned long *delay_on,
		   unsigned long *delay_off)
{
	// Waits for a running callback, which could otherwise set LED_BLINK_ONESHOT_STOP again after
	// the next line has cleared it.
	del_timer_sync(&led_cdev->blink_timer);
	led_cdev->flags &= ~(LED_BLINK_ONESHOT | LED_BLINK_ONESHOT_STOP);
	led_blink_setup(led_cdev, delay_on, delay_off);
}
EXPORT_SYMBOL_GPL(led_blink_set);

void led_blink_set_oneshot(struct led_classdev *led_cdev, unsigned long *delay_on,
			   unsigned long *delay_off, int invert)
{
	/* A one-shot requested while one runs is dropped. */
	if ((led_cdev->flags & LED_BLINK_ONESHOT) && timer_pending(&led_cdev->blink_timer))
		return;

	// This flag outlives the blink; the pending timer is what tells a running one-shot from a
	// finished one.
	led_cdev->flags |= LED_BLINK_ONESHOT;
	led_cdev->flags &= ~LED_BLINK_ONESHOT_STOP;
	if (invert)
		led_cdev->flags |= LED_BLINK_INVERT;
	else
		led_cdev->flags &= ~LED_BLINK_INVERT;

	led_blink_setup(led_cdev, delay_on, delay_off);
}
EXPORT_SYMBOL_GPL(led_blink_set_oneshot);

// Waits for a running timer callback, so it must not be called from that callback. The zeroed
// delays also tell led_set_brightness_sync that no blink is in progress.
void led_stop_software_blink(struct led_classdev *led_cdev)
{
	del_timer_sync(&led_cdev->blink_timer);
	led_cdev->blink_delay_on = 0;
	led_cdev->blink_delay_off = 0;
	led_cdev->flags &= ~LED_BLINK_SW;
}
EXPORT_SYMBOL_GPL(led_stop_software_blink);

void led_set_brightness(struct led_classdev *led_cdev, enum led_brightness brightness)
{
	if (led_cdev->flags & LED_BLINK_SW) {
		if (!brightness) {
			/* Stopping the blink needs a synchronous timer deletion: the work item does it. */
			led_cdev->flags |= LED_BLINK_DISABLE;
			schedule_work(&led_cdev->set_brightness_work);
		} else {
			// The new value waits for the next lit phase. The flag keeps the timer function from
			// overwriting it with the brightness of the phase that is ending.
			led_cdev->flags |= LED_BLINK_BRIGHTNESS_CHANGE;
			led_cdev->blink_brightness = brightness;
		}
		return;
	}

	led_set_brightness_nosleep(led_cdev, brightness);
}
EXPORT_SYMBOL_GPL(led_set_brightness);

// Ignores LED_SUSPENDED and does not update led_cdev->brightness, which lets suspend darken the
// LED without losing its value. No clamping happens here, so value must already be within
// max_brightness.
void led_set_brightness_nopm(struct led_classdev *led_cdev, enum led_brightness value)
{
	if (led_cdev->brightness_set) {
		led_cdev->brightness_set(led_cdev, value);
		return;
	}

	/* A setter that may sleep runs on the system work queue. */
	led_cdev->delayed_set_value = value;
	// Requests share one slot until the work runs: 10 followed by 20 may reach the driver as just
	// 20.
	schedule_work(&led_cdev->set_brightness_work);
}
EXPORT_SYMBOL_GPL(led_set_brightness_nopm);

void led_set_brightness_nosleep(struct led_classdev *led_cdev, enum led_brightness value)
{
	// Stored even during suspend, so that resume shows the newest request. With a maximum of 255,
	// a request for 300 becomes 255.
	led_cdev->brightness = (enum led_brightness)min((unsigned int)value,
							(unsigned int)led_cdev->max_brightness);

	if (led_cdev->flags & LED_SUSPENDED)
		return;

	led_set_brightness_nopm(led_cdev, led_cdev->brightness);
}
EXPORT_SYMBOL_GPL(led_set_brightness_nosleep);

// For callers that can sleep and want the driver's result. A blink would overwrite the value,
// hence -EBUSY. Without a blocking setter the result is -ENOTSUPP, although the stored brightness
// has changed by then.
int led_set_brightness_sync(struct led_classdev *led_cdev, enum led_brightness value)
{
	if (led_cdev->blink_delay_on || led_cdev->blink_delay_off)
		return -EBUSY;

	led_cdev->brightness = (enum led_brightness)min((unsigned int)value,
							(unsigned int)led_cdev->max_brightness);

	if (led_cdev->flags & LED_SUSPENDED)
		return 0;

	if (led_cdev->brightness_set_blocking)
		return led_cdev->brightness_set_blocking(led_cdev, led_cdev->brightness);
	return -ENOTSUPP;
}
EXPORT_SYMBOL_GPL(led_set_brightness_sync);

int led_update_brightness(struct led_classdev *led_cdev)
{
	if (led_cdev->brightness_get) {
		int ret = led_cdev->brightness_get(led_cdev);
		// A failed read keeps the last known brightness. Without a getter the stored value stands
		// and the result is 0.
		if (ret < 0)
			return ret;
		led_cdev->brightness = (enum led_brightness)ret;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(led_update_brightness);

void led_sysfs_disable(struct led_classdev *led_cdev)
{
	// The brightness and trigger files then refuse writes with -EBUSY; in-kernel calls such as
	// led_set_brightness do not look at this flag.
	led_cdev->flags |= LED_SYSFS_DISABLE;
}
EXPORT_SYMBOL_GPL(led_sysfs_disable);

void led_sysfs_enable(struct led_classdev *led_cdev)
{
	led_cdev->flags &= ~LED_SYSFS_DISABLE;
}
EXPORT_SYMBOL_GPL(led_sysfs_enable);

} // extern "C"
