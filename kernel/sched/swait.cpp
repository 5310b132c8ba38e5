/*
 * Simple wait queues. The lock is raw and always taken with interrupts off,
 * so everything here except the waits and swake_up_all may run in hard
 * interrupt context. Tasks are woken while the queue lock is held: the queue
 * lock nests outside the locks the wake-up takes.
 */
#include <varno/swait.h>
#include <varno/suspend.h>
#include <varno/lockdep.h>
#include <varno/sched.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/irqflags.h>

namespace {

inline void swait_unlink(struct swait_queue *wait)
{
	list_del_init(&wait->task_list);
}

} // namespace

extern "C" {

void __init_swait_queue_head(struct swait_queue_head *q, const char *name, void *key)
{
	raw_spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

void swake_up_locked(struct swait_queue_head *q)
{
	struct swait_queue *curr;

	lockdep_assert_held(&q->lock);

	if (list_empty(&q->task_list))
		return;
	curr = list_first_entry(&q->task_list, struct swait_queue, task_list);
	wake_up_process(curr->task);
	swait_unlink(curr);
}

void swake_up_all_locked(struct swait_queue_head *q)
{
	int woken = 0;

	lockdep_assert_held(&q->lock);

	while (!list_empty(&q->task_list)) {
		struct swait_queue *curr = list_first_entry(&q->task_list, struct swait_queue, task_list);

		wake_up_process(curr->task);
		swait_unlink(curr);
		woken++;
	}
	/* complete_all is meant for one or two waiters; more is a design smell outside suspend. */
	if (woken > 2 && !pm_in_action)
		WARN(1, "complete_all() with %d waiters\n", woken);
}

void swake_up(struct swait_queue_head *q)
{
	if (!swait_active(q))
		return;
	RawSpinLockIrqSave guard{ q->lock };
	swake_up_locked(q);
}

/*
 * Wakes the waiters present at the call one lock hold at a time, so the
 * interrupt-off time stays that of a single wake-up. Waiters that queue
 * meanwhile land on the (now empty) queue list and are left alone.
 */
void swake_up_all(struct swait_queue_head *q)
{
	struct swait_queue *curr;
	LIST_HEAD(tmp);

	if (!swait_active(q))
		return;
	WARN_ON(irqs_disabled());
	raw_spin_lock_irq(&q->lock);
	list_splice_init(&q->task_list, &tmp);
	while (!list_empty(&tmp)) {
		curr = list_first_entry(&tmp, struct swait_queue, task_list);
		wake_up_state(curr->task, TASK_NORMAL);
		swait_unlink(curr);
		if (list_empty(&tmp))
			break;
		raw_spin_unlock_irq(&q->lock);
		raw_spin_lock_irq(&q->lock);
	}
	raw_spin_unlock_irq(&q->lock);
}

void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait)
{
	wait->task = current;
	if (list_empty(&wait->task_list))
		list_add(&wait->task_list, &q->task_list);
}

void prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait, int state)
{
	RawSpinLockIrqSave guard{ q->lock };
	__prepare_to_swait(q, wait);
	set_current_state(state);
}

long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state)
{
	if (signal_pending_state(state, current))
		return -ERESTARTSYS;
	prepare_to_swait(q, wait, state);
	return 0;
}

void __finish_swait(struct swait_queue_head *q, struct swait_queue *wait)
{
	__set_current_state(TASK_RUNNING);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
}

void finish_swait(struct swait_queue_head *q, struct swait_queue *wait)
{
	unsigned long flags;

	__set_current_state(TASK_RUNNING);
	/* Both links: a waker may be unlinking the entry right now. */
	if (!list_empty_careful(&wait->task_list)) {
		raw_spin_lock_irqsave(&q->lock, flags);
		list_del_init(&wait->task_list);
		raw_spin_unlock_irqrestore(&q->lock, flags);
	}
}

} // extern "C"
