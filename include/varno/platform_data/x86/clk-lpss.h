/*
 * The free-running clock of the low-power subsystem devices: the set-up
 * code creates the "clk-lpt" device and reads the root clock's name from
 * its driver data.
 */
#pragma once

struct clk;

struct lpss_clk_data {
	const char *name;
	struct clk *clk;
};

extern "C" {
/* Registers the "clk-lpt" driver; called once by the low-power subsystem set-up. */
int lpt_clk_init(void);
}
