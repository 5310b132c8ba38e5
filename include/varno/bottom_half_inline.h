/*
 * __local_bh_disable()/__local_bh_enable() with their common case in line,
 * for the few paths that open a bottom-half section on every operation
 * (the socket lock's short hold of slock). The steps are those of
 * kernel/softirq.cpp: the nesting depth, the pin on the way in and out of
 * the outermost section, and at its end, with interrupts disabled, the
 * softirqs this task raised run here. A depth already 0 goes to the
 * out-of-line enable, which warns.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/bottom_half.h>
#include <varno/irqflags.h>
#include <varno/sched.h>
#include <varno/sched/migrate_pin.h>

extern "C" void do_current_softirqs(void);

static __always_inline void local_bh_disable_inline(void)
{
	struct task_struct *cur = current;

	if (cur->softirq_nestcnt++ == 0)
		migrate_disable_inline();
}

static __always_inline void local_bh_enable_inline(void)
{
	struct task_struct *cur = current;

	if (unlikely(cur->softirq_nestcnt == 0))
		return __local_bh_enable();
	local_irq_disable();
	if (cur->softirq_nestcnt == 1 && unlikely(cur->softirqs_raised))
		do_current_softirqs();
	local_irq_enable();
	if (--cur->softirq_nestcnt == 0)
		migrate_enable_inline();
}
