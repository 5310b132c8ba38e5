/*
 * Dynamic queue limits: how much a transmit queue may hold so the device
 * never starves while the queue stays as short as possible.
 *
 * The queue side (num_queued, adj_limit, last_obj_cnt) is written by the
 * transmit path under its lock; the rest by the completion path. They sit on
 * separate cache lines so the two do not bounce one line between them.
 */
#pragma once
#include <varno/types.h>

struct dql {
	/* Queue side */
	unsigned int num_queued;   /* total ever queued */
	unsigned int adj_limit;    /* limit + num_completed */
	unsigned int last_obj_cnt; /* size of the last queueing */

	/* Completion side */
	alignas(64) unsigned int limit;
	unsigned int num_completed;     /* total ever completed */
	unsigned int prev_ovlimit;      /* overshoot of the previous interval */
	unsigned int prev_num_queued;   /* num_queued at the previous completion */
	unsigned int prev_last_obj_cnt;
	unsigned int lowest_slack;      /* in the hold period; ~0: none seen */
	unsigned long slack_start_time; /* jiffies */

	unsigned int max_limit;
	unsigned int min_limit;
	unsigned int slack_hold_time; /* jiffies */
};

/* Half the 32-bit range less a sixteenth: room for the largest object on top. */
#define DQL_MAX_OBJECT (~0U / 16)
#define DQL_MAX_LIMIT  ((~0U / 2) - DQL_MAX_OBJECT)

static inline void dql_queued(struct dql *dql, unsigned int count)
{
	dql->last_obj_cnt = count;
	dql->num_queued += count;
}

static inline int dql_avail(const struct dql *dql)
{
	return (int)(__atomic_load_n(&dql->adj_limit, __ATOMIC_RELAXED) -
		     __atomic_load_n(&dql->num_queued, __ATOMIC_RELAXED));
}

#ifdef __cplusplus
extern "C" {
#endif

void dql_completed(struct dql *dql, unsigned int count);
void dql_reset(struct dql *dql);
int dql_init(struct dql *dql, unsigned int hold_time);

#ifdef __cplusplus
}
#endif
