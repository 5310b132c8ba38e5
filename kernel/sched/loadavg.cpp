/*
 * Global load averages.
 *
 * Each processor folds the change of its active count (runnable plus
 * uninterruptible tasks) into calc_load_tasks once per sample window, at
 * its tick. A processor that stops its tick in idle folds its count into
 * one of two idle slots instead: the slot of the window in progress, or,
 * when the window has already begun, the next one, so that the global
 * sample never reads a slot still being filled. The global sample runs ten
 * ticks after the window start, giving every processor time to fold.
 *
 * Active counts are only added up from per-processor deltas, so a task
 * that sleeps on one processor and wakes on another leaves the sum right
 * even though each processor's share may go negative.
 */
#include "sched.h"
#include <varno/sched/loadavg.h>
#include <varno/jiffies.h>
#include <varno/atomic.h>

extern "C" {
unsigned long avenrun[3];
atomic_long_t calc_load_tasks;
unsigned long calc_load_update;
int calc_load_idx;
atomic_long_t calc_load_idle[2];
}

extern "C" void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	for (int i = 0; i < 3; i++)
		loads[i] = (avenrun[i] + offset) << shift;
}

extern "C" long calc_load_fold_active(struct rq *this_rq, long adjust)
{
	long nr_active, delta = 0;

	nr_active = (long)this_rq->nr_running - adjust;
	nr_active += (long)this_rq->nr_uninterruptible;

	if (nr_active != this_rq->calc_load_active) {
		delta = nr_active - this_rq->calc_load_active;
		this_rq->calc_load_active = nr_active;
	}
	return delta;
}

static long atomic_long_xchg_zero(atomic_long_t *v)
{
	return AtomicRef(v->counter).exchange(0L, MemoryOrder::SeqCst);
}

static int calc_load_write_idx(void)
{
	int idx = READ_ONCE(calc_load_idx);

	/* Pairs with the barrier before the index flip: see the new index, see the new window. */
	smp_rmb();

	/* The window has begun: our count belongs to the next one. */
	if (!time_before(jiffies, READ_ONCE(calc_load_update)))
		idx++;
	return idx & 1;
}

static int calc_load_read_idx(void)
{
	return READ_ONCE(calc_load_idx) & 1;
}

extern "C" void calc_load_enter_idle(void)
{
	struct rq *this_rq = this_rq();
	long delta = calc_load_fold_active(this_rq, 0);

	if (delta)
		atomic_long_add(delta, &calc_load_idle[calc_load_write_idx()]);
}

extern "C" void calc_load_exit_idle(void)
{
	struct rq *this_rq = this_rq();

	this_rq->calc_load_update = READ_ONCE(calc_load_update);
	if (time_before(jiffies, this_rq->calc_load_update))
		return;

	/*
	 * Woken inside the fold window: this window already has our count
	 * through the idle slot, so the tick must not fold it a second time.
	 */
	if (time_before(jiffies, this_rq->calc_load_update + 10))
		this_rq->calc_load_update += LOAD_FREQ;
}

static long calc_load_fold_idle(void)
{
	int idx = calc_load_read_idx();

	if (atomic_long_read(&calc_load_idle[idx]))
		return atomic_long_xchg_zero(&calc_load_idle[idx]);
	return 0;
}

static unsigned long calc_load_active_fixed(void)
{
	long active = atomic_long_read(&calc_load_tasks);

	return active > 0 ? (unsigned long)active * FIXED_1 : 0;
}

/* Catches up the samples missed while every processor was idle without a tick. */
static void calc_global_nohz(void)
{
	unsigned long sample_window = READ_ONCE(calc_load_update);

	if (!time_before(jiffies, sample_window + 10)) {
		unsigned int n = 1 + (unsigned int)((jiffies - sample_window - 10) / LOAD_FREQ);
		unsigned long active = calc_load_active_fixed();

		avenrun[0] = calc_load_n(avenrun[0], EXP_1, active, n);
		avenrun[1] = calc_load_n(avenrun[1], EXP_5, active, n);
		avenrun[2] = calc_load_n(avenrun[2], EXP_15, active, n);

		WRITE_ONCE(calc_load_update, sample_window + n * LOAD_FREQ);
	}

	/* The new window start must be visible before the flipped index (see calc_load_write_idx). */
	smp_wmb();
	WRITE_ONCE(calc_load_idx, calc_load_idx + 1);
}

extern "C" void calc_global_load(unsigned long ticks)
{
	(void)ticks;
	unsigned long sample_window = READ_ONCE(calc_load_update);

	if (time_before(jiffies, sample_window + 10))
		return;

	long delta = calc_load_fold_idle();
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);

	unsigned long active = calc_load_active_fixed();

	avenrun[0] = calc_load(avenrun[0], EXP_1, active);
	avenrun[1] = calc_load(avenrun[1], EXP_5, active);
	avenrun[2] = calc_load(avenrun[2], EXP_15, active);

	WRITE_ONCE(calc_load_update, sample_window + LOAD_FREQ);

	calc_global_nohz();
}

extern "C" void calc_global_load_tick(struct rq *this_rq)
{
	if (time_before(jiffies, this_rq->calc_load_update))
		return;

	long delta = calc_load_fold_active(this_rq, 0);
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);

	this_rq->calc_load_update += LOAD_FREQ;
}
