/*
 * Dynamic queue limits. At each completion the limit grows when the queue
 * ran dry while there was work waiting (starved), and shrinks by the
 * smallest slack seen over a hold period when the queue stayed busy: the
 * limit converges on what the device consumes in one completion interval.
 */
#include <varno/dynamic_queue_limits.h>
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/jiffies.h>

namespace {

/* Free-running counters: a difference is a signed distance. */
inline int posdiff(unsigned int a, unsigned int b)
{
	int d = (int)(a - b);
	return d > 0 ? d : 0;
}

} // namespace

extern "C" {

void dql_completed(struct dql *dql, unsigned int count)
{
	unsigned int inprogress, prev_inprogress, limit;
	unsigned int ovlimit, completed, num_queued;
	bool all_prev_completed;

	/* The queue side may go on adding: use one snapshot throughout. */
	num_queued = READ_ONCE(dql->num_queued);

	BUG_ON(count > num_queued - dql->num_completed);

	completed = dql->num_completed + count;
	limit = dql->limit;
	ovlimit = (unsigned int)posdiff(num_queued - dql->num_completed, limit);
	inprogress = num_queued - completed;
	prev_inprogress = dql->prev_num_queued - dql->num_completed;
	all_prev_completed = (int)(completed - dql->prev_num_queued) >= 0;

	if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
		/*
		 * Starved: the queue emptied while it was over the limit, or
		 * everything from the previous interval completed after it
		 * had been over. Grow by what completed beyond the previous
		 * mark plus the previous overshoot.
		 */
		limit += (unsigned int)posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
		dql->slack_start_time = jiffies;
		dql->lowest_slack = UINT_MAX;
	} else if (inprogress && prev_inprogress && !all_prev_completed) {
		/*
		 * Busy throughout: the limit could have been lower by the
		 * slack. Only the lowest slack over a whole hold period is
		 * taken off, so one quiet interval does not cut the limit.
		 */
		unsigned int slack, slack_last_objs;

		slack = (unsigned int)posdiff(limit + dql->prev_ovlimit, 2 * count);
		slack_last_objs = dql->prev_ovlimit ?
			(unsigned int)posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit) : 0;
		slack = slack > slack_last_objs ? slack : slack_last_objs;

		if (slack < dql->lowest_slack)
			dql->lowest_slack = slack;

		if (time_after(jiffies, dql->slack_start_time + dql->slack_hold_time)) {
			limit = (unsigned int)posdiff(limit, dql->lowest_slack);
			dql->slack_start_time = jiffies;
			dql->lowest_slack = UINT_MAX;
		}
	}

	limit = limit > dql->min_limit ? limit : dql->min_limit;
	limit = limit < dql->max_limit ? limit : dql->max_limit;

	if (limit != dql->limit) {
		dql->limit = limit;
		ovlimit = 0;
	}

	dql->adj_limit = limit + completed;
	dql->prev_ovlimit = ovlimit;
	dql->prev_last_obj_cnt = dql->last_obj_cnt;
	dql->num_completed = completed;
	dql->prev_num_queued = num_queued;
}

void dql_reset(struct dql *dql)
{
	dql->limit = 0;
	dql->num_queued = 0;
	dql->num_completed = 0;
	dql->last_obj_cnt = 0;
	dql->prev_num_queued = 0;
	dql->prev_last_obj_cnt = 0;
	dql->prev_ovlimit = 0;
	dql->lowest_slack = UINT_MAX;
	dql->slack_start_time = jiffies;
}

int dql_init(struct dql *dql, unsigned int hold_time)
{
	dql->max_limit = DQL_MAX_LIMIT;
	dql->min_limit = 0;
	dql->slack_hold_time = hold_time;
	dql_reset(dql);
	return 0;
}

} // extern "C"
