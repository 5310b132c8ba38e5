/*
 * LED triggers: named sources of LED activity (keyboard lock state, disk
 * activity, a panic) that drive every LED attached to them. An LED has at
 * most one trigger, chosen through its "trigger" file, its default
 * trigger, or the panic notifier.
 *
 * Lock order: triggers_list_lock or leds_list_lock (never both) -> the
 * LED's trigger_lock -> the trigger's leddev_list_lock.
 */
#include "leds.h"
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/workqueue.h>

extern "C" {
/* Registered triggers in registration order (the panic path reads it without a lock). */
constinit LIST_HEAD(trigger_list);
}

namespace {

// Guards trigger_list and the names of the triggers on it. A reader that looks up a trigger keeps
// the lock until the LED is attached, so led_trigger_unregister cannot take the trigger away in
// between.
DECLARE_RWSEM(triggers_list_lock);

void devm_led_trigger_release(struct device *dev, void *res)
{
	led_trigger_unregister(*static_cast<struct led_trigger **>(res));
}

} // namespace

extern "C" {

ssize_t led_trigger_store(struct device *dev, struct device_attribute *attr, const char *buf,
			  size_t count)
{
	auto *led_cdev = static_cast<struct led_classdev *>(dev_get_drvdata(dev));

	MutexGuard guard(led_cdev->led_access);

	/* An LED going away takes no new trigger. */
	if (led_cdev->flags & LED_UNREGISTERING)
		return -ENODEV;
	if (led_cdev->flags & LED_SYSFS_DISABLE)
		return -EBUSY;

	// sysfs_streq ignores a trailing newline, so the output of a plain echo matches.
	if (sysfs_streq(buf, "none")) {
		led_trigger_remove(led_cdev);
		return (ssize_t)count;
	}

	down_read(&triggers_list_lock);
	struct led_trigger *trig;
	list_for_each_entry(trig, &trigger_list, next_trig) {
		if (sysfs_streq(buf, trig->name)) {
			down_write(&led_cdev->trigger_lock);
			// The old trigger is detached inside this call. Choosing the trigger that is already
			// active therefore detaches and activates it again.
			led_trigger_set(led_cdev, trig);
			up_write(&led_cdev->trigger_lock);
			up_read(&triggers_list_lock);
			return (ssize_t)count;
		}
	}
	up_read(&triggers_list_lock);
	return -EINVAL;
}

ssize_t led_trigger_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	auto *led_cdev = static_cast<struct led_classdev *>(dev_get_drvdata(dev));
	int len = 0;

	down_read(&triggers_list_lock);
	down_read(&led_cdev->trigger_lock);

	// The active entry stands in brackets: "none [disk] panic", or "[none] disk panic" without a
	// trigger. scnprintf returns the bytes it really stored, so len stays below PAGE_SIZE and a
	// list that is too long is cut off.
	len += scnprintf(buf + len, PAGE_SIZE - (size_t)len,
			 led_cdev->trigger ? "none " : "[none] ");

	struct led_trigger *trig;
	list_for_each_entry(trig, &trigger_list, next_trig)
		len += scnprintf(buf + len, PAGE_SIZE - (size_t)len,
				 led_cdev->trigger == trig ? "[%s] " : "%s ", trig->name);

	up_read(&led_cdev->trigger_lock);
	up_read(&triggers_list_lock);

	len += scnprintf(buf + len, PAGE_SIZE - (size_t)len, "\n");
	return len;
}

// Detaches the present trigger, attaches trig unless it is null, and reports the change to user
// space. The caller holds trigger_lock for writing and must be able to sleep.
void led_trigger_set(struct led_classdev *led_cdev, struct led_trigger *trig)
{
	/* Nothing to detach and nothing to attach. */
	if (!led_cdev->trigger && !trig)
		return;

	// If this allocation fails, the switch still takes place and just the uevent is left out.
	char *event = kasprintf(GFP_KERNEL, "TRIGGER=%s", trig ? trig->name : "none");

	if (led_cdev->trigger) {
		struct led_trigger *old = led_cdev->trigger;
		{
			unsigned long flags;
			// Events can be raised from interrupts and take this lock for reading; with interrupts
			// on, a handler on this CPU could spin forever against the writer it interrupted. Once
			// off the list, the LED gets no further events from the old trigger.
			write_lock_irqsave(&old->leddev_list_lock, flags);
			list_del(&led_cdev->trig_list);
			write_unlock_irqrestore(&old->leddev_list_lock, flags);
		}
		// The old trigger may have left a queued brightness change and a software blink behind;
		// both are cancelled before its deactivate callback runs.
		cancel_work_sync(&led_cdev->set_brightness_work);
		led_stop_software_blink(led_cdev);
		if (old->deactivate)
			old->deactivate(led_cdev);
		// Cleared after deactivate, so that the callback can still read led_cdev->trigger.
		led_cdev->trigger = nullptr;
		led_set_brightness(led_cdev, LED_OFF);
	}

	if (trig) {
		{
			unsigned long flags;
			write_lock_irqsave(&trig->leddev_list_lock, flags);
			list_add_tail(&led_cdev->trig_list, &trig->led_cdevs);
			write_unlock_irqrestore(&trig->leddev_list_lock, flags);
		}
		// Set before activate, so the callback finds the LED linked and pointing to its trigger.
		led_cdev->trigger = trig;
		if (trig->activate)
			trig->activate(led_cdev);
	}

	if (event) {
		char *envp[] = { event, nullptr };
		if (kobject_uevent_env(&led_cdev->dev->kobj, KOBJ_CHANGE, envp))
			dev_err(led_cdev->dev, "%s: Error sending uevent\n", __func__);
		kfree(event);
	}
}
EXPORT_SYMBOL_GPL(led_trigger_set);

// Takes trigger_lock itself. Code that already holds it calls led_trigger_set with null instead,
// as a second down_write would deadlock.
void led_trigger_remove(struct led_classdev *led_cdev)
{
	down_write(&led_cdev->trigger_lock);
	led_trigger_set(led_cdev, nullptr);
	up_write(&led_cdev->trigger_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_remove);

void led_trigger_set_default(struct led_classdev *led_cdev)
{
	if (!led_cdev->default_trigger)
		return;

	// If no trigger has this name yet, the LED stays without one. It is already on leds_list by
	// this time, so led_trigger_register finds it when the trigger arrives.
	down_read(&triggers_list_lock);
	down_write(&led_cdev->trigger_lock);
	struct led_trigger *trig;
	list_for_each_entry(trig, &trigger_list, next_trig)
		if (!strcmp(led_cdev->default_trigger, trig->name))
			led_trigger_set(led_cdev, trig);
	up_write(&led_cdev->trigger_lock);
	up_read(&triggers_list_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_set_default);

void led_trigger_rename_static(const char *name, struct led_trigger *trig)
{
	/* The name buffer is the trigger's own and must not be the source. */
	BUG_ON(name == trig->name);

	down_write(&triggers_list_lock);
	// The buffer behind trig->name must be writable and have room for the new name and its
	// terminator. The write lock keeps list walkers from comparing a half-written name.
	strcpy(const_cast<char *>(trig->name), name);
	up_write(&triggers_list_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_rename_static);

int led_trigger_register(struct led_trigger *trig)
{
	// The lock and the list must be ready first, because LEDs may attach as soon as the trigger is
	// on trigger_list.
	rwlock_init(&trig->leddev_list_lock);
	INIT_LIST_HEAD(&trig->led_cdevs);

	down_write(&triggers_list_lock);
	struct led_trigger *t;
	list_for_each_entry(t, &trigger_list, next_trig) {
		if (!strcmp(t->name, trig->name)) {
			up_write(&triggers_list_lock);
			return -EEXIST;
		}
	}
	list_add_tail(&trig->next_trig, &trigger_list);
	// Dropped before leds_list_lock is taken, since the two are not held together. The trigger is
	// listed by now, so an LED that registers in between can find it by itself.
	up_write(&triggers_list_lock);

	/* LEDs waiting for this trigger by name get it now. */
	down_read(&leds_list_lock);
	struct led_classdev *led_cdev;
	list_for_each_entry(led_cdev, &leds_list, node) {
		down_write(&led_cdev->trigger_lock);
		// An LED that already has a trigger, perhaps chosen through its file, keeps it.
		if (!led_cdev->trigger && led_cdev->default_trigger &&
		    !strcmp(led_cdev->default_trigger, trig->name))
			led_trigger_set(led_cdev, trig);
		up_write(&led_cdev->trigger_lock);
	}
	up_read(&leds_list_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(led_trigger_register);

void led_trigger_unregister(struct led_trigger *trig)
{
	bool registered = false;

	down_write(&triggers_list_lock);
	struct led_trigger *t;
	// Looks for the address instead of testing next_trig, which a failed registration leaves
	// uninitialised.
	list_for_each_entry(t, &trigger_list, next_trig) {
		if (t == trig) {
			registered = true;
			break;
		}
	}
	/* Never registered, or its registration failed. */
	if (registered)
		list_del_init(&trig->next_trig);
	up_write(&triggers_list_lock);
	if (!registered)
		return;

	// Off trigger_list, the trigger can no longer be looked up. The LEDs still using it are
	// detached here, which also asks for them to go dark, before the caller may free it.
	down_read(&leds_list_lock);
	struct led_classdev *led_cdev;
	list_for_each_entry(led_cdev, &leds_list, node) {
		down_write(&led_cdev->trigger_lock);
		if (led_cdev->trigger == trig)
			led_trigger_set(led_cdev, nullptr);
		up_write(&led_cdev->trigger_lock);
	}
	up_read(&leds_list_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_unregister);

int devm_led_trigger_register(struct device *dev, struct led_trigger *trig)
{
	auto **dr = static_cast<struct led_trigger **>(
		devres_alloc(devm_led_trigger_release, sizeof(struct led_trigger *), GFP_KERNEL));
	if (!dr)
		return -ENOMEM;

	*dr = trig;
	int rc = led_trigger_register(trig);
	// devres_free drops the entry without running the release function, so a trigger that failed
	// to register is not unregistered later.
	if (rc)
		devres_free(dr);
	else
		devres_add(dev, dr);
	return rc;
}
EXPORT_SYMBOL_GPL(devm_led_trigger_register);

void led_trigger_event(struct led_trigger *trig, enum led_brightness brightness)
{
	// led_trigger_register_simple leaves a null pointer behind when it fails, so its users can
	// raise events without a check of their own.
	if (!trig)
		return;

	unsigned long flags;
	// Events may run side by side under the read lock, while an LED cannot leave the list during
	// the walk.
	read_lock_irqsave(&trig->leddev_list_lock, flags);
	struct led_classdev *led_cdev;
	list_for_each_entry(led_cdev, &trig->led_cdevs, trig_list)
		led_set_brightness(led_cdev, brightness);
	read_unlock_irqrestore(&trig->leddev_list_lock, flags);
}
EXPORT_SYMBOL_GPL(led_trigger_event);

} // extern "C"

namespace {

void led_trigger_blink_setup(struct led_trigger *trig, unsigned long *delay_on,
			     unsigned long *delay_off, bool oneshot, int invert)
{
	if (!trig)
		return;

	unsigned long flags;
	read_lock_irqsave(&trig->leddev_list_lock, flags);
	struct led_classdev *led_cdev;
	// The LEDs share the two delay variables, so a value written for one is what the next
	// receives. With 0 and 0, the first LED to fall back to software blinking writes 500 and 500,
	// and those after it are asked for that.
	list_for_each_entry(led_cdev, &trig->led_cdevs, trig_list) {
		if (oneshot)
			led_blink_set_oneshot(led_cdev, delay_on, delay_off, invert);
		else
			led_blink_set(led_cdev, delay_on, delay_off);
	}
	read_unlock_irqrestore(&trig->leddev_list_lock, flags);
}

} // namespace

extern "C" {

void led_trigger_blink(struct led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off)
{
	led_trigger_blink_setup(trig, delay_on, delay_off, false, 0);
}
EXPORT_SYMBOL_GPL(led_trigger_blink);

void led_trigger_blink_oneshot(struct led_trigger *trig, unsigned long *delay_on,
			       unsigned long *delay_off, int invert)
{
	led_trigger_blink_setup(trig, delay_on, delay_off, true, invert);
}
EXPORT_SYMBOL_GPL(led_trigger_blink_oneshot);

void led_trigger_register_simple(const char *name, struct led_trigger **tp)
{
	auto *trig = static_cast<struct led_trigger *>(kzalloc(sizeof(struct led_trigger), GFP_KERNEL));

	if (trig) {
		// Just the pointer is kept, so the string must outlive the trigger. kzalloc leaves
		// activate and deactivate null, and led_trigger_set skips null callbacks.
		trig->name = name;
		int err = led_trigger_register(trig);
		if (err < 0) {
			kfree(trig);
			trig = nullptr;
			pr_warn("LED trigger %s failed to register (%d)\n", name, err);
		}
	} else {
		pr_warn("LED trigger %s failed to register (no memory)\n", name);
	}
	*tp = trig;
}
EXPORT_SYMBOL_GPL(led_trigger_register_simple);

void led_trigger_unregister_simple(struct led_trigger *trig)
{
	// Unregistering detaches the LEDs first, so those on leds_list no longer point to the memory
	// when it is freed. A null trig is a no-op, as kfree accepts null.
	if (trig)
		led_trigger_unregister(trig);
	kfree(trig);
}
EXPORT_SYMBOL_GPL(led_trigger_unregister_simple);

} // extern "C"
