/*
 * Mount objects and the mount tree: allocation and ids, the per-CPU
 * reference counts with their deferred release, the mount hash that path
 * walk searches without locks, kernel-internal mounts and the start-up of
 * the tree.
 *
 * Every change of topology holds namespace_sem for writing and mount_lock
 * (a sequence lock) for writing; lockless readers sample mount_lock's
 * sequence and turn what they found into a reference with legitimize_mnt.
 * Mount objects are freed after an RCU grace period, so a reader may look at
 * a mount it found in a hash chain even while it is being released.
 */
#include <varno/nsproxy.h>
#include "mount.h"
#include "pnode.h"
#include "internal.h"
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/namei.h>
#include <varno/dcache.h>
#include <varno/fsnotify.h>
#include <varno/slab.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/page_services.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/task_work.h>
#include <varno/workqueue.h>
#include <varno/user_namespace.h>
#include <varno/cred.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/kernfs.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>

static unsigned int m_hash_mask;
static unsigned int m_hash_shift;
static unsigned int mp_hash_mask;
static unsigned int mp_hash_shift;

static unsigned long mhash_entries;
static int __init set_mhash_entries(char *str)
{
	if (!str)
		return 0;
	mhash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("mhash_entries=", set_mhash_entries);

static unsigned long mphash_entries;
static int __init set_mphash_entries(char *str)
{
	if (!str)
		return 0;
	mphash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("mphash_entries=", set_mphash_entries);

u64 event;
static DEFINE_IDA(mnt_id_ida);
static DEFINE_SPINLOCK(mnt_id_lock);
static int mnt_id_start;

static struct hlist_head *mount_hashtable;
static struct hlist_head *mountpoint_hashtable;
static struct kmem_cache *mnt_cache;

constinit DEFINE_SEQLOCK(mount_lock);
constinit DECLARE_RWSEM(namespace_sem);
struct hlist_head unmounted;

/* The "mount-max" limit of the mounts in one namespace. */
int sysctl_mount_max = 100000;

struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
	unsigned long tmp = (unsigned long)mnt / 64;

	tmp += (unsigned long)dentry / 64;
	tmp = tmp + (tmp >> m_hash_shift);
	return &mount_hashtable[tmp & m_hash_mask];
}

struct hlist_head *mp_hash(struct dentry *dentry)
{
	unsigned long tmp = (unsigned long)dentry / 64;

	tmp = tmp + (tmp >> mp_hash_shift);
	return &mountpoint_hashtable[tmp & mp_hash_mask];
}

static int mnt_alloc_id(struct mount *mnt)
{
	int res;

	do {
		ida_pre_get(&mnt_id_ida, GFP_KERNEL);
		spin_lock(&mnt_id_lock);
		res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &mnt->mnt_id);
		if (!res)
			mnt_id_start = mnt->mnt_id + 1;
		spin_unlock(&mnt_id_lock);
	} while (res == -EAGAIN);
	return res;
}

extern "C" void mnt_free_id(struct mount *mnt)
{
	int id = mnt->mnt_id;

	SpinLock guard(mnt_id_lock);
	ida_remove(&mnt_id_ida, id);
	if (mnt_id_start > id)
		mnt_id_start = id;
}

static inline void mnt_add_count(struct mount *mnt, int n)
{
	this_cpu_add(mnt->mnt_pcp->mnt_count, n);
}

extern "C" int mnt_get_count(struct mount *mnt)
{
	int count = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_count;
	return count;
}

static void drop_mountpoint(struct fs_pin *p)
{
	struct mount *m = container_of(p, struct mount, mnt_umount);

	dput(m->mnt_ex_mountpoint);
	pin_remove(p);
	mntput(&m->mnt);
}

extern "C" struct mount *alloc_vfsmnt(const char *name)
{
	struct mount *mnt = (struct mount *)kmem_cache_zalloc(mnt_cache, GFP_KERNEL);

	if (!mnt)
		return nullptr;
	if (mnt_alloc_id(mnt))
		goto out_free_cache;
	if (name) {
		mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL);
		if (!mnt->mnt_devname)
			goto out_free_id;
	}
	mnt->mnt_pcp = alloc_percpu(struct mnt_pcp);
	if (!mnt->mnt_pcp)
		goto out_free_devname;
	this_cpu_add(mnt->mnt_pcp->mnt_count, 1);

	INIT_HLIST_NODE(&mnt->mnt_hash);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_list);
	INIT_LIST_HEAD(&mnt->mnt_expire);
	INIT_LIST_HEAD(&mnt->mnt_share);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	INIT_LIST_HEAD(&mnt->mnt_slave);
	INIT_LIST_HEAD(&mnt->mnt_instance);
	INIT_HLIST_NODE(&mnt->mnt_mp_list);
	INIT_LIST_HEAD(&mnt->mnt_umounting);
	INIT_HLIST_HEAD(&mnt->mnt_fsnotify_marks);
	INIT_HLIST_HEAD(&mnt->mnt_pins);
	init_fs_pin(&mnt->mnt_umount, drop_mountpoint);
	return mnt;

out_free_devname:
	kfree_const(mnt->mnt_devname);
out_free_id:
	mnt_free_id(mnt);
out_free_cache:
	kmem_cache_free(mnt_cache, mnt);
	return nullptr;
}

extern "C" void free_vfsmnt(struct mount *mnt)
{
	kfree_const(mnt->mnt_devname);
	free_percpu(mnt->mnt_pcp);
	kmem_cache_free(mnt_cache, mnt);
}

static void delayed_free_vfsmnt(struct callback_head *head)
{
	free_vfsmnt(container_of(head, struct mount, mnt_rcu));
}

static void cleanup_mnt(struct mount *mnt)
{
	/*
	 * Writers hold a reference, so none can be left here; a count that is
	 * not zero means a caller dropped its reference before its write access.
	 */
	WARN_ON(mnt_get_writers(mnt));
	if (unlikely(mnt->mnt_pins.first))
		mnt_pin_kill(mnt);
	if (unlikely(!hlist_empty(&mnt->mnt_fsnotify_marks)))
		fsnotify_vfsmount_delete(&mnt->mnt);
	dput(mnt->mnt.mnt_root);
	deactivate_super(mnt->mnt.mnt_sb);
	mnt_free_id(mnt);
	call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

static void __cleanup_mnt(struct callback_head *head)
{
	cleanup_mnt(container_of(head, struct mount, mnt_rcu));
}

static struct llist_head delayed_mntput_list;
static void delayed_mntput(struct work_struct *)
{
	struct llist_node *node = llist_del_all(&delayed_mntput_list);

	while (node) {
		struct mount *m = llist_entry(node, struct mount, mnt_llist);

		/* cleanup_mnt reuses the node's memory for the RCU callback. */
		node = node->next;
		cleanup_mnt(m);
	}
}
constinit DECLARE_DELAYED_WORK(delayed_mntput_work, delayed_mntput);

extern "C" void mntput_no_expire(struct mount *mnt)
{
	rcu_read_lock();
	if (likely(READ_ONCE(mnt->mnt_ns))) {
		/*
		 * Still attached (or a long-term internal mount): the tree holds
		 * a reference, so this one cannot be the last.
		 */
		mnt_add_count(mnt, -1);
		rcu_read_unlock();
		return;
	}
	lock_mount_hash();
	/*
	 * Drop the count only under the lock: a lockless lookup that raised it
	 * meanwhile either is seen in the sum below, or sees the sequence move
	 * and then finds the mount doomed under the lock, taking its count back
	 * without ever calling mntput on a mount that may already be freed.
	 */
	smp_mb();
	mnt_add_count(mnt, -1);
	if (mnt_get_count(mnt)) {
		rcu_read_unlock();
		unlock_mount_hash();
		return;
	}
	if (unlikely(mnt->mnt.mnt_flags & MNT_DOOMED)) {
		rcu_read_unlock();
		unlock_mount_hash();
		return;
	}
	mnt->mnt.mnt_flags |= MNT_DOOMED;
	rcu_read_unlock();

	list_del(&mnt->mnt_instance);
	if (unlikely(!list_empty(&mnt->mnt_mounts))) {
		struct mount *p, *tmp;

		list_for_each_entry_safe(p, tmp, &mnt->mnt_mounts, mnt_child)
			umount_mnt(p);
	}
	unlock_mount_hash();

	if (likely(!(mnt->mnt.mnt_flags & MNT_INTERNAL))) {
		struct task_struct *task = current;

		if (likely(!(task->flags & PF_KTHREAD))) {
			init_task_work(&mnt->mnt_rcu, __cleanup_mnt);
			if (!task_work_add(task, &mnt->mnt_rcu, true))
				return;
		}
		if (llist_add(&mnt->mnt_llist, &delayed_mntput_list))
			schedule_delayed_work(&delayed_mntput_work, 1);
		return;
	}
	cleanup_mnt(mnt);
}

extern "C" void mntput(struct vfsmount *mnt)
{
	if (mnt) {
		struct mount *m = real_mount(mnt);

		/* Any use ends the idle period an expiry pass is waiting for. */
		if (unlikely(m->mnt_expiry_mark))
			m->mnt_expiry_mark = 0;
		mntput_no_expire(m);
	}
}

extern "C" struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		mnt_add_count(real_mount(mnt), 1);
	return mnt;
}

/*
 * 0: the (possibly NULL) result holds; 1: retry, nothing held; -1: retry
 * after the caller drops the reference taken here.
 */
extern "C" int __legitimize_mnt(struct vfsmount *bastard, unsigned seq)
{
	struct mount *mnt;

	if (read_seqretry(&mount_lock, seq))
		return 1;
	if (!bastard)
		return 0;
	mnt = real_mount(bastard);
	mnt_add_count(mnt, 1);
	smp_mb();
	if (likely(!read_seqretry(&mount_lock, seq)))
		return 0;
	if (bastard->mnt_flags & MNT_SYNC_UMOUNT) {
		mnt_add_count(mnt, -1);
		return 1;
	}
	/*
	 * A mount whose last reference went while we looked is being freed:
	 * take the count back here, mntput must not run on it.
	 */
	lock_mount_hash();
	if (unlikely(bastard->mnt_flags & MNT_DOOMED)) {
		mnt_add_count(mnt, -1);
		unlock_mount_hash();
		return 1;
	}
	unlock_mount_hash();
	return -1;
}

extern "C" bool legitimize_mnt(struct vfsmount *bastard, unsigned seq)
{
	int res = __legitimize_mnt(bastard, seq);

	if (likely(!res))
		return true;
	if (unlikely(res < 0)) {
		rcu_read_unlock();
		mntput(bastard);
		rcu_read_lock();
	}
	return false;
}

/* Caller holds RCU or mount_lock. */
extern "C" struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
	struct hlist_head *head = m_hash(mnt, dentry);
	struct mount *p;

	hlist_for_each_entry_rcu(p, head, mnt_hash)
		if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
			return p;
	return nullptr;
}

/* The most recently attached mount on (path->mnt, path->dentry), with a reference. */
extern "C" struct vfsmount *lookup_mnt(const struct path *path)
{
	struct mount *child_mnt;
	struct vfsmount *m;
	unsigned seq;

	rcu_read_lock();
	do {
		seq = read_seqbegin(&mount_lock);
		child_mnt = __lookup_mnt(path->mnt, path->dentry);
		m = child_mnt ? &child_mnt->mnt : nullptr;
	} while (!legitimize_mnt(m, seq));
	rcu_read_unlock();
	return m;
}

extern "C" struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags,
					   const char *name, void *data)
{
	struct mount *mnt;
	struct dentry *root;

	if (!type)
		return (struct vfsmount *)ERR_PTR(-ENODEV);

	mnt = alloc_vfsmnt(name);
	if (!mnt)
		return (struct vfsmount *)ERR_PTR(-ENOMEM);

	if (flags & MS_KERNMOUNT)
		mnt->mnt.mnt_flags = MNT_INTERNAL;

	root = mount_fs(type, flags, name, data);
	if (IS_ERR(root)) {
		mnt_free_id(mnt);
		free_vfsmnt(mnt);
		return (struct vfsmount *)ERR_PTR(PTR_ERR(root));
	}

	mnt->mnt.mnt_root = root;
	mnt->mnt.mnt_sb = root->d_sb;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	lock_mount_hash();
	list_add_tail(&mnt->mnt_instance, &root->d_sb->s_mounts);
	unlock_mount_hash();
	return &mnt->mnt;
}

extern "C" struct vfsmount *vfs_submount(const struct dentry *mountpoint,
					 struct file_system_type *type, const char *name,
					 void *data)
{
	/* Until the mount of a user namespace can be trusted, no automounts below it. */
	if (mountpoint->d_sb->s_user_ns != &init_user_ns)
		return (struct vfsmount *)ERR_PTR(-EPERM);
	return vfs_kern_mount(type, MS_SUBMOUNT, name, data);
}

extern "C" struct vfsmount *kern_mount_data(struct file_system_type *type, void *data)
{
	struct vfsmount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);

	/* A long-term mount: its mntput never takes the slow path. */
	if (!IS_ERR(mnt))
		real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
	return mnt;
}

extern "C" void kern_unmount(struct vfsmount *mnt)
{
	if (!IS_ERR_OR_NULL(mnt)) {
		real_mount(mnt)->mnt_ns = nullptr;
		/* Lockless users of the fast path must be gone before the slow one. */
		synchronize_rcu();
		mntput(mnt);
	}
}

extern "C" struct vfsmount *mnt_clone_internal(const struct path *path)
{
	struct mount *p = clone_mnt(real_mount(path->mnt), path->dentry, CL_PRIVATE);

	if (IS_ERR(p))
		return (struct vfsmount *)ERR_PTR(PTR_ERR(p));
	p->mnt.mnt_flags |= MNT_INTERNAL;
	return &p->mnt;
}

extern "C" struct vfsmount *clone_private_mount(const struct path *path)
{
	struct mount *old_mnt = real_mount(path->mnt);
	struct mount *new_mnt;

	if (IS_MNT_UNBINDABLE(old_mnt))
		return (struct vfsmount *)ERR_PTR(-EINVAL);

	down_read(&namespace_sem);
	new_mnt = clone_mnt(old_mnt, path->dentry, CL_PRIVATE);
	up_read(&namespace_sem);
	if (IS_ERR(new_mnt))
		return (struct vfsmount *)ERR_PTR(PTR_ERR(new_mnt));
	return &new_mnt->mnt;
}

extern "C" bool __is_local_mountpoint(struct dentry *dentry)
{
	struct mnt_namespace *ns = current_mnt_ns();
	struct mount *mnt;
	bool is_covered = false;

	if (!d_mountpoint(dentry))
		return false;
	down_read(&namespace_sem);
	list_for_each_entry(mnt, &ns->list, mnt_list) {
		is_covered = (mnt->mnt_mountpoint == dentry);
		if (is_covered)
			break;
	}
	up_read(&namespace_sem);
	return is_covered;
}

extern "C" bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
	while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
		dentry = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

extern "C" bool path_is_under(const struct path *path1, const struct path *path2)
{
	bool res;

	read_seqlock_excl(&mount_lock);
	res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
	read_sequnlock_excl(&mount_lock);
	return res;
}

extern "C" bool our_mnt(struct vfsmount *mnt)
{
	return real_mount(mnt)->mnt_ns == current_mnt_ns();
}

/* Whether the caller's user namespace is ns or lies below it. */
static bool caller_in_userns(const struct user_namespace *ns)
{
	for (const struct user_namespace *u = current_user_ns(); u; u = u->parent)
		if (u == ns)
			return true;
	return false;
}

extern "C" bool mnt_may_suid(struct vfsmount *mnt)
{
	/*
	 * A mount outside the caller's namespace, or of a file system that a
	 * user namespace above the caller's controls, cannot grant privilege.
	 */
	return !(mnt->mnt_flags & MNT_NOSUID) && our_mnt(mnt) &&
	       caller_in_userns(mnt->mnt_sb->s_user_ns);
}

extern "C" bool current_chrooted(void)
{
	struct path ns_root;
	struct path fs_root;
	bool chrooted;

	ns_root.mnt = &current_mnt_ns()->root->mnt;
	ns_root.dentry = ns_root.mnt->mnt_root;
	path_get(&ns_root);
	while (d_mountpoint(ns_root.dentry)) {
		struct vfsmount *m = lookup_mnt(&ns_root);

		if (!m)
			break;
		path_put(&ns_root);
		ns_root.mnt = m;
		ns_root.dentry = dget(m->mnt_root);
	}

	get_fs_root(current->fs, &fs_root);
	chrooted = fs_root.mnt != ns_root.mnt || fs_root.dentry != ns_root.dentry;
	path_put(&fs_root);
	path_put(&ns_root);
	return chrooted;
}

static void __init init_mount_tree(void)
{
	struct file_system_type *type = get_fs_type("rootfs");
	struct vfsmount *mnt;
	struct mnt_namespace *ns;
	struct path root;

	if (!type)
		panic("Can't find rootfs type");
	mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
	put_filesystem(type);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");

	ns = create_mnt_ns(mnt);
	if (IS_ERR(ns))
		panic("Can't allocate initial namespace");
	/* The boot task's reference, held by the initial namespace set; the namespace keeps its own. */
	atomic_inc(&ns->count);
	init_mnt_ns = ns;
	init_nsproxy.mnt_ns = ns;

	/* The root may not be unmounted or moved on its own. */
	real_mount(mnt)->mnt.mnt_flags |= MNT_LOCKED;

	root.mnt = mnt;
	root.dentry = mnt->mnt_root;
	set_fs_pwd(current->fs, &root);
	set_fs_root(current->fs, &root);
}

extern "C" void __init mnt_init(void)
{
	unsigned int u;
	int err;

	mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);

	mount_hashtable = (struct hlist_head *)alloc_large_system_hash(
		"Mount-cache", sizeof(struct hlist_head), mhash_entries, 19, 0, &m_hash_shift,
		&m_hash_mask, 0, 0);
	mountpoint_hashtable = (struct hlist_head *)alloc_large_system_hash(
		"Mountpoint-cache", sizeof(struct hlist_head), mphash_entries, 19, 0,
		&mp_hash_shift, &mp_hash_mask, 0, 0);
	if (!mount_hashtable || !mountpoint_hashtable)
		panic("Failed to allocate mount hash table\n");

	for (u = 0; u <= m_hash_mask; u++)
		INIT_HLIST_HEAD(&mount_hashtable[u]);
	for (u = 0; u <= mp_hash_mask; u++)
		INIT_HLIST_HEAD(&mountpoint_hashtable[u]);

	kernfs_init();
	err = sysfs_init();
	if (err)
		printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
	fs_kobj = kobject_create_and_add("fs", nullptr);
	if (!fs_kobj)
		printk(KERN_WARNING "%s: kobj create error\n", __func__);

	init_rootfs();
	init_mount_tree();
}
