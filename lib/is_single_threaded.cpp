/*
 * Is the current process the only user of its address space? Callers use
 * the answer to skip work that only matters when another process could see
 * a change (replacing shared credentials, for one), so a wrong "true" is the
 * dangerous answer and every doubt resolves to "false".
 */
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/signal.h>

extern "C" bool current_is_single_threaded(void)
{
	struct task_struct *task = current;
	struct mm_struct *mm = task->mm;
	struct task_struct *p, *t;
	bool ret = true;

	if (atomic_read(&task->signal->live) != 1)
		return false;
	/* A kernel thread has no address space, so nobody else can be using it. */
	if (!mm || atomic_read(&mm->mm_users) == 1)
		return true;

	/*
	 * Someone else holds a user reference: look for another process that
	 * maps it (a temporary user such as a reader of our memory does not).
	 */
	rcu_read_lock();
	for_each_process(p) {
		if (unlikely(p->flags & PF_KTHREAD))
			continue;
		if (unlikely(p == task->group_leader))
			continue;

		for_each_thread(p, t) {
			struct mm_struct *tmm = READ_ONCE(t->mm);

			if (unlikely(tmm == mm)) {
				ret = false;
				goto out;
			}
			/* All threads of a process share one address space: one look is enough. */
			if (likely(tmm))
				break;
			/*
			 * An exiting thread has dropped its mm already: look at
			 * the next, which may have been forked sharing ours.
			 */
			smp_rmb();
		}
	}
out:
	rcu_read_unlock();
	return ret;
}
