/*
 * Topology maps over simulated machines: which processors become hyper-
 * thread siblings, cache sharers and package members as each one calls in,
 * how booted_cores counts, what going offline undoes, and the dense
 * numbering of physical packages.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/smp.h>
#include <asm/topology.h>
#include "host_unprefix.h"

#include "common/printk_host.h"
#include "common/kmalloc_host.h"

extern "C" {
// Globals that the topology code links against, defined here so a test can describe the machine it
// runs on.
struct cpuinfo_x86 boot_cpu_data;
DEFINE_PER_CPU(struct cpuinfo_x86, cpu_info);
DEFINE_PER_CPU(u16, cpu_llc_id);
DEFINE_PER_CPU(int, cpu_number);
int smp_num_siblings = 1;
unsigned int total_cpus;
unsigned int nr_cpu_ids = HOST_NR_CPUS;
struct cpumask __cpu_possible_mask, __cpu_online_mask, __cpu_present_mask, __cpu_active_mask;
cpumask_var_t node_to_cpumask_map[MAX_NUMNODES];

// Set by boot and read by the topology code through cpu_to_node.
static int host_node[HOST_NR_CPUS];
int cpu_to_node(int cpu) { return host_node[cpu]; }
const struct cpumask *cpumask_of_node(int node) { return node_to_cpumask_map[node]; }
}

namespace {

/* One simulated processor: package, core, last-level cache and node. */
struct Cpu {
	// The order matters to the brace lists below: { 1, 0, 8, 0 } is package 1, core 0, cache 8,
	// node 0.
	u16 pkg, core, llc;
	int node;
};

class Topology : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_log_reset();
		// Identification and maps are globals shared by all tests here. Links left over from an
		// earlier machine would show up as false siblings.
		boot_cpu_data = {};
		for (int c = 0; c < HOST_NR_CPUS; c++) {
			cpu_info[c] = {};
			cpu_llc_id[c] = 0xffff;
			cpumask_clear(cpu_sibling_map[c]);
			cpumask_clear(cpu_core_map[c]);
			cpumask_clear(cpu_llc_shared_map[c]);
			host_node[c] = 0;
		}
		cpumask_clear(&cpu_sibling_setup_mask);
		cpumask_clear(&__cpu_online_mask);
		x86_has_numa_in_package = false;
		// A test with two threads per core raises this to 2, so it has to start from 1 again.
		__max_smt_threads = 1;
	}

	/* Identifies the processors and brings each up in order, as call-in does. */
	void boot(const std::vector<Cpu> &cpus, int threads, int cores_per_pkg)
	{
		smp_num_siblings = threads;
		boot_cpu_data.x86_max_cores = (u16)cores_per_pkg;
		// Identification gets a pass of its own, so package, core, cache and node are filled in
		// for all processors before the first is linked.
		for (size_t c = 0; c < cpus.size(); c++) {
			cpu_info[c].cpu_index = (u16)c;
			cpu_info[c].phys_proc_id = cpus[c].pkg;
			cpu_info[c].cpu_core_id = cpus[c].core;
			cpu_info[c].cu_id = 0xff;
			cpu_llc_id[c] = cpus[c].llc;
			host_node[c] = cpus[c].node;
		}
		for (size_t c = 0; c < cpus.size(); c++) {
			// Linked before the online bit is set: while a processor is being linked, the online
			// mask holds only the earlier ones.
			set_cpu_sibling_map((int)c);
			cpumask_set_cpu((unsigned int)c, &__cpu_online_mask);
		}
	}

	static std::vector<unsigned int> members(const struct cpumask *m)
	{
		// for_each_cpu goes in ascending order, so the result can be compared with a sorted list.
		std::vector<unsigned int> v;
		unsigned int c;
		for_each_cpu(c, m)
			v.push_back(c);
		return v;
	}
};

using V = std::vector<unsigned int>;

TEST_F(Topology, SingleCoreSingleThreadPackagesKeepEachProcessorAlone)
{
	// Core 0 appears in all three packages, but package and cache differ, so the equal core number
	// must not link anything.
	boot({ { 0, 0, 0, 0 }, { 1, 0, 1, 0 }, { 2, 0, 2, 0 } }, 1, 1);
	for (unsigned int c = 0; c < 3; c++) {
		EXPECT_EQ(members(cpu_sibling_map[c]), V{ c });
		EXPECT_EQ(members(cpu_core_map[c]), V{ c });
		EXPECT_EQ(members(cpu_llc_shared_map[c]), V{ c });
		EXPECT_EQ(cpu_info[c].booted_cores, 1);
	}
	EXPECT_EQ(__max_smt_threads, 1);
}

/* Two packages, two cores each, two threads per core, one cache per package. */
const std::vector<Cpu> two_by_two_by_two = {
	{ 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0, 1, 0, 0 },
	{ 1, 0, 8, 0 }, { 1, 0, 8, 0 }, { 1, 1, 8, 0 }, { 1, 1, 8, 0 },
};

TEST_F(Topology, ThreadsCoresAndPackagesAreLinked)
{
	// Processors 0 and 4 both have core number 0 but lie in different packages, so they must not
	// become siblings. 4 and 5 agree in package and core and do; 4 to 7 share package 1 and cache
	// 8.
	boot(two_by_two_by_two, 2, 2);

	struct {
		unsigned int cpu;
		V siblings, core, llc;
	} const table[] = {
		{ 0, { 0, 1 }, { 0, 1, 2, 3 }, { 0, 1, 2, 3 } },
		{ 3, { 2, 3 }, { 0, 1, 2, 3 }, { 0, 1, 2, 3 } },
		{ 5, { 4, 5 }, { 4, 5, 6, 7 }, { 4, 5, 6, 7 } },
		{ 6, { 6, 7 }, { 4, 5, 6, 7 }, { 4, 5, 6, 7 } },
	};
	for (const auto &row : table) {
		SCOPED_TRACE(row.cpu);
		EXPECT_EQ(members(cpu_sibling_map[row.cpu]), row.siblings);
		EXPECT_EQ(members(cpu_core_map[row.cpu]), row.core);
		EXPECT_EQ(members(cpu_llc_shared_map[row.cpu]), row.llc);
	}
	// booted_cores counts cores, not threads: four processors with two threads per core make 4 / 2
	// = 2.
	for (unsigned int c = 0; c < 8; c++)
		EXPECT_EQ(cpu_info[c].booted_cores, 2) << "cpu " << c;
	EXPECT_EQ(__max_smt_threads, 2);
	EXPECT_FALSE(x86_has_numa_in_package);
	EXPECT_TRUE(host_warnings().empty());
}

TEST_F(Topology, SiblingsOnDifferentNodesAreNotLinkedAndWarnOnce)
{
	/* Broken firmware: the threads of each core claim different nodes. */
	boot({ { 0, 0, 0, 0 }, { 0, 0, 0, 1 }, { 0, 1, 0, 0 }, { 0, 1, 0, 1 } }, 2, 2);

	// Processors 0 and 1 agree in package and core but are on nodes 0 and 1, so each keeps only
	// itself.
	EXPECT_EQ(members(cpu_sibling_map[0]), V{ 0 });
	EXPECT_EQ(members(cpu_sibling_map[1]), V{ 1 });
	// Processors 2 and 3 conflict in the same way, yet only the first pair is reported.
	ASSERT_EQ(host_warnings().size(), 1u);
	EXPECT_NE(host_warnings()[0].find("sched: CPU #1's smt-sibling CPU #0 is not on the same node! "
					  "[node: 1 != 0]. Ignoring dependency."),
		  std::string::npos)
		<< host_warnings()[0];
	/* The package still spans both nodes. */
	EXPECT_TRUE(x86_has_numa_in_package);
}

TEST_F(Topology, OfflineLastThreadOfACoreLeavesEveryMap)
{
	boot(two_by_two_by_two, 2, 2);

	/* Thread 3 goes first: its core keeps thread 2, so no core is lost. */
	remove_siblinginfo(3);
	// Unlinked first and taken offline second, the reverse of the order in boot.
	cpumask_clear_cpu(3, &__cpu_online_mask);
	for (unsigned int c : { 0u, 1u, 2u })
		EXPECT_EQ(cpu_info[c].booted_cores, 2) << "cpu " << c;
	EXPECT_EQ(members(cpu_sibling_map[2]), V{ 2 });
	EXPECT_TRUE(cpumask_empty(cpu_sibling_map[3]));
	EXPECT_TRUE(cpumask_empty(cpu_core_map[3]));
	EXPECT_TRUE(cpumask_empty(cpu_llc_shared_map[3]));
	// Linking looks for partners in this mask, so a processor that has left must not stay in it.
	EXPECT_FALSE(cpumask_test_cpu(3, &cpu_sibling_setup_mask));

	/* Then thread 2, the last of core 1: the package has one core left. */
	remove_siblinginfo(2);
	cpumask_clear_cpu(2, &__cpu_online_mask);
	for (unsigned int c : { 0u, 1u })
		EXPECT_EQ(cpu_info[c].booted_cores, 1) << "cpu " << c;
	EXPECT_EQ(members(cpu_core_map[0]), (V{ 0, 1 }));
	// The other package loses nothing.
	EXPECT_EQ(cpu_info[4].booted_cores, 2);
	// Package 1 still runs two threads per core, so the maximum stays 2.
	EXPECT_EQ(__max_smt_threads, 2);
	EXPECT_EQ(cpu_info[2].phys_proc_id, 0);
}

TEST_F(Topology, PackageSpanningNodesIsReported)
{
	// The processors share a package but differ in core, cache and node. The core map links them
	// all the same, while the cache map keeps them apart.
	boot({ { 0, 0, 0, 0 }, { 0, 1, 1, 1 } }, 1, 2);
	EXPECT_TRUE(x86_has_numa_in_package);
	EXPECT_EQ(members(cpu_core_map[0]), (V{ 0, 1 }));
	EXPECT_EQ(members(cpu_llc_shared_map[0]), V{ 0 });
}

// A suite of its own that starts from the same SetUp.
class PackageMap : public Topology {};

TEST_F(PackageMap, PackagesAreNumberedDenselyInOrderSeen)
{
	// Four processors with one core per package give 4 / 1 = 4 packages.
	total_cpus = 4;
	boot_cpu_data.x86_max_cores = 1;
	kmalloc_host_set_available(true);
	cpu_info[0].phys_proc_id = 0;
	// Package 0 of the boot processor takes logical number 0 here, so the first new package in the
	// table gets 1.
	smp_init_package_map(&cpu_info[0], 0);
	EXPECT_EQ(__max_logical_packages, 4u);
	EXPECT_EQ(max_physical_pkg_id, 32768u);

	// The rows build on one another: 6 is new and gets 1, then keeps it for a second processor,
	// and 3 gets 2. 32768 equals max_physical_pkg_id and so is the first number out of range; it
	// is refused, and processor 3 keeps the 2 from the row before.
	struct {
		unsigned int pkg, cpu;
		int ret;
		u16 logical;
	} const table[] = {
		{ 6, 1, 0, 1 },
		{ 6, 2, 0, 1 },   /* a package seen before keeps its number */
		{ 3, 3, 0, 2 },
		{ 32768, 3, -EINVAL, 2 },
	};
	for (const auto &row : table) {
		SCOPED_TRACE(row.pkg);
		EXPECT_EQ(topology_update_package_map(row.pkg, row.cpu), row.ret);
		EXPECT_EQ(cpu_info[row.cpu].logical_proc_id, row.logical);
	}
	EXPECT_EQ(topology_phys_to_logical_pkg(0), 0);
	EXPECT_EQ(topology_phys_to_logical_pkg(6), 1);
	// 5 is in range but was never seen, while 40000 lies past the highest package number. Both
	// give -1.
	EXPECT_EQ(topology_phys_to_logical_pkg(5), -1);
	EXPECT_EQ(topology_phys_to_logical_pkg(40000), -1);

	auto logs = host_log_texts();
	bool converted = false, announced = false;
	// Each line is searched for the text, so other log lines and their order do not matter.
	for (const auto &l : logs) {
		converted |= l.find("smpboot: CPU 1 Converting physical 6 to logical package 1") != std::string::npos;
		announced |= l.find("smpboot: Max logical packages: 4") != std::string::npos;
	}
	EXPECT_TRUE(converted);
	EXPECT_TRUE(announced);
}

/* Identification that found no core count: one core per package, with a warning. */
TEST_F(PackageMap, ZeroCoresCountAsOne)
{
	// With zero cores taken as one, three processors give 3 / 1 = 3 packages.
	total_cpus = 3;
	boot_cpu_data.x86_max_cores = 0;
	kmalloc_host_set_available(true);
	smp_init_package_map(&cpu_info[0], 0);
	EXPECT_EQ(__max_logical_packages, 3u);
	EXPECT_EQ(max_physical_pkg_id, 32768u);
	// A count instead of a flag, so a warning printed twice would fail the test.
	int warned = 0;
	for (const auto &l : host_log_texts())
		warned += l.find("smpboot: x86_max_cores == zero !?!?") != std::string::npos;
	EXPECT_EQ(warned, 1);
}

TEST_F(PackageMap, PackageBeyondFirmwareCountIsRefused)
{
	// Two processors with two cores per package give 2 / 2 = 1 package. The boot processor takes
	// that number, and none is left for package 5.
	total_cpus = 2;
	boot_cpu_data.x86_max_cores = 2;
	kmalloc_host_set_available(true);
	smp_init_package_map(&cpu_info[0], 0);
	// With room for a second package the refusal below could not happen, so the test stops here if
	// the count is wrong.
	ASSERT_EQ(__max_logical_packages, 1u);

	// A marker value: finding 7 again afterwards shows that the refused call did not write a
	// number.
	cpu_info[1].logical_proc_id = 7;
	EXPECT_EQ(topology_update_package_map(5, 1), -ENOSPC);
	EXPECT_EQ(cpu_info[1].logical_proc_id, 7);
	EXPECT_EQ(topology_phys_to_logical_pkg(5), -1);
	bool warned = false;
	for (const auto &l : host_log_texts())
		warned |= l.find("smpboot: Package 1 of CPU 1 exceeds BIOS package data 1.") != std::string::npos;
	EXPECT_TRUE(warned);
}

} // namespace
