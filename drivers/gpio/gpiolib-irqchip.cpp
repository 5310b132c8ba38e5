/*
 * A GPIO chip as an interrupt controller: one domain with an interrupt per
 * line (all mapped at once), the driver's interrupt operations and flow
 * handler on each, the parent interrupt chained to the driver's
 * demultiplexer, and lines locked against becoming outputs while their
 * interrupts are in use.
 */
#include "gpiolib.h"
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/irq.h>
#include <varno/irqdomain.h>
#include <varno/module.h>
#include <varno/printk.h>

namespace {

int gpiochip_irq_map(struct irq_domain *d, unsigned int irq, irq_hw_number_t)
{
	auto *chip = static_cast<struct gpio_chip *>(d->host_data);

	irq_set_chip_data(irq, chip);
	irq_set_chip_and_handler(irq, chip->irqchip, chip->irq_handler);
	/* A sleeping chip's lines run in the thread of the parent's handler. */
	if (chip->can_sleep && !chip->irq_not_threaded)
		irq_set_nested_thread(irq, 1);
	irq_set_noprobe(irq);
	if (chip->irq_default_type)
		irq_set_irq_type(irq, chip->irq_default_type);
	return 0;
}

void gpiochip_irq_unmap(struct irq_domain *d, unsigned int irq)
{
	auto *chip = static_cast<struct gpio_chip *>(d->host_data);
	if (chip->can_sleep)
		irq_set_nested_thread(irq, 0);
	irq_set_chip_and_handler(irq, nullptr, nullptr);
	irq_set_chip_data(irq, nullptr);
}

constinit const struct irq_domain_ops gpiochip_domain_ops = {
	.map = gpiochip_irq_map,
	.unmap = gpiochip_irq_unmap,
	.xlate = irq_domain_xlate_twocell,
};

int gpiochip_irq_reqres(struct irq_data *d)
{
	auto *chip = static_cast<struct gpio_chip *>(irq_data_get_irq_chip_data(d));
	if (!try_module_get(chip->gpiodev->owner))
		return -ENODEV;
	if (gpiochip_lock_as_irq(chip, (unsigned int)d->hwirq)) {
		dev_err(&chip->gpiodev->dev, "(%s): unable to lock HW IRQ %lu for IRQ\n", chip->label ?: "generic",
			(unsigned long)d->hwirq);
		module_put(chip->gpiodev->owner);
		return -EINVAL;
	}
	return 0;
}

void gpiochip_irq_relres(struct irq_data *d)
{
	auto *chip = static_cast<struct gpio_chip *>(irq_data_get_irq_chip_data(d));
	gpiochip_unlock_as_irq(chip, (unsigned int)d->hwirq);
	module_put(chip->gpiodev->owner);
}

int gpiochip_to_irq(struct gpio_chip *chip, unsigned offset)
{
	return (int)irq_find_mapping(chip->irqdomain, offset);
}

bool line_is_valid(const struct gpio_chip *chip, unsigned int offset)
{
	return !chip->irq_valid_mask || test_bit(offset, chip->irq_valid_mask);
}

} // namespace

extern "C" {

int _gpiochip_irqchip_add(struct gpio_chip *gpiochip, struct irq_chip *irqchip, unsigned int first_irq,
			  irq_flow_handler_t handler, unsigned int type, struct lock_class_key *lock_key)
{
	if (!gpiochip || !irqchip)
		return -EINVAL;
	if (!gpiochip->parent) {
		pr_err("missing gpiochip .dev parent pointer\n");
		return -EINVAL;
	}
	/* Firmware-described trigger types would win here once ACPI exists. */
	int (*old_to_irq)(struct gpio_chip *, unsigned) = gpiochip->to_irq;
	gpiochip->irqchip = irqchip;
	gpiochip->irq_handler = handler;
	gpiochip->irq_default_type = type;
	gpiochip->to_irq = gpiochip_to_irq;
	gpiochip->lock_key = lock_key;
	gpiochip->irqdomain =
		irq_domain_add_simple(nullptr, gpiochip->ngpio, first_irq, &gpiochip_domain_ops, gpiochip);
	if (!gpiochip->irqdomain) {
		/* Without a domain the mapping would look in the default domain and answer its numbers. */
		gpiochip->irqchip = nullptr;
		gpiochip->to_irq = old_to_irq;
		return -EINVAL;
	}
	/* A driver that brings both resource operations keeps its own. */
	if (!irqchip->irq_request_resources && !irqchip->irq_release_resources) {
		irqchip->irq_request_resources = gpiochip_irq_reqres;
		irqchip->irq_release_resources = gpiochip_irq_relres;
	}

	bool first = true;
	for (unsigned int offset = 0; offset < gpiochip->ngpio; offset++) {
		if (!line_is_valid(gpiochip, offset))
			continue;
		unsigned int irq = irq_create_mapping(gpiochip->irqdomain, offset);
		if (first) {
			gpiochip->irq_base = irq;
			first = false;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(_gpiochip_irqchip_add);

void gpiochip_set_chained_irqchip(struct gpio_chip *gpiochip, struct irq_chip *, int parent_irq,
				  irq_flow_handler_t parent_handler)
{
	if (!gpiochip->irqdomain) {
		dev_err(&gpiochip->gpiodev->dev, "(%s): called %s before setting up irqchip\n",
			gpiochip->label ?: "generic", __func__);
		return;
	}
	if (!parent_handler)
		return;
	if (gpiochip->can_sleep) {
		dev_err(&gpiochip->gpiodev->dev, "(%s): you cannot have chained interrupts on a chip that may sleep\n",
			gpiochip->label ?: "generic");
		return;
	}
	irq_set_chained_handler_and_data((unsigned int)parent_irq, parent_handler, gpiochip);
	gpiochip->irq_parent = parent_irq;
}
EXPORT_SYMBOL_GPL(gpiochip_set_chained_irqchip);

/* Teardown at chip removal: the parent's handler, every mapping, the domain. */
void gpiochip_irqchip_remove(struct gpio_chip *gpiochip)
{
	if (gpiochip->irq_parent) {
		irq_set_chained_handler_and_data((unsigned int)gpiochip->irq_parent, nullptr, nullptr);
		irq_set_handler_data((unsigned int)gpiochip->irq_parent, nullptr);
	}
	if (gpiochip->irqdomain) {
		/*
		 * Every mapping there is, valid line or not: the driver may have
		 * cleared a mapped line's bit since, and a mapping left behind
		 * would outlive the domain with the chip as its data.
		 */
		for (unsigned int offset = 0; offset < gpiochip->ngpio; offset++) {
			unsigned int irq = irq_find_mapping(gpiochip->irqdomain, offset);
			if (irq)
				irq_dispose_mapping(irq);
		}
		irq_domain_remove(gpiochip->irqdomain);
	}
	if (gpiochip->irqchip) {
		gpiochip->irqchip->irq_request_resources = nullptr;
		gpiochip->irqchip->irq_release_resources = nullptr;
		gpiochip->irqchip = nullptr;
	}
	gpiochip->irqdomain = nullptr;
}

} // extern "C"
