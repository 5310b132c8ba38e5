/*
 * Processor-set and node-set routines that are more than a bitmap call.
 */
#include <varno/cpumask.h>
#include <varno/nodemask.h>
#include <varno/random.h>
#include <varno/bug.h>

extern "C" {

int cpumask_next_and(int n, const struct cpumask *src1p, const struct cpumask *src2p)
{
	// The search begins after n, so -1 starts it at processor 0; a result of nr_cpu_ids or more
	// means no common processor.
	while ((n = (int)cpumask_next(n, src1p)) < (int)nr_cpu_ids)
		if (cpumask_test_cpu(n, src2p))
			break;
	return n;
}

int cpumask_any_but(const struct cpumask *mask, unsigned int cpu)
{
	int i;

	for_each_cpu(i, mask)
		if ((unsigned int)i != cpu)
			break;
	return i;
}

int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap)
{
	for (;;) {
		const int next = (int)cpumask_next(n, mask);

		// Once wrapped, reaching start again ends the walk. With start 2 and processors 1 and 3
		// set, calls give 3, then 1, then nr_cpumask_bits. An empty mask ends here too, on the
		// second pass.
		if (wrap && n < start && next >= start)
			return (int)nr_cpumask_bits;
		if (next < (int)nr_cpumask_bits)
			return next;
		/* Ran off the end: one more pass from the bottom. */
		wrap = true;
		n = -1;
	}
}

unsigned int cpumask_local_spread(unsigned int i, int node)
{
	int cpu;

	// Any i is folded into the online count. With 0 to 3 online and 2 and 3 on the node, i from 0
	// to 3 gives 2, 3, 0, 1.
	i %= num_online_cpus();

	if (node == -1) {
		for_each_cpu(cpu, cpu_online_mask)
			if (i-- == 0)
				return (unsigned int)cpu;
	} else {
		const struct cpumask *local = node_to_cpumask_map[node];

		for_each_cpu_and(cpu, local, cpu_online_mask)
			if (i-- == 0)
				return (unsigned int)cpu;
		for_each_cpu(cpu, cpu_online_mask) {
			// The node's own processors were already counted off by the loop above.
			if (cpumask_test_cpu(cpu, local))
				continue;
			if (i-- == 0)
				return (unsigned int)cpu;
		}
	}
	/* The online set shrank under the walk. */
	BUG();
}

int __next_node_in(int node, const nodemask_t *srcp)
{
	int ret = next_node(node, *srcp);

	if (ret == MAX_NUMNODES)
		ret = first_node(*srcp);
	return ret;
}

int node_random(const nodemask_t *maskp)
{
	const int w = (int)hweight64(maskp->bits[0]);

	// An empty set must leave here, as the modulo below would divide by zero.
	if (!w)
		return -1;
	return (int)bitmap_ord_to_pos(maskp->bits, get_random_int() % (unsigned int)w, MAX_NUMNODES);
}

} // extern "C"
