/*
 * Mountpoints and splicing the mount tree: the record of a dentry that has
 * mounts on it, the primitives that put mounts into and take them out of the
 * hash, their parent's children and their namespace's list, the lock taken
 * around a mount on a directory, and the limit on the mounts of a namespace.
 *
 * The splicing primitives run under mount_lock held for writing; callers
 * also hold namespace_sem for writing. What unmounts disconnect is released
 * only in namespace_unlock, after namespace_sem is dropped and an RCU grace
 * period has passed.
 */
#include "mount.h"
#include "pnode.h"
#include <varno/lockdep.h>
#include <varno/fs.h>
#include <varno/namei.h>
#include <varno/dcache.h>
#include <varno/slab.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/wait.h>
#include <varno/bug.h>

/* Caller holds mount_lock. */
extern "C" struct mountpoint *lookup_mountpoint(struct dentry *dentry)
{
	struct hlist_head *chain = mp_hash(dentry);
	struct mountpoint *mp;

	lockdep_assert_held(&mount_lock.lock);
	hlist_for_each_entry(mp, chain, m_hash) {
		if (mp->m_dentry == dentry) {
			/* might be worth a WARN_ON() */
			if (d_unlinked(dentry))
				return (struct mountpoint *)ERR_PTR(-ENOENT);
			mp->m_count++;
			return mp;
		}
	}
	return nullptr;
}

extern "C" struct mountpoint *get_mountpoint(struct dentry *dentry)
{
	struct mountpoint *mp, *new_mp = nullptr;
	int ret;

	if (d_mountpoint(dentry)) {
mountpoint:
		read_seqlock_excl(&mount_lock);
		mp = lookup_mountpoint(dentry);
		read_sequnlock_excl(&mount_lock);
		if (mp)
			goto done;
	}

	if (!new_mp)
		new_mp = (struct mountpoint *)kmalloc(sizeof(struct mountpoint), GFP_KERNEL);
	if (!new_mp)
		return (struct mountpoint *)ERR_PTR(-ENOMEM);

	/* Exactly one task sets the mounted flag and inserts the record. */
	ret = d_set_mounted(dentry);
	if (ret == -EBUSY)
		goto mountpoint;
	mp = (struct mountpoint *)ERR_PTR(ret);
	if (ret)
		goto done;

	read_seqlock_excl(&mount_lock);
	new_mp->m_dentry = dentry;
	new_mp->m_count = 1;
	INIT_HLIST_HEAD(&new_mp->m_list);
	hlist_add_head(&new_mp->m_hash, mp_hash(dentry));
	read_sequnlock_excl(&mount_lock);

	mp = new_mp;
	new_mp = nullptr;
done:
	kfree(new_mp);
	return mp;
}

/* Caller holds mount_lock. */
extern "C" void put_mountpoint(struct mountpoint *mp)
{
	lockdep_assert_held(&mount_lock.lock);
	if (!--mp->m_count) {
		struct dentry *dentry = mp->m_dentry;

		BUG_ON(!hlist_empty(&mp->m_list));
		spin_lock(&dentry->d_lock);
		dentry->d_flags &= ~D_MOUNTED;
		spin_unlock(&dentry->d_lock);
		hlist_del(&mp->m_hash);
		kfree(mp);
	}
}

extern "C" void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt)
{
	mp->m_count++;
	/* The child keeps its parent: a reference, as mntget takes it. */
	mntget(&mnt->mnt);
	child_mnt->mnt_mountpoint = dget(mp->m_dentry);
	child_mnt->mnt_parent = mnt;
	child_mnt->mnt_mp = mp;
	hlist_add_head(&child_mnt->mnt_mp_list, &mp->m_list);
}

extern "C" void __attach_mnt(struct mount *mnt, struct mount *parent)
{
	hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
	list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

extern "C" void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp)
{
	mnt_set_mountpoint(parent, mp, mnt);
	__attach_mnt(mnt, parent);
}

/*
 * The references on the parent and on the mountpoint dentry stay with the
 * caller: detach_mnt hands them out as a path, umount_mnt keeps the dentry
 * in mnt_ex_mountpoint for the umount pin to drop.
 */
extern "C" void unhash_mnt(struct mount *mnt)
{
	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	list_del_init(&mnt->mnt_child);
	hlist_del_init_rcu(&mnt->mnt_hash);
	hlist_del_init(&mnt->mnt_mp_list);
	put_mountpoint(mnt->mnt_mp);
	mnt->mnt_mp = nullptr;
}

extern "C" void detach_mnt(struct mount *mnt, struct path *old_path)
{
	old_path->dentry = mnt->mnt_mountpoint;
	old_path->mnt = &mnt->mnt_parent->mnt;
	unhash_mnt(mnt);
}

extern "C" void umount_mnt(struct mount *mnt)
{
	mnt->mnt_ex_mountpoint = mnt->mnt_mountpoint;
	unhash_mnt(mnt);
}

extern "C" void mnt_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt)
{
	struct mountpoint *old_mp = mnt->mnt_mp;
	struct dentry *old_mountpoint = mnt->mnt_mountpoint;
	struct mount *old_parent = mnt->mnt_parent;

	list_del_init(&mnt->mnt_child);
	hlist_del_init(&mnt->mnt_mp_list);
	hlist_del_init_rcu(&mnt->mnt_hash);

	attach_mnt(mnt, parent, mp);

	put_mountpoint(old_mp);

	/*
	 * The old mountpoint is still covered by a mount of its own (that is
	 * why this one moves), so this cannot be its last reference; dput
	 * would sleep under mount_lock.
	 */
	spin_lock(&old_mountpoint->d_lock);
	old_mountpoint->d_lockref.count--;
	spin_unlock(&old_mountpoint->d_lock);

	this_cpu_dec(old_parent->mnt_pcp->mnt_count);
}

extern "C" void touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns) {
		ns->event = ++event;
		wake_up_interruptible(&ns->poll);
	}
}

extern "C" void __touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns && ns->event != event) {
		ns->event = event;
		wake_up_interruptible(&ns->poll);
	}
}

extern "C" void commit_tree(struct mount *mnt)
{
	struct mount *parent = mnt->mnt_parent;
	struct mount *m;
	LIST_HEAD(head);
	struct mnt_namespace *n = parent->mnt_ns;

	BUG_ON(parent == mnt);

	list_add_tail(&head, &mnt->mnt_list);
	list_for_each_entry(m, &head, mnt_list)
		m->mnt_ns = n;
	list_splice(&head, n->list.prev);

	n->mounts += n->pending_mounts;
	n->pending_mounts = 0;

	__attach_mnt(mnt, parent);
	touch_mnt_namespace(n);
}

extern "C" struct mount *next_mnt(struct mount *p, struct mount *root)
{
	struct list_head *next = p->mnt_mounts.next;

	if (next == &p->mnt_mounts) {
		for (;;) {
			if (p == root)
				return nullptr;
			next = p->mnt_child.next;
			if (next != &p->mnt_parent->mnt_mounts)
				break;
			p = p->mnt_parent;
		}
	}
	return list_entry(next, struct mount, mnt_child);
}

extern "C" void namespace_unlock(void)
{
	struct hlist_head head;

	head.first = unmounted.first;
	if (head.first)
		head.first->pprev = &head.first;
	unmounted.first = nullptr;
	up_write(&namespace_sem);

	if (likely(hlist_empty(&head)))
		return;

	/* Lockless walkers may still be passing the mounts we disconnected. */
	synchronize_rcu();
	group_pin_kill(&head);
}

static inline void namespace_lock(void)
{
	down_write(&namespace_sem);
}

/*
 * A new mount always goes on top of the topmost one already on the place:
 * path is moved up the stack until nothing is mounted on it.
 */
extern "C" struct mountpoint *lock_mount(struct path *path)
{
	struct vfsmount *mnt;
	struct dentry *dentry = path->dentry;

retry:
	inode_lock(dentry->d_inode);
	if (unlikely(dentry->d_flags & D_NO_MOUNT)) {
		inode_unlock(dentry->d_inode);
		return (struct mountpoint *)ERR_PTR(-ENOENT);
	}
	namespace_lock();
	mnt = lookup_mnt(path);
	if (likely(!mnt)) {
		struct mountpoint *mp = get_mountpoint(dentry);

		if (IS_ERR(mp)) {
			namespace_unlock();
			inode_unlock(dentry->d_inode);
			return mp;
		}
		return mp;
	}
	namespace_unlock();
	inode_unlock(path->dentry->d_inode);
	path_put(path);
	path->mnt = mnt;
	dentry = path->dentry = dget(mnt->mnt_root);
	goto retry;
}

extern "C" void unlock_mount(struct mountpoint *where)
{
	struct dentry *dentry = where->m_dentry;

	read_seqlock_excl(&mount_lock);
	put_mountpoint(where);
	read_sequnlock_excl(&mount_lock);

	namespace_unlock();
	inode_unlock(dentry->d_inode);
}

/* Reserves the mounts of the tree at mnt (none for NULL) in ns, or -ENOSPC. */
extern "C" int count_mounts(struct mnt_namespace *ns, struct mount *mnt)
{
	unsigned int max = READ_ONCE(sysctl_mount_max);
	unsigned int mounts = 0, old, pending, sum;
	struct mount *p;

	for (p = mnt; p; p = next_mnt(p, mnt))
		mounts++;

	old = ns->mounts;
	pending = ns->pending_mounts;
	sum = old + pending;
	if ((old > sum) || (pending > sum) || (max < sum) || (mounts > (max - sum)))
		return -ENOSPC;

	ns->pending_mounts = pending + mounts;
	return 0;
}
