/*
 * Processor numbers and cross-processor function calls (kernel/smp.cpp).
 */
#pragma once
#include <varno/percpu.h>

struct cpumask;
struct call_single_data;
typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

#ifdef __cplusplus
extern "C" {
#endif
DECLARE_PER_CPU(int, cpu_number);
/* One above the highest possible processor number: walks over processors stop below it. */
extern unsigned int nr_cpu_ids;
/* The most processors smp_init brings up ("maxcpus=", "nosmp"). */
extern unsigned int setup_max_cpus;

/* Run func(info) on one processor (the caller's own too); 0, or -ENXIO when it is not online. */
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
/* Queue a caller-filled record without waiting; the record must not be in use. */
int smp_call_function_single_async(int cpu, struct call_single_data *csd);
/* Run on one processor of mask, preferring the caller, then the caller's node. */
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
/* Run on every online processor of mask except the caller; preemption must be off. */
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info,
			    bool wait);
/* Run on every other online processor. */
int smp_call_function(smp_call_func_t func, void *info, int wait);
/* Run on every online processor, the caller's own with interrupts off. */
int on_each_cpu(smp_call_func_t func, void *info, int wait);
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
		      gfp_t gfp_flags);
/* Run func(par) in a work item bound to cpu and wait for its result; may sleep. */
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);
void wake_up_all_idle_cpus(void);
/* Make every other processor pass through an interrupt. */
void kick_all_cpus_sync(void);

/* Body of both call-function interrupts: runs this processor's queued requests. */
void generic_smp_call_function_single_interrupt(void);

int smpcfd_prepare_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
int smpcfd_dying_cpu(unsigned int cpu);

void call_function_init(void);
void setup_nr_cpu_ids(void);
void smp_init(void);
#ifdef __cplusplus
}
#endif

#define generic_smp_call_function_interrupt generic_smp_call_function_single_interrupt

#define raw_smp_processor_id() (this_cpu_read(cpu_number))
#define smp_processor_id()     raw_smp_processor_id()
