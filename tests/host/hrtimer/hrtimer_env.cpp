/*
 * Host fakes for the clock, the tick device and the scheduler calls that
 * kernel/time/hrtimer.cpp makes; compiled with the kernel's flags.
 */
#include <varno/hrtimer.h>
#include <varno/clockchips.h>
#include <varno/timekeeping.h>
#include <varno/interrupt.h>
#include <varno/swork.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/cpuhotplug.h>
#include <varno/timerfd.h>
#include "tick-internal.h"
#include "timekeeping_read.h"
#include "hrtimer_env.h"

extern "C" {

ktime_t hr_env_now;
ktime_t hr_env_offs[3];
unsigned int hr_env_cws_seq;
struct hr_program hr_env_programs[64];
int hr_env_nr_programs;
int hr_env_oneshot_change;
int hr_env_switch_result;
int hr_env_last_allow_nohz = -1;
void (*hr_env_oneshot_handler)(struct clock_event_device *);
int hr_env_sched_timer_setups;
int hr_env_softirq_raised;
void (*hr_env_softirq_handler)(struct softirq_action *);
int hr_env_nohz_kicks;
int hr_env_wakeups;

static struct clock_event_device env_device;
struct clock_event_device *hr_env_device = &env_device;
static struct tick_device env_tick_device = { &env_device, TICKDEV_MODE_ONESHOT };

DEFINE_PER_CPU(int, cpu_number);
[[gnu::weak]] DEFINE_PER_CPU(int, __preempt_count);
/* The one CPU runs an ordinary task (not the idle task's pid 0), as idle_cpu() below says. */
static struct task_struct env_running_task;
DEFINE_PER_CPU(struct task_struct *, current_task) = &env_running_task;
struct cpumask __cpu_online_mask = { { 1UL } };

void hr_env_reset(void)
{
	hr_env_now = 1000000000;
	memset(hr_env_offs, 0, sizeof(hr_env_offs));
	hr_env_cws_seq++;
	hr_env_nr_programs = 0;
	hr_env_oneshot_change = 0;
	hr_env_switch_result = 0;
	hr_env_last_allow_nohz = -1;
	hr_env_oneshot_handler = nullptr;
	hr_env_sched_timer_setups = 0;
	hr_env_softirq_raised = 0;
	hr_env_nohz_kicks = 0;
	hr_env_wakeups = 0;
	env_running_task.pid = 1;
}

void hr_env_init_cpu(void)
{
	hrtimer_resolution = HRTIMER_LOW_RES_NSEC;
	hrtimers_init();
}

ktime_t hr_env_device_next_event(void)
{
	return env_device.next_event;
}

void hr_env_set_device_next_event(ktime_t t)
{
	env_device.next_event = t;
}

void hr_env_run_softirq(void)
{
	hr_env_softirq_handler(nullptr);
}

ktime_t ktime_get(void)
{
	return hr_env_now;
}

/*
 * Arming reads the monotonic clock through ktime_get()'s inline body: a
 * time-keeper over a counter that reads hr_env_now, one nanosecond a cycle.
 */
static cycle_t env_clock_read(struct clocksource *) { return (cycle_t)hr_env_now; }
static struct clocksource env_clock = { .read = env_clock_read, .mask = ~0ULL };
struct tk_core_t tk_core = { .seq = {}, .timekeeper = { .tkr_mono = { .clock = &env_clock, .mask = ~0ULL, .mult = 1 } } };
int timekeeping_suspended;
/* The TSC clock source, which that reading compares with. */
struct clocksource clocksource_tsc;

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	return hr_env_now + hr_env_offs[offs];
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai)
{
	if (*cwsseq != hr_env_cws_seq) {
		*cwsseq = hr_env_cws_seq;
		*offs_real = hr_env_offs[0];
		*offs_boot = hr_env_offs[1];
		*offs_tai = hr_env_offs[2];
	}
	return hr_env_now;
}

int tick_program_event(ktime_t expires, int force)
{
	if (hr_env_nr_programs < 64)
		hr_env_programs[hr_env_nr_programs++] = { expires, force };
	/* A one-shot device cannot be set in the past unless forced. */
	if (!force && expires != KTIME_MAX && expires <= hr_env_now)
		return -ETIME;
	return 0;
}

int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
	if (hr_env_switch_result == 0)
		hr_env_oneshot_handler = handler;
	return hr_env_switch_result;
}

int tick_check_oneshot_change(int allow_nohz)
{
	hr_env_last_allow_nohz = allow_nohz;
	return hr_env_oneshot_change;
}

void tick_setup_sched_timer(void)
{
	hr_env_sched_timer_setups++;
}

void tick_cancel_sched_timer(int cpu)
{
}

/* No timer file exists here to be told the clock was set. */
void timerfd_clock_was_set(void)
{
}

struct tick_device *tick_get_device(int cpu)
{
	return &env_tick_device;
}

void open_softirq(int nr, void (*action)(struct softirq_action *))
{
	if (nr == HRTIMER_SOFTIRQ)
		hr_env_softirq_handler = action;
}

void raise_softirq_irqoff(unsigned int nr)
{
	if (nr == HRTIMER_SOFTIRQ)
		hr_env_softirq_raised++;
}

void wake_up_nohz_cpu(int cpu)
{
	hr_env_nohz_kicks++;
}

int get_nohz_timer_target(void)
{
	return 0;
}

/* The one CPU is busy: its timers stay on it. */
int idle_cpu(int cpu)
{
	return 0;
}

/* One host processor: every processor is this one. */
int on_each_cpu(void (*func)(void *), void *info, int wait)
{
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	return 0;
}

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance)
{
	return 0;
}

int swork_get(void)
{
	return 0;
}

bool swork_queue(struct swork_event *sev)
{
	sev->func(sev);
	return true;
}

/* Nobody sleeps on the host: waiting for a running callback never happens here. */
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	hr_env_wakeups++;
}

void init_waitqueue_head(wait_queue_head_t *q)
{
	memset(q, 0, sizeof(*q));
}

void init_wait_entry(wait_queue_t *wait, int flags)
{
}

long prepare_to_wait_event(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	return 0;
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
}

void schedule(void)
{
}

/* The sleepers' callback lives in hrtimer_sleep.cpp, not built here: no sleeper is queued in these tests. */
enum hrtimer_restart hrtimer_wakeup(struct hrtimer *)
{
	return HRTIMER_NORESTART;
}

} // extern "C"
