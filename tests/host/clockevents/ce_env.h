/*
 * Host environment for the clock event layer and the tick: a settable
 * monotonic clock, fake clock event devices that record what is done to
 * them, and recorders for the broadcast, tickless, time-keeping and
 * timer-wheel calls the tick makes.
 */
#pragma once
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/clockchips.h>
#include <varno/tick.h>
#include <varno/hrtimer.h>
#include <varno/cpumask.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include "tick-internal.h"
#include "host_unprefix.h"

namespace ce_env {
extern ktime_t now;                 /* what ktime_get() answers */
extern struct cpumask shared_mask;  /* CPUs 0 and 1 */

/* clocks_calc_mult_shift: last arguments, and the mult/shift it hands out. */
extern u32 calc_from, calc_to, calc_maxsec;
extern int calc_calls;
extern u32 fake_mult, fake_shift;

/* Broadcast and tickless side. */
extern std::vector<struct clock_event_device *> bc_offered;
extern struct clock_event_device *bc_dev;
extern int uses_broadcast;
extern bool bc_oneshot_active;
extern bool bc_oneshot_available;
extern int bc_update_freq_ret;
extern std::vector<std::string> calls; /* broadcast hooks and others, in order */
extern int oneshot_notifies;

/* Time-keeping and the timer wheel. */
extern int do_timer_ticks;
extern bool do_timer_locked; /* every do_timer() ran under jiffies_lock in a write section */
extern int wall_updates;
extern std::vector<int> process_times; /* the user_tick argument of each call */
extern bool valid_for_hres;

/* Interrupt affinity. */
extern bool irq_affinity_settable;
extern std::vector<unsigned int> affinity_set; /* irq of each __irq_set_affinity call */

void reset();
} // namespace ce_env

/* A clock event device whose operations record into it. */
struct FakeCe : clock_event_device {
	std::vector<unsigned long> programmed; /* ticks passed to set_next_event */
	std::vector<ktime_t> programmed_ktime;
	std::vector<std::string> ops;          /* state operations, in order */
	int refuse = 0;                        /* refuse that many set_next_event calls; -1: all */
	int state_op_ret = 0;                  /* result of the state operations */

	FakeCe(const char *name, int rating, unsigned int features, const struct cpumask *mask,
	       int irq = -1);
};

static inline FakeCe *fake_of(struct clock_event_device *dev)
{
	return static_cast<FakeCe *>(dev);
}
