/*
 * STAND-IN read-copy-update (see include/varno/rcupdate.h): callbacks wait
 * for a quiescent point of the only running processor.
 */
#include <varno/rcupdate.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

extern "C" {
DEFINE_PER_CPU(int, rcu_standin_nesting);
}

static constinit raw_spinlock_t rcu_lock = __RAW_SPIN_LOCK_UNLOCKED(rcu_lock);
static constinit struct callback_head *rcu_pending = nullptr;
static constinit struct callback_head **rcu_tail = &rcu_pending;

/* kfree_rcu() passes the offset of the head inside the object as "func". */
static inline bool is_kfree_offset(void (*func)(struct callback_head *))
{
	return (unsigned long)func < 4096;
}

extern "C" void call_rcu(struct callback_head *head, void (*func)(struct callback_head *head))
{
	head->func = func;
	head->next = nullptr;
	RawSpinLockIrqSave guard(rcu_lock);
	*rcu_tail = head;
	rcu_tail = &head->next;
}

extern "C" void kfree_call_rcu(struct callback_head *head, void (*func)(struct callback_head *head))
{
	call_rcu(head, func);
}

extern "C" void rcu_standin_quiescent(void)
{
	if (this_cpu_read(rcu_standin_nesting))
		return;
	for (;;) {
		struct callback_head *list;
		{
			RawSpinLockIrqSave guard(rcu_lock);
			list = rcu_pending;
			rcu_pending = nullptr;
			rcu_tail = &rcu_pending;
		}
		if (!list)
			return;
		while (list) {
			struct callback_head *next = list->next;
			if (is_kfree_offset(list->func))
				kfree((char *)list - (unsigned long)list->func);
			else
				list->func(list);
			list = next;
		}
	}
}

extern "C" void synchronize_rcu(void)
{
	/* Waiting for a grace period inside a read-side section never ends. */
	WARN_ON_ONCE(this_cpu_read(rcu_standin_nesting));
	rcu_standin_quiescent();
}

extern "C" void rcu_barrier(void)
{
	rcu_standin_quiescent();
}
