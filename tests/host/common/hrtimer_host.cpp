/*
 * The high-resolution timer API for host tests of its users (the scheduler's
 * bandwidth and deadline timers): timers are filed and queued on one host CPU
 * base by the kernel's own queue code, so hrtimer_active(), is_queued, cancel
 * and forward answer as in the kernel, but nothing ever expires them: a test
 * calls the callback itself when its scenario says time has come. Every clock
 * reads sched_clock(), which the test provides.
 *
 * Compile it with the kernel's flags (the KERNEL list of varno_host_test).
 */
#include <varno/hrtimer.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/string.h>
#include "../../../kernel/time/hrtimer_queue.h"

namespace {

ktime_t host_clock(void)
{
	return (ktime_t)sched_clock();
}

constinit struct hrtimer_cpu_base host_cpu_base;
constinit bool host_ready;

struct hrtimer_cpu_base *host_base()
{
	if (!host_ready) {
		for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
			host_cpu_base.clock_base[i].cpu_base = &host_cpu_base;
			host_cpu_base.clock_base[i].index = i;
			host_cpu_base.clock_base[i].get_time = host_clock;
			timerqueue_init_head(&host_cpu_base.clock_base[i].active);
			INIT_LIST_HEAD(&host_cpu_base.clock_base[i].expired);
		}
		host_cpu_base.expires_next = KTIME_MAX;
		host_ready = true;
	}
	return &host_cpu_base;
}

} // namespace

extern "C" {

constinit unsigned int hrtimer_resolution = HRTIMER_LOW_RES_NSEC;

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	__hrtimer_init(timer, host_base(), clock_id, mode);
}

enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	auto *sl = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = sl->task;
	sl->task = nullptr;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
	sl->timer.function = hrtimer_wakeup;
	sl->timer.irqsafe = 1;
	sl->task = task;
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode)
{
	__remove_hrtimer(timer, timer->base, HRTIMER_STATE_ENQUEUED);
	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, timer->base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);
	enqueue_hrtimer(timer, timer->base);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	if (!hrtimer_is_queued(timer))
		return 0;
	__remove_hrtimer(timer, timer->base, HRTIMER_STATE_INACTIVE);
	return 1;
}

int hrtimer_cancel(struct hrtimer *timer)
{
	return hrtimer_try_to_cancel(timer);
}

void hrtimer_wait_for_timer(const struct hrtimer *timer)
{
}

bool hrtimer_active(const struct hrtimer *timer)
{
	return timer->state != HRTIMER_STATE_INACTIVE;
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	if (now < hrtimer_get_expires(timer) || hrtimer_is_queued(timer))
		return 0;
	return __hrtimer_forward(timer, now, interval, (ktime_t)hrtimer_resolution);
}

ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust)
{
	return hrtimer_get_expires(timer) - timer->base->get_time();
}

} // extern "C"
