/*
 * Processor hotplug states: the ladder every processor climbs from
 * CPUHP_OFFLINE to CPUHP_ONLINE. The numbers are fixed (sysfs shows them and
 * the section boundaries below depend on them); numbers not named here belong
 * to drivers and platforms this system does not have and stay empty.
 *
 * Sections: states below CPUHP_AP_IDLE_DEAD and CPUHP_TEARDOWN_CPU run on the
 * controlling processor; CPUHP_AP_IDLE_DEAD..CPUHP_AP_ONLINE on the processor
 * coming up or going down with interrupts off; the rest in that processor's
 * "cpuhp/%u" thread.
 */
#pragma once
#include <varno/types.h>

enum cpuhp_state {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	CPUHP_CREATE_THREADS = 1,
	CPUHP_PERF_PREPARE = 2,
	CPUHP_PERF_X86_PREPARE = 3,
	CPUHP_PERF_X86_AMD_UNCORE_PREP = 5,
	CPUHP_X86_HPET_DEAD = 9,
	CPUHP_SLUB_DEAD = 12,
	CPUHP_MM_WRITEBACK_DEAD = 13,
	CPUHP_SOFTIRQ_DEAD = 14,
	CPUHP_IRQ_POLL_DEAD = 19,
	CPUHP_BLOCK_SOFTIRQ_DEAD = 20,
	CPUHP_ACPI_CPUDRV_DEAD = 22,
	CPUHP_BLK_MQ_DEAD = 24,
	CPUHP_WORKQUEUE_PREP = 25,
	CPUHP_HRTIMERS_PREPARE = 27,
	CPUHP_PROFILE_PREPARE = 28,
	CPUHP_X2APIC_PREPARE = 29,
	CPUHP_SMPCFD_PREPARE = 30,
	CPUHP_RELAY_PREPARE = 31,
	CPUHP_SLAB_PREPARE = 32,
	CPUHP_RCUTREE_PREP = 34,
	CPUHP_XEN_PREPARE = 38,
	CPUHP_XEN_EVTCHN_PREPARE = 39,
	CPUHP_NOTIFY_PREPARE = 40,
	CPUHP_BLK_MQ_PREPARE = 43,
	CPUHP_TIMERS_PREPARE = 44,
	/* The timer wheel's state is named for its teardown ("timers:dead"). */
	CPUHP_TIMERS_DEAD = CPUHP_TIMERS_PREPARE,
	CPUHP_BRINGUP_CPU = 47,
	CPUHP_AP_IDLE_DEAD = 48,
	CPUHP_AP_OFFLINE = 49,
	CPUHP_AP_SCHED_STARTING = 50,
	CPUHP_AP_RCUTREE_DYING = 51,
	CPUHP_AP_PERF_X86_AMD_UNCORE_STARTING = 60,
	CPUHP_AP_PERF_X86_STARTING = 61,
	CPUHP_AP_PERF_X86_AMD_IBS_STARTING = 62,
	CPUHP_AP_PERF_X86_CQM_STARTING = 63,
	CPUHP_AP_SMPCFD_DYING = 93,
	CPUHP_AP_ONLINE = 95,
	CPUHP_TEARDOWN_CPU = 96,
	CPUHP_AP_ONLINE_IDLE = 97,
	CPUHP_AP_SMPBOOT_THREADS = 98,
	CPUHP_AP_X86_VDSO_VMA_ONLINE = 99,
	CPUHP_AP_PERF_ONLINE = 100,
	CPUHP_AP_PERF_X86_ONLINE = 101,
	CPUHP_AP_PERF_X86_AMD_UNCORE_ONLINE = 103,
	CPUHP_AP_PERF_X86_CQM_ONLINE = 106,
	CPUHP_AP_WORKQUEUE_ONLINE = 113,
	CPUHP_AP_RCUTREE_ONLINE = 114,
	CPUHP_AP_NOTIFY_ONLINE = 115,
	/* Handed out in order to callers that ask for CPUHP_AP_ONLINE_DYN. */
	CPUHP_AP_ONLINE_DYN = 116,
	CPUHP_AP_ONLINE_DYN_END = CPUHP_AP_ONLINE_DYN + 30,
	CPUHP_AP_X86_HPET_ONLINE = 147,
	CPUHP_AP_ACTIVE = 149,
	CPUHP_ONLINE = 150,
};

struct hlist_node;

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A multi-instance state's callbacks take the instance node as a second
 * argument; they are passed here cast to the one-argument form and called
 * through their real type.
 */
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance);
void __cpuhp_remove_state(enum cpuhp_state state, bool invoke);
int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);
int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);

#ifdef __cplusplus
}
#endif

typedef int (*cpuhp_single_cb_t)(unsigned int cpu);
typedef int (*cpuhp_multi_cb_t)(unsigned int cpu, struct hlist_node *node);

/* Through the generic function-pointer type, which converts to and from both forms. */
static inline cpuhp_single_cb_t cpuhp_multi_as_single(cpuhp_multi_cb_t cb)
{
	return reinterpret_cast<cpuhp_single_cb_t>(reinterpret_cast<void (*)(void)>(cb));
}

/* Install a state and run its startup on every processor already past it. */
static inline int cpuhp_setup_state(enum cpuhp_state state, const char *name,
				    int (*startup)(unsigned int cpu),
				    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}

/* Install a state without calling anything now. */
static inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
					    int (*startup)(unsigned int cpu),
					    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}

/* Install a multi-instance state; instances are added later, so nothing runs now. */
static inline int cpuhp_setup_state_multi(enum cpuhp_state state, const char *name,
					  cpuhp_multi_cb_t startup, cpuhp_multi_cb_t teardown)
{
	return __cpuhp_setup_state(state, name, false, cpuhp_multi_as_single(startup),
				   cpuhp_multi_as_single(teardown), true);
}

static inline void cpuhp_remove_state(enum cpuhp_state state)
{
	__cpuhp_remove_state(state, true);
}

static inline void cpuhp_remove_state_nocalls(enum cpuhp_state state)
{
	__cpuhp_remove_state(state, false);
}

static inline void cpuhp_remove_multi_state(enum cpuhp_state state)
{
	__cpuhp_remove_state(state, false);
}

static inline int cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_add_instance(state, node, true);
}

static inline int cpuhp_state_add_instance_nocalls(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_add_instance(state, node, false);
}

static inline int cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node)
{
	return __cpuhp_state_remove_instance(state, node, true);
}

static inline int cpuhp_state_remove_instance_nocalls(enum cpuhp_state state,
						      struct hlist_node *node)
{
	return __cpuhp_state_remove_instance(state, node, false);
}
