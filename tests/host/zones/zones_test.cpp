/*
 * Zone sizing with holes, the movable zone, zonelist order, page
 * descriptors and contiguity, and the boot options that shape them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "zones_env.h"

#include "host_prefix.h"
#include <varno/mmzone.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/memblock.h>
#include <varno/mminit.h>
#include <varno/sparse.h>
#include <varno/init.h>
#include <varno/errno.h>
#include "host_unprefix.h"
#include "common/physmem_host.h"

// The environment defines this variable and reset() returns it to ZONE_DMA. It is declared here so
// that a test can check how far building the zonelists raises it. The C linkage has to match the
// definition.
extern "C" enum zone_type policy_zone;

namespace {

constexpr unsigned long GiB = 1UL << 30;
constexpr unsigned long MiB = 1UL << 20;
// 4 GiB in 4 KiB pages, where DMA32 ends and Normal begins. The layouts also use the number
// 0x100000, but as a byte address, where it means 1 MiB.
constexpr unsigned long PFN_4G = 0x100000;

// One block of boot memory. base and size are in bytes, while init_zones() and the zone fields
// count pages, hence the shifts by 12 in the tests.
struct Range {
	unsigned long base, size;
	int nid;
};

// Fixture whose tests depend on a fixed order: online_node() creates the node record that zone()
// and zonelist() read, layout() registers the memory, init_zones() sizes the zones from it, and
// build_all_zonelists() then links them. Boot options go in before the step that reads them. The
// reset on both sides of a test matters because the code under test keeps its state in globals.
class Zones : public ::testing::Test {
protected:
	void SetUp() override { zhost::reset(); }
	void TearDown() override { zhost::reset(); }

	// Returns void because ASSERT_EQ requires it. A refused range ends this helper and marks the
	// test as failed, but the calling test still runs on.
	static void layout(const std::vector<Range> &ranges)
	{
		for (const Range &r : ranges)
			ASSERT_EQ(memblock_add_node(r.base, r.size, r.nid), 0);
	}

	/* x86 limits for memory ending at end_pfn. */
	static void init_zones(unsigned long end_pfn)
	{
		// Each entry is the pfn at which that zone type ends, clamped to the end of memory. With
		// end_pfn 0x4000 (64 MiB) the first three become 0x1000, 0x4000, 0x4000, so DMA32 gets the
		// rest and Normal is empty. The zeros give Movable and Device no range of their own.
		unsigned long max_zone_pfn[MAX_NR_ZONES] = {
			std::min(0x1000UL, end_pfn), std::min(PFN_4G, end_pfn), end_pfn, 0, 0 };
		free_area_init_nodes(max_zone_pfn);
	}

	static struct zone *zone(int nid, int type) { return &NODE_DATA(nid)->node_zones[type]; }

	// Compares whole lines, so leading, doubled and trailing spaces in the expected text count.
	static bool logged(const std::string &text)
	{
		for (const std::string &l : zhost::log_texts())
			if (l == text)
				return true;
		return false;
	}

	/* "n:Zone" for each entry of a zonelist. */
	static std::vector<std::string> zonelist(int nid, int which)
	{
		std::vector<std::string> out;
		// The list has no length field to go by: an entry with a null zone ends it. The index
		// stored beside each zone pointer must agree with the zone itself, which is checked on the
		// way.
		for (struct zoneref *z = NODE_DATA(nid)->node_zonelists[which]._zonerefs; z->zone; z++) {
			out.push_back(std::to_string(z->zone->node) + ":" + z->zone->name);
			EXPECT_EQ(z->zone_idx, zone_idx(z->zone));
		}
		return out;
	}
};

/* ------------------------------------------------------------ sizing */

TEST_F(Zones, SpansPresentAndManagedWithHoles)
{
	zhost::online_node(0);
	// Pages per block: 0x9e000 bytes are 158, 1 MiB to 3 GiB is 786176, and the GiB above 4 GiB is
	// 262144. Together they make the 1048478 total expected below. The holes are 0x9f000 to 1 MiB
	// and 3 to 4 GiB.
	layout({ { 0x1000, 0x9e000, 0 }, { 0x100000, 3 * GiB - 0x100000, 0 }, { 4 * GiB, 1 * GiB, 0 } });
	init_zones(0x140000);

	const std::vector<std::string> want = {
		"Zone ranges:",
		"  DMA      [mem 0x0000000000001000-0x0000000000ffffff]",
		"  DMA32    [mem 0x0000000001000000-0x00000000ffffffff]",
		"  Normal   [mem 0x0000000100000000-0x000000013fffffff]",
		"  Device   empty",
		"Movable zone start for each node",
		"Early memory node ranges",
		"  node   0: [mem 0x0000000000001000-0x000000000009efff]",
		"  node   0: [mem 0x0000000000100000-0x00000000bfffffff]",
		"  node   0: [mem 0x0000000100000000-0x000000013fffffff]",
		"Initmem setup node 0 [mem 0x0000000000001000-0x000000013fffffff]",
		"On node 0 totalpages: 1048478",
	};
	std::vector<std::string> got = zhost::log_texts();
	// Must be an ASSERT: the next line forms an iterator want.size() entries into got. Only this
	// leading part is compared, since lines about the single zones follow it.
	ASSERT_GE(got.size(), want.size());
	EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + want.size()), want);

	// Spanned counts holes, present leaves them out, and managed also takes off the pages that
	// hold the descriptors. For DMA that is 4095 spanned, 158 + 3840 = 3998 present and 3934
	// managed.
	struct {
		int type;
		unsigned long start, spanned, present, managed;
	} const cases[] = {
		/* DMA: 4095 descriptors need 64 pages. */
		{ ZONE_DMA, 1, 4095, 158 + 3840, 158 + 3840 - 64 },
		/* DMA32: the 1 GiB hole is over a sixteenth: only present pages pay for descriptors. */
		{ ZONE_DMA32, 0x1000, PFN_4G - 0x1000, 0xc0000 - 0x1000, 0xc0000 - 0x1000 - 12224 },
		{ ZONE_NORMAL, PFN_4G, 0x40000, 0x40000, 0x40000 - 4096 },
		{ ZONE_MOVABLE, 0, 0, 0, 0 },
		{ ZONE_DEVICE, 0, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(zone_names[c.type]);
		EXPECT_EQ(zone(0, c.type)->zone_start_pfn, c.start);
		EXPECT_EQ(zone(0, c.type)->spanned_pages, c.spanned);
		EXPECT_EQ(zone(0, c.type)->present_pages, c.present);
		EXPECT_EQ(zone(0, c.type)->managed_pages, c.managed);
		EXPECT_EQ(zone(0, c.type)->initialized, c.spanned ? 1 : 0);
	}
	// The node span runs from pfn 1 to 0x140000 with the holes included, whereas the present count
	// next to it leaves them out.
	EXPECT_EQ(NODE_DATA(0)->node_spanned_pages, 0x140000UL - 1);
	EXPECT_EQ(NODE_DATA(0)->node_present_pages, 1048478UL);
	EXPECT_EQ(NODE_DATA(0)->nr_zones, ZONE_NORMAL + 1);
	EXPECT_TRUE(logged("  DMA32 zone: 12224 pages used for memmap"));
	EXPECT_TRUE(node_state(0, N_MEMORY));
}

TEST_F(Zones, DmaReserveComesOffTheDmaZone)
{
	zhost::online_node(0);
	layout({ { 0x1000, 64 * MiB - 0x1000, 0 } });
	// Has to come before init_zones(), which takes the reserve off while it sizes the DMA zone:
	// 4095 pages less 64 for descriptors less 100 leaves 3931.
	set_dma_reserve(100);
	init_zones(64 * MiB >> 12);
	EXPECT_EQ(zone(0, ZONE_DMA)->managed_pages, 4095UL - 64 - 100);
	EXPECT_TRUE(logged("  DMA zone: 100 pages reserved"));
}

TEST_F(Zones, TwoNodesSplitTheZoneRangesAtTheirBoundary)
{
	zhost::online_node(0);
	zhost::online_node(1);
	// The nodes meet at 2 GiB, pfn 0x80000, inside DMA32. Each node therefore gets its own part of
	// that zone, and node 1 alone reaches into Normal.
	layout({ { 0x100000, 2 * GiB - 0x100000, 0 }, { 2 * GiB, 2 * GiB, 0 + 1 }, { 4 * GiB, 2 * GiB, 1 } });
	init_zones(0x180000);

	EXPECT_EQ(zone(0, ZONE_DMA32)->spanned_pages, 0x80000UL - 0x1000);
	EXPECT_EQ(zone(0, ZONE_NORMAL)->spanned_pages, 0UL);
	EXPECT_EQ(zone(1, ZONE_DMA)->spanned_pages, 0UL);
	EXPECT_EQ(zone(1, ZONE_DMA32)->zone_start_pfn, 0x80000UL);
	EXPECT_EQ(zone(1, ZONE_DMA32)->spanned_pages, 0x80000UL);
	EXPECT_EQ(zone(1, ZONE_NORMAL)->present_pages, 0x80000UL);
	EXPECT_TRUE(logged("Initmem setup node 1 [mem 0x0000000080000000-0x000000017fffffff]"));
	EXPECT_TRUE(logged("On node 1 totalpages: 1048576"));
}

TEST_F(Zones, NodeWithoutMemoryIsEmpty)
{
	zhost::online_node(0);
	// Node 1 is online but gets no range in the layout. It is still set up, with an empty span
	// printed as 0 to 0, and stays out of the N_MEMORY mask.
	zhost::online_node(1);
	layout({ { 0x100000, 256 * MiB, 0 } });
	init_zones((0x100000 + 256 * MiB) >> 12);
	EXPECT_TRUE(logged("Could not find start_pfn for node 1"));
	EXPECT_TRUE(logged("Initmem setup node 1 [mem 0x0000000000000000-0x0000000000000000]"));
	EXPECT_EQ(NODE_DATA(1)->node_present_pages, 0UL);
	EXPECT_FALSE(node_state(1, N_MEMORY));
}

/* --------------------------------------------------------- movable zone */

struct MovableCase {
	// Also becomes the suffix of the generated test name, so it has to be unique and made of
	// letters, digits and underscores.
	const char *name;
	const char *kernelcore;
	const char *movablecore;
	unsigned long movable_start; /* 0: no movable zone */
};

// Found by GoogleTest through the argument's namespace; failures then show the case name in place
// of the raw bytes of the struct.
void PrintTo(const MovableCase &c, std::ostream *os) { *os << c.name; }

class MovableZone : public Zones, public ::testing::WithParamInterface<MovableCase> {};

/* One node, 4 GiB of memory at 4 GiB: every page is Normal and movable-eligible. */
TEST_P(MovableZone, KernelShareThenMovableRoundedTo1024Pages)
{
	const MovableCase &c = GetParam();
	char buf[32];

	zhost::online_node(0);
	layout({ { 4 * GiB, 4 * GiB, 0 } });
	if (c.kernelcore) {
		// The parsers take a writable char pointer, so the literal is copied first. Parsing must
		// precede init_zones(), where the requested sizes are turned into a movable start.
		snprintf(buf, sizeof(buf), "%s", c.kernelcore);
		ASSERT_EQ(cmdline_parse_kernelcore(buf), 0);
	}
	if (c.movablecore) {
		snprintf(buf, sizeof(buf), "%s", c.movablecore);
		ASSERT_EQ(cmdline_parse_movablecore(buf), 0);
	}
	init_zones(0x200000);

	EXPECT_EQ(zone_movable_pfn[0], c.movable_start);
	if (!c.movable_start) {
		EXPECT_EQ(zone(0, ZONE_MOVABLE)->spanned_pages, 0UL);
		EXPECT_EQ(zone(0, ZONE_NORMAL)->spanned_pages, 0x100000UL);
		return;
	}
	EXPECT_EQ(zone(0, ZONE_NORMAL)->zone_start_pfn, PFN_4G);
	EXPECT_EQ(zone(0, ZONE_NORMAL)->spanned_pages, c.movable_start - PFN_4G);
	EXPECT_EQ(zone(0, ZONE_MOVABLE)->zone_start_pfn, c.movable_start);
	EXPECT_EQ(zone(0, ZONE_MOVABLE)->spanned_pages, 0x200000 - c.movable_start);
	EXPECT_EQ(zone(0, ZONE_MOVABLE)->present_pages, 0x200000 - c.movable_start);
	// The width of 18 covers "0x" and 16 digits: 0x1c0000 pages print as 0x00000001c0000000.
	snprintf(buf, sizeof(buf), "  Node 0: %#018lx", c.movable_start << 12);
	EXPECT_TRUE(logged(buf));
}

// Memory starts at pfn 0x100000, so a 3G kernel share (0xc0000 pages) puts the movable start at
// 0x1c0000. 3145732K is one page more, 0x1c0001, which rounds up to 0x1c0400. Given both options,
// movablecore=1G implies a 3G kernel share, and the explicit 3584M (0xe0000 pages) is larger and
// wins. A movablecore above all memory leaves a kernel share of zero, which yields no movable zone
// either.
INSTANTIATE_TEST_SUITE_P(
	Cases, MovableZone,
	::testing::Values(
		MovableCase{ "none", nullptr, nullptr, 0 },
		MovableCase{ "kernelcore_all_memory", "4G", nullptr, 0 },
		MovableCase{ "kernelcore_above_memory", "8G", nullptr, 0 },
		MovableCase{ "kernelcore_3G", "3G", nullptr, 0x1c0000 },
		MovableCase{ "kernelcore_rounded_up", "3145732K", nullptr, 0x1c0400 },
		MovableCase{ "movablecore_1G", nullptr, "1G", 0x1c0000 },
		MovableCase{ "larger_of_the_two_kernel_shares", "3584M", "1G", 0x1e0000 },
		MovableCase{ "movablecore_above_memory", nullptr, "16G", 0 }),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Zones, KernelcoreIsSpreadEvenlyOverNodes)
{
	zhost::online_node(0);
	zhost::online_node(1);
	// 2G is 0x80000 pages, so each node keeps 0x40000 for the kernel. Node 0 starts at 0x100000
	// and node 1 at 0x180000, which gives the movable starts 0x140000 and 0x1c0000.
	layout({ { 4 * GiB, 2 * GiB, 0 }, { 6 * GiB, 2 * GiB, 1 } });
	char buf[] = "2G";
	ASSERT_EQ(cmdline_parse_kernelcore(buf), 0);
	init_zones(0x200000);
	EXPECT_EQ(zone_movable_pfn[0], 0x140000UL);
	EXPECT_EQ(zone_movable_pfn[1], 0x1c0000UL);
	EXPECT_EQ(zone(1, ZONE_NORMAL)->spanned_pages, 0x40000UL);
	EXPECT_EQ(zone(1, ZONE_MOVABLE)->spanned_pages, 0x40000UL);
}

TEST_F(Zones, KernelMemoryBelowTheMovableSourceCountsAsKernelShare)
{
	/* 1 GiB of DMA32 memory counts towards kernelcore before Normal is touched. */
	zhost::online_node(0);
	layout({ { 0x100000, 1 * GiB, 0 }, { 4 * GiB, 2 * GiB, 0 } });
	// 0x60000 pages. If the memory below 4 GiB were not counted, the movable start would come out
	// at 0x160000 and not at 0x120000.
	char buf[] = "1536M";
	ASSERT_EQ(cmdline_parse_kernelcore(buf), 0);
	init_zones(0x180000);
	/* 0x40000 pages below 4 GiB, 0x20000 more from Normal. */
	EXPECT_EQ(zone_movable_pfn[0], 0x120000UL);
}

TEST_F(Zones, MirroredKernelcoreMovesUnmirroredHighMemory)
{
	zhost::online_node(0);
	layout({ { 0x100000, 1 * GiB, 0 }, { 4 * GiB, 2 * GiB, 0 } });
	// The mark applies to memory already registered, so it follows layout(). It covers 4 to 5 GiB;
	// the GiB above that becomes movable, from pfn 0x140000.
	ASSERT_EQ(memblock_mark_mirror(4 * GiB, 1 * GiB), 0);
	char buf[] = "mirror";
	ASSERT_EQ(cmdline_parse_kernelcore(buf), 0);
	init_zones(0x180000);

	EXPECT_EQ(zone_movable_pfn[0], 0x140000UL);
	// Raised by the unmirrored GiB below 4 GiB, which stays kernel memory although it is not
	// mirrored.
	EXPECT_TRUE(logged("This configuration results in unmirrored kernel memory."));
	/* Normal keeps its span but its unmirrored memory is absent from it. */
	EXPECT_EQ(zone(0, ZONE_NORMAL)->spanned_pages, 0x80000UL);
	EXPECT_EQ(zone(0, ZONE_NORMAL)->present_pages, 0x40000UL);
	// The two spans overlap here: Movable covers 0x140000 to 0x180000, which also lies inside
	// Normal's span. Only the present counts tell whose pages they are.
	EXPECT_EQ(zone(0, ZONE_MOVABLE)->spanned_pages, 0x40000UL);
	EXPECT_EQ(zone(0, ZONE_MOVABLE)->present_pages, 0x40000UL);
}

TEST_F(Zones, MovableStartRoundedPastTheNodeEndLeavesNoPhantomPages)
{
	/* Memory ends 5 pages short of a 1024-page boundary: the movable start rounds past it. */
	zhost::online_node(0);
	const unsigned long end_pfn = 0x200000 - 5;
	layout({ { 4 * GiB, (end_pfn << 12) - 4 * GiB, 0 } });
	char buf[32];
	// Asks for all but the last 3 pages. The start would be 0x1ffff8, inside the node, but rounds
	// up to 0x200000, 5 pages past the end at 0x1ffffb. The page counts are unsigned, so end minus
	// start would wrap to a huge number unless the start is limited to the node's end.
	snprintf(buf, sizeof(buf), "%luK", (end_pfn - 0x100000 - 3) * 4);
	ASSERT_EQ(cmdline_parse_kernelcore(buf), 0);
	init_zones(end_pfn);
	EXPECT_EQ(zone_movable_pfn[0], 0x200000UL);
	EXPECT_EQ(zone(0, ZONE_MOVABLE)->spanned_pages, 0UL);
	EXPECT_EQ(zone(0, ZONE_MOVABLE)->present_pages, 0UL);
	EXPECT_EQ(zone(0, ZONE_NORMAL)->present_pages, end_pfn - 0x100000);
}

/* ------------------------------------------------------------ options */

TEST_F(Zones, BootOptions)
{
	struct {
		const char *name;
		int (*fn)(char *);
		const char *arg;
		int ret;
	} const cases[] = {
		{ "kernelcore_no_value", cmdline_parse_kernelcore, nullptr, -EINVAL },
		{ "movablecore_no_value", cmdline_parse_movablecore, nullptr, -EINVAL },
		{ "order_node", setup_numa_zonelist_order, "Node", 0 },
		{ "order_zone_lowercase", setup_numa_zonelist_order, "zone", 0 },
		{ "order_invalid", setup_numa_zonelist_order, "x", -EINVAL },
	};
	// The cases share state, with no reset in between, and their order matters: the invalid text
	// comes last so that the checks below can show that "zone" survived it.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		char buf[16] = "";
		if (c.arg)
			snprintf(buf, sizeof(buf), "%s", c.arg);
		// A null argument stands for an option given without a value; buf cannot express that,
		// since it would arrive as an empty string.
		EXPECT_EQ(c.fn(c.arg ? buf : nullptr), c.ret);
	}
	/* The last valid order text is kept; the invalid one is reported and ignored. */
	EXPECT_STREQ(numa_zonelist_order, "zone");
	EXPECT_EQ(user_zonelist_order, ZONELIST_ORDER_ZONE);
	EXPECT_TRUE(logged("Ignoring invalid numa_zonelist_order value:  x"));

	char mirror[] = "mirror";
	EXPECT_EQ(cmdline_parse_kernelcore(mirror), 0);
	EXPECT_TRUE(mirrored_kernelcore);
	char size[] = "512M";
	EXPECT_EQ(cmdline_parse_movablecore(size), 0);
	// 512 MiB in 4 KiB pages.
	EXPECT_EQ(required_movablecore, 131072UL);
}

/* ------------------------------------------------------------ zonelists */

TEST_F(Zones, ZonelistsInNodeAndZoneOrder)
{
	zhost::online_node(0);
	zhost::online_node(1);
	// Node 0 ends just above 2 GiB and so has DMA and DMA32 only, while node 1 has Normal only.
	// The two orders therefore give visibly different lists for node 0.
	layout({ { 0x100000, 2 * GiB, 0 }, { 4 * GiB, 2 * GiB, 1 } });
	init_zones(0x180000);

	build_all_zonelists(nullptr, nullptr);
	EXPECT_EQ(zonelist(0, ZONELIST_FALLBACK),
		  (std::vector<std::string>{ "0:DMA32", "0:DMA", "1:Normal" }));
	EXPECT_EQ(zonelist(1, ZONELIST_FALLBACK),
		  (std::vector<std::string>{ "1:Normal", "0:DMA32", "0:DMA" }));
	/* A node entirely below 4 GiB: DMA32 before DMA, nothing else. */
	EXPECT_EQ(zonelist(0, ZONELIST_NOFALLBACK), (std::vector<std::string>{ "0:DMA32", "0:DMA" }));
	EXPECT_EQ(zonelist(1, ZONELIST_NOFALLBACK), (std::vector<std::string>{ "1:Normal" }));
	// reset() left this at ZONE_DMA; Normal is the highest zone populated in this layout.
	EXPECT_EQ(policy_zone, ZONE_NORMAL);

	unsigned long total = 0;
	for (int n = 0; n < 2; n++)
		for (int z = 0; z < MAX_NR_ZONES; z++)
			total += zone(n, z)->managed_pages;
	EXPECT_EQ(vm_total_pages, total);
	EXPECT_TRUE(logged("Built 2 zonelists in Node order, mobility grouping on.  Total pages: " +
			   std::to_string(total)));
	EXPECT_TRUE(logged("Policy zone: Normal"));

	// Node order exhausts the local node before going to another one. Zone order goes by zone type
	// first, so node 1's Normal comes ahead of node 0's own DMA32. The option alone changes no
	// list; the build after it does.
	char order[] = "Zone";
	ASSERT_EQ(setup_numa_zonelist_order(order), 0);
	build_all_zonelists(nullptr, nullptr);
	EXPECT_EQ(zonelist(0, ZONELIST_FALLBACK),
		  (std::vector<std::string>{ "1:Normal", "0:DMA32", "0:DMA" }));
	EXPECT_TRUE(logged("Built 2 zonelists in Zone order, mobility grouping on.  Total pages: " +
			   std::to_string(total)));
}

TEST_F(Zones, OrderSettingWritesRebuildAndBadTextIsRefused)
{
	zhost::online_node(0);
	zhost::online_node(1);
	layout({ { 0x100000, 2 * GiB, 0 }, { 4 * GiB, 2 * GiB, 1 } });
	init_zones(0x180000);
	char node[] = "node";
	ASSERT_EQ(setup_numa_zonelist_order(node), 0);
	build_all_zonelists(nullptr, nullptr);

	// Passes the text without its terminating zero, as a write from position 0. The table can be
	// null because the environment's proc_dostring() works on numa_zonelist_order directly.
	auto write = [](const char *text) {
		char buf[32];
		snprintf(buf, sizeof(buf), "%s", text);
		size_t len = strlen(buf);
		loff_t pos = 0;
		return numa_zonelist_order_handler(nullptr, 1, buf, &len, &pos);
	};
	auto read = [] {
		char buf[32] = "";
		size_t len = sizeof(buf);
		loff_t pos = 0;
		EXPECT_EQ(numa_zonelist_order_handler(nullptr, 0, buf, &len, &pos), 0);
		// The handler has set len to the text plus its newline, so the string is cut by length and
		// not at a zero byte.
		return std::string(buf, len);
	};

	// The newline is dropped before the text is parsed. A successful write also rebuilds the
	// lists, which is why no build call precedes the check.
	EXPECT_EQ(write("zone\n"), 0);
	EXPECT_EQ(user_zonelist_order, ZONELIST_ORDER_ZONE);
	EXPECT_EQ(zonelist(0, ZONELIST_FALLBACK),
		  (std::vector<std::string>{ "1:Normal", "0:DMA32", "0:DMA" }));
	EXPECT_EQ(read(), "zone\n");

	// Both the order in force and its text must survive a refused write, or a read would report an
	// order that is not in use.
	EXPECT_EQ(write("x"), -EINVAL);
	EXPECT_EQ(user_zonelist_order, ZONELIST_ORDER_ZONE);
	EXPECT_EQ(read(), "zone\n");

	EXPECT_EQ(write("Node"), 0);
	EXPECT_EQ(zonelist(0, ZONELIST_FALLBACK),
		  (std::vector<std::string>{ "0:DMA32", "0:DMA", "1:Normal" }));
	// The text is kept as it was written, capital letter included.
	EXPECT_EQ(read(), "Node\n");
}

TEST_F(Zones, EqualDistanceTieBreaks)
{
	struct {
		const char *name;
		bool cpus1, cpus2;
		std::vector<int> want;
	} const cases[] = {
		{ "node_without_cpus_first", true, false, { 0, 2, 1 } },
		{ "lower_id_first", true, true, { 0, 1, 2 } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// SetUp() runs once per test, not per case, so the nodes and memory of the previous case
		// have to be cleared here.
		zhost::reset();
		zhost::online_node(0);
		zhost::online_node(1, c.cpus1);
		zhost::online_node(2, c.cpus2);
		layout({ { 0x100000, 1 * GiB, 0 }, { 4 * GiB, 1 * GiB, 1 }, { 5 * GiB, 1 * GiB, 2 } });
		init_zones(0x180000);
		build_all_zonelists(nullptr, nullptr);

		std::vector<int> order;
		// Reduces the zones to their nodes: node 0's DMA32 and DMA stand next to each other and
		// count as one entry.
		for (struct zoneref *z = NODE_DATA(0)->node_zonelists[0]._zonerefs; z->zone; z++)
			if (order.empty() || order.back() != z->zone->node)
				order.push_back(z->zone->node);
		EXPECT_EQ(order, c.want);
	}
}

/*
 * A rebuild after boot, here for a node being hot-added (its lists first),
 * starts from fresh node loads as the boot build does: the loads the last
 * build left behind reordered equally distant nodes, so the lists depended
 * on what had been built before and changed from one rebuild to the next.
 */
TEST_F(Zones, RebuildForAHotAddedNodeStartsFromFreshLoads)
{
	zhost::online_node(0, false);
	zhost::online_node(1);
	zhost::online_node(2);
	zhost::online_node(3, false);
	// Node 3 needs its record now, for free_area_init_node() and as the argument of the rebuild,
	// but must be offline so that the boot build passes it over.
	node_clear_state(3, N_ONLINE);
	layout({ { 0x100000, 1 * GiB, 0 }, { 4 * GiB, 1 * GiB, 1 }, { 5 * GiB, 1 * GiB, 2 } });
	init_zones(0x180000);
	build_all_zonelists(nullptr, nullptr);
	EXPECT_EQ(zonelist(0, ZONELIST_FALLBACK),
		  (std::vector<std::string>{ "0:DMA32", "0:DMA", "1:Normal", "2:Normal" }));

	/* The new node is laid out as memory hot-add lays it out: empty, from its start. */
	unsigned long zones_size[MAX_NR_ZONES] = {}, zholes_size[MAX_NR_ZONES] = {};
	// 6 GiB is pfn 0x180000, right behind node 2. With all sizes zero the node adds no zone, so no
	// list below names node 3, not even its own.
	free_area_init_node(3, zones_size, (6 * GiB) >> 12, zholes_size);
	const std::vector<std::string> want[4] = {
		{ "0:DMA32", "0:DMA", "1:Normal", "2:Normal" },
		/* Node 3's build gave node 0 a load, so node 2 now comes before it. */
		{ "1:Normal", "2:Normal", "0:DMA32", "0:DMA" },
		{ "2:Normal", "0:DMA32", "0:DMA", "1:Normal" },
		{ "0:DMA32", "0:DMA", "1:Normal", "2:Normal" },
	};
	// Past boot, the rebuild goes through stop_machine(), which in this environment calls the
	// function at once.
	system_state = SYSTEM_RUNNING;
	// The second round starts with the loads the first one left behind, so equal lists show that
	// those loads are not carried over.
	for (int round = 0; round < 2; round++) {
		build_all_zonelists(NODE_DATA(3), nullptr);
		for (int n = 0; n < 4; n++)
			EXPECT_EQ(zonelist(n, ZONELIST_FALLBACK), want[n]) << "round " << round << " node " << n;
	}
}

TEST_F(Zones, NearerNodesComeFirst)
{
	zhost::online_node(0);
	zhost::online_node(1);
	zhost::online_node(2);
	// Node 1 would come first on equal distance, having the lower id. Making it the farther one
	// shows that distance outranks the tie-breaks.
	zhost::set_distance(0, 1, 40);
	zhost::set_distance(0, 2, 20);
	layout({ { 0x100000, 1 * GiB, 0 }, { 4 * GiB, 1 * GiB, 1 }, { 5 * GiB, 1 * GiB, 2 } });
	init_zones(0x180000);
	build_all_zonelists(nullptr, nullptr);
	EXPECT_EQ(zonelist(0, ZONELIST_FALLBACK),
		  (std::vector<std::string>{ "0:DMA32", "0:DMA", "2:Normal", "1:Normal" }));
}

TEST_F(Zones, FewPagesTurnMobilityGroupingOff)
{
	zhost::online_node(0);
	// 8 MiB are 2048 pages, below the 2560 checked here even before the descriptors are taken off.
	layout({ { 0x100000, 8 * MiB, 0 } });
	init_zones((0x100000 + 8 * MiB) >> 12);
	build_all_zonelists(nullptr, nullptr);
	EXPECT_LT(vm_total_pages, 2560UL);
	EXPECT_EQ(page_group_by_mobility_disabled, 1);
	EXPECT_TRUE(logged("Built 1 zonelists in Node order, mobility grouping off.  Total pages: " +
			   std::to_string(vm_total_pages)));
}

TEST_F(Zones, VerifiedZonelistsAreLoggedAtLevelOne)
{
	// Has to be set after SetUp(), whose reset() puts it to 0, and before the build, which writes
	// the lines.
	mminit_loglevel = 1;
	zhost::online_node(0);
	layout({ { 0x100000, 64 * MiB, 0 } });
	init_zones((0x100000 + 64 * MiB) >> 12);
	build_all_zonelists(nullptr, nullptr);
	// A space follows each entry, so the line ends in one.
	EXPECT_TRUE(logged("mminit::zonelist general 0:DMA32 = 0:DMA32 0:DMA "));
	EXPECT_TRUE(logged("mminit::zonelist thisnode 0:DMA = 0:DMA "));
}

/* ------------------------------------------------- descriptors, contiguity */

TEST_F(Zones, MemmapInitSetsUpEveryValidPageOfTheNode)
{
	// Without this mapping section 0 has no descriptors, and the walk below would have no valid
	// page to set up.
	zhost::map_section0();
	zhost::online_node(0);
	zhost::online_node(1);
	/* Pages 0x3000.. belong to node 1: node 0's walk skips them. */
	layout({ { 0, 0x3000000, 0 }, { 0x3000000, PHYSMEM_HOST_BYTES - 0x3000000, 1 } });

	struct zone *z = zone(0, ZONE_DMA32);
	// The test calls memmap_init_zone() directly and skips free_area_init_nodes(), so the link
	// from the zone to its node is filled in by hand.
	z->zone_pgdat = NODE_DATA(0);
	// The range runs to the end of the host pages and so into node 1's memory, which lets the
	// checks below see that those pages are skipped.
	memmap_init_zone(PHYSMEM_HOST_PAGES - 0x1000, 0, ZONE_DMA32, 0x1000, MEMMAP_EARLY);

	struct page *map = physmem_host_map();
	// The first two pages and the last page of node 0, which ends at 0x3000000 bytes, pfn 0x3000.
	for (unsigned long pfn : { 0x1000UL, 0x1001UL, 0x2fffUL }) {
		SCOPED_TRACE(pfn);
		struct page *p = &map[pfn];
		EXPECT_EQ(page_zonenum(p), ZONE_DMA32);
		EXPECT_EQ(page_to_nid(p), 0);
		EXPECT_EQ(page_ref_count(p), 1);
		EXPECT_EQ(atomic_read(&p->_mapcount), -1);
		EXPECT_EQ(page_cpupid_last(p), (int)LAST_CPUPID_MASK);
		EXPECT_EQ(p->lru.next, &p->lru);
	}
	/* Not node 0's: untouched (reference count stays 0). */
	EXPECT_EQ(page_ref_count(&map[0x3000]), 0);
	/* One movable pageblock per 512 pages of node 0. */
	std::vector<std::pair<unsigned long, int>> want;
	// 0x2000 pages in steps of 512 make 16 entries, none of them for node 1.
	for (unsigned long pfn = 0x1000; pfn < 0x3000; pfn += 512)
		want.emplace_back(pfn, MIGRATE_MOVABLE);
	EXPECT_EQ(zhost::pageblock_types(), want);
	// Follows the end of the range passed in, not the last page that node 0 owns.
	EXPECT_EQ(highest_memmap_pfn, PHYSMEM_HOST_PAGES - 1);
}

TEST_F(Zones, ZoneIsContiguousOnlyWhenEveryPageblockIsValidAndItsOwn)
{
	zhost::map_section0();
	zhost::online_node(0);
	layout({ { 0, PHYSMEM_HOST_BYTES, 0 } });
	struct zone *z = zone(0, ZONE_DMA32);
	z->zone_pgdat = NODE_DATA(0);
	z->zone_start_pfn = 0x1000;
	z->spanned_pages = PHYSMEM_HOST_PAGES - 0x1000;
	memmap_init_zone(z->spanned_pages, 0, ZONE_DMA32, 0x1000, MEMMAP_EARLY);

	set_zone_contiguous(z);
	EXPECT_TRUE(z->contiguous);

	// The flag has to be down before a scan that should fail, since a true left over from the
	// previous scan would look like a contiguous zone.
	clear_zone_contiguous(z);
	EXPECT_FALSE(z->contiguous);
	/* Only a step's first and last pages are compared: a foreign last page breaks it. */
	set_page_zone(&physmem_host_map()[0x23ff], ZONE_NORMAL);
	set_zone_contiguous(z);
	EXPECT_FALSE(z->contiguous);
	// Gives the page back to its zone; the next scan then has to succeed, which shows that this
	// page alone caused the failure.
	set_page_zone(&physmem_host_map()[0x23ff], ZONE_DMA32);
	set_zone_contiguous(z);
	EXPECT_TRUE(z->contiguous);
	/* A span in a section without a memory map. */
	clear_zone_contiguous(z);
	// The first pfn of a section above section 0, which is the only one map_section0() has given a
	// memory map.
	z->zone_start_pfn = SECTION_ALIGN_UP(PHYSMEM_HOST_PAGES);
	z->spanned_pages = 512;
	set_zone_contiguous(z);
	EXPECT_FALSE(z->contiguous);
}

TEST_F(Zones, NodeMapPfnAlignment)
{
	// The result is the largest block size, in pages, that still keeps the nodes apart. For the
	// boundary at 1.5 GiB, node 1 starts at 0x60000 and node 0 ends at 0x40000. Rounded down to
	// 0x40000 the start still does not reach into node 0, while blocks of 0x80000 would hold both
	// nodes, so the answer is 0x40000. Zero means that no boundary between nodes exists.
	struct {
		const char *name;
		std::vector<Range> ranges;
		unsigned long want;
	} const cases[] = {
		{ "one_node", { { 0, 1 * GiB, 0 } }, 0 },
		{ "boundary_at_1G", { { 0, 1 * GiB, 0 }, { 1 * GiB, 1 * GiB, 1 } }, 0x40000 },
		{ "boundary_at_1_5G", { { 0, 1 * GiB, 0 }, { 1536 * MiB, 512 * MiB, 1 } }, 0x40000 },
		{ "same_node_ranges_ignored", { { 0, 1 * GiB, 0 }, { 2 * GiB, 1 * GiB, 0 } }, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Drops the ranges of the previous case, which would otherwise add boundaries to this one.
		// No node is brought online, as the result comes from the registered ranges.
		zhost::reset();
		layout(c.ranges);
		EXPECT_EQ(node_map_pfn_alignment(), c.want);
	}
}

TEST_F(Zones, EarlyPfnToNid)
{
	// Only node 0 is online. Node 1 is still found for its own pages because the lookup goes by
	// the registered ranges; the online state matters just for the hole.
	zhost::online_node(0);
	layout({ { 0, 1 * GiB, 0 }, { 2 * GiB, 1 * GiB, 1 } });
	EXPECT_EQ(early_pfn_to_nid(0x100), 0);
	EXPECT_EQ(early_pfn_to_nid(0x80000), 1);
	EXPECT_EQ(early_pfn_to_nid(0x80001), 1); /* from the cache */
	/* In a hole: the first online node. */
	EXPECT_EQ(early_pfn_to_nid(0x50000), 0);
	// 0xc0000 pages cover 3 GiB, of which 1 to 2 GiB is the hole: 0x40000 pages.
	EXPECT_EQ(absent_pages_in_range(0, 0xc0000), 0x40000UL);
}

} // namespace
