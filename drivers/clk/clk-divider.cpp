/*
 * Divider clocks: rate = parent rate ÷ divisor, the divisor held in a
 * register field as divisor − 1 (default), the divisor itself, its base-2
 * logarithm, or an index into a table of allowed divisors.
 */
#include "clk-basic.h"
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/printk.h>

namespace {

constexpr unsigned int no_divisor = 2147483647; /* INT_MAX: ends a search */

unsigned int div_mask(u8 width)
{
	return (unsigned int)((1ULL << width) - 1);
}

bool is_power_of_2(unsigned long n)
{
	return n && !(n & (n - 1));
}

unsigned long roundup_pow2(unsigned long n)
{
	return n <= 1 ? 1 : 1UL << (64 - __builtin_clzl(n - 1));
}

unsigned long rounddown_pow2(unsigned long n)
{
	return n ? 1UL << (63 - __builtin_clzl(n)) : 0;
}

/* n ÷ d rounded up, without the n + d − 1 that wraps for rates near ULONG_MAX. */
unsigned long div_round_up_ull(u64 n, u64 d)
{
	return (unsigned long)(n / d + (n % d != 0));
}

unsigned int table_maxdiv(const struct clk_div_table *table, u8 width)
{
	unsigned int maxdiv = 0, mask = div_mask(width);

	for (const struct clk_div_table *c = table; c->div; c++)
		if (c->div > maxdiv && c->val <= mask)
			maxdiv = c->div;
	return maxdiv;
}

unsigned int table_mindiv(const struct clk_div_table *table)
{
	unsigned int mindiv = UINT_MAX;

	for (const struct clk_div_table *c = table; c->div; c++)
		if (c->div < mindiv)
			mindiv = c->div;
	return mindiv;
}

unsigned int get_maxdiv(const struct clk_div_table *table, u8 width, unsigned long flags)
{
	if (flags & CLK_DIVIDER_DIVISOR_VALUE)
		return div_mask(width);
	if (flags & CLK_DIVIDER_EXPONENT)
		return 1u << div_mask(width);
	if (table)
		return table_maxdiv(table, width);
	return div_mask(width) + 1;
}

unsigned int get_table_div(const struct clk_div_table *table, unsigned int val)
{
	for (const struct clk_div_table *c = table; c->div; c++)
		if (c->val == val)
			return c->div;
	return 0;
}

unsigned int get_div(const struct clk_div_table *table, unsigned int val, unsigned long flags, u8 width)
{
	if (flags & CLK_DIVIDER_DIVISOR_VALUE)
		return val;
	if (flags & CLK_DIVIDER_EXPONENT)
		return 1u << val;
	if (flags & CLK_DIVIDER_ZERO_IS_MAX)
		return val ? val : div_mask(width) + 1;
	if (table)
		return get_table_div(table, val);
	return val + 1;
}

unsigned int get_table_val(const struct clk_div_table *table, unsigned int div)
{
	for (const struct clk_div_table *c = table; c->div; c++)
		if (c->div == div)
			return c->val;
	return 0;
}

unsigned int get_val(const struct clk_div_table *table, unsigned int div, unsigned long flags, u8 width)
{
	if (flags & CLK_DIVIDER_DIVISOR_VALUE)
		return div;
	if (flags & CLK_DIVIDER_EXPONENT)
		return (unsigned int)__ffs(div);
	if (flags & CLK_DIVIDER_ZERO_IS_MAX)
		return div == div_mask(width) + 1 ? 0 : div;
	if (table)
		return get_table_val(table, div);
	return div - 1;
}

bool is_valid_table_div(const struct clk_div_table *table, unsigned int div)
{
	for (const struct clk_div_table *c = table; c->div; c++)
		if (c->div == div)
			return true;
	return false;
}

bool is_valid_div(const struct clk_div_table *table, unsigned int div, unsigned long flags)
{
	if (flags & CLK_DIVIDER_EXPONENT)
		return is_power_of_2(div);
	if (table)
		return is_valid_table_div(table, div);
	return true;
}

/* The table's divisor equal to div, else the smallest above it, else INT_MAX. */
unsigned int round_up_table(const struct clk_div_table *table, unsigned int div)
{
	unsigned int up = no_divisor;

	for (const struct clk_div_table *c = table; c->div; c++) {
		if (c->div == div)
			return c->div;
		if (c->div > div && c->div < up)
			up = c->div;
	}
	return up;
}

/* The table's divisor equal to div, else the largest below it, else its smallest. */
unsigned int round_down_table(const struct clk_div_table *table, unsigned int div)
{
	unsigned int down = table_mindiv(table);

	for (const struct clk_div_table *c = table; c->div; c++) {
		if (c->div == div)
			return c->div;
		if (c->div < div && c->div > down)
			down = c->div;
	}
	return down;
}

unsigned long div_round_up(const struct clk_div_table *table, unsigned long parent_rate, unsigned long rate,
			   unsigned long flags)
{
	unsigned long div = div_round_up_ull(parent_rate, rate);

	if (flags & CLK_DIVIDER_EXPONENT)
		div = roundup_pow2(div);
	if (table)
		div = round_up_table(table, (unsigned int)min(div, (unsigned long)no_divisor));
	return div;
}

unsigned long div_round_closest(const struct clk_div_table *table, unsigned long parent_rate,
				unsigned long rate, unsigned long flags)
{
	unsigned long up = div_round_up_ull(parent_rate, rate), down = parent_rate / rate;

	if (flags & CLK_DIVIDER_EXPONENT) {
		up = roundup_pow2(up);
		down = rounddown_pow2(down);
	} else if (table) {
		up = round_up_table(table, (unsigned int)min(up, (unsigned long)no_divisor));
		down = round_down_table(table, (unsigned int)min(down, (unsigned long)no_divisor));
	}
	/* A request above the parent rate leaves no lower divisor: the upper one it is. */
	if (!down)
		return up;
	unsigned long up_rate = div_round_up_ull(parent_rate, up);
	unsigned long down_rate = div_round_up_ull(parent_rate, down);
	return (rate - up_rate) <= (down_rate - rate) ? up : down;
}

/* Not cut to 32 bits: a divisor of 2^32 or more is the caller's to cap at the largest. */
unsigned long div_round(const struct clk_div_table *table, unsigned long parent_rate, unsigned long rate,
			unsigned long flags)
{
	if (flags & CLK_DIVIDER_NEAREST)
		return div_round_closest(table, parent_rate, rate, flags);
	return div_round_up(table, parent_rate, rate, flags);
}

bool is_best_div(unsigned long rate, unsigned long now, unsigned long best, unsigned long flags)
{
	if (flags & CLK_DIVIDER_NEAREST) {
		return clk_basic::rate_distance(rate, now) < clk_basic::rate_distance(rate, best);
	}
	return now <= rate && now > best;
}

/*
 * Counted in unsigned long: the power of two after 2^31 (the largest
 * divisor of a 5-bit exponent field) must end the search, not wrap to 0.
 */
unsigned long next_div(const struct clk_div_table *table, unsigned long div, unsigned long flags)
{
	div++;
	if (flags & CLK_DIVIDER_EXPONENT)
		return roundup_pow2(div);
	if (table)
		return round_up_table(table, (unsigned int)min(div, (unsigned long)no_divisor));
	return div;
}

unsigned int clk_divider_bestdiv(struct clk_hw *hw, unsigned long rate, unsigned long *best_parent_rate,
				 const struct clk_div_table *table, u8 width, unsigned long flags)
{
	unsigned int bestdiv = 0, maxdiv;
	unsigned long parent_rate, best = 0, now;

	if (!rate)
		rate = 1;
	maxdiv = get_maxdiv(table, width, flags);

	if (!(clk_hw_get_flags(hw) & CLKF_RATE_FROM_PARENT)) {
		parent_rate = *best_parent_rate;
		unsigned long div = div_round(table, parent_rate, rate, flags);
		div = div == 0 ? 1 : div;
		return (unsigned int)min(div, (unsigned long)maxdiv);
	}

	struct clk_hw *parent = clk_hw_get_parent(hw);
	maxdiv = (unsigned int)min((unsigned long)maxdiv, ULONG_MAX / rate);
	for (unsigned long i = next_div(table, 0, flags); i <= maxdiv; i = next_div(table, i, flags)) {
		if (rate * i == *best_parent_rate) {
			/* The parent already runs at what this divisor needs. */
			return (unsigned int)i;
		}
		if (!parent)
			continue;
		parent_rate = clk_hw_round_rate(parent, rate * i);
		now = div_round_up_ull(parent_rate, i);
		if (is_best_div(rate, now, best, flags)) {
			bestdiv = (unsigned int)i;
			best = now;
			*best_parent_rate = parent_rate;
		}
	}
	if (!bestdiv) {
		bestdiv = get_maxdiv(table, width, flags);
		if (parent)
			*best_parent_rate = clk_hw_round_rate(parent, 1);
	}
	return bestdiv;
}

struct clk_divider *to_clk_divider(struct clk_hw *hw)
{
	return container_of(hw, struct clk_divider, hw);
}

unsigned long clk_divider_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
	struct clk_divider *divider = to_clk_divider(hw);
	unsigned int val = (readl(divider->reg) >> divider->shift) & div_mask(divider->width);

	return divider_recalc_rate(hw, parent_rate, val, divider->table, divider->flags);
}

long clk_divider_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
	struct clk_divider *divider = to_clk_divider(hw);

	if (divider->flags & CLK_DIVIDER_FIXED) {
		unsigned int val = (readl(divider->reg) >> divider->shift) & div_mask(divider->width);
		unsigned int div = get_div(divider->table, val, divider->flags, divider->width);
		if (!div)
			return (long)*prate; /* a zero divisor passes the parent rate through */
		return (long)div_round_up_ull(*prate, div);
	}
	return divider_round_rate(hw, rate, prate, divider->table, divider->width, divider->flags);
}

int clk_divider_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
	struct clk_divider *divider = to_clk_divider(hw);
	int value = divider_get_val(rate, parent_rate, divider->table, divider->width, divider->flags);

	if (value < 0)
		return value;
	u32 mask = div_mask(divider->width);
	if (divider->flags & CLK_DIVIDER_MASKED_WRITE) {
		writel((mask << (divider->shift + 16)) | ((u32)value << divider->shift), divider->reg);
		return 0;
	}
	clk_basic::update_reg(divider->lock, divider->reg, [&](u32 reg) {
		return (reg & ~(mask << divider->shift)) | ((u32)value << divider->shift);
	});
	return 0;
}

struct clk_hw *register_divider(struct device *dev, const char *name, const char *parent_name,
				unsigned long flags, void *reg, u8 shift, u8 width, u8 clk_divider_flags,
				const struct clk_div_table *table, spinlock_t *lock)
{
	if ((clk_divider_flags & CLK_DIVIDER_MASKED_WRITE) && width + shift > 16) {
		pr_warn("divider value exceeds LOWORD field\n");
		return static_cast<struct clk_hw *>(ERR_PTR(-EINVAL));
	}
	auto *div = static_cast<struct clk_divider *>(kzalloc(sizeof(struct clk_divider), GFP_KERNEL));
	if (!div)
		return static_cast<struct clk_hw *>(ERR_PTR(-ENOMEM));
	struct clk_init_data init = {};
	init.name = name;
	init.ops = (clk_divider_flags & CLK_DIVIDER_FIXED) ? &clk_divider_ro_ops : &clk_divider_ops;
	init.flags = flags | CLKF_BASIC;
	init.parent_names = parent_name ? &parent_name : nullptr;
	init.num_parents = parent_name ? 1 : 0;
	div->reg = reg;
	div->shift = shift;
	div->width = width;
	div->flags = clk_divider_flags;
	div->lock = lock;
	div->table = table;
	div->hw.init = &init;
	return clk_basic::register_or_free(dev, div);
}

} // namespace

extern "C" {

unsigned long divider_recalc_rate(struct clk_hw *hw, unsigned long parent_rate, unsigned int val,
				  const struct clk_div_table *table, unsigned long flags)
{
	struct clk_divider *divider = to_clk_divider(hw);
	unsigned int div = get_div(table, val, flags, divider->width);

	if (!div) {
		WARN(!(flags & CLK_DIVIDER_ALLOW_ZERO), "%s: Zero divisor and CLK_DIVIDER_ALLOW_ZERO not set\n",
		     clk_hw_get_name(hw));
		return parent_rate;
	}
	return div_round_up_ull(parent_rate, div);
}
EXPORT_SYMBOL_GPL(divider_recalc_rate);

long divider_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate,
			const struct clk_div_table *table, u8 width, unsigned long flags)
{
	unsigned int div = clk_divider_bestdiv(hw, rate, prate, table, width, flags);

	/* A table with no divisor the field can hold has none to offer: the parent rate passes. */
	if (!div)
		return (long)*prate;
	return (long)div_round_up_ull(*prate, div);
}
EXPORT_SYMBOL_GPL(divider_round_rate);

int divider_get_val(unsigned long rate, unsigned long parent_rate, const struct clk_div_table *table, u8 width,
		    unsigned long flags)
{
	/*
	 * The whole rate divides: cut to 32 bits, a rate of 4 GHz or more would
	 * give a wrong divisor (6 GHz from a 6 GHz parent would read as
	 * divisor 4). A quotient beyond 32 bits is capped at the field below.
	 */
	if (!rate)
		return -EINVAL;
	unsigned int div = (unsigned int)min(div_round_up_ull(parent_rate, rate), (unsigned long)UINT_MAX);

	if (!is_valid_div(table, div, flags))
		return -EINVAL;
	unsigned int value = get_val(table, div, flags, width);
	return (int)min(value, div_mask(width));
}
EXPORT_SYMBOL_GPL(divider_get_val);

constinit const struct clk_ops clk_divider_ops = {
	.recalc_rate = clk_divider_recalc_rate,
	.round_rate = clk_divider_round_rate,
	.set_rate = clk_divider_set_rate,
};
EXPORT_SYMBOL_GPL(clk_divider_ops);

constinit const struct clk_ops clk_divider_ro_ops = {
	.recalc_rate = clk_divider_recalc_rate,
	.round_rate = clk_divider_round_rate,
};
EXPORT_SYMBOL_GPL(clk_divider_ro_ops);

struct clk_hw *clk_hw_register_divider(struct device *dev, const char *name, const char *parent_name,
				       unsigned long flags, void *reg, u8 shift, u8 width, u8 clk_divider_flags,
				       spinlock_t *lock)
{
	return register_divider(dev, name, parent_name, flags, reg, shift, width, clk_divider_flags, nullptr, lock);
}
EXPORT_SYMBOL_GPL(clk_hw_register_divider);

struct clk *clk_register_divider(struct device *dev, const char *name, const char *parent_name,
				 unsigned long flags, void *reg, u8 shift, u8 width, u8 clk_divider_flags,
				 spinlock_t *lock)
{
	return clk_basic::to_clk(
		register_divider(dev, name, parent_name, flags, reg, shift, width, clk_divider_flags, nullptr, lock));
}
EXPORT_SYMBOL_GPL(clk_register_divider);

struct clk_hw *clk_hw_register_divider_table(struct device *dev, const char *name, const char *parent_name,
					     unsigned long flags, void *reg, u8 shift, u8 width,
					     u8 clk_divider_flags, const struct clk_div_table *table,
					     spinlock_t *lock)
{
	return register_divider(dev, name, parent_name, flags, reg, shift, width, clk_divider_flags, table, lock);
}
EXPORT_SYMBOL_GPL(clk_hw_register_divider_table);

struct clk *clk_register_divider_table(struct device *dev, const char *name, const char *parent_name,
				       unsigned long flags, void *reg, u8 shift, u8 width, u8 clk_divider_flags,
				       const struct clk_div_table *table, spinlock_t *lock)
{
	return clk_basic::to_clk(
		register_divider(dev, name, parent_name, flags, reg, shift, width, clk_divider_flags, table, lock));
}
EXPORT_SYMBOL_GPL(clk_register_divider_table);

void clk_unregister_divider(struct clk *clk)
{
	clk_basic::unregister_and_free(__clk_get_hw(clk));
}
EXPORT_SYMBOL_GPL(clk_unregister_divider);

void clk_hw_unregister_divider(struct clk_hw *hw)
{
	clk_basic::unregister_and_free(hw);
}
EXPORT_SYMBOL_GPL(clk_hw_unregister_divider);

} // extern "C"
