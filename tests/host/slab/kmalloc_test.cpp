/*
 * kmalloc: size classes and their names, large blocks, zero-size requests,
 * ksize, krealloc, kzfree and the heap-object check of user copies.
 */
#include "slab_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class KmallocTest : public ::testing::Test {
protected:
	void SetUp() override { slab_env_boot(); }
};

TEST_F(KmallocTest, SizeClasses)
{
	const struct {
		size_t size;
		gfp_t flags;
		const char *cache;
	} cases[] = {
		{ 1, 0, "kmalloc-8" },        { 8, 0, "kmalloc-8" },         { 9, 0, "kmalloc-16" },
		{ 32, 0, "kmalloc-32" },      { 33, 0, "kmalloc-64" },       { 64, 0, "kmalloc-64" },
		{ 65, 0, "kmalloc-96" },      { 96, 0, "kmalloc-96" },       { 97, 0, "kmalloc-128" },
		{ 129, 0, "kmalloc-192" },    { 192, 0, "kmalloc-192" },     { 193, 0, "kmalloc-256" },
		{ 16, 0, "kmalloc-16" },      { 17, 0, "kmalloc-32" },       { 128, 0, "kmalloc-128" },
		{ 256, 0, "kmalloc-256" },    { 257, 0, "kmalloc-512" },     { 512, 0, "kmalloc-512" },
		{ 1000, 0, "kmalloc-1024" },  { 1025, 0, "kmalloc-2048" },   { 2048, 0, "kmalloc-2048" },
		{ 2049, 0, "kmalloc-4096" },  { 4096, 0, "kmalloc-4096" },   { 4097, 0, "kmalloc-8192" },
		{ 8192, 0, "kmalloc-8192" },  { 100, GFP_DMA, "dma-kmalloc-128" },
		{ 8, GFP_DMA, "dma-kmalloc-8" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		void *p = kmalloc(c.size, GFP_KERNEL | c.flags);
		ASSERT_NE(p, nullptr);
		EXPECT_STREQ(cache_of(p)->name, c.cache);
		EXPECT_GE(ksize(p), c.size);
		memset(p, 0x5c, ksize(p)); /* callers may use all of ksize */
		kfree(p);
	}
}

/*
 * Every request size, not just the class boundaries: the lookup's table of
 * caches must agree with the class rule (kmalloc_index) at each size, with
 * and without GFP_DMA.
 */
TEST_F(KmallocTest, EverySizeFindsItsClass)
{
	EXPECT_EQ(kmalloc_slab(0, GFP_KERNEL), (struct kmem_cache *)ZERO_SIZE_PTR);
	EXPECT_EQ(kmalloc_slab(0, GFP_KERNEL | GFP_DMA), (struct kmem_cache *)ZERO_SIZE_PTR);
	int wrong = 0, wrong_dma = 0;
	for (size_t size = 1; size <= KMALLOC_MAX_CACHE_SIZE; size++) {
		const unsigned int index = kmalloc_index(size);
		ASSERT_NE(kmalloc_caches[index], nullptr) << size;
		wrong += kmalloc_slab(size, GFP_KERNEL) != kmalloc_caches[index];
		wrong_dma += kmalloc_slab(size, GFP_KERNEL | GFP_DMA) != kmalloc_dma_caches[index];
	}
	EXPECT_EQ(wrong, 0);
	EXPECT_EQ(wrong_dma, 0);
	/* The allocation itself takes the same path: a few sizes of each entry of the table. */
	for (size_t size : { 1UL, 7UL, 8UL, 95UL, 96UL, 191UL, 200UL, 4095UL, 8185UL, 8191UL }) {
		SCOPED_TRACE(size);
		void *p = kmalloc(size, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(cache_of(p), kmalloc_caches[kmalloc_index(size)]);
		kfree(p);
	}
}

TEST_F(KmallocTest, ClassesCreatedInOrder)
{
	std::string order;
	struct kmem_cache *s;
	list_for_each_entry_reverse(s, &slab_caches, list) {
		if (!strncmp(s->name, "kmalloc-", 8))
			order += std::string(s->name + 8) + " ";
	}
	EXPECT_EQ(order, "8 16 32 64 96 128 192 256 512 1024 2048 4096 8192 ");
	EXPECT_EQ(kmalloc_caches[0], nullptr);
	EXPECT_EQ(kmalloc_dma_caches[0], nullptr);
	EXPECT_TRUE(slab_is_available());
}

TEST_F(KmallocTest, ZeroSizeAndOversize)
{
	void *z = kmalloc(0, GFP_KERNEL);
	EXPECT_EQ(z, ZERO_SIZE_PTR);
	EXPECT_EQ(ksize(z), 0u);
	kfree(z);
	kzfree(z);
	kfree(nullptr);

	EXPECT_EQ(kmalloc_slab(KMALLOC_MAX_SIZE + 1, GFP_KERNEL), nullptr);
	EXPECT_EQ(slab_env_warnings(), 1);
	EXPECT_EQ(kmalloc_slab(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN), nullptr);
	EXPECT_EQ(slab_env_warnings(), 1);
	/* Between the largest class and the largest block: no class, and no read past the arrays. */
	EXPECT_EQ(kmalloc_slab(KMALLOC_MAX_CACHE_SIZE, GFP_KERNEL), kmalloc_caches[KMALLOC_SHIFT_HIGH]);
	EXPECT_EQ(kmalloc_slab(KMALLOC_MAX_CACHE_SIZE + 1, GFP_KERNEL), nullptr);
	EXPECT_EQ(kmalloc_slab(KMALLOC_MAX_SIZE, GFP_KERNEL | GFP_DMA), nullptr);
	EXPECT_EQ(slab_env_warnings(), 1);
}

TEST_F(KmallocTest, LargeBlocksComeFromPages)
{
	const long before = pages_host_live_pages();
	const struct {
		size_t size;
		int pages;
	} cases[] = { { 8193, 4 }, { 16384, 4 }, { 16385, 8 }, { 100000, 32 } };
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		void *p = kmalloc(c.size, GFP_KERNEL | __GFP_ZERO);
		ASSERT_NE(p, nullptr);
		EXPECT_FALSE(PageSlab(compound_head(virt_to_page(p))));
		EXPECT_EQ(pages_host_live_pages(), before + c.pages);
		EXPECT_EQ(ksize(p), (size_t)c.pages * 4096);
		EXPECT_EQ(((unsigned char *)p)[c.size - 1], 0);
		kfree(p);
		EXPECT_EQ(pages_host_live_pages(), before);
	}
	void *n = kmalloc_node(20000, GFP_KERNEL, 0);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(ksize(n), 8u * 4096);
	kfree(n);
	EXPECT_EQ(pages_host_live_pages(), before);
}

TEST_F(KmallocTest, Krealloc)
{
	char *p = (char *)kmalloc(20, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	strcpy(p, "nineteen characters");

	/* Within ksize: same pointer, nothing copied. */
	EXPECT_EQ(krealloc(p, 32, GFP_KERNEL), p);
	EXPECT_EQ(krealloc(p, 5, GFP_KERNEL), p);

	char *q = (char *)krealloc(p, 300, GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_NE(q, p);
	EXPECT_STREQ(q, "nineteen characters");
	EXPECT_STREQ(cache_of(q)->name, "kmalloc-512");

	/* To a large block and back is still a copy. */
	char *r = (char *)krealloc(q, 10000, GFP_KERNEL);
	ASSERT_NE(r, nullptr);
	EXPECT_STREQ(r, "nineteen characters");

	/* __krealloc leaves the old block alone. */
	char *s = (char *)__krealloc(r, 20000, GFP_KERNEL);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(r, "nineteen characters");
	EXPECT_STREQ(s, "nineteen characters");
	EXPECT_EQ(__krealloc(s, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	kfree(s);

	EXPECT_EQ(krealloc(r, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	void *fresh = krealloc(nullptr, 40, GFP_KERNEL);
	EXPECT_NE(fresh, nullptr);
	kfree(fresh);

	/* A failed growth leaves the block valid. */
	char *keep = (char *)kmalloc(16, GFP_KERNEL);
	strcpy(keep, "kept");
	{
		PagesHostFailAfter fail(0);
		EXPECT_EQ(krealloc(keep, 100000, GFP_KERNEL | __GFP_NOWARN), nullptr);
	}
	EXPECT_STREQ(keep, "kept");
	kfree(keep);
}

TEST_F(KmallocTest, KzfreeClearsWholeObject)
{
	unsigned char *p = (unsigned char *)kmalloc(50, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	memset(p, 0xee, ksize(p));
	kzfree(p);
	/* The first word now links the free list; the rest must be clear. */
	for (size_t i = 8; i < 64; i++)
		EXPECT_EQ(p[i], 0) << i;
}

TEST_F(KmallocTest, CheckHeapObject)
{
	char *p = (char *)kmalloc(8, GFP_KERNEL);
	struct page *page = compound_head(virt_to_page(p));
	EXPECT_EQ(__check_heap_object(p, 8, page), nullptr);
	EXPECT_STREQ(__check_heap_object(p + 4, 10, page), "kmalloc-8");
	EXPECT_EQ(__check_heap_object(p + 4, 4, page), nullptr);
	EXPECT_STREQ(__check_heap_object((char *)page_address(page) - 1, 1, page), "kmalloc-8");
	kfree(p);
}

} // namespace
