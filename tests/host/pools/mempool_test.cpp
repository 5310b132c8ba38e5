/* Memory pools: the reserve under allocator failure, waiting, resizing. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/slab_host.h"
#include "pools_env.h"

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/mempool.h>
#include <varno/slab.h>
#include "host_unprefix.h"

namespace {

/* An element allocator that fails on demand and records the masks it was called with. */
struct Backing {
	std::atomic<bool> failing{ false };
	std::atomic<int> live{ 0 }, freed{ 0 };
	std::vector<gfp_t> masks;
	int next = 1;
};

void *backing_alloc(gfp_t gfp, void *data)
{
	auto *b = static_cast<Backing *>(data);
	b->masks.push_back(gfp);
	if (b->failing)
		return nullptr;
	b->live++;
	return new int(b->next++);
}

void backing_free(void *element, void *data)
{
	auto *b = static_cast<Backing *>(data);
	b->live--;
	b->freed++;
	delete static_cast<int *>(element);
}

int id(void *element) { return *static_cast<int *>(element); }

class Mempool : public ::testing::Test {
protected:
	void SetUp() override { live_ = slab_host_live_objects(); }
	void TearDown() override
	{
		EXPECT_EQ(b.live, 0);
		EXPECT_EQ(slab_host_live_objects(), live_);
	}
	Backing b;
	long live_ = 0;
};

TEST_F(Mempool, ReserveServesWhenTheAllocatorFails)
{
	mempool_t *pool = mempool_create(3, backing_alloc, backing_free, &b);
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(pool->curr_nr, 3);

	/* Common path: straight from the allocator, reserve untouched. */
	void *e = mempool_alloc(pool, GFP_KERNEL);
	EXPECT_EQ(id(e), 4);
	EXPECT_EQ(pool->curr_nr, 3);
	/* First round: no reclaim, no I/O, never warn or dip into emergency memory. */
	EXPECT_EQ(b.masks.back(), (GFP_KERNEL | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN) &
					  ~(__GFP_DIRECT_RECLAIM | __GFP_IO));
	mempool_free(e, pool);	/* reserve full: goes back to the allocator */
	EXPECT_EQ(b.freed, 1);

	b.failing = true;
	std::vector<void *> got;
	for (int i = 0; i < 3; i++) {
		b.masks.clear();
		got.push_back(mempool_alloc(pool, GFP_ATOMIC));
		/* The reserve is tried before any round with the full mask. */
		EXPECT_EQ(b.masks.size(), 1u);
	}
	EXPECT_EQ(id(got[0]), 3);	/* a stack: last filled, first out */
	EXPECT_EQ(pool->curr_nr, 0);

	b.masks.clear();
	EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);
	/* GFP_ATOMIC has no I/O or direct reclaim to drop: one mask, tried once per round. */
	EXPECT_EQ(b.masks.size(), 1u);

	/* Frees refill the reserve rather than reaching the allocator. */
	for (void *p : got)
		mempool_free(p, pool);
	EXPECT_EQ(pool->curr_nr, 3);
	EXPECT_EQ(b.freed, 1);
	mempool_free(nullptr, pool);
	mempool_destroy(pool);
	mempool_destroy(nullptr);
}

TEST_F(Mempool, NonSleepingCallerRetriesWithFullMaskBeforeGivingUp)
{
	mempool_t *pool = mempool_create(0, backing_alloc, backing_free, &b);
	ASSERT_NE(pool, nullptr);
	b.failing = true;
	const gfp_t mask = GFP_NOFS & ~__GFP_DIRECT_RECLAIM;	/* I/O allowed, no sleeping */
	EXPECT_EQ(mempool_alloc(pool, mask), nullptr);
	ASSERT_EQ(b.masks.size(), 2u);
	EXPECT_EQ(b.masks[0] & __GFP_IO, 0u);
	EXPECT_EQ(b.masks[1] & __GFP_IO, __GFP_IO);
	mempool_destroy(pool);
}

TEST_F(Mempool, CreationFailsCleanly)
{
	b.failing = true;
	EXPECT_EQ(mempool_create(2, backing_alloc, backing_free, &b), nullptr);
	b.failing = false;
	{
		/* The pool itself, then its array. */
		for (long n : { 0, 1 }) {
			SlabHostFailAfter fail(n);
			EXPECT_EQ(mempool_create(2, backing_alloc, backing_free, &b), nullptr);
		}
	}
	/* Elements obtained before a failing one are handed back. */
	struct FailThird {
		Backing *b;
		int calls;
	} ft{ &b, 0 };
	auto alloc = [](gfp_t gfp, void *data) -> void * {
		auto *f = static_cast<FailThird *>(data);
		return ++f->calls == 3 ? nullptr : backing_alloc(gfp, f->b);
	};
	auto free_fn = [](void *e, void *data) { backing_free(e, static_cast<FailThird *>(data)->b); };
	EXPECT_EQ(mempool_create(4, alloc, free_fn, &ft), nullptr);
	EXPECT_EQ(b.freed, 2);
}

TEST_F(Mempool, SleepingAllocationWaitsForAFree)
{
	mempool_t *pool = mempool_create(1, backing_alloc, backing_free, &b);
	ASSERT_NE(pool, nullptr);
	b.failing = true;
	void *held = mempool_alloc(pool, GFP_KERNEL);
	ASSERT_NE(held, nullptr);

	std::atomic<void *> got{ nullptr };
	const auto t0 = std::chrono::steady_clock::now();
	std::thread waiter([&] { got = mempool_alloc(pool, GFP_KERNEL); });
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_EQ(got.load(), nullptr);	/* still waiting: a sleeping caller never gets NULL */
	mempool_free(held, pool);
	waiter.join();
	EXPECT_EQ(got.load(), held);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
	mempool_free(got.load(), pool);
	mempool_destroy(pool);
}

TEST_F(Mempool, Resize)
{
	mempool_t *pool = mempool_create(4, backing_alloc, backing_free, &b);
	ASSERT_NE(pool, nullptr);

	EXPECT_EQ(mempool_resize(pool, 2), 0);	/* shrinking frees the surplus at once */
	EXPECT_EQ(pool->min_nr, 2);
	EXPECT_EQ(pool->curr_nr, 2);
	EXPECT_EQ(b.freed, 2);

	EXPECT_EQ(mempool_resize(pool, 5), 0);
	EXPECT_EQ(pool->curr_nr, 5);
	EXPECT_EQ(b.masks.back(), GFP_KERNEL);

	/* Growing while the allocator fails still succeeds; the reserve stays short. */
	b.failing = true;
	EXPECT_EQ(mempool_resize(pool, 7), 0);
	EXPECT_EQ(pool->min_nr, 7);
	EXPECT_EQ(pool->curr_nr, 5);
	b.failing = false;
	void *e = mempool_alloc(pool, GFP_KERNEL);
	b.failing = true;
	mempool_free(e, pool);	/* tops the reserve up */
	EXPECT_EQ(pool->curr_nr, 6);

	{
		SlabHostFailAfter fail(0);	/* no new array */
		EXPECT_EQ(mempool_resize(pool, 9), -ENOMEM);
	}
	EXPECT_EQ(pool->min_nr, 7);
	mempool_destroy(pool);
}

TEST_F(Mempool, StockKmallocPoolKeepsItsReserveUnderFailure)
{
	mempool_t *pool = mempool_create_kmalloc_pool(2, 100);
	ASSERT_NE(pool, nullptr);
	{
		SlabHostFailAfter fail(0);
		void *a = mempool_alloc(pool, GFP_NOIO);
		void *c = mempool_alloc(pool, GFP_NOIO);
		ASSERT_NE(a, nullptr);
		ASSERT_NE(c, nullptr);
		memset(a, 0xaa, 100);	/* full-size elements (ASan checks) */
		EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);
		mempool_free(a, pool);
		mempool_free(c, pool);
	}
	mempool_destroy(pool);
}

} // namespace
