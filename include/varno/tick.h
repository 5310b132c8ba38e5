/*
 * The tick: every CPU's tick device, the do-timer duty and the periodic
 * tick, plus the hooks that start-up, CPU hotplug, suspend and CPU idle
 * drivers call.
 */
#pragma once
#include <varno/types.h>
#include <varno/clockchips.h>

struct tick_sched;

enum tick_device_mode {
	TICKDEV_MODE_PERIODIC = 0,
	TICKDEV_MODE_ONESHOT = 1,
};

/* A CPU's tick device; changed only on that CPU under clockevents_lock. */
struct tick_device {
	struct clock_event_device *evtdev;
	enum tick_device_mode mode;
};

/* Periodic broadcast requests of a CPU idle driver. */
enum tick_broadcast_mode {
	TICK_BROADCAST_OFF = 0,
	TICK_BROADCAST_ON = 1,
	TICK_BROADCAST_FORCE = 2,
};

/* Around a deep idle state that stops the CPU's own timer. */
enum tick_broadcast_state {
	TICK_BROADCAST_EXIT = 0,
	TICK_BROADCAST_ENTER = 1,
};

#ifdef __cplusplus
extern "C" {
#endif

void tick_init(void);
struct tick_device *tick_get_device(int cpu);

/* CPU hotplug. */
void tick_handover_do_timer(void);
void tick_cleanup_dead_cpu(int cpu);

/* Suspend and resume. */
void tick_suspend(void);
void tick_resume(void);
void tick_suspend_local(void);
void tick_resume_local(void);
/* Suspend-to-idle: every processor freezes its tick; the last one stops time-keeping. */
void tick_freeze(void);
void tick_unfreeze(void);

/* CPU idle drivers around deep idle: 0 = go ahead, -EBUSY = stay shallow. */
int tick_broadcast_oneshot_control(enum tick_broadcast_state state);

/* Tickless idle: the idle loop brackets idling with these (interrupts enabled). */
void tick_nohz_idle_enter(void);
void tick_nohz_idle_exit(void);
/* irq_enter() of the idle task outside any interrupt level; irq_exit() of an idle CPU. */
void tick_irq_enter(void);
void tick_nohz_irq_exit(void);
ktime_t tick_nohz_get_sleep_length(void);
int tick_nohz_tick_stopped(void);
struct tick_sched *tick_get_tick_sched(int cpu);
/* Microseconds of idle (I/O-wait) time; all ones while no CPU is tickless. */
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);

/* The scheduling-tick timer in high-resolution mode (from the hrtimer code). */
void tick_setup_sched_timer(void);
void tick_cancel_sched_timer(int cpu);
int tick_check_oneshot_change(int allow_nohz);
/* The clock source changed: every CPU re-examines one-shot operation. */
void tick_clock_notify(void);

/* Broadcast: CPU idle drivers, the idle loop and the architecture's broadcast interrupt. */
void tick_broadcast_control(enum tick_broadcast_mode mode);
int tick_check_broadcast_expired(void);
void tick_check_oneshot_broadcast_this_cpu(void);
int tick_receive_broadcast(void);
void tick_setup_hrtimer_broadcast(void);
void hotplug_cpu__broadcast_tick_pull(int deadcpu);
struct cpumask *tick_get_broadcast_mask(void);
struct cpumask *tick_get_broadcast_oneshot_mask(void);

#ifdef __cplusplus
}
#endif
