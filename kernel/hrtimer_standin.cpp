/*
 * STAND-IN for the high-resolution timers until time-keeping and clock event
 * devices exist. Starting a timer records its soft and hard expiry and marks
 * it enqueued, so hrtimer_active(), hrtimer_is_queued(), cancel and forward
 * answer truthfully; but no timer ever fires. Callers therefore see their
 * timed work not run rather than run at a wrong time, exactly as with the
 * timer-wheel stand-in. Timers are not kept in any tree: with nothing
 * expiring there is nothing to order.
 */
#include <varno/hrtimer.h>
#include <varno/bug.h>
#include <varno/list.h>
#include <varno/string.h>
#include <varno/sched/clock.h>
#include <varno/sched.h>

namespace {

/* Until time-keeping exists, every clock reads the raw scheduler clock. */
ktime_t standin_clock(void)
{
	return (ktime_t)sched_clock();
}

constinit struct hrtimer_clock_base standin_bases[HRTIMER_MAX_CLOCK_BASES] = {
	{ nullptr, HRTIMER_BASE_MONOTONIC, CLOCK_MONOTONIC, { { nullptr }, nullptr }, { nullptr, nullptr }, standin_clock, 0 },
	{ nullptr, HRTIMER_BASE_REALTIME, CLOCK_REALTIME, { { nullptr }, nullptr }, { nullptr, nullptr }, standin_clock, 0 },
	{ nullptr, HRTIMER_BASE_BOOTTIME, CLOCK_BOOTTIME, { { nullptr }, nullptr }, { nullptr, nullptr }, standin_clock, 0 },
	{ nullptr, HRTIMER_BASE_TAI, CLOCK_TAI, { { nullptr }, nullptr }, { nullptr, nullptr }, standin_clock, 0 },
};

int clock_to_base(clockid_t id)
{
	switch (id) {
	case CLOCK_REALTIME: return HRTIMER_BASE_REALTIME;
	case CLOCK_MONOTONIC: return HRTIMER_BASE_MONOTONIC;
	case CLOCK_BOOTTIME: return HRTIMER_BASE_BOOTTIME;
	case CLOCK_TAI: return HRTIMER_BASE_TAI;
	default: return HRTIMER_MAX_CLOCK_BASES;
	}
}

ktime_t add_safe(ktime_t lhs, ktime_t rhs)
{
	ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);
	if (res < 0 || res < lhs || res < rhs)
		res = KTIME_MAX;
	return res;
}

/* Resolution of the low-resolution (tick) mode every CPU is in for now. */
constexpr ktime_t standin_resolution = 4000000;

} // namespace

extern "C" {

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	memset(timer, 0, sizeof(*timer));
	if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS)
		clock_id = CLOCK_MONOTONIC;
	int base = clock_to_base(clock_id);
	if (base >= HRTIMER_MAX_CLOCK_BASES) {
		WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		base = HRTIMER_BASE_MONOTONIC;
	}
	timer->base = &standin_bases[base];
	timerqueue_init(&timer->node);
	INIT_LIST_HEAD(&timer->cb_entry);
}

/* The sleeper's expiry: clears the task first, so its sleep loop sees it. */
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

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns,
			    enum hrtimer_mode mode)
{
	ktime_t now = timer->base->get_time();
	if (mode & HRTIMER_MODE_REL)
		tim = add_safe(tim, now);
	timer->_softexpires = tim;
	timer->node.expires = add_safe(tim, (ktime_t)delta_ns);
	timer->praecox = tim < now ? now : 0;
	__atomic_store_n(&timer->state, (u8)HRTIMER_STATE_ENQUEUED, __ATOMIC_RELEASE);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	u8 was = __atomic_exchange_n(&timer->state, (u8)HRTIMER_STATE_INACTIVE, __ATOMIC_ACQ_REL);
	return (was & HRTIMER_STATE_ENQUEUED) ? 1 : 0;
}

int hrtimer_cancel(struct hrtimer *timer)
{
	/* No callback ever runs, so cancelling never has to wait. */
	return hrtimer_try_to_cancel(timer);
}

void hrtimer_wait_for_timer(const struct hrtimer *timer)
{
}

bool hrtimer_active(const struct hrtimer *timer)
{
	return __atomic_load_n(&timer->state, __ATOMIC_ACQUIRE) != HRTIMER_STATE_INACTIVE;
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	ktime_t delta = now - timer->node.expires;
	if (delta < 0)
		return 0;
	if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
		return 0;
	if (interval < standin_resolution)
		interval = standin_resolution;
	u64 orun = 1;
	if (delta >= interval) {
		s64 incr = interval;
		orun = (u64)(delta / incr);
		timer->_softexpires += incr * (s64)orun;
		timer->node.expires += incr * (s64)orun;
		if (timer->node.expires > now)
			return orun;
		orun++;
	}
	timer->_softexpires = add_safe(timer->_softexpires, interval);
	timer->node.expires = add_safe(timer->node.expires, interval);
	return orun;
}

ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust)
{
	return timer->node.expires - timer->base->get_time();
}

} // extern "C"
