/*
 * Clock consumers: a struct clk is a handle on one clock of the clock tree.
 * A null handle stands for an absent optional clock: every call accepts it
 * and succeeds without effect.
 */
#pragma once
#include <varno/types.h>

struct clk;
struct device;
struct notifier_block;

/* Events of a clock's rate notifiers. */
#define CLK_RATE_WILL_CHANGE    1
#define CLK_RATE_CHANGED        2
#define CLK_RATE_CHANGE_ABORTED 4

/* What a rate notifier is told: its own handle and the rates. */
struct clk_notifier_data {
	struct clk *clk;
	unsigned long old_rate;
	unsigned long new_rate;
};

#ifdef __cplusplus
extern "C" {
#endif
const char *__clk_get_name(const struct clk *clk);
unsigned long clk_get_rate(struct clk *clk);

/* A handle on dev's clock named con_id (null: its unnamed clock), or an error value. */
struct clk *clk_get(struct device *dev, const char *con_id);
struct clk *clk_get_sys(const char *dev_id, const char *con_id);
struct clk *devm_clk_get(struct device *dev, const char *con_id); /* put when dev unbinds */
void devm_clk_put(struct device *dev, struct clk *clk);
void clk_put(struct clk *clk);
int clk_prepare(struct clk *clk);  /* may sleep */
void clk_unprepare(struct clk *clk);
int clk_enable(struct clk *clk);
void clk_disable(struct clk *clk);
long clk_round_rate(struct clk *clk, unsigned long rate);
int clk_set_rate(struct clk *clk, unsigned long rate);
int clk_set_rate_range(struct clk *clk, unsigned long min, unsigned long max);
int clk_set_min_rate(struct clk *clk, unsigned long rate);
int clk_set_max_rate(struct clk *clk, unsigned long rate);
struct clk *clk_get_parent(struct clk *clk);
int clk_set_parent(struct clk *clk, struct clk *parent);
bool clk_has_parent(struct clk *clk, struct clk *parent);
bool clk_is_match(const struct clk *p, const struct clk *q);
int clk_get_phase(struct clk *clk);
int clk_set_phase(struct clk *clk, int degrees);
unsigned long clk_get_accuracy(struct clk *clk);
int clk_notifier_register(struct clk *clk, struct notifier_block *nb);
int clk_notifier_unregister(struct clk *clk, struct notifier_block *nb);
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
