/*
 * The fair class's wake-up preemption test, inline in the wake-up (every
 * wake-up of a fair task by a fair task runs it); check_preempt_wakeup() is
 * the same for the class table and the other callers.
 */
#pragma once
#include <varno/sched.h>
#include <uapi/varno/sched.h>
#include "sched.h"
#include "cfs.h"
#include "fair_internal.h"

/* set_next_buddy(): the entity and each ancestor become their queues' next buddy. */
static __always_inline void __set_next_buddy(struct sched_entity *se)
{
	if (entity_is_task(se) && unlikely(container_of(se, struct task_struct, se)->policy == SCHED_IDLE))
		return;
	for (; se; se = se->parent)
		se->cfs_rq->next = se;
}

/*
 * update_curr() called only when there is something to charge: right after
 * the enqueue's own charge, with the clock unchanged, there is not.
 */
static __always_inline void update_curr_if_due(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;

	if (curr && (s64)(rq_clock_task(cfs_rq->rq) - curr->exec_start) > 0)
		update_curr(cfs_rq);
}

/* The reschedule request inline (the wake-up) or called (the class table's test). */
template <bool inline_resched = false>
static __always_inline void fair_wakeup_preempt(struct rq *rq, struct task_struct *p, int wake_flags)
{
	struct task_struct *curr = rq->curr;
	struct sched_entity *se = &curr->se, *pse = &p->se;
	struct cfs_rq *cfs_rq = curr->se.cfs_rq;
	bool scale = cfs_rq->nr_running >= sched_nr_latency;
	bool next_buddy_marked = false;

	if (unlikely(se == pse))
		return;

	if (unlikely(pse->cfs_rq->throttle_count))
		return;

	if (sched_feat(NEXT_BUDDY) && scale && !(wake_flags & WF_FORK)) {
		__set_next_buddy(pse);
		next_buddy_marked = true;
	}

	/* Already on its way out: nothing to decide. */
	if (test_tsk_need_resched(curr))
		return;

	/* Anything but an idle-policy task preempts an idle-policy task. */
	if (unlikely(curr->policy == SCHED_IDLE) && likely(p->policy != SCHED_IDLE))
		goto preempt;

	/* Batch and idle tasks do not preempt on wake-up. */
	if (unlikely(p->policy != SCHED_NORMAL) || !sched_feat(WAKEUP_PREEMPTION))
		return;

	/* Entities on one queue are siblings already (and of one depth). */
	if (unlikely(se->cfs_rq != pse->cfs_rq))
		find_matching_se(&se, &pse);
	update_curr_if_due(se->cfs_rq);
	if (entity_wakeup_preempt(se, pse) == 1) {
		if (!next_buddy_marked)
			__set_next_buddy(pse);
		goto preempt;
	}
	return;

preempt:
	if (inline_resched)
		__resched_curr_lazy(rq);
	else
		resched_curr_lazy(rq);

	/*
	 * Only with enough tasks on the queue is the preempted one worth
	 * returning to first (its cache is still warm); it must still be queued.
	 */
	if (unlikely(!se->on_rq || curr == rq->idle))
		return;

	if (sched_feat(LAST_BUDDY) && scale && entity_is_task(se))
		set_last_buddy(se);
}

/* The test inline, for check_preempt_curr's fair slot in the wake-ups. */
struct fair_preempt_inline {
	static __always_inline void test(struct rq *rq, struct task_struct *p, int flags)
	{
		fair_wakeup_preempt<true>(rq, p, flags);
	}
};
