/*
 * Processors and nodes on the two-node machine of the NUMA boot tests
 * (processor n and its memory in node n): every processor learns its node
 * from the affinity table through its APIC id. Runs only when named.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/nodemask.h>
#include <varno/topology.h>

namespace {

void each_cpu_on_its_node(struct ktest *t)
{
	if (!ktest_named("numa_cpu_nodes"))
		KTEST_SKIP(t, "needs the two-node machine: runs only as ktest=numa_cpu_nodes");
	KTEST_ASSERT(t, num_possible_cpus() == 2);
	KTEST_ASSERT(t, node_online(0) && node_online(1));

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		KTEST_EXPECT_EQ(t, cpu_to_node((int)cpu), (int)cpu);
		KTEST_EXPECT(t, cpumask_test_cpu((int)cpu, cpumask_of_node((int)cpu)));
		KTEST_EXPECT(t, !cpumask_test_cpu((int)cpu, cpumask_of_node(1 - (int)cpu)));
	}
}

} // namespace

KTEST_SUITE(numa_cpu_nodes, KTEST_CASE(each_cpu_on_its_node));
