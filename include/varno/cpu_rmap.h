/*
 * CPU reverse maps: for each processor, the nearest of a driver's objects
 * (typically its interrupt-driven queues), by the objects' interrupt
 * affinity and the processor topology.
 */
#pragma once
#include <varno/types.h>
#include <varno/cpumask.h>
#include <varno/gfp.h>
#include <varno/kref.h>

/* Distances: 0 in the affinity, 1 hyper-thread sibling, 2 same package, 3 same node. */
#define CPU_RMAP_DIST_INF 0xffff

struct cpu_rmap {
	struct kref refcount;
	u16 size, used; /* capacity and objects added */
	void **obj;     /* size slots, in the same allocation after near[] */
	struct {
		u16 index;
		u16 dist;
	} near[]; /* one per processor number below nr_cpu_ids */
};

struct irq_affinity_notify;

#ifdef __cplusplus
extern "C" {
#endif

struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
int cpu_rmap_put(struct cpu_rmap *rmap);
void cpu_rmap_get(struct cpu_rmap *rmap);
void cpu_rmap_release(struct kref *ref);
int cpu_rmap_add(struct cpu_rmap *rmap, void *obj);
int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity);

int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);
void free_irq_cpu_rmap(struct cpu_rmap *rmap);
void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const cpumask_t *mask);
void irq_cpu_rmap_release(struct kref *ref);

#ifdef __cplusplus
}
#endif

static inline u16 cpu_rmap_lookup_index(const struct cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->near[cpu].index;
}

static inline void *cpu_rmap_lookup_obj(const struct cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->obj[rmap->near[cpu].index];
}
