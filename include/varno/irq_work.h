/*
 * Interrupt work: a callback queued from any context, NMI included, and run
 * soon after from a context where more is allowed.
 *
 * STAND-IN until interrupt work exists (kernel/irq_work_standin.cpp): the
 * callbacks run from the work queue, at its next quiescent point.
 */
#pragma once
#include <varno/types.h>
#include <varno/llist.h>

#define IRQ_WORK_PENDING 1UL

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

#ifdef __cplusplus
extern "C" {
#endif
/* false when the work was already pending (it runs once for both). */
bool irq_work_queue(struct irq_work *work);
#ifdef __cplusplus
}
#endif
