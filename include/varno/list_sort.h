/* Stable merge sort of a list_head list, without allocation. */
#pragma once
#include <varno/list.h>

#ifdef __cplusplus
extern "C" {
#endif
void list_sort(void *priv, struct list_head *head,
	       int (*cmp)(void *priv, struct list_head *a, struct list_head *b));
/* The one-time note of a list longer than the run table sorts evenly. */
void list_sort_too_long(void);
#ifdef __cplusplus
}

/*
 * list_sort()'s body for a comparison known where it is called, so that a
 * caller that sorts on every pass of its path has the comparison in line:
 * cmp(a, b) > 0 when a goes after b. list_sort() is this body with its
 * comparison function.
 *
 * Sorted runs of 2^k nodes wait in slot k of a small table on the stack;
 * each new node is carried upward, merging with every occupied slot it
 * passes, like a binary counter. No allocation, O(n log n) comparisons.
 * While merging, the lists are null-terminated chains through next only;
 * the prev links are rebuilt in the last merge.
 */
namespace list_sort_impl {

/* Enough for 2^20 nodes per slot; longer lists still sort, less evenly. */
constexpr int MAX_LIST_LENGTH_BITS = 20;

/* Merge two chains; on equal keys a's node goes first, keeping stability. */
template <typename Cmp>
__always_inline struct list_head *merge(Cmp &cmp, struct list_head *a, struct list_head *b)
{
	struct list_head head, *tail = &head;

	while (a && b) {
		if (cmp(a, b) > 0) {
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
template <typename Cmp>
__always_inline void merge_and_restore_back_links(Cmp &cmp, struct list_head *head, struct list_head *a,
						  struct list_head *b)
{
	struct list_head *tail = head;
	u8 count = 0;

	while (a && b) {
		if (cmp(a, b) > 0) {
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
		if (__builtin_expect(!++count, 0))
			cmp(tail->next, tail->next);
		tail->next->prev = tail;
		tail = tail->next;
	} while (tail->next);

	tail->next = head;
	head->prev = tail;
}

} // namespace list_sort_impl

template <typename Cmp>
__always_inline void list_sort_inline(struct list_head *head, Cmp cmp)
{
	using namespace list_sort_impl;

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
			cur = merge(cmp, part[lev], cur);
			part[lev] = nullptr;
		}
		if (lev > max_lev) {
			if (__builtin_expect(lev >= MAX_LIST_LENGTH_BITS, 0)) {
				list_sort_too_long();
				lev--;
			}
			max_lev = lev;
		}
		part[lev] = cur;
	}

	for (lev = 0; lev < max_lev; lev++)
		if (part[lev])
			list = merge(cmp, part[lev], list);

	merge_and_restore_back_links(cmp, head, part[max_lev], list);
}
#endif
