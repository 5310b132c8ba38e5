/*
 * Unmounting: the umount system calls, the tree teardown every unmount path
 * shares, expiry of automounted mounts, the busy checks automounters use and
 * the detaching of the mounts on a dentry that goes away.
 */
#include "mount.h"
#include "pnode.h"
#include <varno/lockdep.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/namei.h>
#include <varno/dcache.h>
#include <varno/sched.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/user_namespace.h>
#include <varno/syscalls.h>
#include <varno/bug.h>

/* Whether p leaves its parent now or stays attached until the parent goes. */
static bool disconnect_mount(struct mount *mnt, enum umount_tree_flags how)
{
	if (how & UMOUNT_SYNC)
		return true;
	/* A mount without a parent has nothing to stay attached to. */
	if (!mnt_has_parent(mnt))
		return true;
	/* A parent that stays in the tree must not keep an unmounted child. */
	if (!(mnt->mnt_parent->mnt.mnt_flags & MNT_UMOUNT))
		return true;
	if (how & UMOUNT_CONNECTED)
		return false;
	/* A locked mount keeps covering what it hides while its parent is reachable. */
	if (IS_MNT_LOCKED(mnt))
		return false;
	return true;
}

/* Caller holds namespace_sem and mount_lock, both for writing. */
extern "C" void umount_tree(struct mount *mnt, enum umount_tree_flags how)
{
	LIST_HEAD(tmp_list);
	struct mount *p;

	lockdep_assert_held(&namespace_sem);
	lockdep_assert_held(&mount_lock.lock);
	if (how & UMOUNT_PROPAGATE)
		propagate_mount_unlock(mnt);

	/* Gather the tree: the list ends up in reverse walk order. */
	for (p = mnt; p; p = next_mnt(p, mnt)) {
		p->mnt.mnt_flags |= MNT_UMOUNT;
		list_move(&p->mnt_list, &tmp_list);
	}

	/* Hide the mounts from path walk's scans of the children. */
	list_for_each_entry(p, &tmp_list, mnt_list)
		list_del_init(&p->mnt_child);

	if (how & UMOUNT_PROPAGATE)
		propagate_umount(&tmp_list);

	while (!list_empty(&tmp_list)) {
		struct mnt_namespace *ns;
		bool disconnect;

		p = list_first_entry(&tmp_list, struct mount, mnt_list);
		list_del_init(&p->mnt_expire);
		list_del_init(&p->mnt_list);
		ns = p->mnt_ns;
		if (ns) {
			ns->mounts--;
			__touch_mnt_namespace(ns);
		}
		p->mnt_ns = nullptr;
		if (how & UMOUNT_SYNC)
			p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;

		disconnect = disconnect_mount(p, how);

		/*
		 * The pin's kill drops the tree's reference and the old
		 * mountpoint: at namespace_unlock when disconnected, else when
		 * the parent is released.
		 */
		pin_insert_group(&p->mnt_umount, &p->mnt_parent->mnt, disconnect ? &unmounted : nullptr);
		if (mnt_has_parent(p)) {
			this_cpu_dec(p->mnt_parent->mnt_pcp->mnt_count);
			if (!disconnect) {
				/* The parent keeps it, unreachable from any namespace. */
				list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
			} else {
				umount_mnt(p);
			}
		}
		change_mnt_propagation(p, MS_PRIVATE);
	}
}

/*
 * Moves the idle shrinkable (automounted) submounts below parent to the
 * graveyard, deepest first; answers how many it found.
 */
static int select_submounts(struct mount *parent, struct list_head *graveyard)
{
	struct mount *this_parent = parent;
	struct list_head *next;
	int found = 0;

repeat:
	next = this_parent->mnt_mounts.next;
resume:
	while (next != &this_parent->mnt_mounts) {
		struct list_head *tmp = next;
		struct mount *mnt = list_entry(tmp, struct mount, mnt_child);

		next = tmp->next;
		if (!(mnt->mnt.mnt_flags & MNT_SHRINKABLE))
			continue;
		/* Descend a level if the submount has submounts of its own. */
		if (!list_empty(&mnt->mnt_mounts)) {
			this_parent = mnt;
			goto repeat;
		}
		if (!propagate_mount_busy(mnt, 1)) {
			list_move_tail(&mnt->mnt_expire, graveyard);
			found++;
		}
	}
	/* All done at this level: ascend and resume the search. */
	if (this_parent != parent) {
		next = this_parent->mnt_child.next;
		this_parent = this_parent->mnt_parent;
		goto resume;
	}
	return found;
}

/* Caller holds namespace_sem and mount_lock, both for writing. */
static void shrink_submounts(struct mount *mnt)
{
	LIST_HEAD(graveyard);
	struct mount *m;

	lockdep_assert_held(&namespace_sem);
	lockdep_assert_held(&mount_lock.lock);
	while (select_submounts(mnt, &graveyard)) {
		while (!list_empty(&graveyard)) {
			m = list_first_entry(&graveyard, struct mount, mnt_expire);
			touch_mnt_namespace(m->mnt_ns);
			umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
		}
	}
}

extern "C" int do_umount(struct mount *mnt, int flags)
{
	struct super_block *sb = mnt->mnt.mnt_sb;
	int retval;

	retval = security_sb_umount(&mnt->mnt, flags);
	if (retval)
		return retval;

	/*
	 * An expiry request unmounts only a mount that stayed idle since the
	 * previous request marked it: any mntput in between clears the mark.
	 */
	if (flags & MNT_EXPIRE) {
		if (&mnt->mnt == current->fs->root.mnt || (flags & (MNT_FORCE | MNT_DETACH)))
			return -EINVAL;

		/* The namespace's reference and the caller's. */
		lock_mount_hash();
		if (mnt_get_count(mnt) != 2) {
			unlock_mount_hash();
			return -EBUSY;
		}
		unlock_mount_hash();

		if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST))
			return -EAGAIN;
	}

	/* Let a file system with stuck requests fail them before we look. */
	if ((flags & MNT_FORCE) && sb->s_op->umount_begin)
		sb->s_op->umount_begin(sb);

	/*
	 * The caller's root is never unmounted this way: it is remounted
	 * read-only, which is what shutting down needs of it.
	 */
	if (&mnt->mnt == current->fs->root.mnt && !(flags & MNT_DETACH)) {
		if (!ns_capable(&init_user_ns, CAP_SYS_ADMIN))
			return -EPERM;
		down_write(&sb->s_umount);
		if (!(sb->s_flags & SB_RDONLY))
			retval = do_remount_sb(sb, SB_RDONLY, nullptr, 0);
		up_write(&sb->s_umount);
		return retval;
	}

	down_write(&namespace_sem);
	lock_mount_hash();
	/*
	 * umount(2) refused a locked mount before it took namespace_sem, but
	 * pivot_root may have moved the old root's lock onto this one since.
	 */
	if (mnt->mnt.mnt_flags & MNT_LOCKED) {
		unlock_mount_hash();
		namespace_unlock();
		return -EINVAL;
	}
	event++;

	if (flags & MNT_DETACH) {
		if (!list_empty(&mnt->mnt_list))
			umount_tree(mnt, UMOUNT_PROPAGATE);
		retval = 0;
	} else {
		shrink_submounts(mnt);
		retval = -EBUSY;
		if (!propagate_mount_busy(mnt, 2)) {
			if (!list_empty(&mnt->mnt_list))
				umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
			retval = 0;
		}
	}
	unlock_mount_hash();
	namespace_unlock();
	return retval;
}

/* Every mount whose mountpoint is dentry goes: the dentry is being deleted or invalidated. */
extern "C" void __detach_mounts(struct dentry *dentry)
{
	struct mountpoint *mp;
	struct mount *mnt;

	down_write(&namespace_sem);
	lock_mount_hash();
	mp = lookup_mountpoint(dentry);
	if (IS_ERR_OR_NULL(mp))
		goto out_unlock;

	event++;
	while (!hlist_empty(&mp->m_list)) {
		mnt = hlist_entry(mp->m_list.first, struct mount, mnt_mp_list);
		if (mnt->mnt.mnt_flags & MNT_UMOUNT) {
			/* Already unmounted and kept by its parent: release it with the rest. */
			hlist_add_head(&mnt->mnt_umount.s_list, &unmounted);
			umount_mnt(mnt);
		} else {
			umount_tree(mnt, UMOUNT_CONNECTED);
		}
	}
	put_mountpoint(mp);
out_unlock:
	unlock_mount_hash();
	namespace_unlock();
}

extern "C" bool may_mount(void)
{
	return ns_capable(current_mnt_ns()->user_ns, CAP_SYS_ADMIN);
}

SYSCALL_DEFINE2(umount, char __user *, name, int, flags)
{
	struct path path;
	struct mount *mnt;
	int retval;
	int lookup_flags = 0;

	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	if (!may_mount())
		return -EPERM;
	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= LK_FOLLOW;

	retval = user_path_mountpoint_at(AT_FDCWD, name, lookup_flags, &path);
	if (retval)
		return retval;
	mnt = real_mount(path.mnt);
	retval = -EINVAL;
	if (path.dentry != path.mnt->mnt_root)
		goto dput_and_out;
	if (!our_mnt(&mnt->mnt))
		goto dput_and_out;
	if (mnt->mnt.mnt_flags & MNT_LOCKED)
		goto dput_and_out;
	retval = -EPERM;
	if ((flags & MNT_FORCE) && !capable(CAP_SYS_ADMIN))
		goto dput_and_out;

	retval = do_umount(mnt, flags);
dput_and_out:
	dput(path.dentry);
	/* Not mntput: the lookup must not clear the mark an expiry request looks for. */
	mntput_no_expire(mnt);
	return retval;
}

/* The old umount of the 32-bit table: no flags. */
SYSCALL_DEFINE1(oldumount, char __user *, name)
{
	return sys_umount(name, 0);
}

extern "C" void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list)
{
	down_write(&namespace_sem);
	list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
	namespace_unlock();
}

/*
 * Unmounts the mounts of the list that the previous call marked and that
 * stayed idle since; marks the others.
 */
extern "C" void mark_mounts_for_expiry(struct list_head *mounts)
{
	struct mount *mnt, *next;
	LIST_HEAD(graveyard);

	if (list_empty(mounts))
		return;

	down_write(&namespace_sem);
	lock_mount_hash();
	list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
		if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST) ||
		    propagate_mount_busy(mnt, 1))
			continue;
		list_move(&mnt->mnt_expire, &graveyard);
	}
	while (!list_empty(&graveyard)) {
		mnt = list_first_entry(&graveyard, struct mount, mnt_expire);
		touch_mnt_namespace(mnt->mnt_ns);
		umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
	}
	unlock_mount_hash();
	namespace_unlock();
}

/* 1 when no mount of the tree has references beyond its parent's and the tree's own. */
extern "C" int may_umount_tree(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	int actual_refs = 0;
	int minimum_refs = 0;
	struct mount *p;

	BUG_ON(!m);

	lock_mount_hash();
	for (p = mnt; p; p = next_mnt(p, mnt)) {
		actual_refs += mnt_get_count(p);
		minimum_refs += 2;
	}
	unlock_mount_hash();

	return actual_refs <= minimum_refs;
}

extern "C" int may_umount(struct vfsmount *mnt)
{
	int ret = 1;

	down_read(&namespace_sem);
	lock_mount_hash();
	if (propagate_mount_busy(real_mount(mnt), 2))
		ret = 0;
	unlock_mount_hash();
	up_read(&namespace_sem);
	return ret;
}
