/*
 * Pooled range allocation over a flat IOMMU table. Each processor starts in
 * the pool its hash picks; a failed pass rewinds the pool's hint and marks
 * the hardware's translation cache for a flush, which the driver's
 * lazy_flush then does once an entry below the hint is about to be reused.
 */
#include <varno/iommu-common.h>
#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/dma-mapping.h>
#include <varno/export.h>
#include <varno/iommu-helper.h>
#include <varno/percpu.h>

extern "C" void __this_cpu_preempt_check(const char *op);

namespace {

/* More entries than this go to the large pool, when there is one. */
constexpr unsigned long IOMMU_LARGE_ALLOC = 15;

DEFINE_PER_CPU(unsigned int, iommu_hash_common);

constinit bool hash_set;

unsigned int hash_32(u32 val, unsigned int bits)
{
	return (val * 0x61C88647u) >> (32 - bits);
}

void setup_iommu_pool_hash()
{
	if (hash_set)
		return;
	unsigned int i;
	for_each_possible_cpu (i)
		per_cpu(iommu_hash_common, i) = hash_32(i, IOMMU_POOL_HASHBITS);
	hash_set = true;
}

struct iommu_pool *get_pool(struct iommu_map_table *tbl, unsigned long entry)
{
	const unsigned long largepool_start = tbl->large_pool.start;
	const bool large_pool = (tbl->flags & IOMMU_HAS_LARGE_POOL) != 0;

	if (large_pool && entry >= largepool_start)
		return &tbl->large_pool;
	const unsigned long pool_nr = entry / tbl->poolsize;
	BUG_ON(pool_nr >= tbl->nr_pools);
	return &tbl->pools[pool_nr];
}

} // namespace

extern "C" {

void iommu_tbl_pool_init(struct iommu_map_table *iommu, unsigned long num_entries, u32 table_shift,
			 void (*lazy_flush)(struct iommu_map_table *), bool large_pool, u32 npools,
			 bool skip_span_boundary_check)
{
	setup_iommu_pool_hash();
	iommu->nr_pools = npools ? npools : IOMMU_NR_POOLS;
	BUG_ON(iommu->nr_pools > IOMMU_NR_POOLS);

	iommu->table_shift = table_shift;
	iommu->lazy_flush = lazy_flush;
	unsigned long start = 0;
	if (skip_span_boundary_check)
		iommu->flags |= IOMMU_NO_SPAN_BOUND;
	if (large_pool)
		iommu->flags |= IOMMU_HAS_LARGE_POOL;

	if (!large_pool)
		iommu->poolsize = num_entries / iommu->nr_pools;
	else
		iommu->poolsize = (num_entries * 3 / 4) / iommu->nr_pools;
	for (unsigned int i = 0; i < iommu->nr_pools; i++) {
		struct iommu_pool *p = &iommu->pools[i];
		spin_lock_init(&p->lock);
		p->start = start;
		p->hint = start;
		start += iommu->poolsize;
		p->end = start - 1;
	}
	if (!large_pool)
		return;
	struct iommu_pool *p = &iommu->large_pool;
	spin_lock_init(&p->lock);
	p->start = start;
	p->hint = start;
	p->end = num_entries;
}
EXPORT_SYMBOL(iommu_tbl_pool_init);

unsigned long iommu_tbl_range_alloc(struct device *dev, struct iommu_map_table *iommu, unsigned long npages,
				    unsigned long *handle, unsigned long mask, unsigned int align_order)
{
	if (WARN_ON_ONCE(npages == 0))
		return IOMMU_ERROR_CODE;

	const unsigned long align_mask = (1UL << align_order) - 1;
	const bool largealloc = (iommu->flags & IOMMU_HAS_LARGE_POOL) && npages > IOMMU_LARGE_ALLOC;
	/* Only a hint for spreading callers, but a preemptible caller reading it is worth a report. */
	__this_cpu_preempt_check("read");
	const unsigned int pool_hash = __this_cpu_read(iommu_hash_common);
	unsigned int pool_nr;
	struct iommu_pool *pool;
	if (largealloc) {
		pool = &iommu->large_pool;
		pool_nr = 0; /* the large pool is one of its own */
	} else {
		pool_nr = pool_hash & (iommu->nr_pools - 1);
		pool = &iommu->pools[pool_nr];
	}

	unsigned long flags, n;
	unsigned int pass = 0;
	spin_lock_irqsave(&pool->lock, flags);
again:
	unsigned long start;
	if (pass == 0 && handle && *handle && *handle >= pool->start && *handle < pool->end)
		start = *handle;
	else
		start = pool->hint;

	unsigned long limit = pool->end;

	/* The hint may run past the pool, or the pool's end past the mask: start again from the bottom. */
	if (start >= limit)
		start = pool->start;
	unsigned long shift = iommu->table_map_base >> iommu->table_shift;
	if (limit + shift > mask) {
		/* A mask below the table's first entry reaches none: the limit would wrap. */
		if (mask < shift) {
			spin_unlock_irqrestore(&pool->lock, flags);
			return IOMMU_ERROR_CODE;
		}
		limit = mask - shift + 1;
		/* The range the mask allows lies below this pool: pool 0 holds the lowest entries. */
		if ((start & mask) >= limit || pass > 0) {
			spin_unlock(&pool->lock);
			pool = &iommu->pools[0];
			spin_lock(&pool->lock);
			start = pool->start;
		} else {
			start &= mask;
		}
	}

	/*
	 * A device whose boundary mask is all ones has none: its mask + 1 wraps
	 * to 0, so it gets the largest power of two of entries instead.
	 */
	const unsigned long seg_mask = dev ? dma_get_seg_boundary(dev) : 0xffffffffUL;
	unsigned long boundary_size;
	if (seg_mask + 1)
		boundary_size = ALIGN(seg_mask + 1, 1UL << iommu->table_shift) >> iommu->table_shift;
	else
		boundary_size = (1UL << (BITS_PER_LONG - 1)) >> iommu->table_shift;
	/* Without the span check the whole table is one segment. */
	if (iommu->flags & IOMMU_NO_SPAN_BOUND) {
		shift = 0;
		boundary_size = iommu->poolsize * iommu->nr_pools;
	}
	n = iommu_area_alloc(iommu->map, limit, start, static_cast<unsigned int>(npages), shift, boundary_size,
			     align_mask);
	if (n == ~0UL) {
		if (likely(pass == 0)) {
			/* First failure: rescan from the pool's start, entries freed since may be reused. */
			pool->hint = pool->start;
			iommu->flags |= IOMMU_NEED_FLUSH;
			pass++;
			goto again;
		} else if (!largealloc && pass <= iommu->nr_pools) {
			spin_unlock(&pool->lock);
			pool_nr = (pool_nr + 1) & (iommu->nr_pools - 1);
			pool = &iommu->pools[pool_nr];
			spin_lock(&pool->lock);
			pool->hint = pool->start;
			iommu->flags |= IOMMU_NEED_FLUSH;
			pass++;
			goto again;
		} else {
			n = IOMMU_ERROR_CODE;
			goto bail;
		}
	}
	if (iommu->lazy_flush && (n < pool->hint || (iommu->flags & IOMMU_NEED_FLUSH))) {
		iommu->flags &= ~IOMMU_NEED_FLUSH;
		iommu->lazy_flush(iommu);
	}

	pool->hint = n + npages;
	if (handle)
		*handle = n + npages;
bail:
	spin_unlock_irqrestore(&pool->lock, flags);
	return n;
}
EXPORT_SYMBOL(iommu_tbl_range_alloc);

void iommu_tbl_range_free(struct iommu_map_table *iommu, u64 dma_addr, unsigned long npages,
			  unsigned long entry)
{
	const unsigned long shift = iommu->table_shift;

	if (entry == IOMMU_ERROR_CODE)
		entry = static_cast<unsigned long>((dma_addr - iommu->table_map_base) >> shift);
	struct iommu_pool *pool = get_pool(iommu, entry);

	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	bitmap_clear(iommu->map, entry, static_cast<unsigned int>(npages));
	spin_unlock_irqrestore(&pool->lock, flags);
}
EXPORT_SYMBOL(iommu_tbl_range_free);

} // extern "C"
