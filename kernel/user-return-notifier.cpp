/*
 * User-return notifiers. The current task's THREAD_FLAG_USER_RETURN_NOTIFY
 * stays set while its processor has notifiers, so the return to user mode
 * calls them.
 */
#include <varno/export.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/thread_info.h>
#include <varno/user-return-notifier.h>

DEFINE_PER_CPU(struct hlist_head, return_notifier_list);

extern "C" void user_return_notifier_register(struct user_return_notifier *urn)
{
	set_thread_flag(TIF_USER_RETURN_NOTIFY);
	hlist_add_head(&urn->link, this_cpu_ptr(&return_notifier_list));
}
EXPORT_SYMBOL(user_return_notifier_register);

extern "C" void user_return_notifier_unregister(struct user_return_notifier *urn)
{
	hlist_del(&urn->link);
	if (hlist_empty(this_cpu_ptr(&return_notifier_list)))
		clear_thread_flag(TIF_USER_RETURN_NOTIFY);
}
EXPORT_SYMBOL(user_return_notifier_unregister);

extern "C" void fire_user_return_notifiers(void)
{
	preempt_disable();
	struct hlist_node *node = this_cpu_ptr(&return_notifier_list)->first;
	while (node) {
		struct hlist_node *next = node->next;
		struct user_return_notifier *urn = hlist_entry(node, struct user_return_notifier, link);

		urn->on_user_return(urn);
		node = next;
	}
	preempt_enable();
}
