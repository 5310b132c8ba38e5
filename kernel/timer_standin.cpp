/*
 * STAND-IN for the timer wheel: pending timers are kept on one list so
 * timer_pending() and del_timer() answer truthfully, but none ever fires:
 * there is no tick yet. Callers therefore see their periodic work not run,
 * rather than run at a wrong time.
 */
#include <varno/timer.h>
#include <varno/list.h>
#include <varno/spinlock.h>

namespace {

constinit struct hlist_head pending_timers = { nullptr };
constinit DEFINE_RAW_SPINLOCK(timers_lock);

void detach(struct timer_list *timer)
{
	struct hlist_node *n = &timer->entry;
	*n->pprev = n->next;
	if (n->next)
		n->next->pprev = n->pprev;
	n->next = nullptr;
	n->pprev = nullptr;
}

void attach(struct timer_list *timer)
{
	struct hlist_node *n = &timer->entry;
	n->next = pending_timers.first;
	if (n->next)
		n->next->pprev = &n->next;
	pending_timers.first = n;
	n->pprev = &pending_timers.first;
}

} // namespace

extern "C" {

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *),
		    unsigned int flags, const char *name, void *key)
{
	timer->entry.next = nullptr;
	timer->entry.pprev = nullptr;
	timer->function = func;
	timer->flags = flags;
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&timers_lock, flags);
	int was_pending = timer_pending(timer);
	if (was_pending)
		detach(timer);
	timer->expires = expires;
	attach(timer);
	raw_spin_unlock_irqrestore(&timers_lock, flags);
	return was_pending;
}

void add_timer(struct timer_list *timer)
{
	mod_timer(timer, timer->expires);
}

int del_timer(struct timer_list *timer)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&timers_lock, flags);
	int was_pending = timer_pending(timer);
	if (was_pending)
		detach(timer);
	raw_spin_unlock_irqrestore(&timers_lock, flags);
	return was_pending;
}

} // extern "C"
