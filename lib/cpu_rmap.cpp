/*
 * CPU reverse maps. An update recomputes only the processors the change can
 * affect: those that pointed at the moved object and those near its new
 * affinity. Lookups are unlocked reads of a u16 pair; updates come one at a
 * time from the interrupt core's notification work.
 */
#include <varno/cpu_rmap.h>
#include <varno/bug.h>
#include <varno/interrupt.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/topology.h>

namespace {

/*
 * Take neighbour's object if it is within dist and cpu has nothing as
 * close. One pass in processor order: a neighbour recomputed later in the
 * same update may already have given its old answer.
 */
bool cpu_rmap_copy_neigh(struct cpu_rmap *rmap, int cpu, const struct cpumask *mask,
			 u16 dist)
{
	int neigh;

	for_each_cpu(neigh, mask) {
		if (rmap->near[cpu].dist > dist && rmap->near[neigh].dist <= dist) {
			rmap->near[cpu].index = rmap->near[neigh].index;
			rmap->near[cpu].dist = dist;
			return true;
		}
	}
	return false;
}

struct irq_glue {
	struct irq_affinity_notify notify;
	struct cpu_rmap *rmap;
	u16 index;
};

} // namespace

extern "C" {

struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
	struct cpu_rmap *rmap;
	int cpu;
	size_t obj_offset;

	/* The indices are u16; and every processor needs an object to point at. */
	if (size == 0 || size > 0xffff)
		return nullptr;

	obj_offset = ALIGN(sizeof(*rmap) + nr_cpu_ids * sizeof(rmap->near[0]), sizeof(void *));
	rmap = static_cast<struct cpu_rmap *>(kzalloc(obj_offset + size * sizeof(rmap->obj[0]), flags));
	if (!rmap)
		return nullptr;

	kref_init(&rmap->refcount);
	rmap->obj = reinterpret_cast<void **>(reinterpret_cast<char *>(rmap) + obj_offset);

	/*
	 * Until updates say better, spread the processors over the objects
	 * at unknown distance, so that every one (hotplugged ones included)
	 * has some object.
	 */
	for_each_possible_cpu(cpu) {
		rmap->near[cpu].index = (u16)((unsigned int)cpu % size);
		rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
	}

	rmap->size = (u16)size;
	return rmap;
}

void cpu_rmap_release(struct kref *ref)
{
	kfree(container_of(ref, struct cpu_rmap, refcount));
}

void cpu_rmap_get(struct cpu_rmap *rmap)
{
	kref_get(&rmap->refcount);
}

int cpu_rmap_put(struct cpu_rmap *rmap)
{
	return kref_put(&rmap->refcount, cpu_rmap_release);
}

int cpu_rmap_add(struct cpu_rmap *rmap, void *obj)
{
	u16 index;

	BUG_ON(rmap->used >= rmap->size);
	index = rmap->used++;
	rmap->obj[index] = obj;
	return index;
}

int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity)
{
	struct cpumask update_mask;
	int cpu;

	cpumask_clear(&update_mask);

	/* Whoever pointed at this object must look again. */
	for_each_online_cpu(cpu) {
		if (rmap->near[cpu].index == index) {
			rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
			cpumask_set_cpu(cpu, &update_mask);
		}
	}

	/* The object's own processors, and everyone on their nodes, may now be nearer. */
	for_each_cpu(cpu, affinity) {
		rmap->near[cpu].index = index;
		rmap->near[cpu].dist = 0;
		cpumask_or(&update_mask, &update_mask, cpumask_of_node(cpu_to_node(cpu)));
	}

	for_each_cpu(cpu, &update_mask) {
		if (cpu_rmap_copy_neigh(rmap, cpu, topology_sibling_cpumask((unsigned int)cpu), 1))
			continue;
		if (cpu_rmap_copy_neigh(rmap, cpu, topology_core_cpumask((unsigned int)cpu), 2))
			continue;
		if (cpu_rmap_copy_neigh(rmap, cpu, cpumask_of_node(cpu_to_node(cpu)), 3))
			continue;
		/* Farther nodes are not considered. */
	}

	return 0;
}

void free_irq_cpu_rmap(struct cpu_rmap *rmap)
{
	if (!rmap)
		return;

	for (u16 index = 0; index < rmap->used; index++) {
		auto *glue = static_cast<struct irq_glue *>(rmap->obj[index]);
		if (glue)
			irq_set_affinity_notifier(glue->notify.irq, nullptr);
	}

	cpu_rmap_put(rmap);
}

void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const cpumask_t *mask)
{
	struct irq_glue *glue = container_of(notify, struct irq_glue, notify);
	int rc = cpu_rmap_update(glue->rmap, glue->index, mask);

	if (rc)
		printk(KERN_WARNING "irq_cpu_rmap_notify: update failed: %d\n", rc);
}

void irq_cpu_rmap_release(struct kref *ref)
{
	struct irq_affinity_notify *notify = container_of(ref, struct irq_affinity_notify, kref);
	struct irq_glue *glue = container_of(notify, struct irq_glue, notify);

	cpu_rmap_put(glue->rmap);
	kfree(glue);
}

int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq)
{
	auto *glue = static_cast<struct irq_glue *>(kzalloc(sizeof(struct irq_glue), GFP_KERNEL));
	int rc;

	if (!glue)
		return -ENOMEM;
	glue->notify.notify = irq_cpu_rmap_notify;
	glue->notify.release = irq_cpu_rmap_release;
	glue->rmap = rmap;
	cpu_rmap_get(rmap);
	glue->index = (u16)cpu_rmap_add(rmap, glue);
	rc = irq_set_affinity_notifier((unsigned int)irq, &glue->notify);
	if (rc) {
		/* The slot stays counted in used, but holds no object. */
		cpu_rmap_put(glue->rmap);
		rmap->obj[glue->index] = nullptr;
		kfree(glue);
	}
	return rc;
}

} // extern "C"
