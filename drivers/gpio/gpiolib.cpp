/*
 * The GPIO core: registered chips in one global number space (0..511,
 * dynamic bases taken from the top down), one descriptor per line,
 * requests and releases, and the level and direction operations of the
 * lines a consumer holds. A removed chip's device stays (its numbers
 * reserved) while references remain; operations on its lines then report
 * "backing chip is gone" and do nothing.
 *
 * Not here yet: pin ranges and the ACPI services.
 */
#include "gpiolib.h"
#include <varno/bitmap.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/debugfs.h>
#include <varno/device/bus.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/pinctrl/consumer.h>
#include <varno/pinctrl/pinctrl.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/trace_events_gpio.h>

// Everything hangs off one list of devices kept sorted by number and guarded by gpio_lock. Adding
// a chip finds or checks its number window, links the device and fills its descriptors, then
// publishes it at once or leaves that to the core initcall. Consumer calls first pass through a
// validity check, then apply line polarity, then reach the chip's callbacks, with open-drain and
// open-source handled in between. Atomic flag bits on each descriptor carry the shared state, and
// reference counts on the device decide when the descriptors may be freed. The debugfs listing
// walks the same list, pinning one device at a time.
DEFINE_TRACE(gpio_value);
DEFINE_TRACE(gpio_direction);

/* Guards each line's request bit and consumer label (gpiolib.h). */
DEFINE_SPINLOCK(gpio_lock);

namespace {

// Sorted by base with no overlapping ranges; the window search and the insertion rely on both. A
// removed chip's device stays linked until gpiodevice_release unlinks it, so walkers have to
// expect a null chip.
LIST_HEAD(gpio_devices);
// Hands out the N of "gpiochipN"; the same number becomes the character device's minor.
DEFINE_IDA(gpio_ida);
// Stays false until the bus and the device number region exist. Chips added before that are only
// listed, and gpiolib_dev_init publishes them later.
bool gpiolib_initialized;
dev_t gpio_devt;
constexpr unsigned int GPIO_DEV_MAX = 256;

struct bus_type gpio_bus_type = {
	.name = "gpio",
};

/* The checks every consumer operation starts with: NULL is an absent optional line. */
enum class Check { ok, none, error };

// The order of the tests matters: null and error pointers must be ruled out before desc->gdev is
// read, and gdev before its chip. *ret becomes the caller's return value: 0 for an absent line or
// a removed chip, a negative errno for a malformed descriptor.
Check validate(const struct gpio_desc *desc, const char *func, int *ret)
{
	*ret = 0;
	if (!desc)
		return Check::none;
	if (IS_ERR(desc)) {
		pr_warn("%s: invalid GPIO (errorpointer)\n", func);
		*ret = (int)PTR_ERR(desc);
		return Check::error;
	}
	if (!desc->gdev) {
		pr_warn("%s: invalid GPIO (no device)\n", func);
		*ret = -EINVAL;
		return Check::error;
	}
	if (!desc->gdev->chip) {
		dev_warn(&desc->gdev->dev, "%s: backing chip is gone\n", func);
		return Check::none;
	}
	return Check::ok;
}

// Returns from the function that uses it unless the line is usable. An absent line or a removed
// chip makes that function return 0, so a getter reports low and a setter of direction reports
// success.
#define VALIDATE_DESC(desc)                                                                        \
	do {                                                                                       \
		int __ret;                                                                         \
		if (validate(desc, __func__, &__ret) != Check::ok)                                 \
			return __ret;                                                              \
	} while (0)

// The same early return for void functions; the error code is dropped, leaving the log message as
// the sole sign.
#define VALIDATE_DESC_VOID(desc)                                                                   \
	do {                                                                                       \
		int __ret;                                                                         \
		if (validate(desc, __func__, &__ret) != Check::ok)                                 \
			return;                                                                    \
	} while (0)

// Computes the global number through desc->gdev, so the descriptor must already belong to a
// device. A line without a label prints as "?".
#define gpiod_msg(level, desc, fmt, ...)                                                           \
	printk(level "gpio-%d (%s): " fmt, desc_to_gpio(desc), (desc)->label ?: "?", ##__VA_ARGS__)

// Tests just the first number of a range; the end of the range is not looked at here.
bool gpio_is_valid_base(int base)
{
	return base >= 0 && base < ARCH_NR_GPIOS;
}

/* The highest free window of ngpio numbers, below 512 or below a registered chip. */
int gpiochip_find_base(int ngpio)
{
	// Call with gpio_lock held and keep it until the device is listed, or another chip could take
	// the window found here.
	struct gpio_device *gdev;
	int base = ARCH_NR_GPIOS - ngpio;

	// Walks from the highest base down, sliding the window below each chip it touches. For 32
	// lines the window starts at 480; a chip at 496..511 overlaps it, so base becomes 496 - 32 =
	// 464; a next chip at 400..431 ends at or below 464, and the walk stops with 464.
	list_for_each_entry_reverse(gdev, &gpio_devices, list) {
		/* A chip fixed above the window (past 511 too) leaves it alone. */
		if (gdev->base >= base + ngpio)
			continue;
		if (gdev->base + gdev->ngpio <= base)
			break;
		base = gdev->base - ngpio;
	}
	// With no room left, or more than 512 lines asked for, base has gone negative, which becomes
	// -ENOSPC.
	if (gpio_is_valid_base(base))
		pr_debug("%s: found new base at %d\n", __func__, base);
	else {
		pr_err("%s: cannot find free range\n", __func__);
		base = -ENOSPC;
	}
	return base;
}

/* Keeps the list sorted by base; a range overlapping a registered one is refused. */
int gpiodev_add_to_list(struct gpio_device *gdev)
{
	// Call with gpio_lock held. The two ends of the list are tried first, then the gaps between
	// neighbours. With 0..31 and 64..95 registered, 32..63 fits the gap exactly, while 48..79 fits
	// nowhere and gets -EBUSY.
	struct gpio_device *prev, *next;

	if (list_empty(&gpio_devices)) {
		list_add_tail(&gdev->list, &gpio_devices);
		return 0;
	}
	next = list_first_entry(&gpio_devices, struct gpio_device, list);
	if (gdev->base + gdev->ngpio <= next->base) {
		list_add(&gdev->list, &gpio_devices);
		return 0;
	}
	prev = list_last_entry(&gpio_devices, struct gpio_device, list);
	if (prev->base + prev->ngpio <= gdev->base) {
		list_add_tail(&gdev->list, &gpio_devices);
		return 0;
	}
	list_for_each_entry_safe(prev, next, &gpio_devices, list) {
		// At the last device, next is computed from the list head and is no real device, so its
		// base must not be read.
		if (&next->list == &gpio_devices)
			break;
		if (prev->base + prev->ngpio <= gdev->base && gdev->base + gdev->ngpio <= next->base) {
			list_add(&gdev->list, &prev->list);
			return 0;
		}
	}
	dev_err(&gdev->dev, "GPIO integer space overlap, cannot add chip\n");
	return -EBUSY;
}

// Takes gpio_lock itself, so it must not be called with the lock held. If several lines share a
// name, the one with the lowest number is returned, without a reference on its device.
struct gpio_desc *gpio_name_to_desc(const char *name)
{
	struct gpio_device *gdev;
	unsigned long flags;

	spin_lock_irqsave(&gpio_lock, flags);
	list_for_each_entry(gdev, &gpio_devices, list) {
		for (int i = 0; i != gdev->ngpio; ++i) {
			struct gpio_desc *desc = &gdev->descs[i];
			if (desc->name && !strcmp(desc->name, name)) {
				spin_unlock_irqrestore(&gpio_lock, flags);
				return desc;
			}
		}
	}
	spin_unlock_irqrestore(&gpio_lock, flags);
	return nullptr;
}

// Collisions are a warning, not an error: the names are set regardless. The search runs in a pass
// of its own before any name is stored, so the new chip's lines cannot match themselves. The
// strings are not copied, so they must outlive the descriptors' use of them.
void gpiochip_set_desc_names(struct gpio_chip *gc)
{
	struct gpio_device *gdev = gc->gpiodev;
	for (int i = 0; i != gc->ngpio; ++i)
		if (gc->names[i] && gpio_name_to_desc(gc->names[i]))
			dev_warn(&gdev->dev, "Detected name collision for GPIO name '%s'\n", gc->names[i]);
	for (int i = 0; i != gc->ngpio; ++i)
		gdev->descs[i].name = gc->names[i];
}

// Runs when the last reference goes. The device is unlinked under the lock before its memory is
// freed, so that a walk of the list cannot step onto freed descriptors.
void gpiodevice_release(struct device *dev)
{
	struct gpio_device *gdev = container_of(dev, struct gpio_device, dev);
	unsigned long flags;

	spin_lock_irqsave(&gpio_lock, flags);
	list_del(&gdev->list);
	spin_unlock_irqrestore(&gpio_lock, flags);
	ida_simple_remove(&gpio_ida, (unsigned int)gdev->id);
	// Pairs with kstrdup_const, which may have returned the caller's constant string instead of a
	// copy.
	kfree_const(gdev->label);
	kfree(gdev->descs);
	kfree(gdev);
}

/* A device whose registration failed: nothing but the record to free. */
void gpiodevice_free(struct device *dev)
{
	kfree(container_of(dev, struct gpio_device, dev));
}

// Publishes a listed device as character device, device model entry and sysfs entry, undoing the
// earlier steps in reverse when a later one fails. The device stays on the list either way; taking
// it off is up to the caller.
int gpiochip_setup_dev(struct gpio_device *gdev)
{
	cdev_init(&gdev->chrdev, &gpio_fileops);
	gdev->chrdev.owner = THIS_MODULE;
	// Makes the character device hold a reference on the GPIO device, so an open file keeps the
	// gdev that contains the cdev in memory.
	gdev->chrdev.kobj.parent = &gdev->dev.kobj;
	gdev->dev.devt = MKDEV(MAJOR(gpio_devt), gdev->id);
	int status = cdev_add(&gdev->chrdev, gdev->dev.devt, 1);
	if (status < 0)
		dev_warn(&gdev->dev, "(%s): failed to add char device %d:%d\n", gdev->chip->label ?: "generic",
			 MAJOR(gpio_devt), gdev->id);
	else
		dev_dbg(&gdev->dev, "(%s): added GPIO chardev (%d:%d)\n", gdev->chip->label ?: "generic",
			MAJOR(gpio_devt), gdev->id);
	status = device_add(&gdev->dev);
	if (status) {
		cdev_del(&gdev->chrdev);
		return status;
	}
	status = gpiochip_sysfs_register(gdev);
	if (status) {
		device_del(&gdev->dev);
		cdev_del(&gdev->chrdev);
		return status;
	}
	// Set once nothing can fail any more. On the failure paths release is still unset, and
	// gpiochip_add_data or gpiochip_remove fills it in before dropping its reference.
	gdev->dev.release = gpiodevice_release;
	pr_debug("%s: registered GPIOs %d to %d on device: %s (%s)\n", __func__, gdev->base,
		 gdev->base + gdev->ngpio - 1, dev_name(&gdev->dev), gdev->chip->label ?: "generic");
	return 0;
}

/* The line's direction flag refreshed from the chip; @own marks a line the chip requests for itself. */
int __gpiod_request(struct gpio_desc *desc, const char *label, bool own)
{
	// The chip is used without a check, so the caller must have made sure that it is still there.
	struct gpio_chip *chip = desc->gdev->chip;
	unsigned long flags;
	int status;

	spin_lock_irqsave(&gpio_lock, flags);
	// Claims the line atomically; of two requests racing for it, the second gets -EBUSY. The bit
	// stays set while the lock is dropped below, which keeps others out during the chip's
	// callback.
	if (test_and_set_bit(DESC_REQUESTED, &desc->flags)) {
		spin_unlock_irqrestore(&gpio_lock, flags);
		return -EBUSY;
	}
	if (own)
		set_bit(DESC_OWN_LINE, &desc->flags);
	// The label must not stay null: __gpiod_free takes a null label to mean that the line is
	// already being released, and would then release nothing.
	desc->label = label ? label : "?";
	status = 0;
	if (chip->request) {
		// The callback may sleep or take its own locks, so it must not run under a spinlock with
		// interrupts off.
		spin_unlock_irqrestore(&gpio_lock, flags);
		status = chip->request(chip, (unsigned)gpio_chip_hwgpio(desc));
		spin_lock_irqsave(&gpio_lock, flags);
		if (status < 0) {
			// Undoes the whole claim under the lock, so the next request finds the line as it was
			// before.
			desc->label = nullptr;
			clear_bit(DESC_OWN_LINE, &desc->flags);
			clear_bit(DESC_REQUESTED, &desc->flags);
			spin_unlock_irqrestore(&gpio_lock, flags);
			return status;
		}
	}
	if (chip->get_direction) {
		spin_unlock_irqrestore(&gpio_lock, flags);
		// Done without the lock for the same reason as the request callback. Its result is
		// ignored: a chip that cannot tell the direction does not fail the request.
		gpiod_get_direction(desc);
		spin_lock_irqsave(&gpio_lock, flags);
	}
	spin_unlock_irqrestore(&gpio_lock, flags);
	return status;
}

// Returns true just for the call that really released the line; gpiod_free uses that to drop the
// module and device references exactly once.
bool __gpiod_free(struct gpio_desc *desc)
{
	bool ret = false;
	unsigned long flags;

	// Comes before the lock is taken, while the line is still requested and has its label.
	gpiod_unexport(desc);
	spin_lock_irqsave(&gpio_lock, flags);
	struct gpio_chip *chip = desc->gdev->chip;
	/*
	 * A line of a removed chip is released too (without the chip's free):
	 * its holder's references are what keep the removed chip's device.
	 * The label goes first: it claims the release, so that a second free
	 * arriving while the chip's free runs (the lock dropped) finds the
	 * line on its way out and drops nothing.
	 */
	if (test_bit(DESC_REQUESTED, &desc->flags) && desc->label) {
		desc->label = nullptr;
		if (chip && chip->free) {
			spin_unlock_irqrestore(&gpio_lock, flags);
			chip->free(chip, (unsigned)gpio_chip_hwgpio(desc));
			spin_lock_irqsave(&gpio_lock, flags);
		}
		// DESC_REQUESTED has stayed set through the chip's free, so no new request could start
		// meanwhile. The polarity, drive mode and ownership bits go in the same locked section, so
		// the next holder does not inherit them.
		clear_bit(DESC_ACTIVE_LOW, &desc->flags);
		clear_bit(DESC_REQUESTED, &desc->flags);
		clear_bit(DESC_OPEN_DRAIN, &desc->flags);
		clear_bit(DESC_OPEN_SOURCE, &desc->flags);
		clear_bit(DESC_HOGGED, &desc->flags);
		clear_bit(DESC_OWN_LINE, &desc->flags);
		ret = true;
	}
	spin_unlock_irqrestore(&gpio_lock, flags);
	return ret;
}

/* ---- levels and directions ---- */

int _gpiod_get_raw_value(const struct gpio_desc *desc)
{
	struct gpio_chip *chip = desc->gdev->chip;
	// A chip without get() reports -EIO. Any positive level is folded to 1, while negative errors
	// pass through unchanged.
	int value = chip->get ? chip->get(chip, (unsigned)gpio_chip_hwgpio(desc)) : -EIO;
	if (value >= 0)
		value = !!value;
	// The second argument marks a read with 1; the set paths pass 0.
	trace_gpio_value((unsigned)desc_to_gpio(desc), 1, value);
	return value;
}

// High is made by turning the line into an input and letting it float, low by driving 0, so the
// line is never actively pulled high. DESC_IS_OUT therefore changes with the value, and follows
// the hardware only if the callback succeeded.
void _gpio_set_open_drain_value(struct gpio_desc *desc, bool value)
{
	struct gpio_chip *chip = desc->gdev->chip;
	unsigned offset = (unsigned)gpio_chip_hwgpio(desc);
	int err;
	/* A chip that cannot switch the line that way fails the step instead of being called. */
	if (value) {
		err = chip->direction_input ? chip->direction_input(chip, offset) : -EIO;
		if (!err)
			clear_bit(DESC_IS_OUT, &desc->flags);
	} else {
		err = chip->direction_output ? chip->direction_output(chip, offset, 0) : -EIO;
		if (!err)
			set_bit(DESC_IS_OUT, &desc->flags);
	}
	// The trace event's middle argument is 1 for input. Here a high value means input, so value
	// itself serves.
	trace_gpio_direction((unsigned)desc_to_gpio(desc), value, err);
	if (err < 0)
		gpiod_msg(KERN_ERR, desc, "%s: Error in set_value for open drain err %d\n", __func__, err);
}

// The mirror image of open drain: high is driven, low is made by releasing the line as an input.
void _gpio_set_open_source_value(struct gpio_desc *desc, bool value)
{
	struct gpio_chip *chip = desc->gdev->chip;
	unsigned offset = (unsigned)gpio_chip_hwgpio(desc);
	int err;
	if (value) {
		err = chip->direction_output ? chip->direction_output(chip, offset, 1) : -EIO;
		if (!err)
			set_bit(DESC_IS_OUT, &desc->flags);
	} else {
		err = chip->direction_input ? chip->direction_input(chip, offset) : -EIO;
		if (!err)
			clear_bit(DESC_IS_OUT, &desc->flags);
	}
	// Low means input here, hence the inverted value for the trace event.
	trace_gpio_direction((unsigned)desc_to_gpio(desc), !value, err);
	if (err < 0)
		gpiod_msg(KERN_ERR, desc, "%s: Error in set_value for open source err %d\n", __func__, err);
}

// Takes the physical level; callers have already applied active-low. The emulated modes are tested
// first, because chip->set would drive the line both ways.
void _gpiod_set_raw_value(struct gpio_desc *desc, bool value)
{
	struct gpio_chip *chip = desc->gdev->chip;
	trace_gpio_value((unsigned)desc_to_gpio(desc), 0, value);
	if (test_bit(DESC_OPEN_DRAIN, &desc->flags))
		_gpio_set_open_drain_value(desc, value);
	else if (test_bit(DESC_OPEN_SOURCE, &desc->flags))
		_gpio_set_open_source_value(desc, value);
	else if (chip->set) /* an input-only chip has nothing to drive */
		chip->set(chip, (unsigned)gpio_chip_hwgpio(desc), value);
}

// Sets the lines whose bits are in mask to the levels in bits. Without set_multiple it falls back
// to one set() per line and clears mask on the way, so the caller must not reuse the mask.
void gpio_chip_set_multiple(struct gpio_chip *chip, unsigned long *mask, unsigned long *bits)
{
	if (chip->set_multiple) {
		chip->set_multiple(chip, mask, bits);
		return;
	}
	if (!chip->set)
		return;
	for (unsigned int i = 0; i < chip->ngpio; i++) {
		if (test_and_clear_bit(i, mask))
			chip->set(chip, i, test_bit(i, bits));
	}
}

// Sends neighbouring entries of the same chip to it in one call. Entries on chips A, A, B, A give
// three rounds, since only adjacent entries are merged; sorting the array by chip saves calls.
// Entries are dereferenced without validate(), so null or error pointers are not allowed in the
// array.
void gpiod_set_array_value_complex(bool raw, bool can_sleep, unsigned int array_size,
				   struct gpio_desc **desc_array, int *value_array)
{
	unsigned int i = 0;

	while (i < array_size) {
		// The chip is read once per round, and the inner loop compares against this copy to find
		// where the round ends.
		struct gpio_chip *chip = desc_array[i]->gdev->chip;
		unsigned long mask[BITS_TO_LONGS(ARCH_NR_GPIOS)];
		unsigned long bits[BITS_TO_LONGS(ARCH_NR_GPIOS)];
		int count = 0;

		if (!chip) {
			/* A removed chip's lines are held on, but nothing drives them. */
			dev_warn(&desc_array[i]->gdev->dev, "%s: backing chip is gone\n", __func__);
			do
				i++;
			while (i < array_size && desc_array[i]->gdev->chip == nullptr);
			continue;
		}
		/* A chip with more lines than the maps hold is set line by line. */
		bool whole = chip->ngpio <= ARCH_NR_GPIOS;
		if (!can_sleep)
			WARN_ON(chip->can_sleep);
		// Only mask is cleared. The bits map starts with arbitrary contents, which is harmless
		// because just the positions set in mask count, and these are written together with it.
		if (whole)
			memset(mask, 0, BITS_TO_LONGS(chip->ngpio) * sizeof(unsigned long));
		do {
			struct gpio_desc *desc = desc_array[i];
			int hwgpio = gpio_chip_hwgpio(desc);
			int value = value_array[i];

			// The polarity is applied per line, so one call may mix active-low and active-high
			// lines.
			if (!raw && test_bit(DESC_ACTIVE_LOW, &desc->flags))
				value = !value;
			trace_gpio_value((unsigned)desc_to_gpio(desc), 0, value);
			/* Open-drain and open-source lines are set one by one. */
			if (test_bit(DESC_OPEN_DRAIN, &desc->flags)) {
				_gpio_set_open_drain_value(desc, value);
			} else if (test_bit(DESC_OPEN_SOURCE, &desc->flags)) {
				_gpio_set_open_source_value(desc, value);
			} else if (!whole) {
				if (chip->set)
					chip->set(chip, (unsigned)hwgpio, value != 0);
			} else {
				__set_bit(hwgpio, mask);
				if (value)
					__set_bit(hwgpio, bits);
				else
					__clear_bit(hwgpio, bits);
				// Counts the lines gathered in the maps; if all were set one by one, the chip's
				// bulk call is skipped.
				count++;
			}
			i++;
		} while (i < array_size && desc_array[i]->gdev->chip == chip);
		if (count != 0)
			gpio_chip_set_multiple(chip, mask, bits);
	}
}

// Tries to let the chip do the drive mode itself and emulates it otherwise. Interrupt use is not
// checked here, so calls go through _gpiod_direction_output_raw.
int gpiod_switch_to_output(struct gpio_desc *desc, int value)
{
	struct gpio_chip *gc = desc->gdev->chip;
	unsigned offset = (unsigned)gpio_chip_hwgpio(desc);

	// When set_single_ended accepts the mode, the hardware handles both levels and the code falls
	// through to direction_output. When it is absent or refuses, a high value turns into a plain
	// input, and a low value still falls through to be driven.
	if (test_bit(DESC_OPEN_DRAIN, &desc->flags)) {
		/* Emulated: released (an input) for high, driven only for low. */
		if (!(gc->set_single_ended && !gc->set_single_ended(gc, offset, LINE_MODE_OPEN_DRAIN)) && value)
			return gpiod_direction_input(desc);
	} else if (test_bit(DESC_OPEN_SOURCE, &desc->flags)) {
		// As above with the levels swapped: without hardware support, low releases the line and
		// high is driven.
		if (!(gc->set_single_ended && !gc->set_single_ended(gc, offset, LINE_MODE_OPEN_SOURCE)) && !value)
			return gpiod_direction_input(desc);
	} else if (gc->set_single_ended) {
		gc->set_single_ended(gc, offset, LINE_MODE_PUSH_PULL);
	}

	// set() is demanded as well, since it is what later changes the level of a push-pull output.
	if (!gc->set || !gc->direction_output) {
		gpiod_msg(KERN_WARNING, desc, "%s: missing set() or direction_output() operations\n", __func__);
		return -EIO;
	}
	int ret = gc->direction_output(gc, offset, value);
	// A failed switch leaves the direction flag as it was.
	if (!ret)
		set_bit(DESC_IS_OUT, &desc->flags);
	trace_gpio_value((unsigned)desc_to_gpio(desc), 0, value);
	trace_gpio_direction((unsigned)desc_to_gpio(desc), 0, ret);
	return ret;
}

int _gpiod_direction_output_raw(struct gpio_desc *desc, int value)
{
	/* Announced before the test: an interrupt lock arriving meanwhile sees the switch (gpiolib.h). */
	set_bit(DESC_GOING_OUT, &desc->flags);
	// Forces the announcement out before DESC_USED_AS_IRQ is read. gpiochip_lock_as_irq does the
	// reverse, setting its bit and then reading this one, so at least one side sees the other. If
	// both do, both refuse, and the line is not left as an output tied to an interrupt.
	smp_mb();
	if (test_bit(DESC_USED_AS_IRQ, &desc->flags)) {
		clear_bit(DESC_GOING_OUT, &desc->flags);
		gpiod_msg(KERN_ERR, desc, "%s: tried to set a GPIO tied to an IRQ as output\n", __func__);
		return -EIO;
	}
	int ret = gpiod_switch_to_output(desc, value);
	/* DESC_IS_OUT is in place before the switch stops showing (clear_bit is a full barrier). */
	clear_bit(DESC_GOING_OUT, &desc->flags);
	return ret;
}

/* ---- debugfs ---- */

void gpiolib_dbg_show(struct seq_file *s, struct gpio_device *gdev)
{
	struct gpio_chip *chip = gdev->chip;
	unsigned gpio = (unsigned)gdev->base;
	struct gpio_desc *gdesc = &gdev->descs[0];

	// gpio, gdesc and i advance together: the global number, the descriptor and the chip's own
	// offset of the same line.
	for (int i = 0; i < gdev->ngpio; i++, gpio++, gdesc++) {
		/*
		 * The label is the holder's, who may free the line and the label
		 * meanwhile: copied under the lock, as much as the listing shows.
		 */
		char label[21];
		unsigned long flags;
		spin_lock_irqsave(&gpio_lock, flags);
		bool requested = test_bit(DESC_REQUESTED, &gdesc->flags) && gdesc->label;
		// The buffer holds the 20 characters that the %-20.20s column prints plus the terminator;
		// strscpy cuts longer labels and still terminates them.
		if (requested)
			strscpy(label, gdesc->label, sizeof(label));
		spin_unlock_irqrestore(&gpio_lock, flags);
		// Unrequested lines are listed just when they have a name.
		if (!requested) {
			if (gdesc->name)
				seq_printf(s, " gpio-%-3d (%-20.20s)\n", gpio, gdesc->name);
			continue;
		}
		// Called after the lock is dropped, because the chip's get_direction may sleep. It
		// refreshes DESC_IS_OUT for the test that follows.
		gpiod_get_direction(gdesc);
		bool is_out = test_bit(DESC_IS_OUT, &gdesc->flags);
		bool is_irq = test_bit(DESC_USED_AS_IRQ, &gdesc->flags);
		seq_printf(s, " gpio-%-3d (%-20.20s|%-20.20s) %s %s %s", gpio, gdesc->name ? gdesc->name : "",
			   label, is_out ? "out" : "in ",
			   chip->get ? (chip->get(chip, (unsigned)i) ? "hi" : "lo") : "?  ", is_irq ? "IRQ" : "   ");
		seq_printf(s, "\n");
	}
}

/*
 * The listing pins each device it hands out (dropped in next or stop): a
 * chip removed meanwhile may lose its last other reference, and the walk
 * goes on from the device's link. A device whose last reference is already
 * going (its release waits for gpio_lock to unlink it) is passed over.
 * Called with gpio_lock held.
 */
struct gpio_device *gpiolib_seq_pin(struct list_head *link)
{
	// The link passed in may already be the list head, when the walk stood on the last device; the
	// loop then does not run, and null ends the listing.
	for (; link != &gpio_devices; link = link->next) {
		struct gpio_device *gdev = list_entry(link, struct gpio_device, list);
		// A plain get_device could revive a count that has reached zero, whose release is already
		// on its way to free the record.
		if (kref_get_unless_zero(&gdev->dev.kobj.kref))
			return gdev;
	}
	return nullptr;
}

void *gpiolib_seq_start(struct seq_file *s, loff_t *pos)
{
	unsigned long flags;
	struct gpio_device *gdev;
	loff_t index = *pos;
	void *ret = nullptr;

	s->private_ = const_cast<char *>("");
	spin_lock_irqsave(&gpio_lock, flags);
	list_for_each_entry(gdev, &gpio_devices, list) {
		// Counts down to the wanted position: with *pos at 2 the third device in number order is
		// taken. A position past the end leaves ret null.
		if (index-- == 0) {
			ret = gpiolib_seq_pin(&gdev->list);
			break;
		}
	}
	spin_unlock_irqrestore(&gpio_lock, flags);
	return ret;
}

void *gpiolib_seq_next(struct seq_file *s, void *v, loff_t *pos)
{
	unsigned long flags;
	auto *gdev = static_cast<struct gpio_device *>(v);
	void *ret;

	spin_lock_irqsave(&gpio_lock, flags);
	// The next device is pinned before the current one is let go, since gdev->list.next can be
	// trusted only while gdev cannot be unlinked.
	ret = gpiolib_seq_pin(gdev->list.next);
	spin_unlock_irqrestore(&gpio_lock, flags);
	// Must come after the unlock: if this drops the last reference, gpiodevice_release takes
	// gpio_lock itself and would deadlock.
	put_device(&gdev->dev);
	// Read by gpiolib_seq_show as the text before the next header, which separates it from the
	// previous chip's lines.
	s->private_ = const_cast<char *>("\n");
	++*pos;
	return ret;
}

// v is null when the walk ran to its end; otherwise it is the device still pinned by start or
// next.
void gpiolib_seq_stop(struct seq_file *, void *v)
{
	if (v)
		put_device(&static_cast<struct gpio_device *>(v)->dev);
}

int gpiolib_seq_show(struct seq_file *s, void *v)
{
	auto *gdev = static_cast<struct gpio_device *>(v);
	// Read once into a local, so the null test and the uses below speak of the same pointer even
	// if a removal clears gdev->chip meanwhile.
	struct gpio_chip *chip = gdev->chip;
	const char *prefix = static_cast<const char *>(s->private_);

	if (!chip) {
		seq_printf(s, "%s%s: (dangling chip)", prefix, dev_name(&gdev->dev));
		return 0;
	}
	seq_printf(s, "%s%s: GPIOs %d-%d", prefix, dev_name(&gdev->dev), gdev->base, gdev->base + gdev->ngpio - 1);
	struct device *parent = chip->parent;
	if (parent)
		seq_printf(s, ", parent: %s/%s", parent->bus ? parent->bus->name : "no-bus", dev_name(parent));
	if (chip->label)
		seq_printf(s, ", %s", chip->label);
	if (chip->can_sleep)
		seq_printf(s, ", can sleep");
	seq_printf(s, ":\n");
	// A chip's own dbg_show replaces the per-line listing entirely; the header above is printed in
	// both cases.
	if (chip->dbg_show)
		chip->dbg_show(s, chip);
	else
		gpiolib_dbg_show(s, gdev);
	return 0;
}

const struct seq_operations gpiolib_seq_ops = {
	.start = gpiolib_seq_start,
	.stop = gpiolib_seq_stop,
	.next = gpiolib_seq_next,
	.show = gpiolib_seq_show,
};

int gpiolib_open(struct inode *, struct file *file)
{
	return seq_open(file, &gpiolib_seq_ops);
}

const struct file_operations gpiolib_operations = {
	.owner = THIS_MODULE,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = gpiolib_open,
	.release = seq_release,
};

// The listing is an aid, so a failure to create the file is ignored and start-up goes on.
int __init gpiolib_debugfs_init(void)
{
	(void)debugfs_create_file("gpio", S_IFREG | 0444, nullptr, nullptr, &gpiolib_operations);
	return 0;
}

int __init gpiolib_dev_init(void)
{
	struct gpio_device *gdev;

	int ret = bus_register(&gpio_bus_type);
	if (ret < 0) {
		pr_err("gpiolib: could not register GPIO bus type\n");
		return ret;
	}
	ret = alloc_chrdev_region(&gpio_devt, 0, GPIO_DEV_MAX, "gpiochip");
	if (ret < 0) {
		pr_err("gpiolib: failed to allocate char dev region\n");
		// Takes back the bus registration, so a failed start leaves nothing half set up, and
		// gpiolib_initialized stays false.
		bus_unregister(&gpio_bus_type);
		return ret;
	}
	gpiolib_initialized = true;
	// Publishes the chips that were added before the bus existed. One that fails is logged and
	// stays on the list with its lines usable; the others are still tried.
	list_for_each_entry(gdev, &gpio_devices, list) {
		ret = gpiochip_setup_dev(gdev);
		if (ret)
			pr_err("%s: Failed to initialize gpio device (%d)\n", dev_name(&gdev->dev), ret);
	}
	return 0;
}

} // namespace

core_initcall(gpiolib_dev_init);
subsys_initcall(gpiolib_debugfs_init);

extern "C" {

struct gpio_desc *gpio_to_desc(unsigned gpio)
{
	struct gpio_device *gdev;
	unsigned long flags;

	spin_lock_irqsave(&gpio_lock, flags);
	list_for_each_entry(gdev, &gpio_devices, list) {
		// Compared as int, so a negative number passed in as unsigned turns negative again and
		// matches no chip.
		if (gdev->base <= (int)gpio && gdev->base + gdev->ngpio > (int)gpio) {
			spin_unlock_irqrestore(&gpio_lock, flags);
			return &gdev->descs[gpio - (unsigned)gdev->base];
		}
	}
	spin_unlock_irqrestore(&gpio_lock, flags);
	// Warns after the search has failed, and just for numbers outside 0..511. A number inside that
	// range with no chip behind it gives null silently.
	WARN((int)gpio < 0 || gpio >= ARCH_NR_GPIOS, "invalid GPIO %d\n", (int)gpio);
	return nullptr;
}
EXPORT_SYMBOL_GPL(gpio_to_desc);

// hwnum counts from 0 within the chip. A bad one gives an error pointer, not null, so callers test
// with IS_ERR.
struct gpio_desc *gpiochip_get_desc(struct gpio_chip *chip, u16 hwnum)
{
	struct gpio_device *gdev = chip->gpiodev;
	if (hwnum >= gdev->ngpio)
		return static_cast<struct gpio_desc *>(ERR_PTR(-EINVAL));
	return &gdev->descs[hwnum];
}

// The descriptors form one array, so the distance from its start is the line's offset: base 480
// and the 21st descriptor give 500.
int desc_to_gpio(const struct gpio_desc *desc)
{
	return desc->gdev->base + (int)(desc - &desc->gdev->descs[0]);
}
EXPORT_SYMBOL_GPL(desc_to_gpio);

// Also null once the chip has been removed, while the descriptor itself may still be held.
struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc)
{
	if (!desc || !desc->gdev)
		return nullptr;
	return desc->gdev->chip;
}
EXPORT_SYMBOL_GPL(gpiod_to_chip);

void *gpiochip_get_data(struct gpio_chip *chip)
{
	return chip->gpiodev->data;
}
EXPORT_SYMBOL_GPL(gpiochip_get_data);

// Builds the device step by step, with goto labels that fall through in reverse order to undo it.
// Two boundaries change how failure is handled: after device_initialize the record must go through
// put_device, and after it is listed the cleanup belongs to gpiodevice_release.
int gpiochip_add_data(struct gpio_chip *chip, void *data)
{
	unsigned long flags;
	int status = 0;
	int base = chip->base;

	auto *gdev = static_cast<struct gpio_device *>(kzalloc(sizeof(struct gpio_device), GFP_KERNEL));
	if (!gdev)
		return -ENOMEM;
	gdev->dev.bus = &gpio_bus_type;
	gdev->chip = chip;
	chip->gpiodev = gdev;
	if (chip->parent)
		gdev->dev.parent = chip->parent;

	gdev->id = ida_simple_get(&gpio_ida, 0, 0, GFP_KERNEL);
	// device_initialize has not run yet, so this path ends in a plain kfree; the negative id is
	// what tells the exit code so.
	if (gdev->id < 0) {
		status = gdev->id;
		goto err_free_gdev;
	}
	device_initialize(&gdev->dev);
	dev_set_name(&gdev->dev, "gpiochip%d", gdev->id);
	dev_set_drvdata(&gdev->dev, gdev);
	// This module is pinned by each consumer request, so that the code behind the callbacks stays
	// loaded. The parent driver's module takes precedence over the one named by the chip.
	if (chip->parent && chip->parent->driver)
		gdev->owner = chip->parent->driver->owner;
	else
		gdev->owner = chip->owner;

	gdev->descs = static_cast<struct gpio_desc *>(kcalloc(chip->ngpio, sizeof(gdev->descs[0]), GFP_KERNEL));
	if (!gdev->descs) {
		status = -ENOMEM;
		goto err_free_ida;
	}
	// kcalloc for zero elements returns a non-null marker, so an empty chip passes the allocation
	// test and has to be caught separately. kfree accepts that marker.
	if (chip->ngpio == 0) {
		dev_err(&gdev->dev, "(%s): tried to insert a GPIO chip with zero lines\n", chip->label ?: "generic");
		status = -EINVAL;
		goto err_free_descs;
	}
	gdev->label = const_cast<char *>(kstrdup_const(chip->label ?: "unknown", GFP_KERNEL));
	if (!gdev->label) {
		status = -ENOMEM;
		goto err_free_descs;
	}
	gdev->ngpio = chip->ngpio;
	gdev->data = data;

	// The search for a window and the insertion share one locked section, so two chips added at
	// once cannot be given the same numbers.
	spin_lock_irqsave(&gpio_lock, flags);
	if (base < 0) {
		base = gpiochip_find_base(chip->ngpio);
		if (base < 0) {
			status = base;
			spin_unlock_irqrestore(&gpio_lock, flags);
			goto err_free_label;
		}
		// Written back so that the driver can see which number its chip was given.
		chip->base = base;
	}
	gdev->base = base;
	status = gpiodev_add_to_list(gdev);
	if (status) {
		spin_unlock_irqrestore(&gpio_lock, flags);
		goto err_free_label;
	}
	spin_unlock_irqrestore(&gpio_lock, flags);

	for (int i = 0; i < chip->ngpio; i++) {
		struct gpio_desc *desc = &gdev->descs[i];
		// Until this is set, validate() rejects the line with -EINVAL, although the device is
		// already on the list.
		desc->gdev = gdev;
		/* What the chip says, or: a line that cannot be an input is an output. */
		if (chip->get_direction) {
			// get_direction returns 0 for an output and a positive value for an input.
			if (!chip->get_direction(chip, (unsigned)i))
				set_bit(DESC_IS_OUT, &desc->flags);
		} else if (!chip->direction_input) {
			set_bit(DESC_IS_OUT, &desc->flags);
		}
	}
	INIT_LIST_HEAD(&gdev->pin_ranges);
	if (chip->names)
		gpiochip_set_desc_names(chip);

	if (chip->irq_need_valid_mask) {
		chip->irq_valid_mask = static_cast<unsigned long *>(
			kcalloc(BITS_TO_LONGS(chip->ngpio), sizeof(long), GFP_KERNEL));
		if (!chip->irq_valid_mask) {
			status = -ENOMEM;
			goto err_remove_from_list;
		}
		// Starts with every line valid as an interrupt source; lines that are not have to be
		// cleared from the mask afterwards.
		bitmap_fill(chip->irq_valid_mask, chip->ngpio);
	}

	// Before start-up the chip is only listed; gpiolib_dev_init does this step later.
	if (gpiolib_initialized) {
		status = gpiochip_setup_dev(gdev);
		if (status) {
			kfree(chip->irq_valid_mask);
			chip->irq_valid_mask = nullptr;
			goto err_remove_from_list;
		}
	}
	return 0;

err_remove_from_list:
	/*
	 * Listed already, so the debugfs listing may hold the device and walk
	 * on from its link: as after a removal, the listing finds the chip
	 * gone, and the device leaves the list and frees its lines, label and
	 * id with its last reference.
	 */
	gdev->chip = nullptr;
	// From here the release function frees the descriptors, label and id, so the jump skips the
	// labels that would free them a second time.
	gdev->dev.release = gpiodevice_release;
	goto err_free_gdev;
err_free_label:
	kfree_const(gdev->label);
err_free_descs:
	kfree(gdev->descs);
err_free_ida:
	ida_simple_remove(&gpio_ida, (unsigned int)gdev->id);
	/* Initialised: the device's reference frees it (and its name). */
	gdev->dev.release = gpiodevice_free;
err_free_gdev:
	pr_err("%s: GPIOs %d..%d (%s) failed to register\n", __func__, gdev->base, gdev->base + gdev->ngpio - 1,
	       chip->label ?: "generic");
	// A valid id means that device_initialize has run, since nothing between the two can fail.
	if (gdev->id >= 0)
		put_device(&gdev->dev);
	else
		kfree(gdev);
	return status;
}
EXPORT_SYMBOL_GPL(gpiochip_add_data);

// Takes the chip away but leaves the device to its remaining holders. The chip structure may be
// freed after this returns, which is why the pointers into it are cleared from the device and its
// lines.
void gpiochip_remove(struct gpio_chip *chip)
{
	struct gpio_device *gdev = chip->gpiodev;
	unsigned long flags;
	bool requested = false;

	gpiochip_sysfs_unregister(gdev);
	// Hogs have no consumer to free them. It happens while gdev->chip is still set, so
	// __gpiod_free can call the chip's own free.
	for (unsigned int i = 0; i < gdev->ngpio; i++)
		if (test_bit(DESC_HOGGED, &gdev->descs[i].flags))
			gpiochip_free_own_desc(&gdev->descs[i]);
	/* From here on the lines' holders find the chip gone. */
	gdev->chip = nullptr;
	gpiochip_irqchip_remove(chip);
	kfree(chip->irq_valid_mask);
	chip->irq_valid_mask = nullptr;
	gpiochip_remove_pin_ranges(chip);
	gdev->data = nullptr;

	spin_lock_irqsave(&gpio_lock, flags);
	for (unsigned int i = 0; i < gdev->ngpio; i++) {
		if (test_bit(DESC_REQUESTED, &gdev->descs[i].flags))
			requested = true;
		/*
		 * The names are the chip driver's, gone with it, while the
		 * device may stay listed: the name search must not meet them.
		 */
		gdev->descs[i].name = nullptr;
	}
	spin_unlock_irqrestore(&gpio_lock, flags);
	// Removal goes on regardless. Each consumer still holds a device reference, which it drops
	// through gpiod_free, so the descriptors stay valid until then.
	if (requested)
		dev_crit(&gdev->dev, "REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED\n");

	/* A chip registered before start-up was never added to the device model. */
	if (device_is_registered(&gdev->dev)) {
		cdev_del(&gdev->chrdev);
		device_del(&gdev->dev);
	}
	else
		gdev->dev.release = gpiodevice_release;
	// Drops the reference taken by device_initialize. If no one else holds one, gdev is freed here
	// and must not be touched afterwards.
	put_device(&gdev->dev);
}
EXPORT_SYMBOL_GPL(gpiochip_remove);

// Pin control works with global numbers: offset 5 on a chip with base 480 is requested as 485.
// Meant as a ready-made request callback, paired with gpiochip_generic_free.
int gpiochip_generic_request(struct gpio_chip *chip, unsigned offset)
{
	return pinctrl_request_gpio((unsigned)chip->gpiodev->base + offset);
}
EXPORT_SYMBOL_GPL(gpiochip_generic_request);

void gpiochip_generic_free(struct gpio_chip *chip, unsigned offset)
{
	pinctrl_free_gpio((unsigned)chip->gpiodev->base + offset);
}
EXPORT_SYMBOL_GPL(gpiochip_generic_free);

namespace {

/* A range record for the chip's lines from @gpio_offset on; the caller fills in the pins. */
struct gpio_pin_range *new_pin_range(struct gpio_chip *chip, unsigned int gpio_offset)
{
	struct gpio_device *gdev = chip->gpiodev;
	auto *pin_range = static_cast<struct gpio_pin_range *>(kzalloc(sizeof(struct gpio_pin_range), GFP_KERNEL));

	if (!pin_range) {
		dev_err(&gdev->dev, "(%s): failed to allocate pin ranges\n", chip->label);
		return nullptr;
	}
	pin_range->range.id = gpio_offset;
	pin_range->range.gc = chip;
	pin_range->range.name = chip->label;
	// The range is registered by global number, so the device must have its final base before
	// ranges are added.
	pin_range->range.base = (unsigned)gdev->base + gpio_offset;
	return pin_range;
}

} // namespace

int gpiochip_add_pingroup_range(struct gpio_chip *chip, struct pinctrl_dev *pctldev, unsigned int gpio_offset,
				const char *pin_group)
{
	struct gpio_device *gdev = chip->gpiodev;
	struct gpio_pin_range *pin_range;
	int ret;

	pin_range = new_pin_range(chip, gpio_offset);
	if (!pin_range)
		return -ENOMEM;
	pin_range->pctldev = pctldev;

	// Fills in the pins before the range is registered, as pin control may use it from then on. On
	// failure it is neither registered nor listed, so freeing it is enough.
	ret = pinctrl_get_group_pins(pctldev, pin_group, &pin_range->range.pins, &pin_range->range.npins);
	if (ret < 0) {
		kfree(pin_range);
		return ret;
	}
	pinctrl_add_gpio_range(pctldev, &pin_range->range);
	dev_dbg(&gdev->dev, "(%s): created GPIO range %d->%d ==> %s PINGRP %s\n", chip->label, gpio_offset,
		 gpio_offset + pin_range->range.npins - 1, pinctrl_dev_get_devname(pctldev), pin_group);
	list_add_tail(&pin_range->node, &gdev->pin_ranges);
	return 0;
}
EXPORT_SYMBOL_GPL(gpiochip_add_pingroup_range);

int gpiochip_add_pin_range(struct gpio_chip *chip, const char *pinctl_name, unsigned int gpio_offset,
			   unsigned int pin_offset, unsigned int npins)
{
	struct gpio_device *gdev = chip->gpiodev;
	struct gpio_pin_range *pin_range;
	int ret;

	pin_range = new_pin_range(chip, gpio_offset);
	if (!pin_range)
		return -ENOMEM;
	pin_range->range.pin_base = pin_offset;
	pin_range->range.npins = npins;
	pin_range->pctldev = pinctrl_find_and_add_gpio_range(pinctl_name, &pin_range->range);
	// The error is passed on as it came, so the caller can tell its cause. The range joins the
	// chip's list on success alone, which keeps gpiochip_remove_pin_ranges from unregistering one
	// that was never added.
	if (IS_ERR(pin_range->pctldev)) {
		ret = (int)PTR_ERR(pin_range->pctldev);
		dev_err(&gdev->dev, "(%s): could not create pin range\n", chip->label);
		kfree(pin_range);
		return ret;
	}
	dev_dbg(&gdev->dev, "(%s): created GPIO range %d->%d ==> %s PIN %d->%d\n", chip->label, gpio_offset, gpio_offset + npins - 1,
		 pinctl_name, pin_offset, pin_offset + npins - 1);
	list_add_tail(&pin_range->node, &gdev->pin_ranges);
	return 0;
}
EXPORT_SYMBOL_GPL(gpiochip_add_pin_range);

void gpiochip_remove_pin_ranges(struct gpio_chip *chip)
{
	struct gpio_pin_range *pin_range, *tmp;
	struct gpio_device *gdev = chip->gpiodev;

	// The safe form of the walk is needed because each record is freed inside the loop. The range
	// is embedded in the record, so pin control has to let go of it before the kfree.
	list_for_each_entry_safe(pin_range, tmp, &gdev->pin_ranges, node) {
		list_del(&pin_range->node);
		pinctrl_remove_gpio_range(pin_range->pctldev, &pin_range->range);
		kfree(pin_range);
	}
}
EXPORT_SYMBOL_GPL(gpiochip_remove_pin_ranges);

// Gives the lowest-numbered device that still has its chip and no mockdev, or null. It comes
// without a reference.
struct gpio_device *gpio_device_without_mockdev(void)
{
	struct gpio_device *gdev, *found = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&gpio_lock, flags);
	list_for_each_entry(gdev, &gpio_devices, list)
		if (!gdev->mockdev && gdev->chip) {
			found = gdev;
			break;
		}
	spin_unlock_irqrestore(&gpio_lock, flags);
	return found;
}

// Marks a line as an interrupt source and refuses one that is, or is becoming, an output. It is
// the counterpart of _gpiod_direction_output_raw, which refuses lines marked here.
int gpiochip_lock_as_irq(struct gpio_chip *chip, unsigned int offset)
{
	if (offset >= chip->ngpio)
		return -EINVAL;
	struct gpio_desc *desc = &chip->gpiodev->descs[offset];
	// Refreshes the direction flag from the hardware first, but only where the chip's callback
	// cannot sleep; for other chips the last recorded direction counts.
	if (!chip->can_sleep && chip->get_direction) {
		if (chip->get_direction(chip, offset))
			clear_bit(DESC_IS_OUT, &desc->flags);
		else
			set_bit(DESC_IS_OUT, &desc->flags);
	}
	/*
	 * Locked before the test: a switch to output arriving meanwhile sees
	 * the lock, and one already under way shows DESC_GOING_OUT (read
	 * before DESC_IS_OUT, which the switch sets before clearing it).
	 */
	bool was_locked = test_and_set_bit(DESC_USED_AS_IRQ, &desc->flags);
	smp_mb();
	bool going_out = test_bit(DESC_GOING_OUT, &desc->flags);
	// Keeps the two reads in order. If DESC_GOING_OUT is seen cleared by a finished switch, the
	// DESC_IS_OUT set before it is seen too; read the other way round, both could be missed.
	smp_rmb();
	if (going_out || test_bit(DESC_IS_OUT, &desc->flags)) {
		// If the line was locked before this call, that earlier lock must survive the failure.
		if (!was_locked)
			clear_bit(DESC_USED_AS_IRQ, &desc->flags);
		dev_err(&chip->gpiodev->dev, "(%s): %s: tried to flag a GPIO set as output for IRQ\n",
			chip->label ?: "generic", __func__);
		return -EIO;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(gpiochip_lock_as_irq);

// The lock is a single bit, not a count, so one call undoes any number of earlier locks. An offset
// out of range is ignored.
void gpiochip_unlock_as_irq(struct gpio_chip *chip, unsigned int offset)
{
	if (offset < chip->ngpio)
		clear_bit(DESC_USED_AS_IRQ, &chip->gpiodev->descs[offset].flags);
}
EXPORT_SYMBOL_GPL(gpiochip_unlock_as_irq);

bool gpiochip_line_is_irq(struct gpio_chip *chip, unsigned int offset)
{
	if (offset >= chip->ngpio)
		return false;
	return test_bit(DESC_USED_AS_IRQ, &chip->gpiodev->descs[offset].flags);
}
EXPORT_SYMBOL_GPL(gpiochip_line_is_irq);

// match() runs under gpio_lock with interrupts off: it must not sleep, nor call anything that
// takes the lock, such as gpio_to_desc. The chip is returned without a reference.
struct gpio_chip *gpiochip_find(void *data, int (*match)(struct gpio_chip *chip, void *data))
{
	struct gpio_device *gdev;
	struct gpio_chip *chip = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&gpio_lock, flags);
	list_for_each_entry(gdev, &gpio_devices, list)
		if (gdev->chip && match(gdev->chip, data)) {
			chip = gdev->chip;
			break;
		}
	spin_unlock_irqrestore(&gpio_lock, flags);
	return chip;
}
EXPORT_SYMBOL_GPL(gpiochip_find);

// Returns the holder's label itself, not a copy. Null can also mean a line whose release is under
// way, since the label goes before the request bit.
const char *gpiochip_is_requested(struct gpio_chip *chip, unsigned offset)
{
	if (offset >= chip->ngpio)
		return nullptr;
	struct gpio_desc *desc = &chip->gpiodev->descs[offset];
	if (!test_bit(DESC_REQUESTED, &desc->flags))
		return nullptr;
	return desc->label;
}
EXPORT_SYMBOL_GPL(gpiochip_is_requested);

// For a chip using its own lines. Unlike gpiod_request it takes no module or device reference, as
// these would make the chip keep itself from going away. Release with gpiochip_free_own_desc, not
// gpiod_free.
struct gpio_desc *gpiochip_request_own_desc(struct gpio_chip *chip, u16 hwnum, const char *label)
{
	struct gpio_desc *desc = gpiochip_get_desc(chip, hwnum);
	if (IS_ERR(desc)) {
		dev_err(&chip->gpiodev->dev, "(%s): failed to get GPIO descriptor\n", chip->label ?: "generic");
		return desc;
	}
	int err = __gpiod_request(desc, label, true);
	if (err < 0)
		return static_cast<struct gpio_desc *>(ERR_PTR(err));
	return desc;
}
EXPORT_SYMBOL_GPL(gpiochip_request_own_desc);

// Claims a line on behalf of the chip and configures it for good, with no consumer. If the
// configuration fails, the line is released again.
int gpiod_hog(struct gpio_desc *desc, const char *name, unsigned long lflags, enum gpiod_flags dflags)
{
	struct gpio_chip *chip = gpiod_to_chip(desc);
	int hwnum = gpio_chip_hwgpio(desc);

	struct gpio_desc *local_desc = gpiochip_request_own_desc(chip, (u16)hwnum, name);
	if (IS_ERR(local_desc)) {
		int status = (int)PTR_ERR(local_desc);
		pr_err("requesting hog GPIO %s (chip %s, offset %d) failed, %d\n", name, chip->label, hwnum, status);
		return status;
	}
	int status = gpiod_configure_flags(desc, name, lflags, dflags);
	if (status < 0) {
		pr_err("setup of hog GPIO %s (chip %s, offset %d) failed, %d\n", name, chip->label, hwnum, status);
		gpiochip_free_own_desc(desc);
		return status;
	}
	// Set last, once the line is fully configured; gpiochip_remove frees the lines that carry this
	// bit.
	set_bit(DESC_HOGGED, &desc->flags);
	pr_info("GPIO line %d (%s) hogged as %s%s\n", desc_to_gpio(desc), name,
		(dflags & GPIOD_FLAGS_BIT_DIR_OUT) ? "output" : "input",
		(dflags & GPIOD_FLAGS_BIT_DIR_OUT) ? ((dflags & GPIOD_FLAGS_BIT_DIR_VAL) ? "/high" : "/low") : "");
	return 0;
}

void gpiochip_free_own_desc(struct gpio_desc *desc)
{
	if (!desc)
		return;
	/* A consumer's line is the consumer's to free, with its references. */
	if (test_bit(DESC_REQUESTED, &desc->flags) && !test_bit(DESC_OWN_LINE, &desc->flags)) {
		gpiod_msg(KERN_WARNING, desc, "%s: a consumer's line, left to the consumer\n", __func__);
		return;
	}
	__gpiod_free(desc);
}
EXPORT_SYMBOL_GPL(gpiochip_free_own_desc);

bool gpiochip_line_is_open_drain(struct gpio_chip *chip, unsigned int offset)
{
	if (offset >= chip->ngpio)
		return false;
	return test_bit(DESC_OPEN_DRAIN, &chip->gpiodev->descs[offset].flags);
}
EXPORT_SYMBOL_GPL(gpiochip_line_is_open_drain);

bool gpiochip_line_is_open_source(struct gpio_chip *chip, unsigned int offset)
{
	if (offset >= chip->ngpio)
		return false;
	return test_bit(DESC_OPEN_SOURCE, &chip->gpiodev->descs[offset].flags);
}
EXPORT_SYMBOL_GPL(gpiochip_line_is_open_source);

// Holds two references per requested line: the module's, so the callbacks stay loaded, and the
// device's, so the descriptor outlives a removed chip. A null descriptor gives 0.
int gpiod_request(struct gpio_desc *desc, const char *label)
{
	int status = -EPROBE_DEFER;
	VALIDATE_DESC(desc);
	struct gpio_device *gdev = desc->gdev;

	// The module is pinned before the chip's request callback runs. If it cannot be pinned, the
	// caller gets -EPROBE_DEFER and may try again later.
	if (try_module_get(gdev->owner)) {
		status = __gpiod_request(desc, label, false);
		if (status < 0)
			module_put(gdev->owner);
		else
			get_device(&gdev->dev);
	}
	if (status)
		gpiod_msg(KERN_DEBUG, desc, "%s: status %d\n", __func__, status);
	return status;
}

// Does not go through VALIDATE_DESC_VOID: that would return early for a removed chip, and the
// holder's references would never be dropped.
void gpiod_free(struct gpio_desc *desc)
{
	if (!desc || !desc->gdev)
		return;
	/* The chip's own lines took no references to drop: only the chip frees them. */
	if (test_bit(DESC_OWN_LINE, &desc->flags)) {
		gpiod_msg(KERN_WARNING, desc, "%s: the chip's own line, left to the chip\n", __func__);
		return;
	}
	if (__gpiod_free(desc)) {
		// The module goes first because owner is read from gdev, which the put_device after it may
		// free.
		module_put(desc->gdev->owner);
		put_device(&desc->gdev->dev);
	}
}

void gpiod_put(struct gpio_desc *desc)
{
	gpiod_free(desc);
}
EXPORT_SYMBOL_GPL(gpiod_put);

// Returns 1 for input, 0 for output or a negative error, and brings DESC_IS_OUT in line with the
// answer. On error the flag keeps its last value.
int gpiod_get_direction(struct gpio_desc *desc)
{
	struct gpio_chip *chip = gpiod_to_chip(desc);
	if (!chip || !chip->get_direction)
		return -EINVAL;
	int status = chip->get_direction(chip, (unsigned)gpio_chip_hwgpio(desc));
	if (status > 0) {
		status = 1;
		clear_bit(DESC_IS_OUT, &desc->flags);
	}
	if (status == 0)
		set_bit(DESC_IS_OUT, &desc->flags);
	return status;
}
EXPORT_SYMBOL_GPL(gpiod_get_direction);

int gpiod_direction_input(struct gpio_desc *desc)
{
	VALIDATE_DESC(desc);
	struct gpio_chip *chip = desc->gdev->chip;
	// get() is demanded too, since an input that cannot be read is of no use.
	if (!chip->get || !chip->direction_input) {
		gpiod_msg(KERN_WARNING, desc, "%s: missing get() or direction_input() operations\n", __func__);
		return -EIO;
	}
	int status = chip->direction_input(chip, (unsigned)gpio_chip_hwgpio(desc));
	if (status == 0)
		clear_bit(DESC_IS_OUT, &desc->flags);
	trace_gpio_direction((unsigned)desc_to_gpio(desc), 1, status);
	return status;
}
EXPORT_SYMBOL_GPL(gpiod_direction_input);

int gpiod_direction_output_raw(struct gpio_desc *desc, int value)
{
	VALIDATE_DESC(desc);
	return _gpiod_direction_output_raw(desc, value);
}
EXPORT_SYMBOL_GPL(gpiod_direction_output_raw);

// Takes the logical value and reduces it to 0 or 1: for 5, an active-low line is driven to 0 and
// an ordinary one to 1.
int gpiod_direction_output(struct gpio_desc *desc, int value)
{
	VALIDATE_DESC(desc);
	if (test_bit(DESC_ACTIVE_LOW, &desc->flags))
		value = !value;
	else
		value = !!value;
	return _gpiod_direction_output_raw(desc, value);
}
EXPORT_SYMBOL_GPL(gpiod_direction_output);

int gpiod_get_raw_value(const struct gpio_desc *desc)
{
	VALIDATE_DESC(desc);
	// This variant is for callers that may not sleep; on a chip that can, it warns and still
	// reads. Such callers should use the _cansleep form.
	WARN_ON(desc->gdev->chip->can_sleep);
	return _gpiod_get_raw_value(desc);
}
EXPORT_SYMBOL_GPL(gpiod_get_raw_value);

int gpiod_get_value(const struct gpio_desc *desc)
{
	VALIDATE_DESC(desc);
	WARN_ON(desc->gdev->chip->can_sleep);
	int value = _gpiod_get_raw_value(desc);
	// Errors leave before the inversion: negating a negative code would give 0 and pass for a
	// valid level.
	if (value < 0)
		return value;
	return test_bit(DESC_ACTIVE_LOW, &desc->flags) ? !value : value;
}
EXPORT_SYMBOL_GPL(gpiod_get_value);

int gpiod_get_raw_value_cansleep(const struct gpio_desc *desc)
{
	VALIDATE_DESC(desc);
	return _gpiod_get_raw_value(desc);
}
EXPORT_SYMBOL_GPL(gpiod_get_raw_value_cansleep);

int gpiod_get_value_cansleep(const struct gpio_desc *desc)
{
	VALIDATE_DESC(desc);
	int value = _gpiod_get_raw_value(desc);
	if (value < 0)
		return value;
	return test_bit(DESC_ACTIVE_LOW, &desc->flags) ? !value : value;
}
EXPORT_SYMBOL_GPL(gpiod_get_value_cansleep);

void gpiod_set_raw_value(struct gpio_desc *desc, int value)
{
	VALIDATE_DESC_VOID(desc);
	WARN_ON(desc->gdev->chip->can_sleep);
	_gpiod_set_raw_value(desc, value != 0);
}
EXPORT_SYMBOL_GPL(gpiod_set_raw_value);

void gpiod_set_value(struct gpio_desc *desc, int value)
{
	VALIDATE_DESC_VOID(desc);
	WARN_ON(desc->gdev->chip->can_sleep);
	// Polarity comes before the drive mode. On an active-low open-drain line, logical 1 becomes
	// physical 0 and is driven, while logical 0 becomes 1 and releases the line.
	if (test_bit(DESC_ACTIVE_LOW, &desc->flags))
		value = !value;
	_gpiod_set_raw_value(desc, value != 0);
}
EXPORT_SYMBOL_GPL(gpiod_set_value);

void gpiod_set_raw_value_cansleep(struct gpio_desc *desc, int value)
{
	VALIDATE_DESC_VOID(desc);
	_gpiod_set_raw_value(desc, value != 0);
}
EXPORT_SYMBOL_GPL(gpiod_set_raw_value_cansleep);

void gpiod_set_value_cansleep(struct gpio_desc *desc, int value)
{
	VALIDATE_DESC_VOID(desc);
	if (test_bit(DESC_ACTIVE_LOW, &desc->flags))
		value = !value;
	_gpiod_set_raw_value(desc, value != 0);
}
EXPORT_SYMBOL_GPL(gpiod_set_value_cansleep);

void gpiod_set_raw_array_value(unsigned int array_size, struct gpio_desc **desc_array, int *value_array)
{
	if (desc_array)
		gpiod_set_array_value_complex(true, false, array_size, desc_array, value_array);
}
EXPORT_SYMBOL_GPL(gpiod_set_raw_array_value);

// Applies each line's polarity, where the raw variant does not. A null array is ignored, but its
// entries must be real descriptors.
void gpiod_set_array_value(unsigned int array_size, struct gpio_desc **desc_array, int *value_array)
{
	if (desc_array)
		gpiod_set_array_value_complex(false, false, array_size, desc_array, value_array);
}
EXPORT_SYMBOL_GPL(gpiod_set_array_value);

void gpiod_set_raw_array_value_cansleep(unsigned int array_size, struct gpio_desc **desc_array,
					int *value_array)
{
	if (desc_array)
		gpiod_set_array_value_complex(true, true, array_size, desc_array, value_array);
}
EXPORT_SYMBOL_GPL(gpiod_set_raw_array_value_cansleep);

void gpiod_set_array_value_cansleep(unsigned int array_size, struct gpio_desc **desc_array, int *value_array)
{
	if (desc_array)
		gpiod_set_array_value_complex(false, true, array_size, desc_array, value_array);
}
EXPORT_SYMBOL_GPL(gpiod_set_array_value_cansleep);

int gpiod_set_debounce(struct gpio_desc *desc, unsigned debounce)
{
	VALIDATE_DESC(desc);
	struct gpio_chip *chip = desc->gdev->chip;
	// A chip without the callback gives -ENOTSUPP, so a caller can tell a missing feature from a
	// failed setting. The debounce value is handed on unchanged.
	if (!chip->set || !chip->set_debounce) {
		gpiod_msg(KERN_DEBUG, desc, "%s: missing set() or set_debounce() operations\n", __func__);
		return -ENOTSUPP;
	}
	return chip->set_debounce(chip, (unsigned)gpio_chip_hwgpio(desc), debounce);
}
EXPORT_SYMBOL_GPL(gpiod_set_debounce);

int gpiod_is_active_low(const struct gpio_desc *desc)
{
	VALIDATE_DESC(desc);
	return test_bit(DESC_ACTIVE_LOW, &desc->flags);
}
EXPORT_SYMBOL_GPL(gpiod_is_active_low);

int gpiod_cansleep(const struct gpio_desc *desc)
{
	VALIDATE_DESC(desc);
	return desc->gdev->chip->can_sleep;
}
EXPORT_SYMBOL_GPL(gpiod_cansleep);

// Never returns 0: an absent line or a removed chip is -EINVAL here, unlike the 0 that
// VALIDATE_DESC would give, and a 0 from the chip becomes -ENXIO. Callers can thus take any
// negative result as no interrupt.
int gpiod_to_irq(const struct gpio_desc *desc)
{
	if (!desc || IS_ERR(desc) || !desc->gdev || !desc->gdev->chip)
		return -EINVAL;
	struct gpio_chip *chip = desc->gdev->chip;
	if (chip->to_irq) {
		int retirq = chip->to_irq(chip, (unsigned)gpio_chip_hwgpio(desc));
		return retirq ? retirq : -ENXIO;
	}
	return -ENXIO;
}
EXPORT_SYMBOL_GPL(gpiod_to_irq);

} // extern "C"
