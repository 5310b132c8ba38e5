/*
 * Wakeup sources and wakeup events: what can keep the system from going to
 * sleep, the count-save-compare protocol that aborts a suspend when a
 * wakeup event arrived meanwhile, and per-device wake interrupts.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/ktime.h>
#include <varno/timer_types.h>

struct device;
struct wake_irq;

struct wakeup_source {
	const char *name;
	struct list_head entry;
	spinlock_t lock;
	struct wake_irq *wakeirq;
	struct timer_list timer;
	unsigned long timer_expires;
	ktime_t total_time;
	ktime_t max_time;
	ktime_t last_time;
	ktime_t start_prevent_time;
	ktime_t prevent_sleep_time;
	unsigned long event_count;
	unsigned long active_count;
	unsigned long relax_count;
	unsigned long expire_count;
	unsigned long wakeup_count;
	bool active : 1;
	bool autosleep_enabled : 1;
};

/* A device's wake interrupt; status bits below. */
struct wake_irq {
	struct device *dev;
	unsigned int status;
	int irq;
	bool armed; /* made a system wake-up line by dev_pm_arm_wake_irq */
};

#define WAKE_IRQ_DEDICATED_ALLOCATED	(1U << 0)
#define WAKE_IRQ_DEDICATED_MANAGED	(1U << 1)
#define WAKE_IRQ_DEDICATED_MASK		(WAKE_IRQ_DEDICATED_ALLOCATED | WAKE_IRQ_DEDICATED_MANAGED)

extern "C" {
extern bool events_check_enabled;
extern unsigned int pm_wakeup_irq;

void wakeup_source_prepare(struct wakeup_source *ws, const char *name);
struct wakeup_source *wakeup_source_create(const char *name);
void wakeup_source_drop(struct wakeup_source *ws);
void wakeup_source_destroy(struct wakeup_source *ws);
void wakeup_source_add(struct wakeup_source *ws);
void wakeup_source_remove(struct wakeup_source *ws);
struct wakeup_source *wakeup_source_register(const char *name);
void wakeup_source_unregister(struct wakeup_source *ws);

int device_wakeup_enable(struct device *dev);
int device_wakeup_disable(struct device *dev);
void device_set_wakeup_capable(struct device *dev, bool capable);
int device_init_wakeup(struct device *dev, bool enable);
int device_set_wakeup_enable(struct device *dev, bool enable);

void __pm_stay_awake(struct wakeup_source *ws);
void pm_stay_awake(struct device *dev);
void __pm_relax(struct wakeup_source *ws);
void pm_relax(struct device *dev);
void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec);
void pm_wakeup_event(struct device *dev, unsigned int msec);

bool pm_wakeup_pending(void);
void pm_system_wakeup(void);
void pm_wakeup_clear(void);
void pm_system_irq_wakeup(unsigned int irq_number);
bool pm_get_wakeup_count(unsigned int *count, bool block);
bool pm_save_wakeup_count(unsigned int count);
void pm_print_active_wakeup_sources(void);

int dev_pm_set_wake_irq(struct device *dev, int irq);
int dev_pm_set_dedicated_wake_irq(struct device *dev, int irq);
void dev_pm_clear_wake_irq(struct device *dev);
void dev_pm_enable_wake_irq(struct device *dev);
void dev_pm_disable_wake_irq(struct device *dev);

bool device_can_wakeup(struct device *dev);
bool device_may_wakeup(struct device *dev);
}

static inline void wakeup_source_init(struct wakeup_source *ws, const char *name)
{
	wakeup_source_prepare(ws, name);
	wakeup_source_add(ws);
}

static inline void wakeup_source_trash(struct wakeup_source *ws)
{
	wakeup_source_remove(ws);
	wakeup_source_drop(ws);
}
