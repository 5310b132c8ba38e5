/*
 * vfs.walk: the path walk, path names of dentries, the task's file-system
 * context and the permission checks.
 *
 * The tree lives under /wt of the root file system, with a small fixture
 * file system ("walkfs") mounted on /wt/mnt. walkfs's directories have a
 * permission operation that can disturb a dentry's d_seq while an RCU walk
 * asks it, which is how the suite makes the lock-free walk fall back.
 */
#include <varno/ktest.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/libfs.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/process_calls.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/uaccess.h>
#include <varno/mman.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include "../../fs/internal.h"
#include "../../fs/mount.h"
#include "../../kernel/audit.h"
#include "ktest_mm_borrowed.h"

namespace {

/* ---- The walkfs fixture ---- */

/* A dentry whose d_seq the next RCU-mode permission check bumps once (a racing rename). */
struct dentry *walkfs_disturb;
atomic_t walkfs_disturbed;

int walkfs_permission(struct inode *inode, int mask)
{
	if (mask & MAY_NOT_BLOCK) {
		struct dentry *d = READ_ONCE(walkfs_disturb);

		if (d && __atomic_compare_exchange_n(&walkfs_disturb, &d, (struct dentry *)nullptr, false,
						     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
			raw_write_seqcount_begin(&d->d_seq);
			raw_write_seqcount_end(&d->d_seq);
			atomic_inc(&walkfs_disturbed);
		}
	}
	return generic_permission(inode, mask);
}

struct inode_operations walkfs_dir_iops;

/* An automount point whose method reports each time that someone else mounted already. */
atomic_t walkfs_automounts;

struct vfsmount *walkfs_automount(struct path *path)
{
	atomic_inc(&walkfs_automounts);
	return nullptr;
}

/* The root refuses the first weak revalidation of a walk that is not revalidating everything. */
atomic_t walkfs_weak_calls;
bool walkfs_stale_once;

int walkfs_weak_revalidate(struct dentry *dentry, unsigned int flags)
{
	atomic_inc(&walkfs_weak_calls);
	if (READ_ONCE(walkfs_stale_once) && !(flags & LK_REVAL))
		return 0;
	return 1;
}

/* A name its file system always refuses to trust once cached. */
int walkfs_refuse(struct dentry *dentry, unsigned int flags)
{
	return 0;
}

const struct dentry_operations walkfs_stale_dops = {
	.d_revalidate = walkfs_refuse,
};

/* An automount point that mounts a new walkfs instance on itself. */
extern struct file_system_type walkfs_type;
atomic_t walkfs_real_automounts;

struct vfsmount *walkfs_automount_real(struct path *path)
{
	struct vfsmount *m = vfs_kern_mount(&walkfs_type, 0, "walkfs", nullptr);

	atomic_inc(&walkfs_real_automounts);
	/* The walk's reference and the mount tree's. */
	if (!IS_ERR(m))
		mntget(m);
	return m;
}

const struct dentry_operations walkfs_automnt_dops = {
	.d_automount = walkfs_automount_real,
};

const struct dentry_operations walkfs_auto_dops = {
	.d_automount = walkfs_automount,
};

const struct dentry_operations walkfs_root_dops = {
	.d_weak_revalidate = walkfs_weak_revalidate,
};

struct inode *walkfs_inode(struct super_block *sb, umode_t mode)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	if (S_ISDIR(mode)) {
		inode->i_op = &walkfs_dir_iops;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
	}
	return inode;
}

/* A pinned child, as in-memory file systems keep them until kill_litter_super. */
struct dentry *walkfs_add(struct dentry *parent, const char *name, umode_t mode,
			  const struct dentry_operations *dops = nullptr, unsigned int flags = 0)
{
	struct dentry *d = d_alloc_name(parent, name);
	struct inode *inode;

	if (!d)
		return nullptr;
	if (dops)
		d_set_d_op(d, dops);
	if (flags) {
		spin_lock(&d->d_lock);
		d->d_flags |= flags;
		spin_unlock(&d->d_lock);
	}
	inode = walkfs_inode(parent->d_sb, mode);
	if (!inode) {
		dput(d);
		return nullptr;
	}
	d_add(d, inode);
	return d;
}

int walkfs_fill(struct super_block *sb, void *data, int silent)
{
	struct inode *root;

	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_magic = 0x77616c6b;
	sb->s_op = &simple_super_operations;
	sb->s_time_gran = 1;
	root = walkfs_inode(sb, S_IFDIR | 0755);
	if (!root)
		return -ENOMEM;
	sb->s_root = d_make_root(root);
	if (!sb->s_root)
		return -ENOMEM;
	d_set_d_op(sb->s_root, &walkfs_root_dops);
	if (!walkfs_add(sb->s_root, "inner", S_IFDIR | 0755) ||
	    !walkfs_add(sb->s_root, "x", S_IFREG | 0644) ||
	    !walkfs_add(sb->s_root, "auto", S_IFDIR | 0755, &walkfs_auto_dops, D_NEED_AUTOMOUNT) ||
	    !walkfs_add(sb->s_root, "noauto", S_IFDIR | 0755, nullptr, D_NEED_AUTOMOUNT) ||
	    !walkfs_add(sb->s_root, "stale", S_IFDIR | 0755, &walkfs_stale_dops) ||
	    !walkfs_add(sb->s_root, "automnt", S_IFDIR | 0755, &walkfs_automnt_dops, D_NEED_AUTOMOUNT))
		return -ENOMEM;
	return 0;
}

struct dentry *walkfs_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
	return mount_nodev(type, flags, data, walkfs_fill);
}

struct file_system_type walkfs_type = {
	.name = "walkfs",
	.fs_flags = 0,
	.mount = walkfs_mount,
	.kill_sb = kill_litter_super,
};

/* ---- Building and removing the tree ---- */

int mk(const char *path, umode_t mode, const char *link = nullptr)
{
	struct path parent;
	struct dentry *d = kern_path_create(AT_FDCWD, path, &parent, S_ISDIR(mode) ? LK_DIRECTORY : 0);
	int err;

	if (IS_ERR(d))
		return (int)PTR_ERR(d);
	/* The modes are meant as given: a file system with ACLs applies the umask itself. */
	int umask = current->fs->umask;
	current->fs->umask = 0;
	if (link)
		err = vfs_symlink(parent.dentry->d_inode, d, link);
	else if (S_ISDIR(mode))
		err = vfs_mkdir(parent.dentry->d_inode, d, mode);
	else
		err = vfs_create(parent.dentry->d_inode, d, mode, true);
	current->fs->umask = umask;
	done_path_create(&parent, d);
	return err;
}

int rm(const char *path)
{
	struct path parent;
	struct dentry *d;
	int err;

	d = kern_path_locked(path, &parent);
	if (IS_ERR(d))
		return (int)PTR_ERR(d);
	if (d_is_negative(d))
		err = -ENOENT;
	else if (d_is_dir(d))
		err = vfs_rmdir(parent.dentry->d_inode, d);
	else
		err = vfs_unlink(parent.dentry->d_inode, d, nullptr);
	dput(d);
	up_write(&parent.dentry->d_inode->i_rwsem);
	path_put(&parent);
	return err;
}

char chain_name[48];

const char *chain(int i)
{
	snprintf(chain_name, sizeof(chain_name), "/wt/chain/c%d", i);
	return chain_name;
}

/* The tree of the path cases. Links c0..c40 form a chain ending at /wt/d1. */
int build_tree(void)
{
	static const struct {
		const char *path;
		umode_t mode;
		const char *link;
	} nodes[] = {
		{ "/wt", S_IFDIR | 0755, nullptr },
		{ "/wt/d1", S_IFDIR | 0755, nullptr },
		{ "/wt/d1/d2", S_IFDIR | 0755, nullptr },
		{ "/wt/d1/d2/f", S_IFREG | 0644, nullptr },
		{ "/wt/d1/f1", S_IFREG | 0644, nullptr },
		{ "/wt/l_abs", S_IFLNK | 0777, "/wt/d1" },
		{ "/wt/l_rel", S_IFLNK | 0777, "d1/d2" },
		{ "/wt/l_file", S_IFLNK | 0777, "d1/f1" },
		{ "/wt/l_slash", S_IFLNK | 0777, "///" },
		{ "/wt/l_empty", S_IFLNK | 0777, "" },
		{ "/wt/l_up", S_IFLNK | 0777, "../../../.." },
		{ "/wt/l_nest", S_IFLNK | 0777, "l_rel/../../l_abs/d2" },
		{ "/wt/n1", S_IFLNK | 0777, "d1" },
		{ "/wt/n2", S_IFLNK | 0777, "n1/d2" },
		{ "/wt/n3", S_IFLNK | 0777, "n2/f" },
		{ "/wt/sticky", S_IFDIR | 01777, nullptr },
		{ "/wt/sticky/l", S_IFLNK | 0777, "/wt/d1" },
		{ "/wt/loop1", S_IFLNK | 0777, "loop2" },
		{ "/wt/loop2", S_IFLNK | 0777, "loop1" },
		{ "/wt/mnt", S_IFDIR | 0755, nullptr },
		{ "/wt/chain", S_IFDIR | 0755, nullptr },
	};
	char target[48];
	int err;

	for (const auto &n : nodes) {
		err = mk(n.path, n.mode, n.link);
		if (err)
			return err;
	}
	for (int i = 40; i >= 0; i--) {
		if (i == 40)
			strcpy(target, "/wt/d1");
		else
			snprintf(target, sizeof(target), "c%d", i + 1);
		err = mk(chain(i), S_IFLNK | 0777, target);
		if (err)
			return err;
	}
	return 0;
}

void remove_tree(void)
{
	static const char *const paths[] = {
		"/wt/d1/d2/f", "/wt/d1/d2", "/wt/d1/f1", "/wt/d1", "/wt/l_abs", "/wt/l_rel",
		"/wt/l_file", "/wt/l_slash", "/wt/l_empty", "/wt/l_up", "/wt/l_nest", "/wt/loop1", "/wt/loop2",
		"/wt/n1", "/wt/n2", "/wt/n3", "/wt/sticky/l", "/wt/sticky",
		"/wt/mnt",
	};

	for (int i = 0; i <= 40; i++)
		rm(chain(i));
	rm("/wt/chain");
	for (const char *p : paths)
		rm(p);
	rm("/wt");
}

struct vfsmount *walkfs_mnt;

int graft_walkfs_on(const char *at, struct vfsmount **mntp);

/* Mount a walkfs instance on /wt/mnt. */
int graft_walkfs(void)
{
	static bool registered;
	int err;

	if (!registered) {
		err = register_filesystem(&walkfs_type);
		if (err)
			return err;
		registered = true;
	}
	walkfs_dir_iops = simple_dir_inode_operations;
	walkfs_dir_iops.permission = walkfs_permission;
	return graft_walkfs_on("/wt/mnt", &walkfs_mnt);
}

/* Attach mnt on the directory at; the mount tree takes its reference (dropped on failure). */
int attach_on(const char *at, struct vfsmount *mnt)
{
	struct path where;
	struct mountpoint *mp;
	int err;

	err = kern_path(at, LK_DIRECTORY, &where);
	if (err) {
		mntput(mnt);
		return err;
	}
	mp = lock_mount(&where);
	if (IS_ERR(mp)) {
		mntput(mnt);
		path_put(&where);
		return (int)PTR_ERR(mp);
	}
	/* Counted in the namespace, as a mount is: its unmount takes the count back. */
	err = count_mounts(real_mount(where.mnt)->mnt_ns, real_mount(mnt));
	if (err) {
		unlock_mount(mp);
		mntput(mnt);
		path_put(&where);
		return err;
	}
	lock_mount_hash();
	mnt_set_mountpoint(real_mount(where.mnt), mp, real_mount(mnt));
	commit_tree(real_mount(mnt));
	unlock_mount_hash();
	unlock_mount(mp);
	path_put(&where);
	return 0;
}

/* Mount a new walkfs instance on the directory at; the mount tree holds its reference. */
int graft_walkfs_on(const char *at, struct vfsmount **mntp)
{
	struct vfsmount *mnt = vfs_kern_mount(&walkfs_type, 0, "walkfs", nullptr);
	int err;

	if (IS_ERR(mnt))
		return (int)PTR_ERR(mnt);
	err = attach_on(at, mnt);
	if (!err)
		*mntp = mnt;
	return err;
}

void ungraft_walkfs(void)
{
	struct path p;

	if (kern_path("/wt/mnt", 0, &p))
		return;
	if (p.mnt == walkfs_mnt)
		do_umount(real_mount(p.mnt), MNT_DETACH);
	path_put(&p);
	walkfs_mnt = nullptr;
}

long dentries_before;

/*
 * The dentries of the whole system once the releases under way have
 * ended (deferred unmounts, dentries freed after a grace period) and the
 * root file system's unused ones are shrunk: what earlier suites of the
 * same boot leave behind then counts alike before and after.
 */
long settled_dentries(void)
{
	flush_delayed_work(&delayed_mntput_work);
	rcu_barrier();
	shrink_dcache_sb(current->fs->root.mnt->mnt_sb);
	return get_nr_dentry();
}

int walk_init(void)
{
	dentries_before = settled_dentries();
	int err = build_tree();

	if (!err)
		err = graft_walkfs();
	return err;
}

/* d_path of a lookup's result, or its error as a number. */
struct lookup_result {
	int err;
	char name[256];
	struct vfsmount *mnt;
};

void lookup(const char *name, unsigned flags, struct lookup_result *r)
{
	struct path p;
	char *buf;

	r->name[0] = 0;
	r->mnt = nullptr;
	r->err = kern_path(name, flags, &p);
	if (r->err)
		return;
	buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (buf) {
		char *s = d_path(&p, buf, PATH_MAX);

		if (IS_ERR(s))
			r->err = (int)PTR_ERR(s);
		else
			strscpy(r->name, s, sizeof(r->name));
		kfree(buf);
	}
	r->mnt = p.mnt;
	path_put(&p);
}

/* ---- Cases ---- */

void path_cases(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned flags;
		int err;
		const char *result;
		bool on_walkfs;
	} cases[] = {
		{ "/", 0, 0, "/", false },
		{ "/..", 0, 0, "/", false },
		{ "/../../..", 0, 0, "/", false },
		{ "/wt/.", 0, 0, "/wt", false },
		{ "/wt/..", 0, 0, "/", false },
		{ "/wt/./d1/../d1/d2", 0, 0, "/wt/d1/d2", false },
		{ "///wt//d1///d2/", 0, 0, "/wt/d1/d2", false },
		{ "/wt/d1/f1/", 0, -ENOTDIR, nullptr, false },
		{ "/wt/d1/f1/.", 0, -ENOTDIR, nullptr, false },
		{ "/wt/d1/f1/x", 0, -ENOTDIR, nullptr, false },
		{ "/wt/d1/f1", LK_DIRECTORY, -ENOTDIR, nullptr, false },
		{ "/wt/d1", LK_DIRECTORY, 0, "/wt/d1", false },
		{ "/wt/nope", 0, -ENOENT, nullptr, false },
		{ "/wt/nope/x", 0, -ENOENT, nullptr, false },
		{ "/wt/l_abs", LK_FOLLOW, 0, "/wt/d1", false },
		{ "/wt/l_abs", 0, 0, "/wt/l_abs", false },
		{ "/wt/l_abs/", 0, 0, "/wt/d1", false },
		{ "/wt/l_rel/f", 0, 0, "/wt/d1/d2/f", false },
		{ "/wt/l_file", LK_FOLLOW, 0, "/wt/d1/f1", false },
		{ "/wt/l_file/", 0, -ENOTDIR, nullptr, false },
		{ "/wt/l_slash", LK_FOLLOW, 0, "/", false },
		{ "/wt/l_up/wt", LK_FOLLOW, 0, "/wt", false },
		/* An empty body ends on the directory holding the link. */
		{ "/wt/l_empty", LK_FOLLOW, 0, "/wt", false },
		{ "/wt/l_empty/d1", 0, 0, "/wt/d1", false },
		{ "/wt/l_nest", LK_FOLLOW, 0, "/wt/d1/d2", false },
		{ "/wt/l_nest/f", 0, 0, "/wt/d1/d2/f", false },
		/* Three links pending at once: the stack leaves the walk's two embedded entries. */
		{ "/wt/n3", LK_FOLLOW, 0, "/wt/d1/d2/f", false },
		{ "/wt/n3/", 0, -ENOTDIR, nullptr, false },
		{ "/wt/loop1", 0, 0, "/wt/loop1", false },
		{ "/wt/loop1", LK_FOLLOW, -ELOOP, nullptr, false },
		{ "/wt/loop1/x", 0, -ELOOP, nullptr, false },
		/* c1 to c40: exactly 40 links; c0 makes 41. */
		{ "/wt/chain/c1", LK_FOLLOW, 0, "/wt/d1", false },
		{ "/wt/chain/c1/d2", 0, 0, "/wt/d1/d2", false },
		{ "/wt/chain/c0", LK_FOLLOW, -ELOOP, nullptr, false },
		{ "/wt/chain/c0/d2", 0, -ELOOP, nullptr, false },
		{ "/wt/mnt", 0, 0, "/wt/mnt", true },
		{ "/wt/mnt/.", 0, 0, "/wt/mnt", true },
		{ "/wt/mnt/inner/..", 0, 0, "/wt/mnt", true },
		{ "/wt/mnt/inner/../x", 0, 0, "/wt/mnt/x", true },
		{ "/wt/mnt/..", 0, 0, "/wt", false },
		{ "/wt/mnt/../mnt/inner", 0, 0, "/wt/mnt/inner", true },
		{ "/wt/mnt/x/", 0, -ENOTDIR, nullptr, false },
		{ "/wt/mnt/nope", 0, -ENOENT, nullptr, false },
	};
	struct lookup_result *r = (struct lookup_result *)kmalloc(sizeof(*r), GFP_KERNEL);

	KTEST_ASSERT(t, r);
	for (const auto &c : cases) {
		lookup(c.name, c.flags, r);
		if (r->err != c.err) {
			ktest_fail(t, __FILE__, __LINE__, "%s (flags %#x): %d, expected %d", c.name,
				   c.flags, r->err, c.err);
			continue;
		}
		if (c.err)
			continue;
		if (strcmp(r->name, c.result))
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", expected \"%s\"", c.name, r->name,
				   c.result);
		if ((r->mnt == walkfs_mnt) != c.on_walkfs)
			ktest_fail(t, __FILE__, __LINE__, "%s: ended on the wrong mount", c.name);
	}
	kfree(r);
}

/* Names at the length limits: a 4095-byte path resolves, 4096 bytes do not; NAME_MAX per component. */
void long_names(struct ktest *t)
{
	char *buf = (char *)kmalloc(PATH_MAX + 2, GFP_KERNEL);
	struct path p;

	KTEST_ASSERT(t, buf);
	/* "/wt" followed by "/." repeated, then one more "/" to reach the length. */
	strcpy(buf, "/wt");
	size_t len = 3;
	while (len + 2 <= PATH_MAX - 1) {
		buf[len++] = '/';
		buf[len++] = '.';
	}
	while (len < PATH_MAX - 1)
		buf[len++] = '/';
	buf[len] = 0;
	KTEST_EXPECT_EQ(t, strlen(buf), PATH_MAX - 1);
	int err = kern_path(buf, 0, &p);
	KTEST_EXPECT_EQ(t, err, 0);
	if (!err) {
		KTEST_EXPECT(t, p.dentry->d_name.len == 2 && !memcmp(p.dentry->d_name.name, "wt", 2));
		path_put(&p);
	}
	buf[len++] = '/';
	buf[len] = 0;
	KTEST_EXPECT_EQ(t, kern_path(buf, 0, &p), -ENAMETOOLONG);

	/* One component of 255 bytes is looked up; 256 bytes are refused by the file system. */
	strcpy(buf, "/wt/");
	memset(buf + 4, 'a', 256);
	buf[4 + 255] = 0;
	KTEST_EXPECT_EQ(t, kern_path(buf, 0, &p), -ENOENT);
	buf[4 + 255] = 'a';
	buf[4 + 256] = 0;
	KTEST_EXPECT_EQ(t, kern_path(buf, 0, &p), -ENAMETOOLONG);
	kfree(buf);
}

/* One component at a time below a base the caller has locked. */
void one_component(struct ktest *t)
{
	static const struct {
		const char *name;
		int len;
		int err;
	} cases[] = {
		{ "d2", 2, 0 }, { "", 0, -EACCES }, { ".", 1, -EACCES }, { "..", 2, -EACCES },
		{ "a/b", 3, -EACCES }, { "a\0b", 3, -EACCES }, { "absent", 6, 0 },
	};
	struct path base;

	KTEST_ASSERT(t, !kern_path("/wt/d1", 0, &base));
	struct inode *dir = base.dentry->d_inode;
	for (const auto &c : cases) {
		down_write(&dir->i_rwsem);
		struct dentry *d = lookup_one_len(c.name, base.dentry, c.len);
		up_write(&dir->i_rwsem);
		KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(d), c.err);
		if (!IS_ERR(d)) {
			KTEST_EXPECT(t, d->d_parent == base.dentry);
			/* "absent" comes back negative, "d2" positive. */
			KTEST_EXPECT_EQ(t, d_is_positive(d), c.len == 2);
			dput(d);
		}
		d = lookup_one_len_unlocked(c.name, base.dentry, c.len);
		KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(d), c.err);
		if (!IS_ERR(d))
			dput(d);
	}
	path_put(&base);
}

/* The parent walk and the locked last component. */
void parents(struct ktest *t)
{
	struct path parent;
	struct dentry *d;

	d = kern_path_locked("/wt/d1/d2", &parent);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_EXPECT(t, d->d_parent == parent.dentry);
	KTEST_EXPECT(t, rwsem_is_locked(&parent.dentry->d_inode->i_rwsem));
	dput(d);
	up_write(&parent.dentry->d_inode->i_rwsem);
	path_put(&parent);

	KTEST_EXPECT_EQ(t, PTR_ERR(kern_path_locked("/wt/d1/..", &parent)), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(kern_path_locked("/", &parent)), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(kern_path_locked("/wt/nope/x", &parent)), -ENOENT);

	/* Creation: an existing name, a trailing slash on a file name, a free name. */
	d = kern_path_create(AT_FDCWD, "/wt/d1", &parent, 0);
	KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(d), -EEXIST);
	d = kern_path_create(AT_FDCWD, "/wt/newf/", &parent, 0);
	KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(d), -ENOENT);
	d = kern_path_create(AT_FDCWD, "/wt/newd/", &parent, LK_DIRECTORY);
	KTEST_EXPECT(t, !IS_ERR(d) && d_is_negative(d));
	if (!IS_ERR(d))
		done_path_create(&parent, d);
}

/* vfs_path_lookup: the given place is the root; ".." and absolute links stop there. */
void given_root(struct ktest *t)
{
	struct path root, p = {};

	KTEST_ASSERT(t, !kern_path("/wt/d1", 0, &root));
	KTEST_EXPECT_EQ(t, vfs_path_lookup(root.dentry, root.mnt, "d2/../../..", 0, &p), 0);
	if (p.dentry) {
		KTEST_EXPECT(t, path_equal(&p, &root));
		path_put(&p);
	}
	/* ".." at the given root stays there: "../f1" is the root's own f1. */
	p = {};
	KTEST_EXPECT_EQ(t, vfs_path_lookup(root.dentry, root.mnt, "../f1", 0, &p), 0);
	if (p.dentry) {
		KTEST_EXPECT(t, p.dentry->d_parent == root.dentry);
		path_put(&p);
	}
	KTEST_EXPECT_EQ(t, vfs_path_lookup(root.dentry, root.mnt, "f1/x", 0, &p), -ENOTDIR);
	path_put(&root);

	/* A file as the root with a non-empty name. */
	KTEST_ASSERT(t, !kern_path("/wt/d1/f1", 0, &root));
	KTEST_EXPECT_EQ(t, vfs_path_lookup(root.dentry, root.mnt, "x", 0, &p), -ENOTDIR);
	path_put(&root);
}

/* Mode bits, supplementary groups and the capability overrides. */
void permissions(struct ktest *t)
{
	enum { NOCAP, DAC, READ_SEARCH };
	static const struct {
		umode_t mode;
		uid_t owner;
		gid_t group;
		uid_t fsuid;
		gid_t fsgid;
		gid_t extra;	/* a supplementary group, 0 for none */
		int caps;
		int mask;
		int err;
	} cases[] = {
		/* Owner, group, other. */
		{ S_IFREG | 0600, 1000, 100, 1000, 100, 0, NOCAP, MAY_READ | MAY_WRITE, 0 },
		{ S_IFREG | 0600, 1000, 100, 1001, 100, 0, NOCAP, MAY_READ, -EACCES },
		{ S_IFREG | 0640, 1000, 100, 1001, 100, 0, NOCAP, MAY_READ, 0 },
		{ S_IFREG | 0640, 1000, 100, 1001, 100, 0, NOCAP, MAY_WRITE, -EACCES },
		{ S_IFREG | 0604, 1000, 100, 1001, 200, 0, NOCAP, MAY_READ, 0 },
		/* The owner's class decides even when it is the poorest. */
		{ S_IFREG | 0077, 1000, 100, 1000, 100, 0, NOCAP, MAY_READ, -EACCES },
		{ S_IFREG | 0077, 1000, 100, 1001, 200, 0, NOCAP, MAY_READ, 0 },
		/* A supplementary group counts as the group. */
		{ S_IFREG | 0640, 1000, 100, 1001, 200, 100, NOCAP, MAY_READ, 0 },
		{ S_IFREG | 0604, 1000, 100, 1001, 200, 100, NOCAP, MAY_READ, -EACCES },
		/* Override of access control: anything but executing a file with no x bit. */
		{ S_IFREG | 0000, 1000, 100, 1001, 200, 0, DAC, MAY_READ | MAY_WRITE, 0 },
		{ S_IFREG | 0000, 1000, 100, 1001, 200, 0, DAC, MAY_EXEC, -EACCES },
		{ S_IFREG | 0001, 1000, 100, 1001, 200, 0, DAC, MAY_EXEC, 0 },
		{ S_IFDIR | 0000, 1000, 100, 1001, 200, 0, DAC, MAY_WRITE | MAY_EXEC, 0 },
		/* Override of read and search: reading files, reading and searching directories. */
		{ S_IFREG | 0000, 1000, 100, 1001, 200, 0, READ_SEARCH, MAY_READ, 0 },
		{ S_IFREG | 0000, 1000, 100, 1001, 200, 0, READ_SEARCH, MAY_WRITE, -EACCES },
		{ S_IFREG | 0000, 1000, 100, 1001, 200, 0, READ_SEARCH, MAY_READ | MAY_EXEC, -EACCES },
		{ S_IFDIR | 0000, 1000, 100, 1001, 200, 0, READ_SEARCH, MAY_READ | MAY_EXEC, 0 },
		{ S_IFDIR | 0000, 1000, 100, 1001, 200, 0, READ_SEARCH, MAY_WRITE, -EACCES },
		/* Without a capability the directory bits alone decide. */
		{ S_IFDIR | 0750, 1000, 100, 1001, 100, 0, NOCAP, MAY_EXEC, 0 },
		{ S_IFDIR | 0750, 1000, 100, 1001, 100, 0, NOCAP, MAY_WRITE, -EACCES },
	};
	static struct super_block sb;
	struct inode *inode = (struct inode *)kzalloc(sizeof(*inode), GFP_KERNEL);

	KTEST_ASSERT(t, inode);
	inode->i_sb = &sb;
	inode->i_op = &empty_iops;
	spin_lock_init(&inode->i_lock);
	for (const auto &c : cases) {
		struct cred *cred = prepare_creds();
		struct group_info *gi = groups_alloc(c.extra ? 1 : 0);

		KTEST_ASSERT(t, cred && gi);
		if (c.extra)
			gi->gid[0] = KGIDT_INIT(c.extra);
		set_groups(cred, gi);
		put_group_info(gi);
		cred->fsuid = KUIDT_INIT(c.fsuid);
		cred->fsgid = KGIDT_INIT(c.fsgid);
		cred->egid = KGIDT_INIT(c.fsgid);
		cred->cap_effective = (kernel_cap_t){ { 0, 0 } };
		if (c.caps == DAC)
			cap_raise(&cred->cap_effective, CAP_DAC_OVERRIDE);
		if (c.caps == READ_SEARCH)
			cap_raise(&cred->cap_effective, CAP_DAC_READ_SEARCH);
		inode->i_mode = c.mode;
		inode->i_uid = KUIDT_INIT(c.owner);
		inode->i_gid = KGIDT_INIT(c.group);

		const struct cred *old = override_creds(cred);
		int err = inode_permission(inode, c.mask);
		revert_creds(old);
		put_cred(cred);
		if (err != c.err)
			ktest_fail(t, __FILE__, __LINE__,
				   "mode %#o owner %u:%u as %u:%u(+%u) caps %d mask %#x: %d, expected %d",
				   c.mode, c.owner, c.group, c.fsuid, c.fsgid, c.extra, c.caps, c.mask,
				   err, c.err);
	}

	/* Read-only file system: files refuse writers, device nodes do not; immutable refuses all. */
	sb.s_flags = SB_RDONLY;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_mode = S_IFREG | 0666;
	KTEST_EXPECT_EQ(t, inode_permission(inode, MAY_WRITE), -EROFS);
	KTEST_EXPECT_EQ(t, inode_permission(inode, MAY_READ), 0);
	inode->i_mode = S_IFCHR | 0666;
	KTEST_EXPECT_EQ(t, inode_permission(inode, MAY_WRITE), 0);
	sb.s_flags = 0;
	inode->i_flags = IFL_IMMUTABLE;
	KTEST_EXPECT_EQ(t, inode_permission(inode, MAY_WRITE), -EPERM);
	inode->i_flags = 0;
	inode->i_uid = INVALID_UID;
	KTEST_EXPECT_EQ(t, inode_permission(inode, MAY_WRITE), -EACCES);
	kfree(inode);
}

/* Run fn in a kernel thread of its own with a private file-system context. */
struct private_job {
	void (*fn)(struct ktest *t);
	struct ktest *t;
	struct completion done;
};

int private_thread(void *data)
{
	struct private_job *job = (struct private_job *)data;

	if (unshare_fs_struct())
		ktest_fail(job->t, __FILE__, __LINE__, "unshare_fs_struct failed");
	else
		job->fn(job->t);
	complete(&job->done);
	return 0;
}

void run_private(struct ktest *t, void (*fn)(struct ktest *t))
{
	struct private_job job = { fn, t, {} };
	struct task_struct *k;

	init_completion(&job.done);
	k = kthread_run(private_thread, &job, "vfs_walk");
	if (IS_ERR(k)) {
		ktest_fail(t, __FILE__, __LINE__, "no thread");
		return;
	}
	wait_for_completion(&job.done);
}

/* Copies a string into the borrowed user space; the user address or 0. */
unsigned long user_string(ktest_mm::BorrowedSpace &, unsigned long at, const char *s, size_t len)
{
	if (copy_to_user((void __user *)at, s, len))
		return 0;
	return at;
}

/* getname: the embedded and separate layouts, the limit, empty names. */
void user_names_private(struct ktest *t)
{
	ktest_mm::BorrowedSpace space;
	unsigned long area;
	char *buf;

	KTEST_ASSERT(t, space.ok());
	area = space.map(2, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, area);
	buf = (char *)kmalloc(PATH_MAX + 1, GFP_KERNEL);
	KTEST_ASSERT(t, buf);

	static const struct {
		size_t len;
		int err;
		bool embedded;
	} cases[] = {
		{ 1, 0, true }, { 4067, 0, true }, { 4068, 0, false }, { 4095, 0, false },
		{ 4096, -ENAMETOOLONG, false },
	};
	for (const auto &c : cases) {
		memset(buf, 'n', c.len);
		buf[c.len] = 0;
		KTEST_ASSERT(t, user_string(space, area, buf, c.len + 1));
		struct filename *f = getname((const char __user *)area);
		KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(f), c.err);
		if (IS_ERR(f))
			continue;
		KTEST_EXPECT_EQ(t, strlen(f->name), c.len);
		KTEST_EXPECT_EQ(t, f->name == f->iname, c.embedded);
		KTEST_EXPECT(t, f->uptr == (const char __user *)area);
		putname(f);
	}

	/* An empty name: refused unless LK_EMPTY, which resolves at the directory itself. */
	int empty = 0;
	struct path p = {};
	KTEST_ASSERT(t, user_string(space, area, "", 1));
	KTEST_EXPECT_EQ(t, PTR_ERR(getname((const char __user *)area)), -ENOENT);
	KTEST_EXPECT_EQ(t, user_path_at_empty(AT_FDCWD, (const char __user *)area, 0, &p, &empty),
			-ENOENT);
	KTEST_EXPECT_EQ(t, empty, 1);
	empty = 0;
	struct path cwd;
	get_fs_pwd(current->fs, &cwd);
	KTEST_EXPECT_EQ(t, user_path_at_empty(AT_FDCWD, (const char __user *)area, LK_EMPTY, &p, &empty),
			0);
	KTEST_EXPECT_EQ(t, empty, 1);
	if (p.dentry) {
		KTEST_EXPECT(t, path_equal(&p, &cwd));
		path_put(&p);
	}
	path_put(&cwd);

	/* An unreadable address. */
	KTEST_EXPECT_EQ(t, PTR_ERR(getname((const char __user *)(area + 2 * PAGE_SIZE))), -EFAULT);

	/*
	 * Names that run into the unmapped page after the area with no
	 * terminator: a fault in the first copy, in the second (long) copy,
	 * and a run past the limit before any fault.
	 */
	static const struct {
		size_t len;
		int err;
	} unended[] = {
		{ 100, -EFAULT }, { 4080, -EFAULT }, { 2 * PAGE_SIZE, -ENAMETOOLONG },
	};
	memset(buf, 'u', PATH_MAX);
	for (const auto &c : unended) {
		unsigned long at = area + 2 * PAGE_SIZE - c.len;

		for (size_t done = 0; done < c.len; done += PATH_MAX) {
			size_t n = c.len - done < PATH_MAX ? c.len - done : PATH_MAX;
			KTEST_ASSERT(t, user_string(space, at + done, buf, n));
		}
		struct filename *f = getname((const char __user *)at);
		KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(f), c.err);
		if (!IS_ERR(f))
			putname(f);
		KTEST_EXPECT_EQ(t, user_path_at_empty(AT_FDCWD, (const char __user *)at, 0, &p, nullptr),
				c.err);
	}
	kfree(buf);
}

void user_names(struct ktest *t)
{
	run_private(t, user_names_private);
}

/*
 * Within one audited call a user address already copied gives the same
 * filename back, one more reference on it; the empty-name rule is still
 * the caller's: a name taken empty under LK_EMPTY is refused to a caller
 * that does not allow it, and *empty is set either way.
 */
void reused_names_private(struct ktest *t)
{
	ktest_mm::BorrowedSpace space;
	unsigned long area;
	struct audit_context *ctx;

	KTEST_ASSERT(t, space.ok());
	area = space.map(1, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, area && user_string(space, area, "/wt/d1", 7) &&
			user_string(space, area + 64, "", 1));
	const char __user *full = (const char __user *)area;
	const char __user *none = (const char __user *)(area + 64);

	/* A context inside a call, as system-call entry leaves it. */
	ctx = (struct audit_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	KTEST_ASSERT(t, ctx);
	ctx->state = ctx->current_state = AUDIT_BUILD_CONTEXT;
	INIT_LIST_HEAD(&ctx->names_list);
	INIT_LIST_HEAD(&ctx->killed_trees);
	ctx->fds[0] = -1;
	ctx->in_syscall = 1;
	current->audit_context = ctx;

	struct filename *a = getname(full), *b = getname(full);
	KTEST_EXPECT(t, !IS_ERR(a) && a == b);
	if (!IS_ERR(a)) {
		/* The caller's two and the context's one. */
		KTEST_EXPECT_EQ(t, a->refcnt, 3);
		putname(a);
	}
	if (!IS_ERR(b))
		putname(b);

	int empty = 0;
	struct filename *e = getname_flags(none, LK_EMPTY, &empty);
	KTEST_EXPECT(t, !IS_ERR(e) && empty == 1);
	empty = 0;
	struct filename *again = getname_flags(none, 0, &empty);
	KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(again), -ENOENT);
	KTEST_EXPECT_EQ(t, empty, 1);
	if (!IS_ERR(again))
		putname(again);
	empty = 0;
	again = getname_flags(none, LK_EMPTY, &empty);
	KTEST_EXPECT(t, again == e && empty == 1);
	if (!IS_ERR(again))
		putname(again);
	if (!IS_ERR(e))
		putname(e);

	/* The context's references go with it. */
	__audit_free(current);
	KTEST_EXPECT(t, !current->audit_context);
}

void reused_names(struct ktest *t)
{
	run_private(t, reused_names_private);
}

/* getcwd: exact sizes, a directory outside the root, a removed directory. */
void getcwd_private(struct ktest *t)
{
	ktest_mm::BorrowedSpace space;
	unsigned long area;
	char got[64];
	struct path p = {}, old_root;

	KTEST_ASSERT(t, space.ok());
	area = space.map(1, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, area);
	get_fs_root(current->fs, &old_root);

	KTEST_ASSERT(t, !kern_path("/wt/d1/d2", 0, &p));
	set_fs_pwd(current->fs, &p);
	path_put(&p);
	/* "/wt/d1/d2" and its NUL: 10 bytes. */
	KTEST_EXPECT_EQ(t, sys_getcwd((char __user *)area, 9), -ERANGE);
	KTEST_EXPECT_EQ(t, sys_getcwd((char __user *)area, 10), 10);
	KTEST_EXPECT(t, !copy_from_user(got, (const void __user *)area, 10) && !strcmp(got, "/wt/d1/d2"));

	/* A root that does not hold the working directory: the path from the global root, marked. */
	KTEST_ASSERT(t, !kern_path("/wt/mnt", 0, &p));
	set_fs_root(current->fs, &p);
	path_put(&p);
	long n = sys_getcwd((char __user *)area, sizeof(got));
	KTEST_EXPECT_EQ(t, n, (long)sizeof("(unreachable)/wt/d1/d2"));
	KTEST_EXPECT(t, n > 0 && !copy_from_user(got, (const void __user *)area, (size_t)n) &&
			       !strcmp(got, "(unreachable)/wt/d1/d2"));
	/* ".." and absolute names now stop at the new root. */
	p = {};
	KTEST_EXPECT_EQ(t, kern_path("/inner/../..", 0, &p), 0);
	if (p.dentry) {
		KTEST_EXPECT(t, p.mnt == walkfs_mnt && p.dentry == walkfs_mnt->mnt_root);
		path_put(&p);
	}
	set_fs_root(current->fs, &old_root);
	path_put(&old_root);

	/* A removed working directory. */
	KTEST_ASSERT(t, !mk("/wt/gone", S_IFDIR | 0755));
	KTEST_ASSERT(t, !kern_path("/wt/gone", 0, &p));
	set_fs_pwd(current->fs, &p);
	path_put(&p);
	KTEST_EXPECT_EQ(t, rm("/wt/gone"), 0);
	KTEST_EXPECT_EQ(t, sys_getcwd((char __user *)area, sizeof(got)), -ENOENT);
}

/* A name walked by the reference pass alone, as after a fallback from RCU mode. */
int kern_path_ref_walk(const char *name, unsigned int flags, struct path *path)
{
	struct filename *filename = getname_kernel(name);
	struct nameidata nd;
	int err;

	if (IS_ERR(filename))
		return (int)PTR_ERR(filename);
	set_nameidata(&nd, AT_FDCWD, filename);
	err = path_lookupat(&nd, flags, path);
	restore_nameidata();
	putname(filename);
	return err;
}

/*
 * ".." at the task's root stays there, named from the root, from the
 * working directory or in a link body: through kern_path (RCU mode first)
 * and through the reference pass alone.
 */
void expect_dotdot_stays_at_root(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int flags;
	} cases[] = {
		{ "/..", 0 },
		{ "/../../..", 0 },
		{ "/d1/../..", 0 },
		{ "../../..", 0 },	/* the working directory, /d1 below the root */
		{ "/l_up", LK_FOLLOW },
		{ "/l_up/../d1/../..", 0 },
	};
	struct path root;

	get_fs_root(current->fs, &root);
	for (const auto &c : cases) {
		for (int ref_walk = 0; ref_walk < 2; ref_walk++) {
			struct path p;
			int err = ref_walk ? kern_path_ref_walk(c.name, c.flags, &p) : kern_path(c.name, c.flags, &p);

			KTEST_EXPECT_EQ(t, err, 0);
			if (err)
				continue;
			if (!path_equal(&p, &root))
				ktest_fail(t, __FILE__, __LINE__, "\"%s\" (%s) left the root", c.name,
					   ref_walk ? "reference pass" : "kern_path");
			path_put(&p);
		}
	}
	path_put(&root);
}

/* chdir, chroot, access and umask through their system calls. */
void calls_private(struct ktest *t)
{
	ktest_mm::BorrowedSpace space;
	unsigned long area;
	struct path p;

	KTEST_ASSERT(t, space.ok());
	area = space.map(1, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, area);
	const char __user *u = (const char __user *)area;

	static const struct {
		const char *name;
		int chdir_err;
		int access_mode;
		int access_err;
	} cases[] = {
		{ "/wt/d1", 0, 0, 0 },
		{ "/wt/l_abs", 0, MAY_EXEC, 0 },
		{ "/wt/d1/f1", -ENOTDIR, MAY_READ | MAY_WRITE, 0 },
		{ "/wt/d1/f1", -ENOTDIR, MAY_EXEC, -EACCES },
		{ "/wt/nope", -ENOENT, 0, -ENOENT },
		{ "/wt/d1", 0, 8, -EINVAL },
	};
	for (const auto &c : cases) {
		KTEST_ASSERT(t, user_string(space, area, c.name, strlen(c.name) + 1));
		KTEST_EXPECT_EQ(t, sys_chdir(u), c.chdir_err);
		KTEST_EXPECT_EQ(t, sys_access(u, c.access_mode), c.access_err);
	}
	/* A directory descriptor matters only to relative names; no number names a file yet. */
	KTEST_ASSERT(t, user_string(space, area, "d1", 3));
	KTEST_EXPECT_EQ(t, sys_faccessat(7, u, 0), -EBADF);
	KTEST_EXPECT_EQ(t, sys_fchdir(7), -EBADF);
	KTEST_ASSERT(t, user_string(space, area, "/wt/d1", 7));
	KTEST_EXPECT_EQ(t, sys_faccessat(7, u, 0), 0);
	KTEST_EXPECT_EQ(t, sys_faccessat(AT_FDCWD, u, 0), 0);

	/* The last successful chdir took /wt/d1 (through the link too). */
	KTEST_ASSERT(t, !kern_path("/wt/d1", 0, &p));
	KTEST_EXPECT(t, path_equal(&current->fs->pwd, &p));
	path_put(&p);

	/* access asks with the real ids and no capabilities. */
	struct cred *cred = prepare_creds();
	KTEST_ASSERT(t, cred);
	cred->uid = KUIDT_INIT(1000);
	const struct cred *old = override_creds(cred);
	KTEST_ASSERT(t, user_string(space, area, "/wt/d1/f1", 10));
	KTEST_EXPECT_EQ(t, sys_access(u, MAY_WRITE), -EACCES);
	KTEST_EXPECT_EQ(t, sys_access(u, MAY_READ), 0);
	/* chroot needs its capability, once the directory is found and searchable. */
	cred->cap_effective = (kernel_cap_t){ { 0, 0 } };
	KTEST_ASSERT(t, user_string(space, area, "/wt", 4));
	KTEST_EXPECT_EQ(t, sys_chroot(u), -EPERM);
	revert_creds(old);
	put_cred(cred);

	KTEST_EXPECT_EQ(t, sys_chroot(u), 0);
	KTEST_ASSERT(t, !kern_path("/d1/d2", 0, &p));
	KTEST_EXPECT(t, p.dentry->d_name.len == 2 && !memcmp(p.dentry->d_name.name, "d2", 2));
	path_put(&p);
	expect_dotdot_stays_at_root(t);

	/* umask: the old mask back, only the permission bits kept. */
	KTEST_EXPECT_EQ(t, sys_umask(0177777), 022);
	KTEST_EXPECT_EQ(t, current_umask(), 0777);
	KTEST_EXPECT_EQ(t, sys_umask(022), 0777);
}

void calls(struct ktest *t)
{
	run_private(t, calls_private);
}

void getcwd_cases(struct ktest *t)
{
	run_private(t, getcwd_private);
}

/* d_path and dentry_path: mounts, unlinked and detached dentries, short buffers. */
void dentry_names(struct ktest *t)
{
	char *buf = (char *)kmalloc(256, GFP_KERNEL);
	struct path p;
	char *s;

	KTEST_ASSERT(t, buf);
	KTEST_ASSERT(t, !kern_path("/wt/mnt/inner", 0, &p));
	s = d_path(&p, buf, 256);
	KTEST_EXPECT(t, !IS_ERR(s) && !strcmp(s, "/wt/mnt/inner"));
	s = dentry_path_raw(p.dentry, buf, 256);
	KTEST_EXPECT(t, !IS_ERR(s) && !strcmp(s, "/inner"));
	/* Exactly enough room, then one byte less. */
	KTEST_EXPECT(t, !IS_ERR(d_path(&p, buf, sizeof("/wt/mnt/inner"))));
	KTEST_EXPECT_EQ(t, PTR_ERR(d_path(&p, buf, sizeof("/wt/mnt/inner") - 1)), -ENAMETOOLONG);
	KTEST_EXPECT_EQ(t, PTR_ERR(dentry_path_raw(p.dentry, buf, 1)), -ENAMETOOLONG);
	path_put(&p);

	/* An unlinked file keeps its last name with a mark. */
	KTEST_ASSERT(t, !mk("/wt/d1/tmp", S_IFREG | 0644));
	KTEST_ASSERT(t, !kern_path("/wt/d1/tmp", 0, &p));
	KTEST_EXPECT_EQ(t, rm("/wt/d1/tmp"), 0);
	s = d_path(&p, buf, 256);
	KTEST_EXPECT(t, !IS_ERR(s) && !strcmp(s, "/wt/d1/tmp (deleted)"));
	s = dentry_path(p.dentry, buf, 256);
	KTEST_EXPECT(t, !IS_ERR(s) && !strcmp(s, "/wt/d1/tmp//deleted"));
	path_put(&p);

	/* A mount attached nowhere: its root is "/" to d_path, unreachable to the others. */
	struct vfsmount *m = vfs_kern_mount(&walkfs_type, 0, "walkfs", nullptr);
	KTEST_ASSERT(t, !IS_ERR(m));
	p.mnt = m;
	p.dentry = m->mnt_root;
	s = d_path(&p, buf, 256);
	KTEST_EXPECT(t, !IS_ERR(s) && !strcmp(s, "/"));
	KTEST_EXPECT_EQ(t, PTR_ERR(d_absolute_path(&p, buf, 256)), -EINVAL);
	struct path root;
	get_fs_root(current->fs, &root);
	KTEST_EXPECT(t, __d_path(&p, &root, buf, 256) == nullptr);
	path_put(&root);
	mntput(m);

	/* d_absolute_path of an attached path goes to the global root. */
	KTEST_ASSERT(t, !kern_path("/wt/mnt/x", 0, &p));
	s = d_absolute_path(&p, buf, 256);
	KTEST_EXPECT(t, !IS_ERR(s) && !strcmp(s, "/wt/mnt/x"));
	path_put(&p);

	/* is_subdir across the tree. */
	struct path a, b;
	KTEST_ASSERT(t, !kern_path("/wt/d1/d2/f", 0, &a));
	KTEST_ASSERT(t, !kern_path("/wt/d1", 0, &b));
	KTEST_EXPECT(t, is_subdir(a.dentry, b.dentry));
	KTEST_EXPECT(t, !is_subdir(b.dentry, a.dentry));
	KTEST_EXPECT(t, is_subdir(b.dentry, b.dentry));
	path_put(&a);
	path_put(&b);

	/* dynamic_dname: 63 characters fit in its buffer, 64 do not. */
	char fmt_arg[65];
	memset(fmt_arg, 'q', 64);
	fmt_arg[63] = 0;
	KTEST_EXPECT(t, !IS_ERR(dynamic_dname(nullptr, buf, 256, "%s", fmt_arg)));
	fmt_arg[63] = 'q';
	fmt_arg[64] = 0;
	KTEST_EXPECT_EQ(t, PTR_ERR(dynamic_dname(nullptr, buf, 256, "%s", fmt_arg)), -ENAMETOOLONG);
	kfree(buf);
}

/*
 * The lock-free walk finishes walks on a quiet cache; a dentry that changes
 * under it (its d_seq moves) sends it to reference mode, with the same answer.
 */
void rcu_fallback(struct ktest *t)
{
	struct path p, expect;
	long rcu0, ref0;

	KTEST_ASSERT(t, !kern_path("/wt/mnt/inner", 0, &expect));
	/* Warm, then count one quiet walk. */
	rcu0 = atomic_long_read(&nd_walks_rcu);
	ref0 = atomic_long_read(&nd_walks_ref);
	KTEST_ASSERT(t, !kern_path("/wt/mnt/inner", 0, &p));
	path_put(&p);
	KTEST_EXPECT_EQ(t, atomic_long_read(&nd_walks_rcu) - rcu0, 1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&nd_walks_ref) - ref0, 0);

	/* "inner" changes while the walk asks walkfs's root for search permission. */
	rcu0 = atomic_long_read(&nd_walks_rcu);
	ref0 = atomic_long_read(&nd_walks_ref);
	atomic_set(&walkfs_disturbed, 0);
	WRITE_ONCE(walkfs_disturb, walkfs_mnt->mnt_root);
	KTEST_ASSERT(t, !kern_path("/wt/mnt/inner", 0, &p));
	KTEST_EXPECT(t, path_equal(&p, &expect));
	path_put(&p);
	WRITE_ONCE(walkfs_disturb, (struct dentry *)nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&walkfs_disturbed), 1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&nd_walks_rcu) - rcu0, 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&nd_walks_ref) - ref0, 1);
	path_put(&expect);
}

/*
 * A walk that falls back to reference mode after following links counts
 * each link once: the reference pass starts from the count the walk had
 * on entry, so a chain of 40 links still resolves after a fallback, and
 * the caller's count is not raised by the abandoned pass.
 */
void links_after_fallback(struct ktest *t)
{
	static const char name[] = "/wt/chain/c1/../mnt/inner";
	struct nameidata outer;
	struct path p, expect;
	long ref0;

	KTEST_ASSERT(t, !kern_path("/wt/mnt/inner", 0, &expect));
	/* Warm: the chain's link bodies and access times settle. */
	KTEST_ASSERT(t, !kern_path(name, 0, &p));
	path_put(&p);
	/*
	 * The root mount keeps strict access times: following a link in a
	 * later clock tick than its last access asks for an update, which
	 * leaves RCU mode before walkfs. The chain's links keep no access
	 * times for this case.
	 */
	struct inode *links[MAXSYMLINKS];
	for (int i = 1; i <= MAXSYMLINKS; i++) {
		struct path l;

		KTEST_ASSERT(t, !kern_path(chain(i), 0, &l));
		links[i - 1] = igrab(l.dentry->d_inode);
		path_put(&l);
		KTEST_ASSERT(t, links[i - 1]);
		links[i - 1]->i_flags |= IFL_NOATIME;
	}

	/*
	 * Links are counted for the outermost walk: an enclosing one with none
	 * yet. The RCU pass must reach walkfs to be disturbed there; one that
	 * fell back earlier (a mount released elsewhere moves the mount
	 * sequence) is tried again, for up to 10 s: the earlier cases' lazy
	 * unmounts are still being released for a while on a loaded host.
	 */
	int err, count;
	unsigned long give_up = jiffies + __msecs_to_jiffies(10000);
	for (;;) {
		set_nameidata(&outer, AT_FDCWD, nullptr);
		outer.total_link_count = 0;
		ref0 = atomic_long_read(&nd_walks_ref);
		atomic_set(&walkfs_disturbed, 0);
		WRITE_ONCE(walkfs_disturb, walkfs_mnt->mnt_root);
		err = kern_path(name, 0, &p);
		WRITE_ONCE(walkfs_disturb, (struct dentry *)nullptr);
		count = outer.total_link_count;
		restore_nameidata();
		if (atomic_read(&walkfs_disturbed) || time_after(jiffies, give_up))
			break;
		if (!err)
			path_put(&p);
		msleep(10);
	}

	KTEST_EXPECT_EQ(t, atomic_read(&walkfs_disturbed), 1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&nd_walks_ref) - ref0, 1);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, count, MAXSYMLINKS);
	if (!err) {
		KTEST_EXPECT(t, path_equal(&p, &expect));
		path_put(&p);
	}
	path_put(&expect);
	for (struct inode *inode : links) {
		inode->i_flags &= ~IFL_NOATIME;
		iput(inode);
	}
}

/*
 * Automount points: a plain lookup of the point itself mounts nothing; a
 * trailing slash asks the method, and a method that never settles ends in
 * -ELOOP at the 40th transit. A point without a method: -EREMOTE.
 */
void automounts(struct ktest *t)
{
	struct lookup_result *r = (struct lookup_result *)kmalloc(sizeof(*r), GFP_KERNEL);

	KTEST_ASSERT(t, r);
	atomic_set(&walkfs_automounts, 0);
	lookup("/wt/mnt/auto", 0, r);
	KTEST_EXPECT_EQ(t, r->err, 0);
	KTEST_EXPECT_STREQ(t, r->name, "/wt/mnt/auto");
	KTEST_EXPECT_EQ(t, atomic_read(&walkfs_automounts), 0);

	lookup("/wt/mnt/auto/", 0, r);
	KTEST_EXPECT_EQ(t, r->err, -ELOOP);
	KTEST_EXPECT_EQ(t, atomic_read(&walkfs_automounts), MAXSYMLINKS - 1);

	atomic_set(&walkfs_automounts, 0);
	lookup("/wt/mnt/auto", LK_AUTOMOUNT, r);
	KTEST_EXPECT_EQ(t, r->err, -ELOOP);
	lookup("/wt/mnt/auto/x", 0, r);
	KTEST_EXPECT_EQ(t, r->err, -ELOOP);

	/* A point whose method mounts: the walk goes onto the new mount, once. */
	atomic_set(&walkfs_real_automounts, 0);
	lookup("/wt/mnt/automnt", 0, r);
	KTEST_EXPECT_EQ(t, r->err, 0);
	KTEST_EXPECT(t, r->mnt == walkfs_mnt);
	KTEST_EXPECT_EQ(t, atomic_read(&walkfs_real_automounts), 0);
	lookup("/wt/mnt/automnt/", 0, r);
	KTEST_EXPECT_EQ(t, r->err, 0);
	KTEST_EXPECT_STREQ(t, r->name, "/wt/mnt/automnt");
	KTEST_EXPECT(t, r->mnt && r->mnt != walkfs_mnt);
	lookup("/wt/mnt/automnt/inner", 0, r);
	KTEST_EXPECT_EQ(t, r->err, 0);
	KTEST_EXPECT_STREQ(t, r->name, "/wt/mnt/automnt/inner");
	lookup("/wt/mnt/automnt", 0, r);
	KTEST_EXPECT(t, r->err == 0 && r->mnt != walkfs_mnt);
	KTEST_EXPECT_EQ(t, atomic_read(&walkfs_real_automounts), 1);

	lookup("/wt/mnt/noauto", 0, r);
	KTEST_EXPECT_EQ(t, r->err, -EREMOTE);
	lookup("/wt/mnt/noauto/x", 0, r);
	KTEST_EXPECT_EQ(t, r->err, -EREMOTE);
	kfree(r);
}

/* A final dentry refused by weak revalidation: the walk runs again, revalidating everything. */
void stale_retry(struct ktest *t)
{
	struct path p;

	atomic_set(&walkfs_weak_calls, 0);
	WRITE_ONCE(walkfs_stale_once, true);
	KTEST_EXPECT_EQ(t, kern_path("/wt/mnt", 0, &p), 0);
	WRITE_ONCE(walkfs_stale_once, false);
	KTEST_EXPECT_EQ(t, atomic_read(&walkfs_weak_calls), 2);
	if (!atomic_read(&walkfs_weak_calls) || p.mnt != walkfs_mnt)
		return;
	KTEST_EXPECT(t, p.dentry == walkfs_mnt->mnt_root);
	path_put(&p);
	/* A name reached by a lookup (not a jump) is not asked. */
	atomic_set(&walkfs_weak_calls, 0);
	KTEST_EXPECT_EQ(t, kern_path("/wt/mnt/inner", 0, &p), 0);
	path_put(&p);
	KTEST_EXPECT_EQ(t, atomic_read(&walkfs_weak_calls), 0);
}

/*
 * The mount-point lookup takes a cached last component as it is, where the
 * ordinary walk asks the file system, which refuses it here.
 */
void mountpoint_lookup(struct ktest *t)
{
	struct path p;

	KTEST_ASSERT(t, !kern_path_mountpoint(AT_FDCWD, "/wt/mnt/stale", &p, 0));
	KTEST_EXPECT(t, p.mnt == walkfs_mnt && p.dentry->d_parent == walkfs_mnt->mnt_root);
	/* Pinned by walkfs: the pointer stays good after the reference is dropped. */
	struct dentry *stale = p.dentry;
	path_put(&p);
	KTEST_EXPECT_EQ(t, kern_path("/wt/mnt/stale", 0, &p), -ENOENT);
	/* The refused dentry was dropped from the cache: its pin goes with it. */
	KTEST_EXPECT(t, d_unhashed(stale));
	if (d_unhashed(stale))
		dput(stale);
	/* ".." as the last component, and a mount point itself: the mount on it. */
	KTEST_ASSERT(t, !kern_path_mountpoint(AT_FDCWD, "/wt/mnt/inner/..", &p, 0));
	KTEST_EXPECT(t, p.mnt == walkfs_mnt && p.dentry == walkfs_mnt->mnt_root);
	path_put(&p);
	KTEST_ASSERT(t, !kern_path_mountpoint(AT_FDCWD, "/wt/mnt", &p, 0));
	KTEST_EXPECT(t, p.mnt == walkfs_mnt && p.dentry == walkfs_mnt->mnt_root);
	path_put(&p);
}

/* Links in a sticky world-writable directory are followed by their owner, or when the directory's owner owns them. */
void protected_links(struct ktest *t)
{
	static const struct {
		uid_t link_owner;
		uid_t dir_owner;
		uid_t follower;
		int sysctl;
		const char *name;
		int err;
	} cases[] = {
		{ 2000, 3000, 1000, 1, "/wt/sticky/l", -EACCES },
		{ 2000, 3000, 1000, 0, "/wt/sticky/l", 0 },
		{ 2000, 2000, 1000, 1, "/wt/sticky/l", 0 },
		{ 1000, 3000, 1000, 1, "/wt/sticky/l", 0 },
		/* Only the last component is guarded. */
		{ 2000, 3000, 1000, 1, "/wt/sticky/l/d2", 0 },
	};
	struct path link, dir;

	KTEST_ASSERT(t, !kern_path("/wt/sticky/l", 0, &link));
	KTEST_ASSERT(t, !kern_path("/wt/sticky", 0, &dir));
	struct inode *li = link.dentry->d_inode, *di = dir.dentry->d_inode;
	kuid_t lsave = li->i_uid, dsave = di->i_uid;
	int saved_sysctl = sysctl_protected_symlinks;

	for (const auto &c : cases) {
		struct cred *cred = prepare_creds();
		struct path p;

		KTEST_ASSERT(t, cred);
		cred->fsuid = KUIDT_INIT(c.follower);
		li->i_uid = KUIDT_INIT(c.link_owner);
		di->i_uid = KUIDT_INIT(c.dir_owner);
		sysctl_protected_symlinks = c.sysctl;
		const struct cred *old = override_creds(cred);
		int err = kern_path(c.name, LK_FOLLOW, &p);
		revert_creds(old);
		put_cred(cred);
		if (!err)
			path_put(&p);
		if (err != c.err)
			ktest_fail(t, __FILE__, __LINE__, "%s link %u dir %u as %u sysctl %d: %d, expected %d",
				   c.name, c.link_owner, c.dir_owner, c.follower, c.sysctl, err, c.err);
	}
	sysctl_protected_symlinks = saved_sysctl;
	li->i_uid = lsave;
	di->i_uid = dsave;
	path_put(&link);
	path_put(&dir);
}

/* Sharing and unsharing the context: chdir in a private copy does not reach the shared one. */
void context_private(struct ktest *t)
{
	struct fs_struct *mine = current->fs;
	struct path before, p;

	KTEST_EXPECT_EQ(t, mine->users, 1);
	KTEST_EXPECT(t, mine != &init_fs);
	get_fs_pwd(&init_fs, &before);
	KTEST_ASSERT(t, !kern_path("/wt/d1", 0, &p));
	set_fs_pwd(mine, &p);
	path_put(&p);
	KTEST_EXPECT(t, init_fs.pwd.dentry == before.dentry);
	/* Relative names start at the new working directory. */
	p = {};
	KTEST_EXPECT_EQ(t, kern_path("d2/f", 0, &p), 0);
	if (p.dentry)
		path_put(&p);
	path_put(&before);

	/*
	 * chroot_fs_refs moves the root and working directory of every task
	 * that used the old root (the shared context of the kernel threads),
	 * and nothing else (this thread's working directory).
	 */
	struct path old_root, new_root, my_pwd;
	get_fs_root(mine, &old_root);
	get_fs_pwd(mine, &my_pwd);
	KTEST_ASSERT(t, !kern_path("/wt", 0, &new_root));
	KTEST_EXPECT(t, path_equal(&init_fs.pwd, &old_root));
	chroot_fs_refs(&old_root, &new_root);
	KTEST_EXPECT(t, path_equal(&init_fs.root, &new_root));
	KTEST_EXPECT(t, path_equal(&init_fs.pwd, &new_root));
	KTEST_EXPECT(t, path_equal(&mine->root, &new_root));
	KTEST_EXPECT(t, path_equal(&mine->pwd, &my_pwd));
	/* Put back what the call changed for everyone. */
	chroot_fs_refs(&new_root, &old_root);
	KTEST_EXPECT(t, path_equal(&init_fs.root, &old_root));
	KTEST_EXPECT(t, path_equal(&init_fs.pwd, &old_root));
	path_put(&old_root);
	path_put(&new_root);
	path_put(&my_pwd);
}

void context(struct ktest *t)
{
	run_private(t, context_private);
}

/* Walks racing renames of a directory on their way: each answer is whole. */
struct race_state {
	atomic_t next;
	atomic_t stop;
	atomic_t bad;
	atomic_t ok;
	struct completion done[4];
};

int race_walker(void *data)
{
	struct race_state *s = (struct race_state *)data;
	char *buf = (char *)kmalloc(128, GFP_KERNEL);
	int me = atomic_inc_return(&s->next) - 1;

	while (buf && !atomic_read(&s->stop)) {
		struct path p;
		const char *name = (me & 1) ? "/wt/race/a/b/c" : "/wt/race/a2/b/c";
		int err = kern_path(name, 0, &p);

		if (err) {
			if (err != -ENOENT)
				atomic_inc(&s->bad);
			continue;
		}
		char *n = d_path(&p, buf, 128);
		if (IS_ERR(n) || (strcmp(n, "/wt/race/a/b/c") && strcmp(n, "/wt/race/a2/b/c")) ||
		    p.dentry->d_name.len != 1 || p.dentry->d_name.name[0] != 'c')
			atomic_inc(&s->bad);
		else
			atomic_inc(&s->ok);
		path_put(&p);
	}
	kfree(buf);
	complete(&s->done[me]);
	return 0;
}

int rename_once(const char *from, const char *to)
{
	struct path dir;
	struct dentry *a, *b, *trap;
	int err;

	err = kern_path("/wt/race", 0, &dir);
	if (err)
		return err;
	trap = lock_rename(dir.dentry, dir.dentry);
	a = lookup_one_len(from, dir.dentry, (int)strlen(from));
	b = lookup_one_len(to, dir.dentry, (int)strlen(to));
	err = -ENOENT;
	if (!IS_ERR(a) && !IS_ERR(b) && d_is_positive(a) && d_is_negative(b))
		err = vfs_rename(dir.dentry->d_inode, a, dir.dentry->d_inode, b, nullptr, 0);
	if (!IS_ERR(a))
		dput(a);
	if (!IS_ERR(b))
		dput(b);
	unlock_rename(dir.dentry, dir.dentry);
	(void)trap;
	path_put(&dir);
	return err;
}

void rename_race(struct ktest *t)
{
	struct race_state *s = (struct race_state *)kzalloc(sizeof(*s), GFP_KERNEL);
	int renames = 0;

	KTEST_ASSERT(t, s);
	KTEST_ASSERT(t, !mk("/wt/race", S_IFDIR | 0755) && !mk("/wt/race/a", S_IFDIR | 0755) &&
			       !mk("/wt/race/a/b", S_IFDIR | 0755) && !mk("/wt/race/a/b/c", S_IFREG | 0644));
	for (int i = 0; i < 4; i++)
		init_completion(&s->done[i]);
	for (int i = 0; i < 4; i++) {
		struct task_struct *k = kthread_run(race_walker, s, "walk_race/%d", i);
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	unsigned long end = jiffies + __msecs_to_jiffies(1500);
	while (time_before(jiffies, end)) {
		if (!rename_once("a", "a2") && !rename_once("a2", "a"))
			renames += 2;
		else
			atomic_inc(&s->bad);
	}
	atomic_set(&s->stop, 1);
	for (int i = 0; i < 4; i++)
		wait_for_completion(&s->done[i]);
	KTEST_EXPECT_EQ(t, atomic_read(&s->bad), 0);
	KTEST_EXPECT(t, renames > 0);
	KTEST_EXPECT(t, atomic_read(&s->ok) > 0);
	rm("/wt/race/a/b/c");
	rm("/wt/race/a/b");
	rm("/wt/race/a");
	rm("/wt/race");
	kfree(s);
}

/*
 * Walks through a directory that is mounted on and lazily unmounted over
 * and over: the RCU walk retries on the moved mount sequence, and every
 * answer is one of the trees' (a walk caught inside a detached mount stays
 * within it). The teardown's dentry count shows that no walk kept a
 * reference on a mount it passed.
 */
struct mount_race_state {
	atomic_t next;
	atomic_t stop;
	atomic_t bad;
	atomic_t ok;
	struct completion done[4];
};

bool is_walkfs(const struct path *p)
{
	return p->mnt->mnt_sb->s_type == &walkfs_type;
}

int mount_race_walker(void *data)
{
	struct mount_race_state *s = (struct mount_race_state *)data;
	int me = atomic_inc_return(&s->next) - 1;
	static const char *const names[] = {
		"/wt/mnt/inner/..",
		"/wt/mnt/inner/inner",
		"/wt/chain/c30/../mnt/inner/../x",
		"/wt/mnt/inner/../../mnt/inner",
	};
	const char *name = names[me & 3];

	while (!atomic_read(&s->stop)) {
		struct path p;
		int err = kern_path(name, LK_FOLLOW, &p);
		bool good;

		switch (me & 3) {
		case 0:	/* a walkfs root: /wt/mnt's, or a detached one's */
			good = !err && is_walkfs(&p) && p.dentry == p.mnt->mnt_root;
			break;
		case 1:	/* the mounted instance's "inner", or nothing there */
			good = err == -ENOENT || (!err && is_walkfs(&p) && p.mnt != walkfs_mnt &&
						  p.dentry->d_parent == p.mnt->mnt_root &&
						  !strcmp((const char *)p.dentry->d_name.name, "inner"));
			break;
		case 2:	/* some instance's "x" */
			good = !err && is_walkfs(&p) && p.dentry->d_parent == p.mnt->mnt_root &&
			       !strcmp((const char *)p.dentry->d_name.name, "x");
			break;
		default:
			/*
			 * /wt/mnt/inner itself or a root mounted on it; a walk
			 * held at a detached root finds no "mnt" there.
			 */
			good = err == -ENOENT ||
			       (!err && is_walkfs(&p) &&
				(p.dentry == p.mnt->mnt_root ||
				 !strcmp((const char *)p.dentry->d_name.name, "inner")));
			break;
		}
		if (!err)
			path_put(&p);
		atomic_inc(good ? &s->ok : &s->bad);
		if (!good && atomic_read(&s->bad) < 4)
			pr_info("vfs.walk: walk %s: %d\n", name, err);
	}
	complete(&s->done[me]);
	return 0;
}

void mount_race(struct ktest *t)
{
	struct mount_race_state *s = (struct mount_race_state *)kzalloc(sizeof(*s), GFP_KERNEL);
	int cycles = 0;

	KTEST_ASSERT(t, s);
	for (int i = 0; i < 4; i++)
		init_completion(&s->done[i]);
	for (int i = 0; i < 4; i++) {
		struct task_struct *k = kthread_run(mount_race_walker, s, "walk_mnt/%d", i);
		KTEST_ASSERT(t, !IS_ERR(k));
	}
	unsigned long end = jiffies + __msecs_to_jiffies(1500);
	while (time_before(jiffies, end)) {
		struct vfsmount *m = nullptr;
		struct path p;

		if (graft_walkfs_on("/wt/mnt/inner", &m)) {
			atomic_inc(&s->bad);
			break;
		}
		udelay(10);
		if (kern_path("/wt/mnt/inner", 0, &p)) {
			atomic_inc(&s->bad);
			break;
		}
		if (p.mnt == m)
			do_umount(real_mount(m), MNT_DETACH);
		else
			atomic_inc(&s->bad);
		path_put(&p);
		cycles++;
	}
	atomic_set(&s->stop, 1);
	for (int i = 0; i < 4; i++)
		wait_for_completion(&s->done[i]);
	KTEST_EXPECT_EQ(t, atomic_read(&s->bad), 0);
	KTEST_EXPECT(t, cycles > 0);
	KTEST_EXPECT(t, atomic_read(&s->ok) > 0);
	pr_info("vfs.walk: %d mount cycles, %d walks\n", cycles, atomic_read(&s->ok));
	kfree(s);
}

/*
 * A bind mount of a subtree holds only what lies below its root: ".."
 * from a directory renamed out of the subtree, reached through the bind,
 * gives -ENOENT instead of climbing into the rest of the file system, in
 * the RCU walk and in the reference walk (the mount-point lookup takes
 * its last ".." with references).
 */
void bind_escape_private(struct ktest *t)
{
	struct vfsmount *bind = nullptr;
	struct path p;

	KTEST_ASSERT(t, !mk("/wt/bsrc", S_IFDIR | 0755) && !mk("/wt/bsrc/sub", S_IFDIR | 0755) &&
			       !mk("/wt/bsrc/sub/in", S_IFDIR | 0755) && !mk("/wt/bind", S_IFDIR | 0755));
	KTEST_ASSERT(t, !kern_path("/wt/bsrc", 0, &p));
	down_write(&namespace_sem);
	struct mount *clone = clone_mnt(real_mount(p.mnt), p.dentry, CL_PRIVATE);
	namespace_unlock();
	path_put(&p);
	KTEST_ASSERT(t, !IS_ERR(clone));
	/* A bind of the root mount does not take over its lock, as a bind mount request does not. */
	clone->mnt.mnt_flags &= ~MNT_LOCKED;
	KTEST_ASSERT(t, !attach_on("/wt/bind", &clone->mnt));
	bind = &clone->mnt;

	/* Inside the subtree ".." works, and stops at the bind's mount point's parent. */
	struct lookup_result *r = (struct lookup_result *)kmalloc(sizeof(*r), GFP_KERNEL);
	KTEST_ASSERT(t, r);
	lookup("/wt/bind/sub/in/../..", 0, r);
	KTEST_EXPECT(t, !r->err && r->mnt == bind && !strcmp(r->name, "/wt/bind"));
	lookup("/wt/bind/../bsrc/sub", 0, r);
	KTEST_EXPECT(t, !r->err && r->mnt != bind && !strcmp(r->name, "/wt/bsrc/sub"));

	/* Work in /wt/bind/sub/in, then move "sub" out of the bound subtree. */
	KTEST_ASSERT(t, !kern_path("/wt/bind/sub/in", 0, &p));
	KTEST_EXPECT(t, p.mnt == bind);
	set_fs_pwd(current->fs, &p);
	path_put(&p);
	struct path top;
	KTEST_ASSERT(t, !kern_path("/wt", 0, &top));
	inode_lock(top.dentry->d_inode);
	struct dentry *src = lookup_one_len("bsrc", top.dentry, 4);
	inode_unlock(top.dentry->d_inode);
	KTEST_ASSERT(t, !IS_ERR(src));
	struct dentry *trap = lock_rename(src, top.dentry);
	struct dentry *from = lookup_one_len("sub", src, 3);
	struct dentry *to = lookup_one_len("moved", top.dentry, 5);
	int err = -ENOENT;
	if (!IS_ERR(from) && !IS_ERR(to))
		err = vfs_rename(src->d_inode, from, top.dentry->d_inode, to, nullptr, 0);
	if (!IS_ERR(from))
		dput(from);
	if (!IS_ERR(to))
		dput(to);
	unlock_rename(src, top.dentry);
	(void)trap;
	KTEST_ASSERT(t, !err);

	/* "in" still works, ".." reaches "moved" (inside nothing the bind holds). */
	static const char *const escapes[] = { "../..", "../../bsrc", "..", "../in" };
	for (const char *name : escapes) {
		struct path q;

		err = kern_path(name, 0, &q);
		KTEST_CASE_EQ(t, name, err, -ENOENT);
		if (!err)
			path_put(&q);
		err = kern_path_mountpoint(AT_FDCWD, name, &q, 0);
		KTEST_CASE_EQ(t, name, err, -ENOENT);
		if (!err)
			path_put(&q);
	}
	lookup(".", 0, r);
	KTEST_EXPECT(t, !r->err && r->mnt == bind);

	/* Put it back, leave, and take the bind down. */
	trap = lock_rename(top.dentry, src);
	from = lookup_one_len("moved", top.dentry, 5);
	to = lookup_one_len("sub", src, 3);
	err = -ENOENT;
	if (!IS_ERR(from) && !IS_ERR(to))
		err = vfs_rename(top.dentry->d_inode, from, src->d_inode, to, nullptr, 0);
	if (!IS_ERR(from))
		dput(from);
	if (!IS_ERR(to))
		dput(to);
	unlock_rename(top.dentry, src);
	KTEST_EXPECT(t, !err);
	dput(src);
	set_fs_pwd(current->fs, &top);
	path_put(&top);
	if (!kern_path("/wt/bind", 0, &p)) {
		if (p.mnt == bind)
			do_umount(real_mount(p.mnt), MNT_DETACH);
		path_put(&p);
	}
	kfree(r);
	rm("/wt/bind");
	rm("/wt/bsrc/sub/in");
	rm("/wt/bsrc/sub");
	rm("/wt/bsrc");
}

void bind_escape(struct ktest *t)
{
	run_private(t, bind_escape_private);
}

/*
 * Every directory the walk passes must grant search, in the RCU walk and
 * in the reference walk (walkfs's root sends a walk there): the one
 * holding the last component, the one left by "..", and those a link's
 * body passes; the last component itself needs none.
 */
void search_checks(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned flags;
		bool disturb;
		int err;
	} cases[] = {
		{ "/wt/priv", 0, false, 0 },
		{ "/wt/priv/", 0, false, 0 },
		{ "/wt/priv/x", 0, false, -EACCES },
		{ "/wt/priv/.", 0, false, -EACCES },
		{ "/wt/priv/..", 0, false, -EACCES },
		{ "/wt/priv/sub/..", 0, false, -EACCES },
		{ "/wt/l_priv", 0, false, 0 },
		{ "/wt/l_priv", LK_FOLLOW, false, -EACCES },
		{ "/wt/l_priv/", 0, false, -EACCES },
		{ "/wt/mnt/inner", 0, false, 0 },
		{ "/wt/mnt/inner/..", 0, false, -EACCES },
		{ "/wt/mnt/inner/..", 0, true, -EACCES },
		{ "/wt/mnt/inner/../x", 0, true, -EACCES },
		{ "/wt/mnt/x", 0, true, 0 },
	};
	struct path inner;

	KTEST_ASSERT(t, !mk("/wt/priv", S_IFDIR | 0700) && !mk("/wt/priv/sub", S_IFDIR | 0755) &&
			       !mk("/wt/priv/x", S_IFREG | 0644) && !mk("/wt/l_priv", S_IFLNK | 0777, "/wt/priv/sub"));
	KTEST_ASSERT(t, !kern_path("/wt/mnt/inner", 0, &inner));
	umode_t inner_mode = inner.dentry->d_inode->i_mode;
	inner.dentry->d_inode->i_mode = S_IFDIR | 0700;

	struct cred *cred = prepare_creds();
	KTEST_ASSERT(t, cred);
	cred->fsuid = KUIDT_INIT(1000);
	cred->fsgid = KGIDT_INIT(1000);
	cred->cap_effective = (kernel_cap_t){ { 0, 0 } };
	const struct cred *old = override_creds(cred);
	for (const auto &c : cases) {
		struct path p;

		atomic_set(&walkfs_disturbed, 0);
		if (c.disturb)
			WRITE_ONCE(walkfs_disturb, walkfs_mnt->mnt_root);
		int err = kern_path(c.name, c.flags, &p);
		WRITE_ONCE(walkfs_disturb, (struct dentry *)nullptr);
		if (!err)
			path_put(&p);
		if (err != c.err || atomic_read(&walkfs_disturbed) != (int)c.disturb)
			ktest_fail(t, __FILE__, __LINE__, "%s (flags %#x, disturbed %d): %d, expected %d", c.name,
				   c.flags, atomic_read(&walkfs_disturbed), err, c.err);
	}
	revert_creds(old);
	put_cred(cred);

	inner.dentry->d_inode->i_mode = inner_mode;
	path_put(&inner);
	rm("/wt/l_priv");
	rm("/wt/priv/x");
	rm("/wt/priv/sub");
	rm("/wt/priv");
}

/* Last: take the fixture down and see the dentries go back. */
void teardown(struct ktest *t)
{
	ungraft_walkfs();
	rm("/wt/newd");
	remove_tree();
	struct path p;
	KTEST_EXPECT_EQ(t, kern_path("/wt", 0, &p), -ENOENT);
	/* Unmounted walkfs instances go with the deferred release of their last reference. */
	KTEST_EXPECT_EQ(t, settled_dentries(), dentries_before);
}

} /* namespace */

static const struct ktest_case vfs_walk_cases[] = {
	KTEST_CASE(path_cases),
	KTEST_CASE(long_names),
	KTEST_CASE(one_component),
	KTEST_CASE(parents),
	KTEST_CASE(given_root),
	KTEST_CASE(permissions),
	KTEST_CASE(user_names),
	KTEST_CASE(dentry_names),
	KTEST_CASE(getcwd_cases),
	KTEST_CASE(calls),
	KTEST_CASE(rcu_fallback),
	KTEST_CASE(automounts),
	KTEST_CASE(stale_retry),
	KTEST_CASE(mountpoint_lookup),
	KTEST_CASE(protected_links),
	KTEST_CASE(context),
	KTEST_CASE(rename_race),
	KTEST_CASE(links_after_fallback),
	KTEST_CASE(mount_race),
	KTEST_CASE(reused_names),
	KTEST_CASE(bind_escape),
	KTEST_CASE(search_checks),
	KTEST_CASE(teardown),
};

[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite vfs_walk_suite = {
	"vfs.walk", vfs_walk_cases, sizeof(vfs_walk_cases) / sizeof(vfs_walk_cases[0]), walk_init,
};
