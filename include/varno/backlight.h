/*
 * Backlight devices: the class "backlight" through which drivers expose a
 * display's backlight. Each device follows the blanking of the frame
 * buffers that drive it and is suspended with the system.
 */
#pragma once
#include <varno/device.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/types.h>

struct fb_info;
struct backlight_device;

enum backlight_update_reason {
	BACKLIGHT_UPDATE_HOTKEY = 0,
	BACKLIGHT_UPDATE_SYSFS = 1,
};

enum backlight_type {
	BACKLIGHT_RAW = 1,
	BACKLIGHT_PLATFORM = 2,
	BACKLIGHT_FIRMWARE = 3,
	BACKLIGHT_TYPE_MAX = 4,
};

enum backlight_notification {
	BACKLIGHT_REGISTERED = 0,
	BACKLIGHT_UNREGISTERED = 1,
};

/* Bits of backlight_properties.state. */
#define BL_CORE_SUSPENDED	(1u << 0) /* the system is suspended */
#define BL_CORE_FBBLANK		(1u << 1) /* every frame buffer driving it is blanked */

/* Bits of backlight_ops.options. */
#define BL_CORE_SUSPENDRESUME	(1u << 0) /* the class handles suspend and resume */

#define FB_BACKLIGHT_MAX	32 /* frame-buffer indices tracked per device */

struct backlight_properties {
	int brightness;
	int max_brightness;
	int power;
	int fb_blank;
	enum backlight_type type;
	unsigned int state;
};

struct backlight_ops {
	unsigned int options;
	int (*update_status)(struct backlight_device *bd);
	int (*get_brightness)(struct backlight_device *bd);
	int (*check_fb)(struct backlight_device *bd, struct fb_info *info);
};

struct backlight_device {
	struct backlight_properties props;
	struct mutex update_lock;
	struct mutex ops_lock;
	const struct backlight_ops *ops;
	struct notifier_block fb_notif;
	struct list_head entry;
	struct device dev;
	bool fb_bl_on[FB_BACKLIGHT_MAX];
	int use_count;
};

static inline void *bl_get_data(struct backlight_device *bd)
{
	return dev_get_drvdata(&bd->dev);
}

#define to_backlight_device(obj) container_of(obj, struct backlight_device, dev)

extern "C" {

struct backlight_device *backlight_device_register(const char *name, struct device *parent,
						   void *devdata, const struct backlight_ops *ops,
						   const struct backlight_properties *props);
struct backlight_device *devm_backlight_device_register(struct device *dev, const char *name,
							struct device *parent, void *devdata,
							const struct backlight_ops *ops,
							const struct backlight_properties *props);
void backlight_device_unregister(struct backlight_device *bd);
void devm_backlight_device_unregister(struct device *dev, struct backlight_device *bd);
int backlight_device_set_brightness(struct backlight_device *bd, unsigned long brightness);
void backlight_force_update(struct backlight_device *bd, enum backlight_update_reason reason);
struct backlight_device *backlight_device_get_by_type(enum backlight_type type);
int backlight_register_notifier(struct notifier_block *nb);
int backlight_unregister_notifier(struct notifier_block *nb);

} // extern "C"
