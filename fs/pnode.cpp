/*
 * Mount propagation: peer groups (mounts that pass mount and unmount events
 * to each other) and masters with their slaves (which receive a master
 * group's events and send none back). Everything here runs with
 * namespace_sem held for writing; the tree itself changes under mount_lock.
 */
#include "pnode.h"
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/path.h>
#include <varno/idr.h>
#include <varno/bug.h>
#include <varno/gfp.h>
#include <varno/user_namespace.h>

static DEFINE_IDA(mnt_group_ida);
static int mnt_group_start = 1;

static inline struct mount *next_peer(struct mount *p)
{
	return list_entry(p->mnt_share.next, struct mount, mnt_share);
}

static inline struct mount *first_slave(struct mount *p)
{
	return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave);
}

static inline struct mount *last_slave(struct mount *p)
{
	return list_entry(p->mnt_slave_list.prev, struct mount, mnt_slave);
}

static inline struct mount *next_slave(struct mount *p)
{
	return list_entry(p->mnt_slave.next, struct mount, mnt_slave);
}

static inline bool peers(struct mount *m1, struct mount *m2)
{
	return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id;
}

/* ---- Peer-group ids ---- */

extern "C" int mnt_alloc_group_id(struct mount *mnt)
{
	int res;

	if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL))
		return -ENOMEM;
	res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &mnt->mnt_group_id);
	if (!res)
		mnt_group_start = mnt->mnt_group_id + 1;
	return res;
}

extern "C" void mnt_release_group_id(struct mount *mnt)
{
	int id = mnt->mnt_group_id;

	ida_remove(&mnt_group_ida, id);
	if (mnt_group_start > id)
		mnt_group_start = id;
	mnt->mnt_group_id = 0;
}

extern "C" void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
	struct mount *p;

	for (p = mnt; p != end; p = next_mnt(p, mnt)) {
		if (p->mnt_group_id && !IS_MNT_SHARED(p))
			mnt_release_group_id(p);
	}
}

extern "C" int invent_group_ids(struct mount *mnt, bool recurse)
{
	struct mount *p;

	for (p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
		if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
			int err = mnt_alloc_group_id(p);

			if (err) {
				cleanup_group_ids(mnt, p);
				return err;
			}
		}
	}
	return 0;
}

/* ---- Changing a mount's propagation ---- */

static struct mount *get_peer_under_root(struct mount *mnt, struct mnt_namespace *ns,
					 const struct path *root)
{
	struct mount *m = mnt;

	do {
		/* Is the peer in the namespace and reachable from root? */
		if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root))
			return m;
		m = next_peer(m);
	} while (m != mnt);
	return nullptr;
}

extern "C" int get_dominating_id(struct mount *mnt, const struct path *root)
{
	struct mount *m;

	for (m = mnt->mnt_master; m; m = m->mnt_master) {
		struct mount *d = get_peer_under_root(m, mnt->mnt_ns, root);

		if (d)
			return d->mnt_group_id;
	}
	return 0;
}

static void do_make_slave(struct mount *mnt)
{
	struct mount *master, *slave_mnt;

	if (list_empty(&mnt->mnt_share)) {
		if (mnt->mnt_group_id && IS_MNT_SHARED(mnt))
			mnt_release_group_id(mnt);
		mnt->mnt_group_id = 0;
		master = mnt->mnt_master;
		if (!master) {
			/* Nobody to hand the slaves to: they go free. */
			while (!list_empty(&mnt->mnt_slave_list)) {
				slave_mnt = list_first_entry(&mnt->mnt_slave_list, struct mount, mnt_slave);
				list_del_init(&slave_mnt->mnt_slave);
				slave_mnt->mnt_master = nullptr;
			}
			CLEAR_MNT_SHARED(mnt);
			return;
		}
	} else {
		struct mount *m;

		/* Prefer a peer showing the same dentry; else any peer will do. */
		for (m = master = next_peer(mnt); m != mnt; m = next_peer(m)) {
			if (m->mnt.mnt_root == mnt->mnt.mnt_root) {
				master = m;
				break;
			}
		}
		list_del_init(&mnt->mnt_share);
		mnt->mnt_group_id = 0;
	}
	list_for_each_entry(slave_mnt, &mnt->mnt_slave_list, mnt_slave)
		slave_mnt->mnt_master = master;
	list_move(&mnt->mnt_slave, &master->mnt_slave_list);
	list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	CLEAR_MNT_SHARED(mnt);
	mnt->mnt_master = master;
}

extern "C" void change_mnt_propagation(struct mount *mnt, int type)
{
	if (type == MS_SHARED) {
		set_mnt_shared(mnt);
		return;
	}
	do_make_slave(mnt);
	if (type != MS_SLAVE) {
		list_del_init(&mnt->mnt_slave);
		mnt->mnt_master = nullptr;
		if (type == MS_UNBINDABLE)
			mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
		else
			mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
	}
}

/* ---- Walking the propagation tree ---- */

/*
 * The mount after m in the propagation tree of origin: slaves first, then
 * the next slave of the same master, then back up to the master's peers.
 */
static struct mount *propagation_next(struct mount *m, struct mount *origin)
{
	if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
		return first_slave(m);

	for (;;) {
		struct mount *master = m->mnt_master;

		if (master == origin->mnt_master) {
			struct mount *next = next_peer(m);

			return next == origin ? nullptr : next;
		}
		if (m->mnt_slave.next != &master->mnt_slave_list)
			return next_slave(m);
		/* Back at the master: continue with its siblings. */
		m = master;
	}
}

/* Advances m so that propagation_next does not descend into its slaves. */
static struct mount *skip_propagation_subtree(struct mount *m, struct mount *)
{
	if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
		m = last_slave(m);
	return m;
}

/* The first mount of the next slave group below origin's group, or NULL. */
static struct mount *next_group(struct mount *m, struct mount *origin)
{
	for (;;) {
		for (;;) {
			struct mount *next;

			if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
				return first_slave(m);
			next = next_peer(m);
			if (m->mnt_group_id == origin->mnt_group_id) {
				if (next == origin)
					return nullptr;
			} else if (m->mnt_slave.next != &next->mnt_slave) {
				break;
			}
			m = next;
		}
		/* m is the last peer of its group. */
		for (;;) {
			struct mount *master = m->mnt_master;

			if (m->mnt_slave.next != &master->mnt_slave_list)
				return next_slave(m);
			m = next_peer(master);
			if (master->mnt_group_id == origin->mnt_group_id)
				break;
			if (master->mnt_slave.next == &m->mnt_slave)
				break;
			m = master;
		}
		if (m == origin)
			return nullptr;
	}
}

/* ---- Propagating a new mount ---- */

/* State of the one propagate_mnt that namespace_sem lets run at a time. */
static struct mount *last_dest, *first_source, *last_source, *dest_master;
static struct mountpoint *mp;
static struct hlist_head *list;
static struct user_namespace *user_ns;

static int propagate_one(struct mount *m)
{
	struct mount *child;
	int type;

	/* Copies made by this propagation receive nothing. */
	if (IS_MNT_NEW(m))
		return 0;
	/* A peer that does not show the mountpoint gets no copy. */
	if (!is_subdir(mp->m_dentry, m->mnt.mnt_root))
		return 0;
	if (peers(m, last_dest)) {
		type = CL_MAKE_SHARED;
	} else {
		struct mount *n, *p;
		bool done;

		/* Find the master group m receives through. */
		for (n = m;; n = p) {
			p = n->mnt_master;
			if (p == dest_master || IS_MNT_MARKED(p))
				break;
		}
		/* Copy from the copy made for that group. */
		do {
			struct mount *parent = last_source->mnt_parent;

			if (last_source == first_source)
				break;
			done = parent->mnt_master == p;
			if (done && peers(n, parent))
				break;
			last_source = last_source->mnt_master;
		} while (!done);

		type = CL_SLAVE;
		/* The first of a peer group among the slaves? */
		if (IS_MNT_SHARED(m))
			type |= CL_MAKE_SHARED;
	}

	/* Crossing into another user namespace locks what the copy shows. */
	if (m->mnt_ns->user_ns != user_ns)
		type |= CL_UNPRIVILEGED;
	child = copy_tree(last_source, last_source->mnt.mnt_root, type);
	if (IS_ERR(child))
		return PTR_ERR(child);
	child->mnt.mnt_flags &= ~MNT_LOCKED;
	/*
	 * The record's count and list are shared with every mount on that
	 * dentry: the last mntput of a detached parent drops its children
	 * there under mount_lock alone, without namespace_sem.
	 */
	read_seqlock_excl(&mount_lock);
	mnt_set_mountpoint(m, mp, child);
	if (m->mnt_master != dest_master)
		SET_MNT_MARK(m->mnt_master);
	read_sequnlock_excl(&mount_lock);
	last_dest = m;
	last_source = child;
	hlist_add_head(&child->mnt_hash, list);
	return count_mounts(m->mnt_ns, child);
}

extern "C" int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp,
			     struct mount *source_mnt, struct hlist_head *tree_list)
{
	struct mount *m, *n;
	int ret = 0;

	last_dest = dest_mnt;
	first_source = source_mnt;
	last_source = source_mnt;
	mp = dest_mp;
	list = tree_list;
	dest_master = dest_mnt->mnt_master;
	user_ns = current_mnt_ns()->user_ns;

	/* Every peer of the destination but itself. */
	for (n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
		ret = propagate_one(n);
		if (ret)
			goto out;
	}

	/* Every slave group, each member in ring order. */
	for (m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
		n = m;
		do {
			ret = propagate_one(n);
			if (ret)
				goto out;
			n = next_peer(n);
		} while (n != m);
	}
out:
	read_seqlock_excl(&mount_lock);
	hlist_for_each_entry(n, tree_list, mnt_hash) {
		m = n->mnt_parent;
		if (m->mnt_master != dest_mnt->mnt_master)
			CLEAR_MNT_MARK(m->mnt_master);
	}
	read_sequnlock_excl(&mount_lock);
	return ret;
}

/* ---- Busy checks and unlocking ---- */

/* The one mount covering mnt's root completely, if that is its only child. */
static struct mount *find_topper(struct mount *mnt)
{
	struct mount *child;

	if (!list_is_singular(&mnt->mnt_mounts))
		return nullptr;
	child = list_first_entry(&mnt->mnt_mounts, struct mount, mnt_child);
	if (child->mnt_mountpoint != mnt->mnt.mnt_root)
		return nullptr;
	return child;
}

extern "C" int propagate_mount_busy(struct mount *mnt, int refcnt)
{
	struct mount *m, *child;
	struct mount *parent = mnt->mnt_parent;

	if (mnt == parent)
		return mnt_get_count(mnt) > refcnt;

	if (!list_empty(&mnt->mnt_mounts) || mnt_get_count(mnt) > refcnt)
		return 1;

	for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		int count = 1;

		child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
		if (!child)
			continue;
		/* A mount covering the copy's root goes with it: its reference is allowed. */
		if (find_topper(child))
			count += 1;
		else if (!list_empty(&child->mnt_mounts))
			continue;
		if (mnt_get_count(child) > count)
			return 1;
	}
	return 0;
}

extern "C" void propagate_mount_unlock(struct mount *mnt)
{
	struct mount *parent = mnt->mnt_parent;
	struct mount *m, *child;

	if (parent == mnt)
		return;
	for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
		if (child)
			child->mnt.mnt_flags &= ~MNT_LOCKED;
	}
}

/* ---- Propagating an unmount ---- */

static void umount_one(struct mount *mnt, struct list_head *to_umount)
{
	CLEAR_MNT_MARK(mnt);
	mnt->mnt.mnt_flags |= MNT_UMOUNT;
	list_del_init(&mnt->mnt_child);
	list_del_init(&mnt->mnt_umounting);
	list_move_tail(&mnt->mnt_list, to_umount);
}

/* Whether examining mnt settled it (unmounted or kept locked), so its parent may be next. */
static bool __propagate_umount(struct mount *mnt, struct list_head *to_umount,
			       struct list_head *to_restore)
{
	struct mount *child;

	if (mnt->mnt.mnt_flags & (MNT_UMOUNT | MNT_MARKED))
		return false;

	/* Only a mount on its root, or children already going, may remain. */
	list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
		if (child->mnt_mountpoint == mnt->mnt.mnt_root)
			continue;
		if (!list_empty(&child->mnt_umounting) && IS_MNT_MARKED(child))
			continue;
		/* A child that stays mounted keeps this one mounted too. */
		list_move_tail(&mnt->mnt_umounting, to_restore);
		return false;
	}

	SET_MNT_MARK(mnt);
	if (!IS_MNT_LOCKED(mnt))
		umount_one(mnt, to_umount);
	else
		list_move_tail(&mnt->mnt_umounting, to_restore);
	return true;
}

static void umount_list(struct list_head *to_umount, struct list_head *to_restore)
{
	struct mount *mnt, *child, *tmp;

	list_for_each_entry(mnt, to_umount, mnt_list) {
		list_for_each_entry_safe(child, tmp, &mnt->mnt_mounts, mnt_child) {
			/* A topper takes the unmounted mount's place. */
			if (child->mnt_mountpoint == mnt->mnt.mnt_root)
				list_move_tail(&child->mnt_umounting, to_restore);
			else
				umount_one(child, to_umount);
		}
	}
}

static void restore_mounts(struct list_head *to_restore)
{
	while (!list_empty(to_restore)) {
		struct mount *mnt, *parent;
		struct mountpoint *where;

		mnt = list_first_entry(to_restore, struct mount, mnt_umounting);
		CLEAR_MNT_MARK(mnt);
		list_del_init(&mnt->mnt_umounting);

		/* Move it onto the nearest ancestor that stays. */
		where = mnt->mnt_mp;
		parent = mnt->mnt_parent;
		while (parent->mnt.mnt_flags & MNT_UMOUNT) {
			where = parent->mnt_mp;
			parent = parent->mnt_parent;
		}
		if (parent != mnt->mnt_parent)
			mnt_change_mountpoint(parent, where, mnt);
	}
}

static void cleanup_umount_visitations(struct list_head *visited)
{
	while (!list_empty(visited)) {
		struct mount *mnt = list_first_entry(visited, struct mount, mnt_umounting);

		list_del_init(&mnt->mnt_umounting);
	}
}

extern "C" int propagate_umount(struct list_head *umount_list_head)
{
	struct mount *mnt;
	LIST_HEAD(to_restore);
	LIST_HEAD(to_umount);
	LIST_HEAD(visited);

	list_for_each_entry_reverse(mnt, umount_list_head, mnt_list) {
		struct mount *parent = mnt->mnt_parent;
		struct mount *m;

		/* Its whole propagation tree at this mountpoint was seen already. */
		if (!list_empty(&mnt->mnt_umounting))
			continue;

		list_add_tail(&mnt->mnt_umounting, &visited);
		for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
			struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);

			if (!child)
				continue;
			if (!list_empty(&child->mnt_umounting)) {
				m = skip_propagation_subtree(m, parent);
				continue;
			} else if (child->mnt.mnt_flags & MNT_UMOUNT) {
				/* Part of this unmount already: just remember it. */
				list_add_tail(&child->mnt_umounting, &visited);
				continue;
			}

			/* Examine the copy, then its parents while that settles them. */
			while (__propagate_umount(child, &to_umount, &to_restore)) {
				child = child->mnt_parent;
				if (list_empty(&child->mnt_umounting))
					break;
			}
		}
	}

	umount_list(&to_umount, &to_restore);
	restore_mounts(&to_restore);
	cleanup_umount_visitations(&visited);
	list_splice_tail(&to_umount, umount_list_head);
	return 0;
}
