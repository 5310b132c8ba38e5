/*
 * User-return notifiers: a callback run on this processor just before it
 * next returns to user mode, for code that left processor state out of step
 * with user space. Everything is processor-local; register and unregister
 * with preemption disabled, on the same processor.
 */
#pragma once
#include <varno/list.h>

struct user_return_notifier {
	void (*on_user_return)(struct user_return_notifier *urn);
	struct hlist_node link;
};

extern "C" {
void user_return_notifier_register(struct user_return_notifier *urn);
void user_return_notifier_unregister(struct user_return_notifier *urn);
void fire_user_return_notifiers(void);
}
