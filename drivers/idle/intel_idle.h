/*
 * The Intel MWAIT idle driver's table work, apart from the processor it
 * runs on: which model table applies and what the driver makes of it.
 */
#pragma once
#include <varno/cpuidle.h>

struct idle_cpu {
	struct cpuidle_state *state_table;
	/* Bits cleared in the package C-state configuration register, 0 for none. */
	unsigned long auto_demotion_disable_flags;
	bool byt_auto_demotion_disable_flag;
	bool disable_promotion_to_c1e;
};

/* The hint of a table state lives in bits 24-31 of its flags. */
constexpr unsigned int flg2MWAIT(unsigned int flags)
{
	return (flags >> 24) & 0xff;
}

/* The model's entry for family 6, or nullptr. */
const struct idle_cpu *intel_idle_model(unsigned int model);

/*
 * Fills @drv's states 1.. from @table: at most @max_cstate table positions,
 * entries whose MWAIT C-state has no sub-state in @substates skipped.
 * Calls @tsc_halts for an accepted state deeper than C2 when @nonstop_tsc
 * is false.
 */
void intel_idle_fill_states(struct cpuidle_driver *drv, const struct cpuidle_state *table, int max_cstate,
			    unsigned int substates, bool nonstop_tsc, void (*tsc_halts)(const char *reason));

/* A package C-state interrupt-response-time register as microseconds (0 when unset). */
unsigned long long irtl_2_usec(unsigned long long irtl);

/* The Ivy Town table for a machine of @sockets sockets. */
struct cpuidle_state *ivt_table_for_sockets(int sockets);
