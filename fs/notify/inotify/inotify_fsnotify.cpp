/*
 * inotify's side of event delivery: turning a dispatched event into a queued
 * record (merging it with an identical last record), the removal record of a
 * watch that goes away, and freeing what the core hands back.
 */
#include <varno/lockdep.h>
#include <varno/fsnotify_backend.h>
#include <varno/dcache.h>
#include <varno/path.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/sched/user.h>
#include "inotify.h"

atomic_long_t inotify_live_marks;
atomic_long_t inotify_live_events;

namespace {

bool event_compare(struct fsnotify_event *old_fsn, struct fsnotify_event *new_fsn)
{
	if (old_fsn->mask & NOTIFY_IGNORED)
		return false;
	struct inotify_event_info *old_e = INOTIFY_E(old_fsn);
	struct inotify_event_info *new_e = INOTIFY_E(new_fsn);
	if (old_fsn->mask != new_fsn->mask || old_fsn->inode != new_fsn->inode ||
	    old_e->name_len != new_e->name_len)
		return false;
	return !old_e->name_len || !strcmp(old_e->name, new_e->name);
}

/* Takes the table's entry for wd with a reference, or NULL. idr_lock held. */
struct inotify_inode_mark *idr_find_locked(struct fsnotify_group *group, int wd)
{
	lockdep_assert_held(&group->inotify_data.idr_lock);
	auto *i_mark = static_cast<struct inotify_inode_mark *>(idr_find(&group->inotify_data.idr, wd));
	if (i_mark)
		fsnotify_get_mark(&i_mark->fsn_mark);
	return i_mark;
}

void remove_from_idr(struct fsnotify_group *group, struct inotify_inode_mark *i_mark)
{
	spinlock_t *lock = &group->inotify_data.idr_lock;
	struct inotify_inode_mark *found = nullptr;
	int wd;

	spin_lock(lock);
	wd = i_mark->wd;
	if (wd == -1) {
		WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p i_mark->inode=%p\n", __func__,
			  i_mark, i_mark->wd, i_mark->fsn_mark.group, i_mark->fsn_mark.inode);
		goto out;
	}
	found = idr_find_locked(group, wd);
	if (unlikely(!found)) {
		WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p i_mark->inode=%p\n", __func__,
			  i_mark, i_mark->wd, i_mark->fsn_mark.group, i_mark->fsn_mark.inode);
		goto out;
	}
	if (unlikely(found != i_mark)) {
		WARN_ONCE(1,
			  "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p mark->inode=%p found_i_mark=%p "
			  "found_i_mark->wd=%d found_i_mark->group=%p found_i_mark->inode=%p\n",
			  __func__, i_mark, i_mark->wd, i_mark->fsn_mark.group, i_mark->fsn_mark.inode, found,
			  found->wd, found->fsn_mark.group, found->fsn_mark.inode);
		goto out;
	}
	/* The table's reference, the caller's and the lookup's. */
	if (unlikely(atomic_read(&i_mark->fsn_mark.refcnt) < 3))
		pr_err("%s: i_mark=%p i_mark->wd=%d i_mark->group=%p i_mark->inode=%p\n", __func__, i_mark,
		       i_mark->wd, i_mark->fsn_mark.group, i_mark->fsn_mark.inode);
	idr_remove(&group->inotify_data.idr, wd);
	fsnotify_put_mark(&i_mark->fsn_mark);
out:
	if (found)
		fsnotify_put_mark(&found->fsn_mark);
	i_mark->wd = -1;
	spin_unlock(lock);
}

int print_leak_once(int id, void *p, void *data)
{
	static bool warned;
	auto *group = static_cast<struct fsnotify_group *>(data);
	auto *fsn_mark = static_cast<struct fsnotify_mark *>(p);

	if (warned)
		return 0;
	warned = true;
	WARN(1, "inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n",
	     id, p, group);
	if (fsn_mark)
		pr_warn("fsn_mark->group=%p inode=%p wd=%d\n", fsn_mark->group, fsn_mark->inode,
			INOTIFY_M(fsn_mark)->wd);
	return 0;
}

} // namespace

int inotify_merge(struct list_head *list, struct fsnotify_event *event)
{
	struct fsnotify_event *last = list_last_entry(list, struct fsnotify_event, list);
	return event_compare(last, event);
}

int inotify_handle_event(struct fsnotify_group *group, struct inode *inode,
			 struct fsnotify_mark *inode_mark, struct fsnotify_mark *vfsmount_mark,
			 u32 mask, const void *data, int data_type, const unsigned char *file_name,
			 u32 cookie)
{
	struct inotify_inode_mark *i_mark = INOTIFY_M(inode_mark);
	int name_len = 0;

	BUG_ON(vfsmount_mark);

	if ((inode_mark->mask & NOTIFY_EXCL_UNLINK) && data_type == EVENT_DATA_PATH &&
	    d_unlinked(static_cast<const struct path *>(data)->dentry))
		return 0;

	pr_debug("%s: group=%p inode=%p mask=%x\n", __func__, group, inode, mask);

	if (file_name)
		name_len = (int)strlen(reinterpret_cast<const char *>(file_name));
	auto *event = static_cast<struct inotify_event_info *>(
		kmalloc(sizeof(struct inotify_event_info) + (name_len ? name_len + 1 : 0), GFP_KERNEL));
	if (unlikely(!event))
		return -ENOMEM;
	atomic_long_add(1, &inotify_live_events);

	fsnotify_init_event(&event->fse, inode, mask);
	event->wd = i_mark->wd;
	event->sync_cookie = cookie;
	event->name_len = name_len;
	if (name_len)
		memcpy(event->name, file_name, (size_t)name_len + 1);

	if (mask & NOTIFY_IGNORED) {
		/* The removal record, queued by freeing once the watch is no longer alive. */
		if (fsnotify_add_event(group, &event->fse, inotify_merge))
			fsnotify_destroy_event(group, &event->fse);
		return 0;
	}

	/*
	 * A dispatcher may still hold a watch that is being removed. Its record
	 * is queued only while the watch is alive, tested under the mark's lock:
	 * freeing clears the flag under that lock before it queues IN_IGNORED,
	 * so no record of a watch follows its removal record (nor carries the
	 * wd -1 it has once out of the table, or a number a later watch gets).
	 */
	int queued = 2;
	{
		SpinLock guard(inode_mark->lock);
		if (inode_mark->flags & MARK_FLAG_ALIVE)
			queued = fsnotify_add_event(group, &event->fse, inotify_merge);
	}
	if (queued)
		fsnotify_destroy_event(group, &event->fse);

	/* The removal record of a one-shot watch follows its only event. */
	if (inode_mark->mask & NOTIFY_ONESHOT)
		fsnotify_destroy_mark(inode_mark, group);
	return 0;
}

void inotify_ignored_and_remove_idr(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group)
{
	inotify_handle_event(group, nullptr, fsn_mark, nullptr, NOTIFY_IGNORED, nullptr, EVENT_DATA_NONE,
			     nullptr, 0);
	remove_from_idr(group, INOTIFY_M(fsn_mark));
	atomic_dec(&group->inotify_data.user->inotify_watches);
}

void inotify_freeing_mark(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group)
{
	inotify_ignored_and_remove_idr(fsn_mark, group);
}

void inotify_free_group_priv(struct fsnotify_group *group)
{
	idr_for_each(&group->inotify_data.idr, print_leak_once, group);
	idr_destroy(&group->inotify_data.idr);
	if (group->inotify_data.user) {
		atomic_dec(&group->inotify_data.user->inotify_devs);
		free_uid(group->inotify_data.user);
	}
}

void inotify_free_event(struct fsnotify_event *fse)
{
	atomic_long_add(-1, &inotify_live_events);
	kfree(INOTIFY_E(fse));
}

void inotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	atomic_long_add(-1, &inotify_live_marks);
	kmem_cache_free(inotify_inode_mark_cachep, INOTIFY_M(fsn_mark));
}

constinit const struct fsnotify_ops inotify_fsnotify_ops = {
	.handle_event = inotify_handle_event,
	.free_group_priv = inotify_free_group_priv,
	.freeing_mark = inotify_freeing_mark,
	.free_event = inotify_free_event,
};
