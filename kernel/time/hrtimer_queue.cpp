/*
 * Tree and expired-list bookkeeping of the high-resolution timers, and the
 * saturating time arithmetic they use.
 */
#include "hrtimer_queue.h"
#include <varno/list.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/export.h>

DEFINE_TRACE(hrtimer_start);
DEFINE_TRACE(hrtimer_cancel);

extern "C" ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs)
{
	/* Negative or below an operand: the addition wrapped (or a negative went in). */
	return __ktime_add_safe(lhs, rhs);
}
EXPORT_SYMBOL_GPL(ktime_add_safe);

int hrtimer_clockid_to_base(clockid_t clock_id)
{
	return hrtimer_clockid_to_base_inline(clock_id);
}

void __hrtimer_init(struct hrtimer *timer, struct hrtimer_cpu_base *cpu_base, clockid_t clock_id,
		    enum hrtimer_mode mode)
{
	int base = hrtimer_init_base_index(clock_id, mode);

	if (base == HRTIMER_MAX_CLOCK_BASES) {
		WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		base = HRTIMER_BASE_MONOTONIC;
	}
	hrtimer_init_on_base(timer, &cpu_base->clock_base[base]);
}

void hrtimer_park_expired(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	if (!timerqueue_del(&base->active, &timer->node))
		base->cpu_base->active_bases &= ~(1U << base->index);
	list_add_tail(&timer->cb_entry, &base->expired);
}

ktime_t __hrtimer_get_next_event(struct hrtimer_cpu_base *cpu_base)
{
	ktime_t expires_next = KTIME_MAX;

	cpu_base->next_timer = nullptr;
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		if (!(cpu_base->active_bases & (1U << i)))
			continue;
		struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
		struct timerqueue_node *next = timerqueue_getnext(&base->active);
		if (!next)
			continue;
		ktime_t expires = next->expires - base->offset;
		if (expires < expires_next) {
			expires_next = expires;
			cpu_base->next_timer = container_of(next, struct hrtimer, node);
		}
	}
	/* A clock set may leave an expiry before monotonic zero; that is simply due. */
	if (expires_next < 0)
		expires_next = 0;
	return expires_next;
}

u64 __hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval, ktime_t resolution)
{
	ktime_t delta = now - timer->node.expires;
	if (delta < 0)
		return 0;

	if (interval < resolution)
		interval = resolution;

	u64 orun = 1;
	if (delta >= interval) {
		orun = (u64)(delta / interval);
		ktime_t incr = interval * (ktime_t)orun;
		timer->node.expires += incr;
		timer->_softexpires += incr;
		if (timer->node.expires > now)
			return orun;
		/* Landed exactly on now: one more interval. */
		orun++;
	}
	timer->node.expires = ktime_add_safe(timer->node.expires, interval);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
	return orun;
}
