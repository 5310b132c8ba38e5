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
