/*
 * Task work: a lock-free stack of callbacks on each task, run by the task
 * itself at a safe point. Adding and taking the whole stack are single
 * compare-and-exchange operations; cancelling walks the stack under the
 * task's pi_lock, and a run waits for that lock to be free before calling
 * the items it took, so a cancel never walks items being executed.
 */
#include <varno/task_work.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/atomic.h>

namespace {

/* Marks a task that has run its last task work: its next is NULL. */
constinit struct callback_head work_exited;

struct callback_head *cmpxchg_works(struct callback_head **ptr, struct callback_head *old,
				    struct callback_head *new_head)
{
	AtomicRef(*ptr).compare_exchange(old, new_head, MemoryOrder::SeqCst, MemoryOrder::Relaxed);
	return old;
}

} // namespace

extern "C" {

int task_work_add(struct task_struct *task, struct callback_head *work, bool notify)
{
	struct callback_head *head;

	do {
		head = READ_ONCE(task->task_works);
		if (unlikely(head == &work_exited))
			return -ESRCH;
		work->next = head;
	} while (cmpxchg_works(&task->task_works, head, work) != head);

	/* A task running elsewhere passes its return-to-user path soon. */
	if (notify && !test_and_set_ti_thread_flag(task_thread_info(task), TIF_NOTIFY_RESUME))
		kick_process(task);
	return 0;
}
EXPORT_SYMBOL_GPL(task_work_add);

struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func)
{
	struct callback_head **pprev = &task->task_works;
	struct callback_head *work;
	unsigned long flags;

	if (likely(!READ_ONCE(task->task_works)))
		return nullptr;

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	while ((work = READ_ONCE(*pprev))) {
		if (work->func != func)
			pprev = &work->next;
		else if (cmpxchg_works(pprev, work, work->next) == work)
			break;
	}
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	return work;
}

void task_work_run(void)
{
	struct task_struct *task = current;

	for (;;) {
		struct callback_head *work, *head;

		/* Take the whole stack; an exiting task with none left closes it for good. */
		do {
			head = nullptr;
			work = READ_ONCE(task->task_works);
			if (!work) {
				if (task->flags & PF_EXITING)
					head = &work_exited;
				else
					break;
			}
		} while (cmpxchg_works(&task->task_works, work, head) != work);

		if (!work)
			break;

		/* A cancel that started before the take must be done with these items. */
		raw_spin_unlock_wait(&task->pi_lock);

		do {
			struct callback_head *next = work->next;
			work->func(work);
			work = next;
		} while (work);
	}
}
EXPORT_SYMBOL_GPL(task_work_run);

} // extern "C"
