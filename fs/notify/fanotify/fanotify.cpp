/*
 * fanotify's side of event delivery: which events a group takes, the
 * queued record with the object's path and the causing thread group, merging
 * repeated events on one object, and the wait of a permission event for the
 * listener's answer.
 */
#include <varno/fsnotify_backend.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/user.h>
#include <varno/slab.h>
#include <varno/wait.h>
#include "fanotify.h"

atomic_long_t fanotify_live_marks;
atomic_long_t fanotify_live_events;

namespace {

bool should_merge(struct fsnotify_event *old_fsn, struct fsnotify_event *new_fsn)
{
	pr_debug("%s: list=%p event=%p\n", __func__, old_fsn, new_fsn);
	struct fanotify_event_info *old_e = FANOTIFY_E(old_fsn);
	struct fanotify_event_info *new_e = FANOTIFY_E(new_fsn);
	return old_fsn->inode == new_fsn->inode && old_e->tgid == new_e->tgid &&
	       old_e->path.mnt == new_e->path.mnt && old_e->path.dentry == new_e->path.dentry;
}

/*
 * Waits, without a time limit, for the listener's answer (or the group's
 * release), and for the read that delivers the record to be done with it.
 */
int get_response(struct fsnotify_group *group, struct fanotify_perm_event_info *event)
{
	pr_debug("%s: group=%p event=%p\n", __func__, group, event);
	wait_event(group->fanotify_data.access_waitq,
		   READ_ONCE(event->response) && !AtomicRef(event->delivering).load(MemoryOrder::Acquire));

	int ret = event->response == FANOTIFY_ALLOW ? 0 : -EPERM;
	event->response = 0;
	pr_debug("%s: group=%p event=%p about to return ret=%d\n", __func__, group, event, ret);
	return ret;
}

bool should_send_event(struct fsnotify_mark *inode_mark, struct fsnotify_mark *vfsmnt_mark, u32 event_mask,
		       const void *data, int data_type)
{
	u32 marks_mask, marks_ignored_mask;

	pr_debug("%s: inode_mark=%p vfsmnt_mark=%p mask=%x data=%p data_type=%d\n", __func__, inode_mark,
		 vfsmnt_mark, event_mask, data, data_type);

	/* Only events with a path can hand the listener an open descriptor. */
	if (data_type != EVENT_DATA_PATH)
		return false;
	const struct path *path = static_cast<const struct path *>(data);
	if (!d_is_reg(path->dentry) && !d_can_lookup(path->dentry))
		return false;

	/*
	 * An event a directory hears about its child is for the directory's
	 * marks: the child's own event follows with the same path, and is the
	 * one the mount's marks take, or they would report it twice.
	 */
	if (event_mask & NOTIFY_EVENT_ON_CHILD)
		vfsmnt_mark = nullptr;

	if (inode_mark && vfsmnt_mark) {
		marks_mask = inode_mark->mask | vfsmnt_mark->mask;
		marks_ignored_mask = inode_mark->ignored_mask | vfsmnt_mark->ignored_mask;
	} else if (inode_mark) {
		/* A directory mark sees its children only when it asked to. */
		if ((event_mask & NOTIFY_EVENT_ON_CHILD) && !(inode_mark->mask & NOTIFY_EVENT_ON_CHILD))
			return false;
		marks_mask = inode_mark->mask;
		marks_ignored_mask = inode_mark->ignored_mask;
	} else if (vfsmnt_mark) {
		marks_mask = vfsmnt_mark->mask;
		marks_ignored_mask = vfsmnt_mark->ignored_mask;
	} else {
		return false;
	}

	if (d_can_lookup(path->dentry) && !(marks_mask & NOTIFY_ISDIR & ~marks_ignored_mask))
		return false;

	return event_mask & FANOTIFY_REPORT_BITS & marks_mask & ~marks_ignored_mask;
}

} // namespace

int fanotify_merge(struct list_head *list, struct fsnotify_event *event)
{
	struct fsnotify_event *test_event;

	pr_debug("%s: list=%p event=%p\n", __func__, list, event);
	/* Every permission request gets its own answer. */
	if (fanotify_is_perm_event(event->mask))
		return 0;

	list_for_each_entry_reverse(test_event, list, list) {
		if (should_merge(test_event, event)) {
			test_event->mask |= event->mask;
			return 1;
		}
	}
	return 0;
}

struct fanotify_event_info *fanotify_alloc_event(struct inode *inode, u32 mask, const struct path *path)
{
	struct fanotify_event_info *event;

	if (fanotify_is_perm_event(mask)) {
		auto *pevent = static_cast<struct fanotify_perm_event_info *>(
			kmem_cache_alloc(fanotify_perm_event_cachep, GFP_KERNEL));
		if (!pevent)
			return nullptr;
		event = &pevent->fae;
		pevent->response = 0;
		pevent->fd = -1;
		pevent->delivering = false;
	} else {
		event = static_cast<struct fanotify_event_info *>(kmem_cache_alloc(fanotify_event_cachep, GFP_KERNEL));
		if (!event)
			return nullptr;
	}
	atomic_long_add(1, &fanotify_live_events);
	fsnotify_init_event(&event->fse, inode, mask);
	event->tgid = get_pid(task_tgid(current));
	if (path) {
		event->path = *path;
		path_get(&event->path);
	} else {
		event->path.mnt = nullptr;
		event->path.dentry = nullptr;
	}
	return event;
}

int fanotify_handle_event(struct fsnotify_group *group, struct inode *inode,
			  struct fsnotify_mark *inode_mark, struct fsnotify_mark *fanotify_mark,
			  u32 mask, const void *data, int data_type, const unsigned char *file_name,
			  u32 cookie)
{
	int ret = 0;

	if (!should_send_event(inode_mark, fanotify_mark, mask, data, data_type))
		return 0;

	pr_debug("%s: group=%p inode=%p mask=%x\n", __func__, group, inode, mask);

	struct fanotify_event_info *event =
		fanotify_alloc_event(inode, mask, static_cast<const struct path *>(data));
	if (unlikely(!event))
		return -ENOMEM;

	struct fsnotify_event *fsn_event = &event->fse;
	if (fsnotify_add_event(group, fsn_event, fanotify_merge)) {
		/* Merged, refused or overflowed: a permission request nobody will see is allowed. */
		fsnotify_destroy_event(group, fsn_event);
		return 0;
	}

	if (fanotify_is_perm_event(mask)) {
		ret = get_response(group, FANOTIFY_PE(fsn_event));
		fsnotify_destroy_event(group, fsn_event);
	}
	return ret;
}

void fanotify_free_group_priv(struct fsnotify_group *group)
{
	struct user_struct *user = group->fanotify_data.user;
	if (user) {
		atomic_dec(&user->fanotify_listeners);
		free_uid(user);
	}
}

void fanotify_free_event(struct fsnotify_event *fse)
{
	struct fanotify_event_info *event = FANOTIFY_E(fse);

	if (event->path.dentry)
		path_put(&event->path);
	put_pid(event->tgid);
	atomic_long_add(-1, &fanotify_live_events);
	if (fanotify_is_perm_event(fse->mask))
		kmem_cache_free(fanotify_perm_event_cachep, FANOTIFY_PE(fse));
	else
		kmem_cache_free(fanotify_event_cachep, event);
}

void fanotify_free_mark(struct fsnotify_mark *mark)
{
	atomic_long_add(-1, &fanotify_live_marks);
	kmem_cache_free(fanotify_mark_cache, mark);
}

constinit const struct fsnotify_ops fanotify_fsnotify_ops = {
	.handle_event = fanotify_handle_event,
	.free_group_priv = fanotify_free_group_priv,
	.freeing_mark = nullptr,
	.free_event = fanotify_free_event,
};
