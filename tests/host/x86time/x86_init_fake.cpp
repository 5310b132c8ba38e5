/*
 * The platform hook tables for host tests that link code calling through
 * them without the time hardware: every hook is a counted no-op.
 */
#include <asm/x86_init.h>

extern "C" {
int host_setup_percpu_clockev_calls;

static void host_setup_percpu_clockev(void) { host_setup_percpu_clockev_calls++; }

void x86_init_noop(void) {}

struct x86_init_ops x86_init = {
	.timers = {
		.setup_percpu_clockev = host_setup_percpu_clockev,
		.timer_init = x86_init_noop,
		.wallclock_init = x86_init_noop,
	},
};

struct x86_platform_ops x86_platform = {};
}
