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

/* NMI-context check of the hard-lockup detector (the performance event's overflow). */
void watchdog_hardlockup_check(struct pt_regs *regs);
