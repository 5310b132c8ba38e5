/*
 * __local_bh_disable()/__local_bh_enable() with their common case in line,
 * for the few paths that open a bottom-half section on every operation
 * (the socket lock's short hold of slock). The steps are those of
 * kernel/softirq.cpp: the nesting depth, the pin on the way in and out of
 * the outermost section, and at its end, with interrupts disabled, the
 * softirqs this task raised run here. A depth already 0 goes to the
 * out-of-line enable, which warns; so does an enable while a tracer of
 * the interrupts-off time is hooked.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/bottom_half.h>
#include <varno/irqflags.h>
#include <varno/sched.h>
#include <varno/sched/migrate_pin.h>

extern "C" void do_current_softirqs(void);

/*
 * The turns by the running task cur, for a caller that has it at hand
 * already (the socket lock reads it once for the section and the slock).
 */
static __always_inline void local_bh_disable_by(struct task_struct *cur)
{
	bool outermost;

	/* The depth raised and compared in memory: the outermost section takes the pin. */
	asm("incl %0\n\tcmpl $1, %0" : "+m"(cur->softirq_nestcnt), "=@cce"(outermost));
	if (outermost && unlikely(!migrate_disable_fast_by(cur)))
		migrate_disable();
}

static __always_inline void local_bh_enable_by(struct task_struct *cur)
{
	/*
	 * With an interrupts-off tracer hooked, the out-of-line enable (the
	 * same steps) tells it of the window; the key is read once here.
	 */
	if (unlikely(cur->softirq_nestcnt == 0 || trace_irqflags_hooked()))
		return __local_bh_enable();
	raw_local_irq_disable();
	if (cur->softirq_nestcnt == 1 && unlikely(cur->softirqs_raised))
		do_current_softirqs();
	raw_local_irq_enable();
	/* Interrupts are on now: the unpin reads only the preempt count. */
	if (--cur->softirq_nestcnt == 0 && unlikely(!migrate_enable_fast_by(cur, true)))
		migrate_enable();
}

static __always_inline void local_bh_disable_inline(void) { local_bh_disable_by(current); }
static __always_inline void local_bh_enable_inline(void) { local_bh_enable_by(current); }
