/*
 * Exact allocations, page fragments, boot hash tables, the suspend gfp mask
 * and the committed-memory batch, over the host page allocator
 * (pages_host.cpp on the host RAM of physmem_host.cpp).
 */
#include <varno/suspend.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/page_services.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mminit.h>
#include <varno/gfp.h>
#include <varno/smp.h>
#include <varno/vmalloc.h>
#include <asm/pgtable_types.h>
#include <varno/init.h>
#include "host_unprefix.h"
#include "vmstat/pages_env.h"
#include "common/percpu_host.h"
#include "common/physmem_host.h"
#include "common/ud2_trap_host.h"

using namespace pages_env;

namespace {

class PagesTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset();
		live_at_start = pages_host_live_pages();
	}
	void TearDown() override
	{
		release_blocks();
		/* Every test gives back what it took. */
		EXPECT_EQ(pages_host_live_pages(), live_at_start);
	}
	long live_at_start = 0;
};

TEST_F(PagesTest, ExactAllocationKeepsOnlyTheCoveringPages)
{
	struct Case {
		size_t size;
		long pages_kept;
	} cases[] = {
		{ 5 * PAGE_SIZE, 5 },      /* order 3: pages 5, 6 and 7 go back at once */
		{ 5 * PAGE_SIZE - 1, 5 },
		{ 1, 1 },
		{ 8 * PAGE_SIZE, 8 },
		{ 9 * PAGE_SIZE, 9 },      /* order 4, 7 freed */
	};
	for (const Case &c : cases) {
		const long before = pages_host_live_pages();
		char *p = (char *)alloc_pages_exact(c.size, GFP_KERNEL | __GFP_ZERO);
		ASSERT_NE(p, nullptr) << c.size;
		EXPECT_EQ(pages_host_live_pages() - before, c.pages_kept) << c.size;
		EXPECT_EQ((unsigned long)p % PAGE_SIZE, 0u);
		for (long i = 0; i < c.pages_kept; i++)
			EXPECT_EQ(page_ref_count(virt_to_page(p + i * PAGE_SIZE)), 1) << c.size << " page " << i;
		std::memset(p, 0xab, c.size); /* all of it is usable */
		free_pages_exact(p, c.size);
		EXPECT_EQ(pages_host_live_pages(), before) << c.size;
	}
}

TEST_F(PagesTest, ExactAllocationOnANodeAndFailures)
{
	char *p = (char *)alloc_pages_exact_nid(NUMA_NO_NODE, 3 * PAGE_SIZE, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(pages_host_live_pages() - live_at_start, 3);
	free_pages_exact(p, 3 * PAGE_SIZE);

	PagesHostFailAfter fail(0);
	EXPECT_EQ(alloc_pages_exact(PAGE_SIZE, GFP_KERNEL), nullptr);
	EXPECT_EQ(alloc_pages_exact_nid(0, PAGE_SIZE, GFP_KERNEL), nullptr);
	EXPECT_EQ(make_alloc_exact(0, 3, 100), nullptr);
}

TEST_F(PagesTest, FragmentsCarveDownwardAndReuseAFreedBlock)
{
	struct page_frag_cache nc = {};
	std::vector<char *> frags;
	for (int i = 0; i < 16; i++) {
		char *f = (char *)__alloc_page_frag(&nc, 2048, GFP_KERNEL);
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(f, (char *)nc.va + 30720 - 2048 * i) << i;
		frags.push_back(f);
	}
	EXPECT_EQ(nc.size, 32768);
	EXPECT_EQ(nc.offset, 0);
	EXPECT_FALSE(nc.pfmemalloc);
	struct page *block = virt_to_page(nc.va);
	EXPECT_TRUE(PageHead(block));
	EXPECT_EQ(page_ref_count(block), 32768);
	EXPECT_EQ(nc.pagecnt_bias, 32768u - 16);

	/* All sixteen back: the 17th request reuses the same block from the top. */
	for (char *f : frags)
		__free_page_frag(f);
	void *va = nc.va;
	char *f = (char *)__alloc_page_frag(&nc, 2048, GFP_KERNEL);
	EXPECT_EQ(nc.va, va);
	EXPECT_EQ(f, (char *)va + 30720);
	EXPECT_EQ(page_ref_count(block), 32768);
	EXPECT_EQ(pages_host_live_pages() - live_at_start, 8);

	/* Drain the cache as its owner would: the fragment's reference and the cache's. */
	__free_page_frag(f);
	page_ref_sub(block, (int)nc.pagecnt_bias - 1);
	__free_page_frag(va);
}

TEST_F(PagesTest, FragmentsRefillWhileOldFragmentsAreInUse)
{
	struct page_frag_cache nc = {};
	char *first = (char *)__alloc_page_frag(&nc, 20000, GFP_KERNEL);
	ASSERT_NE(first, nullptr);
	void *old_va = nc.va;
	/* Does not fit in what is left, and the first fragment is still out: new block. */
	char *second = (char *)__alloc_page_frag(&nc, 20000, GFP_KERNEL);
	ASSERT_NE(second, nullptr);
	EXPECT_NE(nc.va, old_va);
	EXPECT_EQ(pages_host_live_pages() - live_at_start, 16);
	/* The old block lives as long as its fragment. */
	EXPECT_EQ(page_ref_count(virt_to_page(old_va)), 1);
	__free_page_frag(first);
	EXPECT_EQ(pages_host_live_pages() - live_at_start, 8);

	__free_page_frag(second);
	page_ref_sub(virt_to_page(nc.va), (int)nc.pagecnt_bias - 1);
	__free_page_frag(nc.va);
}

TEST_F(PagesTest, FragmentsWithoutMemory)
{
	struct page_frag_cache nc = {};
	PagesHostFailAfter fail(0);
	EXPECT_EQ(__alloc_page_frag(&nc, 64, GFP_KERNEL), nullptr);
	EXPECT_EQ(nc.va, nullptr);
}

TEST_F(PagesTest, FragmentLargerThanTheBlockFails)
{
	struct page_frag_cache nc = {};
	EXPECT_EQ(__alloc_page_frag(&nc, 40000, GFP_KERNEL), nullptr);
	/* The cache keeps its block, whole and usable. */
	ASSERT_NE(nc.va, nullptr);
	EXPECT_EQ(nc.offset, 32768);
	EXPECT_EQ(nc.pagecnt_bias, 32768u);
	char *f = (char *)__alloc_page_frag(&nc, 100, GFP_KERNEL);
	EXPECT_EQ(f, (char *)nc.va + 32668);
	__free_page_frag(f);
	page_ref_sub(virt_to_page(nc.va), (int)nc.pagecnt_bias - 1);
	__free_page_frag(nc.va);
}

/*
 * A block from the reserves goes back once every fragment is home, so the
 * next block says afresh where memory comes from; a block just taken is not
 * given back again for a fragment that would not fit it either (that went
 * round taking and freeing blocks for as long as the reserves lasted).
 */
TEST_F(PagesTest, ReserveBlocksAreNotRecycledForAnOversizedFragment)
{
	struct page_frag_cache nc = {};
	pages_host_from_reserves(true);
	{
		PagesHostFailAfter budget(4);
		EXPECT_EQ(__alloc_page_frag(&nc, 40000, GFP_KERNEL), nullptr);
	}
	ASSERT_NE(nc.va, nullptr);
	EXPECT_TRUE(nc.pfmemalloc);
	EXPECT_EQ(nc.offset, 32768);
	EXPECT_EQ(pages_host_live_pages() - live_at_start, 8);

	/* A used-up reserve block is still replaced, and the new one carves the fragment. */
	char *f = (char *)__alloc_page_frag(&nc, 32768, GFP_KERNEL);
	ASSERT_EQ(f, (char *)nc.va);
	__free_page_frag(f);
	pages_host_from_reserves(false);
	f = (char *)__alloc_page_frag(&nc, 100, GFP_KERNEL);
	ASSERT_NE(f, nullptr);
	EXPECT_FALSE(nc.pfmemalloc);
	EXPECT_EQ(f, (char *)nc.va + 32668);
	EXPECT_EQ(pages_host_live_pages() - live_at_start, 8);
	__free_page_frag(f);
	page_ref_sub(virt_to_page(nc.va), (int)nc.pagecnt_bias - 1);
	__free_page_frag(nc.va);
}

TEST_F(PagesTest, HashTableSizing)
{
	struct Case {
		const char *name;
		unsigned long kernel_pages, all_pages, bucket, entries;
		int scale, flags;
		unsigned int shift_in;
		unsigned long low, high;
		unsigned int want_shift;
	} cases[] = {
		/* 64 MiB: 16384 pages, one bucket per 2^14 bytes -> 4096 entries. */
		{ "scaled", 16384, 16384, 8, 0, 14, 0, 0, 0, 0, 12 },
		/* Rounded up to 1 MiB first: 16385 pages count as 16640. */
		{ "rounded", 16385, 16640, 8, 0, 14, 0, 0, 0, 0, 13 },
		/* scale below the page shift multiplies. */
		{ "small scale", 256, 1UL << 20, 8, 0, 11, 0, 0, 0, 0, 9 },
		/* Fewer than a page's worth of buckets is raised to one page. */
		{ "one page", 256, 1UL << 20, 16, 0, 20, 0, 0, 0, 0, 8 },
		/* A sixteenth of memory caps a request. */
		{ "capped", 0, 1024, 8, 1UL << 20, 0, 0, 0, 0, 0, 15 },
		{ "high limit", 0, 1UL << 20, 8, 1UL << 20, 0, 0, 0, 0, 4096, 12 },
		{ "low limit", 0, 1UL << 20, 8, 100, 0, 0, 0, 1000, 0, 9 },
		{ "not a power of two", 0, 1UL << 20, 8, 1000, 0, 0, 0, 0, 0, 10 },
		/* A boot option's count beyond the largest power of two still meets the cap. */
		{ "beyond 2^63", 0, 1024, 8, ~0UL, 0, 0, 0, 0, 0, 15 },
		{ "just past 2^63", 0, 1024, 8, (1UL << 63) + 1, 0, 0, 0, 0, 0, 15 },
		/* Small tables: the caller's shift is the minimum. */
		{ "small", 16, 1UL << 20, 8, 0, 20, HASH_SMALL | HASH_EARLY, 6, 0, 0, 6 },
	};
	for (const Case &c : cases) {
		nr_kernel_pages = c.kernel_pages;
		nr_all_pages = c.all_pages;
		unsigned int shift = c.shift_in, mask = 0;
		log_lines.clear();
		void *t = alloc_large_system_hash(c.name, c.bucket, c.entries, c.scale, c.flags | HASH_EARLY,
						  &shift, &mask, c.low, c.high);
		ASSERT_NE(t, nullptr) << c.name;
		EXPECT_EQ(shift, c.want_shift) << c.name;
		EXPECT_EQ(mask, (1u << c.want_shift) - 1) << c.name;
		ASSERT_EQ(log_lines.lines().size(), 1u) << c.name;
		const unsigned long bytes = c.bucket << c.want_shift;
		int order = 0;
		while ((4096UL << order) < bytes)
			order++;
		if (bytes < 4096)
			order = -(int)__builtin_ctzl(4096 / bytes);
		char want[160];
		std::snprintf(want, sizeof(want), "%s hash table entries: %lu (order: %d, %lu bytes)", c.name,
			      1UL << c.want_shift, order, bytes);
		EXPECT_EQ(log_lines.lines()[0].text, want) << c.name;
		EXPECT_EQ(log_lines.lines()[0].level, 6) << c.name;
	}
	EXPECT_EQ(warnings(), 0u);
	EXPECT_EQ(vmallocs, 0);
}

TEST_F(PagesTest, HashTableSources)
{
	nr_kernel_pages = nr_all_pages = 1UL << 20;
	unsigned int shift = 0;
	/* After boot memory: virtually contiguous while hashdist is set ... */
	hashdist = 1;
	ASSERT_NE(alloc_large_system_hash("dist", 8, 1024, 0, 0, &shift, nullptr, 0, 0), nullptr);
	EXPECT_EQ(vmallocs, 1);
	EXPECT_EQ(early_allocs, 0);
	/* ... else from the page allocator, byte-exact. */
	hashdist = 0;
	void *t = alloc_large_system_hash("pages", 8, 1536, 0, 0, &shift, nullptr, 0, 0);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(shift, 11u);
	EXPECT_EQ(pages_host_live_pages() - live_at_start, 4);
	free_pages_exact(t, 8 << 11);
	hashdist = 1;
	/* A small table without the early flag is a caller error. */
	shift = 4;
	ud2_traps_reset();
	ASSERT_NE(alloc_large_system_hash("bad", 8, 0, 20, HASH_SMALL, &shift, nullptr, 0, 0), nullptr);
	EXPECT_EQ(ud2_traps(), 1);
}

TEST_F(PagesTest, HashTableHalvesUntilItFits)
{
	nr_kernel_pages = nr_all_pages = 1UL << 20;
	fail_bigger_than = 64 * 1024;
	unsigned int shift = 0;
	ASSERT_NE(alloc_large_system_hash("halving", 8, 1UL << 20, 0, HASH_EARLY, &shift, nullptr, 0, 0),
		  nullptr);
	EXPECT_EQ(shift, 13u); /* 8 << 13 = 64 KiB */
	EXPECT_EQ(early_allocs, 1 + (20 - 13));
}

TEST_F(PagesTest, HashTableThatNeverFitsPanics)
{
	nr_kernel_pages = nr_all_pages = 1UL << 20;
	fail_bigger_than = 0;
	EXPECT_DEATH(alloc_large_system_hash("doomed", 8, 1024, 0, HASH_EARLY, nullptr, nullptr, 0, 0),
		     "Failed to allocate doomed hash table");
}

TEST_F(PagesTest, SuspendNarrowsAndRestoresTheMask)
{
	const gfp_t before = gfp_allowed_mask;
	EXPECT_FALSE(pm_suspended_storage());
	/* Outside the system-sleep mutex both warn (and still act). */
	ud2_traps_reset();
	pm_restrict_gfp_mask();
	pm_restore_gfp_mask();
	EXPECT_EQ(ud2_traps(), 2);
	EXPECT_EQ(gfp_allowed_mask, before);
	mutex_lock(&pm_mutex);
	ud2_traps_reset();
	pm_restrict_gfp_mask();
	EXPECT_EQ(gfp_allowed_mask, before & ~(__GFP_IO | __GFP_FS));
	EXPECT_EQ(saved_gfp_mask, before);
	EXPECT_TRUE(pm_suspended_storage());
	EXPECT_EQ(warnings(), 0u);
	/* Narrowing twice is a misuse: warned about. */
	ud2_traps_reset();
	pm_restrict_gfp_mask();
	EXPECT_EQ(ud2_traps(), 1);
	pm_restore_gfp_mask();
	EXPECT_EQ(gfp_allowed_mask, before & ~(__GFP_IO | __GFP_FS)); /* the second save won */
	gfp_allowed_mask = before;
	saved_gfp_mask = 0;
	/* Restoring with nothing saved changes nothing. */
	pm_restore_gfp_mask();
	EXPECT_EQ(gfp_allowed_mask, before);
	mutex_unlock(&pm_mutex);
}

TEST_F(PagesTest, CommittedBatch)
{
	struct Case {
		unsigned int cpus;
		unsigned long ram;
		s32 want;
	} cases[] = {
		{ 1, 1000, 32 },
		{ 4, 1UL << 20, 1024 },       /* 2^20 / 4 / 256 */
		{ 8, 1000, 32 },
		{ 64, 1000, 128 },            /* 2 x present processors */
		{ 1, 1UL << 40, 0x7fffffff }, /* capped */
	};
	for (const Case &c : cases) {
		host_cpus_reset(c.cpus);
		totalram_pages = c.ram;
		mm_compute_batch();
		EXPECT_EQ(vm_committed_as_batch, c.want) << c.cpus << " " << c.ram;
	}
	host_cpus_reset(2);
	totalram_pages = 1UL << 22;
	EXPECT_EQ(mm_compute_batch_notifier(nullptr, MEM_ONLINE, nullptr), 1);
	EXPECT_EQ(vm_committed_as_batch, 8192);
	totalram_pages = 1UL << 21;
	EXPECT_EQ(mm_compute_batch_notifier(nullptr, 2 /* going offline */, nullptr), 1);
	EXPECT_EQ(vm_committed_as_batch, 8192);
	EXPECT_EQ(mm_compute_batch_notifier(nullptr, MEM_OFFLINE, nullptr), 1);
	EXPECT_EQ(vm_committed_as_batch, 4096);
}

} // namespace
