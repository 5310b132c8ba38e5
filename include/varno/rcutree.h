/*
 * Tree RCU: the calls the scheduler, the tick, the idle loop, interrupt entry
 * and CPU hotplug make into RCU, and its counters.
 */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Count of voluntary quiescent states of each CPU (rcu_all_qs). */
DECLARE_PER_CPU(unsigned long, rcu_qs_ctr);

void rcu_note_context_switch(void);
int rcu_needs_cpu(u64 basemono, u64 *nextevt);
void rcu_all_qs(void);
void rcu_cpu_stall_reset(void);

void rcu_idle_enter(void);
void rcu_idle_exit(void);
void rcu_irq_enter(void);
void rcu_irq_exit(void);
void rcu_irq_enter_irqson(void);
void rcu_irq_exit_irqson(void);
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
bool rcu_is_watching(void);
bool __rcu_is_watching(void);

unsigned long rcu_batches_started(void);
unsigned long rcu_batches_started_sched(void);
unsigned long rcu_batches_completed(void);
unsigned long rcu_batches_completed_sched(void);
unsigned long rcu_exp_batches_completed(void);
unsigned long rcu_exp_batches_completed_sched(void);
unsigned long get_state_synchronize_rcu(void);
unsigned long get_state_synchronize_sched(void);
void cond_synchronize_rcu(unsigned long oldstate);
void cond_synchronize_sched(unsigned long oldstate);
void rcu_force_quiescent_state(void);
void rcu_sched_force_quiescent_state(void);
void show_rcu_gp_kthreads(void);

/* Torture-test hooks. */
enum rcutorture_type {
	RCU_FLAVOR = 0,
	RCU_BH_FLAVOR = 1,
	RCU_SCHED_FLAVOR = 2,
	RCU_TASKS_FLAVOR = 3,
	SRCU_FLAVOR = 4,
	INVALID_RCU_FLAVOR = 5,
};
void rcutorture_get_gp_data(enum rcutorture_type test_type, int *flags,
			    unsigned long *gpnum, unsigned long *completed);
void rcutorture_record_test_transition(void);
void rcutorture_record_progress(unsigned long vernum);

/* CPU hotplug. */
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
void rcu_cpu_starting(unsigned int cpu);
void rcu_report_dead(unsigned int cpu);
#ifdef __cplusplus
}
#endif

/* Runs @a with RCU watching, from the idle loop where it is not. */
#define RCU_NONIDLE(a)                         \
	do {                                   \
		rcu_irq_enter_irqson();        \
		do {                           \
			a;                     \
		} while (0);                   \
		rcu_irq_exit_irqson();         \
	} while (0)
