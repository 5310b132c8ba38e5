/*
 * GPIO resources tied to a device's managed list: released, newest first,
 * when its driver unbinds or its probe fails.
 */
#include "gpiolib.h"
#include <varno/gpio.h>
#include <varno/bug.h>
#include <varno/device/devres.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

void devm_gpio_release(struct device *, void *res)
{
	gpio_free(*static_cast<unsigned *>(res));
}

int devm_gpio_match(struct device *, void *res, void *data)
{
	return *static_cast<unsigned *>(res) == *static_cast<unsigned *>(data);
}

void devm_gpio_chip_release(struct device *, void *res)
{
	gpiochip_remove(*static_cast<struct gpio_chip **>(res));
}

int devm_gpio_chip_match(struct device *, void *res, void *data)
{
	auto **r = static_cast<struct gpio_chip **>(res);
	if (WARN_ON(!r || !*r))
		return 0;
	return *r == data;
}

} // namespace

extern "C" {

int devm_gpio_request(struct device *dev, unsigned gpio, const char *label)
{
	auto *dr = static_cast<unsigned *>(devres_alloc(devm_gpio_release, sizeof(unsigned), GFP_KERNEL));
	if (!dr)
		return -ENOMEM;
	int rc = gpio_request(gpio, label);
	if (rc) {
		devres_free(dr);
		return rc;
	}
	*dr = gpio;
	devres_add(dev, dr);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_gpio_request);

int devm_gpio_request_one(struct device *dev, unsigned gpio, unsigned long flags, const char *label)
{
	auto *dr = static_cast<unsigned *>(devres_alloc(devm_gpio_release, sizeof(unsigned), GFP_KERNEL));
	if (!dr)
		return -ENOMEM;
	int rc = gpio_request_one(gpio, flags, label);
	if (rc) {
		devres_free(dr);
		return rc;
	}
	*dr = gpio;
	devres_add(dev, dr);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_gpio_request_one);

void devm_gpio_free(struct device *dev, unsigned int gpio)
{
	WARN_ON(devres_release(dev, devm_gpio_release, devm_gpio_match, &gpio));
}
EXPORT_SYMBOL_GPL(devm_gpio_free);

int devm_gpiochip_add_data(struct device *dev, struct gpio_chip *chip, void *data)
{
	auto **ptr = static_cast<struct gpio_chip **>(
		devres_alloc(devm_gpio_chip_release, sizeof(struct gpio_chip *), GFP_KERNEL));
	if (!ptr)
		return -ENOMEM;
	int ret = gpiochip_add_data(chip, data);
	if (ret < 0) {
		devres_free(ptr);
		return ret;
	}
	*ptr = chip;
	devres_add(dev, ptr);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_gpiochip_add_data);

void devm_gpiochip_remove(struct device *dev, struct gpio_chip *chip)
{
	WARN_ON(devres_release(dev, devm_gpio_chip_release, devm_gpio_chip_match, chip));
}
EXPORT_SYMBOL_GPL(devm_gpiochip_remove);

} // extern "C"
