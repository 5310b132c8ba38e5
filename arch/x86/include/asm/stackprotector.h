/*
 * The stack-protector canary of a processor's boot or idle task. The
 * processor's copy lives at the start of its irq_stack_union; the task's
 * copy is what a context switch loads there.
 */
#pragma once
#include <varno/sched.h>
#include <varno/percpu.h>
#include <asm/current.h>
#include <asm/switch_to.h>
#include <asm/special_insns.h>

/*
 * Early in start-up the random pool has nothing in it yet, so the canary
 * comes from the time-stamp counter alone. Before the per-CPU areas exist the
 * boot processor writes the per-CPU template, which they are copied from.
 * Callers never return to a frame that predates the new value.
 */
static __always_inline void boot_init_stack_canary(void)
{
	u64 tsc = rdtsc();
	unsigned long canary = (unsigned long)(tsc + (tsc << 32));

	current->stack_canary = canary;
	this_cpu_write(irq_stack_union.stack_canary, canary);
}
