/* Scatterlists: chaining, tables, pools, iterators and copies. */
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/scatterlist.h>
#include <varno/errno.h>
#include "host_unprefix.h"
#include "common/slab_host.h"

extern "C" {
extern char sg_test_log[4096];
extern int sg_test_warnings;
/* Depth of migrate_disable() and whether page faults are disabled for the running task. */
extern int sg_test_migrate_disabled;
int sg_test_pagefault_disabled(void);
void sg_test_pagefault_enable(void);
void sg_test_pagefault_disable(void);
}

namespace {

/* Data entries of each array of a table, found by following the chain. */
std::vector<unsigned> array_sizes(const sg_table &t)
{
	std::vector<unsigned> out;
	scatterlist *sg = t.sgl;
	unsigned n = 0;
	for (;;) {
		if (sg_is_chain(sg)) {
			// The link slot is not data and is left out of the count: a full array of 128 that
			// links onward reports 127, while a last array may report 128.
			out.push_back(n);
			n = 0;
			sg = sg_chain_ptr(sg);
			continue;
		}
		n++;
		if (sg_is_last(sg))
			break;
		sg++;
	}
	out.push_back(n);
	return out;
}

class SgTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		sg_test_log[0] = '\0';
		sg_test_warnings = 0;
		// Baseline for the leak checks. Tests compare against it rather than against zero, so
		// objects that were live beforehand do not matter.
		live = slab_host_live_objects();
	}
	void TearDown() override { EXPECT_EQ(slab_host_live_objects(), live); }
	long live;
};

// An array holds 128 slots, and one that links onward gives up a slot for the link. So 128 entries
// fit in one array, but 129 need two: 127 plus a link, then 2. Each size is allocated, walked with
// sg_next and freed, with the leak check inside the loop so that a failure names its size.
TEST_F(SgTest, TablesChainInPageSizedArrays)
{
	const struct {
		unsigned nents;
		std::vector<unsigned> arrays;
	} cases[] = {
		{ 1, { 1 } },
		{ 127, { 127 } },
		{ 128, { 128 } },
		{ 129, { 127, 2 } },
		{ 254, { 127, 127 } },
		{ 255, { 127, 128 } },
		{ 256, { 127, 127, 2 } },
		{ 1000, { 127, 127, 127, 127, 127, 127, 127, 111 } },
	};
	for (const auto &c : cases) {
		sg_table t;
		ASSERT_EQ(sg_alloc_table(&t, c.nents, GFP_KERNEL), 0) << c.nents;
		EXPECT_EQ(t.orig_nents, c.nents);
		EXPECT_EQ(t.nents, c.nents);
		EXPECT_EQ(array_sizes(t), c.arrays) << c.nents;
		EXPECT_EQ(sg_nents(t.sgl), (int)c.nents);

		/* sg_next visits every data entry once; sg_last finds the marked one */
		scatterlist *sg = t.sgl, *last = nullptr;
		unsigned walked = 0;
		for (; sg; sg = sg_next(sg), walked++) {
			EXPECT_FALSE(sg_is_chain(sg));
			last = sg;
		}
		EXPECT_EQ(walked, c.nents);
		EXPECT_EQ(sg_last(t.sgl, c.nents), last);
		EXPECT_TRUE(sg_is_last(last));

		sg_free_table(&t);
		EXPECT_EQ(t.sgl, nullptr);
		EXPECT_EQ(slab_host_live_objects(), live) << c.nents;
	}
	sg_table t;
	EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
	// The table was never initialised, so a null list here shows that the call clears it even when
	// it refuses the size.
	EXPECT_EQ(t.sgl, nullptr);
	EXPECT_EQ(sg_last(nullptr, 0), nullptr);
	EXPECT_EQ(sg_nents(nullptr), 0);
}

TEST_F(SgTest, FailedAllocationLeavesNothingBehind)
{
	for (unsigned nents : { 129u, 300u, 1000u }) {
		// Here ok is the number of allocations allowed before one fails. 129 entries need 2 arrays
		// and 300 need 3, so those sizes see both outcomes; 1000 need 8 and fail every time.
		for (long ok = 0; ok < 4; ok++) {
			sg_table t;
			int ret;
			{
				// The inner scope limits the forced failure to the allocation, so freeing and
				// counting run normally.
				SlabHostFailAfter fail(ok);
				ret = sg_alloc_table(&t, nents, GFP_KERNEL);
			}
			// This is (nents - 1) / 127 rounded up: 129 gives 254 / 127 = 2, and 128 would give
			// 253 / 127 = 1.
			unsigned arrays = (nents + 125) / 127; /* 127 per array, 128 in the last */
			EXPECT_EQ(ret, ok < (long)arrays ? -ENOMEM : 0) << nents << " " << ok;
			if (!ret)
				sg_free_table(&t);
			// The test frees the table only on success, so after -ENOMEM the allocator must
			// already have released the arrays it got.
			EXPECT_EQ(slab_host_live_objects(), live) << nents << " after " << ok;
		}
	}
}

/* Chunk functions that record what the general allocator asks for. */
std::vector<unsigned> alloc_log, free_log;
int allocs_left;
scatterlist *rec_alloc(unsigned n, gfp_t)
{
	// Tests the budget before lowering it: with 1 left the first call succeeds and the second
	// returns null. A refused request is not logged, so alloc_log lists only arrays that must be
	// freed.
	if (allocs_left-- <= 0)
		return nullptr;
	alloc_log.push_back(n);
	return static_cast<scatterlist *>(calloc(n, sizeof(scatterlist)));
}
void rec_free(scatterlist *sgl, unsigned n)
{
	free_log.push_back(n);
	free(sgl);
}

// Unlike sg_alloc_table, the general allocator leaves a partial chain to its caller, who frees it
// by orig_nents. With arrays of 8 and two successes, the count is 7 + 8 = 15, because the last
// array has no link after it. Counting 14 would have the second array freed as 7 entries instead
// of 8.
TEST_F(SgTest, GeneralAllocatorCountsAPartialChainForFreeing)
{
	const struct {
		unsigned nents, max_ents;
		int allocs_ok;
		int ret;
		unsigned orig_nents;
		std::vector<unsigned> allocated, freed;
	} cases[] = {
		{ 20, 8, 99, 0, 20, { 8, 8, 6 }, { 8, 8, 6 } },
		{ 21, 8, 99, 0, 21, { 8, 8, 7 }, { 8, 8, 7 } },
		{ 20, 8, 1, -ENOMEM, 8, { 8 }, { 8 } },
		{ 20, 8, 2, -ENOMEM, 15, { 8, 8 }, { 8, 8 } },
		{ 20, 8, 0, -ENOMEM, 0, {}, {} },
		{ 8, 8, 99, 0, 8, { 8 }, { 8 } },
	};
	for (const auto &c : cases) {
		alloc_log.clear();
		free_log.clear();
		allocs_left = c.allocs_ok;
		sg_table t;
		EXPECT_EQ(__sg_alloc_table(&t, c.nents, c.max_ents, nullptr, GFP_KERNEL, rec_alloc),
			  c.ret);
		EXPECT_EQ(t.orig_nents, c.orig_nents) << c.nents << "/" << c.allocs_ok;
		EXPECT_EQ(alloc_log, c.allocated);
		// Takes the same max_ents as the allocation, since the size of each array is worked out
		// from it. The false says that the first array is to be freed too.
		__sg_free_table(&t, c.max_ents, false, rec_free);
		EXPECT_EQ(free_log, c.freed) << c.nents << "/" << c.allocs_ok;
		EXPECT_EQ(t.sgl, nullptr);
	}
}

// With three entries of 100 bytes, a length ending exactly on a boundary needs no further entry:
// 100 takes 1 and 101 takes 2. The list holds 300, so 301 is an error rather than a short count.
TEST_F(SgTest, EntriesNeededForALength)
{
	scatterlist sg[3];
	sg_init_table(sg, 3);
	for (auto &e : sg)
		e.length = 100;
	const struct {
		u64 len;
		int expect;
	} cases[] = { { 0, 0 }, { 1, 1 }, { 100, 1 }, { 101, 2 }, { 150, 2 }, { 300, 3 }, { 301, -EINVAL } };
	for (const auto &c : cases)
		EXPECT_EQ(sg_nents_for_len(sg, c.len), c.expect) << c.len;
	EXPECT_EQ(sg_nents_for_len(nullptr, 1), -EINVAL);
}

// Only frames that follow each other upwards are merged. In the first case frames 10 and 11 give 2
// * 4096 - 100 = 8092 bytes, and frame 13 takes the remaining 1908. The descending frames 5, 4, 3
// stay three entries.
TEST_F(SgTest, TableFromPagesMergesConsecutiveFrames)
{
	const struct {
		std::vector<unsigned long> pfns;
		unsigned long offset, size;
		/* pfn, offset, length per entry */
		std::vector<std::array<unsigned long, 3>> entries;
	} cases[] = {
		{ { 10, 11, 13 }, 100, 10000, { { 10, 100, 8092 }, { 13, 0, 1908 } } },
		{ { 10, 11, 12 }, 0, 12288, { { 10, 0, 12288 } } },
		{ { 7 }, 10, 20, { { 7, 10, 20 } } },
		{ { 5, 4, 3 }, 0, 10000, { { 5, 0, 4096 }, { 4, 0, 4096 }, { 3, 0, 1808 } } },
	};
	for (const auto &c : cases) {
		std::vector<page *> pages;
		for (unsigned long pfn : c.pfns)
			pages.push_back(pfn_to_page(pfn));
		sg_table t;
		ASSERT_EQ(sg_alloc_table_from_pages(&t, pages.data(), pages.size(), c.offset, c.size,
						    GFP_KERNEL),
			  0);
		ASSERT_EQ(t.orig_nents, c.entries.size());
		scatterlist *sg = t.sgl;
		for (const auto &e : c.entries) {
			EXPECT_EQ(page_to_pfn(sg_page(sg)), e[0]);
			EXPECT_EQ(sg->offset, e[1]);
			EXPECT_EQ(sg->length, e[2]);
			sg = sg_next(sg);
		}
		// Running off the end exactly here shows that the end mark sits on the last merged entry,
		// not on a later one.
		EXPECT_EQ(sg, nullptr);
		sg_free_table(&t);
	}
	sg_table t;
	EXPECT_EQ(sg_alloc_table_from_pages(&t, nullptr, 0, 0, 0, GFP_KERNEL), -EINVAL);
	page *one = pfn_to_page(1);
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(sg_alloc_table_from_pages(&t, &one, 1, 0, 1, GFP_KERNEL), -ENOMEM);
	}
}

class SgPoolTest : public SgTest {
protected:
	void SetUp() override
	{
		SgTest::SetUp();
		ASSERT_EQ(sg_pool_init(), 0);
		// Taken again once the pools exist, so that their caches and reserves belong to the
		// baseline and only arrays in use count as extra.
		live = slab_host_live_objects();
	}
	void TearDown() override
	{
		EXPECT_EQ(slab_host_live_objects(), live);
		sg_pool_exit();
		// Back to the count from before the pools, so the base class check also proves that
		// sg_pool_exit released all of them. The check against the old value has to come first.
		live = pool_less_live;
		SgTest::TearDown();
	}
	// Initialised when the fixture is constructed, which is before SetUp creates the pools.
	long pool_less_live = slab_host_live_objects();
};

// The cases sit on both sides of each boundary: a size goes to the smallest pool that holds it,
// with 8 still in pool 0 and 9 already in pool 1.
TEST_F(SgPoolTest, PoolIndexBySize)
{
	const struct {
		unsigned short nents;
		unsigned index;
	} cases[] = { { 1, 0 }, { 8, 0 }, { 9, 1 }, { 16, 1 }, { 17, 2 }, { 32, 2 },
		      { 33, 3 }, { 64, 3 }, { 65, 4 }, { 128, 4 } };
	for (const auto &c : cases)
		EXPECT_EQ(sg_pool_index(c.nents), c.index) << c.nents;
}

TEST_F(SgPoolTest, ChainedTablesUseTheCallersFirstArray)
{
	// Has room for a full 128-slot array, since longer tables use its last slot as the link to the
	// first pool array.
	static scatterlist first[128];
	const struct {
		int nents;
		bool with_first;
		std::vector<unsigned> arrays;
		long pool_objects; /* arrays taken from the pools */
	} cases[] = {
		{ 5, true, { 5 }, 0 },
		{ 128, true, { 128 }, 0 },
		{ 129, true, { 127, 2 }, 1 },
		{ 300, true, { 127, 127, 46 }, 2 },
		{ 5, false, { 5 }, 1 },
		{ 200, false, { 127, 73 }, 2 },
	};
	for (const auto &c : cases) {
		sg_table t;
		memset(&t, 0, sizeof(t));
		if (c.with_first)
			t.sgl = first;
		ASSERT_EQ(sg_alloc_table_chained(&t, c.nents, c.with_first ? first : nullptr), 0);
		EXPECT_EQ(slab_host_live_objects() - live, c.pool_objects) << c.nents;
		if (c.with_first)
			EXPECT_EQ(t.sgl, first);
		EXPECT_EQ(t.orig_nents, (unsigned)c.nents);
		EXPECT_EQ(array_sizes(t), c.arrays) << c.nents;
		// The flag keeps the caller's first array out of the freeing: it is static storage and did
		// not come from a pool.
		sg_free_table_chained(&t, c.with_first);
		EXPECT_EQ(slab_host_live_objects(), live) << c.nents;
	}

	/* with the allocator failing, the pools' reserves (two arrays each) carry on */
	sg_table t;
	t.sgl = first;
	{
		SlabHostFailAfter fail(0);
		// 400 entries split into 127 in the caller's array, then 127, 127 and 19. That takes two
		// arrays of 128 and one of 32 from the pools, just within the reserves. Freeing puts them
		// back, so the next block starts with full reserves.
		EXPECT_EQ(sg_alloc_table_chained(&t, 400, first), 0);
		sg_free_table_chained(&t, true);
	}
	EXPECT_EQ(slab_host_live_objects(), live);
	/* a pool failure (a third array of 128 entries) hands back what was taken */
	t.sgl = first;
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(sg_alloc_table_chained(&t, 600, first), -ENOMEM);
	}
	EXPECT_EQ(slab_host_live_objects(), live);
}

// Uses the plain fixture because SgPoolTest needs sg_pool_init to succeed in its SetUp.
TEST_F(SgTest, PoolInitFailureUndoesEverything)
{
	/*
	 * 5 pools, each a cache, then a pool: the pool itself, its reserve array
	 * and the two reserve elements. Fail at each step in turn.
	 */
	const long steps = 5;
	// The quotient of ok selects the pool and the remainder the step within it. For ok = 7, 7 / 5
	// = 1 is the pool of 16 and 7 % 5 = 2 is a step of its mempool; remainder 0 is the cache.
	for (long ok = 0; ok < 5 * steps; ok++) {
		sg_test_log[0] = '\0';
		{
			SlabHostFailAfter fail(ok);
			EXPECT_EQ(sg_pool_init(), -ENOMEM) << ok;
		}
		const char *sizes[] = { "8", "16", "32", "64", "128" };
		// An octal escape takes at most three digits, so the text starts with byte 1 followed by
		// the character 3, the log level prefix.
		std::string want = std::string(ok % steps ? "\0013SG_POOL: can't init sg mempool sgpool-"
							  : "\0013SG_POOL: can't init sg slab sgpool-") +
				   sizes[ok / steps] + "\n";
		// Comparing the whole log also shows that just one message was printed, which is why it is
		// emptied on each pass.
		EXPECT_EQ(std::string(sg_test_log), want) << ok;
		EXPECT_EQ(slab_host_live_objects(), live) << ok;
	}
}

/* Page-aligned host memory the iterators can map. */
struct Pages {
	unsigned char *mem;
	explicit Pages(int n)
	{
		// Page alignment makes an offset into mem agree with page boundaries, which the expected
		// pieces below rely on.
		mem = static_cast<unsigned char *>(aligned_alloc(4096, 4096 * n));
		for (int i = 0; i < 4096 * n; i++)
			mem[i] = (unsigned char)(i * 7 + 3);
	}
	~Pages() { free(mem); }
};

TEST_F(SgTest, IteratorsWalkPagePieces)
{
	Pages p(4);
	scatterlist sg[4];
	sg_init_table(sg, 4);
	sg_set_buf(&sg[0], p.mem + 4000, 200);          /* crosses into page 1 */
	sg_set_buf(&sg[1], p.mem + 2 * 4096, 0);        /* empty */
	sg_set_buf(&sg[2], p.mem + 2 * 4096 + 10, 50);
	sg_set_buf(&sg[3], p.mem + 3 * 4096, 4096);

	// Each pair is the page number relative to the start of the buffer and the index of the list
	// entry it came from.
	std::vector<std::pair<unsigned long, unsigned>> pages;
	sg_page_iter piter;
	__sg_page_iter_start(&piter, sg, 4, 0);
	while (__sg_page_iter_next(&piter))
		pages.push_back({ page_to_pfn(sg_page_iter_page(&piter)) -
					  page_to_pfn(virt_to_page(p.mem)),
				  (unsigned)(piter.sg - sg) });
	EXPECT_EQ(pages, (std::vector<std::pair<unsigned long, unsigned>>{
				 { 0, 0 }, { 1, 0 }, { 2, 2 }, { 3, 3 } }));

	/* the entry limit stops the walk */
	__sg_page_iter_start(&piter, sg, 1, 0);
	int n = 0;
	while (__sg_page_iter_next(&piter))
		n++;
	EXPECT_EQ(n, 2);

	/* an atomic mapping pins the task and disables page faults while it lasts, and only then */
	std::vector<std::pair<long, size_t>> pieces;
	sg_mapping_iter miter;
	// The first entry splits at the page boundary into 96 and 104 bytes, the empty one yields no
	// piece, and the third starts at 8192 + 10 = 8202.
	sg_miter_start(&miter, sg, 4, SG_MITER_ATOMIC | SG_MITER_FROM_SG);
	while (sg_miter_next(&miter)) {
		pieces.push_back({ static_cast<unsigned char *>(miter.addr) - p.mem, miter.length });
		EXPECT_EQ(sg_test_migrate_disabled, 1);
		EXPECT_TRUE(sg_test_pagefault_disabled());
	}
	sg_miter_stop(&miter);
	EXPECT_EQ(pieces, (std::vector<std::pair<long, size_t>>{
				  { 4000, 96 }, { 4096, 104 }, { 8202, 50 }, { 12288, 4096 } }));
	EXPECT_EQ(sg_test_migrate_disabled, 0);
	EXPECT_FALSE(sg_test_pagefault_disabled());

	/* a piece used only in part is resumed where the user stopped */
	sg_miter_start(&miter, sg, 4, SG_MITER_FROM_SG);
	ASSERT_TRUE(sg_miter_next(&miter));
	// The piece had 96 bytes at 4000, so using 40 leaves 56 at 4040.
	miter.consumed = 40;
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(static_cast<unsigned char *>(miter.addr) - p.mem, 4040);
	EXPECT_EQ(miter.length, 56u);

	/* a piece not marked otherwise counts as used; skipping crosses pieces */
	EXPECT_TRUE(sg_miter_skip(&miter, 60));
	// The 56 bytes still mapped count as used, which puts the position at 4096. Skipping 60 more
	// leaves 104 - 60 = 44 bytes of that entry.
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(static_cast<unsigned char *>(miter.addr) - p.mem, 4096 + 60);
	EXPECT_EQ(miter.length, 44u);
	EXPECT_FALSE(sg_miter_skip(&miter, 1 << 20));
	sg_miter_stop(&miter);
	EXPECT_EQ(sg_test_warnings, 0);

	/* claiming more than was mapped is reported and cut to the piece */
	sg_miter_start(&miter, sg, 4, SG_MITER_FROM_SG);
	ASSERT_TRUE(sg_miter_next(&miter));
	// The first piece is only 96 bytes long, so the position moves on by 96, to 4096, and not by
	// 500.
	miter.consumed = 500;
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_EQ(sg_test_warnings, 1);
	EXPECT_EQ(static_cast<unsigned char *>(miter.addr) - p.mem, 4096);
	sg_miter_stop(&miter);

	/* no direction: reported */
	sg_miter_start(&miter, sg, 4, 0);
	EXPECT_EQ(sg_test_warnings, 2);

	/* an atomic piece unmapped after its user switched page faults back on: reported once */
	for (int round = 0; round < 2; round++) {
		sg_miter_start(&miter, sg, 4, SG_MITER_ATOMIC | SG_MITER_TO_SG);
		ASSERT_TRUE(sg_miter_next(&miter));
		sg_test_pagefault_enable();
		sg_miter_stop(&miter);
		// The stop enables page faults a second time, so one extra disable brings the count back
		// to zero for the next round.
		sg_test_pagefault_disable(); /* the unbalanced enable, undone */
		EXPECT_FALSE(sg_test_pagefault_disabled());
		EXPECT_EQ(sg_test_migrate_disabled, 0);
	}
	// Two rounds add a single warning to the earlier two.
	EXPECT_EQ(sg_test_warnings, 3);
}

TEST_F(SgTest, CopiesBetweenListAndBuffer)
{
	Pages p(3);
	scatterlist sg[3];
	sg_init_table(sg, 3);
	sg_set_buf(&sg[0], p.mem + 4090, 20);
	sg_set_buf(&sg[1], p.mem + 8192, 30);
	// Lies at a lower address than the other entries, so the copies must follow list order, not
	// address order.
	sg_set_buf(&sg[2], p.mem + 100, 10);
	/* The list's bytes in order. */
	std::vector<unsigned char> content;
	for (auto &e : sg)
		for (unsigned i = 0; i < e.length; i++)
			content.push_back(static_cast<unsigned char *>(sg_virt(&e))[i]);

	// The list holds 20 + 30 + 10 = 60 bytes, and the result is the smaller of buflen and what
	// remains after skip: 100 with skip 45 gives 15. A skip at or past the end gives 0. Skip 6
	// starts exactly on the page boundary inside the first entry.
	const struct {
		size_t buflen;
		long skip;
		size_t expect;
	} cases[] = {
		{ 60, 0, 60 }, { 100, 0, 60 }, { 25, 0, 25 }, { 0, 0, 0 },
		{ 10, 15, 10 }, { 100, 45, 15 }, { 10, 60, 0 }, { 10, 61, 0 }, { 5, 6, 5 },
	};
	for (const auto &c : cases) {
		// The additional byte keeps its filler value unless a copy runs past the expected count.
		std::vector<unsigned char> buf(c.buflen + 1, 0xEE);
		EXPECT_EQ(sg_pcopy_to_buffer(sg, 3, buf.data(), c.buflen, c.skip), c.expect)
			<< c.buflen << "/" << c.skip;
		for (size_t i = 0; i < c.expect; i++)
			EXPECT_EQ(buf[i], content[c.skip + i]) << i;
		EXPECT_EQ(buf[c.expect], 0xEE);
	}
	EXPECT_EQ(sg_test_warnings, 0);

	/* writing into the list: bytes 18..23 straddle the first two entries */
	const unsigned char src[6] = { 1, 2, 3, 4, 5, 6 };
	EXPECT_EQ(sg_pcopy_from_buffer(sg, 3, src, 6, 18), 6u);
	EXPECT_EQ(p.mem[4090 + 18], 1);
	EXPECT_EQ(p.mem[4090 + 19], 2);
	EXPECT_EQ(p.mem[8192], 3);
	EXPECT_EQ(p.mem[8195], 6);
	// Byte 24 of the list, the first one after the six written, must keep its old value.
	EXPECT_EQ(p.mem[8196], content[24]);

	std::vector<unsigned char> all(60);
	EXPECT_EQ(sg_copy_to_buffer(sg, 3, all.data(), 60), 60u);
	// The entry count bounds the copy as well as the buffer length: two entries hold 50 bytes, and
	// one holds 20.
	EXPECT_EQ(sg_copy_from_buffer(sg, 2, all.data(), 60), 50u);
	EXPECT_EQ(sg_copy_to_buffer(sg, 1, all.data(), 60), 20u);

	scatterlist one;
	sg_init_one(&one, p.mem + 5000, 33);
	EXPECT_TRUE(sg_is_last(&one));
	EXPECT_EQ(sg_virt(&one), p.mem + 5000);
	EXPECT_EQ(one.length, 33u);
}

} // namespace
