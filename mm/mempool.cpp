/*
 * Memory pools. The reserve is only touched when the underlying allocator
 * fails, so the common path is one call of the pool's allocate function
 * without taking the lock.
 */
#include <varno/mempool.h>
#include <varno/mempool_inline.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/wait.h>

#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

/* How long a sleeping allocation waits before retrying the allocator (5 s). */
#define MEMPOOL_WAIT_JIFFIES (5 * HZ)

static void add_element(mempool_t *pool, void *element)
{
	BUG_ON(pool->curr_nr >= pool->min_nr);
	pool->elements[pool->curr_nr++] = element;
}

static void *remove_element(mempool_t *pool)
{
	BUG_ON(pool->curr_nr <= 0);
	return pool->elements[--pool->curr_nr];
}

extern "C" void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	while (pool->curr_nr) {
		void *element = remove_element(pool);
		pool->free(element, pool->pool_data);
	}
	kfree(pool->elements);
	kfree(pool);
}
EXPORT_SYMBOL(mempool_destroy);

extern "C" mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn,
					  mempool_free_t *free_fn, void *pool_data,
					  gfp_t gfp_mask, int node_id)
{
	auto *pool = static_cast<mempool_t *>(kmalloc_node(sizeof(mempool_t), gfp_mask | __GFP_ZERO,
							   node_id));
	if (!pool)
		return nullptr;
	pool->elements = static_cast<void **>(kmalloc_node((size_t)min_nr * sizeof(void *),
							   gfp_mask, node_id));
	if (!pool->elements) {
		kfree(pool);
		return nullptr;
	}
	spin_lock_init(&pool->lock);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	init_waitqueue_head(&pool->wait);
	pool->alloc = alloc_fn;
	pool->free = free_fn;

	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(gfp_mask, pool->pool_data);

		if (!element) {
			mempool_destroy(pool);
			return nullptr;
		}
		add_element(pool, element);
	}
	return pool;
}
EXPORT_SYMBOL(mempool_create_node);

extern "C" mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn,
				     mempool_free_t *free_fn, void *pool_data)
{
	return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL,
				   NUMA_NO_NODE);
}
EXPORT_SYMBOL(mempool_create);

extern "C" int mempool_resize(mempool_t *pool, int new_min_nr)
{
	void *element;
	void **new_elements;
	unsigned long flags;

	BUG_ON(new_min_nr <= 0);

	/* Manual: dropped around every free and around the allocation. */
	spin_lock_irqsave(&pool->lock, flags);
	if (new_min_nr <= pool->min_nr) {
		while (new_min_nr < pool->curr_nr) {
			element = remove_element(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			spin_lock_irqsave(&pool->lock, flags);
		}
		pool->min_nr = new_min_nr;
		goto out_unlock;
	}
	spin_unlock_irqrestore(&pool->lock, flags);

	new_elements = static_cast<void **>(kmalloc_array((size_t)new_min_nr, sizeof(*new_elements),
							  GFP_KERNEL));
	if (!new_elements)
		return -ENOMEM;

	spin_lock_irqsave(&pool->lock, flags);
	if (new_min_nr <= pool->min_nr) {
		/* Someone else grew the pool meanwhile. */
		spin_unlock_irqrestore(&pool->lock, flags);
		kfree(new_elements);
		return 0;
	}
	__builtin_memcpy(new_elements, pool->elements, (size_t)pool->curr_nr * sizeof(*new_elements));
	kfree(pool->elements);
	pool->elements = new_elements;
	pool->min_nr = new_min_nr;

	while (pool->curr_nr < pool->min_nr) {
		spin_unlock_irqrestore(&pool->lock, flags);
		element = pool->alloc(GFP_KERNEL, pool->pool_data);
		if (!element)
			return 0;	/* frees top the reserve up later */
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->curr_nr < pool->min_nr) {
			add_element(pool, element);
		} else {
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			return 0;
		}
	}
out_unlock:
	spin_unlock_irqrestore(&pool->lock, flags);
	return 0;
}
EXPORT_SYMBOL(mempool_resize);

/*
 * The allocator failed its first round: the reserve, then a round that may
 * reclaim, then waits for an element to come back.
 */
extern "C" noinline void *mempool_alloc_rest(mempool_t *pool, gfp_t gfp_mask, gfp_t gfp_temp)
{
	void *element;
	unsigned long flags;

	for (;;) {
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->curr_nr) {
			element = remove_element(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			/* Pairs with the barrier in mempool_free(). */
			smp_wmb();
			return element;
		}

		if (gfp_temp != gfp_mask) {
			spin_unlock_irqrestore(&pool->lock, flags);
			gfp_temp = gfp_mask;
		} else if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
			spin_unlock_irqrestore(&pool->lock, flags);
			return nullptr;
		} else {
			/* Wait for an element to come back, or give the allocator another try later. */
			DEFINE_WAIT(wait);
			prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
			spin_unlock_irqrestore(&pool->lock, flags);
			io_schedule_timeout(MEMPOOL_WAIT_JIFFIES);
			finish_wait(&pool->wait, &wait);
		}
		element = mempool_alloc_element(pool, gfp_temp);
		if (element)
			return element;
	}
}
EXPORT_SYMBOL(mempool_alloc_rest);

/* The reserve is short: the element refills it, unless another free filled it meanwhile. */
extern "C" noinline void mempool_free_rest(void *element, mempool_t *pool)
{
	{
		SpinLockIrqSave guard(pool->lock);
		if (pool->curr_nr < pool->min_nr) {
			add_element(pool, element);
			guard.unlock();
			wake_up_all(&pool->wait);
			return;
		}
	}
	mempool_free_element(pool, element);
}
EXPORT_SYMBOL(mempool_free_rest);

/* The common case, the allocator's first round succeeding, without a frame of its own. */
extern "C" void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	return mempool_alloc_inline(pool, gfp_mask);
}
EXPORT_SYMBOL(mempool_alloc);

extern "C" void mempool_free(void *element, mempool_t *pool)
{
	mempool_free_inline(element, pool);
}
EXPORT_SYMBOL(mempool_free);

extern "C" void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc(static_cast<struct kmem_cache *>(pool_data), gfp_mask);
}
EXPORT_SYMBOL(mempool_alloc_slab);

extern "C" void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free(static_cast<struct kmem_cache *>(pool_data), element);
}
EXPORT_SYMBOL(mempool_free_slab);

extern "C" void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data)
{
	return __kmalloc((size_t)pool_data, gfp_mask);
}
EXPORT_SYMBOL(mempool_kmalloc);

extern "C" void mempool_kfree(void *element, void *pool_data)
{
	kfree(element);
}
EXPORT_SYMBOL(mempool_kfree);

extern "C" void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
	return alloc_pages(gfp_mask, (unsigned int)(long)pool_data);
}
EXPORT_SYMBOL(mempool_alloc_pages);

extern "C" void mempool_free_pages(void *element, void *pool_data)
{
	__free_pages(static_cast<struct page *>(element), (unsigned int)(long)pool_data);
}
EXPORT_SYMBOL(mempool_free_pages);
