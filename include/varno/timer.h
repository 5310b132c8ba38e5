/*
 * Timer-wheel timers: a function run once jiffies reaches expires.
 *
 * STAND-IN until the timer wheel lands (kernel/timer_standin.cpp): a timer
 * added is kept pending and never fires, since the tick does not run yet.
 */
#pragma once
#include <varno/types.h>

struct timer_list {
	struct hlist_node entry;
	unsigned long expires;
	void (*function)(struct timer_list *);
	u32 flags;
};

#ifdef __cplusplus
extern "C" {
#endif

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *),
		    unsigned int flags, const char *name, void *key);
void add_timer(struct timer_list *timer);
int mod_timer(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);

#ifdef __cplusplus
}
#endif

#define timer_setup(timer, callback, flags) \
	init_timer_key((timer), (callback), (flags), #timer, nullptr)

#define __TIMER_INITIALIZER(_function, _flags) \
	{ { nullptr, nullptr }, 0, (_function), (_flags) }
#define DEFINE_TIMER(_name, _function) \
	struct timer_list _name = __TIMER_INITIALIZER(_function, 0)

static inline bool timer_pending(const struct timer_list *timer)
{
	return timer->entry.pprev != nullptr;
}
