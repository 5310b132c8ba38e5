/* Shared between the LED class, core and triggers. */
#pragma once
#include <varno/leds.h>
#include <varno/rwsem.h>
#include <varno/device.h>

extern "C" {
extern struct rw_semaphore leds_list_lock;
extern struct list_head leds_list;
extern struct list_head trigger_list;
extern struct class_ *leds_class;

ssize_t led_trigger_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t led_trigger_store(struct device *dev, struct device_attribute *attr, const char *buf,
			  size_t count);
}

static inline int led_get_brightness(const struct led_classdev *led_cdev)
{
	return led_cdev->brightness;
}
