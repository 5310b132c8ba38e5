/*
 * The test side's view of the panic, warning, bug-table and exception-table
 * code: the kernel's own headers, with the names the host C library also
 * has renamed (host_prefix.h: panic is varno_panic).
 */
#pragma once
#include <stdint.h>
#include "fake_api.h"

#include "host_prefix.h"
#include <varno/bug.h>
#include <varno/extable.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kexec.h>
#include <varno/rcupdate.h>
#include <asm/ptrace.h>
#include "host_unprefix.h"

extern "C" {
/* kernel/panic.cpp's own, declared in no header. */
extern unsigned long oops_id;
extern int pause_on_oops_flag;
extern bool crash_cpus_stopped;
[[noreturn]] void __stack_chk_fail(void);
int init_oops_id(void);
int oops_setup(char *s);
}

/* Every global of the code under test and every fake back to its boot value. */
inline void reset_kernel_state()
{
	fake_reset();
	tainted_mask = 0;
	panic_timeout = 0;
	panic_on_oops = 0;
	panic_on_warn = 0;
	pause_on_oops = 0;
	crash_kexec_post_notifiers = false;
	panic_blink = nullptr;
	panic_cpu.counter = -1;
	oops_id = 0;
	pause_on_oops_flag = 0;
	crash_cpus_stopped = false;
	fake_on_panic_notifier = nullptr;
	/* The previous case's panic jumped out of its notifier chain's read side. */
	rcu_host_abandon_reader();
}

extern "C" int fake_notifier_chain_run(const int *priorities, const int *results, int n,
				       int unregister, int nr_to_call, int *nr_calls, char *order,
				       int *unregister_ret);
