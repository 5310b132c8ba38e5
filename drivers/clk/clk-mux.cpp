/*
 * Multiplexer clocks: a register field selects one of several parents, as
 * an index (plus one, or one-hot) or through a table of field values.
 */
#include "clk-basic.h"
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/printk.h>

namespace {

/* What get_parent answers for "no valid parent": -EINVAL cut to 8 bits. */
constexpr u8 no_parent = (u8)-EINVAL;

struct clk_mux *to_clk_mux(struct clk_hw *hw)
{
	// The framework passes around the embedded hw member; container_of steps back from it to the
	// enclosing clk_mux, so hw must be one that sits inside a clk_mux.
	return container_of(hw, struct clk_mux, hw);
}

// Turns the register field back into a parent index, the reverse of clk_mux_set_parent. A value
// that fits no parent gives no_parent, which is 234 as a u8; clk_core_get_parent_by_index answers
// null for it when the clock has 234 parents or fewer, and the clock becomes an orphan.
u8 clk_mux_get_parent(struct clk_hw *hw)
{
	struct clk_mux *mux = to_clk_mux(hw);
	unsigned int num_parents = clk_hw_get_num_parents(hw);
	u32 val = (readl(mux->reg) >> mux->shift) & mux->mask;

	if (mux->table) {
		// With a table the position of the matching entry is the index, so of two equal entries
		// the first wins.
		for (unsigned int i = 0; i < num_parents; i++)
			if (mux->table[i] == val)
				return (u8)i;
		return no_parent;
	}
	// One-hot: field value 4 has bit 2 set and means index 2. Zero has no set bit, and __ffs is
	// undefined for it, so it passes through as index 0.
	if (val && (mux->flags & CLK_MUX_ONE_HOT))
		val = (u32)__ffs(val);
	if (val && (mux->flags & CLK_MUX_BASE_ONE))
		val--;
	if (val >= num_parents)
		return no_parent;
	return (u8)val;
}

int clk_mux_set_parent(struct clk_hw *hw, u8 index)
{
	struct clk_mux *mux = to_clk_mux(hw);
	u8 val;

	if (mux->table) {
		val = (u8)mux->table[index];
	} else {
		val = index;
		if (mux->flags & CLK_MUX_ONE_HOT)
			val = (u8)(1u << index);
		if (mux->flags & CLK_MUX_BASE_ONE)
			val++;
	}
	if (mux->flags & CLK_MUX_MASKED_WRITE) {
		// The mask goes in the upper 16 bits and the value in the lower ones: mask 0x3, shift 4
		// and value 2 write 0x00300020. No old value is read, so the lock is not needed here.
		writel((mux->mask << (mux->shift + 16)) | ((u32)val << mux->shift), mux->reg);
		return 0;
	}
	// A plain register may hold other fields, so this one is cleared and refilled within the value
	// read back.
	clk_basic::update_reg(mux->lock, mux->reg, [&](u32 reg) {
		return (reg & ~(mux->mask << mux->shift)) | ((u32)val << mux->shift);
	});
	return 0;
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_mux_ops = {
	.determine_rate = __clk_mux_determine_rate,
	.set_parent = clk_mux_set_parent,
	.get_parent = clk_mux_get_parent,
};
EXPORT_SYMBOL_GPL(clk_mux_ops);

// Without set_parent, clk_core_set_parent answers -ENOSYS for a clock with several parents.
constinit const struct clk_ops clk_mux_ro_ops = {
	.get_parent = clk_mux_get_parent,
};
EXPORT_SYMBOL_GPL(clk_mux_ro_ops);

struct clk_hw *clk_hw_register_mux_table(struct device *dev, const char *name, const char *const *parent_names,
					 u8 num_parents, unsigned long flags, void *reg, u8 shift, u32 mask,
					 u8 clk_mux_flags, const u32 *table, spinlock_t *lock)
{
	if ((clk_mux_flags & CLK_MUX_MASKED_WRITE) && mask) {
		// The width runs from the lowest to the highest set bit. Mask 0x3 at shift 14 ends exactly
		// at bit 16 and passes; at shift 15 it would spill into the mask half. A zero mask is
		// skipped because __ffs needs a set bit.
		int width = fls(mask) - (int)__ffs(mask);
		if (width + shift > 16) {
			pr_err("mux value exceeds LOWORD field\n");
			return static_cast<struct clk_hw *>(ERR_PTR(-EINVAL));
		}
	}
	auto *mux = static_cast<struct clk_mux *>(kzalloc(sizeof(struct clk_mux), GFP_KERNEL));
	if (!mux) {
		pr_err("%s: could not allocate mux clk\n", "clk_hw_register_mux_table");
		return static_cast<struct clk_hw *>(ERR_PTR(-ENOMEM));
	}
	// This lives on the stack, so hw.init is valid only until this function returns; clk_register
	// takes what it needs from it during the call.
	struct clk_init_data init = {};
	init.name = name;
	init.ops = (clk_mux_flags & CLK_MUX_FIXED) ? &clk_mux_ro_ops : &clk_mux_ops;
	init.flags = flags | CLKF_BASIC;
	init.parent_names = parent_names;
	init.num_parents = num_parents;
	mux->reg = reg;
	mux->shift = shift;
	mux->mask = mask;
	mux->flags = clk_mux_flags;
	mux->lock = lock;
	mux->table = table;
	mux->hw.init = &init;
	return clk_basic::register_or_free(dev, mux);
}
EXPORT_SYMBOL_GPL(clk_hw_register_mux_table);

struct clk *clk_register_mux_table(struct device *dev, const char *name, const char *const *parent_names,
				   u8 num_parents, unsigned long flags, void *reg, u8 shift, u32 mask,
				   u8 clk_mux_flags, const u32 *table, spinlock_t *lock)
{
	return clk_basic::to_clk(clk_hw_register_mux_table(dev, name, parent_names, num_parents, flags, reg, shift,
							   mask, clk_mux_flags, table, lock));
}
EXPORT_SYMBOL_GPL(clk_register_mux_table);

struct clk_hw *clk_hw_register_mux(struct device *dev, const char *name, const char *const *parent_names,
				   u8 num_parents, unsigned long flags, void *reg, u8 shift, u8 width,
				   u8 clk_mux_flags, spinlock_t *lock)
{
	// The 64-bit shift lets width 32 give a mask of 0xffffffff; a 32-bit shift by 32 would be
	// undefined.
	u32 mask = (u32)((1ULL << width) - 1);

	return clk_hw_register_mux_table(dev, name, parent_names, num_parents, flags, reg, shift, mask,
					 clk_mux_flags, nullptr, lock);
}
EXPORT_SYMBOL_GPL(clk_hw_register_mux);

struct clk *clk_register_mux(struct device *dev, const char *name, const char *const *parent_names,
			     u8 num_parents, unsigned long flags, void *reg, u8 shift, u8 width, u8 clk_mux_flags,
			     spinlock_t *lock)
{
	return clk_basic::to_clk(clk_hw_register_mux(dev, name, parent_names, num_parents, flags, reg, shift, width,
						     clk_mux_flags, lock));
}
EXPORT_SYMBOL_GPL(clk_register_mux);

void clk_unregister_mux(struct clk *clk)
{
	clk_basic::unregister_and_free(__clk_get_hw(clk));
}
EXPORT_SYMBOL_GPL(clk_unregister_mux);

void clk_hw_unregister_mux(struct clk_hw *hw)
{
	clk_basic::unregister_and_free(hw);
}
EXPORT_SYMBOL_GPL(clk_hw_unregister_mux);

} // extern "C"
