/*
 * The backlight class: every registered backlight is a class device under
 * /sys/class/backlight with "bl_power", "brightness", "actual_brightness",
 * "max_brightness" and "type". A backlight follows the blanking of the
 * frame buffers that drive it and sleeps with the system when its driver
 * asks; brightness changes are announced by uevent.
 */
#include <varno/backlight.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>

extern "C" {
// Stays null until backlight_class_init has run, and goes back to null when class_create fails, so
// no error pointer remains here. backlight_device_register puts it into each new device, so the
// class has to exist before the first registration.
constinit struct class_ *backlight_class;
}

namespace {

LIST_HEAD(backlight_dev_list);
// Guards the links of backlight_dev_list and walks over them, not the devices' own fields. It is
// released before the notifier chain is called, so a callback may look up a device by type without
// deadlocking.
DEFINE_MUTEX(backlight_dev_list_mutex);
BLOCKING_NOTIFIER_HEAD(backlight_notifier);

// Indexed by props.type and printed by type_show. Slot 0 has no name, so backlight_device_register
// replaces a type of 0 or less, or one from BACKLIGHT_TYPE_MAX up, with BACKLIGHT_RAW.
constexpr const char *backlight_types[] = {
	[0] = nullptr,
	[BACKLIGHT_RAW] = "raw",
	[BACKLIGHT_PLATFORM] = "platform",
	[BACKLIGHT_FIRMWARE] = "firmware",
};

// Hands the current props to the driver, so callers change props first and then call this. They
// hold ops_lock at that point, which fixes the order as ops_lock, then update_lock; taking them
// the other way round could deadlock.
void backlight_update_status(struct backlight_device *bd)
{
	MutexGuard guard(bd->update_lock);
	if (bd->ops && bd->ops->update_status)
		bd->ops->update_status(bd);
}

void backlight_generate_event(struct backlight_device *bd, enum backlight_update_reason reason)
{
	char src_hotkey[] = "SOURCE=hotkey";
	char src_sysfs[] = "SOURCE=sysfs";
	char src_unknown[] = "SOURCE=unknown";
	char *envp[2];

	switch (reason) {
	case BACKLIGHT_UPDATE_SYSFS:
		envp[0] = src_sysfs;
		break;
	case BACKLIGHT_UPDATE_HOTKEY:
		envp[0] = src_hotkey;
		break;
	default:
		envp[0] = src_unknown;
		break;
	}
	envp[1] = nullptr;
	kobject_uevent_env(&bd->dev.kobj, KOBJ_CHANGE, envp);
	sysfs_notify(&bd->dev.kobj, nullptr, "actual_brightness");
}

/* The frame-buffer notifier: a backlight is on while any frame buffer driving it is unblanked. */
int fb_notifier_callback(struct notifier_block *self, unsigned long event, void *data)
{
	if (event != FB_NOTIFY_BLANK && event != FB_NOTIFY_CONBLANK)
		return 0;

	auto *bd = container_of(self, struct backlight_device, fb_notif);
	auto *evdata = static_cast<struct fb_event *>(data);
	struct fb_info *info = evdata->info;
	int node = info->node;
	int fb_blank = *static_cast<int *>(evdata->data);

	if (node < 0 || node >= FB_BACKLIGHT_MAX)
		return 0;

	// ops_lock keeps backlight_device_unregister from clearing ops in the middle of the callback.
	// A null ops means that registration is not finished or that the device is going away. With
	// check_fb a driver turns down frame buffers that it does not light.
	MutexGuard guard(bd->ops_lock);
	if (!bd->ops || (bd->ops->check_fb && !bd->ops->check_fb(bd, info)))
		return 0;

	// Only a change of state counts, so a repeated unblank does not raise use_count twice. With
	// frame buffers 0 and 1 both on, use_count is 2; blanking 0 leaves 1 and the light on,
	// blanking 1 as well gives 0 and sets BL_CORE_FBBLANK.
	if (fb_blank == FB_BLANK_UNBLANK && !bd->fb_bl_on[node]) {
		bd->fb_bl_on[node] = true;
		if (!bd->use_count++) {
			bd->props.state &= ~BL_CORE_FBBLANK;
			bd->props.fb_blank = FB_BLANK_UNBLANK;
			backlight_update_status(bd);
		}
	} else if (fb_blank != FB_BLANK_UNBLANK && bd->fb_bl_on[node]) {
		bd->fb_bl_on[node] = false;
		if (!--bd->use_count) {
			bd->props.state |= BL_CORE_FBBLANK;
			bd->props.fb_blank = fb_blank;
			backlight_update_status(bd);
		}
	}
	return 0;
}

int backlight_register_fb(struct backlight_device *bd)
{
	bd->fb_notif.notifier_call = fb_notifier_callback;
	return fb_register_client(&bd->fb_notif);
}

void backlight_unregister_fb(struct backlight_device *bd)
{
	fb_unregister_client(&bd->fb_notif);
}

ssize_t bl_power_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	auto *bd = to_backlight_device(dev);
	return sprintf(buf, "%d\n", bd->props.power);
}

ssize_t bl_power_store(struct device *dev, struct device_attribute *attr, const char *buf,
		       size_t count)
{
	auto *bd = to_backlight_device(dev);
	unsigned long power;

	int rc = kstrtoul(buf, 0, &power);
	if (rc)
		return rc;

	MutexGuard guard(bd->ops_lock);
	if (!bd->ops)
		return -ENXIO;
	pr_debug("backlight: set power to %lu\n", power);
	if (bd->props.power != (int)power) {
		bd->props.power = (int)power;
		backlight_update_status(bd);
	}
	return (ssize_t)count;
}

ssize_t brightness_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	auto *bd = to_backlight_device(dev);
	return sprintf(buf, "%d\n", bd->props.brightness);
}

ssize_t brightness_store(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t count)
{
	auto *bd = to_backlight_device(dev);
	unsigned long brightness;

	int rc = kstrtoul(buf, 0, &brightness);
	if (rc)
		return rc;

	rc = backlight_device_set_brightness(bd, brightness);
	return rc ? rc : (ssize_t)count;
}

ssize_t type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	auto *bd = to_backlight_device(dev);
	return sprintf(buf, "%s\n", backlight_types[bd->props.type]);
}

ssize_t max_brightness_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	auto *bd = to_backlight_device(dev);
	return sprintf(buf, "%d\n", bd->props.max_brightness);
}

// Asks the driver when it can read the level back, and otherwise prints the last requested value,
// also after unregistering has cleared ops. ops_lock is held over the call so that ops cannot be
// cleared while the driver runs.
ssize_t actual_brightness_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	auto *bd = to_backlight_device(dev);
	int rc;

	MutexGuard guard(bd->ops_lock);
	if (bd->ops && bd->ops->get_brightness)
		rc = sprintf(buf, "%d\n", bd->ops->get_brightness(bd));
	else
		rc = sprintf(buf, "%d\n", bd->props.brightness);
	return rc;
}

DEVICE_ATTR_RW(bl_power);
DEVICE_ATTR_RW(brightness);
DEVICE_ATTR_RO(actual_brightness);
DEVICE_ATTR_RO(max_brightness);
DEVICE_ATTR_RO(type);

constinit struct attribute *bl_device_attrs[] = {
	&dev_attr_bl_power.attr,
	&dev_attr_brightness.attr,
	&dev_attr_actual_brightness.attr,
	&dev_attr_max_brightness.attr,
	&dev_attr_type.attr,
	nullptr,
};

constinit const struct attribute_group bl_device_group = {
	.attrs = bl_device_attrs,
};

constinit const struct attribute_group *bl_device_groups[] = {
	&bl_device_group,
	nullptr,
};

int backlight_suspend(struct device *dev)
{
	auto *bd = to_backlight_device(dev);

	MutexGuard guard(bd->ops_lock);
	// Only drivers that set BL_CORE_SUSPENDRESUME take part. The state bit is set before the
	// update so that the driver finds it in props.
	if (bd->ops && (bd->ops->options & BL_CORE_SUSPENDRESUME)) {
		bd->props.state |= BL_CORE_SUSPENDED;
		backlight_update_status(bd);
	}
	return 0;
}

int backlight_resume(struct device *dev)
{
	auto *bd = to_backlight_device(dev);

	MutexGuard guard(bd->ops_lock);
	if (bd->ops && (bd->ops->options & BL_CORE_SUSPENDRESUME)) {
		bd->props.state &= ~BL_CORE_SUSPENDED;
		backlight_update_status(bd);
	}
	return 0;
}

constinit const struct dev_pm_ops backlight_class_dev_pm_ops = {
	.suspend = backlight_suspend,
	.resume = backlight_resume,
	.freeze = backlight_suspend,
	.thaw = backlight_resume,
	.poweroff = backlight_suspend,
	.restore = backlight_resume,
};

// Runs when the last reference to the device is dropped, and only here is the memory freed. Once
// device_register has been called, an error path must therefore drop the reference and not call
// kfree itself.
void bl_device_release(struct device *dev)
{
	kfree(to_backlight_device(dev));
}

void devm_backlight_device_release(struct device *dev, void *res)
{
	backlight_device_unregister(*static_cast<struct backlight_device **>(res));
}

int devm_backlight_device_match(struct device *dev, void *res, void *data)
{
	auto **r = static_cast<struct backlight_device **>(res);
	return *r == data;
}

} // namespace

extern "C" {

// Reads the level back from the driver into props, for changes that did not come through this
// class, such as a hotkey. Without get_brightness the stored value stays, and the event goes out
// all the same, after ops_lock is released.
void backlight_force_update(struct backlight_device *bd, enum backlight_update_reason reason)
{
	{
		MutexGuard guard(bd->ops_lock);
		if (bd->ops && bd->ops->get_brightness)
			bd->props.brightness = bd->ops->get_brightness(bd);
	}
	backlight_generate_event(bd, reason);
}
EXPORT_SYMBOL(backlight_force_update);

int backlight_device_set_brightness(struct backlight_device *bd, unsigned long brightness)
{
	int rc = -ENXIO;

	{
		MutexGuard guard(bd->ops_lock);
		if (bd->ops) {
			// The limit itself is allowed: with max_brightness 100, a request for 100 is set and
			// 101 gives -EINVAL. The test is made on the unsigned long, before the narrowing cast
			// to int.
			if (brightness > (unsigned int)bd->props.max_brightness) {
				rc = -EINVAL;
			} else {
				pr_debug("backlight: set brightness to %lu\n", brightness);
				bd->props.brightness = (int)brightness;
				backlight_update_status(bd);
				rc = 0;
			}
		}
	}
	backlight_generate_event(bd, BACKLIGHT_UPDATE_SYSFS);
	return rc;
}
EXPORT_SYMBOL(backlight_device_set_brightness);

struct backlight_device *backlight_device_register(const char *name, struct device *parent,
						   void *devdata, const struct backlight_ops *ops,
						   const struct backlight_properties *props)
{
	pr_debug("backlight: backlight_device_register: name=%s\n", name);

	auto *new_bd = static_cast<struct backlight_device *>(
		kzalloc(sizeof(struct backlight_device), GFP_KERNEL));
	if (!new_bd)
		return static_cast<struct backlight_device *>(ERR_PTR(-ENOMEM));

	mutex_init(&new_bd->update_lock);
	mutex_init(&new_bd->ops_lock);

	new_bd->dev.class_ = backlight_class;
	new_bd->dev.parent = parent;
	new_bd->dev.release = bl_device_release;
	dev_set_name(&new_bd->dev, "%s", name);
	dev_set_drvdata(&new_bd->dev, devdata);

	if (props) {
		new_bd->props = *props;
		if (props->type <= 0 || props->type >= BACKLIGHT_TYPE_MAX) {
			WARN(1, "%s: invalid backlight type", name);
			new_bd->props.type = BACKLIGHT_RAW;
		}
	} else {
		new_bd->props.type = BACKLIGHT_RAW;
	}

	int rc = device_register(&new_bd->dev);
	if (rc) {
		// A failed device_register still leaves the caller with a reference, so the object goes
		// away through put_device and bl_device_release.
		put_device(&new_bd->dev);
		return static_cast<struct backlight_device *>(ERR_PTR(rc));
	}

	rc = backlight_register_fb(new_bd);
	if (rc) {
		device_unregister(&new_bd->dev);
		return static_cast<struct backlight_device *>(ERR_PTR(rc));
	}

	// Set last. The sysfs files and the frame-buffer callback can already be reached by now, and a
	// null ops keeps them from calling the driver before setup is complete.
	new_bd->ops = ops;

	mutex_lock(&backlight_dev_list_mutex);
	list_add(&new_bd->entry, &backlight_dev_list);
	mutex_unlock(&backlight_dev_list_mutex);

	blocking_notifier_call_chain(&backlight_notifier, BACKLIGHT_REGISTERED, new_bd);
	return new_bd;
}
EXPORT_SYMBOL(backlight_device_register);

// The first match wins, and list_add puts new devices at the head, so this is the one registered
// last. No reference is taken for the caller, who has to make sure that the device stays
// registered while it is used.
struct backlight_device *backlight_device_get_by_type(enum backlight_type type)
{
	struct backlight_device *found = nullptr;
	struct backlight_device *bd;

	MutexGuard guard(backlight_dev_list_mutex);
	list_for_each_entry(bd, &backlight_dev_list, entry) {
		if (bd->props.type == type) {
			found = bd;
			break;
		}
	}
	return found;
}
EXPORT_SYMBOL(backlight_device_get_by_type);

void backlight_device_unregister(struct backlight_device *bd)
{
	if (!bd)
		return;

	// The device leaves the list first so that no lookup finds it, and listeners are told next.
	// Clearing ops under ops_lock waits for a handler in progress and makes later ones skip the
	// driver; device_unregister comes last because it may free bd.
	mutex_lock(&backlight_dev_list_mutex);
	list_del(&bd->entry);
	mutex_unlock(&backlight_dev_list_mutex);

	blocking_notifier_call_chain(&backlight_notifier, BACKLIGHT_UNREGISTERED, bd);

	mutex_lock(&bd->ops_lock);
	bd->ops = nullptr;
	mutex_unlock(&bd->ops_lock);

	backlight_unregister_fb(bd);
	device_unregister(&bd->dev);
}
EXPORT_SYMBOL(backlight_device_unregister);

int backlight_register_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&backlight_notifier, nb);
}
EXPORT_SYMBOL(backlight_register_notifier);

int backlight_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&backlight_notifier, nb);
}
EXPORT_SYMBOL(backlight_unregister_notifier);

struct backlight_device *devm_backlight_device_register(struct device *dev, const char *name,
							struct device *parent, void *devdata,
							const struct backlight_ops *ops,
							const struct backlight_properties *props)
{
	// The devres entry is allocated before the backlight, so nothing is left that can fail once
	// registration has succeeded.
	auto **ptr = static_cast<struct backlight_device **>(
		devres_alloc(devm_backlight_device_release, sizeof(struct backlight_device *), GFP_KERNEL));
	if (!ptr)
		return static_cast<struct backlight_device *>(ERR_PTR(-ENOMEM));

	struct backlight_device *backlight =
		backlight_device_register(name, parent, devdata, ops, props);
	if (!IS_ERR(backlight)) {
		*ptr = backlight;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return backlight;
}
EXPORT_SYMBOL(devm_backlight_device_register);

void devm_backlight_device_unregister(struct device *dev, struct backlight_device *bd)
{
	// devres_release finds the entry through the match function and runs
	// devm_backlight_device_release, which does the unregistering. It returns an error when dev
	// holds no entry for bd, and that raises the warning.
	int rc = devres_release(dev, devm_backlight_device_release, devm_backlight_device_match, bd);
	WARN_ON(rc);
}
EXPORT_SYMBOL(devm_backlight_device_unregister);

} // extern "C"

namespace {

int __init backlight_class_init(void)
{
	backlight_class = class_create(nullptr, "backlight");
	if (IS_ERR(backlight_class)) {
		long err = PTR_ERR(backlight_class);
		pr_warn("backlight: Unable to create backlight class; errno = %ld\n", err);
		backlight_class = nullptr;
		return (int)err;
	}
	backlight_class->dev_groups = bl_device_groups;
	backlight_class->pm = &backlight_class_dev_pm_ops;
	return 0;
}

} // namespace

postcore_initcall(backlight_class_init);
