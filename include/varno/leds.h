/*
 * LEDs: a driver describes one light by an led_classdev and registers it in
 * the class "leds" ("brightness", "max_brightness", "trigger"); triggers
 * (keyboard lock state, disk activity, panic) drive every LED attached to
 * them. Brightness setters that do not sleep may be called from any
 * context that may take a sleeping spinlock; a driver with only a sleeping
 * setter is reached through the system work queue.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rwsem.h>
#include <varno/rwlock.h>
#include <varno/timer.h>
#include <varno/workqueue.h>

struct device;
struct attribute_group;
struct led_trigger;

enum led_brightness {
	LED_OFF = 0,
	LED_HALF = 127,
	LED_FULL = 255,
};

/* led_classdev.flags: the low 16 bits are status, the high ones control. */
#define LED_SUSPENDED		(1 << 0)
#define LED_UNREGISTERING	(1 << 1)
#define LED_CORE_SUSPENDRESUME	(1 << 16)
#define LED_BLINK_SW		(1 << 17)
#define LED_BLINK_ONESHOT	(1 << 18)
#define LED_BLINK_ONESHOT_STOP	(1 << 19)
#define LED_BLINK_INVERT	(1 << 20)
#define LED_BLINK_BRIGHTNESS_CHANGE (1 << 21)
#define LED_BLINK_DISABLE	(1 << 22)
#define LED_SYSFS_DISABLE	(1 << 23)
#define LED_HW_PLUGGABLE	(1 << 25)
#define LED_PANIC_INDICATOR	(1 << 26)

struct led_classdev {
	const char *name;
	enum led_brightness brightness;
	enum led_brightness max_brightness;
	int flags;

	/* Must not sleep. */
	void (*brightness_set)(struct led_classdev *led_cdev, enum led_brightness brightness);
	/* May sleep; used only when brightness_set is absent. */
	int (*brightness_set_blocking)(struct led_classdev *led_cdev,
				       enum led_brightness brightness);
	/* Negative on error. */
	int (*brightness_get)(struct led_classdev *led_cdev);
	int (*blink_set)(struct led_classdev *led_cdev, unsigned long *delay_on,
			 unsigned long *delay_off);

	struct device *dev;
	const struct attribute_group **groups;

	struct list_head node; /* leds_list */
	const char *default_trigger;

	unsigned long blink_delay_on, blink_delay_off;
	struct timer_list blink_timer;
	int blink_brightness;
	void (*flash_resume)(struct led_classdev *led_cdev);

	struct work_struct set_brightness_work;
	int delayed_set_value;

	/* Trigger state: trigger changes hold trigger_lock for writing. */
	struct rw_semaphore trigger_lock;
	struct led_trigger *trigger;
	struct list_head trig_list;
	void *trigger_data;
	bool activated;

	struct mutex led_access; /* sysfs writers */
};

struct led_trigger {
	const char *name;
	void (*activate)(struct led_classdev *led_cdev);
	void (*deactivate)(struct led_classdev *led_cdev);

	rwlock_t leddev_list_lock;
	struct list_head led_cdevs;

	struct list_head next_trig; /* trigger_list */
};

extern "C" {

/* LED class and core. */
int led_classdev_register(struct device *parent, struct led_classdev *led_cdev);
int devm_led_classdev_register(struct device *parent, struct led_classdev *led_cdev);
void led_classdev_unregister(struct led_classdev *led_cdev);
void devm_led_classdev_unregister(struct device *parent, struct led_classdev *led_cdev);
void led_classdev_suspend(struct led_classdev *led_cdev);
void led_classdev_resume(struct led_classdev *led_cdev);

void led_set_brightness(struct led_classdev *led_cdev, enum led_brightness brightness);
void led_set_brightness_nosleep(struct led_classdev *led_cdev, enum led_brightness value);
void led_set_brightness_nopm(struct led_classdev *led_cdev, enum led_brightness value);
int led_set_brightness_sync(struct led_classdev *led_cdev, enum led_brightness value);
int led_update_brightness(struct led_classdev *led_cdev);
void led_blink_set(struct led_classdev *led_cdev, unsigned long *delay_on,
		   unsigned long *delay_off);
void led_blink_set_oneshot(struct led_classdev *led_cdev, unsigned long *delay_on,
			   unsigned long *delay_off, int invert);
void led_stop_software_blink(struct led_classdev *led_cdev);
void led_sysfs_disable(struct led_classdev *led_cdev);
void led_sysfs_enable(struct led_classdev *led_cdev);
void led_init_core(struct led_classdev *led_cdev);

/* Triggers. */
int led_trigger_register(struct led_trigger *trig);
void led_trigger_unregister(struct led_trigger *trig);
int devm_led_trigger_register(struct device *dev, struct led_trigger *trig);
void led_trigger_register_simple(const char *name, struct led_trigger **trig);
void led_trigger_unregister_simple(struct led_trigger *trig);
void led_trigger_set(struct led_classdev *led_cdev, struct led_trigger *trig);
void led_trigger_remove(struct led_classdev *led_cdev);
void led_trigger_set_default(struct led_classdev *led_cdev);
void led_trigger_event(struct led_trigger *trig, enum led_brightness brightness);
void led_trigger_blink(struct led_trigger *trig, unsigned long *delay_on,
		       unsigned long *delay_off);
void led_trigger_blink_oneshot(struct led_trigger *trig, unsigned long *delay_on,
			       unsigned long *delay_off, int invert);
void led_trigger_rename_static(const char *name, struct led_trigger *trig);

void ledtrig_disk_activity(void);
void ledtrig_mtd_activity(void);

} /* extern "C" */
