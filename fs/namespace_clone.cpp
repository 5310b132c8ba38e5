/*
 * Cloning mounts and whole mount trees: bind mounts, namespace copies,
 * propagation and private kernel clones all show an existing super block
 * through a new mount, with the same shape below it.
 */
#include "mount.h"
#include "pnode.h"
#include <varno/fs.h>
#include <varno/dcache.h>

// Duplicates mounts over a super block that is already active, one at a time or as a whole tree.
// clone_mnt makes a detached copy with its own references, and copy_tree calls it for each mount
// it keeps, hanging every copy below the copy of its parent. collect_mounts builds on that to give
// kernel code a private tree, which iterate_mounts visits and drop_collected_mounts tears down.
// Failures come back as ERR_PTR values, never as null.
extern "C" struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag)
{
	struct super_block *sb = old->mnt.mnt_sb;
	struct mount *mnt;
	int err;

	mnt = alloc_vfsmnt(old->mnt_devname);
	if (!mnt)
		return (struct mount *)ERR_PTR(-ENOMEM);

	if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
		mnt->mnt_group_id = 0;
	else
		mnt->mnt_group_id = old->mnt_group_id;

	if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
		err = mnt_alloc_group_id(mnt);
		if (err)
			goto out_free;
	}

	mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED);
	/* A less privileged owner may not lift what the source imposes. */
	if (flag & CL_UNPRIVILEGED) {
		mnt->mnt.mnt_flags |= MNT_LOCK_ATIME;
		if (mnt->mnt.mnt_flags & MNT_READONLY)
			mnt->mnt.mnt_flags |= MNT_LOCK_READONLY;
		if (mnt->mnt.mnt_flags & MNT_NODEV)
			mnt->mnt.mnt_flags |= MNT_LOCK_NODEV;
		if (mnt->mnt.mnt_flags & MNT_NOSUID)
			mnt->mnt.mnt_flags |= MNT_LOCK_NOSUID;
		if (mnt->mnt.mnt_flags & MNT_NOEXEC)
			mnt->mnt.mnt_flags |= MNT_LOCK_NOEXEC;
	}
	/* Don't allow unprivileged users to reveal what is under a mount. */
	if ((flag & CL_UNPRIVILEGED) && (!(flag & CL_EXPIRE) || list_empty(&old->mnt_expire)))
		mnt->mnt.mnt_flags |= MNT_LOCKED;

	// These two references belong to the clone: cleanup_mnt drops them with deactivate_super and
	// dput when the mount dies.
	atomic_inc(&sb->s_active);
	mnt->mnt.mnt_sb = sb;
	mnt->mnt.mnt_root = dget(root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	// Being its own parent marks the clone as attached nowhere until it is grafted.
	mnt->mnt_parent = mnt;
	lock_mount_hash();
	list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
	unlock_mount_hash();

	if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
		list_add(&mnt->mnt_slave, &old->mnt_slave_list);
		mnt->mnt_master = old;
		mnt->mnt.mnt_flags &= ~MNT_SHARED;
	} else if (!(flag & CL_PRIVATE)) {
		if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
			list_add(&mnt->mnt_share, &old->mnt_share);
		if (IS_MNT_SLAVE(old))
			list_add(&mnt->mnt_slave, &old->mnt_slave);
		mnt->mnt_master = old->mnt_master;
	}
	// Must follow the slave branch, which clears MNT_SHARED: CL_SLAVE with CL_MAKE_SHARED yields a
	// slave of old that is also shared in a new group.
	if (flag & CL_MAKE_SHARED)
		set_mnt_shared(mnt);

	/* A clone of an automounted mount expires with it. */
	if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire))
		list_add(&mnt->mnt_expire, &old->mnt_expire);

	return mnt;

// Reached before the super block and root are pinned, so only the id and the object need undoing;
// free_vfsmnt does not release the id.
out_free:
	mnt_free_id(mnt);
	free_vfsmnt(mnt);
	return (struct mount *)ERR_PTR(err);
}

/* The last mount of p's subtree in pre-order: where a walk that skips it resumes. */
static struct mount *skip_mnt_tree(struct mount *p)
{
	while (!list_empty(&p->mnt_mounts))
		p = list_entry(p->mnt_mounts.prev, struct mount, mnt_child);
	return p;
}

extern "C" struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag)
{
	struct mount *res, *p, *q, *r, *parent;

	if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(mnt))
		return (struct mount *)ERR_PTR(-EINVAL);
	if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry))
		return (struct mount *)ERR_PTR(-EINVAL);

	res = q = clone_mnt(mnt, dentry, flag);
	if (IS_ERR(q))
		return q;
	q->mnt_mountpoint = mnt->mnt_mountpoint;

	// p walks the source while q stays on p's copy. If mnt has children A and C, and A has child
	// B, then after B the cursors climb from B to mnt and from B's copy to res, so C's copy lands
	// under res.
	p = mnt;
	list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
		struct mount *s;

		if (!is_subdir(r->mnt_mountpoint, dentry))
			continue;

		for (s = r; s; s = next_mnt(s, r)) {
			if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) {
				s = skip_mnt_tree(s);
				continue;
			}
			if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->mnt.mnt_root)) {
				s = skip_mnt_tree(s);
				continue;
			}
			/* Climb both cursors to the level of s's parent. */
			while (p != s->mnt_parent) {
				p = p->mnt_parent;
				q = q->mnt_parent;
			}
			p = s;
			parent = q;
			q = clone_mnt(p, p->mnt.mnt_root, flag);
			if (IS_ERR(q))
				goto out;
			lock_mount_hash();
			// res is the list head, so the list holds every copy but the root.
			list_add_tail(&q->mnt_list, &res->mnt_list);
			attach_mnt(q, parent, p->mnt_mp);
			unlock_mount_hash();
		}
	}
	return res;
out:
	// q carries the error, while res still owns the copies made so far.
	lock_mount_hash();
	umount_tree(res, UMOUNT_SYNC);
	unlock_mount_hash();
	return q;
}

extern "C" struct vfsmount *collect_mounts(const struct path *path)
{
	struct mount *tree;

	down_write(&namespace_sem);
	// Tested under namespace_sem, so the mount cannot leave the namespace before it is copied.
	if (!our_mnt(path->mnt))
		tree = (struct mount *)ERR_PTR(-EINVAL);
	else
		tree = copy_tree(real_mount(path->mnt), path->dentry, CL_COPY_ALL | CL_PRIVATE);
	namespace_unlock();
	if (IS_ERR(tree))
		return (struct vfsmount *)ERR_PTR(PTR_ERR(tree));
	return &tree->mnt;
}

extern "C" void drop_collected_mounts(struct vfsmount *mnt)
{
	down_write(&namespace_sem);
	lock_mount_hash();
	umount_tree(real_mount(mnt), UMOUNT_SYNC);
	unlock_mount_hash();
	namespace_unlock();
}

extern "C" int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root)
{
	struct mount *mnt;
	int res = f(root, arg);

	if (res)
		return res;
	// The root is the list head and was passed to f above; the first nonzero result ends the walk.
	list_for_each_entry(mnt, &real_mount(root)->mnt_list, mnt_list) {
		res = f(&mnt->mnt, arg);
		if (res)
			return res;
	}
	return 0;
}
