/*
 * The mount tree in the running kernel: a small file system of the suite's
 * own (directories a, b, c and a file f) mounted on a directory of the root
 * file system, crossed by path walk, stacked, bound and recursively bound,
 * cloned with each clone flag's locks and propagation links,
 * unmounted busy, lazily and by expiry, switched read-only under writers,
 * and released by the last reference from the caller or the work queue.
 * Every case ends with no fixture super block alive, the namespace's mount
 * count where it started and the lowest free mount id where it was.
 */
#include <varno/ktest.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/fs_pin.h>
#include <varno/fs_struct.h>
#include <varno/namei.h>
#include <varno/libfs.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/rcupdate.h>
#include <varno/workqueue.h>
#include <varno/user_namespace.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include "ktest_vfs.h"
#include "../../fs/mount.h"
#include "../../fs/pnode.h"

namespace {

using ktest_vfs::settle;

#define FX_MAGIC 0x6d6e7431
#define TOP "/vfs_mount_test"

/* ---- The fixture file system ---- */

atomic_t fx_supers;			/* super blocks alive */
struct task_struct *fx_last_killer;	/* who shut the last one down */

const char fx_text[] = "fixture";

ssize_t fx_read(struct file *file, char *buf, size_t n, loff_t *pos)
{
	if (*pos >= (loff_t)sizeof(fx_text))
		return 0;
	if (n > sizeof(fx_text) - *pos)
		n = sizeof(fx_text) - *pos;
	memcpy(buf, fx_text + *pos, n);
	*pos += n;
	return n;
}

constinit const struct file_operations fx_file_fops = {
	.read = fx_read,
};

/* Directories whose entries can be removed. */
constinit const struct inode_operations fx_dir_iops = {
	.lookup = simple_lookup,
	.rmdir = simple_rmdir,
};

int fx_fill(struct super_block *sb, void *data, int silent)
{
	static const struct tree_descr files[] = {
		{ nullptr, nullptr, 0 },
		{ nullptr, nullptr, 0 },
		{ "f", &fx_file_fops, S_IRUGO | S_IWUSR },
		{ "", nullptr, 0 },
	};
	static const char *const dirs[] = { "a", "b", "c" };
	int err;

	atomic_inc(&fx_supers);
	err = simple_fill_super(sb, FX_MAGIC, files);
	if (err)
		return err;
	d_inode(sb->s_root)->i_op = &fx_dir_iops;
	return ktest_vfs::add_dirs(sb, dirs, &fx_dir_iops);
}

struct dentry *fx_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
	return mount_nodev(type, flags, data, fx_fill);
}

void fx_kill(struct super_block *sb)
{
	kill_litter_super(sb);
	fx_last_killer = current;
	atomic_dec(&fx_supers);
}

struct file_system_type fx_type = {
	.name = "mnttest",
	.mount = fx_mount,
	.kill_sb = fx_kill,
};

/* ---- Helpers ---- */

struct vfsmount *fx_new(void)
{
	return vfs_kern_mount(&fx_type, 0, "fixture", nullptr);
}

/* The lowest mount id free now. */
int lowest_free_id(void)
{
	struct mount *m = alloc_vfsmnt(nullptr);
	int id;

	if (!m)
		return -1;
	id = m->mnt_id;
	mnt_free_id(m);
	free_vfsmnt(m);
	return id;
}

/*
 * Attaches the detached tree at m on top of whatever is mounted at where,
 * with no propagation; the tree's first reference becomes the namespace's.
 */
int graft_path(struct vfsmount *m, struct path *where)
{
	struct mountpoint *mp = lock_mount(where);
	struct mount *parent;
	int err;

	if (IS_ERR(mp))
		return PTR_ERR(mp);
	parent = real_mount(where->mnt);
	err = count_mounts(parent->mnt_ns, real_mount(m));
	if (!err) {
		lock_mount_hash();
		mnt_set_mountpoint(parent, mp, real_mount(m));
		commit_tree(real_mount(m));
		unlock_mount_hash();
	}
	unlock_mount(mp);
	return err;
}

int graft(struct vfsmount *m, const char *where)
{
	struct path p;
	int err = kern_path(where, LK_FOLLOW, &p);

	if (err)
		return err;
	err = graft_path(m, &p);
	path_put(&p);
	return err;
}

/* umount(2) of name from the kernel. */
int umount_at(const char *name, int flags)
{
	struct path p;
	int err = kern_path_mountpoint(AT_FDCWD, name, &p, LK_FOLLOW);

	if (err)
		return err;
	if (p.dentry != p.mnt->mnt_root)
		err = -EINVAL;
	else
		err = do_umount(real_mount(p.mnt), flags);
	dput(p.dentry);
	mntput_no_expire(real_mount(p.mnt));
	return err;
}

/* The mount (no reference kept) and whether name is the root of it. */
struct vfsmount *mnt_at(const char *name, bool *is_root = nullptr)
{
	struct path p;

	if (kern_path(name, LK_FOLLOW, &p))
		return nullptr;
	if (is_root)
		*is_root = p.dentry == p.mnt->mnt_root;
	path_put(&p);
	return p.mnt;
}

struct vfsmount *root_mnt(void)
{
	return &current_mnt_ns()->root->mnt;
}

void drop_tree(struct mount *m)
{
	drop_collected_mounts(&m->mnt);
}

int nr_children(struct mount *m)
{
	struct mount *c;
	int n = 0;

	list_for_each_entry(c, &m->mnt_mounts, mnt_child)
		n++;
	return n;
}

/* Nothing of a case may outlive it. */
struct leak_check {
	int supers;
	unsigned int mounts;
	int free_id;

	leak_check()
	{
		settle();
		supers = atomic_read(&fx_supers);
		mounts = current_mnt_ns()->mounts;
		free_id = lowest_free_id();
	}

	void verify(struct ktest *t)
	{
		settle();
		KTEST_EXPECT_EQ(t, atomic_read(&fx_supers), supers);
		KTEST_EXPECT_EQ(t, current_mnt_ns()->mounts, mounts);
		KTEST_EXPECT_EQ(t, current_mnt_ns()->pending_mounts, 0);
		KTEST_EXPECT_EQ(t, lowest_free_id(), free_id);
	}
};

/* ---- Mounting, crossing and stacking ---- */

void mount_crosses_and_stacks(struct ktest *t)
{
	leak_check leaks;
	struct vfsmount *m1, *m2, *got;
	struct path p;
	bool is_root = false;

	m1 = fx_new();
	KTEST_ASSERT(t, !IS_ERR(m1));
	KTEST_ASSERT(t, graft(m1, TOP) == 0);
	KTEST_EXPECT(t, is_mounted(m1));

	/* Path walk steps onto the mounted root and into it. */
	KTEST_EXPECT(t, mnt_at(TOP, &is_root) == m1);
	KTEST_EXPECT(t, is_root);
	KTEST_ASSERT(t, kern_path(TOP "/a", LK_FOLLOW, &p) == 0);
	KTEST_EXPECT(t, p.mnt == m1);
	KTEST_EXPECT(t, p.dentry->d_parent == m1->mnt_root);
	path_put(&p);

	/* The mount sits on the root file system's directory, marked mounted. */
	struct path under = { &real_mount(m1)->mnt_parent->mnt, real_mount(m1)->mnt_mountpoint };
	KTEST_EXPECT(t, under.mnt == root_mnt());
	KTEST_EXPECT(t, d_mountpoint(under.dentry));
	got = lookup_mnt(&under);
	KTEST_EXPECT(t, got == m1);
	mntput(got);

	/* A second mount goes on top of the first; lookups find the later one. */
	m2 = fx_new();
	KTEST_ASSERT(t, !IS_ERR(m2));
	KTEST_ASSERT(t, graft(m2, TOP) == 0);
	KTEST_EXPECT(t, mnt_at(TOP) == m2);
	KTEST_EXPECT(t, real_mount(m2)->mnt_parent == real_mount(m1));
	KTEST_EXPECT(t, real_mount(m2)->mnt_mountpoint == m1->mnt_root);
	struct path on_m1 = { m1, m1->mnt_root };
	got = lookup_mnt(&on_m1);
	KTEST_EXPECT(t, got == m2);
	mntput(got);
	KTEST_EXPECT(t, __lookup_mnt(under.mnt, under.dentry) == real_mount(m1));

	/* Unmounting takes the top one first, then the one below. */
	KTEST_EXPECT_EQ(t, umount_at(TOP, 0), 0);
	KTEST_EXPECT(t, mnt_at(TOP) == m1);
	KTEST_EXPECT(t, !d_mountpoint(m1->mnt_root));
	KTEST_EXPECT_EQ(t, umount_at(TOP, 0), 0);
	KTEST_EXPECT(t, mnt_at(TOP, &is_root) == root_mnt());
	KTEST_EXPECT(t, !is_root);
	KTEST_EXPECT(t, !d_mountpoint(under.dentry));
	KTEST_EXPECT(t, lookup_mnt(&under) == nullptr);
	leaks.verify(t);
}

/* ---- Bind mounts and tree copies ---- */

int count_mount(struct vfsmount *, void *arg)
{
	(*(int *)arg)++;
	return 0;
}

void bind_and_recursive_bind(struct ktest *t)
{
	leak_check leaks;
	struct vfsmount *m1 = fx_new(), *m2 = fx_new(), *c;
	struct mount *clone, *tree;
	struct path p;
	int n = 0;

	KTEST_ASSERT(t, !IS_ERR(m1) && !IS_ERR(m2));
	KTEST_ASSERT(t, graft(m1, TOP) == 0);
	KTEST_ASSERT(t, graft(m2, TOP "/a") == 0);

	/* A plain bind shows the same super block without what is mounted below. */
	down_write(&namespace_sem);
	clone = clone_mnt(real_mount(m1), m1->mnt_root, 0);
	namespace_unlock();
	KTEST_ASSERT(t, !IS_ERR(clone));
	KTEST_ASSERT(t, graft(&clone->mnt, TOP "/b") == 0);
	KTEST_ASSERT(t, kern_path(TOP "/b/a", LK_FOLLOW, &p) == 0);
	KTEST_EXPECT(t, p.mnt == &clone->mnt);
	KTEST_EXPECT(t, p.mnt->mnt_sb == m1->mnt_sb);
	path_put(&p);

	/* A collected copy has the tree's shape: m1, m2 at a, the bind at b. */
	KTEST_ASSERT(t, kern_path(TOP, LK_FOLLOW, &p) == 0);
	c = collect_mounts(&p);
	path_put(&p);
	KTEST_ASSERT(t, !IS_ERR(c));
	KTEST_EXPECT_EQ(t, iterate_mounts(count_mount, &n, c), 0);
	KTEST_EXPECT_EQ(t, n, 3);
	KTEST_EXPECT(t, !is_mounted(c));
	drop_collected_mounts(c);

	/* A recursive bind carries the mounts below along. */
	down_write(&namespace_sem);
	tree = copy_tree(real_mount(m1), m1->mnt_root, CL_COPY_MNT_NS_FILE);
	namespace_unlock();
	KTEST_ASSERT(t, !IS_ERR(tree));
	KTEST_EXPECT_EQ(t, nr_children(tree), 2);
	KTEST_ASSERT(t, graft(&tree->mnt, TOP "/c") == 0);
	KTEST_ASSERT(t, kern_path(TOP "/c/a", LK_FOLLOW, &p) == 0);
	KTEST_EXPECT(t, p.mnt != m2);
	KTEST_EXPECT(t, p.mnt->mnt_sb == m2->mnt_sb);
	KTEST_EXPECT(t, p.dentry == p.mnt->mnt_root);
	KTEST_EXPECT(t, real_mount(p.mnt)->mnt_ns == current_mnt_ns());
	path_put(&p);

	/* The copy has children: only a lazy unmount takes it, whole. */
	KTEST_EXPECT_EQ(t, umount_at(TOP "/c", 0), -EBUSY);
	KTEST_EXPECT_EQ(t, umount_at(TOP "/c", MNT_DETACH), 0);
	KTEST_EXPECT(t, mnt_at(TOP "/c") == m1);
	KTEST_EXPECT_EQ(t, umount_at(TOP "/b", 0), 0);
	KTEST_EXPECT_EQ(t, umount_at(TOP "/a", 0), 0);
	KTEST_EXPECT_EQ(t, umount_at(TOP, 0), 0);
	leaks.verify(t);
}

void copy_tree_leaves_out_what_it_must(struct ktest *t)
{
	leak_check leaks;
	struct vfsmount *m1 = fx_new(), *m2 = fx_new(), *m3 = fx_new();
	struct mount *res, *shared;
	struct path b;

	KTEST_ASSERT(t, !IS_ERR(m1) && !IS_ERR(m2) && !IS_ERR(m3));
	KTEST_ASSERT(t, graft(m1, TOP) == 0);
	KTEST_ASSERT(t, graft(m2, TOP "/a") == 0);
	KTEST_ASSERT(t, graft(m3, TOP "/b") == 0);
	lock_mount_hash();
	m3->mnt_flags |= MNT_UNBINDABLE;
	unlock_mount_hash();
	KTEST_ASSERT(t, kern_path(TOP "/b", 0, &b) == 0);
	/* The walk stepped onto m3; its mountpoint is m1's b. */
	struct dentry *b_of_m1 = real_mount(b.mnt)->mnt_mountpoint;
	path_put(&b);

	const struct {
		const char *what;
		struct vfsmount **src;
		bool at_b;		/* copy from m1's b instead of the source's root */
		int flags;
		int err;		/* expected error, or 0 */
		int children;
		struct vfsmount **child_sb_of;
	} cases[] = {
		{ "unbindable child left out", &m1, false, 0, 0, 1, &m2 },
		{ "unbindable child copied on request", &m1, false, CL_COPY_UNBINDABLE, 0, 2, nullptr },
		{ "unbindable top refused", &m3, false, 0, -EINVAL, 0, nullptr },
		{ "only mountpoints below the dentry", &m1, true, CL_COPY_UNBINDABLE, 0, 1, &m3 },
	};
	for (const auto &c : cases) {
		struct dentry *from = c.at_b ? b_of_m1 : (*c.src)->mnt_root;

		down_write(&namespace_sem);
		res = copy_tree(real_mount(*c.src), from, c.flags);
		namespace_unlock();
		if (c.err) {
			if (!IS_ERR(res))
				drop_tree(res);
			KTEST_EXPECT_EQ(t, IS_ERR(res) ? PTR_ERR(res) : 0, c.err);
			continue;
		}
		if (IS_ERR(res)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: error %ld", c.what, PTR_ERR(res));
			continue;
		}
		KTEST_EXPECT(t, res->mnt.mnt_root == from);
		KTEST_EXPECT_EQ(t, nr_children(res), c.children);
		if (c.child_sb_of && nr_children(res) == 1) {
			struct mount *child = list_first_entry(&res->mnt_mounts, struct mount, mnt_child);
			KTEST_EXPECT(t, child->mnt.mnt_sb == (*c.child_sb_of)->mnt_sb);
		}
		drop_tree(res);
	}

	/* A make-shared clone of a mount that is not shared gets a group of its own. */
	down_write(&namespace_sem);
	shared = clone_mnt(real_mount(m1), m1->mnt_root, CL_MAKE_SHARED | CL_PRIVATE);
	namespace_unlock();
	KTEST_ASSERT(t, !IS_ERR(shared));
	KTEST_EXPECT(t, shared->mnt_group_id != 0);
	KTEST_EXPECT(t, IS_MNT_SHARED(shared));
	KTEST_EXPECT(t, real_mount(m1)->mnt_group_id == 0);
	KTEST_EXPECT(t, list_empty(&real_mount(m1)->mnt_share));
	drop_tree(shared);

	/* Private clones for kernel users: unbindable sources are refused. */
	struct path p3 = { m3, m3->mnt_root };
	KTEST_EXPECT_EQ(t, PTR_ERR(clone_private_mount(&p3)), -EINVAL);
	struct path p1 = { m1, m1->mnt_root };
	struct vfsmount *priv = clone_private_mount(&p1);
	KTEST_ASSERT(t, !IS_ERR(priv));
	KTEST_EXPECT(t, priv->mnt_sb == m1->mnt_sb && !is_mounted(priv));
	mntput(priv);

	KTEST_EXPECT_EQ(t, umount_at(TOP "/b", 0), 0);
	KTEST_EXPECT_EQ(t, umount_at(TOP "/a", 0), 0);
	KTEST_EXPECT_EQ(t, umount_at(TOP, 0), 0);
	leaks.verify(t);
}

/*
 * What each clone flag gives the clone: the locks of a clone for a less
 * privileged namespace, its place in the source's peer group, slave list
 * and expiry list, and the state bits it never inherits.
 */
void clone_flags_decide_locks_and_propagation(struct ktest *t)
{
	leak_check leaks;
	LIST_HEAD(expiry);
	struct vfsmount *m1 = fx_new();
	struct mount *src;
	const int imposed = MNT_READONLY | MNT_NODEV | MNT_NOSUID | MNT_NOEXEC;
	const int locks = MNT_LOCK_READONLY | MNT_LOCK_NODEV | MNT_LOCK_NOSUID | MNT_LOCK_NOEXEC;
	/* A namespace copy for a less privileged user namespace. */
	const int ns_copy = CL_EXPIRE | CL_COPY_UNBINDABLE | CL_SHARED_TO_SLAVE | CL_UNPRIVILEGED;

	KTEST_ASSERT(t, !IS_ERR(m1));
	KTEST_ASSERT(t, graft(m1, TOP) == 0);
	src = real_mount(m1);
	down_write(&namespace_sem);
	KTEST_ASSERT(t, mnt_alloc_group_id(src) == 0);
	lock_mount_hash();
	set_mnt_shared(src);
	m1->mnt_flags |= imposed | MNT_MARKED;
	unlock_mount_hash();
	namespace_unlock();

	const struct {
		const char *what;
		int flags;
		bool on_expiry;		/* the source sits on an expiry list */
		int locked;		/* lock bits the clone must carry */
		bool mnt_locked;
		bool peer;		/* in the source's peer group */
		bool slave;		/* a slave of the source */
	} cases[] = {
		{ "plain bind of a shared mount", 0, false, 0, false, true, false },
		{ "between namespaces", CL_UNPRIVILEGED, false, locks | MNT_LOCK_ATIME, true, true, false },
		{ "namespace copy, no expiry", ns_copy, false, locks | MNT_LOCK_ATIME, true, false, true },
		{ "namespace copy of an expiring mount", ns_copy, true, locks | MNT_LOCK_ATIME, false, false,
		  true },
		{ "slave", CL_SLAVE, false, 0, false, false, true },
		{ "private", CL_PRIVATE, false, 0, false, false, false },
	};
	for (const auto &c : cases) {
		if (c.on_expiry)
			mnt_set_expiry(m1, &expiry);
		down_write(&namespace_sem);
		struct mount *cl = clone_mnt(src, m1->mnt_root, c.flags);
		namespace_unlock();
		if (IS_ERR(cl)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: error %ld", c.what, PTR_ERR(cl));
			continue;
		}
		int f = cl->mnt.mnt_flags;
		KTEST_CASE_EQ(t, c.what, f & imposed, imposed);
		KTEST_CASE_EQ(t, c.what, f & (locks | MNT_LOCK_ATIME), c.locked);
		KTEST_CASE_EQ(t, c.what, !!(f & MNT_LOCKED), c.mnt_locked);
		KTEST_CASE_EQ(t, c.what, f & MNT_MARKED, 0);
		KTEST_CASE_EQ(t, c.what, cl->mnt_group_id == src->mnt_group_id, c.peer);
		KTEST_CASE_EQ(t, c.what, !list_empty(&cl->mnt_share), c.peer);
		/* A private clone is in no group; its shared bit is not part of the rule. */
		if (!(c.flags & CL_PRIVATE))
			KTEST_CASE_EQ(t, c.what, !!IS_MNT_SHARED(cl), c.peer);
		KTEST_CASE_EQ(t, c.what, cl->mnt_master == src, c.slave);
		if (!c.slave)
			KTEST_CASE_EQ(t, c.what, cl->mnt_master == nullptr, true);
		/* An expiring source takes its clone along on its list, right after it. */
		KTEST_CASE_EQ(t, c.what, src->mnt_expire.next == &cl->mnt_expire, c.on_expiry);
		drop_tree(cl);
		if (c.on_expiry) {
			down_write(&namespace_sem);
			list_del_init(&src->mnt_expire);
			namespace_unlock();
		}
	}

	down_write(&namespace_sem);
	lock_mount_hash();
	m1->mnt_flags &= ~(imposed | MNT_MARKED);
	change_mnt_propagation(src, MS_PRIVATE);
	unlock_mount_hash();
	namespace_unlock();
	KTEST_EXPECT_EQ(t, src->mnt_group_id, 0);
	KTEST_EXPECT_EQ(t, umount_at(TOP, 0), 0);
	leaks.verify(t);
}

/* ---- Unmounting ---- */

void umount_busy_then_lazy_keeps_open_file(struct ktest *t)
{
	leak_check leaks;
	struct vfsmount *m1 = fx_new();
	struct file *file;
	char buf[16] = {};
	loff_t pos = 0;

	KTEST_ASSERT(t, !IS_ERR(m1));
	KTEST_ASSERT(t, graft(m1, TOP) == 0);
	file = filp_open(TOP "/f", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(file));
	KTEST_EXPECT(t, file->f_path.mnt == m1);

	/* The open file holds the mount: a plain unmount is refused, nothing changes. */
	KTEST_EXPECT_EQ(t, umount_at(TOP, 0), -EBUSY);
	KTEST_EXPECT(t, mnt_at(TOP) == m1);
	KTEST_EXPECT(t, is_mounted(m1));

	/* A lazy one takes the mount out of every lookup at once. */
	KTEST_EXPECT_EQ(t, umount_at(TOP, MNT_DETACH), 0);
	KTEST_EXPECT(t, mnt_at(TOP) == root_mnt());
	KTEST_EXPECT(t, !is_mounted(m1));
	KTEST_EXPECT(t, (m1->mnt_flags & MNT_UMOUNT) != 0);

	/* The file keeps working, and keeps its file system alive. */
	settle();
	KTEST_EXPECT_EQ(t, file->f_op->read(file, buf, sizeof(buf), &pos), sizeof(fx_text));
	KTEST_EXPECT_STREQ(t, buf, fx_text);
	KTEST_EXPECT_EQ(t, atomic_read(&fx_supers), leaks.supers + 1);

	/* The last reference shuts it down. */
	filp_close(file, nullptr);
	leaks.verify(t);
}

void expiry_takes_two_idle_passes(struct ktest *t)
{
	leak_check leaks;
	LIST_HEAD(expiry);
	struct vfsmount *m = fx_new();

	KTEST_ASSERT(t, !IS_ERR(m));
	KTEST_ASSERT(t, graft(m, TOP) == 0);
	mnt_set_expiry(m, &expiry);

	/* The first pass only marks; the second finds it still idle and unmounts it. */
	mark_mounts_for_expiry(&expiry);
	KTEST_EXPECT(t, is_mounted(m));
	KTEST_EXPECT_EQ(t, real_mount(m)->mnt_expiry_mark, 1);
	mark_mounts_for_expiry(&expiry);
	KTEST_EXPECT(t, mnt_at(TOP) == root_mnt());
	KTEST_EXPECT(t, list_empty(&expiry));
	settle();

	/* A use between the passes clears the mark: one more pass is needed. */
	m = fx_new();
	KTEST_ASSERT(t, !IS_ERR(m));
	KTEST_ASSERT(t, graft(m, TOP) == 0);
	mnt_set_expiry(m, &expiry);
	mark_mounts_for_expiry(&expiry);
	mntput(mntget(m));
	KTEST_EXPECT_EQ(t, real_mount(m)->mnt_expiry_mark, 0);
	mark_mounts_for_expiry(&expiry);
	KTEST_EXPECT(t, mnt_at(TOP) == m);

	/* A busy mount is marked but never taken. */
	mntget(m);
	mark_mounts_for_expiry(&expiry);
	mark_mounts_for_expiry(&expiry);
	KTEST_EXPECT(t, is_mounted(m));
	mntput(m);
	mark_mounts_for_expiry(&expiry);
	mark_mounts_for_expiry(&expiry);
	KTEST_EXPECT(t, mnt_at(TOP) == root_mnt());
	KTEST_EXPECT(t, list_empty(&expiry));
	leaks.verify(t);
}

/* do_umount with the expire flag, as umount(2) gives it: the caller's reference is dropped without clearing the mark. */
int umount_expire(const char *name)
{
	return umount_at(name, MNT_EXPIRE);
}

void umount_requests_and_their_errors(struct ktest *t)
{
	leak_check leaks;
	struct vfsmount *m = fx_new();

	/* Flags outside the four known bits are refused before the name is read. */
	KTEST_EXPECT_EQ(t, sys_umount(nullptr, 0x10), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_umount(nullptr, MNT_DETACH | 0x100), -EINVAL);

	KTEST_ASSERT(t, !IS_ERR(m));
	KTEST_ASSERT(t, graft(m, TOP) == 0);
	KTEST_EXPECT_EQ(t, umount_at(TOP, MNT_EXPIRE | MNT_DETACH), -EINVAL);
	KTEST_EXPECT_EQ(t, umount_at(TOP, MNT_EXPIRE | MNT_FORCE), -EINVAL);

	/* A mount in use elsewhere cannot expire. */
	mntget(m);
	KTEST_EXPECT_EQ(t, umount_expire(TOP), -EBUSY);
	mntput(m);

	/* The first request marks, the second unmounts the still idle mount. */
	KTEST_EXPECT_EQ(t, umount_expire(TOP), -EAGAIN);
	KTEST_EXPECT(t, is_mounted(m));
	KTEST_EXPECT_EQ(t, umount_expire(TOP), 0);
	KTEST_EXPECT(t, mnt_at(TOP) == root_mnt());

	/* The name must be the root of a mount. */
	m = fx_new();
	KTEST_ASSERT(t, !IS_ERR(m));
	KTEST_ASSERT(t, graft(m, TOP) == 0);
	KTEST_EXPECT_EQ(t, umount_at(TOP "/a", 0), -EINVAL);

	/*
	 * A mount locked after umount(2) looked at it (pivot_root moves the
	 * old root's lock onto the new root) is refused once the unmount holds
	 * the namespace, lazily or not.
	 */
	lock_mount_hash();
	real_mount(m)->mnt.mnt_flags |= MNT_LOCKED;
	unlock_mount_hash();
	KTEST_EXPECT_EQ(t, do_umount(real_mount(m), MNT_DETACH), -EINVAL);
	KTEST_EXPECT_EQ(t, do_umount(real_mount(m), 0), -EINVAL);
	KTEST_EXPECT(t, is_mounted(m));
	lock_mount_hash();
	real_mount(m)->mnt.mnt_flags &= ~MNT_LOCKED;
	unlock_mount_hash();
	KTEST_EXPECT_EQ(t, umount_at(TOP, MNT_FORCE), 0);
	leaks.verify(t);
}

void submounts_and_detached_mountpoints(struct ktest *t)
{
	leak_check leaks;
	struct vfsmount *m1 = fx_new(), *m2 = fx_new();
	struct path a;

	/* An idle automounted submount goes first, so its parent unmounts. */
	KTEST_ASSERT(t, !IS_ERR(m1) && !IS_ERR(m2));
	KTEST_ASSERT(t, graft(m1, TOP) == 0);
	KTEST_ASSERT(t, graft(m2, TOP "/a") == 0);
	lock_mount_hash();
	m2->mnt_flags |= MNT_SHRINKABLE;
	unlock_mount_hash();
	KTEST_EXPECT_EQ(t, umount_at(TOP, 0), 0);
	KTEST_EXPECT(t, mnt_at(TOP) == root_mnt());
	settle();

	/* A child that is not shrinkable keeps the parent busy. */
	m1 = fx_new();
	m2 = fx_new();
	KTEST_ASSERT(t, !IS_ERR(m1) && !IS_ERR(m2));
	KTEST_ASSERT(t, graft(m1, TOP) == 0);
	KTEST_ASSERT(t, kern_path(TOP "/a", 0, &a) == 0);
	KTEST_ASSERT(t, graft(m2, TOP "/a") == 0);
	KTEST_EXPECT_EQ(t, umount_at(TOP, 0), -EBUSY);

	/*
	 * Busy checks of automounters: each mount may have the reference of
	 * its tree and one more (the caller's; here the path to a on m1).
	 */
	KTEST_EXPECT_EQ(t, may_umount_tree(m1), 1);
	mntget(m2);
	KTEST_EXPECT_EQ(t, may_umount_tree(m1), 0);
	KTEST_EXPECT_EQ(t, may_umount(m2), 1);
	mntget(m2);
	KTEST_EXPECT_EQ(t, may_umount(m2), 0);
	mntput(m2);
	mntput(m2);

	/* The dentry going away takes everything mounted on it. */
	detach_mounts(a.dentry);
	KTEST_EXPECT(t, mnt_at(TOP "/a") == m1);
	KTEST_EXPECT(t, !d_mountpoint(a.dentry));
	path_put(&a);
	KTEST_EXPECT_EQ(t, may_umount_tree(m1), 1);
	KTEST_EXPECT_EQ(t, umount_at(TOP, 0), 0);
	leaks.verify(t);
}

/*
 * A mount point its file system finds stale: the name is unhashed and
 * everything mounted on it goes (the mounts stacked there too); a mount on a
 * sibling stays.
 */
void invalidated_mount_point_loses_its_mounts(struct ktest *t)
{
	leak_check leaks;
	struct vfsmount *m1 = fx_new(), *m2 = fx_new(), *m3 = fx_new(), *m4 = fx_new();
	struct path a;

	KTEST_ASSERT(t, !IS_ERR(m1) && !IS_ERR(m2) && !IS_ERR(m3) && !IS_ERR(m4));
	KTEST_ASSERT(t, graft(m1, TOP) == 0);
	KTEST_ASSERT(t, kern_path(TOP "/a", 0, &a) == 0);
	KTEST_ASSERT(t, graft(m2, TOP "/a") == 0);
	KTEST_ASSERT(t, graft(m3, TOP "/a") == 0);
	KTEST_ASSERT(t, graft(m4, TOP "/b") == 0);
	KTEST_EXPECT_EQ(t, nr_children(real_mount(m1)), 2);

	d_invalidate(a.dentry);
	KTEST_EXPECT(t, d_unhashed(a.dentry));
	KTEST_EXPECT(t, !d_mountpoint(a.dentry));
	KTEST_EXPECT_EQ(t, nr_children(real_mount(m1)), 1);
	KTEST_EXPECT(t, mnt_at(TOP "/b") == m4);
	KTEST_EXPECT(t, mnt_at(TOP "/a") == nullptr);

	/* The fixture's tree kept a's first reference, which no teardown reaches once it is unhashed. */
	dput(a.dentry);
	path_put(&a);
	KTEST_EXPECT_EQ(t, umount_at(TOP "/b", 0), 0);
	KTEST_EXPECT_EQ(t, umount_at(TOP, 0), 0);
	leaks.verify(t);
}

/* ---- Kernel mounts and releases ---- */

void kernel_mounts_and_deferred_release(struct ktest *t)
{
	leak_check leaks;
	struct vfsmount *k, *o;

	/* A long-term kernel mount is released within kern_unmount itself. */
	k = kern_mount(&fx_type);
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT(t, real_mount(k)->mnt_ns == MNT_NS_INTERNAL);
	KTEST_EXPECT(t, (k->mnt_flags & MNT_INTERNAL) != 0);
	mntput(mntget(k));
	KTEST_EXPECT_EQ(t, atomic_read(&fx_supers), leaks.supers + 1);
	kern_unmount(k);
	KTEST_EXPECT_EQ(t, atomic_read(&fx_supers), leaks.supers);
	KTEST_EXPECT(t, fx_last_killer == current);

	/* The last reference to an ordinary mount, dropped by a kernel thread, goes to the work queue. */
	fx_last_killer = nullptr;
	o = fx_new();
	KTEST_ASSERT(t, !IS_ERR(o));
	mntput(o);
	settle();
	KTEST_EXPECT_EQ(t, atomic_read(&fx_supers), leaks.supers);
	KTEST_EXPECT(t, fx_last_killer != nullptr && fx_last_killer != current);
	KTEST_EXPECT(t, fx_last_killer && (fx_last_killer->flags & PF_WQ_WORKER));

	/* A private internal clone is released by its last mntput itself. */
	fx_last_killer = nullptr;
	o = fx_new();
	KTEST_ASSERT(t, !IS_ERR(o));
	struct path po = { o, o->mnt_root };
	struct vfsmount *ci = mnt_clone_internal(&po);
	KTEST_ASSERT(t, !IS_ERR(ci));
	KTEST_EXPECT(t, (ci->mnt_flags & MNT_INTERNAL) && ci->mnt_sb == o->mnt_sb);
	mntput(o);
	settle();
	KTEST_EXPECT_EQ(t, atomic_read(&fx_supers), leaks.supers + 1);
	mntput(ci);
	KTEST_EXPECT_EQ(t, atomic_read(&fx_supers), leaks.supers);
	KTEST_EXPECT(t, fx_last_killer == current);

	/* No automounts below a file system that a user namespace owns. */
	static struct user_namespace other_ns;
	o = fx_new();
	KTEST_ASSERT(t, !IS_ERR(o));
	struct user_namespace *saved = o->mnt_sb->s_user_ns;
	o->mnt_sb->s_user_ns = &other_ns;
	KTEST_EXPECT_EQ(t, PTR_ERR(vfs_submount(o->mnt_root, &fx_type, "sub", nullptr)), -EPERM);
	o->mnt_sb->s_user_ns = saved;
	struct vfsmount *sub = vfs_submount(o->mnt_root, &fx_type, "sub", nullptr);
	KTEST_EXPECT(t, !IS_ERR(sub));
	if (!IS_ERR(sub))
		mntput(sub);
	mntput(o);

	/* Unknown type, and mount objects' ids reused lowest first. */
	KTEST_EXPECT_EQ(t, PTR_ERR(vfs_kern_mount(nullptr, 0, "x", nullptr)), -ENODEV);
	settle();
	struct vfsmount *a = fx_new(), *b = fx_new();
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	int id_a = real_mount(a)->mnt_id;
	KTEST_EXPECT(t, real_mount(b)->mnt_id > id_a);
	mntput(a);
	settle();
	struct vfsmount *c = fx_new();
	KTEST_ASSERT(t, !IS_ERR(c));
	KTEST_EXPECT_EQ(t, real_mount(c)->mnt_id, id_a);
	mntput(b);
	mntput(c);
	leaks.verify(t);
}

void mount_limit_and_removed_directories(struct ktest *t)
{
	leak_check leaks;
	struct mnt_namespace *ns = current_mnt_ns();
	struct vfsmount *m1 = fx_new(), *m2 = fx_new();
	int saved_max = sysctl_mount_max;
	struct path a;

	KTEST_ASSERT(t, !IS_ERR(m1) && !IS_ERR(m2));

	/* A namespace at its maximum refuses one more; raising the limit admits it. */
	sysctl_mount_max = ns->mounts + ns->pending_mounts;
	KTEST_EXPECT_EQ(t, count_mounts(ns, real_mount(m1)), -ENOSPC);
	KTEST_EXPECT_EQ(t, graft(m1, TOP), -ENOSPC);
	sysctl_mount_max++;
	KTEST_EXPECT_EQ(t, graft(m1, TOP), 0);
	sysctl_mount_max = saved_max;

	/* Nothing can be mounted on a directory that was removed. */
	KTEST_ASSERT(t, kern_path(TOP "/a", 0, &a) == 0);
	/* The remover holds a reference of its own, as rmdir's lookup does. */
	dget(a.dentry);
	inode_lock(d_inode(m1->mnt_root));
	KTEST_EXPECT_EQ(t, vfs_rmdir(d_inode(m1->mnt_root), a.dentry), 0);
	inode_unlock(d_inode(m1->mnt_root));
	dput(a.dentry);
	KTEST_EXPECT_EQ(t, graft_path(m2, &a), -ENOENT);
	path_put(&a);
	mntput(m2);

	KTEST_EXPECT_EQ(t, umount_at(TOP, 0), 0);
	leaks.verify(t);
}

/* ---- The caller's root, reachability and moving a mount ---- */

void callers_root_and_reachability(struct ktest *t)
{
	leak_check leaks;
	struct vfsmount *m1 = fx_new(), *m2 = fx_new(), *det = fx_new();
	struct path saved_root, a, top_root;
	struct super_block *sb;

	KTEST_ASSERT(t, !IS_ERR(m1) && !IS_ERR(m2) && !IS_ERR(det));
	KTEST_ASSERT(t, graft(m1, TOP) == 0);
	KTEST_ASSERT(t, graft(m2, TOP "/a") == 0);
	sb = m1->mnt_sb;

	/* Reachability climbs mounts: m2's root lies below m1's, not the other way. */
	struct path p1 = { m1, m1->mnt_root }, p2 = { m2, m2->mnt_root };
	struct path fs_root = { root_mnt(), root_mnt()->mnt_root };
	KTEST_EXPECT(t, path_is_under(&p2, &p1));
	KTEST_EXPECT(t, path_is_under(&p2, &fs_root));
	KTEST_EXPECT(t, !path_is_under(&p1, &p2));
	struct path pd = { det, det->mnt_root };
	KTEST_EXPECT(t, !path_is_under(&pd, &fs_root));

	/* Set-id bits count only on mounts of the caller's namespace without nosuid. */
	KTEST_EXPECT(t, mnt_may_suid(m1));
	KTEST_EXPECT(t, !mnt_may_suid(det));
	KTEST_EXPECT(t, our_mnt(m1) && !our_mnt(det));
	lock_mount_hash();
	m1->mnt_flags |= MNT_NOSUID;
	unlock_mount_hash();
	KTEST_EXPECT(t, !mnt_may_suid(m1));
	lock_mount_hash();
	m1->mnt_flags &= ~MNT_NOSUID;
	unlock_mount_hash();

	/*
	 * With m1 as the caller's root: the caller is chrooted, an expiry
	 * request on its root is refused, and a plain unmount of it remounts
	 * it read-only instead (m1 keeps its place).
	 */
	KTEST_EXPECT(t, !current_chrooted());
	get_fs_root(current->fs, &saved_root);
	set_fs_root(current->fs, &p1);
	KTEST_EXPECT(t, current_chrooted());
	KTEST_EXPECT_EQ(t, do_umount(real_mount(m1), MNT_EXPIRE), -EINVAL);
	KTEST_EXPECT_EQ(t, do_umount(real_mount(m1), 0), 0);
	KTEST_EXPECT(t, (sb->s_flags & SB_RDONLY) != 0);
	KTEST_EXPECT(t, is_mounted(m1));
	set_fs_root(current->fs, &saved_root);
	path_put(&saved_root);
	KTEST_EXPECT(t, !current_chrooted());

	/* Moving a mount to another place of its parent: from a to c. */
	KTEST_ASSERT(t, kern_path(TOP "/c", 0, &a) == 0);
	struct mountpoint *mp = get_mountpoint(a.dentry);
	KTEST_ASSERT(t, !IS_ERR(mp));
	down_write(&namespace_sem);
	lock_mount_hash();
	mnt_change_mountpoint(real_mount(m1), mp, real_mount(m2));
	put_mountpoint(mp);
	unlock_mount_hash();
	namespace_unlock();
	path_put(&a);
	KTEST_EXPECT(t, mnt_at(TOP "/c") == m2);
	KTEST_ASSERT(t, kern_path(TOP "/a", 0, &a) == 0);
	KTEST_EXPECT(t, a.mnt == m1 && !d_mountpoint(a.dentry));
	path_put(&a);

	/* Two takers of one dentry's record share it. */
	KTEST_ASSERT(t, kern_path(TOP "/b", 0, &top_root) == 0);
	struct mountpoint *r1 = get_mountpoint(top_root.dentry);
	struct mountpoint *r2 = get_mountpoint(top_root.dentry);
	KTEST_EXPECT(t, !IS_ERR(r1) && r1 == r2);
	KTEST_EXPECT(t, !IS_ERR(r1) && r1->m_count == 2);
	KTEST_EXPECT(t, d_mountpoint(top_root.dentry));
	read_seqlock_excl(&mount_lock);
	if (!IS_ERR(r2))
		put_mountpoint(r2);
	if (!IS_ERR(r1))
		put_mountpoint(r1);
	read_sequnlock_excl(&mount_lock);
	KTEST_EXPECT(t, !d_mountpoint(top_root.dentry));
	path_put(&top_root);

	mntput(det);
	KTEST_EXPECT_EQ(t, umount_at(TOP "/c", 0), 0);
	KTEST_EXPECT_EQ(t, umount_at(TOP, 0), 0);
	leaks.verify(t);
}

/* ---- Write access ---- */

void readonly_refuses_writers_and_counts_them(struct ktest *t)
{
	leak_check leaks;
	struct vfsmount *m = fx_new();
	struct mount *mnt, *ro;
	struct super_block *sb;
	struct file *file;

	KTEST_ASSERT(t, !IS_ERR(m));
	KTEST_ASSERT(t, graft(m, TOP) == 0);
	mnt = real_mount(m);
	sb = m->mnt_sb;

	/* Writers are counted and block the switch. */
	KTEST_ASSERT(t, mnt_want_write(m) == 0);
	KTEST_EXPECT_EQ(t, mnt_get_writers(mnt), 1);
	KTEST_EXPECT_EQ(t, mnt_make_readonly(mnt), -EBUSY);
	KTEST_EXPECT(t, !__mnt_is_readonly(m));
	mnt_drop_write(m);
	KTEST_EXPECT_EQ(t, mnt_get_writers(mnt), 0);
	KTEST_EXPECT_EQ(t, mnt_make_readonly(mnt), 0);
	KTEST_EXPECT(t, __mnt_is_readonly(m));
	KTEST_EXPECT_EQ(t, mnt_want_write(m), -EROFS);
	KTEST_EXPECT_EQ(t, mnt_clone_write(m), -EROFS);
	KTEST_EXPECT_EQ(t, mnt_get_writers(mnt), 0);
	KTEST_EXPECT_EQ(t, change_mount_flags(m, 0), 0);
	KTEST_EXPECT(t, !__mnt_is_readonly(m));

	/* A read-only bind refuses writers; the first mount stays writable. */
	down_write(&namespace_sem);
	ro = clone_mnt(mnt, m->mnt_root, CL_PRIVATE);
	namespace_unlock();
	KTEST_ASSERT(t, !IS_ERR(ro));
	KTEST_EXPECT_EQ(t, change_mount_flags(&ro->mnt, SB_RDONLY), 0);
	KTEST_EXPECT_EQ(t, mnt_want_write(&ro->mnt), -EROFS);
	KTEST_ASSERT(t, mnt_want_write(m) == 0);
	mnt_drop_write(m);
	mntput(&ro->mnt);

	/* A file open for writing holds a write access until it is closed. */
	file = filp_open(TOP "/f", O_WRONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(file));
	KTEST_EXPECT(t, (file->f_mode & FM_WRITER) != 0);
	KTEST_EXPECT_EQ(t, mnt_make_readonly(mnt), -EBUSY);
	KTEST_EXPECT_EQ(t, sb_prepare_remount_readonly(sb), -EBUSY);
	KTEST_EXPECT_EQ(t, sb->s_readonly_remount, 0);
	KTEST_EXPECT_EQ(t, mnt_want_write_file(file), 0);
	mnt_drop_write_file(file);
	filp_close(file, nullptr);
	settle();
	KTEST_EXPECT_EQ(t, mnt_get_writers(mnt), 0);

	/* The super block: unlinked open inodes, then the hold that stops writers. */
	atomic_long_add(1, &sb->s_remove_count);
	KTEST_EXPECT_EQ(t, sb_prepare_remount_readonly(sb), -EBUSY);
	atomic_long_add(-1, &sb->s_remove_count);
	KTEST_EXPECT_EQ(t, sb_prepare_remount_readonly(sb), 0);
	KTEST_EXPECT_EQ(t, sb->s_readonly_remount, 1);
	KTEST_EXPECT(t, !(m->mnt_flags & MNT_WRITE_HOLD));
	KTEST_EXPECT_EQ(t, mnt_want_write(m), -EROFS);
	sb->s_readonly_remount = 0;
	KTEST_EXPECT_EQ(t, mnt_make_readonly(mnt), 0);
	KTEST_EXPECT(t, !(m->mnt_flags & MNT_WRITE_HOLD));

	KTEST_EXPECT_EQ(t, umount_at(TOP, 0), 0);
	leaks.verify(t);
}

/* ---- Pins ---- */

struct test_pin {
	struct fs_pin pin;
	atomic_t kills;
	struct completion started;
	struct completion go;
	bool block;
};

void test_pin_kill(struct fs_pin *p)
{
	struct test_pin *tp = container_of(p, struct test_pin, pin);

	atomic_inc(&tp->kills);
	if (tp->block) {
		complete(&tp->started);
		wait_for_completion(&tp->go);
	}
	pin_remove(p);
}

struct pin_killer {
	struct test_pin *tp;
	atomic_t returned;
	struct completion done;
};

int pin_killer_thread(void *arg)
{
	struct pin_killer *k = (struct pin_killer *)arg;

	rcu_read_lock();
	pin_kill(&k->tp->pin);
	atomic_set(&k->returned, 1);
	complete(&k->done);
	return 0;
}

void pins_are_killed_once(struct ktest *t)
{
	leak_check leaks;
	struct vfsmount *m = fx_new();
	static struct test_pin tp, tp2;
	static struct pin_killer first, second;

	KTEST_ASSERT(t, !IS_ERR(m));

	/* Killing twice calls the kill operation once; both lists are left. */
	memset(&tp, 0, sizeof(tp));
	init_fs_pin(&tp.pin, test_pin_kill);
	pin_insert(&tp.pin, m);
	KTEST_EXPECT(t, m->mnt_sb->s_pins.first == &tp.pin.s_list);
	rcu_read_lock();
	pin_kill(&tp.pin);
	rcu_read_lock();
	pin_kill(&tp.pin);
	KTEST_EXPECT_EQ(t, atomic_read(&tp.kills), 1);
	KTEST_EXPECT(t, hlist_unhashed(&tp.pin.s_list) && hlist_unhashed(&tp.pin.m_list));
	KTEST_EXPECT(t, hlist_empty(&real_mount(m)->mnt_pins));

	/* A second killer sleeps until the first one has removed the pin. */
	memset(&tp, 0, sizeof(tp));
	init_fs_pin(&tp.pin, test_pin_kill);
	tp.block = true;
	init_completion(&tp.started);
	init_completion(&tp.go);
	pin_insert_group(&tp.pin, m, nullptr);
	KTEST_EXPECT(t, hlist_unhashed(&tp.pin.s_list));
	first.tp = second.tp = &tp;
	atomic_set(&first.returned, 0);
	atomic_set(&second.returned, 0);
	init_completion(&first.done);
	init_completion(&second.done);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(pin_killer_thread, &first, "pin-kill1")));
	wait_for_completion(&tp.started);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(pin_killer_thread, &second, "pin-kill2")));
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&second.returned), 0);
	complete(&tp.go);
	wait_for_completion(&first.done);
	wait_for_completion(&second.done);
	KTEST_EXPECT_EQ(t, atomic_read(&tp.kills), 1);

	/* Pins still hung on a mount are killed when it is released. */
	memset(&tp2, 0, sizeof(tp2));
	init_fs_pin(&tp2.pin, test_pin_kill);
	pin_insert_group(&tp2.pin, m, nullptr);
	mntput(m);
	settle();
	KTEST_EXPECT_EQ(t, atomic_read(&tp2.kills), 1);
	leaks.verify(t);
}

/* ---- Races ---- */

struct race {
	struct vfsmount *base;		/* stays mounted; others come and go on its root */
	atomic_t stop;
	atomic_t bad;
	atomic_t running;
	atomic_long_t hits;
	struct completion done;
};

int lookup_thread(void *arg)
{
	struct race *r = (struct race *)arg;
	struct path on_base = { r->base, r->base->mnt_root };

	while (!atomic_read(&r->stop)) {
		struct vfsmount *m = lookup_mnt(&on_base);

		if (m) {
			/* A counted mount is never on its way out. */
			if (m->mnt_sb->s_magic != FX_MAGIC || (READ_ONCE(m->mnt_flags) & MNT_DOOMED))
				atomic_inc(&r->bad);
			atomic_long_add(1, &r->hits);
			mntput(m);
		}
		schedule();
	}
	if (atomic_dec_and_test(&r->running))
		complete(&r->done);
	return 0;
}

int writer_thread(void *arg)
{
	struct race *r = (struct race *)arg;

	for (unsigned int i = 0; !atomic_read(&r->stop); i++) {
		if (mnt_want_write(r->base) == 0) {
			/* No read-only switch can succeed while we are counted. */
			if (READ_ONCE(r->base->mnt_flags) & MNT_READONLY)
				atomic_inc(&r->bad);
			atomic_long_add(1, &r->hits);
			mnt_drop_write(r->base);
		}
		/* Pauses now and then leave the switch a window on every processor count. */
		if (i % 64 == 63)
			msleep(1);
		else
			schedule();
	}
	if (atomic_dec_and_test(&r->running))
		complete(&r->done);
	return 0;
}

constexpr int RACE_THREADS = 3;

bool start_threads(struct ktest *t, struct race *r, int (*fn)(void *), const char *name)
{
	atomic_set(&r->stop, 0);
	atomic_set(&r->bad, 0);
	atomic_long_set(&r->hits, 0);
	atomic_set(&r->running, RACE_THREADS);
	init_completion(&r->done);
	for (int i = 0; i < RACE_THREADS; i++) {
		if (IS_ERR(kthread_run(fn, r, "%s%d", name, i))) {
			ktest_fail(t, __FILE__, __LINE__, "cannot start %s%d", name, i);
			/* The threads already started end; the missing ones never will. */
			atomic_set(&r->stop, 1);
			for (int j = i; j < RACE_THREADS; j++)
				if (atomic_dec_and_test(&r->running))
					complete(&r->done);
			wait_for_completion(&r->done);
			return false;
		}
	}
	return true;
}

void mntput_races_lookups_and_writers(struct ktest *t)
{
	leak_check leaks;
	static struct race r;
	struct vfsmount *base = fx_new();

	KTEST_ASSERT(t, !IS_ERR(base));
	KTEST_ASSERT(t, graft(base, TOP) == 0);
	r.base = base;

	/* Mounts come and go on the base's root while lookups take and drop them. */
	if (start_threads(t, &r, lookup_thread, "mnt-look")) {
		for (int i = 0; i < 300; i++) {
			struct vfsmount *m = fx_new();

			if (IS_ERR(m) || graft(m, TOP)) {
				ktest_fail(t, __FILE__, __LINE__, "mount %d failed", i);
				if (!IS_ERR(m))
					mntput(m);
				break;
			}
			/* A lookup may hold it for a moment: then only a lazy unmount goes. */
			int err = umount_at(TOP, (i & 1) ? MNT_DETACH : 0);
			if (err == -EBUSY)
				err = umount_at(TOP, MNT_DETACH);
			KTEST_EXPECT_EQ(t, err, 0);
			if (err)
				break;
		}
		atomic_set(&r.stop, 1);
		wait_for_completion(&r.done);
		KTEST_EXPECT_EQ(t, atomic_read(&r.bad), 0);
		KTEST_EXPECT(t, mnt_at(TOP) == base);
	}

	/* Writers race the read-only switch: they finish before it or are refused. */
	if (start_threads(t, &r, writer_thread, "mnt-write")) {
		int made_ro = 0;

		/*
		 * 2000 tries, and on until a switch and a writer both got through: a
		 * loaded host may starve this thread, or the writers' processors.
		 */
		const u64 give_up = local_clock() + 10 * NSEC_PER_SEC;
		for (int i = 0; i < 2000 || ((made_ro == 0 || atomic_long_read(&r.hits) == 0) && local_clock() < give_up);
		     i++) {
			if (mnt_make_readonly(real_mount(base)) == 0) {
				made_ro++;
				__mnt_unmake_readonly(real_mount(base));
			}
			schedule();
		}
		atomic_set(&r.stop, 1);
		wait_for_completion(&r.done);
		KTEST_EXPECT_EQ(t, atomic_read(&r.bad), 0);
		KTEST_EXPECT(t, made_ro > 0);
		KTEST_EXPECT(t, atomic_long_read(&r.hits) > 0);
		KTEST_EXPECT_EQ(t, mnt_get_writers(real_mount(base)), 0);
	}

	KTEST_EXPECT_EQ(t, umount_at(TOP, 0), 0);
	leaks.verify(t);
}

int vfs_mount_init(void)
{
	return ktest_vfs::make_dir(TOP);
}

const struct ktest_case vfs_mount_cases[] = {
	KTEST_CASE(mount_crosses_and_stacks),
	KTEST_CASE(bind_and_recursive_bind),
	KTEST_CASE(copy_tree_leaves_out_what_it_must),
	KTEST_CASE(clone_flags_decide_locks_and_propagation),
	KTEST_CASE(umount_busy_then_lazy_keeps_open_file),
	KTEST_CASE(expiry_takes_two_idle_passes),
	KTEST_CASE(umount_requests_and_their_errors),
	KTEST_CASE(submounts_and_detached_mountpoints),
	KTEST_CASE(kernel_mounts_and_deferred_release),
	KTEST_CASE(mount_limit_and_removed_directories),
	KTEST_CASE(callers_root_and_reachability),
	KTEST_CASE(readonly_refuses_writers_and_counts_them),
	KTEST_CASE(pins_are_killed_once),
	KTEST_CASE(mntput_races_lookups_and_writers),
	KTEST_CASE(invalidated_mount_point_loses_its_mounts),
};

} // namespace

/* The suite's name has a dot, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite vfs_mount_suite = {
	"vfs.mount", vfs_mount_cases, sizeof(vfs_mount_cases) / sizeof(vfs_mount_cases[0]),
	vfs_mount_init,
};
