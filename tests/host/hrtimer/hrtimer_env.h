/*
 * The world around kernel/time/hrtimer.cpp on the host: a settable clock
 * with real-time/boot/TAI offsets, a one-shot "device" that records what it
 * is programmed with and refuses events already past (as the real one
 * does), and records of the tick, softirq and wake-up calls.
 */
#pragma once
#include <varno/types.h>
#include <varno/ktime.h>

struct clock_event_device;
struct softirq_action;

struct hr_program {
	ktime_t expires;
	int force;
};

extern "C" {
/* Monotonic now, and the offsets the next ktime_get_update_offsets_now() hands out. */
extern ktime_t hr_env_now;
extern ktime_t hr_env_offs[3];
/* Bump to make the hrtimer code copy hr_env_offs again. */
extern unsigned int hr_env_cws_seq;

/* tick_program_event() calls, oldest first; at most 64 kept. */
extern struct hr_program hr_env_programs[64];
extern int hr_env_nr_programs;

/* What tick_check_oneshot_change() and tick_switch_to_oneshot() answer. */
extern int hr_env_oneshot_change;
extern int hr_env_switch_result;
extern int hr_env_last_allow_nohz;
extern void (*hr_env_oneshot_handler)(struct clock_event_device *);
extern int hr_env_sched_timer_setups;

extern int hr_env_softirq_raised;
extern void (*hr_env_softirq_handler)(struct softirq_action *);
extern int hr_env_nohz_kicks;
extern int hr_env_wakeups;

extern struct clock_event_device *hr_env_device;
ktime_t hr_env_device_next_event(void);
void hr_env_set_device_next_event(ktime_t t);

void hr_env_reset(void);
/* Runs the registered HRTIMER_SOFTIRQ handler as the softirq thread would. */
void hr_env_run_softirq(void);
/* hrtimers_init() and hrtimers_prepare_cpu() on host CPU 0. */
void hr_env_init_cpu(void);
}
