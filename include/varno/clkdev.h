/*
 * The clock look-up table: a clock is found for a consumer by the
 * consumer's device name and the connection name (a null field in an entry
 * matches any, a more specific entry beats a less specific one).
 */
#pragma once
#include <varno/list.h>
#include <varno/types.h>

struct clk;
struct clk_hw;

struct clk_lookup {
	struct list_head node;
	const char *dev_id;
	const char *con_id;
	struct clk *clk;
	struct clk_hw *clk_hw;
};

#ifdef __cplusplus
extern "C" {
#endif
void clkdev_add(struct clk_lookup *cl);
void clkdev_add_table(struct clk_lookup *cl, size_t num);
void clkdev_drop(struct clk_lookup *cl);
struct clk_lookup *clkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
	__attribute__((format(printf, 3, 4)));
struct clk_lookup *clkdev_hw_alloc(struct clk_hw *hw, const char *con_id, const char *dev_fmt, ...)
	__attribute__((format(printf, 3, 4)));
struct clk_lookup *clkdev_create(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
	__attribute__((format(printf, 3, 4)));
struct clk_lookup *clkdev_hw_create(struct clk_hw *hw, const char *con_id, const char *dev_fmt, ...)
	__attribute__((format(printf, 3, 4)));
int clk_register_clkdev(struct clk *clk, const char *con_id, const char *dev_id);
int clk_hw_register_clkdev(struct clk_hw *hw, const char *con_id, const char *dev_id);
int clk_add_alias(const char *alias, const char *alias_dev_name, const char *con_id, struct device *dev);
#ifdef __cplusplus
}
#endif
