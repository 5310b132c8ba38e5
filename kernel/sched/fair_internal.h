/* Helpers shared by the fair class's source files and the wake-up's inline preemption test (fair_wakeup.h). */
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

/*
 * clear_buddies() only when the entity is one of the queue's buddies; for an
 * entity at the top level, whose own queue's slots are all there is to clear,
 * inline.
 */
static __always_inline void clear_buddies_of(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (likely(cfs_rq->last != se && cfs_rq->next != se && cfs_rq->skip != se))
		return;
	if (se->parent) {
		clear_buddies(cfs_rq, se);
		return;
	}
	if (cfs_rq->last == se)
		cfs_rq->last = nullptr;
	if (cfs_rq->next == se)
		cfs_rq->next = nullptr;
	if (cfs_rq->skip == se)
		cfs_rq->skip = nullptr;
}

/* calc_delta_fair(), inline: most entities have the nice-0 weight, whose virtual time is real time. */
static __always_inline u64 delta_fair(u64 delta, struct sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		return __calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}

/*
 * __sched_period(): every entity should run once per latency period; when
 * there are so many that their slices would drop below the minimum
 * granularity, the period stretches instead.
 */
static __always_inline u64 sched_period_of(unsigned long nr_running)
{
	if (unlikely(nr_running > sched_nr_latency))
		return (u64)nr_running * sysctl_sched_min_granularity;
	return sysctl_sched_latency;
}

/*
 * sched_slice(), inline in a new task's fork placement: the entity's
 * wall-clock share of the period, its weight's share of its queue, then its
 * group's share of the parent queue, and so on up. An entity not yet queued
 * is counted as if it were.
 */
static __always_inline u64 entity_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 slice = sched_period_of(cfs_rq->nr_running + !se->on_rq);

	/* Ancestors are group entities, whose cfs_rq always names their queue. */
	for (struct cfs_rq *q = cfs_rq; se; se = se->parent, q = se ? se->cfs_rq : nullptr) {
		struct load_weight *load = &q->load;
		struct load_weight lw;

		if (unlikely(!se->on_rq)) {
			lw = q->load;
			update_load_add(&lw, se->load.weight);
			load = &lw;
		}
		slice = calc_delta_inline(slice, se->load.weight, load);
	}
	return slice;
}

/*
 * wakeup_preempt_entity(), inline in the wake-up preemption test and the
 * pick of every switch: 1 when se leads curr by more than the wake-up
 * granularity (converted into se's virtual time: a heavier wakee needs a
 * smaller virtual lead), 0 when it leads by less, -1 when it does not lead
 * at all.
 */
static __always_inline int entity_wakeup_preempt(struct sched_entity *curr, struct sched_entity *se)
{
	s64 vdiff = (s64)(curr->vruntime - se->vruntime);

	if (vdiff <= 0)
		return -1;

	s64 gran = (s64)delta_fair(sysctl_sched_wakeup_granularity, se);
	if (vdiff > gran)
		return 1;
	return 0;
}

/*
 * __enqueue_entity() and __dequeue_entity(), inline in the enqueue and the
 * pick of every switch: the entity on or off the queue's timeline, ordered
 * by virtual time, with the leftmost entity cached.
 */
static __always_inline void timeline_insert(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node **link = &cfs_rq->tasks_timeline.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	/* Equal keys go right: they queue behind the entities already there. */
	while (*link) {
		parent = *link;
		if (entity_before(se, rb_entry(parent, struct sched_entity, run_node))) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}

	if (leftmost)
		cfs_rq->rb_leftmost = &se->run_node;

	rb_link_node(&se->run_node, parent, link);
	rb_insert_color(&se->run_node, &cfs_rq->tasks_timeline);
}

/*
 * rb_next() of the leftmost node, inline: having no left child, it is
 * followed by the leftmost node of its right subtree, or else by its parent,
 * whose left child it is (none for the root).
 */
static __always_inline struct rb_node *leftmost_next(struct rb_node *node)
{
	if (node->rb_right) {
		node = node->rb_right;
		while (node->rb_left)
			node = node->rb_left;
		return node;
	}
	return rb_parent(node);
}

static __always_inline void timeline_erase(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->rb_leftmost == &se->run_node)
		cfs_rq->rb_leftmost = leftmost_next(&se->run_node);

	rb_erase(&se->run_node, &cfs_rq->tasks_timeline);
}

/* The leftmost queued entity (__pick_first_entity()), or none. */
static __always_inline struct sched_entity *leftmost_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *left = cfs_rq->rb_leftmost;
	return left ? rb_entry(left, struct sched_entity, run_node) : nullptr;
}

/*
 * pick_next_entity(), inline in the pick of every switch. Normally the
 * leftmost entity runs. A yielded (skip) entity gives way to
 * the next one, and the last/next buddies are preferred for cache warmth
 * and wake-up latency, but only while they trail the leftmost by no more
 * than the wake-up granularity, so buddies cannot starve the others.
 */
static __always_inline struct sched_entity *entity_pick_next(struct cfs_rq *cfs_rq,
							    struct sched_entity *curr)
{
	struct sched_entity *left = leftmost_entity(cfs_rq);

	if (!left || (curr && entity_before(curr, left)))
		left = curr;
	if (!left)
		return nullptr;

	struct sched_entity *se = left;

	if (cfs_rq->skip == se) {
		struct sched_entity *second;

		if (se == curr) {
			second = leftmost_entity(cfs_rq);
		} else {
			second = __pick_next_entity(se);
			if (!second || (curr && entity_before(curr, second)))
				second = curr;
		}
		if (second && entity_wakeup_preempt(second, left) < 1)
			se = second;
	}

	if (cfs_rq->last && entity_wakeup_preempt(cfs_rq->last, left) < 1)
		se = cfs_rq->last;

	if (cfs_rq->next && entity_wakeup_preempt(cfs_rq->next, left) < 1)
		se = cfs_rq->next;

	clear_buddies_of(cfs_rq, se);
	return se;
}
