/*
 * The IOVA allocator's tree: ranges of device frames, allocated top-down
 * below a limit, reserved, split and freed. Requests limited to the 32-bit
 * boundary resume their search below the last such range (cached32_node),
 * so they do not walk over everything allocated above it again.
 */
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/iova.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>

namespace {

constinit struct kmem_cache *iova_cache = nullptr;
constinit unsigned int iova_cache_users = 0;
constinit DEFINE_MUTEX(iova_cache_mutex);

/* Pad that moves a size-aligned range down to a multiple of its size's power of two. */
unsigned long iova_get_pad_size(unsigned long size, unsigned long limit_pfn)
{
	unsigned int p = 1;

	while (p < size)
		p <<= 1;
	return (unsigned int)(limit_pfn + 1 - size) & (p - 1);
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

void private_free_iova_locked(struct iova_domain *iovad, struct iova *iova)
{
	lockdep_assert_held(&iovad->iova_rbtree_lock);
	cached_rbnode_delete_update_locked(iovad, iova);
	rb_erase(&iova->node, &iovad->rbroot);
	free_iova_mem(iova);
}

struct iova *private_find_iova_locked(struct iova_domain *iovad, unsigned long pfn)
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
	/* FIXME: the per-CPU range caches (alloc_iova_fast, free_iova_fast). */
}
EXPORT_SYMBOL_GPL(init_iova_domain);

extern "C" void put_iova_domain(struct iova_domain *iovad)
{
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
			if (it->pfn_hi + size + pad <= limit)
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
		if (no_room_below || iovad->start_pfn + size + pad > limit) {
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

	return private_find_iova_locked(iovad, pfn);
}
EXPORT_SYMBOL_GPL(find_iova);

extern "C" void __free_iova(struct iova_domain *iovad, struct iova *iova)
{
	SpinLockIrqSave guard(iovad->iova_rbtree_lock);

	private_free_iova_locked(iovad, iova);
}
EXPORT_SYMBOL_GPL(__free_iova);

extern "C" void free_iova(struct iova_domain *iovad, unsigned long pfn)
{
	struct iova *iova = find_iova(iovad, pfn);

	if (iova)
		__free_iova(iovad, iova);
}
EXPORT_SYMBOL_GPL(free_iova);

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
