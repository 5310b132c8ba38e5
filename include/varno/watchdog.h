/*
 * The watchdog framework: a driver describes its watchdog in a
 * watchdog_device with a watchdog_ops table and registers it; the framework
 * gives user space /dev/watchdogN (and /dev/watchdog for the first), the
 * ioctls, magic close and the class "watchdog", and keeps hardware with a
 * short maximum interval fed on behalf of a slower user program.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/notifier.h>
#include <varno/bitops.h>
#include <uapi/varno/watchdog.h>

struct device;
struct module;
struct attribute_group;
struct watchdog_device;
struct watchdog_core_data;
struct watchdog_governor;

struct watchdog_ops {
	struct module *owner;
	int (*start)(struct watchdog_device *);
	int (*stop)(struct watchdog_device *);
	int (*ping)(struct watchdog_device *);
	unsigned int (*status)(struct watchdog_device *);
	int (*set_timeout)(struct watchdog_device *, unsigned int);
	int (*set_pretimeout)(struct watchdog_device *, unsigned int);
	unsigned int (*get_timeleft)(struct watchdog_device *);
	int (*restart)(struct watchdog_device *, unsigned long, void *);
	long (*ioctl)(struct watchdog_device *, unsigned int, unsigned long);
};

struct watchdog_device {
	int id;
	struct device *parent;
	const struct attribute_group **groups;
	const struct watchdog_info *info;
	const struct watchdog_ops *ops;
	const struct watchdog_governor *gov;
	unsigned int bootstatus;
	unsigned int timeout;
	unsigned int pretimeout;
	unsigned int min_timeout;
	unsigned int max_timeout;
	unsigned int min_hw_heartbeat_ms;
	unsigned int max_hw_heartbeat_ms;
	struct notifier_block reboot_nb;
	struct notifier_block restart_nb;
	void *driver_data;
	struct watchdog_core_data *wd_data;
	unsigned long status;
/* Bits of status. */
#define WDOG_ACTIVE		0	/* started by user space */
#define WDOG_NO_WAY_OUT		1	/* may never be stopped */
#define WDOG_STOP_ON_REBOOT	2
#define WDOG_HW_RUNNING		3	/* the hardware runs: the framework feeds it */
	struct list_head deferred;
};

/* The ids (and minors of the watchdog region) handed out. */
#define MAX_DOGS	32

static inline bool watchdog_active(struct watchdog_device *wdd)
{
	return test_bit(WDOG_ACTIVE, &wdd->status);
}

static inline bool watchdog_hw_running(struct watchdog_device *wdd)
{
	return test_bit(WDOG_HW_RUNNING, &wdd->status);
}

static inline void watchdog_set_nowayout(struct watchdog_device *wdd, bool nowayout)
{
	if (nowayout)
		set_bit(WDOG_NO_WAY_OUT, &wdd->status);
}

static inline void watchdog_stop_on_reboot(struct watchdog_device *wdd)
{
	set_bit(WDOG_STOP_ON_REBOOT, &wdd->status);
}

/* A timeout the device accepts: milliseconds fit 32 bits, within the limits. */
static inline bool watchdog_timeout_invalid(struct watchdog_device *wdd, unsigned int t)
{
	return t > 4294967U || (wdd->min_timeout && t < wdd->min_timeout) ||
	       (!wdd->max_hw_heartbeat_ms && wdd->max_timeout && t > wdd->max_timeout);
}

static inline bool watchdog_pretimeout_invalid(struct watchdog_device *wdd, unsigned int t)
{
	return t && wdd->timeout && t >= wdd->timeout;
}

static inline void watchdog_set_drvdata(struct watchdog_device *wdd, void *data)
{
	wdd->driver_data = data;
}

static inline void *watchdog_get_drvdata(struct watchdog_device *wdd)
{
	return wdd->driver_data;
}

extern "C" {
int watchdog_register_device(struct watchdog_device *wdd);
void watchdog_unregister_device(struct watchdog_device *wdd);
int devm_watchdog_register_device(struct device *dev, struct watchdog_device *wdd);
int watchdog_init_timeout(struct watchdog_device *wdd, unsigned int timeout_parm, struct device *dev);
void watchdog_set_restart_priority(struct watchdog_device *wdd, int priority);
}
