/*
 * General-purpose memory pools: address ranges the kernel's own allocators
 * do not hand out, served in units of 2^min_alloc_order bytes. Each range is
 * a chunk with its own allocation bitmap. Allocating and freeing take no
 * lock (compare-and-exchange on bitmap words, RCU for the chunk list), so
 * they work in any context; only adding a range takes the pool's lock.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>

struct gen_pool;
struct device;

/* Placement: the first bit of a free run of nr bits, or a value >= size for none. */
typedef unsigned long (*genpool_algo_t)(unsigned long *map, unsigned long size, unsigned long start,
					unsigned int nr, void *data, struct gen_pool *pool);

struct gen_pool {
	spinlock_t lock;          /* guards additions to chunks */
	struct list_head chunks;  /* read under RCU */
	int min_alloc_order;
	genpool_algo_t algo;
	void *data;
	const char *name;
};

struct gen_pool_chunk {
	struct list_head next_chunk;
	atomic_long_t avail;
	phys_addr_t phys_addr;
	unsigned long start_addr;
	unsigned long end_addr; /* inclusive */
	unsigned long bits[];
};

struct genpool_data_align {
	int align;
};

struct genpool_data_fixed {
	unsigned long offset;
};

#ifdef __cplusplus
extern "C" {
#endif
struct gen_pool *gen_pool_create(int min_alloc_order, int nid);
int gen_pool_add_virt(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int nid);
unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size);
unsigned long gen_pool_alloc_algo(struct gen_pool *pool, size_t size, genpool_algo_t algo, void *data);
void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size);
phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr);
void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data),
			     void *data);
bool addr_in_gen_pool(struct gen_pool *pool, unsigned long start, size_t size);
size_t gen_pool_avail(struct gen_pool *pool);
size_t gen_pool_size(struct gen_pool *pool);
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data);
void gen_pool_destroy(struct gen_pool *pool);

/*
 * Pools tied to a device: destroyed with the device's managed resources,
 * found again by name (a null name is a name of its own). -EINVAL when the
 * device already has a pool of that name, -ENOMEM.
 */
struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid,
				      const char *name);
struct gen_pool *gen_pool_get(struct device *dev, const char *name);
int devm_gen_pool_match(struct device *dev, void *res, void *data);
void devm_gen_pool_release(struct device *dev, void *res);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned int nr, void *data, struct gen_pool *pool);
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
				       unsigned int nr, void *data, struct gen_pool *pool);
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, void *data, struct gen_pool *pool);
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
				   unsigned int nr, void *data, struct gen_pool *pool);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
				unsigned int nr, void *data, struct gen_pool *pool);
#ifdef __cplusplus
}
#endif

static inline int gen_pool_add(struct gen_pool *pool, unsigned long addr, size_t size, int nid)
{
	return gen_pool_add_virt(pool, addr, (phys_addr_t)-1, size, nid);
}
