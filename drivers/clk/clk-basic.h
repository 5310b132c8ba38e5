/*
 * What the basic clock types share: register access under the optional
 * shared lock, and the unregistration of a type's structure.
 */
#pragma once
#include <varno/clk-provider.h>
#include <varno/err.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <asm/io.h>

namespace clk_basic {

/* How far apart two rates are, computed on signed 64-bit differences as the nearest-rate choices need. */
inline u64 rate_distance(unsigned long a, unsigned long b)
{
	s64 d = (s64)a - (s64)b;
	return d < 0 ? (u64)-d : (u64)d;
}

/* Read-modify-write of a 32-bit register under the type's lock (when it has one). */
template <typename Fn>
inline void update_reg(spinlock_t *lock, void *reg, Fn &&fn)
{
	unsigned long flags = 0;

	if (lock)
		spin_lock_irqsave(lock, flags);
	writel(fn(readl(reg)), reg);
	if (lock)
		spin_unlock_irqrestore(lock, flags);
}

/* Registers hw (embedded first in a kzalloc'ed T); frees it and answers an error pointer on failure. */
template <typename T>
inline struct clk_hw *register_or_free(struct device *dev, T *obj)
{
	int ret = clk_hw_register(dev, &obj->hw);
	if (ret) {
		kfree(obj);
		return static_cast<struct clk_hw *>(ERR_PTR(ret));
	}
	return &obj->hw;
}

inline struct clk *to_clk(struct clk_hw *hw)
{
	return IS_ERR(hw) ? reinterpret_cast<struct clk *>(hw) : hw->clk;
}

/* Unregisters the clock and frees the type's structure (hw is its first member). */
inline void unregister_and_free(struct clk_hw *hw)
{
	if (!hw)
		return;
	clk_hw_unregister(hw);
	kfree(hw);
}

} // namespace clk_basic
