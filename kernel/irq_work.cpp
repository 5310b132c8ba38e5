/*
 * Interrupt work: lock-free per-CPU lists of callbacks.
 *
 * Hard items (IRQ_WORK_HARD) go on raised_list and run from the irq_work
 * self-interrupt; every other item goes on lazy_list and runs in the timer
 * softirq, that is in "ktimersoftd/%u", where it may be preempted by
 * higher-priority real-time tasks instead of lengthening an interrupt.
 */
#include <varno/irq_work.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <asm/smp.h>

#include <varno/tick.h>
#include <varno/atomic.h>

extern "C" {
DEFINE_PER_CPU(struct llist_head, raised_list);
DEFINE_PER_CPU(struct llist_head, lazy_list);
}

namespace {

/*
 * Claims an idle item or one whose function is running (busy without
 * pending), so a function may queue its own item again.
 */
bool irq_work_claim(struct irq_work *work)
{
	unsigned long flags = AtomicRef(work->flags).load(MemoryOrder::Relaxed) & ~IRQ_WORK_PENDING;

	for (;;) {
		unsigned long seen = flags;
		if (AtomicRef(work->flags).compare_exchange(seen, flags | IRQ_WORK_FLAGS,
							    MemoryOrder::AcqRel, MemoryOrder::Relaxed))
			return true;
		if (seen & IRQ_WORK_PENDING)
			return false;
		flags = seen;
		cpu_relax();
	}
}

void irq_work_run_list(struct llist_head *list)
{
	if (llist_empty(list))
		return;

	struct llist_node *node = llist_del_all(list);
	while (node) {
		struct irq_work *work = llist_entry(node, struct irq_work, llnode);
		node = node->next;

		/* From here on the item may be queued again. */
		unsigned long flags = AtomicRef(work->flags).load(MemoryOrder::Relaxed) & ~IRQ_WORK_PENDING;
		AtomicRef(work->flags).exchange(flags, MemoryOrder::AcqRel);

		work->func(work);

		/* An item claimed again meanwhile stays busy and pending. */
		unsigned long expected = flags;
		AtomicRef(work->flags).compare_exchange(expected, flags & ~IRQ_WORK_BUSY,
							MemoryOrder::AcqRel, MemoryOrder::Relaxed);
	}
}

} // namespace

extern "C" {

bool irq_work_queue(struct irq_work *work)
{
	if (!irq_work_claim(work))
		return false;

	preempt_disable();
	unsigned long kind = AtomicRef(work->flags).load(MemoryOrder::Relaxed);
	if (kind & IRQ_WORK_LAZY) {
		if (llist_add(&work->llnode, this_cpu_ptr(&lazy_list)) && tick_nohz_tick_stopped())
			arch_irq_work_raise();
	} else {
		struct llist_head *list =
			(kind & IRQ_WORK_HARD) ? this_cpu_ptr(&raised_list) : this_cpu_ptr(&lazy_list);
		if (llist_add(&work->llnode, list))
			arch_irq_work_raise();
	}
	preempt_enable();
	return true;
}

bool irq_work_queue_on(struct irq_work *work, int cpu)
{
	WARN_ON_ONCE(!cpu_online(cpu));
	WARN_ON_ONCE(in_nmi());

	if (!irq_work_claim(work))
		return false;

	struct llist_head *list = (AtomicRef(work->flags).load(MemoryOrder::Relaxed) & IRQ_WORK_HARD)
					  ? &per_cpu(raised_list, cpu)
					  : &per_cpu(lazy_list, cpu);
	if (llist_add(&work->llnode, list))
		arch_send_call_function_single_ipi(cpu);
	return true;
}

void irq_work_run(void)
{
	irq_work_run_list(this_cpu_ptr(&raised_list));
	if (!llist_empty(this_cpu_ptr(&lazy_list)))
		raise_softirq(TIMER_SOFTIRQ);
}

void irq_work_tick(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);

	if (!llist_empty(raised) && !arch_irq_work_has_interrupt())
		irq_work_run_list(raised);
}

void irq_work_tick_soft(void)
{
	irq_work_run_list(this_cpu_ptr(&lazy_list));
}

bool irq_work_needs_cpu(void)
{
	if (llist_empty(this_cpu_ptr(&raised_list)) && llist_empty(this_cpu_ptr(&lazy_list)))
		return false;
	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	return true;
}

void irq_work_sync(struct irq_work *work)
{
	WARN_ON_ONCE(irqs_disabled());
	/*
	 * An item that is not hard runs in "ktimersoftd/%u", a real-time
	 * thread of the lowest priority: a real-time caller spinning on its
	 * processor keeps that thread, and with it the item, off the processor
	 * until throttling stops the spin (for good when it preempted the item
	 * mid-run). A caller that may sleep sleeps between looks; hard items
	 * finish in an interrupt and are spun for.
	 */
	bool may_sleep = !(AtomicRef(work->flags).load(MemoryOrder::Relaxed) & IRQ_WORK_HARD) && preemptible();

	while (AtomicRef(work->flags).load(MemoryOrder::Acquire) & IRQ_WORK_BUSY) {
		if (may_sleep)
			msleep(1);
		else
			cpu_relax();
	}
}

} // extern "C"
