/* The menu governor's per-processor record and its pattern detector. */
#pragma once
#include <varno/types.h>

#define MENU_BUCKETS	12
#define MENU_INTERVALS	8

struct menu_device {
	int last_state_idx;
	int needs_update;
	unsigned int next_timer_us;
	unsigned int predicted_us;
	unsigned int bucket;
	unsigned int correction_factor[MENU_BUCKETS];
	unsigned int intervals[MENU_INTERVALS];
	int interval_ptr;
};

/* The typical idle period of the recorded intervals, UINT_MAX when they show no pattern. */
unsigned int get_typical_interval(const struct menu_device *data);
/* The load-dependent factor by which responsiveness outweighs the predicted idle time. */
int performance_multiplier(unsigned long nr_iowaiters, unsigned long load);
/* Learns from the last idle period (its residency @measured_us after a state of exit latency @lat). */
void menu_learn(struct menu_device *data, unsigned int measured_us, unsigned int lat);
