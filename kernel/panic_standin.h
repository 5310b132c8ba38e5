/*
 * Services the panic, oops and warning paths call that belong to subsystems
 * not built yet. Each declaration moves to its owner's header when that
 * subsystem lands; until then kernel/panic_standin.cpp holds weak STAND-IN
 * definitions, which the real (strong) definitions override.
 */
#pragma once
#include <varno/types.h>
#include <varno/kmsg_dump.h>
#include <varno/printk.h>

struct pt_regs;

extern "C" {
/* Crash kernel. */
void __crash_kexec(struct pt_regs *regs);
void crash_smp_send_stop(void);
/* NMI-time stop of a processor that lost the panic race. */
void nmi_panic_self_stop(struct pt_regs *regs);
/* Lockup detectors. */
void touch_nmi_watchdog(void);
/* Module list and register dump of a report. */
void print_modules(void);
void show_regs(struct pt_regs *regs);
/* Tracing. */
void disable_trace_on_warning(void);
void tracing_off(void);
/* Restart without any orderly shutdown; the hardware method behind it. */
void emergency_restart(void);
void machine_emergency_restart(void);
/* Busy-wait delay. */
void __udelay(unsigned long usecs);
}
