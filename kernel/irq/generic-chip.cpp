/*
 * Generic interrupt chips: a controller made of a few 32-bit registers in
 * which every line owns one bit is described by register offsets alone,
 * and gets ready-made mask, unmask, acknowledge and end-of-interrupt
 * operations. Chips cover up to 32 lines, either a fixed range of interrupt
 * numbers or the lines a domain maps on demand; every chip is on gc_list so
 * that system suspend, resume and shutdown reach it.
 */
#include "internals.h"

#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <asm/io.h>
#include <varno/irq.h>
#include <varno/irqdomain.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/lock_guard.h>
#include <varno/pm.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

static LIST_HEAD(gc_list);
static DEFINE_RAW_SPINLOCK(gc_lock);

namespace {

/* The chip's lock around one register sequence; the callers run under the descriptor lock. */
class [[nodiscard]] GcLock {
public:
	explicit GcLock(struct irq_chip_generic *gc) : gc_(gc) { raw_spin_lock(&gc_->lock); }
	~GcLock() { raw_spin_unlock(&gc_->lock); }
	GcLock(const GcLock &) = delete;
	GcLock &operator=(const GcLock &) = delete;

private:
	struct irq_chip_generic *gc_;
};

inline struct irq_chip_generic *gc_of(struct irq_data *d)
{
	return static_cast<struct irq_chip_generic *>(irq_data_get_irq_chip_data(d));
}

void gc_list_add(struct irq_chip_generic *gc)
{
	RawSpinLockIrqSave guard(gc_lock);
	list_add_tail(&gc->list, &gc_list);
}

void irq_init_generic_chip(struct irq_chip_generic *gc, const char *name, int num_ct, unsigned int irq_base,
			   void *reg_base, irq_flow_handler_t handler)
{
	raw_spin_lock_init(&gc->lock);
	gc->num_ct = (unsigned int)num_ct;
	gc->irq_base = irq_base;
	gc->reg_base = reg_base;
	gc->chip_types->chip.name = name;
	gc->chip_types->handler = handler;
}

/*
 * Points every chip type at the cache it masks through: the chip's shared
 * one with type 0's mask register, or with per-type caches its own.
 */
void irq_gc_init_mask_cache(struct irq_chip_generic *gc, enum irq_gc_flags flags)
{
	struct irq_chip_type *ct = gc->chip_types;
	u32 *mskptr = &gc->mask_cache;
	u32 mskreg = (u32)ct->regs.mask;

	for (unsigned int i = 0; i < gc->num_ct; i++) {
		if (flags & IRQ_GC_MASK_CACHE_PER_TYPE) {
			mskptr = &ct[i].mask_cache_priv;
			mskreg = (u32)ct[i].regs.mask;
		}
		ct[i].mask_cache = mskptr;
		if (flags & IRQ_GC_INIT_MASK_CACHE)
			*mskptr = irq_reg_readl(gc, mskreg);
	}
}

u32 line_mask(struct irq_chip_generic *gc, struct irq_data *d, unsigned int idx)
{
	struct irq_chip_type *ct = gc->chip_types;

	if (ct->chip.irq_calc_mask) {
		ct->chip.irq_calc_mask(d);
		return d->mask;
	}
	return 1U << idx;
}

/* Chip of a domain's hwirq, or an error when the domain has none for it. */
struct irq_chip_generic *__irq_get_domain_generic_chip(struct irq_domain *d, unsigned long hw_irq, int *err)
{
	struct irq_domain_chip_generic *dgc = d->gc;

	if (!dgc) {
		*err = -ENODEV;
		return nullptr;
	}
	unsigned long idx = hw_irq / dgc->irqs_per_chip;
	if (idx >= dgc->num_chips) {
		*err = -EINVAL;
		return nullptr;
	}
	*err = 0;
	return dgc->gc[idx];
}

/* The line a system event is reported with: the first of a range, or a domain chip's lowest mapped one. */
struct irq_data *irq_gc_get_irq_data(struct irq_chip_generic *gc)
{
	if (!gc->domain)
		return irq_get_irq_data(gc->irq_base);

	if (!gc->installed)
		return nullptr;
	unsigned long hw = gc->irq_base + (unsigned long)__ffs(gc->installed);
	unsigned int virq = irq_find_mapping(gc->domain, hw);
	return virq ? irq_get_irq_data(virq) : nullptr;
}

} // namespace

extern "C" {

/* ---- chip operations ---- */

void irq_gc_noop(struct irq_data *d)
{
}

void irq_gc_mask_disable_reg(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	u32 mask = d->mask;

	GcLock lock(gc);
	irq_reg_writel(gc, mask, ct->regs.disable);
	*ct->mask_cache &= ~mask;
}

void irq_gc_mask_set_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);

	GcLock lock(gc);
	*ct->mask_cache |= d->mask;
	irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
}

void irq_gc_mask_clr_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);

	GcLock lock(gc);
	*ct->mask_cache &= ~d->mask;
	irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
}

void irq_gc_unmask_enable_reg(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	u32 mask = d->mask;

	GcLock lock(gc);
	irq_reg_writel(gc, mask, ct->regs.enable);
	*ct->mask_cache |= mask;
}

void irq_gc_ack_set_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);

	GcLock lock(gc);
	irq_reg_writel(gc, d->mask, ct->regs.ack);
}

void irq_gc_ack_clr_bit(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);

	GcLock lock(gc);
	irq_reg_writel(gc, ~d->mask, ct->regs.ack);
}

/* Controllers whose mask register also needs the ack: both writes go to mask, then ack. */
void irq_gc_mask_disable_reg_and_ack(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);
	u32 mask = d->mask;

	GcLock lock(gc);
	irq_reg_writel(gc, mask, ct->regs.mask);
	irq_reg_writel(gc, mask, ct->regs.ack);
}

void irq_gc_eoi(struct irq_data *d)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = irq_data_get_chip_type(d);

	GcLock lock(gc);
	irq_reg_writel(gc, d->mask, ct->regs.eoi);
}

/* Only records the wish; the driver's suspend arms the hardware from wake_active. */
int irq_gc_set_wake(struct irq_data *d, unsigned int on)
{
	struct irq_chip_generic *gc = gc_of(d);
	u32 mask = d->mask;

	if (!(mask & gc->wake_enabled))
		return -EINVAL;

	GcLock lock(gc);
	if (on)
		gc->wake_active |= mask;
	else
		gc->wake_active &= ~mask;
	return 0;
}

u32 irq_readl_be(void *addr)
{
	return __builtin_bswap32(readl(addr));
}

void irq_writel_be(u32 val, void *addr)
{
	writel(__builtin_bswap32(val), addr);
}

/* ---- chips over a fixed range of interrupt numbers ---- */

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base,
						void *reg_base, irq_flow_handler_t handler)
{
	size_t sz = sizeof(struct irq_chip_generic) + sizeof(struct irq_chip_type) * (size_t)num_ct;
	auto *gc = static_cast<struct irq_chip_generic *>(kzalloc(sz, GFP_KERNEL));

	if (gc)
		irq_init_generic_chip(gc, name, num_ct, irq_base, reg_base, handler);
	return gc;
}

void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags,
			    unsigned int clr, unsigned int set)
{
	struct irq_chip_type *ct = gc->chip_types;

	gc_list_add(gc);
	irq_gc_init_mask_cache(gc, flags);

	for (unsigned int n = 0, i = gc->irq_base; msk && n < 32; n++, i++) {
		if (!(msk & (1U << n)))
			continue;

		if (!(flags & IRQ_GC_NO_MASK)) {
			struct irq_data *d = irq_get_irq_data(i);
			if (d)
				d->mask = line_mask(gc, d, n);
		}
		irq_set_chip_and_handler(i, &ct->chip, ct->handler);
		irq_set_chip_data(i, gc);
		irq_modify_status(i, clr, set);
	}
	gc->irq_cnt = (unsigned int)fls(msk);
}

int irq_setup_alt_chip(struct irq_data *d, unsigned int type)
{
	struct irq_chip_generic *gc = gc_of(d);
	struct irq_chip_type *ct = gc->chip_types;

	for (unsigned int i = 0; i < gc->num_ct; i++, ct++) {
		if (ct->type & type) {
			d->chip = &ct->chip;
			irq_set_handler_locked(d, ct->handler);
			return 0;
		}
	}
	return -EINVAL;
}

void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set)
{
	{
		RawSpinLockIrqSave guard(gc_lock);
		list_del(&gc->list);
	}

	for (unsigned int n = 0, i = gc->irq_base; msk && n < 32; n++, i++) {
		if (!(msk & (1U << n)))
			continue;
		/* Removing the flow handler masks the line. */
		irq_set_handler(i, nullptr);
		irq_set_chip(i, &no_irq_chip);
		irq_set_chip_data(i, nullptr);
		irq_modify_status(i, clr, set);
	}
}

/* ---- chips of an interrupt domain ---- */

int __irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
				     irq_flow_handler_t handler, unsigned int clr, unsigned int set,
				     enum irq_gc_flags gcflags)
{
	if (d->gc)
		return -EBUSY;
	/*
	 * A chip covers at most 32 lines: each line owns one bit of 32-bit
	 * registers (1 << index), and an index of 64 or more would mark
	 * installed lines in the fields after the installed word.
	 */
	if (irqs_per_chip <= 0 || irqs_per_chip > 32 || num_ct <= 0)
		return -EINVAL;

	unsigned int numchips = DIV_ROUND_UP(d->revmap_size, (unsigned int)irqs_per_chip);
	if (!numchips)
		return -EINVAL;

	/* One block: the domain record with its pointer array, then the chips with their types. */
	size_t gc_sz = sizeof(struct irq_chip_generic) + sizeof(struct irq_chip_type) * (size_t)num_ct;
	size_t dgc_sz = sizeof(struct irq_domain_chip_generic) + sizeof(struct irq_chip_generic *) * numchips;
	auto *dgc = static_cast<struct irq_domain_chip_generic *>(kzalloc(dgc_sz + numchips * gc_sz, GFP_KERNEL));
	if (!dgc)
		return -ENOMEM;

	dgc->irqs_per_chip = (unsigned int)irqs_per_chip;
	dgc->num_chips = numchips;
	dgc->irq_flags_to_set = set;
	dgc->irq_flags_to_clear = clr;
	dgc->gc_flags = gcflags;
	d->gc = dgc;

	char *tmp = (char *)dgc + dgc_sz;
	for (unsigned int i = 0; i < numchips; i++, tmp += gc_sz) {
		auto *gc = reinterpret_cast<struct irq_chip_generic *>(tmp);

		dgc->gc[i] = gc;
		irq_init_generic_chip(gc, name, num_ct, i * (unsigned int)irqs_per_chip, nullptr, handler);
		gc->domain = d;
		if (gcflags & IRQ_GC_BE_IO) {
			gc->reg_readl = irq_readl_be;
			gc->reg_writel = irq_writel_be;
		}
		gc_list_add(gc);
	}
	d->name = name;
	return 0;
}

struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq)
{
	int err;
	return __irq_get_domain_generic_chip(d, hw_irq, &err);
}

int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, unsigned long hw_irq)
{
	struct irq_data *data = irq_domain_get_irq_data(d, virq);
	struct irq_domain_chip_generic *dgc = d->gc;
	int err;

	struct irq_chip_generic *gc = __irq_get_domain_generic_chip(d, hw_irq, &err);
	if (!gc)
		return err;
	if (!data)
		return -EINVAL;

	unsigned int idx = (unsigned int)(hw_irq % dgc->irqs_per_chip);
	if (test_bit(idx, &gc->unused))
		return -ENOTSUPP;
	if (test_bit(idx, &gc->installed))
		return -EBUSY;

	struct irq_chip_type *ct = gc->chip_types;

	/* The registers are known by now: the driver filled them after allocating the chips. */
	if (!gc->installed) {
		unsigned long flags;
		raw_spin_lock_irqsave(&gc->lock, flags);
		irq_gc_init_mask_cache(gc, dgc->gc_flags);
		raw_spin_unlock_irqrestore(&gc->lock, flags);
	}

	set_bit(idx, &gc->installed);
	data->mask = line_mask(gc, data, idx);

	irq_domain_set_info(d, virq, hw_irq, &ct->chip, gc, ct->handler, nullptr, nullptr);
	irq_modify_status(virq, dgc->irq_flags_to_clear, dgc->irq_flags_to_set);
	return 0;
}

void irq_unmap_generic_chip(struct irq_domain *d, unsigned int virq)
{
	struct irq_data *data = irq_domain_get_irq_data(d, virq);
	int err;

	if (!data)
		return;
	struct irq_chip_generic *gc = __irq_get_domain_generic_chip(d, data->hwirq, &err);
	if (!gc)
		return;

	unsigned int idx = (unsigned int)(data->hwirq % d->gc->irqs_per_chip);
	clear_bit(idx, &gc->installed);
	irq_domain_set_info(d, virq, data->hwirq, &no_irq_chip, nullptr, nullptr, nullptr, nullptr);
}

/*
 * The domain is going away: its chips leave gc_list with it, since their
 * suspend and resume hooks may belong to a driver that is unloaded next
 * and the block would otherwise never be freed.
 */
void irq_domain_free_generic_chips(struct irq_domain *d)
{
	struct irq_domain_chip_generic *dgc = d->gc;

	if (!dgc)
		return;
	{
		RawSpinLockIrqSave guard(gc_lock);
		for (unsigned int i = 0; i < dgc->num_chips; i++)
			list_del(&dgc->gc[i]->list);
	}
	d->gc = nullptr;
	kfree(dgc);
}

constinit const struct irq_domain_ops irq_generic_chip_ops = {
	.map = irq_map_generic_chip,
	.unmap = irq_unmap_generic_chip,
	.xlate = irq_domain_xlate_onetwocell,
};

/* ---- system events; one CPU left, interrupts off: the list is walked unlocked ---- */

int irq_gc_suspend(void)
{
	struct irq_chip_generic *gc;

	list_for_each_entry(gc, &gc_list, list) {
		struct irq_chip_type *ct = gc->chip_types;

		if (ct->chip.irq_suspend) {
			struct irq_data *data = irq_gc_get_irq_data(gc);
			if (data)
				ct->chip.irq_suspend(data);
		}
		if (gc->suspend)
			gc->suspend(gc);
	}
	return 0;
}

void irq_gc_resume(void)
{
	struct irq_chip_generic *gc;

	list_for_each_entry(gc, &gc_list, list) {
		struct irq_chip_type *ct = gc->chip_types;

		if (gc->resume)
			gc->resume(gc);
		if (ct->chip.irq_resume) {
			struct irq_data *data = irq_gc_get_irq_data(gc);
			if (data)
				ct->chip.irq_resume(data);
		}
	}
}

void irq_gc_shutdown(void)
{
	struct irq_chip_generic *gc;

	list_for_each_entry(gc, &gc_list, list) {
		struct irq_chip_type *ct = gc->chip_types;

		if (ct->chip.irq_pm_shutdown) {
			struct irq_data *data = irq_gc_get_irq_data(gc);
			if (data)
				ct->chip.irq_pm_shutdown(data);
		}
	}
}

struct syscore_ops irq_gc_syscore_ops = {
	.node = LIST_HEAD_INIT(irq_gc_syscore_ops.node),
	.suspend = irq_gc_suspend,
	.resume = irq_gc_resume,
	.shutdown = irq_gc_shutdown,
};

} // extern "C"

static int __init irq_gc_init_ops(void)
{
	register_syscore_ops(&irq_gc_syscore_ops);
	return 0;
}
device_initcall(irq_gc_init_ops);

EXPORT_SYMBOL_GPL(irq_gc_noop);
EXPORT_SYMBOL_GPL(irq_gc_mask_disable_reg);
EXPORT_SYMBOL_GPL(irq_gc_mask_set_bit);
EXPORT_SYMBOL_GPL(irq_gc_mask_clr_bit);
EXPORT_SYMBOL_GPL(irq_gc_unmask_enable_reg);
EXPORT_SYMBOL_GPL(irq_gc_ack_set_bit);
EXPORT_SYMBOL_GPL(irq_gc_ack_clr_bit);
EXPORT_SYMBOL_GPL(irq_gc_mask_disable_reg_and_ack);
EXPORT_SYMBOL_GPL(irq_gc_eoi);
EXPORT_SYMBOL_GPL(irq_gc_set_wake);
EXPORT_SYMBOL_GPL(irq_alloc_generic_chip);
EXPORT_SYMBOL_GPL(irq_setup_generic_chip);
EXPORT_SYMBOL_GPL(irq_setup_alt_chip);
EXPORT_SYMBOL_GPL(irq_remove_generic_chip);
EXPORT_SYMBOL_GPL(__irq_alloc_domain_generic_chips);
EXPORT_SYMBOL_GPL(irq_get_domain_generic_chip);
EXPORT_SYMBOL_GPL(irq_map_generic_chip);
EXPORT_SYMBOL_GPL(irq_generic_chip_ops);
