/*
 * Constant-bandwidth server rules. A task may consume dl_runtime every
 * dl_period; these helpers decide when a new instance starts and how an
 * exhausted budget is paid back.
 */
#include <varno/bug.h>
#include "dl.h"
#include "dl_server.h"

extern "C" bool dl_entity_overflow(const struct sched_dl_entity *dl_se, const struct dl_params *pi,
				   u64 t)
{
	/*
	 * runtime / (deadline - t) > dl_runtime / dl_deadline, cross-multiplied
	 * at microsecond granularity. The products are taken in 128 bits:
	 * parameters of an hour or more reach past 64 bits, and a wrapped
	 * product would let a task keep hours of budget a second before its
	 * deadline. A budget overrun (negative runtime) never overflows.
	 */
	__int128 left = (__int128)(s64)(pi->dl_deadline >> 10) * (dl_se->runtime >> 10);
	__int128 right = (__int128)(s64)((dl_se->deadline - t) >> 10) * (s64)(pi->dl_runtime >> 10);

	return right < left;
}

void dl_server_wakeup(struct sched_dl_entity *dl_se, const struct dl_params *pi, u64 now)
{
	if (dl_time_before(dl_se->deadline, now) || dl_entity_overflow(dl_se, pi, now)) {
		dl_se->deadline = now + pi->dl_deadline;
		dl_se->runtime = (s64)pi->dl_runtime;
	}
}

bool dl_server_replenish(struct sched_dl_entity *dl_se, const struct dl_params *pi, u64 now)
{
	bool lagged = false;

	BUG_ON(pi->dl_runtime == 0);

	/* A non-deadline task boosted for the first time has no instance yet. */
	if (dl_se->dl_deadline == 0) {
		dl_se->deadline = now + pi->dl_deadline;
		dl_se->runtime = (s64)pi->dl_runtime;
	}

	if (dl_se->dl_yielded && dl_se->runtime > 0)
		dl_se->runtime = 0;

	/* An overrun is paid back from the following periods. */
	while (dl_se->runtime <= 0) {
		dl_se->deadline += pi->dl_period;
		dl_se->runtime += (s64)pi->dl_runtime;
	}

	if (dl_time_before(dl_se->deadline, now)) {
		lagged = true;
		dl_se->deadline = now + pi->dl_deadline;
		dl_se->runtime = (s64)pi->dl_runtime;
	}

	dl_se->dl_yielded = 0;
	dl_se->dl_throttled = 0;
	return lagged;
}

bool dl_bw_overflows(const struct dl_bw *dl_b, int cpus, u64 old_bw, u64 new_bw)
{
	return dl_b->bw != DL_BW_UNLIMITED &&
	       dl_b->bw * (u64)cpus < dl_bw_total_without(dl_b, old_bw) + new_bw;
}
