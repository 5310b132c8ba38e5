/*
 * Fixed-rate clocks: a constant rate and accuracy, with one parent or none.
 */
#include "clk-basic.h"
#include <varno/export.h>
#include <varno/kernel.h>

namespace {

// Reports a rate and an accuracy that are stored at registration and do not depend on the parent.
// The registration functions funnel into a single one, which fills a zeroed clk_fixed_rate and
// passes it to clk_basic. The callbacks get back to that structure from the embedded hw with
// container_of.
struct clk_fixed_rate *to_clk_fixed_rate(struct clk_hw *hw)
{
	return container_of(hw, struct clk_fixed_rate, hw);
}

unsigned long clk_fixed_rate_recalc_rate(struct clk_hw *hw, unsigned long)
{
	return to_clk_fixed_rate(hw)->fixed_rate;
}

unsigned long clk_fixed_rate_recalc_accuracy(struct clk_hw *hw, unsigned long)
{
	return to_clk_fixed_rate(hw)->fixed_accuracy;
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_fixed_rate_ops = {
	.recalc_rate = clk_fixed_rate_recalc_rate,
	.recalc_accuracy = clk_fixed_rate_recalc_accuracy,
};
EXPORT_SYMBOL_GPL(clk_fixed_rate_ops);

struct clk_hw *clk_hw_register_fixed_rate_with_accuracy(struct device *dev, const char *name,
							const char *parent_name, unsigned long flags,
							unsigned long fixed_rate, unsigned long fixed_accuracy)
{
	auto *fixed = static_cast<struct clk_fixed_rate *>(kzalloc(sizeof(struct clk_fixed_rate), GFP_KERNEL));
	if (!fixed)
		return static_cast<struct clk_hw *>(ERR_PTR(-ENOMEM));
	// Lives on this function's stack while hw.init points at it, so that pointer must not be
	// followed after this function returns.
	struct clk_init_data init = {};
	init.name = name;
	init.ops = &clk_fixed_rate_ops;
	init.flags = flags | CLKF_BASIC;
	// The address of the parameter serves as a one-entry array for the length of the call. A null
	// name gives no array and a count of 0, which makes this a root clock.
	init.parent_names = parent_name ? &parent_name : nullptr;
	init.num_parents = parent_name ? 1 : 0;
	fixed->fixed_rate = fixed_rate;
	fixed->fixed_accuracy = fixed_accuracy;
	fixed->hw.init = &init;
	return clk_basic::register_or_free(dev, fixed);
}
EXPORT_SYMBOL_GPL(clk_hw_register_fixed_rate_with_accuracy);

struct clk *clk_register_fixed_rate_with_accuracy(struct device *dev, const char *name, const char *parent_name,
						  unsigned long flags, unsigned long fixed_rate,
						  unsigned long fixed_accuracy)
{
	// The result is not examined here, so to_clk also receives the error pointers.
	return clk_basic::to_clk(clk_hw_register_fixed_rate_with_accuracy(dev, name, parent_name, flags, fixed_rate,
									  fixed_accuracy));
}
EXPORT_SYMBOL_GPL(clk_register_fixed_rate_with_accuracy);

struct clk_hw *clk_hw_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
					  unsigned long flags, unsigned long fixed_rate)
{
	// In the common clock framework accuracy is counted in parts per billion, so 0 stands for a
	// perfect clock.
	return clk_hw_register_fixed_rate_with_accuracy(dev, name, parent_name, flags, fixed_rate, 0);
}
EXPORT_SYMBOL_GPL(clk_hw_register_fixed_rate);

struct clk *clk_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
				    unsigned long flags, unsigned long fixed_rate)
{
	return clk_register_fixed_rate_with_accuracy(dev, name, parent_name, flags, fixed_rate, 0);
}
EXPORT_SYMBOL_GPL(clk_register_fixed_rate);

void clk_unregister_fixed_rate(struct clk *clk)
{
	// Teardown works on the clk_hw, so the consumer handle is converted first. It must belong to a
	// clock registered by the functions above.
	clk_basic::unregister_and_free(__clk_get_hw(clk));
}
EXPORT_SYMBOL_GPL(clk_unregister_fixed_rate);

void clk_hw_unregister_fixed_rate(struct clk_hw *hw)
{
	clk_basic::unregister_and_free(hw);
}
EXPORT_SYMBOL_GPL(clk_hw_unregister_fixed_rate);

} // extern "C"
