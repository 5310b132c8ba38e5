/*
 * Interrupt work: a callback queued from any context, NMI included, and run
 * soon after on a given processor from a context where more is allowed.
 * Items flagged IRQ_WORK_HARD run from the irq_work self-interrupt (or the
 * tick); all others run in the timer softirq, in "ktimersoftd/%u".
 *
 * Queueing is lock-free and allocation-free; the item lives in its user's
 * object and may be queued again as soon as its function has started. It
 * must stay alive until irq_work_sync() has returned.
 */
#pragma once
#include <varno/types.h>
#include <varno/llist.h>

#define IRQ_WORK_PENDING 1UL /* queued, not yet started: a new claim fails */
#define IRQ_WORK_BUSY    2UL /* claimed, until the function has returned */
#define IRQ_WORK_FLAGS   (IRQ_WORK_PENDING | IRQ_WORK_BUSY)
#define IRQ_WORK_LAZY    4UL /* no hurry: the next tick's softirq will do */
#define IRQ_WORK_HARD    8UL /* must run in hard-interrupt context */

struct irq_work {
	unsigned long flags;
	struct llist_node llnode;
	void (*func)(struct irq_work *);
};

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	work->flags = 0;
	work->llnode.next = nullptr;
	work->func = func;
}

#define DEFINE_IRQ_WORK(name, f) struct irq_work name = { 0, { nullptr }, (f) }

#ifdef __cplusplus
extern "C" {
#endif
/* false when the work was already pending (it runs once for both). */
bool irq_work_queue(struct irq_work *work);
bool irq_work_queue_on(struct irq_work *work, int cpu);
/* The self-interrupt's handler: hard items now, the others to the timer softirq. */
void irq_work_run(void);
/* From the timer tick: hard items, when there is no self-interrupt to rely on. */
void irq_work_tick(void);
/* From the timer softirq: the items that are not hard. */
void irq_work_tick_soft(void);
bool irq_work_needs_cpu(void);
/* Waits until the item's function has returned; not with interrupts off. */
void irq_work_sync(struct irq_work *work);
/* Raises the irq_work self-interrupt on this processor. */
void arch_irq_work_raise(void);
/* Whether a self-interrupt delivers irq_work (a local APIC drives it). */
bool arch_irq_work_has_interrupt(void);
/* Before this CPU's local APIC is enabled: runs its raised work from the system work queue. */
void irq_work_raise_early(void);
#ifdef __cplusplus
}
#endif
