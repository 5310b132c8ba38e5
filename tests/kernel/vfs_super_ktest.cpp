/*
 * Super blocks and file-system types in the running kernel: finding or
 * making an instance (sget), the active and passive counts through a mount
 * and an unmount, anonymous device numbers, the type registry and sysfs(2),
 * statfs and ustat, freezing against writers, remounting read-only against
 * files open for writing, mount_single, directory reading with a cursor
 * while names come and go, and the buffer, transaction and attribute files.
 *
 * The fixture file systems are instances of the root file system's
 * operations under types of the suite's own.
 */
#include <varno/ktest.h>
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/statfs.h>
#include <varno/file.h>
#include <varno/fs_struct.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/exportfs.h>
#include <varno/cred.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/delay.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <asm/page.h>
#include "ktest_user_page.h"
#include <varno/rtmutex.h>
#include "ktest_threads.h"
#include "ktest_vfs.h"
#include "../../fs/internal.h"
#include <varno/ramfs.h>

namespace {

using ktest_vfs::nr_inodes_now;

using ktest_user::KernelAccess;

/* ---- Fixtures ---- */

struct dentry *fx_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
	return mount_nodev(type, flags, data, ramfs_fill_super);
}

struct file_system_type fx_type = {
	.name = "supertest",
	.mount = fx_mount,
	.kill_sb = ramfs_kill_sb,
};

struct dentry *fx_single_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
	return mount_single(type, flags, data, ramfs_fill_super);
}

struct file_system_type fx_single_type = {
	.name = "supersingle",
	.mount = fx_single_mount,
	.kill_sb = ramfs_kill_sb,
};

int nr_super_blocks(void)
{
	struct super_block *sb;
	int n = 0;

	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list)
		n++;
	spin_unlock(&sb_lock);
	return n;
}

/* Counts before a case; check() after it has unmounted what it mounted. */
class Counts {
public:
	Counts()
	{
		flush_delayed_fput();
		rcu_barrier();
		supers_ = nr_super_blocks();
		dentries_ = get_nr_dentry();
		inodes_ = nr_inodes_now();
	}
	void check(struct ktest *t)
	{
		flush_delayed_fput();
		rcu_barrier();
		/* The freeing of a super block is deferred past a grace period and a work item. */
		flush_scheduled_work();
		KTEST_EXPECT_EQ(t, nr_super_blocks(), supers_);
		KTEST_EXPECT(t, get_nr_dentry() <= dentries_);
		KTEST_EXPECT_EQ(t, nr_inodes_now(), inodes_);
	}

private:
	int supers_;
	long dentries_, inodes_;
};

/* A name in dir made by its inode operation, as the name calls would; the caller's reference. */
struct dentry *fx_make(struct dentry *parent, const char *name, umode_t mode)
{
	struct inode *dir = parent->d_inode;
	struct dentry *d;
	int err;

	inode_lock(dir);
	d = d_alloc_name(parent, name);
	if (!d) {
		inode_unlock(dir);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	simple_lookup(dir, d, 0);
	if (S_ISDIR(mode))
		err = dir->i_op->mkdir(dir, d, mode);
	else
		err = dir->i_op->create(dir, d, mode, true);
	inode_unlock(dir);
	if (err) {
		dput(d);
		return (struct dentry *)ERR_PTR(err);
	}
	return d;
}

/* Removes the name and drops the caller's reference. */
int fx_remove(struct dentry *parent, struct dentry *d)
{
	struct inode *dir = parent->d_inode;
	int err;

	inode_lock(dir);
	if (d_is_dir(d))
		err = dir->i_op->rmdir(dir, d);
	else
		err = dir->i_op->unlink(dir, d);
	if (!err)
		d_delete(d);
	inode_unlock(dir);
	dput(d);
	return err;
}

/* ---- sget, counts and anonymous devices ---- */

int key_test(struct super_block *sb, void *data)
{
	return sb->s_fs_info == data;
}

int key_set(struct super_block *sb, void *data)
{
	sb->s_fs_info = data;
	return set_anon_super(sb, nullptr);
}

struct file_system_type sget_type = {
	.name = "supersget",
	.kill_sb = kill_anon_super,
};

void sget_reuses_a_match_and_makes_new_ones(struct ktest *t)
{
	Counts counts;
	int key1, key2;

	struct super_block *a = sget(&sget_type, key_test, key_set, 0, &key1);
	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_EXPECT_EQ(t, atomic_read(&a->s_active), 1);
	KTEST_EXPECT_EQ(t, a->s_count, 1);
	KTEST_EXPECT_EQ(t, MAJOR(a->s_dev), 0);
	KTEST_EXPECT_STREQ(t, a->s_id, "supersget");
	/* What mount_fs does once the file system is filled. */
	a->s_flags |= SB_BORN;
	up_write(&a->s_umount);

	struct super_block *b = sget(&sget_type, key_test, key_set, 0, &key1);
	KTEST_EXPECT(t, b == a);
	KTEST_EXPECT_EQ(t, atomic_read(&a->s_active), 2);
	up_write(&b->s_umount);

	struct super_block *c = sget(&sget_type, key_test, key_set, 0, &key2);
	KTEST_ASSERT(t, !IS_ERR(c));
	KTEST_EXPECT(t, c != a);
	KTEST_EXPECT(t, c->s_dev != a->s_dev);
	up_write(&c->s_umount);

	/* Without a test every call makes a new instance. */
	struct super_block *d = sget(&sget_type, nullptr, key_set, 0, &key1);
	KTEST_EXPECT(t, d != a && d != c);
	deactivate_locked_super(d);

	/* The first active reference of two goes without a shutdown. */
	deactivate_super(a);
	KTEST_EXPECT_EQ(t, atomic_read(&a->s_active), 1);
	KTEST_EXPECT(t, !hlist_unhashed(&a->s_instances));
	deactivate_super(a);
	deactivate_super(c);
	counts.check(t);
}

struct type_walker {
	int seen;
	bool done;
};

void count_one(struct super_block *, void *arg)
{
	++*static_cast<int *>(arg);
}

int walk_fx_type(void *p)
{
	struct type_walker *w = (struct type_walker *)p;

	iterate_supers_type(&fx_type, count_one, &w->seen);
	ktest_threads::set_done(w->done);
	return ktest_threads::park_until_stopped();
}

/*
 * An instance that is shut down while the walk over its type waits for it
 * (a mount whose fill fails) is skipped, and the walk goes on to the
 * instances after it instead of ending there.
 */
void type_walk_goes_past_an_instance_shut_down_under_it(struct ktest *t)
{
	Counts counts;
	struct vfsmount *older = kern_mount(&fx_type);
	KTEST_ASSERT(t, !IS_ERR(older));
	/* Created and left unfilled, s_umount held for writing: the walk waits for it. */
	struct super_block *dying = sget(&fx_type, nullptr, set_anon_super, 0, nullptr);
	KTEST_ASSERT(t, !IS_ERR(dying));
	struct vfsmount *newer = kern_mount(&fx_type);
	KTEST_ASSERT(t, !IS_ERR(newer));

	struct type_walker w = {};
	struct task_struct *th = kthread_run(walk_fx_type, &w, "sbtypewalk");
	KTEST_ASSERT(t, !IS_ERR(th));
	/* The walk's passive reference on the unfilled instance: it stands on it. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(dying->s_count) == 2; }));
	KTEST_EXPECT_EQ(t, ktest_threads::is_done(w.done), false);
	deactivate_locked_super(dying);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(w.done); }));
	kthread_stop(th);
	KTEST_EXPECT_EQ(t, w.seen, 2);

	kern_unmount(newer);
	kern_unmount(older);
	counts.check(t);
}

void anon_devices_reuse_the_lowest_minor(struct ktest *t)
{
	dev_t a, b, c, again;

	KTEST_ASSERT(t, get_anon_bdev(&a) == 0);
	KTEST_ASSERT(t, get_anon_bdev(&b) == 0);
	KTEST_ASSERT(t, get_anon_bdev(&c) == 0);
	KTEST_EXPECT_EQ(t, MAJOR(a), 0);
	KTEST_EXPECT(t, MINOR(a) >= 1);
	KTEST_EXPECT(t, MINOR(a) < MINOR(b) && MINOR(b) < MINOR(c));
	free_anon_bdev(b);
	KTEST_ASSERT(t, get_anon_bdev(&again) == 0);
	KTEST_EXPECT_EQ(t, again, b);
	free_anon_bdev(again);
	free_anon_bdev(c);
	free_anon_bdev(a);
	KTEST_ASSERT(t, get_anon_bdev(&again) == 0);
	KTEST_EXPECT(t, MINOR(again) <= MINOR(a));
	free_anon_bdev(again);
}

void mount_and_unmount_bring_the_counts_back(struct ktest *t)
{
	Counts counts;
	struct vfsmount *mnt = kern_mount(&fx_type);

	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;
	KTEST_EXPECT(t, sb->s_flags & SB_BORN);
	KTEST_EXPECT(t, sb->s_flags & SB_ACTIVE);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);

	/* A small tree, left in place for the unmount to take down. */
	struct dentry *dir = fx_make(mnt->mnt_root, "dir", S_IFDIR | 0755);
	KTEST_ASSERT(t, !IS_ERR(dir));
	for (int i = 0; i < 5; i++) {
		char name[8];
		snprintf(name, sizeof(name), "f%d", i);
		struct dentry *f = fx_make(dir, name, 0644);
		KTEST_ASSERT(t, !IS_ERR(f));
		dput(f);
	}
	KTEST_EXPECT_EQ(t, dir->d_inode->i_nlink, 2);
	KTEST_EXPECT_EQ(t, mnt->mnt_root->d_inode->i_nlink, 3);
	dput(dir);

	/* A passive holder keeps the memory, not the file system. */
	spin_lock(&sb_lock);
	sb->s_count++;
	spin_unlock(&sb_lock);
	kern_unmount(mnt);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 0);
	KTEST_EXPECT(t, hlist_unhashed(&sb->s_instances));
	KTEST_EXPECT(t, !sb->s_root);
	KTEST_EXPECT(t, !(sb->s_flags & SB_ACTIVE));
	KTEST_EXPECT_EQ(t, sb->s_count, 1);
	put_super(sb);
	counts.check(t);
}

void super_shrinker_prunes_unused_dentries(struct ktest *t)
{
	Counts counts;
	struct vfsmount *mnt = kern_mount(&fx_type);

	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;
	struct shrink_control sc = {};
	sc.gfp_mask = GFP_KERNEL;

	unsigned long before = super_cache_count(&sb->s_shrink, &sc);
	/* Negative names that nobody holds: unused dentries on the super block's LRU. */
	for (int i = 0; i < 20; i++) {
		char name[8];
		snprintf(name, sizeof(name), "n%d", i);
		struct dentry *d = d_alloc_name(mnt->mnt_root, name);
		KTEST_ASSERT(t, d);
		d_add(d, nullptr);
		dput(d);
	}
	KTEST_EXPECT_EQ(t, super_cache_count(&sb->s_shrink, &sc), before + 20);

	/* Reclaim that may not enter file systems is turned away. */
	sc.gfp_mask = GFP_NOFS;
	sc.nr_to_scan = 128;
	KTEST_EXPECT_EQ(t, super_cache_scan(&sb->s_shrink, &sc), SHRINK_ABORT);

	/* Referenced dentries get a second pass before they go. */
	unsigned long freed = 0;
	sc.gfp_mask = GFP_KERNEL;
	for (int pass = 0; pass < 4; pass++) {
		sc.nr_to_scan = 128;
		freed += super_cache_scan(&sb->s_shrink, &sc);
	}
	KTEST_EXPECT(t, freed >= 20);
	KTEST_EXPECT_EQ(t, super_cache_count(&sb->s_shrink, &sc), 0);

	kern_unmount(mnt);
	counts.check(t);
}

/* ---- The registry ---- */

struct file_system_type reg_a = { .name = "superreg" };
struct file_system_type reg_same_name = { .name = "superreg" };
struct file_system_type reg_sub = { .name = "superregsub", .fs_flags = FS_HAS_SUBTYPE };

void registration_and_lookup_rules(struct ktest *t)
{
	int before = (int)sys_sysfs(3, 0, 0);

	KTEST_ASSERT(t, register_filesystem(&reg_a) == 0);
	KTEST_EXPECT_EQ(t, register_filesystem(&reg_a), -EBUSY);
	KTEST_EXPECT_EQ(t, register_filesystem(&reg_same_name), -EBUSY);
	KTEST_ASSERT(t, register_filesystem(&reg_sub) == 0);
	/* A registered type that is not last has its next set. */
	KTEST_EXPECT_EQ(t, register_filesystem(&reg_a), -EBUSY);
	KTEST_EXPECT_EQ(t, sys_sysfs(3, 0, 0), before + 2);

	struct {
		const char *name;
		struct file_system_type *want;
	} lookups[] = {
		{ "superreg", &reg_a },
		{ "superreg.x", nullptr },		/* no subtypes */
		{ "superregsub.x", &reg_sub },
		{ "superregsub", &reg_sub },
		{ "superre", nullptr },			/* a prefix is not a name */
		{ "superregs", nullptr },
	};
	for (auto &l : lookups) {
		struct file_system_type *fs = get_fs_type(l.name);
		if (fs != l.want)
			ktest_fail(t, __FILE__, __LINE__, "get_fs_type(%s)", l.name);
		if (fs)
			put_filesystem(fs);
	}

	{
		KernelAccess ka;
		char name[32] = {};
		long idx = sys_sysfs(1, (unsigned long)"superregsub", 0);

		KTEST_EXPECT_EQ(t, idx, before + 1);
		KTEST_EXPECT_EQ(t, sys_sysfs(1, (unsigned long)"nosuchfs", 0), -EINVAL);
		KTEST_EXPECT_EQ(t, sys_sysfs(2, (unsigned long)idx, (unsigned long)name), 0);
		KTEST_EXPECT_STREQ(t, name, "superregsub");
		KTEST_EXPECT_EQ(t, sys_sysfs(2, (unsigned long)before + 2, (unsigned long)name), -EINVAL);
		/* An index past the end stays past it in all 64 bits, not only in the low 32. */
		memset(name, 0, sizeof(name));
		KTEST_EXPECT_EQ(t, sys_sysfs(2, (1UL << 32) + (unsigned long)idx, (unsigned long)name), -EINVAL);
		KTEST_EXPECT_EQ(t, name[0], 0);
		KTEST_EXPECT_EQ(t, sys_sysfs(4, 0, 0), -EINVAL);
	}

	/* Without kernel access a kernel buffer is no place a caller may write: a fault. */
	char out[32];
	KTEST_EXPECT_EQ(t, sys_sysfs(2, (unsigned long)before, (unsigned long)out), -EFAULT);

	char *page = (char *)get_zeroed_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	int len = get_filesystem_list(page);
	KTEST_EXPECT(t, len > 0 && len < (int)PAGE_SIZE);
	KTEST_EXPECT(t, strstr(page, "nodev\tsuperreg\n"));
	KTEST_EXPECT(t, strstr(page, "nodev\trootfs\n"));
	free_page((unsigned long)page);

	KTEST_EXPECT_EQ(t, unregister_filesystem(&reg_a), 0);
	KTEST_EXPECT_EQ(t, unregister_filesystem(&reg_a), -EINVAL);
	KTEST_EXPECT(t, !reg_a.next);
	KTEST_EXPECT(t, !get_fs_type("superreg"));
	KTEST_EXPECT_EQ(t, unregister_filesystem(&reg_sub), 0);
	KTEST_EXPECT_EQ(t, sys_sysfs(3, 0, 0), before);
}

constexpr int LONG_TYPES = 60;
char long_names[LONG_TYPES][72];
struct file_system_type long_types[LONG_TYPES];

/* A registry longer than a page: the list ends within it, with no line started past 4016 bytes. */
void filesystem_list_stops_inside_its_page(struct ktest *t)
{
	int registered = 0;

	for (int i = 0; i < LONG_TYPES; i++) {
		snprintf(long_names[i], sizeof(long_names[i]), "superlong%02d_%s", i,
			 "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
		long_types[i] = {};
		long_types[i].name = long_names[i];
		if (register_filesystem(&long_types[i]) == 0)
			registered++;
	}
	KTEST_EXPECT_EQ(t, registered, LONG_TYPES);

	char *page = (char *)get_zeroed_page(GFP_KERNEL);
	if (page) {
		int len = get_filesystem_list(page);
		KTEST_EXPECT(t, len >= (int)PAGE_SIZE - 80 && len < (int)PAGE_SIZE);
		KTEST_EXPECT_EQ(t, (int)strlen(page), len);
		/* The last line began below the limit. */
		int last = len - 1;
		while (last > 0 && page[last - 1] != '\n')
			last--;
		KTEST_EXPECT(t, last < (int)PAGE_SIZE - 80);
		/* The registry did not fit: the last long type is not listed. */
		KTEST_EXPECT(t, !strstr(page, long_names[LONG_TYPES - 1]));
		free_page((unsigned long)page);
	}
	KTEST_EXPECT(t, page);

	for (int i = 0; i < LONG_TYPES; i++)
		unregister_filesystem(&long_types[i]);
	KTEST_EXPECT(t, !get_fs_type(long_names[0]));
}

/* ---- statfs and ustat ---- */

void statfs_reports_the_fs_and_mount_flags(struct ktest *t)
{
	Counts counts;
	struct kstatfs st;

	/* The system's root is a tmpfs instance. */
	KTEST_ASSERT(t, vfs_statfs(&current->fs->root, &st) == 0);
	KTEST_EXPECT_EQ(t, st.f_type, 0x01021994);

	struct vfsmount *mnt = kern_mount(&fx_type);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct path root = { mnt, mnt->mnt_root };
	int saved = mnt->mnt_flags;

	KTEST_ASSERT(t, vfs_statfs(&root, &st) == 0);
	KTEST_EXPECT_EQ(t, st.f_type, 0x858458f6);
	KTEST_EXPECT_EQ(t, st.f_bsize, 4096);
	KTEST_EXPECT_EQ(t, st.f_frsize, 4096);
	KTEST_EXPECT_EQ(t, st.f_namelen, 255);
	KTEST_EXPECT_EQ(t, st.f_blocks, 0);

	struct {
		int mnt_flags;
		unsigned long sb_flags;
		long want;
	} cases[] = {
		{ 0, 0, ST_VALID },
		{ MNT_READONLY, 0, ST_VALID | ST_RDONLY },
		/* A read-only super block under a writable mount is not reported. */
		{ 0, SB_RDONLY, ST_VALID },
		{ MNT_NOSUID | MNT_NODEV | MNT_NOEXEC, 0, ST_VALID | ST_NOSUID | ST_NODEV | ST_NOEXEC },
		{ MNT_NOATIME | MNT_NODIRATIME, SB_SYNCHRONOUS | SB_MANDLOCK,
		  ST_VALID | ST_NOATIME | ST_NODIRATIME | ST_SYNCHRONOUS | ST_MANDLOCK },
		{ MNT_RELATIME, 0, ST_VALID | ST_RELATIME },
	};
	unsigned long sb_saved = mnt->mnt_sb->s_flags;
	for (auto &c : cases) {
		mnt->mnt_flags = (saved & ~MNT_USER_SETTABLE_MASK) | c.mnt_flags;
		mnt->mnt_sb->s_flags = sb_saved | c.sb_flags;
		KTEST_ASSERT(t, vfs_statfs(&root, &st) == 0);
		KTEST_EXPECT_EQ(t, st.f_flags, c.want);
	}
	mnt->mnt_flags = saved;
	mnt->mnt_sb->s_flags = sb_saved;

	KTEST_EXPECT_EQ(t, vfs_ustat(mnt->mnt_sb->s_dev, &st), 0);
	KTEST_EXPECT_EQ(t, st.f_type, 0x858458f6);
	KTEST_EXPECT_EQ(t, vfs_ustat(MKDEV(0, MINORMASK), &st), -EINVAL);
	/* statfs64 takes only its own record size (84 is the 32-bit one). */
	KTEST_EXPECT_EQ(t, sys_statfs64("/", 84, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_fstatfs64(0, 84, nullptr), -EINVAL);

	kern_unmount(mnt);
	counts.check(t);
}

u64 big_blocks, big_files;
long big_bsize, big_frsize;

int big_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	simple_statfs(dentry, buf);
	if (big_bsize)
		buf->f_bsize = big_bsize;
	buf->f_frsize = big_frsize;
	buf->f_blocks = big_blocks;
	buf->f_files = big_files;
	buf->f_ffree = 7;
	buf->f_bfree = 5;
	return 0;
}

/* The copies the calls make: native, statfs64, ustat and the 32-bit records with their overflow rule. */
void statfs_records_by_path_and_their_32_bit_forms(struct ktest *t)
{
	Counts counts;
	struct vfsmount *mnt = kern_mount(&fx_type);

	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;
	const struct super_operations *saved = sb->s_op;
	struct super_operations ops = *saved;
	ops.statfs = big_statfs;
	sb->s_op = &ops;

	/* Reach the fixture by name from a current directory at its root. */
	struct path pwd;
	get_fs_pwd(current->fs, &pwd);
	struct path root = { mnt, mnt->mnt_root };
	set_fs_pwd(current->fs, &root);

	struct {
		u64 blocks, files;
		long ret32;
	} cases[] = {
		{ 100, 200, 0 },
		{ 0xffffffffULL, ~0ULL, 0 },		/* all ones: "not reported", kept */
		{ 0x100000000ULL, 1, -EOVERFLOW },
		{ 1, 0x100000000ULL, -EOVERFLOW },
	};
	for (auto &c : cases) {
		KernelAccess ka;
		struct kstatfs st;
		u32 rec32[16];
		u32 rec64[21];
		big_blocks = c.blocks;
		big_files = c.files;

		KTEST_EXPECT_EQ(t, sys_statfs(".", &st), 0);
		KTEST_EXPECT_EQ(t, st.f_blocks, c.blocks);
		KTEST_EXPECT_EQ(t, st.f_flags & ST_VALID, ST_VALID);
		KTEST_EXPECT_EQ(t, sys_statfs64(".", sizeof(st), &st), 0);
		KTEST_EXPECT_EQ(t, st.f_files, c.files);

		memset(rec32, 0xa5, sizeof(rec32));
		long r = compat_sys_statfs(".", (struct compat_statfs *)rec32);
		KTEST_EXPECT_EQ(t, r, c.ret32);
		if (!r) {
			KTEST_EXPECT_EQ(t, rec32[0], 0x858458f6);	/* f_type */
			KTEST_EXPECT_EQ(t, rec32[1], 4096);		/* f_bsize */
			KTEST_EXPECT_EQ(t, rec32[2], (u32)c.blocks);
			KTEST_EXPECT_EQ(t, rec32[5], (u32)c.files);
			KTEST_EXPECT_EQ(t, rec32[6], 7);		/* f_ffree */
			KTEST_EXPECT_EQ(t, rec32[9], 255);		/* f_namelen */
			KTEST_EXPECT_EQ(t, rec32[12] | rec32[13] | rec32[14] | rec32[15], 0);
		}
		/* The 32-bit statfs64 keeps 64-bit counts: no overflow. */
		memset(rec64, 0xa5, sizeof(rec64));
		KTEST_EXPECT_EQ(t, compat_sys_statfs64(".", 88, (struct compat_statfs64 *)rec64), -EINVAL);
		KTEST_EXPECT_EQ(t, compat_sys_statfs64(".", 84, (struct compat_statfs64 *)rec64), 0);
		KTEST_EXPECT_EQ(t, rec64[2] | ((u64)rec64[3] << 32), c.blocks);
		KTEST_EXPECT_EQ(t, rec64[8] | ((u64)rec64[9] << 32), c.files);
		KTEST_EXPECT_EQ(t, rec64[14], 255);		/* f_namelen at 56 */
	}

	/*
	 * A block or fragment size past 32 bits fits neither 32-bit record:
	 * both answer -EOVERFLOW rather than a cut-down size.
	 */
	{
		struct {
			const char *what;
			long bsize, frsize;
			long ret;
		} sizes[] = {
			{ "big bsize", 0x100000000L, 0, -EOVERFLOW },	/* f_frsize follows f_bsize */
			{ "big frsize", 4096, 0x100001000L, -EOVERFLOW },
			{ "32-bit sizes", 0xffffffffL, 0xffffffffL, 0 },
		};
		big_blocks = 100;
		big_files = 200;
		for (auto &c : sizes) {
			KernelAccess ka;
			u32 rec32[16];
			u32 rec64[21];
			big_bsize = c.bsize;
			big_frsize = c.frsize;

			KTEST_CASE_EQ(t, c.what, compat_sys_statfs(".", (struct compat_statfs *)rec32),
				      c.ret);
			memset(rec64, 0xa5, sizeof(rec64));
			KTEST_CASE_EQ(t, c.what,
				      compat_sys_statfs64(".", 84, (struct compat_statfs64 *)rec64),
				      c.ret);
			if (!c.ret) {
				KTEST_EXPECT_EQ(t, rec64[1], (u32)c.bsize);
				KTEST_EXPECT_EQ(t, rec64[15], (u32)c.frsize);	/* f_frsize at 60 */
			}
		}
		big_bsize = big_frsize = 0;
	}

	/* ustat: free blocks and inodes by the user's device encoding. */
	{
		KernelAccess ka;
		struct ustat u;
		u32 u32rec[5];
		unsigned int dev = MINOR(sb->s_dev);
		unsigned int udev = (dev & 0xff) | ((dev & ~0xffU) << 12);

		memset(&u, 0xa5, sizeof(u));
		KTEST_EXPECT_EQ(t, sys_ustat(udev, &u), 0);
		KTEST_EXPECT_EQ(t, u.f_tfree, 5);
		KTEST_EXPECT_EQ(t, u.f_tinode, 7);
		KTEST_EXPECT_EQ(t, u.f_fname[0] | u.f_fpack[5], 0);
		KTEST_EXPECT_EQ(t, compat_sys_ustat(udev, (struct compat_ustat *)u32rec), 0);
		KTEST_EXPECT_EQ(t, u32rec[1], 7);
		KTEST_EXPECT_EQ(t, sys_ustat(0xfffff, &u), -EINVAL);
	}

	set_fs_pwd(current->fs, &pwd);
	path_put(&pwd);
	sb->s_op = saved;
	kern_unmount(mnt);
	counts.check(t);
}

/* ---- Freezing ---- */

struct writer_arg {
	struct super_block *sb;
	int started;
	int done;
};

int frozen_writer(void *p)
{
	struct writer_arg *w = (struct writer_arg *)p;

	WRITE_ONCE(w->started, 1);
	sb_start_write(w->sb);
	WRITE_ONCE(w->done, 1);
	sb_end_write(w->sb);
	return ktest_threads::park_until_stopped();
}

void freeze_blocks_writers_until_thaw(struct ktest *t)
{
	Counts counts;
	struct vfsmount *mnt = kern_mount(&fx_type);

	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;

	/* A writer inside holds the freeze off; it is let through before the freeze. */
	KTEST_EXPECT_EQ(t, sb_start_write_trylock(sb), 1);
	sb_end_write(sb);

	KTEST_ASSERT(t, freeze_super(sb) == 0);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, SB_FREEZE_COMPLETE);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 2);
	KTEST_EXPECT_EQ(t, freeze_super(sb), -EBUSY);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 2);
	KTEST_EXPECT_EQ(t, sb_start_write_trylock(sb), 0);
	/* A frozen file system is not remounted. */
	down_write(&sb->s_umount);
	KTEST_EXPECT_EQ(t, do_remount_sb(sb, SB_RDONLY, nullptr, 0), -EBUSY);
	up_write(&sb->s_umount);

	struct writer_arg w = { sb, 0, 0 };
	struct task_struct *th = kthread_run(frozen_writer, &w, "sbwriter");
	KTEST_ASSERT(t, !IS_ERR(th));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(w.started); }));
	msleep(50);
	KTEST_EXPECT_EQ(t, READ_ONCE(w.done), 0);

	KTEST_EXPECT_EQ(t, thaw_super(sb), 0);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(w.done); }));
	kthread_stop(th);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, SB_UNFROZEN);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
	KTEST_EXPECT_EQ(t, thaw_super(sb), -EINVAL);

	/* Read-only: frozen at once, no level held, thawed without the file system. */
	down_write(&sb->s_umount);
	KTEST_EXPECT_EQ(t, do_remount_sb(sb, SB_RDONLY, nullptr, 0), 0);
	up_write(&sb->s_umount);
	KTEST_ASSERT(t, freeze_super(sb) == 0);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, SB_FREEZE_COMPLETE);
	KTEST_EXPECT_EQ(t, sb_start_write_trylock(sb), 1);
	sb_end_write(sb);
	KTEST_EXPECT_EQ(t, thaw_super(sb), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);

	kern_unmount(mnt);
	counts.check(t);
}

struct freezer_arg {
	struct super_block *sb;
	int result;
	bool done;
};

int freezer(void *p)
{
	struct freezer_arg *f = (struct freezer_arg *)p;

	f->result = freeze_super(f->sb);
	ktest_threads::set_done(f->done);
	return ktest_threads::park_until_stopped();
}

/*
 * Frozen by a task that then exits (a program's freeze call), thawed by
 * another (a second program, the emergency thaw's worker): the writer that
 * waited gets through, no lock is left held, and the file system freezes
 * and thaws again.
 */
void thaw_by_another_task_than_the_freezer(struct ktest *t)
{
	Counts counts;
	struct vfsmount *mnt = kern_mount(&fx_type);

	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;

	struct freezer_arg f = { sb, -1, false };
	struct task_struct *fz = kthread_run(freezer, &f, "sbfreezer");
	KTEST_ASSERT(t, !IS_ERR(fz));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(f.done); }));
	kthread_stop(fz);
	KTEST_ASSERT(t, f.result == 0);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, SB_FREEZE_COMPLETE);
	KTEST_EXPECT_EQ(t, sb_start_write_trylock(sb), 0);

	struct writer_arg w = { sb, 0, 0 };
	struct task_struct *th = kthread_run(frozen_writer, &w, "sbwriter");
	KTEST_ASSERT(t, !IS_ERR(th));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(w.started); }));
	msleep(50);
	KTEST_EXPECT_EQ(t, READ_ONCE(w.done), 0);

	KTEST_EXPECT_EQ(t, thaw_super(sb), 0);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(w.done); }));
	kthread_stop(th);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, SB_UNFROZEN);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
	for (int level = 0; level < SB_FREEZE_LEVELS; level++)
		KTEST_EXPECT(t, rt_mutex_owner(&sb->s_writers.rw_sem[level].rw_sem.rtmutex) == nullptr);
	KTEST_EXPECT_EQ(t, sb_start_write_trylock(sb), 1);
	sb_end_write(sb);

	/* Again, freezer and thawer the same task this time. */
	KTEST_ASSERT(t, freeze_super(sb) == 0);
	KTEST_EXPECT_EQ(t, sb_start_write_trylock(sb), 0);
	KTEST_EXPECT_EQ(t, thaw_super(sb), 0);
	KTEST_EXPECT_EQ(t, sb_start_write_trylock(sb), 1);
	sb_end_write(sb);

	kern_unmount(mnt);
	counts.check(t);
}

/* ---- Remounting ---- */

void remount_read_only_waits_for_writers_to_close(struct ktest *t)
{
	Counts counts;
	struct vfsmount *mnt = kern_mount(&fx_type);

	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;
	struct dentry *d = fx_make(mnt->mnt_root, "w", 0644);
	KTEST_ASSERT(t, !IS_ERR(d));
	struct path p = { mnt, d };
	struct file *f = dentry_open(&p, O_WRONLY, current_cred());
	KTEST_ASSERT(t, !IS_ERR(f));

	down_write(&sb->s_umount);
	KTEST_EXPECT_EQ(t, do_remount_sb(sb, SB_RDONLY, nullptr, 0), -EBUSY);
	KTEST_EXPECT(t, !sb_rdonly(sb));
	KTEST_EXPECT_EQ(t, sb->s_readonly_remount, 0);
	up_write(&sb->s_umount);

	__fput_sync(f);
	down_write(&sb->s_umount);
	KTEST_EXPECT_EQ(t, do_remount_sb(sb, SB_RDONLY, nullptr, 0), 0);
	KTEST_EXPECT(t, sb_rdonly(sb));
	/* Only the remount mask changes. */
	KTEST_EXPECT(t, sb->s_flags & SB_BORN);
	KTEST_EXPECT_EQ(t, do_remount_sb(sb, 0, nullptr, 0), 0);
	KTEST_EXPECT(t, !sb_rdonly(sb));
	up_write(&sb->s_umount);

	dput(d);
	kern_unmount(mnt);
	counts.check(t);
}

int remounts_seen;

int failing_remount(struct super_block *sb, int *flags, char *data)
{
	remounts_seen++;
	return -EIO;
}

void forced_remount_changes_flags_even_when_the_fs_fails(struct ktest *t)
{
	/* It warns by design: only in a boot of its own. */
	if (!ktest_named("vfs.super_warn"))
		KTEST_SKIP(t, "runs only with ktest=vfs.super_warn");
	Counts counts;
	struct vfsmount *mnt = kern_mount(&fx_type);

	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;
	const struct super_operations *saved = sb->s_op;
	struct super_operations ops = *saved;
	ops.remount_fs = failing_remount;
	sb->s_op = &ops;
	remounts_seen = 0;

	down_write(&sb->s_umount);
	KTEST_EXPECT_EQ(t, do_remount_sb(sb, SB_RDONLY, nullptr, 0), -EIO);
	KTEST_EXPECT(t, !sb_rdonly(sb));
	KTEST_EXPECT_EQ(t, sb->s_readonly_remount, 0);
	KTEST_EXPECT_EQ(t, do_remount_sb(sb, SB_RDONLY, nullptr, 1), 0);
	KTEST_EXPECT(t, sb_rdonly(sb));
	KTEST_EXPECT_EQ(t, sb->s_readonly_remount, 0);
	up_write(&sb->s_umount);
	KTEST_EXPECT_EQ(t, remounts_seen, 2);

	sb->s_op = saved;
	kern_unmount(mnt);
	counts.check(t);
}

void mount_single_shares_one_instance(struct ktest *t)
{
	Counts counts;
	struct vfsmount *a = vfs_kern_mount(&fx_single_type, MS_KERNMOUNT, "x", nullptr);

	KTEST_ASSERT(t, !IS_ERR(a));
	struct vfsmount *b = vfs_kern_mount(&fx_single_type, MS_KERNMOUNT | SB_RDONLY, "x", nullptr);
	KTEST_ASSERT(t, !IS_ERR(b));
	KTEST_EXPECT(t, a->mnt_sb == b->mnt_sb);
	KTEST_EXPECT(t, a->mnt_root == b->mnt_root);
	/* The second mount remounted the instance with its flags. */
	KTEST_EXPECT(t, sb_rdonly(a->mnt_sb));
	KTEST_EXPECT_EQ(t, atomic_read(&a->mnt_sb->s_active), 2);
	mntput(b);
	mntput(a);
	counts.check(t);
}

struct remounter {
	int mounts;
	int errors;
};

/* Mounts and drops the single instance over and over: each mount finds it alive or dying. */
int mount_loop(void *p)
{
	struct remounter *r = (struct remounter *)p;

	for (int i = 0; i < 200 && !kthread_should_stop(); i++) {
		struct vfsmount *m = vfs_kern_mount(&fx_single_type, MS_KERNMOUNT, "x", nullptr);
		if (IS_ERR(m)) {
			r->errors++;
			continue;
		}
		if (!m->mnt_sb->s_root || !(m->mnt_sb->s_flags & SB_ACTIVE))
			r->errors++;
		r->mounts++;
		mntput(m);
		schedule();
	}
	return ktest_threads::park_until_stopped();
}

void mounts_racing_the_last_unmount_get_a_live_instance(struct ktest *t)
{
	Counts counts;
	struct remounter r[3] = {};
	struct task_struct *th[3];

	for (int i = 0; i < 3; i++) {
		th[i] = kthread_run(mount_loop, &r[i], "sbmount%d", i);
		KTEST_ASSERT(t, !IS_ERR(th[i]));
	}
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(r[i].mounts) +
								     READ_ONCE(r[i].errors) == 200; },
							   20000000000ULL));
		kthread_stop(th[i]);
		KTEST_EXPECT_EQ(t, r[i].errors, 0);
	}
	counts.check(t);
}

/* ---- Directory reading ---- */

struct names_seen {
	struct dir_context ctx;
	int limit;		/* entries per call */
	int emitted;
	char names[128][12];
	int n;
};

int collect(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino,
	    unsigned int type)
{
	struct names_seen *s = container_of(ctx, struct names_seen, ctx);

	if (s->emitted == s->limit)
		return 1;
	s->emitted++;
	if (s->n < 128 && len < 12) {
		memcpy(s->names[s->n], name, (size_t)len);
		s->names[s->n][len] = 0;
		s->n++;
	}
	return 0;
}

/* One read call of at most limit entries, as iterate_dir runs it. */
int read_some(struct file *f, struct names_seen *s, int limit)
{
	struct inode *dir = file_inode(f);

	s->ctx.actor = collect;
	s->ctx.pos = f->f_pos;
	s->limit = limit;
	s->emitted = 0;
	inode_lock_shared(dir);
	dcache_readdir(f, &s->ctx);
	inode_unlock_shared(dir);
	f->f_pos = s->ctx.pos;
	return s->emitted;
}

int count_name(const struct names_seen *s, const char *name)
{
	int c = 0;

	for (int i = 0; i < s->n; i++)
		if (!strcmp(s->names[i], name))
			c++;
	return c;
}

struct churn_arg {
	struct dentry *dir;
	int rounds;
};

/* Names come and go before and after the reader's cursor. */
int churn(void *p)
{
	struct churn_arg *c = (struct churn_arg *)p;

	while (!kthread_should_stop()) {
		char name[12];
		struct dentry *d;

		snprintf(name, sizeof(name), "c%d", c->rounds % 8);
		d = fx_make(c->dir, name, 0644);
		if (!IS_ERR(d))
			fx_remove(c->dir, d);
		c->rounds++;
		schedule();
	}
	return 0;
}

void cursor_readdir_returns_each_entry_once_while_names_change(struct ktest *t)
{
	Counts counts;
	struct vfsmount *mnt = kern_mount(&fx_type);

	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct dentry *root = mnt->mnt_root;
	struct dentry *stable[40];
	for (int i = 0; i < 40; i++) {
		char name[12];
		snprintf(name, sizeof(name), "s%02d", i);
		stable[i] = fx_make(root, name, i % 5 ? 0644 : S_IFDIR | 0755);
		KTEST_ASSERT(t, !IS_ERR(stable[i]));
	}

	struct churn_arg c = { root, 0 };
	struct task_struct *th = kthread_run(churn, &c, "dirchurn");
	KTEST_ASSERT(t, !IS_ERR(th));

	for (int pass = 0; pass < 20; pass++) {
		struct file f = {};
		f.f_path.mnt = mnt;
		f.f_path.dentry = root;
		f.f_inode = root->d_inode;
		KTEST_ASSERT(t, dcache_dir_open(root->d_inode, &f) == 0);

		struct names_seen *s = (struct names_seen *)kzalloc(sizeof(*s), GFP_KERNEL);
		KTEST_ASSERT(t, s);
		while (read_some(&f, s, 3) > 0)
			schedule();
		KTEST_EXPECT_EQ(t, count_name(s, "."), 1);
		KTEST_EXPECT_EQ(t, count_name(s, ".."), 1);
		for (int i = 0; i < 40; i++)
			KTEST_EXPECT_EQ(t, count_name(s, (const char *)stable[i]->d_name.name), 1);
		for (int i = 0; i < 8; i++) {
			char name[12];
			snprintf(name, sizeof(name), "c%d", i);
			KTEST_EXPECT(t, count_name(s, name) <= 1);
		}
		kfree(s);
		dcache_dir_close(root->d_inode, &f);
	}
	/* On one processor the churner may not have had a turn yet: it must get one. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(c.rounds) > 0; }));
	kthread_stop(th);

	for (int i = 0; i < 40; i++)
		KTEST_EXPECT_EQ(t, fx_remove(root, stable[i]), 0);
	kern_unmount(mnt);
	counts.check(t);
}

void readdir_seek_lookup_and_rmdir_edges(struct ktest *t)
{
	Counts counts;
	struct vfsmount *mnt = kern_mount(&fx_type);

	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct dentry *root = mnt->mnt_root;
	struct dentry *a = fx_make(root, "a", 0644);
	struct dentry *b = fx_make(root, "b", 0644);
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));

	struct file f = {};
	f.f_path.mnt = mnt;
	f.f_path.dentry = root;
	f.f_inode = root->d_inode;
	KTEST_ASSERT(t, dcache_dir_open(root->d_inode, &f) == 0);
	struct names_seen *s = (struct names_seen *)kzalloc(sizeof(*s), GFP_KERNEL);
	KTEST_ASSERT(t, s);

	KTEST_EXPECT_EQ(t, read_some(&f, s, 3), 3);	/* ".", "..", "a" */
	/* A name made now lands before the cursor's place in the list order. */
	struct dentry *c = fx_make(root, "c", 0644);
	KTEST_ASSERT(t, !IS_ERR(c));
	while (read_some(&f, s, 3) > 0)
		;
	KTEST_EXPECT_EQ(t, count_name(s, "a"), 1);
	KTEST_EXPECT_EQ(t, count_name(s, "b"), 1);
	KTEST_EXPECT(t, count_name(s, "c") <= 1);

	/* Seeking to 2 starts again at the first child. */
	KTEST_EXPECT_EQ(t, dcache_dir_lseek(&f, 2, 0), 2);
	s->n = 0;
	while (read_some(&f, s, 2) > 0)
		;
	KTEST_EXPECT_EQ(t, s->n, 3);
	KTEST_EXPECT_EQ(t, count_name(s, "."), 0);
	KTEST_EXPECT_EQ(t, dcache_dir_lseek(&f, -100, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, dcache_dir_lseek(&f, 0, 3), -EINVAL);
	/* Past the end: nothing more to read. */
	KTEST_EXPECT_EQ(t, dcache_dir_lseek(&f, 100, 0), 100);
	KTEST_EXPECT_EQ(t, read_some(&f, s, 2), 0);
	kfree(s);
	dcache_dir_close(root->d_inode, &f);

	/* 255 characters are a name, 256 are too long. */
	char longname[257];
	memset(longname, 'x', 256);
	longname[256] = 0;
	struct dentry *n = d_alloc_name(root, longname);
	KTEST_ASSERT(t, n);
	KTEST_EXPECT_EQ(t, PTR_ERR(simple_lookup(root->d_inode, n, 0)), -ENAMETOOLONG);
	dput(n);
	longname[255] = 0;
	n = d_alloc_name(root, longname);
	KTEST_ASSERT(t, n);
	KTEST_EXPECT(t, simple_lookup(root->d_inode, n, 0) == nullptr);
	KTEST_EXPECT(t, d_really_is_negative(n));
	dput(n);

	/* rmdir: a positive child refuses it, negative ones do not. */
	struct dentry *dir = fx_make(root, "d", S_IFDIR | 0755);
	KTEST_ASSERT(t, !IS_ERR(dir));
	struct dentry *child = fx_make(dir, "x", 0644);
	KTEST_ASSERT(t, !IS_ERR(child));
	dget(dir);
	KTEST_EXPECT_EQ(t, fx_remove(root, dir), -ENOTEMPTY);
	KTEST_EXPECT_EQ(t, fx_remove(dir, child), 0);
	struct dentry *neg = d_alloc_name(dir, "gone");
	KTEST_ASSERT(t, neg);
	simple_lookup(dir->d_inode, neg, 0);
	KTEST_EXPECT_EQ(t, simple_empty(dir), 1);
	KTEST_EXPECT_EQ(t, root->d_inode->i_nlink, 3);
	KTEST_EXPECT_EQ(t, fx_remove(root, dir), 0);
	KTEST_EXPECT_EQ(t, root->d_inode->i_nlink, 2);
	dput(neg);

	fx_remove(root, a);
	fx_remove(root, b);
	fx_remove(root, c);
	kern_unmount(mnt);
	counts.check(t);
}

/* ---- Buffer, transaction and attribute files ---- */

void buffer_copies_stop_at_the_end(struct ktest *t)
{
	static const char src[10] = { '0', '1', '2', '3', '4', '5', '6', '7', '8', '9' };
	struct {
		loff_t pos;
		size_t count;
		ssize_t ret;
		loff_t end;
	} cases[] = {
		{ 8, 100, 2, 10 },
		{ 10, 100, 0, 10 },
		{ 12, 5, 0, 12 },
		{ 0, 0, 0, 0 },
		{ 3, 4, 4, 7 },
		{ -1, 4, -EINVAL, -1 },
	};
	char dst[16] = {};

	/* A destination the caller may not write to: nothing copied is a fault. */
	loff_t at = 0;
	KTEST_EXPECT_EQ(t, simple_read_from_buffer(dst, 4, &at, src, sizeof(src)), -EFAULT);
	KTEST_EXPECT_EQ(t, at, 0);

	KernelAccess ka;
	for (auto &c : cases) {
		loff_t pos = c.pos;
		memset(dst, 0, sizeof(dst));
		ssize_t ret = simple_read_from_buffer(dst, c.count, &pos, src, sizeof(src));

		if (ret != c.ret || pos != c.end)
			ktest_fail(t, __FILE__, __LINE__, "read at %lld count %zu: %zd, pos %lld",
				   (long long)c.pos, c.count, ret, (long long)pos);
		if (ret > 0 && memcmp(dst, src + c.pos, (size_t)ret))
			ktest_fail(t, __FILE__, __LINE__, "read at %lld: wrong bytes", (long long)c.pos);

		pos = c.pos;
		memset(dst, 0, sizeof(dst));
		ret = memory_read_from_buffer(dst, c.count, &pos, src, sizeof(src));
		if (ret != c.ret || pos != c.end)
			ktest_fail(t, __FILE__, __LINE__, "memory read at %lld: %zd", (long long)c.pos, ret);

		char buf[10] = {};
		pos = c.pos;
		ret = simple_write_to_buffer(buf, sizeof(buf), &pos, src, c.count);
		if (ret != c.ret || pos != c.end)
			ktest_fail(t, __FILE__, __LINE__, "write at %lld: %zd", (long long)c.pos, ret);
	}
}

void transaction_file_write_then_read(struct ktest *t)
{
	struct file f = {};
	char *req = (char *)kzalloc(SIMPLE_TRANSACTION_LIMIT + 1, GFP_KERNEL);
	KTEST_ASSERT(t, req);
	KernelAccess ka;

	/* Before any write there is nothing to read. */
	char out[32] = {};
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, simple_transaction_read(&f, out, sizeof(out), &pos), 0);

	KTEST_EXPECT_EQ(t, PTR_ERR(simple_transaction_get(&f, req, SIMPLE_TRANSACTION_LIMIT)), -EFBIG);
	KTEST_EXPECT(t, !f.private_data);

	memset(req, 'q', SIMPLE_TRANSACTION_LIMIT - 1);
	char *data = simple_transaction_get(&f, req, SIMPLE_TRANSACTION_LIMIT - 1);
	KTEST_ASSERT(t, !IS_ERR(data));
	KTEST_EXPECT_EQ(t, data[SIMPLE_TRANSACTION_LIMIT - 2], 'q');
	/* One request per open file. */
	KTEST_EXPECT_EQ(t, PTR_ERR(simple_transaction_get(&f, req, 1)), -EBUSY);

	/* The owner answers in place. */
	strcpy(data, "answer 42\n");
	simple_transaction_set(&f, strlen(data));
	pos = 0;
	KTEST_EXPECT_EQ(t, simple_transaction_read(&f, out, 7, &pos), 7);
	KTEST_EXPECT_EQ(t, simple_transaction_read(&f, out + 7, sizeof(out) - 7, &pos), 3);
	KTEST_EXPECT_STREQ(t, out, "answer 42\n");
	KTEST_EXPECT_EQ(t, simple_transaction_read(&f, out, sizeof(out), &pos), 0);

	simple_transaction_release(nullptr, &f);
	kfree(req);
}

struct attr_value {
	u64 value;
	int gets;
	int sets;
};

int attr_get(void *data, u64 *val)
{
	struct attr_value *a = (struct attr_value *)data;

	a->gets++;
	*val = a->value;
	return 0;
}

int attr_set(void *data, u64 val)
{
	struct attr_value *a = (struct attr_value *)data;

	a->sets++;
	if (val == 13)
		return -ERANGE;
	a->value = val;
	return 0;
}

void attribute_file_formats_and_parses(struct ktest *t)
{
	struct attr_value v = { 0x1234, 0, 0 };
	struct inode inode = {};
	inode.i_private = &v;
	KernelAccess ka;

	struct {
		const char *fmt;
		u64 value;
		const char *text;
	} reads[] = {
		{ "%llu\n", 1234, "1234\n" },
		{ "0x%08llx\n", 0x1234, "0x00001234\n" },
		{ "%lld\n", (u64)-5, "-5\n" },
		{ "%llu", ~0ULL, "18446744073709551615" },
	};
	for (auto &r : reads) {
		struct file f = {};
		char out[32] = {};
		loff_t pos = 0;

		KTEST_ASSERT(t, simple_attr_open(&inode, &f, attr_get, attr_set, r.fmt) == 0);
		v.value = r.value;
		v.gets = 0;
		/* Two parts, one get: the second part reuses the text. */
		ssize_t first = simple_attr_read(&f, out, 2, &pos);
		v.value = 7;
		ssize_t rest = simple_attr_read(&f, out + 2, sizeof(out) - 3, &pos);
		KTEST_EXPECT_EQ(t, first, 2);
		KTEST_EXPECT_EQ(t, first + rest, (ssize_t)strlen(r.text));
		KTEST_EXPECT_STREQ(t, out, r.text);
		KTEST_EXPECT_EQ(t, v.gets, 1);
		simple_attr_release(&inode, &f);
	}

	struct {
		const char *in;
		ssize_t ret;
		u64 value;
	} writes[] = {
		{ "0x10", 4, 16 },
		{ "010\n", 4, 8 },
		{ "99 trailing", 11, 99 },
		{ "-1", 2, ~0ULL },
		{ "13", -ERANGE, ~0ULL },
		/* 30 characters: only the first 23 (up to the first 7) are parsed, all 30 are taken. */
		{ "000000000000000000000077777777", 30, 07 },
	};
	struct file f = {};
	KTEST_ASSERT(t, simple_attr_open(&inode, &f, attr_get, attr_set, "%llu\n") == 0);
	for (auto &w : writes) {
		loff_t pos = 0;
		ssize_t ret = simple_attr_write(&f, w.in, strlen(w.in), &pos);

		if (ret != w.ret || v.value != w.value)
			ktest_fail(t, __FILE__, __LINE__, "write \"%s\": %zd, value %llu", w.in, ret,
				   (unsigned long long)v.value);
		KTEST_EXPECT_EQ(t, pos, 0);
	}
	simple_attr_release(&inode, &f);

	/* Without a callback the direction is refused. */
	struct file ro = {};
	KTEST_ASSERT(t, simple_attr_open(&inode, &ro, attr_get, nullptr, "%llu\n") == 0);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, simple_attr_write(&ro, "1", 1, &pos), -EACCES);
	simple_attr_release(&inode, &ro);
}

/* ---- Addressability and file handles ---- */

u64 fh_ino_seen;
u32 fh_gen_seen;

struct inode *fh_get_inode(struct super_block *sb, u64 ino, u32 gen)
{
	fh_ino_seen = ino;
	fh_gen_seen = gen;
	return (struct inode *)ERR_PTR(-ESTALE);
}

void addressability_and_handle_decoding(struct ktest *t)
{
	struct {
		unsigned int bits;
		u64 blocks;
		int ret;
	} cases[] = {
		{ 12, 0, 0 },
		{ 8, 10, -EINVAL },
		{ 13, 10, -EINVAL },
		{ 9, ~0ULL, 0 },
		{ 12, (~0ULL >> 3) + 1, 0 },
		{ 12, (~0ULL >> 3) + 2, -EFBIG },
	};
	for (auto &c : cases)
		if (generic_check_addressable(c.bits, c.blocks) != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "bits %u blocks %llu", c.bits,
				   (unsigned long long)c.blocks);

	struct fid fid = {};
	fid.i32.ino = 11;
	fid.i32.gen = 12;
	fid.i32.parent_ino = 21;
	fid.i32.parent_gen = 22;

	KTEST_EXPECT(t, generic_fh_to_dentry(nullptr, &fid, 1, FILEID_INO32_GEN, fh_get_inode) == nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(generic_fh_to_dentry(nullptr, &fid, 2, FILEID_INO32_GEN, fh_get_inode)),
			-ESTALE);
	KTEST_EXPECT_EQ(t, fh_ino_seen, 11);
	KTEST_EXPECT_EQ(t, fh_gen_seen, 12);
	KTEST_EXPECT(t, generic_fh_to_parent(nullptr, &fid, 2, FILEID_INO32_GEN_PARENT, fh_get_inode) ==
			nullptr);
	/* Three words: the parent's generation is not in the handle. */
	generic_fh_to_parent(nullptr, &fid, 3, FILEID_INO32_GEN_PARENT, fh_get_inode);
	KTEST_EXPECT_EQ(t, fh_ino_seen, 21);
	KTEST_EXPECT_EQ(t, fh_gen_seen, 0);
	generic_fh_to_parent(nullptr, &fid, 4, FILEID_INO32_GEN_PARENT, fh_get_inode);
	KTEST_EXPECT_EQ(t, fh_gen_seen, 22);
}

/* Both suites use the fixture types; the first to run registers them. */
int super_init(void)
{
	static bool registered;
	int err;

	if (registered)
		return 0;
	err = register_filesystem(&fx_type);
	if (!err)
		err = register_filesystem(&fx_single_type);
	registered = !err;
	return err;
}

const struct ktest_case vfs_super_cases[] = {
	KTEST_CASE(sget_reuses_a_match_and_makes_new_ones),
	KTEST_CASE(type_walk_goes_past_an_instance_shut_down_under_it),
	KTEST_CASE(anon_devices_reuse_the_lowest_minor),
	KTEST_CASE(mount_and_unmount_bring_the_counts_back),
	KTEST_CASE(super_shrinker_prunes_unused_dentries),
	KTEST_CASE(registration_and_lookup_rules),
	KTEST_CASE(filesystem_list_stops_inside_its_page),
	KTEST_CASE(statfs_reports_the_fs_and_mount_flags),
	KTEST_CASE(statfs_records_by_path_and_their_32_bit_forms),
	KTEST_CASE(freeze_blocks_writers_until_thaw),
	KTEST_CASE(remount_read_only_waits_for_writers_to_close),
	KTEST_CASE(mount_single_shares_one_instance),
	KTEST_CASE(mounts_racing_the_last_unmount_get_a_live_instance),
	KTEST_CASE(cursor_readdir_returns_each_entry_once_while_names_change),
	KTEST_CASE(readdir_seek_lookup_and_rmdir_edges),
	KTEST_CASE(buffer_copies_stop_at_the_end),
	KTEST_CASE(transaction_file_write_then_read),
	KTEST_CASE(attribute_file_formats_and_parses),
	KTEST_CASE(addressability_and_handle_decoding),
	KTEST_CASE(thaw_by_another_task_than_the_freezer),
};

/* A forced remount whose file system fails warns by design: a suite of its own. */
const struct ktest_case vfs_super_warn_cases[] = {
	KTEST_CASE(forced_remount_changes_flags_even_when_the_fs_fails),
};

} // namespace

[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite vfs_super_warn_suite = {
	"vfs.super_warn", vfs_super_warn_cases,
	sizeof(vfs_super_warn_cases) / sizeof(vfs_super_warn_cases[0]), super_init,
};

/* The suite's name has a dot, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite vfs_super_suite = {
	"vfs.super", vfs_super_cases, sizeof(vfs_super_cases) / sizeof(vfs_super_cases[0]), super_init,
};
