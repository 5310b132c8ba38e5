/*
 * /sys/class/gpio: a read-only "gpiochipN" per chip (named by its base), and
 * lines exported by writing their number to "export" (or by drivers) as
 * "gpioN" directories with their direction, value, active-low setting and
 * edge; with an edge set, a poll on "value" wakes at each edge of the line.
 */
#include "gpiolib.h"
#include <varno/gpio.h>
#include <varno/bitops.h>
#include <varno/device/class.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/kernfs.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

extern "C" {
// Two kinds of device share one class: one per chip, whose driver data is the gpio_chip, and one
// per exported line, whose driver data is a gpiod_data. User writes to the class attributes
// request a line and pass it to the same export function that drivers call, with a flag marking
// lines taken for user space. A global mutex covers export state and each chip's class device
// pointer, while a mutex per line serialises its attribute files. Chips that arrive before the
// class exists are skipped and picked up when the class is initialised.
int gpiochip_sysfs_register(struct gpio_device *gdev);
void gpiochip_sysfs_unregister(struct gpio_device *gdev);
}

namespace {

constexpr u8 GPIO_IRQF_TRIGGER_FALLING = 1;
constexpr u8 GPIO_IRQF_TRIGGER_RISING = 2;
// The two edge values are separate bits and this is their union (1 | 2 = 3), so the request code
// can test each edge on its own.
constexpr u8 GPIO_IRQF_TRIGGER_BOTH = 3;

// State of one exported line, allocated by gpiod_export() and freed by gpiod_unexport(). The mutex
// serialises the attribute handlers.
struct gpiod_data {
	struct gpio_desc *desc;
	struct mutex mutex;
	// Node of the "value" file, referenced only while an interrupt is set up; the handler notifies
	// it.
	struct kernfs_node *value_kn;
	int irq;
	// The edges in use, as logical edges. Zero means that no interrupt is held, which is how other
	// code decides whether there is one to free.
	u8 irq_flags;
	bool direction_can_change;
};

// Used in both directions: edge_store() turns a name into flags and edge_show() turns flags into a
// name.
const struct {
	const char *name;
	u8 flags;
} trigger_types[] = {
	{ "none", 0 },
	{ "falling", GPIO_IRQF_TRIGGER_FALLING },
	{ "rising", GPIO_IRQF_TRIGGER_RISING },
	{ "both", GPIO_IRQF_TRIGGER_BOTH },
};

DEFINE_MUTEX(sysfs_lock);
// Set once the class is registered. Before that, exports fail with -ENOENT, while chip
// registration succeeds without creating a device.
bool class_registered;

struct gpiod_data *data_of(struct device *dev)
{
	return static_cast<struct gpiod_data *>(dev_get_drvdata(dev));
}

ssize_t direction_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct gpiod_data *data = data_of(dev);
	mutex_lock(&data->mutex);
	// The result is ignored: the text printed below comes from the descriptor's DESC_IS_OUT bit.
	gpiod_get_direction(data->desc);
	ssize_t status = sprintf(buf, "%s\n", test_bit(DESC_IS_OUT, &data->desc->flags) ? "out" : "in");
	mutex_unlock(&data->mutex);
	return status;
}

ssize_t direction_store(struct device *dev, struct device_attribute *, const char *buf, size_t size)
{
	struct gpiod_data *data = data_of(dev);
	ssize_t status;
	mutex_lock(&data->mutex);
	// "high" and "low" choose the first level together with the direction, so no separate value
	// write is needed. Plain "out" starts low.
	if (sysfs_streq(buf, "high"))
		status = gpiod_direction_output_raw(data->desc, 1);
	else if (sysfs_streq(buf, "out") || sysfs_streq(buf, "low"))
		status = gpiod_direction_output_raw(data->desc, 0);
	else if (sysfs_streq(buf, "in"))
		status = gpiod_direction_input(data->desc);
	else
		status = -EINVAL;
	mutex_unlock(&data->mutex);
	// Zero means success and is replaced by the full size, which tells the writer that all its
	// input was consumed.
	return status ?: (ssize_t)size;
}

ssize_t value_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct gpiod_data *data = data_of(dev);
	mutex_lock(&data->mutex);
	ssize_t status = sprintf(buf, "%d\n", gpiod_get_value_cansleep(data->desc));
	mutex_unlock(&data->mutex);
	return status;
}

ssize_t value_store(struct device *dev, struct device_attribute *, const char *buf, size_t size)
{
	struct gpiod_data *data = data_of(dev);
	ssize_t status;
	mutex_lock(&data->mutex);
	// An input cannot be driven, so the write is refused rather than ignored.
	if (!test_bit(DESC_IS_OUT, &data->desc->flags)) {
		status = -EPERM;
	} else {
		long value;
		// Base 0 lets the prefix choose the radix, so "1" and "0x1" both work.
		status = kstrtol(buf, 0, &value);
		if (status == 0)
			gpiod_set_value_cansleep(data->desc, (int)value);
	}
	mutex_unlock(&data->mutex);
	return status ?: (ssize_t)size;
}

// Runs without the line's mutex. It relies on value_kn being set before the interrupt is requested
// and dropped after it is freed.
irqreturn_t gpio_sysfs_irq(int, void *priv)
{
	kernfs_notify(static_cast<struct gpiod_data *>(priv)->value_kn);
	return IRQ_HANDLED;
}

// Called with the line's mutex held and no interrupt set up. The steps are: find the interrupt,
// reference the "value" node, lock the line as an interrupt, request it. A failure undoes the
// completed steps in reverse.
int gpio_sysfs_request_irq(struct device *dev, u8 flags)
{
	struct gpiod_data *data = data_of(dev);
	struct gpio_desc *desc = data->desc;
	unsigned long irq_flags;

	data->irq = gpiod_to_irq(desc);
	if (data->irq < 0)
		return -EIO;
	data->value_kn = kernfs_find_and_get(dev->kobj.sd, "value");
	if (!data->value_kn)
		return -ENODEV;

	/* The edge follows the logical value. */
	bool low = test_bit(DESC_ACTIVE_LOW, &desc->flags);
	irq_flags = IRQ_REQ_SHARED;
	// On an active-low line a logical fall is a physical rise, so "falling" asks for the rising
	// edge there. "both" sets the two bits either way.
	if (flags & GPIO_IRQF_TRIGGER_FALLING)
		irq_flags |= low ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
	if (flags & GPIO_IRQF_TRIGGER_RISING)
		irq_flags |= low ? IRQ_TYPE_EDGE_FALLING : IRQ_TYPE_EDGE_RISING;

	int ret = gpiochip_lock_as_irq(desc->gdev->chip, (unsigned)gpio_chip_hwgpio(desc));
	if (ret < 0)
		goto err_put_kn;
	ret = request_any_context_irq((unsigned int)data->irq, gpio_sysfs_irq, irq_flags, "gpiolib", data);
	// Only negative values are failures: request_any_context_irq() returns a non-negative code
	// telling which kind of handler was set up. That is also why success returns a plain 0 below.
	if (ret < 0)
		goto err_unlock;
	// Recorded last, so a failed request leaves zero here and "edge" reads "none".
	data->irq_flags = flags;
	return 0;

err_unlock:
	gpiochip_unlock_as_irq(desc->gdev->chip, (unsigned)gpio_chip_hwgpio(desc));
err_put_kn:
	kernfs_put(data->value_kn);
	return ret;
}

void gpio_sysfs_free_irq(struct device *dev)
{
	struct gpiod_data *data = data_of(dev);
	struct gpio_desc *desc = data->desc;
	data->irq_flags = 0;
	// free_irq() waits for a running handler, so the node reference can be dropped afterwards.
	// Dropping it first could leave the handler notifying a released node.
	free_irq((unsigned int)data->irq, data);
	gpiochip_unlock_as_irq(desc->gdev->chip, (unsigned)gpio_chip_hwgpio(desc));
	kernfs_put(data->value_kn);
}

ssize_t edge_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct gpiod_data *data = data_of(dev);
	ssize_t status = 0;
	mutex_lock(&data->mutex);
	for (const auto &tt : trigger_types)
		if (data->irq_flags == tt.flags) {
			status = sprintf(buf, "%s\n", tt.name);
			break;
		}
	mutex_unlock(&data->mutex);
	return status;
}

// The name is parsed before the mutex is taken, as the table is constant; unknown text changes
// nothing.
ssize_t edge_store(struct device *dev, struct device_attribute *, const char *buf, size_t size)
{
	struct gpiod_data *data = data_of(dev);
	int flags = -1;
	for (const auto &tt : trigger_types)
		if (sysfs_streq(tt.name, buf)) {
			flags = tt.flags;
			break;
		}
	if (flags < 0)
		return -EINVAL;

	ssize_t status = (ssize_t)size;
	mutex_lock(&data->mutex);
	// Writing the current edge again is a successful no-op. A change frees the old interrupt
	// first, so if the new request fails the line ends with no edge rather than the old one.
	if (flags != data->irq_flags) {
		if (data->irq_flags)
			gpio_sysfs_free_irq(dev);
		if (flags) {
			int ret = gpio_sysfs_request_irq(dev, (u8)flags);
			if (ret)
				status = ret;
		}
	}
	mutex_unlock(&data->mutex);
	return status;
}

ssize_t active_low_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct gpiod_data *data = data_of(dev);
	mutex_lock(&data->mutex);
	ssize_t status = sprintf(buf, "%d\n", (int)test_bit(DESC_ACTIVE_LOW, &data->desc->flags));
	mutex_unlock(&data->mutex);
	return status;
}

ssize_t active_low_store(struct device *dev, struct device_attribute *, const char *buf, size_t size)
{
	struct gpiod_data *data = data_of(dev);
	long value;
	ssize_t status = kstrtol(buf, 0, &value);
	if (status)
		return status;

	mutex_lock(&data->mutex);
	struct gpio_desc *desc = data->desc;
	// Both sides are reduced to 0 or 1, so any nonzero number means active low and repeating the
	// current setting leaves the interrupt alone.
	if (!!test_bit(DESC_ACTIVE_LOW, &desc->flags) != !!value) {
		if (value)
			set_bit(DESC_ACTIVE_LOW, &desc->flags);
		else
			clear_bit(DESC_ACTIVE_LOW, &desc->flags);
		/* A single edge follows the logical value: asked again the other way round. */
		u8 flags = data->irq_flags;
		// "both" covers the two physical edges whatever the polarity, and "none" holds no
		// interrupt, so neither needs a new request.
		if (flags == GPIO_IRQF_TRIGGER_FALLING || flags == GPIO_IRQF_TRIGGER_RISING) {
			gpio_sysfs_free_irq(dev);
			status = gpio_sysfs_request_irq(dev, flags);
		}
	}
	mutex_unlock(&data->mutex);
	return status ?: (ssize_t)size;
}

struct device_attribute dev_attr_direction = __ATTR(direction, 0644, direction_show, direction_store);
struct device_attribute dev_attr_edge = __ATTR(edge, 0644, edge_show, edge_store);
struct device_attribute dev_attr_value = __ATTR(value, 0644, value_show, value_store);
struct device_attribute dev_attr_active_low = __ATTR(active_low, 0644, active_low_show, active_low_store);

struct attribute *gpio_attrs[] = { &dev_attr_direction.attr, &dev_attr_edge.attr, &dev_attr_value.attr,
				   &dev_attr_active_low.attr, nullptr };

// Returns the file's mode, or 0 to leave the file out for this line. "direction" appears only if
// it can be changed. "edge" needs a line with an interrupt, and is also left out for an output
// whose direction is fixed.
umode_t gpio_is_visible(struct kobject *kobj, struct attribute *attr, int)
{
	struct device *dev = container_of(kobj, struct device, kobj);
	struct gpiod_data *data = data_of(dev);
	struct gpio_desc *desc = data->desc;
	bool show_direction = data->direction_can_change;

	if (attr == &dev_attr_direction.attr)
		return show_direction ? attr->mode : 0;
	if (attr == &dev_attr_edge.attr) {
		if (gpiod_to_irq(desc) < 0)
			return 0;
		if (!show_direction && test_bit(DESC_IS_OUT, &desc->flags))
			return 0;
	}
	return attr->mode;
}

const struct attribute_group gpio_group = { .is_visible = gpio_is_visible, .attrs = gpio_attrs };
const struct attribute_group *gpio_groups[] = { &gpio_group, nullptr };

// Valid only for the per-chip devices; devices of exported lines carry a gpiod_data and need
// data_of().
struct gpio_chip *chip_of(struct device *dev)
{
	return static_cast<struct gpio_chip *>(dev_get_drvdata(dev));
}

ssize_t base_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", chip_of(dev)->base);
}

ssize_t label_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", chip_of(dev)->label ?: "");
}

ssize_t ngpio_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", chip_of(dev)->ngpio);
}

struct device_attribute dev_attr_base = __ATTR(base, 0444, base_show, nullptr);
struct device_attribute dev_attr_label = __ATTR(label, 0444, label_show, nullptr);
struct device_attribute dev_attr_ngpio = __ATTR(ngpio, 0444, ngpio_show, nullptr);
struct attribute *gpiochip_attrs[] = { &dev_attr_base.attr, &dev_attr_label.attr, &dev_attr_ngpio.attr, nullptr };
const struct attribute_group gpiochip_group = { .attrs = gpiochip_attrs };
const struct attribute_group *gpiochip_groups[] = { &gpiochip_group, nullptr };

// Requests the line, exports it with a changeable direction, then marks it DESC_SYSFS. That mark
// records that the request belongs to user space, so "unexport" and chip removal know which lines
// to free.
ssize_t export_store(struct class_ *, struct class_attribute *, const char *buf, size_t len)
{
	long gpio;
	int status = kstrtol(buf, 0, &gpio);
	if (status < 0)
		goto done;
	{
		/* A number past 32 bits names no line (it must not wrap onto one). */
		struct gpio_desc *desc = gpio < 0 || gpio > UINT_MAX ? nullptr : gpio_to_desc((unsigned)gpio);
		if (!desc) {
			pr_warn("%s: invalid GPIO %ld\n", __func__, gpio);
			return -EINVAL;
		}
		status = gpiod_request(desc, "sysfs");
		if (status < 0) {
			// The retry code is meant for drivers being probed, so user space gets -ENODEV in its
			// place.
			if (status == -EPROBE_DEFER)
				status = -ENODEV;
			goto done;
		}
		status = gpiod_export(desc, true);
		// A line that could not be exported must not stay requested, or nobody could take it
		// afterwards.
		if (status < 0)
			gpiod_free(desc);
		else
			set_bit(DESC_SYSFS, &desc->flags);
	}
done:
	if (status)
		pr_debug("%s: status %d\n", __func__, status);
	return status ?: (ssize_t)len;
}

ssize_t unexport_store(struct class_ *, struct class_attribute *, const char *buf, size_t len)
{
	long gpio;
	int status = kstrtol(buf, 0, &gpio);
	if (status < 0)
		goto done;
	{
		/* A number past 32 bits names no line (it must not wrap onto one). */
		struct gpio_desc *desc = gpio < 0 || gpio > UINT_MAX ? nullptr : gpio_to_desc((unsigned)gpio);
		if (!desc) {
			pr_warn("%s: invalid GPIO %ld\n", __func__, gpio);
			return -EINVAL;
		}
		// Stays the answer for a line without the DESC_SYSFS mark, such as one exported by a
		// driver. Testing and clearing the mark in one atomic step lets just one of two
		// simultaneous writers free the line.
		status = -EINVAL;
		/* Only what user space exported. */
		if (test_and_clear_bit(DESC_SYSFS, &desc->flags)) {
			status = 0;
			gpiod_free(desc);
		}
	}
done:
	if (status)
		pr_debug("%s: status %d\n", __func__, status);
	return status ?: (ssize_t)len;
}

struct class_attribute gpio_class_attrs[] = {
	{ { "export", 0200 }, nullptr, export_store },
	{ { "unexport", 0200 }, nullptr, unexport_store },
	{},
};

struct class_ gpio_class = {
	.name = "gpio",
	.owner = THIS_MODULE,
	.class_attrs = gpio_class_attrs,
};

/*
 * A line's name from the chip's name table, which may hold the line's
 * number as "%d" or "%u": only that conversion is expanded, any other
 * text is taken as it is (a name is never a format of its own).
 */
void name_from_pattern(char *out, size_t size, const char *pattern, int number)
{
	// "%d" is looked for first, and "%u" only if there is none. A single conversion is replaced,
	// and the text after it is copied literally.
	const char *conv = strstr(pattern, "%d");
	if (!conv)
		conv = strstr(pattern, "%u");
	if (!conv) {
		strscpy(out, pattern, size);
		return;
	}
	// With "led%d-x" and number 5, the precision is 3, giving "led", then "5", then "-x" from conv
	// + 2: "led5-x".
	snprintf(out, size, "%.*s%d%s", (int)(conv - pattern), pattern, number, conv + 2);
}

int match_export(struct device *dev, const void *desc)
{
	return data_of(dev)->desc == desc;
}

int __init gpiolib_sysfs_init(void)
{
	int status = class_register(&gpio_class);
	if (status < 0)
		return status;
	// Must be set before the loop, since gpiochip_sysfs_register() returns 0 without creating a
	// device while it is false and the same chip would stay pending.
	class_registered = true;
	/* Chips registered earlier get their class devices now. */
	for (;;) {
		struct gpio_device *pending = gpio_device_without_mockdev();
		if (!pending)
			break;
		status = gpiochip_sysfs_register(pending);
		// Stops at the first failure; that chip still has no class device, so going on could pick
		// it again without end.
		if (status)
			break;
	}
	return status;
}

} // namespace

postcore_initcall(gpiolib_sysfs_init);

extern "C" {

// The line must already be requested and not yet exported. Ownership of the request stays with the
// caller: a failure here does not free the line.
int gpiod_export(struct gpio_desc *desc, bool direction_may_change)
{
	int status;

	if (!class_registered) {
		pr_debug("%s: called too early!\n", __func__);
		return -ENOENT;
	}
	if (!desc) {
		pr_debug("%s: invalid gpio descriptor\n", __func__);
		return -EINVAL;
	}

	struct gpio_device *gdev = desc->gdev;
	struct gpio_chip *chip = gdev->chip;
	mutex_lock(&sysfs_lock);
	// The chip's class device doubles as the sign that exports are allowed; removal clears it
	// under this same lock.
	if (!chip || !gdev->mockdev) {
		status = -ENODEV;
		goto err_unlock;
	}
	if (!test_bit(DESC_REQUESTED, &desc->flags) || test_bit(DESC_EXPORT, &desc->flags)) {
		pr_debug("gpio-%d (%s): %s: unavailable (requested=%d, exported=%d)\n", desc_to_gpio(desc),
			 desc->label ?: "?", __func__, (int)test_bit(DESC_REQUESTED, &desc->flags),
			 (int)test_bit(DESC_EXPORT, &desc->flags));
		status = -EPERM;
		goto err_unlock;
	}
	{
		auto *data = static_cast<struct gpiod_data *>(kzalloc(sizeof(struct gpiod_data), GFP_KERNEL));
		if (!data) {
			status = -ENOMEM;
			goto err_unlock;
		}
		data->desc = desc;
		mutex_init(&data->mutex);
		// Needs the caller's consent and both driver operations, since a chip with only one of
		// them cannot switch back and forth.
		data->direction_can_change =
			direction_may_change && chip->direction_input && chip->direction_output;

		int offset = gpio_chip_hwgpio(desc);
		struct device *dev;
		// The name table is optional and may have null entries; lines without a name fall back to
		// "gpioN" with the global number.
		if (chip->names && chip->names[offset]) {
			char name[64];
			name_from_pattern(name, sizeof(name), chip->names[offset], desc_to_gpio(desc));
			// The finished name is passed as an argument to "%s", so a percent sign left in it is
			// not read as a format.
			dev = device_create_with_groups(&gpio_class, &gdev->dev, MKDEV(0, 0), data, gpio_groups,
							"%s", name);
		} else
			dev = device_create_with_groups(&gpio_class, &gdev->dev, MKDEV(0, 0), data, gpio_groups,
							"gpio%u", (unsigned)desc_to_gpio(desc));
		if (IS_ERR(dev)) {
			status = (int)PTR_ERR(dev);
			// No device took over the data, so it is freed here. After success gpiod_unexport()
			// frees it.
			kfree(data);
			goto err_unlock;
		}
	}
	set_bit(DESC_EXPORT, &desc->flags);
	mutex_unlock(&sysfs_lock);
	return 0;

err_unlock:
	mutex_unlock(&sysfs_lock);
	pr_debug("gpio-%d (%s): %s: status %d\n", desc_to_gpio(desc), desc->label ?: "?", __func__, status);
	return status;
}
EXPORT_SYMBOL_GPL(gpiod_export);

int gpiod_export_link(struct device *dev, const char *name, struct gpio_desc *desc)
{
	if (!desc) {
		pr_warn("%s: invalid GPIO\n", __func__);
		return -EINVAL;
	}
	// The lookup returns the device with a reference held, which is dropped once the link has been
	// made.
	struct device *cdev = class_find_device(&gpio_class, nullptr, desc, match_export);
	if (!cdev)
		return -ENODEV;
	int ret = sysfs_create_link(&dev->kobj, &cdev->kobj, name);
	put_device(cdev);
	return ret;
}
EXPORT_SYMBOL_GPL(gpiod_export_link);

void gpiod_unexport(struct gpio_desc *desc)
{
	if (!desc) {
		pr_warn("%s: invalid GPIO\n", __func__);
		return;
	}
	mutex_lock(&sysfs_lock);
	if (!test_bit(DESC_EXPORT, &desc->flags)) {
		mutex_unlock(&sysfs_lock);
		return;
	}
	// This reference keeps the device valid after device_unregister(), as the interrupt release
	// below still reads its driver data.
	struct device *dev = class_find_device(&gpio_class, nullptr, desc, match_export);
	if (!dev) {
		mutex_unlock(&sysfs_lock);
		return;
	}
	struct gpiod_data *data = data_of(dev);
	clear_bit(DESC_EXPORT, &desc->flags);
	device_unregister(dev);
	/* After the device: no edge write can race with the release. */
	if (data->irq_flags)
		gpio_sysfs_free_irq(dev);
	mutex_unlock(&sysfs_lock);
	put_device(dev);
	// Comes last: the attribute files and the interrupt handler both use this data, and both are
	// gone by now.
	kfree(data);
}
EXPORT_SYMBOL_GPL(gpiod_unexport);

// Returning 0 before the class exists is deliberate success: gpiolib_sysfs_init() calls again for
// such chips.
int gpiochip_sysfs_register(struct gpio_device *gdev)
{
	struct gpio_chip *chip = gdev->chip;
	if (!class_registered)
		return 0;
	// The chip's own parent device is preferred; without one the class device hangs under the GPIO
	// device.
	struct device *parent = chip->parent ? chip->parent : &gdev->dev;
	struct device *dev = device_create_with_groups(&gpio_class, parent, MKDEV(0, 0), chip, gpiochip_groups,
						       "gpiochip%d", chip->base);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);
	mutex_lock(&sysfs_lock);
	// Publishing the pointer is what opens the chip for gpiod_export(), so it happens only after
	// the device has been created.
	gdev->mockdev = dev;
	mutex_unlock(&sysfs_lock);
	return 0;
}

void gpiochip_sysfs_unregister(struct gpio_device *gdev)
{
	// Nothing to undo if the chip never got its class device; with no device, no line of it could
	// be exported either.
	if (!gdev->mockdev)
		return;
	device_unregister(gdev->mockdev);
	/* No more exports from here on. */
	mutex_lock(&sysfs_lock);
	gdev->mockdev = nullptr;
	mutex_unlock(&sysfs_lock);
	// Frees the lines that user space still holds, as no driver will do it. Lines exported by
	// drivers lack the mark and stay with their owners.
	for (unsigned int i = 0; i < gdev->ngpio; i++) {
		struct gpio_desc *desc = &gdev->descs[i];
		if (test_and_clear_bit(DESC_SYSFS, &desc->flags))
			gpiod_free(desc);
	}
}

} // extern "C"
