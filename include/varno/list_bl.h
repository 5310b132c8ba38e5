/*
 * Hash lists whose head doubles as a bit lock: bit 0 of the first pointer is
 * set while the bucket is locked.
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock_types_raw.h>

struct hlist_bl_node {
	struct hlist_bl_node *next, **pprev;
};

/*
 * Bucket lock: the raw lock does the excluding; bit 0 of first mirrors it so
 * that lock-free readers that load first mask it off.
 */
struct hlist_bl_head {
	struct hlist_bl_node *first;
	raw_spinlock_t lock;
};

/* Operations on the lists, for the dentry cache's hash tables and super blocks' anonymous roots. */
#include <varno/spinlock.h>
#include <varno/compiler.h>

#define LIST_BL_LOCKMASK 1UL

static inline void INIT_HLIST_BL_HEAD(struct hlist_bl_head *h)
{
	h->first = nullptr;
	raw_spin_lock_init(&h->lock);
}

static inline void INIT_HLIST_BL_NODE(struct hlist_bl_node *n)
{
	n->next = nullptr;
	n->pprev = nullptr;
}

static inline bool hlist_bl_unhashed(const struct hlist_bl_node *n)
{
	return !n->pprev;
}

static inline struct hlist_bl_node *hlist_bl_first(struct hlist_bl_head *h)
{
	return (struct hlist_bl_node *)((unsigned long)READ_ONCE(h->first) & ~LIST_BL_LOCKMASK);
}

/* The same, for lock-free readers: the pointer is published after the node's links. */
static inline struct hlist_bl_node *hlist_bl_first_rcu(struct hlist_bl_head *h)
{
	struct hlist_bl_node *first = __atomic_load_n(&h->first, __ATOMIC_ACQUIRE);

	return (struct hlist_bl_node *)((unsigned long)first & ~LIST_BL_LOCKMASK);
}

static inline void hlist_bl_lock(struct hlist_bl_head *h)
{
	raw_spin_lock(&h->lock);
	WRITE_ONCE(h->first, (struct hlist_bl_node *)((unsigned long)h->first | LIST_BL_LOCKMASK));
}

static inline void hlist_bl_unlock(struct hlist_bl_head *h)
{
	__atomic_store_n(&h->first,
			 (struct hlist_bl_node *)((unsigned long)h->first & ~LIST_BL_LOCKMASK),
			 __ATOMIC_RELEASE);
	raw_spin_unlock(&h->lock);
}

static inline bool hlist_bl_is_locked(struct hlist_bl_head *h)
{
	return (unsigned long)READ_ONCE(h->first) & LIST_BL_LOCKMASK;
}

/* Adds n at the head, published to lock-free readers last; the bucket is locked. */
static inline void hlist_bl_add_head_rcu(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
	struct hlist_bl_node *first = hlist_bl_first(h);

	n->next = first;
	if (first)
		first->pprev = &n->next;
	n->pprev = &h->first;
	__atomic_store_n(&h->first,
			 (struct hlist_bl_node *)((unsigned long)n |
						  ((unsigned long)h->first & LIST_BL_LOCKMASK)),
			 __ATOMIC_RELEASE);
}

/*
 * Unlinks n and marks it unhashed; its next pointer is left for lock-free
 * readers that stand on it. The bucket is locked.
 */
static inline void hlist_bl_del_rcu_init(struct hlist_bl_node *n)
{
	struct hlist_bl_node *next = n->next;
	struct hlist_bl_node **pprev = n->pprev;

	if (!pprev)
		return;
	WRITE_ONCE(*pprev, (struct hlist_bl_node *)((unsigned long)next |
						    ((unsigned long)*pprev & LIST_BL_LOCKMASK)));
	if (next)
		next->pprev = pprev;
	n->pprev = nullptr;
}

#define hlist_bl_for_each_rcu(pos, head) \
	for (pos = hlist_bl_first_rcu(head); pos; pos = READ_ONCE(pos->next))
