/*
 * Notification groups: a listener's queue, its marks and its references.
 *
 * The creator holds one reference and every attached mark one more, so a
 * group outlives its destruction until the reaper has dropped the last mark
 * that still names it.
 */
#include <varno/fsnotify_backend.h>
#include <varno/fcntl.h>
#include <varno/slab.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include "notify_internal.h"

struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops)
{
	struct fsnotify_group *group =
		static_cast<struct fsnotify_group *>(kzalloc(sizeof(*group), GFP_KERNEL));

	if (!group)
		return static_cast<struct fsnotify_group *>(ERR_PTR(-ENOMEM));

	atomic_set(&group->refcnt, 1);
	atomic_set(&group->num_marks, 0);
	spin_lock_init(&group->notification_lock);
	INIT_LIST_HEAD(&group->notification_list);
	init_waitqueue_head(&group->notification_waitq);
	group->max_events = 0xffffffffu;
	mutex_init(&group->mark_mutex);
	INIT_LIST_HEAD(&group->marks_list);
	group->ops = ops;
	return group;
}
EXPORT_SYMBOL(fsnotify_alloc_group);

void fsnotify_get_group(struct fsnotify_group *group)
{
	atomic_inc(&group->refcnt);
}
EXPORT_SYMBOL(fsnotify_get_group);

void fsnotify_put_group(struct fsnotify_group *group)
{
	if (!atomic_dec_and_test(&group->refcnt))
		return;
	if (group->ops->free_group_priv)
		group->ops->free_group_priv(group);
	kfree(group);
}
EXPORT_SYMBOL(fsnotify_put_group);

void fsnotify_group_stop_queueing(struct fsnotify_group *group)
{
	SpinLock guard(group->notification_lock);
	group->shutdown = true;
}

void fsnotify_destroy_group(struct fsnotify_group *group)
{
	fsnotify_group_stop_queueing(group);

	/*
	 * Detach every mark. They are only put on the destroy list here: the
	 * reaper's body runs below, once, for all of them.
	 */
	for (;;) {
		mutex_lock(&group->mark_mutex);
		if (list_empty(&group->marks_list)) {
			mutex_unlock(&group->mark_mutex);
			break;
		}
		struct fsnotify_mark *mark =
			list_first_entry(&group->marks_list, struct fsnotify_mark, g_list);
		fsnotify_get_mark(mark);
		fsnotify_detach_mark(mark);
		mutex_unlock(&group->mark_mutex);
		fsnotify_free_mark_no_reap(mark);
		fsnotify_put_mark(mark);
	}

	/* After a grace period no dispatcher can still be handing us events. */
	fsnotify_mark_destroy_list();

	fsnotify_flush_notify(group);

	if (group->overflow_event)
		group->ops->free_event(group->overflow_event);

	fsnotify_put_group(group);
}

int fsnotify_fasync(int fd, struct file *file, int on)
{
	struct fsnotify_group *group = static_cast<struct fsnotify_group *>(file->private_data);

	return fasync_helper(fd, file, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}
