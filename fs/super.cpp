/*
 * Super blocks: one per mounted file-system instance.
 *
 * A super block has two counts. s_count (under sb_lock) keeps the memory;
 * s_active keeps the file system alive, one per mount plus whoever freezes
 * it. The last active reference shuts the file system down through its
 * type's kill_sb; the last passive one frees the object after an RCU grace
 * period, so list walkers that found it under sb_lock may still look at it.
 *
 * Lock order: sb_lock is never held while s_umount is taken; walkers bump
 * s_count, drop sb_lock, then take s_umount.
 */
#include <varno/security.h>
#include <varno/lockdep.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/fsnotify.h>
#include <varno/genhd.h>
#include <varno/slab.h>
#include <varno/idr.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <varno/rcupdate.h>
#include <varno/percpu-rwsem.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/user_namespace.h>
#include <varno/list_lru.h>
#include <varno/shrinker.h>
#include <varno/export.h>
#include <varno/backing-dev.h>
#include "internal.h"

LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);

/* Percentage by which the dentry and inode caches look bigger to reclaim. */
int sysctl_vfs_cache_pressure = 100;

static const char *const sb_writers_name[SB_FREEZE_LEVELS] = {
	"sb_writers",
	"sb_pagefaults",
	"sb_internal",
};

static constinit const struct super_operations default_op = {};

static unsigned long mult_frac_ul(unsigned long x, unsigned long n, unsigned long d)
{
	return (x / d) * n + ((x % d) * n) / d;
}

/*
 * The shrinker: dentries first, since they pin inodes. Every call passes at
 * least one object to each pruner so that the LRU rotation keeps moving.
 */
unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
	long fs_objects = 0, total_objects, freed = 0, dentries, inodes;

	if (!(sc->gfp_mask & __GFP_FS))
		return SHRINK_ABORT;
	if (!trylock_super(sb))
		return SHRINK_ABORT;

	if (sb->s_op->nr_cached_objects)
		fs_objects = sb->s_op->nr_cached_objects(sb, sc);
	inodes = (long)list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
	dentries = (long)list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
	total_objects = dentries + inodes + fs_objects + 1;

	unsigned long to_scan = sc->nr_to_scan;
	dentries = (long)mult_frac_ul(to_scan, (unsigned long)dentries, (unsigned long)total_objects);
	inodes = (long)mult_frac_ul(to_scan, (unsigned long)inodes, (unsigned long)total_objects);
	fs_objects = (long)mult_frac_ul(to_scan, (unsigned long)fs_objects, (unsigned long)total_objects);

	sc->nr_to_scan = (unsigned long)dentries + 1;
	freed = prune_dcache_sb(sb, sc);
	sc->nr_to_scan = (unsigned long)inodes + 1;
	freed += prune_icache_sb(sb, sc);
	if (fs_objects) {
		sc->nr_to_scan = (unsigned long)fs_objects + 1;
		freed += sb->s_op->free_cached_objects(sb, sc);
	}
	up_read(&sb->s_umount);
	return (unsigned long)freed;
}

unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
	unsigned long total = 0;

	/* No lock: a racing unmount at worst makes this count stale. */
	if (sb->s_op && sb->s_op->nr_cached_objects)
		total = (unsigned long)sb->s_op->nr_cached_objects(sb, sc);
	total += list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
	total += list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
	return vfs_pressure_ratio(total);
}

static void destroy_super_work(struct work_struct *work)
{
	struct super_block *s = container_of(work, struct super_block, destroy_work);

	for (int i = 0; i < SB_FREEZE_LEVELS; i++)
		percpu_free_rwsem(&s->s_writers.rw_sem[i]);
	kfree(s);
}

static void destroy_super_rcu(struct callback_head *head)
{
	struct super_block *s = container_of(head, struct super_block, rcu);

	INIT_WORK(&s->destroy_work, destroy_super_work);
	schedule_work(&s->destroy_work);
}

/* Frees a super block nobody can find any more. */
static void destroy_super(struct super_block *s)
{
	list_lru_destroy(&s->s_dentry_lru);
	list_lru_destroy(&s->s_inode_lru);
	security_sb_free(s);
	WARN_ON(!list_empty(&s->s_mounts));
	put_user_ns(s->s_user_ns);
	s->s_user_ns = nullptr;
	kfree(s->s_subtype);
	s->s_subtype = nullptr;
	kfree(s->s_options);
	s->s_options = nullptr;
	call_rcu(&s->rcu, destroy_super_rcu);
}

/* A destroy before the writer semaphores all exist frees only what was set up. */
static void destroy_unpublished(struct super_block *s, int writers)
{
	security_sb_free(s);
	list_lru_destroy(&s->s_dentry_lru);
	list_lru_destroy(&s->s_inode_lru);
	put_user_ns(s->s_user_ns);
	for (int i = 0; i < writers; i++)
		percpu_free_rwsem(&s->s_writers.rw_sem[i]);
	kfree(s);
}

static void destroy_unpublished_super(struct super_block *s)
{
	destroy_unpublished(s, SB_FREEZE_LEVELS);
}

static struct super_block *alloc_super(struct file_system_type *type, int flags,
				       struct user_namespace *user_ns)
{
	struct super_block *s = (struct super_block *)kzalloc(sizeof(*s), GFP_USER);
	int writers = 0;

	if (!s)
		return nullptr;

	INIT_LIST_HEAD(&s->s_mounts);
	s->s_user_ns = get_user_ns(user_ns);
	if (security_sb_alloc(s)) {
		put_user_ns(s->s_user_ns);
		kfree(s);
		return nullptr;
	}

	for (int i = 0; i < SB_FREEZE_LEVELS; i++) {
		if (__percpu_init_rwsem(&s->s_writers.rw_sem[i], sb_writers_name[i], nullptr))
			goto fail;
		writers++;
	}
	init_waitqueue_head(&s->s_writers.wait_unfrozen);
	s->s_bdi = &noop_backing_dev_info;
	s->s_flags = (unsigned long)(unsigned int)flags & ~(unsigned long)MS_SUBMOUNT;
	if (s->s_user_ns != &init_user_ns)
		s->s_iflags |= SB_I_NODEV;
	INIT_HLIST_NODE(&s->s_instances);
	INIT_HLIST_BL_HEAD(&s->s_anon);
	mutex_init(&s->s_sync_lock);
	INIT_LIST_HEAD(&s->s_inodes);
	spin_lock_init(&s->s_inode_list_lock);
	INIT_LIST_HEAD(&s->s_inodes_wb);
	spin_lock_init(&s->s_inode_wblist_lock);
	INIT_HLIST_HEAD(&s->s_pins);
	INIT_LIST_HEAD(&s->s_list);

	if (__list_lru_init(&s->s_dentry_lru, true, nullptr))
		goto fail;
	if (__list_lru_init(&s->s_inode_lru, true, nullptr))
		goto fail;

	init_rwsem(&s->s_umount);
	down_write(&s->s_umount);
	s->s_count = 1;
	atomic_set(&s->s_active, 1);
	mutex_init(&s->s_vfs_rename_mutex);
	mutex_init(&s->s_dquot.dqio_mutex);
	mutex_init(&s->s_dquot.dqonoff_mutex);
	s->s_maxbytes = 0x7fffffff;
	s->s_op = &default_op;
	s->s_time_gran = 1000000000;
	s->cleancache_poolid = -1;

	s->s_shrink.seeks = DEFAULT_SEEKS;
	s->s_shrink.scan_objects = super_cache_scan;
	s->s_shrink.count_objects = super_cache_count;
	s->s_shrink.batch = 1024;
	s->s_shrink.flags = SHRINKER_PER_NODE | SHRINKER_PER_MEMCG;
	return s;

fail:
	destroy_unpublished(s, writers);
	return nullptr;
}

/* Drops a passive reference; sb_lock held. */
static void __put_super_locked(struct super_block *s)
{
	lockdep_assert_held(&sb_lock);
	if (!--s->s_count) {
		list_del_init(&s->s_list);
		destroy_super(s);
	}
}

void put_super(struct super_block *sb)
{
	SpinLock guard(sb_lock);
	__put_super_locked(sb);
}

void drop_super(struct super_block *sb)
{
	up_read(&sb->s_umount);
	put_super(sb);
}

void deactivate_locked_super(struct super_block *s)
{
	struct file_system_type *fs = s->s_type;

	if (atomic_dec_and_test(&s->s_active)) {
		unregister_shrinker(&s->s_shrink);
		fs->kill_sb(s);
		/*
		 * The shrinker is gone, so nothing walks the LRU lists any
		 * more: free them now rather than after the grace period.
		 */
		list_lru_destroy(&s->s_dentry_lru);
		list_lru_destroy(&s->s_inode_lru);
		put_filesystem(fs);
		put_super(s);
	} else {
		up_write(&s->s_umount);
	}
}

void deactivate_super(struct super_block *s)
{
	int v = atomic_read(&s->s_active);

	while (v > 1) {
		int seen = atomic_cmpxchg(&s->s_active, v, v - 1);
		if (seen == v)
			return;
		v = seen;
	}
	down_write(&s->s_umount);
	deactivate_locked_super(s);
}

/*
 * Called with sb_lock held, which it drops. Succeeds with an active
 * reference and s_umount held for writing when s is born and still alive.
 */
static int grab_super(struct super_block *s)
{
	lockdep_assert_held(&sb_lock);
	s->s_count++;
	spin_unlock(&sb_lock);
	down_write(&s->s_umount);
	if (s->s_flags & SB_BORN) {
		int v = atomic_read(&s->s_active);
		while (v) {
			int seen = atomic_cmpxchg(&s->s_active, v, v + 1);
			if (seen == v) {
				put_super(s);
				return 1;
			}
			v = seen;
		}
	}
	up_write(&s->s_umount);
	put_super(s);
	return 0;
}

bool trylock_super(struct super_block *sb)
{
	if (down_read_trylock(&sb->s_umount)) {
		if (!hlist_unhashed(&sb->s_instances) && sb->s_root && (sb->s_flags & SB_BORN))
			return true;
		up_read(&sb->s_umount);
	}
	return false;
}

void generic_shutdown_super(struct super_block *sb)
{
	const struct super_operations *sop = sb->s_op;

	if (sb->s_root) {
		shrink_dcache_for_umount(sb);
		sync_filesystem(sb);
		sb->s_flags &= ~SB_ACTIVE;
		fsnotify_unmount_inodes(sb);
		cgroup_writeback_umount();
		evict_inodes(sb);
		if (sb->s_dio_done_wq) {
			destroy_workqueue(sb->s_dio_done_wq);
			sb->s_dio_done_wq = nullptr;
		}
		if (sop->put_super)
			sop->put_super(sb);
		if (!list_empty(&sb->s_inodes))
			printk("VFS: Busy inodes after unmount of %s. "
			       "Self-destruct in 5 seconds.  Have a nice day...\n",
			       sb->s_id);
	}
	spin_lock(&sb_lock);
	/* Lookups skip a super block unlinked from its type. */
	hlist_del_init(&sb->s_instances);
	spin_unlock(&sb_lock);
	up_write(&sb->s_umount);
}

struct super_block *sget_userns(struct file_system_type *type,
				int (*test)(struct super_block *, void *),
				int (*set)(struct super_block *, void *),
				int flags, struct user_namespace *user_ns, void *data)
{
	struct super_block *s = nullptr;
	struct super_block *old;
	int err;

	if (!(flags & (MS_KERNMOUNT | MS_SUBMOUNT)) && !(type->fs_flags & FS_USERNS_MOUNT) &&
	    !capable(CAP_SYS_ADMIN))
		return (struct super_block *)ERR_PTR(-EPERM);
retry:
	/* Explicit: grab_super drops it. */
	spin_lock(&sb_lock);
	if (test) {
		hlist_for_each_entry(old, &type->fs_supers, s_instances) {
			if (!test(old, data))
				continue;
			if (user_ns != old->s_user_ns) {
				spin_unlock(&sb_lock);
				if (s) {
					up_write(&s->s_umount);
					destroy_unpublished_super(s);
				}
				return (struct super_block *)ERR_PTR(-EBUSY);
			}
			if (!grab_super(old))
				goto retry;
			if (s) {
				up_write(&s->s_umount);
				destroy_unpublished_super(s);
				s = nullptr;
			}
			return old;
		}
	}
	if (!s) {
		spin_unlock(&sb_lock);
		s = alloc_super(type, flags & ~MS_SUBMOUNT, user_ns);
		if (!s)
			return (struct super_block *)ERR_PTR(-ENOMEM);
		goto retry;
	}

	err = set(s, data);
	if (err) {
		spin_unlock(&sb_lock);
		up_write(&s->s_umount);
		destroy_unpublished_super(s);
		return (struct super_block *)ERR_PTR(err);
	}
	s->s_type = type;
	strlcpy(s->s_id, type->name, sizeof(s->s_id));
	list_add_tail(&s->s_list, &super_blocks);
	hlist_add_head(&s->s_instances, &type->fs_supers);
	spin_unlock(&sb_lock);
	get_filesystem(type);
	register_shrinker(&s->s_shrink);
	return s;
}

struct super_block *sget(struct file_system_type *type,
			 int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *),
			 int flags, void *data)
{
	struct user_namespace *user_ns = current_user_ns();

	/* A submount belongs to the namespace of the mount it hangs under, not the caller's. */
	if (flags & MS_SUBMOUNT)
		user_ns = &init_user_ns;

	if (!(flags & (MS_KERNMOUNT | MS_SUBMOUNT)) && !ns_capable(user_ns, CAP_SYS_ADMIN))
		return (struct super_block *)ERR_PTR(-EPERM);
	return sget_userns(type, test, set, flags, user_ns, data);
}

/* Anonymous device numbers: major 0, the lowest free minor from 1 on. */
static DEFINE_IDA(unnamed_dev_ida);
static DEFINE_SPINLOCK(unnamed_dev_lock);
static int unnamed_dev_start = 1;

int get_anon_bdev(dev_t *p)
{
	int dev;
	int error;

retry:
	if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0)
		return -ENOMEM;
	spin_lock(&unnamed_dev_lock);
	error = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
	if (!error)
		unnamed_dev_start = dev + 1;
	spin_unlock(&unnamed_dev_lock);
	if (error == -EAGAIN)
		goto retry;
	else if (error)
		return -EAGAIN;

	if (dev >= ANON_BDEV_MINORS) {
		SpinLock guard(unnamed_dev_lock);
		ida_remove(&unnamed_dev_ida, dev);
		if (unnamed_dev_start > dev)
			unnamed_dev_start = dev;
		return -EMFILE;
	}
	*p = MKDEV(0U, (unsigned int)dev & MINORMASK);
	return 0;
}

void free_anon_bdev(dev_t dev)
{
	int slot = (int)MINOR(dev);

	SpinLock guard(unnamed_dev_lock);
	ida_remove(&unnamed_dev_ida, slot);
	if (slot < unnamed_dev_start)
		unnamed_dev_start = slot;
}

int set_anon_super(struct super_block *s, void *data)
{
	return get_anon_bdev(&s->s_dev);
}

void kill_anon_super(struct super_block *sb)
{
	dev_t dev = sb->s_dev;

	generic_shutdown_super(sb);
	free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb)
{
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}

/* How the walk calls out: under s_umount shared or exclusive, or with no lock of the super block. */
enum class SuperWalk { shared, exclusive, unlocked };

/* @f on @sb under s_umount (taken exclusive or shared), if it is mounted and set up; unlocked, on every one. */
static void call_on_live_super(struct super_block *sb, SuperWalk how,
			       void (*f)(struct super_block *, void *), void *arg)
{
	if (how == SuperWalk::unlocked) {
		f(sb, arg);
		return;
	}
	if (how == SuperWalk::exclusive)
		down_write(&sb->s_umount);
	else
		down_read(&sb->s_umount);
	if (sb->s_root && (sb->s_flags & SB_BORN))
		f(sb, arg);
	if (how == SuperWalk::exclusive)
		up_write(&sb->s_umount);
	else
		up_read(&sb->s_umount);
}

/*
 * The super-block walk, over every type or over one (@type). The cursor
 * holds a passive reference, dropped only after sb_lock is retaken, so the
 * link it stands on in super_blocks stays valid. A type's own fs_supers
 * list could not carry the cursor: shutting the super block down unlinks
 * it from there while the call runs, and the walk would end on it.
 */
static void __iterate_supers(struct file_system_type *type, SuperWalk how,
			     void (*f)(struct super_block *, void *), void *arg)
{
	struct super_block *sb, *p = nullptr;

	/* Explicit: dropped around each call. */
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (hlist_unhashed(&sb->s_instances))
			continue;
		if (type && sb->s_type != type)
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);

		call_on_live_super(sb, how, f, arg);

		spin_lock(&sb_lock);
		if (p)
			__put_super_locked(p);
		p = sb;
	}
	if (p)
		__put_super_locked(p);
	spin_unlock(&sb_lock);
}

void iterate_supers(void (*f)(struct super_block *, void *), void *arg)
{
	__iterate_supers(nullptr, SuperWalk::shared, f, arg);
}

void iterate_supers_exclusive(void (*f)(struct super_block *, void *), void *arg)
{
	__iterate_supers(nullptr, SuperWalk::exclusive, f, arg);
}

void iterate_supers_unlocked(void (*f)(struct super_block *, void *), void *arg)
{
	__iterate_supers(nullptr, SuperWalk::unlocked, f, arg);
}

void iterate_supers_type(struct file_system_type *type,
			 void (*f)(struct super_block *, void *), void *arg)
{
	__iterate_supers(type, SuperWalk::shared, f, arg);
}

/* The first live super block matching, with s_umount shared and a passive reference. */
static struct super_block *get_super_matching(bool (*match)(struct super_block *, const void *),
					      const void *key)
{
	struct super_block *sb;

rescan:
	/* Explicit: dropped before waiting for s_umount. */
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (hlist_unhashed(&sb->s_instances))
			continue;
		if (!match(sb, key))
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		down_read(&sb->s_umount);
		if (sb->s_root && (sb->s_flags & SB_BORN))
			return sb;
		up_read(&sb->s_umount);
		put_super(sb);
		goto rescan;
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

static bool match_bdev(struct super_block *sb, const void *key)
{
	return sb->s_bdev == (const struct block_device *)key;
}

static bool match_dev(struct super_block *sb, const void *key)
{
	return sb->s_dev == *(const dev_t *)key;
}

struct super_block *get_super(struct block_device *bdev)
{
	if (!bdev)
		return nullptr;
	return get_super_matching(match_bdev, bdev);
}

struct super_block *get_super_thawed(struct block_device *bdev)
{
	for (;;) {
		struct super_block *s = get_super(bdev);
		if (!s || s->s_writers.frozen == SB_UNFROZEN)
			return s;
		up_read(&s->s_umount);
		wait_event(s->s_writers.wait_unfrozen, s->s_writers.frozen == SB_UNFROZEN);
		put_super(s);
	}
}

struct super_block *get_active_super(struct block_device *bdev)
{
	struct super_block *sb;

	if (!bdev)
		return nullptr;
restart:
	/* Explicit: grab_super drops it. */
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (hlist_unhashed(&sb->s_instances))
			continue;
		if (sb->s_bdev == bdev) {
			if (!grab_super(sb))
				goto restart;
			up_write(&sb->s_umount);
			return sb;
		}
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

struct super_block *user_get_super(dev_t dev)
{
	return get_super_matching(match_dev, &dev);
}

EXPORT_SYMBOL(sget_userns);
EXPORT_SYMBOL(sget);
EXPORT_SYMBOL(deactivate_super);
EXPORT_SYMBOL(deactivate_locked_super);
EXPORT_SYMBOL(generic_shutdown_super);
EXPORT_SYMBOL(kill_anon_super);
EXPORT_SYMBOL(kill_litter_super);
EXPORT_SYMBOL(get_anon_bdev);
EXPORT_SYMBOL(free_anon_bdev);
EXPORT_SYMBOL(set_anon_super);
EXPORT_SYMBOL(iterate_supers);
EXPORT_SYMBOL(iterate_supers_type);
EXPORT_SYMBOL(get_super);
EXPORT_SYMBOL(drop_super);
EXPORT_SYMBOL(get_active_super);
