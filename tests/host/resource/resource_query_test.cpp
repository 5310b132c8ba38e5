/* Reading the memory tree: lookups, walks, classification, mapping checks and boot options. */
#include <gtest/gtest.h>

#include <utility>

#include "host_support.h"
#include "common/slab_host.h"

namespace {

// RAM contains both bits of BUSY, so a search for BUSY also finds RAM nodes, while a search for
// RAM passes over the ACPI tables and the device.
constexpr unsigned long RAM = IORES_F_BUSY | IORES_F_MEM | IORES_F_SYSRAM;
constexpr unsigned long BUSY = IORES_F_BUSY | IORES_F_MEM;

/*
 * A small machine in the global memory tree:
 *   [0x0000-0x0fff]  System RAM
 *   [0x1800-0x2fff]  System RAM        (starts mid-page)
 *   [0x3000-0x3fff]  reserved, busy, ACPI tables
 *   [0x4000-0x7fff]  PCI window (not busy) with a busy device [0x5000-0x50ff]
 *   [0x8100-0x81ff]  System RAM        (inside one page)
 *   [0x9000-0xbfff]  System RAM
 */
class MemTreeTest : public ::testing::Test {
protected:
	// The nodes are linked into the global tree themselves, not copied, which is why the lookups
	// below can compare addresses. The window has to be in the tree before the device is requested
	// inside it.
	void SetUp() override
	{
		host::reset_log();
		acpi.desc = IORES_DESC_ACPI_TABLES;
		for (auto *n : { &ram0, &ram1, &acpi, &window, &tiny, &ram2 })
			ASSERT_EQ(request_resource(&iomem_resource, n), 0);
		ASSERT_EQ(request_resource(&window, &dev), 0);
	}
	// The nodes die with the fixture, so they must leave the global tree here. dev needs no call
	// of its own: it hangs under window and goes with it. The strict setting is global too and one
	// test relaxes it.
	void TearDown() override
	{
		for (auto *n : { &ram0, &ram1, &acpi, &window, &tiny, &ram2 })
			release_resource(n);
		strict_iomem_checks = 1;
	}
	struct resource ram0 = make_res(0x0000, 0x0fff, "System RAM", RAM);
	struct resource ram1 = make_res(0x1800, 0x2fff, "System RAM", RAM);
	struct resource acpi = make_res(0x3000, 0x3fff, "ACPI Tables", BUSY);
	struct resource window = make_res(0x4000, 0x7fff, "PCI Bus", IORES_F_MEM);
	struct resource dev = make_res(0x5000, 0x50ff, "dev", BUSY);
	struct resource tiny = make_res(0x8100, 0x81ff, "System RAM", RAM);
	struct resource ram2 = make_res(0x9000, 0xbfff, "System RAM", RAM);
};

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Returning 0 lets the walk go on. The end is inclusive, as in the nodes.
int collect(u64 start, u64 end, void *arg)
{
	static_cast<Ranges *>(arg)->push_back({ start, end });
	return 0;
}

// Here the second number of a pair is a count of pages, not an end.
int collect_pages(unsigned long pfn, unsigned long n, void *arg)
{
	static_cast<Ranges *>(arg)->push_back({ pfn, n });
	return 0;
}

// A nonzero return stops the walk and becomes its result; 7 cannot be confused with 0 for success
// or -1 for nothing found.
int stop_at_second(u64 start, u64 end, void *arg)
{
	auto *r = static_cast<Ranges *>(arg);
	r->push_back({ start, end });
	return r->size() == 2 ? 7 : 0;
}

// The address must be the exact start of a child of the given root: 0x3001 lies inside the ACPI
// node and still finds nothing, and 0x5000 is found only when the window is the root.
TEST_F(MemTreeTest, LookupFindsDirectChildrenOnly)
{
	EXPECT_EQ(lookup_resource(&iomem_resource, 0x3000), &acpi);
	EXPECT_EQ(lookup_resource(&iomem_resource, 0x5000), nullptr);
	EXPECT_EQ(lookup_resource(&window, 0x5000), &dev);
	EXPECT_EQ(lookup_resource(&iomem_resource, 0x3001), nullptr);
}

TEST_F(MemTreeTest, Walks)
{
	// Descriptor 0 accepts nodes of any descriptor, so the first row also reports the ACPI node.
	// The window is not busy and is left out, yet the walk goes down into it and reports the
	// device at 0x5000.
	struct Case {
		const char *what;
		unsigned long desc, flags;
		uint64_t start, end;
		int result;
		Ranges seen;
	} cases[] = {
		{ "busy memory, whole tree", 0, BUSY, 0, 0xffff, 0,
		  { { 0, 0xfff }, { 0x1800, 0x2fff }, { 0x3000, 0x3fff }, { 0x5000, 0x50ff },
		    { 0x8100, 0x81ff }, { 0x9000, 0xbfff } } },
		{ "by descriptor", IORES_DESC_ACPI_TABLES, IORES_F_MEM, 0, 0xffff, 0, { { 0x3000, 0x3fff } } },
		{ "window clips", 0, RAM, 0x2000, 0x9fff, 0,
		  { { 0x2000, 0x2fff }, { 0x8100, 0x81ff }, { 0x9000, 0x9fff } } },
		{ "nothing", IORES_DESC_PERSISTENT_MEMORY, IORES_F_MEM, 0, 0xffff, -1, {} },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Ranges seen;
		EXPECT_EQ(walk_iomem_res_desc(c.desc, c.flags, c.start, c.end, &seen, collect), c.result);
		EXPECT_EQ(seen, c.seen);
	}

	Ranges ram;
	EXPECT_EQ(walk_system_ram_res(0, 0xffff, &ram, collect), 0);
	EXPECT_EQ(ram, (Ranges{ { 0, 0xfff }, { 0x1800, 0x2fff }, { 0x8100, 0x81ff }, { 0x9000, 0xbfff } }));

	Ranges stopped;
	EXPECT_EQ(walk_system_ram_res(0, 0xffff, &stopped, stop_at_second), 7);
	EXPECT_EQ(stopped.size(), 2u);

	/* Only the top level counts as system RAM: busy RAM inside a window is not found. */
	struct resource nested = make_res(0x6000, 0x6fff, "System RAM", RAM);
	ASSERT_EQ(request_resource(&window, &nested), 0);
	Ranges top;
	EXPECT_EQ(walk_system_ram_res(0x4000, 0x7fff, &top, collect), -1);
	EXPECT_TRUE(top.empty());
	// The node is on the stack, so it must be unlinked before the test returns.
	release_resource(&nested);
}

/* Collects at most 16 ranges; a walk that never ends is stopped with 99. */
int collect_bounded(u64 start, u64 end, void *arg)
{
	auto *r = static_cast<Ranges *>(arg);
	r->push_back({ start, end });
	return r->size() >= 16 ? 99 : 0;
}

// The node ends at the highest address, where end + 1 wraps to 0. A walk that went on from there
// would begin again at the bottom and collect ranges until the callback gives 99. The start 0xffff
// lies above the fixture's nodes, so one range is expected.
TEST_F(MemTreeTest, WalksEndAtANodeReachingTheTop)
{
	struct resource top = make_res(0xfffffffffffff000ULL, ~0ULL, "top", BUSY);
	ASSERT_EQ(request_resource(&iomem_resource, &top), 0);
	Ranges seen;
	EXPECT_EQ(walk_iomem_res_desc(0, BUSY, 0xffff, ~0ULL, &seen, collect_bounded), 0);
	EXPECT_EQ(seen, (Ranges{ { 0xfffffffffffff000ULL, ~0ULL } }));
	release_resource(&top);
}

// Partial pages are dropped by rounding the start up and the end down. Pages 1 and 2 cover
// 0x1000-0x2fff; the RAM there starts at 0x1800, so the first whole page is 2 and the call gets {
// 2, 1 }.
TEST_F(MemTreeTest, WalkSystemRamRangeCountsWholePages)
{
	struct Case {
		const char *what;
		unsigned long pfn, n;
		int result;
		Ranges calls; /* pfn, pages */
	} cases[] = {
		{ "node starting mid-page", 1, 2, 0, { { 2, 1 } } },
		{ "from the start", 0, 3, 0, { { 0, 1 }, { 2, 1 } } },
		/* The node in one page comes first: no call, and the walk ends there. */
		{ "first node holds no page", 8, 4, -1, {} },
		{ "after a call the walk goes on", 2, 10, 0, { { 2, 1 }, { 9, 3 } } },
		{ "no RAM", 3, 1, -1, {} },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Ranges calls;
		EXPECT_EQ(walk_system_ram_range(c.pfn, c.n, &calls, collect_pages), c.result);
		EXPECT_EQ(calls, c.calls);
	}
	// A page counts as RAM only when RAM covers it whole: page 1 is half RAM and page 8 holds
	// 0x200 bytes too few to matter, so both give 0. Page 0xb is the last one of the top RAM node.
	struct {
		unsigned long pfn;
		int ram;
	} pages[] = { { 0, 1 }, { 1, 0 }, { 2, 1 }, { 3, 0 }, { 5, 0 }, { 8, 0 }, { 9, 1 }, { 0xb, 1 }, { 0xc, 0 } };
	for (auto p : pages)
		EXPECT_EQ(page_is_ram(p.pfn), p.ram) << p.pfn;
}

// The result depends on the nodes the region touches, not on gaps between them. 0x2f00 + 0x200
// covers 0x2f00-0x30ff, with RAM below 0x3000 and ACPI tables above, so it is mixed whichever of
// the two kinds is asked for.
TEST_F(MemTreeTest, RegionIntersects)
{
	struct Case {
		uint64_t start, size;
		unsigned long flags, desc;
		int result;
	} cases[] = {
		{ 0x1800, 0x100, RAM, 0, REGION_INTERSECTS },
		{ 0x0, 0x3000, RAM, 0, REGION_INTERSECTS },         /* two RAM nodes, and the gap */
		{ 0x2f00, 0x200, RAM, 0, REGION_MIXED },            /* RAM and the reserved node */
		{ 0x3000, 0x1000, RAM, 0, REGION_DISJOINT },        /* only the reserved node */
		{ 0x1000, 0x400, RAM, 0, REGION_DISJOINT },         /* the gap */
		{ 0x3100, 0x10, IORES_F_MEM, IORES_DESC_ACPI_TABLES, REGION_INTERSECTS },
		{ 0x2f00, 0x200, IORES_F_MEM, IORES_DESC_ACPI_TABLES, REGION_MIXED },
		{ 0xc000, 0x1000, RAM, 0, REGION_DISJOINT },
	};
	for (const Case &c : cases)
		EXPECT_EQ(region_intersects(c.start, c.size, c.flags, c.desc), c.result)
			<< std::hex << c.start << "+" << c.size;
}

// This uses no fixture and needs an empty tree, so it relies on the other tests having released
// their nodes.
TEST(RegionIntersectsEmpty, EmptyTreeIsDisjoint)
{
	ASSERT_EQ(iomem_resource.child, nullptr);
	EXPECT_EQ(region_intersects(0, 0x100000, RAM, 0), REGION_DISJOINT);
}

// A request may lie inside the window or equal it, but not cross its edge: 0x3800 + 0x1000 ends at
// 0x47ff, inside a window that starts at 0x4000. The message names the window, although the busy
// ACPI node is partly covered as well.
TEST_F(MemTreeTest, MapSanityCheck)
{
	struct Case {
		uint64_t addr, size;
		int result;
		const char *line;
	} cases[] = {
		{ 0x5000, 0x100, 0, nullptr },   /* busy device */
		{ 0x4000, 0x4000, 0, nullptr },  /* the whole window */
		{ 0x4000, 0x2000, 0, nullptr },  /* inside the window's pages */
		{ 0x3800, 0x1000, -1,
		  "resource sanity check: requesting [mem 0x00003800-0x000047ff], which spans more "
		  "than PCI Bus [mem 0x00004000-0x00007fff]" },
		{ 0x7000, 0x2000, -1,
		  "resource sanity check: requesting [mem 0x00007000-0x00008fff], which spans more "
		  "than PCI Bus [mem 0x00004000-0x00007fff]" },
	};
	for (const Case &c : cases) {
		host::reset_log();
		EXPECT_EQ(iomem_map_sanity_check(c.addr, c.size), c.result) << std::hex << c.addr;
		if (c.line)
			EXPECT_EQ(host::log_lines(), (std::vector<host::LogLine>{ { 4, c.line } }));
		else
			EXPECT_TRUE(host::log_lines().empty());
	}
}

// The answer holds for the whole page of the address: nothing claims 0x1000 itself, but RAM starts
// at 0x1800 in the same page.
TEST_F(MemTreeTest, ExclusivePagesAndTheOption)
{
	struct Case {
		uint64_t addr;
		int exclusive;
	} cases[] = {
		{ 0x0800, 1 }, /* RAM */
		{ 0x1000, 1 }, /* page shared with RAM starting mid-page */
		{ 0x4123, 0 }, /* window, not busy */
		{ 0x5080, 1 }, /* device inside the window */
		{ 0xd000, 0 }, /* nothing */
	};
	for (const Case &c : cases)
		EXPECT_EQ(iomem_is_exclusive(c.addr), c.exclusive) << std::hex << c.addr;

	char relaxed[] = "relaxed";
	EXPECT_EQ(strict_iomem(relaxed), 1);
	for (const Case &c : cases)
		EXPECT_EQ(iomem_is_exclusive(c.addr), 0);
	// The checks are off at this point, so the 1 must come from the option: strict wins when both
	// words are given. An unknown word then leaves the setting at 1.
	char both[] = "relaxed,strict";
	strict_iomem(both);
	EXPECT_EQ(strict_iomem_checks, 1);
	char other[] = "whatever";
	strict_iomem(other);
	EXPECT_EQ(strict_iomem_checks, 1);
}

// The range is 0x1000 long and starts at 0x2000, so the two results show whether size or start was
// used. Both flags together, or neither, give 0.
TEST(ResourceAlignment, ByFlags)
{
	struct Case {
		unsigned long flags;
		resource_size_t result;
	} cases[] = {
		{ IORES_F_MEM | IORES_F_SIZEALIGN, 0x1000 },
		{ IORES_F_MEM | IORES_F_STARTALIGN, 0x2000 },
		{ IORES_F_MEM | IORES_F_SIZEALIGN | IORES_F_STARTALIGN, 0 },
		{ IORES_F_MEM, 0 },
	};
	for (const Case &c : cases) {
		struct resource r = make_res(0x2000, 0x2fff, "r", c.flags);
		EXPECT_EQ(resource_alignment(&r), c.result) << std::hex << c.flags;
	}
}

/* The option's table is static and shared by every use: one test drives it. */
TEST(ReserveOption, ClaimsUpToFourRanges)
{
	struct resource blocker = make_res(0x60, 0x6f, "blocker", IORES_F_IO | IORES_F_BUSY);
	ASSERT_EQ(request_resource(&ioport_resource, &blocker), 0);

	/* The collision with the blocker does not use up a slot; the sixth pair finds none left. */
	char arg[] = "0x3f8,8,0x60,1,0x2f8,8,0x100000,0x1000,0x70,2,0x80,1";
	EXPECT_EQ(reserve_setup(arg), 1);

	// The option takes pairs of start and size, so 0x3f8,8 ends at 0x3f8 + 8 - 1 = 0x3ff. The low
	// starts are claimed as I/O ports, 0x100000 as memory.
	struct {
		struct resource *root;
		resource_size_t start, end;
	} want[] = {
		{ &ioport_resource, 0x3f8, 0x3ff },
		{ &ioport_resource, 0x2f8, 0x2ff },
		{ &iomem_resource, 0x100000, 0x100fff },
		{ &ioport_resource, 0x70, 0x71 },
	};
	for (auto &w : want) {
		struct resource *r = lookup_resource(w.root, w.start);
		ASSERT_NE(r, nullptr) << std::hex << w.start;
		EXPECT_EQ(r->end, w.end);
		EXPECT_STREQ(r->name, "reserved");
		EXPECT_EQ(r->flags, (unsigned long)IORES_F_BUSY);
	}
	EXPECT_EQ(lookup_resource(&ioport_resource, 0x80), nullptr);

	/* Malformed input stops the parse without a claim. */
	char bad[] = "0x500";
	// The start has no size after it. The return value is still 1, so the missing claim is what
	// shows the rejection.
	EXPECT_EQ(reserve_setup(bad), 1);
	EXPECT_EQ(lookup_resource(&ioport_resource, 0x500), nullptr);

	// The claimed nodes must leave the global trees, or later tests would find them there.
	for (auto &w : want)
		release_resource(lookup_resource(w.root, w.start));
	release_resource(&blocker);
}

} // namespace

namespace {

TEST(ResourceList, EntriesPointAtTheirOwnNodeUnlessGivenOne)
{
	// Objects may be live already, so the later counts are compared with this baseline.
	long live = slab_host_live_objects();
	struct resource outside = make_res(0x10, 0x1f, "outside", IORES_F_IO);
	struct list_head head;
	INIT_LIST_HEAD(&head);

	struct resource_entry *own = resource_list_create_entry(nullptr, 32);
	ASSERT_NE(own, nullptr);
	EXPECT_EQ(own->res, &own->__res);
	EXPECT_TRUE(list_empty(&own->node));
	/* The caller's extra bytes follow the entry, zeroed and usable. */
	unsigned char *extra = reinterpret_cast<unsigned char *>(own + 1);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(extra[i], 0);
	extra[31] = 1;

	struct resource_entry *given = resource_list_create_entry(&outside, 0);
	ASSERT_NE(given, nullptr);
	EXPECT_EQ(given->res, &outside);

	list_add_tail(&own->node, &head);
	list_add_tail(&given->node, &head);
	EXPECT_EQ(slab_host_live_objects(), live + 2);
	// Freeing the list frees both entries but must leave outside alone, since the caller owns it
	// and it is on the stack.
	resource_list_free(&head);
	EXPECT_TRUE(list_empty(&head));
	EXPECT_EQ(slab_host_live_objects(), live);

	// With the allocation made to fail, the result is null and there is no entry to free.
	SlabHostFailAfter fail(0);
	EXPECT_EQ(resource_list_create_entry(nullptr, 0), nullptr);
}

} // namespace
