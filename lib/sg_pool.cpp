/*
 * Scatterlist pools: arrays of 8 to 128 entries from size-class memory
 * pools, for tables that must be built where sleeping is not allowed.
 */
#include <varno/scatterlist.h>
#include <varno/mempool.h>
#include <varno/slab.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>

// Hands out scatterlist arrays from five size classes, each a slab cache with a memory pool on
// top, and builds chained tables from them. sg_pool_index maps an entry count to its class for
// both allocation and freeing, so both must be given a count of the same class. sg_pool_init has
// to succeed before an array is taken, since the pool pointers are null until then.
#define SG_MEMPOOL_NR   5
#define SG_MEMPOOL_SIZE 2

struct sg_pool {
	size_t size;
	const char *name;
	struct kmem_cache *slab;
	mempool_t *pool;
};

namespace {

// sg_pool_index computes a position in this table, so the sizes must keep doubling in this order.
constinit struct sg_pool sg_pools[SG_MEMPOOL_NR] = {
	{ 8, "sgpool-8", nullptr, nullptr },
	{ 16, "sgpool-16", nullptr, nullptr },
	{ 32, "sgpool-32", nullptr, nullptr },
	{ 64, "sgpool-64", nullptr, nullptr },
	{ 128, "sgpool-128", nullptr, nullptr },
};
static_assert(SG_CHUNK_SIZE == 128);

} // namespace

/* 1..8 entries: pool 0; otherwise ceil(log2 n) - 3. */
unsigned int sg_pool_index(unsigned short nents)
{
	BUG_ON(nents > SG_CHUNK_SIZE);
	if (nents <= 8)
		return 0;
	// Subtracting one keeps exact powers of two in their own class: 16 gives 4 - 3 = 1, while 17
	// gives 5 - 3 = 2.
	return (32 - __builtin_clz((unsigned int)nents - 1)) - 3;
}

void sg_pool_free(struct scatterlist *sgl, unsigned int nents)
{
	mempool_free(sgl, sg_pools[sg_pool_index(nents)].pool);
}

struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp_mask)
{
	return static_cast<struct scatterlist *>(
		mempool_alloc(sg_pools[sg_pool_index(nents)].pool, gfp_mask));
}

void sg_free_table_chained(struct sg_table *table, bool first_chunk)
{
	/* The caller's own array was used alone: nothing of ours to give back. */
	if (first_chunk && table->orig_nents <= SG_CHUNK_SIZE)
		return;
	__sg_free_table(table, SG_CHUNK_SIZE, first_chunk, sg_pool_free);
}
EXPORT_SYMBOL(sg_free_table_chained);

int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk)
{
	int ret;

	BUG_ON(!nents);

	// This path fills table->sgl, which must already point to the caller's array; first_chunk
	// itself is only tested.
	if (first_chunk && nents <= SG_CHUNK_SIZE) {
		table->nents = table->orig_nents = nents;
		sg_init_table(table->sgl, nents);
		return 0;
	}

	ret = __sg_alloc_table(table, nents, SG_CHUNK_SIZE, first_chunk, GFP_ATOMIC, sg_pool_alloc);
	// If only the caller's array was in place, orig_nents is 128 and the free returns early.
	if (unlikely(ret))
		sg_free_table_chained(table, first_chunk != nullptr);
	return ret;
}
EXPORT_SYMBOL(sg_alloc_table_chained);

namespace {
// Copes with a partly finished start-up. The pool goes before its cache, because its reserved
// arrays came from there.
void sg_pool_destroy_all(void)
{
	for (struct sg_pool &sgp : sg_pools) {
		if (sgp.pool)
			mempool_destroy(sgp.pool);
		if (sgp.slab)
			kmem_cache_destroy(sgp.slab);
		sgp.pool = nullptr;
		sgp.slab = nullptr;
	}
}
} // namespace

int sg_pool_init(void)
{
	for (struct sg_pool &sgp : sg_pools) {
		size_t size = sgp.size * sizeof(struct scatterlist);

		sgp.slab = kmem_cache_create(sgp.name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
		if (!sgp.slab) {
			printk(KERN_ERR "SG_POOL: can't init sg slab %s\n", sgp.name);
			goto cleanup;
		}
		sgp.pool = mempool_create_slab_pool(SG_MEMPOOL_SIZE, sgp.slab);
		if (!sgp.pool) {
			printk(KERN_ERR "SG_POOL: can't init sg mempool %s\n", sgp.name);
			goto cleanup;
		}
	}
	return 0;

cleanup:
	sg_pool_destroy_all();
	return -ENOMEM;
}
device_initcall(sg_pool_init);

/* Never called in the image; kept for symmetry with loadable builds. */
void sg_pool_exit(void)
{
	sg_pool_destroy_all();
}
