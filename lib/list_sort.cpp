/*
 * Stable bottom-up merge sort of a list_head list.
 *
 * Sorted runs of 2^k nodes wait in slot k of a small table on the stack;
 * each new node is carried upward, merging with every occupied slot it
 * passes, like a binary counter. No allocation, O(n log n) comparisons.
 * While merging, the lists are null-terminated chains through next only;
 * the prev links are rebuilt in the last merge.
 */
#include <varno/list_sort.h>
#include <varno/printk.h>
#include <varno/export.h>

/* Enough for 2^20 nodes per slot; longer lists still sort, less evenly. */
#define MAX_LIST_LENGTH_BITS 20

typedef int (*list_cmp_func_t)(void *priv, struct list_head *a, struct list_head *b);

/* Merge two chains; on equal keys a's node goes first, keeping stability. */
static struct list_head *merge(void *priv, list_cmp_func_t cmp, struct list_head *a,
			       struct list_head *b)
{
	struct list_head head, *tail = &head;

	while (a && b) {
		if (cmp(priv, a, b) > 0) {
			tail->next = b;
			b = b->next;
		} else {
			tail->next = a;
			a = a->next;
		}
		tail = tail->next;
	}
	tail->next = a ? a : b;
	return head.next;
}

/* The last merge: also rebuild prev and close the circle through head. */
static void merge_and_restore_back_links(void *priv, list_cmp_func_t cmp,
					 struct list_head *head, struct list_head *a,
					 struct list_head *b)
{
	struct list_head *tail = head;
	u8 count = 0;

	while (a && b) {
		if (cmp(priv, a, b) > 0) {
			tail->next = b;
			b->prev = tail;
			b = b->next;
		} else {
			tail->next = a;
			a->prev = tail;
			a = a->next;
		}
		tail = tail->next;
	}
	tail->next = a ? a : b;

	do {
		/*
		 * A long already-sorted tail costs no comparison; calling the
		 * comparison now and then anyway gives a routine that yields
		 * the processor the chance to do so.
		 */
		if (unlikely(!++count))
			cmp(priv, tail->next, tail->next);
		tail->next->prev = tail;
		tail = tail->next;
	} while (tail->next);

	tail->next = head;
	head->prev = tail;
}

extern "C" void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp)
{
	/* No entry or one: the list is sorted already, and the run table need not be cleared. */
	if (head->next == head->prev)
		return;

	struct list_head *part[MAX_LIST_LENGTH_BITS + 1] = {};
	int lev, max_lev = 0;
	struct list_head *list;

	head->prev->next = nullptr;
	list = head->next;

	while (list) {
		struct list_head *cur = list;

		list = list->next;
		cur->next = nullptr;

		for (lev = 0; part[lev]; lev++) {
			cur = merge(priv, cmp, part[lev], cur);
			part[lev] = nullptr;
		}
		if (lev > max_lev) {
			if (unlikely(lev >= MAX_LIST_LENGTH_BITS)) {
				static bool warned;

				if (!warned) {
					warned = true;
					printk(KERN_DEBUG "list too long for efficiency\n");
				}
				lev--;
			}
			max_lev = lev;
		}
		part[lev] = cur;
	}

	for (lev = 0; lev < max_lev; lev++)
		if (part[lev])
			list = merge(priv, cmp, part[lev], list);

	merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}
EXPORT_SYMBOL(list_sort);
