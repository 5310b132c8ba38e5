/*
 * Device frequency scaling: a driver's profile with a target operation, a
 * governor chosen by name that computes the frequency, user limits,
 * transition notices and statistics, in the class "devfreq".
 */
#pragma once
#include <varno/types.h>
#include <varno/device.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/workqueue.h>

/* The size includes the terminating NUL, so a governor name has at most 15 characters:
   "simple_ondemand" fills all 16 bytes. */
#define DEVFREQ_NAME_LEN	16
/* Ask the driver for the lowest supported frequency at or above the request. */
#define DEVFREQ_FLAG_LEAST_UPPER_BOUND	0x1

/* Codes for the event argument of a governor's event_handler. */
#define DEVFREQ_GOV_START		0x1
#define DEVFREQ_GOV_STOP		0x2
#define DEVFREQ_GOV_INTERVAL		0x3
#define DEVFREQ_GOV_SUSPEND		0x4
#define DEVFREQ_GOV_RESUME		0x5

/* This selects the chain (the list argument of the register calls), while the two below are events
   sent on it. The shared value 0 does not make them interchangeable. */
#define DEVFREQ_TRANSITION_NOTIFIER	0
#define DEVFREQ_PRECHANGE		0
#define DEVFREQ_POSTCHANGE		1

struct devfreq;

/* Filled in by get_dev_status. Both times need the same unit, since load is their ratio: busy 30
   of total 40 is 75 %. */
struct devfreq_dev_status {
	unsigned long total_time;
	unsigned long busy_time;
	unsigned long current_frequency;
	void *private_data;
};

struct devfreq_dev_profile {
	unsigned long initial_freq;
	unsigned int polling_ms;
	/* freq is a pointer so that the driver can write back the rate it picked: with 200 and 400
	   supported, a request for 300 under the least-upper-bound flag gives 400. */
	int (*target)(struct device *dev, unsigned long *freq, u32 flags);
	int (*get_dev_status)(struct device *dev, struct devfreq_dev_status *stat);
	int (*get_cur_freq)(struct device *dev, unsigned long *freq);
	void (*exit)(struct device *dev);
	unsigned long *freq_table;
	unsigned int max_state;
};

struct devfreq_governor {
	struct list_head node;
	/* Const, like immutable below, so both must be set in the initializer. */
	const char name[DEVFREQ_NAME_LEN];
	const unsigned int immutable;
	int (*get_target_freq)(struct devfreq *this_, unsigned long *freq);
	int (*event_handler)(struct devfreq *devfreq, unsigned int event, void *data);
};

struct devfreq {
	struct list_head node;
	struct mutex lock;
	/* Embedded, so the whole structure must live until the last reference to this device is
	   dropped. */
	struct device dev;
	struct devfreq_dev_profile *profile;
	const struct devfreq_governor *governor;
	/* Held by value, so the name can be read without following the governor pointer. */
	char governor_name[DEVFREQ_NAME_LEN];
	struct notifier_block nb;
	/* Must be cancelled before the structure is freed, or its timer would fire on freed memory. */
	struct delayed_work work;
	unsigned long previous_freq;
	struct devfreq_dev_status last_status;
	void *data;
	unsigned long min_freq;
	unsigned long max_freq;
	bool stop_polling;
	unsigned int total_trans;
	unsigned int *trans_table;
	unsigned long *time_in_state;
	unsigned long last_stat_updated;
	/* An SRCU chain has to be initialised at run time, and its callbacks may sleep. */
	struct srcu_notifier_head transition_notifier_list;
};

struct devfreq_freqs {
	unsigned long old;
	/* The underscore avoids the C++ keyword. */
	unsigned long new_;
};

extern "C" {
struct devfreq *devfreq_add_device(struct device *dev, struct devfreq_dev_profile *profile,
				   const char *governor_name, void *data);
int devfreq_remove_device(struct devfreq *devfreq);
struct devfreq *devm_devfreq_add_device(struct device *dev, struct devfreq_dev_profile *profile,
					const char *governor_name, void *data);
/* Undoes the managed add early; the plain remove would leave the managed entry to run again at
   driver detach. */
void devm_devfreq_remove_device(struct device *dev, struct devfreq *devfreq);
int update_devfreq(struct devfreq *devfreq);
int devfreq_add_governor(struct devfreq_governor *governor);
int devfreq_remove_governor(struct devfreq_governor *governor);
void devfreq_monitor_start(struct devfreq *devfreq);
void devfreq_monitor_stop(struct devfreq *devfreq);
void devfreq_monitor_suspend(struct devfreq *devfreq);
void devfreq_monitor_resume(struct devfreq *devfreq);
void devfreq_interval_update(struct devfreq *devfreq, unsigned int *delay);
int devfreq_suspend_device(struct devfreq *devfreq);
int devfreq_resume_device(struct devfreq *devfreq);
int devfreq_register_notifier(struct devfreq *devfreq, struct notifier_block *nb, unsigned int list);
int devfreq_unregister_notifier(struct devfreq *devfreq, struct notifier_block *nb, unsigned int list);
int devm_devfreq_register_notifier(struct device *dev, struct devfreq *devfreq, struct notifier_block *nb,
				   unsigned int list);
void devm_devfreq_unregister_notifier(struct device *dev, struct devfreq *devfreq, struct notifier_block *nb,
				      unsigned int list);
struct dev_pm_opp;
/* Takes the same freq and flags as target, so a driver can pass its arguments on. */
struct dev_pm_opp *devfreq_recommended_opp(struct device *dev, unsigned long *freq, u32 flags);
int devfreq_register_opp_notifier(struct device *dev, struct devfreq *devfreq);
int devfreq_unregister_opp_notifier(struct device *dev, struct devfreq *devfreq);
int devm_devfreq_register_opp_notifier(struct device *dev, struct devfreq *devfreq);
struct devfreq *devfreq_get_devfreq_by_phandle(struct device *dev, int index);
}
