/*
 * x86 multiprocessor support: the SMP operations table through which the
 * generic code asks for processors to be started, stopped and interrupted,
 * the bring-up handshake masks and the per-CPU topology masks.
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <varno/smp.h>

struct task_struct;
struct pt_regs;

struct smp_ops {
	void (*smp_prepare_boot_cpu)(void);
	void (*smp_prepare_cpus)(unsigned int max_cpus);
	void (*smp_cpus_done)(unsigned int max_cpus);

	void (*stop_other_cpus)(int wait);
	void (*crash_stop_other_cpus)(void);
	void (*smp_send_reschedule)(int cpu);

	int (*cpu_up)(unsigned int cpu, struct task_struct *tidle);
	int (*cpu_disable)(void);
	void (*cpu_die)(unsigned int cpu);
	void (*play_dead)(void);

	void (*send_call_func_ipi)(const struct cpumask *mask);
	void (*send_call_func_single_ipi)(int cpu);
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct smp_ops smp_ops;

/* Bring-up handshake: the AP runs, the boot CPU lets it go on, the AP is ready. */
extern cpumask_var_t cpu_initialized_mask;
extern cpumask_var_t cpu_callout_mask;
extern cpumask_var_t cpu_callin_mask;

/* Topology masks, kept by set_cpu_sibling_map and the CPU-down path. */
DECLARE_PER_CPU(cpumask_var_t, cpu_sibling_map);
DECLARE_PER_CPU(cpumask_var_t, cpu_core_map);
DECLARE_PER_CPU(cpumask_var_t, cpu_llc_shared_map);
extern struct cpumask cpu_sibling_setup_mask;

/* Hand-over to the secondary entry code (arch/x86/kernel/head_64.S). */
extern unsigned long initial_code;
extern unsigned long initial_gs;
extern unsigned long initial_stack;
void secondary_startup_64(void);
void start_cpu0(void);

/* Start-up controls. */
extern unsigned int init_udelay;
extern int setup_possible_cpus;
extern int enable_start_cpu0;
extern int cpu0_logical_apicid;
extern unsigned int total_cpus;
/* Test-only fault: while non-zero, the wake-up of an AP fails (and counts down). */
extern int smpboot_test_fail_wakeup;

/* Stopping the other CPUs. */
extern atomic_t stopping_cpu;
extern bool smp_no_nmi_ipi;

/* Bring-up and teardown (arch/x86/kernel/smpboot.cpp). */
void native_smp_prepare_boot_cpu(void);
void native_smp_prepare_cpus(unsigned int max_cpus);
void native_smp_cpus_done(unsigned int max_cpus);
int native_cpu_up(unsigned int cpu, struct task_struct *tidle);
int native_cpu_disable(void);
void native_cpu_die(unsigned int cpu);
void native_play_dead(void);
int common_cpu_die(unsigned int cpu);
void cpu_disable_common(void);
void play_dead_common(void);
void hlt_play_dead(void);
void common_cpu_up(unsigned int cpu, struct task_struct *idle);
void start_secondary(void *unused);
void smp_store_cpu_info(int id);
void smp_store_boot_cpu_info(void);
void prefill_possible_map(void);
void smp_announce(void);
void disable_smp(void);
int wakeup_secondary_cpu_via_nmi(int apicid, unsigned long start_eip);
int wakeup_secondary_cpu_via_init(int apicid, unsigned long start_eip);
void __inquire_remote_apic(int apicid);
void arch_disable_smp_support(void);
void arch_enable_nonboot_cpus_begin(void);
void arch_enable_nonboot_cpus_end(void);

/* Inter-processor interrupts (arch/x86/kernel/smp.cpp). */
void native_stop_other_cpus(int wait);
void native_smp_send_reschedule(int cpu);
void native_send_call_func_ipi(const struct cpumask *mask);
void native_send_call_func_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const struct cpumask *mask);
void arch_send_call_function_single_ipi(int cpu);
int smp_stop_nmi_callback(unsigned int val, struct pt_regs *regs);

#ifdef __cplusplus
}
#endif

static inline void smp_send_stop(void) { smp_ops.stop_other_cpus(0); }
static inline void stop_other_cpus(void) { smp_ops.stop_other_cpus(1); }
static inline void smp_prepare_boot_cpu(void) { smp_ops.smp_prepare_boot_cpu(); }
static inline void smp_prepare_cpus(unsigned int max_cpus) { smp_ops.smp_prepare_cpus(max_cpus); }
static inline void smp_cpus_done(unsigned int max_cpus) { smp_ops.smp_cpus_done(max_cpus); }
static inline int __cpu_up(unsigned int cpu, struct task_struct *tidle) { return smp_ops.cpu_up(cpu, tidle); }
static inline int __cpu_disable(void) { return smp_ops.cpu_disable(); }
static inline void __cpu_die(unsigned int cpu) { smp_ops.cpu_die(cpu); }
static inline void play_dead(void) { smp_ops.play_dead(); }
static inline void smp_send_reschedule(int cpu) { smp_ops.smp_send_reschedule(cpu); }

