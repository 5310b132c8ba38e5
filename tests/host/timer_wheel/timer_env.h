/* The fake tick and scheduler around the timer wheel, with their records. */
#pragma once
#include <functional>
#include <vector>

#include "host_prefix.h"
#include <varno/timer.h>
#include <varno/cpuhotplug.h>
#include <varno/interrupt.h>
#include <varno/hrtimer.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/sched.h>
#include "timer_wheel.h"
#include "host_unprefix.h"

namespace timer_env {
/* Raised TIMER_SOFTIRQs and the handler init_timers registered. */
extern int timer_softirq_raises;
extern void (*timer_softirq_handler)(struct softirq_action *);
/* CPUs wake_up_nohz_cpu was asked to wake. */
extern std::vector<int> nohz_wakes;
/* What get_nohz_timer_target answers. */
extern int nohz_target;
/*
 * The running task: the idle task (pid 0) after reset, so that idle_cpu()
 * answers whether a CPU is busy; busy_task is an ordinary task to run instead.
 */
extern struct task_struct idle_task, busy_task;
/* What hrtimer_get_next_event answers (nanoseconds). */
extern u64 next_hrtimer_event;
/* Per-tick calls: account_process_tick, scheduler_tick, hrtimer_run_queues, irq_work_tick(_soft). */
extern int account_ticks, scheduler_ticks, hrtimer_runs, irq_work_ticks, irq_work_soft_ticks;
/* The user_tick of each rcu_check_callbacks call; calls of run_posix_cpu_timers. */
extern std::vector<int> rcu_checks;
extern int posix_cpu_timer_runs;
/* Sleeps of del_timer_sync on a base's queue; the hook runs in place of schedule(). */
extern int sleeps;
extern struct swait_queue_head *slept_on;
extern std::function<void()> on_schedule;
/* Runs in the timer softirq's place of irq_work_tick_soft, before its expiry passes. */
extern std::function<void()> on_irq_work_soft;
extern int swake_all_calls;
/* The callbacks init_timers registered for the "timers:dead" hotplug state. */
extern int (*hotplug_prepare)(unsigned int);
extern int (*hotplug_dead)(unsigned int);

/* Every CPU online, CPU 0 current, jiffies at j, wheels initialised, records cleared. */
void reset(unsigned long j);
/* Simulate the CPU the caller runs on. */
void set_cpu(int cpu);
}
