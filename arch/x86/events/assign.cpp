/*
 * Counter assignment: events go by increasing constraint weight (the most
 * constrained first), in list order within a weight, each to the lowest
 * counter its constraint allows. A constraint whose mask overlaps another's
 * without containing it can make a greedy choice wrong, so its choices are
 * remembered (at most two) and the search returns to the newest one when a
 * later event finds nothing.
 */
#include "perf_event.h"
#include <varno/bug.h>

namespace {

constexpr int SCHED_SAVED_MAX = 2;

struct sched_state {
	int weight;
	int event;
	int counter;
	int unassigned;
	int nr_gp;
	u64 used;
};

struct perf_sched {
	int max_weight;
	int max_events;
	int max_gp;
	int saved_states;
	struct event_constraint **constraints;
	sched_state state;
	sched_state saved[SCHED_SAVED_MAX];
};

void perf_sched_init(perf_sched *sched, struct event_constraint **constraints, int num, int wmin, int wmax,
		     int gpmax)
{
	*sched = {};
	sched->max_events = num;
	sched->max_weight = wmax;
	sched->max_gp = gpmax;
	sched->constraints = constraints;
	int idx = 0;
	while (idx < num && constraints[idx]->weight != wmin)
		idx++;
	sched->state.event = idx;
	sched->state.weight = wmin;
	sched->state.unassigned = num;
}

void perf_sched_save_state(perf_sched *sched)
{
	if (sched->saved_states >= SCHED_SAVED_MAX) {
		WARN_ON_ONCE(1);
		return;
	}
	sched->saved[sched->saved_states++] = sched->state;
}

bool perf_sched_restore_state(perf_sched *sched)
{
	if (!sched->saved_states)
		return false;
	sched->state = sched->saved[--sched->saved_states];
	/* The choice made there is undone; its general-counter charge stays. */
	sched->state.used &= ~(1ULL << sched->state.counter);
	sched->state.counter++;
	return true;
}

bool perf_sched_find_counter_once(perf_sched *sched)
{
	if (!sched->state.unassigned || sched->state.event >= sched->max_events)
		return false;
	struct event_constraint *c = sched->constraints[sched->state.event];
	int idx;
	/* Fixed counters first: they cost no general counter. */
	if (c->idxmsk64 & (~0ULL << X86_IDX_FIXED)) {
		for (idx = X86_IDX_FIXED; idx < X86_IDX_MAX; idx++) {
			u64 bit = 1ULL << idx;
			if ((c->idxmsk64 & bit) && !(sched->state.used & bit)) {
				sched->state.used |= bit;
				goto done;
			}
		}
	}
	for (idx = sched->state.counter; idx < X86_IDX_FIXED; idx++) {
		u64 bit = 1ULL << idx;
		if ((c->idxmsk64 & bit) && !(sched->state.used & bit)) {
			if (sched->state.nr_gp++ >= sched->max_gp)
				return false;
			sched->state.used |= bit;
			goto done;
		}
	}
	return false;
done:
	sched->state.counter = idx;
	if (c->overlap)
		perf_sched_save_state(sched);
	return true;
}

bool perf_sched_find_counter(perf_sched *sched)
{
	while (!perf_sched_find_counter_once(sched)) {
		if (!perf_sched_restore_state(sched))
			return false;
	}
	return true;
}

bool perf_sched_next_event(perf_sched *sched)
{
	if (!sched->state.unassigned || !--sched->state.unassigned)
		return false;
	do {
		sched->state.event++;
		if (sched->state.event >= sched->max_events) {
			sched->state.event = 0;
			sched->state.weight++;
			if (sched->state.weight > sched->max_weight)
				return false;
		}
	} while (sched->constraints[sched->state.event]->weight != sched->state.weight);
	sched->state.counter = 0;
	return true;
}

} // namespace

extern "C" int perf_assign_events(struct event_constraint **constraints, int n, int wmin, int wmax, int gpmax,
				  int *assign)
{
	perf_sched sched;

	perf_sched_init(&sched, constraints, n, wmin, wmax, gpmax);
	do {
		if (!perf_sched_find_counter(&sched))
			break;
		if (assign)
			assign[sched.state.event] = sched.state.counter;
	} while (perf_sched_next_event(&sched));
	return sched.state.unassigned;
}
