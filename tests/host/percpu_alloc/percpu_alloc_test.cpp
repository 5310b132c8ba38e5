/*
 * The per-CPU allocator on the host: the first-chunk layout arithmetic and
 * its dump, the area map of a chunk, allocation and release through the
 * first, reserved and dynamic chunks, atomic requests and the balance work.
 * The image's static per-CPU data is 437824 bytes (percpu_alloc_env.cpp).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/err.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include "../../../mm/percpu-internal.h"
#include "host_unprefix.h"
#include "percpu_alloc/percpu_alloc_env.h"

extern "C" char __per_cpu_start[], __per_cpu_end[], __per_cpu_load[];

namespace {

constexpr size_t STATIC = 437824;
constexpr size_t KIB = 1024;

/* Node of each CPU for the distance function. */
int cpu_node[8];
int node_distance(unsigned int from, unsigned int to)
{
	return cpu_node[from] == cpu_node[to] ? 10 : 20;
}

std::vector<int> map_of(const struct pcpu_chunk *chunk)
{
	return std::vector<int>(chunk->map, chunk->map + chunk->map_used + 1);
}

/* ---- layout ----------------------------------------------------------------- */

TEST(PercpuLayout, BuildAllocInfo)
{
	const struct {
		unsigned int cpus;
		bool two_nodes; /* CPUs 0..cpus/2-1 on node 0, the rest on node 1 */
		size_t reserved, dyn, atom;
		size_t expect_dyn, expect_unit;
		int expect_units;
		std::vector<std::vector<unsigned int>> expect_groups; /* cpu_map of each group */
	} cases[] = {
		{ 4, false, 8 * KIB, 28 * KIB, 2 << 20, 29120, 524288, 4, { { 0, 1, 2, 3 } } },
		/* a dynamic size below 12 KiB is raised */
		{ 4, false, 8 * KIB, 4 * KIB, 2 << 20, 12736, 524288, 4, { { 0, 1, 2, 3 } } },
		/* one CPU: no unit may be wasted */
		{ 1, false, 8 * KIB, 28 * KIB, 2 << 20, 29120, 2 << 20, 1, { { 0 } } },
		/* three CPUs: one unused unit is within a third */
		{ 3, false, 8 * KIB, 28 * KIB, 2 << 20, 29120, 524288, 4, { { 0, 1, 2, NR_CPUS } } },
		{ 6, false, 8 * KIB, 28 * KIB, 2 << 20, 29120, 524288, 8,
		  { { 0, 1, 2, 3, 4, 5, NR_CPUS, NR_CPUS } } },
		/* the page layout: no dynamic size asked, 4 KiB atoms */
		{ 2, false, 8 * KIB, 0, 4096, 12736, 458752, 2, { { 0, 1 } } },
		/* two nodes: two groups of two units in 1 MiB units */
		{ 4, true, 8 * KIB, 28 * KIB, 2 << 20, 29120, 1 << 20, 4, { { 0, 1 }, { 2, 3 } } },
	};
	for (const auto &c : cases) {
		env_set_cpus(c.cpus);
		for (unsigned int i = 0; i < 8; i++)
			cpu_node[i] = c.two_nodes && i >= c.cpus / 2;
		struct pcpu_alloc_info *ai = pcpu_build_alloc_info(c.reserved, c.dyn, c.atom,
								   c.two_nodes ? node_distance : nullptr);
		ASSERT_FALSE(IS_ERR_OR_NULL(ai));
		SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, atom " + std::to_string(c.atom));
		EXPECT_EQ(ai->static_size, STATIC);
		EXPECT_EQ(ai->reserved_size, c.reserved);
		EXPECT_EQ(ai->dyn_size, c.expect_dyn);
		EXPECT_EQ(ai->unit_size, c.expect_unit);
		EXPECT_EQ(ai->atom_size, c.atom);
		EXPECT_EQ(ai->alloc_size % c.atom, 0u);
		ASSERT_EQ(ai->nr_groups, (int)c.expect_groups.size());
		int units = 0;
		for (int g = 0; g < ai->nr_groups; g++) {
			const struct pcpu_group_info *gi = &ai->groups[g];
			EXPECT_EQ(gi->base_offset, units * ai->unit_size);
			std::vector<unsigned int> cpus(gi->cpu_map, gi->cpu_map + gi->nr_units);
			EXPECT_EQ(cpus, c.expect_groups[g]);
			units += gi->nr_units;
		}
		EXPECT_EQ(units, c.expect_units);
		pcpu_free_alloc_info(ai);
	}
	env_set_cpus(4);
}

TEST(PercpuLayout, DumpMarksUnusedUnits)
{
	const struct {
		unsigned int cpus;
		std::vector<std::string> lines;
	} cases[] = {
		{ 4, { "<6>pcpu-alloc: s437824 r8192 d29120 u524288 alloc=1*2097152", "<6>pcpu-alloc: [0] 0 1 2 3 " } },
		{ 3, { "<6>pcpu-alloc: s437824 r8192 d29120 u524288 alloc=1*2097152", "<6>pcpu-alloc: [0] 0 1 2 - " } },
		{ 11,
		  { "<6>pcpu-alloc: s437824 r8192 d29120 u524288 alloc=1*2097152",
		    "<6>pcpu-alloc: [0] 00 01 02 03 [0] 04 05 06 07 ", "<6>pcpu-alloc: [0] 08 09 10 -- " } },
	};
	for (const auto &c : cases) {
		env_set_cpus(c.cpus);
		struct pcpu_alloc_info *ai = pcpu_build_alloc_info(8 * KIB, 28 * KIB, 2 << 20, nullptr);
		ASSERT_FALSE(IS_ERR_OR_NULL(ai));
		env_logs_clear();
		pcpu_dump_alloc_info(KERN_INFO, ai);
		EXPECT_EQ(env_log(), c.lines) << c.cpus << " CPUs";
		pcpu_free_alloc_info(ai);
	}
	env_set_cpus(4);
}

TEST(PercpuLayout, AllocatorOption)
{
	const struct {
		const char *value;
		int expect_rc;
		enum pcpu_fc expect;
		const char *log;
	} cases[] = {
		{ "page", 0, PCPU_FC_PAGE, nullptr },
		{ "embed", 0, PCPU_FC_EMBED, nullptr },
		{ "lpage", 0, PCPU_FC_EMBED, "<4>percpu: unknown allocator lpage specified" },
		{ nullptr, -EINVAL, PCPU_FC_EMBED, nullptr },
	};
	for (const auto &c : cases) {
		env_logs_clear();
		std::string v = c.value ? c.value : "";
		EXPECT_EQ(percpu_alloc_setup(c.value ? v.data() : nullptr), c.expect_rc);
		EXPECT_EQ(pcpu_chosen_fc, c.expect);
		if (c.log)
			EXPECT_EQ(env_log(), std::vector<std::string>{ c.log });
		else
			EXPECT_TRUE(env_log().empty());
	}
	pcpu_chosen_fc = PCPU_FC_AUTO;
}

/* ---- area maps ---------------------------------------------------------------- */

class AreaMap : public ::testing::Test {
protected:
	void SetUp() override
	{
		/* A 32 KiB unit of 8 pages; chunks are on no slot list here. */
		pcpu_unit_size = 32768;
		pcpu_unit_pages = 8;
		pcpu_nr_slots = 15;
		pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) + sizeof(unsigned long);
		static struct list_head slots[15];
		for (auto &s : slots)
			INIT_LIST_HEAD(&s);
		pcpu_slot = slots;
		pcpu_reserved_chunk = nullptr;
		chunk = pcpu_alloc_chunk();
		list_add(&chunk->list, &pcpu_slot[pcpu_nr_slots - 1]);
		chunk->populated[0] = 0xff;
		chunk->nr_populated = 8;
	}
	void TearDown() override
	{
		list_del(&chunk->list);
		pcpu_free_chunk(chunk);
	}
	int alloc(int size, int align, bool pop_only = false)
	{
		int occ;
		return pcpu_alloc_area(chunk, size, align, pop_only, &occ);
	}
	int free_area(int off)
	{
		int occ;
		pcpu_free_area(chunk, off, &occ);
		return occ;
	}
	struct pcpu_chunk *chunk;
};

TEST_F(AreaMap, SplitsHeadsAndTailsAndMergesOnFree)
{
	EXPECT_EQ(alloc(8, 8), 0);
	EXPECT_EQ(map_of(chunk), (std::vector<int>{ 0 | 1, 8, 32768 | 1 }));
	EXPECT_EQ(alloc(2, 8), 8);
	EXPECT_EQ(alloc(4, 16), 16); /* the 6-byte head stays a free area of its own */
	EXPECT_EQ(map_of(chunk), (std::vector<int>{ 0 | 1, 8 | 1, 10, 16 | 1, 20, 32768 | 1 }));
	EXPECT_EQ(alloc(2, 2), 10); /* first fit in the head */
	EXPECT_EQ(map_of(chunk), (std::vector<int>{ 0 | 1, 8 | 1, 10 | 1, 12, 16 | 1, 20, 32768 | 1 }));
	EXPECT_EQ(chunk->free_size, 32768 - 16);

	/* Freeing the area between two free ones merges all three: two entries fewer. */
	free_area(16);
	EXPECT_EQ(map_of(chunk), (std::vector<int>{ 0 | 1, 8 | 1, 10 | 1, 12, 32768 | 1 }));
	EXPECT_GE(chunk->contig_hint, 32768 - 12); /* an upper bound */
	EXPECT_EQ(chunk->first_free, 3);
	free_area(0);
	free_area(8);
	free_area(10);
	EXPECT_EQ(map_of(chunk), (std::vector<int>{ 0, 32768 | 1 }));
	EXPECT_EQ(chunk->free_size, 32768);
}

TEST_F(AreaMap, SmallFragmentsAreAbsorbed)
{
	EXPECT_EQ(alloc(2, 2), 0);
	/* A 2-byte head after an area in use cannot be tracked: it is wasted. */
	EXPECT_EQ(alloc(4, 4), 4);
	EXPECT_EQ(map_of(chunk), (std::vector<int>{ 0 | 1, 4 | 1, 8, 32768 | 1 }));
	EXPECT_EQ(chunk->free_size, 32768 - 2 - 2 - 4);
	/* A tail below 4 bytes goes with the allocation. */
	EXPECT_EQ(alloc(32768 - 8 - 2, 2), 8);
	EXPECT_EQ(map_of(chunk), (std::vector<int>{ 0 | 1, 4 | 1, 8 | 1, 32768 | 1 }));
	EXPECT_EQ(chunk->free_size, 0);
	EXPECT_EQ(alloc(2, 2), -1);
}

TEST_F(AreaMap, PopulatedOnlySkipsUnpopulatedPages)
{
	chunk->populated[0] = 0xfe; /* page 0 unpopulated */
	chunk->nr_populated = 7;
	/* The first area's head cannot join a previous area: it stays free. */
	EXPECT_EQ(alloc(16, 2, true), 4096);
	EXPECT_EQ(map_of(chunk), (std::vector<int>{ 0, 4096 | 1, 4112, 32768 | 1 }));
	EXPECT_EQ(alloc(16, 2, false), 0);
}

TEST_F(AreaMap, OccupiedPagesCountPartialPagesNextToFreeSpace)
{
	int occ;
	/* A whole free chunk: 3 pages plus a partial fourth fill four empty pages. */
	EXPECT_EQ(pcpu_alloc_area(chunk, 3 * 4096 + 100, 2, false, &occ), 0);
	EXPECT_EQ(occ, 4);
	/* Next to it, inside the partly used fourth page and beyond. */
	EXPECT_EQ(pcpu_alloc_area(chunk, 4096, 2, false, &occ), 3 * 4096 + 100);
	EXPECT_EQ(occ, 1); /* the fifth page only */
	pcpu_free_area(chunk, 0, &occ);
	EXPECT_EQ(occ, 3);
}

TEST_F(AreaMap, MapExtensionNeedsMarginForSleepersAndAtomics)
{
	EXPECT_EQ(pcpu_need_to_extend(chunk, false), 128); /* 16 entries < 1 + 64 */
	EXPECT_TRUE(list_empty(&pcpu_map_extend_chunks));
	EXPECT_EQ(pcpu_need_to_extend(chunk, true), 0); /* 16 >= 1 + 3 */
	/* Fewer than 32 spare entries: queued for the balance work. */
	EXPECT_FALSE(list_empty(&chunk->map_extend_list));
	list_del_init(&chunk->map_extend_list);
}

/* ---- allocation through the first chunk ----------------------------------------- */

struct UnitMemory {
	char *base = nullptr;
	size_t bytes = 0;
};

/* Builds an embedded-style first chunk for 4 CPUs over host memory. */
UnitMemory setup_first_chunk(size_t reserved)
{
	env_set_cpus(4);
	pcpu_nr_empty_pop_pages = 0;
	pcpu_reserved_chunk = nullptr;
	pcpu_reserved_chunk_limit = 0;
	pcpu_atomic_alloc_failed = false;
	INIT_LIST_HEAD(&pcpu_map_extend_chunks);
	struct pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved, 28 * KIB, 2 << 20, nullptr);
	UnitMemory mem;
	mem.bytes = ai->alloc_size;
	mem.base = (char *)aligned_alloc(4096, mem.bytes);
	memset(mem.base, 0xff, mem.bytes);
	EXPECT_EQ(pcpu_setup_first_chunk(ai, mem.base), 0);
	pcpu_free_alloc_info(ai);
	return mem;
}

class PercpuAlloc : public ::testing::Test {
protected:
	void SetUp() override
	{
		mem = setup_first_chunk(8 * KIB);
		env_logs_clear();
		env_chunks() = EnvChunks();
		pcpu_async_enabled = true;
	}
	void TearDown() override
	{
		env_run_work();
		pcpu_async_enabled = false;
	}
	/* The address of CPU cpu's copy of a per-CPU pointer. */
	char *copy(void *ptr, unsigned int cpu)
	{
		return (char *)ptr - __per_cpu_start + (char *)pcpu_base_addr + pcpu_unit_offsets[cpu];
	}
	UnitMemory mem;
};

TEST_F(PercpuAlloc, FirstChunkLayout)
{
	ASSERT_NE(pcpu_reserved_chunk, nullptr);
	EXPECT_EQ(map_of(pcpu_reserved_chunk), (std::vector<int>{ 1, (int)STATIC, (int)(STATIC + 8192) | 1 }));
	EXPECT_EQ(map_of(pcpu_first_chunk),
		  (std::vector<int>{ 1, (int)(STATIC + 8192), (int)(STATIC + 8192 + 29120) | 1 }));
	EXPECT_EQ(pcpu_reserved_chunk_limit, (int)(STATIC + 8192));
	EXPECT_EQ(pcpu_unit_size, 524288);
	EXPECT_EQ(pcpu_nr_units, 4);
	EXPECT_EQ(pcpu_nr_slots, 19); /* slot of 512 KiB is 17 */
	EXPECT_EQ(pcpu_base_addr, (void *)mem.base);
	EXPECT_EQ(pcpu_unit_offsets[3], 3 * 524288UL);
	EXPECT_EQ(pcpu_low_unit_cpu, 0u);
	EXPECT_EQ(pcpu_high_unit_cpu, 3u);
	/* The dynamic region [446016, 475136) covers pages 109..115; 109 is shared with the reserved part. */
	EXPECT_EQ(pcpu_nr_empty_pop_pages, 7);
}

TEST_F(PercpuAlloc, AllocationIsZeroedInEveryUnitAndFreed)
{
	void *p = __alloc_percpu(1, 1);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ((char *)p - __per_cpu_start, (long)(STATIC + 8192));
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		EXPECT_EQ(copy(p, cpu)[0], 0);
		EXPECT_EQ(copy(p, cpu)[1], 0);
		EXPECT_EQ((unsigned char)copy(p, cpu)[2], 0xff); /* 1 byte takes 2 */
	}
	void *q = __alloc_percpu(24, 8);
	EXPECT_EQ(((char *)q - __per_cpu_start) % 8, 0);
	free_percpu(p);
	free_percpu(q);
	free_percpu(nullptr);
	EXPECT_EQ(map_of(pcpu_first_chunk),
		  (std::vector<int>{ 1, (int)(STATIC + 8192), (int)(STATIC + 8192 + 29120) | 1 }));
	EXPECT_TRUE(env_warnings().empty());
}

TEST_F(PercpuAlloc, ReservedAllocationsComeFromTheReservedRegion)
{
	void *r = __alloc_reserved_percpu(100, 4);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ((char *)r - __per_cpu_start, (long)STATIC);
	EXPECT_EQ(__alloc_reserved_percpu(8192, 4), nullptr);
	EXPECT_EQ(env_log().size(), 1u);
	EXPECT_EQ(env_log()[0], "<4>percpu: allocation failed, size=8192 align=4 atomic=0, "
				"alloc from reserved chunk failed");
	free_percpu(r);
	EXPECT_EQ(pcpu_reserved_chunk->free_size, 8192);
}

TEST_F(PercpuAlloc, IllegalSizesAndAlignmentsWarn)
{
	const struct {
		size_t size, align;
	} bad[] = { { 0, 4 }, { 32770, 8 }, { 16, 8192 } };
	for (const auto &b : bad)
		EXPECT_EQ(__alloc_percpu(b.size, b.align), nullptr);
	EXPECT_EQ(env_warnings(), (std::vector<std::string>{
					  "illegal size (0) or align (4) for percpu allocation\n",
					  "illegal size (32770) or align (8) for percpu allocation\n",
					  "illegal size (16) or align (8192) for percpu allocation\n" }));
}

TEST_F(PercpuAlloc, LargeRequestsGetDynamicChunksPopulatedOnDemand)
{
	/* Sixteen 32 KiB areas fill a 512 KiB unit; the seventeenth needs a second chunk. */
	std::vector<void *> areas;
	for (int i = 0; i < 17; i++) {
		areas.push_back(__alloc_percpu(32768, 8));
		ASSERT_NE(areas.back(), nullptr) << i;
	}
	EXPECT_EQ(env_chunks().created, 2);
	EXPECT_EQ(env_chunks().populated_pages, 17 * 8);
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(copy(areas[16], cpu)[32767], 0);
	env_run_work();

	/* Emptying the second chunk while the first is entirely free hands one to the balance work. */
	for (void *a : areas)
		free_percpu(a);
	EXPECT_EQ(env_work_pending(), 1u);
	env_run_work();
	EXPECT_EQ(env_chunks().destroyed, 1);
	EXPECT_GE(env_chunks().depopulated_pages, 8);
}

TEST_F(PercpuAlloc, AtomicRequestsUsePopulatedPagesOnlyAndAskForMore)
{
	/* Fill the first chunk's dynamic region (no balance work yet) so that nothing is populated. */
	pcpu_async_enabled = false;
	void *fill = __alloc_percpu(29120, 8);
	ASSERT_NE(fill, nullptr);
	pcpu_async_enabled = true;
	const int created_before = env_chunks().created;

	EXPECT_EQ(__alloc_percpu_gfp(64, 8, GFP_ATOMIC), nullptr);
	EXPECT_TRUE(env_log().empty()); /* silent */
	EXPECT_TRUE(pcpu_atomic_alloc_failed);
	EXPECT_EQ(env_chunks().created, created_before);
	ASSERT_EQ(env_work_pending(), 1u);

	/* The balance work makes a chunk and populates four pages of it. */
	const int populated_before = env_chunks().populated_pages;
	env_run_work();
	EXPECT_EQ(env_chunks().created, created_before + 1);
	EXPECT_EQ(env_chunks().populated_pages, populated_before + 4);
	void *a = __alloc_percpu_gfp(64, 8, GFP_ATOMIC);
	EXPECT_NE(a, nullptr);
	free_percpu(a);
	free_percpu(fill);
}

TEST_F(PercpuAlloc, AddressTests)
{
	char *unit2_static = (char *)pcpu_base_addr + pcpu_unit_offsets[2] + 100;
	unsigned long can = 0;
	EXPECT_TRUE(__is_kernel_percpu_address((unsigned long)unit2_static, &can));
	EXPECT_EQ(can, (unsigned long)pcpu_base_addr + pcpu_unit_offsets[0] + 100);
	EXPECT_FALSE(is_kernel_percpu_address((unsigned long)pcpu_base_addr + STATIC + 8));
	/* The static data was not copied here: the host test builds the chunk itself. */
}

TEST_F(PercpuAlloc, InitLateMovesTheMapsOutOfBootMemory)
{
	const int *first = pcpu_first_chunk->map;
	const int *reserved = pcpu_reserved_chunk->map;
	std::vector<int> first_map = map_of(pcpu_first_chunk);
	percpu_init_late();
	EXPECT_NE(pcpu_first_chunk->map, first);
	EXPECT_NE(pcpu_reserved_chunk->map, reserved);
	EXPECT_EQ(map_of(pcpu_first_chunk), first_map);
	/* The new maps are allocator memory and can be extended. */
	void *p = __alloc_percpu(8, 8);
	EXPECT_NE(p, nullptr);
	free_percpu(p);
}

TEST_F(PercpuAlloc, SleepingFailuresAreReportedTenTimesThenSilenced)
{
	env_chunks().fail_create = true;
	const std::string msg =
		"<4>percpu: allocation failed, size=32768 align=8 atomic=0, failed to allocate new chunk";
	/* Earlier tests may have used some of the ten reports. */
	bool limit_seen = false;
	for (int i = 0; i < 10 && !limit_seen; i++) {
		env_logs_clear();
		EXPECT_EQ(__alloc_percpu(32768, 8), nullptr);
		ASSERT_FALSE(env_log().empty());
		EXPECT_EQ(env_log()[0], msg);
		limit_seen = env_log().size() == 2 && env_log()[1] == "<6>percpu: limit reached, disable warning";
	}
	ASSERT_TRUE(limit_seen);
	env_logs_clear();
	EXPECT_EQ(__alloc_percpu(32768, 8), nullptr);
	EXPECT_TRUE(env_log().empty());
}

TEST(PercpuFirstChunk, EmbedCopiesStaticDataAndLogs)
{
	env_set_cpus(4);
	pcpu_nr_empty_pop_pages = 0;
	pcpu_reserved_chunk = nullptr;
	env_logs_clear();
	static std::vector<void *> &blocks = *new std::vector<void *>;
	auto alloc_fn = [](unsigned int cpu, size_t size, size_t align) -> void * {
		void *p = aligned_alloc(align, size);
		memset(p, 0, size);
		blocks.push_back(p);
		return p;
	};
	auto free_fn = [](void *, size_t) {};
	ASSERT_EQ(pcpu_embed_first_chunk(8 * KIB, 28 * KIB, 2 << 20, nullptr, alloc_fn, free_fn), 0);
	ASSERT_EQ(blocks.size(), 1u);
	EXPECT_EQ(pcpu_base_addr, blocks[0]);
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		const char *unit = (const char *)blocks[0] + pcpu_unit_offsets[cpu];
		EXPECT_EQ(memcmp(unit, __per_cpu_load, STATIC), 0) << cpu;
	}
	bool found = false;
	char expect[160];
	snprintf(expect, sizeof(expect), "<6>percpu: Embedded 116 pages/cpu @%p s437824 r8192 d29120 u524288",
		 blocks[0]);
	for (const auto &l : env_log())
		found |= l.rfind("<6>percpu: Embedded 116 pages/cpu @", 0) == 0 &&
			 l.find(" s437824 r8192 d29120 u524288") != std::string::npos;
	EXPECT_TRUE(found) << expect;
	EXPECT_TRUE(__is_kernel_percpu_address((unsigned long)blocks[0] + 3 * 524288 + 5, nullptr));
}

TEST(PercpuFirstChunk, EmbedFailsWhenBlocksSpreadTooFar)
{
	env_set_cpus(4);
	for (unsigned int i = 0; i < 8; i++)
		cpu_node[i] = i >= 2;
	env_logs_clear();
	/* Two groups whose blocks lie 30 TiB apart. */
	static char *fake_blocks[2];
	static int calls;
	calls = 0;
	fake_blocks[0] = (char *)0x100000000000UL;
	fake_blocks[1] = fake_blocks[0] + (30UL << 40);
	auto alloc_fn = [](unsigned int, size_t, size_t) -> void * { return fake_blocks[calls++]; };
	static int frees;
	frees = 0;
	auto free_fn = [](void *, size_t) { frees++; };
	EXPECT_EQ(pcpu_embed_first_chunk(8 * KIB, 28 * KIB, 2 << 20, node_distance, alloc_fn, free_fn), -EINVAL);
	EXPECT_EQ(frees, 2);
	EXPECT_EQ(env_log(), std::vector<std::string>{
		"<4>percpu: max_distance=0x1e0000200000 too large for vmalloc space 0x1fffffffffff" });
}

TEST(PercpuFirstChunk, PageLayoutMapsEveryUnitPage)
{
	env_set_cpus(2);
	pcpu_nr_empty_pop_pages = 0;
	pcpu_reserved_chunk = nullptr;
	env_logs_clear();
	env_mapped_pages = 0;
	static std::vector<void *> &unit_pages = *new std::vector<void *>; /* boot memory stays */
	auto alloc_fn = [](unsigned int, size_t size, size_t align) -> void * {
		unit_pages.push_back(aligned_alloc(align, size));
		return unit_pages.back();
	};
	auto free_fn = [](void *, size_t) {};
	auto populate = [](unsigned long) {};
	ASSERT_EQ(pcpu_page_first_chunk(8 * KIB, alloc_fn, free_fn, populate), 0);
	EXPECT_EQ(env_mapped_pages, 2 * 112);
	EXPECT_EQ(pcpu_unit_size, 458752);
	const char *unit1 = (const char *)pcpu_base_addr + pcpu_unit_offsets[1];
	EXPECT_EQ(memcmp(unit1, __per_cpu_load, STATIC), 0);
	bool found = false;
	for (const auto &l : env_log())
		found |= l.rfind("<6>percpu: 112 4K pages/cpu @", 0) == 0 &&
			 l.find(" s437824 r8192 d12736") != std::string::npos;
	EXPECT_TRUE(found);
	env_set_cpus(4);
}

} // namespace
