/*
 * Lockup detectors: what kernel/watchdog.cpp and kernel/watchdog_hld.cpp
 * share, and the reconfiguration entry points behind the detectors' sysctl
 * files (the files themselves come with the sysctl table).
 */
#pragma once
#include <varno/nmi.h>
#include <varno/percpu.h>

struct pt_regs;

extern "C" {
DECLARE_PER_CPU(unsigned long, hrtimer_interrupts);
DECLARE_PER_CPU(bool, soft_watchdog_warn);
DECLARE_PER_CPU(unsigned long, watchdog_touch_ts);
DECLARE_PER_CPU(struct task_struct *, softlockup_watchdog);
extern atomic_t watchdog_park_in_progress;
}

/*
 * The sysctl writes of "watchdog"/"nmi_watchdog"/"soft_watchdog" (bits: which
 * bits of watchdog_enabled the file controls) and "watchdog_thresh": the
 * value is already parsed and in range. 0, -EAGAIN while suspended, or the
 * error of restarting the detectors.
 */
int watchdog_enable_write(unsigned long bits, int val);
int watchdog_thresh_write(int thresh);

/* The rows of /proc/sys/kernel (watchdog_cpumask's data is &watchdog_cpumask_bits). */
struct ctl_table;
extern "C" {
extern unsigned long *watchdog_cpumask_bits;
int proc_watchdog(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_nmi_watchdog(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_soft_watchdog(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_watchdog_thresh(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_watchdog_cpumask(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
}

/* NMI-context check of the hard-lockup detector (the performance event's overflow). */
void watchdog_hardlockup_check(struct pt_regs *regs);
