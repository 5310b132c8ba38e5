/*
 * Constant-bandwidth server arithmetic of the deadline class, free of run
 * queues and locks so that the rules can be checked on their own.
 */
#pragma once
#include <varno/types.h>
#include <varno/sched/dl_types.h>

struct dl_bw;

/* Next period boundary of an entity's current instance. */
static inline u64 dl_next_period(const struct sched_dl_entity *dl_se)
{
	return dl_se->deadline - dl_se->dl_deadline + dl_se->dl_period;
}

/* Relative deadline shorter than the period. */
static inline bool dl_is_constrained(const struct sched_dl_entity *dl_se)
{
	return dl_se->dl_deadline < dl_se->dl_period;
}

/*
 * Replenish dl_se with the parameters pi at run-queue time now. Returns
 * true when the deadline could not be brought into the future by whole
 * periods and a fresh instance was started instead.
 */
bool dl_server_replenish(struct sched_dl_entity *dl_se, const struct dl_params *pi, u64 now);

/* Wake-up rule: start a new instance when the old one is over or too dense. */
void dl_server_wakeup(struct sched_dl_entity *dl_se, const struct dl_params *pi, u64 now);

/*
 * Whether replacing old_bw by new_bw overflows the pool dl_b shared by cpus
 * processors. Caller holds dl_b->lock.
 */
bool dl_bw_overflows(const struct dl_bw *dl_b, int cpus, u64 old_bw, u64 new_bw);
