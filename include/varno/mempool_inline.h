/*
 * A pool's common rounds, in line for the paths that take and give back an
 * element on every operation (the bio set of each block read and write):
 * the allocator's first round, which may not reclaim, and a free while the
 * reserve is full, with a slab pool's cache called straight. Everything
 * else (the reserve, the rounds that may reclaim, the waits, the refill of
 * a short reserve) is mempool_alloc()'s and mempool_free()'s rest, out of
 * line, in the same order as there.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/atomic.h>
#include <varno/mempool.h>
#include <varno/slab.h>

extern "C" {
void *mempool_alloc_rest(mempool_t *pool, gfp_t gfp_mask, gfp_t gfp_temp);
void mempool_free_rest(void *element, mempool_t *pool);
}

/* The pool's allocate function, a slab pool's cache without the indirect call. */
static __always_inline void *mempool_alloc_element(mempool_t *pool, gfp_t gfp_mask)
{
	if (pool->alloc == mempool_alloc_slab)
		return kmem_cache_alloc(static_cast<struct kmem_cache *>(pool->pool_data), gfp_mask);
	return pool->alloc(gfp_mask, pool->pool_data);
}

static __always_inline void mempool_free_element(mempool_t *pool, void *element)
{
	if (pool->free == mempool_free_slab)
		kmem_cache_free(static_cast<struct kmem_cache *>(pool->pool_data), element);
	else
		pool->free(element, pool->pool_data);
}

static __always_inline void *mempool_alloc_inline(mempool_t *pool, gfp_t gfp_mask)
{
	gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	/* The first round must not reclaim: the reserve is tried before that. */
	const gfp_t gfp_temp = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
	void *element = mempool_alloc_element(pool, gfp_temp);

	if (likely(element))
		return element;
	return mempool_alloc_rest(pool, gfp_mask, gfp_temp);
}

static __always_inline void mempool_free_inline(void *element, mempool_t *pool)
{
	if (unlikely(!element))
		return;
	/* Pairs with the barrier in mempool_alloc(): see the reserve drained there. */
	smp_rmb();
	if (unlikely(AtomicRef(pool->curr_nr).load(MemoryOrder::Relaxed) < pool->min_nr)) {
		mempool_free_rest(element, pool);
		return;
	}
	mempool_free_element(pool, element);
}
