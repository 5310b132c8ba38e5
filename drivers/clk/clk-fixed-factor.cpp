/*
 * Fixed-factor clocks: parent rate × mult ÷ div, with exactly one parent.
 */
#include "clk-basic.h"
#include <varno/export.h>
#include <varno/kernel.h>

namespace {

// Derives a clock's rate from its parent by a ratio stored at registration, with no register
// behind it. Registration allocates a clk_fixed_factor, fills in the ratio and hands the structure
// to clk_basic. The callbacks get back to it from the embedded hw with container_of, so they
// accept only an hw that sits inside one. Setting a rate does nothing locally, since any change
// has to come from the parent.
struct clk_fixed_factor *to_clk_fixed_factor(struct clk_hw *hw)
{
	return container_of(hw, struct clk_fixed_factor, hw);
}

unsigned long clk_factor_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
	struct clk_fixed_factor *fix = to_clk_fixed_factor(hw);

	// Multiplying in 64 bits before dividing rounds once, at the end: a parent of 100 with mult 2
	// and div 3 gives 200 / 3 = 66.
	return (unsigned long)((u64)parent_rate * fix->mult / fix->div);
}

long clk_factor_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
	struct clk_fixed_factor *fix = to_clk_fixed_factor(hw);

	struct clk_hw *parent = clk_hw_get_parent(hw);

	// With the flag set, the parent is asked for the rate that would produce the request. For mult
	// 1, div 4 and a request of 25 MHz that is 100 MHz; if the parent offers 96 MHz, the result is
	// 24 MHz. Otherwise *prate stays as passed in.
	if ((clk_hw_get_flags(hw) & CLKF_RATE_FROM_PARENT) && parent) {
		unsigned long best_parent;
		/* A request so high that the parent's share overflows asks the parent for its most. */
		if (__builtin_mul_overflow(rate / fix->mult, (unsigned long)fix->div, &best_parent))
			best_parent = ULONG_MAX;
		*prate = clk_hw_round_rate(parent, best_parent);
	}
	return (long)((*prate / fix->div) * fix->mult);
}

int clk_factor_set_rate(struct clk_hw *, unsigned long, unsigned long)
{
	return 0; /* the rate follows the parent */
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_fixed_factor_ops = {
	.recalc_rate = clk_factor_recalc_rate,
	.round_rate = clk_factor_round_rate,
	.set_rate = clk_factor_set_rate,
};
EXPORT_SYMBOL_GPL(clk_fixed_factor_ops);

struct clk_hw *clk_hw_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
					    unsigned long flags, unsigned int mult, unsigned int div)
{
	auto *fix = static_cast<struct clk_fixed_factor *>(kzalloc(sizeof(struct clk_fixed_factor), GFP_KERNEL));
	if (!fix)
		return static_cast<struct clk_hw *>(ERR_PTR(-ENOMEM));
	struct clk_init_data init = {};
	init.name = name;
	init.ops = &clk_fixed_factor_ops;
	init.flags = flags | CLKF_BASIC;
	init.parent_names = &parent_name;
	init.num_parents = 1;
	// Both values must be nonzero, because the rate callbacks divide by each of them.
	fix->mult = mult;
	fix->div = div;
	fix->hw.init = &init;
	return clk_basic::register_or_free(dev, fix);
}
EXPORT_SYMBOL_GPL(clk_hw_register_fixed_factor);

struct clk *clk_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
				      unsigned long flags, unsigned int mult, unsigned int div)
{
	return clk_basic::to_clk(clk_hw_register_fixed_factor(dev, name, parent_name, flags, mult, div));
}
EXPORT_SYMBOL_GPL(clk_register_fixed_factor);

void clk_unregister_fixed_factor(struct clk *clk)
{
	clk_basic::unregister_and_free(__clk_get_hw(clk));
}
EXPORT_SYMBOL_GPL(clk_unregister_fixed_factor);

void clk_hw_unregister_fixed_factor(struct clk_hw *hw)
{
	clk_basic::unregister_and_free(hw);
}
EXPORT_SYMBOL_GPL(clk_hw_unregister_fixed_factor);

} // extern "C"
