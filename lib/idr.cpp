/*
 * ID allocators (include/varno/idr.h).
 *
 * Layers are published with one pointer store after they are set up and
 * freed only after an RCU grace period, so lockless lookups never touch
 * freed memory. `lock` guards only the free list of spare layers and the
 * ida's spare chunk; everything else is serialised by the user.
 *
 * ID arithmetic that can pass 2^31 is done in long: the ID space ends
 * there, and running into it is -ENOSPC rather than a wrapped int.
 */
#include <varno/idr.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/preempt.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr const char WARN_FILE[] = "lib/idr.cpp";
constexpr int LAYER_LONGS = IDR_SIZE / BITS_PER_LONG;

constinit struct kmem_cache *idr_layer_cache = nullptr;
constinit spinlock_t simple_ida_lock = __SPIN_LOCK_UNLOCKED(simple_ida_lock);
constinit bool warned_negative_start = false;
constinit bool warned_preload_irq = false;
constinit bool warned_prefix = false;

inline void set_bit_in(unsigned long *map, int nr) { map[nr / BITS_PER_LONG] |= 1UL << (nr % BITS_PER_LONG); }
inline void clear_bit_in(unsigned long *map, int nr) { map[nr / BITS_PER_LONG] &= ~(1UL << (nr % BITS_PER_LONG)); }
inline bool test_bit_in(const unsigned long *map, int nr) { return (map[nr / BITS_PER_LONG] >> (nr % BITS_PER_LONG)) & 1; }

/* First clear bit at or after start, or size. */
int next_zero_bit(const unsigned long *map, int size, int start)
{
	for (int i = start; i < size;) {
		unsigned long word = ~map[i / BITS_PER_LONG] >> (i % BITS_PER_LONG);
		if (word) {
			int bit = i + __builtin_ctzl(word);
			return bit < size ? bit : size;
		}
		i = (i / BITS_PER_LONG + 1) * BITS_PER_LONG;
	}
	return size;
}

bool layer_full(const unsigned long *map)
{
	for (int i = 0; i < LAYER_LONGS; i++)
		if (~map[i])
			return false;
	return true;
}

/* The largest ID a tree of `layers` layers can hold. */
inline long idr_max(int layers)
{
	int bits = min_t(int, layers * IDR_BITS, (int)MAX_IDR_SHIFT);
	return (1L << bits) - 1;
}

/* Mask keeping the ID bits above a layer's own digit. */
inline int layer_prefix_mask(int layer)
{
	return ~(int)idr_max(layer + 1);
}

struct idr_layer *get_from_free_list(struct idr *idp)
{
	SpinLockIrqSave guard(idp->lock);
	struct idr_layer *p = idp->id_free;
	if (p) {
		idp->id_free = p->ary[0];
		idp->id_free_cnt--;
		p->ary[0] = nullptr;
	}
	return p;
}

/* idp->lock held. */
void __move_to_free_list(struct idr *idp, struct idr_layer *p)
{
	lockdep_assert_held(&idp->lock);
	p->ary[0] = idp->id_free;
	idp->id_free = p;
	idp->id_free_cnt++;
}

void move_to_free_list(struct idr *idp, struct idr_layer *p)
{
	SpinLockIrqSave guard(idp->lock);
	__move_to_free_list(idp, p);
}

/*
 * A layer from the tree's own free list (ida), else the cache, else the
 * preload list. An ida's spare layers are zeroed here, when one enters the
 * tree, not when ida_pre_get puts it on the list: most of them go back to
 * the cache unused, one per allocation.
 */
struct idr_layer *layer_alloc(gfp_t gfp_mask, struct idr *layer_idr)
{
	if (layer_idr) {
		struct idr_layer *p = get_from_free_list(layer_idr);
		if (p)
			memset(p, 0, sizeof(*p));
		return p;
	}

	auto *p = (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask | __GFP_NOWARN);
	if (p)
		return p;
	if (!in_interrupt()) {
		local_lock(idr_lock);
		p = this_cpu_read(idr_preload_head);
		if (p) {
			this_cpu_write(idr_preload_head, p->ary[0]);
			this_cpu_dec(idr_preload_cnt);
			p->ary[0] = nullptr;
		}
		local_unlock(idr_lock);
		if (p)
			return p;
	}
	/* Last try with the caller's own flags, so a failure is reported. */
	return (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
}

void layer_rcu_free(struct callback_head *head)
{
	kmem_cache_free(idr_layer_cache, container_of(head, struct idr_layer, rcu_head));
}

void free_layer(struct idr *idp, struct idr_layer *p)
{
	if (idp->hint == p)
		RCU_INIT_POINTER(idp->hint, nullptr);
	call_rcu(&p->rcu_head, layer_rcu_free);
}

/* Set the leaf bit of id and propagate fullness up the path. */
void mark_full(struct idr_layer **pa, int id)
{
	struct idr_layer *p = pa[0];
	int l = 0;

	set_bit_in(p->bitmap, id & IDR_MASK);
	while (layer_full(p->bitmap)) {
		if (!(p = pa[++l]))
			break;
		id >>= IDR_BITS;
		set_bit_in(p->bitmap, id & IDR_MASK);
	}
}

/*
 * Find the lowest free slot at or after *starting_id, creating layers on the
 * way down; pa[] receives the path (pa[0] the leaf). -EAGAIN with
 * *starting_id raised when the tree must grow first.
 */
int sub_alloc(struct idr *idp, int *starting_id, struct idr_layer **pa, gfp_t gfp_mask,
	      struct idr *layer_idr)
{
	long id = *starting_id;
	struct idr_layer *p;
	int l;

restart:
	p = idp->top;
	l = idp->layers;
	pa[l--] = nullptr;
	for (;;) {
		int n = (int)((id >> (IDR_BITS * l)) & IDR_MASK);
		int m = next_zero_bit(p->bitmap, IDR_SIZE, n);
		if (m == IDR_SIZE) {
			/* No room in this layer: on to the first ID past its range. */
			l++;
			long oid = id;
			id = (id | ((1L << (IDR_BITS * l)) - 1)) + 1;
			if (id > idr_max(idp->layers)) {
				if (id >= (long)MAX_IDR_BIT)
					return -ENOSPC;
				*starting_id = (int)id;
				return -EAGAIN;
			}
			p = pa[l];
			BUG_ON(!p);
			int sh = IDR_BITS * (l + 1);
			if (oid >> sh == id >> sh)
				continue;
			goto restart;
		}
		if (m != n) {
			int sh = IDR_BITS * l;
			id = ((id >> sh) ^ n ^ m) << sh;
		}
		if (id >= (long)MAX_IDR_BIT || id < 0)
			return -ENOSPC;
		if (l == 0)
			break;
		if (!p->ary[m]) {
			struct idr_layer *fresh = layer_alloc(gfp_mask, layer_idr);
			if (!fresh)
				return -ENOMEM;
			fresh->layer = l - 1;
			fresh->prefix = (int)id & layer_prefix_mask(fresh->layer);
			rcu_assign_pointer(p->ary[m], fresh);
			p->count++;
		}
		pa[l--] = p;
		p = p->ary[m];
	}
	pa[l] = p;
	return (int)id;
}

int get_empty_slot(struct idr *idp, int starting_id, struct idr_layer **pa, gfp_t gfp_mask,
		   struct idr *layer_idr)
{
	int id = starting_id;

build_up:
	struct idr_layer *p = idp->top;
	int layers = idp->layers;
	if (!p) {
		p = layer_alloc(gfp_mask, layer_idr);
		if (!p)
			return -ENOMEM;
		p->layer = 0;
		layers = 1;
	}
	while (id > idr_max(layers)) {
		layers++;
		if (!p->count) {
			/* An empty top can simply be lifted. */
			p->layer++;
			if (p->prefix && !warned_prefix) {
				warned_prefix = true;
				warn_slowpath_null(WARN_FILE, 351);
			}
			continue;
		}
		struct idr_layer *fresh = layer_alloc(gfp_mask, layer_idr);
		if (!fresh) {
			/* Park what this call built on the free list: nothing is lost. */
			SpinLockIrqSave guard(idp->lock);
			for (struct idr_layer *q = p; p && p != idp->top; q = p) {
				p = p->ary[0];
				q->ary[0] = nullptr;
				q->count = 0;
				memset(q->bitmap, 0, sizeof(q->bitmap));
				__move_to_free_list(idp, q);
			}
			return -ENOMEM;
		}
		fresh->ary[0] = p;
		fresh->count = 1;
		fresh->layer = layers - 1;
		fresh->prefix = id & layer_prefix_mask(fresh->layer);
		if (layer_full(p->bitmap))
			set_bit_in(fresh->bitmap, 0);
		p = fresh;
	}
	rcu_assign_pointer(idp->top, p);
	idp->layers = layers;
	int v = sub_alloc(idp, &id, pa, gfp_mask, layer_idr);
	if (v == -EAGAIN)
		goto build_up;
	return v;
}

void fill_slot(struct idr *idr, void *ptr, int id, struct idr_layer **pa)
{
	if (idr->hint != pa[0])
		rcu_assign_pointer(idr->hint, pa[0]);
	rcu_assign_pointer(pa[0]->ary[id & IDR_MASK], (struct idr_layer *)ptr);
	pa[0]->count++;
	mark_full(pa, id);
}

void remove_warning(int id)
{
	warn_slowpath_fmt(WARN_FILE, 536, "idr_remove called for id=%d which is not allocated.\n", id);
}

void sub_remove(struct idr *idp, int shift, int id)
{
	struct idr_layer *p = idp->top;
	struct idr_layer **pa[MAX_IDR_LEVEL + 1];
	struct idr_layer ***paa = &pa[0];

	*paa = nullptr;
	*++paa = &idp->top;
	while (shift > 0 && p) {
		int n = (id >> shift) & IDR_MASK;
		clear_bit_in(p->bitmap, n);
		*++paa = &p->ary[n];
		p = p->ary[n];
		shift -= IDR_BITS;
	}
	int n = id & IDR_MASK;
	if (!p || !test_bit_in(p->bitmap, n)) {
		remove_warning(id);
		return;
	}
	clear_bit_in(p->bitmap, n);
	RCU_INIT_POINTER(p->ary[n], nullptr);

	/* Free each layer that became empty, walking back up the path. */
	struct idr_layer *to_free = nullptr;
	while (*paa && !--((**paa)->count)) {
		if (to_free)
			free_layer(idp, to_free);
		to_free = **paa;
		**paa-- = nullptr;
	}
	if (!*paa)
		idp->layers = 0;
	if (to_free)
		free_layer(idp, to_free);
}

/* The first non-null entry at or after *id (in long: the walk may pass 2^31). */
/*
 * The height of the tree under top, for a reader under RCU: from the top
 * layer itself, since the tree's count of layers may already belong to a
 * newer top that a writer has put in place meanwhile.
 */
int top_layers(const struct idr_layer *top)
{
	return READ_ONCE(top->layer) + 1;
}

void *next_entry(struct idr_layer *top, int layers, long *id)
{
	long max = idr_max(layers);
	while (*id <= max) {
		struct idr_layer *p = top;
		int n = layers * IDR_BITS;
		while (n > 0 && p) {
			n -= IDR_BITS;
			p = rcu_dereference_raw(p->ary[(*id >> n) & IDR_MASK]);
		}
		if (p)
			return p;
		/* The whole range under the missing entry is empty: skip it. */
		*id = ((*id >> n) + 1) << n;
	}
	return nullptr;
}

void free_subtree(struct idr *idp, struct idr_layer *p)
{
	if (p->layer > 0)
		for (int i = 0; i < IDR_SIZE; i++)
			if (p->ary[i])
				free_subtree(idp, p->ary[i]);
	free_layer(idp, p);
}

int has_entry(int, void *, void *) { return 1; }

int free_chunk(int, void *p, void *) 
{
	kfree(p);
	return 0;
}

void free_bitmap(struct ida *ida, struct ida_bitmap *bitmap)
{
	{
		SpinLockIrqSave guard(ida->idr.lock);
		if (!ida->free_bitmap) {
			ida->free_bitmap = bitmap;
			return;
		}
	}
	kfree(bitmap);
}

int ida_warn_not_allocated(int id)
{
	warn_slowpath_fmt(WARN_FILE, 1082, "ida_remove called for id=%d which is not allocated.\n", id);
	return 0;
}

} // namespace

extern "C" {

DEFINE_PER_CPU(struct idr_layer *, idr_preload_head) = nullptr;
DEFINE_PER_CPU(int, idr_preload_cnt) = 0;
DEFINE_LOCAL_IRQ_LOCK(idr_lock);

void idr_init(struct idr *idp)
{
	memset(idp, 0, sizeof(*idp));
	spin_lock_init(&idp->lock);
}
EXPORT_SYMBOL(idr_init);

void idr_preload(gfp_t gfp_mask)
{
	/* The preload list belongs to task context. */
	if (in_interrupt() && !warned_preload_irq) {
		warned_preload_irq = true;
		warn_slowpath_null(WARN_FILE, 432);
	}
	local_lock(idr_lock);
	while (this_cpu_read(idr_preload_cnt) < MAX_IDR_FREE) {
		local_unlock(idr_lock);
		auto *p = (struct idr_layer *)kmem_cache_zalloc(idr_layer_cache, gfp_mask);
		local_lock(idr_lock);
		if (!p)
			break;
		p->ary[0] = this_cpu_read(idr_preload_head);
		this_cpu_write(idr_preload_head, p);
		this_cpu_inc(idr_preload_cnt);
	}
}
EXPORT_SYMBOL(idr_preload);

void idr_preload_end(void)
{
	local_unlock(idr_lock);
}
EXPORT_SYMBOL(idr_preload_end);

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask)
{
	int max = end > 0 ? end - 1 : INT_MAX;
	struct idr_layer *pa[MAX_IDR_LEVEL + 1];

	if (start < 0) {
		if (!warned_negative_start) {
			warned_negative_start = true;
			warn_slowpath_null(WARN_FILE, 490);
		}
		return -EINVAL;
	}
	if (max < start)
		return -ENOSPC;

	int id = get_empty_slot(idr, start, pa, gfp_mask, nullptr);
	if (id < 0)
		return id;
	if (id > max)
		return -ENOSPC;
	fill_slot(idr, ptr, id, pa);
	return id;
}
EXPORT_SYMBOL(idr_alloc);

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask)
{
	int id = idr_alloc(idr, ptr, max(start, idr->cur), end, gfp_mask);
	if (id == -ENOSPC)
		id = idr_alloc(idr, ptr, start, end, gfp_mask);
	/* Past the last ID the next search starts below any start again. */
	if (id >= 0)
		idr->cur = (int)((unsigned int)id + 1);
	return id;
}
EXPORT_SYMBOL(idr_alloc_cyclic);

void *idr_find_slowpath(struct idr *idp, int id)
{
	if (id < 0)
		return nullptr;
	struct idr_layer *p = rcu_dereference_raw(idp->top);
	if (!p)
		return nullptr;
	int n = (p->layer + 1) * IDR_BITS;
	if (id > idr_max(p->layer + 1))
		return nullptr;
	BUG_ON(n == 0 && p->layer);
	while (n > 0 && p) {
		n -= IDR_BITS;
		BUG_ON(n != p->layer * IDR_BITS);
		p = rcu_dereference_raw(p->ary[(id >> n) & IDR_MASK]);
	}
	return p;
}
EXPORT_SYMBOL(idr_find_slowpath);

void *idr_replace(struct idr *idp, void *ptr, int id)
{
	if (id < 0)
		return ERR_PTR(-EINVAL);
	struct idr_layer *p = idp->top;
	if (!p || id > idr_max(p->layer + 1))
		return ERR_PTR(-ENOENT);
	int n = p->layer * IDR_BITS;
	while (n > 0 && p) {
		p = p->ary[(id >> n) & IDR_MASK];
		n -= IDR_BITS;
	}
	n = id & IDR_MASK;
	if (!p || !test_bit_in(p->bitmap, n))
		return ERR_PTR(-ENOENT);
	void *old = p->ary[n];
	rcu_assign_pointer(p->ary[n], (struct idr_layer *)ptr);
	return old;
}
EXPORT_SYMBOL(idr_replace);

void idr_remove(struct idr *idp, int id)
{
	if (id < 0)
		return;
	if (id > idr_max(idp->layers)) {
		remove_warning(id);
		return;
	}
	sub_remove(idp, (idp->layers - 1) * IDR_BITS, id);
	struct idr_layer *top = idp->top;
	if (top && top->count == 1 && idp->layers > 1 && top->ary[0]) {
		/* The top holds only the leftmost subtree: drop one level. */
		rcu_assign_pointer(idp->top, top->ary[0]);
		--idp->layers;
		top->count = 0;
		memset(top->bitmap, 0, sizeof(top->bitmap));
		free_layer(idp, top);
	}
}
EXPORT_SYMBOL(idr_remove);

int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data)
{
	struct idr_layer *top = rcu_dereference_raw(idp->top);
	long id = 0;
	void *p;

	if (!top)
		return 0;
	const int layers = top_layers(top);
	while ((p = next_entry(top, layers, &id))) {
		int error = fn((int)id, p, data);
		if (error)
			return error;
		id++;
	}
	return 0;
}
EXPORT_SYMBOL(idr_for_each);

void *idr_get_next(struct idr *idp, int *nextidp)
{
	struct idr_layer *top = rcu_dereference_raw(idp->top);
	long id = *nextidp;

	if (!top || id < 0)
		return nullptr;
	void *p = next_entry(top, top_layers(top), &id);
	if (p)
		*nextidp = (int)id;
	return p;
}
EXPORT_SYMBOL(idr_get_next);

bool idr_is_empty(struct idr *idp)
{
	return !idr_for_each(idp, has_entry, nullptr);
}
EXPORT_SYMBOL(idr_is_empty);

void idr_destroy(struct idr *idp)
{
	struct idr_layer *top = idp->top;

	RCU_INIT_POINTER(idp->top, nullptr);
	idp->layers = 0;
	if (top)
		free_subtree(idp, top);
	RCU_INIT_POINTER(idp->hint, nullptr);
	while (idp->id_free_cnt) {
		struct idr_layer *p = get_from_free_list(idp);
		kmem_cache_free(idr_layer_cache, p);
	}
}
EXPORT_SYMBOL(idr_destroy);

void __init idr_init_cache(void)
{
	idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(struct idr_layer), 0, SLAB_PANIC,
					    nullptr);
}

void ida_init(struct ida *ida)
{
	memset(ida, 0, sizeof(*ida));
	idr_init(&ida->idr);
}
EXPORT_SYMBOL(ida_init);

int ida_pre_get(struct ida *ida, gfp_t gfp_mask)
{
	while (ida->idr.id_free_cnt < MAX_IDR_FREE) {
		/* Zeroed when taken into the tree (layer_alloc). */
		auto *p = (struct idr_layer *)kmem_cache_alloc(idr_layer_cache, gfp_mask);
		if (!p)
			return 0;
		move_to_free_list(&ida->idr, p);
	}
	if (!ida->free_bitmap) {
		auto *bitmap = (struct ida_bitmap *)kmalloc(sizeof(struct ida_bitmap), gfp_mask);
		if (!bitmap)
			return 0;
		free_bitmap(ida, bitmap);
	}
	return 1;
}
EXPORT_SYMBOL(ida_pre_get);

namespace {

/*
 * The first free bit of a chunk at or after offset, or IDA_BITMAP_BITS.
 * When the chunk's few free bits all lie below offset (its only hole is an
 * ID below the caller's start, as with an allocator that starts at 1), the
 * count of busy bits says so without walking the chunk's words.
 */
int first_zero_at_or_after(const struct ida_bitmap *bitmap, int offset)
{
	const long free_bits = (long)IDA_BITMAP_BITS - bitmap->nr_busy;

	if (offset > 0 && offset < BITS_PER_LONG && free_bits <= offset) {
		if ((long)hweight_long(~bitmap->bitmap[0] & ((1UL << offset) - 1)) == free_bits)
			return (int)IDA_BITMAP_BITS;
	}
	return next_zero_bit(bitmap->bitmap, (int)IDA_BITMAP_BITS, offset);
}

} // namespace

int ida_get_new_above(struct ida *ida, int starting_id, int *p_id)
{
	struct idr_layer *pa[MAX_IDR_LEVEL + 1];
	int idr_id = starting_id / (int)IDA_BITMAP_BITS;
	int offset = starting_id % (int)IDA_BITMAP_BITS;

	/* Below the ID space there is no free ID either. */
	if (starting_id < 0)
		return -ENOSPC;
restart:
	int t = get_empty_slot(&ida->idr, idr_id, pa, 0, &ida->idr);
	if (t < 0)
		return t == -ENOMEM ? -EAGAIN : t;
	if ((long)t * (long)IDA_BITMAP_BITS >= (long)MAX_IDR_BIT)
		return -ENOSPC;
	if (t != idr_id)
		offset = 0;
	idr_id = t;

	auto *bitmap = (struct ida_bitmap *)pa[0]->ary[idr_id & IDR_MASK];
	if (!bitmap) {
		unsigned long flags;
		spin_lock_irqsave(&ida->idr.lock, flags);
		bitmap = ida->free_bitmap;
		ida->free_bitmap = nullptr;
		spin_unlock_irqrestore(&ida->idr.lock, flags);
		if (!bitmap)
			return -EAGAIN;
		memset(bitmap, 0, sizeof(*bitmap));
		rcu_assign_pointer(pa[0]->ary[idr_id & IDR_MASK], (struct idr_layer *)(void *)bitmap);
		pa[0]->count++;
	}

	t = first_zero_at_or_after(bitmap, offset);
	if (t == (int)IDA_BITMAP_BITS) {
		/* Nothing free from offset in this chunk: try the next one. */
		idr_id++;
		offset = 0;
		goto restart;
	}
	long id = (long)idr_id * (long)IDA_BITMAP_BITS + t;
	if (id >= (long)MAX_IDR_BIT)
		return -ENOSPC;
	set_bit_in(bitmap->bitmap, t);
	if (++bitmap->nr_busy == (long)IDA_BITMAP_BITS)
		mark_full(pa, idr_id);
	*p_id = (int)id;

	/* Keep the spare layers few: give one back per allocation. */
	if (ida->idr.id_free_cnt || ida->free_bitmap) {
		struct idr_layer *p = get_from_free_list(&ida->idr);
		if (p)
			kmem_cache_free(idr_layer_cache, p);
	}
	return 0;
}
EXPORT_SYMBOL(ida_get_new_above);

void ida_remove(struct ida *ida, int id)
{
	struct idr_layer *p = ida->idr.top;
	int shift = (ida->idr.layers - 1) * IDR_BITS;
	int idr_id = id / (int)IDA_BITMAP_BITS;
	int offset = id % (int)IDA_BITMAP_BITS;

	if (id < 0 || idr_id > idr_max(ida->idr.layers)) {
		ida_warn_not_allocated(id);
		return;
	}
	while (shift > 0 && p) {
		int n = (idr_id >> shift) & IDR_MASK;
		clear_bit_in(p->bitmap, n);
		p = p->ary[n];
		shift -= IDR_BITS;
	}
	if (!p) {
		ida_warn_not_allocated(id);
		return;
	}
	int n = idr_id & IDR_MASK;
	clear_bit_in(p->bitmap, n);
	auto *bitmap = (struct ida_bitmap *)(void *)p->ary[n];
	if (!bitmap || !test_bit_in(bitmap->bitmap, offset)) {
		ida_warn_not_allocated(id);
		return;
	}
	clear_bit_in(bitmap->bitmap, offset);
	if (--bitmap->nr_busy == 0) {
		/* idr_remove() checks the leaf bit of the slot it empties. */
		set_bit_in(p->bitmap, n);
		idr_remove(&ida->idr, idr_id);
		free_bitmap(ida, bitmap);
	}
}
EXPORT_SYMBOL(ida_remove);

int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask)
{
	unsigned int max;
	int ret, id;

	BUG_ON((int)start < 0);
	BUG_ON((int)end < 0);
	if (end == 0) {
		max = 0x80000000;
	} else {
		BUG_ON(end < start);
		max = end - 1;
	}

	do {
		if (!ida_pre_get(ida, gfp_mask))
			return -ENOMEM;
		SpinLockIrqSave guard(simple_ida_lock);
		ret = ida_get_new_above(ida, (int)start, &id);
		if (!ret) {
			if ((unsigned int)id > max) {
				ida_remove(ida, id);
				ret = -ENOSPC;
			} else {
				ret = id;
			}
		}
	} while (ret == -EAGAIN);
	return ret;
}
EXPORT_SYMBOL(ida_simple_get);

void ida_simple_remove(struct ida *ida, unsigned int id)
{
	BUG_ON((int)id < 0);
	SpinLockIrqSave guard(simple_ida_lock);
	ida_remove(ida, (int)id);
}
EXPORT_SYMBOL(ida_simple_remove);

void ida_destroy(struct ida *ida)
{
	/* The chunks still in the tree belong to the ida as well. */
	idr_for_each(&ida->idr, free_chunk, nullptr);
	idr_destroy(&ida->idr);
	kfree(ida->free_bitmap);
	ida->free_bitmap = nullptr;
}
EXPORT_SYMBOL(ida_destroy);

}
