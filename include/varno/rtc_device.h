/*
 * A registered real-time clock: the class device, the driver's operations
 * and the state of its timers and event reporting (drivers/rtc/).
 */
#pragma once

#include <varno/rtc.h>
#include <varno/device.h>
#include <varno/cdev.h>
#include <varno/hrtimer.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

#define RTC_DEV_BUSY 0
#define RTC_DEVICE_NAME_SIZE 20

struct rtc_device {
	struct device dev;
	struct module *owner;
	int id;
	char name[RTC_DEVICE_NAME_SIZE];
	const struct rtc_class_ops *ops;
	struct mutex ops_lock;
	struct cdev char_dev;
	unsigned long flags;
	unsigned long irq_data;
	spinlock_t irq_lock;
	wait_queue_head_t irq_queue;
	struct fasync_struct *async_queue;
	struct rtc_task *irq_task;
	spinlock_t irq_task_lock;
	int irq_freq;
	int max_user_freq;
	struct timerqueue_head timerqueue;
	struct rtc_timer aie_timer;
	struct rtc_timer uie_rtctimer;
	struct hrtimer pie_timer;
	int pie_enabled;
	struct work_struct irqwork;
	int uie_unsupported;
};

static inline struct rtc_device *to_rtc_device(struct device *d)
{
	return container_of(d, struct rtc_device, dev);
}

extern "C" enum hrtimer_restart rtc_pie_update_irq(struct hrtimer *timer);
