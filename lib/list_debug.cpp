/*
 * The list operations that rewrite a neighbour's links, out of line and
 * checked first, so that memory corruption and double insertion or deletion
 * are reported where they happen instead of much later as a wild pointer.
 *
 * A failed check is a warning, not a stop: the caller goes on, and the list
 * is left as it was (linking through links already known to be wrong would
 * only spread the damage, or close a loop on a double add).
 */
#include <varno/list.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/atomic.h>

/*
 * The reports of an insertion that failed its checks: every check is made
 * and reported, so one report shows all that is wrong.
 */
noinline __cold void __list_add_report(struct list_head *new_, struct list_head *prev,
					    struct list_head *next)
{
	WARN(next->prev != prev, "list_add corruption. next->prev should be prev (%p), but was %p. (next=%p).\n",
	     prev, next->prev, next);
	WARN(prev->next != next, "list_add corruption. prev->next should be next (%p), but was %p. (prev=%p).\n",
	     next, prev->next, prev);
	WARN(new_ == prev || new_ == next, "list_add double add: new=%p, prev=%p, next=%p.\n", new_, prev,
	     next);
}

void __list_add(struct list_head *new_, struct list_head *prev, struct list_head *next)
{
	__list_add_inline(new_, prev, next);
}
EXPORT_SYMBOL(__list_add);

void __list_add_rcu(struct list_head *new_, struct list_head *prev, struct list_head *next)
{
	bool ok = true;

	if (WARN(next->prev != prev,
		 "list_add_rcu corruption. next->prev should be prev (%p), but was %p. (next=%p).\n",
		 prev, next->prev, next))
		ok = false;
	if (WARN(prev->next != next,
		 "list_add_rcu corruption. prev->next should be next (%p), but was %p. (prev=%p).\n",
		 next, prev->next, prev))
		ok = false;
	if (!ok)
		return;

	new_->next = next;
	new_->prev = prev;
	/* Lock-free readers that reach new must find its links already set. */
	AtomicRef(prev->next).store(new_, MemoryOrder::Release);
	next->prev = new_;
}
EXPORT_SYMBOL(__list_add_rcu);

static bool list_del_entry_valid(struct list_head *entry)
{
	struct list_head *prev = entry->prev;
	struct list_head *next = entry->next;

	if (WARN(next == LIST_POISON1, "list_del corruption, %p->next is LIST_POISON1 (%p)\n",
		 entry, LIST_POISON1))
		return false;
	if (WARN(prev == LIST_POISON2, "list_del corruption, %p->prev is LIST_POISON2 (%p)\n",
		 entry, LIST_POISON2))
		return false;
	if (WARN(prev->next != entry, "list_del corruption. prev->next should be %p, but was %p\n",
		 entry, prev->next))
		return false;
	if (WARN(next->prev != entry, "list_del corruption. next->prev should be %p, but was %p\n",
		 entry, next->prev))
		return false;
	return true;
}

void __list_del_entry(struct list_head *entry)
{
	if (!list_del_entry_valid(entry))
		return;
	entry->next->prev = entry->prev;
	WRITE_ONCE(entry->prev->next, entry->next);
}
EXPORT_SYMBOL(__list_del_entry);

void list_del(struct list_head *entry)
{
	__list_del_entry(entry);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}
EXPORT_SYMBOL(list_del);
