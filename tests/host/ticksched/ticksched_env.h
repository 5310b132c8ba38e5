/*
 * A fake machine for tickless idle and tick broadcast: a settable
 * monotonic clock, one tick device per CPU, a timer wheel that answers a
 * settable next expiry, hrtimers that only record, and counters for every
 * call into time-keeping and the scheduler.
 */
#pragma once
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/clockchips.h>
#include <varno/cpumask.h>
#include <varno/hrtimer.h>
#include <varno/sched.h>
#include <varno/tick.h>
#include "time/tick-internal.h"
#include "time/tick-sched.h"
#include "host_unprefix.h"

namespace tsenv {

constexpr int CPUS = 4;
constexpr ktime_t TICK = 4000000;

/* The clock ktime_get() reads. */
extern ktime_t now;

/* Time-keeping. */
extern std::vector<unsigned long> do_timer_calls;
extern int wall_updates;
extern u64 max_deferment;
extern bool valid_for_hres;

/* The timer wheel and the rest of the idle decision. */
extern u64 next_timer; /* what get_next_timer_interrupt answers */
extern int clear_idle_calls;
extern int migration_updates;
extern int process_ticks;
extern bool irq_work_busy;
extern unsigned long iowait_tasks;
extern std::vector<unsigned long> idle_ticks_accounted;
extern int load_enter_idle, load_exit_idle;
extern int softirq_reports;

/* The tick devices, one per CPU, and what was done to them. */
struct fake_dev {
	struct clock_event_device ced;
	std::vector<ktime_t> programmed;   /* clockevents_program_event */
	int handler_runs = 0;              /* its CPU's tick handler ran */
	std::string name;
};
extern fake_dev devs[CPUS];
/* Masks handed to a device's broadcast operation, in order. */
extern std::vector<std::vector<int>> broadcasts;
extern fake_dev bcdev;
extern std::vector<ktime_t> tick_programmed; /* tick_program_event */
extern int switch_to_oneshot_calls;
extern bool oneshot_available;
extern std::vector<std::pair<struct clock_event_device *, int>> periodic_setups;

/* hrtimer calls on the tick's sched_timer. */
extern std::vector<ktime_t> hrtimer_starts;
extern int hrtimer_cancels;

/* The CPU the test runs as. */
void run_as(int cpu);
/* Power-on state: every CPU online, periodic devices, nothing recorded. */
void reset();
/* Makes devs[cpu] a one-shot device that stops in deep idle and broadcasts to the record. */
void make_c3stop_device(int cpu);
/* The record of one CPU's tick state. */
struct tick_sched *ts();
/* The CPUs of a mask, in order. */
std::vector<int> cpus_of(const struct cpumask *m);

} // namespace tsenv

extern "C" {
extern struct tick_device tick_broadcast_device;
extern struct cpumask tick_broadcast_mask, tick_broadcast_on, tick_broadcast_oneshot_mask,
	tick_broadcast_pending_mask, tick_broadcast_force_mask;
extern int tick_broadcast_forced;
void tick_handle_oneshot_broadcast(struct clock_event_device *dev);
}
