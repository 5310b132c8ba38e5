/*
 * Processor hotplug states.
 *
 * STAND-IN until the hotplug state machine lands (kernel/cpuhp_standin.cpp):
 * callbacks are recorded but never called, since processors do not come and
 * go yet. Only the states used so far are listed.
 */
#pragma once
#include <varno/types.h>

enum cpuhp_state {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	CPUHP_SOFTIRQ_DEAD,
	CPUHP_IRQ_POLL_DEAD,
	CPUHP_SLUB_DEAD,
	CPUHP_X2APIC_PREPARE,
	CPUHP_HRTIMERS_PREPARE,
	CPUHP_TIMERS_DEAD,
	CPUHP_ONLINE,
};

#ifdef __cplusplus
extern "C" {
#endif

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance);

#ifdef __cplusplus
}
#endif

static inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
					    int (*startup)(unsigned int cpu),
					    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}
