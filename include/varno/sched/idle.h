/*
 * The idle loop every processor ends its start-up in, and the
 * architecture hooks it calls.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/cpuhotplug.h>

/* Functions a processor runs while idle; cpu_in_idle() recognises their addresses. */
#define __cpuidle __attribute__((__noinline__, __section__(".cpuidle.text")))

struct cpuidle_state;

#ifdef __cplusplus
extern "C" {
#endif
extern char __cpuidle_text_start[], __cpuidle_text_end[];
/* While above 0, idle processors spin instead of entering an idle state. */
extern int cpu_idle_force_poll;

/* Becomes this processor's idle task and never returns. */
__noreturn void cpu_startup_entry(int state);
void cpu_idle_poll_ctrl(bool enable);
void sched_idle_set_state(struct cpuidle_state *idle_state);
bool cpu_in_idle(unsigned long pc);
void default_idle_call(void);

/* Architecture hooks. */
void arch_cpu_idle_prepare(void);
/* Interrupts disabled on entry, and still disabled on return. */
void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
/* Entered with interrupts disabled, returns with them enabled. */
void arch_cpu_idle(void);
void arch_cpu_idle_dead(void);
#ifdef __cplusplus
}
#endif
