/*
 * Exercises the map that tells, for each processor, which object is nearest and how far away it
 * is. The topology and interrupt calls defined here answer from tables in this file, so a test
 * picks a processor layout and then watches the nearest-object entries change. The fixture resets
 * that shared state before each test and compares the number of live slab objects afterwards, so
 * each of its tests must drop every reference it takes.
 */
#include "sums_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "common/percpu_host.h"
#include "common/slab_host.h"

namespace {

/*
 * Eight processors: hyper-thread pairs {0,1} {2,3} {4,5} {6,7}, packages
 * {0-3} {4-7}, one node holding all; a second layout puts the packages on
 * two nodes.
 */
struct cpumask mask_of(std::initializer_list<int> cpus)
{
	struct cpumask m;
	std::memset(&m, 0, sizeof(m));
	// Processor c is bit c % 64 of word c / 64, which relies on 64-bit unsigned longs; the mask
	// has to be cleared first because bits are only ever added.
	for (int c : cpus)
		m.bits[c / 64] |= 1UL << (c % 64);
	return m;
}

// Read by the topology functions below, which hand out pointers into it, so it has to outlive
// every map operation.
struct Topology {
	struct cpumask sibling[8], core[8], node_mask[2];
	int node[8];
} topo;

void set_topology(bool two_nodes)
{
	for (int c = 0; c < 8; c++) {
		// Clearing and setting the lowest bit gives both members of a pair: processors 4 and 5
		// each get {4,5}.
		topo.sibling[c] = mask_of({ c & ~1, c | 1 });
		topo.core[c] = c < 4 ? mask_of({ 0, 1, 2, 3 }) : mask_of({ 4, 5, 6, 7 });
		topo.node[c] = two_nodes && c >= 4 ? 1 : 0;
	}
	// With one node its mask spans all eight processors; node_mask[1] is filled in either case but
	// reached only when some processor is on node 1.
	topo.node_mask[0] = two_nodes ? mask_of({ 0, 1, 2, 3 }) : mask_of({ 0, 1, 2, 3, 4, 5, 6, 7 });
	topo.node_mask[1] = mask_of({ 4, 5, 6, 7 });
}

/* Interrupt descriptors exist for irqs below 100. */
std::map<unsigned int, struct irq_affinity_notify *> notifiers;

} // namespace

extern "C" {
const struct cpumask *topology_sibling_cpumask(unsigned int cpu) { return &topo.sibling[cpu]; }
const struct cpumask *topology_core_cpumask(unsigned int cpu) { return &topo.core[cpu]; }
int cpu_to_node(int cpu) { return topo.node[cpu]; }
const struct cpumask *cpumask_of_node(int node) { return &topo.node_mask[node]; }

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	// The refusal comes before anything is touched, so the caller's notify object gets no
	// reference count and stays its own to free.
	if (irq >= 100)
		return -EINVAL;
	if (notify) {
		notify->irq = irq;
		kref_init(&notify->kref);
	}
	struct irq_affinity_notify *old = notifiers[irq];
	notifiers[irq] = notify;
	// The table holds the one reference set by kref_init. Replacing or clearing an entry drops it,
	// which runs the release callback, and the entry is already updated by then.
	if (old)
		kref_put(&old->kref, old->release);
	return 0;
}
}

namespace {

using Near = std::pair<int, int>; /* index, dist */

// Turns the entries into pairs so that a test can compare all eight processors in one expectation.
std::vector<Near> near_of(const struct cpu_rmap *rmap)
{
	std::vector<Near> v;
	for (unsigned int c = 0; c < 8; c++)
		v.push_back({ rmap->near[c].index, rmap->near[c].dist });
	return v;
}

constexpr int INF = CPU_RMAP_DIST_INF;

class CpuRmap : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_cpus_reset(8);
		set_topology(false);
		notifiers.clear();
		sums_fake::printk_log.clear();
		// A baseline rather than zero, so objects that were alive before the test are not counted
		// as its leaks.
		live = slab_host_live_objects();
	}
	void TearDown() override
	{
		EXPECT_EQ(slab_host_live_objects(), live) << "leak";
	}
	long live = 0;
};

TEST_F(CpuRmap, AllocSpreadsProcessorsAtUnknownDistance)
{
	struct cpu_rmap *rmap = alloc_cpu_rmap(4, GFP_KERNEL);
	ASSERT_NE(rmap, nullptr);
	EXPECT_EQ(rmap->size, 4);
	EXPECT_EQ(rmap->used, 0);
	EXPECT_EQ(kref_read(&rmap->refcount), 1u);
	// Without any affinity known, processor c is given object c % size: with 4 objects processor 5
	// gets object 1, at infinite distance.
	EXPECT_EQ(near_of(rmap), (std::vector<Near>{ { 0, INF }, { 1, INF }, { 2, INF }, { 3, INF },
						      { 0, INF }, { 1, INF }, { 2, INF }, { 3, INF } }));
	/* The object table follows near[], pointer-aligned, inside the allocation. */
	EXPECT_EQ(reinterpret_cast<uintptr_t>(rmap->obj) % sizeof(void *), 0u);
	EXPECT_GE(reinterpret_cast<char *>(rmap->obj), reinterpret_cast<char *>(&rmap->near[8]));
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(rmap->obj[i], nullptr);
	EXPECT_EQ(cpu_rmap_put(rmap), 1);
}

TEST_F(CpuRmap, AllocBounds)
{
	// Sizes up to 65535, the largest 16-bit value, are accepted; 0 and 65536 must fail instead of
	// giving an empty or wrapped table.
	struct {
		unsigned int size;
		bool ok;
	} cases[] = { { 0, false }, { 1, true }, { 65535, true }, { 65536, false }, { ~0u, false } };
	for (const auto &c : cases) {
		struct cpu_rmap *rmap = alloc_cpu_rmap(c.size, GFP_KERNEL);
		EXPECT_EQ(rmap != nullptr, c.ok) << c.size;
		if (rmap)
			cpu_rmap_put(rmap);
	}
	SlabHostFailAfter fail(0);
	EXPECT_EQ(alloc_cpu_rmap(4, GFP_KERNEL), nullptr);
}

TEST_F(CpuRmap, UpdatesFollowTopology)
{
	struct step {
		int index;
		struct cpumask affinity;
		std::vector<Near> want;
	};
	// Distances are 0 for the processor itself, 1 for its sibling, 2 for the package and 3 for the
	// node. The map is kept between steps, so each expected row builds on the one before.
	const step steps[] = {
		/* Object 1 on processor 2: its sibling 3, its package 0-1, its node 4-7. */
		{ 1, mask_of({ 2 }),
		  { { 1, 2 }, { 1, 2 }, { 1, 0 }, { 1, 1 }, { 1, 3 }, { 1, 3 }, { 1, 3 }, { 1, 3 } } },
		/* Object 0 on processor 5 wins the other package; 0-3 are already closer to 1. */
		{ 0, mask_of({ 5 }),
		  { { 1, 2 }, { 1, 2 }, { 1, 0 }, { 1, 1 }, { 0, 1 }, { 0, 0 }, { 0, 2 }, { 0, 2 } } },
		/* Object 1 moves to 6: 0-3 fall back to object 0 at node distance, in one pass. */
		{ 1, mask_of({ 6 }),
		  { { 0, 3 }, { 0, 3 }, { 0, 3 }, { 0, 3 }, { 0, 1 }, { 0, 0 }, { 1, 0 }, { 1, 1 } } },
	};
	struct cpu_rmap *rmap = alloc_cpu_rmap(4, GFP_KERNEL);
	ASSERT_NE(rmap, nullptr);
	// Only the addresses serve as objects; the values are never read.
	int objs[4];
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(cpu_rmap_add(rmap, &objs[i]), i);
	for (const auto &s : steps) {
		EXPECT_EQ(cpu_rmap_update(rmap, u16(s.index), &s.affinity), 0);
		EXPECT_EQ(near_of(rmap), s.want) << "after object " << s.index;
	}
	EXPECT_EQ(cpu_rmap_lookup_index(rmap, 7), 1);
	EXPECT_EQ(cpu_rmap_lookup_obj(rmap, 0), &objs[0]);
	cpu_rmap_put(rmap);
}

TEST_F(CpuRmap, FartherNodesAreNotConsidered)
{
	set_topology(true);
	struct cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
	struct cpumask aff = mask_of({ 0 });
	cpu_rmap_update(rmap, 1, &aff);
	/* Processors 4-7 are on the other node: untouched (object 4%2, 5%2, ...). */
	EXPECT_EQ(near_of(rmap), (std::vector<Near>{ { 1, 0 }, { 1, 1 }, { 1, 2 }, { 1, 2 },
						      { 0, INF }, { 1, INF }, { 0, INF }, { 1, INF } }));
	cpu_rmap_put(rmap);
}

TEST_F(CpuRmap, ReferenceCounting)
{
	struct cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
	cpu_rmap_get(rmap);
	// put returns 1 only when it drops the last reference, so the map is still usable after this
	// first call.
	EXPECT_EQ(cpu_rmap_put(rmap), 0);
	EXPECT_EQ(cpu_rmap_put(rmap), 1);
}

TEST(CpuRmapDeathTest, AddingBeyondSizeIsFatal)
{
	host_cpus_reset(8);
	struct cpu_rmap *rmap = alloc_cpu_rmap(4, GFP_KERNEL);
	int o;
	for (int i = 0; i < 4; i++)
		cpu_rmap_add(rmap, &o);
	// The statement runs in a child process, so the map in this process still has its four objects
	// and can be released normally.
	EXPECT_DEATH(cpu_rmap_add(rmap, &o), "");
	cpu_rmap_put(rmap);
}

TEST_F(CpuRmap, IrqGlueLifecycle)
{
	struct cpu_rmap *rmap = alloc_cpu_rmap(3, GFP_KERNEL);
	ASSERT_EQ(irq_cpu_rmap_add(rmap, 10), 0);
	ASSERT_EQ(irq_cpu_rmap_add(rmap, 11), 0);
	EXPECT_EQ(kref_read(&rmap->refcount), 3u) << "creator plus one per glue";
	EXPECT_EQ(rmap->used, 2);

	/* The interrupt core reports a new affinity through the notifier. */
	struct cpumask aff = mask_of({ 3 });
	// irq 11 was added second and so has index 1; calling its notifier stands in for an affinity
	// change.
	notifiers[11]->notify(notifiers[11], &aff);
	EXPECT_EQ(rmap->near[3].index, 1);
	EXPECT_EQ(rmap->near[3].dist, 0);
	EXPECT_EQ(sums_fake::printk_log, "");

	/* An irq without descriptor: the error, a counted slot without object. */
	EXPECT_EQ(irq_cpu_rmap_add(rmap, 200), -EINVAL);
	EXPECT_EQ(rmap->used, 3);
	EXPECT_EQ(rmap->obj[2], nullptr);
	EXPECT_EQ(kref_read(&rmap->refcount), 3u);

	/* Freeing unregisters every notifier; the last glue release frees the map. */
	free_irq_cpu_rmap(rmap);
	// The map may already be gone at this point, so only the notifier table is examined, not rmap.
	EXPECT_EQ(notifiers[10], nullptr);
	EXPECT_EQ(notifiers[11], nullptr);
	free_irq_cpu_rmap(nullptr);
}

TEST_F(CpuRmap, IrqGlueAllocationFailure)
{
	struct cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
	{
		// The inner block limits the forced failure to this one call.
		SlabHostFailAfter fail(0);
		EXPECT_EQ(irq_cpu_rmap_add(rmap, 10), -ENOMEM);
	}
	// A failed allocation must leave neither a used slot nor an extra reference, otherwise the
	// final free would not release the map.
	EXPECT_EQ(rmap->used, 0);
	EXPECT_EQ(kref_read(&rmap->refcount), 1u);
	free_irq_cpu_rmap(rmap);
}

} // namespace
