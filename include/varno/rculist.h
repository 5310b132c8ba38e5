/*
 * Lists whose readers walk under rcu_read_lock() while writers change them
 * under their own lock. An entry is published only once it is fully linked;
 * a removed entry keeps its forward link so a reader standing on it can
 * still walk on.
 */
#pragma once
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/rcupdate.h>

/* Link new_ between prev and next: fully linked before readers can reach it. */
static inline void __list_link_rcu(struct list_head *new_, struct list_head *prev,
				   struct list_head *next)
{
	new_->next = next;
	new_->prev = prev;
	rcu_assign_pointer(prev->next, new_);
	next->prev = new_;
}

static inline void list_add_tail_rcu(struct list_head *new_, struct list_head *head)
{
	__list_link_rcu(new_, head->prev, head);
}

static inline void list_add_rcu(struct list_head *new_, struct list_head *head)
{
	__list_link_rcu(new_, head, head->next);
}

static inline void list_del_rcu(struct list_head *entry)
{
	entry->next->prev = entry->prev;
	WRITE_ONCE(entry->prev->next, entry->next);
	entry->prev = LIST_POISON2;
}

#define list_entry_rcu(ptr, type, member) container_of(READ_ONCE(ptr), type, member)

#define list_for_each_entry_rcu(pos, head, member)                              \
	for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member);      \
	     &pos->member != (head);                                            \
	     pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))

/* Hash lists read under RCU: the same rules for singly headed chains. */
#define hlist_first_rcu(head) (*((struct hlist_node **)(&(head)->first)))
#define hlist_next_rcu(node)  (*((struct hlist_node **)(&(node)->next)))

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;

	n->next = first;
	n->pprev = &h->first;
	rcu_assign_pointer(hlist_first_rcu(h), n);
	if (first)
		first->pprev = &n->next;
}

/* At the end of the chain: a walk of the list (the caller holds its lock) finds the last node. */
static inline void hlist_add_tail_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *i, *last = nullptr;

	for (i = h->first; i; i = i->next)
		last = i;
	if (last) {
		n->next = last->next;
		n->pprev = &last->next;
		rcu_assign_pointer(hlist_next_rcu(last), n);
	} else {
		hlist_add_head_rcu(n, h);
	}
}

static inline void hlist_del_rcu(struct hlist_node *n)
{
	__hlist_del(n);
	n->pprev = (struct hlist_node **)LIST_POISON2;
}

static inline void hlist_del_init_rcu(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		n->pprev = nullptr;
	}
}

/* new_ takes old's place in its list; old keeps its forward link for readers still on it. */
static inline void list_replace_rcu(struct list_head *old, struct list_head *new_)
{
	new_->next = old->next;
	new_->prev = old->prev;
	rcu_assign_pointer(new_->prev->next, new_);
	new_->next->prev = new_;
	old->prev = (struct list_head *)LIST_POISON2;
}

/* new_ takes old's place in its chain; old keeps its forward link for readers. */
static inline void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *new_)
{
	struct hlist_node *next = old->next;

	new_->next = next;
	new_->pprev = old->pprev;
	rcu_assign_pointer(*(struct hlist_node **)new_->pprev, new_);
	if (next)
		new_->next->pprev = &new_->next;
	old->pprev = (struct hlist_node **)LIST_POISON2;
}

#define hlist_for_each_entry_rcu(pos, head, member)                                       \
	for (pos = hlist_entry_safe(rcu_dereference_raw(hlist_first_rcu(head)),            \
				    __typeof__(*(pos)), member);                          \
	     pos;                                                                         \
	     pos = hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&(pos)->member)),   \
				    __typeof__(*(pos)), member))
