/* Range editing, isolation, flags, iterators, queries, trimming and the dump. */
#include "memblock_fixture.h"

#include <string>

namespace {

constexpr uint64_t TOP = ~0ull;

/* One edit of the memory list. */
struct Op {
	enum Kind { Add, AddNode, Remove } kind;
	uint64_t base;
	uint64_t size;
	int nid = NONODE;
};

struct EditCase {
	const char *name;
	std::vector<Op> ops;
	std::vector<Rgn> want;
	size_t warnings = 0;
};

void apply(const Op &op)
{
	int ret = 0;
	switch (op.kind) {
	case Op::Add: ret = memblock_add(op.base, op.size); break;
	case Op::AddNode: ret = memblock_add_node(op.base, op.size, op.nid); break;
	case Op::Remove: ret = memblock_remove(op.base, op.size); break;
	}
	EXPECT_EQ(ret, 0);
}

const EditCase edit_cases[] = {
	{ "add_twice_is_idempotent",
	  { { Op::Add, 0x1000, 0x2000 }, { Op::Add, 0x1000, 0x2000 } },
	  { span(0x1000, 0x3000) } },
	{ "add_fills_only_holes_and_merges",
	  { { Op::Add, 0x1000, 0x2000 }, { Op::Add, 0x1000, 0x2000 }, { Op::Add, 0, 0x4000 } },
	  { span(0, 0x4000) } },
	{ "touching_ranges_merge",
	  { { Op::Add, 0x2000, 0x1000 }, { Op::Add, 0x1000, 0x1000 }, { Op::Add, 0x3000, 0x1000 } },
	  { span(0x1000, 0x4000) } },
	{ "disjoint_ranges_stay_sorted",
	  { { Op::Add, 0x9000, 0x1000 }, { Op::Add, 0x1000, 0x1000 }, { Op::Add, 0x5000, 0x1000 } },
	  { span(0x1000, 0x2000), span(0x5000, 0x6000), span(0x9000, 0xa000) } },
	{ "bridge_joins_neighbours",
	  { { Op::Add, 0x1000, 0x1000 }, { Op::Add, 0x5000, 0x1000 }, { Op::Add, 0x1800, 0x4000 } },
	  { span(0x1000, 0x6000) } },
	{ "size_zero_changes_nothing",
	  { { Op::Add, 0x1000, 0x1000 }, { Op::Add, 0x8000, 0 } },
	  { span(0x1000, 0x2000) } },
	{ "size_capped_at_top_of_address_space",
	  { { Op::Add, TOP - 0xfff, 0x10000 } },
	  { { TOP - 0xfff, 0xfff } } },
	{ "remove_middle_splits",
	  { { Op::Add, 0x1000, 0x9000 }, { Op::Remove, 0x4000, 0x2000 } },
	  { span(0x1000, 0x4000), span(0x6000, 0xa000) } },
	{ "remove_head_and_tail",
	  { { Op::Add, 0x1000, 0x9000 }, { Op::Remove, 0, 0x2000 }, { Op::Remove, 0x9000, 0x8000 } },
	  { span(0x2000, 0x9000) } },
	{ "remove_across_several",
	  { { Op::Add, 0x1000, 0x1000 }, { Op::Add, 0x3000, 0x1000 }, { Op::Add, 0x5000, 0x2000 },
	    { Op::Remove, 0x1800, 0x4000 } },
	  { span(0x1000, 0x1800), span(0x5800, 0x7000) } },
	{ "remove_everything_leaves_placeholder",
	  { { Op::Add, 0x1000, 0x1000 }, { Op::Add, 0x3000, 0x1000 }, { Op::Remove, 0, TOP } },
	  { { 0, 0, NONODE, 0 } } },
	{ "remove_from_empty_list",
	  { { Op::Remove, 0x1000, 0x1000 } },
	  { { 0, 0, 0, 0 } } },
	{ "straddled_region_of_other_node_keeps_its_node",
	  { { Op::AddNode, 0x2000, 0x1000, 1 }, { Op::AddNode, 0x1000, 0x4000, 0 } },
	  { span(0x1000, 0x2000, 0), span(0x2000, 0x3000, 1), span(0x3000, 0x5000, 0) },
	  2 /* the counting and the inserting walk both see the hole */ },
	{ "same_node_neighbours_merge",
	  { { Op::AddNode, 0x2000, 0x1000, 3 }, { Op::AddNode, 0x1000, 0x1000, 3 } },
	  { span(0x1000, 0x3000, 3) } },
	{ "touching_ranges_of_two_nodes_stay_apart",
	  { { Op::AddNode, 0x1000, 0x1000, 0 }, { Op::AddNode, 0x2000, 0x1000, 1 } },
	  { span(0x1000, 0x2000, 0), span(0x2000, 0x3000, 1) } },
};

void PrintTo(const EditCase &c, std::ostream *os) { *os << c.name; }

class EditTest : public MemblockTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditTest, Regions)
{
	for (const Op &op : GetParam().ops)
		apply(op);
	EXPECT_EQ(regions(memblock.memory), GetParam().want);
	EXPECT_EQ(host::warnings().size(), GetParam().warnings);
}

INSTANTIATE_TEST_SUITE_P(Memblock, EditTest, ::testing::ValuesIn(edit_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(MemblockTest, ReserveAndFreeWorkOnReservedOnly)
{
	memblock_add(0x10000, 0x10000);
	EXPECT_EQ(memblock_reserve(0x12000, 0x1000), 0);
	EXPECT_EQ(memblock_reserve(0x14000, 0x2000), 0);
	EXPECT_EQ(memblock_free(0x14000, 0x1000), 0);
	EXPECT_EQ(regions(memblock.reserved),
		  (std::vector<Rgn>{ span(0x12000, 0x13000), span(0x15000, 0x16000) }));
	EXPECT_EQ(regions(memblock.memory), (std::vector<Rgn>{ span(0x10000, 0x20000) }));
	EXPECT_EQ(memblock_reserved_size(), 0x2000u);
	EXPECT_EQ(memblock_phys_mem_size(), 0x10000u);
}

/* Isolation: the index range returned and the splits left behind. */
struct IsolateCase {
	const char *name;
	std::vector<Rgn> before;
	uint64_t base, size;
	int start, end;
	std::vector<Rgn> after;
};

const IsolateCase isolate_cases[] = {
	{ "inside_one_region_splits_twice", { span(0x1000, 0x9000) }, 0x3000, 0x2000, 1, 2,
	  { span(0x1000, 0x3000), span(0x3000, 0x5000), span(0x5000, 0x9000) } },
	{ "exact_region", { span(0x1000, 0x2000), span(0x4000, 0x5000) }, 0x4000, 0x1000, 1, 2,
	  { span(0x1000, 0x2000), span(0x4000, 0x5000) } },
	{ "covers_several_cuts_both_ends",
	  { span(0x1000, 0x3000), span(0x4000, 0x5000), span(0x6000, 0x8000) }, 0x2000, 0x5000, 1, 4,
	  { span(0x1000, 0x2000), span(0x2000, 0x3000), span(0x4000, 0x5000), span(0x6000, 0x7000),
	    span(0x7000, 0x8000) } },
	{ "in_a_hole_gives_nothing", { span(0x1000, 0x2000), span(0x4000, 0x5000) }, 0x2000, 0x2000,
	  0, 0, { span(0x1000, 0x2000), span(0x4000, 0x5000) } },
	{ "size_zero", { span(0x1000, 0x2000) }, 0x1800, 0, 0, 0, { span(0x1000, 0x2000) } },
	{ "split_keeps_node_and_flags", { span(0x1000, 0x4000, 2, MEMBLOCK_MIRROR) }, 0x2000, 0x1000,
	  1, 2,
	  { span(0x1000, 0x2000, 2, MEMBLOCK_MIRROR), span(0x2000, 0x3000, 2, MEMBLOCK_MIRROR),
	    span(0x3000, 0x4000, 2, MEMBLOCK_MIRROR) } },
};

void PrintTo(const IsolateCase &c, std::ostream *os) { *os << c.name; }

class IsolateTest : public MemblockTest, public ::testing::WithParamInterface<IsolateCase> {};

TEST_P(IsolateTest, SplitsAndRange)
{
	const IsolateCase &c = GetParam();
	for (const Rgn &r : c.before)
		memblock_add_range(&memblock.memory, r.base, r.size, r.nid, r.flags);
	int start = -1, end = -1;
	EXPECT_EQ(memblock_isolate_range(&memblock.memory, c.base, c.size, &start, &end), 0);
	EXPECT_EQ(start, c.start);
	EXPECT_EQ(end, c.end);
	EXPECT_EQ(regions(memblock.memory), c.after);
}

INSTANTIATE_TEST_SUITE_P(Memblock, IsolateTest, ::testing::ValuesIn(isolate_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(MemblockTest, SetNodeSplitsThenMergesEqualNeighbours)
{
	memblock_add(0x1000, 0x8000);
	ASSERT_EQ(memblock_set_node(0x3000, 0x2000, &memblock.memory, 1), 0);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<Rgn>{ span(0x1000, 0x3000), span(0x3000, 0x5000, 1), span(0x5000, 0x9000) }));
	ASSERT_EQ(memblock_set_node(0, TOP, &memblock.memory, 1), 0);
	EXPECT_EQ(regions(memblock.memory), (std::vector<Rgn>{ span(0x1000, 0x9000, 1) }));
}

TEST_F(MemblockTest, FlagOperations)
{
	memblock_add(0x1000, 0x8000);
	EXPECT_EQ(memblock_mark_hotplug(0x2000, 0x2000), 0);
	EXPECT_EQ(memblock_mark_nomap(0x3000, 0x3000), 0);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<Rgn>{ span(0x1000, 0x2000), span(0x2000, 0x3000, NONODE, MEMBLOCK_HOTPLUG),
				     span(0x3000, 0x4000, NONODE, MEMBLOCK_HOTPLUG | MEMBLOCK_NOMAP),
				     span(0x4000, 0x6000, NONODE, MEMBLOCK_NOMAP), span(0x6000, 0x9000) }));
	EXPECT_EQ(memblock_clear_hotplug(0, TOP), 0);
	EXPECT_FALSE(system_has_some_mirror);
	EXPECT_EQ(memblock_mark_mirror(0x7000, 0x1000), 0);
	EXPECT_TRUE(system_has_some_mirror);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<Rgn>{ span(0x1000, 0x3000), span(0x3000, 0x6000, NONODE, MEMBLOCK_NOMAP),
				     span(0x6000, 0x7000), span(0x7000, 0x8000, NONODE, MEMBLOCK_MIRROR),
				     span(0x8000, 0x9000) }));
}

/* ---- iterators ---- */

struct Piece {
	uint64_t start, end;
	int nid;
	bool operator==(const Piece &o) const { return start == o.start && end == o.end && nid == o.nid; }
};

std::ostream &operator<<(std::ostream &os, const Piece &p)
{
	return os << std::hex << "[0x" << p.start << "-0x" << p.end << std::dec << ") n" << p.nid;
}

std::vector<Piece> walk(bool rev, memblock_type *a, memblock_type *b, int nid, unsigned long flags)
{
	std::vector<Piece> v;
	u64 i;
	phys_addr_t s, e;
	int n;
	if (rev) {
		for_each_mem_range_rev(i, a, b, nid, flags, &s, &e, &n)
			v.push_back({ s, e, n });
	} else {
		for_each_mem_range(i, a, b, nid, flags, &s, &e, &n)
			v.push_back({ s, e, n });
	}
	return v;
}

class IterTest : public MemblockTest {
protected:
	void SetUp() override
	{
		MemblockTest::SetUp();
		memblock_add_node(0x1000, 0x7000, 0);  /* [0x1000, 0x8000) node 0 */
		memblock_add_node(0x8000, 0x8000, 1);  /* [0x8000, 0x10000) node 1 */
		memblock_add_node(0x20000, 0x1000, 1); /* [0x20000, 0x21000) node 1 */
		memblock_reserve(0x2000, 0x1000);
		memblock_reserve(0x7000, 0x2000); /* straddles the node boundary */
		memblock_reserve(0x20000, 0x1000); /* all of the last region */
	}
};

TEST_F(IterTest, FreeRangesBothDirections)
{
	std::vector<Piece> want = { { 0x1000, 0x2000, 0 }, { 0x3000, 0x7000, 0 }, { 0x9000, 0x10000, 1 } };
	EXPECT_EQ(walk(false, &memblock.memory, &memblock.reserved, NUMA_NO_NODE, 0), want);
	std::vector<Piece> rev(want.rbegin(), want.rend());
	EXPECT_EQ(walk(true, &memblock.memory, &memblock.reserved, NUMA_NO_NODE, 0), rev);
}

TEST_F(IterTest, NodeFilterAndWholeRegions)
{
	EXPECT_EQ(walk(false, &memblock.memory, &memblock.reserved, 1, 0),
		  (std::vector<Piece>{ { 0x9000, 0x10000, 1 } }));
	EXPECT_EQ(walk(true, &memblock.memory, nullptr, 1, 0),
		  (std::vector<Piece>{ { 0x20000, 0x21000, 1 }, { 0x8000, 0x10000, 1 } }));
	EXPECT_TRUE(host::warnings().empty());
}

TEST_F(IterTest, MaxNumnodesMeansAnyNodeWithOneWarning)
{
	EXPECT_EQ(walk(false, &memblock.memory, nullptr, MAX_NUMNODES, 0).size(), 3u);
	walk(false, &memblock.memory, nullptr, MAX_NUMNODES, 0);
	EXPECT_EQ(host::warnings(),
		  (std::vector<std::string>{ "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n" }));
}

TEST_F(IterTest, NomapSkippedUnlessAskedMirrorRequired)
{
	memblock_mark_nomap(0x3000, 0x1000);
	memblock_mark_mirror(0x9000, 0x1000);
	EXPECT_EQ(walk(false, &memblock.memory, &memblock.reserved, NUMA_NO_NODE, 0),
		  (std::vector<Piece>{ { 0x1000, 0x2000, 0 }, { 0x4000, 0x7000, 0 }, { 0x9000, 0xa000, 1 },
				       { 0xa000, 0x10000, 1 } }));
	EXPECT_EQ(walk(false, &memblock.memory, &memblock.reserved, NUMA_NO_NODE, MEMBLOCK_NOMAP).size(), 5u);
	EXPECT_EQ(walk(true, &memblock.memory, &memblock.reserved, NUMA_NO_NODE, MEMBLOCK_MIRROR),
		  (std::vector<Piece>{ { 0x9000, 0xa000, 1 } }));
}

TEST_F(MemblockTest, PfnRangesSkipRegionsWithoutAWholePage)
{
	memblock_add_node(0x1800, 0x1000, 0);  /* no whole page */
	memblock_add_node(0x4000, 0x800, 0);   /* half a page */
	memblock_add_node(0x8800, 0x3000, 1);  /* pages 9 and 10 */
	memblock_add_node(0x10000, 0x2000, 2); /* pages 16, 17 */
	std::vector<Piece> got;
	int i;
	unsigned long s, e;
	int n;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, &n)
		got.push_back({ s, e, n });
	EXPECT_EQ(got, (std::vector<Piece>{ { 9, 11, 1 }, { 16, 18, 2 } }));
	got.clear();
	for_each_mem_pfn_range(i, 2, &s, &e, nullptr)
		got.push_back({ s, e, 2 });
	EXPECT_EQ(got, (std::vector<Piece>{ { 16, 18, 2 } }));
}

TEST_F(MemblockTest, ReservedRegionIteratorGivesLastByte)
{
	memblock_reserve(0x1000, 0x1000);
	memblock_reserve(0x5000, 0x3000);
	std::vector<Piece> got;
	u64 i;
	phys_addr_t s, e;
	for_each_reserved_mem_region(i, &s, &e)
		got.push_back({ s, e, 0 });
	EXPECT_EQ(got, (std::vector<Piece>{ { 0x1000, 0x1fff, 0 }, { 0x5000, 0x7fff, 0 } }));
}

/* ---- queries ---- */

TEST_F(MemblockTest, PointAndRangeQueries)
{
	memblock_add_node(0x1000, 0x3000, 0);
	memblock_add_node(0x10000, 0x10000, 1);
	memblock_mark_nomap(0x18000, 0x1000);
	memblock_reserve(0x2000, 0x1000);

	EXPECT_EQ(memblock_start_of_DRAM(), 0x1000u);
	EXPECT_EQ(memblock_end_of_DRAM(), 0x20000u);
	struct { uint64_t addr; bool mem, map, rsv; } points[] = {
		{ 0x0fff, false, false, false }, { 0x1000, true, true, false }, { 0x2fff, true, true, true },
		{ 0x4000, false, false, false }, { 0x18000, true, false, false }, { 0x1ffff, true, true, false },
		{ 0x20000, false, false, false },
	};
	for (const auto &p : points) {
		SCOPED_TRACE(p.addr);
		EXPECT_EQ(memblock_is_memory(p.addr), p.mem);
		EXPECT_EQ(memblock_is_map_memory(p.addr), p.map);
		EXPECT_EQ(memblock_is_reserved(p.addr), p.rsv);
	}
	EXPECT_TRUE(memblock_is_region_memory(0x1000, 0x3000));
	EXPECT_FALSE(memblock_is_region_memory(0x1000, 0x3001));
	EXPECT_FALSE(memblock_is_region_memory(0x3000, 0xe000)); /* spans a hole */
	EXPECT_TRUE(memblock_is_region_reserved(0x1000, 0x1001));
	EXPECT_FALSE(memblock_is_region_reserved(0x1000, 0x1000));
	EXPECT_FALSE(memblock_is_region_reserved(0x3000, TOP)); /* capped, no wrap */

	unsigned long s = 0, e = 0;
	EXPECT_EQ(memblock_search_pfn_nid(0x11, &s, &e), 1);
	EXPECT_EQ(s, 0x10u);
	EXPECT_EQ(e, 0x18u); /* the nomap mark split the region */
	EXPECT_EQ(memblock_search_pfn_nid(0x5, &s, &e), -1);
}

TEST_F(MemblockTest, EmptyListMatchesNothing)
{
	EXPECT_FALSE(memblock_is_memory(0));
	EXPECT_FALSE(memblock_is_reserved(0));
	EXPECT_FALSE(memblock_overlaps_region(&memblock.memory, 0, TOP));
}

TEST_F(MemblockTest, MemSizeCountsWholePagesBelowLimit)
{
	memblock_add(0x1800, 0x2000); /* whole page 2 only (0x2000-0x3000) */
	memblock_add(0x3900, 0x100);  /* no whole page: must not count negative */
	memblock_add(0x10000, 0x10000);
	EXPECT_EQ(memblock_mem_size(~0ul), 0x11000u);
	EXPECT_EQ(memblock_mem_size(0x18), 0x9000u);
	EXPECT_EQ(memblock_mem_size(0), 0u);
}

TEST_F(MemblockTest, ReservedMemoryWithin)
{
	memblock_reserve(0x1000, 0x1000);
	memblock_reserve(0x4000, 0x2000);
	memblock_reserve(0x9000, 0x1000);
	EXPECT_EQ(memblock_reserved_memory_within(0x4800, 0x5000), 0x2000u);
	/* A region ending exactly at start_addr still counts; one starting at end_addr too. */
	EXPECT_EQ(memblock_reserved_memory_within(0x2000, 0x9000), 0x4000u);
	EXPECT_EQ(memblock_reserved_memory_within(0x2001, 0x3fff), 0u);
}

/* ---- trimming and limits ---- */

TEST_F(MemblockTest, TrimRoundsInwardAndDropsVanishedRegions)
{
	memblock_add(0x1800, 0x3000);  /* -> [0x2000, 0x4000) */
	memblock_add(0x6100, 0x0e00);  /* vanishes */
	memblock_add(0x10000, 0x2000); /* unchanged */
	memblock_trim_memory(0x1000);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<Rgn>{ span(0x2000, 0x4000), span(0x10000, 0x12000) }));
	EXPECT_EQ(memblock.memory.total_size, 0x4000u);
}

TEST_F(MemblockTest, TrimDropsARegionWhoseStartWouldWrap)
{
	memblock_add(0x1000, 0x1000);
	memblock_add(TOP - 0xffe, 0xfff); /* its first page boundary is past the top */
	memblock_trim_memory(0x1000);
	EXPECT_EQ(regions(memblock.memory), (std::vector<Rgn>{ span(0x1000, 0x2000) }));
	EXPECT_EQ(memblock.memory.total_size, 0x1000u);
}

struct LimitCase {
	const char *name;
	uint64_t limit;
	bool keep_nomap;
	std::vector<Rgn> memory;
	std::vector<Rgn> reserved;
};

const LimitCase limit_cases[] = {
	{ "zero_changes_nothing", 0, false,
	  { span(0x1000, 0x5000), span(0x8000, 0xc000, NONODE, MEMBLOCK_NOMAP), span(0x10000, 0x14000) },
	  { span(0x2000, 0x3000), span(0x11000, 0x12000), span(0x20000, 0x21000) } },
	{ "at_total_changes_nothing", 0xc000, false,
	  { span(0x1000, 0x5000), span(0x8000, 0xc000, NONODE, MEMBLOCK_NOMAP), span(0x10000, 0x14000) },
	  { span(0x2000, 0x3000), span(0x11000, 0x12000), span(0x20000, 0x21000) } },
	{ "cuts_inside_third_region", 0x9000, false,
	  { span(0x1000, 0x5000), span(0x8000, 0xc000, NONODE, MEMBLOCK_NOMAP), span(0x10000, 0x11000) },
	  { span(0x2000, 0x3000) } },
	{ "cuts_inside_first_region", 0x2000, false,
	  { span(0x1000, 0x3000) },
	  { span(0x2000, 0x3000) } },
	{ "remove_map_keeps_nomap_above", 0x2000, true,
	  { span(0x1000, 0x3000), span(0x8000, 0xc000, NONODE, MEMBLOCK_NOMAP) },
	  { span(0x2000, 0x3000) } },
	{ "remove_map_leaves_cut_nomap_region_whole", 0x6000, true,
	  { span(0x1000, 0x5000), span(0x8000, 0xc000, NONODE, MEMBLOCK_NOMAP) },
	  { span(0x2000, 0x3000) } },
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class LimitTest : public MemblockTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, Truncates)
{
	memblock_add(0x1000, 0x4000);
	memblock_add(0x8000, 0x4000);
	memblock_mark_nomap(0x8000, 0x4000);
	memblock_add(0x10000, 0x4000);
	memblock_reserve(0x2000, 0x1000);
	memblock_reserve(0x11000, 0x1000);
	memblock_reserve(0x20000, 0x1000);
	if (GetParam().keep_nomap)
		memblock_mem_limit_remove_map(GetParam().limit);
	else
		memblock_enforce_memory_limit(GetParam().limit);
	EXPECT_EQ(regions(memblock.memory), GetParam().memory);
	EXPECT_EQ(regions(memblock.reserved), GetParam().reserved);
}

INSTANTIATE_TEST_SUITE_P(Memblock, LimitTest, ::testing::ValuesIn(limit_cases),
			 [](const auto &info) { return std::string(info.param.name); });

/* ---- dump and debug lines ---- */

TEST_F(MemblockTest, DumpLines)
{
	memblock_add(0x1000, 0x2000);
	memblock_add_node(0x100000, 0x100000, 1);
	memblock_mark_hotplug(0x100000, 0x100000);
	memblock_reserve(0x1000, 0x1000);
	memblock_dump_all(); /* silent without memblock=debug */
	EXPECT_TRUE(host::log().lines().empty());
	__memblock_dump_all();
	std::vector<HostLogLine> want = {
		{ 6, "MEMBLOCK configuration:" },
		{ 6, " memory size = 0x102000 reserved size = 0x1000" },
		{ 6, " memory.cnt  = 0x2" },
		{ 6, " memory[0x0]\t[0x00000000001000-0x00000000002fff], 0x2000 bytes flags: 0x0" },
		{ 6, " memory[0x1]\t[0x00000000100000-0x000000001fffff], 0x100000 bytes on node 1 flags: 0x1" },
		{ 6, " reserved.cnt  = 0x1" },
		{ 6, " reserved[0x0]\t[0x00000000001000-0x00000000001fff], 0x1000 bytes flags: 0x0" },
	};
	EXPECT_EQ(host::log().lines(), want);
}

TEST_F(MemblockTest, DebugLinesOfEdits)
{
	memblock_debug = 1;
	memblock_add(0x1000, 0x2000);
	memblock_reserve(0x1000, 0x1000);
	memblock_free(0x1000, 0x1000);
	const auto &l = host::log().lines();
	ASSERT_EQ(l.size(), 3u);
	EXPECT_EQ(l[0].text.rfind("memblock_add: [0x00000000001000-0x00000000002fff] flags 0x0 0x", 0), 0u);
	EXPECT_EQ(l[1].text.rfind("memblock_reserve: [0x00000000001000-0x00000000001fff] flags 0x0 0x", 0), 0u);
	EXPECT_EQ(l[2].text.rfind("   memblock_free: [0x00000000001000-0x00000000001fff] 0x", 0), 0u);
}

} // namespace
