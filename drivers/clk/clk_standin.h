/*
 * STAND-IN for the clock tree core's records: only the members that the
 * consumer accessors read, in their final order. Clock registration does
 * not exist yet, so nothing builds these records but code that needs a
 * clock to look at (the format tests).
 */
#pragma once
#include <varno/clk.h>

struct clk_core {
	const char *name;
	struct clk_core *parent;
	u8 num_parents;
	unsigned long rate;	/* cached, in Hz */
	unsigned long flags;
};

/* One consumer handle on a clock. */
struct clk {
	struct clk_core *core;
	const char *dev_id;
	const char *con_id;
	unsigned long min_rate;
	unsigned long max_rate;
};
