/*
 * Priority-sorted lists.
 *
 * node_list holds every node in priority order (lower prio first, equal
 * priorities in insertion order). prio_list links only the first node of
 * each distinct priority, so insertion walks the distinct priorities rather
 * than every node. A node on no list has both lists self-linked.
 */
#pragma once
#include <varno/list.h>

struct plist_head {
	struct list_head node_list;
};

struct plist_node {
	int prio;
	struct list_head prio_list;
	struct list_head node_list;
};

#define PLIST_HEAD_INIT(head) { LIST_HEAD_INIT((head).node_list) }
#define PLIST_HEAD(head) struct plist_head head = PLIST_HEAD_INIT(head)
#define PLIST_NODE_INIT(node, __prio) \
	{ (__prio), LIST_HEAD_INIT((node).prio_list), LIST_HEAD_INIT((node).node_list) }

#ifdef __cplusplus
extern "C" {
#endif
void plist_add(struct plist_node *node, struct plist_head *head);
void plist_del(struct plist_node *node, struct plist_head *head);
void plist_requeue(struct plist_node *node, struct plist_head *head);
#ifdef __cplusplus
}
#endif

static inline void plist_head_init(struct plist_head *head) { INIT_LIST_HEAD(&head->node_list); }

static inline void plist_node_init(struct plist_node *node, int prio)
{
	node->prio = prio;
	INIT_LIST_HEAD(&node->prio_list);
	INIT_LIST_HEAD(&node->node_list);
}

static inline bool plist_head_empty(const struct plist_head *head) { return list_empty(&head->node_list); }
static inline bool plist_node_empty(const struct plist_node *node) { return list_empty(&node->node_list); }

#define plist_first_entry(head, type, member) \
	container_of(plist_first(head), type, member)

static inline struct plist_node *plist_first(const struct plist_head *head)
{
	return list_entry(head->node_list.next, struct plist_node, node_list);
}

static inline struct plist_node *plist_last(const struct plist_head *head)
{
	return list_entry(head->node_list.prev, struct plist_node, node_list);
}

#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_list, node_list)
#define plist_for_each_entry(pos, head, mem) list_for_each_entry(pos, &(head)->node_list, mem.node_list)
#define plist_for_each_entry_continue(pos, head, m) list_for_each_entry_continue(pos, &(head)->node_list, m.node_list)
#define plist_for_each_entry_safe(pos, n, head, m) list_for_each_entry_safe(pos, n, &(head)->node_list, m.node_list)
