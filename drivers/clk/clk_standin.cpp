/*
 * STAND-IN for the clock tree core's consumer accessors. With no clock
 * providers, no rate ever changes, so the cached rate is read as it is:
 * neither the prepare lock nor the recomputation of uncached rates is
 * needed until rate changes and registration exist.
 */
#include "clk_standin.h"

extern "C" const char *__clk_get_name(const struct clk *clk)
{
	return clk ? clk->core->name : nullptr;
}

extern "C" unsigned long clk_get_rate(struct clk *clk)
{
	if (!clk)
		return 0;
	const struct clk_core *core = clk->core;
	/* A clock that needs a parent but has none produces nothing. */
	if (core->num_parents && !core->parent)
		return 0;
	return core->rate;
}
