/*
 * The timer-wheel timer record and its flags, for headers that embed a
 * timer (delayed work) without pulling in the whole timer interface
 * (include/varno/timer.h).
 */
#pragma once
#include <varno/types.h>

struct timer_list {
	/* pprev is NULL exactly when the timer is not pending. */
	struct hlist_node entry;
	unsigned long expires;
	void (*function)(unsigned long);
	unsigned long data;
	u32 flags;
};

/* Layout of timer_list::flags. */
#define TIMER_CPUMASK     0x0003FFFFU
#define TIMER_MIGRATING   0x00040000U
#define TIMER_BASEMASK    (TIMER_CPUMASK | TIMER_MIGRATING)
#define TIMER_DEFERRABLE  0x00080000U
#define TIMER_PINNED      0x00100000U
#define TIMER_IRQSAFE     0x00200000U
#define TIMER_ARRAYSHIFT  22
#define TIMER_ARRAYMASK   0xFFC00000U

#define __TIMER_INITIALIZER(_function, _expires, _data, _flags) \
	{ { nullptr, nullptr }, (_expires), (_function), (_data), (_flags) }

#ifdef __cplusplus
extern "C" {
#endif
void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name);
#ifdef __cplusplus
}
#endif
