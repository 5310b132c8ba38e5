/*
 * Max-heap of the earliest deadlines of the processors of one root domain,
 * keyed by deadline, plus the set of processors running no deadline task:
 * where to place a task with a given absolute deadline.
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>
#include <varno/spinlock.h>

struct task_struct;

struct cpudl_item {
	u64 dl;  /* heap position i: its deadline */
	int cpu; /* heap position i: its processor */
	int idx; /* processor c: its heap position, -1 when not in the heap */
};

struct cpudl {
	raw_spinlock_t lock;
	int size;
	struct cpumask free_cpus;     /* processors with no deadline task queued */
	struct cpudl_item *elements;  /* nr_cpu_ids entries */
};

#ifdef __cplusplus
extern "C" {
#endif

int cpudl_init(struct cpudl *cp);
void cpudl_cleanup(struct cpudl *cp);
void cpudl_set(struct cpudl *cp, int cpu, u64 dl);
void cpudl_clear(struct cpudl *cp, int cpu);
void cpudl_set_freecpu(struct cpudl *cp, int cpu);
void cpudl_clear_freecpu(struct cpudl *cp, int cpu);
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask);

#ifdef __cplusplus
}
#endif

/*
 * The placement decision of cpudl_find on a task's deadline and allowed
 * set, without the task record.
 */
int cpudl_find_mask(struct cpudl *cp, u64 deadline, const struct cpumask *allowed,
		    struct cpumask *later_mask);
