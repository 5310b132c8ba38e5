/*
 * Per-processor free lists of pre-allocated map elements; every list has
 * its own raw lock, taken with interrupts off, since programs in any
 * context push and pop.
 */
#include "percpu_freelist.h"
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/irqflags.h>
#include <varno/lock_guard.h>
#include <varno/smp.h>

int pcpu_freelist_init(struct pcpu_freelist *s)
{
	int cpu;

	s->freelist = static_cast<struct pcpu_freelist_head *>(
		__alloc_percpu_gfp(sizeof(struct pcpu_freelist_head), 8, GFP_KERNEL));
	if (!s->freelist)
		return -ENOMEM;
	// Possible processors, not just those online, get a lock and an empty list, because populate
	// and pop walk the same mask.
	for_each_possible_cpu(cpu) {
		struct pcpu_freelist_head *head = per_cpu_ptr(s->freelist, cpu);

		raw_spin_lock_init(&head->lock);
		head->first = nullptr;
	}
	return 0;
}

void pcpu_freelist_destroy(struct pcpu_freelist *s)
{
	// Frees the list heads alone; the nodes lie in the buffer the caller gave to populate and
	// remain the caller's to free.
	free_percpu(s->freelist);
}

namespace {

void __pcpu_freelist_push(struct pcpu_freelist_head *head, struct pcpu_freelist_node *node)
{
	raw_spin_lock(&head->lock);
	node->next = head->first;
	head->first = node;
	raw_spin_unlock(&head->lock);
}

} // namespace

void pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node)
{
	IrqSaveGuard irq;

	// With interrupts off the task cannot move, so the list picked here stays this processor's
	// until the push is done.
	__pcpu_freelist_push(this_cpu_ptr(s->freelist), node);
}

void pcpu_freelist_populate(struct pcpu_freelist *s, void *buf, u32 elem_size, u32 nr_elems)
{
	// The added one covers the remainder of the division: 10 elements over 4 processors give runs
	// of 3, so the lists receive 3, 3, 3 and 1.
	u32 pcpu_entries = nr_elems / num_possible_cpus() + 1, i = 0;
	IrqSaveGuard irq;
	int cpu;

	/* Consecutive runs of elements to the processors in order; later ones may get none. */
	for_each_possible_cpu(cpu) {
		struct pcpu_freelist_head *head = per_cpu_ptr(s->freelist, cpu);

		for (u32 n = 0; n < pcpu_entries && i < nr_elems; n++, i++) {
			__pcpu_freelist_push(head, static_cast<struct pcpu_freelist_node *>(buf));
			buf = static_cast<char *>(buf) + elem_size;
		}
	}
}

struct pcpu_freelist_node *pcpu_freelist_pop(struct pcpu_freelist *s)
{
	IrqSaveGuard irq;
	int orig_cpu = raw_smp_processor_id(), cpu = orig_cpu;

	// Goes round the possible processors once, holding one list's lock at a time. With processors
	// 0 to 3 and a start at 2 the order is 2, 3, 0, 1; coming back to 2 means each list was empty
	// when it was looked at.
	for (;;) {
		struct pcpu_freelist_head *head = per_cpu_ptr(s->freelist, cpu);
		struct pcpu_freelist_node *node;

		raw_spin_lock(&head->lock);
		node = head->first;
		if (node)
			head->first = node->next;
		raw_spin_unlock(&head->lock);
		if (node)
			return node;
		cpu = cpumask_next(cpu, cpu_possible_mask);
		if (cpu >= (int)nr_cpu_ids)
			cpu = cpumask_first(cpu_possible_mask);
		if (cpu == orig_cpu)
			return nullptr;
	}
}
