/*
 * The context-switch note's tests, inline in the scheduler's switch: most
 * switches come untraced, with no quiescent state owed and outside any
 * read-side section, and then only these tests run. The steps themselves
 * are out of line in tree.cpp.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/jump_label.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/trace_events_rcu.h>
#include "tree.h"

/* The note with something to do: every step with its own test. */
extern "C" void rcu_note_context_switch_work(void);

/*
 * rcu_note_context_switch()'s body. Interrupts are disabled by the
 * scheduler around it. Every step's first test fails on a plain switch:
 * they are all made at once (one reading of the trace key serves both
 * events; the four values are or-ed into one test), with no call.
 */
static __always_inline void rcu_note_context_switch_inline(void)
{
	barrier();
	if (unlikely(static_key_enabled(&__tracepoint_rcu_utilization.key) ||
		     ((u16)(this_cpu_read(rcu_sched_data.cpu_no_qs.s) | this_cpu_read(rcu_preempt_data.cpu_no_qs.s)) |
		      current->rcu_read_lock_nesting | this_cpu_read(rcu_sched_qs_mask))))
		rcu_note_context_switch_work();
	barrier();
}
