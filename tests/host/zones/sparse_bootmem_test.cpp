/*
 * Section bookkeeping of the sparse model, sparse_init over the host RAM,
 * section hot-add and removal, and the release of boot memory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "zones_env.h"

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/mmzone.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/memblock.h>
#include <varno/mminit.h>
#include <varno/sparse.h>
#include <varno/slab.h>
#include <asm/setup.h>
#include "host_unprefix.h"
#include "common/physmem_host.h"

extern "C" atomic_long_t num_poisoned_pages;

namespace {

constexpr unsigned long MiB = 1UL << 20;
constexpr unsigned long SEC = PAGES_PER_SECTION;

class Sparse : public ::testing::Test {
protected:
	void SetUp() override { zhost::reset(); }
	void TearDown() override { zhost::reset(); }

	static bool logged(const std::string &text)
	{
		for (const std::string &l : zhost::log_texts())
			if (l == text)
				return true;
		return false;
	}
};

/* Host RAM is node 0's memory: section root blocks and usemaps come from it. */
void ram_on_node0()
{
	ASSERT_EQ(memblock_add_node(0, PHYSMEM_HOST_BYTES, 0), 0);
}

TEST_F(Sparse, MemoryPresentMarksSectionsWithTheFirstNode)
{
	ram_on_node0();
	memory_present(0, 0x100, 2 * SEC + 0x10);  /* sections 0..2 */
	memory_present(1, 2 * SEC + 0x20, 4 * SEC); /* shares section 2, adds 3 */

	struct {
		unsigned long nr;
		bool present;
		int nid;
	} const cases[] = { { 0, true, 0 }, { 1, true, 0 }, { 2, true, 0 }, { 3, true, 1 }, { 4, false, 0 } };
	for (const auto &c : cases) {
		SCOPED_TRACE(c.nr);
		EXPECT_EQ(present_section_nr(c.nr) != 0, c.present);
		EXPECT_FALSE(valid_section_nr(c.nr));
		if (c.present)
			EXPECT_EQ(sparse_early_nid(__nr_to_section(c.nr)), c.nid);
	}
	EXPECT_FALSE(pfn_valid(0x100));
	EXPECT_TRUE(pfn_present(0x100));
}

TEST_F(Sparse, SectionNumbersAndRoots)
{
	ram_on_node0();
	/* Root 3, index 5. */
	memory_present(0, 389 * SEC, 389 * SEC + 1);
	ASSERT_NE(mem_section[3], nullptr);
	EXPECT_EQ(mem_section[2], nullptr);
	EXPECT_EQ(__section_nr(&mem_section[3][5]), 389UL);
	EXPECT_EQ(__nr_to_section(389), &mem_section[3][5]);
	/* A lookup in a missing root or past the table gives no section. */
	EXPECT_EQ(__nr_to_section(2 * SECTIONS_PER_ROOT), nullptr);
	EXPECT_EQ(__nr_to_section(NR_MEM_SECTIONS), nullptr);
	EXPECT_FALSE(pfn_valid(SPARSEMEM_MAX_PFN + 5));
	EXPECT_EQ(usemap_size(), 32UL);
}

TEST_F(Sparse, RangesAreClampedToTheModelLimit)
{
	const unsigned long max = SPARSEMEM_MAX_PFN;
	struct {
		const char *name;
		unsigned long start, end, want_start, want_end;
		const char *msg;
	} const cases[] = {
		{ "inside", 10, 20, 10, 20, nullptr },
		{ "end_beyond", max - 10, max + 10, max - 10, max,
		  "mminit::pfnvalidation End of range 17179869174 -> 17179869194 exceeds SPARSEMEM max 17179869184" },
		{ "start_beyond", max + 1, max + 10, max, max,
		  "mminit::pfnvalidation Start of range 17179869185 -> 17179869194 exceeds SPARSEMEM max 17179869184" },
	};
	for (int loglevel : { 0, 1 }) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.name) + " loglevel " + std::to_string(loglevel));
			zhost::log().clear();
			mminit_loglevel = loglevel;
			unsigned long start = c.start, end = c.end;
			mminit_validate_memmodel_limits(&start, &end);
			EXPECT_EQ(start, c.want_start);
			EXPECT_EQ(end, c.want_end);
			EXPECT_EQ(c.msg && loglevel > 0 ? logged(c.msg) : zhost::log_texts().empty(), true);
		}
	}
	/* memory_present stops at the limit: the last section is the table's last. */
	zhost::reset();
	ram_on_node0();
	memory_present(0, max - SEC, max + 4 * SEC);
	EXPECT_TRUE(present_section_nr(NR_MEM_SECTIONS - 1));
}

std::vector<std::tuple<unsigned long, unsigned long, unsigned long, int>> runs;

void record_run(void *data, unsigned long begin, unsigned long end, unsigned long count, int nid)
{
	EXPECT_EQ(data, &runs);
	runs.emplace_back(begin, end, count, nid);
}

TEST_F(Sparse, PresentSectionsAreGroupedIntoNodeRuns)
{
	ram_on_node0();
	memory_present(0, 0, 2 * SEC);            /* 0, 1 */
	memory_present(0, 3 * SEC, 4 * SEC);      /* 3: same node, gap is fine */
	memory_present(1, 4 * SEC, 6 * SEC);      /* 4, 5 */
	memory_present(0, 200 * SEC, 201 * SEC);  /* 200, in another root */
	runs.clear();
	alloc_usemap_and_memmap(record_run, &runs);
	const std::vector<std::tuple<unsigned long, unsigned long, unsigned long, int>> want = {
		{ 0, 4, 3, 0 }, { 4, 200, 2, 1 }, { 200, NR_MEM_SECTIONS, 1, 0 } };
	EXPECT_EQ(runs, want);

	zhost::reset();
	runs.clear();
	alloc_usemap_and_memmap(record_run, &runs);
	EXPECT_TRUE(runs.empty());
}

TEST_F(Sparse, EncodedMemMapIndexesByPfn)
{
	struct page *first = physmem_host_map();
	for (unsigned long pnum : { 0UL, 1UL, 389UL }) {
		SCOPED_TRACE(pnum);
		unsigned long coded = (unsigned long)first - section_nr_to_pfn(pnum) * sizeof(struct page);
		EXPECT_EQ(sparse_decode_mem_map(coded | SECTION_HAS_MEM_MAP | SECTION_MARKED_PRESENT, pnum),
			  first);
	}
}

TEST_F(Sparse, SparseInitGivesPresentSectionsUsemapsAndMemoryMaps)
{
	ram_on_node0();
	zhost::online_node(0);
	memory_present(0, 0, 2 * SEC);
	memory_present(0, 5 * SEC, 6 * SEC);
	phys_addr_t reserved_before = memblock_reserved_size();

	sparse_init();

	for (unsigned long nr : { 0UL, 1UL, 5UL }) {
		SCOPED_TRACE(nr);
		struct mem_section *ms = __nr_to_section(nr);
		EXPECT_TRUE(valid_section(ms));
		EXPECT_TRUE(present_section(ms));
		ASSERT_NE(ms->pageblock_flags, nullptr);
		/* The descriptor of the section's first pfn is the populated map. */
		struct page *map = sparse_decode_mem_map(ms->section_mem_map, nr);
		EXPECT_EQ(__section_mem_map_addr(ms) + section_nr_to_pfn(nr), map);
		EXPECT_TRUE(pfn_valid(section_nr_to_pfn(nr) + 7));
	}
	EXPECT_FALSE(valid_section_nr(2));
	/* Usemaps are packed: 32 bytes apart, one allocation for the run. */
	EXPECT_EQ((char *)__nr_to_section(1)->pageblock_flags - (char *)__nr_to_section(0)->pageblock_flags,
		  32);
	EXPECT_EQ(zhost::populated_sections(), (std::vector<unsigned long>{ 0, 1, 5 }));
	/* Only the usemaps stay reserved: the index arrays and the unused buffer went back. */
	EXPECT_EQ(memblock_reserved_size() - reserved_before, 96UL);
	/* Usemaps inside the node-data section: nothing to report. */
	EXPECT_TRUE(zhost::log_texts().empty());
}

TEST_F(Sparse, FailedPopulationLeavesTheSectionAbsent)
{
	ram_on_node0();
	zhost::online_node(0);
	memory_present(0, 0, SEC);
	zhost::fail_next_populate(true);
	sparse_init();
	EXPECT_FALSE(present_section_nr(0));
	EXPECT_TRUE(logged("sparse_mem_maps_populate_node: sparsemem memory map backing failed some memory will not be available"));
}

class SectionHotplug : public Sparse {
protected:
	void SetUp() override
	{
		Sparse::SetUp();
		ram_on_node0();
		zhost::online_node(0);
		zone_.zone_pgdat = NODE_DATA(0);
		NODE_DATA(0)->node_id = 0;
		spin_lock_init(&NODE_DATA(0)->node_size_lock);
		zhost::set_slab_available(true);
	}
	struct zone zone_ {};
};

TEST_F(SectionHotplug, AddCreatesAValidSection)
{
	EXPECT_EQ(sparse_add_one_section(&zone_, 7 * SEC), 1);
	EXPECT_TRUE(valid_section_nr(7));
	EXPECT_TRUE(pfn_valid(7 * SEC + SEC - 1));
	EXPECT_NE(__nr_to_section(7)->pageblock_flags, nullptr);
	EXPECT_EQ(zhost::populated_sections(), std::vector<unsigned long>{ 7 });
	/* The new memory map starts zeroed. */
	struct page *got = sparse_decode_mem_map(__nr_to_section(7)->section_mem_map, 7);
	EXPECT_EQ(got->flags, 0UL);
	EXPECT_EQ(got[SEC - 1].flags, 0UL);
}

TEST_F(SectionHotplug, AddOfAPresentSectionIsRefusedWithoutTouchingItsMap)
{
	memory_present(0, 3 * SEC, 4 * SEC);
	EXPECT_EQ(sparse_add_one_section(&zone_, 3 * SEC), -EEXIST);
	EXPECT_TRUE(zhost::populated_sections().empty());
	EXPECT_TRUE(zhost::freed_memmaps().empty());
	EXPECT_TRUE(present_section_nr(3));
}

TEST_F(SectionHotplug, AddFailsCleanlyWithoutMemory)
{
	zhost::fail_next_populate(true);
	EXPECT_EQ(sparse_add_one_section(&zone_, 9 * SEC), -ENOMEM);
	EXPECT_FALSE(present_section_nr(9));
}

TEST_F(SectionHotplug, RemoveFreesSlabUsemapsButNotBootOnes)
{
	struct page *ram_map = physmem_host_map();
	/* Two usemaps inside host RAM: one on a slab page, one in boot memory. */
	unsigned long slab_pfn = 0x2000, boot_pfn = 0x2001;
	__SetPageSlab(&ram_map[slab_pfn]);
	auto *slab_usemap = (unsigned long *)(physmem_host_base() + (slab_pfn << 12));
	auto *boot_usemap = (unsigned long *)(physmem_host_base() + (boot_pfn << 12));

	struct {
		const char *name;
		unsigned long *usemap;
		bool usemap_freed;
	} const cases[] = { { "slab", slab_usemap, true }, { "boot", boot_usemap, false } };
	unsigned long nr = 11;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zhost::kfreed().clear();
		zhost::freed_memmaps().clear();
		ASSERT_EQ(sparse_add_one_section(&zone_, nr * SEC), 1);
		struct mem_section *ms = __nr_to_section(nr);
		kfree(ms->pageblock_flags);
		zhost::kfreed().clear();
		ms->pageblock_flags = c.usemap;
		struct page *map = sparse_decode_mem_map(ms->section_mem_map, nr);
		/* A poisoned page in the removed part is unpoisoned and uncounted. */
		SetPageHWPoison(&map[100]);
		atomic_long_set(&num_poisoned_pages, 1);

		sparse_remove_one_section(&zone_, ms, 0);
		EXPECT_EQ(ms->section_mem_map, 0UL);
		EXPECT_EQ(ms->pageblock_flags, nullptr);
		EXPECT_EQ(atomic_long_read(&num_poisoned_pages), 0);
		EXPECT_EQ(zhost::freed_memmaps(), std::vector<unsigned long>{ (unsigned long)map });
		EXPECT_EQ(zhost::kfreed().size(), c.usemap_freed ? 1UL : 0UL);
		nr++;
	}
}

/* ------------------------------------------------------ boot memory release */

class Bootmem : public Sparse {};

struct ReleaseCase {
	const char *name;
	std::vector<std::pair<unsigned long, unsigned long>> memory; /* base, size */
	std::vector<std::pair<unsigned long, unsigned long>> reserved;
	unsigned long max_low_pfn;
	std::vector<zhost::BuddyRelease> want;
};

TEST_F(Bootmem, FreeRangesGoToTheBuddyInNaturallyAlignedBlocks)
{
	const ReleaseCase cases[] = {
		{ "orders_0_1_2", { { 0x1000, 0x8000 } }, {}, 0x100000, { { 1, 0 }, { 2, 1 }, { 4, 2 }, { 8, 0 } } },
		{ "max_order_blocks",
		  { { 0x400000, 8 * MiB + 0x3000 } }, {}, 0x100000,
		  { { 0x400, 10 }, { 0x800, 10 }, { 0xc00, 1 }, { 0xc02, 0 } } },
		{ "no_whole_page", { { 0x1800, 0xc00 } }, {}, 0x100000, {} },
		{ "above_max_low_pfn_kept", { { 0x1000, 0x8000 } }, {}, 4, { { 1, 0 }, { 2, 1 } } },
		{ "reserved_ranges_skipped",
		  { { 0, 0x10000 } }, { { 0x3000, 0x2000 } }, 0x100000,
		  { { 0, 1 }, { 2, 0 }, { 5, 0 }, { 6, 1 }, { 8, 3 } } },
		{ "pfn_0_starts_at_max_order", { { 0, 0x400000 } }, {}, 0x100000, { { 0, 10 } } },
		/* The last reserved byte opens pfn 4: that page is reserved too, and not released. */
		{ "reserved_end_one_byte_into_a_page",
		  { { 0, 0x8000 } }, { { 0x3000, 0x1001 } }, 0x100000,
		  { { 0, 1 }, { 2, 0 }, { 5, 0 }, { 6, 1 } } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zhost::reset();
		zhost::map_section0();
		for (auto [base, size] : c.memory)
			ASSERT_EQ(memblock_add(base, size), 0);
		for (auto [base, size] : c.reserved)
			ASSERT_EQ(memblock_reserve(base, size), 0);
		max_low_pfn = c.max_low_pfn;

		unsigned long want_count = 0;
		for (const auto &r : c.want)
			want_count += 1UL << r.order;
		EXPECT_EQ(free_all_bootmem(), want_count);
		EXPECT_EQ(totalram_pages, want_count);
		EXPECT_EQ(zhost::buddy_releases(), c.want);
		for (auto [base, size] : c.reserved)
			for (unsigned long pfn = base >> 12; pfn < (base + size + 0xfff) >> 12; pfn++)
				EXPECT_TRUE(PageReserved(&physmem_host_map()[pfn])) << pfn;
	}
}

/* A reservation capped at the top of the address space still marks the memory pages it holds. */
TEST_F(Bootmem, ReservationUpToTheTopMarksItsMemoryPages)
{
	zhost::reset();
	zhost::map_section0();
	ASSERT_EQ(memblock_add(0, 0x10000), 0);
	ASSERT_EQ(memblock_reserve(0x8000, ~0UL), 0);
	max_low_pfn = 0x100000;

	EXPECT_EQ(free_all_bootmem(), 8UL);
	EXPECT_EQ(zhost::buddy_releases(), (std::vector<zhost::BuddyRelease>{ { 0, 3 } }));
	for (unsigned long pfn = 8; pfn < 16; pfn++)
		EXPECT_TRUE(PageReserved(&physmem_host_map()[pfn])) << pfn;
}

TEST_F(Bootmem, HandOverResetsManagedCountsOnceAndClearsHotplug)
{
	zhost::online_node(0);
	ASSERT_EQ(memblock_add(0x200000, 0x1000), 0);
	ASSERT_EQ(memblock_mark_hotplug(0x200000, 0x1000), 0);
	NODE_DATA(0)->node_zones[ZONE_DMA].managed_pages = 123;
	NODE_DATA(0)->node_zones[ZONE_NORMAL].managed_pages = 456;
	max_low_pfn = 0x100000;
	EXPECT_EQ(free_all_bootmem(), 1UL);
	EXPECT_EQ(NODE_DATA(0)->node_zones[ZONE_DMA].managed_pages, 0UL);
	EXPECT_EQ(NODE_DATA(0)->node_zones[ZONE_NORMAL].managed_pages, 0UL);
	EXPECT_EQ(memblock.memory.regions[0].flags, 0UL);
	EXPECT_EQ(reset_managed_pages_done, 1);
}

TEST_F(Bootmem, AllocationsFallBackToLowerMemoryAndOtherNodes)
{
	ASSERT_EQ(memblock_add_node(0, 32 * MiB, 0), 0);
	ASSERT_EQ(memblock_add_node(32 * MiB, 32 * MiB, 1), 0);
	zhost::online_node(0);
	zhost::online_node(1);
	NODE_DATA(1)->node_id = 1;

	/* A goal above all memory: served from below it. */
	void *p = __alloc_bootmem(4096, 4096, 1UL << 40);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(physmem_host_contains(p, 4096));
	EXPECT_EQ(*(volatile char *)p, 0);

	/* Node 1 has nothing free: the node allocation takes node 0's memory. */
	ASSERT_EQ(memblock_reserve(32 * MiB, 32 * MiB), 0);
	void *q = __alloc_bootmem_node(NODE_DATA(1), 4096, 4096, 0);
	ASSERT_NE(q, nullptr);
	EXPECT_LT((unsigned long)((char *)q - physmem_host_base()), 32 * MiB);

	/* Low variants stay below 4 GiB; the nopanic form returns NULL when nothing fits. */
	EXPECT_NE(__alloc_bootmem_low(4096, 4096, 0), nullptr);
	EXPECT_EQ(__alloc_bootmem_nopanic(128 * MiB, 4096, 0), nullptr);

	/* After the slab allocator is up the calls warn once and use it. */
	zhost::set_slab_available(true);
	size_t warnings = zhost::warnings().size();
	void *r = __alloc_bootmem_nopanic(64, 8, 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(zhost::warnings().size(), warnings + 1);
	kfree(r);
}

TEST_F(Bootmem, FreeBootmemLateGivesWholePagesOnly)
{
	zhost::map_section0();
	free_bootmem_late(0x1800, 0x3000); /* covers pfns 2 and 3 whole */
	EXPECT_EQ(zhost::buddy_releases(), (std::vector<zhost::BuddyRelease>{ { 2, 0 }, { 3, 0 } }));
	EXPECT_EQ(totalram_pages, 2UL);
}

} // namespace
