/*
 * The initialisation of a high-resolution timer: hrtimer_init's body, in
 * line for the paths that set up timers on every call (each fork sets up
 * its new process's interval timer and its task's deadline timer), and the
 * pieces the timer queues share with it. hrtimer_init (kernel/time/hrtimer.cpp)
 * is the same body.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/hrtimer.h>
#include <varno/percpu.h>
#include <varno/trace_events_timer.h>

/* Indexed by clock id; HRTIMER_MAX_CLOCK_BASES marks ids without a base. */
inline constexpr int hrtimer_clock_to_base_table[16] = {
	HRTIMER_BASE_REALTIME,   /* 0: CLOCK_REALTIME */
	HRTIMER_BASE_MONOTONIC,  /* 1: CLOCK_MONOTONIC */
	HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES,
	HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES,
	HRTIMER_BASE_BOOTTIME,   /* 7: CLOCK_BOOTTIME */
	HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES,
	HRTIMER_BASE_TAI,        /* 11: CLOCK_TAI */
	HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES, HRTIMER_MAX_CLOCK_BASES,
	HRTIMER_MAX_CLOCK_BASES,
};

__always_inline int hrtimer_clockid_to_base_inline(clockid_t clock_id)
{
	/* One unsigned compare for both ends of the table. */
	if ((unsigned int)clock_id >= sizeof(hrtimer_clock_to_base_table) / sizeof(hrtimer_clock_to_base_table[0]))
		return HRTIMER_MAX_CLOCK_BASES;
	return hrtimer_clock_to_base_table[clock_id];
}

/* The base index an initialisation files a timer on; HRTIMER_MAX_CLOCK_BASES for an unknown clock. */
__always_inline int hrtimer_init_base_index(clockid_t clock_id, enum hrtimer_mode mode)
{
	if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS)
		clock_id = CLOCK_MONOTONIC;
	return hrtimer_clockid_to_base_inline(clock_id);
}

/* Whether the quadword at byte offset off of a timer is set by its initialisation after the clear. */
constexpr bool hrtimer_word_set_at_init(size_t off)
{
	return off == offsetof(struct hrtimer, node.node.__rb_parent_color) ||
	       off == offsetof(struct hrtimer, base) || off == offsetof(struct hrtimer, cb_entry.next) ||
	       off == offsetof(struct hrtimer, cb_entry.prev);
}

/*
 * The rest of __hrtimer_init once the base is known, in line in
 * hrtimer_init. The whole timer is cleared with its padding, a quadword
 * store each, but for the four words set right after (the tree link, the
 * base and the list): no string instruction and no second store to a word.
 */
__always_inline void hrtimer_init_on_base(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	static_assert(sizeof(*timer) % 8 == 0);
	u64 *word = reinterpret_cast<u64 *>(timer);
#pragma GCC unroll 16
	for (size_t i = 0; i < sizeof(*timer) / 8; i++)
		if (!hrtimer_word_set_at_init(i * 8))
			word[i] = 0;
	timer->base = base;
	timerqueue_init(&timer->node);
	INIT_LIST_HEAD(&timer->cb_entry);
}

/* The rare ends of an initialisation, out of line: an unknown clock (warned), the event. */
extern "C" {
void hrtimer_init_unknown_clock(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode);
void hrtimer_init_event(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode);
}

/* __hrtimer_init's steps in line, the known clock's base first; the event with the tracepoint on. */
__always_inline void hrtimer_init_body(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	const int base = hrtimer_init_base_index(clock_id, mode);

	if (unlikely(base == HRTIMER_MAX_CLOCK_BASES))
		return hrtimer_init_unknown_clock(timer, clock_id, mode);
	hrtimer_init_on_base(timer, &this_cpu_ptr(&hrtimer_bases)->clock_base[base]);
	if (unlikely(static_key_enabled(&__tracepoint_hrtimer_init.key)))
		hrtimer_init_event(timer, clock_id, mode);
}

/* hrtimer_init in line; host builds of its callers keep the call (their stand-in files the timer). */
__always_inline void hrtimer_init_inline(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
#ifdef __VARNO_HOST_TEST
	hrtimer_init(timer, clock_id, mode);
#else
	hrtimer_init_body(timer, clock_id, mode);
#endif
}
