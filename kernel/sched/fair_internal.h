/* Helpers shared by the fair class's source files only. */
#pragma once
#include <varno/types.h>
#include <varno/sched/fair_types.h>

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
