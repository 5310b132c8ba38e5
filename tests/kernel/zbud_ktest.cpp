/*
 * zbud through its own calls and through zpool: which list a page is on
 * after each allocation, the largest object, pages freed with their last
 * buddy, reclaim whose eviction fails, and a driver that is in use.
 */
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/zpool.h>

namespace {

bool on_list(struct list_head *head, unsigned long handle)
{
	struct zbud_header *want = reinterpret_cast<struct zbud_header *>(handle & PAGE_MASK);
	struct zbud_header *zhdr;
	list_for_each_entry(zhdr, head, buddy)
		if (zhdr == want)
			return true;
	return false;
}

int evictions, fail_evictions;
int evict(struct zbud_pool *pool, unsigned long handle)
{
	evictions++;
	if (fail_evictions)
		return -EBUSY;
	zbud_free(pool, handle);
	return 0;
}
constinit const struct zbud_ops evict_ops = { .evict = evict };

void buddies(struct ktest *t)
{
	struct zbud_pool *pool = zbud_create_pool(GFP_KERNEL, &evict_ops);
	KTEST_ASSERT(t, pool);
	unsigned long h[6];

	KTEST_EXPECT_EQ(t, zbud_alloc(pool, 0, GFP_KERNEL, &h[0]), -EINVAL);
	KTEST_EXPECT_EQ(t, zbud_alloc(pool, 3969, GFP_KERNEL, &h[0]), -ENOSPC);
	KTEST_EXPECT_EQ(t, zbud_alloc(pool, 3968, GFP_KERNEL, &h[0]), 0);
	KTEST_EXPECT_EQ(t, h[0] & ~PAGE_MASK, 64UL);
	KTEST_EXPECT(t, on_list(&pool->unbuddied[1], h[0]));
	zbud_free(pool, h[0]);
	KTEST_EXPECT_EQ(t, zbud_get_pool_size(pool), 0ULL);

	/* 1 chunk and 62 chunks share a page: unbuddied list 62, then buddied. */
	KTEST_ASSERT(t, zbud_alloc(pool, 64, GFP_KERNEL, &h[0]) == 0);
	KTEST_EXPECT(t, on_list(&pool->unbuddied[62], h[0]));
	KTEST_ASSERT(t, zbud_alloc(pool, 62 * 64, GFP_KERNEL, &h[1]) == 0);
	KTEST_EXPECT_EQ(t, h[1] & PAGE_MASK, h[0] & PAGE_MASK);
	KTEST_EXPECT_EQ(t, h[1] & ~PAGE_MASK, PAGE_SIZE - 62 * 64);
	KTEST_EXPECT(t, on_list(&pool->buddied, h[0]));
	KTEST_EXPECT_EQ(t, zbud_get_pool_size(pool), 1ULL);
	/* The two objects do not overlap. */
	memset(zbud_map(pool, h[1]), 0xab, 62 * 64);
	memset(zbud_map(pool, h[0]), 0x11, 64);
	const unsigned char *last = static_cast<const unsigned char *>(zbud_map(pool, h[1]));
	KTEST_EXPECT(t, last[0] == 0xab && last[62 * 64 - 1] == 0xab);

	/* 32 chunks leave 31 free: a second 32-chunk object takes a page of its own. */
	KTEST_ASSERT(t, zbud_alloc(pool, 1985, GFP_KERNEL, &h[2]) == 0);
	KTEST_EXPECT(t, on_list(&pool->unbuddied[31], h[2]));
	KTEST_ASSERT(t, zbud_alloc(pool, 2048, GFP_KERNEL, &h[3]) == 0);
	KTEST_EXPECT(t, (h[3] & PAGE_MASK) != (h[2] & PAGE_MASK));
	KTEST_EXPECT_EQ(t, zbud_get_pool_size(pool), 3ULL);

	/* The last buddy of a page frees the page. */
	zbud_free(pool, h[3]);
	KTEST_EXPECT_EQ(t, zbud_get_pool_size(pool), 2ULL);

	/* Reclaim takes the oldest page; an eviction that fails leaves both buddies. */
	fail_evictions = 1;
	evictions = 0;
	KTEST_EXPECT_EQ(t, zbud_reclaim_page(pool, 8), -EAGAIN);
	KTEST_EXPECT_EQ(t, evictions, 8);
	KTEST_EXPECT_EQ(t, zbud_get_pool_size(pool), 2ULL);
	fail_evictions = 0;
	KTEST_EXPECT_EQ(t, zbud_reclaim_page(pool, 8), 0);
	KTEST_EXPECT_EQ(t, zbud_get_pool_size(pool), 1ULL);
	KTEST_EXPECT_EQ(t, zbud_reclaim_page(pool, 8), 0);
	KTEST_EXPECT_EQ(t, zbud_get_pool_size(pool), 0ULL);
	KTEST_EXPECT_EQ(t, zbud_reclaim_page(pool, 8), -EINVAL);
	zbud_destroy_pool(pool);
}

int zpool_evicted;
int zpool_evict(struct zpool *pool, unsigned long handle)
{
	zpool_evicted++;
	zpool_free(pool, handle);
	return 0;
}
constinit const struct zpool_ops zops = { .evict = zpool_evict };

void through_zpool(struct ktest *t)
{
	char zbud[] = "zbud", none[] = "nosuch";
	KTEST_EXPECT(t, zpool_has_pool(zbud));
	KTEST_EXPECT(t, !zpool_has_pool(none));
	KTEST_EXPECT(t, !zpool_create_pool("nosuch", "kt", GFP_KERNEL, &zops));
	struct zpool *pool = zpool_create_pool("zbud", "kt", GFP_KERNEL, &zops);
	KTEST_ASSERT(t, pool);
	KTEST_EXPECT_STREQ(t, zpool_get_type(pool), "zbud");
	unsigned long h;
	KTEST_ASSERT(t, zpool_malloc(pool, 100, GFP_KERNEL, &h) == 0);
	KTEST_EXPECT_EQ(t, zpool_get_total_size(pool), (u64)PAGE_SIZE);
	KTEST_EXPECT(t, zpool_map_handle(pool, h, ZPOOL_MM_RO) == reinterpret_cast<void *>(h));
	zpool_unmap_handle(pool, h);
	unsigned int reclaimed = 0;
	zpool_evicted = 0;
	KTEST_EXPECT_EQ(t, zpool_shrink(pool, 1, &reclaimed), 0);
	KTEST_EXPECT_EQ(t, reclaimed, 1u);
	KTEST_EXPECT_EQ(t, zpool_evicted, 1);
	KTEST_EXPECT_EQ(t, zpool_get_total_size(pool), 0ULL);
	KTEST_EXPECT_EQ(t, zpool_shrink(pool, 0, nullptr), -EINVAL);

	/* A driver in use stays registered. */
	struct zpool_driver fake = {};
	fake.type = "ktfake";
	zpool_register_driver(&fake);
	atomic_set(&fake.refcount, 1);
	KTEST_EXPECT_EQ(t, zpool_unregister_driver(&fake), -EBUSY);
	atomic_set(&fake.refcount, 0);
	KTEST_EXPECT_EQ(t, zpool_unregister_driver(&fake), 0);
	zpool_destroy_pool(pool);
}

} // namespace

KTEST_SUITE(zbud, KTEST_CASE(buddies), KTEST_CASE(through_zpool));
