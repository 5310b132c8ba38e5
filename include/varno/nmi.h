/*
 * Lockup detectors and NMI-related services that are not x86-specific.
 *
 * The soft-lockup detector catches a processor on which no task switch has
 * happened for 2 * watchdog_thresh seconds: a per-CPU FIFO-99 thread
 * "watchdog/%u" stamps the time whenever it runs and a per-CPU hrtimer
 * checks the stamp. The hard-lockup detector catches a processor whose
 * interrupts have stopped: a performance-counter NMI checks that the hrtimer
 * has fired since the previous NMI.
 *
 * Code that legitimately keeps a processor busy for long (printing a large
 * dump, stopping the clock) touches the detectors so they do not misfire.
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>
#include <asm/nmi.h>

struct pt_regs;

/* Bits of watchdog_enabled. */
#define NMI_WATCHDOG_ENABLED_BIT  0
#define SOFT_WATCHDOG_ENABLED_BIT 1
#define NMI_WATCHDOG_ENABLED      (1UL << NMI_WATCHDOG_ENABLED_BIT)
#define SOFT_WATCHDOG_ENABLED     (1UL << SOFT_WATCHDOG_ENABLED_BIT)

#ifdef __cplusplus
extern "C" {
#endif
/* Touching: the next check re-stamps instead of judging. */
void touch_softlockup_watchdog(void);
void touch_softlockup_watchdog_sched(void);
void touch_softlockup_watchdog_sync(void);
void touch_all_softlockup_watchdogs(void);
void touch_nmi_watchdog(void);

void lockup_detector_init(void);
int lockup_detector_suspend(void);
void lockup_detector_resume(void);
void hardlockup_detector_disable(void);

extern unsigned long watchdog_enabled;
extern int watchdog_thresh;
extern int watchdog_running;
extern int watchdog_suspended;
extern int watchdog_user_enabled;
extern int nmi_watchdog_enabled;
extern int soft_watchdog_enabled;
extern int softlockup_panic;
extern int hardlockup_panic;
extern int sysctl_softlockup_all_cpu_backtrace;
extern int sysctl_hardlockup_all_cpu_backtrace;
extern struct cpumask watchdog_cpumask;
extern u64 sample_period;

/* Per-CPU hard-lockup hooks (the performance-event half). */
int watchdog_nmi_enable(unsigned int cpu);
void watchdog_nmi_disable(unsigned int cpu);
/* The hard-lockup counter's period: processor cycles in watchdog_thresh seconds. */
u64 hw_nmi_get_sample_period(int watchdog_thresh);

/*
 * Back traces of other processors through NMIs: each processor of the mask
 * prints its registers and stack; false when the architecture cannot.
 */
bool arch_trigger_cpumask_backtrace(const struct cpumask *mask, bool exclude_self);

/*
 * The common half (lib/nmi_backtrace.cpp): the architecture's trigger calls
 * the first with its NMI-sending routine, its NMI handler the second, which
 * is true when this processor was asked (and has printed).
 */
void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, bool exclude_self,
				   void (*raise)(struct cpumask *mask));
bool nmi_cpu_backtrace(struct pt_regs *regs);
#ifdef __cplusplus
}
#endif

static inline bool trigger_all_cpu_backtrace(void)
{
	return arch_trigger_cpumask_backtrace(cpu_online_mask, false);
}

static inline bool trigger_allbutself_cpu_backtrace(void)
{
	return arch_trigger_cpumask_backtrace(cpu_online_mask, true);
}

static inline bool trigger_cpumask_backtrace(struct cpumask *mask)
{
	return arch_trigger_cpumask_backtrace(mask, false);
}

static inline bool trigger_single_cpu_backtrace(int cpu)
{
	return arch_trigger_cpumask_backtrace(cpumask_of(cpu), false);
}
