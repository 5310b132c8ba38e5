/*
 * Clock event devices: programmable timers that interrupt either
 * periodically or once at a programmed moment. A driver describes its
 * hardware in a clock_event_device and registers it; the tick layer decides
 * which CPU (or the broadcast role) it serves and installs its handler.
 */
#pragma once
#include <varno/types.h>
#include <varno/ktime.h>
#include <varno/cpumask.h>

struct clock_event_device;
struct module;

/* Written only through clockevents_switch_state() and friends. */
enum clock_event_state {
	CLOCK_EVT_STATE_DETACHED = 0,
	CLOCK_EVT_STATE_SHUTDOWN = 1,
	CLOCK_EVT_STATE_PERIODIC = 2,
	CLOCK_EVT_STATE_ONESHOT = 3,
	CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

#define CLOCK_EVT_FEAT_PERIODIC 0x000001
#define CLOCK_EVT_FEAT_ONESHOT  0x000002
#define CLOCK_EVT_FEAT_KTIME    0x000004
/* The device stops in deep idle states; its CPU then needs the broadcast device. */
#define CLOCK_EVT_FEAT_C3STOP   0x000008
/* Placeholder device: no operation is ever called on it. */
#define CLOCK_EVT_FEAT_DUMMY    0x000010
/* Its interrupt can be steered to the CPU that needs the next event. */
#define CLOCK_EVT_FEAT_DYNIRQ   0x000020
#define CLOCK_EVT_FEAT_PERCPU   0x000040
/* Emulated by a high-resolution timer (software broadcast). */
#define CLOCK_EVT_FEAT_HRTIMER  0x000080

struct clock_event_device {
	void (*event_handler)(struct clock_event_device *);
	int (*set_next_event)(unsigned long evt, struct clock_event_device *);
	int (*set_next_ktime)(ktime_t expires, struct clock_event_device *);
	ktime_t next_event;
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;
	u32 shift;
	enum clock_event_state state_use_accessors;
	unsigned int features;
	unsigned long retries;

	int (*set_state_periodic)(struct clock_event_device *);
	int (*set_state_oneshot)(struct clock_event_device *);
	int (*set_state_oneshot_stopped)(struct clock_event_device *);
	int (*set_state_shutdown)(struct clock_event_device *);
	int (*tick_resume)(struct clock_event_device *);

	void (*broadcast)(const struct cpumask *mask);
	void (*suspend)(struct clock_event_device *);
	void (*resume)(struct clock_event_device *);
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;

	const char *name;
	int rating;
	int irq;
	int bound_on;
	const struct cpumask *cpumask;
	struct list_head list;
	struct module *owner;
};

static inline enum clock_event_state clockevent_get_state(const struct clock_event_device *dev)
{
	return dev->state_use_accessors;
}

static inline void clockevent_set_state(struct clock_event_device *dev, enum clock_event_state state)
{
	dev->state_use_accessors = state;
}

static inline bool clockevent_state_detached(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_DETACHED;
}
static inline bool clockevent_state_shutdown(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_SHUTDOWN;
}
static inline bool clockevent_state_periodic(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_PERIODIC;
}
static inline bool clockevent_state_oneshot(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT;
}
static inline bool clockevent_state_oneshot_stopped(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT_STOPPED;
}

#ifdef __cplusplus
extern "C" {
#endif

/* Drivers. */
void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
				     unsigned long min_delta, unsigned long max_delta);
void clockevents_config(struct clock_event_device *dev, u32 freq);
int clockevents_update_freq(struct clock_event_device *dev, u32 freq);
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax);
int clockevents_unbind_device(struct clock_event_device *ced, int cpu);

/* Tick layer and time-keeping. */
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_shutdown(struct clock_event_device *dev);
int clockevents_tick_resume(struct clock_event_device *dev);
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_dev);
void clockevents_handle_noop(struct clock_event_device *dev);
void clockevents_suspend(void);
void clockevents_resume(void);

#ifdef __cplusplus
}
#endif
