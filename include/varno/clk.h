/*
 * Clock consumers: a struct clk is a handle on one clock of the clock tree.
 */
#pragma once
#include <varno/types.h>

struct clk;

#ifdef __cplusplus
extern "C" {
#endif
const char *__clk_get_name(const struct clk *clk);
unsigned long clk_get_rate(struct clk *clk);

struct device;
/* A handle on dev's clock named con_id (null: its unnamed clock), or an error value. */
struct clk *clk_get(struct device *dev, const char *con_id);
struct clk *devm_clk_get(struct device *dev, const char *con_id); /* put when dev unbinds */
void clk_put(struct clk *clk);
int clk_prepare(struct clk *clk);  /* may sleep */
void clk_unprepare(struct clk *clk);
int clk_enable(struct clk *clk);   /* does not sleep */
void clk_disable(struct clk *clk);
long clk_round_rate(struct clk *clk, unsigned long rate);
int clk_set_rate(struct clk *clk, unsigned long rate);
#ifdef __cplusplus
}
#endif

static inline int clk_prepare_enable(struct clk *clk)
{
	int ret = clk_prepare(clk);
	if (ret)
		return ret;
	ret = clk_enable(clk);
	if (ret)
		clk_unprepare(clk);
	return ret;
}

static inline void clk_disable_unprepare(struct clk *clk)
{
	clk_disable(clk);
	clk_unprepare(clk);
}
