/*
 * The IOVA allocator's tree: ranges of device frames, allocated top-down
 * below a limit, reserved, split and freed. Requests limited to the 32-bit
 * boundary resume their search below the last such range (cached32_node),
 * so they do not walk over everything allocated above it again.
 *
 * Above the tree sit the range caches: ranges of up to 32 frames that a
 * driver unmaps are not freed but pushed, still allocated, onto a per-CPU
 * magazine of their size class, and the next request of that class pops
 * them. Full magazines move whole through a per-class depot, so a processor
 * that mostly frees feeds the ones that mostly allocate.
 */
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/iova.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/slab.h>

namespace {

constinit struct kmem_cache *iova_cache = nullptr;
constinit unsigned int iova_cache_users = 0;
constinit DEFINE_MUTEX(iova_cache_mutex);

/*
 * Pad that moves a size-aligned range down to a multiple of its size's
 * power of two, in 32-bit arithmetic. The power of two is found in full
 * width: past 2^31 frames a 32-bit one would wrap to 0 and never grow.
 */
unsigned long iova_get_pad_size(unsigned long size, unsigned long limit_pfn)
{
	unsigned long p = 1;

	while (p < size && p <= ULONG_MAX / 2)
		p <<= 1;
	return (unsigned int)(limit_pfn + 1 - size) & (unsigned int)(p - 1);
}

/*
 * Whether `size` frames and their pad fit between `floor` (exclusive) and
 * `limit` (inclusive): floor + size + pad <= limit, without wrapping for
 * sizes near the top of the frame space.
 */
bool iova_fits(unsigned long floor, unsigned long limit, unsigned long size, unsigned long pad)
{
	const unsigned long need = size + pad;

	return need >= size && limit >= floor && limit - floor >= need;
}

void iova_insert_rbtree(struct rb_root *root, struct iova *iova)
{
	struct rb_node **link = &root->rb_node;
	struct rb_node *parent = nullptr;

	while (*link) {
		struct iova *here = rb_entry(*link, struct iova, node);

		parent = *link;
		BUG_ON(iova->pfn_lo == here->pfn_lo);
		link = iova->pfn_lo < here->pfn_lo ? &(*link)->rb_left : &(*link)->rb_right;
	}
	rb_link_node(&iova->node, parent, link);
	rb_insert_color(&iova->node, root);
}

void cached_rbnode_delete_update_locked(struct iova_domain *iovad, struct iova *free)
{
	if (!iovad->cached32_node)
		return;
	const struct iova *cached = rb_entry(iovad->cached32_node, struct iova, node);
	if (free->pfn_lo >= cached->pfn_lo) {
		struct rb_node *node = rb_next(&free->node);
		const struct iova *next = rb_entry_safe(node, struct iova, node);

		iovad->cached32_node = next && next->pfn_lo < iovad->dma_32bit_pfn ? node : nullptr;
	}
}

void private_free_iova(struct iova_domain *iovad, struct iova *iova)
{
	lockdep_assert_held(&iovad->iova_rbtree_lock);
	cached_rbnode_delete_update_locked(iovad, iova);
	rb_erase(&iova->node, &iovad->rbroot);
	free_iova_mem(iova);
}

struct iova *private_find_iova(struct iova_domain *iovad, unsigned long pfn)
{
	struct rb_node *node = iovad->rbroot.rb_node;

	while (node) {
		struct iova *iova = rb_entry(node, struct iova, node);

		if (pfn >= iova->pfn_lo && pfn <= iova->pfn_hi)
			return iova;
		node = pfn < iova->pfn_lo ? node->rb_left : node->rb_right;
	}
	return nullptr;
}

struct iova *alloc_and_init_iova(unsigned long pfn_lo, unsigned long pfn_hi)
{
	struct iova *iova = alloc_iova_mem();

	if (iova) {
		iova->pfn_lo = pfn_lo;
		iova->pfn_hi = pfn_hi;
	}
	return iova;
}

/*
 * The range caches. A missing magazine (an allocation failed) is empty and
 * has no room; the paths below never push onto one, so a processor whose
 * magazines could not be made simply goes to the tree.
 */

/* Size class of a request: the smallest c with 2^c >= size. */
unsigned int iova_size_class(unsigned long size)
{
	unsigned int c = 0;

	while (c < IOVA_RANGE_CACHE_MAX_SIZE && (1UL << c) < size)
		c++;
	return c;
}

struct iova_magazine *iova_magazine_alloc(void)
{
	return static_cast<struct iova_magazine *>(kzalloc(sizeof(struct iova_magazine), GFP_ATOMIC));
}

void iova_magazine_free(struct iova_magazine *mag)
{
	kfree(mag);
}

bool iova_magazine_empty(const struct iova_magazine *mag)
{
	return !mag || mag->size == 0;
}

bool iova_magazine_has_room(const struct iova_magazine *mag)
{
	return mag && mag->size < IOVA_MAG_SIZE;
}

/* Gives the cached ranges back to the tree; the magazine stays, empty. */
void iova_magazine_free_pfns(struct iova_magazine *mag, struct iova_domain *iovad)
{
	if (!mag)
		return;

	SpinLockIrqSave guard(iovad->iova_rbtree_lock);
	for (unsigned long i = 0; i < mag->size; i++) {
		struct iova *iova = private_find_iova(iovad, mag->pfns[i]);

		BUG_ON(!iova);
		private_free_iova(iovad, iova);
	}
	mag->size = 0;
}

/*
 * The top entry, when the whole range of `size` frames it starts ends at
 * or below the limit; 0 otherwise (the tree never hands out frame 0). Only
 * the top is looked at: a stack that starts above a device's limit is
 * left for devices with a wider one.
 */
unsigned long iova_magazine_pop(struct iova_magazine *mag, unsigned long size,
				unsigned long limit_pfn)
{
	const unsigned long pfn = mag->pfns[mag->size - 1];

	if (pfn >= limit_pfn || limit_pfn - pfn < size - 1)
		return 0;
	mag->size--;
	return pfn;
}

void iova_magazine_push(struct iova_magazine *mag, unsigned long pfn)
{
	mag->pfns[mag->size++] = pfn;
}

/* Caches [pfn, ...] in this processor's magazines of class `cls`; false when it could not. */
bool iova_rcache_insert(struct iova_domain *iovad, unsigned int cls, unsigned long pfn)
{
	struct iova_rcache *rcache = &iovad->rcaches[cls];
	struct iova_magazine *mag_to_free = nullptr;
	bool can_insert = false;

	if (!rcache->cpu_rcaches)
		return false;
	/* Not pinned: the lock keeps the choice safe if the task moves now. */
	struct iova_cpu_rcache *cpu_rcache = raw_cpu_ptr(rcache->cpu_rcaches);
	{
		SpinLockIrqSave guard(cpu_rcache->lock);

		if (iova_magazine_has_room(cpu_rcache->loaded)) {
			can_insert = true;
		} else if (iova_magazine_has_room(cpu_rcache->prev)) {
			struct iova_magazine *tmp = cpu_rcache->prev;
			cpu_rcache->prev = cpu_rcache->loaded;
			cpu_rcache->loaded = tmp;
			can_insert = true;
		} else {
			struct iova_magazine *new_mag = iova_magazine_alloc();

			if (new_mag) {
				if (cpu_rcache->loaded) {
					SpinLockIrqSave depot(rcache->lock);

					if (rcache->depot_size < MAX_GLOBAL_MAGS)
						rcache->depot[rcache->depot_size++] = cpu_rcache->loaded;
					else
						mag_to_free = cpu_rcache->loaded;
				}
				cpu_rcache->loaded = new_mag;
				can_insert = true;
			}
		}
		if (can_insert)
			iova_magazine_push(cpu_rcache->loaded, pfn);
	}

	/* Emptying takes the tree lock: outside the processor's cache lock. */
	if (mag_to_free) {
		iova_magazine_free_pfns(mag_to_free, iovad);
		iova_magazine_free(mag_to_free);
	}
	return can_insert;
}

/* A cached range of class `cls` (`size` frames) ending at or below the limit; 0 when none. */
unsigned long iova_rcache_get(struct iova_domain *iovad, unsigned int cls, unsigned long size,
			      unsigned long limit_pfn)
{
	struct iova_rcache *rcache = &iovad->rcaches[cls];

	if (!rcache->cpu_rcaches)
		return 0;
	struct iova_cpu_rcache *cpu_rcache = raw_cpu_ptr(rcache->cpu_rcaches);
	SpinLockIrqSave guard(cpu_rcache->lock);

	if (iova_magazine_empty(cpu_rcache->loaded)) {
		if (!iova_magazine_empty(cpu_rcache->prev)) {
			struct iova_magazine *tmp = cpu_rcache->prev;
			cpu_rcache->prev = cpu_rcache->loaded;
			cpu_rcache->loaded = tmp;
		} else {
			SpinLockIrqSave depot(rcache->lock);

			if (!rcache->depot_size)
				return 0;
			iova_magazine_free(cpu_rcache->loaded);
			cpu_rcache->loaded = rcache->depot[--rcache->depot_size];
		}
	}
	return iova_magazine_pop(cpu_rcache->loaded, size, limit_pfn);
}

void init_iova_rcaches(struct iova_domain *iovad)
{
	for (struct iova_rcache &rcache : iovad->rcaches) {
		spin_lock_init(&rcache.lock);
		rcache.depot_size = 0;
		rcache.cpu_rcaches = alloc_percpu(struct iova_cpu_rcache);
		if (WARN_ON(!rcache.cpu_rcaches))
			continue;
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct iova_cpu_rcache *cpu_rcache = per_cpu_ptr(rcache.cpu_rcaches, cpu);

			spin_lock_init(&cpu_rcache->lock);
			cpu_rcache->loaded = iova_magazine_alloc();
			cpu_rcache->prev = iova_magazine_alloc();
		}
	}
}

/* Every cached range back to the tree, every magazine and per-CPU cache freed. */
void free_iova_rcaches(struct iova_domain *iovad)
{
	for (struct iova_rcache &rcache : iovad->rcaches) {
		if (rcache.cpu_rcaches) {
			unsigned int cpu;
			for_each_possible_cpu(cpu) {
				struct iova_cpu_rcache *cpu_rcache = per_cpu_ptr(rcache.cpu_rcaches, cpu);
				SpinLockIrqSave guard(cpu_rcache->lock);

				iova_magazine_free_pfns(cpu_rcache->loaded, iovad);
				iova_magazine_free(cpu_rcache->loaded);
				cpu_rcache->loaded = nullptr;
				iova_magazine_free_pfns(cpu_rcache->prev, iovad);
				iova_magazine_free(cpu_rcache->prev);
				cpu_rcache->prev = nullptr;
			}
		}

		SpinLockIrqSave depot(rcache.lock);
		free_percpu(rcache.cpu_rcaches);
		rcache.cpu_rcaches = nullptr;
		while (rcache.depot_size) {
			struct iova_magazine *mag = rcache.depot[--rcache.depot_size];

			iova_magazine_free_pfns(mag, iovad);
			iova_magazine_free(mag);
		}
	}
}

} // namespace

extern "C" int iova_cache_get(void)
{
	MutexGuard guard(iova_cache_mutex);

	if (!iova_cache_users) {
		iova_cache = kmem_cache_create("iommu_iova", sizeof(struct iova), 0, SLAB_HWCACHE_ALIGN,
					       nullptr);
		if (!iova_cache) {
			pr_err("Couldn't create iova cache\n");
			return -ENOMEM;
		}
	}
	iova_cache_users++;
	return 0;
}
EXPORT_SYMBOL_GPL(iova_cache_get);

extern "C" void iova_cache_put(void)
{
	MutexGuard guard(iova_cache_mutex);

	if (WARN_ON(!iova_cache_users))
		return;
	if (!--iova_cache_users) {
		kmem_cache_destroy(iova_cache);
		iova_cache = nullptr;
	}
}
EXPORT_SYMBOL_GPL(iova_cache_put);

extern "C" struct iova *alloc_iova_mem(void)
{
	return static_cast<struct iova *>(kmem_cache_alloc(iova_cache, GFP_ATOMIC));
}
EXPORT_SYMBOL(alloc_iova_mem);

extern "C" void free_iova_mem(struct iova *iova)
{
	kmem_cache_free(iova_cache, iova);
}
EXPORT_SYMBOL(free_iova_mem);

extern "C" void init_iova_domain(struct iova_domain *iovad, unsigned long granule,
				 unsigned long start_pfn, unsigned long pfn_32bit)
{
	BUG_ON(granule == 0 || granule > 4096 || (granule & (granule - 1)));
	spin_lock_init(&iovad->iova_rbtree_lock);
	iovad->rbroot = RB_ROOT;
	iovad->cached32_node = nullptr;
	iovad->granule = granule;
	iovad->start_pfn = start_pfn;
	iovad->dma_32bit_pfn = pfn_32bit;
	init_iova_rcaches(iovad);
}
EXPORT_SYMBOL_GPL(init_iova_domain);

extern "C" void put_iova_domain(struct iova_domain *iovad)
{
	free_iova_rcaches(iovad);

	SpinLockIrqSave guard(iovad->iova_rbtree_lock);
	struct rb_node *node;

	while ((node = rb_first(&iovad->rbroot))) {
		struct iova *iova = rb_entry(node, struct iova, node);

		rb_erase(node, &iovad->rbroot);
		free_iova_mem(iova);
	}
	iovad->cached32_node = nullptr;
}
EXPORT_SYMBOL_GPL(put_iova_domain);

extern "C" struct iova *alloc_iova(struct iova_domain *iovad, unsigned long size,
				   unsigned long limit_pfn, bool size_aligned)
{
	/* An empty range would start above its limit, on a frame another range may start at. */
	if (!size)
		return nullptr;
	struct iova *new_iova = alloc_iova_mem();

	if (!new_iova)
		return nullptr;

	SpinLockIrqSave guard(iovad->iova_rbtree_lock);
	struct rb_node *curr;
	unsigned long limit;
	/* A range starting at frame 0 has no room below it. */
	bool no_room_below = false;

	if (limit_pfn == iovad->dma_32bit_pfn && iovad->cached32_node) {
		const struct iova *cached = rb_entry(iovad->cached32_node, struct iova, node);
		curr = rb_prev(iovad->cached32_node);
		if (cached->pfn_lo == 0)
			no_room_below = true;
		limit = cached->pfn_lo - 1;
	} else {
		curr = rb_last(&iovad->rbroot);
		limit = limit_pfn;
	}
	unsigned long pad = 0;
	while (curr && !no_room_below) {
		const struct iova *it = rb_entry(curr, struct iova, node);

		if (limit < it->pfn_lo) {
			/* entirely above the limit */
		} else if (limit < it->pfn_hi) {
			if (it->pfn_lo == 0) {
				no_room_below = true;
				break;
			}
			limit = it->pfn_lo - 1;
		} else {
			pad = size_aligned ? iova_get_pad_size(size, limit) : 0;
			if (iova_fits(it->pfn_hi, limit, size, pad))
				break;
			if (it->pfn_lo == 0) {
				no_room_below = true;
				break;
			}
			limit = it->pfn_lo - 1;
		}
		curr = rb_prev(curr);
	}

	if (!curr || no_room_below) {
		pad = size_aligned ? iova_get_pad_size(size, limit) : 0;
		if (no_room_below || !iova_fits(iovad->start_pfn, limit, size, pad)) {
			guard.unlock();
			free_iova_mem(new_iova);
			return nullptr;
		}
	}

	new_iova->pfn_lo = limit - (size + pad) + 1;
	new_iova->pfn_hi = new_iova->pfn_lo + size - 1;
	iova_insert_rbtree(&iovad->rbroot, new_iova);
	if (limit_pfn == iovad->dma_32bit_pfn)
		iovad->cached32_node = &new_iova->node;
	return new_iova;
}
EXPORT_SYMBOL_GPL(alloc_iova);

extern "C" struct iova *find_iova(struct iova_domain *iovad, unsigned long pfn)
{
	SpinLockIrqSave guard(iovad->iova_rbtree_lock);

	return private_find_iova(iovad, pfn);
}
EXPORT_SYMBOL_GPL(find_iova);

extern "C" void __free_iova(struct iova_domain *iovad, struct iova *iova)
{
	SpinLockIrqSave guard(iovad->iova_rbtree_lock);

	private_free_iova(iovad, iova);
}
EXPORT_SYMBOL_GPL(__free_iova);

extern "C" void free_iova(struct iova_domain *iovad, unsigned long pfn)
{
	struct iova *iova = find_iova(iovad, pfn);

	if (iova)
		__free_iova(iovad, iova);
}
EXPORT_SYMBOL_GPL(free_iova);

/*
 * Cacheable requests are rounded up to their class's power of two: a cached
 * range is handed to any request of its class, so the tree must hold as
 * many frames as the largest request of the class would use.
 */
extern "C" unsigned long alloc_iova_fast(struct iova_domain *iovad, unsigned long size,
					 unsigned long limit_pfn)
{
	const unsigned int cls = iova_size_class(size);

	if (cls < IOVA_RANGE_CACHE_MAX_SIZE) {
		size = 1UL << cls;
		const unsigned long pfn = iova_rcache_get(iovad, cls, size, limit_pfn);
		if (pfn)
			return pfn;
	}

	struct iova *new_iova = alloc_iova(iovad, size, limit_pfn, true);
	if (!new_iova) {
		/* Ranges parked in magazines may be what the tree lacks. */
		unsigned int cpu;
		for_each_online_cpu(cpu)
			free_cpu_cached_iovas(cpu, iovad);
		new_iova = alloc_iova(iovad, size, limit_pfn, true);
		if (!new_iova)
			return 0;
	}
	return new_iova->pfn_lo;
}
EXPORT_SYMBOL_GPL(alloc_iova_fast);

extern "C" void free_iova_fast(struct iova_domain *iovad, unsigned long pfn, unsigned long size)
{
	const unsigned int cls = iova_size_class(size);

	if (cls < IOVA_RANGE_CACHE_MAX_SIZE && iova_rcache_insert(iovad, cls, pfn))
		return;
	free_iova(iovad, pfn);
}
EXPORT_SYMBOL_GPL(free_iova_fast);

/* For a processor going offline: its magazines of every class go back to the tree. */
extern "C" void free_cpu_cached_iovas(unsigned int cpu, struct iova_domain *iovad)
{
	for (struct iova_rcache &rcache : iovad->rcaches) {
		if (!rcache.cpu_rcaches)
			continue;
		struct iova_cpu_rcache *cpu_rcache = per_cpu_ptr(rcache.cpu_rcaches, cpu);
		SpinLockIrqSave guard(cpu_rcache->lock);

		iova_magazine_free_pfns(cpu_rcache->loaded, iovad);
		iova_magazine_free_pfns(cpu_rcache->prev, iovad);
	}
}
EXPORT_SYMBOL_GPL(free_cpu_cached_iovas);

extern "C" struct iova *reserve_iova(struct iova_domain *iovad, unsigned long pfn_lo,
				     unsigned long pfn_hi)
{
	SpinLockIrqSave guard(iovad->iova_rbtree_lock);
	bool overlap = false;

	for (struct rb_node *node = rb_first(&iovad->rbroot); node; node = rb_next(node)) {
		struct iova *iova = rb_entry(node, struct iova, node);

		if (pfn_lo <= iova->pfn_hi && pfn_hi >= iova->pfn_lo) {
			if (pfn_lo < iova->pfn_lo)
				iova->pfn_lo = pfn_lo;
			if (pfn_hi <= iova->pfn_hi)
				return iova;
			pfn_lo = iova->pfn_hi + 1;
			overlap = true;
		} else if (overlap) {
			break;
		}
	}

	struct iova *iova = alloc_and_init_iova(pfn_lo, pfn_hi);
	if (iova)
		iova_insert_rbtree(&iovad->rbroot, iova);
	return iova;
}
EXPORT_SYMBOL_GPL(reserve_iova);

extern "C" void copy_reserved_iova(struct iova_domain *from, struct iova_domain *to)
{
	SpinLockIrqSave guard(from->iova_rbtree_lock);

	for (struct rb_node *node = rb_first(&from->rbroot); node; node = rb_next(node)) {
		const struct iova *iova = rb_entry(node, struct iova, node);

		if (!reserve_iova(to, iova->pfn_lo, iova->pfn_hi))
			pr_err("Reserve iova range %lx@%lx failed\n", iova->pfn_lo, iova->pfn_lo);
	}
}
EXPORT_SYMBOL_GPL(copy_reserved_iova);

extern "C" struct iova *split_and_remove_iova(struct iova_domain *iovad, struct iova *iova,
					      unsigned long pfn_lo, unsigned long pfn_hi)
{
	SpinLockIrqSave guard(iovad->iova_rbtree_lock);
	struct iova *prev = nullptr, *next = nullptr;

	if (iova->pfn_lo < pfn_lo) {
		prev = alloc_and_init_iova(iova->pfn_lo, pfn_lo - 1);
		if (!prev)
			goto error;
	}
	if (iova->pfn_hi > pfn_hi) {
		next = alloc_and_init_iova(pfn_hi + 1, iova->pfn_hi);
		if (!next)
			goto error;
	}

	cached_rbnode_delete_update_locked(iovad, iova);
	rb_erase(&iova->node, &iovad->rbroot);
	if (prev) {
		iova_insert_rbtree(&iovad->rbroot, prev);
		iova->pfn_lo = pfn_lo;
	}
	if (next) {
		iova_insert_rbtree(&iovad->rbroot, next);
		iova->pfn_hi = pfn_hi;
	}
	return iova;

error:
	guard.unlock();
	if (prev)
		free_iova_mem(prev);
	return nullptr;
}
