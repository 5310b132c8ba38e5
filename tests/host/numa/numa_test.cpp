/* The node table clean-up, the distance table and whole NUMA set-up attempts. */
#include "memblock_fixture.h"
#include "numa_host.h"

#include <algorithm>
#include <set>
#include <string>

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/nodemask.h>
#include <asm/numa.h>
#include <varno/acpi_tables_standin.h>
#include <asm/apic.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/page.h>
#include <varno/smp.h>
#include "host_unprefix.h"

// Runs NUMA set-up against a small fake machine and checks the tables, node state and log text it
// leaves in globals. Each test starts from a fixture that resets those globals, then supplies a
// topology as a block table, PCI registers, firmware tables or an emulation command. It then calls
// either one stage directly, or numa_init or x86_numa_init for a whole attempt. Because the state
// is global, anything the fixtures do not reset has to be put back by the test that changed it.
// The parameterised suites hold their inputs and expected results in case tables.
extern "C" struct pglist_data *node_data[];

namespace {

// A half-open range [start, end) on one node, so neighbouring blocks share a boundary value. Log
// texts print the last byte instead: an end of 0xa0000 appears there as 0x0009ffff.
struct Blk {
	uint64_t start, end;
	int nid;
	bool operator==(const Blk &o) const { return start == o.start && end == o.end && nid == o.nid; }
};

std::ostream &operator<<(std::ostream &os, const Blk &b)
{
	// std::hex stays in force on the stream, so std::dec has to come before the node id or node 10
	// would print as "a".
	return os << std::hex << "[0x" << b.start << "-0x" << b.end << std::dec << ") n" << b.nid;
}

// Copies the first nr_blks entries in table order, without sorting them or looking at the unused
// tail. Tests that compare the result therefore also check the order of the table.
std::vector<Blk> blocks(const struct numa_meminfo &mi)
{
	std::vector<Blk> v;
	for (int i = 0; i < mi.nr_blks; i++)
		v.push_back({ mi.blk[i].start, mi.blk[i].end, mi.blk[i].nid });
	return v;
}

// Drops the log level and keeps the text. Reading does not empty the log, so a test with several
// phases gets the earlier lines again unless it calls host::log().clear() in between.
std::vector<std::string> texts()
{
	std::vector<std::string> v;
	for (const HostLogLine &l : host::log().lines())
		v.push_back(l.text);
	return v;
}

/* 128 MiB of RAM with the usual legacy hole; node state back to boot defaults. */
class NumaTest : public MemblockTest {
protected:
	void SetUp() override
	{
		MemblockTest::SetUp();
		// 128 MiB in 4 KiB pages is 0x8000 frames. The clean-up cases rely on this limit: a block
		// ending at 256 MiB is cut to 128 MiB.
		max_pfn = max_pfn_mapped = (128 * MiB) >> 12;
		// RAM starts at the second page and stops at 0xa0000, then resumes at 1 MiB. That makes
		// 636 KiB plus 127 MiB, which is why the coverage message in TableMustCoverMemory speaks
		// of 127MB.
		memblock_add(0x1000, 0x9f000);
		memblock_add(1 * MiB, 127 * MiB);
		memblock_reserve(16 * MiB, 2 * MiB); /* the kernel image */
		numa_off = 0;
		acpi_numa = 0;
		nodes_clear(numa_nodes_parsed);
		memset(&numa_meminfo, 0, sizeof(numa_meminfo));
		// The table is created by the first numa_set_distance that finds none, so a pointer left
		// from an earlier test would keep a new one from being made.
		numa_distance = nullptr;
		numa_distance_cnt = 0;
		memset(node_data, 0, MAX_NUMNODES * sizeof(node_data[0]));
		for (int cpu = 0; cpu < NR_CPUS; cpu++)
			x86_cpu_to_node_map_early_ptr[cpu] = NUMA_NO_NODE;
		// Every node is possible but node 0 alone is online. ProcessorOnNodeWithoutMemory depends
		// on this: node 0 needs no set-up there, while node 2 does.
		nodes_setall(node_states[N_POSSIBLE]);
		nodes_clear(node_states[N_ONLINE]);
		node_set_online(0);
	}
};

/* ---- clean-up of the node table ---- */

struct CleanupCase {
	const char *name;
	std::vector<Blk> in;
	int ret;
	// Compared on failure too, so a case that expects an error lists the table as the failed call
	// leaves it.
	std::vector<Blk> out;
	std::vector<std::string> log;
};

// googletest finds this by argument-dependent lookup and prints the case name in failures instead
// of the object's raw bytes.
void PrintTo(const CleanupCase &c, std::ostream *os) { *os << c.name; }

// The last case loses three of its four blocks for different reasons: [0, 0x1000) lies below the
// first RAM page, [200 MiB, 300 MiB) lies above max_pfn, and [0xa0000, 0xf0000) lies wholly in the
// legacy hole. In the first case the same hole does not prevent a join, because no other node's
// block lies between the two parts.
const CleanupCase cleanup_cases[] = {
	{ "same_node_joins_across_hole",
	  { { 0, 0xa0000, 0 }, { 1 * MiB, 64 * MiB, 0 }, { 64 * MiB, 128 * MiB, 1 } }, 0,
	  { { 0, 64 * MiB, 0 }, { 64 * MiB, 128 * MiB, 1 } },
	  { "NUMA: Node 0 [mem 0x00000000-0x0009ffff] + [mem 0x00100000-0x03ffffff] -> [mem 0x00000000-0x03ffffff]" } },
	{ "no_join_over_another_node",
	  { { 0, 16 * MiB, 0 }, { 16 * MiB, 32 * MiB, 1 }, { 32 * MiB, 48 * MiB, 0 } }, 0,
	  { { 0, 16 * MiB, 0 }, { 16 * MiB, 32 * MiB, 1 }, { 32 * MiB, 48 * MiB, 0 } }, {} },
	{ "overlap_between_nodes_fails",
	  { { 0, 64 * MiB, 0 }, { 32 * MiB, 128 * MiB, 1 } }, -EINVAL,
	  { { 0, 64 * MiB, 0 }, { 32 * MiB, 128 * MiB, 1 } },
	  { "NUMA: node 0 [mem 0x00000000-0x03ffffff] overlaps with node 1 [mem 0x02000000-0x07ffffff]" } },
	{ "overlap_within_node_warns_and_joins",
	  { { 0, 64 * MiB, 2 }, { 32 * MiB, 128 * MiB, 2 } }, 0,
	  { { 0, 128 * MiB, 2 } },
	  { "NUMA: Warning: node 2 [mem 0x00000000-0x03ffffff] overlaps with itself [mem 0x02000000-0x07ffffff]",
	    "NUMA: Node 2 [mem 0x00000000-0x03ffffff] + [mem 0x02000000-0x07ffffff] -> [mem 0x00000000-0x07ffffff]" } },
	{ "trimmed_to_top_of_memory",
	  { { 0, 256 * MiB, 0 } }, 0, { { 0, 128 * MiB, 0 } }, {} },
	{ "blocks_beyond_memory_or_without_ram_dropped",
	  { { 0, 0x1000, 3 }, { 200 * MiB, 300 * MiB, 1 }, { 0x2000, 128 * MiB, 0 }, { 0xa0000, 0xf0000, 2 } }, 0,
	  { { 0x2000, 128 * MiB, 0 } }, {} },
};

class CleanupTest : public NumaTest, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupTest, Blocks)
{
	const CleanupCase &c = GetParam();
	struct numa_meminfo mi = {};
	// The table is filled directly rather than through numa_add_memblk, so the clean-up sees the
	// ranges exactly as the case gives them.
	for (const Blk &b : c.in)
		mi.blk[mi.nr_blks++] = { b.start, b.end, b.nid };
	EXPECT_EQ(numa_cleanup_meminfo(&mi), c.ret);
	EXPECT_EQ(blocks(mi), c.out);
	EXPECT_EQ(texts(), c.log);
	// After success the unused entries must carry NUMA_NO_NODE and not just zeroes, since zero is
	// a valid node id. A failed clean-up makes no such promise, so the tail is skipped then.
	if (c.ret == 0)
		for (int i = mi.nr_blks; i < NR_NODE_MEMBLKS; i++)
			ASSERT_EQ((Blk{ mi.blk[i].start, mi.blk[i].end, mi.blk[i].nid }), (Blk{ 0, 0, NUMA_NO_NODE })) << i;
}

// The case name becomes part of the test name, so names must be unique and use just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Numa, CleanupTest, ::testing::ValuesIn(cleanup_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// An empty range is accepted silently, while a node id out of range or a start above the end is
// warned about; all three return 0 and add nothing. The one hard error here is a full table.
TEST_F(NumaTest, AddMemblkIgnoresEmptyAndInvalid)
{
	EXPECT_EQ(numa_add_memblk(0, 0x1000, 0x1000), 0);
	EXPECT_EQ(numa_add_memblk(64, 0, 0x1000), 0);
	EXPECT_EQ(numa_add_memblk(1, 0x2000, 0x1000), 0);
	EXPECT_EQ(numa_meminfo.nr_blks, 0);
	EXPECT_EQ(texts(), (std::vector<std::string>{
				   "NUMA: Warning: invalid memblk node 64 [mem 0x00000000-0x00000fff]",
				   "NUMA: Warning: invalid memblk node 1 [mem 0x00002000-0x00000fff]" }));
	host::log().clear();
	// Fills every slot with separate 4 KiB ranges spaced 64 KiB apart on nodes 0 to 3, so the next
	// add fails for lack of a slot although its arguments are valid.
	for (int i = 0; i < NR_NODE_MEMBLKS; i++)
		ASSERT_EQ(numa_add_memblk(i % 4, i * 0x10000ull, i * 0x10000ull + 0x1000), 0);
	EXPECT_EQ(numa_add_memblk(0, 0, 0x1000), -EINVAL);
	EXPECT_EQ(texts(), (std::vector<std::string>{ "NUMA: too many memblk ranges" }));
}

TEST_F(NumaTest, PhysaddrToNidFallsBackToFirstBlock)
{
	// Node 2 is added first on purpose: the address at 512 MiB is in no block and gets node 2,
	// which shows that the fallback is the first table entry and not the lowest node id.
	numa_add_memblk(2, 0, 64 * MiB);
	numa_add_memblk(1, 64 * MiB, 128 * MiB);
	EXPECT_EQ(memory_add_physaddr_to_nid(64 * MiB), 1);
	EXPECT_EQ(memory_add_physaddr_to_nid(64 * MiB - 1), 2);
	EXPECT_EQ(memory_add_physaddr_to_nid(512 * MiB), 2);
}

/* ---- distance table ---- */

TEST_F(NumaTest, DistanceDefaultsWithoutTable)
{
	// With no table the answer depends only on whether the two ids are equal: 10 if so, 20 if not.
	// That holds for -1 as well, so callers may pass a missing node.
	struct { int from, to, want; } cases[] = { { 0, 0, 10 }, { 0, 1, 20 }, { 5, 5, 10 }, { -1, 0, 20 }, { -1, -1, 10 } };
	for (const auto &c : cases)
		EXPECT_EQ(__node_distance(c.from, c.to), c.want) << c.from << "," << c.to;
}

TEST_F(NumaTest, DistanceTableCreatedOnFirstSet)
{
	// The table is sized by the highest known node, not by the ids in the first set. With node 2
	// parsed the count is 3, and 3 x 3 one-byte entries give the 9 reserved bytes checked below.
	node_set(2, numa_nodes_parsed);
	numa_set_distance(0, 1, 21);
	ASSERT_EQ(numa_distance_cnt, 3);
	EXPECT_TRUE(memblock_is_region_reserved(__pa(numa_distance), 9));
	EXPECT_EQ(__node_distance(0, 1), 21);
	EXPECT_EQ(__node_distance(1, 0), 20); /* not made symmetric */
	EXPECT_EQ(__node_distance(2, 2), 10);
	EXPECT_EQ(__node_distance(3, 3), 10); /* outside the table */
	EXPECT_EQ(__node_distance(0, 3), 20);
	// Compares the level as well as the text, which texts() cannot do.
	EXPECT_EQ(host::log().lines().at(0), (HostLogLine{ 7, "NUMA: Initialized distance table, cnt=3" }));

	/* Refused values, each kind warned about once. */
	numa_set_distance(1, 1, 20);
	// 300 does not fit a one-byte entry, and on the line above a node's distance to itself may not
	// be 20. These two count as one kind of warning and the two out-of-range ids below as another,
	// so four refused calls add just two log lines.
	numa_set_distance(0, 1, 300);
	numa_set_distance(3, 0, 30);
	numa_set_distance(0, -1, 30);
	EXPECT_EQ(__node_distance(1, 1), 10);
	EXPECT_EQ(__node_distance(0, 1), 21);
	EXPECT_EQ(texts(), (std::vector<std::string>{
				   "NUMA: Initialized distance table, cnt=3",
				   "NUMA: Warning: invalid distance parameter, from=1 to=1 distance=20",
				   "NUMA: Warning: node ids are out of bound, from=3 to=0 distance=30" }));

	// Taken before the reset, which clears the pointer; the address is needed afterwards to see
	// that the memory went back to memblock.
	phys_addr_t pa = __pa(numa_distance);
	numa_reset_distance();
	EXPECT_EQ(numa_distance, nullptr);
	EXPECT_EQ(numa_distance_cnt, 0);
	EXPECT_FALSE(memblock_is_region_reserved(pa, 9));
}

TEST_F(NumaTest, DistanceTableFailureIsSticky)
{
	memblock_reserve(0, ~0ull); /* no free memory to put it in */
	numa_set_distance(0, 1, 21);
	EXPECT_EQ(texts(), (std::vector<std::string>{ "NUMA: Warning: can't allocate distance table!" }));
	// Memory is available again before the second call, so its failure to make a table comes from
	// the remembered first failure and not from a lack of room.
	memblock_free(0, ~0ull);
	numa_set_distance(0, 1, 21); /* no second attempt */
	EXPECT_EQ(numa_distance_cnt, 0);
	EXPECT_EQ(__node_distance(0, 1), 20);
	numa_reset_distance();
	EXPECT_EQ(numa_distance, nullptr);
}

/* ---- whole attempts ---- */

int two_nodes_small_second()
{
	// Has the form numa_init expects of a source: it registers blocks, nodes and APIC ids in the
	// globals and returns 0 or a negative error. The two blocks cover all RAM, so the attempt
	// passes the coverage check and gets as far as node data.
	numa_add_memblk(0, 0, 125 * MiB);
	numa_add_memblk(1, 125 * MiB, 128 * MiB); /* 3 MiB: too small for node data */
	node_set(0, numa_nodes_parsed);
	node_set(1, numa_nodes_parsed);
	set_apicid_to_node(0, 1);
	return 0;
}

int half_covered()
{
	numa_add_memblk(0, 0, 64 * MiB);
	return 0;
}

int hotplug_nodes()
{
	numa_add_memblk(0, 0, 64 * MiB);
	numa_add_memblk(1, 64 * MiB, 128 * MiB);
	// The marks are set inside the source, so they come after numa_init has cleared stale ones.
	// Set before the call they would be lost, as DummySourceFakesOneNode shows.
	memblock_mark_hotplug(0, 128 * MiB);
	return 0;
}

int failing_source() { return -ENOENT; }

TEST_F(NumaTest, DummySourceFakesOneNode)
{
	memblock_mark_hotplug(32 * MiB, 1 * MiB); /* stale marks are cleared */
	numa_off = 1;
	x86_numa_init();
	std::vector<std::string> log = texts();
	ASSERT_GE(log.size(), 3u);
	EXPECT_EQ(log[0], "NUMA turned off");
	EXPECT_EQ(log[1], "Faking a node at [mem 0x0000000000000000-0x0000000007ffffff]");
	// The node data takes five pages from the top of memory: 0x8000000 - 0x5000 = 0x7ffb000. The
	// node_data[0] check further down uses the same figure through the RAM buffer.
	EXPECT_EQ(log[2], "NODE_DATA(0) allocated [mem 0x07ffb000-0x07ffffff]");
	// The second region is whole and carries no flag. A hotplug mark surviving at 32 MiB would
	// have split it.
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<Rgn>{ span(0x1000, 0xa0000, 0), span(1 * MiB, 128 * MiB, 0) }));
	EXPECT_EQ(memblock.reserved.regions[0].nid, 0);
	EXPECT_TRUE(node_online(0));
	EXPECT_EQ(num_online_nodes(), 1);
	EXPECT_EQ(nr_online_nodes, 1);
	EXPECT_EQ(node_data[0], (void *)(host::ram() + 128 * MiB - 0x5000));
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		EXPECT_EQ(early_cpu_to_node((int)cpu), 0);
}

TEST_F(NumaTest, SmallNodeStaysOfflineItsCpusGoElsewhere)
{
	x86_cpu_to_node_map_early_ptr[1] = 1; /* a processor already placed on node 1 */
	ASSERT_EQ(numa_init(two_nodes_small_second), 0);
	EXPECT_TRUE(node_possible(1));
	EXPECT_FALSE(node_online(1));
	EXPECT_TRUE(node_online(0));
	EXPECT_EQ(node_data[1], nullptr);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		EXPECT_EQ(early_cpu_to_node((int)cpu), 0) << cpu;
	// The APIC map still names node 1 although that node is offline. It is the processor map that
	// was moved to node 0, so the two maps may disagree after set-up.
	EXPECT_EQ(__apicid_to_node[0], 1);
	EXPECT_EQ(__apicid_to_node[1], NUMA_NO_NODE);
	EXPECT_EQ(regions(memblock.memory).back(), span(125 * MiB, 128 * MiB, 1));
}

/*
 * A processor's node without memory gets node data and empty zones; when
 * boot memory has no room for the data the node stays down, and its
 * processor keeps its old node, instead of zones being set up in node data
 * that is not there.
 */
TEST_F(NumaTest, ProcessorOnNodeWithoutMemory)
{
	static const struct {
		const char *name;
		bool room;
	} cases[] = { { "room_for_node_data", true }, { "no_room_for_node_data", false } };

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Both cases run inside one test body, so the fixture is set up again by hand to give the
		// second case fresh memory and node state.
		SetUp();
		host::empty_nodes_inited().clear();
		// NumaTest::SetUp leaves the APIC map alone, so entries from earlier tests are wiped here.
		// Just ids 0 and 1 then get a node, and processors 2 and 3 stay without one.
		for (int i = 0; i < MAX_LOCAL_APIC; i++)
			set_apicid_to_node(i, NUMA_NO_NODE);
		for (int cpu = 0; cpu < 4; cpu++)
			x86_cpu_to_apicid[cpu] = (u16)cpu;
		set_apicid_to_node(0, 0);
		set_apicid_to_node(1, 2); /* node 2 has no memory */
		// Done last, when the rest of the state is ready, so that the allocation of node 2's data
		// is what fails.
		if (!c.room)
			memblock_reserve(0, ~0ull);

		init_cpu_to_node();

		EXPECT_EQ(node_online(2), c.room);
		EXPECT_EQ(node_data[2] != nullptr, c.room);
		EXPECT_EQ(early_cpu_to_node(1), c.room ? 2 : NUMA_NO_NODE);
		EXPECT_EQ(early_cpu_to_node(0), 0);
		for (const auto &call : host::empty_nodes_inited())
			EXPECT_NE(call.second, nullptr) << "node " << call.first << " set up without node data";
		// One call at most: node 0 is online already and is not set up again, which leaves node 2,
		// and it is reached only when its data could be allocated.
		EXPECT_EQ(host::empty_nodes_inited().size(), c.room ? 1u : 0u);
		if (!c.room) {
			std::vector<std::string> log = texts();
			// Matches the start and the end of the message and leaves out the size between them,
			// so the test does not depend on how large the node data is.
			EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string &l) {
				return l.rfind("Cannot find ", 0) == 0 && l.find(" in node 2") != std::string::npos;
			}));
		}
		// No fixture resets this map, so the ids are put back to zero for the tests that follow.
		for (int cpu = 0; cpu < 4; cpu++)
			x86_cpu_to_apicid[cpu] = 0;
	}
}

TEST_F(NumaTest, TableMustCoverMemory)
{
	EXPECT_EQ(numa_init(half_covered), -EINVAL);
	EXPECT_EQ(texts().back(), "NUMA: nodes only cover 63MB of your 127MB e820 RAM. Not used.");
	// half_covered had registered a block and this source registers none, so the empty table below
	// shows that the earlier attempt's block is gone. The call also shows that a source's own
	// error code is passed on unchanged.
	EXPECT_EQ(numa_init(failing_source), -ENOENT);
	/* A failed attempt leaves nothing behind. */
	EXPECT_EQ(numa_meminfo.nr_blks, 0);
	EXPECT_TRUE(nodes_empty(node_states[N_POSSIBLE]));
	EXPECT_EQ(memblock.memory.regions[0].nid, MAX_NUMNODES);
}

TEST_F(NumaTest, NodesWithReservedMemoryLoseHotplug)
{
	ASSERT_EQ(numa_init(hotplug_nodes), 0);
	/* The kernel image at 16 MiB is on node 0: only node 1 stays hot-removable. */
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<Rgn>{ span(0x1000, 0xa0000, 0), span(1 * MiB, 64 * MiB, 0),
				     span(64 * MiB, 128 * MiB, 1, MEMBLOCK_HOTPLUG) }));
}

/* ---- AMD northbridge source ---- */

struct AmdCase {
	const char *name;
	uint32_t nodes_reg;                              /* function 0, 0x60 */
	// Entry i is written to function 1 at 0x40 + 8 * i for the base and 0x44 + 8 * i for the
	// limit.
	std::vector<std::pair<uint32_t, uint32_t>> map; /* base/limit pairs, entries 0.. */
	int ret;
	// What numa_meminfo holds afterwards, also on failure: the unsorted map leaves its first block
	// in place, while interleaving fails before any block is added.
	std::vector<Blk> blocks;
	std::vector<std::string> log;
};

void PrintTo(const AmdCase &c, std::ostream *os) { *os << c.name; }

/* DRAM base/limit register values: enabled base at addr, limit ending at end on node. */
constexpr uint32_t nb_base(uint64_t addr) { return (uint32_t)((addr >> 24) << 16) | 3; }
// Addresses are stored in units of 16 MiB from bit 16 up, and the limit names the last unit
// included, hence the minus one. For 128 MiB on node 5 that gives (8 - 1) << 16 | 5 = 0x70005, and
// nb_base(64 MiB) gives 0x40003, the pair quoted in the "excess node" message.
constexpr uint32_t nb_limit(uint64_t end, int node) { return (uint32_t)(((end >> 24) - 1) << 16) | node; }

// In "entries_skipped" each entry after the first is dropped for its own reason: base not enabled,
// node 5 beyond the two present, node 0 seen before, limit zero. The last entry also decodes to
// node 0, yet it is reported as a skipped entry, so the zero limit is tested before the duplicate.
const AmdCase amd_cases[] = {
	{ "two_nodes", 0x10,
	  { { nb_base(0), nb_limit(64 * MiB, 0) }, { nb_base(64 * MiB), nb_limit(128 * MiB, 1) } }, 0,
	  { { 0, 64 * MiB, 0 }, { 64 * MiB, 128 * MiB, 1 } },
	  { "Scanning NUMA topology in Northbridge 24", "Number of physical nodes 2",
	    "Node 0 MemBase 0000000000000000 Limit 0000000004000000",
	    "Node 1 MemBase 0000000004000000 Limit 0000000008000000" } },
	{ "limit_capped_at_top_of_memory", 0x10,
	  { { nb_base(0), nb_limit(64 * MiB, 0) }, { nb_base(64 * MiB), nb_limit(1024 * MiB, 1) } }, 0,
	  { { 0, 64 * MiB, 0 }, { 64 * MiB, 128 * MiB, 1 } },
	  { "Scanning NUMA topology in Northbridge 24", "Number of physical nodes 2",
	    "Node 0 MemBase 0000000000000000 Limit 0000000004000000",
	    "Node 1 MemBase 0000000004000000 Limit 0000000008000000" } },
	{ "one_node_is_no_numa", 0x00, { { nb_base(0), nb_limit(128 * MiB, 0) } }, -ENOENT, {},
	  { "Scanning NUMA topology in Northbridge 24" } },
	{ "interleaving_fails", 0x10,
	  { { nb_base(0) | 0x100, nb_limit(64 * MiB, 0) }, { nb_base(64 * MiB), nb_limit(128 * MiB, 1) } },
	  -EINVAL, {},
	  { "Scanning NUMA topology in Northbridge 24", "Number of physical nodes 2",
	    "Node 0 using interleaving mode 1/0" } },
	{ "unsorted_map_fails", 0x10,
	  { { nb_base(64 * MiB), nb_limit(128 * MiB, 1) }, { nb_base(0), nb_limit(64 * MiB, 0) } }, -EINVAL,
	  { { 64 * MiB, 128 * MiB, 1 } },
	  { "Scanning NUMA topology in Northbridge 24", "Number of physical nodes 2",
	    "Node 1 MemBase 0000000004000000 Limit 0000000008000000", "Node map not sorted 4000000,0" } },
	{ "entries_skipped", 0x10,
	  { { nb_base(0), nb_limit(64 * MiB, 0) }, { 0, 0 }, { nb_base(64 * MiB), nb_limit(128 * MiB, 5) },
	    { nb_base(64 * MiB), nb_limit(128 * MiB, 0) }, { nb_base(64 * MiB), 0 } },
	  0, { { 0, 64 * MiB, 0 } },
	  { "Scanning NUMA topology in Northbridge 24", "Number of physical nodes 2",
	    "Node 0 MemBase 0000000000000000 Limit 0000000004000000", "Skipping disabled node 1",
	    "Ignoring excess node 5 (40003:70005)", "Node 0 already present, skipping",
	    "Skipping node entry 4 (base 40003)" } },
};

class AmdTest : public NumaTest, public ::testing::WithParamInterface<AmdCase> {
protected:
	void SetUp() override
	{
		NumaTest::SetUp();
		auto &cfg = host::pci_config();
		cfg.clear();
		cfg[{ 3, 0, 0 }] = 0x12378086; /* some other device first */
		cfg[{ 24, 0, 0 }] = 0x11001022;
		cfg[{ 24, 1, 0 }] = 0x11011022;
		// Registers missing from the map read as all ones, which would look like enabled entries.
		// All eight pairs are zeroed so that a case has to fill in just the ones it uses.
		for (int i = 0; i < 8; i++)
			cfg[{ 24, 1, 0x40 + i * 8 }] = cfg[{ 24, 1, 0x44 + i * 8 }] = 0;
		boot_cpu_data.x86_coreid_bits = 1;
		host::boot_apicid = 0;
	}
	void TearDown() override
	{
		// The register map outlives the fixture, so it is emptied to keep later tests from finding
		// a northbridge.
		host::pci_config().clear();
		NumaTest::TearDown();
	}
};

TEST_P(AmdTest, Map)
{
	const AmdCase &c = GetParam();
	auto &cfg = host::pci_config();
	cfg[{ 24, 0, 0x60 }] = c.nodes_reg;
	for (size_t i = 0; i < c.map.size(); i++) {
		cfg[{ 24, 1, (int)(0x40 + i * 8) }] = c.map[i].first;
		cfg[{ 24, 1, (int)(0x44 + i * 8) }] = c.map[i].second;
	}
	// Calls the source directly, without numa_init, so the blocks are compared as registered,
	// before clean-up and the coverage check. That is why "entries_skipped" can return 0 with half
	// the memory covered.
	EXPECT_EQ(amd_numa_init(), c.ret);
	EXPECT_EQ(blocks(numa_meminfo), c.blocks);
	EXPECT_EQ(texts(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Numa, AmdTest, ::testing::ValuesIn(amd_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(AmdTest, NoNorthbridge)
{
	// Function 0 still has its matching id. The device counts only when both functions match, and
	// nothing is logged before that.
	host::pci_config()[{ 24, 1, 0 }] = 0x12378086;
	EXPECT_EQ(amd_numa_init(), -ENOENT);
	EXPECT_TRUE(texts().empty());
}

TEST_F(AmdTest, ApicIdsByNodeBitsFromBootProcessorId)
{
	auto &cfg = host::pci_config();
	cfg[{ 24, 0, 0x60 }] = 0x10;
	cfg[{ 24, 1, 0x40 }] = nb_base(0);
	cfg[{ 24, 1, 0x44 }] = nb_limit(64 * MiB, 0);
	cfg[{ 24, 1, 0x48 }] = nb_base(64 * MiB);
	cfg[{ 24, 1, 0x4c }] = nb_limit(128 * MiB, 1);
	// Reaches the code through host_get_smp_config, which copies it to boot_cpu_physical_apicid.
	// It is logged in hexadecimal, so 16 shows as 10.
	host::boot_apicid = 16;
	ASSERT_EQ(numa_init(amd_numa_init), 0);
	EXPECT_EQ(texts().at(4), "BSP APIC ID: 10");
	/* Two cores per node (one core-id bit), lifted by the boot processor's id. */
	std::vector<int> want(40, NUMA_NO_NODE);
	// Node n gets the ids from 16 + (n << 1), two of them: 16 and 17 for node 0, 18 and 19 for
	// node 1. Ids below 16 must stay unassigned.
	want[16] = want[17] = 0;
	want[18] = want[19] = 1;
	for (int id = 0; id < 40; id++)
		EXPECT_EQ(__apicid_to_node[id], want[id]) << id;
	EXPECT_TRUE(node_online(0));
	EXPECT_TRUE(node_online(1));
}

/* ---- firmware affinity tables ---- */

/* Builds firmware tables in the host RAM where the table search looks for them. */
class FirmwareTables {
public:
	// The tables sit at fixed addresses, so clearing at both ends keeps one test's tables out of
	// the next. Constructing a second object also wipes the tables of the first.
	FirmwareTables() { clear(); }
	~FirmwareTables() { clear(); }

	// Entries are appended as raw bytes and nothing checks their length fields, which lets a test
	// add malformed ones.
	void add_srat_entry(std::vector<uint8_t> e) { srat_.insert(srat_.end(), e.begin(), e.end()); }
	void set_slit(std::vector<uint8_t> d) { slit_ = std::move(d); }
	void set_srat_revision(uint8_t r) { srat_rev_ = r; }

	// Writes the tables first, then the RSDT that lists them, then the root pointer, and finally
	// has acpi_table_init find them. Call it once per object: the root checksum is taken over its
	// own byte, which must still be zero from clear().
	void install()
	{
		std::vector<uint64_t> tables;
		std::vector<uint8_t> srat(ACPI_SRAT_HEADER_SIZE, 0);
		srat.insert(srat.end(), srat_.begin(), srat_.end());
		put_table(SRAT, "SRAT", srat_rev_, srat);
		tables.push_back(SRAT);
		if (!slit_.empty()) {
			// 44 bytes are the 36-byte common header and the 8-byte node count at offset 36; the
			// distance matrix follows row by row.
			std::vector<uint8_t> slit(44, 0);
			uint64_t n = 0;
			// Finds the side of the square matrix: four distances give n = 2. A length that is not
			// a square rounds up, so the stated matrix would be larger than the data.
			while (n * n < slit_.size())
				n++;
			memcpy(&slit[36], &n, 8);
			slit.insert(slit.end(), slit_.begin(), slit_.end());
			put_table(SLIT, "SLIT", 1, slit);
			tables.push_back(SLIT);
		}
		std::vector<uint8_t> rsdt(36, 0);
		for (uint64_t t : tables) {
			uint32_t a = (uint32_t)t;
			rsdt.insert(rsdt.end(), (uint8_t *)&a, (uint8_t *)&a + 4);
		}
		put_table(RSDT, "RSDT", 1, rsdt);

		// The root pointer is searched for on 16-byte boundaries between 0xe0000 and 0xfffff, so
		// this address must keep that alignment.
		uint8_t *rsdp = host::ram() + 0xe0000 + 0x40;
		memcpy(rsdp, "RSD PTR ", 8);
		uint32_t rsdt_pa = RSDT;
		memcpy(rsdp + 16, &rsdt_pa, 4);
		rsdp[8] = checksum(rsdp, 20);
		ASSERT_EQ(acpi_table_init(), 0);
		host::log().clear();
	}

private:
	// One page each, in low RAM below the legacy hole. A table must stay under 4 KiB or it
	// overwrites the next, and clear() wipes exactly these three pages.
	static constexpr uint64_t RSDT = 0x80000, SRAT = 0x81000, SLIT = 0x82000;

	static uint8_t checksum(const uint8_t *p, size_t n)
	{
		uint8_t sum = 0;
		for (size_t i = 0; i < n; i++)
			sum += p[i];
		// The negated sum makes all bytes add up to zero modulo 256: a running sum of 0xf0 gives
		// 0x10.
		return (uint8_t)-sum;
	}

	static void put_table(uint64_t pa, const char *sig, uint8_t rev, std::vector<uint8_t> t)
	{
		uint32_t len = (uint32_t)t.size();
		memcpy(&t[0], sig, 4);
		memcpy(&t[4], &len, 4);
		t[8] = rev;
		// The checksum byte is part of the sum, so it has to be zero while the sum is taken. It
		// also comes after the length and revision, which are summed too.
		t[9] = 0;
		t[9] = checksum(t.data(), t.size());
		memcpy(host::ram() + pa, t.data(), t.size());
	}

	static void clear()
	{
		memset(host::ram() + 0x80000, 0, 0x3000);
		memset(host::ram() + 0xe0000, 0, 0x20000);
		/* No root pointer now: the table layer forgets the old tables. */
		EXPECT_EQ(acpi_table_init(), -EINVAL);
		host::log().clear();
	}

	std::vector<uint8_t> srat_, slit_;
	uint8_t srat_rev_ = 3;
};

// Copies the object's memory as it stands, so T must be a plain structure laid out exactly like
// the table entry.
template <typename T>
std::vector<uint8_t> bytes(const T &v)
{
	return std::vector<uint8_t>((const uint8_t *)&v, (const uint8_t *)&v + sizeof(v));
}

std::vector<uint8_t> cpu_entry(uint8_t pxm, uint8_t apic, uint32_t flags = ACPI_SRAT_CPU_ENABLED, uint8_t len = 16)
{
	acpi_srat_cpu_affinity e = {};
	e.header = { ACPI_SRAT_TYPE_CPU_AFFINITY, len };
	e.proximity_domain_lo = pxm;
	e.apic_id = apic;
	e.flags = flags;
	auto v = bytes(e);
	// The entry is really cut to the length it states, so a length of 15 gives a short entry with
	// the next one starting right behind it.
	v.resize(len);
	return v;
}

std::vector<uint8_t> x2apic_entry(uint32_t pxm, uint32_t apic)
{
	acpi_srat_x2apic_cpu_affinity e = {};
	e.header = { ACPI_SRAT_TYPE_X2APIC_CPU_AFFINITY, 24 };
	e.proximity_domain = pxm;
	e.apic_id = apic;
	e.flags = ACPI_SRAT_CPU_ENABLED;
	return bytes(e);
}

std::vector<uint8_t> mem_entry(uint32_t pxm, uint64_t base, uint64_t len, uint32_t flags = ACPI_SRAT_MEM_ENABLED)
{
	acpi_srat_mem_affinity e = {};
	e.header = { ACPI_SRAT_TYPE_MEMORY_AFFINITY, 40 };
	e.proximity_domain = pxm;
	e.base_address = base;
	e.length = len;
	e.flags = flags;
	return bytes(e);
}

TEST_F(NumaTest, AffinityTablesGiveNodesCpusAndDistances)
{
	FirmwareTables fw;
	fw.add_srat_entry(cpu_entry(0, 0));
	fw.add_srat_entry(cpu_entry(1, 1));
	fw.add_srat_entry(cpu_entry(1, 2, 0)); /* disabled */
	// 40000 is 0x9c40, valid for the driver but beyond the APIC-id map. The entry is logged and
	// skipped without failing the table.
	fw.add_srat_entry(x2apic_entry(1, 40000));
	fw.add_srat_entry(x2apic_entry(0, 0x300));
	fw.add_srat_entry(mem_entry(0, 0, 64 * MiB));
	fw.add_srat_entry(mem_entry(1, 64 * MiB, 64 * MiB, ACPI_SRAT_MEM_ENABLED | ACPI_SRAT_MEM_HOT_PLUGGABLE));
	fw.set_slit({ 10, 21, 21, 10 });
	fw.install();

	ASSERT_EQ(numa_init(x86_acpi_numa_init), 0);
	std::vector<std::string> log = texts();
	std::vector<std::string> want = {
		"SRAT: PXM 0 -> APIC 0x00 -> Node 0",
		"SRAT: PXM 1 -> APIC 0x01 -> Node 1",
		"SRAT: PXM 1 -> APIC 0x9c40 -> Node 1 skipped apicid that is too big",
		"SRAT: PXM 0 -> APIC 0x0300 -> Node 0",
		"ACPI: SRAT: Node 0 PXM 0 [mem 0x00000000-0x03ffffff]",
		"ACPI: SRAT: Node 1 PXM 1 [mem 0x04000000-0x07ffffff] hotplug",
		"NUMA: Initialized distance table, cnt=2",
	};
	// numa_init logs more after the sources are done, so just the leading lines are compared.
	ASSERT_GE(log.size(), want.size());
	EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + want.size()), want);
	EXPECT_EQ(__apicid_to_node[1], 1);
	EXPECT_EQ(__apicid_to_node[2], NUMA_NO_NODE);
	EXPECT_EQ(__apicid_to_node[0x300], 0);
	EXPECT_EQ(__node_distance(0, 1), 21);
	EXPECT_EQ(__node_distance(1, 1), 10);
	EXPECT_TRUE(node_online(1));
	EXPECT_EQ(blocks(numa_meminfo), (std::vector<Blk>{ { 0, 64 * MiB, 0 }, { 64 * MiB, 128 * MiB, 1 } }));
	EXPECT_EQ(max_possible_pfn, (128 * MiB) >> 12);
}

/* An x2APIC entry whose id the chosen (xAPIC) driver cannot address is dropped. */
TEST_F(NumaTest, X2apicEntryBeyondTheDriverIsIgnored)
{
	struct apic xapic = *apic;
	// 0x20 passes this limit and 0x300, which is 768, does not. The rest of the driver is copied
	// unchanged.
	xapic.apic_id_valid = [](int id) { return id < 255 ? 1 : 0; };
	struct apic *const saved = apic;
	apic = &xapic;

	FirmwareTables fw;
	fw.add_srat_entry(x2apic_entry(0, 0x20));
	fw.add_srat_entry(x2apic_entry(0, 0x300));
	fw.add_srat_entry(mem_entry(0, 0, 128 * MiB));
	fw.install();
	EXPECT_EQ(numa_init(x86_acpi_numa_init), 0);
	// Restored before the first ASSERT in this body, which could return early and leave the global
	// pointing at a local that no longer exists.
	apic = saved;

	std::vector<std::string> log = texts();
	ASSERT_GE(log.size(), 2u);
	EXPECT_EQ(log[0], "SRAT: PXM 0 -> APIC 0x0020 -> Node 0");
	EXPECT_EQ(log[1], "SRAT: PXM 0 -> X2APIC 0x0300 ignored");
	EXPECT_EQ(__apicid_to_node[0x20], 0);
	EXPECT_EQ(__apicid_to_node[0x300], NUMA_NO_NODE);
}

TEST_F(NumaTest, BadProcessorEntryDisablesTheTables)
{
	FirmwareTables fw;
	fw.add_srat_entry(cpu_entry(0, 0, ACPI_SRAT_CPU_ENABLED, 15));
	fw.add_srat_entry(mem_entry(0, 0, 128 * MiB));
	fw.install();

	/* The memory entry is refused too, so no memory was registered. */
	EXPECT_EQ(x86_acpi_numa_init(), -ENOENT);
	EXPECT_EQ(texts(), (std::vector<std::string>{ "ACPI: SRAT: SRAT not used." }));
	EXPECT_TRUE(srat_disabled());
	/* The whole start-up then falls back to one node. */
	host::log().clear();
	// The tables are still installed at this point, so the fallback follows from their having been
	// disabled and not from their absence.
	x86_numa_init();
	EXPECT_EQ(texts().at(0), "No NUMA configuration found");
}

TEST_F(NumaTest, NoTablesNoAcpiSource)
{
	EXPECT_EQ(x86_acpi_numa_init(), -ENOENT);
	EXPECT_TRUE(texts().empty());
}

} // namespace

namespace {

TEST_F(NumaTest, TablesUnreadWhenTruncatedOrAcpiOff)
{
	/* A memory entry whose stated length runs past the table's end. */
	std::vector<uint8_t> cut = mem_entry(0, 0, 128 * MiB);
	// The entry's own header still says 40 bytes, while install() computes the table length from
	// the 20 that are left.
	cut.resize(20);
	FirmwareTables fw;
	fw.add_srat_entry(cut);
	fw.install();
	EXPECT_EQ(x86_acpi_numa_init(), -EINVAL);
	EXPECT_EQ(numa_meminfo.nr_blks, 0);

	FirmwareTables good;
	good.add_srat_entry(mem_entry(0, 0, 128 * MiB));
	good.install();
	disable_acpi();
	EXPECT_EQ(x86_acpi_numa_init(), -EINVAL);
	EXPECT_EQ(numa_meminfo.nr_blks, 0);
	// Undoes disable_acpi() by hand, since NumaTest::SetUp does not. The same tables are then
	// accepted, which shows the refusal came from the switch and not from their contents.
	acpi_disabled = acpi_pci_disabled = acpi_noirq = 0;
	EXPECT_EQ(x86_acpi_numa_init(), 0);
	EXPECT_EQ(numa_meminfo.nr_blks, 1);
}

} // namespace

/* ---- emulation ("numa=fake=") ---- */

namespace {

constexpr uint64_t GiB = 1024 * MiB;

/*
 * Emulation over a made-up memory layout: boot memory as given (no RAM
 * behind it beyond the host's 128 MiB, which only the distance copy uses).
 */
class NumaEmuTest : public NumaTest {
protected:
	void SetUp() override
	{
		NumaTest::SetUp();
		// Removes the 128 MiB that NumaTest added, so that layout() alone decides what memory
		// exists.
		memblock_remove(0, ~0ull);
		for (int i = 0; i < MAX_LOCAL_APIC; i++)
			set_apicid_to_node(i, NUMA_NO_NODE);
		// The command is kept as a pointer into the previous fixture's cmd_, which no longer
		// exists, so it is dropped here. This also gives a test without emulate() the plain,
		// unemulated path.
		numa_emu_cmdline(nullptr);
	}

	void layout(std::vector<std::pair<uint64_t, uint64_t>> ram, std::vector<Blk> phys)
	{
		for (auto [s, e] : ram)
			memblock_add(s, e - s);
		// Takes the end of the last range as the top of memory, so ram must not be empty and must
		// be in ascending order.
		max_pfn = ram.back().second >> 12;
		memset(&numa_meminfo, 0, sizeof(numa_meminfo));
		for (const Blk &b : phys)
			numa_add_memblk(b.nid, b.start, b.end);
	}

	/* Runs emulation with cmd (kept alive in cmd_) over the global table. */
	void emulate(const char *cmd)
	{
		cmd_ = cmd;
		numa_emu_cmdline(cmd_.data());
		numa_emulation(&numa_meminfo, numa_distance_cnt);
	}

	std::vector<int> emu_map(int n)
	{
		return std::vector<int>(emu_nid_to_phys, emu_nid_to_phys + n);
	}

	std::string cmd_;
};

struct EmuCase {
	const char *name;
	std::vector<std::pair<uint64_t, uint64_t>> ram;
	std::vector<Blk> phys;
	const char *cmd;
	// An empty list means the blocks are not compared at all, not that none are expected. The two
	// cases that end with 64 nodes use it and have their own tests below.
	std::vector<Blk> out; /* after emulation, cleaned up */
	std::vector<int> map; /* emu_nid_to_phys of the first ids */
	std::vector<std::string> log;
};

void PrintTo(const EmuCase &c, std::ostream *os) { *os << c.name; }

// With a count, ids go round the physical nodes in turn: four nodes over two give ids 0 and 2 to
// the first and 1 and 3 to the second. In the "dma_boundary" case the 16 MiB left above 3 GiB join
// node 2 instead of becoming a node. A zero count keeps the identity map, whereas a successful
// split maps unused ids to physical node 0.
const EmuCase emu_cases[] = {
	{ "count_splits_one_node_evenly",
	  { { 0, 8 * GiB } }, { { 0, 8 * GiB, 0 } }, "4",
	  { { 0, 2 * GiB, 0 }, { 2 * GiB, 4 * GiB, 1 }, { 4 * GiB, 6 * GiB, 2 }, { 6 * GiB, 8 * GiB, 3 } },
	  { 0, 0, 0, 0, 0 }, /* unassigned ids get the default physical node */
	  { "Faking node 0 at [mem 0x0000000000000000-0x000000007fffffff] (2048MB)",
	    "Faking node 1 at [mem 0x0000000080000000-0x00000000ffffffff] (2048MB)",
	    "Faking node 2 at [mem 0x0000000100000000-0x000000017fffffff] (2048MB)",
	    "Faking node 3 at [mem 0x0000000180000000-0x00000001ffffffff] (2048MB)" } },
	{ "count_interleaves_over_physical_nodes",
	  { { 0, 8 * GiB } }, { { 0, 4 * GiB, 0 }, { 4 * GiB, 8 * GiB, 1 } }, "4",
	  { { 0, 2 * GiB, 0 }, { 2 * GiB, 4 * GiB, 2 }, { 4 * GiB, 6 * GiB, 1 }, { 6 * GiB, 8 * GiB, 3 } },
	  { 0, 1, 0, 1 }, {} },
	{ "count_above_64_reduced",
	  { { 0, 8 * GiB } }, { { 0, 8 * GiB, 0 } }, "100",
	  { }, { 0, 0 }, { "numa=fake=100 too large, reducing to 64" } },
	{ "size_below_minimum_raised",
	  { { 0, 8 * GiB } }, { { 0, 8 * GiB, 0 } }, "16M",
	  { }, { 0, 0 }, { "Fake node size 16MB too small, increasing to 128MB" } },
	{ "size_node_extended_to_dma_boundary",
	  { { 0, 3 * GiB + 16 * MiB }, { 4 * GiB, 6 * GiB } }, { { 0, 3 * GiB + 16 * MiB, 0 }, { 4 * GiB, 6 * GiB, 0 } }, "1G",
	  { { 0, 1 * GiB, 0 }, { 1 * GiB, 2 * GiB, 1 }, { 2 * GiB, 3 * GiB + 16 * MiB, 2 },
	    { 4 * GiB, 5 * GiB, 3 }, { 5 * GiB, 6 * GiB, 4 } },
	  { 0, 0, 0, 0, 0 }, {} },
	{ "zero_count_leaves_table",
	  { { 0, 8 * GiB } }, { { 0, 8 * GiB, 0 } }, "0",
	  { { 0, 8 * GiB, 0 } }, { 0, 1, 2, 3 }, {} },
};

class EmuTest : public NumaEmuTest, public ::testing::WithParamInterface<EmuCase> {};

TEST_P(EmuTest, Nodes)
{
	const EmuCase &c = GetParam();
	layout(c.ram, c.phys);
	host::log().clear();
	emulate(c.cmd);
	if (!c.out.empty()) {
		std::vector<Blk> got = blocks(numa_meminfo), want = c.out;
		auto by_start = [](const Blk &a, const Blk &b) { return a.start < b.start; };
		// Interleaved nodes are not in address order in the table, so both sides are sorted by
		// start before comparing.
		std::sort(got.begin(), got.end(), by_start);
		std::sort(want.begin(), want.end(), by_start);
		EXPECT_EQ(got, want);
	}
	EXPECT_EQ(emu_map((int)c.map.size()), c.map);
	std::vector<std::string> log = texts();
	for (const std::string &want : c.log)
		EXPECT_NE(std::find(log.begin(), log.end(), want), log.end()) << want;
}

INSTANTIATE_TEST_SUITE_P(Numa, EmuTest, ::testing::ValuesIn(emu_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(NumaEmuTest, CountAbove64MakesSixtyFourNodes)
{
	layout({ { 0, 8 * GiB } }, { { 0, 8 * GiB, 0 } });
	emulate("100");
	std::set<int> nids;
	for (const Blk &b : blocks(numa_meminfo))
		nids.insert(b.nid);
	// 64 different ids with 63 as the highest mean that 0 to 63 are all in use, without gaps.
	EXPECT_EQ(nids.size(), 64u);
	EXPECT_EQ(*nids.rbegin(), 63);
}

TEST_F(NumaEmuTest, SizeSplitRoundsToMinimum)
{
	layout({ { 0, 8 * GiB } }, { { 0, 8 * GiB, 0 } });
	emulate("16M");
	/* 8 GiB / 64 = 128 MiB nodes. */
	std::vector<Blk> b = blocks(numa_meminfo);
	ASSERT_EQ(b.size(), 64u);
	EXPECT_EQ(b[0], (Blk{ 0, 128 * MiB, 0 }));
	EXPECT_EQ(b[63], (Blk{ 8 * GiB - 128 * MiB, 8 * GiB, 63 }));
}

TEST_F(NumaEmuTest, DistancesFromPhysicalTableAndProcessorsMoved)
{
	layout({ { 0, 8 * GiB } }, { { 0, 4 * GiB, 0 }, { 4 * GiB, 8 * GiB, 1 } });
	node_set(0, numa_nodes_parsed);
	node_set(1, numa_nodes_parsed);
	// Both directions are set because the table is not made symmetric; a missing (1, 0) would read
	// as the default 20 and show up in the emulated distances.
	numa_set_distance(0, 0, 10);
	numa_set_distance(1, 1, 10);
	numa_set_distance(0, 1, 21);
	numa_set_distance(1, 0, 21);
	set_apicid_to_node(0, 0);
	set_apicid_to_node(2, 1);
	const phys_addr_t reserved_before = memblock.reserved.total_size;

	emulate("4");
	ASSERT_EQ(numa_distance_cnt, 4);
	EXPECT_EQ(__node_distance(0, 2), 10); /* both on physical node 0 */
	EXPECT_EQ(__node_distance(1, 3), 10);
	EXPECT_EQ(__node_distance(0, 1), 21);
	// Emulated nodes 3 and 0 lie on physical nodes 1 and 0, so the answer is the physical distance
	// from 1 to 0, which is 21.
	EXPECT_EQ(__node_distance(3, 0), 21);
	EXPECT_EQ(__apicid_to_node[0], 0);
	EXPECT_EQ(__apicid_to_node[2], 1); /* the first emulated node of physical node 1 */
	EXPECT_EQ(__apicid_to_node[1], NUMA_NO_NODE);
	/* The 2x2 table and its copy went back to boot memory; the 4x4 table stays. */
	EXPECT_EQ(memblock.reserved.total_size, reserved_before - 4 + 16);
}

TEST_F(NumaEmuTest, DistanceListFromCommand)
{
	layout({ { 0, 8 * GiB } }, { { 0, 8 * GiB, 0 } });
	// The list is read row by row: (0,0)=10, (0,1)=30, (1,0)=40, (1,1)=10. Each number counts only
	// with the comma behind it, hence the trailing one.
	emulate("2:10,30,40,10,");
	EXPECT_EQ(__node_distance(0, 1), 30);
	EXPECT_EQ(__node_distance(1, 0), 40);
	EXPECT_EQ(__node_distance(1, 1), 10);

	/* The last number without its comma is not used: the default applies. */
	numa_reset_distance();
	// The first run replaced the global table with emulated nodes, so the physical layout is
	// registered again before the second.
	layout({ { 0, 8 * GiB } }, { { 0, 8 * GiB, 0 } });
	emulate("2:10,30,40");
	EXPECT_EQ(__node_distance(0, 1), 30);
	EXPECT_EQ(__node_distance(1, 0), 10); /* both on physical node 0, no table: local */
}

TEST_F(NumaEmuTest, WithoutCommandIdentityAndTableKept)
{
	layout({ { 0, 8 * GiB } }, { { 0, 4 * GiB, 0 }, { 4 * GiB, 8 * GiB, 1 } });
	// SetUp passed a null command, so the blocks must come through untouched and each id must map
	// to itself, which lets later lookups use emu_nid_to_phys without asking whether emulation
	// ran.
	numa_emulation(&numa_meminfo, numa_distance_cnt);
	EXPECT_EQ(blocks(numa_meminfo), (std::vector<Blk>{ { 0, 4 * GiB, 0 }, { 4 * GiB, 8 * GiB, 1 } }));
	EXPECT_EQ(emu_map(3), (std::vector<int>{ 0, 1, 2 }));
}

} // namespace (emulation)
