/*
 * STAND-IN memory pools: objects come straight from the pool's cache and no
 * reserve is kept, so an allocation can fail where a real pool would wait
 * for a returned object. Callers already handle failure.
 */
#include <varno/mempool.h>
#include <varno/slab.h>

mempool_t *mempool_create_slab_pool(int min_nr, struct kmem_cache *kc)
{
	mempool_t *pool = static_cast<mempool_t *>(kzalloc(sizeof(*pool), GFP_KERNEL));

	if (pool) {
		pool->min_nr = min_nr;
		pool->cache = kc;
	}
	return pool;
}

void mempool_destroy(mempool_t *pool)
{
	kfree(pool);
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	return kmem_cache_alloc(pool->cache, gfp_mask);
}

void mempool_free(void *element, mempool_t *pool)
{
	if (element)
		kmem_cache_free(pool->cache, element);
}
