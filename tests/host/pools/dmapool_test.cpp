/* DMA pools: block layout and boundaries, bus addresses, the "pools" listing. */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/slab_host.h"
#include "pools_env.h"
#include "common/device_host.h"

#include "host_prefix.h"
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/dmapool.h>
#include "host_unprefix.h"

namespace {

// The list is circular, so the walk ends on returning to the head, which is not counted; an empty
// list, whose head points to itself, gives 0.
size_t list_count_nodes(struct list_head *head)
{
	size_t n = 0;
	for (struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

// Every test starts from a freshly initialised device. The live-object count is taken after that
// setup and must be back at the same value at teardown, so a test has to return each block and
// pool it took, even on the failure paths.
class DmaPool : public ::testing::Test {
protected:
	void SetUp() override
	{
		memset(&dev, 0, sizeof(dev));
		dev.init_name = "dev0";
		device_initialize(&dev);
		pools_log.clear();
		live_ = slab_host_live_objects();
	}
	void TearDown() override { EXPECT_EQ(slab_host_live_objects(), live_); }

	struct device dev;
	long live_ = 0;
};

// The first three fields are the arguments of dma_pool_create; the rest is the layout expected
// from them.
struct Layout {
	size_t size, align, boundary;
	size_t block, allocation;
	size_t per_page;
	size_t second_offset;	/* offset of the second block */
};

// Example for { 512, 0, 1024 }: after the block at 0, a block at 512 would end exactly on 1024,
// which only the first block of a segment may do. The second block therefore moves to 1024, and a
// 4096-byte page holds 4 blocks instead of 8.
const Layout LAYOUTS[] = {
	{ 3, 0, 0, 4, 4096, 1023, 4 },		/* the slot ending at 4096 is unused */
	{ 64, 0, 0, 64, 4096, 63, 64 },
	{ 100, 64, 0, 128, 4096, 31, 128 },	/* rounded up to the alignment */
	{ 512, 0, 1024, 512, 4096, 4, 1024 },	/* never straddles 1024 */
	{ 24, 8, 64, 24, 4096, 128, 24 },	/* two per 64 bytes */
	{ 6000, 0, 0, 6000, 6000, 1, 0 },	/* one block per page of 6000 bytes */
	{ 1000, 0, 8192, 1000, 4096, 4, 1000 },	/* a boundary above the page: no block runs past it */
};

TEST_F(DmaPool, BlockLayoutTable)
{
	for (const auto &l : LAYOUTS) {
		SCOPED_TRACE(l.size);
		struct dma_pool *pool = dma_pool_create("layout", &dev, l.size, l.align, l.boundary);
		ASSERT_NE(pool, nullptr);
		EXPECT_EQ(pool->size, l.block);
		EXPECT_EQ(pool->allocation, l.allocation);

		std::vector<void *> blocks;
		dma_addr_t dma;
		// Taking exactly per_page blocks must still leave one page. Together with the extra
		// allocation further down, which must add a page, this pins the capacity from both sides.
		for (size_t i = 0; i < l.per_page; i++)
			blocks.push_back(dma_pool_alloc(pool, GFP_KERNEL, &dma));
		ASSERT_EQ(list_count_nodes(&pool->page_list), 1u);
		std::set<char *> distinct;
		char *base = static_cast<char *>(
			list_first_entry(&pool->page_list, struct dma_page, page_list)->vaddr);
		// Without a boundary the whole allocation acts as the single segment.
		const size_t b = l.boundary ? l.boundary : l.allocation;
		for (void *p : blocks) {
			char *c = static_cast<char *>(p);
			distinct.insert(c);
			const size_t off = (size_t)(c - base);
			EXPECT_LE(off + l.block, l.allocation);
			/* Never straddles a boundary; after the first block of a boundary
			 * segment, ends strictly below the next boundary. */
			EXPECT_EQ(off / b, (off + l.block - 1) / b) << off;
			if (off % b)
				EXPECT_LT(off % b + l.block, b) << off;
		}
		EXPECT_EQ(distinct.size(), l.per_page);
		if (l.per_page > 1)
			EXPECT_EQ((size_t)(static_cast<char *>(blocks[1]) - base), l.second_offset);
		/* The next block needs a new page. */
		blocks.push_back(dma_pool_alloc(pool, GFP_KERNEL, &dma));
		EXPECT_EQ(list_count_nodes(&pool->page_list), 2u);
		for (void *p : blocks)
			memset(p, 0x5a, l.block);	/* whole blocks are usable (ASan) */

		std::vector<void *> copy = blocks;
		// The allocation loop overwrote dma each time, so each block's bus address is rebuilt from
		// the page that contains it: a block 128 bytes into a page has the bus address pg->dma +
		// 128.
		for (void *p : copy) {
			dma_addr_t bus = 0;
			struct dma_page *pg;
			list_for_each_entry(pg, &pool->page_list, page_list)
				if ((char *)p >= (char *)pg->vaddr && (char *)p < (char *)pg->vaddr + pool->allocation)
					bus = pg->dma + (dma_addr_t)((char *)p - (char *)pg->vaddr);
			dma_pool_free(pool, p, bus);
		}
		dma_pool_destroy(pool);
	}
}

TEST_F(DmaPool, InvalidParametersTable)
{
	// In order: alignment not a power of two, boundary not a power of two, zero size, block larger
	// than its boundary, and 100 rounded up to 128, past the boundary of 64.
	struct {
		size_t size, align, boundary;
	} bad[] = { { 16, 6, 0 }, { 16, 0, 100 }, { 0, 0, 0 }, { 600, 0, 512 }, { 100, 64, 64 },
		    { SIZE_MAX, 8, 0 } /* rounds up to 0 */ };
	for (const auto &c : bad)
		EXPECT_EQ(dma_pool_create("bad", &dev, c.size, c.align, c.boundary), nullptr)
			<< c.size << "/" << c.align << "/" << c.boundary;
	// A refused pool must leave no trace on the device, neither the attribute file nor a list
	// entry.
	EXPECT_EQ(device_host_find_file(&dev, "pools"), nullptr);
	EXPECT_TRUE(list_empty(&dev.dma_pools));
}

TEST_F(DmaPool, BusAddressesFreedBlocksAndZeroing)
{
	struct dma_pool *pool = dma_pool_create("bus", &dev, 32, 0, 0);
	ASSERT_NE(pool, nullptr);
	dma_addr_t d1, d2, d3;
	char *a = static_cast<char *>(dma_pool_alloc(pool, GFP_KERNEL, &d1));
	char *b = static_cast<char *>(dma_pool_alloc(pool, GFP_KERNEL, &d2));
	ASSERT_TRUE(a && b);
	EXPECT_EQ(d2 - d1, (dma_addr_t)(b - a));
	struct dma_page *pg = list_first_entry(&pool->page_list, struct dma_page, page_list);
	EXPECT_EQ(d1, pg->dma + (dma_addr_t)(a - (char *)pg->vaddr));
	EXPECT_EQ(pg->in_use, 2u);

	// Non-zero bytes give the later __GFP_ZERO allocation something to clear; on memory that was
	// already zero the loop below would prove nothing.
	memset(a, 0xff, 32);
	dma_pool_free(pool, a, d1);
	EXPECT_EQ(pg->in_use, 1u);
	/* The freed block is the next one out (LIFO), cleared on request. */
	char *c = static_cast<char *>(dma_pool_alloc(pool, GFP_KERNEL | __GFP_ZERO, &d3));
	EXPECT_EQ(c, a);
	EXPECT_EQ(d3, d1);
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(c[i], 0) << i;
	dma_pool_free(pool, b, d2);
	dma_pool_free(pool, c, d3);
	dma_pool_destroy(pool);
}

TEST_F(DmaPool, BadFreeIsReportedAndChangesNothing)
{
	struct dma_pool *p1 = dma_pool_create("one", &dev, 64, 0, 0);
	struct dma_pool *p2 = dma_pool_create("two", &dev, 64, 0, 0);
	dma_addr_t d1, d2;
	void *a = dma_pool_alloc(p1, GFP_KERNEL, &d1);
	void *b = dma_pool_alloc(p2, GFP_KERNEL, &d2);
	pools_log.clear();
	// The block and its bus address both belong to p2, so p1 has no page covering that address.
	dma_pool_free(p1, b, d2);
	ASSERT_EQ(pools_log.lines().size(), 1u);
	EXPECT_EQ(pools_log.lines()[0].level, 3);
	const std::string &t = pools_log.lines()[0].text;
	// The text between this prefix and the tail holds a pointer that differs from run to run, so
	// only the two ends are compared.
	EXPECT_EQ(t.rfind(" dev0: dma_pool_free one, ", 0), 0u) << t;
	char tail[64];
	snprintf(tail, sizeof(tail), "/%lx (bad dma)", (unsigned long)d2);
	EXPECT_EQ(t.substr(t.size() - strlen(tail)), tail);
	EXPECT_EQ(list_first_entry(&p1->page_list, struct dma_page, page_list)->in_use, 1u);
	EXPECT_EQ(list_first_entry(&p2->page_list, struct dma_page, page_list)->in_use, 1u);
	dma_pool_free(p1, a, d1);
	dma_pool_free(p2, b, d2);
	dma_pool_destroy(p1);
	dma_pool_destroy(p2);
}

TEST_F(DmaPool, PoolsAttributeFollowsThePoolList)
{
	struct dma_pool *p1 = dma_pool_create("first", &dev, 64, 0, 0);
	ASSERT_NE(device_host_find_file(&dev, "pools"), nullptr);
	struct dma_pool *p2 = dma_pool_create("a-very-long-pool-name-that-is-cut-off", &dev, 512, 0, 1024);
	dma_addr_t d;
	void *x = dma_pool_alloc(p1, GFP_KERNEL, &d);
	void *y = dma_pool_alloc(p1, GFP_KERNEL, &d);

	std::vector<char> buf(4096);
	const struct device_attribute *attr = device_host_find_file(&dev, "pools");
	ASSERT_NE(attr, nullptr);
	EXPECT_EQ(attr->attr.mode, 0444);
	ssize_t n = attr->show(&dev, const_cast<struct device_attribute *>(attr), buf.data());
	// The newest pool comes first, its name cut to 31 characters. The columns are blocks in use,
	// blocks in total (4096 / 64 = 64 for one page), block size and pages; a pool that never
	// allocated has no page.
	EXPECT_EQ(std::string(buf.data(), (size_t)n),
		  "poolinfo - 0.1\n"
		  "a-very-long-pool-name-that-is-c    0    0  512  0\n"
		  "first               2   64   64  1\n");

	dma_pool_destroy(p2);
	EXPECT_NE(device_host_find_file(&dev, "pools"), nullptr);
	// d now holds only the second block's address, so both are derived from the page: x at offset
	// 0, y at 64.
	const dma_addr_t base = list_first_entry(&p1->page_list, struct dma_page, page_list)->dma;
	dma_pool_free(p1, x, base);
	dma_pool_free(p1, y, base + 64);
	dma_pool_destroy(p1);
	EXPECT_EQ(device_host_find_file(&dev, "pools"), nullptr);
	dma_pool_destroy(nullptr);
}

TEST_F(DmaPool, DestroyWithBusyBlocksLeavesTheirMemory)
{
	struct dma_pool *pool = dma_pool_create("busy", &dev, 128, 0, 0);
	dma_addr_t d;
	void *p = dma_pool_alloc(pool, GFP_KERNEL, &d);
	// Read before the destroy, because the pool and its page list cannot be used afterwards.
	void *page_mem = list_first_entry(&pool->page_list, struct dma_page, page_list)->vaddr;
	pools_log.clear();
	dma_pool_destroy(pool);
	ASSERT_EQ(pools_log.lines().size(), 1u);
	EXPECT_EQ(pools_log.lines()[0].text.rfind(" dev0: dma_pool_destroy busy, ", 0), 0u);
	EXPECT_NE(pools_log.lines()[0].text.find(" busy", 20), std::string::npos);
	/* The device may still write there: the memory was not given back. */
	memset(p, 0, 128);
	// The page is now the test's to release; d serves as its bus address because the first block
	// lies at offset 0.
	dma_free_coherent(&dev, 4096, page_mem, d);
}

TEST_F(DmaPool, AllocationFailures)
{
	struct dma_pool *pool = dma_pool_create("fail", &dev, 64, 0, 0);
	dma_addr_t d;
	for (long n : { 0, 1 }) {	/* the page descriptor, then the coherent memory */
		SlabHostFailAfter fail(n);
		EXPECT_EQ(dma_pool_alloc(pool, GFP_KERNEL, &d), nullptr);
	}
	// A descriptor obtained before the coherent memory failed must not stay linked in the pool.
	EXPECT_TRUE(list_empty(&pool->page_list));
	dma_pool_destroy(pool);

	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(dma_pool_create("nomem", &dev, 64, 0, 0), nullptr);
	}
	/* The attribute file cannot be made: the pool is not kept either. */
	device_host_fail_next_create(-ENOSPC);
	EXPECT_EQ(dma_pool_create("noattr", &dev, 64, 0, 0), nullptr);
	EXPECT_TRUE(list_empty(&dev.dma_pools));
}

TEST_F(DmaPool, ManagedPoolsGoWithTheDriver)
{
	struct dma_pool *p1 = dmam_pool_create("m1", &dev, 64, 0, 0);
	struct dma_pool *p2 = dmam_pool_create("m2", &dev, 64, 0, 0);
	ASSERT_TRUE(p1 && p2);
	dmam_pool_destroy(p1);
	EXPECT_EQ(pools_warnings, 0);
	// Only m2 is counted: destroying m1 by hand also dropped its managed record, otherwise unbind
	// would destroy that pool a second time.
	EXPECT_EQ(devres_release_all(&dev), 1);	/* driver unbind takes m2 */
	EXPECT_EQ(device_host_find_file(&dev, "pools"), nullptr);
	EXPECT_TRUE(list_empty(&dev.dma_pools));
}

} // namespace
