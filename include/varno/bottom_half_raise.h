/*
 * The raise of a softirq with interrupts disabled: the pending bit, the
 * raising task's mark when it is in a bottom-half-disabled section, and the
 * mark of the thread of the softirq's class. In line for kernel/softirq.cpp's
 * raises and for the paths that raise on every operation (the network
 * backlog's schedule of a packet into an empty queue); the raise event's
 * probes and the thread wake-up stay out of line.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/interrupt.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/trace_events_irq.h>
#include <asm/hardirq.h>

extern "C" {
/* The two threads of each processor; null until they exist. */
DECLARE_PER_CPU(struct task_struct *, ksoftirqd);
DECLARE_PER_CPU(struct task_struct *, ktimer_softirqd);
/* Wakes the thread of softirq nr's class (with the throttled timer softirqs shared). */
void wakeup_proper_softirq(unsigned int nr);
/* The raise event's probes. */
void trace_softirq_raise_probes(unsigned int nr);
}

static inline unsigned int local_softirq_pending(void)
{
	return this_cpu_read(irq_stat.__softirq_pending);
}

static inline void set_softirq_pending(unsigned int mask)
{
	this_cpu_write(irq_stat.__softirq_pending, mask);
}

/*
 * Marks softirq nr raised by cur, the running task. True when cur is
 * neither in a hard interrupt nor in a bottom-half-disabled section, so
 * that the thread must be woken; tested once, as neither can change with
 * interrupts disabled.
 */
template <typename Task>
static __always_inline bool softirq_raise_mark(unsigned int nr, Task *cur)
{
	unsigned int mask = 1U << nr;
	bool hardirq = in_irq();
	bool in_section = !hardirq && cur->softirq_nestcnt;

	if (unlikely(static_key_enabled(&__tracepoint_softirq_raise.key)))
		trace_softirq_raise_probes(nr);
	set_softirq_pending(local_softirq_pending() | mask);

	/* A task in a bottom-half-disabled section runs it when it leaves. */
	if (in_section)
		cur->softirqs_raised |= mask;

	/*
	 * Held by both the raiser and the thread: whoever comes first runs it.
	 * A thread not made yet takes the pending bits of its class over in its
	 * set-up. The threads are made one after the other, so the first one
	 * may have done its set-up already when the second is still missing:
	 * it must be given its own softirqs meanwhile, or a raise would wake it
	 * to find nothing to run and leave the bit pending with nobody to run it.
	 */
	Task *thread = (mask & SOFTIRQ_TIMER_MASK) ? this_cpu_read(ktimer_softirqd) : this_cpu_read(ksoftirqd);
	if (thread)
		thread->softirqs_raised |= mask;
	return !hardirq && !in_section;
}

#ifndef __VARNO_HOST_TEST
#include <varno/sched.h>

/* __raise_softirq_irqoff()'s body, for the running task. */
static __always_inline void __raise_softirq_irqoff_inline(unsigned int nr)
{
	/* A hard interrupt wakes the threads in irq_exit(); a section runs it on leaving. */
	if (softirq_raise_mark(nr, current))
		wakeup_proper_softirq(nr);
}
#endif
