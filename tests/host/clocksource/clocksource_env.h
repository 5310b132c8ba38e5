/*
 * The services the clocksource registry calls, as recorders the tests
 * steer: the time-keeper's switch (its answer chosen by the test), the
 * tick's oneshot state, the watchdog timer, the kwatchdog thread (run when
 * woken) and the processor the watchdog pass runs on.
 */
#pragma once
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/clocksource.h>
#include <varno/timer.h>
#include "time/clocksource_internal.h"
#include "host_unprefix.h"

namespace cs_env {
/* Clocksources handed to timekeeping_notify, in order. */
extern std::vector<struct clocksource *> notified;
/* timekeeping_notify's answer: 0 accepts, anything else refuses. */
extern int notify_result;
extern bool oneshot;
extern int clock_notifies;
/*
 * Watchdog timer: armed count, the CPU and expiry of the last arming,
 * deletions. It stays pending until deleted or until a test expires it by
 * clearing timer->entry.pprev.
 */
extern int timer_arms;
extern int timer_cpu;
extern unsigned long timer_expires;
extern int timer_dels;
/* Armings of a timer that was still pending. */
extern int timer_pending_arms;
extern struct timer_list *timer;
/* Names of the threads created. */
extern std::vector<std::string> threads;
/* The processor the watchdog pass believes it runs on. */
void set_cpu(int cpu);
void reset();
} // namespace cs_env
