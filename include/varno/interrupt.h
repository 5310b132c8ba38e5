/*
 * Soft interrupts and interrupt-affinity notifiers.
 *
 * STAND-IN until the IRQ core and softirq machinery land
 * (kernel/softirq_standin.cpp): a raised softirq runs at the boot
 * processor's next quiescent point (through a work item: after each
 * initcall and each in-kernel test case, or when softirq_standin_run() is
 * called); there are no
 * interrupt descriptors, so registering an affinity notifier fails with
 * -EINVAL as it does for an interrupt without one.
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>
#include <varno/kref.h>
#include <varno/workqueue.h>

enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	IRQ_POLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	NR_SOFTIRQS
};

struct softirq_action {
	void (*action)(struct softirq_action *);
};

struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	struct work_struct work;
	void (*notify)(struct irq_affinity_notify *, const cpumask_t *mask);
	void (*release)(struct kref *ref);
};

#ifdef __cplusplus
extern "C" {
#endif

void open_softirq(int nr, void (*action)(struct softirq_action *));
void __raise_softirq_irqoff(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
/* Runs the pending softirqs: the stand-in's quiescent-point hook. */
void softirq_standin_run(void);

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);

#ifdef __cplusplus
}
#endif
