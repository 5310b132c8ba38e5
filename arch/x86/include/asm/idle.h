/*
 * The processor's idle routines, the "idle=" choice and the notifier chain
 * that tells drivers when a processor enters or leaves idle.
 */
#pragma once
#include <varno/types.h>
#include <varno/sched/idle.h>

struct notifier_block;
struct cpuinfo_x86;

/* Events of the idle notifier chain (no data argument). */
#define IDLE_START 1
#define IDLE_END   2

/* boot_option_idle_override. */
enum idle_boot_override {
	IDLE_NO_OVERRIDE = 0,
	IDLE_HALT = 1,
	IDLE_NOMWAIT = 2,
	IDLE_POLL = 3,
};

#ifdef __cplusplus
extern "C" {
#endif
/* The wait routine; null until chosen at start-up. */
extern void (*x86_idle)(void);
extern unsigned long boot_option_idle_override;
extern bool amd_e400_c1e_detected;

void idle_notifier_register(struct notifier_block *n);
void idle_notifier_unregister(struct notifier_block *n);
void enter_idle(void);
/* Interrupt entry: ends the idle window of the idle task, notifying once. */
void exit_idle(void);

void default_idle(void);
void mwait_idle(void);
void select_idle_routine(const struct cpuinfo_x86 *c);
void init_amd_e400_c1e_mask(void);
void amd_e400_remove_cpu(int cpu);
bool xen_set_default_idle(void);
__noreturn void stop_this_cpu(void *dummy);
#ifdef __cplusplus
}
#endif
