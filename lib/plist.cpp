/*
 * Priority-sorted lists.
 *
 * Insertion walks only the representatives of the distinct priorities on
 * prio_list, so it costs the number of distinct priorities rather than the
 * number of nodes; the scheduler's push lists and the futex wait queues
 * keep many waiters on a few priorities.
 *
 * The checking list primitives do every link change here, so a corrupted
 * list is reported where it happens.
 */
#include <varno/plist.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/export.h>

static struct plist_node *prio_entry(struct list_head *p)
{
	return list_entry(p, struct plist_node, prio_list);
}

static struct plist_node *node_entry(struct list_head *p)
{
	return list_entry(p, struct plist_node, node_list);
}

extern "C" void plist_del(struct plist_node *node, struct plist_head *head)
{
	if (!list_empty(&node->prio_list)) {
		if (node->node_list.next != &head->node_list) {
			struct plist_node *next = node_entry(node->node_list.next);

			/* The next node of the same priority takes over. */
			if (list_empty(&next->prio_list))
				list_add(&next->prio_list, &node->prio_list);
		}
		list_del_init(&node->prio_list);
	}
	list_del_init(&node->node_list);
}

extern "C" void plist_requeue(struct plist_node *node, struct plist_head *head)
{
	struct plist_node *iter;
	struct list_head *node_next = &head->node_list;

	BUG_ON(plist_head_empty(head));
	BUG_ON(plist_node_empty(node));

	if (node == plist_last(head))
		return;
	iter = node_entry(node->node_list.next);
	if (node->prio != iter->prio)
		return;

	plist_del(node, head);

	list_for_each_entry_continue(iter, &head->node_list, node_list) {
		if (node->prio != iter->prio) {
			node_next = &iter->node_list;
			break;
		}
	}
	list_add_tail(&node->node_list, node_next);
}

/*
 * A node that is still linked somewhere is reported, and then inserted
 * anyway: the report names this file and line, which is what points at the
 * caller that forgot a plist_del().
 *
 * The new node goes in front of the first representative of a higher
 * priority, i.e. behind every node of its own priority.
 */
extern "C" void plist_add(struct plist_node *node, struct plist_head *head)
{
	struct plist_node *first, *iter, *prev = nullptr;
	struct list_head *node_next = &head->node_list;

	if (!list_empty(&node->node_list)) warn_slowpath_null(__FILE__, __LINE__);
	if (!list_empty(&node->prio_list)) warn_slowpath_null(__FILE__, __LINE__);

	if (plist_head_empty(head))
		goto ins_node;

	first = iter = plist_first(head);
	do {
		if (node->prio < iter->prio) {
			node_next = &iter->node_list;
			break;
		}
		prev = iter;
		iter = prio_entry(iter->prio_list.next);
	} while (iter != first);

	if (!prev || prev->prio != node->prio)
		list_add_tail(&node->prio_list, &iter->prio_list);
ins_node:
	list_add_tail(&node->node_list, node_next);
}
