/*
 * Lock-less singly linked lists, for handing work between contexts.
 *
 * Any number of contexts (interrupt and NMI included) may add at once.
 * llist_del_first() callers must be serialised among themselves: a node
 * popped and pushed back between another popper's read and its swap would
 * go unnoticed. Taking the whole list with llist_del_all() needs no lock.
 * Nodes are pushed at the front, so a list reads newest first;
 * llist_reverse_order() turns a detached chain into arrival order.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/kernel.h>

struct llist_node {
	struct llist_node *next;
};

struct llist_head {
	struct llist_node *first;
};

#define LLIST_HEAD_INIT(name) { nullptr }
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

#ifdef __cplusplus
extern "C" {
#endif
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
		     struct llist_head *head);
struct llist_node *llist_del_first(struct llist_head *head);
struct llist_node *llist_reverse_order(struct llist_node *head);
#ifdef __cplusplus
}
#endif

static inline void init_llist_head(struct llist_head *list) { list->first = nullptr; }

static inline bool llist_empty(const struct llist_head *head)
{
	return __atomic_load_n(&head->first, __ATOMIC_RELAXED) == nullptr;
}

/* True when the list was empty before. */
static inline bool llist_add(struct llist_node *node, struct llist_head *head)
{
	return llist_add_batch(node, node, head);
}

static inline struct llist_node *llist_del_all(struct llist_head *head)
{
	return __atomic_exchange_n(&head->first, nullptr, __ATOMIC_ACQ_REL);
}

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define llist_for_each(pos, node) for ((pos) = (node); (pos); (pos) = (pos)->next)
