/*
 * Lists whose end is a "nulls" marker (an odd value naming the list) instead
 * of null, so a lock-free reader that followed a moved entry can tell it
 * ended on another list.
 */
#pragma once

struct hlist_nulls_node {
	struct hlist_nulls_node *next, **pprev;
};

struct hlist_nulls_head {
	struct hlist_nulls_node *first;
};

#define NULLS_MARKER(value) (1UL | (((long)(value)) << 1))

static inline void INIT_HLIST_NULLS_HEAD(struct hlist_nulls_head *h, unsigned long nulls)
{
	h->first = (struct hlist_nulls_node *)NULLS_MARKER(nulls);
}

static inline bool is_a_nulls(const struct hlist_nulls_node *ptr)
{
	return ((unsigned long)ptr & 1) != 0;
}

static inline unsigned long get_nulls_value(const struct hlist_nulls_node *ptr)
{
	return ((unsigned long)ptr) >> 1;
}

static inline bool hlist_nulls_unhashed(const struct hlist_nulls_node *h)
{
	return !h->pprev;
}

/* Writers hold the chain's lock; readers walk under RCU. */
static inline void hlist_nulls_add_head_rcu(struct hlist_nulls_node *n, struct hlist_nulls_head *h)
{
	struct hlist_nulls_node *first = h->first;

	n->next = first;
	n->pprev = &h->first;
	__atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
	if (!is_a_nulls(first))
		first->pprev = &n->next;
}

static inline void hlist_nulls_del_init_rcu(struct hlist_nulls_node *n)
{
	if (hlist_nulls_unhashed(n))
		return;
	struct hlist_nulls_node *next = n->next;
	struct hlist_nulls_node **pprev = n->pprev;

	__atomic_store_n(pprev, next, __ATOMIC_RELEASE);
	if (!is_a_nulls(next))
		next->pprev = pprev;
	/* The entry's own link stays for readers still on it. */
	n->pprev = nullptr;
}

#define hlist_nulls_first_rcu(head) (__atomic_load_n(&(head)->first, __ATOMIC_ACQUIRE))
#define hlist_nulls_next_rcu(node) (__atomic_load_n(&(node)->next, __ATOMIC_ACQUIRE))
