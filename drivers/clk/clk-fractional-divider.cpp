/*
 * Fractional dividers: rate = parent × m ÷ n from two fields of one
 * register, so that any rate below the parent's can be approximated.
 */
#include "clk-basic.h"
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/rational.h>

namespace {

struct clk_fractional_divider *to_clk_fd(struct clk_hw *hw)
{
	return container_of(hw, struct clk_fractional_divider, hw);
}

unsigned long field_max(u8 width)
{
	return (unsigned long)((1ULL << width) - 1);
}

u32 field_mask(u8 shift, u8 width)
{
	return (u32)(((1ULL << width) - 1) << shift);
}

/*
 * m ÷ n nearest rate ÷ parent within the fields. A ratio whose first
 * convergent already needs a larger n (parent ÷ rate of 2^nwidth or more)
 * comes back as 0 ÷ 1, and a field m of 0 passes the parent rate through:
 * such a ratio takes the smallest one the fields hold, 1 ÷ (largest n).
 */
void fd_approximate(const struct clk_fractional_divider *fd, unsigned long rate, unsigned long parent_rate,
		    unsigned long *m, unsigned long *n)
{
	rational_best_approximation(rate, parent_rate, field_max(fd->mwidth), field_max(fd->nwidth), m, n);
	if (!*n) {
		*m = field_max(fd->mwidth);
		*n = 1;
	} else if (!*m) {
		*m = 1;
		*n = field_max(fd->nwidth);
	}
}

unsigned long clk_fd_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
	struct clk_fractional_divider *fd = to_clk_fd(hw);
	unsigned long flags = 0;

	if (fd->lock)
		spin_lock_irqsave(fd->lock, flags);
	u32 val = readl(fd->reg);
	if (fd->lock)
		spin_unlock_irqrestore(fd->lock, flags);
	unsigned long m = (val & fd->mmask) >> fd->mshift, n = (val & fd->nmask) >> fd->nshift;
	if (!m || !n)
		return parent_rate;
	return (unsigned long)((u64)parent_rate * m / n);
}

long clk_fd_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *parent_rate)
{
	struct clk_fractional_divider *fd = to_clk_fd(hw);
	unsigned long m, n;

	if (!rate || rate >= *parent_rate)
		return (long)*parent_rate;
	/* Far below the parent, approximate a multiple of the request so that m and n fit. */
	unsigned long q = *parent_rate / rate - 1;
	int scale = q ? 64 - __builtin_clzl(q) : 0;
	if (scale > fd->nwidth)
		rate <<= scale - fd->nwidth;
	fd_approximate(fd, rate, *parent_rate, &m, &n);
	return (long)((u64)*parent_rate * m / n);
}

int clk_fd_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
	struct clk_fractional_divider *fd = to_clk_fd(hw);
	unsigned long m, n;

	fd_approximate(fd, rate, parent_rate, &m, &n);
	clk_basic::update_reg(fd->lock, fd->reg, [&](u32 val) {
		val &= ~(fd->mmask | fd->nmask);
		return val | ((u32)m << fd->mshift) | ((u32)n << fd->nshift);
	});
	return 0;
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_fractional_divider_ops = {
	.recalc_rate = clk_fd_recalc_rate,
	.round_rate = clk_fd_round_rate,
	.set_rate = clk_fd_set_rate,
};
EXPORT_SYMBOL_GPL(clk_fractional_divider_ops);

struct clk_hw *clk_hw_register_fractional_divider(struct device *dev, const char *name, const char *parent_name,
						 unsigned long flags, void *reg, u8 mshift, u8 mwidth, u8 nshift,
						 u8 nwidth, u8 clk_divider_flags, spinlock_t *lock)
{
	auto *fd = static_cast<struct clk_fractional_divider *>(
		kzalloc(sizeof(struct clk_fractional_divider), GFP_KERNEL));
	if (!fd)
		return static_cast<struct clk_hw *>(ERR_PTR(-ENOMEM));
	struct clk_init_data init = {};
	init.name = name;
	init.ops = &clk_fractional_divider_ops;
	init.flags = flags | CLKF_BASIC;
	init.parent_names = parent_name ? &parent_name : nullptr;
	init.num_parents = parent_name ? 1 : 0;
	fd->reg = reg;
	fd->mshift = mshift;
	fd->mwidth = mwidth;
	fd->mmask = field_mask(mshift, mwidth);
	fd->nshift = nshift;
	fd->nwidth = nwidth;
	fd->nmask = field_mask(nshift, nwidth);
	fd->flags = clk_divider_flags;
	fd->lock = lock;
	fd->hw.init = &init;
	return clk_basic::register_or_free(dev, fd);
}
EXPORT_SYMBOL_GPL(clk_hw_register_fractional_divider);

struct clk *clk_register_fractional_divider(struct device *dev, const char *name, const char *parent_name,
					    unsigned long flags, void *reg, u8 mshift, u8 mwidth, u8 nshift, u8 nwidth,
					    u8 clk_divider_flags, spinlock_t *lock)
{
	return clk_basic::to_clk(clk_hw_register_fractional_divider(dev, name, parent_name, flags, reg, mshift, mwidth,
								    nshift, nwidth, clk_divider_flags, lock));
}
EXPORT_SYMBOL_GPL(clk_register_fractional_divider);

void clk_hw_unregister_fractional_divider(struct clk_hw *hw)
{
	clk_basic::unregister_and_free(hw);
}
EXPORT_SYMBOL_GPL(clk_hw_unregister_fractional_divider);

} // extern "C"
