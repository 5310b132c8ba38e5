/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The reaper's stack of victims: a LIFO linked through each task's
 * oom_reaper_list field. The caller holds oom_reaper_lock around both.
 *
 * A task is on the stack at most once. The bottom entry's link is null, so
 * "is queued" cannot be read off the link: the push searches the stack (it
 * holds a handful of victims). The pop clears the link at once, so a task
 * queued again while it is being reaped is pushed afresh and nothing below
 * it is cut off.
 */
#ifndef VARNO_MM_OOM_REAPER_STACK_H
#define VARNO_MM_OOM_REAPER_STACK_H

/* Pushes tsk unless it is already queued; true when it was pushed. */
template <typename Task>
inline bool oom_reaper_push(Task *&head, Task *tsk)
{
	for (Task *t = head; t; t = t->oom_reaper_list)
		if (t == tsk)
			return false;
	tsk->oom_reaper_list = head;
	head = tsk;
	return true;
}

/* Takes the most recently queued task off the stack, or null. */
template <typename Task>
inline Task *oom_reaper_pop(Task *&head)
{
	Task *tsk = head;

	if (tsk) {
		head = tsk->oom_reaper_list;
		tsk->oom_reaper_list = nullptr;
	}
	return tsk;
}

#endif
