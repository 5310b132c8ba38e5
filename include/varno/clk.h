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
#ifdef __cplusplus
}
#endif
