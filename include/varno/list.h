/*
 * Doubly linked circular lists threaded through the objects themselves.
 *
 * An empty list is a head whose links point to itself. The three operations
 * that rewrite a neighbour's links (insertion, RCU insertion, deletion) are
 * out of line and check those links first, so corruption and double
 * insertion or deletion are reported where they happen (insertion and
 * deletion also have inline forms with the same checks, for the hottest
 * paths); everything else here is inline and only touches links that those
 * checks have vouched for.
 *
 * C++ callers can use ListView<T, &T::member> to walk and fill a list with
 * typed objects instead of raw list_head pointers (see the end of the file).
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

/* Stored in a deleted entry's links: addresses that fault when followed. */
#define POISON_POINTER_DELTA 0xdead000000000000UL
#define LIST_POISON1 ((struct list_head *)(0x100 + POISON_POINTER_DELTA))
#define LIST_POISON2 ((struct list_head *)(0x200 + POISON_POINTER_DELTA))

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

#ifdef __cplusplus
extern "C" {
#endif
/* Checked, out of line: link new between two adjacent entries. */
void __list_add(struct list_head *new_, struct list_head *prev, struct list_head *next);
/* The warnings of an insertion whose checks failed (the list is left as it was). */
void __list_add_report(struct list_head *new_, struct list_head *prev, struct list_head *next);
/* As __list_add, publishing new to lock-free readers last. */
void __list_add_rcu(struct list_head *new_, struct list_head *prev, struct list_head *next);
/* Checked unlink; the entry's own links are left as they were. */
void __list_del_entry(struct list_head *entry);
/* Unlink and poison the entry's links. */
void list_del(struct list_head *entry);
#ifdef __cplusplus
}
#endif

/*
 * The checked insertion and deletion, inline for the hottest paths (the
 * page allocator's lists, the LRU add batch): the checks in one test, the
 * reports out of the way. __list_add is the insertion out of line; a
 * failed deletion check hands over to list_del, which reports.
 */
static __always_inline void __list_add_inline(struct list_head *new_, struct list_head *prev,
					      struct list_head *next)
{
	if (unlikely(next->prev != prev || prev->next != next || new_ == prev || new_ == next)) {
		__list_add_report(new_, prev, next);
		return;
	}
	next->prev = new_;
	new_->next = next;
	new_->prev = prev;
	WRITE_ONCE(prev->next, new_);
}

/* Link new between two adjacent entries of a list only its owner can reach yet (one being built): no checks. */
static __always_inline void __list_link(struct list_head *new_, struct list_head *prev, struct list_head *next)
{
	next->prev = new_;
	new_->next = next;
	new_->prev = prev;
	prev->next = new_;
}

/* The deletion checks in one test: the entry is not poisoned and its neighbours point back at it. */
static __always_inline bool list_del_entry_ok(const struct list_head *entry)
{
	const struct list_head *prev = entry->prev;
	const struct list_head *next = entry->next;

	return likely(next != LIST_POISON1 && prev != LIST_POISON2 && prev->next == entry &&
		      next->prev == entry);
}

/* __list_del_entry() with the checks inline; a failed check reports through it and changes nothing. */
static __always_inline void __list_del_entry_inline(struct list_head *entry)
{
	if (!list_del_entry_ok(entry)) {
		__list_del_entry(entry);
		return;
	}
	struct list_head *prev = entry->prev;
	struct list_head *next = entry->next;
	next->prev = prev;
	WRITE_ONCE(prev->next, next);
}

/* list_del() with the checks inline: poisoned even when the deletion was refused, as list_del() does. */
static __always_inline void list_del_inline(struct list_head *entry)
{
	__list_del_entry_inline(entry);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

static __always_inline void INIT_LIST_HEAD(struct list_head *list)
{
	WRITE_ONCE(list->next, list);
	list->prev = list;
}

/* Add after head (stack order). */
static inline void list_add(struct list_head *new_, struct list_head *head)
{
	__list_add(new_, head, head->next);
}

/* Add before head, i.e. at the tail (queue order). */
static inline void list_add_tail(struct list_head *new_, struct list_head *head)
{
	__list_add(new_, head->prev, head);
}

static inline void list_del_init(struct list_head *entry)
{
	__list_del_entry(entry);
	INIT_LIST_HEAD(entry);
}

/* list_del_init() with the checks inline; a failed check reports through __list_del_entry. */
static __always_inline void list_del_init_inline(struct list_head *entry)
{
	__list_del_entry_inline(entry);
	INIT_LIST_HEAD(entry);
}

/* Put new where old was; old's links are left stale. */
static inline void list_replace(struct list_head *old, struct list_head *new_)
{
	new_->next = old->next;
	new_->next->prev = new_;
	new_->prev = old->prev;
	new_->prev->next = new_;
}

static inline void list_replace_init(struct list_head *old, struct list_head *new_)
{
	list_replace(old, new_);
	INIT_LIST_HEAD(old);
}

static inline void list_move(struct list_head *list, struct list_head *head)
{
	__list_del_entry(list);
	list_add(list, head);
}

static inline void list_move_tail(struct list_head *list, struct list_head *head)
{
	__list_del_entry(list);
	list_add_tail(list, head);
}

static inline bool list_is_first(const struct list_head *list, const struct list_head *head)
{
	return list->prev == head;
}

static inline bool list_is_last(const struct list_head *list, const struct list_head *head)
{
	return list->next == head;
}

static inline bool list_empty(const struct list_head *head)
{
	return READ_ONCE(head->next) == head;
}

/*
 * Empty test that is safe against a concurrent list_del_init() of the only
 * entry on another processor (both links must agree).
 */
static inline bool list_empty_careful(const struct list_head *head)
{
	struct list_head *next = head->next;
	return next == head && next == head->prev;
}

static inline bool list_is_singular(const struct list_head *head)
{
	return !list_empty(head) && head->next == head->prev;
}

static inline void list_rotate_left(struct list_head *head)
{
	if (!list_empty(head))
		list_move_tail(head->next, head);
}

static inline void __list_splice(const struct list_head *list, struct list_head *prev,
				 struct list_head *next)
{
	struct list_head *first = list->next;
	struct list_head *last = list->prev;

	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

/* Join list in front of head's entries; list itself is left stale. */
static inline void list_splice(const struct list_head *list, struct list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head, head->next);
}

static inline void list_splice_tail(const struct list_head *list, struct list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head->prev, head);
}

static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}

static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}

/*
 * Move head's entries up to and including entry to list (which is
 * overwritten). entry must be on head's list, or be head itself (nothing moves).
 */
static inline void list_cut_position(struct list_head *list, struct list_head *head,
				     struct list_head *entry)
{
	if (list_empty(head))
		return;
	if (list_is_singular(head) && head->next != entry && head != entry)
		return;
	if (entry == head) {
		INIT_LIST_HEAD(list);
		return;
	}
	struct list_head *new_first = entry->next;
	list->next = head->next;
	list->next->prev = list;
	list->prev = entry;
	entry->next = list;
	head->next = new_first;
	new_first->prev = head;
}

namespace list_detail {
template <typename A, typename B> inline constexpr bool same = false;
template <typename A> inline constexpr bool same<A, A> = true;
template <typename T> struct unqual { using bare = T; };
template <typename T> struct unqual<const T> { using bare = T; };
template <typename T> struct unqual<volatile T> { using bare = T; };
template <typename T> struct unqual<const volatile T> { using bare = T; };
} // namespace list_detail

/* Type-checked: ptr must point to the member's own type. */
#define list_entry(ptr, type, member) ({                                       \
	static_assert(list_detail::same<                                       \
		typename list_detail::unqual<__typeof__(*(ptr))>::bare,        \
		typename list_detail::unqual<__typeof__(((type *)0)->member)>::bare>, \
		"list_entry: pointer does not match the member's type");      \
	((type *)((char *)(ptr) - __builtin_offsetof(type, member))); })
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) ({                         \
	struct list_head *__head = (ptr);                                      \
	struct list_head *__pos = READ_ONCE(__head->next);                     \
	__pos != __head ? list_entry(__pos, type, member) : (type *)nullptr; })
#define list_next_entry(pos, member) \
	list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) \
	list_entry((pos)->member.prev, __typeof__(*(pos)), member)

#define list_for_each(pos, head) \
	for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) \
	for (pos = (head)->prev; pos != (head); pos = pos->prev)
#define list_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

#define list_for_each_entry(pos, head, member)                                 \
	for (pos = list_first_entry(head, __typeof__(*pos), member);           \
	     &pos->member != (head);                                           \
	     pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                         \
	for (pos = list_last_entry(head, __typeof__(*pos), member);            \
	     &pos->member != (head);                                           \
	     pos = list_prev_entry(pos, member))
/* Resume after pos (pos itself is not visited again). */
#define list_for_each_entry_continue(pos, head, member)                        \
	for (pos = list_next_entry(pos, member);                               \
	     &pos->member != (head);                                           \
	     pos = list_next_entry(pos, member))
/* Back from before pos to the head (pos itself is not visited again). */
#define list_for_each_entry_continue_reverse(pos, head, member)                \
	for (pos = list_prev_entry(pos, member);                               \
	     &pos->member != (head);                                           \
	     pos = list_prev_entry(pos, member))
/* The current entry may be deleted inside the loop body. */
#define list_for_each_entry_safe(pos, n, head, member)                         \
	for (pos = list_first_entry(head, __typeof__(*pos), member),           \
	     n = list_next_entry(pos, member);                                 \
	     &pos->member != (head);                                           \
	     pos = n, n = list_next_entry(n, member))

/*
 * Hash-bucket lists: a one-pointer head, nodes linked forward with a back
 * pointer to whatever points at them, so deletion needs no head.
 */
#define HLIST_HEAD_INIT { nullptr }
#define HLIST_HEAD(name) struct hlist_head name = { nullptr }

static inline void INIT_HLIST_HEAD(struct hlist_head *h) { h->first = nullptr; }
static inline void INIT_HLIST_NODE(struct hlist_node *n)
{
	n->next = nullptr;
	n->pprev = nullptr;
}
static inline bool hlist_unhashed(const struct hlist_node *n) { return !n->pprev; }
static inline bool hlist_empty(const struct hlist_head *h) { return !READ_ONCE(h->first); }

static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	if (first)
		first->pprev = &n->next;
	WRITE_ONCE(h->first, n);
	n->pprev = &h->first;
}

static inline void __hlist_del(struct hlist_node *n)
{
	struct hlist_node *next = n->next;
	struct hlist_node **pprev = n->pprev;

	WRITE_ONCE(*pprev, next);
	if (next)
		next->pprev = pprev;
}

static inline void hlist_del(struct hlist_node *n)
{
	__hlist_del(n);
	n->next = (struct hlist_node *)LIST_POISON1;
	n->pprev = (struct hlist_node **)LIST_POISON2;
}

/* Safe on a node that is not on any list. */
static inline void hlist_del_init(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		INIT_HLIST_NODE(n);
	}
}

#define hlist_entry(ptr, type, member) list_entry(ptr, type, member)
#define hlist_entry_safe(ptr, type, member) ({                                 \
	__typeof__(ptr) ____ptr = (ptr);                                       \
	____ptr ? hlist_entry(____ptr, type, member) : (type *)nullptr; })
#define hlist_for_each_entry(pos, head, member)                                \
	for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); \
	     pos;                                                              \
	     pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define hlist_for_each_entry_safe(pos, n, head, member)                        \
	for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member);  \
	     pos && ({ n = pos->member.next; 1; });                            \
	     pos = hlist_entry_safe(n, __typeof__(*pos), member))

#ifdef __cplusplus
/*
 * Typed view of a list whose entries are T objects linked through the
 * list_head member Link:
 *
 *     struct item { int v; list_head node; };
 *     ListView<item, &item::node> items(head);
 *     items.push_back(a);
 *     for (item &it : items) ...
 *
 * The member pointer fixes the link at compile time, so an object can only
 * be linked or found through the member it was declared with. Iteration
 * fetches the next link before yielding an entry: the body may delete the
 * entry it is looking at (and only that one).
 */
template <typename T, list_head T::*Link>
class ListView {
public:
	explicit ListView(list_head &head) : head_(&head) {}

	static T *entry(list_head *node)
	{
		/* A data member pointer is the member's byte offset on this ABI. */
		static_assert(sizeof(Link) == sizeof(ptrdiff_t));
		ptrdiff_t off = __builtin_bit_cast(ptrdiff_t, Link);
		return reinterpret_cast<T *>(reinterpret_cast<char *>(node) - off);
	}
	static list_head *link(T &obj) { return &(obj.*Link); }

	bool empty() const { return list_empty(head_); }
	T *first() const { return empty() ? nullptr : entry(head_->next); }
	T *last() const { return empty() ? nullptr : entry(head_->prev); }
	T *next(T &obj) const
	{
		list_head *n = link(obj)->next;
		return n == head_ ? nullptr : entry(n);
	}

	void push_front(T &obj) { list_add(link(obj), head_); }
	void push_back(T &obj) { list_add_tail(link(obj), head_); }
	static void erase(T &obj) { list_del(link(obj)); }
	static void erase_init(T &obj) { list_del_init(link(obj)); }

	class iterator {
	public:
		explicit iterator(list_head *pos) : pos_(pos), next_(pos->next) {}
		T &operator*() const { return *entry(pos_); }
		T *operator->() const { return entry(pos_); }
		iterator &operator++()
		{
			pos_ = next_;
			next_ = pos_->next;
			return *this;
		}
		bool operator==(const iterator &o) const { return pos_ == o.pos_; }
		bool operator!=(const iterator &o) const { return pos_ != o.pos_; }
	private:
		list_head *pos_;
		list_head *next_;
	};
	iterator begin() const { return iterator(head_->next); }
	iterator end() const { return iterator(head_); }

private:
	list_head *head_;
};
#endif
