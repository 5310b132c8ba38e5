/*
 * Timer-wheel timers: a function run, in the timer softirq, once jiffies has
 * passed expires. Arming, re-arming and cancelling cost constant time; in
 * exchange a far timer fires late by up to the granularity of the wheel
 * level it was filed in (kernel/time/timer.cpp).
 *
 * A callback takes one word, the timer's data. Callers that want the timer
 * itself use timer_setup() or the two-argument DEFINE_TIMER(), whose
 * callbacks take the timer_list pointer: a per-callback trampoline passes it
 * on, so no callback is ever called through a mismatched function type.
 */
#pragma once
#include <varno/types.h>
#include <varno/kernel.h>
#include <varno/timer_types.h>

/* Largest time-out the wheel holds, in jiffies (about 48.9 days at 250 Hz). */
#define TIMER_WHEEL_CAPACITY 0x3f000000UL

#ifdef __cplusplus
extern "C" {
#endif

void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name);

int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
int del_timer(struct timer_list *timer);
int try_to_del_timer_sync(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);

/* Tick, idle and hotplug entry points. */
void update_process_times(int user_tick);
void run_local_timers(void);
u64 get_next_timer_interrupt(unsigned long basej, u64 basem);
void timer_clear_idle(void);
void timers_update_migration(bool update_nohz);
int timers_prepare_cpu(unsigned int cpu);
int timers_dead_cpu(unsigned int cpu);
void init_timers(void);

/* "timer_migration": arming may move an unpinned timer to a busy CPU. */
extern int sysctl_timer_migration;
struct ctl_table;
int timer_migration_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			    loff_t *ppos);

/* Rounding expiries to whole seconds, so periodic low-precision timers batch up. */
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

/* Timed sleeps on a wheel timer (the caller sets the task state for schedule_timeout). */
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void process_timeout(unsigned long __data);

#ifdef __cplusplus
}
#endif

static inline bool timer_pending(const struct timer_list *timer)
{
	return timer->entry.pprev != nullptr;
}

static inline void __setup_timer(struct timer_list *timer, void (*fn)(unsigned long),
				 unsigned long data, unsigned int flags)
{
	init_timer_key(timer, flags, "timer");
	timer->function = fn;
	timer->data = data;
}

#define __init_timer(timer, flags)   init_timer_key((timer), (flags), #timer)
#define init_timer(timer)            __init_timer((timer), 0)
#define init_timer_pinned(timer)     __init_timer((timer), TIMER_PINNED)
#define init_timer_deferrable(timer) __init_timer((timer), TIMER_DEFERRABLE)
#define init_timer_on_stack(timer)   __init_timer((timer), 0)
#define destroy_timer_on_stack(timer) do { (void)(timer); } while (0)

#define setup_timer(timer, fn, data)            __setup_timer((timer), (fn), (data), 0)
#define setup_pinned_timer(timer, fn, data)     __setup_timer((timer), (fn), (data), TIMER_PINNED)
#define setup_deferrable_timer(timer, fn, data) __setup_timer((timer), (fn), (data), TIMER_DEFERRABLE)
#define setup_timer_on_stack(timer, fn, data)   __setup_timer((timer), (fn), (data), 0)

/* del_timer_sync() of a timer that does not re-arm itself. */
#define del_singleshot_timer_sync(t) del_timer_sync(t)


#ifdef __cplusplus
/* Trampolines for callbacks that take the timer itself. */
template <void (*Fn)(struct timer_list *)>
void __timer_list_cb(unsigned long data)
{
	Fn((struct timer_list *)data);
}
template <void (*Fn)(struct timer_list *), struct timer_list *Timer>
void __timer_list_cb_static(unsigned long)
{
	Fn(Timer);
}

/* callback(struct timer_list *); use from_timer() to reach the containing object. */
#define timer_setup(timer, callback, flags) \
	__setup_timer((timer), __timer_list_cb<callback>, (unsigned long)(timer), (flags))
#define from_timer(var, callback_timer, timer_fieldname) \
	container_of(callback_timer, __typeof__(*var), timer_fieldname)

#define __DEFINE_TIMER2(_name, _function)                                   \
	struct timer_list _name = __TIMER_INITIALIZER(                      \
		(__timer_list_cb_static<_function, &_name>), 0, 0, 0)
#define __DEFINE_TIMER4(_name, _function, _expires, _data) \
	struct timer_list _name = __TIMER_INITIALIZER(_function, _expires, _data, 0)
#define __DEFINE_TIMER_PICK(_1, _2, _3, _4, NAME, ...) NAME
/*
 * DEFINE_TIMER(name, function, expires, data) with function(unsigned long),
 * or DEFINE_TIMER(name, callback) with callback(struct timer_list *).
 */
#define DEFINE_TIMER(...) \
	__DEFINE_TIMER_PICK(__VA_ARGS__, __DEFINE_TIMER4, _3, __DEFINE_TIMER2, _1)(__VA_ARGS__)
#endif
