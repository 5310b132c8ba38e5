/*
 * Platform hook tables: what a hypervisor or an unusual platform replaces
 * of the PC defaults. Only the members something uses exist.
 */
#pragma once

#include <varno/types.h>

struct timespec64;

struct x86_init_timers {
	void (*setup_percpu_clockev)(void); /* default setup_boot_APIC_clock */
	void (*timer_init)(void);           /* default hpet_time_init */
	void (*wallclock_init)(void);       /* default x86_init_noop */
};

struct x86_init_ops {
	struct x86_init_timers timers;
};

struct x86_legacy_features {
	int rtc; /* a legacy CMOS RTC exists */
};

struct x86_platform_ops {
	unsigned long (*calibrate_cpu)(void); /* kHz, 0 when unknown */
	unsigned long (*calibrate_tsc)(void); /* kHz, 0 when unknown */
	void (*get_wallclock)(struct timespec64 *ts);
	int (*set_wallclock)(const struct timespec64 *ts);
	void (*save_sched_clock_state)(void);
	void (*restore_sched_clock_state)(void);
	struct x86_legacy_features legacy;
};

extern "C" {
extern struct x86_init_ops x86_init;
extern struct x86_platform_ops x86_platform;
void x86_init_noop(void);
}
