/*
 * Device power management: the per-device power record, the callback
 * tables that buses, classes, device types, drivers and PM domains fill,
 * the messages that name a sleep transition, and the hooks the device core
 * calls when it initialises, adds, moves and removes a device.
 *
 * Runtime power management is in <varno/pm_runtime.h>, QoS in
 * <varno/pm_qos.h>, wakeup sources in <varno/pm_wakeup.h>, PM domains in
 * <varno/pm_domain.h>, PM clocks in <varno/pm_clock.h>.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/completion.h>
#include <varno/timer_types.h>
#include <varno/workqueue.h>
#include <varno/wait.h>
#include <varno/atomic.h>

struct device;
struct wakeup_source;
struct wake_irq;
struct dev_pm_qos;
struct pm_subsys_data;

/* A sleep transition: the event code picks the callback that runs. */
typedef struct pm_message {
	s32 event;
} pm_message_t;

#define PM_EVENT_INVALID	(-1)
#define PM_EVENT_ON		0x0000
#define PM_EVENT_FREEZE		0x0001
#define PM_EVENT_SUSPEND	0x0002
#define PM_EVENT_HIBERNATE	0x0004
#define PM_EVENT_QUIESCE	0x0008
#define PM_EVENT_RESUME		0x0010
#define PM_EVENT_THAW		0x0020
#define PM_EVENT_RESTORE	0x0040
#define PM_EVENT_RECOVER	0x0080
#define PM_EVENT_SLEEP		(PM_EVENT_SUSPEND | PM_EVENT_HIBERNATE)

#define PMSG_INVALID	((struct pm_message){ .event = PM_EVENT_INVALID })
#define PMSG_ON		((struct pm_message){ .event = PM_EVENT_ON })
#define PMSG_FREEZE	((struct pm_message){ .event = PM_EVENT_FREEZE })
#define PMSG_QUIESCE	((struct pm_message){ .event = PM_EVENT_QUIESCE })
#define PMSG_SUSPEND	((struct pm_message){ .event = PM_EVENT_SUSPEND })
#define PMSG_HIBERNATE	((struct pm_message){ .event = PM_EVENT_HIBERNATE })
#define PMSG_RESUME	((struct pm_message){ .event = PM_EVENT_RESUME })
#define PMSG_THAW	((struct pm_message){ .event = PM_EVENT_THAW })
#define PMSG_RESTORE	((struct pm_message){ .event = PM_EVENT_RESTORE })
#define PMSG_RECOVER	((struct pm_message){ .event = PM_EVENT_RECOVER })

/* The callback table of a bus, class, device type, driver or PM domain. */
struct dev_pm_ops {
	int (*prepare)(struct device *dev);
	void (*complete)(struct device *dev);
	int (*suspend)(struct device *dev);
	int (*resume)(struct device *dev);
	int (*freeze)(struct device *dev);
	int (*thaw)(struct device *dev);
	int (*poweroff)(struct device *dev);
	int (*restore)(struct device *dev);
	int (*suspend_late)(struct device *dev);
	int (*resume_early)(struct device *dev);
	int (*freeze_late)(struct device *dev);
	int (*thaw_early)(struct device *dev);
	int (*poweroff_late)(struct device *dev);
	int (*restore_early)(struct device *dev);
	int (*suspend_noirq)(struct device *dev);
	int (*resume_noirq)(struct device *dev);
	int (*freeze_noirq)(struct device *dev);
	int (*thaw_noirq)(struct device *dev);
	int (*poweroff_noirq)(struct device *dev);
	int (*restore_noirq)(struct device *dev);
	int (*runtime_suspend)(struct device *dev);
	int (*runtime_resume)(struct device *dev);
	int (*runtime_idle)(struct device *dev);
};

/* Runtime status of a device. */
enum rpm_status {
	RPM_ACTIVE = 0,
	RPM_RESUMING,
	RPM_SUSPENDED,
	RPM_SUSPENDING,
};

/* What the request worker is to do. */
enum rpm_request {
	RPM_REQ_NONE = 0,
	RPM_REQ_IDLE,
	RPM_REQ_SUSPEND,
	RPM_REQ_AUTOSUSPEND,
	RPM_REQ_RESUME,
};

/* The power record every device embeds. */
struct dev_pm_info {
	pm_message_t power_state;
	unsigned int can_wakeup : 1;
	unsigned int async_suspend : 1;
	bool is_prepared : 1;
	bool is_suspended : 1;
	bool is_noirq_suspended : 1;
	bool is_late_suspended : 1;
	bool early_init : 1;
	bool direct_complete : 1;
	spinlock_t lock;
	struct list_head entry;
	struct completion completion;
	struct wakeup_source *wakeup;
	bool wakeup_path : 1;
	bool syscore : 1;
	bool no_pm_callbacks : 1;
	/* Runtime power management. */
	struct timer_list suspend_timer;
	unsigned long timer_expires;
	struct work_struct work;
	wait_queue_head_t wait_queue;
	struct wake_irq *wakeirq;
	atomic_t usage_count;
	atomic_t child_count;
	unsigned int disable_depth : 3;
	unsigned int idle_notification : 1;
	unsigned int request_pending : 1;
	unsigned int deferred_resume : 1;
	unsigned int run_wake : 1;
	unsigned int runtime_auto : 1;
	bool ignore_children : 1;
	unsigned int no_callbacks : 1;
	unsigned int irq_safe : 1;
	unsigned int use_autosuspend : 1;
	unsigned int timer_autosuspends : 1;
	unsigned int memalloc_noio : 1;
	enum rpm_request request;
	enum rpm_status runtime_status;
	int runtime_error;
	int autosuspend_delay;
	unsigned long last_busy;
	unsigned long active_jiffies;
	unsigned long suspended_jiffies;
	unsigned long accounting_timestamp;
	struct pm_subsys_data *subsys_data;
	void (*set_latency_tolerance)(struct device *dev, s32 val);
	struct dev_pm_qos *qos;
};

/*
 * A device's PM domain: its ops run in place of the bus's, class's and
 * type's; the other callbacks frame probing and leaving the domain.
 */
struct dev_pm_domain {
	struct dev_pm_ops ops;
	void (*detach)(struct device *dev, bool power_off);
	int (*activate)(struct device *dev);
	void (*sync)(struct device *dev);
	void (*dismiss)(struct device *dev);
};

/* Steps of a sleep transition, as recorded for failures. */
enum suspend_stat_step {
	SUSPEND_FREEZE = 1,
	SUSPEND_PREPARE,
	SUSPEND_SUSPEND,
	SUSPEND_SUSPEND_LATE,
	SUSPEND_SUSPEND_NOIRQ,
	SUSPEND_RESUME_NOIRQ,
	SUSPEND_RESUME_EARLY,
	SUSPEND_RESUME,
};

#define REC_FAILED_NUM 2

struct suspend_stats {
	int success;
	int fail;
	int failed_freeze;
	int failed_prepare;
	int failed_suspend;
	int failed_suspend_late;
	int failed_suspend_noirq;
	int failed_resume;
	int failed_resume_early;
	int failed_resume_noirq;
	int last_failed_dev;
	char failed_devs[REC_FAILED_NUM][40];
	int last_failed_errno;
	int errno[REC_FAILED_NUM];
	int last_failed_step;
	enum suspend_stat_step failed_steps[REC_FAILED_NUM];
};

/* System-core operations: run on one CPU with interrupts off, last at suspend, first at resume. */
struct syscore_ops {
	struct list_head node;
	int (*suspend)(void);
	void (*resume)(void);
	void (*shutdown)(void);
};

extern "C" {
extern struct suspend_stats suspend_stats;
extern int pm_async_enabled;
extern bool pm_print_times_enabled;
/* The suspend statistics' rings of failed steps and error codes. */
void dpm_save_failed_step(enum suspend_stat_step step);
void dpm_save_failed_errno(int err);
extern struct list_head dpm_list;

/*
 * What device initialisation runs: the power lock and QoS pointer (once,
 * guarded by early_init), the sleep state and the runtime state.
 */
void device_pm_init(struct device *dev);
void device_pm_sleep_init(struct device *dev);
void device_pm_add(struct device *dev);
void device_pm_remove(struct device *dev);
void device_pm_move_before(struct device *deva, struct device *devb);
void device_pm_move_after(struct device *deva, struct device *devb);
void device_pm_move_last(struct device *dev);
void device_pm_lock(void);
void device_pm_unlock(void);
void device_pm_check_callbacks(struct device *dev);
void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *));
void __suspend_report_result(const char *function, void *fn, int ret);
#define suspend_report_result(fn, ret) __suspend_report_result(__func__, (void *)(fn), ret)

/*
 * Whether a display device needs the console switched away around suspend
 * and resume (kernel/power/console.cpp).
 */
void pm_vt_switch_required(struct device *dev, bool required);
void pm_vt_switch_unregister(struct device *dev);

/* The "power" directory of a device (its attribute groups). */
int dpm_sysfs_add(struct device *dev);
void dpm_sysfs_remove(struct device *dev);
void rpm_sysfs_remove(struct device *dev);
int wakeup_sysfs_add(struct device *dev);
void wakeup_sysfs_remove(struct device *dev);
int pm_qos_sysfs_add_resume_latency(struct device *dev);
void pm_qos_sysfs_remove_resume_latency(struct device *dev);
int pm_qos_sysfs_add_flags(struct device *dev);
void pm_qos_sysfs_remove_flags(struct device *dev);
int pm_qos_sysfs_add_latency_tolerance(struct device *dev);
void pm_qos_sysfs_remove_latency_tolerance(struct device *dev);

/* System-sleep phases over all devices. */
int dpm_prepare(pm_message_t state);
int dpm_suspend(pm_message_t state);
int dpm_suspend_late(pm_message_t state);
int dpm_suspend_noirq(pm_message_t state);
int dpm_suspend_end(pm_message_t state);
int dpm_suspend_start(pm_message_t state);
void dpm_resume_noirq(pm_message_t state);
void dpm_resume_early(pm_message_t state);
void dpm_resume(pm_message_t state);
void dpm_complete(pm_message_t state);
void dpm_resume_start(pm_message_t state);
void dpm_resume_end(pm_message_t state);
int device_pm_wait_for_dev(struct device *sub, struct device *dev);

/* System-core operations. */
void register_syscore_ops(struct syscore_ops *ops);
void unregister_syscore_ops(struct syscore_ops *ops);
int syscore_suspend(void);
void syscore_resume(void);
void syscore_shutdown(void);

/* Generic callbacks for buses: each runs the driver's callback of the same phase. */
int pm_generic_runtime_suspend(struct device *dev);
int pm_generic_runtime_resume(struct device *dev);
int pm_generic_prepare(struct device *dev);
void pm_generic_complete(struct device *dev);
int pm_generic_suspend_noirq(struct device *dev);
int pm_generic_suspend_late(struct device *dev);
int pm_generic_suspend(struct device *dev);
int pm_generic_freeze_noirq(struct device *dev);
int pm_generic_freeze_late(struct device *dev);
int pm_generic_freeze(struct device *dev);
int pm_generic_thaw_noirq(struct device *dev);
int pm_generic_thaw_early(struct device *dev);
int pm_generic_thaw(struct device *dev);
int pm_generic_poweroff_noirq(struct device *dev);
int pm_generic_poweroff_late(struct device *dev);
int pm_generic_poweroff(struct device *dev);
int pm_generic_resume_noirq(struct device *dev);
int pm_generic_resume_early(struct device *dev);
int pm_generic_resume(struct device *dev);
int pm_generic_restore_noirq(struct device *dev);
int pm_generic_restore_early(struct device *dev);
int pm_generic_restore(struct device *dev);

void device_pm_set_syscore(struct device *dev, bool val);
void device_enable_async_suspend(struct device *dev);
void device_disable_async_suspend(struct device *dev);
}

