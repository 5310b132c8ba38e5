/*
 * Force feedback: the store of effects that programs upload to a device.
 * Each slot remembers the open file that owns it; the device's flush (a
 * file closing) erases that file's effects. Force-feedback events become
 * start, stop, gain and auto-centre requests to the driver.
 */
#include <varno/input.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

/* Whether file may touch effect slot id; without a file only ownership counts. */
int check_effect_access(struct ff_device *ff, int effect_id, struct file *file)
{
	// The range test comes first because it guards the array index. An empty slot gives -EINVAL,
	// like a bad id; a slot held by another file gives -EACCES.
	if (effect_id < 0 || effect_id >= ff->max_effects || !ff->effect_owners[effect_id])
		return -EINVAL;
	if (file && ff->effect_owners[effect_id] != file)
		return -EACCES;
	return 0;
}

// An update may change an effect's parameters but not its kind. Updating an emulated rumble still
// passes, because input_ff_upload converts the new effect first and the slot already holds the
// converted one.
bool check_effects_compatible(const struct ff_effect *e1, const struct ff_effect *e2)
{
	return e1->type == e2->type &&
	       (e1->type != FF_PERIODIC || e1->u.periodic.waveform == e2->u.periodic.waveform);
}

/* Emulates rumble with a periodic effect when the hardware has no rumble. */
int compat_effect(struct ff_device *ff, struct ff_effect *effect)
{
	switch (effect->type) {
	case FF_RUMBLE:
		// Looks at ff->ffbit, what the hardware does, not at dev->ffbit, where input_ff_create has
		// added the emulated rumble.
		if (!test_bit(FF_PERIODIC, ff->ffbit))
			return -EINVAL;
		/* Full strength whatever the rumble magnitudes. */
		effect->type = FF_PERIODIC;
		effect->u.periodic.waveform = FF_SINE;
		effect->u.periodic.period = 50;
		effect->u.periodic.magnitude = 0x7fff;
		effect->u.periodic.offset = 0;
		effect->u.periodic.phase = 0;
		effect->u.periodic.envelope.attack_length = 0;
		effect->u.periodic.envelope.attack_level = 0;
		effect->u.periodic.envelope.fade_length = 0;
		effect->u.periodic.envelope.fade_level = 0;
		return 0;
	default:
		/* The driver converts other kinds itself. */
		return 0;
	}
}

// Needs ff->mutex held, which keeps uploads and other erasures away from the slot while the driver
// works on it.
int erase_effect_locked(struct input_dev *dev, int effect_id, struct file *file)
{
	struct ff_device *ff = dev->ff;
	lockdep_assert_held(&ff->mutex);

	int error = check_effect_access(ff, effect_id, file);
	if (error)
		return error;

	{
		// Stopping the effect and clearing its owner under one lock leaves no gap in which a play
		// event could start it again.
		SpinLockIrq guard(dev->event_lock);
		ff->playback(dev, effect_id, 0);
		ff->effect_owners[effect_id] = nullptr;
	}

	// Called after the spinlock is dropped, so the driver may sleep here. If it fails, the owner
	// is put back and the slot stays in use.
	if (ff->erase) {
		error = ff->erase(dev, effect_id);
		if (error) {
			SpinLockIrq guard(dev->event_lock);
			ff->effect_owners[effect_id] = file;
			return error;
		}
	}
	return 0;
}

int flush_effects(struct input_dev *dev, struct file *file)
{
	struct ff_device *ff = dev->ff;

	dev_dbg(&dev->dev, "flushing now\n");

	// Results are ignored on purpose: empty slots return -EINVAL and those of other files -EACCES,
	// and neither may stop the sweep.
	MutexGuard guard(ff->mutex);
	for (int i = 0; i < ff->max_effects; i++)
		erase_effect_locked(dev, i, file);
	return 0;
}

} // namespace

extern "C" {

int input_ff_upload(struct input_dev *dev, struct ff_effect *effect, struct file *file)
{
	struct ff_device *ff = dev->ff;

	if (!test_bit(EV_FF, dev->evbit))
		return -ENOSYS;

	// The range test keeps the bit number inside the ffbit map. Rumble passes here when it can be
	// emulated, since dev->ffbit includes it.
	if (effect->type < FF_EFFECT_MIN || effect->type > FF_EFFECT_MAX ||
	    !test_bit(effect->type, dev->ffbit)) {
		dev_dbg(&dev->dev, "invalid or not supported effect type in upload\n");
		return -EINVAL;
	}

	if (effect->type == FF_PERIODIC &&
	    (effect->u.periodic.waveform < FF_WAVEFORM_MIN ||
	     effect->u.periodic.waveform > FF_WAVEFORM_MAX ||
	     !test_bit(effect->u.periodic.waveform, dev->ffbit))) {
		dev_dbg(&dev->dev, "invalid or not supported wave form in upload\n");
		return -EINVAL;
	}

	// Rewrites the caller's own structure, so the driver, the stored copy and the caller see the
	// periodic effect.
	if (!test_bit(effect->type, ff->ffbit)) {
		int ret = compat_effect(ff, effect);
		if (ret)
			return ret;
	}

	MutexGuard guard(ff->mutex);

	struct ff_effect *old;
	int id;
	// An id of -1 asks for a new slot and gets the lowest free one, written back so the caller
	// learns it. The mutex keeps the slot free until its owner is recorded below.
	if (effect->id == -1) {
		for (id = 0; id < ff->max_effects; id++)
			if (!ff->effect_owners[id])
				break;
		if (id >= ff->max_effects)
			return -ENOSPC;
		effect->id = (s16)id;
		old = nullptr;
	} else {
		id = effect->id;
		int ret = check_effect_access(ff, id, file);
		if (ret)
			return ret;
		old = &ff->effects[id];
		if (!check_effects_compatible(effect, old))
			return -EINVAL;
	}

	// old is nullptr for a new effect and the stored one for an update. On failure neither the
	// stored effect nor its owner has changed.
	int ret = ff->upload(dev, effect, old);
	if (ret)
		return ret;

	// The event path reads owners under event_lock and not the mutex, so the effect and its owner
	// are published under it.
	SpinLockIrq lock(dev->event_lock);
	ff->effects[id] = *effect;
	ff->effect_owners[id] = file;
	return 0;
}
EXPORT_SYMBOL_GPL(input_ff_upload);

int input_ff_erase(struct input_dev *dev, int effect_id, struct file *file)
{
	struct ff_device *ff = dev->ff;

	if (!test_bit(EV_FF, dev->evbit))
		return -ENOSYS;

	MutexGuard guard(ff->mutex);
	return erase_effect_locked(dev, effect_id, file);
}
EXPORT_SYMBOL_GPL(input_ff_erase);

// The input core calls this with event_lock held, so it must not sleep and cannot take ff->mutex.
// Requests that fail a check are dropped and still return 0.
int input_ff_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	struct ff_device *ff = dev->ff;

	if (type != EV_FF)
		return 0;

	switch (code) {
	case FF_GAIN:
		if (test_bit(FF_GAIN, dev->ffbit) && value >= 0 && value <= 0xffff)
			ff->set_gain(dev, (u16)value);
		break;
	case FF_AUTOCENTER:
		if (test_bit(FF_AUTOCENTER, dev->ffbit) && value >= 0 && value <= 0xffff)
			ff->set_autocenter(dev, (u16)value);
		break;
	default:
		// Ownership by a particular file is not checked here, only that the slot is in use. A
		// value of 0 stops the effect.
		if (check_effect_access(ff, (int)code, nullptr) == 0)
			ff->playback(dev, (int)code, value);
		break;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(input_ff_event);

int input_ff_create(struct input_dev *dev, unsigned int max_effects)
{
	if (!max_effects) {
		dev_err(&dev->dev, "cannot allocate device without any effects\n");
		return -EINVAL;
	}
	if (max_effects > FF_MAX_EFFECTS) {
		dev_err(&dev->dev, "cannot allocate more than FF_MAX_EFFECTS effects\n");
		return -EINVAL;
	}

	// One zeroed block holds the structure and the owner array behind it, so each slot starts out
	// free.
	size_t size = sizeof(struct ff_device) + max_effects * sizeof(struct file *);
	auto *ff = static_cast<struct ff_device *>(kzalloc(size, GFP_KERNEL));
	if (!ff)
		return -ENOMEM;

	ff->effects = static_cast<struct ff_effect *>(
		kcalloc(max_effects, sizeof(struct ff_effect), GFP_KERNEL));
	if (!ff->effects) {
		kfree(ff);
		return -ENOMEM;
	}

	ff->max_effects = (int)max_effects;
	mutex_init(&ff->mutex);

	// The driver's callbacks are still null at this point; the caller has to fill in upload and
	// playback before effects are used.
	dev->ff = ff;
	dev->flush = flush_effects;
	dev->event = input_ff_event;
	__set_bit(EV_FF, dev->evbit);

	/* What the hardware does; rumble is emulated with periodic effects. */
	bitmap_copy(ff->ffbit, dev->ffbit, FF_CNT);
	// Must follow the copy: with the order reversed, ff->ffbit would claim native rumble and
	// compat_effect would not be called.
	if (test_bit(FF_PERIODIC, ff->ffbit))
		__set_bit(FF_RUMBLE, dev->ffbit);
	return 0;
}
EXPORT_SYMBOL_GPL(input_ff_create);

void input_ff_destroy(struct input_dev *dev)
{
	struct ff_device *ff = dev->ff;

	// With the bit cleared, later uploads and erasures return -ENOSYS before they look at dev->ff.
	__clear_bit(EV_FF, dev->evbit);
	if (ff) {
		// The driver's hook runs while ff is still whole. private_ is freed here, so the hook must
		// not free it and leave the pointer set.
		if (ff->destroy)
			ff->destroy(ff);
		kfree(ff->private_);
		kfree(ff->effects);
		kfree(ff);
		dev->ff = nullptr;
	}
}
EXPORT_SYMBOL_GPL(input_ff_destroy);

} // extern "C"
