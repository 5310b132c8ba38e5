/*
 * Processor priority map: which processors run the least urgent work, readable
 * without any run-queue lock. Each root domain embeds one.
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>

struct task_struct;

/* Map levels: -1 not in the map, 0 idle, 1 normal, 2..101 real-time (101 - prio). */
#define CPUPRI_NR_PRIORITIES 102
#define CPUPRI_INVALID  (-1)
#define CPUPRI_IDLE     0
#define CPUPRI_NORMAL   1

struct cpupri_vec {
	atomic_t count;
	struct cpumask mask;
};

struct cpupri {
	struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
	int *cpu_to_pri;
};

#ifdef __cplusplus
extern "C" {
#endif
int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
void cpupri_set(struct cpupri *cp, int cpu, int newpri);
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);
#ifdef __cplusplus
}
#endif
