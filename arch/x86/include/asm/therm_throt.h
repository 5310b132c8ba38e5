/*
 * Thermal throttling events of Intel processors (the local APIC's thermal
 * entry): per-CPU event state, the hooks a platform thermal driver may set,
 * and the pieces the sysfs files and the interrupt share.
 */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>

struct device;

/* Levels and events of therm_throt_process(). */
#define CORE_LEVEL	0
#define PACKAGE_LEVEL	1
#define THERMAL_THROTTLING_EVENT 0
#define POWER_LIMIT_EVENT	 1

/* One event's state: counted on every interrupt, reported at most once per quiet period. */
struct _thermal_state {
	bool new_event;			/* the condition is present now */
	int event;
	u64 next_check;			/* jiffies: end of the quiet period */
	unsigned long count;
	unsigned long last_count;	/* count at the last report */
};

struct thermal_state {
	struct _thermal_state core_throttle;
	struct _thermal_state core_power_limit;
	struct _thermal_state package_throttle;
	struct _thermal_state package_power_limit;
	struct _thermal_state core_thresh0;
	struct _thermal_state core_thresh1;
	struct _thermal_state pkg_thresh0;
	struct _thermal_state pkg_thresh1;
};

DECLARE_PER_CPU(struct thermal_state, thermal_state);

#ifdef __cplusplus
extern "C" {
#endif
/* Set by a platform thermal driver; called from the thermal interrupt. */
extern int (*platform_thermal_notify)(u64 msr_val);
extern int (*platform_thermal_package_notify)(u64 msr_val);
extern bool (*platform_thermal_package_rate_control)(void);

/* What vector 0xfa runs: the Intel handler once a CPU enabled the interrupt. */
extern void (*smp_thermal_vector)(void);
void unexpected_thermal_interrupt(void);

/* Counts an event of this CPU; 1 when it was reported (and should be logged). */
int therm_throt_process(bool new_event, int event, int level);

/* The "thermal_throttle" files of a CPU's device. */
int thermal_throttle_add_dev(struct device *dev, unsigned int cpu);
void thermal_throttle_remove_dev(struct device *dev);
#ifdef __cplusplus
}
#endif
