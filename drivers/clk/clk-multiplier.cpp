/*
 * Multiplier clocks: rate = parent × factor, the factor held in a register
 * field. Providers embed a clk_multiplier and register it themselves.
 */
#include "clk-basic.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>

namespace {

// Multiplies the parent's rate by a factor held in a register field. Rounding settles a factor and
// a parent rate together; setting does not receive that factor but works it out again from the
// parent rate it is given, then writes the field. The callbacks rely on the provider having filled
// in the register, lock, field position and flags.
struct clk_multiplier *to_clk_multiplier(struct clk_hw *hw)
{
	return container_of(hw, struct clk_multiplier, hw);
}

// The shift is done in 64 bits, so a width of 32 works too. A width of 4 gives 15.
unsigned long max_factor(const struct clk_multiplier *mult)
{
	return (unsigned long)((1ULL << mult->width) - 1);
}

unsigned long clk_multiplier_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
	struct clk_multiplier *mult = to_clk_multiplier(hw);
	unsigned long val = (readl(mult->reg) >> mult->shift) & max_factor(mult);

	// With the flag, a field of 0 passes the parent's rate through; without it, the rate is 0.
	if (!val && (mult->flags & CLK_MULTIPLIER_ZERO_IS_ONE))
		val = 1;
	return parent_rate * val;
}

// For a request of 100, CLK_MULTIPLIER_NEAREST prefers 98 to 105; without it 98 is rejected and
// the lowest rate at or above the request wins. Both comparisons are strict, so on a tie the
// earlier, smaller factor stays.
bool is_best_rate(unsigned long rate, unsigned long now, unsigned long best, u8 flags)
{
	if (flags & CLK_MULTIPLIER_NEAREST) {
		return clk_basic::rate_distance(rate, now) < clk_basic::rate_distance(rate, best);
	}
	return now >= rate && now < best;
}

unsigned long clk_multiplier_bestmult(struct clk_hw *hw, unsigned long rate, unsigned long *best_parent_rate,
				      u8 width, u8 flags)
{
	struct clk_multiplier *mult = to_clk_multiplier(hw);
	unsigned long maxmult = max_factor(mult), bestmult = 0, best = ULONG_MAX;
	unsigned long orig_parent_rate = *best_parent_rate;

	if (!(clk_hw_get_flags(hw) & CLKF_RATE_FROM_PARENT)) {
		if (!orig_parent_rate)
			return 0; /* no parent running: nothing to multiply */
		bestmult = rate / orig_parent_rate;
		if (bestmult == 0 && !(flags & CLK_MULTIPLIER_ZERO_IS_ONE))
			bestmult = 1;
		// With a 4-bit field and a parent at 10 MHz, a request for 200 MHz needs 20 but is held to
		// 15, giving 150 MHz.
		return min(bestmult, maxmult);
	}

	struct clk_hw *parent = clk_hw_get_parent(hw);
	for (unsigned long i = 1; i < maxmult; i++) {
		if (rate == orig_parent_rate * i) {
			/* The parent already runs at what this factor needs. */
			*best_parent_rate = orig_parent_rate;
			return i;
		}
		if (!parent)
			continue;
		unsigned long parent_rate = clk_hw_round_rate(parent, rate / i);
		unsigned long candidate = parent_rate * i;
		if (is_best_rate(rate, candidate, best, flags)) {
			bestmult = i;
			best = candidate;
			*best_parent_rate = parent_rate;
		}
	}
	return bestmult;
}

long clk_multiplier_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *parent_rate)
{
	struct clk_multiplier *mult = to_clk_multiplier(hw);
	unsigned long factor = clk_multiplier_bestmult(hw, rate, parent_rate, mult->width, mult->flags);

	return (long)(*parent_rate * factor);
}

int clk_multiplier_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
	struct clk_multiplier *mult = to_clk_multiplier(hw);
	if (!parent_rate)
		return -EINVAL;
	// For a parent rate of 10 and a request of 27, nearest gives 32 / 10 = 3, otherwise 27 / 10 =
	// 2.
	unsigned long factor = (mult->flags & CLK_MULTIPLIER_NEAREST) ? (rate + parent_rate / 2) / parent_rate
								      : rate / parent_rate;
	u32 mask = (u32)max_factor(mult) << mult->shift;

	clk_basic::update_reg(mult->lock, mult->reg,
			      [&](u32 val) { return (val & ~mask) | (((u32)factor << mult->shift) & mask); });
	return 0;
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_multiplier_ops = {
	.recalc_rate = clk_multiplier_recalc_rate,
	.round_rate = clk_multiplier_round_rate,
	.set_rate = clk_multiplier_set_rate,
};
EXPORT_SYMBOL_GPL(clk_multiplier_ops);

} // extern "C"
