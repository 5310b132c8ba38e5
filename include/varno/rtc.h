/*
 * Real-time clocks: calendar time and its conversions, and the RTC class
 * (drivers/rtc/): clocks registered by their drivers as "rtc%d" devices with
 * time, alarm and timer services, a character device, sysfs attributes and
 * /proc/driver/rtc.
 */
#pragma once

#include <varno/types.h>
#include <varno/ktime.h>
#include <varno/time64.h>
#include <varno/timerqueue.h>
#include <uapi/varno/rtc.h>

struct device;
struct rtc_device;
struct class_;
struct hrtimer;
struct work_struct;
struct seq_file;
struct module;
struct fasync_struct;
struct attribute_group;

/* The driver's operations; each receives the driver's (parent) device. */
struct rtc_class_ops {
	int (*open)(struct device *dev);
	void (*release)(struct device *dev);
	int (*ioctl)(struct device *dev, unsigned int cmd, unsigned long arg);
	int (*read_time)(struct device *dev, struct rtc_time *tm);
	int (*set_time)(struct device *dev, struct rtc_time *tm);
	int (*read_alarm)(struct device *dev, struct rtc_wkalrm *alrm);
	int (*set_alarm)(struct device *dev, struct rtc_wkalrm *alrm);
	int (*proc)(struct device *dev, struct seq_file *seq);
	int (*set_mmss64)(struct device *dev, time64_t secs);
	int (*set_mmss)(struct device *dev, unsigned long secs);
	int (*read_callback)(struct device *dev, int data);
	int (*alarm_irq_enable)(struct device *dev, unsigned int enabled);
	int (*read_offset)(struct device *dev, long *offset);
	int (*set_offset)(struct device *dev, long offset);
};

struct rtc_task {
	void (*func)(void *private_data);
	void *private_data;
};

/* A software timer on a clock; expiry in nanoseconds since 1970, whole seconds. */
struct rtc_timer {
	struct rtc_task task;
	struct timerqueue_node node;
	ktime_t period;
	int enabled;
};

extern "C" {

/* ---- calendar ---- */
int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
/* Seconds since 1970 (not negative) to calendar time, weekday and day of year included. */
void rtc_time64_to_tm(s64 time, struct rtc_time *tm);
/* 0 for a representable time from 1970 on, else -EINVAL. */
int rtc_valid_tm(struct rtc_time *tm);
time64_t rtc_tm_to_time64(struct rtc_time *tm);
ktime_t rtc_tm_to_ktime(struct rtc_time tm);
struct rtc_time rtc_ktime_to_tm(ktime_t kt);

/* ---- registry (struct rtc_device: <varno/rtc_device.h>) ---- */
extern struct class_ *rtc_class;
extern int rtc_hctosys_ret;

struct rtc_device *rtc_device_register(const char *name, struct device *dev,
				       const struct rtc_class_ops *ops, struct module *owner);
void rtc_device_unregister(struct rtc_device *rtc);
struct rtc_device *devm_rtc_device_register(struct device *dev, const char *name,
					    const struct rtc_class_ops *ops, struct module *owner);
void devm_rtc_device_unregister(struct device *dev, struct rtc_device *rtc);
struct rtc_device *rtc_class_open(const char *name);
void rtc_class_close(struct rtc_device *rtc);

/* ---- services ---- */
int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_set_ntp_time(struct timespec64 now);
int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alrm);
int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alrm);
int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alrm);
int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alrm);
int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled);
void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events);
int rtc_irq_register(struct rtc_device *rtc, struct rtc_task *task);
void rtc_irq_unregister(struct rtc_device *rtc, struct rtc_task *task);
int rtc_irq_set_state(struct rtc_device *rtc, struct rtc_task *task, int enabled);
int rtc_irq_set_freq(struct rtc_device *rtc, struct rtc_task *task, int freq);
void rtc_timer_init(struct rtc_timer *timer, void (*f)(void *p), void *data);
int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period);
void rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer);
int rtc_read_offset(struct rtc_device *rtc, long *offset);
int rtc_set_offset(struct rtc_device *rtc, long offset);
void rtc_timer_do_work(struct work_struct *work);
void rtc_aie_update_irq(void *private_data);
void rtc_uie_update_irq(void *private_data);

/* ---- character device, proc file, attributes ---- */
void rtc_dev_init(void);
void rtc_dev_exit(void);
void rtc_dev_prepare(struct rtc_device *rtc);
void rtc_dev_add_device(struct rtc_device *rtc);
void rtc_dev_del_device(struct rtc_device *rtc);
void rtc_proc_add_device(struct rtc_device *rtc);
void rtc_proc_del_device(struct rtc_device *rtc);
const struct attribute_group **rtc_get_dev_attribute_groups(void);

} // extern "C"
