/* Searching, allocating, zeroed allocations and array growth. */
#include "memblock_fixture.h"

#include <cstring>
#include <string>

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/slab.h>
#include "host_unprefix.h"

namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

class AllocTest : public MemblockTest {
protected:
	void SetUp() override
	{
		MemblockTest::SetUp();
		// The arguments are base and size, not base and end. With the two reservations below, the
		// free gaps are [1 MiB, 4 MiB) and [8 MiB, 15 MiB), and the addresses expected in the
		// AllocTest cases follow from them.
		memblock_add(1 * MiB, 15 * MiB);        /* [1 MiB, 16 MiB) */
		memblock_reserve(15 * MiB, 1 * MiB);    /* top MiB in use */
		memblock_reserve(4 * MiB, 4 * MiB);     /* [4 MiB, 8 MiB) in use */
	}
};

struct FindCase {
	const char *name;
	// An end of 0 means no explicit bound, so the current limit applies.
	uint64_t size, align, start, end;
	// A want of 0 stands for failure, which is unambiguous because the first page is never handed
	// out.
	uint64_t want;
};

// The search goes from the top down. A page aligned to 2 MiB lands at 14 MiB, the highest multiple
// that leaves room below 15 MiB, and 5 MiB fits at 15 - 5 = 10 MiB. With the bounds 2 and 5 MiB
// only [2 MiB, 4 MiB) is free, which 2 MiB fills exactly.
const FindCase find_cases[] = {
	{ "highest_free", 0x1000, 0x1000, 0, 0, 15 * MiB - 0x1000 },
	{ "end_bound", 0x1000, 0x1000, 0, 6 * MiB, 4 * MiB - 0x1000 },
	{ "alignment_rounds_down", 0x1000, 2 * MiB, 0, 0, 14 * MiB },
	{ "largest_gap_from_the_top", 5 * MiB, 0x1000, 0, 0, 10 * MiB },
	{ "no_gap_big_enough", 7 * MiB + 0x1000, 0x1000, 0, 0, 0 },
	{ "fits_exactly_in_gap", 7 * MiB, 0x1000, 0, 0, 8 * MiB },
	{ "start_bound_excludes_everything", 0x1000, 0x1000, 15 * MiB, 0, 0 },
	{ "start_bound_inside_gap", 2 * MiB, 0x1000, 2 * MiB, 5 * MiB, 2 * MiB },
	{ "larger_than_memory", 32 * MiB, 0x1000, 0, 0, 0 },
	{ "zero_alignment_means_none", 0x10, 0, 0, 0, 15 * MiB - 0x10 },
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const FindCase &c, std::ostream *os) { *os << c.name; }

class FindTest : public AllocTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindTest, TopDown)
{
	const FindCase &c = GetParam();
	uint64_t before = memblock.reserved.total_size;
	// The order here is start, end, size, align, unlike the table's. All four are integers, so a
	// swap would compile without complaint.
	EXPECT_EQ(memblock_find_in_range(c.start, c.end, c.size, c.align), c.want);
	EXPECT_EQ(memblock.reserved.total_size, before); /* the search reserves nothing */
}

INSTANTIATE_TEST_SUITE_P(Memblock, FindTest, ::testing::ValuesIn(find_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(AllocTest, CurrentLimitBoundsOpenSearches)
{
	memblock_set_current_limit(3 * MiB);
	EXPECT_EQ(memblock_get_current_limit(), 3 * MiB);
	// With no end given, the limit of 3 MiB cuts into the lower gap and the page just below it is
	// taken.
	EXPECT_EQ(memblock_alloc(0x1000, 0x1000), 3 * MiB - 0x1000);
	/* An explicit end is not bounded by the limit. */
	EXPECT_EQ(__memblock_alloc_base(0x1000, 0x1000, MEMBLOCK_ALLOC_ANYWHERE), 15 * MiB - 0x1000);
}

TEST_F(AllocTest, AllocReservesAndDefaultsAlignment)
{
	phys_addr_t a = memblock_alloc_range(100, 0, 0, 0, MEMBLOCK_NONE);
	EXPECT_EQ(a, 15 * MiB - 128); /* aligned to 64 */
	EXPECT_TRUE(memblock_is_reserved(a));
	EXPECT_TRUE(memblock_is_reserved(a + 99));
	phys_addr_t b = memblock_alloc_range(100, 0, 0, 0, MEMBLOCK_NONE);
	// The block must end at or below the first one: 15 MiB - 128 - 100 is 15 MiB - 228, which
	// rounds down to 15 MiB - 256 at 64-byte alignment.
	EXPECT_EQ(b, 15 * MiB - 256);
}

TEST_F(MemblockTest, FirstPageIsNeverHandedOut)
{
	memblock_add(0, 0x2000);
	EXPECT_EQ(memblock_alloc_range(0x1000, 0x1000, 0, 0, MEMBLOCK_NONE), 0x1000u);
	// Page 0 is still free, yet the call fails, because address 0 is the failure value.
	EXPECT_EQ(memblock_alloc_range(0x1000, 0x1000, 0, 0, MEMBLOCK_NONE), 0u);
	EXPECT_EQ(memblock_find_in_range(0, 0x1000, 0x800, 0x800), 0u);
}

TEST_F(MemblockTest, NodeAllocations)
{
	memblock_add_node(1 * MiB, 7 * MiB, 0);
	memblock_add_node(8 * MiB, 8 * MiB, 1);
	EXPECT_EQ(memblock_alloc_nid(0x1000, 0x1000, 0), 8 * MiB - 0x1000);
	EXPECT_EQ(memblock_alloc_nid(0x1000, 0x1000, 1), 16 * MiB - 0x1000);
	EXPECT_EQ(memblock_alloc_nid(0x1000, 0x1000, 5), 0u);
	/* No memory on node 5: the try variant falls back to any node. */
	EXPECT_EQ(memblock_alloc_try_nid(0x1000, 0x1000, 5), 16 * MiB - 0x2000);
	// Node 1 starts at 8 MiB, above the end bound, and this variant does not fall back to node 0.
	EXPECT_EQ(memblock_alloc_range_nid(0x1000, 0x1000, 0, 4 * MiB, 1, MEMBLOCK_NONE), 0u);
}

TEST_F(MemblockTest, AllocBasePanicsWithSizeAndBound)
{
	memblock_add(1 * MiB, 1 * MiB);
	// The statement runs in a child process, so its panic leaves this test's regions as they were
	// and the next call can run. The message prints 4 MiB as 0x400000 and the bound of 8 MiB as
	// 0x800000.
	EXPECT_DEATH(memblock_alloc_base(4 * MiB, 0x1000, 8 * MiB),
		     "ERROR: Failed to allocate 0x400000 bytes below 0x800000\\.");
	EXPECT_DEATH(memblock_alloc(4 * MiB, 0x1000), "ERROR: Failed to allocate 0x400000 bytes below 0x0\\.");
	EXPECT_DEATH(memblock_alloc_try_nid(4 * MiB, 0x1000, 0), "Failed to allocate 0x400000");
}

/* ---- zeroed allocations ---- */

TEST_F(AllocTest, VirtAllocIsZeroedReservedAndDirectMapped)
{
	phys_addr_t want = 15 * MiB - 0x2000;
	// The pages are filled with a nonzero pattern first, otherwise the zero check below could pass
	// on memory that nobody cleared.
	memset(host::ram() + want, 0xa5, 0x2000);
	void *p = memblock_virt_alloc_try_nid(0x2000, 0x1000, 0, 0, NUMA_NO_NODE);
	ASSERT_EQ(p, host::ram() + want);
	for (size_t i = 0; i < 0x2000; i++)
		ASSERT_EQ(static_cast<uint8_t *>(p)[i], 0) << i;
	EXPECT_TRUE(memblock_is_region_reserved(want, 0x2000));
	EXPECT_TRUE(host::log().lines().empty());
	EXPECT_TRUE(host::warnings().empty());
}

TEST_F(AllocTest, VirtAllocRetriesBelowMinAndOnAnyNode)
{
	/* Nothing free at or above 15 MiB, node 3 has no memory: both bounds are dropped. */
	void *p = memblock_virt_alloc_try_nid_nopanic(0x1000, 0x1000, 15 * MiB, 0, 3);
	EXPECT_EQ(p, host::ram() + 15 * MiB - 0x1000);
	/* The upper bound is kept. */
	p = memblock_virt_alloc_try_nid_nopanic(0x1000, 0x1000, 0, 2 * MiB, NUMA_NO_NODE);
	EXPECT_EQ(p, host::ram() + 2 * MiB - 0x1000);
	p = memblock_virt_alloc_try_nid_nopanic(0x1000, 0, 0, 0, MAX_NUMNODES);
	EXPECT_NE(p, nullptr);
	// The list holds one entry, so the two earlier calls, including the one that dropped its
	// bounds, gave no warning.
	EXPECT_EQ(host::warnings(),
		  (std::vector<std::string>{ "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n" }));
}

TEST_F(AllocTest, VirtAllocFailure)
{
	// 8 MiB is more than the larger gap of 7 MiB, so dropping the node and the lower bound cannot
	// help.
	EXPECT_EQ(memblock_virt_alloc_try_nid_nopanic(8 * MiB, 0x1000, 0, 0, NUMA_NO_NODE), nullptr);
	EXPECT_DEATH(memblock_virt_alloc_try_nid(8 * MiB, 0x1000, 0x2000, 0x300000, 1),
		     "memblock_virt_alloc_try_nid: Failed to allocate 8388608 bytes align=0x1000 nid=1 "
		     "from=0x2000 max_addr=0x300000");
}

TEST_F(AllocTest, VirtAllocDebugLine)
{
	memblock_debug = 1;
	memblock_virt_alloc_try_nid_nopanic(0x1000, 0, 0x1000, 0, NUMA_NO_NODE);
	ASSERT_GE(host::log().lines().size(), 1u);
	// Only the first line is compared, and only up to the final 0x; what follows it is left out.
	// The size is printed in decimal, so 0x1000 reads 4096.
	EXPECT_TRUE(starts_with(host::log().lines()[0].text,
				"memblock_virt_alloc_try_nid_nopanic: 4096 bytes align=0x0 nid=-1 from=0x1000 "
				"max_addr=0x0 0x"))
		<< host::log().lines()[0].text;
	EXPECT_EQ(host::log().lines()[0].level, 6);
}

TEST_F(AllocTest, MirroredMemoryFirstThenAnyWithWarning)
{
	memblock_mark_mirror(1 * MiB, 1 * MiB);
	void *p = memblock_virt_alloc_try_nid_nopanic(0x1000, 0x1000, 0, 0, NUMA_NO_NODE);
	// The mirrored range is [1 MiB, 2 MiB), so its top page is taken although higher ordinary
	// memory is free.
	EXPECT_EQ(p, host::ram() + 2 * MiB - 0x1000);
	EXPECT_TRUE(host::log().lines().empty());
	/* Larger than the mirrored free space: warns and succeeds from ordinary memory. */
	p = memblock_virt_alloc_try_nid_nopanic(2 * MiB, 0x1000, 0, 0, NUMA_NO_NODE);
	// Less than 1 MiB of mirrored memory is left, so the 2 MiB come from the top of ordinary
	// memory, 15 - 2 = 13 MiB.
	EXPECT_EQ(p, host::ram() + 13 * MiB);
	ASSERT_EQ(host::log().lines().size(), 1u);
	EXPECT_EQ(host::log().lines()[0],
		  (HostLogLine{ 4, "Could not allocate 0x0000000000200000 bytes of mirrored memory" }));
	// A bare search warns as well but reserves nothing, which is why the allocation below gets the
	// same 11 MiB.
	EXPECT_EQ(memblock_find_in_range(0, 0, 2 * MiB, 0x1000), 11 * MiB);
	EXPECT_EQ(host::log().lines().size(), 2u);
	/* memblock_alloc_nid retries silently. */
	EXPECT_EQ(memblock_alloc_nid(2 * MiB, 0x1000, NUMA_NO_NODE), 11 * MiB);
	EXPECT_EQ(host::log().lines().size(), 2u);
}

TEST_F(AllocTest, AfterSlabIsUpZeroedAllocationsGoToIt)
{
	host::set_slab_available(true);
	void *p = memblock_virt_alloc_try_nid(64, 0, 0, 0, NUMA_NO_NODE);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(host::kmalloc_live(), 1);
	EXPECT_EQ(host::warnings().size(), 1u);
	kfree(p);
}

/* ---- growth of the region arrays ---- */

/* n disjoint one-page memory regions at 1 MiB, 1 MiB + 8 KiB, ... */
int add_disjoint(int n)
{
	// Regions are one page long and two pages apart, so they never merge and each takes an array
	// slot. Adding a region again changes nothing, so a later call with a larger n adds only the
	// new ones.
	for (int i = 0; i < n; i++) {
		int ret = memblock_add(1 * MiB + i * 0x2000ull, 0x1000);
		if (ret)
			return ret;
	}
	return 0;
}

TEST_F(MemblockTest, FullArrayWithoutResizeFailsSilently)
{
	ASSERT_EQ(add_disjoint(128), 0);
	std::vector<Rgn> before = regions(memblock.memory);
	EXPECT_EQ(memblock_add(64 * MiB, 0x1000), -ENOMEM);
	// Taking bytes out of the middle leaves two pieces where there was one, which needs a slot the
	// full array does not have.
	EXPECT_EQ(memblock_remove(1 * MiB + 0x200, 0x10), -ENOMEM); /* a split needs room too */
	/* Adding into an existing region needs no room. */
	EXPECT_EQ(memblock_add(1 * MiB, 0x800), 0);
	EXPECT_EQ(regions(memblock.memory), before);
	EXPECT_TRUE(host::log().lines().empty());
}

TEST_F(MemblockTest, MemoryArrayDoublesIntoFreeMemory)
{
	// This large region supplies the space for the new arrays. It lies above the small ones, so it
	// stays last in the sorted array and indexes 0 to 199 match the loop below.
	memblock_add(32 * MiB, 32 * MiB);
	memblock_allow_resize();
	memblock_debug = 1;
	ASSERT_EQ(add_disjoint(200), 0);
	EXPECT_EQ(memblock.memory.cnt, 201u);
	EXPECT_EQ(memblock.memory.max, 256u);
	EXPECT_EQ((void *)memblock.memory.regions, host::ram() + 64 * MiB - 0x2000);
	// The array lives in memory it describes, so its own two pages must be reserved or a later
	// allocation could overwrite it.
	EXPECT_EQ(regions(memblock.reserved), (std::vector<Rgn>{ span(64 * MiB - 0x2000, 64 * MiB) }));
	for (int i = 0; i < 200; i++)
		ASSERT_EQ(memblock.memory.regions[i].base, 1 * MiB + i * 0x2000ull);
	bool seen = false;
	for (const HostLogLine &l : host::log().lines())
		seen |= l.text == "memblock: memory is doubled to 256 at [0x03ffe000-0x03ffffff]";
	EXPECT_TRUE(seen);

	/* The second growth frees the first dynamic array. */
	ASSERT_EQ(memblock_add(96 * MiB, 0x1000), 0);
	ASSERT_EQ(add_disjoint(300), 0);
	EXPECT_EQ(memblock.memory.max, 512u);
	// Only the array of 512 entries is still reserved; keeping the old one as well would give
	// 0x6000.
	EXPECT_EQ(memblock.reserved.total_size, 0x4000u);
	EXPECT_EQ(memblock_memory_in_slab, 0);
}

TEST_F(MemblockTest, ReservedArrayAvoidsTheRangeBeingReserved)
{
	memblock_add(1 * MiB, 63 * MiB);
	memblock_allow_resize();
	for (int i = 0; i < 128; i++)
		ASSERT_EQ(memblock_reserve(1 * MiB + i * 0x2000ull, 0x1000), 0);
	// The 128 pages above filled the array, so this call makes it grow before the range is
	// recorded. The new array must be kept out of that range and goes just below 63 MiB, where the
	// two reservations merge into one span.
	ASSERT_EQ(memblock_reserve(63 * MiB, 1 * MiB), 0);
	EXPECT_EQ(memblock.reserved.max, 256u);
	EXPECT_EQ((void *)memblock.reserved.regions, host::ram() + 63 * MiB - 0x2000);
	EXPECT_EQ(regions(memblock.reserved).back(), span(63 * MiB - 0x2000, 64 * MiB));
}

TEST_F(MemblockTest, ArraysFromSlabOnceItIsUp)
{
	memblock_allow_resize();
	host::set_slab_available(true);
	ASSERT_EQ(add_disjoint(129), 0);
	EXPECT_EQ(memblock_memory_in_slab, 1);
	EXPECT_EQ(host::kmalloc_live(), 1);
	// Region 257 forces the second doubling, from 256 to 512 entries.
	ASSERT_EQ(add_disjoint(257), 0);
	EXPECT_EQ(memblock.memory.max, 512u);
	EXPECT_EQ(host::kmalloc_live(), 1); /* the old slab array was freed */
	// Both arrays came from the slab allocator, so memblock had nothing to reserve for them.
	EXPECT_EQ(memblock.reserved.total_size, 0u);
}

TEST_F(MemblockTest, DoublingFailureReportsAndLeavesListAlone)
{
	memblock_allow_resize();
	ASSERT_EQ(add_disjoint(128), 0);
	memblock_reserve(0, ~0ull); /* nothing free for a new array */
	std::vector<Rgn> before = regions(memblock.memory);
	EXPECT_EQ(memblock_add(64 * MiB, 0x1000), -ENOMEM);
	EXPECT_EQ(regions(memblock.memory), before);
	// With resizing allowed, a failed doubling is reported once at error level, while a full array
	// without resizing fails silently.
	ASSERT_EQ(host::log().lines().size(), 1u);
	EXPECT_EQ(host::log().lines()[0],
		  (HostLogLine{ 3, "memblock: Failed to double memory array from 128 to 256 entries !" }));
}

} // namespace
