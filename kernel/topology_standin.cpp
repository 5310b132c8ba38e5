/*
 * STAND-IN for the processor topology (see include/varno/topology.h): no
 * sibling or package information is read yet, so each processor is alone
 * in its core and package.
 */
#include <varno/topology.h>

namespace {

struct SingleMasks {
	struct cpumask m[NR_CPUS];
};

constexpr SingleMasks make_single_masks()
{
	SingleMasks s{};
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		s.m[cpu].bits[cpu / (8 * sizeof(unsigned long))] = 1UL << (cpu % (8 * sizeof(unsigned long)));
	return s;
}

constinit const SingleMasks single_masks = make_single_masks();

} // namespace

extern "C" {

const struct cpumask *topology_sibling_cpumask(unsigned int cpu)
{
	return &single_masks.m[cpu];
}

const struct cpumask *topology_core_cpumask(unsigned int cpu)
{
	return &single_masks.m[cpu];
}

const struct cpumask *cpumask_of_node(int node)
{
	return node_to_cpumask_map[node];
}

} // extern "C"
