/*
 * Handler dispatch: the walk over a line's action chain in hard-interrupt
 * context and the wake-up of interrupt threads.
 */
#include "internals.h"

#include <varno/bug.h>
#include <varno/irqflags.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <varno/trace_events_irq.h>

extern "C" irqreturn_t no_action(int cpl, void *dev_id)
{
	return IRQ_NONE;
}

static void warn_no_thread(unsigned int irq, struct irqaction *action)
{
	if (test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
		return;
	pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.", irq,
		action->name);
}

/*
 * Runs in hard-interrupt context without the descriptor lock; the line's
 * IRQD_IRQ_INPROGRESS keeps the oneshot completion of the threads away from
 * threads_oneshot meanwhile, and the caller holds off removal of actions.
 */
extern "C" void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
	/* An exiting thread runs no more passes: nobody could wait for them. */
	if (action->thread->flags & PF_EXITING)
		return;

	/* Already due to run: one pass covers both interrupts. */
	if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return;

	desc->threads_oneshot |= action->thread_mask;
	atomic_inc(&desc->threads_active);
	wake_up_process(action->thread);
}

DEFINE_TRACE(irq_handler_entry);
DEFINE_TRACE(irq_handler_exit);

extern "C" irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc, unsigned int *flags)
{
	irqreturn_t retval = IRQ_NONE;
	unsigned int irq = desc->irq_data.irq;

	for (struct irqaction *action = desc->action; action; action = action->next) {
		trace_irq_handler_entry((int)irq, action);
		irqreturn_t res = action->handler((int)irq, action->dev_id);
		trace_irq_handler_exit((int)irq, action, res);

		if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pF enabled interrupts\n", irq,
			      (void *)action->handler))
			local_irq_disable();

		switch (res) {
		case IRQ_WAKE_THREAD:
			if (unlikely(!action->thread_fn)) {
				warn_no_thread(irq, action);
				break;
			}
			__irq_wake_thread(desc, action);
			*flags |= action->flags;
			break;
		case IRQ_HANDLED:
			*flags |= action->flags;
			break;
		default:
			break;
		}
		retval = (irqreturn_t)(retval | res);
	}
	return retval;
}

extern "C" irqreturn_t handle_irq_event_percpu(struct irq_desc *desc)
{
	struct pt_regs *regs = get_irq_regs();
	u64 ip = regs ? instruction_pointer(regs) : 0;
	unsigned int flags = 0;
	irqreturn_t retval;

	retval = __handle_irq_event_percpu(desc, &flags);
	/* The interrupt thread mixes this into the entropy pool; hard context stays short. */
	desc->random_ip = ip;
	if (!noirqdebug)
		note_interrupt(desc, retval);
	return retval;
}

extern "C" irqreturn_t handle_irq_event(struct irq_desc *desc)
{
	irqreturn_t ret;

	lockdep_assert_held(&desc->lock);
	desc->istate &= ~IRQS_PENDING;
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);

	ret = handle_irq_event_percpu(desc);

	raw_spin_lock(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	return ret;
}
