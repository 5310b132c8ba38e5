/*
 * Interrupt polling. Ownership of an instance is the SCHED bit: whoever set
 * it (the scheduling interrupt, then the softirq, or a disabler) is the only
 * one who may poll, move or complete it. Each processor's list is touched
 * only with interrupts off on that processor.
 */
#include <varno/irq_poll.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/string.h>

extern "C" {
constinit unsigned int irq_poll_budget = 256;
DEFINE_PER_CPU(struct list_head, blk_cpu_iopoll);

void irq_poll_softirq(struct softirq_action *h);
int irq_poll_cpu_dead(unsigned int cpu);
int irq_poll_setup(void);
}

/*
 * Raising the softirq may have woken its thread on this processor; once
 * interrupts are back on, let it run if it should preempt us.
 */
#define irq_poll_check_resched() preempt_check_resched()

namespace {

void __irq_poll_complete(struct irq_poll *iop)
{
	list_del(&iop->list);
	smp_mb();
	clear_bit_unlock(IRQ_POLL_F_SCHED, &iop->state);
}

} // namespace

extern "C" {

void irq_poll_sched(struct irq_poll *iop)
{
	unsigned long flags;

	if (test_bit(IRQ_POLL_F_DISABLE, &iop->state))
		return;
	if (test_and_set_bit(IRQ_POLL_F_SCHED, &iop->state))
		return;

	local_irq_save(flags);
	list_add_tail(&iop->list, this_cpu_ptr(&blk_cpu_iopoll));
	__raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
	local_irq_restore(flags);
	irq_poll_check_resched();
}

void irq_poll_complete(struct irq_poll *iop)
{
	unsigned long flags;

	local_irq_save(flags);
	__irq_poll_complete(iop);
	local_irq_restore(flags);
	irq_poll_check_resched();
}

void irq_poll_softirq(struct softirq_action *h)
{
	struct list_head *list = this_cpu_ptr(&blk_cpu_iopoll);
	int rearm = 0, budget = (int)irq_poll_budget;
	unsigned long start_time = jiffies;

	local_irq_disable();

	while (!list_empty(list)) {
		struct irq_poll *iop;
		int work, weight;

		/* Out of budget or time: give the processor back, come again. */
		if (budget <= 0 || time_after(jiffies, start_time)) {
			rearm = 1;
			break;
		}

		local_irq_enable();

		/*
		 * Interrupts may add at the tail meanwhile; only this loop
		 * (through the poll functions) takes entries off the head.
		 */
		iop = list_entry(list->next, struct irq_poll, list);

		weight = iop->weight;
		work = 0;
		if (test_bit(IRQ_POLL_F_SCHED, &iop->state))
			work = iop->poll(iop, weight);

		budget -= work;

		local_irq_disable();

		/*
		 * A poll that used its whole weight did not complete: we still
		 * own it, so drop it if it is being disabled, else send it to
		 * the back of the line.
		 */
		if (work >= weight) {
			if (test_bit(IRQ_POLL_F_DISABLE, &iop->state))
				__irq_poll_complete(iop);
			else
				list_move_tail(&iop->list, list);
		}
	}

	if (rearm)
		__raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);

	local_irq_enable();
	irq_poll_check_resched();
}

/* Leaves the instance owned (SCHED set): neither scheduled nor polled. */
void irq_poll_disable(struct irq_poll *iop)
{
	set_bit(IRQ_POLL_F_DISABLE, &iop->state);
	while (test_and_set_bit(IRQ_POLL_F_SCHED, &iop->state))
		msleep(1);
	clear_bit(IRQ_POLL_F_DISABLE, &iop->state);
}

void irq_poll_enable(struct irq_poll *iop)
{
	BUG_ON(!test_bit(IRQ_POLL_F_SCHED, &iop->state));
	smp_mb();
	clear_bit_unlock(IRQ_POLL_F_SCHED, &iop->state);
}

void irq_poll_init(struct irq_poll *iop, int weight, irq_poll_fn *poll_fn)
{
	memset(iop, 0, sizeof(*iop));
	INIT_LIST_HEAD(&iop->list);
	iop->weight = weight;
	iop->poll = poll_fn;
}

/* The dead processor's instances are polled here from now on. */
int irq_poll_cpu_dead(unsigned int cpu)
{
	local_irq_disable();
	list_splice_init(&per_cpu(blk_cpu_iopoll, cpu), this_cpu_ptr(&blk_cpu_iopoll));
	__raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
	local_irq_enable();
	irq_poll_check_resched();
	return 0;
}

int __init irq_poll_setup(void)
{
	int i;

	for_each_possible_cpu(i)
		INIT_LIST_HEAD(&per_cpu(blk_cpu_iopoll, i));

	open_softirq(IRQ_POLL_SOFTIRQ, irq_poll_softirq);
	__cpuhp_setup_state(CPUHP_IRQ_POLL_DEAD, "irq_poll:dead", false, nullptr,
			    irq_poll_cpu_dead, false);
	return 0;
}
subsys_initcall(irq_poll_setup);

} // extern "C"
