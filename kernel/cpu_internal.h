/*
 * Processor hotplug internals shared by the state machine (kernel/cpuhp.cpp),
 * the up/down operations (kernel/cpu.cpp) and the unplug pinning protocol
 * (kernel/cpu_pin.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/cpuhotplug.h>
#include <varno/completion.h>
#include <varno/percpu.h>

struct task_struct;
struct mutex;
struct notifier_block;

/* One rung of the ladder. */
struct cpuhp_step {
	const char *name; /* null: the state is empty and every walk skips it */
	int (*startup)(unsigned int cpu);
	int (*teardown)(unsigned int cpu);
	struct hlist_head list; /* instances of a multi-instance state */
	bool skip_onerr;        /* not re-run when a failed walk rolls back over it */
	bool cant_stop;         /* may not be chosen as a target from user space */
	bool multi_instance;    /* callbacks run once per instance, with its node */
};

/* Where one processor stands, and the work handed to its "cpuhp/%u" thread. */
struct cpuhp_cpu_state {
	int state;  /* highest state whose startup completed */
	int target; /* where the current operation walks to */
	struct task_struct *thread;
	bool should_run;
	bool rollback;
	bool single;
	bool bringup;
	struct hlist_node *node;
	int cb_state;
	int result;
	struct completion done;
	bool started_undo; /* a bring-up failed after the processor had started */
	bool unplug_begun; /* and its rollback has the unplug synchronisation */
	bool chain_online; /* the legacy chain was told the processor is online */
};

#ifdef __cplusplus
extern "C" {
#endif
DECLARE_PER_CPU(struct cpuhp_cpu_state, cpuhp_state);
extern struct mutex cpuhp_state_mutex;

/* Callbacks of the fixed states that live with the state machine itself. */
int bringup_cpu(unsigned int cpu);
int takedown_cpu(unsigned int cpu);
int notify_prepare(unsigned int cpu);
int notify_dead(unsigned int cpu);
int notify_online(unsigned int cpu);
int notify_down_prepare(unsigned int cpu);
/* Holds hotplug off from the sleep preparations to the wake-up (power-management chain). */
int cpu_hotplug_pm_callback(struct notifier_block *nb, unsigned long action, void *ptr);
#ifdef __cplusplus
}
#endif

/* A state served by the controlling processor (the others run on the target). */
static inline bool cpuhp_is_bp_state(int state)
{
	return state < CPUHP_AP_IDLE_DEAD || state == CPUHP_TEARDOWN_CPU;
}
static inline bool cpuhp_is_ap_state(int state)
{
	return !cpuhp_is_bp_state(state);
}

struct cpuhp_step *cpuhp_get_step(int state);
int cpuhp_invoke_callback(unsigned int cpu, int state, bool bringup, struct hlist_node *node);
/* Walks with rollback: on failure the processor is back where the walk began. */
int cpuhp_up_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, int target);
int cpuhp_down_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, int target);
void undo_cpu_down(unsigned int cpu, struct cpuhp_cpu_state *st);
/* Hand the walk to the processor's hotplug thread and wait for its result. */
int cpuhp_kick_ap_work(unsigned int cpu);

/* Unplug pinning protocol, driven from _cpu_down and takedown_cpu. */
int cpu_unplug_begin(unsigned int cpu);
void __cpu_unplug_wait(unsigned int cpu);
void cpu_unplug_sync(unsigned int cpu);
void cpu_unplug_done(unsigned int cpu);
