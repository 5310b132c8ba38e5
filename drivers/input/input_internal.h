/*
 * Shared inside the input core: the global lists and their mutex, batch
 * delivery, key release and output-state toggling, and the /proc change
 * counter.
 */
#pragma once
#include <varno/input.h>
#include <varno/list.h>
#include <varno/mutex.h>

struct dev_pm_ops;

extern "C" {
extern struct list_head input_dev_list;
extern struct list_head input_handler_list;
extern struct mutex input_mutex;
extern const struct dev_pm_ops input_dev_pm_ops;

/* event_lock held. */
void input_pass_values(struct input_dev *dev, struct input_value *vals, unsigned int count);
void input_dev_release_keys(struct input_dev *dev);
void input_dev_toggle(struct input_dev *dev, bool activate);

/* A device or handler came or went: wake the pollers of /proc/bus/input/devices. */
void input_wakeup_procfs_readers(void);

void input_dev_release(struct device *device);
}

static inline bool input_is_event_supported(unsigned int code, const unsigned long *bm,
					    unsigned int max)
{
	return code <= max && test_bit(code, bm);
}
