/*
 * Gate clocks: one bit of a 32-bit register switches the clock on and off.
 */
#include "clk-basic.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/printk.h>

namespace {

// Switches a clock by one register bit, which may be inverted (0 means running) and may need a
// masked write, where the upper half of the register selects the lower bits to change. Enabling
// and disabling share one routine that works out the bit's value and writes it. The enabled state
// is read back from the register each time and not cached.
struct clk_gate *to_clk_gate(struct clk_hw *hw)
{
	return container_of(hw, struct clk_gate, hw);
}

void clk_gate_endisable(struct clk_hw *hw, bool enable)
{
	struct clk_gate *gate = to_clk_gate(hw);
	// This is the value of the bit, not the state of the clock: with CLK_GATE_INVERTED, enabling
	// writes 0 and disabling writes 1.
	u32 set = (gate->flags & CLK_GATE_INVERTED) ? !enable : enable;

	// For bit 3 this writes 0x00080008 to set and 0x00080000 to clear. The other bits are not
	// selected, so the lock is not needed.
	if (gate->flags & CLK_GATE_MASKED_WRITE) {
		/* The upper half enables the write of its bit: no read needed. */
		writel((1u << (gate->bit_idx + 16)) | (set << gate->bit_idx), gate->reg);
		return;
	}
	// The rest of the register is read and written back, so all users of the same register must
	// share the lock given at registration.
	clk_basic::update_reg(gate->lock, gate->reg, [&](u32 reg) {
		return set ? reg | (1u << gate->bit_idx) : reg & ~(1u << gate->bit_idx);
	});
}

int clk_gate_enable(struct clk_hw *hw)
{
	clk_gate_endisable(hw, true);
	return 0;
}

void clk_gate_disable(struct clk_hw *hw)
{
	clk_gate_endisable(hw, false);
}

int clk_gate_is_enabled(struct clk_hw *hw)
{
	struct clk_gate *gate = to_clk_gate(hw);
	u32 bit = (readl(gate->reg) >> gate->bit_idx) & 1;

	// Undoes the inversion applied on writing, so 1 means running in both cases.
	if (gate->flags & CLK_GATE_INVERTED)
		bit ^= 1;
	return bit;
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_gate_ops = {
	.enable = clk_gate_enable,
	.disable = clk_gate_disable,
	.is_enabled = clk_gate_is_enabled,
};
EXPORT_SYMBOL_GPL(clk_gate_ops);

struct clk_hw *clk_hw_register_gate(struct device *dev, const char *name, const char *parent_name,
				    unsigned long flags, void *reg, u8 bit_idx, u8 clk_gate_flags, spinlock_t *lock)
{
	// A masked write shifts by bit_idx + 16, so bit 15 reaches bit 31, the top of the register,
	// and a higher index has no enable bit.
	if ((clk_gate_flags & CLK_GATE_MASKED_WRITE) && bit_idx > 15) {
		pr_err("gate bit exceeds LOWORD field\n");
		return static_cast<struct clk_hw *>(ERR_PTR(-EINVAL));
	}
	auto *gate = static_cast<struct clk_gate *>(kzalloc(sizeof(struct clk_gate), GFP_KERNEL));
	if (!gate)
		return static_cast<struct clk_hw *>(ERR_PTR(-ENOMEM));
	struct clk_init_data init = {};
	init.name = name;
	init.ops = &clk_gate_ops;
	init.flags = flags | CLKF_BASIC;
	init.parent_names = parent_name ? &parent_name : nullptr;
	init.num_parents = parent_name ? 1 : 0;
	gate->reg = reg;
	gate->bit_idx = bit_idx;
	gate->flags = clk_gate_flags;
	gate->lock = lock;
	gate->hw.init = &init;
	return clk_basic::register_or_free(dev, gate);
}
EXPORT_SYMBOL_GPL(clk_hw_register_gate);

struct clk *clk_register_gate(struct device *dev, const char *name, const char *parent_name, unsigned long flags,
			      void *reg, u8 bit_idx, u8 clk_gate_flags, spinlock_t *lock)
{
	return clk_basic::to_clk(
		clk_hw_register_gate(dev, name, parent_name, flags, reg, bit_idx, clk_gate_flags, lock));
}
EXPORT_SYMBOL_GPL(clk_register_gate);

void clk_unregister_gate(struct clk *clk)
{
	clk_basic::unregister_and_free(__clk_get_hw(clk));
}
EXPORT_SYMBOL_GPL(clk_unregister_gate);

void clk_hw_unregister_gate(struct clk_hw *hw)
{
	clk_basic::unregister_and_free(hw);
}
EXPORT_SYMBOL_GPL(clk_hw_unregister_gate);

} // extern "C"
