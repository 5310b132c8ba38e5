/*
 * STAND-IN for the clock tree core's records: only the members that the
 * consumer accessors read, in their final order. Clock registration does
 * not exist yet, so nothing builds these records but code that needs a
 * clock to look at (the format tests).
 */
#pragma once
#include <varno/clk.h>

struct clk_core;

/* What a clock can do; every member is optional. */
struct clk_ops {
	int (*prepare)(struct clk_core *core);
	void (*unprepare)(struct clk_core *core);
	int (*enable)(struct clk_core *core);
	void (*disable)(struct clk_core *core);
	long (*round_rate)(struct clk_core *core, unsigned long rate);
	int (*set_rate)(struct clk_core *core, unsigned long rate); /* updates rate on success */
};

struct clk_core {
	const char *name;
	struct clk_core *parent;
	u8 num_parents;
	unsigned long rate;	/* cached, in Hz */
	unsigned long flags;
	const struct clk_ops *ops;
	unsigned int prepare_count;
	unsigned int enable_count;
};

/* One consumer handle on a clock. */
struct clk {
	struct clk_core *core;
	const char *dev_id;
	const char *con_id;
	unsigned long min_rate;
	unsigned long max_rate;
};

/*
 * The clock device look-up: a clock is found for a device by
 * the device's name and the connection name (a null field matches any).
 */
#include <varno/list.h>

struct clk_lookup {
	struct list_head node;
	const char *dev_id;
	const char *con_id;
	struct clk_core *core;
};

#ifdef __cplusplus
extern "C" {
#endif
void clkdev_add(struct clk_lookup *cl);
void clkdev_drop(struct clk_lookup *cl);
#ifdef __cplusplus
}
#endif
