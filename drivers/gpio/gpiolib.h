/*
 * The GPIO core's own records: the device behind each registered chip and
 * one descriptor per line.
 */
#pragma once
#include <varno/gpio/driver.h>
#include <varno/gpio/consumer.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/list.h>

struct gpio_device {
	int id;
	struct device dev;
	struct cdev chrdev;
	struct device *mockdev;
	struct module *owner;
	struct gpio_chip *chip; /* NULL once the chip is removed */
	struct gpio_desc *descs;
	int base;
	u16 ngpio;
	char *label;
	void *data;
	struct list_head list;
	struct list_head pin_ranges;
};

struct gpio_desc {
	struct gpio_device *gdev;
	unsigned long flags;
	const char *label;
	const char *name;
};

/* Descriptor flag bits. */
constexpr int DESC_REQUESTED = 0;
constexpr int DESC_IS_OUT = 1;
constexpr int DESC_EXPORT = 2;
constexpr int DESC_SYSFS = 3;
constexpr int DESC_ACTIVE_LOW = 6;
constexpr int DESC_OPEN_DRAIN = 7;
constexpr int DESC_OPEN_SOURCE = 8;
constexpr int DESC_USED_AS_IRQ = 9;
constexpr int DESC_HOGGED = 11;
/* Requested by the chip itself (an own line or a hog): holds no module or device reference. */
constexpr int DESC_OWN_LINE = 12;
/*
 * The line is being switched to output. It and DESC_USED_AS_IRQ are each
 * set before the other is tested (a full barrier between): a switch to
 * output and an interrupt lock racing each other cannot both succeed.
 */
constexpr int DESC_GOING_OUT = 13;

static inline int gpio_chip_hwgpio(const struct gpio_desc *desc)
{
	return (int)(desc - &desc->gdev->descs[0]);
}

/* Held (interrupts off) to read a line's consumer label, which its holder frees after the release. */
extern spinlock_t gpio_lock;

extern "C" {
extern const struct file_operations gpio_fileops;
int gpiochip_sysfs_register(struct gpio_device *gdev);
void gpiochip_sysfs_unregister(struct gpio_device *gdev);
/* A device whose class device is still to be made (sysfs start-up), or NULL. */
struct gpio_device *gpio_device_without_mockdev(void);
void gpiochip_irqchip_remove(struct gpio_chip *gpiochip);
int gpiod_request(struct gpio_desc *desc, const char *label);
int gpiod_configure_flags(struct gpio_desc *desc, const char *con_id, unsigned long lflags,
			  enum gpiod_flags dflags);
int gpiod_hog(struct gpio_desc *desc, const char *name, unsigned long lflags, enum gpiod_flags dflags);
void gpiod_free(struct gpio_desc *desc);
struct gpio_desc *gpiochip_get_desc(struct gpio_chip *chip, u16 hwnum);
}
