/*
 * Event dispatch: from the place a file operation happens to the groups
 * that watch the inode and, for events on an open file, its mount.
 *
 * An unwatched object costs a few loads: the summary masks and
 * D_PARENT_WATCHED let dispatch return before entering the SRCU section.
 * Both mark lists are sorted by the same group order, so one walk of the two
 * side by side offers each group its inode mark and mount mark together,
 * which is what lets an inode mark's ignored mask silence a mount mark of
 * the same group.
 */
#include <varno/fsnotify_backend.h>
#include <varno/fsnotify.h>
#include <varno/dcache.h>
#include <varno/rculist.h>
#include <varno/printk.h>
#include <varno/export.h>
#include "../mount.h"
#include "notify_internal.h"

namespace {

bool inode_watches_children(const struct inode *inode)
{
	u32 mask = READ_ONCE(inode->i_fsnotify_mask);
	return (mask & NOTIFY_EVENT_ON_CHILD) && (mask & NOTIFY_EVENTS_ON_CHILD);
}

int send_to_group(struct inode *to_tell, struct fsnotify_mark *inode_mark,
		  struct fsnotify_mark *vfsmount_mark, u32 mask, const void *data, int data_is,
		  u32 cookie, const unsigned char *file_name)
{
	struct fsnotify_group *group = nullptr;
	u32 test_mask = mask & ~NOTIFY_EVENT_ON_CHILD;
	u32 inode_test_mask = 0, vfsmount_test_mask = 0;

	/* A modification makes what a listener chose to ignore news again. */
	if (mask & NOTIFY_MODIFY) {
		if (inode_mark && !(inode_mark->flags & MARK_FLAG_IGNORED_SURV_MODIFY))
			WRITE_ONCE(inode_mark->ignored_mask, 0u);
		if (vfsmount_mark && !(vfsmount_mark->flags & MARK_FLAG_IGNORED_SURV_MODIFY))
			WRITE_ONCE(vfsmount_mark->ignored_mask, 0u);
	}

	if (inode_mark) {
		group = inode_mark->group;
		inode_test_mask = test_mask & READ_ONCE(inode_mark->mask) &
				  ~READ_ONCE(inode_mark->ignored_mask);
	}
	if (vfsmount_mark) {
		group = vfsmount_mark->group;
		vfsmount_test_mask = test_mask & READ_ONCE(vfsmount_mark->mask) &
				     ~READ_ONCE(vfsmount_mark->ignored_mask);
		if (inode_mark)
			vfsmount_test_mask &= ~READ_ONCE(inode_mark->ignored_mask);
	}

	pr_debug("%s: group=%p to_tell=%p mask=%x inode_mark=%p inode_test_mask=%x vfsmount_mark=%p"
		 " vfsmount_test_mask=%x data=%p data_is=%d cookie=%d\n",
		 __func__, group, to_tell, mask, inode_mark, inode_test_mask, vfsmount_mark,
		 vfsmount_test_mask, data, data_is, cookie);

	if (!inode_test_mask && !vfsmount_test_mask)
		return 0;

	return group->ops->handle_event(group, to_tell, inode_mark, vfsmount_mark, mask, data,
					data_is, file_name, cookie);
}

struct hlist_node *first_mark_node(struct hlist_head *head)
{
	return READ_ONCE(hlist_first_rcu(head));
}

struct hlist_node *next_mark_node(struct hlist_node *node)
{
	return READ_ONCE(hlist_next_rcu(node));
}

/*
 * fsnotify where the inode or the mount has marks; out of line so that the
 * common event on an unwatched object saves no registers.
 */
noinline int fsnotify_marked(struct inode *to_tell, struct mount *mnt, u32 mask, const void *data,
			     int data_is, const unsigned char *file_name, u32 cookie)
{
	struct hlist_node *inode_node = nullptr, *vfsmount_node = nullptr;
	u32 test_mask = mask & ~NOTIFY_EVENT_ON_CHILD;
	int ret = 0;

	/* A modification always walks: it clears ignored masks. */
	bool inode_wants = (mask & NOTIFY_MODIFY) || (test_mask & READ_ONCE(to_tell->i_fsnotify_mask));
	bool mnt_wants = mnt && ((mask & NOTIFY_MODIFY) ||
				 (test_mask & READ_ONCE(mnt->mnt_fsnotify_mask)));
	if (!inode_wants && !mnt_wants)
		return 0;

	int idx = srcu_read_lock(&fsnotify_mark_srcu);

	if (inode_wants)
		inode_node = first_mark_node(&to_tell->i_fsnotify_marks);
	if (mnt_wants) {
		vfsmount_node = first_mark_node(&mnt->mnt_fsnotify_marks);
		inode_node = first_mark_node(&to_tell->i_fsnotify_marks);
	}

	while (inode_node || vfsmount_node) {
		struct fsnotify_mark *inode_mark = nullptr, *vfsmount_mark = nullptr;
		struct fsnotify_group *inode_group = nullptr, *vfsmount_group = nullptr;

		if (inode_node) {
			inode_mark = hlist_entry(inode_node, struct fsnotify_mark, obj_list);
			inode_group = inode_mark->group;
		}
		if (vfsmount_node) {
			vfsmount_mark = hlist_entry(vfsmount_node, struct fsnotify_mark, obj_list);
			vfsmount_group = vfsmount_mark->group;
		}

		if (inode_mark && vfsmount_mark) {
			int cmp = fsnotify_compare_groups(inode_group, vfsmount_group);
			if (cmp > 0) {
				inode_mark = nullptr;
			} else if (cmp < 0) {
				vfsmount_mark = nullptr;
			}
		}

		ret = send_to_group(to_tell, inode_mark, vfsmount_mark, mask, data, data_is, cookie,
				    file_name);
		if (ret && (mask & NOTIFY_PERM_EVENTS))
			goto out;
		ret = 0;

		if (inode_mark)
			inode_node = next_mark_node(inode_node);
		if (vfsmount_mark)
			vfsmount_node = next_mark_node(vfsmount_node);
	}
out:
	srcu_read_unlock(&fsnotify_mark_srcu, idx);
	return ret;
}

} // namespace

int fsnotify(struct inode *to_tell, u32 mask, const void *data, int data_is,
	     const unsigned char *file_name, u32 cookie)
{
	struct mount *mnt = nullptr;

	if (data_is == EVENT_DATA_PATH)
		mnt = real_mount(static_cast<const struct path *>(data)->mnt);

	if (hlist_empty(&to_tell->i_fsnotify_marks) &&
	    (!mnt || hlist_empty(&mnt->mnt_fsnotify_marks)))
		return 0;
	return fsnotify_marked(to_tell, mnt, mask, data, data_is, file_name, cookie);
}
EXPORT_SYMBOL(fsnotify);

int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask)
{
	int ret = 0;

	if (!dentry)
		dentry = path->dentry;
	if (!(READ_ONCE(dentry->d_flags) & D_PARENT_WATCHED))
		return 0;

	struct dentry *parent = dget_parent(dentry);
	struct inode *p_inode = parent->d_inode;

	if (unlikely(!inode_watches_children(p_inode))) {
		/* The last child watch went: repair the flags we came by. */
		__fsnotify_update_child_dentry_flags(p_inode);
	} else if (READ_ONCE(p_inode->i_fsnotify_mask) & mask) {
		struct name_snapshot name;

		take_dentry_name_snapshot(&name, dentry);
		mask |= NOTIFY_EVENT_ON_CHILD;
		if (path)
			ret = fsnotify(p_inode, mask, path, EVENT_DATA_PATH, name.name, 0);
		else
			ret = fsnotify(p_inode, mask, dentry->d_inode, EVENT_DATA_INODE, name.name, 0);
		release_dentry_name_snapshot(&name);
	}

	dput(parent);
	return ret;
}
EXPORT_SYMBOL(__fsnotify_parent);

void fsnotify_file_event_watched(struct file *file, u32 mask)
{
	const struct path *path = &file->f_path;
	struct inode *inode = file_inode(file);

	mask = fsnotify_mask_for(inode, mask);
	fsnotify_parent(path, nullptr, mask);
	fsnotify(inode, mask, path, EVENT_DATA_PATH, nullptr, 0);
}

int fsnotify_perm_watched(struct file *file, int mask)
{
	const struct path *path = &file->f_path;
	u32 fsnotify_mask = (mask & MAY_OPEN) ? NOTIFY_OPEN_PERM : NOTIFY_ACCESS_PERM;

	int ret = fsnotify_parent(path, nullptr, fsnotify_mask);
	if (ret)
		return ret;
	return fsnotify(file_inode(file), fsnotify_mask, path, EVENT_DATA_PATH, nullptr, 0);
}

void __fsnotify_inode_delete(struct inode *inode)
{
	/*
	 * Every evicted inode and every last link's removal comes here, nearly
	 * all of them unwatched: skip the lock when there is nothing to take
	 * down. A mark attached meanwhile is taken down at eviction, which
	 * comes here again.
	 */
	if (hlist_empty(&inode->i_fsnotify_marks))
		return;
	fsnotify_destroy_marks(&inode->i_fsnotify_marks, &inode->i_lock);
}
EXPORT_SYMBOL(__fsnotify_inode_delete);

void __fsnotify_vfsmount_delete(struct vfsmount *mnt)
{
	fsnotify_destroy_marks(&real_mount(mnt)->mnt_fsnotify_marks, &mnt->mnt_root->d_lock);
}

void fsnotify_unmount_inodes(struct super_block *sb)
{
	struct inode *inode, *iput_inode = nullptr;

	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		/* Nobody holds an unreferenced inode, so no mark pins it. */
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
		    !atomic_read(&inode->i_count)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		__iget(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(&sb->s_inode_list_lock);

		if (iput_inode)
			iput(iput_inode);

		fsnotify(inode, NOTIFY_UNMOUNT, inode, EVENT_DATA_INODE, nullptr, 0);
		__fsnotify_inode_delete(inode);

		/* Held across the unlock, it keeps our place in the list. */
		iput_inode = inode;
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);

	if (iput_inode)
		iput(iput_inode);
}
