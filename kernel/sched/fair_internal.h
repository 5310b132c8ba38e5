/* Helpers shared by the fair class's source files only. */
#pragma once
#include <varno/types.h>
#include <varno/sched/fair_types.h>
#include <varno/rbtree.h>
#include "cfs.h"

/* Virtual-time keys are compared through signed differences: wrap-around is harmless. */
static inline bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
	return (s64)(a->vruntime - b->vruntime) < 0;
}

static inline u64 max_vruntime(u64 max, u64 vruntime)
{
	return (s64)(vruntime - max) > 0 ? vruntime : max;
}

static inline u64 min_vruntime(u64 min, u64 vruntime)
{
	return (s64)(vruntime - min) < 0 ? vruntime : min;
}

static inline bool entity_is_task(const struct sched_entity *se)
{
	return !se->my_q;
}

/*
 * The queue's floor follows the running entity and the leftmost queued
 * one, forward only: relative keys stored against it stay valid. Inline in
 * the hot paths; update_min_vruntime() is the same for other callers.
 */
static __always_inline void min_vruntime_update(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	u64 vruntime = cfs_rq->min_vruntime;

	if (curr) {
		if (curr->on_rq)
			vruntime = curr->vruntime;
		else
			curr = nullptr;
	}

	if (cfs_rq->rb_leftmost) {
		struct sched_entity *se = rb_entry(cfs_rq->rb_leftmost, struct sched_entity, run_node);
		if (!curr)
			vruntime = se->vruntime;
		else
			vruntime = min_vruntime(vruntime, se->vruntime);
	}

	cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, vruntime);
}

/* clear_buddies() only when the entity is one of the queue's buddies, as it seldom is. */
static __always_inline void clear_buddies_of(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->last == se || cfs_rq->next == se || cfs_rq->skip == se)
		clear_buddies(cfs_rq, se);
}

/* calc_delta_fair(), inline: most entities have the nice-0 weight, whose virtual time is real time. */
static __always_inline u64 delta_fair(u64 delta, struct sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		return __calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}
