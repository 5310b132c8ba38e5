/*
 * Interrupt controllers inside register-map devices: banks of status, mask,
 * acknowledge, wake and trigger-type registers become an interrupt domain
 * with one number per source. Chip operations change bit images in memory
 * under the chip's bus lock; the unlock writes what changed. The parent line
 * runs a threaded handler that reads the status bank and runs the handlers
 * of the pending sources nested in its thread.
 */
#include "internal.h"
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdomain.h>
#include <varno/numa.h>
#include <varno/pm_runtime.h>

struct regmap_irq_chip_data {
	struct mutex lock;
	struct irq_chip irq_chip;

	struct regmap *map;
	const struct regmap_irq_chip *chip;

	int irq_base;
	struct irq_domain *domain;

	int irq;
	int wake_count;

	void *status_reg_buf;
	unsigned int *status_buf;
	unsigned int *mask_buf;
	unsigned int *mask_buf_def;
	unsigned int *wake_buf;
	unsigned int *type_buf;
	unsigned int *type_buf_def;

	unsigned int irq_reg_stride;
	unsigned int type_reg_stride;
};

namespace {

/* Resumes the map's device holding a usage reference; irq_pm_put drops it. */
int irq_pm_get(struct regmap *map)
{
	return __pm_runtime_resume(map->dev, RPM_GET_PUT);
}

void irq_pm_put(struct regmap *map)
{
	__pm_runtime_idle(map->dev, RPM_GET_PUT | RPM_ASYNC);
}

const struct regmap_irq *irq_to_regmap_irq(struct regmap_irq_chip_data *data, int irq)
{
	return &data->chip->irqs[irq];
}

struct regmap_irq_chip_data *chip_data_of(struct irq_data *d)
{
	return static_cast<struct regmap_irq_chip_data *>(irq_data_get_irq_chip_data(d));
}

/* Register k of the bank at base. */
unsigned int bank_reg(struct regmap_irq_chip_data *d, unsigned int base, int k)
{
	return base + (unsigned int)k * (unsigned int)d->map->reg_stride * d->irq_reg_stride;
}

unsigned int type_reg(struct regmap_irq_chip_data *d, int t)
{
	return d->chip->type_base + (unsigned int)t * (unsigned int)d->map->reg_stride * d->type_reg_stride;
}

bool has_ack(struct regmap_irq_chip_data *d)
{
	return d->chip->ack_base || d->chip->use_ack;
}

/* Explicit call: released by regmap_irq_sync_unlock after the bus writes. */
void regmap_irq_lock(struct irq_data *data)
{
	mutex_lock(&chip_data_of(data)->lock);
}

void regmap_irq_sync_unlock(struct irq_data *data)
{
	struct regmap_irq_chip_data *d = chip_data_of(data);
	struct regmap *map = d->map;
	const struct regmap_irq_chip *chip = d->chip;
	int ret;

	if (chip->runtime_pm) {
		ret = irq_pm_get(map);
		if (ret < 0)
			map_err(map, "IRQ sync failed to resume: %d\n", ret);
	}

	for (int i = 0; i < chip->num_regs; i++) {
		unsigned int reg = bank_reg(d, chip->mask_base, i);
		if (chip->mask_invert) {
			ret = regmap_update_bits_base(map, reg, d->mask_buf_def[i], ~d->mask_buf[i],
						      nullptr, false, false);
		} else if (chip->unmask_base) {
			ret = regmap_update_bits_base(map, reg, d->mask_buf_def[i], ~d->mask_buf[i],
						      nullptr, false, false);
			if (ret < 0)
				map_err(map, "Failed to sync unmasks in %x\n", reg);
			unsigned int unmask = reg + chip->unmask_base - chip->mask_base;
			ret = regmap_update_bits_base(map, unmask, d->mask_buf_def[i], d->mask_buf[i],
						      nullptr, false, false);
		} else {
			ret = regmap_update_bits_base(map, reg, d->mask_buf_def[i], d->mask_buf[i],
						      nullptr, false, false);
		}
		if (ret != 0)
			map_err(map, "Failed to sync masks in %x\n", reg);

		if (chip->wake_base) {
			reg = bank_reg(d, chip->wake_base, i);
			unsigned int v = chip->wake_invert ? ~d->wake_buf[i] : d->wake_buf[i];
			ret = regmap_update_bits_base(map, reg, d->mask_buf_def[i], v, nullptr, false, false);
			if (ret != 0)
				map_err(map, "Failed to sync wakes in %x: %d\n", reg, ret);
		}

		if (!chip->init_ack_masked)
			continue;
		/* Every masked source is acknowledged. */
		if (d->mask_buf[i] && has_ack(d)) {
			reg = bank_reg(d, chip->ack_base, i);
			unsigned int v = chip->ack_invert ? ~d->mask_buf[i] : d->mask_buf[i];
			ret = regmap_write(map, reg, v);
			if (ret != 0)
				map_err(map, "Failed to ack 0x%x: %d\n", reg, ret);
		}
	}

	for (int i = 0; i < chip->num_type_reg; i++) {
		if (!d->type_buf_def[i])
			continue;
		unsigned int reg = type_reg(d, i);
		unsigned int v = chip->type_invert ? ~d->type_buf[i] : d->type_buf[i];
		ret = regmap_update_bits_base(map, reg, d->type_buf_def[i], v, nullptr, false, false);
		if (ret != 0)
			map_err(map, "Failed to sync type in %x\n", reg);
	}

	if (chip->runtime_pm)
		irq_pm_put(map);

	/* Pass the balance of wake changes on to the parent line. */
	if (d->wake_count < 0)
		for (int i = d->wake_count; i < 0; i++)
			irq_set_irq_wake((unsigned int)d->irq, 0);
	else if (d->wake_count > 0)
		for (int i = 0; i < d->wake_count; i++)
			irq_set_irq_wake((unsigned int)d->irq, 1);
	d->wake_count = 0;

	mutex_unlock(&d->lock);
}

void regmap_irq_enable(struct irq_data *data)
{
	struct regmap_irq_chip_data *d = chip_data_of(data);
	const struct regmap_irq *irq = irq_to_regmap_irq(d, (int)data->hwirq);

	d->mask_buf[irq->reg_offset / (unsigned int)d->map->reg_stride] &= ~irq->mask;
}

void regmap_irq_disable(struct irq_data *data)
{
	struct regmap_irq_chip_data *d = chip_data_of(data);
	const struct regmap_irq *irq = irq_to_regmap_irq(d, (int)data->hwirq);

	d->mask_buf[irq->reg_offset / (unsigned int)d->map->reg_stride] |= irq->mask;
}

int regmap_irq_set_type(struct irq_data *data, unsigned int type)
{
	struct regmap_irq_chip_data *d = chip_data_of(data);
	const struct regmap_irq *irq = irq_to_regmap_irq(d, (int)data->hwirq);

	if (!irq->type_rising_mask && !irq->type_falling_mask)
		return 0;
	unsigned int reg = irq->type_reg_offset / (unsigned int)d->map->reg_stride;
	d->type_buf[reg] &= ~(irq->type_falling_mask | irq->type_rising_mask);
	switch (type) {
	case IRQ_TYPE_EDGE_FALLING:
		d->type_buf[reg] |= irq->type_falling_mask;
		break;
	case IRQ_TYPE_EDGE_RISING:
		d->type_buf[reg] |= irq->type_rising_mask;
		break;
	case IRQ_TYPE_EDGE_BOTH:
		d->type_buf[reg] |= irq->type_falling_mask | irq->type_rising_mask;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

int regmap_irq_set_wake(struct irq_data *data, unsigned int on)
{
	struct regmap_irq_chip_data *d = chip_data_of(data);
	const struct regmap_irq *irq = irq_to_regmap_irq(d, (int)data->hwirq);
	unsigned int k = irq->reg_offset / (unsigned int)d->map->reg_stride;

	if (on) {
		if (d->wake_buf)
			d->wake_buf[k] &= ~irq->mask;
		d->wake_count++;
	} else {
		if (d->wake_buf)
			d->wake_buf[k] |= irq->mask;
		d->wake_count--;
	}
	return 0;
}

/* Widens the raw status values of a bulk read into status_buf; false for unsupported widths. */
bool widen_status(struct regmap_irq_chip_data *d)
{
	for (int i = 0; i < d->chip->num_regs; i++) {
		switch (d->map->format.val_bytes) {
		case 1: d->status_buf[i] = static_cast<u8 *>(d->status_reg_buf)[i]; break;
		case 2: d->status_buf[i] = static_cast<u16 *>(d->status_reg_buf)[i]; break;
		case 4: d->status_buf[i] = static_cast<u32 *>(d->status_reg_buf)[i]; break;
		default: return false;
		}
	}
	return true;
}

irqreturn_t regmap_irq_thread(int irq, void *arg)
{
	struct regmap_irq_chip_data *d = static_cast<struct regmap_irq_chip_data *>(arg);
	const struct regmap_irq_chip *chip = d->chip;
	struct regmap *map = d->map;
	bool handled = false;
	int ret;

	if (chip->handle_pre_irq)
		chip->handle_pre_irq(chip->irq_drv_data);

	if (chip->runtime_pm) {
		ret = irq_pm_get(map);
		if (ret < 0) {
			map_err(map, "IRQ thread failed to resume: %d\n", ret);
			irq_pm_put(map);
			goto exit;
		}
	}

	if (d->status_reg_buf) {
		ret = regmap_bulk_read(map, chip->status_base, d->status_reg_buf, (size_t)chip->num_regs);
		if (ret == 0 && !widen_status(d))
			ret = -EINVAL;
	} else {
		ret = 0;
		for (int i = 0; i < chip->num_regs && ret == 0; i++)
			ret = regmap_read(map, bank_reg(d, chip->status_base, i), &d->status_buf[i]);
	}
	if (ret != 0) {
		map_err(map, "Failed to read IRQ status: %d\n", ret);
		if (chip->runtime_pm)
			irq_pm_put(map);
		goto exit;
	}

	for (int i = 0; i < chip->num_regs; i++) {
		d->status_buf[i] &= ~d->mask_buf[i];
		if (d->status_buf[i] && has_ack(d)) {
			unsigned int reg = bank_reg(d, chip->ack_base, i);
			ret = regmap_write(map, reg, d->status_buf[i]);
			if (ret != 0)
				map_err(map, "Failed to ack 0x%x: %d\n", reg, ret);
		}
	}

	for (int i = 0; i < chip->num_irqs; i++) {
		const struct regmap_irq *src = &chip->irqs[i];
		if (d->status_buf[src->reg_offset / (unsigned int)map->reg_stride] & src->mask) {
			handle_nested_irq(irq_find_mapping(d->domain, (irq_hw_number_t)i));
			handled = true;
		}
	}

	if (chip->runtime_pm)
		irq_pm_put(map);

exit:
	if (chip->handle_post_irq)
		chip->handle_post_irq(chip->irq_drv_data);
	return handled ? IRQ_HANDLED : IRQ_NONE;
}

int regmap_irq_map(struct irq_domain *h, unsigned int virq, irq_hw_number_t hw)
{
	struct regmap_irq_chip_data *data = static_cast<struct regmap_irq_chip_data *>(h->host_data);

	irq_set_chip_data(virq, data);
	irq_set_chip(virq, &data->irq_chip);
	irq_set_nested_thread(virq, 1);
	irq_set_noprobe(virq);
	return 0;
}

const struct irq_domain_ops regmap_domain_ops = {
	.match = nullptr,
	.select = nullptr,
	.map = regmap_irq_map,
	.unmap = nullptr,
	.xlate = irq_domain_xlate_twocell,
};

void free_chip_data(struct regmap_irq_chip_data *d)
{
	kfree(d->type_buf);
	kfree(d->type_buf_def);
	kfree(d->wake_buf);
	kfree(d->mask_buf_def);
	kfree(d->mask_buf);
	kfree(d->status_reg_buf);
	kfree(d->status_buf);
	kfree(d);
}

void devm_regmap_irq_chip_release(struct device *dev, void *res)
{
	struct regmap_irq_chip_data *d = *static_cast<struct regmap_irq_chip_data **>(res);

	regmap_del_irq_chip(d->irq, d);
}

int devm_regmap_irq_chip_match(struct device *dev, void *res, void *data)
{
	struct regmap_irq_chip_data **r = static_cast<struct regmap_irq_chip_data **>(res);

	if (!r || !*r) {
		WARN_ON(!r || !*r);
		return 0;
	}
	return *r == data;
}

} // namespace

extern "C" {

int regmap_add_irq_chip(struct regmap *map, int irq, int irq_flags, int irq_base,
			const struct regmap_irq_chip *chip, struct regmap_irq_chip_data **data)
{
	struct regmap_irq_chip_data *d;
	unsigned int stride = (unsigned int)map->reg_stride;
	unsigned int reg;
	int ret = -ENOMEM;

	if (chip->num_regs <= 0)
		return -EINVAL;
	for (int i = 0; i < chip->num_irqs; i++) {
		if (chip->irqs[i].reg_offset % stride)
			return -EINVAL;
		if (chip->irqs[i].reg_offset / stride >= (unsigned int)chip->num_regs)
			return -EINVAL;
	}

	if (irq_base) {
		irq_base = __irq_alloc_descs(irq_base, 0, (unsigned int)chip->num_irqs, 0, nullptr, nullptr);
		if (irq_base < 0) {
			pr_warn("Failed to allocate IRQs: %d\n", irq_base);
			return irq_base;
		}
	}

	d = static_cast<struct regmap_irq_chip_data *>(kzalloc(sizeof(*d), GFP_KERNEL));
	if (!d)
		return -ENOMEM;
	{
		size_t n = (size_t)chip->num_regs;
		d->status_buf = static_cast<unsigned int *>(kcalloc(n, sizeof(unsigned int), GFP_KERNEL));
		d->mask_buf = static_cast<unsigned int *>(kcalloc(n, sizeof(unsigned int), GFP_KERNEL));
		d->mask_buf_def = static_cast<unsigned int *>(kcalloc(n, sizeof(unsigned int), GFP_KERNEL));
		if (!d->status_buf || !d->mask_buf || !d->mask_buf_def)
			goto err_alloc;
		if (chip->wake_base) {
			d->wake_buf = static_cast<unsigned int *>(kcalloc(n, sizeof(unsigned int), GFP_KERNEL));
			if (!d->wake_buf)
				goto err_alloc;
		}
		if (chip->num_type_reg) {
			size_t t = (size_t)chip->num_type_reg;
			d->type_buf_def = static_cast<unsigned int *>(kcalloc(t, sizeof(unsigned int), GFP_KERNEL));
			d->type_buf = static_cast<unsigned int *>(kcalloc(t, sizeof(unsigned int), GFP_KERNEL));
			if (!d->type_buf_def || !d->type_buf)
				goto err_alloc;
		}
	}

	d->irq_chip.name = chip->name;
	d->irq_chip.irq_bus_lock = regmap_irq_lock;
	d->irq_chip.irq_bus_sync_unlock = regmap_irq_sync_unlock;
	d->irq_chip.irq_disable = regmap_irq_disable;
	d->irq_chip.irq_enable = regmap_irq_enable;
	d->irq_chip.irq_set_type = regmap_irq_set_type;
	d->irq_chip.irq_set_wake = regmap_irq_set_wake;
	d->irq = irq;
	d->map = map;
	d->chip = chip;
	d->irq_base = irq_base;
	d->irq_reg_stride = chip->irq_reg_stride ? chip->irq_reg_stride : 1;
	d->type_reg_stride = chip->type_reg_stride ? chip->type_reg_stride : 1;

	if (!map->use_single_read && map->reg_stride == 1 && d->irq_reg_stride == 1) {
		d->status_reg_buf = kmalloc_array((size_t)chip->num_regs, map->format.val_bytes, GFP_KERNEL);
		if (!d->status_reg_buf)
			goto err_alloc;
	}

	mutex_init(&d->lock);
	for (int i = 0; i < chip->num_irqs; i++)
		d->mask_buf_def[chip->irqs[i].reg_offset / stride] |= chip->irqs[i].mask;

	/* Everything masked to begin with. */
	for (int i = 0; i < chip->num_regs; i++) {
		d->mask_buf[i] = d->mask_buf_def[i];
		reg = bank_reg(d, chip->mask_base, i);
		if (chip->mask_invert)
			ret = regmap_update_bits_base(map, reg, d->mask_buf[i], ~d->mask_buf[i], nullptr,
						      false, false);
		else if (chip->unmask_base)
			ret = regmap_update_bits_base(map, reg + chip->unmask_base - chip->mask_base,
						      d->mask_buf[i], d->mask_buf[i], nullptr, false, false);
		else
			ret = regmap_update_bits_base(map, reg, d->mask_buf[i], d->mask_buf[i], nullptr,
						      false, false);
		if (ret != 0) {
			map_err(map, "Failed to set masks in 0x%x: %d\n", reg, ret);
			goto err_alloc;
		}

		if (!chip->init_ack_masked)
			continue;
		reg = bank_reg(d, chip->status_base, i);
		ret = regmap_read(map, reg, &d->status_buf[i]);
		if (ret != 0) {
			map_err(map, "Failed to read IRQ status: %d\n", ret);
			goto err_alloc;
		}
		if (d->status_buf[i] && has_ack(d)) {
			reg = bank_reg(d, chip->ack_base, i);
			unsigned int v = d->status_buf[i] & d->mask_buf[i];
			ret = regmap_write(map, reg, chip->ack_invert ? ~v : v);
			if (ret != 0) {
				map_err(map, "Failed to ack 0x%x: %d\n", reg, ret);
				goto err_alloc;
			}
		}
	}

	if (chip->wake_base) {
		for (int i = 0; i < chip->num_regs; i++) {
			d->wake_buf[i] = d->mask_buf_def[i];
			reg = bank_reg(d, chip->wake_base, i);
			ret = regmap_update_bits_base(map, reg, d->mask_buf_def[i],
						      chip->wake_invert ? 0 : d->wake_buf[i], nullptr,
						      false, false);
			if (ret != 0) {
				map_err(map, "Failed to set masks in 0x%x: %d\n", reg, ret);
				goto err_alloc;
			}
		}
	}

	if (chip->num_type_reg) {
		for (int i = 0; i < chip->num_irqs; i++) {
			const struct regmap_irq *src = &chip->irqs[i];
			d->type_buf_def[src->type_reg_offset / stride] |=
				src->type_rising_mask | src->type_falling_mask;
		}
		for (int i = 0; i < chip->num_type_reg; i++) {
			if (!d->type_buf_def[i])
				continue;
			reg = type_reg(d, i);
			ret = regmap_update_bits_base(map, reg, d->type_buf_def[i],
						      chip->type_invert ? 0xFF : 0, nullptr, false, false);
			if (ret != 0) {
				map_err(map, "Failed to set type in 0x%x: %x\n", reg, ret);
				goto err_alloc;
			}
		}
	}

	if (irq_base)
		d->domain = irq_domain_add_legacy(nullptr, (unsigned int)chip->num_irqs,
						  (unsigned int)irq_base, 0, &regmap_domain_ops, d);
	else
		d->domain = __irq_domain_add(nullptr, chip->num_irqs, (irq_hw_number_t)chip->num_irqs,
					     0, &regmap_domain_ops, d);
	if (!d->domain) {
		map_err(map, "Failed to create IRQ domain\n");
		ret = -ENOMEM;
		goto err_alloc;
	}

	ret = request_threaded_irq((unsigned int)irq, nullptr, regmap_irq_thread,
				   (unsigned long)irq_flags | IRQ_REQ_ONESHOT, chip->name, d);
	if (ret != 0) {
		map_err(map, "Failed to request IRQ %d for %s: %d\n", irq, chip->name, ret);
		goto err_domain;
	}

	*data = d;
	return 0;

err_domain:
	for (int i = 0; i < chip->num_irqs; i++) {
		if (!chip->irqs[i].mask)
			continue;
		unsigned int virq = irq_find_mapping(d->domain, (irq_hw_number_t)i);
		if (virq)
			irq_dispose_mapping(virq);
	}
	irq_domain_remove(d->domain);
err_alloc:
	free_chip_data(d);
	return ret;
}
EXPORT_SYMBOL_GPL(regmap_add_irq_chip);

void regmap_del_irq_chip(int irq, struct regmap_irq_chip_data *d)
{
	if (!d)
		return;
	free_irq((unsigned int)irq, d);
	for (int i = 0; i < d->chip->num_irqs; i++) {
		if (!d->chip->irqs[i].mask)
			continue;
		unsigned int virq = irq_find_mapping(d->domain, (irq_hw_number_t)i);
		if (virq)
			irq_dispose_mapping(virq);
	}
	irq_domain_remove(d->domain);
	free_chip_data(d);
}
EXPORT_SYMBOL_GPL(regmap_del_irq_chip);

int devm_regmap_add_irq_chip(struct device *dev, struct regmap *map, int irq, int irq_flags,
			     int irq_base, const struct regmap_irq_chip *chip,
			     struct regmap_irq_chip_data **data)
{
	struct regmap_irq_chip_data *d;

	struct regmap_irq_chip_data **ptr = static_cast<struct regmap_irq_chip_data **>(devres_alloc_node(
		devm_regmap_irq_chip_release, sizeof(*ptr), GFP_KERNEL, NUMA_NO_NODE));
	if (!ptr)
		return -ENOMEM;
	int ret = regmap_add_irq_chip(map, irq, irq_flags, irq_base, chip, &d);
	if (ret < 0) {
		devres_free(ptr);
		return ret;
	}
	*ptr = d;
	devres_add(dev, ptr);
	*data = d;
	return 0;
}
EXPORT_SYMBOL_GPL(devm_regmap_add_irq_chip);

void devm_regmap_del_irq_chip(struct device *dev, int irq, struct regmap_irq_chip_data *data)
{
	WARN_ON(irq != data->irq);
	int rc = devres_release(dev, devm_regmap_irq_chip_release, devm_regmap_irq_chip_match, data);
	WARN_ON(rc != 0);
}
EXPORT_SYMBOL_GPL(devm_regmap_del_irq_chip);

int regmap_irq_chip_get_base(struct regmap_irq_chip_data *data)
{
	WARN_ON(!data->irq_base);
	return data->irq_base;
}
EXPORT_SYMBOL_GPL(regmap_irq_chip_get_base);

int regmap_irq_get_virq(struct regmap_irq_chip_data *data, int hwirq)
{
	/* A hole in the numbering has no interrupt. */
	if (!data->chip->irqs[hwirq].mask)
		return -EINVAL;
	return (int)irq_create_mapping(data->domain, (irq_hw_number_t)hwirq);
}
EXPORT_SYMBOL_GPL(regmap_irq_get_virq);

struct irq_domain *regmap_irq_get_domain(struct regmap_irq_chip_data *data)
{
	return data ? data->domain : nullptr;
}
EXPORT_SYMBOL_GPL(regmap_irq_get_domain);

} // extern "C"
