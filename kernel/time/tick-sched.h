/*
 * Per-CPU state of the scheduling tick once a CPU's tick device runs in
 * one-shot mode: the timer that produces the tick, whether the tick is
 * stopped in idle, and the idle and I/O-wait time the CPU has accumulated.
 */
#pragma once
#include <varno/types.h>
#include <varno/ktime.h>
#include <varno/hrtimer.h>
#include <varno/percpu.h>

struct clock_event_device;

enum tick_nohz_mode {
	NOHZ_MODE_INACTIVE = 0, /* periodic tick */
	NOHZ_MODE_LOWRES = 1,   /* tickless, the device's handler reprograms every period */
	NOHZ_MODE_HIGHRES = 2,  /* tick produced by sched_timer on the hrtimer base */
};

struct tick_sched {
	struct hrtimer sched_timer;
	unsigned long check_clocks;
	enum tick_nohz_mode nohz_mode;
	ktime_t last_tick;
	int inidle;
	int tick_stopped;
	unsigned long idle_jiffies;
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	int idle_active;
	ktime_t idle_entrytime;
	ktime_t idle_waketime;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	ktime_t iowait_sleeptime;
	ktime_t sleep_length;
	unsigned long last_jiffies;
	u64 next_timer;
	ktime_t idle_expires;
	int do_timer_last;
};

#ifdef __cplusplus
extern "C" {
#endif

DECLARE_PER_CPU(struct tick_sched, tick_cpu_sched);

extern bool tick_nohz_enabled;
extern unsigned long tick_nohz_active;
extern int sched_skew_tick;

struct tick_sched *tick_get_tick_sched(int cpu);

void tick_setup_sched_timer(void);
void tick_cancel_sched_timer(int cpu);
void tick_clock_notify(void);
void tick_oneshot_notify(void);
int tick_check_oneshot_change(int allow_nohz);

enum hrtimer_restart tick_sched_timer(struct hrtimer *timer);
void tick_nohz_handler(struct clock_event_device *dev);

#ifdef __cplusplus
}
#endif
