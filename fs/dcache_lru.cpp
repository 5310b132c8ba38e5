/*
 * Dentry lifetime: dropping references, retaining unused dentries on their
 * super block's LRU, killing and freeing them, unlinking names, invalidating
 * and shrinking subtrees, and the walk over a subtree those use.
 *
 * Counts change only under d_lock. Locks taken against the order (the
 * inode's i_lock or the parent's d_lock while a child's d_lock is held, a
 * dentry's d_lock under an LRU list lock) are only tried; a failed try backs
 * off.
 */
#include <varno/sysctl.h>
#include <varno/export.h>
#include "dcache_priv.h"
#include "internal.h"
#include "mount.h"
#include <varno/bug.h>
#include <varno/fsnotify.h>
#include <varno/hrtimer.h>
#include <varno/kernel.h>
#include <varno/list_lru.h>
#include <varno/lockdep.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/shrinker.h>
#include <varno/slab.h>

struct dentry_stat_t dentry_stat = { 0, 0, 45, 0, { 0, 0 } };

long get_nr_dentry(void)
{
	return sum_percpu_count(&nr_dentry);
}

long get_nr_dentry_unused(void)
{
	return sum_percpu_count(&nr_dentry_unused);
}

int proc_nr_dentry(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	dentry_stat.nr_dentry = get_nr_dentry();
	dentry_stat.nr_unused = get_nr_dentry_unused();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

/*
 * Freeing.
 */

extern "C" void dentry_cache_free_object(struct dentry *dentry);

static void __d_free(struct callback_head *head)
{
	dentry_cache_free_object(container_of(head, struct dentry, d_u.d_rcu));
}

static void __d_free_external(struct callback_head *head)
{
	struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);

	kfree(external_name(dentry));
	dentry_cache_free_object(dentry);
}

extern "C" void dentry_free(struct dentry *dentry)
{
	WARN_ON(!hlist_unhashed(&dentry->d_u.d_alias));
	if (dname_external(dentry)) {
		struct external_name *p = external_name(dentry);

		if (atomic_dec_and_test(&p->u.count)) {
			call_rcu(&dentry->d_u.d_rcu, __d_free_external);
			return;
		}
	}
	/* Never seen by lock-free readers: no grace period needed. */
	if (!(dentry->d_flags & D_RCU_VISIBLE))
		__d_free(&dentry->d_u.d_rcu);
	else
		call_rcu(&dentry->d_u.d_rcu, __d_free);
}

/*
 * LRU and shrink-list membership; d_lock held.
 */

#define D_LRU_FLAGS (D_ON_LRU | D_ON_SHRINK_LIST)

static void d_lru_add(struct dentry *dentry)
{
	lockdep_assert_held(&dentry->d_lock);
	WARN_ON_ONCE(dentry->d_flags & D_LRU_FLAGS);
	dentry->d_flags |= D_ON_LRU;
	this_cpu_inc(nr_dentry_unused);
	WARN_ON_ONCE(!list_lru_add(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

extern "C" void d_lru_del(struct dentry *dentry)
{
	lockdep_assert_held(&dentry->d_lock);
	WARN_ON_ONCE((dentry->d_flags & D_LRU_FLAGS) != D_ON_LRU);
	dentry->d_flags &= ~D_ON_LRU;
	this_cpu_dec(nr_dentry_unused);
	WARN_ON_ONCE(!list_lru_del(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

static void d_shrink_del(struct dentry *dentry)
{
	lockdep_assert_held(&dentry->d_lock);
	WARN_ON_ONCE((dentry->d_flags & D_LRU_FLAGS) != D_LRU_FLAGS);
	list_del_init(&dentry->d_lru);
	dentry->d_flags &= ~D_LRU_FLAGS;
	this_cpu_dec(nr_dentry_unused);
}

extern "C" void d_shrink_add(struct dentry *dentry, struct list_head *list)
{
	lockdep_assert_held(&dentry->d_lock);
	WARN_ON_ONCE(dentry->d_flags & D_LRU_FLAGS);
	list_add(&dentry->d_lru, list);
	dentry->d_flags |= D_LRU_FLAGS;
	this_cpu_inc(nr_dentry_unused);
}

/* From the LRU walk: off the list, no longer counted as unused. */
static void d_lru_isolate(struct list_lru_one *lru, struct dentry *dentry)
{
	lockdep_assert_held(&dentry->d_lock);
	WARN_ON_ONCE((dentry->d_flags & D_LRU_FLAGS) != D_ON_LRU);
	dentry->d_flags &= ~D_ON_LRU;
	this_cpu_dec(nr_dentry_unused);
	list_lru_isolate(lru, &dentry->d_lru);
}

/* From the LRU walk onto a private shrink list; still counted as unused. */
static void d_lru_shrink_move(struct list_lru_one *lru, struct dentry *dentry,
			      struct list_head *list)
{
	lockdep_assert_held(&dentry->d_lock);
	WARN_ON_ONCE((dentry->d_flags & D_LRU_FLAGS) != D_ON_LRU);
	dentry->d_flags |= D_ON_SHRINK_LIST;
	list_lru_isolate_move(lru, &dentry->d_lru, list);
}

/*
 * Killing.
 */

extern "C" void __d_clear_type_and_inode(struct dentry *dentry)
{
	unsigned flags = READ_ONCE(dentry->d_flags);

	flags &= ~(D_TYPE_MASK | D_FALLTHRU);
	WRITE_ONCE(dentry->d_flags, flags);
	WRITE_ONCE(dentry->d_inode, nullptr);
}

/* d_lock and the inode's i_lock held; releases both. */
static void dentry_unlink_inode(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	bool hashed = !d_unhashed(dentry);

	lockdep_assert_held(&dentry->d_lock);
	lockdep_assert_held(&inode->i_lock);
	if (hashed)
		d_seq_write_begin(dentry);
	__d_clear_type_and_inode(dentry);
	hlist_del_init(&dentry->d_u.d_alias);
	if (hashed)
		d_seq_write_end(dentry);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&inode->i_lock);
	if (!inode->i_nlink)
		fsnotify_inoderemove(inode);
	if (dentry->d_op && dentry->d_op->d_iput)
		dentry->d_op->d_iput(dentry, inode);
	else
		iput(inode);
}

/* Off the parent's children; a walk resuming from here lands on a real sibling. */
static void dentry_unlist(struct dentry *dentry, struct dentry *parent)
{
	dentry->d_flags |= D_KILLED;
	if (list_empty(&dentry->d_child))
		return;
	__list_del_entry(&dentry->d_child);
	while (dentry->d_child.next != &parent->d_subdirs) {
		struct dentry *next = list_entry(dentry->d_child.next, struct dentry, d_child);

		if (!(next->d_flags & D_CURSOR))
			break;
		dentry->d_child.next = next->d_child.next;
	}
}

/* d_lock, the parent's d_lock (unless a root) and the inode's i_lock (if any) held; releases them. */
extern "C" void __dentry_kill(struct dentry *dentry)
{
	struct dentry *parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;

	lockdep_assert_held(&dentry->d_lock);
	if (parent)
		lockdep_assert_held(&parent->d_lock);
	if (dentry->d_inode)
		lockdep_assert_held(&dentry->d_inode->i_lock);
	lockref_mark_dead(&dentry->d_lockref);
	if (dentry->d_flags & D_HAS_PRUNE_OP)
		dentry->d_op->d_prune(dentry);
	if ((dentry->d_flags & D_LRU_FLAGS) == D_ON_LRU)
		d_lru_del(dentry);
	__d_drop(dentry);
	dentry_unlist(dentry, parent);
	if (parent)
		spin_unlock(&parent->d_lock);
	if (dentry->d_inode)
		dentry_unlink_inode(dentry);
	else
		spin_unlock(&dentry->d_lock);
	this_cpu_dec(nr_dentry);
	if (dentry->d_op && dentry->d_op->d_release)
		dentry->d_op->d_release(dentry);

	SpinLock guard(dentry->d_lock);
	if (dentry->d_flags & D_ON_SHRINK_LIST) {
		/* The shrink list that holds it frees it. */
		dentry->d_flags |= D_MAY_FREE;
		return;
	}
	guard.unlock();
	dentry_free(dentry);
}

/*
 * d_lock held, count 1. Kills the dentry and returns its parent, whose
 * reference the caller now drops; or, when a lock could not be tried, backs
 * off and returns the dentry itself to start over.
 */
static struct dentry *dentry_kill(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	struct dentry *parent = nullptr;

	lockdep_assert_held(&dentry->d_lock);
	if (inode && !spin_trylock(&inode->i_lock))
		goto failed;
	if (!IS_ROOT(dentry)) {
		parent = dentry->d_parent;
		if (!spin_trylock(&parent->d_lock)) {
			if (inode)
				spin_unlock(&inode->i_lock);
			goto failed;
		}
	}
	__dentry_kill(dentry);
	return parent;

failed:
	spin_unlock(&dentry->d_lock);
	cpu_chill();
	return dentry;
}

/* d_lock held; takes the parent's d_lock as well and returns the parent (NULL for a root or a dead dentry). */
extern "C" struct dentry *lock_parent(struct dentry *dentry)
{
	struct dentry *parent = dentry->d_parent;

	lockdep_assert_held(&dentry->d_lock);
	if (IS_ROOT(dentry))
		return nullptr;
	if (dentry->d_lockref.count < 0)
		return nullptr;
	if (spin_trylock(&parent->d_lock))
		return parent;
	rcu_read_lock();
	spin_unlock(&dentry->d_lock);
	for (;;) {
		parent = READ_ONCE(dentry->d_parent);
		spin_lock(&parent->d_lock);
		if (parent == dentry->d_parent)
			break;
		spin_unlock(&parent->d_lock);
	}
	rcu_read_unlock();
	if (parent != dentry)
		spin_lock_nested(&dentry->d_lock, 1);
	else
		parent = nullptr;
	return parent;
}

void dput(struct dentry *dentry)
{
	if (!dentry)
		return;

repeat:
	/*
	 * The reference held keeps the dentry; only the last one needs more than
	 * the count. Explicit calls: dentry_kill releases d_lock.
	 */
	spin_lock(&dentry->d_lock);
	if (likely(dentry->d_lockref.count > 1)) {
		dentry->d_lockref.count--;
		spin_unlock(&dentry->d_lock);
		return;
	}

	/* d_lock held and the last reference. */
	WARN_ON(d_in_lookup(dentry));
	if (d_unhashed(dentry) || (dentry->d_flags & D_DISCONNECTED))
		goto kill_it;
	if ((dentry->d_flags & D_HAS_DELETE_OP) && dentry->d_op->d_delete(dentry))
		goto kill_it;

	if (!(dentry->d_flags & D_REFERENCED))
		dentry->d_flags |= D_REFERENCED;
	if (!(dentry->d_flags & D_ON_LRU))
		d_lru_add(dentry);
	dentry->d_lockref.count--;
	spin_unlock(&dentry->d_lock);
	return;

kill_it:
	dentry = dentry_kill(dentry);
	if (dentry)
		goto repeat;
}

void d_delete(struct dentry *dentry)
{
	struct inode *inode;
	bool isdir = d_is_dir(dentry);

	/* Explicit calls: a failed try drops d_lock and retakes it; dentry_unlink_inode releases it. */
	for (;;) {
		spin_lock(&dentry->d_lock);
		inode = dentry->d_inode;
		if (dentry->d_lockref.count != 1)
			break;
		if (inode && !spin_trylock(&inode->i_lock)) {
			spin_unlock(&dentry->d_lock);
			cpu_chill();
			continue;
		}
		/* Ours alone: keep the name as a negative, hashed dentry. */
		dentry->d_flags &= ~D_NO_MOUNT;
		if (inode)
			dentry_unlink_inode(dentry);
		else
			spin_unlock(&dentry->d_lock);
		fsnotify_nameremove(dentry, isdir);
		return;
	}
	/* Others still hold it and see the inode; only lookups stop finding it. */
	if (!d_unhashed(dentry))
		__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
	fsnotify_nameremove(dentry, isdir);
}

/*
 * Shrink lists.
 */

/* Releases what lock_parent left held: d_lock and, unless it returned NULL, the parent's. */
static void unlock_with_parent(struct dentry *dentry, struct dentry *parent)
{
	lockdep_assert_held(&dentry->d_lock);
	spin_unlock(&dentry->d_lock);
	if (parent)
		spin_unlock(&parent->d_lock);
}

/* After a kill: the ancestors whose last reference was the child's go too. */
static void kill_unreferenced_ancestors(struct dentry *dentry)
{
	while (dentry && !lockref_put_or_lock(&dentry->d_lockref)) {
		struct dentry *parent = lock_parent(dentry);
		struct inode *inode;

		if (dentry->d_lockref.count != 1) {
			dentry->d_lockref.count--;
			unlock_with_parent(dentry, parent);
			break;
		}
		inode = dentry->d_inode;
		if (inode && !spin_trylock(&inode->i_lock)) {
			unlock_with_parent(dentry, parent);
			cpu_relax();
			continue;
		}
		__dentry_kill(dentry);
		dentry = parent;
	}
}

extern "C" void shrink_dentry_list(struct list_head *list)
{
	while (!list_empty(list)) {
		struct dentry *dentry = list_entry(list->prev, struct dentry, d_lru);
		struct dentry *parent;
		struct inode *inode;

		/* Explicit calls: lock_parent may drop and retake d_lock, and __dentry_kill releases both. */
		spin_lock(&dentry->d_lock);
		parent = lock_parent(dentry);
		d_shrink_del(dentry);

		/* Picked up again meanwhile: it stays. */
		if (dentry->d_lockref.count > 0) {
			unlock_with_parent(dentry, parent);
			continue;
		}

		/* Killed while on our list: its killer left the freeing to us. */
		if (dentry->d_flags & D_KILLED) {
			bool can_free = dentry->d_flags & D_MAY_FREE;

			unlock_with_parent(dentry, parent);
			if (can_free)
				dentry_free(dentry);
			continue;
		}

		inode = dentry->d_inode;
		if (inode && !spin_trylock(&inode->i_lock)) {
			d_shrink_add(dentry, list);
			unlock_with_parent(dentry, parent);
			continue;
		}
		__dentry_kill(dentry);
		kill_unreferenced_ancestors(parent);
	}
}

/*
 * The super block's LRU.
 */

static enum lru_status dentry_lru_isolate(struct list_head *item, struct list_lru_one *lru,
					  spinlock_t *lru_lock, void *arg)
{
	struct list_head *freeable = static_cast<struct list_head *>(arg);
	struct dentry *dentry = container_of(item, struct dentry, d_lru);

	(void)lru_lock;
	/* The LRU lock is taken before d_lock here, against the order. */
	if (!spin_trylock(&dentry->d_lock))
		return LRU_SKIP;

	/* In use again: off the LRU lazily, now. */
	if (dentry->d_lockref.count) {
		d_lru_isolate(lru, dentry);
		spin_unlock(&dentry->d_lock);
		return LRU_REMOVED;
	}
	if (dentry->d_flags & D_REFERENCED) {
		dentry->d_flags &= ~D_REFERENCED;
		spin_unlock(&dentry->d_lock);
		return LRU_ROTATE;
	}
	d_lru_shrink_move(lru, dentry, freeable);
	spin_unlock(&dentry->d_lock);
	return LRU_REMOVED;
}

long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(dispose);
	long freed;

	freed = list_lru_walk_one(&sb->s_dentry_lru, sc->nid, sc->memcg, dentry_lru_isolate,
				  &dispose, &sc->nr_to_scan);
	shrink_dentry_list(&dispose);
	return freed;
}

static enum lru_status dentry_lru_isolate_shrink(struct list_head *item, struct list_lru_one *lru,
						 spinlock_t *lru_lock, void *arg)
{
	struct list_head *freeable = static_cast<struct list_head *>(arg);
	struct dentry *dentry = container_of(item, struct dentry, d_lru);

	(void)lru_lock;
	if (!spin_trylock(&dentry->d_lock))
		return LRU_SKIP;
	d_lru_shrink_move(lru, dentry, freeable);
	spin_unlock(&dentry->d_lock);
	return LRU_REMOVED;
}

void shrink_dcache_sb(struct super_block *sb)
{
	do {
		LIST_HEAD(dispose);
		unsigned long nr_to_walk = 1024;
		int nid;

		for_each_node_state(nid, N_NORMAL_MEMORY) {
			list_lru_walk_node(&sb->s_dentry_lru, nid, dentry_lru_isolate_shrink, &dispose,
					   &nr_to_walk);
			if (!nr_to_walk)
				break;
		}
		/*
		 * The moved dentries stay counted as unused until the shrink list
		 * takes them off (d_shrink_del); subtracting them here as well would
		 * count them twice and drive the unused count below zero.
		 */
		shrink_dentry_list(&dispose);
	} while (list_lru_count(&sb->s_dentry_lru) > 0);
}

/*
 * The tree walk.
 */

void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *),
	    void (*finish)(void *))
{
	struct dentry *this_parent;
	struct list_head *next;
	int seq = 0;
	bool retry = true;

	/* Explicit calls: the walk hands d_lock down to a child and back up to the parent. */
again:
	read_seqbegin_or_lock(&rename_lock, &seq);
	this_parent = parent;
	spin_lock(&this_parent->d_lock);

	switch (enter(data, this_parent)) {
	case D_WALK_CONTINUE:
		break;
	case D_WALK_QUIT:
	case D_WALK_SKIP:
		goto out_unlock;
	case D_WALK_NORETRY:
		retry = false;
		break;
	}
repeat:
	next = this_parent->d_subdirs.next;
resume:
	while (next != &this_parent->d_subdirs) {
		struct dentry *dentry = list_entry(next, struct dentry, d_child);

		next = next->next;
		if (dentry->d_flags & D_CURSOR)
			continue;

		spin_lock_nested(&dentry->d_lock, 1);
		switch (enter(data, dentry)) {
		case D_WALK_CONTINUE:
			break;
		case D_WALK_QUIT:
			spin_unlock(&dentry->d_lock);
			goto out_unlock;
		case D_WALK_NORETRY:
			retry = false;
			break;
		case D_WALK_SKIP:
			spin_unlock(&dentry->d_lock);
			continue;
		}

		if (!list_empty(&dentry->d_subdirs)) {
			/* Down: the child's lock stays held as the new directory's. */
			spin_unlock(&this_parent->d_lock);
			this_parent = dentry;
			goto repeat;
		}
		spin_unlock(&dentry->d_lock);
	}

	/* This directory is done: up, and on with the next live sibling. */
	rcu_read_lock();
ascend:
	if (this_parent != parent) {
		struct dentry *child = this_parent;

		this_parent = child->d_parent;
		spin_unlock(&child->d_lock);
		spin_lock(&this_parent->d_lock);

		/* A rename may have moved child: its parent chain is no longer ours. */
		if (need_seqretry(&rename_lock, seq))
			goto rename_retry;
		do {
			next = child->d_child.next;
			if (next == &this_parent->d_subdirs)
				goto ascend;
			child = list_entry(next, struct dentry, d_child);
		} while (child->d_flags & D_KILLED);
		rcu_read_unlock();
		goto resume;
	}
	if (need_seqretry(&rename_lock, seq))
		goto rename_retry;
	rcu_read_unlock();
	if (finish)
		finish(data);

out_unlock:
	spin_unlock(&this_parent->d_lock);
	done_seqretry(&rename_lock, seq);
	return;

rename_retry:
	spin_unlock(&this_parent->d_lock);
	rcu_read_unlock();
	/* The exclusive pass keeps renames out: it can never get here. */
	BUG_ON(seq & 1);
	if (!retry)
		return;
	seq = 1;
	goto again;
}

/*
 * Shrinking subtrees.
 */

namespace {

struct select_data {
	struct dentry *start;
	struct list_head dispose;
	int found;

	explicit select_data(struct dentry *from) : start(from), found(0) { INIT_LIST_HEAD(&dispose); }
	select_data(const select_data &) = delete;
	select_data &operator=(const select_data &) = delete;
};

struct detach_data {
	struct select_data select;
	struct dentry *mountpoint;

	explicit detach_data(struct dentry *from) : select(from), mountpoint(nullptr) {}
};

} // namespace

static enum d_walk_ret select_collect(void *_data, struct dentry *dentry)
{
	struct select_data *data = static_cast<struct select_data *>(_data);
	enum d_walk_ret ret = D_WALK_CONTINUE;

	if (data->start == dentry)
		return ret;

	if (dentry->d_flags & D_ON_SHRINK_LIST) {
		data->found++;
	} else {
		if (dentry->d_flags & D_ON_LRU)
			d_lru_del(dentry);
		if (!dentry->d_lockref.count) {
			d_shrink_add(dentry, &data->dispose);
			data->found++;
		}
	}
	/* Progress made: stop for the scheduler, and never start over because of a rename. */
	if (!list_empty(&data->dispose))
		ret = need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
	return ret;
}

void shrink_dcache_parent(struct dentry *parent)
{
	for (;;) {
		struct select_data data(parent);

		d_walk(parent, &data, select_collect, nullptr);
		if (!data.found)
			break;
		shrink_dentry_list(&data.dispose);
	}
}

static enum d_walk_ret umount_check(void *_data, struct dentry *dentry)
{
	struct dentry *root = static_cast<struct dentry *>(_data);

	if (!list_empty(&dentry->d_subdirs))
		return D_WALK_CONTINUE;
	if (dentry == root && dentry->d_lockref.count == 1)
		return D_WALK_CONTINUE;

	struct super_block *sb = dentry->d_sb;

	pr_err("BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", dentry,
	       dentry->d_inode ? dentry->d_inode->i_ino : 0UL, dentry, dentry->d_lockref.count,
	       sb->s_type->name, sb->s_id);
	WARN_ON(1);
	return D_WALK_CONTINUE;
}

static void do_one_tree(struct dentry *dentry)
{
	shrink_dcache_parent(dentry);
	d_walk(dentry, dentry, umount_check, nullptr);
	d_drop(dentry);
	dput(dentry);
}

void shrink_dcache_for_umount(struct super_block *sb)
{
	struct dentry *dentry;

	if (WARN(down_read_trylock(&sb->s_umount), "s_umount should've been locked"))
		up_read(&sb->s_umount);

	dentry = sb->s_root;
	sb->s_root = nullptr;
	if (dentry)
		do_one_tree(dentry);

	while (hlist_bl_first(&sb->s_anon)) {
		dentry = dget(container_of(hlist_bl_first(&sb->s_anon), struct dentry, d_hash));
		do_one_tree(dentry);
	}
}

static enum d_walk_ret check_mount(void *data, struct dentry *dentry)
{
	if (d_mountpoint(dentry)) {
		*static_cast<int *>(data) = 1;
		return D_WALK_QUIT;
	}
	return D_WALK_CONTINUE;
}

int have_submounts(struct dentry *parent)
{
	int ret = 0;

	d_walk(parent, &ret, check_mount, nullptr);
	return ret;
}

static enum d_walk_ret detach_and_collect(void *_data, struct dentry *dentry)
{
	struct detach_data *data = static_cast<struct detach_data *>(_data);

	if (d_mountpoint(dentry)) {
		__dget_dlock(dentry);
		data->mountpoint = dentry;
		return D_WALK_QUIT;
	}
	return select_collect(&data->select, dentry);
}

static void check_and_drop(void *_data)
{
	struct detach_data *data = static_cast<struct detach_data *>(_data);

	if (!data->mountpoint && !data->select.found)
		__d_drop(data->select.start);
}

void d_invalidate(struct dentry *dentry)
{
	SpinLock guard(dentry->d_lock);
	if (d_unhashed(dentry))
		return;
	guard.unlock();

	/* A negative name has nothing below it. */
	if (!dentry->d_inode) {
		d_drop(dentry);
		return;
	}

	for (;;) {
		struct detach_data data(dentry);

		d_walk(dentry, &data, detach_and_collect, check_and_drop);
		if (data.select.found)
			shrink_dentry_list(&data.select.dispose);
		if (data.mountpoint) {
			detach_mounts(data.mountpoint);
			dput(data.mountpoint);
		}
		if (!data.mountpoint && !data.select.found)
			break;
	}
}

void d_prune_aliases(struct inode *inode)
{
	struct dentry *dentry;

	/* Explicit calls: __dentry_kill releases the locks and the walk starts over. */
restart:
	spin_lock(&inode->i_lock);
	hlist_for_each_entry(dentry, &inode->i_dentry, d_u.d_alias) {
		spin_lock(&dentry->d_lock);
		if (!dentry->d_lockref.count) {
			struct dentry *parent = lock_parent(dentry);

			if (!dentry->d_lockref.count) {
				/* Releases d_lock, the parent's and i_lock. */
				__dentry_kill(dentry);
				dput(parent);
				goto restart;
			}
			unlock_with_parent(dentry, parent);
			continue;
		}
		spin_unlock(&dentry->d_lock);
	}
	spin_unlock(&inode->i_lock);
}

static enum d_walk_ret d_genocide_kill(void *data, struct dentry *dentry)
{
	struct dentry *root = static_cast<struct dentry *>(data);

	if (dentry != root) {
		if (d_unhashed(dentry) || !dentry->d_inode)
			return D_WALK_SKIP;
		if (!(dentry->d_flags & D_GENOCIDE)) {
			dentry->d_flags |= D_GENOCIDE;
			dentry->d_lockref.count--;
		}
	}
	return D_WALK_CONTINUE;
}

void d_genocide(struct dentry *parent)
{
	d_walk(parent, parent, d_genocide_kill, nullptr);
}
EXPORT_SYMBOL(d_genocide);
