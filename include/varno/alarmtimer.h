/*
 * Alarm timers: high-resolution timers on the real-time or boot-time clock
 * that also wake the machine from suspend through an RTC alarm.
 */
#pragma once
#include <varno/types.h>
#include <varno/ktime.h>
#include <varno/hrtimer.h>
#include <varno/timerqueue.h>

/* An alarm joins a queue node and a high-resolution timer with the callback, clock type and state;
   alarm_init() is given the clock and callback, and has to come before the calls that start,
   forward or cancel it. */
enum alarmtimer_type {
	ALARM_REALTIME = 0,
	ALARM_BOOTTIME = 1,
	/* Not a clock but their number, 2, so it can size an array indexed by type. */
	ALARM_NUMTYPE = 2,
};

enum alarmtimer_restart {
	ALARMTIMER_NORESTART = 0,
	ALARMTIMER_RESTART = 1,
};

#define ALARMTIMER_STATE_INACTIVE 0x00
#define ALARMTIMER_STATE_ENQUEUED 0x01

struct alarm {
	/* A timerqueue is sorted by expiry, so the node's expiry must not change while it is queued. */
	struct timerqueue_node node;
	struct hrtimer timer;
	enum alarmtimer_restart (*function)(struct alarm *, ktime_t now);
	enum alarmtimer_type type;
	int state;
	/* Not a parameter of alarm_init(); the callback can reach it through its alarm argument. */
	void *data;
};

struct rtc_device;

#ifdef __cplusplus
extern "C" {
#endif
void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		enum alarmtimer_restart (*function)(struct alarm *, ktime_t));
void alarm_start(struct alarm *alarm, ktime_t start);
void alarm_start_relative(struct alarm *alarm, ktime_t start);
void alarm_restart(struct alarm *alarm);
int alarm_try_to_cancel(struct alarm *alarm);
int alarm_cancel(struct alarm *alarm);
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(struct alarm *alarm, ktime_t interval);
ktime_t alarm_expires_remaining(const struct alarm *alarm);
struct rtc_device *alarmtimer_get_rtcdev(void);
#ifdef __cplusplus
}
#endif
