/*
 * Composite clocks: a parent selector, a rate stage and a gate, each an
 * ordinary provider of its own, joined into one clock whose operations go
 * to the component that owns each concern.
 */
#include "clk-basic.h"
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/printk.h>

namespace {

struct clk_composite *to_clk_composite(struct clk_hw *hw)
{
	return container_of(hw, struct clk_composite, hw);
}

/* The component's own operations read their clock through their clk_hw: it is the composite's. */
struct clk_hw *component(struct clk_hw *hw, struct clk_hw *part)
{
	part->core = hw->core;
	part->clk = hw->clk;
	return part;
}

u8 clk_composite_get_parent(struct clk_hw *hw)
{
	struct clk_composite *c = to_clk_composite(hw);
	return c->mux_ops->get_parent(component(hw, c->mux_hw));
}

int clk_composite_set_parent(struct clk_hw *hw, u8 index)
{
	struct clk_composite *c = to_clk_composite(hw);
	return c->mux_ops->set_parent(component(hw, c->mux_hw), index);
}

unsigned long clk_composite_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
	struct clk_composite *c = to_clk_composite(hw);
	return c->rate_ops->recalc_rate(component(hw, c->rate_hw), parent_rate);
}

long clk_composite_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
	struct clk_composite *c = to_clk_composite(hw);
	return c->rate_ops->round_rate(component(hw, c->rate_hw), rate, prate);
}

int clk_composite_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
	struct clk_composite *c = to_clk_composite(hw);
	return c->rate_ops->set_rate(component(hw, c->rate_hw), rate, parent_rate);
}

int clk_composite_is_enabled(struct clk_hw *hw)
{
	struct clk_composite *c = to_clk_composite(hw);
	return c->gate_ops->is_enabled(component(hw, c->gate_hw));
}

int clk_composite_enable(struct clk_hw *hw)
{
	struct clk_composite *c = to_clk_composite(hw);
	return c->gate_ops->enable(component(hw, c->gate_hw));
}

void clk_composite_disable(struct clk_hw *hw)
{
	struct clk_composite *c = to_clk_composite(hw);
	c->gate_ops->disable(component(hw, c->gate_hw));
}

int clk_composite_determine_rate(struct clk_hw *hw, struct clk_rate_request *req)
{
	struct clk_composite *c = to_clk_composite(hw);
	const struct clk_ops *rate_ops = c->rate_ops, *mux_ops = c->mux_ops;
	struct clk_hw *rate_hw = c->rate_hw, *mux_hw = c->mux_hw;

	if (rate_hw && rate_ops && rate_ops->determine_rate)
		return rate_ops->determine_rate(component(hw, rate_hw), req);

	if (rate_hw && rate_ops && rate_ops->round_rate && mux_hw && mux_ops && mux_ops->set_parent) {
		component(hw, rate_hw);
		component(hw, mux_hw);
		req->best_parent_hw = nullptr;
		if (clk_hw_get_flags(hw) & CLKF_NO_REPARENT_ON_RATE) {
			struct clk_hw *parent = clk_hw_get_parent(mux_hw);
			req->best_parent_hw = parent;
			req->best_parent_rate = parent ? clk_hw_get_rate(parent) : 0;
			long rate = rate_ops->round_rate(rate_hw, req->rate, &req->best_parent_rate);
			if (rate < 0)
				return (int)rate;
			req->rate = (unsigned long)rate;
			return 0;
		}
		unsigned long best_rate = 0, best_diff = 0;
		for (unsigned int i = 0; i < clk_hw_get_num_parents(mux_hw); i++) {
			struct clk_hw *parent = clk_hw_get_parent_by_index(mux_hw, i);
			if (!parent)
				continue;
			unsigned long parent_rate = clk_hw_get_rate(parent);
			long tmp = rate_ops->round_rate(rate_hw, req->rate, &parent_rate);
			if (tmp < 0)
				continue;
			unsigned long diff = (unsigned long)clk_basic::rate_distance(req->rate, (unsigned long)tmp);
			if (!diff || !req->best_parent_hw || best_diff > diff) {
				req->best_parent_hw = parent;
				req->best_parent_rate = parent_rate;
				best_diff = diff;
				best_rate = (unsigned long)tmp;
			}
			if (!diff)
				return 0;
		}
		req->rate = best_rate;
		return 0;
	}

	if (mux_hw && mux_ops && mux_ops->determine_rate)
		return mux_ops->determine_rate(component(hw, mux_hw), req);

	pr_err("clk: clk_composite_determine_rate function called, but no mux or rate callback set!\n");
	return -EINVAL;
}

/* The output never overshoots the target while both stages change. */
int clk_composite_set_rate_and_parent(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate, u8 index)
{
	struct clk_composite *c = to_clk_composite(hw);
	struct clk_hw *rate_hw = component(hw, c->rate_hw), *mux_hw = component(hw, c->mux_hw);

	if (c->rate_ops->recalc_rate(rate_hw, parent_rate) > rate) {
		c->rate_ops->set_rate(rate_hw, rate, parent_rate);
		c->mux_ops->set_parent(mux_hw, index);
	} else {
		c->mux_ops->set_parent(mux_hw, index);
		c->rate_ops->set_rate(rate_hw, rate, parent_rate);
	}
	return 0;
}

} // namespace

extern "C" {

struct clk_hw *clk_hw_register_composite(struct device *dev, const char *name, const char *const *parent_names,
					 int num_parents, struct clk_hw *mux_hw, const struct clk_ops *mux_ops,
					 struct clk_hw *rate_hw, const struct clk_ops *rate_ops,
					 struct clk_hw *gate_hw, const struct clk_ops *gate_ops, unsigned long flags)
{
	auto *composite = static_cast<struct clk_composite *>(kzalloc(sizeof(struct clk_composite), GFP_KERNEL));
	if (!composite)
		return static_cast<struct clk_hw *>(ERR_PTR(-ENOMEM));
	struct clk_ops *ops = &composite->ops;
	int ret = -EINVAL;

	if (mux_hw && mux_ops) {
		if (!mux_ops->get_parent)
			goto err;
		composite->mux_hw = mux_hw;
		composite->mux_ops = mux_ops;
		ops->get_parent = clk_composite_get_parent;
		if (mux_ops->set_parent)
			ops->set_parent = clk_composite_set_parent;
		if (mux_ops->determine_rate)
			ops->determine_rate = clk_composite_determine_rate;
	}
	if (rate_hw && rate_ops) {
		if (!rate_ops->recalc_rate)
			goto err;
		ops->recalc_rate = clk_composite_recalc_rate;
		if (rate_ops->determine_rate)
			ops->determine_rate = clk_composite_determine_rate;
		else if (rate_ops->round_rate)
			ops->round_rate = clk_composite_round_rate;
		/* A rate stage that cannot round cannot be set either. */
		if (rate_ops->set_rate) {
			if (rate_ops->determine_rate || rate_ops->round_rate)
				ops->set_rate = clk_composite_set_rate;
			else
				WARN(1, "%s: missing round_rate op is required\n", "clk_hw_register_composite");
		}
		composite->rate_hw = rate_hw;
		composite->rate_ops = rate_ops;
	}
	if (mux_hw && mux_ops && rate_hw && rate_ops && mux_ops->set_parent && rate_ops->set_rate)
		ops->set_rate_and_parent = clk_composite_set_rate_and_parent;
	if (gate_hw && gate_ops) {
		if (!gate_ops->is_enabled || !gate_ops->enable || !gate_ops->disable)
			goto err;
		composite->gate_hw = gate_hw;
		composite->gate_ops = gate_ops;
		ops->is_enabled = clk_composite_is_enabled;
		ops->enable = clk_composite_enable;
		ops->disable = clk_composite_disable;
	}

	{
		struct clk_init_data init = {};
		init.name = name;
		init.ops = ops;
		init.flags = flags | CLKF_BASIC;
		init.parent_names = parent_names;
		init.num_parents = (u8)num_parents;
		composite->hw.init = &init;
		ret = clk_hw_register(dev, &composite->hw);
	}
	if (ret)
		goto err;
	{
		struct clk_hw *const parts[] = { composite->mux_hw, composite->rate_hw, composite->gate_hw };
		for (struct clk_hw *part : parts)
			if (part)
				part->clk = composite->hw.clk;
	}
	return &composite->hw;

err:
	kfree(composite);
	return static_cast<struct clk_hw *>(ERR_PTR(ret));
}
EXPORT_SYMBOL_GPL(clk_hw_register_composite);

struct clk *clk_register_composite(struct device *dev, const char *name, const char *const *parent_names,
				   int num_parents, struct clk_hw *mux_hw, const struct clk_ops *mux_ops,
				   struct clk_hw *rate_hw, const struct clk_ops *rate_ops, struct clk_hw *gate_hw,
				   const struct clk_ops *gate_ops, unsigned long flags)
{
	return clk_basic::to_clk(clk_hw_register_composite(dev, name, parent_names, num_parents, mux_hw, mux_ops,
							   rate_hw, rate_ops, gate_hw, gate_ops, flags));
}
EXPORT_SYMBOL_GPL(clk_register_composite);

void clk_unregister_composite(struct clk *clk)
{
	clk_basic::unregister_and_free(__clk_get_hw(clk));
}
EXPORT_SYMBOL_GPL(clk_unregister_composite);

} // extern "C"
