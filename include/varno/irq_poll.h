/*
 * Budgeted interrupt polling: an interrupt handler schedules its instance
 * and the softirq calls the driver's poll function, round-robin over the
 * processor's scheduled instances, until a global budget is spent or a tick
 * passed.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/percpu.h>

struct softirq_action;

struct irq_poll;
typedef int (irq_poll_fn)(struct irq_poll *, int);

struct irq_poll {
	struct list_head list;
	unsigned long state;
	int weight;
	irq_poll_fn *poll;
};

/* state bits */
enum {
	IRQ_POLL_F_SCHED = 0,   /* scheduled, or owned by a poller */
	IRQ_POLL_F_DISABLE = 1, /* being disabled */
};

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned int irq_poll_budget;
/* Each processor's scheduled instances; changed only with its interrupts off. */
DECLARE_PER_CPU(struct list_head, blk_cpu_iopoll);

void irq_poll_sched(struct irq_poll *iop);
void irq_poll_init(struct irq_poll *iop, int weight, irq_poll_fn *poll_fn);
void irq_poll_complete(struct irq_poll *iop);
void irq_poll_enable(struct irq_poll *iop);
void irq_poll_disable(struct irq_poll *iop);

void irq_poll_softirq(struct softirq_action *h);
/* The dead processor's instances move to the one that runs this. */
int irq_poll_cpu_dead(unsigned int cpu);
int irq_poll_setup(void);

#ifdef __cplusplus
}
#endif
