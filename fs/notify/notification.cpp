/*
 * A group's event queue.
 *
 * Events wait oldest first. The queue holds at most max_events ordinary
 * events; the next one that does not fit is replaced by the group's
 * preallocated overflow event, which is queued at most once at a time and
 * belongs to the group, so overflow never needs memory.
 */
#include <varno/fsnotify_backend.h>
#include <varno/fcntl.h>
#include <varno/signal.h>
#include <varno/lockdep.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/poll.h>
#include <varno/export.h>
#include "notify_internal.h"

namespace {
atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);
}

u32 fsnotify_get_cookie(void)
{
	return static_cast<u32>(atomic_inc_return(&fsnotify_sync_cookie));
}
EXPORT_SYMBOL(fsnotify_get_cookie);

bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group)
{
	lockdep_assert_held(&group->notification_lock);
	return list_empty(&group->notification_list);
}

unsigned int fsnotify_queue_poll(struct file *file, poll_table *wait)
{
	struct fsnotify_group *group = static_cast<struct fsnotify_group *>(file->private_data);
	unsigned int ret = 0;

	poll_wait(file, &group->notification_waitq, wait);
	SpinLock guard(group->notification_lock);
	if (!fsnotify_notify_queue_is_empty(group))
		ret = POLLIN | POLLRDNORM;
	return ret;
}

void fsnotify_init_event(struct fsnotify_event *event, struct inode *inode, u32 mask)
{
	INIT_LIST_HEAD(&event->list);
	event->inode = inode;
	event->mask = mask;
}

void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	/* The overflow event is the group's and is reused. */
	if (!event || event->mask == NOTIFY_Q_OVERFLOW)
		return;
	/* A queued event would be freed under the reader's feet. */
	if (!list_empty(&event->list)) {
		SpinLock guard(group->notification_lock);
		WARN_ON(!list_empty(&event->list));
	}
	group->ops->free_event(event);
}

int fsnotify_add_event(struct fsnotify_group *group, struct fsnotify_event *event,
		       int (*merge)(struct list_head *list, struct fsnotify_event *event))
{
	int ret = 0;
	struct list_head *list = &group->notification_list;

	pr_debug("%s: group=%p event=%p\n", __func__, group, event);

	spin_lock(&group->notification_lock);

	if (group->shutdown) {
		spin_unlock(&group->notification_lock);
		return 2;
	}

	if (group->q_len >= group->max_events) {
		ret = 2;
		/* Already said that events were lost: nothing more to say. */
		if (!group->overflow_event || !list_empty(&group->overflow_event->list)) {
			spin_unlock(&group->notification_lock);
			return ret;
		}
		event = group->overflow_event;
		goto queue;
	}

	if (!list_empty(list) && merge) {
		int merged = merge(list, event);
		if (merged) {
			spin_unlock(&group->notification_lock);
			return merged;
		}
	}

queue:
	group->q_len++;
	list_add_tail(&event->list, list);
	spin_unlock(&group->notification_lock);

	wake_up_all(&group->notification_waitq);
	kill_fasync(&group->fsn_fa, SIGIO, FASYNC_POLL_IN);
	return ret;
}

struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group)
{
	lockdep_assert_held(&group->notification_lock);
	pr_debug("%s: group=%p\n", __func__, group);

	struct fsnotify_event *event =
		list_first_entry(&group->notification_list, struct fsnotify_event, list);
	list_del_init(&event->list);
	group->q_len--;
	return event;
}

struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group)
{
	lockdep_assert_held(&group->notification_lock);
	return list_first_entry(&group->notification_list, struct fsnotify_event, list);
}

void fsnotify_flush_notify(struct fsnotify_group *group)
{
	spin_lock(&group->notification_lock);
	while (!fsnotify_notify_queue_is_empty(group)) {
		struct fsnotify_event *event = fsnotify_remove_first_event(group);
		spin_unlock(&group->notification_lock);
		fsnotify_destroy_event(group, event);
		spin_lock(&group->notification_lock);
	}
	spin_unlock(&group->notification_lock);
}
