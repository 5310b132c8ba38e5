/*
 * Which hardware queue serves each processor's software queue: online
 * processors are spread evenly, hyper-threading siblings kept on one queue.
 */
#include <varno/blk-mq.h>
#include <varno/cpumask.h>
#include <varno/topology.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/errno.h>

extern "C" {

/*
 * The default map of processors 0 .. nr_ids - 1, given the online ones and
 * the first sibling of each (itself when it has none): the machine comes as
 * arguments so that any topology can be laid out.
 */
int __blk_mq_map_queues(unsigned int *map, unsigned int nr_queues, unsigned int nr_ids,
			const struct cpumask *online, const unsigned int *first_sibling)
{
	unsigned int nr_cpus = 0, nr_uniq_cpus = 0;
	struct cpumask walked;

	cpumask_clear(&walked);
	for (unsigned int cpu = 0; cpu < nr_ids; cpu++) {
		if (!cpumask_test_cpu((int)cpu, online))
			continue;
		nr_cpus++;
		if (!cpumask_test_cpu((int)first_sibling[cpu], &walked))
			nr_uniq_cpus++;
		cpumask_set_cpu(cpu, &walked);
	}
	unsigned int queue = 0;
	for (unsigned int cpu = 0; cpu < nr_ids; cpu++) {
		if (!cpumask_test_cpu((int)cpu, online)) {
			map[cpu] = 0;
			continue;
		}
		/* Enough queues, or no siblings to keep together: one after the other. */
		if (nr_queues >= nr_cpus || nr_cpus == nr_uniq_cpus) {
			map[cpu] = queue * nr_queues / nr_cpus;
			queue++;
		} else if (first_sibling[cpu] == cpu) {
			map[cpu] = queue * nr_queues / nr_uniq_cpus;
			queue++;
		} else {
			map[cpu] = map[first_sibling[cpu]];
		}
	}
	return 0;
}
EXPORT_SYMBOL(__blk_mq_map_queues);

int blk_mq_map_queues(struct blk_mq_tag_set *set)
{
	/* No I/O: the map is also rebuilt while the set's queues are frozen. */
	auto *first = (unsigned int *)kmalloc_array(nr_cpu_ids, sizeof(unsigned int), GFP_NOIO);

	if (!first)
		return -ENOMEM;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		const struct cpumask *mask = topology_sibling_cpumask(cpu);
		const unsigned int f = mask ? cpumask_first(mask) : nr_cpu_ids;

		first[cpu] = f < nr_cpu_ids ? f : cpu;
	}
	int ret = __blk_mq_map_queues(set->mq_map, set->nr_hw_queues, nr_cpu_ids, cpu_online_mask, first);
	kfree(first);
	return ret;
}
EXPORT_SYMBOL(blk_mq_map_queues);

int blk_mq_hw_queue_to_node(unsigned int *mq_map, unsigned int index)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		if (index == mq_map[cpu])
			return cpu_to_node((int)cpu);
	return -1;
}
EXPORT_SYMBOL(blk_mq_hw_queue_to_node);

} // extern "C"
