/*
 * Memory pools and DMA pools on the running kernel: the reserve carries an
 * allocator that has stopped giving, a sleeping allocation waits for the
 * next free, the stock pools work over the real allocators, and DMA pool
 * blocks carry their bus address.
 */
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/dmapool.h>
#include <varno/err.h>
#include <varno/kernfs.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/mempool.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "ktest_threads.h"

namespace {
struct flaky {
	bool failing;
	int live;
};

void *flaky_alloc(gfp_t gfp, void *data)
{
	auto *f = static_cast<struct flaky *>(data);

	if (f->failing)
		return nullptr;
	void *p = kmalloc(32, gfp);
	if (p)
		f->live++;
	return p;
}

void flaky_free(void *element, void *data)
{
	static_cast<struct flaky *>(data)->live--;
	kfree(element);
}
} // namespace

static void reserve_serves_when_allocator_fails(struct ktest *t)
{
	struct flaky f = { false, 0 };
	mempool_t *pool = mempool_create(2, flaky_alloc, flaky_free, &f);
	KTEST_ASSERT(t, pool != nullptr);
	KTEST_EXPECT_EQ(t, f.live, 2);

	f.failing = true;
	void *a = mempool_alloc(pool, GFP_KERNEL);
	void *b = mempool_alloc(pool, GFP_KERNEL);
	KTEST_EXPECT(t, a && b);
	KTEST_EXPECT(t, mempool_alloc(pool, GFP_ATOMIC) == nullptr);
	mempool_free(a, pool);
	mempool_free(b, pool);
	KTEST_EXPECT_EQ(t, pool->curr_nr, 2);
	mempool_destroy(pool);
	KTEST_EXPECT_EQ(t, f.live, 0);
}

namespace {
struct pool_sleeper {
	mempool_t *pool;
	void *got;
	bool done;
};

int pool_sleeper_thread(void *data)
{
	auto *s = static_cast<struct pool_sleeper *>(data);

	s->got = mempool_alloc(s->pool, GFP_KERNEL);
	ktest_threads::set_done(s->done);
	return ktest_threads::park_until_stopped();
}
} // namespace

/*
 * A sleeping allocation that finds the allocator failing and the reserve
 * empty sleeps on the pool as an I/O wait, and the next free hands it the
 * element.
 */
static void sleeping_allocation_waits_for_a_free(struct ktest *t)
{
	ktest_threads::OnBootCpu on_cpu0;
	struct flaky f = { false, 0 };
	mempool_t *pool = mempool_create(1, flaky_alloc, flaky_free, &f);
	KTEST_ASSERT(t, pool != nullptr);
	f.failing = true;
	void *held = mempool_alloc(pool, GFP_KERNEL);
	KTEST_ASSERT(t, held != nullptr);

	struct pool_sleeper s = { pool, nullptr, false };
	unsigned long iowait_before = nr_iowait();
	struct task_struct *k = kthread_create(pool_sleeper_thread, &s, "mempool_sleeper");
	KTEST_ASSERT(t, !IS_ERR(k));
	ktest_threads::OnBootCpu::pin(k);
	wake_up_process(k);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(k); }));
	KTEST_EXPECT(t, !ktest_threads::is_done(s.done));
	KTEST_EXPECT_EQ(t, READ_ONCE(k->state), (long)TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT(t, waitqueue_active(&pool->wait));
	KTEST_EXPECT(t, nr_iowait() > iowait_before);

	mempool_free(held, pool);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(s.done); }));
	kthread_stop(k);
	KTEST_EXPECT(t, s.got == held);
	mempool_free(s.got, pool);
	mempool_destroy(pool);
	KTEST_EXPECT_EQ(t, f.live, 0);
}

static void stock_pools(struct ktest *t)
{
	mempool_t *km = mempool_create_kmalloc_pool(1, 200);
	mempool_t *pg = mempool_create_page_pool(1, 0);
	KTEST_ASSERT(t, km && pg);
	char *obj = static_cast<char *>(mempool_alloc(km, GFP_KERNEL));
	auto *page = static_cast<struct page *>(mempool_alloc(pg, GFP_KERNEL));
	KTEST_ASSERT(t, obj && page);
	memset(obj, 0x5a, 200);
	memset(page_address(page), 0xa5, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, ((unsigned char *)page_address(page))[PAGE_SIZE - 1], 0xa5);
	mempool_free(obj, km);
	mempool_free(page, pg);
	mempool_destroy(km);
	mempool_destroy(pg);
}

/* True when the device's sysfs directory has a file of that name. */
static bool has_file(struct device *dev, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.sd, name);

	kernfs_put(kn);
	return kn != nullptr;
}

static void dma_pool_blocks_and_bus_addresses(struct ktest *t)
{
	static struct device dev;

	memset(&dev, 0, sizeof(dev));
	dev.init_name = "ktest-dma";
	dev.release = [](struct device *) {};
	/* A device without a DMA mask gets no coherent memory. */
	dev.coherent_dma_mask = 0xffffffffULL;
	dev.dma_mask = &dev.coherent_dma_mask;
	KTEST_ASSERT(t, device_register(&dev) == 0);
	struct dma_pool *pool = dma_pool_create("ktest", &dev, 512, 0, 1024);
	KTEST_ASSERT(t, pool != nullptr);
	KTEST_EXPECT(t, has_file(&dev, "pools"));

	void *blk[5];
	dma_addr_t dma[5];
	for (int i = 0; i < 5; i++) {
		blk[i] = dma_pool_alloc(pool, GFP_KERNEL | __GFP_ZERO, &dma[i]);
		KTEST_ASSERT(t, blk[i] != nullptr);
		/* Without an IOMMU the bus address is the physical address. */
		KTEST_EXPECT_EQ(t, dma[i], (dma_addr_t)__pa(blk[i]));
		KTEST_EXPECT_EQ(t, *(u32 *)blk[i], 0U);
	}
	/* 512-byte blocks never straddle 1024: four per page, at 1024-byte steps. */
	for (int i = 1; i < 4; i++)
		KTEST_EXPECT_EQ(t, (char *)blk[i] - (char *)blk[0], (long)(1024 * i));
	for (int i = 0; i < 5; i++)
		dma_pool_free(pool, blk[i], dma[i]);
	dma_pool_destroy(pool);
	KTEST_EXPECT(t, !has_file(&dev, "pools"));
	device_unregister(&dev);
}

KTEST_SUITE(mm_pools, KTEST_CASE(reserve_serves_when_allocator_fails),
	    KTEST_CASE(sleeping_allocation_waits_for_a_free), KTEST_CASE(stock_pools),
	    KTEST_CASE(dma_pool_blocks_and_bus_addresses));
