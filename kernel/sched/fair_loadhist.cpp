/*
 * The per-CPU load history cpu_load[]: five averages of the CPU's weighted
 * load decaying at different speeds (index i keeps (2^i - 1)/2^i of the
 * old value per tick), caught up in one step after ticks missed while the
 * tick was stopped. Balancing reads them biased up or down.
 */
#include <varno/types.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/tick.h>
#include "sched.h"
#include "cfs.h"
#include "fair_lb.h"

namespace {

/* ---- load history ---- */

constexpr unsigned char degrade_zero_ticks[CPU_LOAD_IDX_MAX] = { 0, 8, 32, 64, 128 };

/* Row i, column j: the factor (in 128ths) for 2^j missed ticks at index i. */
constexpr unsigned char degrade_factor[CPU_LOAD_IDX_MAX][8] = {
	{ 0, 0, 0, 0, 0, 0, 0, 0 },
	{ 64, 32, 8, 0, 0, 0, 0, 0 },
	{ 96, 72, 40, 12, 1, 0, 0, 0 },
	{ 112, 98, 75, 43, 15, 1, 0, 0 },
	{ 120, 112, 98, 76, 45, 16, 2, 0 },
};

} // namespace

extern "C" unsigned long decay_load_missed(unsigned long load, unsigned long missed_updates, int idx)
{
	int j = 0;

	if (!missed_updates)
		return load;
	if (missed_updates >= degrade_zero_ticks[idx])
		return 0;
	if (idx == 1)
		return load >> missed_updates;

	while (missed_updates) {
		if (missed_updates % 2)
			load = (load * degrade_factor[idx][j]) >> 7;
		missed_updates >>= 1;
		j++;
	}
	return load;
}

extern "C" void cpu_load_update(struct rq *this_rq, unsigned long this_load, unsigned long pending_updates)
{
	unsigned long __maybe_unused tickless_load = this_rq->cpu_load[0];
	int i, scale;

	this_rq->nr_load_updates++;
	this_rq->cpu_load[0] = this_load;

	for (i = 1, scale = 2; i < CPU_LOAD_IDX_MAX; i++, scale += scale) {
		unsigned long old_load, new_load;

		old_load = this_rq->cpu_load[i];
		old_load = decay_load_missed(old_load, pending_updates - 1, i);
		if (tickless_load) {
			/* The load held while tickless counts as constant, not as zero. */
			old_load -= decay_load_missed(tickless_load, pending_updates - 1, i);
			old_load += tickless_load;
		}
		new_load = this_load;
		/* Round up so that a rising average reaches its target. */
		if (new_load > old_load)
			new_load += (unsigned long)scale - 1;

		this_rq->cpu_load[i] = (old_load * ((unsigned long)scale - 1) + new_load) >> i;
	}

	sched_avg_update(this_rq);
}

static void cpu_load_update_nohz(struct rq *this_rq, unsigned long curr_jiffies, unsigned long load)
{
	unsigned long pending_updates = curr_jiffies - this_rq->last_load_update_tick;

	if (pending_updates) {
		this_rq->last_load_update_tick = curr_jiffies;
		cpu_load_update(this_rq, load, pending_updates);
	}
}

/* Before balancing on behalf of a tickless CPU: its history catches up with idleness. */
extern "C" void cpu_load_update_idle(struct rq *this_rq)
{
	if (weighted_cpuload(cpu_of(this_rq)))
		return;
	cpu_load_update_nohz(this_rq, READ_ONCE(jiffies), 0);
}

extern "C" void cpu_load_update_nohz_start(void)
{
	struct rq *this_rq = this_rq();

	/* Kept as the load held while tickless; read without the lock. */
	this_rq->cpu_load[0] = weighted_cpuload(cpu_of(this_rq));
}

extern "C" void cpu_load_update_nohz_stop(void)
{
	unsigned long curr_jiffies = READ_ONCE(jiffies);
	struct rq *this_rq = this_rq();
	unsigned long load, flags;

	if (curr_jiffies == this_rq->last_load_update_tick)
		return;

	load = weighted_cpuload(cpu_of(this_rq));
	raw_spin_lock_irqsave(&this_rq->lock, flags);
	update_rq_clock(this_rq);
	cpu_load_update_nohz(this_rq, curr_jiffies, load);
	raw_spin_unlock_irqrestore(&this_rq->lock, flags);
}

extern "C" void cpu_load_update_active(struct rq *this_rq)
{
	unsigned long load = weighted_cpuload(cpu_of(this_rq));

	if (tick_nohz_tick_stopped()) {
		cpu_load_update_nohz(this_rq, READ_ONCE(jiffies), load);
	} else {
		this_rq->last_load_update_tick = READ_ONCE(jiffies);
		cpu_load_update(this_rq, load, 1);
	}
}

