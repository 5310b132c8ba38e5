/*
 * Marks: a group's hold on an inode or a mount.
 *
 * Lock order: the group's mark_mutex, then the mark's lock, then the
 * object's lock (the inode's i_lock, or d_lock of the mount's root), then
 * the d_lock of its dentries and, nested, of their children.
 *
 * Dispatch walks an object's mark list without locks inside an SRCU read
 * section of fsnotify_mark_srcu. Insertions and removals therefore publish
 * with release semantics, a removed node keeps its forward link, and a mark
 * reaches its last reference only through the destroy list, whose reaper
 * waits for a grace period first.
 *
 * A mark goes: attached (alive, attached) -> detached (alive) -> freeing
 * (on the destroy list) -> reaped (list reference dropped) -> released by
 * its last reference. Detaching and freeing are each idempotent, because
 * watch removal, group destruction and object teardown may race.
 */
#include <varno/fsnotify_backend.h>
#include <varno/dcache.h>
#include <varno/rculist.h>
#include <varno/workqueue.h>
#include <varno/lockdep.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/export.h>
#include "../mount.h"
#include "notify_internal.h"

struct srcu_struct fsnotify_mark_srcu;
atomic_t fsnotify_mount_marks;

namespace {

DEFINE_SPINLOCK(destroy_lock);
LIST_HEAD(destroy_list);
/*
 * One release of the destroy list at a time: a caller that finds the list
 * taken by a release still under way waits for it, so that when it returns
 * every mark freed before its call has been released.
 */
DEFINE_MUTEX(destroy_mutex);

void fsnotify_mark_destroy_workfn(struct work_struct *work)
{
	fsnotify_mark_destroy_list();
}

constinit DECLARE_DELAYED_WORK(reaper_work, fsnotify_mark_destroy_workfn);

/* Publishes n in front of next, for walkers already past next's predecessor. */
void hlist_add_before_rcu(struct hlist_node *n, struct hlist_node *next)
{
	n->pprev = next->pprev;
	n->next = next;
	rcu_assign_pointer(*(struct hlist_node **)n->pprev, n);
	next->pprev = &n->next;
}

void hlist_add_behind_rcu(struct hlist_node *n, struct hlist_node *prev)
{
	n->next = prev->next;
	n->pprev = &prev->next;
	rcu_assign_pointer(hlist_next_rcu(prev), n);
	if (n->next)
		n->next->pprev = &n->next;
}

/*
 * Sorted insertion into an object's list; the object's lock held. Marks of
 * higher-priority groups come first, so one walk of an inode list and a
 * mount list side by side meets each group once.
 */
int fsnotify_add_mark_list(struct hlist_head *head, struct fsnotify_mark *mark, int allow_dups)
{
	struct fsnotify_mark *lmark, *last = nullptr;

	if (hlist_empty(head)) {
		hlist_add_head_rcu(&mark->obj_list, head);
		return 0;
	}

	hlist_for_each_entry(lmark, head, obj_list) {
		last = lmark;
		if (lmark->group == mark->group && !allow_dups)
			return -EEXIST;
		if (fsnotify_compare_groups(lmark->group, mark->group) >= 0) {
			hlist_add_before_rcu(&mark->obj_list, &lmark->obj_list);
			return 0;
		}
	}
	hlist_add_behind_rcu(&mark->obj_list, &last->obj_list);
	return 0;
}

/* The children of a directory with this summary mask carry D_PARENT_WATCHED. */
bool watches_children(u32 mask)
{
	return (mask & NOTIFY_EVENT_ON_CHILD) && (mask & NOTIFY_EVENTS_ON_CHILD);
}

void schedule_reaper()
{
	queue_delayed_work(system_unbound_wq, &reaper_work, 1);
}

int __init fsnotify_init(void)
{
	if (init_srcu_struct(&fsnotify_mark_srcu))
		panic("initializing fsnotify_mark_srcu");
	return 0;
}
core_initcall(fsnotify_init);

} // namespace

int fsnotify_compare_groups(struct fsnotify_group *a, struct fsnotify_group *b)
{
	if (a == b)
		return 0;
	if (!a)
		return 1;
	if (!b)
		return -1;
	if (a->priority < b->priority)
		return 1;
	if (a->priority > b->priority)
		return -1;
	if (a < b)
		return 1;
	return -1;
}

u32 fsnotify_recalc_mask(struct hlist_head *head)
{
	u32 new_mask = 0;
	struct fsnotify_mark *mark;

	hlist_for_each_entry(mark, head, obj_list)
		new_mask |= mark->mask;
	return new_mask;
}

void __fsnotify_update_child_dentry_flags(struct inode *inode)
{
	struct dentry *alias;

	if (!S_ISDIR(inode->i_mode))
		return;

	SpinLock guard(inode->i_lock);
	bool watched = watches_children(inode->i_fsnotify_mask);
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
		struct dentry *child;

		SpinLock d_lock_guard(alias->d_lock);
		list_for_each_entry(child, &alias->d_subdirs, d_child) {
			if (!child->d_inode)
				continue;
			spin_lock_nested(&child->d_lock, 1);
			if (watched)
				child->d_flags |= D_PARENT_WATCHED;
			else
				child->d_flags &= ~D_PARENT_WATCHED;
			spin_unlock(&child->d_lock);
		}
	}
}

void fsnotify_recalc_inode_mask(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	WRITE_ONCE(inode->i_fsnotify_mask, fsnotify_recalc_mask(&inode->i_fsnotify_marks));
	spin_unlock(&inode->i_lock);
	__fsnotify_update_child_dentry_flags(inode);
}

void fsnotify_recalc_vfsmount_mask(struct vfsmount *mnt)
{
	struct mount *m = real_mount(mnt);

	SpinLock guard(mnt->mnt_root->d_lock);
	WRITE_ONCE(m->mnt_fsnotify_mask, fsnotify_recalc_mask(&m->mnt_fsnotify_marks));
}

void fsnotify_init_mark(struct fsnotify_mark *mark, void (*free_mark)(struct fsnotify_mark *mark))
{
	*mark = {};
	spin_lock_init(&mark->lock);
	atomic_set(&mark->refcnt, 1);
	INIT_LIST_HEAD(&mark->g_list);
	INIT_HLIST_NODE(&mark->obj_list);
	mark->free_mark = free_mark;
}
EXPORT_SYMBOL(fsnotify_init_mark);

void fsnotify_get_mark(struct fsnotify_mark *mark)
{
	atomic_inc(&mark->refcnt);
}

void fsnotify_put_mark(struct fsnotify_mark *mark)
{
	if (!atomic_dec_and_test(&mark->refcnt))
		return;
	if (mark->group)
		fsnotify_put_group(mark->group);
	mark->free_mark(mark);
}
EXPORT_SYMBOL(fsnotify_put_mark);

void fsnotify_set_mark_mask_locked(struct fsnotify_mark *mark, u32 mask)
{
	lockdep_assert_held(&mark->lock);

	mark->mask = mask;
	/* A watched inode must stay in memory, or its marks would go with it. */
	if ((mark->flags & MARK_FLAG_INODE) && mask && mark->inode &&
	    !(mark->flags & MARK_FLAG_OBJECT_PINNED)) {
		if (igrab(mark->inode))
			mark->flags |= MARK_FLAG_OBJECT_PINNED;
	}
}

void fsnotify_set_mark_ignored_mask_locked(struct fsnotify_mark *mark, u32 mask)
{
	lockdep_assert_held(&mark->lock);
	mark->ignored_mask = mask;
}

int fsnotify_add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group,
			     struct inode *inode, struct vfsmount *mnt, int allow_dups)
{
	int ret;

	BUG_ON(inode && mnt);
	BUG_ON(!inode && !mnt);
	lockdep_assert_held(&group->mark_mutex);

	spin_lock(&mark->lock);
	mark->flags |= MARK_FLAG_ALIVE | MARK_FLAG_ATTACHED;
	fsnotify_get_group(group);
	mark->group = group;
	list_add(&mark->g_list, &group->marks_list);
	atomic_inc(&group->num_marks);
	fsnotify_get_mark(mark);	/* for the object and group lists */

	if (inode) {
		mark->flags |= MARK_FLAG_INODE;
		spin_lock(&inode->i_lock);
		mark->inode = inode;
		ret = fsnotify_add_mark_list(&inode->i_fsnotify_marks, mark, allow_dups);
		if (ret)
			mark->inode = nullptr;
		WRITE_ONCE(inode->i_fsnotify_mask, fsnotify_recalc_mask(&inode->i_fsnotify_marks));
		spin_unlock(&inode->i_lock);
	} else {
		struct mount *m = real_mount(mnt);

		mark->flags |= MARK_FLAG_MOUNT;
		spin_lock(&mnt->mnt_root->d_lock);
		mark->mnt = mnt;
		ret = fsnotify_add_mark_list(&m->mnt_fsnotify_marks, mark, allow_dups);
		if (ret)
			mark->mnt = nullptr;
		WRITE_ONCE(m->mnt_fsnotify_mask, fsnotify_recalc_mask(&m->mnt_fsnotify_marks));
		spin_unlock(&mnt->mnt_root->d_lock);
	}
	if (ret)
		goto err;
	if (mnt)
		atomic_inc(&fsnotify_mount_marks);

	fsnotify_set_mark_mask_locked(mark, mark->mask);
	spin_unlock(&mark->lock);

	if (inode)
		__fsnotify_update_child_dentry_flags(inode);
	return 0;

err:
	/* Never on an object list: nothing can be attached to detach later. */
	mark->flags &= ~(MARK_FLAG_ALIVE | MARK_FLAG_ATTACHED);
	list_del_init(&mark->g_list);
	fsnotify_put_group(group);
	mark->group = nullptr;
	atomic_dec(&group->num_marks);
	spin_unlock(&mark->lock);

	spin_lock(&destroy_lock);
	list_add(&mark->g_list, &destroy_list);
	spin_unlock(&destroy_lock);
	schedule_reaper();
	return ret;
}

int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_group *group,
		      struct inode *inode, struct vfsmount *mnt, int allow_dups)
{
	MutexGuard guard(group->mark_mutex);
	int ret = fsnotify_add_mark_locked(mark, group, inode, mnt, allow_dups);
	return ret;
}
EXPORT_SYMBOL(fsnotify_add_mark);

namespace {
/* The group's mark on a list, with a reference; lock guards the list (the owner's i_lock or d_lock). */
struct fsnotify_mark *find_mark_locked(struct hlist_head *head, spinlock_t *lock, struct fsnotify_group *group)
{
	struct fsnotify_mark *mark;

	lockdep_assert_held(lock);
	hlist_for_each_entry(mark, head, obj_list) {
		if (mark->group == group) {
			fsnotify_get_mark(mark);
			return mark;
		}
	}
	return nullptr;
}
} // namespace

struct fsnotify_mark *fsnotify_find_inode_mark(struct fsnotify_group *group, struct inode *inode)
{
	SpinLock guard(inode->i_lock);
	return find_mark_locked(&inode->i_fsnotify_marks, &inode->i_lock, group);
}

struct fsnotify_mark *fsnotify_find_vfsmount_mark(struct fsnotify_group *group,
						  struct vfsmount *mnt)
{
	SpinLock guard(mnt->mnt_root->d_lock);
	return find_mark_locked(&real_mount(mnt)->mnt_fsnotify_marks, &mnt->mnt_root->d_lock, group);
}

void fsnotify_detach_mark(struct fsnotify_mark *mark)
{
	struct fsnotify_group *group = mark->group;
	struct inode *inode = nullptr;
	bool pinned = false;

	lockdep_assert_held(&group->mark_mutex);

	SpinLock guard(mark->lock);
	if (!(mark->flags & MARK_FLAG_ATTACHED))
		return;
	mark->flags &= ~MARK_FLAG_ATTACHED;

	if (mark->flags & MARK_FLAG_INODE) {
		inode = mark->inode;
		spin_lock(&inode->i_lock);
		/* Unhashed, not poisoned: a walker standing on it still steps on. */
		hlist_del_init_rcu(&mark->obj_list);
		mark->inode = nullptr;
		WRITE_ONCE(inode->i_fsnotify_mask, fsnotify_recalc_mask(&inode->i_fsnotify_marks));
		spin_unlock(&inode->i_lock);
		pinned = mark->flags & MARK_FLAG_OBJECT_PINNED;
		mark->flags &= ~MARK_FLAG_OBJECT_PINNED;
	} else if (mark->flags & MARK_FLAG_MOUNT) {
		struct vfsmount *mnt = mark->mnt;
		struct mount *m = real_mount(mnt);

		spin_lock(&mnt->mnt_root->d_lock);
		hlist_del_init_rcu(&mark->obj_list);
		mark->mnt = nullptr;
		WRITE_ONCE(m->mnt_fsnotify_mask, fsnotify_recalc_mask(&m->mnt_fsnotify_marks));
		spin_unlock(&mnt->mnt_root->d_lock);
		atomic_dec(&fsnotify_mount_marks);
	}

	list_del_init(&mark->g_list);
	/*
	 * The pin goes with the free that follows every detach, once the
	 * caller has let mark_mutex go: as the last reference it evicts the
	 * inode, and eviction destroys the inode's other marks, taking their
	 * groups' mark_mutex; under this group's, two groups doing so at once,
	 * each for an inode the other marks, would wait on each other.
	 */
	if (inode && pinned)
		mark->unpinned_inode = inode;
	guard.unlock();

	atomic_dec(&group->num_marks);
}

bool fsnotify_free_mark_no_reap(struct fsnotify_mark *mark)
{
	struct fsnotify_group *group = mark->group;

	SpinLock guard(mark->lock);
	struct inode *unpinned = mark->unpinned_inode;
	mark->unpinned_inode = nullptr;
	bool freeing = (mark->flags & MARK_FLAG_ALIVE) &&
		       /* Still on the group's list: linking it elsewhere would corrupt both. */
		       !WARN_ON_ONCE(mark->flags & MARK_FLAG_ATTACHED);
	if (freeing)
		mark->flags &= ~MARK_FLAG_ALIVE;
	guard.unlock();
	iput(unpinned);
	if (!freeing)
		return false;

	if (group && group->ops->freeing_mark)
		group->ops->freeing_mark(mark, group);

	SpinLock destroy_guard(destroy_lock);
	list_add(&mark->g_list, &destroy_list);
	return true;
}

void fsnotify_free_mark(struct fsnotify_mark *mark)
{
	if (fsnotify_free_mark_no_reap(mark))
		schedule_reaper();
}

void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	mutex_lock(&group->mark_mutex);
	fsnotify_detach_mark(mark);
	mutex_unlock(&group->mark_mutex);
	fsnotify_free_mark(mark);
}
EXPORT_SYMBOL(fsnotify_destroy_mark);

void fsnotify_mark_destroy_list(void)
{
	LIST_HEAD(private_destroy_list);
	struct fsnotify_mark *mark, *next;

	MutexGuard guard(destroy_mutex);
	spin_lock(&destroy_lock);
	list_splice_init(&destroy_list, &private_destroy_list);
	spin_unlock(&destroy_lock);

	synchronize_srcu(&fsnotify_mark_srcu);

	list_for_each_entry_safe(mark, next, &private_destroy_list, g_list) {
		list_del_init(&mark->g_list);
		fsnotify_put_mark(mark);
	}
}

void fsnotify_clear_marks_by_group_flags(struct fsnotify_group *group, unsigned int flags)
{
	LIST_HEAD(to_free);
	struct fsnotify_mark *mark, *next;

	mutex_lock(&group->mark_mutex);
	list_for_each_entry_safe(mark, next, &group->marks_list, g_list) {
		if (mark->flags & flags)
			list_move(&mark->g_list, &to_free);
	}
	mutex_unlock(&group->mark_mutex);

	for (;;) {
		mutex_lock(&group->mark_mutex);
		if (list_empty(&to_free)) {
			mutex_unlock(&group->mark_mutex);
			break;
		}
		mark = list_first_entry(&to_free, struct fsnotify_mark, g_list);
		fsnotify_get_mark(mark);
		fsnotify_detach_mark(mark);
		mutex_unlock(&group->mark_mutex);
		fsnotify_free_mark(mark);
		fsnotify_put_mark(mark);
	}
}

void fsnotify_clear_inode_marks_by_group(struct fsnotify_group *group)
{
	fsnotify_clear_marks_by_group_flags(group, MARK_FLAG_INODE);
}

void fsnotify_clear_vfsmount_marks_by_group(struct fsnotify_group *group)
{
	fsnotify_clear_marks_by_group_flags(group, MARK_FLAG_MOUNT);
}

void fsnotify_duplicate_mark(struct fsnotify_mark *new_, struct fsnotify_mark *old)
{
	lockdep_assert_held(&old->lock);
	new_->inode = old->inode;	/* the union's one pointer, inode or mount */
	new_->group = old->group;
	if (new_->group)
		fsnotify_get_group(new_->group);
	new_->mask = old->mask;
	new_->free_mark = old->free_mark;
}

void fsnotify_destroy_marks(struct hlist_head *head, spinlock_t *lock)
{
	for (;;) {
		spin_lock(lock);
		if (hlist_empty(head)) {
			spin_unlock(lock);
			break;
		}
		struct fsnotify_mark *mark = hlist_entry(head->first, struct fsnotify_mark, obj_list);
		hlist_del_init_rcu(&mark->obj_list);
		fsnotify_get_mark(mark);
		spin_unlock(lock);

		fsnotify_destroy_mark(mark, mark->group);
		fsnotify_put_mark(mark);
	}
}
