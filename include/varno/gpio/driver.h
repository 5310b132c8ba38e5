/*
 * GPIO controllers: a driver describes its lines in a gpio_chip and
 * registers it; the core places them in the global number space (0..511)
 * and owns one descriptor per line.
 */
#pragma once
#include <varno/check_signature.h>
#include <varno/types.h>
#include <varno/device.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/irqhandler.h>
#include <varno/pinctrl/pinctrl.h>

struct gpio_desc;
struct gpio_device;
struct module;
struct seq_file;
struct irq_chip;
struct irq_domain;
struct lock_class_key;

#define ARCH_NR_GPIOS 512

enum single_ended_mode {
	LINE_MODE_PUSH_PULL = 0,
	LINE_MODE_OPEN_DRAIN = 1,
	LINE_MODE_OPEN_SOURCE = 2,
};

struct gpio_chip {
	const char *label;
	struct gpio_device *gpiodev;
	struct device *parent;
	struct module *owner;
	int (*request)(struct gpio_chip *chip, unsigned offset);
	void (*free)(struct gpio_chip *chip, unsigned offset);
	/* 0: output, positive: input, negative: error. */
	int (*get_direction)(struct gpio_chip *chip, unsigned offset);
	int (*direction_input)(struct gpio_chip *chip, unsigned offset);
	int (*direction_output)(struct gpio_chip *chip, unsigned offset, int value);
	int (*get)(struct gpio_chip *chip, unsigned offset);
	void (*set)(struct gpio_chip *chip, unsigned offset, int value);
	void (*set_multiple)(struct gpio_chip *chip, unsigned long *mask, unsigned long *bits);
	int (*set_debounce)(struct gpio_chip *chip, unsigned offset, unsigned debounce);
	int (*set_single_ended)(struct gpio_chip *chip, unsigned offset, enum single_ended_mode mode);
	int (*to_irq)(struct gpio_chip *chip, unsigned offset);
	void (*dbg_show)(struct seq_file *s, struct gpio_chip *chip);
	int base; /* negative: a dynamic base, written back at registration */
	u16 ngpio;
	const char *const *names;
	bool can_sleep;
	bool irq_not_threaded;
	/* The chip as an interrupt controller (gpiochip_irqchip_add). */
	struct irq_chip *irqchip;
	struct irq_domain *irqdomain;
	unsigned int irq_base;
	irq_flow_handler_t irq_handler;
	unsigned int irq_default_type;
	int irq_parent;
	bool irq_need_valid_mask;
	unsigned long *irq_valid_mask;
	struct lock_class_key *lock_key;
	/* State of a generic memory-mapped controller library; no driver here uses it. */
	unsigned long (*read_reg)(void __iomem *reg);
	void (*write_reg)(void __iomem *reg, unsigned long data);
	unsigned long (*pin2mask)(struct gpio_chip *gc, unsigned int pin);
	void __iomem *reg_dat;
	void __iomem *reg_set;
	void __iomem *reg_clr;
	void __iomem *reg_dir;
	int bgpio_bits;
	spinlock_t bgpio_lock;
	unsigned long bgpio_data;
	unsigned long bgpio_dir;
};

/* Lines of a chip mapped to pins of a pin controller. */
struct gpio_pin_range {
	struct list_head node;
	struct pinctrl_dev *pctldev;
	struct pinctrl_gpio_range range;
};

extern "C" {
int gpiochip_add_data(struct gpio_chip *chip, void *data);
void gpiochip_remove(struct gpio_chip *chip);
void *gpiochip_get_data(struct gpio_chip *chip);
struct gpio_chip *gpiochip_find(void *data, int (*match)(struct gpio_chip *chip, void *data));
const char *gpiochip_is_requested(struct gpio_chip *chip, unsigned offset);
struct gpio_desc *gpiochip_request_own_desc(struct gpio_chip *chip, u16 hwnum, const char *label);
void gpiochip_free_own_desc(struct gpio_desc *desc);
bool gpiochip_line_is_open_drain(struct gpio_chip *chip, unsigned int offset);
bool gpiochip_line_is_open_source(struct gpio_chip *chip, unsigned int offset);
int devm_gpiochip_add_data(struct device *dev, struct gpio_chip *chip, void *data);
void devm_gpiochip_remove(struct device *dev, struct gpio_chip *chip);
struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc);
int gpiochip_lock_as_irq(struct gpio_chip *chip, unsigned int offset);
void gpiochip_unlock_as_irq(struct gpio_chip *chip, unsigned int offset);
bool gpiochip_line_is_irq(struct gpio_chip *chip, unsigned int offset);
int _gpiochip_irqchip_add(struct gpio_chip *gpiochip, struct irq_chip *irqchip, unsigned int first_irq,
			  irq_flow_handler_t handler, unsigned int type, struct lock_class_key *lock_key);
int gpiochip_generic_request(struct gpio_chip *chip, unsigned offset);
void gpiochip_generic_free(struct gpio_chip *chip, unsigned offset);
int gpiochip_add_pin_range(struct gpio_chip *chip, const char *pinctl_name, unsigned int gpio_offset,
			   unsigned int pin_offset, unsigned int npins);
int gpiochip_add_pingroup_range(struct gpio_chip *chip, struct pinctrl_dev *pctldev, unsigned int gpio_offset,
				const char *pin_group);
void gpiochip_remove_pin_ranges(struct gpio_chip *chip);
void gpiochip_set_chained_irqchip(struct gpio_chip *gpiochip, struct irq_chip *irqchip, int parent_irq,
				  irq_flow_handler_t parent_handler);
}

static inline int gpiochip_add(struct gpio_chip *chip)
{
	return gpiochip_add_data(chip, nullptr);
}

static inline int gpiochip_irqchip_add(struct gpio_chip *gpiochip, struct irq_chip *irqchip, unsigned int first_irq,
				       irq_flow_handler_t handler, unsigned int type)
{
	return _gpiochip_irqchip_add(gpiochip, irqchip, first_irq, handler, type, nullptr);
}
