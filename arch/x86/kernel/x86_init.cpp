/*
 * The PC defaults of the platform hook tables; hypervisor and platform
 * set-up code replace single members before the hooks run.
 */
#include <varno/types.h>
#include <asm/apic.h>
#include <asm/time.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>

extern "C" {

void x86_init_noop(void) {}

constinit struct x86_init_ops x86_init = {
	.timers = {
		.setup_percpu_clockev = setup_boot_APIC_clock,
		.timer_init = hpet_time_init,
		.wallclock_init = x86_init_noop,
	},
};

constinit struct x86_platform_ops x86_platform = {
	.calibrate_cpu = native_calibrate_cpu,
	.calibrate_tsc = native_calibrate_tsc,
	.get_wallclock = mach_get_cmos_time,
	.set_wallclock = mach_set_rtc_mmss,
	.save_sched_clock_state = tsc_save_sched_clock_state,
	.restore_sched_clock_state = tsc_restore_sched_clock_state,
	.legacy = { .rtc = 1 },
};

} // extern "C"
