/* Lock-less list operations that need a compare-and-swap loop. */
#include <varno/llist.h>
#include <varno/export.h>

extern "C" bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
				struct llist_head *head)
{
	struct llist_node *first = __atomic_load_n(&head->first, __ATOMIC_RELAXED);

	do {
		new_last->next = first;
		/* Release: a consumer that sees new_first sees the chain behind it. */
	} while (!__atomic_compare_exchange_n(&head->first, &first, new_first, false,
					      __ATOMIC_RELEASE, __ATOMIC_RELAXED));
	return !first;
}
EXPORT_SYMBOL(llist_add_batch);

extern "C" struct llist_node *llist_del_first(struct llist_head *head)
{
	struct llist_node *entry = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE);

	for (;;) {
		if (!entry)
			return nullptr;
		struct llist_node *next = READ_ONCE(entry->next);
		if (__atomic_compare_exchange_n(&head->first, &entry, next, false,
						__ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE))
			return entry;
	}
}
EXPORT_SYMBOL(llist_del_first);

extern "C" struct llist_node *llist_reverse_order(struct llist_node *head)
{
	struct llist_node *new_head = nullptr;

	while (head) {
		struct llist_node *tmp = head;

		head = head->next;
		tmp->next = new_head;
		new_head = tmp;
	}
	return new_head;
}
EXPORT_SYMBOL(llist_reverse_order);
