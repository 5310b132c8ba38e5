/*
 * State an input device keeps besides its event stream: the scancode-to-
 * keycode table a driver may expose for remapping, the release of keys
 * still down when a device goes away, sleeps or is reset, and the
 * re-sending of LED, sound and repeat state to the hardware after a resume
 * or a reset. Everything here runs under the device's event_lock, so it
 * never interleaves with events, the repeat timer or another remap.
 */
#include "input_internal.h"
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/pm.h>
#include <varno/string.h>

namespace {

unsigned int input_fetch_keycode(const struct input_dev *dev, unsigned int index)
{
	switch (dev->keycodesize) {
	case 1:
		return static_cast<const u8 *>(dev->keycode)[index];
	case 2:
		return static_cast<const u16 *>(dev->keycode)[index];
	default:
		return static_cast<const u32 *>(dev->keycode)[index];
	}
}

/* The table index a keymap request names, or a negative error. */
int input_keymap_index(const struct input_dev *dev, const struct input_keymap_entry *ke,
		       unsigned int *index)
{
	if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
		*index = ke->index;
	} else {
		int error = input_scancode_to_scalar(ke, index);
		if (error)
			return error;
	}
	return *index >= dev->keycodemax ? -EINVAL : 0;
}

} // namespace

extern "C" {

int input_scancode_to_scalar(const struct input_keymap_entry *ke, unsigned int *scancode)
{
	switch (ke->len) {
	case 1:
		*scancode = ke->scancode[0];
		break;
	case 2: {
		u16 v;
		memcpy(&v, ke->scancode, sizeof(v));
		*scancode = v;
		break;
	}
	case 4: {
		u32 v;
		memcpy(&v, ke->scancode, sizeof(v));
		*scancode = v;
		break;
	}
	default:
		return -EINVAL;
	}
	return 0;
}
EXPORT_SYMBOL(input_scancode_to_scalar);

int input_default_getkeycode(struct input_dev *dev, struct input_keymap_entry *ke)
{
	if (!dev->keycodesize)
		return -EINVAL;

	unsigned int index;
	int error = input_keymap_index(dev, ke, &index);
	if (error)
		return error;

	ke->keycode = input_fetch_keycode(dev, index);
	ke->index = (u16)index;
	ke->len = sizeof(index);
	memcpy(ke->scancode, &index, sizeof(index));
	return 0;
}
EXPORT_SYMBOL(input_default_getkeycode);

int input_default_setkeycode(struct input_dev *dev, const struct input_keymap_entry *ke,
			     unsigned int *old_keycode)
{
	if (!dev->keycodesize)
		return -EINVAL;

	unsigned int index;
	int error = input_keymap_index(dev, ke, &index);
	if (error)
		return error;

	if (dev->keycodesize < sizeof(ke->keycode) &&
	    (ke->keycode >> (dev->keycodesize * 8)))
		return -EINVAL;

	switch (dev->keycodesize) {
	case 1: {
		u8 *k = static_cast<u8 *>(dev->keycode);
		*old_keycode = k[index];
		k[index] = (u8)ke->keycode;
		break;
	}
	case 2: {
		u16 *k = static_cast<u16 *>(dev->keycode);
		*old_keycode = k[index];
		k[index] = (u16)ke->keycode;
		break;
	}
	default: {
		u32 *k = static_cast<u32 *>(dev->keycode);
		*old_keycode = k[index];
		k[index] = ke->keycode;
		break;
	}
	}

	if (*old_keycode <= KEY_MAX) {
		__clear_bit(*old_keycode, dev->keybit);
		for (unsigned int i = 0; i < dev->keycodemax; i++) {
			if (input_fetch_keycode(dev, i) == *old_keycode) {
				__set_bit(*old_keycode, dev->keybit);
				break;
			}
		}
	}
	if (ke->keycode <= KEY_MAX)
		__set_bit(ke->keycode, dev->keybit);
	return 0;
}
EXPORT_SYMBOL(input_default_setkeycode);

int input_get_keycode(struct input_dev *dev, struct input_keymap_entry *ke)
{
	SpinLockIrqSave guard(dev->event_lock);
	return dev->getkeycode(dev, ke);
}
EXPORT_SYMBOL(input_get_keycode);

int input_set_keycode(struct input_dev *dev, const struct input_keymap_entry *ke)
{
	if (ke->keycode > KEY_MAX)
		return -EINVAL;

	SpinLockIrqSave guard(dev->event_lock);

	unsigned int old_keycode = 0;
	int retval = dev->setkeycode(dev, ke, &old_keycode);
	if (retval)
		return retval;

	__clear_bit(KEY_RESERVED, dev->keybit);

	/* A pressed key whose code is gone gets its release, so it does not stay stuck. */
	if (old_keycode > KEY_MAX) {
		dev_warn(&dev->dev, "%s: got too big old keycode %#x\n", __func__, old_keycode);
	} else if (test_bit(EV_KEY, dev->evbit) && !test_bit(old_keycode, dev->keybit) &&
		   __test_and_clear_bit(old_keycode, dev->key)) {
		struct input_value vals[] = {
			{ EV_KEY, (u16)old_keycode, 0 },
			{ EV_SYN, SYN_REPORT, 1 },
		};
		input_pass_values(dev, vals, 2);
	}
	return retval;
}
EXPORT_SYMBOL(input_set_keycode);

void input_dev_release_keys(struct input_dev *dev)
{
	lockdep_assert_held(&dev->event_lock);
	if (!test_bit(EV_KEY, dev->evbit))
		return;

	bool need_sync = false;
	unsigned int code;
	for_each_set_bit(code, dev->key, KEY_CNT) {
		struct input_value v = { EV_KEY, (u16)code, 0 };
		input_pass_values(dev, &v, 1);
		need_sync = true;
	}
	if (need_sync) {
		struct input_value v = { EV_SYN, SYN_REPORT, 1 };
		input_pass_values(dev, &v, 1);
	}
	bitmap_zero(dev->key, KEY_CNT);
}

void input_dev_toggle(struct input_dev *dev, bool activate)
{
	lockdep_assert_held(&dev->event_lock);
	if (!dev->event)
		return;

	struct {
		unsigned int type;
		const unsigned long *bits;
		const unsigned long *state;
		unsigned int count;
	} const outputs[] = {
		{ EV_LED, dev->ledbit, dev->led, LED_CNT },
		{ EV_SND, dev->sndbit, dev->snd, SND_CNT },
	};
	for (const auto &o : outputs) {
		if (!test_bit(o.type, dev->evbit))
			continue;
		unsigned int code;
		for_each_set_bit(code, o.bits, o.count) {
			bool on = test_bit(code, o.state);
			if (activate)
				dev->event(dev, o.type, code, on);
			else if (on)
				dev->event(dev, o.type, code, 0);
		}
	}

	if (activate && test_bit(EV_REP, dev->evbit)) {
		dev->event(dev, EV_REP, REP_PERIOD, dev->rep[REP_PERIOD]);
		dev->event(dev, EV_REP, REP_DELAY, dev->rep[REP_DELAY]);
	}
}

void input_reset_device(struct input_dev *dev)
{
	MutexGuard guard(dev->mutex);
	SpinLockIrqSave lock(dev->event_lock);

	input_dev_toggle(dev, true);
	input_dev_release_keys(dev);
}
EXPORT_SYMBOL(input_reset_device);

} // extern "C"

namespace {

int input_dev_suspend(struct device *dev)
{
	struct input_dev *input = to_input_dev(dev);
	SpinLockIrq guard(input->event_lock);
	/* Keys still down would be stuck after the sleep. */
	input_dev_release_keys(input);
	input_dev_toggle(input, false);
	return 0;
}

int input_dev_resume(struct device *dev)
{
	struct input_dev *input = to_input_dev(dev);
	SpinLockIrq guard(input->event_lock);
	input_dev_toggle(input, true);
	return 0;
}

int input_dev_freeze(struct device *dev)
{
	struct input_dev *input = to_input_dev(dev);
	SpinLockIrq guard(input->event_lock);
	input_dev_release_keys(input);
	return 0;
}

int input_dev_poweroff(struct device *dev)
{
	struct input_dev *input = to_input_dev(dev);
	SpinLockIrq guard(input->event_lock);
	input_dev_toggle(input, false);
	return 0;
}

} // namespace

extern "C" constinit const struct dev_pm_ops input_dev_pm_ops = {
	.suspend = input_dev_suspend,
	.resume = input_dev_resume,
	.freeze = input_dev_freeze,
	.poweroff = input_dev_poweroff,
	.restore = input_dev_resume,
};
