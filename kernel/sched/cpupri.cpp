/*
 * Processor priority map.
 *
 * Writers (each processor updates only its own entry, under its run-queue
 * lock) enter the new level before leaving the old one: mask bit before
 * count on the way in, count before mask bit on the way out. A reader reads
 * the count, then the mask, so it never misses a processor whose priority
 * is rising; at worst it sees one at two levels, or acts on a slightly stale
 * answer that the push/pull code re-tests under the target's lock.
 */
#include "cpupri.h"
#include <varno/sched.h>
#include <varno/sched/prio.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

/* Task or queue priority to map level; a higher level is more urgent work. */
int convert_prio(int prio)
{
	if (prio == CPUPRI_INVALID)
		return CPUPRI_INVALID;
	if (prio == MAX_PRIO)
		return CPUPRI_IDLE;
	if (prio >= MAX_RT_PRIO)
		return CPUPRI_NORMAL;
	return MAX_RT_PRIO - prio + 1;
}

} // namespace

extern "C" {

int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask)
{
	int task_pri = convert_prio(p->prio);
	BUG_ON(task_pri >= CPUPRI_NR_PRIORITIES);

	for (int idx = 0; idx < task_pri; idx++) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[idx];
		if (!atomic_read(&vec->count))
			continue;
		/* Pairs with the writer's barrier between mask and count. */
		smp_rmb();
		if (!cpumask_intersects(tsk_cpus_allowed(p), &vec->mask))
			continue;
		if (lowest_mask) {
			cpumask_and(lowest_mask, tsk_cpus_allowed(p), &vec->mask);
			/* The level emptied between the two reads. */
			if (cpumask_empty(lowest_mask))
				continue;
		}
		return 1;
	}
	return 0;
}

void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
	int *currpri = &cp->cpu_to_pri[cpu];
	int oldpri = *currpri;
	newpri = convert_prio(newpri);
	BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
	if (newpri == oldpri)
		return;

	if (newpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];
		cpumask_set_cpu(cpu, &vec->mask);
		/* The bit must be visible before a reader can see the count. */
		smp_mb();
		atomic_inc(&vec->count);
	}
	if (oldpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
		atomic_dec(&vec->count);
		smp_mb();
		cpumask_clear_cpu(cpu, &vec->mask);
	}
	*currpri = newpri;
}

int cpupri_init(struct cpupri *cp)
{
	memset(cp, 0, sizeof(*cp));
	cp->cpu_to_pri = static_cast<int *>(kzalloc(nr_cpu_ids * sizeof(int), GFP_KERNEL));
	if (!cp->cpu_to_pri)
		return -ENOMEM;
	int cpu;
	for_each_possible_cpu(cpu)
		cp->cpu_to_pri[cpu] = CPUPRI_INVALID;
	return 0;
}

void cpupri_cleanup(struct cpupri *cp)
{
	kfree(cp->cpu_to_pri);
	cp->cpu_to_pri = nullptr;
}

} // extern "C"
