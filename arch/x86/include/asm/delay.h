/* Choice of the busy-wait method and the timer it reads. */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
void use_tsc_delay(void);
void use_mwaitx_delay(void);
int read_current_timer(unsigned long *timer_val);

void wbinvd_on_cpu(int cpu);
int wbinvd_on_all_cpus(void);

unsigned int x86_family(unsigned int sig);
unsigned int x86_model(unsigned int sig);
unsigned int x86_stepping(unsigned int sig);

/* Loops per timer tick of the current method (see arch/x86/lib/delay.cpp). */
extern unsigned long loops_per_jiffy;
#ifdef __cplusplus
}
#endif
