/*
 * LRU lists of unused cached objects: one list per memory node and, for
 * caches charged to memory groups, one per (node, group). A shrinker walks
 * them oldest first and hands each object to the cache's isolate callback.
 */
#include <varno/list_lru.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/memcontrol.h>
#include <varno/page-flags.h>

// Sorts idle cached objects onto lists by memory node and, for group-aware caches, by group too.
// Adding and deleting work out the list from the object's own address, and a walk hands objects to
// a callback that may unlink them. Two counts, one per list and one per node, change under the
// node's spinlock. Each lru that is set up also joins a global list, through which a growing range
// of group ids, or one group's objects moving to another, reaches them all.
static LIST_HEAD(list_lrus);
// Guards list_lrus. It is held over a whole resize or drain, so no lru can join or leave halfway
// through.
static DEFINE_MUTEX(list_lrus_mutex);

/* The group a slab object is charged to: that of its slab page. */
static inline int memcg_id_of_object(const void *item)
{
	// The -1 makes list_lru_from_id() choose the node's own list.
	if (!memcg_kmem_enabled() || !virt_addr_valid(item))
		return -1;
	// A slab can span several pages, with its flag and group kept on the head page, so a tail page
	// must be resolved first.
	struct page *page = compound_head(virt_to_page(item));

	return PageSlab(page) ? memcg_cache_id(page->mem_cgroup) : -1;
}

static inline bool list_lru_memcg_aware(struct list_lru *lru)
{
	// Node 0 answers for the whole lru, because set-up gives group arrays to all nodes or fails.
	return lru->node && lru->node[0].memcg_lrus;
}

/* The list of id idx on node nlru: a group's, or the node's own for a negative id. */
static inline struct list_lru_one *list_lru_from_id(struct list_lru_node *nlru, int idx)
{
	// Call with nlru->lock held: a resize replaces the memcg_lrus array under that lock and then
	// frees the old one.
	if (!nlru->memcg_lrus || idx < 0)
		return &nlru->lru;
	return nlru->memcg_lrus->lru[idx];
}

/* Objects live on the node of the memory that holds them. */
static int object_nid(const void *item)
{
	if (!virt_addr_valid(item))
		return 0;
	return page_to_nid(virt_to_page(item));
}

bool list_lru_add(struct list_lru *lru, struct list_head *item)
{
	struct list_lru_node *nlru = &lru->node[object_nid(item)];
	bool added = false;

	SpinLock guard(nlru->lock);
	// An item linked to itself is on no list, so it must be initialised before its first add.
	// Adding it twice returns false and leaves the counts alone.
	if (list_empty(item)) {
		// The group id is looked up under the lock that the drain also takes. Looked up earlier,
		// it could go stale, and the item would land on a group's list already emptied into
		// another.
		struct list_lru_one *l = list_lru_from_id(nlru, memcg_id_of_object(item));

		list_add_tail(item, &l->list);
		l->nr_items++;
		nlru->nr_items++;
		added = true;
	}
	return added;
}
EXPORT_SYMBOL_GPL(list_lru_add);

bool list_lru_del(struct list_lru *lru, struct list_head *item)
{
	struct list_lru_node *nlru = &lru->node[object_nid(item)];
	bool removed = false;

	SpinLock guard(nlru->lock);
	if (!list_empty(item)) {
		struct list_lru_one *l = list_lru_from_id(nlru, memcg_id_of_object(item));

		// Linking the item back to itself is what lets a later add or delete see that it is off
		// the list.
		list_del_init(item);
		l->nr_items--;
		nlru->nr_items--;
		removed = true;
	}
	return removed;
}
EXPORT_SYMBOL_GPL(list_lru_del);

// For isolate callbacks, with the node lock held. Only the list's count drops here; the walker
// lowers the node's total when the callback returns LRU_REMOVED or LRU_REMOVED_RETRY, so any other
// answer after this call would leave that total too high.
void list_lru_isolate(struct list_lru_one *list, struct list_head *item)
{
	list_del_init(item);
	list->nr_items--;
}
EXPORT_SYMBOL_GPL(list_lru_isolate);

// Like list_lru_isolate(), but the item goes onto the caller's own list. While there it does not
// look empty, so list_lru_del() would take it for a member and lower the counts again.
void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item,
			   struct list_head *head)
{
	list_move(item, head);
	list->nr_items--;
}
EXPORT_SYMBOL_GPL(list_lru_isolate_move);

static unsigned long __list_lru_count_one(struct list_lru *lru, int nid, int memcg_idx)
{
	struct list_lru_node *nlru = &lru->node[nid];
	long count;

	{
		SpinLock guard(nlru->lock);
		count = list_lru_from_id(nlru, memcg_idx)->nr_items;
	}
	/*
	 * A deletion that came after a group's index went to its parent but
	 * before the splice of its lists lowered the parent's count for an
	 * item still on the group's list: until the splice the parent's list
	 * may read below zero, which is no objects.
	 */
	return count > 0 ? (unsigned long)count : 0;
}

unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg)
{
	return __list_lru_count_one(lru, nid, memcg_cache_id(memcg));
}
EXPORT_SYMBOL_GPL(list_lru_count_one);

unsigned long list_lru_count_node(struct list_lru *lru, int nid)
{
	// Read without the lock, so the number may be out of date at once. It covers the node's own
	// list and all its group lists.
	return READ_ONCE(lru->node[nid].nr_items);
}
EXPORT_SYMBOL_GPL(list_lru_count_node);

unsigned long list_lru_count(struct list_lru *lru)
{
	unsigned long count = 0;
	int nid;

	for_each_node_state(nid, N_NORMAL_MEMORY)
		count += list_lru_count_node(lru, nid);
	return count;
}
EXPORT_SYMBOL_GPL(list_lru_count);

static unsigned long __list_lru_walk_one(struct list_lru *lru, int nid, int memcg_idx,
					 list_lru_walk_cb isolate, void *cb_arg,
					 unsigned long *nr_to_walk)
{
	struct list_lru_node *nlru = &lru->node[nid];
	struct list_head *item, *n;
	unsigned long isolated = 0;

	spin_lock(&nlru->lock);
	struct list_lru_one *l = list_lru_from_id(nlru, memcg_idx);
restart:
	list_for_each_safe(item, n, &l->list) {
		/* Retries use up the budget too, so a callback that keeps retrying cannot loop forever. */
		if (!*nr_to_walk)
			break;
		// Charged before the callback runs. With a budget of 3 and items A and B, A answering
		// LRU_RETRY once gives the calls A, A, B and leaves nothing.
		--*nr_to_walk;

		enum lru_status ret = isolate(item, l, &nlru->lock, cb_arg);

		switch (ret) {
		// The callback may have dropped the lock, so the saved next item may be gone and the walk
		// starts again from the head. The lock must be held again on return.
		case LRU_REMOVED_RETRY:
			BUG_ON(!spin_is_locked(&nlru->lock));
			isolated++;
			nlru->nr_items--;
			goto restart;
		case LRU_REMOVED:
			isolated++;
			nlru->nr_items--;
			break;
		case LRU_ROTATE:
			// A rotated item can come round again in the same walk: if A and B both rotate, the
			// calls go A, B, A, B until the budget ends.
			list_move_tail(item, &l->list);
			break;
		case LRU_SKIP:
			break;
		case LRU_RETRY:
			BUG_ON(!spin_is_locked(&nlru->lock));
			goto restart;
		default:
			BUG();
		}
	}
	spin_unlock(&nlru->lock);
	return isolated;
}

unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk)
{
	return __list_lru_walk_one(lru, nid, memcg_cache_id(memcg), isolate, cb_arg, nr_to_walk);
}
EXPORT_SYMBOL_GPL(list_lru_walk_one);

unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate,
				 void *cb_arg, unsigned long *nr_to_walk)
{
	unsigned long isolated = __list_lru_walk_one(lru, nid, -1, isolate, cb_arg, nr_to_walk);

	if (*nr_to_walk > 0 && list_lru_memcg_aware(lru)) {
		for (int idx = 0; idx < memcg_nr_cache_ids; idx++) {
			isolated += __list_lru_walk_one(lru, nid, idx, isolate, cb_arg, nr_to_walk);
			if (!*nr_to_walk)
				break;
		}
	}
	return isolated;
}
EXPORT_SYMBOL_GPL(list_lru_walk_node);

unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
			    unsigned long nr_to_walk)
{
	unsigned long isolated = 0;
	int nid;

	// All nodes draw on one budget. From 100, a first node that uses 60 leaves 40 for the next.
	for_each_node_state(nid, N_NORMAL_MEMORY) {
		isolated += list_lru_walk_node(lru, nid, isolate, cb_arg, &nr_to_walk);
		if (!nr_to_walk)
			break;
	}
	return isolated;
}
EXPORT_SYMBOL_GPL(list_lru_walk);

/*
 * Per-group lists.
 */

static void init_one_lru(struct list_lru_one *l)
{
	INIT_LIST_HEAD(&l->list);
	l->nr_items = 0;
}

static void __memcg_destroy_list_lru_node(struct list_lru_memcg *memcg_lrus, int begin, int end)
{
	for (int i = begin; i < end; i++)
		kfree(memcg_lrus->lru[i]);
}

static int __memcg_init_list_lru_node(struct list_lru_memcg *memcg_lrus, int begin, int end)
{
	for (int i = begin; i < end; i++) {
		struct list_lru_one *l =
			static_cast<struct list_lru_one *>(kmalloc(sizeof(*l), GFP_KERNEL));

		if (!l) {
			// Frees just the entries made by this call, begin to i - 1, so the caller has only the
			// array itself left to free.
			__memcg_destroy_list_lru_node(memcg_lrus, begin, i);
			return -ENOMEM;
		}
		init_one_lru(l);
		memcg_lrus->lru[i] = l;
	}
	return 0;
}

// The entries come back unset; the caller must fill them before the array is used.
static struct list_lru_memcg *alloc_memcg_lrus(int size)
{
	struct list_lru_memcg *m = static_cast<struct list_lru_memcg *>(
		kmalloc(sizeof(*m) + (size_t)size * sizeof(m->lru[0]), GFP_KERNEL));

	if (m)
		m->nr = (unsigned int)size;
	return m;
}

static int memcg_init_list_lru_node(struct list_lru_node *nlru)
{
	int size = memcg_nr_cache_ids;

	nlru->memcg_lrus = alloc_memcg_lrus(size);
	if (!nlru->memcg_lrus)
		return -ENOMEM;
	if (__memcg_init_list_lru_node(nlru->memcg_lrus, 0, size)) {
		kfree(nlru->memcg_lrus);
		nlru->memcg_lrus = nullptr;
		return -ENOMEM;
	}
	return 0;
}

static void memcg_destroy_list_lru_node(struct list_lru_node *nlru)
{
	__memcg_destroy_list_lru_node(nlru->memcg_lrus, 0, memcg_nr_cache_ids);
	kfree(nlru->memcg_lrus);
	nlru->memcg_lrus = nullptr;
}

static int memcg_init_list_lru(struct list_lru *lru)
{
	int nid;

	for_each_node(nid) {
		if (memcg_init_list_lru_node(&lru->node[nid]))
			goto fail;
	}
	return 0;
fail:
	for (int i = nid - 1; i >= 0; i--) {
		// Node numbers can have gaps, and the zeroed entry of a skipped node has no array to free.
		if (lru->node[i].memcg_lrus)
			memcg_destroy_list_lru_node(&lru->node[i]);
	}
	return -ENOMEM;
}

// Growing from 4 to 8 ids allocates lists 4 to 7 and copies the pointers to lists 0 to 3. The
// lists themselves must not move, since their items link to the heads and a walker may keep its
// list pointer while its callback has the lock dropped.
static int memcg_update_list_lru_node(struct list_lru_node *nlru, int old_size, int new_size)
{
	struct list_lru_memcg *old = nlru->memcg_lrus;
	struct list_lru_memcg *n;

	BUG_ON(old_size > new_size);
	n = alloc_memcg_lrus(new_size);
	if (!n)
		return -ENOMEM;
	if (__memcg_init_list_lru_node(n, old_size, new_size)) {
		kfree(n);
		return -ENOMEM;
	}
	for (int i = 0; i < old_size; i++)
		n->lru[i] = old->lru[i];

	spin_lock(&nlru->lock);
	nlru->memcg_lrus = n;
	spin_unlock(&nlru->lock);
	// Users fetch the array under the lock, so none can still hold the old one after the swap.
	kfree(old);
	return 0;
}

static void memcg_cancel_update_list_lru_node(struct list_lru_node *nlru, int old_size,
					      int new_size)
{
	// Only the added lists go. The longer array stays in place, its first old_size entries still
	// valid.
	__memcg_destroy_list_lru_node(nlru->memcg_lrus, old_size, new_size);
}

static int memcg_update_list_lru(struct list_lru *lru, int old_size, int new_size)
{
	int nid;

	if (!list_lru_memcg_aware(lru))
		return 0;
	for_each_node(nid) {
		if (memcg_update_list_lru_node(&lru->node[nid], old_size, new_size))
			goto fail;
	}
	return 0;
fail:
	for (int i = nid - 1; i >= 0; i--)
		memcg_cancel_update_list_lru_node(&lru->node[i], old_size, new_size);
	return -ENOMEM;
}

static void memcg_cancel_update_list_lru(struct list_lru *lru, int old_size, int new_size)
{
	int nid;

	if (!list_lru_memcg_aware(lru))
		return;
	for_each_node(nid)
		memcg_cancel_update_list_lru_node(&lru->node[nid], old_size, new_size);
}

int memcg_update_all_list_lrus(int new_size)
{
	int ret = 0;
	struct list_lru *lru;
	int old_size = memcg_nr_cache_ids;

	mutex_lock(&list_lrus_mutex);
	list_for_each_entry(lru, &list_lrus, list) {
		ret = memcg_update_list_lru(lru, old_size, new_size);
		if (ret)
			goto fail;
	}
out:
	mutex_unlock(&list_lrus_mutex);
	return ret;
fail:
	/* Undo the lists done before the one that failed, last first. */
	for (struct list_head *p = lru->list.prev; p != &list_lrus; p = p->prev)
		memcg_cancel_update_list_lru(list_entry(p, struct list_lru, list), old_size, new_size);
	goto out;
}

static void memcg_drain_list_lru_node(struct list_lru_node *nlru, int src_idx, int dst_idx)
{
	SpinLock guard(nlru->lock);
	struct list_lru_one *src = list_lru_from_id(nlru, src_idx);
	struct list_lru_one *dst = list_lru_from_id(nlru, dst_idx);

	// The moved objects go in front of the destination's own, so they are walked first. The node's
	// total stays as it is, because no object leaves the node.
	list_splice_init(&src->list, &dst->list);
	dst->nr_items += src->nr_items;
	src->nr_items = 0;
}

void memcg_drain_all_list_lrus(int src_idx, int dst_idx)
{
	struct list_lru *lru;
	int nid;

	MutexGuard guard(list_lrus_mutex);
	list_for_each_entry(lru, &list_lrus, list) {
		if (!list_lru_memcg_aware(lru))
			continue;
		for_each_node(nid)
			memcg_drain_list_lru_node(&lru->node[nid], src_idx, dst_idx);
	}
}

/*
 * Set-up and tear-down.
 */

int __list_lru_init(struct list_lru *lru, bool memcg_aware, void *key)
{
	int nid;
	int err = 0;

	(void)key;
	// Held until the lru is on list_lrus. If the number of ids grew between sizing the arrays and
	// joining the list, the resize would miss this lru and its arrays would be too short.
	memcg_get_cache_ids();
	lru->node = static_cast<struct list_lru_node *>(
		kcalloc((size_t)nr_node_ids, sizeof(*lru->node), GFP_KERNEL));
	if (!lru->node) {
		err = -ENOMEM;
		goto out;
	}
	for_each_node(nid) {
		spin_lock_init(&lru->node[nid].lock);
		init_one_lru(&lru->node[nid].lru);
	}
	if (memcg_aware && memcg_init_list_lru(lru)) {
		kfree(lru->node);
		// A null node makes list_lru_destroy() return at once after a failed set-up.
		lru->node = nullptr;
		err = -ENOMEM;
		goto out;
	}
	mutex_lock(&list_lrus_mutex);
	list_add(&lru->list, &list_lrus);
	mutex_unlock(&list_lrus_mutex);
out:
	memcg_put_cache_ids();
	return err;
}
EXPORT_SYMBOL_GPL(__list_lru_init);

void list_lru_destroy(struct list_lru *lru)
{
	int nid;

	if (!lru->node)
		return;
	memcg_get_cache_ids();
	mutex_lock(&list_lrus_mutex);
	// Off the global list before anything is freed, so that a resize or drain cannot reach freed
	// nodes. Objects still on the lists are not unlinked here, so the caller must empty them
	// first.
	list_del(&lru->list);
	mutex_unlock(&list_lrus_mutex);
	if (list_lru_memcg_aware(lru)) {
		for_each_node(nid)
			memcg_destroy_list_lru_node(&lru->node[nid]);
	}
	kfree(lru->node);
	lru->node = nullptr;
	memcg_put_cache_ids();
}
EXPORT_SYMBOL_GPL(list_lru_destroy);
