/*
 * What the notification core's files share among themselves.
 */
#pragma once
#include <varno/fsnotify_backend.h>
#include <varno/poll.h>

/*
 * The first steps of freeing a mark (it stops being alive, its group hears
 * of it, it joins the destroy list) without scheduling the reaper. False
 * when the mark was already being freed.
 */
bool fsnotify_free_mark_no_reap(struct fsnotify_mark *mark);

/* OR of the masks of the marks on an object's list; the object's lock held. */
u32 fsnotify_recalc_mask(struct hlist_head *head);

/* Readable (POLLIN | POLLRDNORM) while the group's queue holds an event. */
unsigned int fsnotify_queue_poll(struct file *file, poll_table *wait);

/* Sum of event_len(event) over the events queued on the group. */
template <typename EventLen>
int fsnotify_queue_bytes(struct fsnotify_group *group, EventLen event_len)
{
	struct fsnotify_event *fsn_event;
	int send_len = 0;

	spin_lock(&group->notification_lock);
	list_for_each_entry(fsn_event, &group->notification_list, list)
		send_len += event_len(fsn_event);
	spin_unlock(&group->notification_lock);
	return send_len;
}
