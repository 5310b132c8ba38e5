/*
 * General-purpose memory pools. Allocation and freeing never lock: runs of
 * bitmap bits are claimed and released word by word with compare-and-
 * exchange, and a claim that collides with another processor's undoes its
 * partial run and searches again.
 */
#include <varno/genalloc.h>
#include <varno/atomic.h>
#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/kernel.h>
#include <varno/numa.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Carves address ranges out of chunks that callers add, using one bitmap bit per 1 <<
// min_alloc_order bytes. An allocation walks the chunks under RCU, lets the placement function
// propose a run of clear bits, claims that run atomically and turns its first bit into an address.
// Freeing finds the chunk by address and clears the same bits. A proposal can be stale by the time
// it is claimed, so the claim decides.
unsigned long chunk_size(const struct gen_pool_chunk *chunk)
{
	// end_addr is the chunk's last byte, not one past it, hence the + 1.
	return chunk->end_addr - chunk->start_addr + 1;
}

/* Sets mask_to_set in *addr unless any of its bits is set already: 0, or -EBUSY. */
int set_bits_ll(unsigned long *addr, unsigned long mask_to_set)
{
	unsigned long val = AtomicRef(*addr).load(MemoryOrder::Relaxed);

	for (;;) {
		if (val & mask_to_set)
			return -EBUSY;
		cpu_relax();
		// The word is loaded only once above, so the loop relies on a failed exchange to refresh
		// val before the mask is tested again.
		if (AtomicRef(*addr).compare_exchange(val, val | mask_to_set,
						      MemoryOrder::SeqCst, MemoryOrder::Relaxed))
			return 0;
	}
}

/* Clears mask_to_clear in *addr unless any of its bits is clear already: 0, or -EBUSY. */
int clear_bits_ll(unsigned long *addr, unsigned long mask_to_clear)
{
	unsigned long val = AtomicRef(*addr).load(MemoryOrder::Relaxed);

	for (;;) {
		if ((val & mask_to_clear) != mask_to_clear)
			return -EBUSY;
		cpu_relax();
		if (AtomicRef(*addr).compare_exchange(val, val & ~mask_to_clear,
						      MemoryOrder::SeqCst, MemoryOrder::Relaxed))
			return 0;
	}
}

/*
 * Both walk the run like bitmap_set. They return 0 when the whole run was
 * processed, else the number of bits not yet processed (counting the word
 * that failed), so the caller knows how much to undo.
 */
template <int (*op)(unsigned long *, unsigned long)>
unsigned long run_op(unsigned long *map, unsigned long start, unsigned long nr)
{
	// With 64-bit words, start 60 and nr 10 take the top 4 bits of the first word in the loop,
	// then the low 6 bits of the next word below it. If that second word fails, 6 is returned,
	// telling the caller that 4 bits were changed.
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	long bits = (long)(BITS_PER_LONG - (start % BITS_PER_LONG));
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

	while ((long)nr - bits >= 0) {
		if (op(p, mask))
			return nr;
		nr -= (unsigned long)bits;
		bits = BITS_PER_LONG;
		mask = ~0UL;
		p++;
	}
	// A run ending on a word boundary must stop here, or the last-word mask would cover a whole
	// word beyond it. If the loop was skipped, mask is still the first-word mask and both ends get
	// trimmed.
	if (nr) {
		mask &= BITMAP_LAST_WORD_MASK(size);
		if (op(p, mask))
			return nr;
	}
	return 0;
}

unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	return run_op<set_bits_ll>(map, start, nr);
}

unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	return run_op<clear_bits_ll>(map, start, nr);
}

// Rounds up to whole units: at order 3, 20 bytes give (20 + 7) >> 3 = 3. Allocation and freeing
// share this, so a block must be freed with a size that rounds to the same count.
unsigned long units(const struct gen_pool *pool, size_t size)
{
	const unsigned long order = (unsigned long)pool->min_alloc_order;
	return (size + (1UL << order) - 1) >> order;
}

/* The sum of fn(chunk) over the pool's chunks, read under RCU. */
template <typename Fn>
size_t sum_over_chunks(struct gen_pool *pool, Fn fn)
{
	struct gen_pool_chunk *chunk;
	size_t sum = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
		sum += fn(chunk);
	rcu_read_unlock();
	return sum;
}

} // namespace

extern "C" {

struct gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
	struct gen_pool *pool = (struct gen_pool *)kmalloc_node(sizeof(*pool), GFP_KERNEL, nid);

	if (pool) {
		spin_lock_init(&pool->lock);
		INIT_LIST_HEAD(&pool->chunks);
		pool->min_alloc_order = min_alloc_order;
		pool->algo = gen_pool_first_fit;
		pool->data = nullptr;
		pool->name = nullptr;
	}
	return pool;
}

// Returns 0 or -ENOMEM, and may sleep. gen_pool_alloc reports failure as address 0, so virt must
// not be 0.
int gen_pool_add_virt(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int nid)
{
	const unsigned long nbits = size >> pool->min_alloc_order;
	// The bitmap follows the header in the same allocation: 4096 bytes at order 3 need 512 bits,
	// or 8 longs of 64 bits. Zeroing it marks the units free.
	const size_t nbytes = sizeof(struct gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);
	struct gen_pool_chunk *chunk = (struct gen_pool_chunk *)kzalloc_node(nbytes, GFP_KERNEL, nid);

	if (!chunk)
		return -ENOMEM;

	chunk->phys_addr = phys;
	chunk->start_addr = virt;
	chunk->end_addr = virt + size - 1;
	atomic_long_set(&chunk->avail, (long)size);

	// The lock only keeps concurrent additions apart. Readers walk the list without it, so the
	// chunk has to be complete before it is linked.
	SpinLock guard(pool->lock);
	/* Newest first: a freshly added range is searched before the older ones. */
	__list_add_rcu(&chunk->next_chunk, &pool->chunks, pool->chunks.next);
	return 0;
}

phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr)
{
	struct gen_pool_chunk *chunk;
	phys_addr_t paddr = (phys_addr_t)-1;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
			paddr = chunk->phys_addr + (addr - chunk->start_addr);
			break;
		}
	}
	rcu_read_unlock();
	return paddr;
}

// Chunks are freed at once, without an RCU grace period, so nobody may still be using or walking
// the pool.
void gen_pool_destroy(struct gen_pool *pool)
{
	struct list_head *_chunk, *_next_chunk;
	const int order = pool->min_alloc_order;

	list_for_each_safe(_chunk, _next_chunk, &pool->chunks) {
		struct gen_pool_chunk *chunk = list_entry(_chunk, struct gen_pool_chunk, next_chunk);
		list_del(&chunk->next_chunk);

		const unsigned long end_bit = chunk_size(chunk) >> order;
		/* Destroying a pool with live allocations would hand their memory out again. */
		BUG_ON(find_next_bit(chunk->bits, end_bit, 0) < end_bit);
		kfree(chunk);
	}
	/* A device-managed pool's name may be a constant that was never copied. */
	kfree_const(pool->name);
	kfree(pool);
}

unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size)
{
	return gen_pool_alloc_algo(pool, size, pool->algo, pool->data);
}

// Returns 0 for a zero size or when no chunk has a fitting run. algo reports "no fit" with a value
// at or past the end_bit it was given.
unsigned long gen_pool_alloc_algo(struct gen_pool *pool, size_t size, genpool_algo_t algo, void *data)
{
	struct gen_pool_chunk *chunk;
	unsigned long addr = 0;
	const int order = pool->min_alloc_order;

	if (size == 0)
		return 0;

	const unsigned long nbits = units(pool, size);
	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		// Only a cheap filter: avail counts free bytes whether or not they are contiguous, and it
		// may change right after the read.
		if ((unsigned long)atomic_long_read(&chunk->avail) < size)
			continue;

		const unsigned long end_bit = chunk_size(chunk) >> order;
		unsigned long start_bit = 0;
	retry:
		// After a collision start_bit still holds the lost position, so the search resumes there
		// rather than at the chunk's start.
		start_bit = algo(chunk->bits, end_bit, start_bit, (unsigned int)nbits, data, pool);
		if (start_bit >= end_bit)
			continue;
		const unsigned long remain = bitmap_set_ll(chunk->bits, start_bit, nbits);
		if (remain) {
			/* Another processor took part of the run: give back what we set. */
			const unsigned long undo = bitmap_clear_ll(chunk->bits, start_bit, nbits - remain);
			BUG_ON(undo);
			goto retry;
		}

		addr = chunk->start_addr + (start_bit << order);
		// The charge is in whole units: 20 bytes at order 3 cost 24.
		atomic_long_add(-(long)(nbits << order), &chunk->avail);
		break;
	}
	rcu_read_unlock();
	return addr;
}

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	if (!pool)
		return nullptr;

	const unsigned long vaddr = gen_pool_alloc(pool, size);
	if (!vaddr)
		return nullptr;
	if (dma)
		*dma = gen_pool_virt_to_phys(pool, vaddr);
	return (void *)vaddr;
}

void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size)
{
	struct gen_pool_chunk *chunk;
	const int order = pool->min_alloc_order;
	const unsigned long nbits = units(pool, size);

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
			BUG_ON(addr + size - 1 > chunk->end_addr);
			const unsigned long start_bit = (addr - chunk->start_addr) >> order;
			const unsigned long remain = bitmap_clear_ll(chunk->bits, start_bit, nbits);
			// A bit that is already clear means a double free or a wrong size.
			BUG_ON(remain);
			atomic_long_add((long)(nbits << order), &chunk->avail);
			rcu_read_unlock();
			return;
		}
	}
	rcu_read_unlock();
	/* Not from this pool. */
	BUG();
}

// func runs inside the RCU read section and so must not sleep.
void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data),
			     void *data)
{
	struct gen_pool_chunk *chunk;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
		func(pool, chunk, data);
	rcu_read_unlock();
}

// The range must fit in one chunk; one that runs across two adjacent chunks is reported as not
// contained.
bool addr_in_gen_pool(struct gen_pool *pool, unsigned long start, size_t size)
{
	bool found = false;
	const unsigned long end = start + size - 1;
	struct gen_pool_chunk *chunk;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (start >= chunk->start_addr && start <= chunk->end_addr) {
			if (end <= chunk->end_addr) {
				found = true;
				break;
			}
		}
	}
	rcu_read_unlock();
	return found;
}

size_t gen_pool_avail(struct gen_pool *pool)
{
	return sum_over_chunks(pool, [](const struct gen_pool_chunk *chunk) {
		return (size_t)atomic_long_read(&chunk->avail);
	});
}

size_t gen_pool_size(struct gen_pool *pool)
{
	return sum_over_chunks(pool, [](const struct gen_pool_chunk *chunk) {
		return (size_t)chunk_size(chunk);
	});
}

void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data)
{
	rcu_read_lock();
	pool->algo = algo ? algo : gen_pool_first_fit;
	pool->data = data;
	rcu_read_unlock();
}

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned int nr, void *data, struct gen_pool *pool)
{
	return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
				       unsigned int nr, void *data, struct gen_pool *pool)
{
	const struct genpool_data_align *alignment = (const struct genpool_data_align *)data;
	const unsigned long unit = 1UL << pool->min_alloc_order;
	// The alignment in units, less one: 64 bytes at order 3 give 8 - 1 = 7, allowing bits 0, 8,
	// 16. It applies to the bit index, so the address is aligned only as far as the chunk's start
	// is.
	const unsigned long align_mask = (((unsigned long)alignment->align + unit - 1) >> pool->min_alloc_order) - 1;

	return bitmap_find_next_zero_area(map, size, start, nr, align_mask);
}

unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, void *data, struct gen_pool *pool)
{
	// Rounds nr up to a power of two: nr 5 gives 1 << fls64(4) = 8 and mask 7, while nr 4 gives
	// mask 3.
	const unsigned long align_mask = (nr <= 1 ? 1UL : 1UL << fls64((u64)nr - 1)) - 1;

	return bitmap_find_next_zero_area(map, size, start, nr, align_mask);
}

unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
				   unsigned int nr, void *data, struct gen_pool *pool)
{
	const struct genpool_data_fixed *fixed = (const struct genpool_data_fixed *)data;
	const unsigned long offset_bit = fixed->offset >> pool->min_alloc_order;

	if (WARN(fixed->offset & ((1UL << pool->min_alloc_order) - 1),
		 "gen_pool: offset %lu is not a multiple of the unit\n", fixed->offset))
		return size;

	const unsigned long start_bit = bitmap_find_next_zero_area(map, size, start + offset_bit, nr, 0);
	// The search slides forward when the wanted units are taken, so another answer means they are
	// occupied. At order 3, offset 64 from the chunk's start is bit 8; with nr 2 and bit 9 in use,
	// the result is 10 or later and the request fails.
	if (start_bit != offset_bit)
		return size;
	return start_bit;
}

unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
				unsigned int nr, void *data, struct gen_pool *pool)
{
	unsigned long start_bit = size;
	// One more than the longest possible hole, so even an entirely free map beats it. start_bit
	// stays at size if nothing fits.
	unsigned long len = size + 1;
	unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);

	while (index < size) {
		// next_bit ends the hole that begins at index. For nr 2 and holes of 5 and 3 bits, the
		// second wins; an exact fit ends the walk, as no hole can be tighter.
		const unsigned long next_bit = find_next_bit(map, size, index + nr);
		if (next_bit - index < len) {
			len = next_bit - index;
			start_bit = index;
			if (len == nr)
				return start_bit;
		}
		index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
	}
	return start_bit;
}

/* Device-managed pools: the device resource holds one pool pointer. */

void devm_gen_pool_release(struct device *dev, void *res)
{
	gen_pool_destroy(*(struct gen_pool **)res);
}

int devm_gen_pool_match(struct device *dev, void *res, void *data)
{
	const struct gen_pool *pool = *(struct gen_pool **)res;
	const char *name = (const char *)data;

	/* A pool without a name is found only by a null name, and the other way round. */
	if (!name || !pool->name)
		return !name && !pool->name;
	return !strcmp(pool->name, name);
}

struct gen_pool *gen_pool_get(struct device *dev, const char *name)
{
	auto **p = (struct gen_pool **)devres_find(dev, devm_gen_pool_release, devm_gen_pool_match,
						   (void *)name);

	return p ? *p : nullptr;
}

struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid,
				      const char *name)
{
	const char *pool_name = nullptr;

	// A name may be used once per device. Null counts too, so a second unnamed pool is refused.
	if (gen_pool_get(dev, name))
		return (struct gen_pool *)ERR_PTR(-EINVAL);

	if (name) {
		pool_name = kstrdup_const(name, GFP_KERNEL);
		if (!pool_name)
			return (struct gen_pool *)ERR_PTR(-ENOMEM);
	}

	auto **ptr = (struct gen_pool **)devres_alloc_node(devm_gen_pool_release,
							   sizeof(struct gen_pool *), GFP_KERNEL,
							   NUMA_NO_NODE);
	if (!ptr) {
		kfree_const(pool_name);
		return (struct gen_pool *)ERR_PTR(-ENOMEM);
	}

	struct gen_pool *pool = gen_pool_create(min_alloc_order, nid);
	if (!pool) {
		devres_free(ptr);
		kfree_const(pool_name);
		return (struct gen_pool *)ERR_PTR(-ENOMEM);
	}

	*ptr = pool;
	pool->name = pool_name;
	// Registered last: the release function dereferences the stored pointer, so it has to be
	// filled in first. From here the device owns the pool.
	devres_add(dev, ptr);
	return pool;
}

} // extern "C"
