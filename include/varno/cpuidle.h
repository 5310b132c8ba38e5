/*
 * The CPU idle framework: a driver describes a processor's idle states, a
 * governor picks one each time the processor goes idle, and the core
 * enters it and counts how long the processor stayed.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/completion.h>
#include <varno/kobject.h>

#define CPUIDLE_STATE_MAX	10
#define CPUIDLE_NAME_LEN	16
#define CPUIDLE_DESC_LEN	32

/* The processor's local timer stops in this state. */
#define CPUIDLE_FLAG_TIMER_STOP		0x04
#define CPUIDLE_STATE_TIMER_STOPS	CPUIDLE_FLAG_TIMER_STOP
/* The state loses the TLB. */
#define CPUIDLE_FLAG_TLB_FLUSHED	0x10000
#define CPUIDLE_STATE_TLB_FLUSHED	CPUIDLE_FLAG_TLB_FLUSHED

struct module;
struct cpuidle_device;
struct cpuidle_driver;
struct cpuidle_state_kobj;
struct cpuidle_device_kobj;
struct cpuidle_driver_kobj;

struct cpuidle_state {
	char name[CPUIDLE_NAME_LEN];
	char desc[CPUIDLE_DESC_LEN];
	unsigned int flags;
	unsigned int exit_latency;     /* microseconds */
	int power_usage;	       /* milliwatts */
	unsigned int target_residency; /* microseconds */
	bool disabled;		       /* for every processor */
	int (*enter)(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
	int (*enter_dead)(struct cpuidle_device *dev, int index);
	void (*enter_freeze)(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
};

struct cpuidle_state_usage {
	unsigned long long disable;
	unsigned long long usage;
	unsigned long long time; /* microseconds */
};

struct cpuidle_device {
	unsigned int registered : 1;
	unsigned int enabled : 1;
	unsigned int cpu;
	int last_residency;
	struct cpuidle_state_usage states_usage[CPUIDLE_STATE_MAX];
	struct cpuidle_state_kobj *kobjs[CPUIDLE_STATE_MAX];
	struct cpuidle_driver_kobj *kobj_driver;
	struct cpuidle_device_kobj *kobj_dev;
	struct list_head device_list;
};

struct cpuidle_driver {
	const char *name;
	struct module *owner;
	int refcnt;
	unsigned int bctimer : 1;
	struct cpuidle_state states[CPUIDLE_STATE_MAX];
	int state_count;
	int safe_state_index;
	struct cpumask *cpumask;
};

struct cpuidle_governor {
	char name[CPUIDLE_NAME_LEN];
	struct list_head governor_list;
	unsigned int rating;
	int (*enable)(struct cpuidle_driver *drv, struct cpuidle_device *dev);
	void (*disable)(struct cpuidle_driver *drv, struct cpuidle_device *dev);
	int (*select)(struct cpuidle_driver *drv, struct cpuidle_device *dev);
	void (*reflect)(struct cpuidle_device *dev, int index);
	struct module *owner;
};

DECLARE_PER_CPU(struct cpuidle_device *, cpuidle_devices);
DECLARE_PER_CPU(struct cpuidle_device, cpuidle_dev);

/* Whether a governor may pick state @i: enabled for every processor and for this one. */
static inline bool cpuidle_state_usable(const struct cpuidle_driver *drv, const struct cpuidle_device *dev, int i)
{
	return !drv->states[i].disabled && !dev->states_usage[i].disable;
}

extern "C" {
/* Driver side. */
int cpuidle_register_driver(struct cpuidle_driver *drv);
void cpuidle_unregister_driver(struct cpuidle_driver *drv);
struct cpuidle_driver *cpuidle_get_driver(void);
struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev);
struct cpuidle_driver *cpuidle_driver_ref(void);
void cpuidle_driver_unref(void);
int cpuidle_register_device(struct cpuidle_device *dev);
void cpuidle_unregister_device(struct cpuidle_device *dev);
int cpuidle_enable_device(struct cpuidle_device *dev);
void cpuidle_disable_device(struct cpuidle_device *dev);
int cpuidle_register(struct cpuidle_driver *drv, const struct cpumask *coupled_cpus);
void cpuidle_unregister(struct cpuidle_driver *drv);

/* The idle loop's side. */
bool cpuidle_not_available(struct cpuidle_driver *drv, struct cpuidle_device *dev);
int cpuidle_select(struct cpuidle_driver *drv, struct cpuidle_device *dev);
int cpuidle_enter(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index);
int cpuidle_enter_state(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
void cpuidle_reflect(struct cpuidle_device *dev, int index);
int cpuidle_find_deepest_state(struct cpuidle_driver *drv, struct cpuidle_device *dev);
int cpuidle_enter_freeze(struct cpuidle_driver *drv, struct cpuidle_device *dev);
int cpuidle_play_dead(void);

/* Control. */
void cpuidle_pause_and_lock(void);
void cpuidle_resume_and_unlock(void);
void cpuidle_pause(void);
void cpuidle_resume(void);
void disable_cpuidle(void);
int cpuidle_disabled(void);
int cpuidle_register_governor(struct cpuidle_governor *gov);
int poll_idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
}
