/*
 * STAND-IN interrupt work until the real one exists: queued items collect
 * on a lock-free list and run from the work queue at its next quiescent
 * point, in the order they were queued.
 */
#include <varno/irq_work.h>
#include <varno/workqueue.h>
#include <varno/kernel.h>

namespace {
constinit LLIST_HEAD(raised_list);

void irq_work_run_standin(struct work_struct *)
{
	struct llist_node *node = llist_reverse_order(llist_del_all(&raised_list));

	while (node) {
		struct irq_work *work = container_of(node, struct irq_work, llnode);

		node = node->next;
		/* Clear first: the callback may queue its item again. */
		__atomic_store_n(&work->flags, 0, __ATOMIC_RELEASE);
		work->func(work);
	}
}

constinit DECLARE_WORK(irq_work_runner, irq_work_run_standin);
} // namespace

bool irq_work_queue(struct irq_work *work)
{
	unsigned long expected = 0;

	if (!__atomic_compare_exchange_n(&work->flags, &expected, IRQ_WORK_PENDING, false,
					 __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
		return false;
	llist_add(&work->llnode, &raised_list);
	schedule_work(&irq_work_runner);
	return true;
}
