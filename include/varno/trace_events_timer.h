/*
 * The timers' tracepoints: wheel timers and high-resolution timers set up,
 * started, expiring and cancelled; interval timers set and expiring; and
 * an idle processor stopping its periodic tick (success 1, dependency 0:
 * the only case this kernel reports).
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>
#include <varno/ktime.h>
#include <varno/hrtimer.h>
#include <varno/sched/cputime.h>

struct timer_list;
struct itimerval;
struct pid;

DECLARE_TRACE(timer_init, TP_PROTO(struct timer_list *timer), TP_ARGS(timer))
DECLARE_TRACE(timer_start, TP_PROTO(struct timer_list *timer, unsigned long expires, unsigned int flags),
	      TP_ARGS(timer, expires, flags))
DECLARE_TRACE(timer_expire_entry, TP_PROTO(struct timer_list *timer), TP_ARGS(timer))
DECLARE_TRACE(timer_expire_exit, TP_PROTO(struct timer_list *timer), TP_ARGS(timer))
DECLARE_TRACE(timer_cancel, TP_PROTO(struct timer_list *timer), TP_ARGS(timer))
DECLARE_TRACE(hrtimer_init, TP_PROTO(struct hrtimer *hrtimer, clockid_t clockid, enum hrtimer_mode mode),
	      TP_ARGS(hrtimer, clockid, mode))
DECLARE_TRACE(hrtimer_start, TP_PROTO(struct hrtimer *hrtimer), TP_ARGS(hrtimer))
DECLARE_TRACE(hrtimer_expire_entry, TP_PROTO(struct hrtimer *hrtimer, ktime_t *now), TP_ARGS(hrtimer, now))
DECLARE_TRACE(hrtimer_expire_exit, TP_PROTO(struct hrtimer *hrtimer), TP_ARGS(hrtimer))
DECLARE_TRACE(hrtimer_cancel, TP_PROTO(struct hrtimer *hrtimer), TP_ARGS(hrtimer))
DECLARE_TRACE(itimer_state, TP_PROTO(int which, const struct itimerval *value, cputime_t expires),
	      TP_ARGS(which, value, expires))
DECLARE_TRACE(itimer_expire, TP_PROTO(int which, struct pid *pid, cputime_t now), TP_ARGS(which, pid, now))
DECLARE_TRACE(tick_stop, TP_PROTO(int success, int dependency), TP_ARGS(success, dependency))
