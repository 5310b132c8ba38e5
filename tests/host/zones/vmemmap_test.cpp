/*
 * Memory for the virtual memory map: block carving from the node chunk,
 * the device altmap allocator, page allocation once the slab is up, and
 * 4 KiB population of the kernel page tables.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/mmzone.h>
#include <varno/mm.h>
#include <varno/memblock.h>
#include <varno/memremap.h>
#include <varno/vmemmap.h>
#include <varno/mminit.h>
#include <varno/slab.h>
#include <varno/topology.h>
#include "host_unprefix.h"
#include "common/physmem_host.h"
#include "common/printk_host.h"
#include "common/kmalloc_host.h"

extern "C" {
extern int memblock_can_resize;
extern bool system_has_some_mirror;
}

namespace {
std::vector<unsigned int> page_orders;
int far_node = -1; /* the node early_pfn_to_nid reports for every frame */
} // namespace

/* The environment sparse-vmemmap.cpp links against. */
extern "C" {
alignas(4096) pgd_t init_level4_pgt[PTRS_PER_PGD];
pteval_t __supported_pte_mask = ~0UL;
nodemask_t node_states[NR_NODE_STATES];
int nr_online_nodes;
int nr_node_ids = 1;
[[gnu::weak]] int __preempt_count;
[[gnu::weak]] int cpu_number;

/* Pages once the slab is up: recorded, served from the top of the host RAM. */
struct page *alloc_pages_node(int nid, gfp_t gfp, unsigned int order)
{
	page_orders.push_back(order);
	return pfn_to_page(PHYSMEM_HOST_PAGES - (1UL << order));
}
struct page *alloc_pages(gfp_t gfp, unsigned int order) { return alloc_pages_node(-1, gfp, order); }

int early_pfn_to_nid(unsigned long pfn) { return far_node < 0 ? 0 : far_node; }
int __node_distance(int a, int b) { return a == b ? 10 : 20; }
int cpu_to_node(int cpu) { return 0; }
int vmemmap_populate(unsigned long start, unsigned long end, int node) { return 0; }
}

namespace {

constexpr unsigned long MiB = 1UL << 20;

class Vmemmap : public ::testing::Test {
protected:
	void SetUp() override
	{
		physmem_host_init();
		memset(memblock_memory_init_regions, 0, sizeof(memblock_memory_init_regions));
		memset(memblock_reserved_init_regions, 0, sizeof(memblock_reserved_init_regions));
		memblock.current_limit = PHYSMEM_HOST_BYTES;
		memblock.memory = { 1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions };
		memblock.reserved = { 1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions };
		memblock_can_resize = 0;
		system_has_some_mirror = false;
		ASSERT_EQ(memblock_add_node(0, PHYSMEM_HOST_BYTES, 0), 0);
		memset(init_level4_pgt, 0, sizeof(init_level4_pgt));
		vmemmap_buf = vmemmap_buf_end = nullptr;
		host_log_reset();
		page_orders.clear();
		kmalloc_host_reset();
		far_node = -1;
	}
	void TearDown() override { vmemmap_buf = vmemmap_buf_end = nullptr; }

	static unsigned long phys(const void *p) { return (unsigned long)((const char *)p - physmem_host_base()); }
};

TEST_F(Vmemmap, BlocksAreCarvedAlignedFromTheNodeChunk)
{
	char *chunk = physmem_host_base() + 32 * MiB;
	vmemmap_buf = chunk;
	vmemmap_buf_end = chunk + 4 * MiB;

	EXPECT_EQ(vmemmap_alloc_block_buf(4096, 0), chunk);
	/* The cursor is aligned up to the block size. */
	EXPECT_EQ(vmemmap_alloc_block_buf(2 * MiB, 0), chunk + 2 * MiB);
	EXPECT_EQ(vmemmap_buf, chunk + 4 * MiB);
	/* Full: the block comes from boot memory, zeroed and above 16 MiB. */
	void *p = vmemmap_alloc_block_buf(4096, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(p < (void *)chunk || p >= (void *)(chunk + 4 * MiB));
	EXPECT_GE(phys(p), 16 * MiB);
	EXPECT_TRUE(memblock_is_reserved(phys(p)));
}

TEST_F(Vmemmap, PagesOnceTheSlabIsUp)
{
	kmalloc_host_set_available(true);
	struct {
		unsigned long size;
		unsigned int order;
	} const cases[] = { { 4096, 0 }, { 4097, 1 }, { 8192, 1 }, { 2 * MiB, 9 } };
	for (const auto &c : cases) {
		page_orders.clear();
		void *p = vmemmap_alloc_block(c.size, 0);
		EXPECT_EQ(page_orders, std::vector<unsigned int>{ c.order }) << c.size;
		EXPECT_EQ(p, page_address(pfn_to_page(PHYSMEM_HOST_PAGES - (1UL << c.order))));
	}
}

TEST_F(Vmemmap, AltmapHandsOutAlignedFramesUntilFree)
{
	struct vmem_altmap altmap = { 0x1000, 2, 100, 0, 0 };
	struct {
		unsigned long pages;
		unsigned long want_pfn; /* 0: refused */
		unsigned long alloc, align;
	} const steps[] = {
		{ 4, 0x1004, 4, 2 },   /* next free 0x1002, aligned to 4 */
		{ 1, 0x1008, 5, 2 },
		{ 8, 0x1010, 13, 9 },  /* 0x1009 up to 8 */
		{ 128, 0, 13, 9 },     /* only 78 left */
		{ 64, 0, 13, 9 },      /* 0x1018 up to 64: 40 of padding, too much */
		{ 16, 0x1020, 29, 17 }, /* 0x1018 up to 16 */
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.pages);
		void *p = __vmemmap_alloc_block_buf(s.pages * 4096, 0, &altmap);
		if (s.want_pfn)
			EXPECT_EQ(p, physmem_host_base() + (s.want_pfn << 12));
		else
			EXPECT_EQ(p, nullptr);
		EXPECT_EQ(altmap.alloc, s.alloc);
		EXPECT_EQ(altmap.align, s.align);
	}
	/* Not a whole number of pages: refused with a warning. */
	EXPECT_EQ(__vmemmap_alloc_block_buf(100, 0, &altmap), nullptr);
	ASSERT_EQ(host_warnings().size(), 1UL);
	EXPECT_EQ(host_warnings()[0], "altmap_alloc_block_buf: allocations must be multiple of PAGE_SIZE (100)\n");
}

TEST_F(Vmemmap, BasePagesBuildTheKernelTablesAndMapBlockPages)
{
	char *chunk = physmem_host_base() + 32 * MiB;
	vmemmap_buf = chunk;
	vmemmap_buf_end = chunk + 2 * MiB;
	const unsigned long start = VMEMMAP_BASE_DEFAULT + 0x200000;

	ASSERT_EQ(vmemmap_populate_basepages(start, start + 3 * 4096, 0), 0);
	for (int i = 0; i < 3; i++) {
		unsigned long addr = start + i * 4096UL;
		pgd_t *pgd = pgd_offset_k(addr);
		ASSERT_FALSE(pgd_none(*pgd));
		EXPECT_EQ(pgd_val(*pgd) & ~PTE_PFN_MASK, (pgdval_t)_PAGE_TABLE);
		pud_t *pud = pud_offset(pgd, addr);
		ASSERT_FALSE(pud_none(*pud));
		pmd_t *pmd = pmd_offset(pud, addr);
		ASSERT_FALSE(pmd_none(*pmd));
		pte_t *pte = pte_offset_kernel(pmd, addr);
		/* Data pages come from the chunk in order, mapped as kernel data. */
		EXPECT_EQ(pte_pfn(*pte), (phys(chunk) >> 12) + i);
		EXPECT_EQ(pte_val(*pte) & ~PTE_PFN_MASK, (pteval_t)__PAGE_KERNEL);
	}
	/* A second pass finds everything in place and allocates nothing. */
	void *cursor = vmemmap_buf;
	ASSERT_EQ(vmemmap_populate_basepages(start, start + 3 * 4096, 0), 0);
	EXPECT_EQ(vmemmap_buf, cursor);
	EXPECT_TRUE(host_log().lines().empty());

	/* Backing on a distant node is reported. */
	far_node = 1;
	ASSERT_EQ(vmemmap_populate_basepages(start, start + 4096, 0), 0);
	char want[96];
	snprintf(want, sizeof(want), "[%lx-%lx] potential offnode page_structs", start, start + 4095);
	EXPECT_EQ(host_log().lines(), (std::vector<HostLogLine>{ { 4, want } }));
}

} // namespace
