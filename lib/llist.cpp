/* Lock-less list operations that need a compare-and-swap loop. */
#include <varno/llist.h>
#include <varno/export.h>
#include <varno/atomic.h>

extern "C" bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
				struct llist_head *head)
{
	struct llist_node *first = AtomicRef(head->first).load(MemoryOrder::Relaxed);

	do {
		new_last->next = first;
		/* Release: a consumer that sees new_first sees the chain behind it. */
	} while (!AtomicRef(head->first).compare_exchange(first, new_first,
							  MemoryOrder::Release, MemoryOrder::Relaxed));
	return !first;
}
EXPORT_SYMBOL(llist_add_batch);

extern "C" struct llist_node *llist_del_first(struct llist_head *head)
{
	struct llist_node *entry = AtomicRef(head->first).load(MemoryOrder::Acquire);

	for (;;) {
		if (!entry)
			return nullptr;
		struct llist_node *next = READ_ONCE(entry->next);
		if (AtomicRef(head->first).compare_exchange(entry, next,
							    MemoryOrder::Acquire, MemoryOrder::Acquire))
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
