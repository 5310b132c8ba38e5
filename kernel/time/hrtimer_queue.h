/*
 * The per-CPU timer queues of the high-resolution timers: tree and expired
 * list bookkeeping and the expiry arithmetic. No locking and no clock here;
 * callers hold the CPU base's lock (kernel/time/hrtimer.cpp).
 */
#pragma once
#include <varno/hrtimer.h>
#include <varno/compiler.h>
#include <varno/list.h>
#include <varno/trace_events_timer.h>
#include <varno/hrtimer_init.h>

/* The clock base index of a clock id, or HRTIMER_MAX_CLOCK_BASES if it has none. */
int hrtimer_clockid_to_base(clockid_t clock_id);

/*
 * Zero the timer and file it on cpu_base's clock base for clock_id. Relative
 * real-time timers run on the monotonic clock (a clock set must not move
 * them); an unknown clock warns and falls back to the monotonic one.
 */
void __hrtimer_init(struct hrtimer *timer, struct hrtimer_cpu_base *cpu_base, clockid_t clock_id,
		    enum hrtimer_mode mode);

/* Insert into the base's tree; true if it became the base's earliest timer. */
__always_inline bool enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base,
				     struct hrtimer_cpu_base *cpu_base)
{
	cpu_base->active_bases |= 1U << base->index;
	/* hrtimer_active() reads the state without the lock. */
	WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
	trace_hrtimer_start(timer);
	return __timerqueue_add(&base->active, &timer->node);
}

/*
 * Take the timer off its tree or off the expired list and set its state.
 * True when it left the tree as the CPU base's next_timer, i.e. the device
 * may be programmed for a timer that is gone. cpu_base is base's, which a
 * caller that has it at hand passes on.
 */
__always_inline bool __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base,
				      struct hrtimer_cpu_base *cpu_base, u8 newstate)
{
	u8 state = timer->state;
	WRITE_ONCE(timer->state, newstate);
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return false;
	trace_hrtimer_cancel(timer);

	/*
	 * Parked for the softirq: it is in no tree any more. The link is the
	 * lock's to guard, so it is compared in memory, not read once aside.
	 */
	if (unlikely(timer->cb_entry.next != &timer->cb_entry)) {
		list_del_init(&timer->cb_entry);
		return false;
	}

	/* Whether the tree still holds a timer: its earliest-node cache says so in one test. */
	__timerqueue_del(&base->active, &timer->node);
	if (!timerqueue_getnext(&base->active))
		cpu_base->active_bases &= ~(1U << base->index);
	return timer == cpu_base->next_timer;
}

__always_inline bool __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, u8 newstate)
{
	/* Read before the state byte is written, which may alias anything: the caller's reading serves. */
	return __remove_hrtimer(timer, base, base->cpu_base, newstate);
}

__always_inline bool enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	return enqueue_hrtimer(timer, base, base->cpu_base);
}

/* Move a due timer from the tree to the expired list; it stays enqueued (active). */
void hrtimer_park_expired(struct hrtimer *timer, struct hrtimer_clock_base *base);

/*
 * Earliest hard expiry in the trees, in monotonic time (each base's offset
 * taken off), at least 0; KTIME_MAX when no tree holds a timer. Records the
 * timer in cpu_base->next_timer. Timers parked for the softirq do not count.
 */
ktime_t __hrtimer_get_next_event(struct hrtimer_cpu_base *cpu_base);

/*
 * Push both expiries forward by whole intervals (at least resolution) until
 * the hard expiry is after now; the number of intervals added, 0 if now is
 * before the expiry.
 */
u64 __hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval, ktime_t resolution);
