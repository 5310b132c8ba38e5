/* Kernel-side additions for the NMI printing tests: one processor, counted interrupt work. */
#include <varno/cpumask.h>
#include <varno/irq_work.h>

extern "C" {
struct cpumask __cpu_possible_mask = { { 1UL } };
struct cpumask __cpu_online_mask = { { 1UL } };
int nmi_test_irq_work_queued;

bool irq_work_queue(struct irq_work *work)
{
	__atomic_fetch_add(&nmi_test_irq_work_queued, 1, __ATOMIC_RELAXED);
	return true;
}
}
