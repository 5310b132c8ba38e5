#include "clocksource_env.h"

#include <cstdarg>
#include <cstdio>

#include "host_prefix.h"
#include <varno/cpumask.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include "host_unprefix.h"

extern "C" {
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(int, __preempt_count);
struct cpumask __cpu_possible_mask = { { 3UL } };
struct cpumask __cpu_online_mask = { { 3UL } };
unsigned int nr_cpu_ids = 2;
volatile unsigned long jiffies = 1000;
}

namespace cs_env {
std::vector<struct clocksource *> notified;
int notify_result;
bool oneshot;
int clock_notifies;
int timer_arms;
int timer_cpu = -1;
unsigned long timer_expires;
int timer_dels;
int timer_pending_arms;
struct timer_list *timer;
std::vector<std::string> threads;

void set_cpu(int cpu) { cpu_number = cpu; }

void reset()
{
	notified.clear();
	notify_result = 0;
	oneshot = false;
	clock_notifies = 0;
	timer_arms = 0;
	timer_cpu = -1;
	timer_dels = 0;
	timer_pending_arms = 0;
	threads.clear();
	cpu_number = 0;
}
} // namespace cs_env

namespace {
struct task_struct fake_task;
int (*thread_fn)(void *);
void *thread_data;
} // namespace

extern "C" {

int timekeeping_notify(struct clocksource *clock)
{
	cs_env::notified.push_back(clock);
	return cs_env::notify_result;
}

int tick_oneshot_mode_active(void)
{
	return cs_env::oneshot;
}

void tick_clock_notify(void)
{
	cs_env::clock_notifies++;
}

void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name)
{
	timer->entry.pprev = nullptr;
	timer->entry.next = nullptr;
	timer->flags = flags;
}

void add_timer_on(struct timer_list *timer, int cpu)
{
	/* Any non-null pprev reads as pending; arming a pending timer is a bug of the caller. */
	if (timer->entry.pprev)
		cs_env::timer_pending_arms++;
	timer->entry.pprev = &timer->entry.next;
	cs_env::timer = timer;
	cs_env::timer_arms++;
	cs_env::timer_cpu = cpu;
	cs_env::timer_expires = timer->expires;
}

int del_timer(struct timer_list *timer)
{
	int was = timer->entry.pprev != nullptr;

	timer->entry.pprev = nullptr;
	cs_env::timer_dels++;
	return was;
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...)
{
	char name[64];
	va_list ap;

	va_start(ap, namefmt);
	vsnprintf(name, sizeof(name), namefmt, ap);
	va_end(ap);
	cs_env::threads.push_back(name);
	thread_fn = threadfn;
	thread_data = data;
	return &fake_task;
}

/* The created thread runs to its end at once. */
int wake_up_process(struct task_struct *p)
{
	int (*fn)(void *) = thread_fn;

	thread_fn = nullptr;
	if (fn)
		fn(thread_data);
	return 1;
}

} // extern "C"
