/*
 * Kernel virtual areas.
 *
 * The address-range allocator keeps every reserved range of the vmalloc
 * window as a vmap_area in an address-ordered tree and list. Freed ranges
 * stay reserved until one batched kernel TLB flush covers them; only then
 * are they unlinked and handed out again. Small vm_map_ram() mappings are
 * carved from per-CPU 4 MiB blocks so that they touch neither the global
 * lock nor the TLB each time.
 *
 * On top of it, vm_struct areas: vmalloc memory made of separate pages,
 * vmap mappings of caller pages, early areas registered before the
 * allocator is up, and congruent area groups for the per-CPU allocator.
 */
#include <varno/vmalloc.h>
#include <varno/migrate_disable.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/llist.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/radix-tree.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/workqueue.h>
#include <asm/tlbflush.h>

#include "vmalloc_internal.h"

extern "C" void warn_alloc(gfp_t gfp_mask, const char *fmt, ...);

extern "C" {
LIST_HEAD(vmap_area_list);
unsigned long vmap_area_pcpu_hole;
bool vmap_initialized;
struct vm_struct *vmlist;
}

constinit DEFINE_SPINLOCK(vmap_area_lock);

namespace {

constinit struct rb_root vmap_area_root = { nullptr };

/* The free-area cache: where the next search in the same window starts. */
constinit struct rb_node *free_vmap_cache;
constinit unsigned long cached_hole_size;
constinit unsigned long cached_vstart;
constinit unsigned long cached_align;

constinit struct llist_head vmap_purge_list = { nullptr };
constinit atomic_t vmap_lazy_nr = ATOMIC_INIT(0);
constinit DEFINE_SPINLOCK(purge_lock);

/* Asked to free areas when a request that may sleep finds no room; they may sleep too. */
constinit struct blocking_notifier_head vmap_notify_list = BLOCKING_NOTIFIER_INIT(vmap_notify_list);

constinit unsigned long vm_init_off;

/* The lazy limit per bit of the online CPU count: 32 MiB of pages. */
constexpr unsigned long LAZY_MAX_PAGES_PER_LOG = 32UL * 1024 * 1024 / PAGE_SIZE;

struct vmap_area *va_of(struct rb_node *n)
{
	return n ? rb_entry(n, struct vmap_area, rb_node) : nullptr;
}

unsigned long area_pages(const struct vmap_area *va)
{
	return (va->va_end - va->va_start) >> PAGE_SHIFT;
}

/* The area holding @addr, or NULL; the caller holds vmap_area_lock. */
struct vmap_area *__find_vmap_area(unsigned long addr)
{
	struct rb_node *n = vmap_area_root.rb_node;
	while (n) {
		struct vmap_area *va = va_of(n);
		if (addr < va->va_start)
			n = n->rb_left;
		else if (addr >= va->va_end)
			n = n->rb_right;
		else
			return va;
	}
	return nullptr;
}

} // namespace

extern "C" {

/* ---- the area tree ---------------------------------------------------- */

struct vmap_area *find_vmap_area(unsigned long addr)
{
	SpinLock guard(vmap_area_lock);
	return __find_vmap_area(addr);
}

void __insert_vmap_area(struct vmap_area *va)
{
	struct rb_node **p = &vmap_area_root.rb_node;
	struct rb_node *parent = nullptr;

	lockdep_assert_held(&vmap_area_lock);
	/*
	 * Ranges are half-open: a range entirely below or above a node goes
	 * left or right; anything touching the node's range overlaps it.
	 */
	while (*p) {
		parent = *p;
		struct vmap_area *tmp = va_of(parent);
		if (va->va_end <= tmp->va_start)
			p = &parent->rb_left;
		else if (va->va_start >= tmp->va_end)
			p = &parent->rb_right;
		else
			BUG();
	}
	rb_link_node(&va->rb_node, parent, p);
	rb_insert_color(&va->rb_node, &vmap_area_root);

	/* The list follows the tree's order, so list walks see addresses ascending. */
	struct rb_node *prev = rb_prev(&va->rb_node);
	if (prev)
		list_add_rcu(&va->list, &va_of(prev)->list);
	else
		list_add_rcu(&va->list, &vmap_area_list);
}

} // extern "C"

namespace {

/*
 * Links @va, under vmap_area_lock, in the gap just below @next (above the
 * last area when @next is NULL), the gap a search has just found: the same
 * place a descent from the root would reach. The free slot of that place is
 * the right child of the in-order predecessor or, when that one has a right
 * subtree, the left child of @next.
 */
__always_inline void link_vmap_area_before(struct vmap_area *va, struct vmap_area *next)
{
	struct list_head *prev_link = next ? next->list.prev : vmap_area_list.prev;
	struct vmap_area *prev = prev_link == &vmap_area_list ? nullptr
							      : list_entry(prev_link, struct vmap_area, list);

	BUG_ON(prev && prev->va_end > va->va_start);
	BUG_ON(next && va->va_end > next->va_start);
	if (prev && !prev->rb_node.rb_right) {
		rb_link_node(&va->rb_node, &prev->rb_node, &prev->rb_node.rb_right);
	} else if (next) {
		BUG_ON(next->rb_node.rb_left);
		rb_link_node(&va->rb_node, &next->rb_node, &next->rb_node.rb_left);
	} else {
		BUG_ON(vmap_area_root.rb_node);
		rb_link_node(&va->rb_node, nullptr, &vmap_area_root.rb_node);
	}
	rb_insert_color(&va->rb_node, &vmap_area_root);
	list_add_rcu(&va->list, prev_link);
}

} // namespace

extern "C" {

void __free_vmap_area(struct vmap_area *va)
{
	lockdep_assert_held(&vmap_area_lock);
	BUG_ON(RB_EMPTY_NODE(&va->rb_node));

	if (free_vmap_cache) {
		if (va->va_end < cached_vstart) {
			free_vmap_cache = nullptr;
		} else {
			struct vmap_area *cache = va_of(free_vmap_cache);
			if (va->va_start <= cache->va_start)
				free_vmap_cache = rb_prev(&va->rb_node);
		}
	}
	rb_erase(&va->rb_node, &vmap_area_root);
	RB_CLEAR_NODE(&va->rb_node);
	list_del_rcu(&va->list);

	/*
	 * Per-CPU groups are placed below the hole from the top downwards;
	 * freeing space under the window's end lets them move back up.
	 */
	if (va->va_end > VMALLOC_START && va->va_end <= VMALLOC_END)
		vmap_area_pcpu_hole = max(vmap_area_pcpu_hole, va->va_end);

	kfree_rcu(va, callback_head);
}

static void free_vmap_area(struct vmap_area *va)
{
	SpinLock guard(vmap_area_lock);
	__free_vmap_area(va);
}

/* ---- lazy freeing and the batched purge ------------------------------- */

unsigned long lazy_max_pages(void)
{
	unsigned int log = (unsigned int)fls(num_online_cpus());
	return log * LAZY_MAX_PAGES_PER_LOG;
}

void set_iounmap_nonlazy(void)
{
	atomic_set(&vmap_lazy_nr, (int)lazy_max_pages() + 1);
}

} // extern "C"

/* Release every block of @cpu that has nothing in use but is not yet all dirty. */
static void purge_fragmented_blocks(int cpu);

extern "C" void __purge_vmap_area_lazy(unsigned long *start, unsigned long *end, int sync,
				       int force_flush)
{
	if (!sync && !force_flush) {
		if (!spin_trylock(&purge_lock))
			return;
	} else {
		spin_lock(&purge_lock);
	}

	if (sync) {
		int cpu;
		for_each_possible_cpu(cpu)
			purge_fragmented_blocks(cpu);
	}

	struct llist_node *valist = llist_del_all(&vmap_purge_list);
	long nr = 0;
	for (struct llist_node *n = valist; n; n = n->next) {
		struct vmap_area *va = llist_entry(n, struct vmap_area, purge_list);
		if (va->va_start < *start)
			*start = va->va_start;
		if (va->va_end > *end)
			*end = va->va_end;
		nr += (long)area_pages(va);
	}

	if (nr)
		atomic_sub((int)nr, &vmap_lazy_nr);
	if (nr || force_flush)
		flush_tlb_kernel_range(*start, *end);
	if (nr) {
		SpinLock guard(vmap_area_lock);
		for (struct llist_node *n = valist, *next; n; n = next) {
			next = n->next;
			__free_vmap_area(llist_entry(n, struct vmap_area, purge_list));
		}
	}
	spin_unlock(&purge_lock);
}

static void try_purge_vmap_area_lazy(void)
{
	unsigned long start = ULONG_MAX, end = 0;
	__purge_vmap_area_lazy(&start, &end, 0, 0);
}

static void purge_vmap_area_lazy(void)
{
	unsigned long start = ULONG_MAX, end = 0;
	__purge_vmap_area_lazy(&start, &end, 1, 0);
}

extern "C" void free_vmap_area_noflush(struct vmap_area *va)
{
	int nr_lazy = atomic_add_return((int)area_pages(va), &vmap_lazy_nr);
	/* From here on a purge may free the descriptor. */
	llist_add(&va->purge_list, &vmap_purge_list);
	/* The limit is never below one CPU's: under that, counting the online CPUs is not needed. */
	if (unlikely((unsigned long)nr_lazy > LAZY_MAX_PAGES_PER_LOG) &&
	    (unsigned long)nr_lazy > lazy_max_pages())
		try_purge_vmap_area_lazy();
}

extern "C" int register_vmap_purge_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&vmap_notify_list, nb);
}
EXPORT_SYMBOL(register_vmap_purge_notifier);

extern "C" int unregister_vmap_purge_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}
EXPORT_SYMBOL(unregister_vmap_purge_notifier);

/* ---- the search ------------------------------------------------------- */

/* Describes @va by @vm; the caller holds vmap_area_lock. */
static void fill_vm_struct(struct vm_struct *vm, struct vmap_area *va, unsigned long flags,
			   const void *caller)
{
	vm->flags = flags;
	vm->addr = (void *)va->va_start;
	vm->size = va->va_end - va->va_start;
	vm->caller = caller;
	va->vm = vm;
	va->flags |= VM_VM_AREA;
}

/*
 * @from rounded up to @align into *@addr; false when the rounding or the
 * @size bytes from there pass the top of the address space.
 */
static __always_inline bool align_fits(unsigned long from, unsigned long align, unsigned long size,
				       unsigned long *addr)
{
	*addr = ALIGN(from, align);
	return *addr >= from && *addr + size >= *addr;
}

/*
 * The search of alloc_vmap_area under vmap_area_lock: true with @va placed
 * (and, with @vm, described by it with @vm_flags and @caller before the lock
 * is dropped, so that a vm_struct area costs one hold of the lock); false
 * when no range fits. The lock is dropped either way.
 */
static __always_inline bool place_vmap_area(struct vmap_area *va, unsigned long size, unsigned long align,
					    unsigned long vstart, unsigned long vend, struct vm_struct *vm,
					    unsigned long vm_flags, const void *caller)
{
	/*
	 * Every vmalloc and every new kernel stack comes here: the
	 * uncontended turns in line.
	 */
	rt_spin_lock_inline(&vmap_area_lock);
	struct vmap_area *first = nullptr;
	unsigned long addr;
	bool use_cache = free_vmap_cache && size >= cached_hole_size && vstart >= cached_vstart &&
			 align >= cached_align;
	if (use_cache) {
		cached_vstart = vstart;
		cached_align = align;
		first = va_of(free_vmap_cache);
		addr = ALIGN(first->va_end, align);
		/* A rounding past the top wraps below the cached area: rescan from the window's start. */
		if (addr < vstart || addr < first->va_end)
			use_cache = false;
		else if (addr + size < addr)
			goto overflow;
	}
	if (!use_cache) {
		cached_hole_size = 0;
		free_vmap_cache = nullptr;
		cached_vstart = vstart;
		cached_align = align;

		if (!align_fits(vstart, align, size, &addr))
			goto overflow;

		first = nullptr;
		struct rb_node *n = vmap_area_root.rb_node;
		while (n) {
			struct vmap_area *tmp = va_of(n);
			if (tmp->va_end >= addr) {
				first = tmp;
				if (tmp->va_start <= addr)
					break;
				n = n->rb_left;
			} else {
				n = n->rb_right;
			}
		}
	}

	/* Walk the areas from the start point until a gap is big enough. */
	if (first) {
		while (addr + size > first->va_start && addr + size <= vend) {
			if (addr + cached_hole_size < first->va_start)
				cached_hole_size = first->va_start - addr;
			if (!align_fits(first->va_end, align, size, &addr))
				goto overflow;
			if (list_is_last(&first->list, &vmap_area_list))
				break;
			first = list_next_entry(first, list);
		}
	}

	if (addr + size > vend)
		goto overflow;

	va->va_start = addr;
	va->va_end = addr + size;
	va->flags = 0;
	va->vm = nullptr;
	/* The walk stopped at the area above the gap, or went past the last one. */
	link_vmap_area_before(va, first && addr + size <= first->va_start ? first : nullptr);
	free_vmap_cache = &va->rb_node;
	if (vm)
		fill_vm_struct(vm, va, vm_flags, caller);
	rt_spin_unlock_inline(&vmap_area_lock);

	BUG_ON(!IS_ALIGNED(va->va_start, align));
	BUG_ON(va->va_start < vstart);
	BUG_ON(va->va_end > vend);
	return true;

overflow:
	spin_unlock(&vmap_area_lock);
	return false;
}

/*
 * No range fitted: a purge of the lazily freed areas, then the purge
 * notifiers, each followed by a new search; the warning and -EBUSY when
 * nothing frees a fitting range.
 */
static noinline struct vmap_area *reserve_vmap_area_retry(struct vmap_area *va, unsigned long size,
							  unsigned long align, unsigned long vstart,
							  unsigned long vend, gfp_t gfp_mask, struct vm_struct *vm,
							  unsigned long vm_flags, const void *caller)
{
	const bool may_block = gfpflags_allow_blocking(gfp_mask);
	bool purged = false;

	for (;;) {
		if (!purged) {
			purge_vmap_area_lazy();
			purged = true;
		} else {
			unsigned long freed = 0;
			if (!may_block)
				break;
			blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
			if (freed == 0)
				break;
			purged = false;
		}
		if (place_vmap_area(va, size, align, vstart, vend, vm, vm_flags, caller))
			return va;
	}
	if (__printk_ratelimit(__func__))
		pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
	kfree(va);
	return (struct vmap_area *)ERR_PTR(-EBUSY);
}

/*
 * alloc_vmap_area's body; with @vm, the new area is also described by it.
 * In line in its callers: the search that fits at once has no call of its
 * own, the retries after a purge are out of line.
 */
static __always_inline struct vmap_area *reserve_vmap_area(unsigned long size, unsigned long align,
							   unsigned long vstart, unsigned long vend, int node,
							   gfp_t gfp_mask, struct vm_struct *vm,
							   unsigned long vm_flags, const void *caller)
{
	BUG_ON(!size);
	BUG_ON(offset_in_page(size));
	BUG_ON(!align || (align & (align - 1)));

	auto *va = (struct vmap_area *)kmalloc_node(sizeof(struct vmap_area), gfp_mask & GFP_RECLAIM_MASK, node);
	if (unlikely(!va))
		return (struct vmap_area *)ERR_PTR(-ENOMEM);
	if (likely(place_vmap_area(va, size, align, vstart, vend, vm, vm_flags, caller)))
		return va;
	return reserve_vmap_area_retry(va, size, align, vstart, vend, gfp_mask, vm, vm_flags, caller);
}

extern "C" struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align,
					     unsigned long vstart, unsigned long vend, int node,
					     gfp_t gfp_mask)
{
	return reserve_vmap_area(size, align, vstart, vend, node, gfp_mask, nullptr, 0, nullptr);
}

/* ---- per-CPU blocks for vm_map_ram() ---------------------------------- */

struct vmap_block_queue {
	spinlock_t lock;
	struct list_head free;
};

struct vmap_block {
	spinlock_t lock;
	struct vmap_area *va;
	unsigned long free, dirty;
	unsigned long dirty_min, dirty_max;
	struct list_head free_list;
	struct callback_head callback_head;
	struct list_head purge;
};

namespace {

constinit DEFINE_SPINLOCK(vmap_block_tree_lock);
constinit RADIX_TREE(vmap_block_tree, GFP_ATOMIC);

/* Blocks are numbered from the 4 MiB boundary at or below the window's start. */
unsigned long addr_to_vb_idx(unsigned long addr)
{
	addr -= VMALLOC_START & ~(VMAP_BLOCK_SIZE - 1);
	return addr / VMAP_BLOCK_SIZE;
}

void *vmap_block_vaddr(unsigned long va_start, unsigned long pages_off)
{
	unsigned long addr = va_start + (pages_off << PAGE_SHIFT);
	BUG_ON(addr_to_vb_idx(addr) != addr_to_vb_idx(va_start));
	return (void *)addr;
}

unsigned int pages_order(unsigned long pages)
{
	unsigned int order = 0;
	while ((1UL << order) < pages)
		order++;
	return order;
}

/* The per-CPU block queue is used pinned, but preemptible: its locks may sleep. */
void pin_to_cpu() { migrate_disable(); }
void unpin_from_cpu() { migrate_enable(); }

} // namespace

extern "C" {
DEFINE_PER_CPU(struct vmap_block_queue, vmap_block_queue);
}

static void *new_vmap_block(unsigned int order, gfp_t gfp_mask)
{
	int node = cpu_to_node(raw_smp_processor_id());
	auto *vb = (struct vmap_block *)kmalloc_node(sizeof(struct vmap_block),
						     gfp_mask & GFP_RECLAIM_MASK, node);
	if (unlikely(!vb))
		return ERR_PTR(-ENOMEM);

	struct vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START,
					       VMALLOC_END, node, gfp_mask);
	if (IS_ERR(va)) {
		kfree(vb);
		return ERR_PTR(PTR_ERR(va));
	}
	int err = radix_tree_preload(gfp_mask);
	if (unlikely(err)) {
		kfree(vb);
		free_vmap_area(va);
		return ERR_PTR(err);
	}

	void *vaddr = vmap_block_vaddr(va->va_start, 0);
	spin_lock_init(&vb->lock);
	vb->va = va;
	vb->free = VMAP_BBMAP_BITS - (1UL << order);
	vb->dirty = 0;
	vb->dirty_min = VMAP_BBMAP_BITS;
	vb->dirty_max = 0;
	INIT_LIST_HEAD(&vb->free_list);
	INIT_LIST_HEAD(&vb->purge);

	unsigned long vb_idx = addr_to_vb_idx(va->va_start);
	{
		SpinLock guard(vmap_block_tree_lock);
		err = radix_tree_insert(&vmap_block_tree, vb_idx, vb);
	}
	BUG_ON(err);
	radix_tree_preload_end();

	{
		MigrateDisableGuard pin;
		struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
		SpinLock guard(vbq->lock);
		list_add_tail_rcu(&vb->free_list, &vbq->free);
	}
	return vaddr;
}

static void free_vmap_block(struct vmap_block *vb)
{
	void *tmp;
	{
		SpinLock guard(vmap_block_tree_lock);
		tmp = radix_tree_delete(&vmap_block_tree, addr_to_vb_idx(vb->va->va_start));
	}
	BUG_ON(tmp != vb);

	free_vmap_area_noflush(vb->va);
	kfree_rcu(vb, callback_head);
}

static void purge_fragmented_blocks(int cpu)
{
	LIST_HEAD(purge);
	struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
	struct vmap_block *vb;

	rcu_read_lock();
	list_for_each_entry_rcu(vb, &vbq->free, free_list) {
		if (!(vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS))
			continue;
		SpinLock guard(vb->lock);
		if (vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS) {
			vb->free = 0; /* no more allocations from it */
			vb->dirty = VMAP_BBMAP_BITS;
			vb->dirty_min = 0;
			vb->dirty_max = VMAP_BBMAP_BITS;
			{
				SpinLock queue_guard(vbq->lock);
				list_del_rcu(&vb->free_list);
			}
			guard.unlock();
			list_add_tail(&vb->purge, &purge);
		}
	}
	rcu_read_unlock();

	struct vmap_block *n_vb;
	list_for_each_entry_safe(vb, n_vb, &purge, purge) {
		list_del(&vb->purge);
		free_vmap_block(vb);
	}
}

static void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
	BUG_ON(offset_in_page(size));
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
	if (WARN(!size, "vm_map_ram: mapping of no pages\n"))
		return nullptr;

	unsigned int order = pages_order(size >> PAGE_SHIFT);
	void *vaddr = nullptr;
	struct vmap_block *vb;

	rcu_read_lock();
	pin_to_cpu();
	struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
	list_for_each_entry_rcu(vb, &vbq->free, free_list) {
		SpinLock guard(vb->lock);
		if (vb->free < (1UL << order))
			continue;
		unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
		vaddr = vmap_block_vaddr(vb->va->va_start, pages_off);
		vb->free -= 1UL << order;
		if (vb->free == 0) {
			SpinLock queue_guard(vbq->lock);
			list_del_rcu(&vb->free_list);
		}
		break;
	}
	unpin_from_cpu();
	rcu_read_unlock();

	if (!vaddr)
		vaddr = new_vmap_block(order, gfp_mask);
	return vaddr;
}

static void vb_free(const void *addr, unsigned long size)
{
	BUG_ON(offset_in_page(size));
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);

	unsigned int order = pages_order(size >> PAGE_SHIFT);
	unsigned long offset = ((unsigned long)addr >> PAGE_SHIFT) & (VMAP_BBMAP_BITS - 1);
	unsigned long vb_idx = addr_to_vb_idx((unsigned long)addr);

	rcu_read_lock();
	auto *vb = (struct vmap_block *)radix_tree_lookup(&vmap_block_tree, vb_idx);
	rcu_read_unlock();
	BUG_ON(!vb);

	vunmap_page_range((unsigned long)addr, (unsigned long)addr + size);

	SpinLock guard(vb->lock);
	vb->dirty_min = min(vb->dirty_min, offset);
	vb->dirty_max = max(vb->dirty_max, offset + (1UL << order));
	vb->dirty += 1UL << order;
	if (vb->dirty == VMAP_BBMAP_BITS) {
		BUG_ON(vb->free);
		guard.unlock();
		free_vmap_block(vb);
	}
}

extern "C" void vm_unmap_aliases(void)
{
	if (unlikely(!vmap_initialized))
		return;

	unsigned long start = ULONG_MAX, end = 0;
	int flush = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
		struct vmap_block *vb;

		rcu_read_lock();
		list_for_each_entry_rcu(vb, &vbq->free, free_list) {
			SpinLock guard(vb->lock);
			if (vb->dirty) {
				unsigned long va_start = vb->va->va_start;
				start = min(start, va_start + (vb->dirty_min << PAGE_SHIFT));
				end = max(end, va_start + (vb->dirty_max << PAGE_SHIFT));
				flush = 1;
			}
		}
		rcu_read_unlock();
	}
	__purge_vmap_area_lazy(&start, &end, 1, flush);
}
EXPORT_SYMBOL(vm_unmap_aliases);

extern "C" void vm_unmap_ram(const void *mem, unsigned int count)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr = (unsigned long)mem;

	BUG_ON(!addr);
	BUG_ON(addr < VMALLOC_START);
	BUG_ON(addr > VMALLOC_END);
	BUG_ON(offset_in_page(addr));

	if (likely(count <= VMAP_MAX_ALLOC)) {
		vb_free(mem, size);
		return;
	}
	struct vmap_area *va = find_vmap_area(addr);
	BUG_ON(!va);
	vunmap_page_range(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
}
EXPORT_SYMBOL(vm_unmap_ram);

extern "C" void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr;
	void *mem;

	if (likely(count <= VMAP_MAX_ALLOC)) {
		mem = vb_alloc(size, GFP_KERNEL);
		if (IS_ERR_OR_NULL(mem))
			return nullptr;
		addr = (unsigned long)mem;
	} else {
		struct vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END,
						       node, GFP_KERNEL);
		if (IS_ERR(va))
			return nullptr;
		addr = va->va_start;
		mem = (void *)addr;
	}
	if (vmap_page_range_noflush(addr, addr + size, prot, pages) < 0) {
		vm_unmap_ram(mem, count);
		return nullptr;
	}
	return mem;
}
EXPORT_SYMBOL(vm_map_ram);

extern "C" int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot,
					struct page **pages)
{
	return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

extern "C" void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
	vunmap_page_range(addr, addr + size);
}
EXPORT_SYMBOL(unmap_kernel_range_noflush);

extern "C" void unmap_kernel_range(unsigned long addr, unsigned long size)
{
	vunmap_page_range(addr, addr + size);
	flush_tlb_kernel_range(addr, addr + size);
}
EXPORT_SYMBOL(unmap_kernel_range);

/* ---- vm_struct areas -------------------------------------------------- */

static void setup_vmalloc_vm(struct vm_struct *vm, struct vmap_area *va, unsigned long flags,
			     const void *caller)
{
	SpinLock guard(vmap_area_lock);
	fill_vm_struct(vm, va, flags, caller);
}

static void clear_vm_uninitialized_flag(struct vm_struct *vm)
{
	/* A reader that sees the flag clear must see the filled page array. */
	atomic_fence(MemoryOrder::Release);
	WRITE_ONCE(vm->flags, vm->flags & ~VM_UNINITIALIZED);
}

/* The body of __get_vm_area_node, in line in the vmalloc path as well. */
static __always_inline struct vm_struct *__get_vm_area_node_inline(unsigned long size, unsigned long align,
								   unsigned long flags, unsigned long start,
								   unsigned long end, int node, gfp_t gfp_mask,
								   const void *caller)
{
	BUG_ON(in_interrupt());
	size = PAGE_ALIGN(size);
	if (unlikely(!size))
		return nullptr;

	if (flags & VM_IOREMAP) {
		/* Bits needed for the size rounded up to a power of two, kept within 4 KiB .. 1 GiB. */
		unsigned int shift = PAGE_SHIFT;
		while (shift < 30 && (1UL << shift) < size)
			shift++;
		align = 1UL << shift;
	}

	auto *area = (struct vm_struct *)kzalloc_node(sizeof(struct vm_struct), gfp_mask & GFP_RECLAIM_MASK, node);
	if (unlikely(!area))
		return nullptr;

	if (!(flags & VM_NO_GUARD)) {
		/* A size at the top of the address space leaves no room for the guard page. */
		if (unlikely(size + PAGE_SIZE < size)) {
			kfree(area);
			return nullptr;
		}
		size += PAGE_SIZE;
	}

	/* The area is described under the same hold of vmap_area_lock that reserves it. */
	struct vmap_area *va = reserve_vmap_area(size, align, start, end, node, gfp_mask, area, flags, caller);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	return area;
}

extern "C" struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align,
						unsigned long flags, unsigned long start,
						unsigned long end, int node, gfp_t gfp_mask,
						const void *caller)
{
	return __get_vm_area_node_inline(size, align, flags, start, end, node, gfp_mask, caller);
}

extern "C" struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags,
					   unsigned long start, unsigned long end)
{
	return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL,
				  __builtin_return_address(0));
}
EXPORT_SYMBOL(__get_vm_area);

extern "C" struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
						  unsigned long start, unsigned long end,
						  const void *caller)
{
	return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

extern "C" struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE,
				  GFP_KERNEL, __builtin_return_address(0));
}

extern "C" struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags,
						const void *caller)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE,
				  GFP_KERNEL, caller);
}

extern "C" struct vm_struct *find_vm_area(const void *addr)
{
	struct vmap_area *va = find_vmap_area((unsigned long)addr);
	if (va && (va->flags & VM_VM_AREA))
		return va->vm;
	return nullptr;
}

/* remove_vm_area's body, in line in the release of an area (every vfree). */
static __always_inline struct vm_struct *remove_vm_area_inline(const void *addr)
{
	struct vmap_area *va;
	struct vm_struct *vm = nullptr;

	/*
	 * The search, the test and the clearing in one hold of the lock, so two
	 * racing removals cannot both free the area; every vfree takes it, with
	 * the uncontended turns in line, as the reservation does. A caller that
	 * is pinned already (a stack released from an RCU callback) takes the
	 * lock without a pin of its own.
	 */
	const bool pinned = rt_spin_lock_maybe_pinned_inline(&vmap_area_lock);
	va = __find_vmap_area((unsigned long)addr);
	if (va && (va->flags & VM_VM_AREA)) {
		vm = va->vm;
		va->vm = nullptr;
		va->flags &= ~VM_VM_AREA;
	}
	rt_spin_unlock_maybe_pinned_inline(&vmap_area_lock, pinned);
	if (!vm)
		return nullptr;

	vunmap_page_range(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
	return vm;
}

extern "C" struct vm_struct *remove_vm_area(const void *addr)
{
	return remove_vm_area_inline(addr);
}

namespace {

int store_pte(pte_t *pte, pgtable_t, unsigned long, void *data)
{
	auto **p = static_cast<pte_t ***>(data);
	if (p) {
		**p = pte;
		(*p)++;
	}
	return 0;
}

} // namespace

/*
 * An area whose page tables exist but map nothing: the caller (a driver, or
 * a hypervisor writing the entries) fills them. Each page's entry is handed
 * back through ptes when given.
 */
extern "C" struct vm_struct *alloc_vm_area(size_t size, pte_t **ptes)
{
	struct vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, __builtin_return_address(0));
	if (area == nullptr)
		return nullptr;

	/* Make the page tables of the whole range now: nothing may have to allocate them later. */
	if (apply_to_page_range(&init_mm, (unsigned long)area->addr, size, store_pte, ptes ? &ptes : nullptr)) {
		free_vm_area(area);
		return nullptr;
	}
	return area;
}
EXPORT_SYMBOL_GPL(alloc_vm_area);

extern "C" void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}
EXPORT_SYMBOL(free_vm_area);

extern "C" int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page **pages)
{
	unsigned long addr = (unsigned long)area->addr;
	unsigned long end = addr + get_vm_area_size(area);
	int err = vmap_page_range_noflush(addr, end, prot, pages);
	return err > 0 ? 0 : err;
}
EXPORT_SYMBOL(map_vm_area);

static void __vunmap(const void *addr, int deallocate_pages)
{
	if (!addr)
		return;
	if (WARN(offset_in_page(addr), "Trying to vfree() bad address (%p)\n", addr))
		return;

	struct vm_struct *area = remove_vm_area_inline(addr);
	if (unlikely(!area)) {
		WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}

	if (deallocate_pages) {
		free_page_array(area->pages, area->nr_pages);
		kvfree(area->pages);
	}
	kfree(area);
}

struct vfree_deferred {
	struct llist_head list;
	struct work_struct wq;
};

extern "C" {
DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);
}

static void free_work(struct work_struct *w)
{
	struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
	struct llist_node *t = llist_del_all(&p->list);
	while (t) {
		struct llist_node *next = t->next;
		__vunmap(t, 1);
		t = next;
	}
}

extern "C" void vfree(const void *addr)
{
	BUG_ON(in_nmi());
	if (!addr)
		return;
	if (unlikely(in_interrupt())) {
		/* The area's own first bytes carry the link until the work item runs. */
		struct vfree_deferred *p = this_cpu_ptr(&vfree_deferred);
		if (llist_add((struct llist_node *)addr, &p->list))
			queue_work(system_wq, &p->wq);
	} else {
		__vunmap(addr, 1);
	}
}
EXPORT_SYMBOL(vfree);

extern "C" void vunmap(const void *addr)
{
	BUG_ON(in_interrupt());
	if (addr)
		__vunmap(addr, 0);
}
EXPORT_SYMBOL(vunmap);

extern "C" void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
	if (count > totalram_pages)
		return nullptr;
	struct vm_struct *area = get_vm_area_caller((unsigned long)count << PAGE_SHIFT, flags,
						    __builtin_return_address(0));
	if (!area)
		return nullptr;
	if (map_vm_area(area, prot, pages)) {
		vunmap(area->addr);
		return nullptr;
	}
	return area->addr;
}
EXPORT_SYMBOL(vmap);

/*
 * Fills and maps @area, whose usable size is @size (page-aligned): its one
 * caller is every vmalloc, every new kernel stack among them, in line there.
 */
static __always_inline void *__vmalloc_area_node(struct vm_struct *area, unsigned long size, gfp_t gfp_mask,
						 pgprot_t prot, int node)
{
	const gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO;
	const gfp_t alloc_mask = gfp_mask | __GFP_NOWARN;
	/* The usable size is the size asked for, so a constant size gives a constant count. */
	const unsigned int nr_pages = (unsigned int)(size >> PAGE_SHIFT);
	const unsigned long array_size = (unsigned long)nr_pages * sizeof(struct page *);

	area->nr_pages = nr_pages;
	struct page **pages;
	if (array_size > PAGE_SIZE)
		pages = (struct page **)__vmalloc_node_range(array_size, 1, VMALLOC_START, VMALLOC_END,
							     nested_gfp | __GFP_HIGHMEM, PAGE_KERNEL,
							     0, node, area->caller);
	else
		pages = (struct page **)kmalloc_node(array_size, nested_gfp, node);
	area->pages = pages;
	if (!pages) {
		remove_vm_area(area->addr);
		kfree(area);
		return nullptr;
	}

	for (unsigned int i = 0; i < nr_pages; i++) {
		struct page *page;
		if (node == NUMA_NO_NODE)
			page = alloc_pages(alloc_mask, 0);
		else
			page = alloc_pages_node(node, alloc_mask, 0);
		if (unlikely(!page)) {
			/* Only the pages obtained are freed by vfree() below. */
			area->nr_pages = i;
			goto fail;
		}
		pages[i] = page;
	}

	if (map_vm_area(area, prot, pages))
		goto fail;
	return area->addr;

fail:
	warn_alloc(gfp_mask, "vmalloc: allocation failure, allocated %ld of %ld bytes",
		   (long)area->nr_pages * (long)PAGE_SIZE, (long)area->size);
	vfree(area->addr);
	return nullptr;
}

/* The body of __vmalloc_node_range_area, in line where its arguments are constants. */
static __always_inline struct vm_struct *vmalloc_node_range_area_inline(unsigned long size, unsigned long align,
									unsigned long start, unsigned long end,
									gfp_t gfp_mask, pgprot_t prot,
									unsigned long vm_flags, int node,
									const void *caller)
{
	unsigned long real_size = size;
	size = PAGE_ALIGN(size);
	if (!size || (size >> PAGE_SHIFT) > totalram_pages)
		goto fail;

	{
		struct vm_struct *area = __get_vm_area_node_inline(size, align,
								   VM_ALLOC | VM_UNINITIALIZED | vm_flags,
								   start, end, node, gfp_mask, caller);
		if (!area)
			goto fail;
		if (!__vmalloc_area_node(area, size, gfp_mask, prot, node))
			return nullptr;
		clear_vm_uninitialized_flag(area);
		return area;
	}

fail:
	warn_alloc(gfp_mask, "vmalloc: allocation failure: %lu bytes", real_size);
	return nullptr;
}

extern "C" struct vm_struct *__vmalloc_node_range_area(unsigned long size, unsigned long align, unsigned long start,
						unsigned long end, gfp_t gfp_mask, pgprot_t prot,
						unsigned long vm_flags, int node, const void *caller)
{
	return vmalloc_node_range_area_inline(size, align, start, end, gfp_mask, prot, vm_flags, node, caller);
}

extern "C" struct vm_struct *vmalloc_thread_stack_area(int node, const void *caller)
{
	return vmalloc_node_range_area_inline(THREAD_SIZE, THREAD_SIZE, VMALLOC_START, VMALLOC_END,
					      GFP_KERNEL | __GFP_ACCOUNT | __GFP_HIGHMEM, PAGE_KERNEL, 0, node,
					      caller);
}

extern "C" void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
				      unsigned long end, gfp_t gfp_mask, pgprot_t prot,
				      unsigned long vm_flags, int node, const void *caller)
{
	struct vm_struct *area =
		__vmalloc_node_range_area(size, align, start, end, gfp_mask, prot, vm_flags, node, caller);

	return area ? area->addr : nullptr;
}

static void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, pgprot_t prot,
			    int node, const void *caller)
{
	return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, prot, 0, node,
				    caller);
}

#define GFP_VMALLOC   (GFP_KERNEL | __GFP_HIGHMEM)
#define GFP_VMALLOC32 (GFP_KERNEL | GFP_DMA32)

extern "C" void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot)
{
	return __vmalloc_node(size, 1, gfp_mask, prot, NUMA_NO_NODE, __builtin_return_address(0));
}
EXPORT_SYMBOL(__vmalloc);

extern "C" void *vmalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_VMALLOC, PAGE_KERNEL, NUMA_NO_NODE,
			      __builtin_return_address(0));
}
EXPORT_SYMBOL(vmalloc);

extern "C" void *vzalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_VMALLOC | __GFP_ZERO, PAGE_KERNEL, NUMA_NO_NODE,
			      __builtin_return_address(0));
}
EXPORT_SYMBOL(vzalloc);

extern "C" void *vmalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_VMALLOC, PAGE_KERNEL, node, __builtin_return_address(0));
}
EXPORT_SYMBOL(vmalloc_node);

extern "C" void *vzalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_VMALLOC | __GFP_ZERO, PAGE_KERNEL, node,
			      __builtin_return_address(0));
}
EXPORT_SYMBOL(vzalloc_node);

extern "C" void *vmalloc_exec(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_VMALLOC, PAGE_KERNEL_EXEC, NUMA_NO_NODE,
			      __builtin_return_address(0));
}

extern "C" void *vmalloc_32(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_VMALLOC32, PAGE_KERNEL, NUMA_NO_NODE,
			      __builtin_return_address(0));
}
EXPORT_SYMBOL(vmalloc_32);

static void *mark_usermap(void *ret)
{
	if (ret) {
		struct vm_struct *area = find_vm_area(ret);
		area->flags |= VM_USERMAP;
	}
	return ret;
}

extern "C" void *vmalloc_user(unsigned long size)
{
	return mark_usermap(__vmalloc_node(size, PAGE_SIZE, GFP_VMALLOC | __GFP_ZERO, PAGE_KERNEL,
					   NUMA_NO_NODE, __builtin_return_address(0)));
}
EXPORT_SYMBOL(vmalloc_user);

extern "C" void *vmalloc_32_user(unsigned long size)
{
	return mark_usermap(__vmalloc_node(size, 1, GFP_VMALLOC32 | __GFP_ZERO, PAGE_KERNEL,
					   NUMA_NO_NODE, __builtin_return_address(0)));
}
EXPORT_SYMBOL(vmalloc_32_user);

/* ---- mapping vmalloc memory into user space --------------------------- */

/*
 * Maps @size bytes (rounded up to pages) of a user-mappable area from
 * @kaddr at @uaddr of @vma. The range must stay inside the area's usable
 * part: its guard page has no page to insert.
 */
extern "C" int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr,
					   unsigned long size)
{
	size = PAGE_ALIGN(size);
	if (!size || offset_in_page(uaddr) || offset_in_page(kaddr))
		return -EINVAL;

	struct vm_struct *area = find_vm_area(kaddr);
	if (!area || !(area->flags & VM_USERMAP))
		return -EINVAL;
	const unsigned long from_start = (unsigned long)kaddr - (unsigned long)area->addr;
	if (size > get_vm_area_size(area) - from_start)
		return -EINVAL;

	for (; size; size -= PAGE_SIZE, uaddr += PAGE_SIZE, kaddr = (char *)kaddr + PAGE_SIZE) {
		int ret = vm_insert_page(vma, uaddr, vmalloc_to_page(kaddr));
		if (ret)
			return ret;
	}
	vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
	return 0;
}
EXPORT_SYMBOL(remap_vmalloc_range_partial);

/*
 * Maps the whole of @vma from page @pgoff of the area at @addr. The offset
 * comes from the user's mmap: it must name a page of that same area.
 */
extern "C" int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
	struct vm_struct *area = find_vm_area(addr);
	if (!area)
		return -EINVAL;
	const unsigned long room = (unsigned long)area->addr + get_vm_area_size(area) - (unsigned long)addr;
	if (pgoff >= room >> PAGE_SHIFT)
		return -EINVAL;
	return remap_vmalloc_range_partial(vma, vma->vm_start, (char *)addr + (pgoff << PAGE_SHIFT),
					   vma->vm_end - vma->vm_start);
}
EXPORT_SYMBOL(remap_vmalloc_range);

extern "C" int is_vmalloc_or_module_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;
	if (addr >= MODULES_VADDR && addr < MODULES_END)
		return 1;
	return is_vmalloc_addr(x) ? 1 : 0;
}

/* ---- reading and writing vmalloc memory by address -------------------- */

/*
 * Goes page by page over [addr, addr + count) of one area: @copy(buf, kaddr,
 * length) with kaddr the bytes in the mapped page, or nullptr where no page
 * is mapped.
 */
template <typename Copy>
static void vrw_pages(char *buf, char *addr, unsigned long count, Copy copy)
{
	while (count) {
		unsigned long offset = offset_in_page(addr);
		unsigned long length = min(PAGE_SIZE - offset, count);
		struct page *p = vmalloc_to_page(addr);
		copy(buf, p ? (char *)page_address(p) + offset : nullptr, length);
		addr += length;
		buf += length;
		count -= length;
	}
}

/* Unmapped pages read as zeros. */
static void aligned_vread(char *buf, char *addr, unsigned long count)
{
	vrw_pages(buf, addr, count, [](char *b, char *kaddr, unsigned long n) {
		if (kaddr)
			memcpy(b, kaddr, n);
		else
			memset(b, 0, n);
	});
}

/* Writes to unmapped pages are dropped. */
static void aligned_vwrite(char *buf, char *addr, unsigned long count)
{
	vrw_pages(buf, addr, count, [](char *b, char *kaddr, unsigned long n) {
		if (kaddr)
			memcpy(kaddr, b, n);
	});
}

/* Keeps [addr, addr + *count) below the top of the address space. */
static void vrw_clamp(char *addr, unsigned long *count)
{
	if ((unsigned long)addr + *count < *count)
		*count = -(unsigned long)addr;
}

/*
 * Walks the mapped areas in address order over [addr, addr + count), with
 * buf advancing alongside addr. @hole(buf, n) gets the bytes below the next
 * area, @chunk(vm, buf, addr, n) the bytes inside it. Stops inside a hole when
 * count runs out there. Returns where buf got to.
 */
template <typename Hole, typename Chunk>
static char *vrw_walk(char *buf, char *addr, unsigned long count, Hole hole, Chunk chunk)
{
	struct vmap_area *va;

	SpinLock guard(vmap_area_lock);
	list_for_each_entry(va, &vmap_area_list, list) {
		if (!count)
			break;
		if (!(va->flags & VM_VM_AREA))
			continue;
		struct vm_struct *vm = va->vm;
		char *vaddr = (char *)vm->addr;
		if (addr >= vaddr + get_vm_area_size(vm))
			continue;
		if (addr < vaddr) {
			unsigned long gap = (unsigned long)(vaddr - addr);
			bool short_of_area = gap > count;
			if (short_of_area)
				gap = count;
			hole(buf, gap);
			buf += gap;
			addr += gap;
			count -= gap;
			if (short_of_area)
				break;
		}
		unsigned long n = (unsigned long)(vaddr + get_vm_area_size(vm) - addr);
		if (n > count)
			n = count;
		chunk(vm, buf, addr, n);
		buf += n;
		addr += n;
		count -= n;
	}
	return buf;
}

extern "C" long vread(char *buf, char *addr, unsigned long count)
{
	char *buf_start = buf;
	unsigned long buflen;

	vrw_clamp(addr, &count);
	buflen = count;

	buf = vrw_walk(buf, addr, count, [](char *b, unsigned long n) { memset(b, 0, n); },
		       [](struct vm_struct *vm, char *b, char *a, unsigned long n) {
			       if (!(vm->flags & VM_IOREMAP))
				       aligned_vread(b, a, n);
			       else
				       memset(b, 0, n);
		       });

	if (buf == buf_start)
		return 0;
	if (buf != buf_start + buflen)
		memset(buf, 0, buflen - (unsigned long)(buf - buf_start));
	return (long)buflen;
}

extern "C" long vwrite(char *buf, char *addr, unsigned long count)
{
	unsigned long buflen;
	int copied = 0;

	vrw_clamp(addr, &count);
	buflen = count;

	vrw_walk(buf, addr, count, [](char *, unsigned long) {},
		 [&copied](struct vm_struct *vm, char *b, char *a, unsigned long n) {
			 if (!(vm->flags & VM_IOREMAP)) {
				 aligned_vwrite(b, a, n);
				 copied++;
			 }
		 });

	if (!copied)
		return 0;
	return (long)buflen;
}

/* ---- congruent groups for the per-CPU allocator ----------------------- */

/*
 * Finds the areas around @end: next is the one with the lowest va_end above
 * it, prev the one before next. False when the tree is empty.
 */
static bool pvm_find_next_prev(unsigned long end, struct vmap_area **pnext,
			       struct vmap_area **pprev)
{
	struct rb_node *n = vmap_area_root.rb_node;
	struct vmap_area *va = nullptr;

	while (n) {
		va = va_of(n);
		if (end < va->va_end)
			n = n->rb_left;
		else if (end > va->va_end)
			n = n->rb_right;
		else
			break;
	}
	if (!va)
		return false;

	if (va->va_end > end) {
		*pnext = va;
		*pprev = va_of(rb_prev(&va->rb_node));
	} else {
		*pprev = va;
		*pnext = va_of(rb_next(&va->rb_node));
	}
	return true;
}

/* The highest aligned end below next, stepping next/prev down past areas that reach above it. */
static unsigned long pvm_determine_end(struct vmap_area **pnext, struct vmap_area **pprev,
				       unsigned long align)
{
	const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
	unsigned long addr;

	if (*pnext)
		addr = min((*pnext)->va_start & ~(align - 1), vmalloc_end);
	else
		addr = vmalloc_end;

	while (*pprev && (*pprev)->va_end > addr) {
		*pnext = *pprev;
		*pprev = va_of(rb_prev(&(*pnext)->rb_node));
	}
	return addr;
}

extern "C" struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes,
						int nr_vms, size_t align)
{
	const unsigned long vmalloc_start = ALIGN(VMALLOC_START, align);
	const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
	struct vmap_area **vas, *prev, *next;
	struct vm_struct **vms;
	int area, last_area, term_area;
	unsigned long base, start, end, last_end;
	bool purged = false;

	BUG_ON(!align || offset_in_page(align) || (align & (align - 1)));

	for (last_area = 0, area = 0; area < nr_vms; area++) {
		start = offsets[area];
		end = start + sizes[area];
		BUG_ON(start & (align - 1));
		BUG_ON(sizes[area] & (align - 1));
		if (start > offsets[last_area])
			last_area = area;
		for (int area2 = 0; area2 < nr_vms; area2++) {
			if (area2 == area)
				continue;
			unsigned long start2 = offsets[area2];
			unsigned long end2 = start2 + sizes[area2];
			BUG_ON(start2 < end && start < end2);
		}
	}
	last_end = offsets[last_area] + sizes[last_area];

	if (vmalloc_end - vmalloc_start < last_end) {
		WARN(1, "percpu area group of %lu bytes does not fit the vmalloc range\n", last_end);
		return nullptr;
	}

	vms = (struct vm_struct **)kcalloc((size_t)nr_vms, sizeof(vms[0]), GFP_KERNEL);
	vas = (struct vmap_area **)kcalloc((size_t)nr_vms, sizeof(vas[0]), GFP_KERNEL);
	if (!vas || !vms)
		goto err_free2;

	for (area = 0; area < nr_vms; area++) {
		vas[area] = (struct vmap_area *)kzalloc(sizeof(struct vmap_area), GFP_KERNEL);
		vms[area] = (struct vm_struct *)kzalloc(sizeof(struct vm_struct), GFP_KERNEL);
		if (!vas[area] || !vms[area])
			goto err_free;
	}
retry:
	/*
	 * Manual: dropped to purge lazily freed areas and taken again. Every
	 * vmalloc and every new kernel stack comes here: the uncontended turns
	 * in line.
	 */
	rt_spin_lock_inline(&vmap_area_lock);

	/* Scan from the top, beginning with the last area. */
	area = term_area = last_area;
	start = offsets[area];
	end = start + sizes[area];

	if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
		base = vmalloc_end - last_end;
		goto found;
	}
	base = pvm_determine_end(&next, &prev, align) - end;

	while (true) {
		BUG_ON(next && next->va_end <= base + end);
		BUG_ON(prev && prev->va_end > base + end);

		/* base may have wrapped below 0: compare with last_end added. */
		if (base + last_end < vmalloc_start + last_end) {
			spin_unlock(&vmap_area_lock);
			if (!purged) {
				purge_vmap_area_lazy();
				purged = true;
				goto retry;
			}
			goto err_free;
		}

		/* next overlaps: move base right below next and check again. */
		if (next && next->va_start < base + end) {
			base = pvm_determine_end(&next, &prev, align) - end;
			term_area = area;
			continue;
		}

		/* prev overlaps: step next and prev down and move base below the new next. */
		if (prev && prev->va_end > base + start) {
			next = prev;
			prev = va_of(rb_prev(&next->rb_node));
			base = pvm_determine_end(&next, &prev, align) - end;
			term_area = area;
			continue;
		}

		/* This area fits; go on with the previous one until the terminal one comes round. */
		area = (area + nr_vms - 1) % nr_vms;
		if (area == term_area)
			break;
		start = offsets[area];
		end = start + sizes[area];
		pvm_find_next_prev(base + end, &next, &prev);
	}
found:
	for (area = 0; area < nr_vms; area++) {
		struct vmap_area *va = vas[area];
		va->va_start = base + offsets[area];
		va->va_end = va->va_start + sizes[area];
		__insert_vmap_area(va);
	}
	vmap_area_pcpu_hole = base + offsets[last_area];
	spin_unlock(&vmap_area_lock);

	for (area = 0; area < nr_vms; area++)
		setup_vmalloc_vm(vms[area], vas[area], VM_ALLOC, (const void *)pcpu_get_vm_areas);

	kfree(vas);
	return vms;

err_free:
	for (area = 0; area < nr_vms; area++) {
		kfree(vas[area]);
		kfree(vms[area]);
	}
err_free2:
	kfree(vas);
	kfree(vms);
	return nullptr;
}

extern "C" void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++)
		free_vm_area(vms[i]);
	kfree(vms);
}

/* ---- boot-time areas and start-up ------------------------------------- */

extern "C" void vm_area_add_early(struct vm_struct *vm)
{
	struct vm_struct *tmp, **p;

	BUG_ON(vmap_initialized);
	for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
		if (tmp->addr >= vm->addr) {
			BUG_ON((char *)tmp->addr < (char *)vm->addr + vm->size);
			break;
		}
		BUG_ON((char *)tmp->addr + tmp->size > (char *)vm->addr);
	}
	vm->next = *p;
	*p = vm;
}

extern "C" void vm_area_register_early(struct vm_struct *vm, size_t align)
{
	unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);
	vm_init_off = PAGE_ALIGN(addr + vm->size) - VMALLOC_START;
	vm->addr = (void *)addr;
	vm_area_add_early(vm);
}

extern "C" void vmalloc_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
		spin_lock_init(&vbq->lock);
		INIT_LIST_HEAD(&vbq->free);
		struct vfree_deferred *p = &per_cpu(vfree_deferred, cpu);
		init_llist_head(&p->list);
		INIT_WORK(&p->wq, free_work);
	}

	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		auto *va = (struct vmap_area *)kzalloc(sizeof(struct vmap_area), GFP_NOWAIT);
		/* Start-up cannot go on without the areas it has already mapped. */
		BUG_ON(!va);
		va->flags = VM_VM_AREA;
		va->va_start = (unsigned long)tmp->addr;
		va->va_end = va->va_start + tmp->size;
		va->vm = tmp;
		SpinLock guard(vmap_area_lock);
		__insert_vmap_area(va);
	}

	vmap_area_pcpu_hole = VMALLOC_END;
	vmap_initialized = true;
}
