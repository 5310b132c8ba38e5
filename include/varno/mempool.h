/*
 * Memory pools: allocations that keep a few objects in reserve so that
 * progress is possible under memory pressure.
 *
 * STAND-IN until the pool implementation lands (mm/mempool_standin.cpp):
 * the same interface over an object cache, without the reserve.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>

struct kmem_cache;

typedef struct mempool_s {
	int min_nr;
	struct kmem_cache *cache;
} mempool_t;

#ifdef __cplusplus
extern "C" {
#endif
mempool_t *mempool_create_slab_pool(int min_nr, struct kmem_cache *kc);
void mempool_destroy(mempool_t *pool);
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool_t *pool);
#ifdef __cplusplus
}
#endif
