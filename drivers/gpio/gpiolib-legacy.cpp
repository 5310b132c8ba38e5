/*
 * Lines named by global number: requests with direction, level, line
 * modes in one call, and arrays of them. A valid number that no chip
 * covers yet asks the caller to try again later (the chip may register).
 */
#include "gpiolib.h"
#include <varno/gpio.h>
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/export.h>

extern "C" {

int gpio_request(unsigned gpio, const char *label)
{
	struct gpio_desc *desc = gpio_to_desc(gpio);
	/*
	 * No chip there: a valid number may get one later; any other has no
	 * line at all and is refused (not taken for an absent optional line).
	 */
	if (!desc)
		return gpio_is_valid((int)gpio) ? -EPROBE_DEFER : -EINVAL;
	return gpiod_request(desc, label);
}
EXPORT_SYMBOL_GPL(gpio_request);

int gpio_request_one(unsigned gpio, unsigned long flags, const char *label)
{
	int err = gpio_request(gpio, label);
	if (err)
		return err;
	struct gpio_desc *desc = gpio_to_desc(gpio);
	if (!desc)
		return -EINVAL;

	if (flags & GPIOF_OPEN_DRAIN)
		set_bit(DESC_OPEN_DRAIN, &desc->flags);
	if (flags & GPIOF_OPEN_SOURCE)
		set_bit(DESC_OPEN_SOURCE, &desc->flags);
	if (flags & GPIOF_ACTIVE_LOW)
		set_bit(DESC_ACTIVE_LOW, &desc->flags);

	if (flags & GPIOF_DIR_IN)
		err = gpiod_direction_input(desc);
	else
		err = gpiod_direction_output_raw(desc, (flags & GPIOF_INIT_HIGH) ? 1 : 0);
	if (err)
		goto free_gpio;
	if (flags & GPIOF_EXPORT) {
		err = gpiod_export(desc, flags & GPIOF_EXPORT_CHANGEABLE);
		if (err)
			goto free_gpio;
	}
	return 0;

free_gpio:
	gpiod_free(desc);
	return err;
}
EXPORT_SYMBOL_GPL(gpio_request_one);

void gpio_free(unsigned gpio)
{
	gpiod_free(gpio_to_desc(gpio));
}
EXPORT_SYMBOL_GPL(gpio_free);

int gpio_request_array(const struct gpio *array, size_t num)
{
	size_t i;
	int err = 0;

	for (i = 0; i < num; i++, array++) {
		err = gpio_request_one(array->gpio, array->flags, array->label);
		if (err)
			goto err_free;
	}
	return 0;

err_free:
	while (i--)
		gpio_free((--array)->gpio);
	return err;
}
EXPORT_SYMBOL_GPL(gpio_request_array);

void gpio_free_array(const struct gpio *array, size_t num)
{
	while (num--)
		gpio_free((array++)->gpio);
}
EXPORT_SYMBOL_GPL(gpio_free_array);

} // extern "C"
