/*
 * Shared between the clock event layer, the tick, tickless operation,
 * broadcast and high-resolution timers.
 */
#pragma once
#include <varno/types.h>
#include <varno/ktime.h>
#include <varno/percpu.h>
#include <varno/clockchips.h>
#include <varno/tick.h>

/* Values of tick_do_timer_cpu other than a CPU number. */
#define TICK_DO_TIMER_NONE -1 /* a tickless CPU gave the duty up; the next tick takes it */
#define TICK_DO_TIMER_BOOT -2 /* no tick device set up yet */

/* One tick: 1 s / HZ. */
#define TICK_NSEC_PERIOD 4000000LL

#ifdef __cplusplus
extern "C" {
#endif

DECLARE_PER_CPU(struct tick_device, tick_cpu_device);
extern ktime_t tick_next_period; /* under jiffies_lock + jiffies_seq */
extern ktime_t last_jiffies_update; /* the instant of the last tick counted; likewise */
extern ktime_t tick_period;
extern int tick_do_timer_cpu;

/* Offered every new or released device by the clock event layer (clockevents_lock held). */
void tick_check_new_device(struct clock_event_device *newdev);
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *newdev);
void tick_shutdown(unsigned int cpu);

/* Periodic mode. */
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
void tick_handle_periodic(struct clock_event_device *dev);
void tick_periodic(int cpu);

/* Frequency change of a device without the broadcast lock (broadcast takes it itself). */
int __clockevents_update_freq(struct clock_event_device *dev, u32 freq);

/* One-shot mode. */
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
int tick_init_highres(void);
void tick_setup_oneshot(struct clock_event_device *newdev,
			void (*handler)(struct clock_event_device *), ktime_t next_event);
void tick_resume_oneshot(void);
int tick_program_event(ktime_t expires, int force);
int tick_oneshot_mode_active(void);
int tick_is_oneshot_available(void);

/* Provided by tickless operation. */
void tick_oneshot_notify(void);
void tick_clock_notify(void);
int tick_check_oneshot_change(int allow_nohz);

/* Provided by broadcast. */
void tick_broadcast_init(void);
void tick_install_broadcast_device(struct clock_event_device *dev);
int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu);
void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast);
void tick_handle_periodic_broadcast(struct clock_event_device *dev);
int tick_is_broadcast_device(struct clock_event_device *dev);
struct tick_device *tick_get_broadcast_device(void);
int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq);
void tick_shutdown_broadcast(unsigned int cpu);
void tick_shutdown_broadcast_oneshot(unsigned int cpu);
void tick_suspend_broadcast(void);
bool tick_resume_check_broadcast(void);
void tick_resume_broadcast(void);
void tick_broadcast_switch_to_oneshot(void);
int tick_broadcast_oneshot_active(void);
bool tick_broadcast_oneshot_available(void);
int __tick_broadcast_oneshot_control(enum tick_broadcast_state state);

#ifdef __cplusplus
}
#endif

/* A dummy device only holds a CPU's place until broadcast or a real timer serves it. */
static inline bool tick_device_is_functional(const struct clock_event_device *dev)
{
	return !(dev->features & CLOCK_EVT_FEAT_DUMMY);
}
